#include "transfer.hpp"

#include "pipe_handle.hpp"

namespace winpipe::detail {

DWORD transferEnd(PipeHandle* pipe, const void* buffer, DWORD size, LPOVERLAPPED overlapped, DWORD nullBuffer,
                  LPDWORD count, bool reading, PipeEnd*& end, std::shared_ptr<PipeEnd>& held)
{
    if (count)
        *count = 0;
    if (!pipe)  // the pipes' root too has no end to read or write
        return ERROR_INVALID_HANDLE;
    if (buffer == nullptr && size != 0)
        return nullBuffer;
    if (overlapped)
        return ERROR_INVALID_PARAMETER;
    return pipe->connection(reading ? PipeHandle::Use::reading : PipeHandle::Use::writing, end, held);
}

}  // namespace winpipe::detail
