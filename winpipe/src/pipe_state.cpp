// SetNamedPipeHandleState and GetNamedPipeHandleStateA: a pipe end's read
// mode.
#include "pipe.hpp"

using namespace winpipe::detail;

BOOL SetNamedPipeHandleState(HANDLE hNamedPipe, LPDWORD lpMode, LPDWORD lpMaxCollectionCount,
                             LPDWORD lpCollectDataTimeout)
{
    std::shared_ptr<Pipe> pipe = findHandle(hNamedPipe);
    if (!pipe) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Collecting bytes before a send is for pipes to other machines, and
    // this layer's pipes wait: neither can be asked for.
    if (lpMaxCollectionCount || lpCollectDataTimeout ||
        (lpMode && (*lpMode & ~(PIPE_READMODE_MESSAGE | PIPE_NOWAIT)) != 0) ||
        (lpMode && (*lpMode & PIPE_NOWAIT))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (lpMode)
        pipe->setMessageMode(*lpMode & PIPE_READMODE_MESSAGE);
    return TRUE;
}

BOOL GetNamedPipeHandleStateA(HANDLE hNamedPipe, LPDWORD lpState, LPDWORD lpCurInstances,
                              LPDWORD lpMaxCollectionCount, LPDWORD lpCollectDataTimeout, LPSTR lpUserName,
                              DWORD nMaxUserNameSize)
{
    std::shared_ptr<Pipe> pipe = findHandle(hNamedPipe);
    if (!pipe) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (lpMaxCollectionCount || lpCollectDataTimeout || lpUserName || nMaxUserNameSize) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (lpState)
        *lpState = (pipe->messageMode() ? PIPE_READMODE_MESSAGE : PIPE_READMODE_BYTE) | PIPE_WAIT;
    // A pipe here has one instance, which this end is.
    if (lpCurInstances)
        *lpCurInstances = 1;
    return TRUE;
}
