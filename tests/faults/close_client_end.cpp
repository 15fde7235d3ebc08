// Closes the client end of the program's pipe inside the running program,
// from another process, the way Windows lets one process close a handle of
// another: DuplicateHandle with DUPLICATE_CLOSE_SOURCE.
//
//   close_client_end IMAGE PIPE-NAME SERVER-HANDLE CLIENT-HANDLE
//
// e.g. close_client_end pipeserv.exe \\.\pipe\MyPipeServ 0000000000000044 0000000000000048
//
// The handles are the values the program printed. Before closing anything it
// makes sure of the process: among the processes running IMAGE, exactly one
// holds, at both values, handles to pipes of that name. Any other process is
// only looked at.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace {

HANDLE parseHandle(const char* text)
{
    char* end = nullptr;
    unsigned long long value = std::strtoull(text, &end, 16);
    if (*text == '\0' || *end != '\0')
        return nullptr;
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
}

// The name a pipe handle reports for itself: \NAME for \\.\pipe\NAME.
std::wstring expectedFileName(const std::string& pipeName)
{
    const std::string prefix = "\\\\.\\pipe";
    std::wstring name;
    for (char c : pipeName.substr(pipeName.compare(0, prefix.size(), prefix) == 0 ? prefix.size() : 0))
        name += static_cast<wchar_t>(static_cast<unsigned char>(c));
    return name;
}

// True when value, in process, is a handle to a pipe named fileName.
bool isPipeNamed(HANDLE process, HANDLE value, const std::wstring& fileName)
{
    HANDLE copy = nullptr;
    if (!DuplicateHandle(process, value, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return false;
    bool named = false;
    if (GetFileType(copy) == FILE_TYPE_PIPE) {
        alignas(FILE_NAME_INFO) char buffer[sizeof(FILE_NAME_INFO) + 512 * sizeof(wchar_t)];
        if (GetFileInformationByHandleEx(copy, FileNameInfo, buffer, sizeof buffer)) {
            const auto* info = reinterpret_cast<const FILE_NAME_INFO*>(buffer);
            std::wstring name(info->FileName, info->FileNameLength / sizeof(wchar_t));
            named = _wcsicmp(name.c_str(), fileName.c_str()) == 0;
        }
    }
    // Only the program's own handle may keep the end open.
    CloseHandle(copy);
    return named;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: close_client_end IMAGE PIPE-NAME SERVER-HANDLE CLIENT-HANDLE\n");
        return 2;
    }
    const char* image = argv[1];
    const std::string pipeName = argv[2];
    HANDLE server = parseHandle(argv[3]);
    HANDLE client = parseHandle(argv[4]);
    if (!server || !client || server == client) {
        std::fprintf(stderr, "close_client_end: %s and %s are not two handle values\n", argv[3], argv[4]);
        return 2;
    }
    const std::wstring fileName = expectedFileName(pipeName);

    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "close_client_end: listing processes failed (error %lu)\n", GetLastError());
        return 1;
    }
    std::vector<DWORD> holders;
    PROCESSENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
        if (_stricmp(entry.szExeFile, image) != 0 || entry.th32ProcessID == GetCurrentProcessId())
            continue;
        HANDLE process = OpenProcess(PROCESS_DUP_HANDLE, FALSE, entry.th32ProcessID);
        if (!process)
            continue;
        if (isPipeNamed(process, server, fileName) && isPipeNamed(process, client, fileName))
            holders.push_back(entry.th32ProcessID);
        CloseHandle(process);
    }
    CloseHandle(snapshot);

    if (holders.size() != 1) {
        std::fprintf(stderr, "close_client_end: %u processes of %s hold %s at %s and %s; closing nothing\n",
                     static_cast<unsigned>(holders.size()), image, pipeName.c_str(), argv[3], argv[4]);
        return 1;
    }
    // The handle moves into this process, closed in the program's, and is
    // closed here: the client end is gone once both are.
    HANDLE process = OpenProcess(PROCESS_DUP_HANDLE, FALSE, holders[0]);
    HANDLE moved = nullptr;
    if (!process || !DuplicateHandle(process, client, GetCurrentProcess(), &moved, 0, FALSE,
                                     DUPLICATE_CLOSE_SOURCE | DUPLICATE_SAME_ACCESS)) {
        std::fprintf(stderr, "close_client_end: closing %s in process %lu failed (error %lu)\n", argv[4], holders[0],
                     GetLastError());
        return 1;
    }
    CloseHandle(moved);
    CloseHandle(process);
    std::printf("closed the client end %s of %s in process %lu\n", argv[4], pipeName.c_str(), holders[0]);
    return 0;
}
