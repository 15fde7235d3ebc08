// An asynchronous stream over a pipe handle, bound to an io_context: the
// members of Boost.Asio's Windows stream handle that reading a pipe needs.
//
// A read hands out the next piece of the current message: ERROR_MORE_DATA
// while the message goes on, success with its last piece. A message is
// received whole from the kernel, with one receive, and handed out from
// memory; when none is there, the read waits for the socket in the
// io_context's reactor. Every
// completion comes through the io_context, never inside the call that
// starts the read: one that is done at once is posted, or deferred when it
// continues a composed operation, as Asio's own reads do. A handler that
// runs on the stream's own io_context is queued there directly, as Asio's
// own I/O objects queue theirs, not through the type-erased executor.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <winpipe/error.hpp>
#include <winpipe/win32.hpp>

namespace winpipe {
namespace detail {

class Pipe;

// Where a stream receives its messages: a message with its marker byte,
// starting on a cache line. Messages of up to inlineSize bytes are received
// into the stream's state itself, so that reading them allocates nothing;
// a larger one into memory of its own, grown to the largest message so far.
class MessageBuffer {
public:
    static constexpr std::size_t inlineSize = 512;
    static constexpr std::size_t alignment = 64;

    unsigned char* data() { return heap_ ? heap_.get() : inline_; }
    std::size_t capacity() const { return heap_ ? heapSize_ : inlineSize; }
    // Makes room for a message of size bytes, keeping what it holds.
    void grow(std::size_t size);

private:
    struct Free {
        void operator()(unsigned char* p) const { ::operator delete[](p, std::align_val_t(alignment)); }
    };

    alignas(alignment) unsigned char inline_[inlineSize];
    std::unique_ptr<unsigned char[], Free> heap_;
    std::size_t heapSize_ = 0;
};

// A stream handle's state, shared with its pending read, which may outlive
// the stream handle: the pipe, the message being handed out, and the pipe's
// socket as the reactor waits on it. Used by one read at a time.
class StreamState {
public:
    explicit StreamState(boost::asio::io_context& io);
    ~StreamState();

    // One read into buffer, or (`waited`) the rest of one that waited for
    // the socket: true with its result when it has one now; false when it
    // must wait for the socket to become readable.
    bool read(boost::asio::mutable_buffer buffer, boost::system::error_code& ec, std::size_t& bytes, bool waited);

    void assign(HANDLE handle, boost::system::error_code& ec);
    void close(boost::system::error_code& ec);
    bool isOpen() const { return pipe_ != nullptr; }
    HANDLE handle() const { return handle_; }
    boost::asio::io_context::executor_type ioExecutor() const { return io_.get_executor(); }

    // The pipe's connected socket, registered with the reactor only to wait
    // for a message; the pipe owns the descriptor.
    boost::asio::posix::stream_descriptor socket;
    // Held by a read while it looks at the state and starts its wait, and
    // by close, which may come from another thread.
    std::mutex mutex;

private:
    bool receive(int fd, boost::asio::mutable_buffer buffer, boost::system::error_code& ec, std::size_t& bytes);
    std::size_t handOut(boost::asio::mutable_buffer buffer, boost::system::error_code& ec);

    boost::asio::io_context& io_;
    std::shared_ptr<Pipe> pipe_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    // The current message as received, and the part of it not yet handed
    // out.
    MessageBuffer message_;
    std::size_t next_ = 0;
    std::size_t end_ = 0;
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

// Hands a read's result to its handler on executor: from the call that
// started the read it is posted, or deferred when it continues a composed
// operation, as Asio's own reads do; after a wait it is dispatched from the
// completion that ended the wait.
template <typename Handler, typename Executor>
void deliver(Handler handler, const boost::system::error_code& ec, std::size_t bytes, const Executor& executor,
             bool starting)
{
    if (!starting)
        boost::asio::dispatch(executor, boost::asio::append(std::move(handler), ec, bytes));
    else if (boost_asio_handler_cont_helpers::is_continuation(handler))
        boost::asio::defer(executor, boost::asio::append(std::move(handler), ec, bytes));
    else
        boost::asio::post(executor, boost::asio::append(std::move(handler), ec, bytes));
}

// Hands a read's result to its handler through its executor. When that is
// the stream's own io_context behind the type-erased executor, the result
// goes to the io_context directly, which wraps and allocates nothing more.
template <typename Handler>
void complete(Handler handler, const boost::system::error_code& ec, std::size_t bytes,
              const boost::asio::io_context::executor_type& io, bool starting)
{
    auto executor = boost::asio::get_associated_executor(handler, io);
    if constexpr (std::is_same_v<decltype(executor), boost::asio::any_io_executor>) {
        const auto* own = executor.template target<boost::asio::io_context::executor_type>();
        if (own && *own == io)
            return deliver(std::move(handler), ec, bytes, io, starting);
    }
    deliver(std::move(handler), ec, bytes, executor, starting);
}

// One read: its result now, or after the socket has become readable.
template <typename Handler>
void readSome(std::shared_ptr<StreamState> state, boost::asio::mutable_buffer buffer, Handler handler, bool starting)
{
    boost::system::error_code ec;
    std::size_t bytes = 0;
    auto io = state->ioExecutor();
    std::unique_lock<std::mutex> lock(state->mutex);
    if (state->read(buffer, ec, bytes, !starting)) {
        lock.unlock();
        return complete(std::move(handler), ec, bytes, io, starting);
    }
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler, io));
    StreamState& s = *state;
    s.socket.async_wait(boost::asio::posix::descriptor_base::wait_read,
                        [state = std::move(state), buffer, handler = std::move(handler), work = std::move(work),
                         io](const boost::system::error_code& waited) mutable {
                            if (!waited)
                                return readSome(std::move(state), buffer, std::move(handler), false);
                            // Only closing the stream ends a wait early: a read pending on
                            // a pipe that closes ends as the platform ends it.
                            complete(std::move(handler), win32_error(ERROR_BROKEN_PIPE), 0, io, false);
                        });
}

}  // namespace detail

class stream_handle {
public:
    using executor_type = boost::asio::any_io_executor;
    using native_handle_type = HANDLE;

    explicit stream_handle(boost::asio::io_context& io) : state_(std::make_shared<detail::StreamState>(io)) {}
    stream_handle(const stream_handle&) = delete;
    stream_handle& operator=(const stream_handle&) = delete;
    ~stream_handle();

    executor_type get_executor() noexcept { return state_->socket.get_executor(); }

    // Takes ownership of an overlapped pipe handle; throws
    // boost::system::system_error.
    void assign(HANDLE handle);
    void assign(HANDLE handle, boost::system::error_code& ec) { state_->assign(handle, ec); }

    bool is_open() const noexcept { return state_->isOpen(); }
    native_handle_type native_handle() const noexcept { return state_->handle(); }

    // Closes the handle; a pending read ends with ERROR_BROKEN_PIPE, as
    // the platform ends a read on a pipe that closes.
    void close();
    void close(boost::system::error_code& ec) { state_->close(ec); }

    template <typename MutableBufferSequence, typename ReadToken>
    auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token)
    {
        return boost::asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
            [state = state_](auto handler, boost::asio::mutable_buffer buffer) {
                detail::readSome(state, buffer, std::move(handler), true);
            },
            token, detail::firstBuffer(buffers));
    }

private:
    std::shared_ptr<detail::StreamState> state_;
};

}  // namespace winpipe
