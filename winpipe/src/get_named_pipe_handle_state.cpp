// GetNamedPipeHandleStateA: a pipe end's read mode, waiting, instances and
// user.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "handle_table.hpp"
#include "pipe_handle.hpp"
#include "user_database.hpp"

using namespace winpipe::detail;

BOOL GetNamedPipeHandleStateA(HANDLE hNamedPipe, LPDWORD lpState, LPDWORD lpCurInstances, LPDWORD lpMaxCollectionCount,
                              LPDWORD lpCollectDataTimeout, LPSTR lpUserName, DWORD nMaxUserNameSize)
{
    HandleObject object = findHandle(hNamedPipe);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (object.root) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    if (object.pipe->disconnectedClient()) {
        SetLastError(ERROR_PIPE_NOT_CONNECTED);
        return FALSE;
    }
    PipeHandle& pipe = *object.pipe;
    if (lpState)
        *lpState = (pipe.messageMode() ? PIPE_READMODE_MESSAGE : PIPE_READMODE_BYTE) |
                   (pipe.noWait() ? PIPE_NOWAIT : PIPE_WAIT);
    // The name's live instances, 0 once the last has closed.
    if (lpCurInstances)
        *lpCurInstances = pipe.instances();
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
