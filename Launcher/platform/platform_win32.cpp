#include "platform/platform.h"
#include "platform/win32_text.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <knownfolders.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <cstdio>
#include <iterator>
#include <limits>

namespace brantock::platform {

namespace {

void setError(std::string* error, const std::string& text) {
    if (error)
        *error = text;
}

std::string errorText(DWORD code) {
    wchar_t* buf = nullptr;
    DWORD n =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text;
    if (n > 0 && buf)
        text = toUtf8(std::wstring_view(buf, n));
    if (buf)
        ::LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    if (text.empty()) {
        char num[48];
        std::snprintf(num, sizeof num, "system error %lu", static_cast<unsigned long>(code));
        text = num;
    }
    return text;
}

std::string lastError() {
    return errorText(::GetLastError());
}

// One argument quoted so that CommandLineToArgvW and the C runtime's parser give it back
// unchanged: backslashes double only where they precede a quote or the closing quote.
void appendQuoted(std::wstring& cmd, std::wstring_view arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        cmd.append(arg);
        return;
    }
    cmd += L'"';
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"')
            cmd.append(backslashes * 2 + 1, L'\\');
        else
            cmd.append(backslashes, L'\\');
        backslashes = 0;
        cmd += c;
    }
    cmd.append(backslashes * 2, L'\\');
    cmd += L'"';
}

HANDLE asHandle(intptr_t fd) {
    return reinterpret_cast<HANDLE>(fd);
}

} // namespace

std::wstring toWide(std::string_view utf8) {
    if (utf8.empty())
        return {};
    int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0)
        return {};
    std::wstring out(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string toUtf8(std::wstring_view wide) {
    if (wide.empty())
        return {};
    int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return {};
    std::string out(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::filesystem::path toPath(std::string_view utf8) {
    return std::filesystem::path(toWide(utf8));
}
std::string fromPath(const std::filesystem::path& path) {
    return toUtf8(path.native());
}

std::string lastErrorText() {
    return lastError();
}

std::optional<std::string> executablePath(std::string* error) {
    // Paths beyond MAX_PATH are possible; a full buffer means the name was cut.
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) {
            setError(error, lastError());
            return std::nullopt;
        }
        if (n < buf.size()) {
            buf.resize(n);
            return toUtf8(buf);
        }
        if (buf.size() >= 32768 * 2) {
            setError(error, "executable path is too long");
            return std::nullopt;
        }
        buf.resize(buf.size() * 2);
    }
}

std::vector<std::string> commandLineArguments() {
    std::vector<std::string> args;
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (!argv)
        return args;
    for (int i = 1; i < argc; ++i)
        args.push_back(toUtf8(argv[i]));
    ::LocalFree(argv);
    return args;
}

std::optional<std::string> homeDirectory() {
    DWORD size = ::GetEnvironmentVariableW(L"USERPROFILE", nullptr, 0);
    if (size > 1) {
        std::wstring buf(size, L'\0');
        DWORD n = ::GetEnvironmentVariableW(L"USERPROFILE", buf.data(), size);
        if (n > 0 && n < size)
            return toUtf8(std::wstring_view(buf.data(), n));
    }
    wchar_t* known = nullptr;
    std::optional<std::string> home;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &known)) && known && *known)
        home = toUtf8(known);
    ::CoTaskMemFree(known);
    return home;
}

std::optional<std::vector<std::string>> processNames(std::string* error) {
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) {
        setError(error, lastError());
        return std::nullopt;
    }
    std::vector<std::string> names;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    BOOL more = ::Process32FirstW(snap, &entry);
    if (!more && ::GetLastError() != ERROR_NO_MORE_FILES) {
        setError(error, lastError());
        ::CloseHandle(snap);
        return std::nullopt;
    }
    while (more) {
        names.push_back(toUtf8(entry.szExeFile));
        more = ::Process32NextW(snap, &entry);
    }
    ::CloseHandle(snap);
    return names;
}

struct Process::Handle {
    HANDLE process = nullptr;
    bool waited = false;
    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (process)
            ::CloseHandle(process);
    }
};

