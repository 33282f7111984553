// Stands in for the game client under Wine: holds the archives named on its command
// line open the way the game holds its data files (others may read them, nobody may
// write, rename or delete them) until a file named like this program with ".stop"
// appended appears beside it, and ten minutes at the most. Once it holds them, it
// leaves a file with ".ready" appended.
// usage: Wow.exe [archive...]   (paths relative to the program's folder)

#include <windows.h>

#include <string>
#include <vector>

int wmain(int argc, wchar_t** argv) {
    wchar_t self[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (n == 0 || n == MAX_PATH)
        return 2;
    std::wstring exe(self, n);
    std::wstring folder = exe.substr(0, exe.find_last_of(L'\\') + 1);

    std::vector<HANDLE> held;
    for (int i = 1; i < argc; ++i) {
        std::wstring path = folder + argv[i];
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return 3;
        held.push_back(h);
    }
    std::wstring ready = exe + L".ready";
    HANDLE marker = CreateFileW(ready.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (marker != INVALID_HANDLE_VALUE)
        CloseHandle(marker);
    std::wstring stop = exe + L".stop";
    for (int i = 0; i < 6000 && GetFileAttributesW(stop.c_str()) == INVALID_FILE_ATTRIBUTES; ++i)
        Sleep(100);
    for (HANDLE h : held)
        CloseHandle(h);
    return 0;
}
