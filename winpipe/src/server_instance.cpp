// A server end's instance: its listening socket and the client it takes.
#include "server_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <vector>

#include "kernel_error.hpp"
#include "socket.hpp"

namespace winpipe::detail {
namespace {

// The most clients of other users one call turns away. Each costs an
// accept, a close and a new listening socket; past this many, the call
// leaves the rest to the next, so that clients that keep connecting cannot
// keep a call busy.
constexpr int turnAwayLimit = 16;

// The instances of this process, for a client end of this process to find
// the one it opens.
std::mutex registryMutex;
std::vector<ServerInstance*> registry;

// A new listening socket at the socket file of `number`, with room for one
// waiting client. It is bound under a name of its own and renamed onto the
// file once it listens, so that the file never names a socket that does
// not listen, and takes the place of one that stopped. Its mode is set
// whatever the umask left, and tells clients the pipe's kind.
DWORD bindListener(const PipeFiles& files, std::uint64_t number, const PipeKind& kind, Fd& listener)
{
    if (DWORD error = makeSocket(listener))
        return error;
    int dir = files.directory.get();
    std::string name = files.socketName(number);
    std::string bound = name + '~';
    sockaddr_un address;
    socklen_t size = socketAddress(files.heldPath + '/' + bound, address);
    const sockaddr* at = reinterpret_cast<const sockaddr*>(&address);
    // A file at the name is that of an instance that died while it bound:
    // it goes, and the bind is made again.
    int rc = ::bind(listener.get(), at, size);
    if (rc != 0 && errno == EADDRINUSE) {
        ::unlinkat(dir, bound.c_str(), 0);
        rc = ::bind(listener.get(), at, size);
    }
    if (rc != 0)
        return files.stepError(errno);
    DWORD error = ERROR_SUCCESS;
    if (::fchmodat(dir, bound.c_str(), kind.fileMode(), 0) != 0 || ::listen(listener.get(), 0) != 0 ||
        ::renameat(dir, bound.c_str(), dir, name.c_str()) != 0)
        error = files.stepError(errno);
    if (error != ERROR_SUCCESS)
        ::unlinkat(dir, bound.c_str(), 0);
    return error;
}

// A listening socket made in place for the record to name, as the record
// calls for it: its file goes again where the record could not name it.
struct NewListener {
    explicit NewListener(const PipeFiles& files) : files(files) {}

    const PipeFiles& files;
    Fd socket;
    std::uint64_t number = 0;

    DWORD operator()(std::uint64_t next, const PipeInfo& info)
    {
        DWORD error = bindListener(files, next, PipeKind::of(info), socket);
        if (error == ERROR_SUCCESS)
            number = next;
        return error;
    }
    void unnamed() const
    {
        if (number != 0)
            ::unlinkat(files.directory.get(), files.socketName(number).c_str(), 0);
    }
};

bool readable(int fd)
{
    pollfd ready{fd, POLLIN, 0};
    return retryInterrupted([&] { return ::poll(&ready, 1, 0); }) == 1 && (ready.revents & POLLIN);
}

// Ends the clients that wait at a listener that was shut.
void drain(int listener)
{
    for (;;) {
        Fd late(retryInterrupted([&] { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }));
        if (!late && errno != ECONNABORTED)
            return;
    }
}

}  // namespace

DWORD ServerInstance::create(PipeFiles files, const PipeInfo& wanted, bool firstOnly,
                             std::unique_ptr<ServerInstance>& instance)
{
    NameRecord record;
    PipeInfo info;
    NewListener listener(files);
    if (DWORD error = record.join(files, wanted, firstOnly, std::ref(listener), info)) {
        listener.unnamed();
        return error;
    }
    std::unique_ptr<ServerInstance> made(new ServerInstance(std::move(files), std::move(record), info));
    made->listener_ = std::make_shared<Fd>(std::move(listener.socket));
    made->number_ = listener.number;
    std::lock_guard<std::mutex> guard(registryMutex);
    registry.push_back(made.get());
    instance = std::move(made);
    return ERROR_SUCCESS;
}

ServerInstance::ServerInstance(PipeFiles files, NameRecord record, const PipeInfo& info)
    : files_(std::move(files)), record_(std::move(record)), info_(info)
{
}

ServerInstance::~ServerInstance()
{
    close();
}

DWORD ServerInstance::listenLocked()
{
    if (closed_)
        return ERROR_INVALID_HANDLE;
    if (listener_)
        return ERROR_SUCCESS;
    NewListener listener(files_);
    if (DWORD error = record_.startListening(std::ref(listener))) {
        listener.unnamed();
        return error;
    }
    listener_ = std::make_shared<Fd>(std::move(listener.socket));
    number_ = listener.number;
    return ERROR_SUCCESS;
}

void ServerInstance::stopListening()
{
    if (!listener_)
        return;
    // A listener shut for reading refuses every connect from now on and
    // wakes whoever waits on it; its file goes, so that clients look for
    // another instance.
    ::shutdown(listener_->get(), SHUT_RD);
    record_.stopListening();
    drain(listener_->get());
    ::unlinkat(files_.directory.get(), files_.socketName(number_).c_str(), 0);
    listener_.reset();
}

DWORD ServerInstance::acceptOurs(Fd& client)
{
    for (int turnedAway = 0; turnedAway < turnAwayLimit; ++turnedAway) {
        // The listener has room for one waiting client: while one waits, no
        // other can come in behind it. Shut first, it lets none come in
        // once that one is taken.
        int fd = listener_->get();
        if (!readable(fd))
            return ERROR_PIPE_LISTENING;
        ::shutdown(fd, SHUT_RD);
        Fd waiting(retryInterrupted([&] { return ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); }));
        if (waiting && peerRunsAs(waiting.get(), files_.user)) {
            stopListening();
            client = std::move(waiting);
            return ERROR_SUCCESS;
        }
        // A client of another user: closing its socket ends its side. The
        // instance listens again, at its place in the order.
        waiting.reset();
        Fd fresh;
        if (DWORD error = bindListener(files_, number_, PipeKind::of(info_), fresh)) {
            stopListening();
            return error;
        }
        drain(fd);
        listener_ = std::make_shared<Fd>(std::move(fresh));
    }
    return ERROR_PIPE_LISTENING;
}

