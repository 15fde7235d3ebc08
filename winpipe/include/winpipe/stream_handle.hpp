// An asynchronous stream over a pipe handle: the members of Boost.Asio's
// Windows basic_overlapped_handle and basic_stream_handle, on Linux.
//
// A handle holds one end of a pipe, opened for overlapped use: the server
// end, or a client end opened with FILE_FLAG_OVERLAPPED. A read hands out
// the pipe end's messages as ReadFile does, in the end's read mode; a write
// sends one message and completes once it is all sent. Every completion
// comes through the handler's associated executor, never inside the call
// that starts the operation. Closing the handle ends a pending operation
// with ERROR_BROKEN_PIPE, as the platform ends one on a pipe that closes;
// cancel(), release() and a cancellation slot end it with
// ERROR_OPERATION_ABORTED.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/detail/config.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/io_object_impl.hpp>
#include <boost/asio/detail/non_const_lvalue.hpp>
#include <boost/asio/detail/throw_error.hpp>
#include <boost/asio/detail/type_traits.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/system/error_code.hpp>

#include <winpipe/detail/pipe_service.hpp>
#include <winpipe/error.hpp>
#include <winpipe/win32.hpp>

namespace winpipe {

// A pipe handle bound to an executor's execution context: opening, closing,
// cancelling and giving up the handle.
template <typename Executor = boost::asio::any_io_executor>
class basic_overlapped_handle {
public:
    using executor_type = Executor;
    template <typename Executor1>
    struct rebind_executor {
        using other = basic_overlapped_handle<Executor1>;
    };
    using native_handle_type = HANDLE;
    using lowest_layer_type = basic_overlapped_handle;

    explicit basic_overlapped_handle(const executor_type& ex) : impl_(0, ex) {}

    template <typename ExecutionContext>
    explicit basic_overlapped_handle(
        ExecutionContext& context,
        std::enable_if_t<std::is_convertible_v<ExecutionContext&, boost::asio::execution_context&>, int> = 0)
        : impl_(0, 0, context)
    {
    }

    basic_overlapped_handle(const executor_type& ex, const native_handle_type& handle) : impl_(0, ex)
    {
        assign(handle);
    }

    template <typename ExecutionContext>
    basic_overlapped_handle(
        ExecutionContext& context, const native_handle_type& handle,
        std::enable_if_t<std::is_convertible_v<ExecutionContext&, boost::asio::execution_context&>, int> = 0)
        : impl_(0, 0, context)
    {
        assign(handle);
    }

    // A moved-from handle is as one constructed on the executor alone.
    basic_overlapped_handle(basic_overlapped_handle&& other) : impl_(std::move(other.impl_)) {}
    basic_overlapped_handle& operator=(basic_overlapped_handle&& other)
    {
        impl_ = std::move(other.impl_);
        return *this;
    }

    template <typename Executor1, std::enable_if_t<std::is_convertible_v<Executor1, Executor>, int> = 0>
    basic_overlapped_handle(basic_overlapped_handle<Executor1>&& other) : impl_(std::move(other.impl_))
    {
    }

    template <typename Executor1>
    std::enable_if_t<std::is_convertible_v<Executor1, Executor>, basic_overlapped_handle&>
    operator=(basic_overlapped_handle<Executor1>&& other)
    {
        impl_ = std::move(other.impl_);
        return *this;
    }

    basic_overlapped_handle(const basic_overlapped_handle&) = delete;
    basic_overlapped_handle& operator=(const basic_overlapped_handle&) = delete;

    const executor_type& get_executor() noexcept { return impl_.get_executor(); }

    lowest_layer_type& lowest_layer() { return *this; }
    const lowest_layer_type& lowest_layer() const { return *this; }

    // Takes ownership of a pipe handle opened for overlapped use.
    void assign(const native_handle_type& handle)
    {
        boost::system::error_code ec;
        assign(handle, ec);
        boost::asio::detail::throw_error(ec, "assign");
    }
    BOOST_ASIO_SYNC_OP_VOID assign(const native_handle_type& handle, boost::system::error_code& ec)
    {
        impl_.get_service().assign(impl_.get_implementation(), handle, ec);
        BOOST_ASIO_SYNC_OP_VOID_RETURN(ec);
    }

    bool is_open() const { return impl_.get_service().is_open(impl_.get_implementation()); }

    void close()
    {
        boost::system::error_code ec;
        close(ec);
        boost::asio::detail::throw_error(ec, "close");
    }
    BOOST_ASIO_SYNC_OP_VOID close(boost::system::error_code& ec)
    {
        impl_.get_service().close(impl_.get_implementation(), ec);
        BOOST_ASIO_SYNC_OP_VOID_RETURN(ec);
    }

    // Ends the pending operations, then fails with WSAEOPNOTSUPP and keeps
    // the handle, as Asio's does under Wine, which cannot take a handle off
    // its completion port.
    native_handle_type release()
    {
        boost::system::error_code ec;
        native_handle_type handle = release(ec);
        boost::asio::detail::throw_error(ec, "release");
        return handle;
    }
    native_handle_type release(boost::system::error_code& ec)
    {
        return impl_.get_service().release(impl_.get_implementation(), ec);
    }

    native_handle_type native_handle() { return impl_.get_service().native_handle(impl_.get_implementation()); }

