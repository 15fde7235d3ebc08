// A connected pipe end's reads, waits and ending.
#include "pipe_end.hpp"

#include <poll.h>
#include <sys/socket.h>

#include "socket.hpp"

namespace winpipe::detail {

DWORD PipeEnd::read(void* data, std::size_t size, std::size_t& bytes, bool messageMode)
{
    if (disconnected_.load(std::memory_order_relaxed))
        return ERROR_PIPE_NOT_CONNECTED;
    std::lock_guard<std::mutex> lock(reading_);
    DWORD error = receiver_.read(socket_.get(), static_cast<unsigned char*>(data), size, bytes, messageMode);
    if (error == ERROR_PIPE_NOT_CONNECTED)
        disconnected_.store(true, std::memory_order_relaxed);
    return error;
}

DWORD PipeEnd::peek(void* data, std::size_t size, bool messageType, Peeked& result)
{
    if (disconnected_.load(std::memory_order_relaxed))
        return ERROR_PIPE_NOT_CONNECTED;
    std::lock_guard<std::mutex> lock(reading_);
    return receiver_.peek(socket_.get(), static_cast<unsigned char*>(data), size, messageType, result);
}

bool PipeEnd::disconnected()
{
    if (disconnected_.load(std::memory_order_relaxed))
        return true;
    if (!peerClosed(socket_.get()))
        return false;
    Peeked peeked;
    return peek(nullptr, 0, false, peeked) == ERROR_PIPE_NOT_CONNECTED || peeked.disconnected;
}

DWORD PipeEnd::flush()
{
    if (peerClosed(socket_.get()))
        return disconnected() ? ERROR_PIPE_NOT_CONNECTED : ERROR_SUCCESS;
    DWORD error = waitUntilRead(socket_.get());
    return disconnected() ? ERROR_PIPE_NOT_CONNECTED : error;
}

DWORD PipeEnd::readWaiting(void* data, std::size_t size, std::size_t& bytes, bool messageMode, bool noWait)
{
    for (;;) {
        DWORD error = read(data, size, bytes, messageMode);
        if (error != ERROR_IO_PENDING)
            return error;
        // PIPE_NOWAIT: nothing to read; a message that goes on in a record
        // still to come is read as far as it has come.
        if (noWait)
            return bytes == 0 ? ERROR_NO_DATA : messageMode ? ERROR_MORE_DATA : ERROR_SUCCESS;
        waitFor(socket_.get(), POLLIN);
    }
}

void PipeEnd::shutdown()
{
    ::shutdown(socket_.get(), SHUT_RDWR);
}

void PipeEnd::disconnect()
{
    disconnected_.store(true, std::memory_order_relaxed);
    sender_.sendDisconnect(socket_.get());
    shutdown();
    // What the other end sent and this end did not read is dropped, as the
    // platform drops it: left unread, it would reset the connection when
    // the socket closes, before the other end learnt of the disconnect.
    char unread[256];
    while (retryInterrupted([&] { return ::recv(socket_.get(), unread, sizeof unread, MSG_DONTWAIT | MSG_TRUNC); }) >
           0) {
    }
}

}  // namespace winpipe::detail
