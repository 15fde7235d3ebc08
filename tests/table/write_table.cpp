// Prints when a write completes: a blocking WriteFile, an overlapped
// WriteFile and a stream handle's write, of less than the pipe's buffer,
// of as much, and of more (the server end created with 128-byte, 4 KiB and
// 64 KiB buffers), while the other end reads it in parts; a write that
// waits and is cancelled, or whose reader closes, before or after part of
// it was read; and what of it the reader then finds.
//
// Events on several threads are printed in the order they happened: the
// reader names each read before it makes it ("reading-300"), and the
// writer's return ("write-returned") comes between two of them; the pauses
// between the reads only make that order the one likely, they are never a
// result. The reads' own results follow the events, as ERROR/BYTES (0 for
// success, "?" for a count left untouched).
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#if defined(_WIN32)
#include "overlapped.hpp"  // OVERLAPPED with events, which the layer does not take
#endif
#include "pipe_support.hpp"
#include "table_support.hpp"

namespace {

using table::Ends;
using table::Events;
using table::Instance;
using table::joined;
using table::OnThread;
using table::pause;

constexpr int settle = 200;

// The pipe's buffers: `out` for what the server end writes, `in` for what
// it reads.
Instance buffers(DWORD out, DWORD in, DWORD pipeMode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT)
{
    Instance instance;
    instance.pipeMode = pipeMode;
    instance.outSize = out;
    instance.inSize = in;
    return instance;
}

// The reads of a case's reader, each named in the events before it is
// made, with a pause after each so that a write it lets go returns before
// the next; stops once `total` bytes are read, or after an error other
// than more-data. The results, in order.
std::vector<std::string> readInParts(HANDLE reader, const std::vector<DWORD>& sizes, Events& events,
                                     DWORD total = 0xFFFFFFFF)
{
    std::vector<std::string> results;
    std::vector<char> buffer(200000);
    DWORD read = 0;
    for (DWORD size : sizes) {
        if (read >= total)
            break;
        events.add("reading-" + std::to_string(size));
        DWORD bytes = table::untouched;
        SetLastError(ERROR_SUCCESS);
        const BOOL ok = ReadFile(reader, buffer.data(), size, &bytes, nullptr);
        const DWORD error = GetLastError();
        results.push_back(table::countResult(ok, bytes));
        pause(settle);
        if (!ok && error != ERROR_MORE_DATA)
            break;
        read += bytes;
    }
    return results;
}

// ---- Blocking WriteFile

struct BlockingCase {
    const char* name;
    DWORD out;                  // the server end's out buffer
    DWORD in;                   // and its in buffer
    bool serverWrites;          // else the client end writes
    bool messageMode;           // the reader reads in message mode, else byte mode
    std::vector<DWORD> writes;  // the writer's messages, one WriteFile each
    std::vector<DWORD> reads;   // the reader's reads
};

const BlockingCase blockingCases[] = {
    {"blocking-100-into-128", 128, 128, true, false, {100}, {300}},
    {"blocking-128-into-128", 128, 128, true, false, {128}, {300}},
    {"blocking-129-into-128-reads-1", 128, 128, true, false, {129}, {1, 300}},
    {"blocking-1000-into-128-reads-300", 128, 128, true, false, {1000}, {300, 300, 300, 300}},
    {"blocking-1000-into-128-message-mode", 128, 128, true, true, {1000}, {300, 300, 300, 300}},
    {"blocking-10000-into-4096-reads-3000", 4096, 4096, true, false, {10000}, {3000, 3000, 3000, 3000}},
    {"blocking-100000-into-65536-reads-30000", 65536, 65536, true, false, {100000}, {30000, 30000, 30000, 30000}},
    {"blocking-two-100-into-128-reads-50", 128, 128, true, false, {100, 100}, {50, 50, 50, 50}},
    {"blocking-client-1000-into-in-4096-out-128", 128, 4096, false, false, {1000}, {300, 300, 300, 300}},
    {"blocking-server-1000-into-out-4096-in-128", 4096, 128, true, false, {1000}, {300, 300, 300, 300}},
    {"blocking-10-into-0", 0, 0, true, false, {10}, {5, 5}},
    {"blocking-empty-into-0", 0, 0, true, false, {0, 10}, {5, 5}},
};

// The writer writes its messages on a thread, each write's return an
// event; the reader reads after a pause.
std::string runBlockingCase(const BlockingCase& c, const std::string& name)
{
    Ends ends(name, buffers(c.out, c.in));
    HANDLE writer = c.serverWrites ? ends.server : ends.client;
    HANDLE reader = c.serverWrites ? ends.client : ends.server;
    if (c.messageMode || !c.serverWrites)
        table::setMode(reader, c.messageMode ? PIPE_READMODE_MESSAGE : PIPE_READMODE_BYTE);
    auto events = std::make_shared<Events>();
    OnThread writing([writer, events, writes = c.writes] {
        const std::vector<char> data(200000, 'w');
        std::vector<std::string> results;
        for (DWORD size : writes) {
            results.push_back(table::writeFile(writer, data.data(), size));
            events->add("write-returned");
        }
        return joined(results);
    });
    pause(settle);
    const std::vector<std::string> reads = readInParts(reader, c.reads, *events);
    const std::string written = writing.result(2000);
    return events->text() + ", writes " + written + ", reads " + joined(reads);
}

// A blocking write that waits when its reader closes, after reading part
// of it or none.
std::string blockingReaderCloses(const std::string& name, DWORD readFirst)
{
    Ends ends(name, buffers(128, 128, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT));
    HANDLE server = ends.server;
    auto events = std::make_shared<Events>();
    OnThread writing([server, events] {
        const std::vector<char> data(1000, 'w');
        const std::string result = table::writeFile(server, data.data(), 1000);
        events->add("write-returned");
        return result;
    });
    pause(settle);
    std::vector<std::string> reads;
    if (readFirst)
        reads = readInParts(ends.client, {readFirst}, *events);
    events->add("closing-reader");
    ends.closeClient();
    const std::string written = writing.result(2000);
    return events->text() + ", write " + written + (reads.empty() ? "" : ", reads " + joined(reads));
}

#if defined(_WIN32)
// ---- Overlapped WriteFile

enum class Then { readAll, cancelAfterPart, cancelAtOnce, readerClosesAfterPart, readerClosesAtOnce };

// An overlapped WriteFile of `size` bytes from the server end (128-byte
// buffers) with an event; the client reads in parts of 300, or the write
// is cancelled (CancelIo) or its reader closes. Printed: the call and its
// event, the events in order, the result, and what the client then finds
// waiting.
std::string overlappedWrite(const std::string& name, DWORD size, Then then)
{
    Instance instance = buffers(128, 128, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT);
    instance.openMode |= FILE_FLAG_OVERLAPPED;
    Ends ends(name, instance);
    const std::vector<char> data(size, 'w');
    table::Overlapped o;
    DWORD bytes = table::untouched;
    SetLastError(ERROR_SUCCESS);
    const BOOL ok = WriteFile(ends.server, data.data(), size, &bytes, o.get());
    const std::string call = table::countResult(ok, bytes);
    std::string text = "write " + call + " event " + o.event();
    Events events;
    std::vector<std::string> reads;
    std::string cancelled;
    HANDLE server = ends.server;
    pause(settle);
    OnThread completion([&o, &events] {
        if (!o.signalledWithin(5000))
            return std::string("unset");
        events.add("write-completed");
        return std::string("set");
    });
    switch (then) {
    case Then::readAll: reads = readInParts(ends.client, {300, 300, 300, 300}, events, size); break;
    case Then::cancelAfterPart: reads = readInParts(ends.client, {300}, events); [[fallthrough]];
    case Then::cancelAtOnce:
        events.add("cancelling");
        cancelled = table::callResult(CancelIo(server));
        break;
    case Then::readerClosesAfterPart: reads = readInParts(ends.client, {300}, events); [[fallthrough]];
    case Then::readerClosesAtOnce:
        events.add("closing-reader");
        ends.closeClient();
        break;
    }
    const std::string event = completion.result();
    text += ", " + events.text() + ", event " + event + " result " + o.result(server, false);
    if (!cancelled.empty())
        text += ", cancel " + cancelled;
    if (!reads.empty())
        text += ", reads " + joined(reads);
    if (ends.client != INVALID_HANDLE_VALUE) {
        DWORD avail = table::untouched;
        PeekNamedPipe(ends.client, nullptr, 0, nullptr, &avail, nullptr);
        text += ", then avail=" + std::to_string(avail);
    }
    return text;
}

#endif

// ---- The stream handle's write

enum class StreamThen { readAll, cancelAfterPart, cancelAtOnce, readerClosesAfterPart };

// The server end (128-byte buffers) in a stream handle whose io_context
// runs on a thread; one async_write_some of `size` bytes, whose handler's
// run is an event; the client reads in parts of 300, or the write is
// cancelled (cancel(), posted to the io_context), or the client closes.
std::string streamWrite(const std::string& name, DWORD size, StreamThen then)
{
    Instance instance = buffers(128, 128, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT);
    instance.openMode |= FILE_FLAG_OVERLAPPED;
    HANDLE client = INVALID_HANDLE_VALUE;
    boost::asio::io_context io;
    platform::stream_handle stream(io);
    stream.assign(table::createInstanceOrThrow(name, instance));
    client = table::openClientEndOrThrow(name);
    const std::vector<char> data(size, 'w');
    Events events;
    std::string handled = "never";
    stream.async_write_some(boost::asio::buffer(data), [&](const boost::system::error_code& error, std::size_t bytes) {
        handled = support::describe(error, bytes);
        events.add("handler");
    });
    std::thread running([&io] { io.run(); });
    pause(settle);
    std::vector<std::string> reads;
    switch (then) {
    case StreamThen::readAll: reads = readInParts(client, {300, 300, 300, 300}, events, size); break;
    case StreamThen::cancelAfterPart: reads = readInParts(client, {300}, events); [[fallthrough]];
    case StreamThen::cancelAtOnce:
        events.add("cancelling");
        boost::asio::post(io, [&stream] { stream.cancel(); });
        break;
    case StreamThen::readerClosesAfterPart:
        reads = readInParts(client, {300}, events);
        events.add("closing-reader");
        CloseHandle(client);
        client = INVALID_HANDLE_VALUE;
        break;
    }
    running.join();
    std::string text = events.text() + ", handler " + handled;
    if (!reads.empty())
        text += ", reads " + joined(reads);
    if (client != INVALID_HANDLE_VALUE) {
        DWORD avail = table::untouched;
        PeekNamedPipe(client, nullptr, 0, nullptr, &avail, nullptr);
        text += ", then avail=" + std::to_string(avail);
        CloseHandle(client);
    }
    return text;
}

// Asio's composed write of 1000 bytes, which completes once the client
// has read enough.
std::string composedWrite(const std::string& name)
{
    Instance instance = buffers(128, 128, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT);
    instance.openMode |= FILE_FLAG_OVERLAPPED;
    boost::asio::io_context io;
    platform::stream_handle stream(io);
    stream.assign(table::createInstanceOrThrow(name, instance));
    HANDLE client = table::openClientEndOrThrow(name);
    const std::vector<char> data(1000, 'w');
    Events events;
    std::string handled = "never";
    boost::asio::async_write(stream, boost::asio::buffer(data),
                             [&](const boost::system::error_code& error, std::size_t bytes) {
                                 handled = support::describe(error, bytes);
                                 events.add("handler");
                             });
    std::thread running([&io] { io.run(); });
    pause(settle);
    const std::vector<std::string> reads = readInParts(client, {300, 300, 300, 300}, events);
    running.join();
    CloseHandle(client);
    return events.text() + ", handler " + handled + ", reads " + joined(reads);
}

const table::Case namedCases[] = {
    {"blocking-1000-reader-closes-unread", [](const std::string& name) { return blockingReaderCloses(name, 0); }},
    {"blocking-1000-reader-closes-after-300", [](const std::string& name) { return blockingReaderCloses(name, 300); }},
#if defined(_WIN32)
    {"overlapped-100-into-128", [](const std::string& name) { return overlappedWrite(name, 100, Then::readAll); }},
    {"overlapped-1000-into-128", [](const std::string& name) { return overlappedWrite(name, 1000, Then::readAll); }},
    {"overlapped-1000-cancelled-unread",
     [](const std::string& name) { return overlappedWrite(name, 1000, Then::cancelAtOnce); }},
    {"overlapped-1000-cancelled-after-300",
     [](const std::string& name) { return overlappedWrite(name, 1000, Then::cancelAfterPart); }},
    {"overlapped-1000-reader-closes-unread",
     [](const std::string& name) { return overlappedWrite(name, 1000, Then::readerClosesAtOnce); }},
    {"overlapped-1000-reader-closes-after-300",
     [](const std::string& name) { return overlappedWrite(name, 1000, Then::readerClosesAfterPart); }},
#endif
    {"stream-100-into-128", [](const std::string& name) { return streamWrite(name, 100, StreamThen::readAll); }},
    {"stream-1000-into-128", [](const std::string& name) { return streamWrite(name, 1000, StreamThen::readAll); }},
    {"stream-1000-cancelled-unread",
     [](const std::string& name) { return streamWrite(name, 1000, StreamThen::cancelAtOnce); }},
    {"stream-1000-cancelled-after-300",
     [](const std::string& name) { return streamWrite(name, 1000, StreamThen::cancelAfterPart); }},
    {"stream-1000-reader-closes-after-300",
     [](const std::string& name) { return streamWrite(name, 1000, StreamThen::readerClosesAfterPart); }},
    {"stream-async-write-1000-into-128", composedWrite},
};

}  // namespace

int main()
{
    try {
        table::Watchdog watchdog("write_table", 20);
        for (const BlockingCase& c : blockingCases) {
            watchdog.enter(c.name);
            std::cout << c.name << ": " << runBlockingCase(c, support::uniqueName(c.name)) << std::endl;
        }
        table::printCases(watchdog, namedCases);
    } catch (const std::exception& e) {
        std::cerr << "write_table: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
