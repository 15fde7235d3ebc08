// Prints, for a table of cases, every completion that reading a message-mode
// pipe's server end gives, read the way the program reads it: async_read
// with transfer_at_least(1) into a fixed buffer, re-armed from the handler
// after each completion. The same source runs on the platform's own pipes
// and on the Linux layer, so the two tables can be compared line by line.
//
// Both ends are made with the program's flags, sizes and security
// attributes (pipe_support). A completion reads ERROR/BYTES: 0 for success,
// eof for Asio's end of stream, bad-descriptor for Asio's closed stream, and
// otherwise the Win32 error value.
//
// Message cases: a client writes the case's messages and closes its end, so
// the reads end with the broken-pipe error; two more reads after the first
// error show that it repeats. A summary case prints counts and a checksum
// instead of every piece.
//
// Close cases: the server end is closed while a read is pending, from the
// loop's thread or from another one; then the client writes, or not, and a
// new client tries to open the name.
//
// Besides printing, it checks what holds on any platform: every message
// comes back intact and in order, in the pieces its size and the buffer's
// make, and no two handlers run at once; a line that fails says so. It
// exits with status 1 when one of these fails, or when a pipe cannot be
// made, which it says on standard error.
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "pipe_support.hpp"

namespace {

using support::describe;
using support::Piece;
using support::Reader;

// ---- Completions as a user of the stream tells them apart

// An error other than more-data: the read took no piece of a message.
bool failed(const Piece& piece)
{
    return piece.error && piece.error != support::moreData();
}

// The completions that failed, or those that did not, as describe says them.
std::vector<std::string> described(const std::vector<Piece>& pieces, bool failures)
{
    std::vector<std::string> text;
    for (const Piece& piece : pieces)
        if (failed(piece) == failures)
            text.push_back(describe(piece));
    return text;
}

std::vector<std::string> described(const std::vector<Piece>& pieces)
{
    std::vector<std::string> text;
    for (const Piece& piece : pieces)
        text.push_back(describe(piece));
    return text;
}

std::string describeCall(BOOL ok, DWORD error)
{
    return ok ? "ok" : std::to_string(error);
}

// Reads on after every completion until the third error other than
// more-data: the two reads after the first error show that it repeats.
// beforeRearm, if given, runs before a read is re-armed after an error.
void readUntilThirdError(Reader& reader, std::function<void()> beforeRearm = {})
{
    auto errors = std::make_shared<int>(0);
    reader.readOn = [errors, beforeRearm](const Piece& piece) {
        if (!failed(piece))
            return true;
        if (++*errors == 3)
            return false;
        if (beforeRearm)
            beforeRearm();
        return true;
    };
}

// ---- Messages

std::vector<std::uint8_t> allBytes(const std::vector<std::size_t>& sizes)
{
    std::vector<std::uint8_t> bytes;
    for (std::size_t m = 0; m < sizes.size(); ++m) {
        const support::Bytes message = support::messageBytes(m, sizes[m]);
        bytes.insert(bytes.end(), message.begin(), message.end());
    }
    return bytes;
}

// The pieces that reading the messages in order gives, with buffers of the
// sizes in firstReads for the first reads and of bufferSize after them:
// more-data for all but a message's last piece, one successful read of
// nothing for an empty message, and for a buffer of no bytes a successful
// read of nothing that leaves the message where it is.
std::vector<std::string> expectedPieces(const std::vector<std::size_t>& sizes, std::size_t bufferSize,
                                        const std::vector<std::size_t>& firstReads)
{
    std::vector<std::string> pieces;
    std::size_t reads = 0;
    for (std::size_t size : sizes) {
        std::size_t left = size;
        for (;;) {
            std::size_t buffer = reads < firstReads.size() ? firstReads[reads] : bufferSize;
            ++reads;
            if (buffer == 0) {
                pieces.push_back(describe({}, 0));
            } else if (left > buffer) {
                pieces.push_back(describe(support::moreData(), buffer));
                left -= buffer;
            } else {
                pieces.push_back(describe({}, left));
                break;
            }
        }
    }
    for (; reads < firstReads.size() && firstReads[reads] == 0; ++reads)
        pieces.push_back(describe({}, 0));
    return pieces;
}

// Sizes 1 to 300, in an order that mixes messages of one piece, of a whole
// number of pieces and with a short last piece.
std::vector<std::size_t> variedSizes(std::size_t count)
{
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < count; ++i)
        sizes.push_back(1 + (i * 37) % 300);
    return sizes;
}

// Sends the messages through the client end, then closes it.
void writeMessages(HANDLE client, const std::vector<std::size_t>& sizes, std::string* failures)
{
    for (std::size_t m = 0; m < sizes.size(); ++m)
        if (DWORD error = support::writeMessage(client, support::messageBytes(m, sizes[m])))
            *failures += " write-failed:" + std::to_string(error);
    CloseHandle(client);
}

std::uint32_t fnv1a(const std::vector<std::uint8_t>& bytes)
{
    std::uint32_t hash = 2166136261u;
    for (std::uint8_t byte : bytes)
        hash = (hash ^ byte) * 16777619u;
    return hash;
}