DWORD ServerInstance::takeClient(Fd& client)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_)
        return ERROR_INVALID_HANDLE;
    if (waiting_) {
        client = std::move(waiting_);
        return ERROR_SUCCESS;
    }
    if (!listener_)
        return ERROR_PIPE_NOT_CONNECTED;
    return acceptOurs(client);
}

DWORD ServerInstance::listen()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_)
        return ERROR_SUCCESS;  // a client is there already
    return listenLocked();
}

bool ServerInstance::listening() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return listener_ != nullptr;
}

std::shared_ptr<const Fd> ServerInstance::listener() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return listener_;
}

DWORD ServerInstance::connectHere(Fd& client)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || !listener_ || waiting_)
        return ERROR_PIPE_BUSY;
    // A client of our user that came first through the socket file has the
    // instance; the clients of other users before it are turned away.
    Fd first;
    DWORD error = acceptOurs(first);
    if (error == ERROR_SUCCESS) {
        waiting_ = std::move(first);
        return ERROR_PIPE_BUSY;
    }
    if (!listener_)
        return error;
    Fd ours;
    if ((error = makeSocketPair(ours, client)) != ERROR_SUCCESS)
        return error;
    waiting_ = std::move(ours);
    stopListening();
    return ERROR_SUCCESS;
}

DWORD ServerInstance::connectToOurs(uid_t user, const std::string& name, bool read, bool write, Fd& client,
                                    PipeInfo& info, PipeFiles& files)
{
    std::lock_guard<std::mutex> guard(registryMutex);
    std::vector<ServerInstance*> ours;
    for (ServerInstance* instance : registry)
        if (instance->files_.user == user && instance->files_.name == name)
            ours.push_back(instance);
    if (ours.empty())
        return ERROR_FILE_NOT_FOUND;
    info = ours.front()->info_;
    files = ours.front()->files_;
    if (!PipeKind::of(info).allows(read, write))
        return ERROR_ACCESS_DENIED;
    // In the order they began to listen, as clients take them.
    std::vector<std::pair<std::uint64_t, ServerInstance*>> inOrder;
    for (ServerInstance* instance : ours) {
        std::lock_guard<std::mutex> lock(instance->mutex_);
        if (instance->listener_)
            inOrder.emplace_back(instance->number_, instance);
    }
    std::sort(inOrder.begin(), inOrder.end());
    for (const auto& [number, instance] : inOrder)
        if (DWORD error = instance->connectHere(client); error != ERROR_PIPE_BUSY)
            return error;
    return ERROR_PIPE_BUSY;
}

void ServerInstance::close()
{
    // Out of the registry first, so that no client end of this process
    // finds the instance any more.
    {
        std::lock_guard<std::mutex> guard(registryMutex);
        registry.erase(std::remove(registry.begin(), registry.end(), this), registry.end());
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_)
        return;
    closed_ = true;
    stopListening();
    waiting_.reset();
    record_.leave();
}

bool ServerInstance::closed() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

}  // namespace winpipe::detail
