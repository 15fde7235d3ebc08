// SetNamedPipeHandleState: a pipe end's read mode and waiting.
#include "handle_table.hpp"
#include "pipe_handle.hpp"

using namespace winpipe::detail;

BOOL SetNamedPipeHandleState(HANDLE hNamedPipe, LPDWORD lpMode, LPDWORD /*lpMaxCollectionCount*/,
                             LPDWORD /*lpCollectDataTimeout*/)
{
    std::shared_ptr<PipeHandle> pipe = findHandle(hNamedPipe).pipe;
    if (!pipe) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The collection count and time-out are for pipes between machines:
    // taken, and of no effect, as under Wine.
    if (lpMode) {
        bool message = *lpMode & PIPE_READMODE_MESSAGE;
        if ((*lpMode & ~(PIPE_READMODE_MESSAGE | PIPE_NOWAIT)) != 0 || (message && !pipe->messageType())) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        pipe->setMessageMode(message);
        pipe->setNoWait(*lpMode & PIPE_NOWAIT);
    }
    return TRUE;
}