std::string joined(const std::vector<std::string>& parts, char separator = ' ')
{
    std::string text;
    for (const std::string& part : parts)
        text += (text.empty() ? "" : std::string(1, separator)) + part;
    return text;
}

// ---- Message cases

enum class Writing {
    beforeArming,  // a writer thread starts before the first read is armed
    afterArming,   // a writer thread starts after the first read is armed
    // written and the client end closed before the first read is armed;
    // the messages must fit the pipe's buffer, or the writes would wait
    allAndCloseBeforeArming,
    noClient,  // no client ever opens the pipe
};

struct MessageCase {
    const char* name;
    std::vector<std::size_t> messages;  // sizes, in the order written
    std::size_t buffer;
    Writing writing;
    std::vector<std::size_t> firstReads = {};  // buffer sizes of the first reads
    int loopThreads = 1;                       // threads that run io.run()
    bool summary = false;                      // counts instead of every piece
};

const MessageCase messageCases[] = {
    {"257-bytes-128-buffer", {257}, 128, Writing::beforeArming},
    {"256-bytes-128-buffer", {256}, 128, Writing::beforeArming},
    {"128-bytes-128-buffer", {128}, 128, Writing::beforeArming},
    {"1-byte-128-buffer", {1}, 128, Writing::beforeArming},
    {"257-bytes-written-after-arming", {257}, 128, Writing::afterArming},
    {"three-messages-queued", {3, 200, 5}, 128, Writing::beforeArming},
    {"five-messages-after-arming", {1, 129, 128, 300, 2}, 128, Writing::afterArming},
    {"10-bytes-1-byte-buffer", {10}, 1, Writing::beforeArming},
    {"257-bytes-7-byte-buffer", {257}, 7, Writing::beforeArming},
    {"257-bytes-4096-buffer", {257}, 4096, Writing::beforeArming},
    {"4096-bytes-512-buffer", {4096}, 512, Writing::beforeArming},
    {"client-closes-at-once", {}, 128, Writing::beforeArming},
    {"empty-message", {0}, 128, Writing::beforeArming},
    {"no-client", {}, 128, Writing::noClient},
    // 128 bytes in all: every write is done before anything is read.
    {"five-messages-with-empty-ones-then-close-before-arming", {5, 0, 100, 23, 0}, 128,
     Writing::allAndCloseBeforeArming},
    {"zero-size-buffer-with-10-bytes-waiting", {10}, 128, Writing::allAndCloseBeforeArming, {0}},
    {"zero-size-buffer-nothing-waiting", {10}, 128, Writing::afterArming, {0}},
    {"zero-size-buffer-client-gone", {}, 128, Writing::allAndCloseBeforeArming, {0}},
    {"65536-bytes-128-buffer", {65536}, 128, Writing::beforeArming, {}, 1, true},
    {"two-loop-threads-300-messages", variedSizes(300), 128, Writing::beforeArming, {}, 2, true},
};

// What does not hold of the case's reading, or nothing.
std::string faultsOf(const MessageCase& c, const Reader& reader)
{
    std::string faults;
    if (reader.received() != allBytes(c.messages))
        faults += " bytes-differ";
    if (described(reader.pieces(), false) != expectedPieces(c.messages, c.buffer, c.firstReads))
        faults += " pieces-differ";
    if (reader.overlapped())
        faults += " handlers-overlapped";
    return faults;
}

std::string summarize(const MessageCase& c, const Reader& reader, const std::string& faults)
{
    const std::vector<std::string> pieces = described(reader.pieces(), false);
    const support::Bytes received = reader.received();
    std::size_t more = 0;
    for (const std::string& piece : pieces)
        more += piece == describe(support::moreData(), c.buffer);
    std::ostringstream text;
    text << "pieces=" << pieces.size() << " more-data=" << more
         << " last=" << (pieces.empty() ? "none" : pieces.back()) << " bytes=" << received.size()
         << " fnv1a=" << std::hex << std::setw(8) << std::setfill('0') << fnv1a(received) << std::dec
         << " errors=" << joined(described(reader.pieces(), true), ',') << (faults.empty() ? " ok" : " fail:" + faults);
    return text.str();
}

bool runMessageCase(const MessageCase& c, const std::string& name)
{
    boost::asio::io_context io;
    Reader reader(io, c.buffer);
    reader.firstReads = c.firstReads;
    readUntilThirdError(reader);
    support::serve(reader.stream, name);

    std::string writeFailures;
    std::thread writer;
    if (c.writing == Writing::noClient) {
        reader.start();
    } else {
        HANDLE client = support::openClientOrThrow(name);
        if (c.writing == Writing::allAndCloseBeforeArming)
            writeMessages(client, c.messages, &writeFailures);
        else if (c.writing == Writing::beforeArming)
            writer = std::thread(writeMessages, client, c.messages, &writeFailures);
        reader.start();
        if (c.writing == Writing::afterArming)
            writer = std::thread(writeMessages, client, c.messages, &writeFailures);
    }

    std::vector<std::thread> loops;
    for (int i = 1; i < c.loopThreads; ++i)
        loops.emplace_back([&io] { io.run(); });
    io.run();
    for (std::thread& loop : loops)
        loop.join();
    if (writer.joinable())
        writer.join();

    std::string faults = faultsOf(c, reader);
    std::string result;
    if (c.summary)
        result = summarize(c, reader, faults);
    else
        result = joined(described(reader.pieces())) + faults;
    std::cout << c.name << ": " << result << writeFailures << std::endl;
    return faults.empty();
}

