// The server end of the pipe, read asynchronously on the event loop, and how
// the pipe's two ends are made.
#pragma once

#include <cstddef>

#include <boost/system/error_code.hpp>

#include "platform.hpp"

// How the server end is created. The program's tests make their pipes with
// these too, so that a test's pipe is the program's.
namespace serverEnd {
// Overlapped, for the event loop; the first instance of its name, so that a
// pipe another process already serves is refused, not shared; duplex.
constexpr DWORD openMode = FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE | PIPE_ACCESS_DUPLEX;
// Messages, read as messages; calls that wait; local clients only.
constexpr DWORD pipeMode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
constexpr DWORD maxInstances = 1;
// The size of the buffer each read fills, and so of the pipe's buffers in
// each direction.
constexpr std::size_t bufferSize = 128;
constexpr DWORD defaultTimeOut = NMPWAIT_WAIT_FOREVER;
}  // namespace serverEnd

// How the client end is opened: an existing pipe, for synchronous reading
// and writing, shared with no other open.
namespace clientEnd {
constexpr DWORD desiredAccess = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD shareMode = 0;
constexpr DWORD flagsAndAttributes = 0;
}  // namespace clientEnd

// Creates the server end of the pipe and binds it to the event loop. From
// the first startRead on, one read is outstanding at all times, and every
// completion is announced on standard output. A step that fails ends the
// program with its line on standard error.
class PipeServer {
public:
    PipeServer();
    void startRead();

private:
    void handleRead(const boost::system::error_code& error, std::size_t bytes_transferred);

    platform::stream_handle stream;
};