Process::Process(std::unique_ptr<Handle> h) : handle(std::move(h)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

int Process::wait() {
    if (!handle || handle->waited)
        return -1;
    handle->waited = true;
    if (::WaitForSingleObject(handle->process, INFINITE) != WAIT_OBJECT_0)
        return -1;
    DWORD code = 0;
    if (!::GetExitCodeProcess(handle->process, &code))
        return -1;
    return static_cast<int>(code);
}

std::optional<Process> startProcess(const std::string& program, const std::vector<std::string>& args,
                                    const std::string& workDir, std::string* error) {
    std::wstring wprogram = toWide(program);
    // Argument 0 is split by other rules (no backslash escapes); a path cannot hold a
    // quote, so plain quotes around it are enough.
    std::wstring cmd = L"\"" + wprogram + L"\"";
    for (const auto& a : args) {
        cmd += L' ';
        appendQuoted(cmd, toWide(a));
    }
    std::wstring wdir = toWide(workDir);

    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // A name without a folder is searched for as the system does; a path is taken as it is.
    bool search = program.find_first_of("/\\") == std::string::npos;
    BOOL ok = ::CreateProcessW(search ? nullptr : wprogram.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               wdir.empty() ? nullptr : wdir.c_str(), &si, &pi);
    if (!ok) {
        setError(error, "start " + program + ": " + lastError());
        return std::nullopt;
    }
    ::CloseHandle(pi.hThread);
    auto h = std::make_unique<Process::Handle>();
    h->process = pi.hProcess;
    return Process(std::move(h));
}

bool replaceFile(const std::string& from, const std::string& to, std::string* error) {
    // No MOVEFILE_COPY_ALLOWED: a copy across volumes would not be one step.
    if (!::MoveFileExW(toWide(from).c_str(), toWide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        setError(error, "rename " + from + " " + to + ": " + lastError());
        return false;
    }
    return true;
}

std::optional<File> File::open(const std::string& path, Mode mode, unsigned permissions, std::string* error) {
    DWORD access = 0;
    DWORD disposition = 0;
    switch (mode) {
    case Mode::Read:
        access = GENERIC_READ;
        disposition = OPEN_EXISTING;
        break;
    case Mode::Append:
        // Append-only access makes every write land at the end, as O_APPEND does.
        access = FILE_APPEND_DATA | SYNCHRONIZE;
        disposition = OPEN_ALWAYS;
        break;
    case Mode::Truncate:
        access = GENERIC_WRITE;
        disposition = CREATE_ALWAYS;
        break;
    case Mode::ReadWriteTruncate:
        access = GENERIC_READ | GENERIC_WRITE;
        disposition = CREATE_ALWAYS;
        break;
    }
    // Others may read, write, rename and delete the file while it is open, as on POSIX:
    // the log stays open for the whole run, and a file being hashed may be replaced.
    DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    // Only the owner's write bit has a Windows counterpart.
    DWORD attributes = (permissions & 0200) || mode == Mode::Read ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    // A write opens a link (symbolic link or junction) in the file's own place as the
    // link itself, and is then refused: nothing is written through it.
    if (mode != Mode::Read)
        attributes |= FILE_FLAG_OPEN_REPARSE_POINT;
    HANDLE h = ::CreateFileW(toWide(path).c_str(), access, share, nullptr, disposition, attributes, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        setError(error, "open " + path + ": " + lastError());
        return std::nullopt;
    }
    // Only files on a disk: a pipe, a console or a device where a file is expected is refused.
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        bool link = ::GetFileType(h) == FILE_TYPE_DISK && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
        ::CloseHandle(h);
        setError(error, "open " + path + (link ? ": is a link" : ": not a regular file"));
        return std::nullopt;
    }
    File f;
    f.fd = reinterpret_cast<intptr_t>(h);
    return f;
}

void releaseFreeMemory() {
    // The Windows heap gives whole free segments back by itself.
}

void keepSystemAwake(bool awake) {
    ::SetThreadExecutionState(awake ? ES_CONTINUOUS | ES_SYSTEM_REQUIRED : ES_CONTINUOUS);
}

std::optional<FileLock> FileLock::acquire(const std::string& path, Outcome& outcome, std::string* error) {
    outcome = Outcome::Unavailable;
    HANDLE h = ::CreateFileW(toWide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        setError(error, "open " + path + ": " + lastError());
        return std::nullopt;
    }
    OVERLAPPED whole{};
    if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole)) {
        DWORD err = ::GetLastError();
        setError(error, "lock " + path + ": " + lastError());
        ::CloseHandle(h);
        outcome = err == ERROR_LOCK_VIOLATION ? Outcome::HeldElsewhere : Outcome::Unavailable;
        return std::nullopt;
    }
    outcome = Outcome::Acquired;
    FileLock lock;
    lock.fd = reinterpret_cast<intptr_t>(h);
    return lock;
}

