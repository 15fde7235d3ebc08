// The non-template part of the stream handle.
#include <winpipe/stream_handle.hpp>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace winpipe {
namespace detail {

bool StreamState::tryRead(boost::asio::mutable_buffer buffer, boost::system::error_code& ec, std::size_t& bytes)
{
    bytes = 0;
    if (!pipe) {
        ec = boost::asio::error::bad_descriptor;
        return true;
    }
    Piece piece = readPiece(*pipe, buffer.data(), buffer.size());
    if (piece.error == ERROR_IO_PENDING)
        return false;
    bytes = piece.bytes;
    if (piece.error == ERROR_HANDLE_EOF || (piece.error == ERROR_SUCCESS && bytes == 0 && buffer.size() != 0))
        ec = boost::asio::error::eof;
    else if (piece.error == ERROR_SUCCESS)
        ec = {};
    else
        ec = win32_error(piece.error);
    return true;
}

bool StreamState::watch(boost::system::error_code& ec)
{
    if (socket.is_open())
        return true;
    int fd = pipe ? messageFd(*pipe) : -1;
    if (fd < 0) {
        ec = boost::asio::error::bad_descriptor;
        return false;
    }
    socket.assign(fd, ec);
    return !ec;
}

void StreamState::close(boost::system::error_code& ec)
{
    ec = {};
    if (socket.is_open())
        socket.release();  // cancels the pending wait; the pipe closes the socket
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
