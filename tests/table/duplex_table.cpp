// Prints what both directions of a pipe give: the server end writing and the
// client end reading, synchronously with ReadFile or through a stream handle
// on an io_context of its own; the client's read mode and what
// GetNamedPipeHandleStateA and SetNamedPipeHandleState say of each end;
// reads and writes after the other end closes, before a client opens, on
// bad handles and buffers; and the stream handle as an Asio I/O object:
// cancelling a read or a write, reading and writing at once, moving a handle
// with a read pending, and the handler's allocator. The same source runs on the platform's own pipes and on the
// Linux layer, so the two tables can be compared line by line.
//
// Both ends are made with the program's flags, sizes and security
// attributes (pipe_support), unless a case says otherwise. A result reads
// ERROR/BYTES as in the completion table (0 for success, otherwise the
// Win32 error value); a call that returns no count reads "ok" or its error.
//
// The WriteFile cases of the error table (bad handles, an end whose peer
// closed, a server end with no client) are not repeated here.
//
// Besides printing, it checks what holds on any platform: the bytes a
// client reads are the bytes the server wrote, in order. A line that fails
// says so, and the program then exits with status 1, as it does when a pipe
// cannot be made, which it says on standard error.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "pipe_support.hpp"
#include "table_support.hpp"

namespace {

using support::Bytes;
using support::describe;
using support::Io;

using table::callResult;
using table::closeIfValid;
using table::countResult;
using table::handleResult;
using table::joined;
using table::onBadHandles;
using table::readFile;
using table::setMode;
using table::stateOf;
using table::untouched;
using table::writeFile;

// ---- The server end writes, the client end reads

// How the server end writes its messages.
enum class Writer {
    writeFile,       // WriteFile on a synchronous server end
    asioWrite,       // boost::asio::write on the server end's stream handle
    asyncWriteSome,  // one async_write_some a message on the stream handle
};

// How the client end reads.
enum class Client {
    readFile,  // ReadFile on a client end opened as the program opens it
    stream,    // async_read_some on an overlapped client end's stream handle
};

// A step of the client's: a read of `size` bytes, a read into no buffer, or
// a change of its read mode.
struct Step {
    enum Kind { read, readNull, messageMode, byteMode } kind;
    DWORD size = 0;
};

Step reads(DWORD size)
{
    return {Step::read, size};
}
const Step readNull{Step::readNull, 10};
const Step toMessage{Step::messageMode};
const Step toByte{Step::byteMode};

struct DuplexCase {
    const char* name;
    Client client;
    Writer writer;
    std::vector<std::size_t> messages;  // sizes, in the order written
    std::vector<Step> steps;            // the client's, while the server end is open
    // The pipe's buffers. Messages that fit are all written before the
    // client's first step; others are written while the client reads.
    std::size_t pipeBuffer = serverEnd::bufferSize;
};

// Whether a read's result, as countResult or describe say it, lets the
// reading go on: success or more-data.
bool goesOn(const std::string& result)
{
    return result.compare(0, 2, "0/") == 0 || result.compare(0, 4, "234/") == 0;
}

// The client's reads after the server end closed, until an error other than
// more-data.
constexpr DWORD afterCloseRead = 128;
constexpr int afterCloseReads = 4;

const DuplexCase duplexCases[] = {
    // A client end reads in byte mode until it asks for message mode.
    {"readfile-byte-mode-257-bytes-128-reads",
     Client::readFile,
     Writer::writeFile,
     {257},
     {reads(128), reads(128), reads(128)}},
    {"readfile-byte-mode-10-and-200-one-256-read", Client::readFile, Writer::writeFile, {10, 200}, {reads(256)}, 4096},
    {"readfile-byte-mode-10-and-200-128-reads",
     Client::readFile,
     Writer::writeFile,
     {10, 200},
     {reads(128), reads(128)},
     4096},
    {"readfile-message-mode-257-bytes-128-reads",
     Client::readFile,
     Writer::writeFile,
     {257},
     {toMessage, reads(128), reads(128), reads(128)}},
    {"readfile-message-mode-10-and-200-256-reads",
     Client::readFile,
     Writer::writeFile,
     {10, 200},
     {toMessage, reads(256), reads(256)},
     4096},
    {"readfile-message-mode-10-and-200-128-reads",
     Client::readFile,
     Writer::writeFile,
     {10, 200},
     {toMessage, reads(128), reads(128), reads(128)},
     4096},
    {"readfile-message-then-byte-mode-10-and-200-256-read",
     Client::readFile,
     Writer::writeFile,
     {10, 200},
     {toMessage, toByte, reads(256)},
     4096},
    // The mode changed in the middle of a message.
    {"readfile-5-bytes-in-byte-mode-then-message-mode",
     Client::readFile,
     Writer::writeFile,
     {10, 200},
     {reads(5), toMessage, reads(128), reads(128)},
     4096},
    {"readfile-5-bytes-in-message-mode-then-byte-mode",
     Client::readFile,
     Writer::writeFile,
     {10, 200},
     {toMessage, reads(5), toByte, reads(256)},
     4096},
    // Empty messages and reads of no bytes.
    {"readfile-byte-mode-empty-message-then-10", Client::readFile, Writer::writeFile, {0, 10}, {reads(128)}, 4096},
    {"readfile-byte-mode-empty-message-alone", Client::readFile, Writer::writeFile, {0}, {reads(128)}, 4096},
    {"stream-byte-mode-empty-message-alone", Client::stream, Writer::writeFile, {0}, {reads(128)}, 4096},
    // Asio writes nothing for an empty buffer, so no empty message is sent.
    {"readfile-async-write-some-empty-then-10",
     Client::readFile,
     Writer::asyncWriteSome,
     {0, 10},
     {toMessage, reads(128)},
     4096},
    {"readfile-message-mode-empty-message-then-10",
     Client::readFile,
     Writer::writeFile,
     {0, 10},
     {toMessage, reads(128), reads(128)},
     4096},
    {"readfile-byte-mode-0-byte-read-10-waiting", Client::readFile, Writer::writeFile, {10}, {reads(0), reads(128)}},
    {"readfile-message-mode-0-byte-read-10-waiting",
     Client::readFile,
     Writer::writeFile,
     {10},
     {toMessage, reads(0), reads(128)}},
    {"readfile-null-buffer-10-waiting", Client::readFile, Writer::writeFile, {10}, {readNull, reads(128)}},
    // An overlapped client end in a stream handle on an io_context of its
    // own, the server end's stream handle writing.
    {"stream-byte-mode-257-bytes-128-reads",
     Client::stream,
     Writer::asioWrite,
     {257},
     {reads(128), reads(128), reads(128)}},
    {"stream-byte-mode-10-and-200-one-256-read", Client::stream, Writer::asioWrite, {10, 200}, {reads(256)}, 4096},
    {"stream-message-mode-257-bytes-128-reads",
     Client::stream,
     Writer::asioWrite,
     {257},
     {toMessage, reads(128), reads(128), reads(128)}},
    {"stream-message-mode-10-and-200-256-reads",
     Client::stream,
     Writer::asioWrite,
     {10, 200},
     {toMessage, reads(256), reads(256)},
     4096},
    {"stream-async-write-some-10-and-257",
     Client::stream,
     Writer::asyncWriteSome,
     {10, 257},
     {toMessage, reads(256), reads(256), reads(256)}},
    {"readfile-async-write-some-10-and-257",
     Client::readFile,
     Writer::asyncWriteSome,
     {10, 257},
     {toMessage, reads(256), reads(256), reads(256)}},
    // A message of eight times the pipe's buffer: the write completes once
    // the client has read it all.
    {"stream-asio-write-1024-bytes-128-reads",
     Client::stream,
     Writer::asioWrite,
     {1024},
     {toMessage, reads(128), reads(128), reads(128), reads(128), reads(128), reads(128), reads(128), reads(128)}},
    {"readfile-asio-write-1024-bytes-byte-mode-300-reads",
     Client::readFile,
     Writer::asioWrite,
     {1024},
     {reads(300), reads(300), reads(300), reads(300)}},
};

std::size_t total(const std::vector<std::size_t>& sizes)
{
    std::size_t sum = 0;
    for (std::size_t size : sizes)
        sum += size;
    return sum;
}

// The server end of a duplex case, synchronous for WriteFile, otherwise in a
// stream handle on an io_context that only the writing thread runs.
class ServerEnd {
public:
    ServerEnd(const DuplexCase& c, const std::string& name) : writer_(c.writer), stream_(io_)
    {
        if (writer_ == Writer::writeFile)
            handle_ = support::createServerOrThrow(name, Io::synchronous, c.pipeBuffer);
        else
            support::serve(stream_, name, c.pipeBuffer);
    }
    ~ServerEnd() { close(); }

