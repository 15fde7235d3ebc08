// A stream handle's read: one read of its pipe end, tried when the socket
// has something to read, into one buffer.
#pragma once

#include <cstddef>

#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>

#include <winpipe/detail/pipe_op.hpp>

namespace winpipe::detail {

class PipeReadOpBase : public PipeOpBase {
public:
    PipeReadOpBase(void* data, std::size_t size, func_type complete)
        : PipeOpBase(readOp, &PipeReadOpBase::doPerform, complete), data_(data), size_(size)
    {
    }

    void finishing() {}

    // The read done from what the pipe end kept of its current record,
    // when that alone gives its result, with no receive: false, having
    // done nothing, when it does not (pipe_service.cpp).
    [[gnu::flatten]] bool performKept(OpenPipe& open);

private:
    // One read of the handle's registered end (pipe_service.cpp). A read of
    // a message that goes on in a record still to come keeps what it has
    // and goes on when the record comes. Its calls are inlined into it, so
    // that the usual read, of a whole message, is one function's work up
    // to the kernel; the rarer reads are calls out of it.
    [[gnu::flatten]] static status doPerform(reactor_op* base);

    void* data_;
    std::size_t size_;
};

template <typename Handler, typename IoExecutor>
class PipeReadOp : public PipeReadOpBase {
public:
    BOOST_ASIO_DEFINE_HANDLER_PTR(PipeReadOp);
    using handler_type = Handler;
    using io_executor_type = IoExecutor;

    // Built with the handler's work inlined, as Asio's own operations get it:
    // GCC leaves that constructor out of line here otherwise.
    [[gnu::flatten]] PipeReadOp(void* data, std::size_t size, Handler& handler, const IoExecutor& ioEx)
        : PipeReadOpBase(data, size, &completePipeOp<PipeReadOp>), handler_(std::move(handler)), work_(handler_, ioEx)
    {
    }

    Handler handler_;
    boost::asio::detail::handler_work<Handler, IoExecutor> work_;
};

}  // namespace winpipe::detail
