// The stream handle's service: a handle's pipe end taken in, registered
// with the reactor, cancelled, closed and given up; and the blocking reads
// and writes, and the tries of its operations.
#include <winpipe/detail/pipe_service.hpp>

#include "handle_table.hpp"
#include "kernel_error.hpp"
#include "pipe_end.hpp"
#include "pipe_handle.hpp"

namespace winpipe::detail {
namespace {

PipeHandle::Use useOf(OpDirection direction)
{
    return direction == writeOp ? PipeHandle::Use::writing : PipeHandle::Use::reading;
}

// The pipe handle behind a handle, claimed for one stream handle.
DWORD claim(HANDLE handle, const std::shared_ptr<OpenPipe>& open, std::shared_ptr<PipeHandle>& pipe)
{
    // INVALID_HANDLE_VALUE is the current process's own handle on the
    // platform: a valid handle, but not one of a file.
    if (handle == INVALID_HANDLE_VALUE)
        return ERROR_INVALID_PARAMETER;
    HandleObject object = findHandle(handle);
    if (!object)
        return ERROR_INVALID_HANDLE;
    // Only a handle opened for overlapped I/O goes with a completion port.
    if (!object.pipe || !object.pipe->overlapped() || !object.pipe->claim(open))
        return ERROR_INVALID_PARAMETER;
    pipe = std::move(object.pipe);
    return ERROR_SUCCESS;
}

}  // namespace

PipeOpBase::status PipeReadOpBase::doPerform(reactor_op* base)
{
    auto* o = static_cast<PipeReadOpBase*>(base);
    OpenPipe& open = *o->open;
    DWORD error = open.end->read(o->data_, o->size_, o->bytes_transferred_, open.pipe->messageMode());
    return o->finish(error, o->bytes_transferred_);
}

bool PipeReadOpBase::performKept(OpenPipe& open)
{
    DWORD error = ERROR_SUCCESS;
    if (!open.end->readKept(data_, size_, bytes_transferred_, open.pipe->messageMode(), error))
        return false;
    finish(error, bytes_transferred_);
    return true;
}

PipeOpBase::status PipeWriteOpBase::doPerform(reactor_op* base)
{
    auto* o = static_cast<PipeWriteOpBase*>(base);
    OpenPipe& open = *o->open;
    DWORD error = open.end->write(o->data_, o->size_, o->sending_, false, open.pipe->peerBuffer());
    if (o->sending_.begun && !o->holding_)
        o->holding_ = open.end;
    return o->finish(error, error == ERROR_SUCCESS ? o->size_ : 0);
}

void giveUpWriting(PipeEnd& end, Sending& sending)
{
    end.giveUp(sending);
}

PipeService::PipeService(boost::asio::execution_context& context)
    : execution_context_service_base<PipeService>(context),
      reactor_(boost::asio::use_service<boost::asio::detail::reactor>(context))
{
    reactor_.init_task();
}

void PipeService::destroy(implementation_type& impl)
{
    boost::system::error_code ignored;
    close(impl, ignored);
}

void PipeService::move_assign(implementation_type& impl, PipeService& /*otherService*/, implementation_type& other)
{
    if (&impl == &other)
        return;
    // The state keeps the reactor it was registered with: the handle takes
    // the other's service and executor along with it.
    destroy(impl);
    impl.open = std::move(other.open);
}

boost::system::error_code PipeService::assign(implementation_type& impl, HANDLE handle, boost::system::error_code& ec)
{
    if (impl.open)
        return ec = boost::asio::error::already_open;
    std::shared_ptr<OpenPipe> open = OpenPipe::make();
    if (DWORD error = claim(handle, open, open->pipe))
        return ec = asio_error(error);
    open->handle = handle;
    open->reactor = &reactor_;
    open->connected = &open->pipe->connectedEnd();
    open->allowed[readOp] = open->pipe->allows(PipeHandle::Use::reading);
    open->allowed[writeOp] = open->pipe->allows(PipeHandle::Use::writing);
    impl.open = std::move(open);
    return ec = {};
}

DWORD PipeService::registerSocket(OpenPipe& open, OpDirection direction)
{
    std::shared_ptr<PipeEnd> end;
    if (DWORD error = open.pipe->connection(useOf(direction), end))
        return error;
    if (open.end == end)
        return ERROR_SUCCESS;
    // The server end connected another client since: its socket takes the
    // place of the last one's.
    deregisterSocket(open);
    if (int err = reactor_.register_descriptor(end->socket(), open.reactorData))
        return win32FromErrno(err);
    open.descriptor = end->socket();
    open.kept = &end->kept();
    open.end = std::move(end);
    return ERROR_SUCCESS;
}

void PipeService::deregisterSocket(OpenPipe& open)
{
    if (!open.end)
        return;
    // The descriptor stays open, so the reactor takes it out of its set.
    reactor_.deregister_descriptor(open.descriptor, open.reactorData, false);
    reactor_.cleanup_descriptor_data(open.reactorData);
    open.end.reset();
    open.kept = nullptr;
    open.descriptor = -1;
}

bool PipeService::startable(implementation_type& impl, OpDirection direction, std::size_t size,
                            boost::system::error_code& ec)
{
    // What the platform's handle gives before it reads or writes.
    if (!impl.open) {
        ec = boost::asio::error::bad_descriptor;
        return false;
    }
    if (size == 0) {
        ec = {};
        return false;
    }
    OpenPipe& open = *impl.open;
    // The handle was closed with CloseHandle under the stream handle.
    if (open.pipe->closed()) {
        ec = asio_error(ERROR_INVALID_HANDLE);
        return false;
    }
    // The usual start, on the end registered before, was tried inline
    // (startsOnRegisteredEnd): the connected end is taken again, and
    // registered where it is another.
    if (DWORD error = registerSocket(open, direction)) {
        ec = asio_error(error);
        return false;
    }
    return true;
}

boost::system::error_code PipeService::close(implementation_type& impl, boost::system::error_code& ec)
{
    ec = {};
    if (!impl.open)
        return ec;
    std::shared_ptr<OpenPipe> open = std::move(impl.open);
    // The pipe closes first, so that an operation it ends, here or on a
    // thread that runs the io_context, finds it closed.
    open->endings.closing();
    if (!CloseHandle(open->handle))
        ec = asio_error(GetLastError());
    deregisterSocket(*open);
    // A connect that waits ends with the handle's closing.
    if (open->listenerData)
        reactor_.cancel_ops(open->listenerDescriptor, open->listenerData);
    // A cancellation slot may hold the state on: not the pipe end.
    open->pipe.reset();
    return ec;
}

HANDLE PipeService::release(implementation_type& impl, boost::system::error_code& ec)
{
    // As Asio does under Wine, which cannot take a handle off its
    // completion port: the pending operations are cancelled, and the handle
    // stays with the stream handle.
    ec = {};
    if (!impl.open)
        return INVALID_HANDLE_VALUE;
    if (!cancel(impl, ec))
        ec = asio_error(WSAEOPNOTSUPP);
    return INVALID_HANDLE_VALUE;
}

boost::system::error_code PipeService::cancel(implementation_type& impl, boost::system::error_code& ec)
{
    if (!impl.open)
        return ec = boost::asio::error::bad_descriptor;
    OpenPipe& open = *impl.open;
    open.endings.cancelAll();
    if (open.end)
        reactor_.cancel_ops(open.descriptor, open.reactorData);
    if (open.listenerData)
        reactor_.cancel_ops(open.listenerDescriptor, open.listenerData);
    return ec = {};
}

std::shared_ptr<PipeHandle> PipeService::blockingPipe(implementation_type& impl, OpDirection direction,
                                                      std::size_t size, std::shared_ptr<PipeEnd>& end,
                                                      boost::system::error_code& ec)
{
    ec = {};
    if (!impl.open) {
        ec = boost::asio::error::bad_descriptor;
        return nullptr;
    }
    std::shared_ptr<PipeHandle> pipe = impl.open->pipe;
    if (size == 0)
        return nullptr;
    // Closed with CloseHandle, as an operation finds it.
    DWORD error = pipe->closed() ? ERROR_INVALID_HANDLE : pipe->connection(useOf(direction), end);
    ec = asio_error(error);
    return error == ERROR_SUCCESS ? pipe : nullptr;
}

std::size_t PipeService::read_some(implementation_type& impl, boost::asio::mutable_buffer buffer,
                                   boost::system::error_code& ec)
{
    std::size_t bytes = 0;
    std::shared_ptr<PipeEnd> end;
    if (std::shared_ptr<PipeHandle> pipe = blockingPipe(impl, readOp, buffer.size(), end, ec))
        ec = asio_error(end->readWaiting(buffer.data(), buffer.size(), bytes, pipe->messageMode(), false));
    return bytes;
}

std::size_t PipeService::write_some(implementation_type& impl, boost::asio::const_buffer buffer,
                                    boost::system::error_code& ec)
{
    std::shared_ptr<PipeEnd> end;
    std::shared_ptr<PipeHandle> pipe = blockingPipe(impl, writeOp, buffer.size(), end, ec);
    if (!pipe)
        return 0;
    Sending sending;
    DWORD error = end->write(buffer.data(), buffer.size(), sending, true, pipe->peerBuffer());
    ec = asio_error(error);
    return error == ERROR_SUCCESS ? buffer.size() : 0;
}

}  // namespace winpipe::detail