    // Writes each message as one, and says how each write ended.
    std::vector<std::string> write(const std::vector<Bytes>& messages)
    {
        std::vector<std::string> results;
        for (const Bytes& message : messages) {
            if (writer_ == Writer::writeFile) {
                results.push_back(writeFile(handle_, message.data(), static_cast<DWORD>(message.size())));
            } else if (writer_ == Writer::asioWrite) {
                boost::system::error_code error;
                std::size_t bytes = boost::asio::write(stream_, boost::asio::buffer(message), error);
                results.push_back(describe(error, bytes));
            } else {
                std::string result = "never";
                stream_.async_write_some(boost::asio::buffer(message),
                                         [&result](const boost::system::error_code& error, std::size_t bytes) {
                                             result = describe(error, bytes);
                                         });
                io_.restart();
                io_.run();
                results.push_back(result);
            }
        }
        return results;
    }

    void close()
    {
        if (writer_ == Writer::writeFile) {
            closeIfValid(handle_);
            handle_ = INVALID_HANDLE_VALUE;
        } else {
            boost::system::error_code ignored;
            stream_.close(ignored);
        }
    }

private:
    Writer writer_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    boost::asio::io_context io_;
    platform::stream_handle stream_;
};

// The client end of a duplex case, which reads into its buffer and keeps
// every byte its reads gave.
class ClientEnd {
public:
    ClientEnd(const DuplexCase& c, const std::string& name) : kind_(c.client), stream_(io_), buffer_(4096)
    {
        if (kind_ == Client::readFile) {
            handle_ = support::openClientOrThrow(name, Io::synchronous);
            return;
        }
        HANDLE client = support::openClientOrThrow(name, Io::overlapped);
        boost::system::error_code error;
        stream_.assign(client, error);
        if (error) {
            CloseHandle(client);
            throw support::PipeFailure("registering the client end of", name, error);
        }
    }
    ~ClientEnd()
    {
        if (kind_ == Client::readFile)
            closeIfValid(handle_);
    }

