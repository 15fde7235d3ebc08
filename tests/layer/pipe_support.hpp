// What the layer's tests share: pipe names of their own, the pipe calls the
// program makes, the completions of reads, and a reader that reads the server
// end the way the program does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <winpipe/error.hpp>
#include <winpipe/stream_handle.hpp>
#include <winpipe/win32.hpp>

namespace layer {

using Bytes = std::vector<std::uint8_t>;

// True when the test runs, as root, with /tmp and /run/user of its own:
// then the user's pipe directory is /tmp/winpipe-0.
extern bool privateFiles;

// A pipe name no other test and no running copy of the program uses:
// \\.\pipe\winpipe-layer-<pid>-<counter>-<label>.
std::string uniqueName(const std::string& label);

// The server end as the program creates it (without its first-instance and
// local-only flags, which the layer does not need): overlapped, duplex,
// message type and read mode, one instance, 128-byte buffers.
HANDLE createServer(const std::string& name);

// The client end as the program opens it.
HANDLE openClient(const std::string& name);

// Message number `index` of a run, `size` bytes long; no two messages of a
// run start with the same byte or follow the same pattern.
Bytes messageBytes(std::size_t index, std::size_t size);

// Sends one message through a client handle: ERROR_SUCCESS, or the error
// WriteFile failed with.
DWORD writeMessage(HANDLE client, const Bytes& message);

// One completion of a read: its error and the bytes it took.
struct Piece {
    boost::system::error_code error;
    std::size_t bytes = 0;
};

bool operator==(const Piece& a, const Piece& b);
void PrintTo(const Piece& piece, std::ostream* os);

// Runs the handlers that are ready without waiting (io.poll()), restarting
// the event loop first if it had run out of work. Afterwards io.stopped()
// tells whether work is left: a read that waits is.
std::size_t runReady(boost::asio::io_context& io);

// A piece of a message that goes on: ERROR_MORE_DATA.
Piece more(std::size_t bytes);
// The last (or only) piece of a message.
Piece last(std::size_t bytes);
// An empty message: success with no bytes, as the platform's stream gives it.
Piece emptyMessage();
// A read that fails with a Win32 error and takes nothing.
Piece failure(DWORD code);

std::vector<Piece> repeat(std::size_t times, const Piece& piece);
std::vector<Piece> join(std::initializer_list<std::vector<Piece>> parts);

// Reads the server end as the program does: async_read into a fixed buffer
// with transfer_at_least(1), the next read armed from each completion's
// handler. Records every completion with the bytes it placed in the buffer,
// how often each read's handler ran, and handlers that ran inside the
// async_read call that started them.
class Reader {
public:
    Reader(boost::asio::io_context& io, std::size_t bufferSize);
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Arms the first read; completions arm further reads until `reads`
    // reads have been started in all.
    void start(std::size_t reads);

    // The pieces of all completions so far, in order.
    std::vector<Piece> pieces() const;
    // The messages the pieces make up: a more-data piece continues the
    // current message, a success piece ends it. Bytes of a
    // message that never ended come last.
    std::vector<Bytes> messages() const;
    std::size_t completed() const { return completions_.size(); }

    // Handler runs per started read, in the order the reads were started.
    const std::vector<int>& calls() const { return calls_; }
    int inlineCalls() const { return inlineCalls_; }

    winpipe::stream_handle stream;

private:
    struct Completion {
        Piece piece;
        Bytes data;
    };

    void arm();
    void complete(std::size_t read, const boost::system::error_code& error, std::size_t bytes);

    Bytes buffer_;
    std::size_t reads_ = 0;
    int initiating_ = 0;
    int inlineCalls_ = 0;
    std::vector<int> calls_;
    std::vector<Completion> completions_;
};

// The checks every read of the layer must pass: no handler ran inside the
// call that started its read, each of the first `completed` reads completed
// exactly once, and a further started read (when `pending`) not at all.
void expectOnceAndNeverInline(const Reader& reader, std::size_t completed, bool pending);

// An error the layer gives is in its Win32 category, with a text of its
// own; so is every error among the reader's completions.
void expectWin32Error(const boost::system::error_code& error);
void expectWin32Errors(const Reader& reader);

}  // namespace layer
