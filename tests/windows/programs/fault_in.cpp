// Makes a running program fail as a fault of its own would: starts a thread in it
// (found by its file name) at an address that is not code, so that the thread takes an
// access violation there. The program's own handling of faults is what follows.
// usage: fault_in.exe program.exe   (exit status 0 once the thread was started)

#include <windows.h>
#include <tlhelp32.h>

#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc != 2)
        return 2;
    DWORD pid = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 3;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (lstrcmpiW(entry.szExeFile, argv[1]) == 0) {
            pid = entry.th32ProcessID;
            break;
        }
    }
    CloseHandle(snapshot);
    if (pid == 0)
        return 4;
    HANDLE process = OpenProcess(PROCESS_CREATE_THREAD | PROCESS_QUERY_INFORMATION | PROCESS_VM_OPERATION |
                                     PROCESS_VM_WRITE | PROCESS_VM_READ,
                                 FALSE, pid);
    if (!process)
        return 5;
    // Address 16 is never mapped: the first instruction faults.
    auto start = reinterpret_cast<LPTHREAD_START_ROUTINE>(static_cast<uintptr_t>(16));
    HANDLE thread = CreateRemoteThread(process, nullptr, 0, start, nullptr, 0, nullptr);
    CloseHandle(process);
    if (!thread)
        return 6;
    CloseHandle(thread);
    return 0;
}
