// What the stream handle needs of a pipe handle's state.
#pragma once

#include <cstddef>
#include <memory>

#include <winpipe/win32.hpp>

namespace winpipe::detail {

class Pipe;

// One read's outcome: a Win32 error and the bytes placed in the reader's
// buffer.
struct Piece {
    DWORD error;
    std::size_t bytes;
};

// Where the next message goes when a read needs one from the kernel: the
// socket, and room for the whole message, header included.
struct Receive {
    int fd;
    void* rest;
    std::size_t restCapacity;
};

// The pipe behind a handle, marked as owned by one stream handle; null with
// the Win32 error set when the handle is invalid or already owned.
std::shared_ptr<Pipe> claimPipe(HANDLE handle, DWORD& error);

// Starts a read into data: true with the piece when it is done at once (the
// rest of the current message, or an error); false when the next message
// must be received as described by receive.
bool beginRead(Pipe& pipe, void* data, std::size_t size, Piece& piece, Receive& receive);

// Ends a read that received a message of length bytes, header included:
// its first piece goes into data, a buffer of size bytes. errnoValue is the
// receive's error, or 0; pipe is null when the handle closed meanwhile.
Piece endRead(Pipe* pipe, void* data, std::size_t size, int errnoValue, std::size_t length, bool truncated);

}  // namespace winpipe::detail
