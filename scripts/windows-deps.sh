#!/usr/bin/env bash
# Builds the Windows launcher's libraries (zstd, OpenSSL, nghttp2, libcurl, Qt's qtbase) for
# x86_64-w64-mingw32, static, from Debian's source packages of the versions the Linux
# build uses, and puts them into one prefix outside the clone.
#
# Each library is built once into a folder of its own, keyed by its source version and
# the hash of its recipe below (and of the libraries it is built against), so a second
# run costs seconds and a changed recipe rebuilds only what it changed. The prefix the
# launcher is built against is made of hard links to those folders, keyed by all of
# them and this script's hash.
#
# usage: scripts/windows-deps.sh [--no-window] [library...]
#   prints progress and each library's time on stderr; the prefix's path is the last
#   line on stdout. Named libraries alone are built (and no prefix is made);
#   --no-window leaves Qt out.
# The cache folder is $BRANTOCK_WINDOWS_CACHE, else /var/cache/brantock-windows when run
# as root, else ${XDG_CACHE_HOME:-~/.cache}/brantock-windows.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

if [ -n "${BRANTOCK_WINDOWS_CACHE:-}" ]; then
    cache=$BRANTOCK_WINDOWS_CACHE
elif [ "$(id -u)" -eq 0 ]; then
    cache=/var/cache/brantock-windows
else
    cache=${XDG_CACHE_HOME:-$HOME/.cache}/brantock-windows
fi
mkdir -p "$cache"
cache=$(realpath "$cache")

triple=x86_64-w64-mingw32
toolchain=$repo/cmake/toolchains/mingw-w64-x86_64.cmake
jobs=${BRANTOCK_WINDOWS_JOBS:-$(nproc)}
# The builds take idle CPU only; the machine is usually shared.
nice=(nice -n 19)
# The libraries are cached whole, by their keys; a compiler launcher would only change
# the build commands of an interrupted build and so restart it from nothing.
unset CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER

say() { echo "== windows-deps: $*" >&2; }
now() { echo "${EPOCHREALTIME/./}"; }
seconds() { # microseconds since $1, as seconds with tenths
    local us=$(($(now) - $1))
    printf '%d.%d s' $((us / 1000000)) $((us / 100000 % 10))
}
hash() { sha256sum | cut -c1-16; }

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

# --- Debian's source packages -------------------------------------------------------

# Lists the machine's own Debian sources also as deb-src, once; names no host.
ensure_deb_src() {
    if apt-get source --print-uris -q qt6-base >/dev/null 2>&1; then
        return
    fi
    say "adding deb-src entries derived from the machine's apt sources"
    local f=/etc/apt/sources.list.d/debian.sources
    if [ -f "$f" ]; then
        sed 's/^Types:.*$/Types: deb-src/' "$f" | $sudo tee /etc/apt/sources.list.d/brantock-deb-src.sources >/dev/null
    elif [ -f /etc/apt/sources.list ]; then
        sed -n 's/^deb\s/deb-src /p' /etc/apt/sources.list |
            $sudo tee /etc/apt/sources.list.d/brantock-deb-src.list >/dev/null
    else
        say "no apt sources file to derive deb-src entries from"
        exit 1
    fi
    $sudo apt-get update -q >&2
}

