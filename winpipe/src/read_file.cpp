// ReadFile: the next piece of a pipe end's messages, waiting for one.
#include "handle_table.hpp"
#include "pipe_handle.hpp"
#include "transfer.hpp"

using namespace winpipe::detail;

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped)
{
    HandleUse use = useHandle(hFile);
    PipeHandle* pipe = use.pipe();
    PipeEnd* end = nullptr;
    std::shared_ptr<PipeEnd> held;
    DWORD error = transferEnd(pipe, lpBuffer, nNumberOfBytesToRead, lpOverlapped, ERROR_NOACCESS, lpNumberOfBytesRead,
                              true, end, held);
    std::size_t bytes = 0;
    if (error == ERROR_SUCCESS)
        error = end->readWaiting(lpBuffer, nNumberOfBytesToRead, bytes, pipe->messageMode(), pipe->noWait());
    if (lpNumberOfBytesRead)
        *lpNumberOfBytesRead = static_cast<DWORD>(bytes);
    // A piece of a message that goes on is read, and the call still fails.
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}
