# Windows-only settings of the launcher executable. The calling project enables the RC
# language on Windows (enable_language may not run inside a function).

# Makes `target` the launcher as players get it: a window program (no console window)
# with the icon, version information and manifest of assets/, in one file without
# runtime DLLs of MinGW beside it, so that a self-update replaces exactly one file.
function(brantock_windows_executable target)
    if(NOT WIN32)
        return()
    endif()
    cmake_path(SET assets NORMALIZE "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../assets")
    set_target_properties(${target} PROPERTIES WIN32_EXECUTABLE ON)
    target_sources(${target} PRIVATE ${assets}/brantock-launcher.rc)
    # The resource compiler looks for icon.ico and the manifest on this path.
    target_include_directories(${target} PRIVATE $<$<COMPILE_LANGUAGE:RC>:${assets}>)
    if(MSVC)
        # The linker merges this into the manifest it writes itself.
        target_sources(${target} PRIVATE ${assets}/brantock-launcher.manifest)
    else()
        target_compile_definitions(${target} PRIVATE $<$<COMPILE_LANGUAGE:RC>:BRANTOCK_RC_MANIFEST>)
    endif()
    if(MINGW)
        target_link_options(${target} PRIVATE -static)
        # Players download the program (again at each self-update): it goes out without
        # its symbol table, some 40% of a static Qt build. A crash report gives module
        # offsets; the symbols kept beside it in <name>.debug resolve them.
        if(CMAKE_OBJCOPY AND CMAKE_STRIP)
            add_custom_command(TARGET ${target} POST_BUILD
                COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
                COMMAND ${CMAKE_STRIP} --strip-all $<TARGET_FILE:${target}>
                COMMAND ${CMAKE_OBJCOPY} --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug $<TARGET_FILE:${target}>
                VERBATIM)
        endif()
    endif()
endfunction()
