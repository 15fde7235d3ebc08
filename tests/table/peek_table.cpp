// Prints what PeekNamedPipe gives: the bytes it copies, the total bytes
// available and the bytes left in the message, with nothing waiting, one
// message and several, a message partly read in message and in byte read
// mode, a buffer smaller than the message or none, a null pointer for each
// out argument; on the server end and on the client end in each read mode,
// of a message-type and of a byte-type pipe; and on an end with no client,
// whose peer closed with and without bytes waiting, that was disconnected,
// with a write waiting for room, and on bad handles.
//
// A peek reads "ok read=<bytes copied> avail=<total available>
// left=<left in this message>", a field "-" for an out pointer passed as
// null, "?" for one left untouched, and "data=differs" when the bytes
// copied are not the next bytes of what was written; a failed peek reads
// its error. Reads before a peek read ERROR/BYTES (0 for success).
//
// Besides printing, it checks what holds on any platform: a peek takes no
// bytes, so the read after it reads what the peek copied. A line that fails
// says so, and the program then exits with status 1.
#include <algorithm>
#include <exception>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "pipe_support.hpp"
#include "table_support.hpp"

namespace {

using support::Bytes;
using table::Ends;
using table::Instance;
using table::joined;
using table::OnThread;

int failedChecks = 0;

// Which out pointers a peek passes as null.
enum Null : unsigned { none = 0, buffer = 1, bytesRead = 2, avail = 4, left = 8 };

std::string field(const char* name, bool null, DWORD value)
{
    return std::string(name) + "=" +
           (null                        ? std::string("-")
            : value == table::untouched ? std::string("?")
                                        : std::to_string(value));
}

// A peek of up to `size` bytes, the bytes it copied checked against
// `expected` (the next bytes to be read); `copiedBytes` is set to the
// bytes it copied.
std::string peek(HANDLE handle, DWORD size, unsigned nulls = none, const Bytes& expected = Bytes(),
                 DWORD* copiedBytes = nullptr)
{
    Bytes copied(size + 1, 0xEE);
    DWORD read = table::untouched;
    DWORD total = table::untouched;
    DWORD rest = table::untouched;
    SetLastError(ERROR_SUCCESS);
    const BOOL ok =
        PeekNamedPipe(handle, (nulls & buffer) ? nullptr : copied.data(), size, (nulls & bytesRead) ? nullptr : &read,
                      (nulls & avail) ? nullptr : &total, (nulls & left) ? nullptr : &rest);
    if (!ok)
        return std::to_string(GetLastError());
    std::string text = "ok " + field("read", nulls & bytesRead, read) + " " + field("avail", nulls & avail, total) +
                       " " + field("left", nulls & left, rest);
    if (copiedBytes && !(nulls & bytesRead) && read != table::untouched)
        *copiedBytes = read;
    if (!(nulls & buffer) && !(nulls & bytesRead) && read != table::untouched) {
        const std::size_t n = std::min<std::size_t>(read, expected.size());
        if (read > size || read > expected.size() || !std::equal(copied.begin(), copied.begin() + n, expected.begin()))
            text += " data=differs";
    }
    return text;
}

// ---- Peeks of the bytes one end wrote, on the other end

enum class Type { message, byte };

// Who peeks: the server end (reading in the pipe type's read mode), or
// the client end in byte or in message read mode.
enum class Reader { server, clientByte, clientMessage };

const char* readerName(Reader reader)
{
    switch (reader) {
    case Reader::server: return "server";
    case Reader::clientByte: return "client-byte-mode";
    case Reader::clientMessage: return "client-message-mode";
    }
    return "";
}

struct PeekCase {
    const char* name;
    std::vector<DWORD> writes;  // the writer's messages
    std::vector<DWORD> reads;   // the reader's reads before the peek
    DWORD size = 128;           // the peek's buffer
    unsigned nulls = none;
};

// Windows documents the bytes left in the message as 0 on a byte-type
// pipe; Wine gives 0 less the bytes copied, as a DWORD.
const PeekCase peekCases[] = {
    {"nothing-waiting", {}, {}},
    {"one-message-10", {10}, {}},
    {"messages-10-and-20", {10, 20}, {}},
    {"message-200-read-50", {200}, {50}},
    {"messages-10-and-20-read-5", {10, 20}, {5}},
    {"message-200-buffer-64", {200}, {}, 64},
    {"message-200-buffer-0", {200}, {}, 0},
    {"messages-10-and-20-buffer-15", {10, 20}, {}, 15},
    {"empty-message-then-10", {0, 10}, {}},
    {"empty-message-alone", {0}, {}},
    {"message-200-null-buffer", {200}, {}, 64, buffer},
    {"message-200-null-bytes-read", {200}, {}, 64, bytesRead},
    {"message-200-null-avail", {200}, {}, 64, avail},
    {"message-200-null-left", {200}, {}, 64, left},
    {"message-200-all-null", {200}, {}, 64, buffer | bytesRead | avail | left},
};

// The writer's messages, then the reader's reads, then the peek, then a
// read whose bytes must be the bytes the peek copied.
std::string runPeekCase(const PeekCase& c, Type type, Reader reader, const std::string& name)
{
    Instance instance;
    instance.pipeMode = type == Type::message ? PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT
                                              : PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT;
    instance.outSize = 4096;
    instance.inSize = 4096;
    Ends ends(name, instance);
    HANDLE writer = reader == Reader::server ? ends.client : ends.server;
    HANDLE peeker = reader == Reader::server ? ends.server : ends.client;
    std::string text;
    if (reader == Reader::clientMessage)
        text += "message-mode:" + table::setMode(ends.client, PIPE_READMODE_MESSAGE) + ", ";

    Bytes stream;
    for (std::size_t i = 0; i < c.writes.size(); ++i) {
        const Bytes message = support::messageBytes(i, c.writes[i]);
        stream.insert(stream.end(), message.begin(), message.end());
        support::writeMessage(writer, message);
    }
    std::size_t consumed = 0;
    std::vector<std::string> reads;
    for (DWORD size : c.reads) {
        Bytes buffer(size);
        DWORD bytes = table::untouched;
        SetLastError(ERROR_SUCCESS);
        const BOOL ok = ReadFile(peeker, buffer.data(), size, &bytes, nullptr);
        reads.push_back(table::countResult(ok, bytes));
        if (bytes != table::untouched)
            consumed += bytes;
    }
    if (!reads.empty())
        text += "reads " + joined(reads) + ", ";
    const Bytes next(stream.begin() + static_cast<std::ptrdiff_t>(consumed), stream.end());
    DWORD copied = 0;
    text += "peek " + peek(peeker, c.size, c.nulls, next, &copied);

    // The read after the peek takes the bytes the peek copied, or more.
    if (copied > 0) {
        Bytes buffer(4096);
        DWORD bytes = 0;
        ReadFile(peeker, buffer.data(), static_cast<DWORD>(buffer.size()), &bytes, nullptr);
        if (bytes < copied || !std::equal(buffer.begin(), buffer.begin() + bytes, next.begin())) {
            text += " fail: the read after the peek read other bytes";
            ++failedChecks;
        }
    }
    return text;
}

// ---- Peeks of ends in other states

std::string peekAfterPeerCloses(const std::string& name, bool serverPeeks, bool withData)
{
    Ends ends(name);
    HANDLE peeker = serverPeeks ? ends.server : ends.client;
    HANDLE peer = serverPeeks ? ends.client : ends.server;
    if (withData)
        support::writeMessage(peer, support::messageBytes(0, 10));
    if (serverPeeks)
        ends.closeClient();
    else
        ends.closeServer();
    const std::string first = peek(peeker, 128, none, support::messageBytes(0, 10));
    if (!withData)
        return first;
    char buffer[128];
    const std::string read = table::readFile(peeker, buffer, sizeof buffer);
    return first + ", read " + read + ", peek " + peek(peeker, 128);
}

std::string peekAfterDisconnect(const std::string& name)
{
    Ends ends(name);
    support::writeMessage(ends.server, support::messageBytes(0, 10));
    support::writeMessage(ends.client, support::messageBytes(0, 10));
    SetLastError(ERROR_SUCCESS);
    const std::string disconnected = table::callResult(DisconnectNamedPipe(ends.server));
    // What the server wrote before, should the client still have it.
    const std::string client = peek(ends.client, 128, none, support::messageBytes(0, 10));
    return "disconnect " + disconnected + ", client " + client + ", server " + peek(ends.server, 128);
}

// The server end writes a message larger than the pipe's buffer on a
// thread, which waits for the client to read; the client peeks meanwhile,
// then reads it all.
std::string peekWhileWriteWaits(const std::string& name)
{
    Ends ends(name);
    HANDLE server = ends.server;
    const Bytes message = support::messageBytes(0, 1000);
    OnThread writing(
        [server, &message] { return table::writeFile(server, message.data(), static_cast<DWORD>(message.size())); });
    table::pause(200);
    const std::string before = writing.done() ? "returned" : "waiting";
    const std::string peeked = peek(ends.client, 128, none, message);
    char buffer[1000];
    const std::string read = table::readFile(ends.client, buffer, sizeof buffer);
    return "write " + before + ", peek " + peeked + ", read " + read + ", write " + writing.result();
}

std::string peekOverlappedEnd(const std::string& name)
{
    Instance instance;
    instance.openMode |= FILE_FLAG_OVERLAPPED;
    Ends ends(name, instance);
    const Bytes message = support::messageBytes(0, 10);
    support::writeMessage(ends.client, message);
    const std::string empty = peek(ends.client, 128);
    return "server " + peek(ends.server, 128, none, message) + ", client " + empty;
}

std::string peekNowaitEnd(const std::string& name)
{
    Instance instance;
    instance.pipeMode |= PIPE_NOWAIT;
    Ends ends(name, instance);
    const std::string empty = peek(ends.server, 128);
    const Bytes message = support::messageBytes(0, 10);
    support::writeMessage(ends.client, message);
    return "empty " + empty + ", then " + peek(ends.server, 128, none, message);
}

const table::Case namedCases[] = {
    {"peek-server-no-client",
     [](const std::string& name) {
         Ends ends(name, Instance(), false);
         return peek(ends.server, 128);
     }},
    {"peek-server-after-client-closed-no-data",
     [](const std::string& name) { return peekAfterPeerCloses(name, true, false); }},
    {"peek-server-after-client-closed-with-10",
     [](const std::string& name) { return peekAfterPeerCloses(name, true, true); }},
    {"peek-client-after-server-closed-no-data",
     [](const std::string& name) { return peekAfterPeerCloses(name, false, false); }},
    {"peek-client-after-server-closed-with-10",
     [](const std::string& name) { return peekAfterPeerCloses(name, false, true); }},
    {"peek-after-disconnect", peekAfterDisconnect},
    {"peek-client-while-server-write-waits", peekWhileWriteWaits},
    {"peek-overlapped-ends", peekOverlappedEnd},
    {"peek-nowait-server-end", peekNowaitEnd},
    {"peek-bad-handles",
     [](const std::string& name) { return table::onBadHandles(name, [](HANDLE h) { return peek(h, 128); }); }},
    {"peek-bad-handles-all-null",
     [](const std::string& name) {
         return table::onBadHandles(name, [](HANDLE h) { return peek(h, 0, buffer | bytesRead | avail | left); });
     }},
};

}  // namespace

int main()
{
    try {
        table::Watchdog watchdog("peek_table", 20);
        const struct {
            const char* name;
            Type type;
            std::vector<Reader> readers;
        } pipes[] = {
            {"message-pipe", Type::message, {Reader::server, Reader::clientByte, Reader::clientMessage}},
            {"byte-pipe", Type::byte, {Reader::server, Reader::clientByte}},
        };
        for (const auto& pipe : pipes)
            for (Reader reader : pipe.readers)
                for (const PeekCase& c : peekCases) {
                    const std::string row = std::string(pipe.name) + "-" + readerName(reader) + "-" + c.name;
                    watchdog.enter(row);
                    std::cout << row << ": " << runPeekCase(c, pipe.type, reader, support::uniqueName("peek"))
                              << std::endl;
                }
        table::printCases(watchdog, namedCases);
    } catch (const std::exception& e) {
        std::cerr << "peek_table: " << e.what() << std::endl;
        return 1;
    }
    if (failedChecks) {
        std::cerr << "peek_table: " << failedChecks << " cases read other bytes after a peek (see their lines)"
                  << std::endl;
        return 1;
    }
    return 0;
}
