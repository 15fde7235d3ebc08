// A handler wrapped as an OVERLAPPED, for ConnectNamedPipe: the members of
// Boost.Asio's windows::overlapped_ptr, on Linux.
//
// A server end bound to a stream handle on an io_context connects its next
// client with the OVERLAPPED that get() gives. ConnectNamedPipe then fails
// with ERROR_IO_PENDING, after which release() gives the OVERLAPPED to the
// call, and the handler runs once a client comes (success), the stream
// handle's cancel() ends the wait (operation_aborted) or the handle closes
// (ERROR_HANDLES_CLOSED). It fails at once with another error (a client
// came first: ERROR_PIPE_CONNECTED), which reaches the handler only through
// complete(), as on the platform.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/is_executor.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/error_code.hpp>

#include <winpipe/detail/overlapped_op.hpp>
#include <winpipe/win32.hpp>

namespace winpipe {

class overlapped_ptr {
    // Which overload takes its first argument: an execution context, or an
    // executor, as Asio tells them apart.
    template <typename T>
    using IfContext = std::enable_if_t<std::is_convertible_v<T&, boost::asio::execution_context&>, int>;
    template <typename T>
    using IfExecutor =
        std::enable_if_t<boost::asio::execution::is_executor<T>::value || boost::asio::is_executor<T>::value, int>;

public:
    overlapped_ptr() = default;

    template <typename ExecutionContext, typename Handler, IfContext<ExecutionContext> = 0>
    explicit overlapped_ptr(ExecutionContext& context, Handler&& handler)
    {
        reset(context.get_executor(), std::forward<Handler>(handler));
    }

    template <typename Executor, typename Handler, IfExecutor<Executor> = 0>
    explicit overlapped_ptr(const Executor& ex, Handler&& handler)
    {
        reset(ex, std::forward<Handler>(handler));
    }

    overlapped_ptr(const overlapped_ptr&) = delete;
    overlapped_ptr& operator=(const overlapped_ptr&) = delete;

    // Frees the operation, unless released, without calling its handler.
    ~overlapped_ptr() { reset(); }

    void reset()
    {
        if (ptr_) {
            boost::asio::detail::scheduler& scheduler = ptr_->scheduler();
            ptr_->destroy();
            ptr_ = nullptr;
            scheduler.work_finished();
        }
    }

    template <typename ExecutionContext, typename Handler, IfContext<ExecutionContext> = 0>
    void reset(ExecutionContext& context, Handler&& handler)
    {
        reset(context.get_executor(), std::forward<Handler>(handler));
    }

    template <typename Executor, typename Handler, IfExecutor<Executor> = 0>
    void reset(const Executor& ex, Handler&& handler)
    {
        namespace ad = boost::asio::detail;
        using Op = detail::OverlappedOp<std::decay_t<Handler>, Executor>;
        std::decay_t<Handler> h(std::forward<Handler>(handler));
        typename Op::ptr p = {ad::addressof(h), Op::ptr::allocate(h), 0};
        p.p = new (p.v) Op(contextOf(ex), h, ex);
        p.p->scheduler().work_started();
        reset();
        ptr_ = p.p;
        p.v = p.p = 0;
    }

    OVERLAPPED* get() { return ptr_; }
    const OVERLAPPED* get() const { return ptr_; }

    // Gives the OVERLAPPED to the call that goes on with it.
    OVERLAPPED* release()
    {
        OVERLAPPED* released = ptr_;
        ptr_ = nullptr;
        return released;
    }

    // Completes the operation with the result of a call that ended at once.
    void complete(const boost::system::error_code& ec, std::size_t bytes_transferred)
    {
        if (ptr_) {
            ptr_->finish(ec, bytes_transferred);
            ptr_ = nullptr;
        }
    }

private:
    template <typename Executor>
    static boost::asio::execution_context& contextOf(const Executor& ex)
    {
        if constexpr (boost::asio::can_query<const Executor&, boost::asio::execution::context_t>::value)
            return boost::asio::query(ex, boost::asio::execution::context);
        else
            return ex.context();
    }

    detail::OverlappedOpBase* ptr_ = nullptr;
};

}  // namespace winpipe
