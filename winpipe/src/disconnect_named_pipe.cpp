// DisconnectNamedPipe: a server end ends its client's side of the pipe.
#include "handle_table.hpp"
#include "pipe_handle.hpp"

using namespace winpipe::detail;

BOOL DisconnectNamedPipe(HANDLE hNamedPipe)
{
    std::shared_ptr<PipeHandle> pipe = findHandle(hNamedPipe).pipe;
    DWORD error = pipe ? pipe->disconnect() : ERROR_INVALID_HANDLE;
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}