# source_version package binary: the source version to build, the installed binary
# package's own version when the archive still has it, else the newest one it has.
declare -A src_version
pick_version() {
    local pkg=$1 bin=$2 installed v
    installed=$(dpkg-query -W -f='${Version}' "$bin" 2>/dev/null || true)
    local candidates=()
    [ -n "$installed" ] && candidates+=("$installed")
    mapfile -t -O ${#candidates[@]} candidates < <(apt-cache showsrc "$pkg" | sed -n 's/^Version: //p' | sort -rV)
    local dir=$cache/src/$pkg
    mkdir -p "$dir"
    for v in "${candidates[@]}"; do
        if ls "$dir/$v"/*.dsc >/dev/null 2>&1; then
            src_version[$pkg]=$v
            return
        fi
        rm -rf "$dir/$v.part"
        mkdir -p "$dir/$v.part"
        # Some versions are listed but gone from the pool: the next one is tried.
        if (cd "$dir/$v.part" && apt-get source -q --download-only "$pkg=$v" >/dev/null 2>&1); then
            mv "$dir/$v.part" "$dir/$v"
            src_version[$pkg]=$v
            return
        fi
        rm -rf "$dir/$v.part"
    done
    say "no source package of $pkg could be fetched"
    exit 1
}

# unpack package: a fresh tree of the source package with Debian's patches applied;
# prints its path.
unpack() {
    local pkg=$1 v=${src_version[$1]} tree=$cache/build/$1-src
    if $resume && [ -d "$tree" ]; then
        echo "$tree"
        return
    fi
    rm -rf "$tree"
    mkdir -p "$cache/build"
    dpkg-source -q -x "$cache/src/$pkg/$v"/*.dsc "$tree" >&2
    echo "$tree"
}

# --- recipes: each builds one library into $out ---------------------------------------

build_zstd() {
    local src
    src=$(unpack libzstd)
    "${nice[@]}" cmake -S "$src/build/cmake" -B "$cache/build/zstd" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$out" -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_SHARED=OFF \
        -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF -DZSTD_MULTITHREAD_SUPPORT=ON >&2
    "${nice[@]}" cmake --build "$cache/build/zstd" -j "$jobs" >&2
    cmake --install "$cache/build/zstd" >&2
}

build_openssl() {
    local src
    src=$(unpack openssl)
    # libcrypto and libssl only: no engines, tests, documentation or programs. OpenSSL
    # reads openssl.cnf from its configuration folder at start: on a player's machine
    # that is a folder only an administrator can write, not a path of this machine.
    (cd "$src" && "${nice[@]}" ./Configure mingw64 --cross-compile-prefix=$triple- \
        --prefix="$out" --openssldir=C:/Windows/brantock-ssl --libdir=lib no-shared no-tests no-engine no-module no-legacy >&2 &&
        "${nice[@]}" make -j "$jobs" build_libs >&2 &&
        make install_dev >&2)
}

build_nghttp2() {
    local src
    src=$(unpack nghttp2)
    # The library alone: libcurl's HTTP/2, so that downloads share one connection as streams.
    # Its clock is GetTickCount64: with MinGW's clock_gettime found too, this version's
    # source would call a helper it then leaves out.
    "${nice[@]}" cmake -S "$src" -B "$cache/build/nghttp2" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$out" -DHAVE_CLOCK_GETTIME=OFF -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON \
        -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF -DENABLE_EXAMPLES=OFF >&2
    "${nice[@]}" cmake --build "$cache/build/nghttp2" -j "$jobs" >&2
    cmake --install "$cache/build/nghttp2" >&2
}

build_curl() {
    local src
    src=$(unpack curl)
    # HTTP(S) only, with OpenSSL and HTTP/2, as on Linux; CURLSSLOPT_NATIVE_CA adds
    # Windows' store. nghttp2 is static: its header must not ask for a DLL's symbols.
    "${nice[@]}" cmake -S "$src" -B "$cache/build/curl" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$out" -DCMAKE_FIND_ROOT_PATH="$dep_openssl;$dep_nghttp2" \
        -DOPENSSL_ROOT_DIR="$dep_openssl" -DOPENSSL_USE_STATIC_LIBS=ON \
        -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
        -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF \
        -DCURL_ZSTD=OFF -DUSE_NGHTTP2=ON -DNGHTTP2_INCLUDE_DIR="$dep_nghttp2/include" \
        -DNGHTTP2_LIBRARY="$dep_nghttp2/lib/libnghttp2.a" -DCMAKE_C_FLAGS=-DNGHTTP2_STATICLIB \
        -DUSE_LIBIDN2=OFF -DCURL_USE_LIBSSH2=OFF \
        -DCURL_USE_LIBPSL=OFF -DENABLE_UNIX_SOCKETS=OFF -DHTTP_ONLY=ON \
        -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DENABLE_MANUAL=OFF >&2
    "${nice[@]}" cmake --build "$cache/build/curl" -j "$jobs" >&2
    cmake --install "$cache/build/curl" >&2
}

build_qtbase() {
    local src
    src=$(unpack qt6-base)
    # Core, Gui, Widgets, the windows and offscreen platform plugins and JPEG (the
    # header picture); the rest is off to cut the build. Debian's tarball lacks the bundled Wintab header, hence no
    # tablet events; 6.4.2's windows plugin does not compile without OpenGL, and does not
    # link without Direct2D (its DirectWrite font database is built only with it).
    "${nice[@]}" cmake -S "$src" -B "$cache/build/qtbase" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$out" -DBUILD_SHARED_LIBS=OFF \
        -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
        -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
        -DFEATURE_tabletevent=OFF -DFEATURE_dbus=OFF -DFEATURE_sql=OFF \
        -DFEATURE_network=OFF -DFEATURE_xml=OFF -DFEATURE_printsupport=OFF \
        -DFEATURE_concurrent=OFF -DFEATURE_testlib=OFF -DFEATURE_icu=OFF \
        -DFEATURE_fontconfig=OFF -DFEATURE_zstd=OFF -DFEATURE_vulkan=OFF \
        -DFEATURE_sessionmanager=OFF -DFEATURE_system_jpeg=OFF \
        -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_png=OFF \
        -DFEATURE_system_freetype=OFF -DFEATURE_system_harfbuzz=OFF \
        -DFEATURE_system_doubleconversion=OFF >&2
    "${nice[@]}" cmake --build "$cache/build/qtbase" -j "$jobs" >&2
    cmake --install "$cache/build/qtbase" >&2
}

# --- driver ------------------------------------------------------------------------

# Inputs every recipe depends on besides its own text.
common_key=$( (
    sha256sum <"$toolchain"
    $triple-g++-posix --version | head -1
    cmake --version | head -1
) | hash)

declare -A source_of=([zstd]=libzstd [openssl]=openssl [nghttp2]=nghttp2 [curl]=curl [qtbase]=qt6-base)
declare -A binary_of=([zstd]=libzstd-dev [openssl]=libssl-dev [nghttp2]=libnghttp2-14 [curl]=libcurl4-openssl-dev
    [qtbase]=qt6-base-dev)
declare -A deps_of=([zstd]="" [openssl]="" [nghttp2]="" [curl]="openssl nghttp2" [qtbase]="")
declare -A folder_of
resume=false

# build_library name: builds it unless its keyed folder is complete; sets folder_of.
build_library() {
    local lib=$1 pkg=${source_of[$1]} d key
    pick_version "$pkg" "${binary_of[$lib]}"
    local deps_key=""
    for d in ${deps_of[$lib]}; do
        deps_key+="${folder_of[$d]}"
        printf -v "dep_$d" '%s' "${folder_of[$d]}"
    done
    key=$( (
        echo "$common_key ${src_version[$pkg]} $deps_key"
        declare -f "build_$lib"
    ) | hash)
    out=$cache/lib/$lib-${src_version[$pkg]}-$key
    folder_of[$lib]=$out
    if [ -f "$out/.complete" ]; then
        say "$lib ${src_version[$pkg]}: cached ($out)"
        return
    fi
    local t0 stamp=$cache/build/$lib.key
    t0=$(now)
    rm -rf "$out"
    # An interrupted build of the same recipe goes on where it stopped.
    resume=false
    if [ -d "$cache/build/$lib" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$key" ]; then
        resume=true
        say "$lib ${src_version[$pkg]}: resuming the interrupted build into $out"
    else
        rm -rf "$cache/build/$lib" "$cache/build/$pkg-src"
        mkdir -p "$cache/build"
        echo "$key" >"$stamp"
        say "$lib ${src_version[$pkg]}: building into $out"
    fi
    if ! "build_$lib"; then
        say "$lib FAILED after $(seconds "$t0") (build folder $cache/build/$lib)"
        exit 1
    fi
    touch "$out/.complete"
    # Older builds of the library and the unpacked sources are not needed again.
    find "$cache/lib" -mindepth 1 -maxdepth 1 -name "$lib-*" ! -path "$out" -exec rm -rf {} +
    rm -rf "$cache/build/$lib" "$cache/build/$pkg-src" "$cache/build/${pkg}_"* "$stamp"
    say "$lib ${src_version[$pkg]}: built in $(seconds "$t0")"
}

libs=()
# Without the window only brantock-register.exe can be built; Qt is the long part.
all=(zstd openssl nghttp2 curl qtbase)
for a in "$@"; do
    case $a in
    --no-window) all=(zstd openssl nghttp2 curl) ;;
    zstd | openssl | nghttp2 | curl | qtbase) libs+=("$a") ;;
    *)
        echo "usage: $0 [--no-window] [zstd|openssl|nghttp2|curl|qtbase...]" >&2
        exit 2
        ;;
    esac
done

t_all=$(now)
"$repo/scripts/install-deps.sh" >&2
ensure_deb_src

if [ ${#libs[@]} -gt 0 ]; then
    for lib in "${libs[@]}"; do
        for d in ${deps_of[$lib]}; do build_library "$d"; done
        build_library "$lib"
    done
    say "done in $(seconds "$t_all")"
    exit 0
fi

for lib in "${all[@]}"; do
    build_library "$lib"
done

prefix_key=$( (
    for lib in "${all[@]}"; do echo "${folder_of[$lib]}"; done
    dpkg-query -W -f='${Version}' nlohmann-json3-dev
    sha256sum "$0" | cut -c1-64
) | hash)
prefix=$cache/prefix-$prefix_key
if [ ! -f "$prefix/.complete" ]; then
    rm -rf "$prefix"
    mkdir -p "$prefix"
    for lib in "${all[@]}"; do
        # Hard links: the prefix costs no space and is made in a moment.
        cp -al "${folder_of[$lib]}/." "$prefix/"
    done
    # nlohmann_json is headers only: Debian's own copy, with its CMake package.
    mkdir -p "$prefix/include" "$prefix/share/cmake"
    cp -r /usr/include/nlohmann "$prefix/include/"
    cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
    rm -f "$prefix/.complete"
    touch "$prefix/.complete"
fi
say "prefix $prefix ready in $(seconds "$t_all")"
echo "$prefix"
