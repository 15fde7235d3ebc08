// What the stream handle's operations call in the compiled layer: one read
// or write of a pipe end without waiting.
#pragma once

#include <cstddef>

#include <winpipe/win32.hpp>

namespace winpipe::detail {

class PipeEnd;
class PipeHandle;

// How far the sending of one message has come; kept by its writer.
struct Sending {
    std::size_t sent = 0;   // bytes of the message sent
    bool begun = false;     // the writer has the turn to send
    bool draining = false;  // all sent, it waits for the reader to take it
};

// One read of a handle's connected end into data, in the handle's read
// mode, with `bytes` kept by the caller as the pipe end's read keeps it:
// ERROR_IO_PENDING when it has to wait, else its result.
DWORD readSome(PipeHandle& pipe, PipeEnd& end, void* data, std::size_t size, std::size_t& bytes);

// Sends one message through a handle's connected end, from where `sending`
// has come to: ERROR_IO_PENDING when it has to wait, else its result.
DWORD writeSome(PipeHandle& pipe, PipeEnd& end, const void* data, std::size_t size, Sending& sending);

// A write that ends before it is all sent gives up its turn to send.
void giveUpWriting(PipeEnd& end, Sending& sending);

}  // namespace winpipe::detail
