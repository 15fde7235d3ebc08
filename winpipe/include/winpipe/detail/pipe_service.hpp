// How a stream handle does its work, as Asio's reactive descriptors do
// theirs: the service owns each handle's state and starts its operations in
// the io_context's reactor; an operation owns its handler, buffer and pipe
// end, performs one non-blocking read or write of the pipe end when the
// socket is ready (first at once, speculatively), and completes through the
// handler's associated executor, never inside the call that started it.
// Its memory comes from the handler's associated allocator.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/buffer_sequence_adapter.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <winpipe/error.hpp>
#include <winpipe/win32.hpp>

namespace winpipe::detail {

class Pipe;

// An open stream handle: the pipe end it owns, and the pipe end's socket as
// the reactor knows it once the pipe has one. Held by the handle and by the
// cancellation handlers of its operations, which may outlive it.
struct PipeStream {
    std::shared_ptr<Pipe> pipe;
    HANDLE handle = INVALID_HANDLE_VALUE;
    int descriptor = -1;
    boost::asio::detail::reactor::per_descriptor_data reactorData = nullptr;
    // What was cancelled, so that an operation cancelled before the handle
    // closed keeps ERROR_OPERATION_ABORTED: cancel() calls, and the last
    // operation of each type that its slot cancelled, by the number it got
    // when it started.
    std::atomic<unsigned> cancels{0};
    std::atomic<unsigned> started{0};
    std::atomic<unsigned> slotCancelled[2] = {0, 0};
};

// One read or write of a pipe end, without waiting: ERROR_IO_PENDING when
// the socket is not ready.
DWORD readPipe(Pipe& pipe, void* data, std::size_t size, std::size_t& bytes, bool wait);
DWORD writePipe(Pipe& pipe, const void* data, std::size_t size, bool wait);
bool pipeClosed(const Pipe& pipe);

// What an operation does when the socket is ready: one read or write.
class PipeOpBase : public boost::asio::detail::reactor_op {
public:
    PipeOpBase(bool writing, void* data, std::size_t size, func_type complete)
        : reactor_op(boost::system::error_code(), &PipeOpBase::doPerform, complete), writing_(writing), data_(data),
          size_(size)
    {
    }

    std::shared_ptr<Pipe> pipe;
    std::shared_ptr<PipeStream> stream;
    unsigned cancelsAtStart = 0;
    unsigned number = 0;

protected:
    // The result the handler receives, with the platform's codes: an
    // operation that the pipe's closing ended ends with the broken pipe,
    // a cancelled one (also if the handle closed afterwards) with
    // ERROR_OPERATION_ABORTED.
    boost::system::error_code result() const
    {
        if (ec_ != boost::asio::error::operation_aborted)
            return ec_;
        bool closedUnder = pipe && pipeClosed(*pipe) && stream && stream->cancels.load() == cancelsAtStart &&
                           stream->slotCancelled[writing_].load() != number;
        return win32_error(closedUnder ? ERROR_BROKEN_PIPE : ERROR_OPERATION_ABORTED);
    }

private:
    static status doPerform(reactor_op* base)
    {
        auto* o = static_cast<PipeOpBase*>(base);
        std::size_t bytes = 0;
        DWORD error = o->writing_ ? writePipe(*o->pipe, o->data_, o->size_, false)
                                  : readPipe(*o->pipe, o->data_, o->size_, bytes, false);
        if (error == ERROR_IO_PENDING)
            return not_done;
        if (o->writing_ && error == ERROR_SUCCESS)
            bytes = o->size_;
        o->ec_ = error == ERROR_SUCCESS ? boost::system::error_code() : win32_error(error);
        o->bytes_transferred_ = bytes;
        return done;
    }

    bool writing_;
    void* data_;
    std::size_t size_;
};

template <typename Handler, typename IoExecutor>
class PipeOp : public PipeOpBase {
public:
    BOOST_ASIO_DEFINE_HANDLER_PTR(PipeOp);

    PipeOp(bool writing, void* data, std::size_t size, Handler& handler, const IoExecutor& ioEx)
        : PipeOpBase(writing, data, size, &PipeOp::doComplete), handler_(std::move(handler)), work_(handler_, ioEx)
    {
    }

    static void doComplete(void* owner, boost::asio::detail::operation* base, const boost::system::error_code&,
                           std::size_t)
    {
        namespace ad = boost::asio::detail;
        auto* o = static_cast<PipeOp*>(base);
        ptr p = {ad::addressof(o->handler_), o, o};
        ad::handler_work<Handler, IoExecutor> w(std::move(o->work_));

        // The handler is moved out so that the operation's memory is freed
        // before the upcall, as Asio's operations do.
        ad::binder2<Handler, boost::system::error_code, std::size_t> handler(o->handler_, o->result(),
                                                                             o->bytes_transferred_);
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

// Cancels one operation when its handler's cancellation slot is emitted:
// the types the platform's handle can cancel. It holds the handle's state,
// which has no descriptor data once the handle is closed.
class PipeOpCancellation {
public:
    PipeOpCancellation(boost::asio::detail::reactor* reactor, std::shared_ptr<PipeStream> stream, int opType,
                       bool writing, unsigned number)
        : reactor_(reactor), stream_(std::move(stream)), opType_(opType), writing_(writing), number_(number)
    {
    }

    void operator()(boost::asio::cancellation_type_t type)
    {
        using boost::asio::cancellation_type;
        if (!!(type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total)) &&
            stream_->reactorData) {
            stream_->slotCancelled[writing_] = number_;
            reactor_->cancel_ops_by_key(stream_->descriptor, stream_->reactorData, opType_, this);
        }
    }

private:
    boost::asio::detail::reactor* reactor_;
    std::shared_ptr<PipeStream> stream_;
    int opType_;
    bool writing_;
    unsigned number_;
};

// Hands a result to its handler on executor as the operations' completions
// reach their handlers: from the call that started the operation it is
// posted, or deferred when it continues a composed operation; after a wait
// it is dispatched. For streams of the handle's kind that are not the
// layer's (the reading benchmark's ideal one).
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

class PipeService : public boost::asio::detail::execution_context_service_base<PipeService> {
public:
    // A stream handle's state: none while it is not open.
    struct implementation_type {
        std::shared_ptr<PipeStream> stream;
    };

