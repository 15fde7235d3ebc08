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

CompletionScope::CompletionScope(std::shared_ptr<StreamState> state) : state_(std::move(state)), outer_(completing)
{
    completing = state_.get();
}

void CompletionScope::runReady()
{
    for (int budget = completionBudget - 1; state_->ready && budget > 0; --budget) {
        auto next = std::move(state_->ready);
        // Copies: the handler may start the next read, which sets them anew.
        boost::system::error_code ec = state_->readyError;
        std::size_t bytes = state_->readyBytes;
        std::move(next)(ec, bytes);
    }
}

CompletionScope::~CompletionScope()
{
    completing = outer_;
    if (state_->ready) {
        boost::asio::post(state_->socket.get_executor(),
                          [state = state_, next = std::move(state_->ready), ec = state_->readyError,
                           bytes = state_->readyBytes]() mutable {
                              runCompletions(state, [&] { std::move(next)(ec, bytes); });
                          });
    }
}

bool StreamState::begin(boost::asio::mutable_buffer buffer, boost::system::error_code& ec, std::size_t& bytes,
                        boost::asio::mutable_buffer& message)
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
    message = boost::asio::buffer(receive.rest, receive.restCapacity);
    return false;
}

bool StreamState::receiveNow(boost::asio::mutable_buffer buffer, const boost::asio::mutable_buffer& message,
                             boost::system::error_code& ec, std::size_t& bytes)
{
    boost::system::error_code received;
    if (!socket.non_blocking()) {
        socket.non_blocking(true, received);  // for receive only; Asio's own reads ignore it
        if (received)
            return false;
    }
    std::size_t length = socket.receive(message, 0, flags, received);
    if (received == boost::asio::error::would_block || received == boost::asio::error::try_again)
        return false;
    end(buffer, received, length, ec, bytes);
    return true;
}

void StreamState::end(boost::asio::mutable_buffer buffer, const boost::system::error_code& received,
                      std::size_t length, boost::system::error_code& ec, std::size_t& bytes)
{
    int err = 0;
    if (received == boost::asio::error::operation_aborted)
        err = ECANCELED;
    else if (received)
        err = received.category() == boost::system::system_category() ? received.value() : EIO;
    Piece piece = endRead(pipe.get(), buffer.data(), buffer.size(), err, length, flags & MSG_TRUNC);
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