FileLock::FileLock(FileLock&& other) noexcept : fd(other.fd) {
    other.fd = -1;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (fd != -1)
            ::CloseHandle(asHandle(fd));
        fd = other.fd;
        other.fd = -1;
    }
    return *this;
}

FileLock::~FileLock() {
    if (fd != -1)
        ::CloseHandle(asHandle(fd));
}

std::optional<size_t> File::read(void* buffer, size_t size, std::string* error) {
    DWORD want = static_cast<DWORD>(std::min<size_t>(size, std::numeric_limits<DWORD>::max()));
    DWORD got = 0;
    if (!::ReadFile(asHandle(fd), buffer, want, &got, nullptr)) {
        if (::GetLastError() == ERROR_HANDLE_EOF || ::GetLastError() == ERROR_BROKEN_PIPE)
            return size_t{0};
        setError(error, "read: " + lastError());
        return std::nullopt;
    }
    return static_cast<size_t>(got);
}

std::optional<size_t> File::readAt(uint64_t offset, void* buffer, size_t size, std::string* error) {
    size_t done = 0;
    auto* p = static_cast<char*>(buffer);
    while (done < size) {
        OVERLAPPED at{};
        uint64_t pos = offset + done;
        at.Offset = static_cast<DWORD>(pos & 0xffffffffu);
        at.OffsetHigh = static_cast<DWORD>(pos >> 32);
        DWORD want = static_cast<DWORD>(std::min<size_t>(size - done, std::numeric_limits<DWORD>::max()));
        DWORD got = 0;
        if (!::ReadFile(asHandle(fd), p + done, want, &got, &at)) {
            if (::GetLastError() == ERROR_HANDLE_EOF)
                break;
            setError(error, "read: " + lastError());
            return std::nullopt;
        }
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

bool File::writeAll(const void* data, size_t size, std::string* error) {
    auto* p = static_cast<const char*>(data);
    while (size > 0) {
        DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
        DWORD wrote = 0;
        if (!::WriteFile(asHandle(fd), p, want, &wrote, nullptr)) {
            setError(error, "write: " + lastError());
            return false;
        }
        if (wrote == 0) {
            setError(error, "write: short write");
            return false;
        }
        p += wrote;
        size -= wrote;
    }
    return true;
}

bool File::sync(std::string* error) {
    if (!::FlushFileBuffers(asHandle(fd))) {
        setError(error, "sync: " + lastError());
        return false;
    }
    return true;
}

std::optional<uint64_t> File::size(std::string* error) {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(asHandle(fd), &size)) {
        setError(error, "stat: " + lastError());
        return std::nullopt;
    }
    return static_cast<uint64_t>(size.QuadPart);
}

bool File::reserve(uint64_t size, std::string* error) {
    // Setting the end allocates the blocks on NTFS (the file is not sparse).
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFilePointerEx(asHandle(fd), at, nullptr, FILE_BEGIN) || !::SetEndOfFile(asHandle(fd))) {
        setError(error, "reserve " + std::to_string(size) + " bytes: " + lastError());
        return false;
    }
    return true;
}

std::optional<MappedFile> MappedFile::map(File& file, std::string* error) {
    auto size = file.size(error);
    if (!size)
        return std::nullopt;
    MappedFile m;
    m.length = *size;
    if (m.length == 0)
        return m;
    // A handle opened for reading only cannot back a writable mapping: try writable first.
    HANDLE h = asHandle(file.fd);
    HANDLE mapping = ::CreateFileMappingW(h, nullptr, PAGE_READWRITE, 0, 0, nullptr);
    m.writable = mapping != nullptr;
    if (!mapping)
        mapping = ::CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (!mapping) {
        setError(error, "map: " + lastError());
        return std::nullopt;
    }
    void* at = ::MapViewOfFile(mapping, m.writable ? FILE_MAP_WRITE : FILE_MAP_READ, 0, 0, 0);
    if (!at) {
        setError(error, "map: " + lastError());
        ::CloseHandle(mapping);
        return std::nullopt;
    }
    m.mapping = reinterpret_cast<intptr_t>(mapping);
    m.bytes = static_cast<unsigned char*>(at);
    return m;
}

void MappedFile::unmap() {
    if (bytes)
        ::UnmapViewOfFile(bytes);
    if (mapping)
        ::CloseHandle(reinterpret_cast<HANDLE>(mapping));
    bytes = nullptr;
    mapping = 0;
}

void MappedFile::release(uint64_t offset, uint64_t count) {
    // Unlocking pages that are not locked takes them out of the working set.
    if (bytes && count && offset < length)
        ::VirtualUnlock(bytes + offset, static_cast<SIZE_T>(std::min(count, length - offset)));
}

