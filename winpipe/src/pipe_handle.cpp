// A pipe handle's connection, its server end's clients, and its closing.
#include "pipe_handle.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "socket.hpp"

namespace winpipe::detail {
namespace {

pid_t peerProcess(int socket)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 ? peer.pid : 0;
}

}  // namespace

PipeHandle::PipeHandle(std::unique_ptr<ServerInstance> instance, const Options& options)
    : options_(options), instance_(std::move(instance)), info_(instance_->info()),
      record_(NameRecord::open(instance_->files())), messageMode_(options.messageMode), noWait_(options.noWait)
{
}

PipeHandle::PipeHandle(Fd connection, const Options& options, const PipeInfo& info, Fd record)
    : options_(options), info_(info), record_(std::move(record)), messageMode_(options.messageMode),
      noWait_(options.noWait)
{
    peerProcess_ = peerProcess(connection.get());
    setEnd(std::make_shared<PipeEnd>(std::move(connection)));
    if (options.canWrite) {
        atOnceEnd_ = end_.get();
        atOnceBytes_ = std::min(peerBuffer(), recordData);
    }
}

PipeHandle::~PipeHandle()
{
    close();
}

DWORD PipeHandle::takeClient()
{
    Fd client;
    if (DWORD error = instance_->takeClient(client))
        return error;
    peerProcess_ = peerProcess(client.get());
    setEnd(std::make_shared<PipeEnd>(std::move(client)));
    return ERROR_SUCCESS;
}

void PipeHandle::setEnd(std::shared_ptr<PipeEnd> end)
{
    current_.store(end.get(), std::memory_order_release);
    end_ = std::move(end);
}

DWORD PipeHandle::connection(Use use, std::shared_ptr<PipeEnd>& end)
{
    if (isServer()) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!end_) {
            if (closed_)
                return ERROR_INVALID_HANDLE;
            if (DWORD error = takeClient())
                return error;
        }
        end = end_;
    } else {
        end = end_;
    }
    return allows(use) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

std::shared_ptr<PipeEnd> PipeHandle::connected() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return end_;
}

DWORD PipeHandle::connect(bool wait)
{
    if (!isServer())
        return ERROR_INVALID_FUNCTION;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_)
            return ERROR_INVALID_HANDLE;
        // A client that came before the call: there, or gone again. One
        // that came only once this call began the listening came while the
        // call waited for it, as it does on the platform.
        bool cameBefore = true;
        if (!end_) {
            DWORD error = takeClient();
            if (error == ERROR_PIPE_NOT_CONNECTED) {
                // Not listening since a disconnect: the call begins it.
                cameBefore = false;
                if ((error = instance_->listen()) == ERROR_SUCCESS)
                    error = takeClient();
            }
            if (error != ERROR_SUCCESS && error != ERROR_PIPE_LISTENING)
                return error;
        }
        if (end_) {
            // A client that came during the waiting call connected it, as
            // one that the wait below finds does, though it is gone again.
            if (!cameBefore && wait && !noWait())
                return ERROR_SUCCESS;
            return end_->peerGone() ? ERROR_NO_DATA : ERROR_PIPE_CONNECTED;
        }
        if (noWait())
            return ERROR_PIPE_LISTENING;
        if (!wait)
            return ERROR_IO_PENDING;
    }
    for (;;) {
        // The listener wakes the wait when a client comes, and when the
        // instance stops listening or closes; it stays open while held.
        std::shared_ptr<const Fd> listener = instance_->listener();
        if (listener) {
            pollfd ready{listener->get(), POLLIN, 0};
            retryInterrupted([&] { return ::poll(&ready, 1, -1); });
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_)
            return ERROR_HANDLES_CLOSED;
        if (end_)
            return ERROR_SUCCESS;  // taken by a read on another thread
        DWORD error = takeClient();
        if (error != ERROR_PIPE_LISTENING)
            return error;
        if (!instance_->listening() && (error = instance_->listen()) != ERROR_SUCCESS)
            return error;
    }
}

bool PipeHandle::disconnectedClient() const
{
    if (isServer())
        return false;
    std::shared_ptr<PipeEnd> end = connected();
    return end && end->disconnected();
}

DWORD PipeHandle::disconnect()
{
    if (!isServer())
        return ERROR_NOT_SUPPORTED;
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_)
        return ERROR_INVALID_HANDLE;
    // A client that waits at the listener is connected, as the platform's
    // client is once it has opened the pipe.
    if (!end_) {
        DWORD error = takeClient();
        if (error != ERROR_SUCCESS)
            return error == ERROR_PIPE_LISTENING ? ERROR_PIPE_LISTENING : ERROR_PIPE_NOT_CONNECTED;
    }
    end_->disconnect();
    setEnd(nullptr);
    return ERROR_SUCCESS;
}

pid_t PipeHandle::clientProcessId()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A client that came is connected, whether or not the end took it.
    if (isServer() && !end_ && !closed_)
        takeClient();
    return isServer() ? peerProcess_ : ::getpid();
}

pid_t PipeHandle::serverProcessId() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return isServer() ? ::getpid() : peerProcess_;
}

bool PipeHandle::claim(const std::shared_ptr<OpenPipe>& owner)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (claimed_)
        return false;
    claimed_ = true;
    owner_ = owner;
    return true;
}

std::shared_ptr<OpenPipe> PipeHandle::owner() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return owner_.lock();
}

void PipeHandle::close()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_)
        return;
    closed_.store(true, std::memory_order_release);
    // No operation of a stream handle starts on the end any more; the end
    // itself stays for the calls that still use it.
    current_.store(nullptr, std::memory_order_release);
    if (end_)
        end_->shutdown();
    if (instance_)
        instance_->close();
}

}  // namespace winpipe::detail
