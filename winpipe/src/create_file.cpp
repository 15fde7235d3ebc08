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
// socket file: ERROR_SUCCESS with the client's socket.
DWORD connectThroughFile(const PipeFiles& files, Fd& client)
{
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
    // whose sticky bit marks a pipe of byte type.
    std::string socketName;
    DWORD error = pipeFileName(lpFileName, NameUse::open, fileNameRoom, socketName);
    Fd client;
    bool byteType = false;
    if (error == ERROR_SUCCESS)
        error = ServerInstance::connectToOurs(::geteuid(), socketName, client, byteType);
    if (error == ERROR_FILE_NOT_FOUND) {
        PipeFiles files;
        struct stat st {};
        error = pipeFiles(lpFileName, NameUse::open, files);
        if (error == ERROR_SUCCESS &&
            ::fstatat(files.directory.get(), files.socketName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            error = errno == ENOENT ? ERROR_FILE_NOT_FOUND : files.stepError(errno);
        if (error == ERROR_SUCCESS)
            error = connectThroughFile(files, client);
        byteType = st.st_mode & S_ISVTX;
    }
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }

    PipeHandle::Options options;
    options.canRead = dwDesiredAccess & GENERIC_READ;
    options.canWrite = dwDesiredAccess & GENERIC_WRITE;
    options.overlapped = dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED;
    options.messageType = !byteType;
    options.messageMode = false;  // read in byte mode until it is set to message mode
    return addHandle(std::make_shared<PipeHandle>(std::move(client), options));
}
