// WriteFile: one whole message through a pipe end.
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "pipe.hpp"

namespace winpipe::detail {

DWORD Pipe::write(const void* data, std::size_t size)
{
    DWORD error = ERROR_SUCCESS;
    int fd = connectedSocket(error);
    if (fd < 0)
        return error;
    if (!canWrite_)
        return ERROR_ACCESS_DENIED;
    if (size > largestMessage)
        return ERROR_NO_SYSTEM_RESOURCES;

    // A short message goes as one copy with its marker, which is cheaper
    // than the kernel's taking two pieces of memory.
    unsigned char copy[copiedMessage + 1];
    bool copied = size <= copiedMessage;
    if (copied) {
        if (size != 0)
            std::memcpy(copy, data, size);
        copy[size] = messageMarker;
    }
    unsigned char marker = messageMarker;
    iovec parts[2] = {{const_cast<void*>(data), size}, {&marker, 1}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    for (;;) {
        ssize_t sent = copied ? ::send(fd, copy, size + 1, MSG_NOSIGNAL) : ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent >= 0)
            return ERROR_SUCCESS;  // a message goes whole or not at all
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            return errno == ECONNRESET ? ERROR_NO_DATA : win32FromErrno(errno);
        // An overlapped end, and the other end's queue is full: wait until
        // it has room.
        pollfd ready{fd, POLLOUT, 0};
        ::poll(&ready, 1, -1);
    }
}

}  // namespace winpipe::detail

using namespace winpipe::detail;

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped)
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