    HANDLE handle() { return kind_ == Client::readFile ? handle_ : stream_.native_handle(); }

    // A read of size bytes: ERROR/BYTES.
    std::string read(DWORD size)
    {
        if (kind_ == Client::readFile) {
            DWORD bytes = untouched;
            SetLastError(ERROR_SUCCESS);
            BOOL ok = ReadFile(handle_, buffer_.data(), size, &bytes, nullptr);
            const std::string result = countResult(ok, bytes);
            if (bytes != untouched)
                keep(bytes);
            return result;
        }
        std::string result = "never";
        stream_.async_read_some(boost::asio::buffer(buffer_.data(), size),
                                [this, &result](const boost::system::error_code& error, std::size_t bytes) {
                                    result = describe(error, bytes);
                                    keep(bytes);
                                });
        io_.restart();
        io_.run();
        return result;
    }

    std::string readNull(DWORD size) { return "null:" + readFile(handle(), nullptr, size); }

    const Bytes& received() const { return received_; }

private:
    void keep(std::size_t bytes)
    {
        received_.insert(received_.end(), buffer_.begin(), buffer_.begin() + std::min(bytes, buffer_.size()));
    }

    Client kind_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    boost::asio::io_context io_;
    platform::stream_handle stream_;
    Bytes buffer_;
    Bytes received_;
};

// Printed: the client's steps, its reads after the server end closed, and
// how each of the server's writes ended.
bool runDuplexCase(const DuplexCase& c, const std::string& name)
{
    ServerEnd server(c, name);
    ClientEnd client(c, name);

    std::vector<Bytes> messages;
    Bytes sent;
    for (std::size_t m = 0; m < c.messages.size(); ++m) {
        messages.push_back(support::messageBytes(m, c.messages[m]));
        sent.insert(sent.end(), messages.back().begin(), messages.back().end());
    }
    std::vector<std::string> written;
    std::thread writer([&] { written = server.write(messages); });
    if (total(c.messages) <= c.pipeBuffer)
        writer.join();

    std::vector<std::string> steps;
    for (const Step& step : c.steps) {
        switch (step.kind) {
        case Step::read: steps.push_back(client.read(step.size)); break;
        case Step::readNull: steps.push_back(client.readNull(step.size)); break;
        case Step::messageMode:
            steps.push_back("message-mode:" + setMode(client.handle(), PIPE_READMODE_MESSAGE));
            break;
        case Step::byteMode: steps.push_back("byte-mode:" + setMode(client.handle(), PIPE_READMODE_BYTE)); break;
        }
    }
    if (writer.joinable())
        writer.join();

    server.close();
    std::vector<std::string> afterClose;
    for (int i = 0; i < afterCloseReads; ++i) {
        afterClose.push_back(client.read(afterCloseRead));
        if (!goesOn(afterClose.back()))
            break;
    }

    const bool intact = client.received() == sent;
    std::cout << c.name << ": " << joined(steps) << " | closed: " << joined(afterClose)
              << " | written: " << joined(written) << (intact ? "" : " fail: bytes-differ") << std::endl;
    return intact;
}

// ---- Single calls on the ends of a pipe

// Both ends of a pipe, synchronous, made as the program makes them (or the
// server end alone), closed when it goes unless a case closed them first.
struct Ends {
    explicit Ends(const std::string& name, bool withClient = true)
        : server(support::createServerOrThrow(name, Io::synchronous)),
          client(withClient ? support::openClientOrThrow(name) : INVALID_HANDLE_VALUE)
    {
    }
    ~Ends()
    {
        closeIfValid(server);
        closeIfValid(client);
    }
    void closeServer()
    {
        CloseHandle(server);
        server = INVALID_HANDLE_VALUE;
    }
    void closeClient()
    {
        CloseHandle(client);
        client = INVALID_HANDLE_VALUE;
    }

