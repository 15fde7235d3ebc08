// PeekNamedPipe: what waits to be read on a pipe end, copied without
// being read.
#include "handle_table.hpp"
#include "pipe_handle.hpp"

using namespace winpipe::detail;

BOOL PeekNamedPipe(HANDLE hNamedPipe, LPVOID lpBuffer, DWORD nBufferSize, LPDWORD lpBytesRead,
                   LPDWORD lpTotalBytesAvail, LPDWORD lpBytesLeftThisMessage)
{
    std::shared_ptr<PipeHandle> pipe = findHandle(hNamedPipe).pipe;
    std::shared_ptr<PipeEnd> end;
    Peeked peeked;
    DWORD error = pipe ? pipe->connection(PipeHandle::Use::other, end) : ERROR_INVALID_HANDLE;
    // A server end with no client, listening or disconnected, has no pipe
    // to look into.
    if (error == ERROR_PIPE_LISTENING || (error == ERROR_PIPE_NOT_CONNECTED && pipe->isServer()))
        error = ERROR_BAD_PIPE;
    if (error == ERROR_SUCCESS)
        error = end->peek(lpBuffer, nBufferSize, pipe->messageType(), peeked);
    if (error == ERROR_PIPE_NOT_CONNECTED && pipe->isServer())
        error = ERROR_BAD_PIPE;
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    if (lpBytesRead)
        *lpBytesRead = static_cast<DWORD>(peeked.copied);
    if (lpTotalBytesAvail)
        *lpTotalBytesAvail = static_cast<DWORD>(peeked.available);
    if (lpBytesLeftThisMessage)
        *lpBytesLeftThisMessage = static_cast<DWORD>(peeked.leftOfMessage);
    return TRUE;
}