    explicit PipeService(boost::asio::execution_context& context);
    void shutdown() override {}

    void construct(implementation_type&) {}
    void destroy(implementation_type& impl);
    void move_construct(implementation_type& impl, implementation_type& other)
    {
        impl.stream = std::move(other.stream);
    }
    void move_assign(implementation_type& impl, PipeService& otherService, implementation_type& other);

    bool is_open(const implementation_type& impl) const { return impl.stream != nullptr; }
    HANDLE native_handle(const implementation_type& impl) const
    {
        return impl.stream ? impl.stream->handle : INVALID_HANDLE_VALUE;
    }

    boost::system::error_code assign(implementation_type& impl, HANDLE handle, boost::system::error_code& ec);
    boost::system::error_code close(implementation_type& impl, boost::system::error_code& ec);
    HANDLE release(implementation_type& impl, boost::system::error_code& ec);
    boost::system::error_code cancel(implementation_type& impl, boost::system::error_code& ec);

    // Blocking reads and writes, on the first buffer that is not empty, as
    // the platform's handle takes one buffer.
    std::size_t read_some(implementation_type& impl, boost::asio::mutable_buffer buffer, boost::system::error_code& ec);
    std::size_t write_some(implementation_type& impl, boost::asio::const_buffer buffer, boost::system::error_code& ec);

    template <typename MutableBufferSequence, typename Handler, typename IoExecutor>
    void async_read_some(implementation_type& impl, const MutableBufferSequence& buffers, Handler& handler,
                         const IoExecutor& ioEx)
    {
        boost::asio::mutable_buffer buffer = first<boost::asio::mutable_buffer>(buffers);
        start(impl, false, buffer.data(), buffer.size(), handler, ioEx);
    }

    template <typename ConstBufferSequence, typename Handler, typename IoExecutor>
    void async_write_some(implementation_type& impl, const ConstBufferSequence& buffers, Handler& handler,
                          const IoExecutor& ioEx)
    {
        boost::asio::const_buffer buffer = first<boost::asio::const_buffer>(buffers);
        start(impl, true, const_cast<void*>(buffer.data()), buffer.size(), handler, ioEx);
    }

private:
    // The first buffer of a sequence that is not empty, as the platform's
    // handle takes one buffer.
    template <typename Buffer, typename BufferSequence>
    static Buffer first(const BufferSequence& buffers)
    {
        return boost::asio::detail::buffer_sequence_adapter<Buffer, BufferSequence>::first(buffers);
    }

    // Whether an operation of size bytes goes to the reactor; if not, ec
    // holds its result, which completes it at once.
    bool startable(implementation_type& impl, std::size_t size, boost::system::error_code& ec);

    template <typename Handler, typename IoExecutor>
    void start(implementation_type& impl, bool writing, void* data, std::size_t size, Handler& handler,
               const IoExecutor& ioEx)
    {
        namespace ad = boost::asio::detail;
        bool isContinuation = boost_asio_handler_cont_helpers::is_continuation(handler);
        auto slot = boost::asio::get_associated_cancellation_slot(handler);

        using Op = PipeOp<Handler, IoExecutor>;
        typename Op::ptr p = {ad::addressof(handler), Op::ptr::allocate(handler), 0};
        p.p = new (p.v) Op(writing, data, size, handler, ioEx);

        if (!startable(impl, size, p.p->ec_)) {
            reactor_.post_immediate_completion(p.p, isContinuation);
            p.v = p.p = 0;
            return;
        }
        PipeStream& stream = *impl.stream;
        p.p->pipe = stream.pipe;
        p.p->stream = impl.stream;
        p.p->cancelsAtStart = stream.cancels.load();
        p.p->number = ++stream.started;
        int opType = writing ? ad::reactor::write_op : ad::reactor::read_op;
        if (slot.is_connected())
            p.p->cancellation_key_ =
                &slot.template emplace<PipeOpCancellation>(&reactor_, impl.stream, opType, writing, p.p->number);
        reactor_.start_op(opType, stream.descriptor, stream.reactorData, p.p, isContinuation, true);
        p.v = p.p = 0;
    }

    // The pipe end a blocking read or write of size bytes goes to; none,
    // with ec set, when it is done at once: no handle, or nothing to do.
    // Shared, so that a close on another thread frees nothing under the call.
    std::shared_ptr<Pipe> blockingPipe(implementation_type& impl, std::size_t size, boost::system::error_code& ec);
    // Takes the pipe end's socket into the reactor.
    bool registerSocket(PipeStream& stream, boost::system::error_code& ec);
    // Takes it out again; its pending operations end with operation_aborted.
    void deregisterSocket(PipeStream& stream);

    boost::asio::detail::reactor& reactor_;
};

}  // namespace winpipe::detail
