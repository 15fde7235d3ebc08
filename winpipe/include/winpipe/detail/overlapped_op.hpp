// The operation an overlapped_ptr holds, as Asio's Windows one is made: an
// OVERLAPPED that a call takes, with the handler that the call's completion
// reaches through the handler's associated executor, its memory from the
// handler's allocator and given back before the upcall. The layer's calls
// know an OVERLAPPED of this kind from any other by the registry of them.
#pragma once

#include <cstddef>

#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/detail/scheduler_operation.hpp>
#include <boost/system/error_code.hpp>

#include <winpipe/win32.hpp>

namespace winpipe::detail {

class OverlappedOpBase : public OVERLAPPED, public boost::asio::detail::scheduler_operation {
public:
    OverlappedOpBase(boost::asio::execution_context& context, func_type complete)
        : OVERLAPPED(), scheduler_operation(complete), context_(context),
          scheduler_(boost::asio::use_service<boost::asio::detail::scheduler>(context))
    {
        enter(this);
    }
    ~OverlappedOpBase() { leave(this); }
    OverlappedOpBase(const OverlappedOpBase&) = delete;
    OverlappedOpBase& operator=(const OverlappedOpBase&) = delete;

    boost::asio::execution_context& context() const { return context_; }
    boost::asio::detail::scheduler& scheduler() const { return scheduler_; }

    // Completes the operation through its scheduler, which counts it as
    // work since the overlapped_ptr took it.
    void finish(const boost::system::error_code& ec, std::size_t bytes)
    {
        ec_ = ec;
        bytes_ = bytes;
        scheduler_.post_deferred_completion(this);
    }

    // The operation whose OVERLAPPED this is, if it is one.
    static OverlappedOpBase* find(OVERLAPPED* overlapped);

protected:
    boost::system::error_code ec_;
    std::size_t bytes_ = 0;

private:
    static void enter(OverlappedOpBase* op);
    static void leave(OverlappedOpBase* op);

    boost::asio::execution_context& context_;
    boost::asio::detail::scheduler& scheduler_;
};

template <typename Handler, typename IoExecutor>
class OverlappedOp : public OverlappedOpBase {
public:
    BOOST_ASIO_DEFINE_HANDLER_PTR(OverlappedOp);

    OverlappedOp(boost::asio::execution_context& context, Handler& handler, const IoExecutor& ioEx)
        : OverlappedOpBase(context, &OverlappedOp::doComplete), handler_(std::move(handler)), work_(handler_, ioEx)
    {
    }

    static void doComplete(void* owner, boost::asio::detail::operation* base, const boost::system::error_code&,
                           std::size_t)
    {
        namespace ad = boost::asio::detail;
        auto* o = static_cast<OverlappedOp*>(base);
        ptr p = {ad::addressof(o->handler_), o, o};
        ad::handler_work<Handler, IoExecutor> w(std::move(o->work_));
        ad::binder2<Handler, boost::system::error_code, std::size_t> handler(o->handler_, o->ec_, o->bytes_);
        p.h = ad::addressof(handler.handler_);
        p.reset();
        if (owner) {
            ad::fenced_block b(ad::fenced_block::half);
            w.complete(handler, handler.handler_);
        }
    }

private:
    Handler handler_;
    boost::asio::detail::handler_work<Handler, IoExecutor> work_;
};

}  // namespace winpipe::detail