    HANDLE server;
    HANDLE client;
};

std::string states(Ends& ends)
{
    const std::string server = stateOf(ends.server);
    return "server " + server + ", client " + stateOf(ends.client);
}

// A synchronous server end made with the given pipe mode (type, read mode,
// waiting), and otherwise as the program makes it.
HANDLE createTyped(const std::string& name, DWORD pipeMode)
{
    platform::UserOnlySecurity security;
    SetLastError(ERROR_SUCCESS);
    return CreateNamedPipeA(name.c_str(), serverEnd::openMode & ~DWORD{FILE_FLAG_OVERLAPPED}, pipeMode,
                            serverEnd::maxInstances, serverEnd::bufferSize, serverEnd::bufferSize,
                            serverEnd::defaultTimeOut, security.attributes());
}

const char tenBytes[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};

// The server end's stream handle writing with write_some and then with
// async_write_some, to a client that opened and closed, or before any
// client opened.
std::string streamWrites(const std::string& name, bool clientCame)
{
    boost::asio::io_context io;
    platform::stream_handle stream(io);
    support::serve(stream, name);
    if (clientCame)
        CloseHandle(support::openClientOrThrow(name));
    boost::system::error_code error;
    std::size_t bytes = stream.write_some(boost::asio::buffer(tenBytes), error);
    std::string text = "write_some:" + describe(error, bytes);
    std::string result = "never";
    stream.async_write_some(boost::asio::buffer(tenBytes),
                            [&result](const boost::system::error_code& error, std::size_t bytes) {
                                result = describe(error, bytes);
                            });
    io.run();
    return text + " async_write_some:" + result;
}

// The client end writes no bytes from data and closes; the server end then
// reads twice.
std::string writeNothing(const std::string& name, const void* data)
{
    Ends ends(name);
    std::string text = "write " + writeFile(ends.client, data, 0);
    ends.closeClient();
    char buffer[128];
    text += ", read " + readFile(ends.server, buffer, sizeof buffer);
    text += ' ';
    return text + readFile(ends.server, buffer, sizeof buffer);
}

// ReadFile on one end once the other has closed.
std::string readAfterPeerCloses(const std::string& name, bool serverReads)
{
    Ends ends(name);
    if (serverReads)
        ends.closeClient();
    else
        ends.closeServer();
    char buffer[128];
    return readFile(serverReads ? ends.server : ends.client, buffer, sizeof buffer);
}

struct CallCase {
    const char* name;
    std::function<std::string(const std::string& name)> run;
};

const CallCase callCases[] = {
    // What GetNamedPipeHandleStateA says of each end.
    {"state-default",
     [](const std::string& name) {
         Ends ends(name);
         return states(ends);
     }},
    {"state-client-message-mode",
     [](const std::string& name) {
         Ends ends(name);
         const std::string set = setMode(ends.client, PIPE_READMODE_MESSAGE);
         return "set " + set + ", " + states(ends);
     }},
    {"state-server-byte-mode",
     [](const std::string& name) {
         Ends ends(name);
         const std::string set = setMode(ends.server, PIPE_READMODE_BYTE);
         return "set " + set + ", " + states(ends);
     }},
    {"state-no-client",
     [](const std::string& name) {
         Ends ends(name, false);
         return "server " + stateOf(ends.server);
     }},
    {"state-client-after-server-closes",
     [](const std::string& name) {
         Ends ends(name);
         ends.closeServer();
         return "client " + stateOf(ends.client);
     }},
    {"state-server-after-client-closes",
     [](const std::string& name) {
         Ends ends(name);
         ends.closeClient();
         return "server " + stateOf(ends.server);
     }},
    // Windows documents the collection count and time-out as to be null for
    // a server end and for a pipe within one machine; Wine takes them.
    {"state-collection-count-and-timeout",
     [](const std::string& name) {
         Ends ends(name);
         std::string text;
         for (HANDLE end : {ends.server, ends.client}) {
             DWORD count = untouched;
             DWORD timeout = untouched;
             SetLastError(ERROR_SUCCESS);
             BOOL ok = GetNamedPipeHandleStateA(end, nullptr, nullptr, &count, &timeout, nullptr, 0);
             text += (text.empty() ? "server " : ", client ") + callResult(ok);
         }
         return text;
     }},
    // Windows documents the user name as for a server end only (the user of
    // the client it impersonates); Wine gives its own user on either end.
    {"state-user-name",
     [](const std::string& name) {
         Ends ends(name);
         std::string text;
         for (HANDLE end : {ends.server, ends.client}) {
             char user[256] = "\x01";
             SetLastError(ERROR_SUCCESS);
             BOOL ok = GetNamedPipeHandleStateA(end, nullptr, nullptr, nullptr, nullptr, user, sizeof user);
             text += (text.empty() ? "server " : ", client ") + callResult(ok);
             if (ok)
                 text += user[0] == '\0' ? " empty" : user[0] == '\x01' ? " untouched" : " named";
         }
         return text;
     }},
    {"state-all-null",
     [](const std::string& name) {
         Ends ends(name);
         SetLastError(ERROR_SUCCESS);
         return callResult(GetNamedPipeHandleStateA(ends.client, nullptr, nullptr, nullptr, nullptr, nullptr, 0));
     }},
    {"state-bad-handles",
     [](const std::string& name) { return onBadHandles(name, [](HANDLE h) { return stateOf(h); }); }},
    // SetNamedPipeHandleState's arguments.
    {"set-message-mode-on-byte-pipe",
     [](const std::string& name) {
         HANDLE server =
             createTyped(name, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS);
         if (server == INVALID_HANDLE_VALUE)
             return "create " + std::to_string(GetLastError());
         HANDLE client = support::openClientOrThrow(name);
         std::string text = "server " + setMode(server, PIPE_READMODE_MESSAGE);
         text += ", client " + setMode(client, PIPE_READMODE_MESSAGE);
         text += ", client byte " + setMode(client, PIPE_READMODE_BYTE);
         text += ", client " + stateOf(client);
         CloseHandle(client);
         CloseHandle(server);
         return text;
     }},
    {"set-unknown-mode-bits",
     [](const std::string& name) {
         Ends ends(name);
         std::string text = setMode(ends.client, 0x10);
         text += ", " + setMode(ends.client, PIPE_READMODE_MESSAGE | 0x100);
         return text + ", client " + stateOf(ends.client);
     }},
    {"set-all-null",
     [](const std::string& name) {
         Ends ends(name);
         SetLastError(ERROR_SUCCESS);
         return callResult(SetNamedPipeHandleState(ends.client, nullptr, nullptr, nullptr));
     }},
    // As for GetNamedPipeHandleStateA, Windows documents these as to be null
    // here; Wine takes them.
    {"set-collection-count-and-timeout",
     [](const std::string& name) {
         Ends ends(name);
         DWORD count = 4;
         DWORD timeout = 100;
         std::string text;
         for (HANDLE end : {ends.server, ends.client}) {
             SetLastError(ERROR_SUCCESS);
             BOOL ok = SetNamedPipeHandleState(end, nullptr, &count, &timeout);
             text += (text.empty() ? "server " : ", client ") + callResult(ok);
         }
         return text;
     }},
    // The second read finds nothing; it would wait for good unless the mode
    // was set.
    {"set-nowait-then-reads",
     [](const std::string& name) {
         Ends ends(name);
         const std::string set = setMode(ends.client, PIPE_READMODE_BYTE | PIPE_NOWAIT);
         std::string text = "set " + set + ", " + stateOf(ends.client);
         text += ", write " + writeFile(ends.server, tenBytes, sizeof tenBytes);
         char buffer[128];
         text += ", read " + readFile(ends.client, buffer, sizeof buffer);
         if (set == "ok")
             text += ", read " + readFile(ends.client, buffer, sizeof buffer);
         return text;
     }},
    {"set-client-after-server-closes",
     [](const std::string& name) {
         Ends ends(name);
         ends.closeServer();
         return setMode(ends.client, PIPE_READMODE_MESSAGE);
     }},
    {"set-bad-handles",
     [](const std::string& name) {
         return onBadHandles(name, [](HANDLE h) { return setMode(h, PIPE_READMODE_MESSAGE); });
     }},
    // ReadFile on an end whose peer closed or never came, and on bad
    // handles.
    {"read-client-after-server-closes", [](const std::string& name) { return readAfterPeerCloses(name, false); }},
    {"read-server-after-client-closes", [](const std::string& name) { return readAfterPeerCloses(name, true); }},
    {"read-server-no-client",
     [](const std::string& name) {
         Ends ends(name, false);
         char buffer[128];
         return readFile(ends.server, buffer, sizeof buffer);
     }},
    {"read-bad-handles",
     [](const std::string& name) {
         return onBadHandles(name, [](HANDLE h) {
             char buffer[128];
             return readFile(h, buffer, sizeof buffer);
         });
     }},
    {"stream-write-after-client-closes", [](const std::string& name) { return streamWrites(name, true); }},
    {"stream-write-no-client", [](const std::string& name) { return streamWrites(name, false); }},
    // WriteFile with no buffer, and writes of nothing: the reader's end is
    // closed after the write, so that its read ends.
    {"write-null-buffer",
     [](const std::string& name) {
         Ends ends(name);
         const std::string client = writeFile(ends.client, nullptr, 10);
         return "client " + client + ", server " + writeFile(ends.server, nullptr, 10);
     }},
    {"write-null-buffer-no-bytes", [](const std::string& name) { return writeNothing(name, nullptr); }},
    {"write-client-no-bytes", [](const std::string& name) { return writeNothing(name, tenBytes); }},
    // Bad names.
    {"create-null-name",
     [](const std::string&) {
         platform::UserOnlySecurity security;
         SetLastError(ERROR_SUCCESS);
         return handleResult(CreateNamedPipeA(nullptr, serverEnd::openMode, serverEnd::pipeMode,
                                              serverEnd::maxInstances, serverEnd::bufferSize, serverEnd::bufferSize,
                                              serverEnd::defaultTimeOut, security.attributes()));
     }},
    {"open-null-name",
     [](const std::string&) {
         SetLastError(ERROR_SUCCESS);
         return handleResult(CreateFileA(nullptr, clientEnd::desiredAccess, clientEnd::shareMode, nullptr,
                                         OPEN_EXISTING, clientEnd::flagsAndAttributes, nullptr));
     }},
    {"create-prefix-alone",
     [](const std::string&) {
         SetLastError(ERROR_SUCCESS);
         return handleResult(support::createServer("\\\\.\\pipe\\"));
     }},
    // The platform opens the pipes' root this way: what the handle does.
    // The platform opens the pipes' root this way: what the handle does.
    {"open-prefix-alone",
     [](const std::string&) {
         SetLastError(ERROR_SUCCESS);
         HANDLE root = support::openClient("\\\\.\\pipe\\");
         if (root == INVALID_HANDLE_VALUE)
             return handleResult(root);
         char buffer[128];
         std::string text = "handle, read " + readFile(root, buffer, sizeof buffer);
         text += ", write " + writeFile(root, tenBytes, sizeof tenBytes);
         text += ", state " + stateOf(root);
         text += ", set " + setMode(root, PIPE_READMODE_MESSAGE);
         CloseHandle(root);
         return text;
     }},
    // Wine cannot take a handle off its completion port, which Windows 8.1
    // and later can; Asio then fails with operation_not_supported.
    {"release-idle-stream",
     [](const std::string& name) {
         boost::asio::io_context io;
         platform::stream_handle stream(io);
         support::serve(stream, name);
         boost::system::error_code error;
         HANDLE released = stream.release(error);
         std::string text = "release:" + describe(error, 0) + " open:" + std::to_string(stream.is_open());
         if (released != INVALID_HANDLE_VALUE)
             text += " close-released:" + callResult(CloseHandle(released));
         return text;
     }},
    {"create-byte-type-message-read-mode",
     [](const std::string& name) {
         return handleResult(createTyped(name, PIPE_TYPE_BYTE | PIPE_READMODE_MESSAGE | PIPE_WAIT));
     }},
};

// ---- The stream handle as an Asio I/O object

// A server end in a stream handle with a read pending, and the client end
// that writes to it.
struct Served {
    Served(boost::asio::io_context& io, const std::string& name) : stream(io)
    {
        support::serve(stream, name);
        client = support::openClientOrThrow(name);
    }
    // The server end held by `handle` instead.
    template <typename Handle>
    Served(boost::asio::io_context& io, const std::string& name, Handle& handle) : stream(io)
    {
        handle.assign(support::createServerOrThrow(name));
        client = support::openClientOrThrow(name);
    }
    ~Served() { closeIfValid(client); }

