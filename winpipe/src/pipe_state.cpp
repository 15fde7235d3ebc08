// SetNamedPipeHandleState and GetNamedPipeHandleStateA: a pipe end's read
// mode and waiting.
#include <unistd.h>

#include <cstring>
#include <string>

#include "pipe.hpp"

using namespace winpipe::detail;

BOOL SetNamedPipeHandleState(HANDLE hNamedPipe, LPDWORD lpMode, LPDWORD /*lpMaxCollectionCount*/,
                             LPDWORD /*lpCollectDataTimeout*/)
{
    std::shared_ptr<Pipe> pipe = findHandle(hNamedPipe);
    if (!pipe || pipe->isRoot()) {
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

BOOL GetNamedPipeHandleStateA(HANDLE hNamedPipe, LPDWORD lpState, LPDWORD lpCurInstances, LPDWORD lpMaxCollectionCount,
                              LPDWORD lpCollectDataTimeout, LPSTR lpUserName, DWORD nMaxUserNameSize)
{
    std::shared_ptr<Pipe> pipe = findHandle(hNamedPipe);
    if (!pipe) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (pipe->isRoot()) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    if (lpState)
        *lpState = (pipe->messageMode() ? PIPE_READMODE_MESSAGE : PIPE_READMODE_BYTE) |
                   (pipe->noWait() ? PIPE_NOWAIT : PIPE_WAIT);
    // A pipe here has one instance, which the server end is for as long as
    // it lives.
    if (lpCurInstances)
        *lpCurInstances = pipe->peerGone() ? 0 : 1;
    if (lpMaxCollectionCount)
        *lpMaxCollectionCount = 0;
    if (lpCollectDataTimeout)
        *lpCollectDataTimeout = 0;
    // The user at either end, who is ours: other users never reach a pipe.
    if (lpUserName && nMaxUserNameSize != 0) {
        std::string name = userName(::geteuid());
        if (name.empty())
            name = std::to_string(::geteuid());
        std::size_t n = std::min<std::size_t>(name.size(), nMaxUserNameSize - 1);
        std::memcpy(lpUserName, name.data(), n);
        lpUserName[n] = '\0';
    }
    return TRUE;
}