bool MappedFile::flush(std::string* error) {
    if (bytes && writable && !::FlushViewOfFile(bytes, 0)) {
        setError(error, "flush: " + lastError());
        return false;
    }
    return true;
}

bool File::close(std::string* error) {
    if (fd == -1)
        return true;
    BOOL ok = ::CloseHandle(asHandle(fd));
    fd = -1;
    if (!ok) {
        setError(error, "close: " + lastError());
        return false;
    }
    return true;
}

std::string stackTrace() {
    // Module and offset per frame: enough to resolve with the build's map or debug file,
    // without shipping DbgHelp's symbol machinery.
    void* frames[62];
    USHORT n = ::CaptureStackBackTrace(0, static_cast<DWORD>(std::size(frames)), frames, nullptr);
    std::string out;
    for (USHORT i = 0; i < n; ++i) {
        auto addr = reinterpret_cast<uintptr_t>(frames[i]);
        HMODULE module = nullptr;
        std::string name = "?";
        uintptr_t offset = addr;
        if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCWSTR>(frames[i]), &module) &&
            module) {
            wchar_t file[MAX_PATH];
            DWORD len = ::GetModuleFileNameW(module, file, MAX_PATH);
            std::wstring_view path(file, len);
            size_t cut = path.find_last_of(L"\\/");
            name = toUtf8(cut == std::wstring_view::npos ? path : path.substr(cut + 1));
            offset = addr - reinterpret_cast<uintptr_t>(module);
        }
        char line[64];
        std::snprintf(line, sizeof line, "+0x%llx [0x%llx]\n", static_cast<unsigned long long>(offset),
                      static_cast<unsigned long long>(addr));
        out += name;
        out += line;
    }
    return out;
}

void exitNow(int status) {
    // TerminateProcess skips DLL detach and static destructors, as _exit does.
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
    ::ExitProcess(static_cast<UINT>(status));
}

std::tm localTime(std::time_t t) {
    std::tm out{};
    localtime_s(&out, &t);
    return out;
}

std::tm utcTime(std::time_t t) {
    std::tm out{};
    gmtime_s(&out, &t);
    return out;
}

void writeStandardOutput(std::string_view text) {
    // A window program usually has no console: the runtime's _write would end the
    // process through its invalid-parameter handler, so go to the handle directly.
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    ::WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

SocketOpener uninheritedSocketOpener() {
    return nullptr;
}

bool certificatesInSystemStore() {
    // Windows keeps its trusted certificates in its own store, not in a file.
    return true;
}

namespace {

// What the end of the session runs; set once, before the watching window exists.
std::function<void()>& sessionEndAction() {
    static std::function<void()> action;
    return action;
}

// Once, however many of the system's requests arrive; a later one waits for the first.
void endSession() {
    static std::once_flag once;
    if (sessionEndAction())
        std::call_once(once, sessionEndAction());
}

LRESULT CALLBACK sessionWatchProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_QUERYENDSESSION:
        return TRUE; // nothing to ask the player: the downloads keep their bytes
    case WM_ENDSESSION:
        // The process may be ended as soon as this returns: the work is done before.
        if (wParam)
            endSession();
        return 0;
    default:
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
}

BOOL WINAPI consoleControl(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        endSession();
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace

void onCloseSignal(std::function<void()> onClose) {
    sessionEndAction() = std::move(onClose);
    // A launcher started from a console, and a console's Ctrl+C.
    ::SetConsoleCtrlHandler(consoleControl, TRUE);
    // A logoff or shutdown asks every top-level window, visible or not, whether the
    // session may end, then tells it that it does; a message-only window would not be
    // asked. The window lives on a thread of its own, so a busy window thread cannot
    // hold the answer back.
    std::thread([] {
        HINSTANCE instance = ::GetModuleHandleW(nullptr);
        WNDCLASSW type{};
        type.lpfnWndProc = sessionWatchProc;
        type.hInstance = instance;
        type.lpszClassName = L"BrantockSessionWatch";
        ::RegisterClassW(&type);
        HWND window = ::CreateWindowExW(WS_EX_TOOLWINDOW, type.lpszClassName, L"", WS_POPUP, 0, 0, 0, 0, nullptr,
                                        nullptr, instance, nullptr);
        if (!window)
            return;
        MSG message;
        while (::GetMessageW(&message, nullptr, 0, 0) > 0)
            ::DispatchMessageW(&message);
    }).detach();
}

} // namespace brantock::platform
