#include "transfer.hpp"

#include "handle_table.hpp"
#include "pipe_handle.hpp"

namespace winpipe::detail {

DWORD transferEnd(HANDLE handle, const void* buffer, DWORD size, LPOVERLAPPED overlapped, DWORD nullBuffer,
                  LPDWORD count, bool reading, std::shared_ptr<PipeHandle>& pipe, std::shared_ptr<PipeEnd>& end)
{
    if (count)
        *count = 0;
    HandleObject object = findHandle(handle);
    if (!object.pipe)  // the pipes' root too has no end to read or write
        return ERROR_INVALID_HANDLE;
    if (buffer == nullptr && size != 0)
        return nullBuffer;
    if (overlapped)
        return ERROR_INVALID_PARAMETER;
    pipe = std::move(object.pipe);
    return pipe->connection(reading ? PipeHandle::Use::reading : PipeHandle::Use::writing, end);
}

}  // namespace winpipe::detail
