// How a stream handle does its work, as Asio's reactive descriptors do
// theirs: the service owns each handle's state and starts its operations in
// the io_context's reactor; an operation (pipe_read_op.hpp,
// pipe_write_op.hpp) owns its handler and buffer, performs one non-blocking
// read or write of the pipe end when the socket is ready (first at once,
// speculatively), and completes through the handler's associated executor,
// never inside the call that started it. Its memory comes from the
// handler's associated allocator.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/buffer_sequence_adapter.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/scheduler.hpp>  // before the reactor, whose header needs it
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <winpipe/detail/open_pipe.hpp>
#include <winpipe/detail/pipe_op.hpp>
#include <winpipe/detail/pipe_read_op.hpp>
#include <winpipe/detail/pipe_write_op.hpp>
#include <winpipe/error.hpp>
#include <winpipe/win32.hpp>

namespace winpipe::detail {

class PipeService : public boost::asio::detail::execution_context_service_base<PipeService> {
public:
    // A stream handle's state: none while it is not open.
    struct implementation_type {
        std::shared_ptr<OpenPipe> open;
    };

    explicit PipeService(boost::asio::execution_context& context);
    void shutdown() override {}

    void construct(implementation_type&) {}
    void destroy(implementation_type& impl);
    void move_construct(implementation_type& impl, implementation_type& other) { impl.open = std::move(other.open); }
    void move_assign(implementation_type& impl, PipeService& otherService, implementation_type& other);

    bool is_open(const implementation_type& impl) const { return impl.open != nullptr; }
    HANDLE native_handle(const implementation_type& impl) const
    {
        return impl.open ? impl.open->handle : INVALID_HANDLE_VALUE;
    }

    boost::system::error_code assign(implementation_type& impl, HANDLE handle, boost::system::error_code& ec);
    boost::system::error_code close(implementation_type& impl, boost::system::error_code& ec);
    HANDLE release(implementation_type& impl, boost::system::error_code& ec);
    boost::system::error_code cancel(implementation_type& impl, boost::system::error_code& ec);

    // Blocking reads and writes, on one buffer, as the platform's handle
    // takes one buffer.
    std::size_t read_some(implementation_type& impl, boost::asio::mutable_buffer buffer, boost::system::error_code& ec);
    std::size_t write_some(implementation_type& impl, boost::asio::const_buffer buffer, boost::system::error_code& ec);

    template <typename MutableBufferSequence, typename Handler, typename IoExecutor>
    void async_read_some(implementation_type& impl, const MutableBufferSequence& buffers, Handler& handler,
                         const IoExecutor& ioEx)
    {
        boost::asio::mutable_buffer buffer = first<boost::asio::mutable_buffer>(buffers);
        launch<PipeReadOp>(impl, readOp, buffer.data(), buffer.size(), handler, ioEx);
    }

    template <typename ConstBufferSequence, typename Handler, typename IoExecutor>
    void async_write_some(implementation_type& impl, const ConstBufferSequence& buffers, Handler& handler,
                          const IoExecutor& ioEx)
    {
        boost::asio::const_buffer buffer = first<boost::asio::const_buffer>(buffers);
        launch<PipeWriteOp>(impl, writeOp, buffer.data(), buffer.size(), handler, ioEx);
    }

private:
    // The first buffer of a sequence that is not empty, as the platform's
    // handle takes one buffer.
    template <typename Buffer, typename BufferSequence>
    static Buffer first(const BufferSequence& buffers)
    {
        return boost::asio::detail::buffer_sequence_adapter<Buffer, BufferSequence>::first(buffers);
    }