    void cancel()
    {
        boost::system::error_code ec;
        cancel(ec);
        boost::asio::detail::throw_error(ec, "cancel");
    }
    BOOST_ASIO_SYNC_OP_VOID cancel(boost::system::error_code& ec)
    {
        impl_.get_service().cancel(impl_.get_implementation(), ec);
        BOOST_ASIO_SYNC_OP_VOID_RETURN(ec);
    }

protected:
    ~basic_overlapped_handle() = default;

    boost::asio::detail::io_object_impl<detail::PipeService, Executor> impl_;

private:
    template <typename>
    friend class basic_overlapped_handle;
};

// A stream over a pipe handle: reads and writes of some bytes, blocking or
// asynchronous.
template <typename Executor = boost::asio::any_io_executor>
class basic_stream_handle : public basic_overlapped_handle<Executor> {
    class InitiateReadSome;
    class InitiateWriteSome;

public:
    using executor_type = Executor;
    template <typename Executor1>
    struct rebind_executor {
        using other = basic_stream_handle<Executor1>;
    };
    using native_handle_type = HANDLE;

    using basic_overlapped_handle<Executor>::basic_overlapped_handle;

    basic_stream_handle(basic_stream_handle&& other) = default;
    basic_stream_handle& operator=(basic_stream_handle&& other) = default;

    template <typename Executor1, std::enable_if_t<std::is_convertible_v<Executor1, Executor>, int> = 0>
    basic_stream_handle(basic_stream_handle<Executor1>&& other) : basic_overlapped_handle<Executor>(std::move(other))
    {
    }

    template <typename Executor1>
    std::enable_if_t<std::is_convertible_v<Executor1, Executor>, basic_stream_handle&>
    operator=(basic_stream_handle<Executor1>&& other)
    {
        basic_overlapped_handle<Executor>::operator=(std::move(other));
        return *this;
    }

    ~basic_stream_handle() = default;

    template <typename ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers)
    {
        boost::system::error_code ec;
        std::size_t n = write_some(buffers, ec);
        boost::asio::detail::throw_error(ec, "write_some");
        return n;
    }
    template <typename ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec)
    {
        return this->impl_.get_service().write_some(this->impl_.get_implementation(), firstConst(buffers), ec);
    }

    template <typename ConstBufferSequence,
              typename WriteToken = boost::asio::default_completion_token_t<executor_type>>
    auto async_write_some(const ConstBufferSequence& buffers,
                          WriteToken&& token = boost::asio::default_completion_token_t<executor_type>())
    {
        return boost::asio::async_initiate<WriteToken, void(boost::system::error_code, std::size_t)>(InitiateWriteSome(
                                                                                                         this),
                                                                                                     token, buffers);
    }

    template <typename MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers)
    {
        boost::system::error_code ec;
        std::size_t n = read_some(buffers, ec);
        boost::asio::detail::throw_error(ec, "read_some");
        return n;
    }
    template <typename MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec)
    {
        return this->impl_.get_service().read_some(this->impl_.get_implementation(), firstMutable(buffers), ec);
    }

    template <typename MutableBufferSequence,
              typename ReadToken = boost::asio::default_completion_token_t<executor_type>>
    auto async_read_some(const MutableBufferSequence& buffers,
                         ReadToken&& token = boost::asio::default_completion_token_t<executor_type>())
    {
        return boost::asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(InitiateReadSome(
                                                                                                        this),
                                                                                                    token, buffers);
    }

private:
    template <typename Buffers>
    static boost::asio::mutable_buffer firstMutable(const Buffers& buffers)
    {
        return boost::asio::detail::buffer_sequence_adapter<boost::asio::mutable_buffer, Buffers>::first(buffers);
    }
    template <typename Buffers>
    static boost::asio::const_buffer firstConst(const Buffers& buffers)
    {
        return boost::asio::detail::buffer_sequence_adapter<boost::asio::const_buffer, Buffers>::first(buffers);
    }

    // The initiations, as Asio's I/O objects give them, so that a token
    // may ask for the object's executor.
    class InitiateReadSome {
    public:
        using executor_type = Executor;
        explicit InitiateReadSome(basic_stream_handle* self) : self_(self) {}
        const executor_type& get_executor() const noexcept { return self_->get_executor(); }

        template <typename Handler, typename MutableBufferSequence>
        void operator()(Handler&& handler, const MutableBufferSequence& buffers) const
        {
            boost::asio::detail::non_const_lvalue<Handler> handler2(handler);
            self_->impl_.get_service().async_read_some(self_->impl_.get_implementation(), buffers, handler2.value,
                                                       self_->impl_.get_executor());
        }

    private:
        basic_stream_handle* self_;
    };

    class InitiateWriteSome {
    public:
        using executor_type = Executor;
        explicit InitiateWriteSome(basic_stream_handle* self) : self_(self) {}
        const executor_type& get_executor() const noexcept { return self_->get_executor(); }

        template <typename Handler, typename ConstBufferSequence>
        void operator()(Handler&& handler, const ConstBufferSequence& buffers) const
        {
            boost::asio::detail::non_const_lvalue<Handler> handler2(handler);
            self_->impl_.get_service().async_write_some(self_->impl_.get_implementation(), buffers, handler2.value,
                                                        self_->impl_.get_executor());
        }

    private:
        basic_stream_handle* self_;
    };
};

using stream_handle = basic_stream_handle<>;

}  // namespace winpipe
