// Stands in for a newer launcher build under Wine: writes the arguments it was started
// with, one per line in UTF-8, to "restart-args.txt" beside itself, then ends.

#include <windows.h>

#include <string>

int wmain(int argc, wchar_t** argv) {
    wchar_t self[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (n == 0 || n == MAX_PATH)
        return 2;
    std::wstring exe(self, n);
    std::wstring folder = exe.substr(0, exe.find_last_of(L'\\') + 1);

    std::string text;
    for (int i = 1; i < argc; ++i) {
        int bytes = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string arg(bytes > 0 ? bytes - 1 : 0, '\0');
        if (bytes > 1)
            WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, arg.data(), bytes, nullptr, nullptr);
        text += arg + "\n";
    }
    // Written aside and renamed, so that a reader never sees half of it.
    std::wstring tmp = folder + L"restart-args.tmp", done = folder + L"restart-args.txt";
    HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return 3;
    DWORD written = 0;
    BOOL ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(h);
    if (!ok || written != text.size() || !MoveFileExW(tmp.c_str(), done.c_str(), MOVEFILE_REPLACE_EXISTING))
        return 4;
    return 0;
}
