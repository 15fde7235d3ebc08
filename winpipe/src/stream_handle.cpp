// The stream handle's state: reading a pipe's messages piece by piece.
#include <winpipe/stream_handle.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "pipe.hpp"

namespace winpipe {
namespace detail {
namespace {

// Where a receive puts the part of a message that does not fit its stream's
// buffer: one for the process, used by one receive at a time. The kernel
// writes into it only for a message longer than any its stream had before,
// so its pages take no memory until then.
struct Spill {
    std::mutex mutex;
    unsigned char bytes[largestMessage + 1];
};
Spill spill;

}  // namespace

void MessageBuffer::grow(std::size_t size)
{
    if (size <= capacity())
        return;
    std::unique_ptr<unsigned char[], Free> larger(
        static_cast<unsigned char*>(::operator new[](size, std::align_val_t(alignment))));
    std::memcpy(larger.get(), data(), capacity());
    heap_ = std::move(larger);
    heapSize_ = size;
}

StreamState::StreamState(boost::asio::io_context& io) : socket(io), io_(io) {}

StreamState::~StreamState() = default;

bool StreamState::read(boost::asio::mutable_buffer buffer, boost::system::error_code& ec, std::size_t& bytes,
                       bool waited)
{
    bytes = 0;
    // The socket became readable: a message, or the end of the pipe. One
    // that came before the handle closed is taken, as the platform's read
    // would have taken it.
    if (waited) {
        if (!socket.is_open()) {
            ec = win32_error(ERROR_BROKEN_PIPE);
            return true;
        }
        return receive(socket.native_handle(), buffer, ec, bytes);
    }

    // What Asio's Windows stream handle gives before it calls ReadFile.
    if (!pipe_) {
        ec = boost::asio::error::bad_descriptor;
        return true;
    }
    if (buffer.size() == 0) {
        ec = {};
        return true;
    }

    DWORD error = ERROR_SUCCESS;
    int fd = pipe_->connectedSocket(error);
    if (fd < 0) {
        ec = win32_error(error);
        return true;
    }
    if (!pipe_->canRead()) {
        ec = win32_error(ERROR_ACCESS_DENIED);
        return true;
    }
    if (next_ < end_) {
        bytes = handOut(buffer, ec);
        return true;
    }
    if (!socket.is_open()) {
        socket.assign(fd, ec);
        if (ec)
            return true;
    }
    return receive(fd, buffer, ec, bytes);
}

bool StreamState::receive(int fd, boost::asio::mutable_buffer buffer, boost::system::error_code& ec,
                          std::size_t& bytes)
{
    // A message longer than a pipe carries, which no WriteFile sends, is
    // cut to that length either way.
    std::size_t room = message_.capacity();
    ssize_t length;
    std::unique_lock<std::mutex> spilling(spill.mutex, std::try_to_lock);
    if (spilling) {
        // One receive takes any message: what does not fit the buffer goes
        // on into the spill area, and the buffer then grows to the message.
        std::size_t past = room < sizeof spill.bytes ? sizeof spill.bytes - room : 0;
        iovec parts[2] = {{message_.data(), room}, {spill.bytes, past}};
        msghdr received{};
        received.msg_iov = parts;
        received.msg_iovlen = 2;
        do
            length = ::recvmsg(fd, &received, MSG_DONTWAIT);
        while (length < 0 && errno == EINTR);
        if (length > 0 && static_cast<std::size_t>(length) > room) {
            message_.grow(static_cast<std::size_t>(length));
            std::memcpy(message_.data() + room, spill.bytes, static_cast<std::size_t>(length) - room);
        }
    } else {
        // Another stream's receive has the spill area: the next message's
        // length first, so that the buffer takes it whole (a message
        // receive drops what does not fit), then the message.
        do
            length = ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
        while (length < 0 && errno == EINTR);
        if (length > 0) {
            message_.grow(std::min(static_cast<std::size_t>(length), largestMessage + 1));
            do
                length = ::recv(fd, message_.data(), message_.capacity(), MSG_DONTWAIT);
            while (length < 0 && errno == EINTR);
        }
    }
    if (length < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return false;
    if (length < 0) {
        ec = win32_error(win32FromErrno(errno));
        return true;
    }
    // No message, not even its marker: the other end is gone.
    if (length == 0) {
        ec = win32_error(ERROR_BROKEN_PIPE);
        return true;
    }
    next_ = 0;
    end_ = static_cast<std::size_t>(length) - 1;  // the marker is last
    bytes = handOut(buffer, ec);
    return true;
}

std::size_t StreamState::handOut(boost::asio::mutable_buffer buffer, boost::system::error_code& ec)
{
    std::size_t n = std::min(buffer.size(), end_ - next_);
    std::memcpy(buffer.data(), message_.data() + next_, n);
    next_ += n;
    ec = next_ < end_ ? win32_error(ERROR_MORE_DATA) : boost::system::error_code();
    return n;
}

void StreamState::assign(HANDLE handle, boost::system::error_code& ec)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (pipe_) {
        ec = boost::asio::error::already_open;
        return;
    }
    DWORD error = ERROR_SUCCESS;
    pipe_ = claimPipe(handle, error);
    if (!pipe_) {
        ec = win32_error(error);
        return;
    }
    ec = {};
    handle_ = handle;
}

void StreamState::close(boost::system::error_code& ec)
{
    std::lock_guard<std::mutex> lock(mutex);
    ec = {};
    // A pending wait ends with operation_aborted; the pipe closes the
    // descriptor.
    if (socket.is_open())
        socket.release();
    if (pipe_ && !CloseHandle(handle_))
        ec = win32_error(GetLastError());
    pipe_.reset();
    handle_ = INVALID_HANDLE_VALUE;
    next_ = end_ = 0;
}

}  // namespace detail

stream_handle::~stream_handle()
{
    boost::system::error_code ignored;
    state_->close(ignored);
}

void stream_handle::assign(HANDLE handle)
{
    boost::system::error_code ec;
    assign(handle, ec);
    if (ec)
        throw boost::system::system_error(ec, "assign");
}

void stream_handle::close()
{
    boost::system::error_code ec;
    close(ec);
    if (ec)
        throw boost::system::system_error(ec, "close");
}

}  // namespace winpipe
