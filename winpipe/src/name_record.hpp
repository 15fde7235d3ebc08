// The record of a pipe name that every instance of it shares, in any
// process of the user: a file beside the instances' sockets, N.lock for the
// name's files N.*, which holds what the first instance fixed for all (the
// count of instances, the pipe's type, access, buffer sizes and default
// time-out) and the number the next instance to listen takes, and which
// tells who lives: each live instance holds a lock on a byte of its own
// (an open file description's lock, which goes with the process that holds
// it, however it ends), and which listen: each has a slot in the record
// with the number of its listening socket's file. The name lives for as
// long as one of them does.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <winpipe/win32.hpp>

#include "fd.hpp"
#include "pipe_directory.hpp"

namespace winpipe::detail {

// A count of instances without a limit: PIPE_UNLIMITED_INSTANCES, and
// every count above it, as the platform takes them.
constexpr DWORD unlimitedInstances = 0xFFFFFFFF;

// What the first instance of a name fixes for all of them.
struct PipeInfo {
    DWORD maxInstances = 1;  // unlimitedInstances, or a count (0 allows one)
    bool byteType = false;
    bool serverReads = true;   // PIPE_ACCESS_INBOUND
    bool serverWrites = true;  // PIPE_ACCESS_OUTBOUND
    DWORD outSize = 0;
    DWORD inSize = 0;
    DWORD defaultTimeOut = 0;
};

// Makes an instance's listening socket in place, at the socket file of
// `number`, for a pipe of what `info` says.
using MakeListener = std::function<DWORD(std::uint64_t number, const PipeInfo& info)>;

class NameRecord {
public:
    NameRecord() = default;
    // A record moved from has no place left to give up.
    NameRecord(NameRecord&& other) noexcept
        : file_(std::move(other.file_)), directory_(std::move(other.directory_)),
          recordName_(std::move(other.recordName_)), slot_(std::exchange(other.slot_, 0))
    {
    }
    NameRecord& operator=(NameRecord&& other) noexcept
    {
        if (this != &other) {
            leave();
            file_ = std::move(other.file_);
            directory_ = std::move(other.directory_);
            recordName_ = std::move(other.recordName_);
            slot_ = std::exchange(other.slot_, 0);
        }
        return *this;
    }
    ~NameRecord() { leave(); }

    // Takes a place among the name's instances: the first fixes `wanted`,
    // and a later one finds what the first fixed in `info`. The instance
    // begins to listen in the same step, as startListening has it.
    // ERROR_SUCCESS; ERROR_ACCESS_DENIED for a later instance of another
    // access, or when the name has an instance and `firstOnly`;
    // ERROR_PIPE_BUSY when it has as many instances as its count allows;
    // the error of `makeListener`; or the Win32 error of a step.
    DWORD join(const PipeFiles& files, const PipeInfo& wanted, bool firstOnly, const MakeListener& makeListener,
               PipeInfo& info);

    // The instance begins to listen on the socket that `makeListener`
    // makes for the number it is given, each greater than all before it,
    // so that clients take listening instances in the order they began to
    // listen. The record names the number only once the socket is in
    // place, so that a client or a wait that finds it can connect.
    DWORD startListening(const MakeListener& makeListener);
    // The instance listens no more.
    void stopListening();

    // Gives the instance's place up; the last instance removes the record.
    void leave();
    bool joined() const { return slot_ != 0; }

    // Whether the name has a live instance, and what its first fixed.
    static bool isServed(const PipeFiles& files);
    static DWORD read(const PipeFiles& files, PipeInfo& info);
    static DWORD read(int fd, PipeInfo& info);
    // The record, held for reading: once the name's last instance has
    // gone, it counts no instance, also when a new pipe of the name comes.
    static Fd open(const PipeFiles& files);
    // The count of the live instances of the record at fd.
    static DWORD liveInstances(int fd);
    // The numbers of the listening sockets of the name's live instances (of
    // the record at fd), in the order they began to listen.
    static std::vector<std::uint64_t> listening(const PipeFiles& files);
    static std::vector<std::uint64_t> listening(int fd);
    // The number that the instance to begin listening last took: another
    // has begun to listen since, however soon a client took it, once it
    // changes.
    static std::uint64_t lastListening(int fd);

private:
    Fd file_;
    HeldDirectory directory_;
    std::string recordName_;
    std::uint32_t slot_ = 0;  // 0: none
};

}  // namespace winpipe::detail
