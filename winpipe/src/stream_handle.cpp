// The non-template part of the stream handle.
#include <winpipe/stream_handle.hpp>

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace winpipe {
namespace detail {
namespace {

// A read's result as the stream handle's caller sees it: a successful read
// of nothing into a buffer of something is the end of the stream.
boost::system::error_code completion(Piece piece, std::size_t size)
{
    if (piece.error == ERROR_HANDLE_EOF || (piece.error == ERROR_SUCCESS && piece.bytes == 0 && size != 0))
        return boost::asio::error::eof;
    if (piece.error == ERROR_SUCCESS)
        return {};
    return win32_error(piece.error);
}

}  // namespace

bool StreamState::begin(boost::asio::mutable_buffer buffer, boost::system::error_code& ec, std::size_t& bytes,
                        std::array<boost::asio::mutable_buffer, 3>& parts)
{
    bytes = 0;
    if (!pipe) {
        ec = boost::asio::error::bad_descriptor;
        return true;
    }
    Piece piece{};
    Receive receive{};
    if (beginRead(*pipe, buffer.data(), buffer.size(), piece, receive)) {
        ec = completion(piece, buffer.size());
        bytes = piece.bytes;
        return true;
    }
    if (!socket.is_open()) {
        socket.assign(boost::asio::generic::seq_packet_protocol(AF_UNIX, 0), receive.fd, ec);
        if (ec)
            return true;
    }
    parts = {boost::asio::buffer(&header, 1), buffer, boost::asio::buffer(receive.rest, receive.restCapacity)};
    return false;
}

void StreamState::end(boost::asio::mutable_buffer buffer, const boost::system::error_code& received,
                      std::size_t length, boost::system::error_code& ec, std::size_t& bytes)
{
    int err = 0;
    if (received == boost::asio::error::operation_aborted)
        err = ECANCELED;
    else if (received)
        err = received.category() == boost::system::system_category() ? received.value() : EIO;
    Piece piece = pipe ? endRead(*pipe, buffer.size(), err, length, flags & MSG_TRUNC) : Piece{ERROR_INVALID_HANDLE, 0};
    if (!pipe && err == ECANCELED)
        piece.error = ERROR_OPERATION_ABORTED;
    ec = completion(piece, buffer.size());
    bytes = piece.bytes;
}

void StreamState::close(boost::system::error_code& ec)
{
    ec = {};
    if (socket.is_open()) {
        boost::system::error_code ignored;
        socket.release(ignored);  // cancels the pending read; the pipe closes the socket
    }
    if (pipe && !CloseHandle(handle))
        ec = win32_error(GetLastError());
    pipe.reset();
    handle = INVALID_HANDLE_VALUE;
}

}  // namespace detail

stream_handle::stream_handle(boost::asio::io_context& io) : state_(std::make_shared<detail::StreamState>(io)) {}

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

void stream_handle::assign(HANDLE handle, boost::system::error_code& ec)
{
    if (is_open()) {
        ec = boost::asio::error::already_open;
        return;
    }
    DWORD error = ERROR_SUCCESS;
    std::shared_ptr<detail::Pipe> pipe = detail::claimPipe(handle, error);
    if (!pipe) {
        ec = win32_error(error);
        return;
    }
    ec = {};
    state_->pipe = std::move(pipe);
    state_->handle = handle;
}

void stream_handle::close()
{
    boost::system::error_code ec;
    close(ec);
    if (ec)
        throw boost::system::system_error(ec, "close");
}

void stream_handle::close(boost::system::error_code& ec)
{
    state_->close(ec);
}

}  // namespace winpipe
