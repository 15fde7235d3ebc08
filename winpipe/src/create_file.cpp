// CreateFileA on a pipe name: the client end of a pipe.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "handle_table.hpp"
#include "kernel_error.hpp"
#include "pipe_directory.hpp"
#include "pipe_handle.hpp"
#include "pipe_name.hpp"
#include "server_instance.hpp"
#include "socket.hpp"

using namespace winpipe::detail;

namespace {

// Connects a client to a server end in another process through the pipe's
// socket file, whose kind allows the access asked for: ERROR_SUCCESS with
// the client's socket.
DWORD connectThroughFile(const PipeFiles& files, const PipeKind& kind, bool read, bool write, Fd& client)
{
    if (!kind.allows(read, write))
        return ERROR_ACCESS_DENIED;
    if (DWORD error = makeSocket(client))
        return error;
    switch (int err = connectTo(client.get(), files.socketPath)) {
    case 0: break;
    // Its one waiting client has come already: the instance is busy.
    case EAGAIN: return ERROR_PIPE_BUSY;
    // A listener that refuses clients has its client; a file that no
    // listener is bound to is of a server that died. A missing file is no
    // pipe, unless /proc or the directory is missing (stepError).
    case ECONNREFUSED: return isServed(files) ? ERROR_PIPE_BUSY : ERROR_FILE_NOT_FOUND;
    default: return files.stepError(err);
    }
    // The directory keeps other users out; this check stands for those
    // allowed past its permissions.
    return peerRunsAs(client.get(), files.user) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

}  // namespace

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD /*dwShareMode*/,
                   LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/, DWORD /*dwCreationDisposition*/,
                   DWORD dwFlagsAndAttributes, HANDLE /*hTemplateFile*/)
{
    if (lpFileName == nullptr) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // The pipes' root opens as a handle that is no pipe end.
    if (isPipeRoot(lpFileName))
        return addHandle(PipeRoot{});

    // Only pipes are opened here: a name that is no pipe name is a file
    // this layer does not have. A server end of this process is connected
    // to straight, past any client that waits at its listener; one of
    // another process through the socket file in the user's directory,
    // which tells the pipe's kind.
    PipeHandle::Options options;
    options.canRead = dwDesiredAccess & GENERIC_READ;
    options.canWrite = dwDesiredAccess & GENERIC_WRITE;
    options.overlapped = dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED;
    std::string socketName;
    DWORD error = pipeFileName(lpFileName, NameUse::open, fileNameRoom, socketName);
    Fd client;
    PipeKind kind;
    if (error == ERROR_SUCCESS)
        error = ServerInstance::connectToOurs(::geteuid(), socketName, options.canRead, options.canWrite, client, kind);
    if (error == ERROR_FILE_NOT_FOUND) {
        PipeFiles files;
        struct stat st {};
        error = pipeFiles(lpFileName, NameUse::open, files);
        if (error == ERROR_SUCCESS &&
            ::fstatat(files.directory.get(), files.socketName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            error = errno == ENOENT ? ERROR_FILE_NOT_FOUND : files.stepError(errno);
        kind = PipeKind::ofFile(st.st_mode);
        if (error == ERROR_SUCCESS)
            error = connectThroughFile(files, kind, options.canRead, options.canWrite, client);
    }
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    options.messageType = !kind.byteType;
    options.messageMode = false;  // read in byte mode until it is set to message mode
    return addHandle(std::make_shared<PipeHandle>(std::move(client), options));
}
