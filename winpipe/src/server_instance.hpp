// A server end's instance of its pipe name.
//
// The instance holds the name's lock for its whole life: a lock file beside
// the socket file tells a live server from the files of one that died,
// whoever takes the lock may replace them. It listens on the name's socket
// file with room for one waiting client, and takes one client, of the
// pipe's own user: a client of another user, one allowed past the pipe
// directory's permissions, is turned away, never taken. Once it has its
// client it listens no more, so that later clients find it busy, as the
// platform's one instance is.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>

#include <winpipe/win32.hpp>

#include "fd.hpp"
#include "pipe_directory.hpp"

namespace winpipe::detail {

// What a client learns of a pipe as it opens it: the pipe's type and what
// the server end's access leaves to clients. A server end of another
// process tells it in its socket file's mode, 0600 for a duplex pipe of
// message type: the sticky bit marks a pipe of byte type, the owner's
// execute bit a server end that only reads (clients may not), the group's
// one that only writes. The pipe directory lets no one else in, so no bit
// grants anything.
struct PipeKind {
    bool byteType = false;
    bool clientsRead = true;
    bool clientsWrite = true;

    mode_t fileMode() const
    {
        return S_IRUSR | S_IWUSR | (byteType ? S_ISVTX : 0) | (clientsRead ? 0 : S_IXUSR) |
               (clientsWrite ? 0 : S_IXGRP);
    }
    static PipeKind ofFile(mode_t mode) { return {(mode & S_ISVTX) != 0, !(mode & S_IXUSR), !(mode & S_IXGRP)}; }

    // Whether a client may open the pipe with this access.
    bool allows(bool read, bool write) const { return (!read || clientsRead) && (!write || clientsWrite); }
};

class ServerInstance {
public:
    // Takes the name for a server end: ERROR_SUCCESS with the instance,
    // ERROR_PIPE_BUSY when another server end serves the name, or the
    // Win32 error of the step that failed.
    static DWORD create(PipeFiles files, const PipeKind& kind, std::unique_ptr<ServerInstance>& instance);
    ~ServerInstance();

    ServerInstance(const ServerInstance&) = delete;
    ServerInstance& operator=(const ServerInstance&) = delete;

    // The instance's client, the first time it has one: one that connected
    // through the socket file, or one of this process (connectHere).
    // ERROR_SUCCESS with its socket; ERROR_PIPE_LISTENING while no client
    // of the pipe's user has come.
    DWORD takeClient(Fd& client);

    // Connects a client end of this process straight to the instance, with
    // a socket pair of its own, past whatever waits at the listener:
    // ERROR_SUCCESS with the client's socket, ERROR_PIPE_BUSY when the
    // instance has a client (one of another process may have come first).
    DWORD connectHere(Fd& client);

    // The instance of this process that serves a pipe of the user, by its
    // file name, connected here to a new client with the access asked for
    // (connectHere), and the pipe's kind: ERROR_ACCESS_DENIED when the
    // kind does not allow the access, ERROR_FILE_NOT_FOUND when no instance
    // of this process serves the name. The instance holds its directory, so
    // it is found whatever the directory's path names meanwhile.
    static DWORD connectToOurs(uid_t user, const std::string& socketName, bool read, bool write, Fd& client,
                               PipeKind& kind);

    // Gives the name up: its socket file first, so that new clients find no
    // pipe, then the lock. A call on another thread still finds what it
    // uses open.
    void close();

private:
    ServerInstance(PipeFiles files, const PipeKind& kind, Fd lock, Fd listener);

    // Accepts waiting clients until one of the pipe's user comes, turning
    // others away, at most a bounded number a call: ERROR_SUCCESS with its
    // socket, or ERROR_PIPE_LISTENING.
    DWORD acceptOurs(Fd& client);
    // No further client may come in: the listener refuses them, and those
    // that wait are ended.
    void stopListening();
    mutable std::mutex mutex_;
    const PipeFiles files_;
    const PipeKind kind_;
    Fd lock_;
    Fd listener_;
    Fd waiting_;  // a client connected here, not taken yet
    bool listening_ = true;
    bool closed_ = false;
};

// True while a server end holds the name's lock: then a name whose socket
// file refuses a client has an instance that is busy, not a dead server.
bool isServed(const PipeFiles& files);

}  // namespace winpipe::detail
