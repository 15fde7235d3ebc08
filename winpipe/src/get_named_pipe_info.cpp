// GetNamedPipeInfo: which end a handle is, the pipe's type, the server
// end's buffer sizes and the name's count of instances.
#include "handle_table.hpp"
#include "name_record.hpp"
#include "pipe_handle.hpp"

using namespace winpipe::detail;

BOOL GetNamedPipeInfo(HANDLE hNamedPipe, LPDWORD lpFlags, LPDWORD lpOutBufferSize, LPDWORD lpInBufferSize,
                      LPDWORD lpMaxInstances)
{
    HandleObject object = findHandle(hNamedPipe);
    DWORD error = ERROR_SUCCESS;
    if (!object)
        error = ERROR_INVALID_HANDLE;
    else if (object.root)
        error = ERROR_INVALID_FUNCTION;
    // The platform asks for the right to read the pipe's attributes, which
    // a server end that only writes lacks.
    else if (object.pipe->isServer() && !object.pipe->info().serverReads)
        error = ERROR_ACCESS_DENIED;
    // A client end that its server end disconnected has no pipe to ask of.
    else if (object.pipe->disconnectedClient())
        error = ERROR_PIPE_NOT_CONNECTED;
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    const PipeHandle& pipe = *object.pipe;
    const PipeInfo& info = pipe.info();
    if (lpFlags)
        *lpFlags = (pipe.isServer() ? PIPE_SERVER_END : PIPE_CLIENT_END) | (info.byteType ? 0 : PIPE_TYPE_MESSAGE);
    if (lpOutBufferSize)
        *lpOutBufferSize = info.outSize;
    if (lpInBufferSize)
        *lpInBufferSize = info.inSize;
    if (lpMaxInstances)
        *lpMaxInstances = info.maxInstances;
    return TRUE;
}
