// An asynchronous stream over a pipe handle, bound to an io_context: the
// members of Boost.Asio's Windows stream handle that reading a pipe needs.
//
// A read hands out the next piece of the current message: ERROR_MORE_DATA
// while the message goes on, success with its last piece. A message is
// received whole in one call, and its rest is served from memory; a new
// message is received by Asio's own reactor, which tries the socket at once
// and otherwise waits for it. No completion ever runs inside the call that
// starts the read: a read started by one of the stream's completion handlers
// that is done at once (the rest of the message, or a message already
// queued) runs when that handler has returned, from the same completion, up
// to completionBudget in a row; every other completion comes through the
// io_context's queue.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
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
    // kernel; false when the next message is to be received into message.
    bool begin(boost::asio::mutable_buffer buffer, boost::system::error_code& ec, std::size_t& bytes,
               boost::asio::mutable_buffer& message);
    // Ends a read whose message was received.
    void end(boost::asio::mutable_buffer buffer, const boost::system::error_code& received, std::size_t length,
             boost::system::error_code& ec, std::size_t& bytes);
    // Receives the next message if one is there, without waiting: false
    // when none is.
    bool receiveNow(boost::asio::mutable_buffer buffer, const boost::asio::mutable_buffer& message,
                    boost::system::error_code& ec, std::size_t& bytes);
    void close(boost::system::error_code& ec);

    // The connected socket as the reactor sees it; the pipe owns it.
    boost::asio::generic::seq_packet_protocol::socket socket;
    boost::asio::socket_base::message_flags flags = 0;
    std::shared_ptr<Pipe> pipe;
    HANDLE handle = INVALID_HANDLE_VALUE;

    // A read that a completion handler of this stream started while it ran,
    // and that was done at once: run by that completion when the handler
    // returns, rather than through the io_context's queue.
    boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)> ready;
    boost::system::error_code readyError;
    std::size_t readyBytes = 0;
};

// The stream whose completion runs on this thread, if any.
inline thread_local StreamState* completing = nullptr;

// At most this many completions run back to back before the io_context
// gets its turn.
constexpr int completionBudget = 64;

// While one of the stream's completions runs: reads that its handler starts
// and that are done at once run after it has returned, each after the one
// before. What is left when the scope ends (past the budget, or after a
// handler threw) goes through the io_context's queue.
class CompletionScope {
public:
    explicit CompletionScope(std::shared_ptr<StreamState> state);
    CompletionScope(const CompletionScope&) = delete;
    CompletionScope& operator=(const CompletionScope&) = delete;
    ~CompletionScope();

    void runReady();

private:
    std::shared_ptr<StreamState> state_;
    StreamState* outer_;
};

template <typename Invoke>
void runCompletions(std::shared_ptr<StreamState> state, Invoke&& invoke)
{
    CompletionScope scope(std::move(state));
    invoke();
    scope.runReady();
}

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
    boost::asio::mutable_buffer message;
    // Started from one of this stream's completions, with the stream's own
    // executor: done at once, it runs when that handler returns.
    bool inCompletion = false;
    if constexpr (std::is_same_v<decltype(executor), boost::asio::any_io_executor>)
        inCompletion = completing == state.get() && !state->ready && executor == state->socket.get_executor();
    bool done = state->begin(buffer, ec, bytes, message);
    if (!done && inCompletion)
        done = state->receiveNow(buffer, message, ec, bytes);
    if (done) {
        if (inCompletion) {
            // Not operator=: Boost 1.81's move assignment wraps the handler
            // in itself without end.
            decltype(state->ready) ready(std::move(handler));
            state->ready.swap(ready);
            state->readyError = ec;
            state->readyBytes = bytes;
            return;
        }
        boost::asio::post(executor, [state, handler = std::move(handler), ec, bytes]() mutable {
            runCompletions(state, [&] { std::move(handler)(ec, bytes); });
        });
        return;
    }
    StreamState& s = *state;
    s.socket.async_receive(message, s.flags,
                           [state = std::move(state), buffer, handler = std::move(handler),
                            work = boost::asio::make_work_guard(executor)](
                               const boost::system::error_code& received, std::size_t length) mutable {
                               boost::system::error_code ec;
                               std::size_t bytes = 0;
                               state->end(buffer, received, length, ec, bytes);
                               auto executor = work.get_executor();
                               work.reset();
                               runCompletions(state, [&] {
                                   boost::asio::dispatch(executor, boost::asio::append(std::move(handler), ec, bytes));
                               });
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
