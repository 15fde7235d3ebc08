// What a stream handle's read and write operations share, as Asio's
// reactive operations are made: the handle's state, what ends them, their
// completion through the handler's associated executor with their memory
// given back to the handler's allocator before the upcall, and the
// cancellation of one operation by its slot.
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/scheduler.hpp>  // before the reactor, whose header needs it
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <winpipe/detail/open_pipe.hpp>
#include <winpipe/error.hpp>

namespace winpipe::detail {

class PipeOpBase : public boost::asio::detail::reactor_op {
public:
    PipeOpBase(OpDirection direction, perform_func_type perform, func_type complete)
        : reactor_op(boost::system::error_code(), perform, complete), direction_(direction)
    {
    }

    OpenPipeHold open;
    Endings::Mark mark;

    // The result its handler receives: what perform found, or, for an
    // operation that the reactor ended, the error of why it ended.
    boost::system::error_code result() const
    {
        if (endedByReactor())
            return asio_error(open ? open->endings.endedWith(direction_, mark) : ERROR_OPERATION_ABORTED);
        return ec_;
    }

    // Sets the result of one try: not done while it would wait.
    status finish(DWORD error, std::size_t bytes)
    {
        if (error == ERROR_IO_PENDING)
            return not_done;
        if (error != ERROR_SUCCESS)  // else ec_ is as the operation began, clear
            ec_ = asio_error(error);
        bytes_transferred_ = bytes;
        return done;
    }

private:
    // Whether the reactor ended it, with Asio's operation_aborted: its value
    // looked at first, so that a piece's more-data result is told apart
    // without a call.
    bool endedByReactor() const
    {
        return ec_.value() == boost::asio::error::operation_aborted &&
               ec_.category() == boost::asio::error::get_system_category();
    }

    OpDirection direction_;
};

// Completes an operation of type Op, which has a handler_ and a work_:
// its handler is called with the result through the handler's executor,
// once the operation's memory is given back.
template <typename Op>
void completePipeOp(void* owner, boost::asio::detail::operation* base, const boost::system::error_code&, std::size_t)
{
    namespace ad = boost::asio::detail;
    auto* o = static_cast<Op*>(base);
    typename Op::ptr p = {ad::addressof(o->handler_), o, o};
    ad::handler_work<typename Op::handler_type, typename Op::io_executor_type> w(std::move(o->work_));

    o->finishing();
    ad::binder2<typename Op::handler_type, boost::system::error_code, std::size_t> handler(o->handler_, o->result(),
                                                                                           o->bytes_transferred_);
    p.h = ad::addressof(handler.handler_);
    p.reset();

    if (owner) {
        ad::fenced_block b(ad::fenced_block::half);
        w.complete(handler, handler.handler_);
    }
}

// Cancels one operation when its handler's cancellation slot is emitted,
// for the types the platform's handle can cancel. It holds the handle's
// state, which has no reactor data once the handle is closed.
class PipeOpCancellation {
public:
    PipeOpCancellation(boost::asio::detail::reactor* reactor, std::shared_ptr<OpenPipe> open, OpDirection direction,
                       unsigned number)
        : reactor_(reactor), open_(std::move(open)), direction_(direction), number_(number)
    {
    }

    void operator()(boost::asio::cancellation_type_t type)
    {
        using boost::asio::cancellation_type;
        if (!(type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total)) ||
            !open_->reactorData)
            return;
        open_->endings.cancelOne(direction_, number_);
        int opType =
            direction_ == writeOp ? boost::asio::detail::reactor::write_op : boost::asio::detail::reactor::read_op;
        reactor_->cancel_ops_by_key(open_->descriptor, open_->reactorData, opType, this);
    }

private:
    boost::asio::detail::reactor* reactor_;
    std::shared_ptr<OpenPipe> open_;
    OpDirection direction_;
    unsigned number_;
};

}  // namespace winpipe::detail
