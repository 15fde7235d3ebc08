// One end of a connected pipe: the connected socket, the messages received
// on it and the turn to send on it. Both a client end and a server end
// that has taken its client read and write through one.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

#include <winpipe/win32.hpp>

#include "fd.hpp"
#include "socket.hpp"
#include "turn.hpp"
#include "wire.hpp"

namespace winpipe::detail {

class PipeEnd {
public:
    explicit PipeEnd(Fd socket) : socket_(std::move(socket)) {}

    int socket() const { return socket_.get(); }

    // One read without waiting, in the end's read mode: as Receiver::read,
    // with `bytes` kept by the caller.
    DWORD read(void* data, std::size_t size, std::size_t& bytes, bool messageMode);
    // A read without waiting that the rest of the current record alone
    // completes, as Receiver::readKept; false, having read nothing, when
    // it would receive or fail.
    bool readKept(void* data, std::size_t size, std::size_t& bytes, bool messageMode, DWORD& error)
    {
        if (!kept_.load(std::memory_order_relaxed) || disconnected_.load(std::memory_order_relaxed))
            return false;
        std::lock_guard<Turn> lock(reading_);
        bool done = receiver_.readKept(static_cast<unsigned char*>(data), size, bytes, messageMode, error);
        kept_.store(receiver_.kept(), std::memory_order_relaxed);
        return done;
    }
    // Whether the end kept the rest of a record, as its last read left it:
    // a hint, read without the turn, that readKept may be done.
    const std::atomic<bool>& kept() const { return kept_; }
    // A read that waits until it has something to give; PIPE_NOWAIT's
    // read (noWait) fails with ERROR_NO_DATA instead when nothing has come.
    DWORD readWaiting(void* data, std::size_t size, std::size_t& bytes, bool messageMode, bool noWait);

    // PeekNamedPipe: as Receiver::peek.
    DWORD peek(void* data, std::size_t size, bool messageType, Peeked& result);

    // Sends one whole message: as Sender::send, to a reader whose buffer
    // holds `buffer` bytes. A message longer than that is done, as on the
    // platform, only once the reader has taken it; without wait,
    // ERROR_IO_PENDING until it has. A write that fails once either end
    // disconnected fails with ERROR_PIPE_NOT_CONNECTED.
    DWORD write(const void* data, std::size_t size, Sending& sending, bool wait, std::size_t buffer);
    // The usual write, as write makes it with wait: a message that the
    // reader's buffer and one record hold (Sender::sendWhole).
    DWORD writeFitting(const void* data, std::size_t size)
    {
        if (disconnected_.load(std::memory_order_relaxed))
            return ERROR_PIPE_NOT_CONNECTED;
        DWORD error = sender_.sendWhole(socket_.get(), static_cast<const unsigned char*>(data), size);
        return error == ERROR_SUCCESS ? error : writeFailed(error);
    }

    // True once either end disconnected: this end, or the server end at the
    // other, whose disconnect waits to be read, the other end having gone.
    bool disconnected();

    // FlushFileBuffers: waits until the other end has read all that this
    // end sent; ERROR_BROKEN_PIPE when it closes meanwhile, with some of it
    // unread, ERROR_PIPE_NOT_CONNECTED when either end disconnects. An end
    // that is gone already leaves nothing to wait for.
    DWORD flush();
    void giveUp(Sending& sending) { sender_.giveUp(sending); }

    // True when the other end has closed.
    bool peerGone() const { return peerClosed(socket_.get()); }

    // Ends the connection for both ends at once, so that the other end sees
    // the pipe closed and a wait on this one wakes. The descriptor stays
    // open for as long as the end lives, so that its number is not reused
    // under a call that still uses it.
    void shutdown();

    // DisconnectNamedPipe: ends the connection as shutdown does, telling
    // the other end first, so that its reads, once they reach that, fail
    // with ERROR_PIPE_NOT_CONNECTED as its writes and this end's reads and
    // writes do now. What the other end sent and this end did not read is
    // dropped with the socket, as the platform drops it; a write of the
    // other end that waits for it to be read so fails.
    void disconnect();

private:
    // The error of a write that failed: ERROR_PIPE_NOT_CONNECTED once
    // either end disconnected.
    [[gnu::cold]] DWORD writeFailed(DWORD error);
    // Whether the other end has taken all that this end sent, as
    // sentTaken (socket.hpp), with the reset that a read met.
    DWORD sentTaken();

    Fd socket_;
    // Disconnected by either end: every read and write fails.
    std::atomic<bool> disconnected_{false};
    // Held by one read at a time, never while it waits: a turn, which
    // costs no lock while reads do not meet.
    Turn reading_;
    Receiver receiver_;
    // Whether the receiver kept the rest of a record, as the last read left
    // it: looked at without the turn, so that a read that could not be
    // done from it takes no turn for nothing.
    std::atomic<bool> kept_{false};
    Sender sender_;
};

}  // namespace winpipe::detail
