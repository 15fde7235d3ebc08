// GetNamedPipeClientProcessId and GetNamedPipeServerProcessId: the process
// at each end of a pipe, as the kernel knew it when the client connected.
#include <sys/types.h>

#include "handle_table.hpp"
#include "pipe_handle.hpp"

using namespace winpipe::detail;

namespace {

template <typename Of>
BOOL processId(HANDLE pipeHandle, PULONG id, Of of)
{
    std::shared_ptr<PipeHandle> pipe = findHandle(pipeHandle).pipe;
    if (!pipe || !id) {
        SetLastError(pipe ? ERROR_INVALID_USER_BUFFER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *id = static_cast<ULONG>(((*pipe).*of)());
    return TRUE;
}

}  // namespace

BOOL GetNamedPipeClientProcessId(HANDLE Pipe, PULONG ClientProcessId)
{
    return processId(Pipe, ClientProcessId, &PipeHandle::clientProcessId);
}

BOOL GetNamedPipeServerProcessId(HANDLE Pipe, PULONG ServerProcessId)
{
    return processId(Pipe, ServerProcessId, &PipeHandle::serverProcessId);
}
