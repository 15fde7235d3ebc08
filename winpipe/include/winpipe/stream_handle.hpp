// An asynchronous stream over a pipe handle, bound to an io_context: the
// members of Boost.Asio's Windows stream handle that reading a pipe needs.
//
// A read hands out the next piece of the current message: ERROR_MORE_DATA
// while the message goes on, success with its last piece. The rest of a
// message is served from memory; a new message is received by Asio's own
// reactor, which tries the socket at once and otherwise waits for it. Every
// completion comes through the io_context, never from inside the call that
// starts the read.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/generic/seq_packet_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <winpipe/detail/pipe.hpp>
#include <winpipe/error.hpp>
#include <winpipe/win32.hpp>

namespace winpipe {
namespace detail {

// What a stream handle and its pending read share: a read may outlive the
// stream handle that started it.
struct StreamState {
    explicit StreamState(boost::asio::io_context& io) : socket(io) {}

    // Starts a read: true with its result when it is done without the
    // kernel; false when the next message is to be received into parts.
    bool begin(boost::asio::mutable_buffer buffer, boost::system::error_code& ec, std::size_t& bytes,
               std::array<boost::asio::mutable_buffer, 3>& parts);
    // Ends a read whose message was received into parts.
    void end(boost::asio::mutable_buffer buffer, const boost::system::error_code& received, std::size_t length,
             boost::system::error_code& ec, std::size_t& bytes);
    void close(boost::system::error_code& ec);

    // The connected socket as the reactor sees it; the pipe owns it.
    boost::asio::generic::seq_packet_protocol::socket socket;
    boost::asio::socket_base::message_flags flags = 0;
    unsigned char header = 0;
    std::shared_ptr<Pipe> pipe;
    HANDLE handle = INVALID_HANDLE_VALUE;
};

template <typename MutableBufferSequence>
boost::asio::mutable_buffer firstBuffer(const MutableBufferSequence& buffers)
{
    auto end = boost::asio::buffer_sequence_end(buffers);
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end; ++it) {
        boost::asio::mutable_buffer buffer(*it);
        if (buffer.size() != 0)
            return buffer;
    }
    return {};
}

template <typename Handler>
void startRead(std::shared_ptr<StreamState> state, boost::asio::mutable_buffer buffer, Handler handler)
{
    auto executor = boost::asio::get_associated_executor(handler, state->socket.get_executor());
    boost::system::error_code ec;
    std::size_t bytes = 0;
    std::array<boost::asio::mutable_buffer, 3> parts;
    if (state->begin(buffer, ec, bytes, parts)) {
        boost::asio::post(executor, boost::asio::append(std::move(handler), ec, bytes));
        return;
    }
    StreamState& s = *state;
    s.socket.async_receive(parts, s.flags,
                           [state = std::move(state), buffer, handler = std::move(handler),
                            work = boost::asio::make_work_guard(executor)](
                               const boost::system::error_code& received, std::size_t length) mutable {
                               boost::system::error_code ec;
                               std::size_t bytes = 0;
                               state->end(buffer, received, length, ec, bytes);
                               auto executor = work.get_executor();
                               work.reset();
                               boost::asio::dispatch(executor, boost::asio::append(std::move(handler), ec, bytes));
                           });
}

}  // namespace detail

class stream_handle {
public:
    using executor_type = boost::asio::any_io_executor;
    using native_handle_type = HANDLE;

    explicit stream_handle(boost::asio::io_context& io);
    stream_handle(const stream_handle&) = delete;
    stream_handle& operator=(const stream_handle&) = delete;
    ~stream_handle();

    executor_type get_executor() noexcept { return state_->socket.get_executor(); }

    // Takes ownership of a pipe handle; throws boost::system::system_error.
    void assign(HANDLE handle);
    void assign(HANDLE handle, boost::system::error_code& ec);

    bool is_open() const noexcept { return state_->pipe != nullptr; }
    native_handle_type native_handle() const noexcept { return state_->handle; }

    // Closes the handle; a pending read ends with ERROR_OPERATION_ABORTED.
    void close();
    void close(boost::system::error_code& ec);

    template <typename MutableBufferSequence, typename ReadToken>
    auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token)
    {
        return boost::asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
            [state = state_](auto handler, boost::asio::mutable_buffer buffer) {
                detail::startRead(state, buffer, std::move(handler));
            },
            token, detail::firstBuffer(buffers));
    }

private:
    std::shared_ptr<detail::StreamState> state_;
};

}  // namespace winpipe
