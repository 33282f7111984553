// Unhandled-exception and abort handling and the crash report's file on Windows.

#include "platform/platform.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <csignal>
#include <iterator>

namespace brantock::platform {

namespace {

// Kept in wide form already, so that opening the report during a crash needs no conversion.
std::wstring reportPath;
FatalHandler fatalHandler = nullptr;
LPTOP_LEVEL_EXCEPTION_FILTER previousFilter = nullptr;
void (*previousAbortHandler)(int) = SIG_DFL;

HANDLE handleOf(ReportFile file) {
    return reinterpret_cast<HANDLE>(file);
}

// Copies up to `end` and drops the rest. No terminator is written; the returned position is where
// the next piece goes, so calls chain and the line's length is the last position minus the start.
char* appendText(char* out, const char* end, const char* text) {
    while (*text && out < end)
        *out++ = *text++;
    return out;
}

// Digits come out lowest first and are then copied backwards: 0x1a2 is stored as '2', 'a', '1' and
// written "1a2". The loop runs once even for zero, which gives "0".
char* appendHex(char* out, const char* end, uint64_t value) {
    char digits[16];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[value & 15];
        value >>= 4;
    } while (value && n < 16);
    while (n > 0 && out < end)
        *out++ = digits[--n];
    return out;
}

// Reports the exception by its code, with no signal name, and ends the process with that code as
// its exit status. Missing exception details count as code 0.
LONG WINAPI onUnhandledException(EXCEPTION_POINTERS* info) {
    DWORD code = info && info->ExceptionRecord ? info->ExceptionRecord->ExceptionCode : 0;
    if (fatalHandler)
        fatalHandler(FatalFailure{nullptr, code});
    ::TerminateProcess(::GetCurrentProcess(), code);
    return EXCEPTION_EXECUTE_HANDLER;
}

// abort() raises this signal rather than an exception, so it needs a hook beside the filter.
void onAbortSignal(int) {
    if (fatalHandler)
        fatalHandler(FatalFailure{"SIGABRT", 0});
    ::TerminateProcess(::GetCurrentProcess(), 3);
}

} // namespace

void installFatalHandlers(FatalHandler handler) {
    // Stored before either hook goes in, so a failure right after finds the handler.
    fatalHandler = handler;
    // Room on this thread's stack for the filter after a stack overflow.
    ULONG reserve = 64 * 1024;
    ::SetThreadStackGuarantee(&reserve);
    previousFilter = ::SetUnhandledExceptionFilter(onUnhandledException);
    previousAbortHandler = std::signal(SIGABRT, onAbortSignal);
}

// Puts back what installFatalHandlers() found, so it belongs after that call.
void removeFatalHandlers() {
    ::SetUnhandledExceptionFilter(previousFilter);
    std::signal(SIGABRT, previousAbortHandler);
}

uint64_t currentThreadId() {
    return ::GetCurrentThreadId();
}

void pauseBriefly() {
    ::Sleep(100);
}

// Must run before openReportFile(), which opens whatever path is stored here.
void setReportPath(const std::string& path) {
    reportPath = toPath(path).wstring();
}

ReportFile openReportFile() {
    // A link in the report's place is removed, not written through.
    DWORD attributes = ::GetFileAttributesW(reportPath.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        ::DeleteFileW(reportPath.c_str());
    // An older report is emptied. Others may read the file while it is being written, but not
    // write to it.
    HANDLE f = ::CreateFileW(reportPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    return f == INVALID_HANDLE_VALUE ? noReportFile : reinterpret_cast<ReportFile>(f);
}

void writeReportFile(ReportFile file, const char* text, size_t size) {
    while (size > 0) {
        DWORD written = 0;
        // WriteFile counts in 32 bits, so a call gets at most 1 MiB: 2.5 MiB takes at least three.
        // A failure or a write of nothing gives up, since retrying could loop forever in a dying
        // process.
        if (!::WriteFile(handleOf(file), text, static_cast<DWORD>(std::min<size_t>(size, 1 << 20)), &written,
                         nullptr) ||
            written == 0)
            return;
        text += written;
        size -= written;
    }
}

// One frame a line, "module+0xoffset [0xaddress]", as stackTrace() writes them.
void writeReportStack(ReportFile file) {
    void* frames[62];
    USHORT n = ::CaptureStackBackTrace(0, static_cast<DWORD>(std::size(frames)), frames, nullptr);
    for (USHORT i = 0; i < n; ++i) {
        // A UTF-16 unit needs at most 3 bytes in UTF-8, which bounds the module name; the
        // remaining 64 bytes hold the fixed text and two 16-digit numbers, 41 at most. On the
        // stack, so no heap is needed.
        char line[MAX_PATH * 3 + 64];
        char* const end = line + sizeof line;
        char* out = line;
        auto address = reinterpret_cast<uintptr_t>(frames[i]);
        // Without a module the offset stays the whole address, as in "?+0x1234 [0x1234]".
        uintptr_t offset = address;
        HMODULE module = nullptr;
        // A null frame ends some walks; it belongs to no module.
        if (address != 0 &&
            ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCWSTR>(frames[i]), &module) &&
            module && reinterpret_cast<uintptr_t>(module) <= address) {
            wchar_t path[MAX_PATH];
            DWORD length = ::GetModuleFileNameW(module, path, MAX_PATH);
            // Walks back to just behind the last separator, so only the file name is printed: for
            // "C:\game\a.dll" `base` stops at 8, leaving "a.dll".
            DWORD base = length;
            while (base > 0 && path[base - 1] != L'\\' && path[base - 1] != L'/')
                --base;
            int bytes = ::WideCharToMultiByte(CP_UTF8, 0, path + base, static_cast<int>(length - base), out,
                                              MAX_PATH * 3, nullptr, nullptr);
            // A failed conversion yields 0 and leaves the name out; the offset still follows.
            out += std::max(bytes, 0);
            // Relative to the load address, so it stays comparable between runs: 0x10001234 in a
            // module at 0x10000000 gives 0x1234.
            offset = address - reinterpret_cast<uintptr_t>(module);
        } else {
            out = appendText(out, end, "?");
        }
        out = appendText(out, end, "+0x");
        out = appendHex(out, end, offset);
        out = appendText(out, end, " [0x");
        out = appendHex(out, end, address);
        out = appendText(out, end, "]\n");
        writeReportFile(file, line, static_cast<size_t>(out - line));
    }
}

void closeReportFile(ReportFile file) {
    ::CloseHandle(handleOf(file));
}

} // namespace brantock::platform
