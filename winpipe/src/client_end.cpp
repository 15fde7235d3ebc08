// The client end of a pipe: CreateFileA on a pipe name.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "pipe.hpp"

namespace winpipe::detail {

Pipe::Pipe(Fd connection, bool canRead, bool canWrite, bool overlapped)
    : connection_(std::move(connection)), canRead_(canRead), canWrite_(canWrite), overlapped_(overlapped)
{
}

}  // namespace winpipe::detail

using namespace winpipe::detail;

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD /*dwShareMode*/,
                   LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/, DWORD /*dwCreationDisposition*/,
                   DWORD dwFlagsAndAttributes, HANDLE /*hTemplateFile*/)
{
    // Only pipes are opened here: a name that is no pipe name is a file
    // this layer does not have. The pipe root opens, as on the platform,
    // to a handle that only closes.
    bool overlapped = dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED;
    PipeAddress address;
    switch (pipeAddress(lpFileName, longestFileName, address)) {
    case NameKind::pipe: break;
    case NameKind::pipeRoot: return addHandle(std::make_shared<Pipe>(Fd(), false, false, overlapped));
    case NameKind::device:
    case NameKind::file: SetLastError(ERROR_FILE_NOT_FOUND); return INVALID_HANDLE_VALUE;
    case NameKind::devicePath:
    case NameKind::empty: SetLastError(ERROR_PATH_NOT_FOUND); return INVALID_HANDLE_VALUE;
    case NameKind::tooLong: SetLastError(ERROR_FILENAME_EXCED_RANGE); return INVALID_HANDLE_VALUE;
    case NameKind::none: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
    }

    // Never send to a server of another user: it could be anyone's. Asking
    // first leaves the server's one instance free for a client of its own;
    // the peer check after connecting stands if the kernel cannot tell.
    uid_t owner = 0;
    if (listenerOwner(address, owner) && owner != ::geteuid()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }

    Fd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
        SetLastError(win32FromErrno(errno));
        return INVALID_HANDLE_VALUE;
    }
    const auto* addr = reinterpret_cast<const sockaddr*>(&address.addr);
    int rc;
    do
        rc = ::connect(fd.get(), addr, address.size);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Nobody holds the name: no such pipe. A full backlog: the one
        // instance has its client already.
        if (errno == ECONNREFUSED || errno == ENOENT)
            SetLastError(ERROR_FILE_NOT_FOUND);
        else if (errno == EAGAIN)
            SetLastError(ERROR_PIPE_BUSY);
        else
            SetLastError(win32FromErrno(errno));
        return INVALID_HANDLE_VALUE;
    }

    if (!peerIsOurUser(fd.get())) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    allowLargeMessages(fd.get());

    // A synchronous handle blocks in WriteFile; reads never block here.
    if (!overlapped)
        ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);

    bool canRead = dwDesiredAccess & GENERIC_READ;
    bool canWrite = dwDesiredAccess & GENERIC_WRITE;
    return addHandle(std::make_shared<Pipe>(std::move(fd), canRead, canWrite, overlapped));
}