// ---- Close cases

enum class Closing {
    streamClose,        // the stream's close()
    closeNativeHandle,  // CloseHandle of the stream's native handle
};

enum class Closer {
    loopThread,   // a handler posted to the loop
    otherThread,  // a thread started from the running loop
};

struct CloseCase {
    const char* name;
    Closing closing;
    Closer closer;
    bool writeAfterClose;  // the client writes a message after the close
};

const CloseCase closeCases[] = {
    {"close-from-loop", Closing::streamClose, Closer::loopThread, false},
    {"close-from-loop-then-write", Closing::streamClose, Closer::loopThread, true},
    {"close-from-thread", Closing::streamClose, Closer::otherThread, false},
    {"close-from-thread-then-write", Closing::streamClose, Closer::otherThread, true},
    {"closehandle-from-loop", Closing::closeNativeHandle, Closer::loopThread, false},
    {"closehandle-from-loop-then-write", Closing::closeNativeHandle, Closer::loopThread, true},
    {"closehandle-from-thread", Closing::closeNativeHandle, Closer::otherThread, false},
    {"closehandle-from-thread-then-write", Closing::closeNativeHandle, Closer::otherThread, true},
};

// Time after which a read still pending on a closed handle counts as never
// completing; the case then prints "never" and goes on.
constexpr std::chrono::seconds closedReadGiveUp(30);

// The read is pending when the server end is closed. Printed: the read's
// completions, the client's write after the close (if any) and a new
// client's open, each as ok or the Win32 error.
//
// After CloseHandle the stream still holds the closed handle's value, which
// nothing reuses in the meantime: the client's open after the close makes
// no handle, and the closing thread exists before the close.
bool runCloseCase(const CloseCase& c, const std::string& name)
{
    boost::asio::io_context io;
    Reader reader(io, serverEnd::bufferSize);
    support::serve(reader.stream, name);
    HANDLE client = support::openClientOrThrow(name);

    std::string probes;
    std::promise<void> closed;
    std::shared_future<void> closeDone = closed.get_future().share();
    auto close = [&] {
        if (c.closing == Closing::streamClose) {
            boost::system::error_code error;
            reader.stream.close(error);
            if (error)
                probes += " close:" + describe(error, 0);
        } else {
            HANDLE server = reader.stream.native_handle();
            BOOL ok = CloseHandle(server);
            if (!ok)
                probes += " closehandle:" + std::to_string(GetLastError());
        }
        if (c.writeAfterClose) {
            const char message[10] = {'a', 'f', 't', 'e', 'r', 'c', 'l', 'o', 's', 'e'};
            DWORD written = 0;
            BOOL ok = WriteFile(client, message, sizeof message, &written, nullptr);
            probes += " write:" + describeCall(ok, GetLastError());
        }
        HANDLE again = support::openClient(name);
        probes += " open:" + describeCall(again != INVALID_HANDLE_VALUE, GetLastError());
        if (again != INVALID_HANDLE_VALUE)
            CloseHandle(again);
        closed.set_value();
    };
    // The stream is touched again only once the close is over.
    readUntilThirdError(reader, [closeDone] { closeDone.wait(); });

    reader.start();
    std::thread closer;
    if (c.closer == Closer::loopThread)
        boost::asio::post(io, close);
    else
        boost::asio::post(io, [&] { closer = std::thread(close); });

    io.run_for(closedReadGiveUp);
    bool ended = io.stopped();
    if (closer.joinable())
        closer.join();
    CloseHandle(client);

    std::string result = joined(described(reader.pieces()));
    if (!ended)
        result += (result.empty() ? "" : " ") + std::string("never");
    // Nothing was written before the close, and what came after it must
    // not be read.
    std::string faults;
    if (!reader.received().empty())
        faults += " bytes-read";
    if (reader.overlapped())
        faults += " handlers-overlapped";
    std::cout << c.name << ": " << result << probes << faults << std::endl;
    return faults.empty();
}

}  // namespace

int main()
{
    std::string wrong;
    try {
        for (const MessageCase& c : messageCases)
            if (!runMessageCase(c, support::uniqueName(c.name)))
                wrong += std::string(" ") + c.name;
        for (const CloseCase& c : closeCases)
            if (!runCloseCase(c, support::uniqueName(c.name)))
                wrong += std::string(" ") + c.name;
    } catch (const std::exception& e) {
        std::cerr << "completion_table: " << e.what() << std::endl;
        return 1;
    }
    if (!wrong.empty()) {
        std::cerr << "completion_table: cases whose reading went wrong (see their lines):" << wrong << std::endl;
        return 1;
    }
    return 0;
}
