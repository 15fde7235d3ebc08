// WriteFile: one whole message through a pipe end, waiting for room.
#include "handle_table.hpp"
#include "pipe_handle.hpp"
#include "transfer.hpp"

using namespace winpipe::detail;

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped)
{
    HandleUse use = useHandle(hFile);
    PipeHandle* pipe = use.pipe();
    PipeEnd* end = nullptr;
    std::shared_ptr<PipeEnd> held;
    DWORD error = transferEnd(pipe, lpBuffer, nNumberOfBytesToWrite, lpOverlapped, ERROR_INVALID_USER_BUFFER,
                              lpNumberOfBytesWritten, false, end, held);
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
