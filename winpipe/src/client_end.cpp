// The client end of a pipe: CreateFileA on a pipe name.
#include <fcntl.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pipe.hpp"

namespace winpipe::detail {
namespace {

// Connects fd to the pipe's socket: 0, or -1 with errno.
int connectTo(int fd, const sockaddr_un& address, socklen_t size)
{
    int rc;
    do
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), size);
    while (rc != 0 && errno == EINTR);
    return rc;
}

// The server end in this process that serves the socket file, if any.
std::shared_ptr<Pipe> serverInThisProcess(const struct stat& socket)
{
    for (std::shared_ptr<Pipe>& pipe : allPipes())
        if (pipe->serves(socket))
            return pipe;
    return nullptr;
}

}  // namespace

bool isPipeRoot(const char* name)
{
    return std::strlen(name) == 9 && ::strncasecmp(name, "\\\\.\\pipe\\", 9) == 0;
}

bool isByteTypeSocket(const PipeFiles& files)
{
    struct stat file;
    return ::fstatat(files.directory.get(), files.socketName.c_str(), &file, AT_SYMLINK_NOFOLLOW) == 0 &&
           (file.st_mode & S_ISVTX);
}

}  // namespace winpipe::detail

using namespace winpipe::detail;

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD /*dwShareMode*/,
                   LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/, DWORD /*dwCreationDisposition*/,
                   DWORD dwFlagsAndAttributes, HANDLE /*hTemplateFile*/)
{
    bool canRead = dwDesiredAccess & GENERIC_READ;
    bool canWrite = dwDesiredAccess & GENERIC_WRITE;
    bool overlapped = dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED;
    if (lpFileName == nullptr) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // The pipes' root opens as a handle that is no pipe end.
    if (isPipeRoot(lpFileName))
        return addHandle(std::make_shared<Pipe>(Fd(), true, canRead, canWrite, overlapped));

    // Only pipes are opened here: a name that is no pipe name is a file
    // this layer does not have.
    PipeFiles files;
    if (DWORD error = pipeFiles(lpFileName, false, files)) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }

    // Non-blocking: a full backlog means that the one instance has its
    // client already, and every read and write of the pipe end is tried
    // without waiting (a synchronous handle's ReadFile and WriteFile wait in
    // poll).
    Fd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
        SetLastError(win32FromErrno(errno));
        return INVALID_HANDLE_VALUE;
    }
    sockaddr_un address;
    socklen_t size = socketAddress(files.socket, address);
    int rc = connectTo(fd.get(), address, size);
    // A full backlog may hold a client of another user, one allowed past the
    // directory's permissions, that would take the one instance before the
    // server end turns it away on its first read. Where the server end is in
    // this process, it turns such clients away now (a waiting client of
    // ours takes the instance, which is then busy), makes room for our
    // connect, and turns away those that came meanwhile.
    struct stat socket;
    if (rc != 0 && errno == EAGAIN &&
        ::fstatat(files.directory.get(), files.socketName.c_str(), &socket, AT_SYMLINK_NOFOLLOW) == 0) {
        std::shared_ptr<Pipe> server = serverInThisProcess(socket);
        if (server)
            server->takeWaitingClient();
        if (server && server->openBacklog()) {
            rc = connectTo(fd.get(), address, size);
            int err = errno;
            server->takeWaitingClient();
            errno = err;
        } else {
            errno = EAGAIN;
        }
    }
    if (rc != 0) {
        // No socket file, or the file of a server that died: no such pipe.
        SetLastError(errno == EAGAIN ? ERROR_PIPE_BUSY : win32FromErrno(errno));
        return INVALID_HANDLE_VALUE;
    }
    // The directory keeps other users out; this check stands for those
    // allowed past its permissions.
    if (!peerRunsAs(fd.get(), files.user)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    bool messageType = !isByteTypeSocket(files);
    return addHandle(std::make_shared<Pipe>(std::move(fd), messageType, canRead, canWrite, overlapped));
}
