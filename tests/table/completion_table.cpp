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
// Message cases: the table of cases the layer's tests read too
// (message_reads.hpp). A client writes the case's messages and closes its
// end, so the reads end with the broken-pipe error; two more reads after
// the first error show that it repeats. A case of many pieces prints counts
// and a checksum instead of every piece.
//
// Close cases: the server end is closed while a read is pending, from the
// loop's thread or from another one; then the client writes, or not, and a
// new client tries to open the name.
//
// Besides printing, it checks every message case against the model of
// message reads, and what holds on any platform: every message comes back
// intact and in order, and no two handlers run at once; a line that fails
// says so, and standard error says where it differs from the model. It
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

#include "message_reads.hpp"
#include "pipe_support.hpp"

namespace {

using support::Client;
using support::describe;
using support::Piece;
using support::ReadCase;
using support::Reader;
using support::Writing;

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
// more-data. beforeRearm, if given, runs before a read is re-armed after an
// error; onPiece for every completion that is not one.
void readUntilThirdError(Reader& reader, std::function<void()> beforeRearm = {},
                         std::function<void(const Piece&)> onPiece = {})
{
    auto errors = std::make_shared<std::size_t>(0);
    reader.readOn = [errors, beforeRearm, onPiece](const Piece& piece) {
        if (!failed(piece)) {
            if (onPiece)
                onPiece(piece);
            return true;
        }
        if (++*errors == support::errorsRead)
            return false;
        if (beforeRearm)
            beforeRearm();
        return true;
    };
}

// ---- Messages

support::Bytes allBytes(const std::vector<support::Bytes>& messages)
{
    support::Bytes bytes;
    for (const support::Bytes& message : messages)
        bytes.insert(bytes.end(), message.begin(), message.end());
    return bytes;
}

// Sends the messages through the client end; then closes it if asked to.
void writeMessages(HANDLE client, const std::vector<support::Bytes>& messages, bool close, std::string* failures)
{
    for (const support::Bytes& message : messages)
        if (DWORD error = support::writeMessage(client, message))
            *failures += " write-failed:" + std::to_string(error);
    if (close)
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

// Cases of more pieces than this print a summary.
constexpr std::size_t mostPiecesShown = 64;

std::string summarize(const ReadCase& c, const Reader& reader, const std::string& faults)
{
    const std::vector<std::string> pieces = described(reader.pieces(), false);
    const support::Bytes received = reader.received();
    std::size_t more = 0;
    for (const std::string& piece : pieces)
        more += piece == describe(support::moreData(), c.buffer);
    std::ostringstream text;
    text << "pieces=" << pieces.size() << " more-data=" << more << " last=" << (pieces.empty() ? "none" : pieces.back())
         << " bytes=" << received.size() << " fnv1a=" << std::hex << std::setw(8) << std::setfill('0')
         << fnv1a(received) << std::dec << " errors=" << joined(described(reader.pieces(), true), ',')
         << (faults.empty() ? " ok" : " fail:" + faults);
    return text.str();
}

// The client writes as the case says. A platform's writes wait while the
// pipe's buffer is full, so messages that the case writes before the first
// read and that do not fit the buffer come from a thread that starts before
// it instead, as do a writer thread's.
bool runMessageCase(const ReadCase& c, const std::string& name)
{
    const std::vector<Piece> expected = support::expectedCompletions(c);
    const std::vector<support::Bytes> messages = support::caseMessages(c);
    const std::size_t total = allBytes(messages).size();

    boost::asio::io_context io;
    Reader reader(io, c.buffer);
    reader.firstReads = c.firstReads;
    support::serve(reader.stream, name);

    std::string writeFailures;
    std::thread writer;
    HANDLE client = c.client == Client::none ? INVALID_HANDLE_VALUE : support::openClientOrThrow(name);
    const bool closeAfterWriting = c.client == Client::closesAfterWriting;
    auto startWriter = [&] {
        writer = std::thread(writeMessages, client, messages, closeAfterWriting, &writeFailures);
    };

    // A client that closes once its messages are read closes on the loop,
    // after the handler of the last one has armed the next read.
    auto closeClient = [&] {
        if (writer.joinable())
            writer.join();
        CloseHandle(client);
    };
    auto read = std::make_shared<std::size_t>(0);
    readUntilThirdError(reader, {}, [&, read](const Piece& piece) {
        if (c.client == Client::closesWhenRead && !piece.error && ++*read == messages.size())
            boost::asio::post(io, closeClient);
    });

    if (c.client != Client::none) {
        if (c.writing == Writing::onThread || (c.writing == Writing::beforeReading && total > serverEnd::bufferSize))
            startWriter();
        else if (c.writing == Writing::beforeReading)
            writeMessages(client, messages, closeAfterWriting, &writeFailures);
    }
    reader.start();
    if (c.client != Client::none && c.writing == Writing::afterArming)
        startWriter();
    if (c.client == Client::closesWhenRead && messages.empty())
        boost::asio::post(io, closeClient);

    std::vector<std::thread> loops;
    for (int i = 1; i < c.loopThreads; ++i)
        loops.emplace_back([&io] { io.run(); });
    io.run();
    for (std::thread& loop : loops)
        loop.join();
    if (writer.joinable())
        writer.join();

    const std::vector<Piece> got = reader.pieces();
    std::string faults;
    if (reader.received() != allBytes(messages))
        faults += " bytes-differ";
    const std::string difference = support::difference(expected, got);
    if (!difference.empty())
        faults += " differs-from-model";
    if (reader.overlapped())
        faults += " handlers-overlapped";

    std::string result;
    if (expected.size() > mostPiecesShown)
        result = summarize(c, reader, faults);
    else
        result = joined(described(got)) + faults;
    std::cout << c.name << ": " << result << writeFailures << std::endl;
    if (!difference.empty())
        std::cerr << c.name << ": " << difference << std::endl;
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
        for (const ReadCase& c : support::readCases())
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