    // Writes `size` bytes from the client, which fit the pipe at once.
    void write(std::size_t size)
    {
        const Bytes message = support::messageBytes(size, size);
        support::writeMessage(client, message);
    }

    platform::stream_handle stream;
    HANDLE client;
    Bytes buffer = Bytes(128);
};

// How a pending read is cancelled: through a cancellation slot with a type,
// or the stream's cancel().
enum class Cancelling { slot, streamCancel, cancelBeforeRead };

struct CancelCase {
    const char* name;
    Cancelling how;
    boost::asio::cancellation_type type = boost::asio::cancellation_type::none;
};

const CancelCase cancelCases[] = {
    {"cancel-slot-terminal", Cancelling::slot, boost::asio::cancellation_type::terminal},
    {"cancel-slot-partial", Cancelling::slot, boost::asio::cancellation_type::partial},
    {"cancel-slot-total", Cancelling::slot, boost::asio::cancellation_type::total},
    {"cancel-slot-none", Cancelling::slot, boost::asio::cancellation_type::none},
    {"cancel-stream-read-pending", Cancelling::streamCancel},
    {"cancel-stream-nothing-pending", Cancelling::cancelBeforeRead},
};

// A read is pending when it is cancelled; then the client writes 10 bytes.
// The first read takes them unless it ended; the next read, armed from its
// handler once the client has written 20 bytes more, takes what is left.
// Printed: the cancel()'s result, if any, and both reads.
void runCancelCase(const CancelCase& c, const std::string& name)
{
    boost::asio::io_context io;
    Served served(io, name);
    boost::asio::cancellation_signal signal;
    std::string cancelResult;
    std::string first = "never";
    std::string next = "never";

    auto readNext = [&] {
        served.write(20);
        served.stream.async_read_some(boost::asio::buffer(served.buffer),
                                      [&](const boost::system::error_code& error, std::size_t bytes) {
                                          next = describe(error, bytes);
                                      });
    };
    auto onFirst = [&](const boost::system::error_code& error, std::size_t bytes) {
        first = describe(error, bytes);
        readNext();
    };
    auto cancel = [&] {
        boost::system::error_code error;
        served.stream.cancel(error);
        cancelResult = "cancel:" + describe(error, 0) + ' ';
    };

    if (c.how == Cancelling::cancelBeforeRead)
        cancel();
    if (c.how == Cancelling::slot)
        served.stream.async_read_some(boost::asio::buffer(served.buffer),
                                      boost::asio::bind_cancellation_slot(signal.slot(), onFirst));
    else
        served.stream.async_read_some(boost::asio::buffer(served.buffer), onFirst);
    boost::asio::post(io, [&] {
        if (c.how == Cancelling::slot)
            signal.emit(c.type);
        else if (c.how == Cancelling::streamCancel)
            cancel();
    });
    boost::asio::post(io, [&] { served.write(10); });
    io.run();
    std::cout << c.name << ": " << cancelResult << "first:" << first << " next:" << next << std::endl;
}

const CancelCase writeCancelCases[] = {
    {"cancel-slot-terminal-write-pending", Cancelling::slot, boost::asio::cancellation_type::terminal},
    {"cancel-stream-write-pending", Cancelling::streamCancel},
};

// The server end writes a message eight times the pipe's buffer, which waits
// for a reader, and the write is cancelled while it waits. Then the server
// end writes 10 bytes more and closes; the client reads until the pipe is
// broken. Printed: the cancelled write's result and the client's reads, which
// show what of the cancelled message arrived.
void runWriteCancelCase(const CancelCase& c, const std::string& name)
{
    boost::asio::io_context io;
    Served served(io, name);
    boost::asio::cancellation_signal signal;
    const Bytes message = support::messageBytes(0, 8 * serverEnd::bufferSize);
    std::string cancelled = "never";
    auto onWrite = [&](const boost::system::error_code& error, std::size_t bytes) {
        cancelled = describe(error, bytes);
    };
    if (c.how == Cancelling::slot)
        served.stream.async_write_some(boost::asio::buffer(message),
                                       boost::asio::bind_cancellation_slot(signal.slot(), onWrite));
    else
        served.stream.async_write_some(boost::asio::buffer(message), onWrite);
    boost::asio::post(io, [&] {
        if (c.how == Cancelling::slot) {
            signal.emit(c.type);
        } else {
            boost::system::error_code ignored;
            served.stream.cancel(ignored);
        }
    });
    io.run();

    boost::system::error_code error;
    std::size_t bytes = boost::asio::write(served.stream, boost::asio::buffer(tenBytes), error);
    const std::string next = describe(error, bytes);
    served.stream.close(error);
    std::vector<std::string> reads;
    char buffer[2048];
    for (int i = 0; i < afterCloseReads; ++i) {
        reads.push_back(readFile(served.client, buffer, sizeof buffer));
        if (!goesOn(reads.back()))
            break;
    }
    std::cout << c.name << ": write:" << cancelled << " next-write:" << next << " client-reads: " << joined(reads)
              << std::endl;
}

// A read pending on the server end's stream handle while the same handle
// writes 10 bytes: from the write's handler the client reads them, then
// writes 20 bytes, which the pending read takes. Printed: the write, the
// client's read and the pending read, as they ended.
void runReadWhileWriting(const std::string& name)
{
    boost::asio::io_context io;
    Served served(io, name);
    std::string read = "never";
    std::string write = "never";
    std::string clientRead = "never";
    served.stream.async_read_some(boost::asio::buffer(served.buffer),
                                  [&](const boost::system::error_code& error, std::size_t bytes) {
                                      read = describe(error, bytes);
                                  });
    served.stream.async_write_some(boost::asio::buffer(tenBytes),
                                   [&](const boost::system::error_code& error, std::size_t bytes) {
                                       write = describe(error, bytes);
                                       char buffer[128];
                                       clientRead = readFile(served.client, buffer, sizeof buffer);
                                       served.write(20);
                                   });
    io.run();
    std::cout << "stream-read-pending-while-writing: write:" << write << " client-read:" << clientRead
              << " read:" << read << std::endl;
}

// How the stream handle with the pending read is moved.
enum class Moving {
    construct,            // into a new handle
    constructFromTyped,   // into a new handle, from one of the io_context's own executor type
    assignToClosed,       // onto a handle that holds nothing
    assignToOpenPending,  // onto a handle that holds another pipe, with a read pending
};

struct MoveCase {
    const char* name;
    Moving how;
};

const MoveCase moveCases[] = {
    {"move-construct-read-pending", Moving::construct},
    {"move-construct-from-io-context-executor-read-pending", Moving::constructFromTyped},
    {"move-assign-to-closed-read-pending", Moving::assignToClosed},
    {"move-assign-to-open-with-read-pending", Moving::assignToOpenPending},
};

// The first handle reads, and is moved while the read is pending; then the
// client writes 10 bytes, and once the read is over 20 more, which the
// handle moved to reads. Printed: each handler's result (the first handle's
// read, the read pending on the handle assigned to, the moved-to handle's
// read), and is_open of both handles after the move.
void runMoveCase(const MoveCase& c, const std::string& name)
{
    using TypedHandle = platform::stream_handle::rebind_executor<boost::asio::io_context::executor_type>::other;
    boost::asio::io_context io;
    TypedHandle typed(io);
    Served served = c.how == Moving::constructFromTyped ? Served(io, name, typed) : Served(io, name);
    std::string first = "never";
    std::string overwritten;
    std::string moved = "never";
    Bytes buffer(128);
    auto onFirst = [&](const boost::system::error_code& error, std::size_t bytes) { first = describe(error, bytes); };

    platform::stream_handle* from = &served.stream;
    if (c.how == Moving::constructFromTyped) {
        typed.async_read_some(boost::asio::buffer(buffer), onFirst);
    } else {
        served.stream.async_read_some(boost::asio::buffer(buffer), onFirst);
    }

    std::unique_ptr<platform::stream_handle> to;
    std::unique_ptr<Served> other;
    Bytes otherBuffer(128);
    switch (c.how) {
    case Moving::construct: to = std::make_unique<platform::stream_handle>(std::move(served.stream)); break;
    case Moving::constructFromTyped: to = std::make_unique<platform::stream_handle>(std::move(typed)); break;
    case Moving::assignToClosed:
        to = std::make_unique<platform::stream_handle>(io);
        *to = std::move(served.stream);
        break;
    case Moving::assignToOpenPending:
        other = std::make_unique<Served>(io, name + "-other");
        overwritten = "never";
        other->stream.async_read_some(boost::asio::buffer(otherBuffer),
                                      [&](const boost::system::error_code& error, std::size_t bytes) {
                                          overwritten = describe(error, bytes);
                                      });
        other->stream = std::move(served.stream);
        break;
    }
    platform::stream_handle& target = to ? *to : other->stream;
    const bool fromOpen = c.how == Moving::constructFromTyped ? typed.is_open() : from->is_open();
    const bool targetOpen = target.is_open();

    boost::asio::post(io, [&] { served.write(10); });
    io.run();
    served.write(20);
    target.async_read_some(boost::asio::buffer(buffer), [&](const boost::system::error_code& error, std::size_t bytes) {
        moved = describe(error, bytes);
    });
    io.restart();
    io.run();
    std::cout << c.name << ": first:" << first << (overwritten.empty() ? "" : " assigned-to's:" + overwritten)
              << " moved-to:" << moved << " moved-from-open:" << fromOpen << " moved-to-open:" << targetOpen
              << std::endl;
}

// ---- The handler's allocator

using support::CountingAllocator;
using support::Counts;

enum class Allocating { readThatWaits, readOfWaitingData, write };

struct AllocatorCase {
    const char* name;
    Allocating what;
};

const AllocatorCase allocatorCases[] = {
    {"allocator-read-that-waits", Allocating::readThatWaits},
    {"allocator-read-of-waiting-data", Allocating::readOfWaitingData},
    {"allocator-write", Allocating::write},
};

// Printed: the operation's result, whether it allocated through the
// handler's allocator, and whether it gave back all it took once done.
void runAllocatorCase(const AllocatorCase& c, const std::string& name)
{
    boost::asio::io_context io;
    Served served(io, name);
    Counts counts;
    std::string result = "never";
    auto handler = boost::asio::bind_allocator(CountingAllocator<void>(&counts),
                                               [&](const boost::system::error_code& error, std::size_t bytes) {
                                                   result = describe(error, bytes);
                                               });
    if (c.what == Allocating::write) {
        served.stream.async_write_some(boost::asio::buffer(tenBytes), handler);
    } else {
        if (c.what == Allocating::readOfWaitingData)
            served.write(10);
        served.stream.async_read_some(boost::asio::buffer(served.buffer), handler);
        if (c.what == Allocating::readThatWaits)
            boost::asio::post(io, [&] { served.write(10); });
    }
    io.run();
    std::cout << c.name << ": " << result << " allocator:" << (counts.allocations > 0 ? "used" : "unused")
              << (counts.allocations == counts.deallocations ? " all-freed" : " not-freed") << std::endl;
}

}  // namespace

int main()
{
    std::string wrong;
    try {
        for (const DuplexCase& c : duplexCases)
            if (!runDuplexCase(c, support::uniqueName(c.name)))
                wrong += std::string(" ") + c.name;
        for (const CallCase& c : callCases)
            std::cout << c.name << ": " << c.run(support::uniqueName(c.name)) << std::endl;
        for (const CancelCase& c : cancelCases)
            runCancelCase(c, support::uniqueName(c.name));
        for (const CancelCase& c : writeCancelCases)
            runWriteCancelCase(c, support::uniqueName(c.name));
        runReadWhileWriting(support::uniqueName("read-while-writing"));
        for (const MoveCase& c : moveCases)
            runMoveCase(c, support::uniqueName(c.name));
        for (const AllocatorCase& c : allocatorCases)
            runAllocatorCase(c, support::uniqueName(c.name));
    } catch (const std::exception& e) {
        std::cerr << "duplex_table: " << e.what() << std::endl;
        return 1;
    }
    if (!wrong.empty()) {
        std::cerr << "duplex_table: cases whose bytes went wrong (see their lines):" << wrong << std::endl;
        return 1;
    }
    return 0;
}
