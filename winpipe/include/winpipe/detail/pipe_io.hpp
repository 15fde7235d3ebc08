// What a stream handle's write keeps in the compiled layer between its
// tries: how far its message has come, and the giving up of its turn.
#pragma once

#include <cstddef>

#include <winpipe/win32.hpp>

namespace winpipe::detail {

class PipeEnd;

// How far the sending of one message has come; kept by its writer.
struct Sending {
    std::size_t sent = 0;   // bytes of the message sent
    bool begun = false;     // the writer has the turn to send
    bool draining = false;  // all sent, it waits for the reader to take it
};

// A write that ends before it is all sent gives up its turn to send.
void giveUpWriting(PipeEnd& end, Sending& sending);

}  // namespace winpipe::detail
