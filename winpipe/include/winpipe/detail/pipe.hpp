// What the stream handle needs of a pipe handle's state.
#pragma once

#include <cstddef>
#include <memory>

#include <winpipe/win32.hpp>

namespace winpipe::detail {

class Pipe;

// One read's outcome: a Win32 error (ERROR_IO_PENDING when nothing is there
// yet) and the bytes placed in the caller's buffer.
struct Piece {
    DWORD error;
    std::size_t bytes;
};

// The pipe behind a handle, marked as owned by one stream handle; null with
// the Win32 error set when the handle is invalid or already owned.
std::shared_ptr<Pipe> claimPipe(HANDLE handle, DWORD& error);

// Reads the next piece of the current message without blocking.
Piece readPiece(Pipe& pipe, void* data, std::size_t size);

// The socket to wait on for the next message; -1 when not connected.
int messageFd(Pipe& pipe);

}  // namespace winpipe::detail
