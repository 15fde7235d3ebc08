// A stream handle's write: one whole message sent through its pipe end,
// record by record as the socket has room, from one buffer.
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>

#include <winpipe/detail/pipe_io.hpp>
#include <winpipe/detail/pipe_op.hpp>

namespace winpipe::detail {

class PipeWriteOpBase : public PipeOpBase {
public:
    PipeWriteOpBase(const void* data, std::size_t size, func_type complete)
        : PipeOpBase(writeOp, &PipeWriteOpBase::doPerform, complete), data_(data), size_(size)
    {
    }

    // A write that ends (cancelled, or its handle closed) in the middle of
    // its message gives up its turn to send, so that other writes go on.
    void finishing()
    {
        if (sending_.begun && holding_)
            giveUpWriting(*holding_, sending_);
        holding_.reset();
    }

private:
    // One try at sending the message through the handle's registered end
    // (pipe_service.cpp). A write that waits with the turn keeps its pipe
    // end until it gives the turn up.
    static status doPerform(reactor_op* base);

    const void* data_;
    std::size_t size_;
    Sending sending_;
    std::shared_ptr<PipeEnd> holding_;
};

template <typename Handler, typename IoExecutor>
class PipeWriteOp : public PipeWriteOpBase {
public:
    BOOST_ASIO_DEFINE_HANDLER_PTR(PipeWriteOp);
    using handler_type = Handler;
    using io_executor_type = IoExecutor;

    // Built with the handler's work inlined, as Asio's own operations get it:
    // GCC leaves that constructor out of line here otherwise.
    [[gnu::flatten]] PipeWriteOp(const void* data, std::size_t size, Handler& handler, const IoExecutor& ioEx)
        : PipeWriteOpBase(data, size, &completePipeOp<PipeWriteOp>), handler_(std::move(handler)), work_(handler_, ioEx)
    {
    }

    Handler handler_;
    boost::asio::detail::handler_work<Handler, IoExecutor> work_;
};

}  // namespace winpipe::detail
