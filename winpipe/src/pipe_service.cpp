// The stream handle's service: a handle's pipe end taken in, registered
// with the reactor, cancelled, closed and given up; and the blocking reads
// and writes.
#include <winpipe/detail/pipe_service.hpp>

#include "pipe.hpp"

namespace winpipe::detail {

DWORD readPipe(Pipe& pipe, void* data, std::size_t size, std::size_t& bytes, bool wait)
{
    return pipe.read(data, size, bytes, wait);
}

DWORD writePipe(Pipe& pipe, const void* data, std::size_t size, bool wait)
{
    return pipe.write(data, size, wait);
}

bool pipeClosed(const Pipe& pipe)
{
    return pipe.closed();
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
    impl.stream = std::move(other.stream);
}

boost::system::error_code PipeService::assign(implementation_type& impl, HANDLE handle, boost::system::error_code& ec)
{
    if (impl.stream)
        return ec = boost::asio::error::already_open;
    DWORD error = ERROR_SUCCESS;
    std::shared_ptr<Pipe> pipe = claimPipe(handle, error);
    if (!pipe)
        return ec = win32_error(error);
    auto stream = std::make_shared<PipeStream>();
    stream->pipe = std::move(pipe);
    stream->handle = handle;
    impl.stream = std::move(stream);
    return ec = {};
}

bool PipeService::registerSocket(PipeStream& stream, boost::system::error_code& ec)
{
    DWORD error = ERROR_SUCCESS;
    int fd = stream.pipe->connectedSocket(error);
    if (fd < 0) {
        ec = win32_error(error);
        return false;
    }
    if (int err = reactor_.register_descriptor(fd, stream.reactorData)) {
        ec = win32_error(win32FromErrno(err));
        return false;
    }
    stream.descriptor = fd;
    return true;
}

void PipeService::deregisterSocket(PipeStream& stream)
{
    if (stream.descriptor < 0)
        return;
    // The descriptor stays open, so the reactor takes it out of its set.
    reactor_.deregister_descriptor(stream.descriptor, stream.reactorData, false);
    reactor_.cleanup_descriptor_data(stream.reactorData);
    stream.descriptor = -1;
}

bool PipeService::startable(implementation_type& impl, std::size_t size, boost::system::error_code& ec)
{
    // What the platform's handle gives before it reads or writes.
    if (!impl.stream) {
        ec = boost::asio::error::bad_descriptor;
        return false;
    }
    if (size == 0) {
        ec = {};
        return false;
    }
    PipeStream& stream = *impl.stream;
    // The handle was closed with CloseHandle under the stream handle.
    if (stream.pipe->closed()) {
        ec = win32_error(ERROR_INVALID_HANDLE);
        return false;
    }
    return stream.descriptor >= 0 || registerSocket(stream, ec);
}

boost::system::error_code PipeService::close(implementation_type& impl, boost::system::error_code& ec)
{
    ec = {};
    if (!impl.stream)
        return ec;
    std::shared_ptr<PipeStream> stream = std::move(impl.stream);
    // The pipe closes first, so that an operation it ends, here or on a
    // thread that runs the io_context, finds it closed.
    if (!CloseHandle(stream->handle))
        ec = win32_error(GetLastError());
    deregisterSocket(*stream);
    // A cancellation slot may hold the state on: not the pipe end.
    stream->pipe.reset();
    return ec;
}

HANDLE PipeService::release(implementation_type& impl, boost::system::error_code& ec)
{
    // As Asio does under Wine, which cannot take a handle off its
    // completion port: the pending operations are cancelled, and the handle
    // stays with the stream handle.
    ec = {};
    if (!impl.stream)
        return INVALID_HANDLE_VALUE;
    if (cancel(impl, ec))
        return INVALID_HANDLE_VALUE;
    ec = win32_error(WSAEOPNOTSUPP);
    return INVALID_HANDLE_VALUE;
}

boost::system::error_code PipeService::cancel(implementation_type& impl, boost::system::error_code& ec)
{
    if (!impl.stream)
        return ec = boost::asio::error::bad_descriptor;
    PipeStream& stream = *impl.stream;
    ++stream.cancels;
    if (stream.descriptor >= 0)
        reactor_.cancel_ops(stream.descriptor, stream.reactorData);
    return ec = {};
}

std::shared_ptr<Pipe> PipeService::blockingPipe(implementation_type& impl, std::size_t size,
                                                boost::system::error_code& ec)
{
    ec = {};
    if (!impl.stream)
        ec = boost::asio::error::bad_descriptor;
    else if (size != 0 && impl.stream->pipe->closed())
        ec = win32_error(ERROR_INVALID_HANDLE);  // closed with CloseHandle, as an operation finds it
    return !ec && size != 0 ? impl.stream->pipe : nullptr;
}

std::size_t PipeService::read_some(implementation_type& impl, boost::asio::mutable_buffer buffer,
                                   boost::system::error_code& ec)
{
    std::size_t bytes = 0;
    if (std::shared_ptr<Pipe> pipe = blockingPipe(impl, buffer.size(), ec)) {
        DWORD error = pipe->read(buffer.data(), buffer.size(), bytes, true);
        ec = error == ERROR_SUCCESS ? boost::system::error_code() : win32_error(error);
    }
    return bytes;
}

std::size_t PipeService::write_some(implementation_type& impl, boost::asio::const_buffer buffer,
                                    boost::system::error_code& ec)
{
    std::shared_ptr<Pipe> pipe = blockingPipe(impl, buffer.size(), ec);
    if (!pipe)
        return 0;
    DWORD error = pipe->write(buffer.data(), buffer.size(), true);
    ec = error == ERROR_SUCCESS ? boost::system::error_code() : win32_error(error);
    return error == ERROR_SUCCESS ? buffer.size() : 0;
}

}  // namespace winpipe::detail
