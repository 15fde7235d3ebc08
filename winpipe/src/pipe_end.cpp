// A connected pipe end's reads, waits and ending.
#include "pipe_end.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <mutex>

#include "socket.hpp"

namespace winpipe::detail {

// Moves messages over a connected socket and turns the ways a connection can end into Win32
// errors. The receiver's state is shared by reads, peeks and the check that sent data was taken,
// so each of these holds reading_ while it uses it. Once disconnected_ is set, nothing here clears
// it, and later reads, writes and peeks fail before they touch the socket.
DWORD PipeEnd::read(void* data, std::size_t size, std::size_t& bytes, bool messageMode)
{
    if (disconnected_.load(std::memory_order_relaxed))
        return ERROR_PIPE_NOT_CONNECTED;
    std::lock_guard<Turn> lock(reading_);
    DWORD error = receiver_.read(socket_.get(), static_cast<unsigned char*>(data), size, bytes, messageMode);
    kept_.store(receiver_.kept(), std::memory_order_relaxed);
    if (receiver_.disconnectTaken())
        disconnected_.store(true, std::memory_order_relaxed);
    return error;
}

DWORD PipeEnd::write(const void* data, std::size_t size, Sending& sending, bool wait, std::size_t buffer)
{
    if (disconnected_.load(std::memory_order_relaxed))
        return ERROR_PIPE_NOT_CONNECTED;
    DWORD error = ERROR_SUCCESS;
    // A write repeated after ERROR_IO_PENDING with draining set has already sent its message, so
    // sending is skipped and the message does not go out twice.
    if (!sending.draining)
        error = sender_.send(socket_.get(), static_cast<const unsigned char*>(data), size, sending, wait);
    // With a buffer of 4096, a write of 4096 bytes ends once sent, while one of 4097 also waits
    // until the other end has taken it.
    if (error == ERROR_SUCCESS && size > buffer) {
        sending.draining = true;
        error = wait ? waitUntilTaken(socket_.get(), [this] { return sentTaken(); }) : sentTaken();
    }
    if (error == ERROR_IO_PENDING)
        return error;
    sending.draining = false;
    return error != ERROR_SUCCESS ? writeFailed(error) : error;
}

DWORD PipeEnd::writeFailed(DWORD error)
{
    return disconnected() ? ERROR_PIPE_NOT_CONNECTED : error;
}

DWORD PipeEnd::sentTaken()
{
    std::lock_guard<Turn> lock(reading_);
    return detail::sentTaken(socket_.get(), receiver_.connectionReset());
}

DWORD PipeEnd::peek(void* data, std::size_t size, bool messageType, Peeked& result)
{
    if (disconnected_.load(std::memory_order_relaxed))
        return ERROR_PIPE_NOT_CONNECTED;
    std::lock_guard<Turn> lock(reading_);
    return receiver_.peek(socket_.get(), static_cast<unsigned char*>(data), size, messageType, result);
}

bool PipeEnd::disconnected()
{
    if (disconnected_.load(std::memory_order_relaxed))
        return true;
    if (!peerClosed(socket_.get()))
        return false;
    // An empty peek looks for a disconnect among what is still to be received, without taking any
    // data.
    Peeked peeked;
    return peek(nullptr, 0, false, peeked) == ERROR_PIPE_NOT_CONNECTED || peeked.disconnected;
}

DWORD PipeEnd::flush()
{
    if (peerClosed(socket_.get()))
        return disconnected() ? ERROR_PIPE_NOT_CONNECTED : ERROR_SUCCESS;
    DWORD error = waitUntilTaken(socket_.get(), [this] { return sentTaken(); });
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
        // read has given up reading_ by now, so other calls can use the receiver during the wait.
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
    // This must precede the shutdown, after which the socket can send nothing.
    sender_.sendDisconnect(socket_.get());
    shutdown();
}

}  // namespace winpipe::detail
