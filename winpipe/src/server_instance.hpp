// A server end's instance of its pipe name: its place among the name's
// instances (name_record.hpp), which fixes what all of them are, and, while
// it listens, its listening socket, bound to a socket file of its own that
// clients find by the name. It takes one client at a time, of the pipe's
// own user: a client of another user, one allowed past the pipe
// directory's permissions, is turned away, never taken. Once it has its
// client it listens no more, so that later clients go to other instances
// or find the pipe busy, until it listens again (ConnectNamedPipe after
// DisconnectNamedPipe).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <winpipe/win32.hpp>

#include "fd.hpp"
#include "name_record.hpp"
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

    static PipeKind of(const PipeInfo& info) { return {info.byteType, info.serverWrites, info.serverReads}; }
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
    // A new instance of the name, listening: ERROR_SUCCESS with it and what
    // the name's first instance fixed; otherwise as NameRecord::join, or
    // the Win32 error of the step that failed.
    static DWORD create(PipeFiles files, const PipeInfo& wanted, bool firstOnly,
                        std::unique_ptr<ServerInstance>& instance);
    ~ServerInstance();

    ServerInstance(const ServerInstance&) = delete;
    ServerInstance& operator=(const ServerInstance&) = delete;

    const PipeInfo& info() const { return info_; }
    const PipeFiles& files() const { return files_; }

    // The instance's client, if one has come: one that connected through
    // its socket file, or one of this process (connectHere). ERROR_SUCCESS
    // with its socket, after which the instance listens no more;
    // ERROR_PIPE_LISTENING while none of the pipe's user has come;
    // ERROR_PIPE_NOT_CONNECTED when it does not listen.
    DWORD takeClient(Fd& client);

    // Listens again, for the next client, at the back of the name's
    // listening instances; nothing when it listens already.
    DWORD listen();
    bool listening() const;

    // The listening socket, for a caller to wait on until a client comes:
    // held, so that it stays open while the caller waits; none when the
    // instance does not listen. It becomes readable when a client comes,
    // and when the instance stops listening or closes.
    std::shared_ptr<const Fd> listener() const;

    // Connects a client end of this process straight to the instance, with
    // a socket pair of its own, past whatever waits at the listener:
    // ERROR_SUCCESS with the client's socket, ERROR_PIPE_BUSY when the
    // instance is not free (one of another process may have come first).
    DWORD connectHere(Fd& client);

    // A listening instance of this process of a pipe of the user, by its
    // file name, connected here to a new client with the access asked for
    // (connectHere), and the pipe's kind and info: ERROR_ACCESS_DENIED
    // when the kind does not allow the access, ERROR_PIPE_BUSY when the
    // process has instances of the name and none is free,
    // ERROR_FILE_NOT_FOUND when it has none. An instance holds its
    // directory, so it is found whatever the directory's path names
    // meanwhile.
    static DWORD connectToOurs(uid_t user, const std::string& name, bool read, bool write, Fd& client, PipeInfo& info,
                               PipeFiles& files);

    // Gives the name up: its socket file first, so that new clients do not
    // find it, then its place among the name's instances. A call on
    // another thread still finds what it uses open.
    void close();
    bool closed() const;

private:
    ServerInstance(PipeFiles files, NameRecord record, const PipeInfo& info);

    // What the methods above do with the mutex held.
    DWORD listenLocked();
    // Listens at the socket file of a number the record gave.
    DWORD bindLocked(std::uint64_t number);
    void stopListening();
    DWORD acceptOurs(Fd& client);

    mutable std::mutex mutex_;
    const PipeFiles files_;
    NameRecord record_;
    const PipeInfo info_;
    std::shared_ptr<Fd> listener_;  // while it listens
    std::uint64_t number_ = 0;      // its socket file's number
    Fd waiting_;                    // a client connected here, not taken yet
    bool closed_ = false;
};

}  // namespace winpipe::detail
