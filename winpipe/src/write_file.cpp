// WriteFile: one whole message through a pipe end, waiting for room.
#include "pipe_handle.hpp"
#include "transfer.hpp"

using namespace winpipe::detail;

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped)
{
    std::shared_ptr<PipeHandle> pipe;
    std::shared_ptr<PipeEnd> end;
    DWORD error = transferEnd(hFile, lpBuffer, nNumberOfBytesToWrite, lpOverlapped, ERROR_INVALID_USER_BUFFER,
                              lpNumberOfBytesWritten, false, pipe, end);
    if (error == ERROR_SUCCESS) {
        Sending sending;
        error = end->write(lpBuffer, nNumberOfBytesToWrite, sending, true, pipe->peerBuffer());
    }
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    if (lpNumberOfBytesWritten)
        *lpNumberOfBytesWritten = nNumberOfBytesToWrite;
    return TRUE;
}
