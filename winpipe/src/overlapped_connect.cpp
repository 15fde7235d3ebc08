// ConnectNamedPipe with an overlapped_ptr's OVERLAPPED: a wait on the
// server end's listening socket in the event loop's reactor, which the
// stream handle that owns the server end cancels and ends, and whose end
// completes the overlapped_ptr's operation.
#include "overlapped_connect.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include <winpipe/detail/overlapped_op.hpp>
#include <winpipe/detail/pipe_service.hpp>

#include "kernel_error.hpp"
#include "pipe_handle.hpp"

namespace winpipe::detail {
namespace {

namespace ad = boost::asio::detail;

// The overlapped_ptrs' operations that live, so that an OVERLAPPED of
// another kind is never taken for one.
std::mutex registryMutex;
std::unordered_map<OVERLAPPED*, OverlappedOpBase*> registry;

// The wait of one connect: tried when the listening socket is readable.
class ConnectOp : public ad::reactor_op {
public:
    ConnectOp(std::shared_ptr<OpenPipe> open, std::shared_ptr<PipeHandle> pipe, OverlappedOpBase* overlapped)
        : reactor_op(boost::system::error_code(), &ConnectOp::doPerform, &ConnectOp::doComplete),
          open_(std::move(open)), pipe_(std::move(pipe)), overlapped_(overlapped), mark_(open_->endings.starting(false))
    {
    }

    // Registers the server end's listener with the reactor and waits on it.
    DWORD start()
    {
        listener_ = pipe_->listening();
        if (!listener_)
            return ERROR_PIPE_NOT_CONNECTED;
        ad::reactor& reactor = *open_->reactor;
        if (int err = reactor.register_descriptor(listener_->get(), open_->listenerData))
            return win32FromErrno(err);
        open_->listenerDescriptor = listener_->get();
        reactor.start_op(ad::reactor::read_op, listener_->get(), open_->listenerData, this, false, false);
        return ERROR_IO_PENDING;
    }

private:
    static status doPerform(reactor_op* base)
    {
        auto* o = static_cast<ConnectOp*>(base);
        DWORD result = o->pipe_->connect(false);
        if (result == ERROR_IO_PENDING) {
            // The instance listens on another socket now, having turned a
            // client of another user away: the wait goes on there.
            if (o->pipe_->listening() == o->listener_)
                return not_done;
            o->restart_ = true;
        }
        o->result_ = result == ERROR_PIPE_CONNECTED ? ERROR_SUCCESS : result;
        return done;
    }

    static void doComplete(void* owner, ad::operation* base, const boost::system::error_code&, std::size_t)
    {
        auto* o = static_cast<ConnectOp*>(base);
        OpenPipe& open = *o->open_;
        ad::reactor& reactor = *open.reactor;
        reactor.deregister_descriptor(open.listenerDescriptor, open.listenerData, false);
        reactor.cleanup_descriptor_data(open.listenerData);
        open.listenerDescriptor = -1;
        if (!owner) {
            // The event loop is being destroyed: nothing completes.
            delete o;
            return;
        }
        DWORD result = o->result_;
        if (o->ec_ == boost::asio::error::operation_aborted)
            result = open.endings.endedWith(readOp, o->mark_) == ERROR_BROKEN_PIPE ? ERROR_HANDLES_CLOSED
                                                                                   : ERROR_OPERATION_ABORTED;
        else if (o->restart_ && !o->pipe_->closed()) {
            o->restart_ = false;
            o->ec_ = boost::system::error_code();
            if ((result = o->start()) == ERROR_IO_PENDING)
                return;
        }
        o->overlapped_->finish(asio_error(result), 0);
        delete o;
    }

    std::shared_ptr<OpenPipe> open_;
    std::shared_ptr<PipeHandle> pipe_;
    OverlappedOpBase* overlapped_;
    Endings::Mark mark_;
    std::shared_ptr<const Fd> listener_;
    DWORD result_ = ERROR_SUCCESS;
    bool restart_ = false;
};

}  // namespace

void OverlappedOpBase::enter(OverlappedOpBase* op)
{
    std::lock_guard<std::mutex> lock(registryMutex);
    registry[op] = op;
}

void OverlappedOpBase::leave(OverlappedOpBase* op)
{
    std::lock_guard<std::mutex> lock(registryMutex);
    registry.erase(op);
}

OverlappedOpBase* OverlappedOpBase::find(OVERLAPPED* overlapped)
{
    std::lock_guard<std::mutex> lock(registryMutex);
    auto it = registry.find(overlapped);
    return it == registry.end() ? nullptr : it->second;
}

DWORD connectOverlapped(PipeHandle& pipe, LPOVERLAPPED overlapped)
{
    // Only an overlapped_ptr's OVERLAPPED, for a server end that a stream
    // handle binds to its event loop: the event loop the completion goes to.
    OverlappedOpBase* op = OverlappedOpBase::find(overlapped);
    std::shared_ptr<OpenPipe> open = pipe.owner();
    if (!op || !open || !open->pipe)
        return ERROR_INVALID_PARAMETER;
    if (open->listenerDescriptor >= 0)
        return ERROR_PIPE_LISTENING;  // a connect waits already
    DWORD result = pipe.connect(false);
    if (result != ERROR_IO_PENDING)
        return result;
    auto* wait = new ConnectOp(open, open->pipe, op);
    result = wait->start();
    if (result != ERROR_IO_PENDING)
        delete wait;
    return result;
}

}  // namespace winpipe::detail
