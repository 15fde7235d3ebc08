// ConnectNamedPipe: a server end waits for its next client.
#include "handle_table.hpp"
#include "overlapped_connect.hpp"
#include "pipe_handle.hpp"

using namespace winpipe::detail;

// Hands the call to connectOverlapped when an OVERLAPPED is given and to the pipe end's own
// connect otherwise; a handle with no pipe end keeps the preset ERROR_INVALID_HANDLE.
BOOL ConnectNamedPipe(HANDLE hNamedPipe, LPOVERLAPPED lpOverlapped)
{
    std::shared_ptr<PipeHandle> pipe = findHandle(hNamedPipe).pipe;
    DWORD error = ERROR_INVALID_HANDLE;
    if (pipe && lpOverlapped)
        error = connectOverlapped(*pipe, lpOverlapped);
    else if (pipe)
        error = pipe->connect(true);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}