    // Makes an operation of type Op in the handler's memory and starts it.
    // A polymorphic I/O executor that holds the io_context's own executor
    // is kept as that: Asio's handler work treats the two alike (no work
    // counted, the handler called directly once the loop runs it), and the
    // operation has no polymorphic executor to copy, move and destroy.
    template <template <typename, typename> class Op, typename Data, typename Handler, typename IoExecutor>
    void launch(implementation_type& impl, OpDirection direction, Data data, std::size_t size, Handler& handler,
                const IoExecutor& ioEx)
    {
        if constexpr (std::is_same_v<IoExecutor, boost::asio::any_io_executor>) {
            if (const auto* own = ioEx.template target<boost::asio::io_context::executor_type>())
                return launch<Op>(impl, direction, data, size, handler, *own);
        }
        using Made = Op<Handler, IoExecutor>;
        typename Made::ptr p = {boost::asio::detail::addressof(handler), Made::ptr::allocate(handler), 0};
        p.p = new (p.v) Made(data, size, handler, ioEx);
        start(impl, direction, p.p, size, handler);
        p.v = p.p = 0;
    }

    // Starts an operation of size bytes: in the reactor, or, when it is
    // done at once (no handle, nothing to do, no end to read or write, a
    // read of what the end kept), as an immediate completion with its
    // result.
    // Inlined into each operation's making, as the usual start is a few
    // loads and the reactor's call: GCC leaves it out of line otherwise.
    template <typename Op, typename Handler>
    [[gnu::always_inline]] void start(implementation_type& impl, OpDirection direction, Op* op, std::size_t size,
                                      Handler& handler)
    {
        bool isContinuation = boost_asio_handler_cont_helpers::is_continuation(handler);
        bool atOnce = startsOnRegisteredEnd(impl, direction, size) ? doneKept(*impl.open, op)
                                                                   : !startable(impl, direction, size, op->ec_);
        if (atOnce) {
            reactor_.post_immediate_completion(op, isContinuation);
            return;
        }
        OpenPipe& open = *impl.open;
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        op->open.take(open);
        op->mark = open.endings.starting(slot.is_connected());
        if (slot.is_connected())
            op->cancellation_key_ =
                &slot.template emplace<PipeOpCancellation>(&reactor_, impl.open, direction, op->mark.number);
        int opType =
            direction == writeOp ? boost::asio::detail::reactor::write_op : boost::asio::detail::reactor::read_op;
        reactor_.start_op(opType, open.descriptor, open.reactorData, op, isContinuation, true);
    }

    // Whether a read is done from what the pipe end kept of a record, as
    // the pieces of a message after its first are, with no receive: so it
    // needs no turn in the reactor, where no operation of the handle may
    // wait before it, nor be still to complete. A write never is.
    static bool doneKept(OpenPipe& open, PipeReadOpBase* op)
    {
        return open.kept->load(std::memory_order_relaxed) && !open.operationHeld() && op->performKept(open);
    }
    static bool doneKept(OpenPipe&, PipeOpBase*) { return false; }

    // Whether an operation of size bytes starts on the end whose socket is
    // registered, which is still the connected one and allows it, as every
    // operation but a server end's first after it took a client does: the
    // usual start, in a few loads. When not, startable says.
    static bool startsOnRegisteredEnd(const implementation_type& impl, OpDirection direction, std::size_t size)
    {
        const OpenPipe* open = impl.open.get();
        return open && size != 0 && open->end && open->allowed[direction] &&
               open->connected->load(std::memory_order_acquire) == open->end.get();
    }

    // Whether an operation of size bytes goes to the reactor; if not, ec
    // holds its result, which completes it at once.
    bool startable(implementation_type& impl, OpDirection direction, std::size_t size, boost::system::error_code& ec);

    // The handle's pipe end for a blocking read or write of size bytes;
    // none, with ec set, when the call is done at once. Shared, so that a
    // close on another thread frees nothing under the call.
    std::shared_ptr<PipeHandle> blockingPipe(implementation_type& impl, OpDirection direction, std::size_t size,
                                             std::shared_ptr<PipeEnd>& end, boost::system::error_code& ec);
    // Takes the pipe end's socket into the reactor; out again, its pending
    // operations ending with operation_aborted.
    DWORD registerSocket(OpenPipe& open, OpDirection direction);
    void deregisterSocket(OpenPipe& open);

    boost::asio::detail::reactor& reactor_;
};

}  // namespace winpipe::detail
