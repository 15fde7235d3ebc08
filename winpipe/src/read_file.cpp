// ReadFile: the next piece of a pipe end's messages, waiting for one.
#include "pipe.hpp"

using namespace winpipe::detail;

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped)
{
    std::shared_ptr<Pipe> pipe =
        transferPipe(hFile, lpBuffer, nNumberOfBytesToRead, lpOverlapped, ERROR_NOACCESS, lpNumberOfBytesRead);
    if (!pipe)
        return FALSE;
    std::size_t bytes = 0;
    DWORD error = pipe->read(lpBuffer, nNumberOfBytesToRead, bytes, !pipe->noWait());
    if (error == ERROR_IO_PENDING)
        error = ERROR_NO_DATA;  // PIPE_NOWAIT, and nothing to read
    if (lpNumberOfBytesRead)
        *lpNumberOfBytesRead = static_cast<DWORD>(bytes);
    // A piece of a message that goes on is read, and the call still fails.
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}
