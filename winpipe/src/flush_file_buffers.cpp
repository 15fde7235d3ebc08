// FlushFileBuffers on a pipe end: waits until the other end has read all
// that this end wrote.
#include "handle_table.hpp"
#include "pipe_handle.hpp"

using namespace winpipe::detail;

BOOL FlushFileBuffers(HANDLE hFile)
{
    std::shared_ptr<PipeHandle> pipe = findHandle(hFile).pipe;
    DWORD error = ERROR_INVALID_HANDLE;
    if (pipe) {
        // With no client, a server end has nothing to wait for.
        std::shared_ptr<PipeEnd> end = pipe->connected();
        error = end ? end->flush() : ERROR_SUCCESS;
    }
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}
