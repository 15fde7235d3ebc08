// CreateFileA on a pipe name: the client end of a pipe, connected to a
// listening instance of its name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "handle_table.hpp"
#include "kernel_error.hpp"
#include "name_record.hpp"
#include "pipe_directory.hpp"
#include "pipe_handle.hpp"
#include "pipe_name.hpp"
#include "server_instance.hpp"
#include "socket.hpp"

using namespace winpipe::detail;

namespace {

// Connects to a listening instance of another process through its socket
// file, in the order the instances began to listen: ERROR_SUCCESS with the
// client's socket, ERROR_PIPE_BUSY when none is free, or the name's first
// error.
DWORD connectThroughFiles(const PipeFiles& files, bool read, bool write, Fd& client, PipeInfo& info)
{
    if (NameRecord::read(files, info) != ERROR_SUCCESS || !NameRecord::isServed(files))
        return ERROR_FILE_NOT_FOUND;
    if (!PipeKind::of(info).allows(read, write))
        return ERROR_ACCESS_DENIED;
    for (std::uint64_t number : NameRecord::listening(files)) {
        if (DWORD error = makeSocket(client))
            return error;
        switch (int err = connectTo(client.get(), files.socketPath(number))) {
        case 0:
            // The directory keeps other users out; this check stands for
            // those allowed past its permissions.
            return peerRunsAs(client.get(), files.user) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
        // Its one waiting client has come already, it stopped listening, or
        // it died: the next instance.
        case EAGAIN:
        case ECONNREFUSED:
        case ENOENT: continue;
        default: return files.stepError(err);
        }
    }
    return ERROR_PIPE_BUSY;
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
    // this layer does not have. A free instance of this process is
    // connected to straight, past any client that waits at its listener;
    // one of another process through its socket file in the user's
    // directory.
    PipeHandle::Options options;
    options.canRead = dwDesiredAccess & GENERIC_READ;
    options.canWrite = dwDesiredAccess & GENERIC_WRITE;
    options.overlapped = dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED;
    options.messageMode = false;  // read in byte mode until it is set to message mode
    std::string name;
    DWORD error = pipeFileName(lpFileName, NameUse::open, fileNameRoom, name);
    Fd client;
    PipeInfo info;
    PipeFiles files;
    if (error == ERROR_SUCCESS)
        error =
            ServerInstance::connectToOurs(::geteuid(), name, options.canRead, options.canWrite, client, info, files);
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PIPE_BUSY) {
        bool oursBusy = error == ERROR_PIPE_BUSY;
        files = PipeFiles();
        error = pipeFiles(lpFileName, NameUse::open, files);
        if (error == ERROR_SUCCESS)
            error = connectThroughFiles(files, options.canRead, options.canWrite, client, info);
        if (error == ERROR_FILE_NOT_FOUND && oursBusy)
            error = ERROR_PIPE_BUSY;
    }
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    options.messageType = !info.byteType;
    return addHandle(std::make_shared<PipeHandle>(std::move(client), options, info, NameRecord::open(files)));
}
