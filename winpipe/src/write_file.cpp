// WriteFile: one whole message through a pipe end, waiting for room.
#include "pipe.hpp"

using namespace winpipe::detail;

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped)
{
    std::shared_ptr<Pipe> pipe = transferPipe(hFile, lpBuffer, nNumberOfBytesToWrite, lpOverlapped,
                                              ERROR_INVALID_USER_BUFFER, lpNumberOfBytesWritten);
    if (!pipe)
        return FALSE;
    DWORD error = pipe->write(lpBuffer, nNumberOfBytesToWrite, true);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    if (lpNumberOfBytesWritten)
        *lpNumberOfBytesWritten = nNumberOfBytesToWrite;
    return TRUE;
}
