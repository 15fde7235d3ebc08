// A pipe handle's connection, ownership and closing.
#include "pipe_handle.hpp"

namespace winpipe::detail {

PipeHandle::PipeHandle(std::unique_ptr<ServerInstance> instance, const Options& options)
    : options_(options), instance_(std::move(instance)), messageMode_(options.messageMode)
{
}

PipeHandle::PipeHandle(Fd connection, const Options& options)
    : options_(options), messageMode_(options.messageMode), end_(std::make_unique<PipeEnd>(std::move(connection)))
{
    connected_.store(end_.get(), std::memory_order_relaxed);
}

PipeHandle::~PipeHandle()
{
    close();
}

DWORD PipeHandle::connection(Use use, PipeEnd*& end)
{
    end = connected_.load(std::memory_order_acquire);
    if (!end) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_)
            return ERROR_INVALID_HANDLE;
        if (!end_) {
            Fd client;
            if (DWORD error = instance_->takeClient(client))
                return error;
            end_ = std::make_unique<PipeEnd>(std::move(client));
            connected_.store(end_.get(), std::memory_order_release);
        }
        end = end_.get();
    }
    if ((use == Use::reading && !options_.canRead) || (use == Use::writing && !options_.canWrite))
        return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

bool PipeHandle::peerGone() const
{
    PipeEnd* end = connected_.load(std::memory_order_acquire);
    return !isServer() && end && end->peerGone();
}

bool PipeHandle::claim()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (claimed_)
        return false;
    claimed_ = true;
    return true;
}

void PipeHandle::close()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_)
        return;
    closed_.store(true, std::memory_order_release);
    if (end_)
        end_->shutdown();
    if (instance_)
        instance_->close();
}

}  // namespace winpipe::detail
