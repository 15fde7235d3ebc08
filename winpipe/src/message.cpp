// Messages on a pipe: WriteFile sends one whole; a read takes the next one
// whole from the kernel and hands it out in pieces of the reader's size.
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pipe.hpp"

namespace winpipe::detail {

bool Pipe::beginRead(void* data, std::size_t size, Piece& piece, Receive& receive)
{
    if (restBegin_ < restEnd_) {
        std::size_t n = std::min(size, restEnd_ - restBegin_);
        std::memcpy(data, rest_.get() + restBegin_, n);
        restBegin_ += n;
        piece = {restBegin_ < restEnd_ ? ERROR_MORE_DATA : ERROR_SUCCESS, n};
        return true;
    }

    DWORD error = ERROR_SUCCESS;
    int fd = connection(error);
    if (fd < 0) {
        piece = {error, 0};
        return true;
    }
    if (!canRead_ || size == 0) {
        piece = {canRead_ ? ERROR_SUCCESS : ERROR_ACCESS_DENIED, 0};
        return true;
    }

    // Room for the largest message the other end can send, reserved but
    // not touched until a message needs it.
    if (!rest_) {
        int capacity = 0;
        socklen_t length = sizeof capacity;
        ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &capacity, &length);
        restCapacity_ = static_cast<std::size_t>(std::max(capacity, 1 << 16)) + 1;
        rest_.reset(new char[restCapacity_]);
    }
    receive = {fd, rest_.get(), restCapacity_};
    return false;
}

Piece Pipe::endRead(void* data, std::size_t size, std::size_t length, bool truncated)
{
    if (truncated)
        return {ERROR_NO_SYSTEM_RESOURCES, 0};  // larger than any message we can take
    // The whole message, header first, is in rest_: the first piece goes to
    // the reader's buffer.
    std::size_t n = std::min(size, length - 1);
    std::memcpy(data, rest_.get() + 1, n);
    if (length - 1 <= size)
        return {ERROR_SUCCESS, n};
    restBegin_ = 1 + size;
    restEnd_ = length;
    return {ERROR_MORE_DATA, size};
}

DWORD Pipe::write(const void* data, std::size_t size)
{
    DWORD error = ERROR_SUCCESS;
    int fd = connection(error);
    if (fd < 0)
        return error;
    if (!canWrite_)
        return ERROR_ACCESS_DENIED;

    unsigned char header = messageHeader;
    iovec parts[2] = {{&header, 1}, {const_cast<void*>(data), size}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    for (;;) {
        if (::sendmsg(fd, &message, MSG_NOSIGNAL) >= 0)
            return ERROR_SUCCESS;  // a message goes whole or not at all
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            return errno == ECONNRESET ? ERROR_NO_DATA : win32FromErrno(errno);
        // The other end's queue is full: wait until it has room.
        pollfd ready{fd, POLLOUT, 0};
        ::poll(&ready, 1, -1);
    }
}

}  // namespace winpipe::detail

using namespace winpipe::detail;

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped)
{
    if (lpNumberOfBytesWritten)
        *lpNumberOfBytesWritten = 0;
    std::shared_ptr<Pipe> pipe = findHandle(hFile);
    if (!pipe) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Writes here are synchronous only.
    if (lpOverlapped || (lpBuffer == nullptr && nNumberOfBytesToWrite != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD error = pipe->write(lpBuffer, nNumberOfBytesToWrite);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    if (lpNumberOfBytesWritten)
        *lpNumberOfBytesWritten = nNumberOfBytesToWrite;
    return TRUE;
}
