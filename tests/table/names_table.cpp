// Prints which of Asio's error names the results of a pipe's stream handle
// compare equal to, as an Asio program tests them (ec ==
// boost::asio::error::operation_aborted), for the results a stream handle
// on either end of a pipe gives: reads and writes cancelled, after the
// other end closed, on an end without the access, on a closed stream
// handle, of an empty message and of one longer than the buffer, before a
// client came, and with the handle closed under them. For comparison, it
// also prints the names of the Win32 values that GetLastError gives after
// the blocking calls fail. The same source runs on the platform's own pipes
// and on the Linux layer, so the two tables can be compared line by line.
//
// A completion reads NAMES/BYTES: "success", or the names it equals joined
// by '+' (misc_errors for a code of Asio's own misc category), or, when it
// equals none, win32:VALUE for a Win32 error and CATEGORY:VALUE for another
// category's; so a row says the same on any platform that gives the same
// names. A blocking call's row gives GetLastError's value (or what the call
// gave when it succeeded), and a row after it, named with -names, the names
// that value equals in the platform's category of Win32 errors: the system
// category on Windows, where Asio's names are Win32 values, and the layer's
// own on Linux, where they are errno values and so none is equal.
//
// A case whose operation never completes prints "never" after ten seconds.
//
// The end under test is overlapped and in a stream handle; the other end is
// synchronous, made as the program makes its ends (pipe_support), and in
// the case's hands.
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/completion_condition.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>

#include "pipe_support.hpp"

namespace {

using boost::system::error_code;
using support::Bytes;
using support::Io;

// ---- Names

struct Name {
    const char* text;
    bool (*equals)(const error_code&);
};

#define ASIO_NAME(name)                                                                                                \
    {                                                                                                                  \
#name, [](const error_code& e) { return e == boost::asio::error::name; }                                       \
    }

const Name asioNames[] = {
    ASIO_NAME(operation_aborted), ASIO_NAME(broken_pipe),      ASIO_NAME(no_permission),
    ASIO_NAME(no_memory),         ASIO_NAME(bad_descriptor),   ASIO_NAME(eof),
    ASIO_NAME(access_denied),     ASIO_NAME(connection_reset), ASIO_NAME(not_connected),
    ASIO_NAME(invalid_argument),  ASIO_NAME(would_block),      ASIO_NAME(try_again),
    ASIO_NAME(shut_down),         ASIO_NAME(message_size),
};

#undef ASIO_NAME

// The names error equals, joined by '+'; empty for none.
std::string namesOf(const error_code& error)
{
    std::string names;
    auto add = [&names](const char* name) { names += (names.empty() ? "" : "+") + std::string(name); };
    for (const Name& name : asioNames)
        if (name.equals(error))
            add(name.text);
    if (error.category() == boost::asio::error::get_misc_category())
        add("misc_errors");
    return names;
}

std::string describeNames(const error_code& error)
{
    if (!error)
        return "success";
    const std::string names = namesOf(error);
    if (!names.empty())
        return names;
    const std::string category =
        error.category() == platform::errorCategory() ? std::string("win32") : error.category().name();
    return category + ':' + std::to_string(error.value());
}

// The result of one asynchronous operation, as its handler gave it.
struct Outcome {
    bool done = false;
    error_code error;
    std::size_t bytes = 0;

    auto handler()
    {
        return [this](const error_code& e, std::size_t n) {
            done = true;
            error = e;
            bytes = n;
        };
    }
    std::string text() const { return done ? describeNames(error) + '/' + std::to_string(bytes) : "never"; }
};

// ---- The pipe

enum class End { server, client };

const char* endName(End end)
{
    return end == End::server ? "server" : "client";
}

// How a case's pipe is made: which end is in the stream handle, each end's
// access, and whether a client opens at all.
struct Setup {
    End tested;
    DWORD serverAccess = PIPE_ACCESS_DUPLEX;
    DWORD clientAccess = clientEnd::desiredAccess;
    bool clientOpens = true;
};

// The server end made as the program makes it, but with the given access
// and synchronous or overlapped; INVALID_HANDLE_VALUE with the last error
// set when the call fails.
HANDLE createServer(const std::string& name, DWORD access, Io io)
{
    platform::UserOnlySecurity security;
    if (security.error())
        throw support::PipeFailure(security.failedStep(), name, security.error());
    const DWORD flags = serverEnd::openMode & ~DWORD{PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED};
    SetLastError(ERROR_SUCCESS);
    return CreateNamedPipeA(name.c_str(), flags | access | (io == Io::overlapped ? FILE_FLAG_OVERLAPPED : 0),
                            serverEnd::pipeMode, serverEnd::maxInstances, serverEnd::bufferSize, serverEnd::bufferSize,
                            serverEnd::defaultTimeOut, security.attributes());
}

HANDLE openClient(const std::string& name, DWORD access, Io io)
{
    SetLastError(ERROR_SUCCESS);
    return CreateFileA(name.c_str(), access, clientEnd::shareMode, nullptr, OPEN_EXISTING,
                       io == Io::overlapped ? FILE_FLAG_OVERLAPPED : clientEnd::flagsAndAttributes, nullptr);
}

HANDLE orThrow(HANDLE handle, const char* step, const std::string& name)
{
    if (handle == INVALID_HANDLE_VALUE)
        throw support::PipeFailure(step, name, support::win32Error(GetLastError()));
    return handle;
}

// A pipe whose tested end is in a stream handle on an io_context of its
// own, the other end (the peer) synchronous.
class Pipe {
public:
    Pipe(const Setup& setup, const std::string& name) : name(name), stream(io)
    {
        const bool serverTested = setup.tested == End::server;
        HANDLE server = orThrow(createServer(name, setup.serverAccess, serverTested ? Io::overlapped : Io::synchronous),
                                "creating the server end of", name);
        (serverTested ? tested_ : peer) = server;
        if (setup.clientOpens)
            (serverTested ? peer : tested_) =
                orThrow(openClient(name, setup.clientAccess, serverTested ? Io::synchronous : Io::overlapped),
                        "opening the client end of", name);
        error_code error;
        stream.assign(tested_, error);
        if (error) {
            CloseHandle(tested_);
            throw support::PipeFailure("registering the tested end of", name, error);
        }
    }
    ~Pipe() { closePeer(); }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    // Sends a message of `size` bytes from the peer, which must fit the
    // pipe's buffer.
    void peerWrites(std::size_t size)
    {
        if (DWORD error = support::writeMessage(peer, support::messageBytes(size, size)))
            throw support::PipeFailure("writing to", name, support::win32Error(error));
    }
    void closePeer()
    {
        if (peer != INVALID_HANDLE_VALUE)
            CloseHandle(peer);
        peer = INVALID_HANDLE_VALUE;
    }
    // Runs the io_context until it has nothing left, or gives up on an
    // operation that never completes.
    void run()
    {
        io.restart();
        io.run_for(std::chrono::seconds(10));
    }

    const std::string name;
    boost::asio::io_context io;
    platform::stream_handle stream;
    HANDLE peer = INVALID_HANDLE_VALUE;
    Bytes buffer = Bytes(serverEnd::bufferSize);

private:
    HANDLE tested_ = INVALID_HANDLE_VALUE;
};

// A read of the tested end into its buffer, or the first `size` bytes of
// it, run until it completes.
std::string readOnce(Pipe& pipe, std::size_t size = serverEnd::bufferSize)
{
    Outcome read;
    pipe.stream.async_read_some(boost::asio::buffer(pipe.buffer.data(), size), read.handler());
    pipe.run();
    return read.text();
}

std::string writeOnce(Pipe& pipe, std::size_t size)
{
    const Bytes message = support::messageBytes(size, size);
    Outcome write;
    pipe.stream.async_write_some(boost::asio::buffer(message), write.handler());
    pipe.run();
    return write.text();
}

// ---- Cancelled operations

enum class Cancel { streamCancel, terminal, partial, total };

struct Cancelling {
    const char* name;
    Cancel how;
};

const Cancelling cancellings[] = {
    {"cancel", Cancel::streamCancel},
    {"slot-terminal", Cancel::terminal},
    {"slot-partial", Cancel::partial},
    {"slot-total", Cancel::total},
};

boost::asio::cancellation_type typeOf(Cancel how)
{
    switch (how) {
    case Cancel::terminal: return boost::asio::cancellation_type::terminal;
    case Cancel::partial: return boost::asio::cancellation_type::partial;
    default: return boost::asio::cancellation_type::total;
    }
}

// Cancels the pending operation with the stream's cancel() or through the
// slot it was bound to.
void cancel(Pipe& pipe, boost::asio::cancellation_signal& signal, Cancel how)
{
    if (how == Cancel::streamCancel) {
        error_code ignored;
        pipe.stream.cancel(ignored);
    } else {
        signal.emit(typeOf(how));
    }
}

// A read that waits for a message, cancelled from a handler of the loop.
std::string cancelledRead(Pipe& pipe, Cancel how)
{
    boost::asio::cancellation_signal signal;
    Outcome read;
    if (how == Cancel::streamCancel)
        pipe.stream.async_read_some(boost::asio::buffer(pipe.buffer), read.handler());
    else
        pipe.stream.async_read_some(boost::asio::buffer(pipe.buffer),
                                    boost::asio::bind_cancellation_slot(signal.slot(), read.handler()));
    boost::asio::post(pipe.io, [&] { cancel(pipe, signal, how); });
    pipe.run();
    return read.text();
}

// Messages of eight times the pipe's buffer are written, which the peer
// never reads, until one stays pending (at once on the platform; on the
// layer once the socket's buffer is full); that write is cancelled.
constexpr std::size_t pendingWriteSize = 8 * serverEnd::bufferSize;
constexpr int mostWrites = 4096;

std::string cancelledWrite(Pipe& pipe, Cancel how)
{
    boost::asio::cancellation_signal signal;
    const Bytes message = support::messageBytes(1, pendingWriteSize);
    Outcome write;
    for (int i = 0; i < mostWrites; ++i) {
        write = Outcome();
        if (how == Cancel::streamCancel)
            pipe.stream.async_write_some(boost::asio::buffer(message), write.handler());
        else
            pipe.stream.async_write_some(boost::asio::buffer(message),
                                         boost::asio::bind_cancellation_slot(signal.slot(), write.handler()));
        pipe.io.restart();
        pipe.io.poll();
        if (!write.done)
            break;
        if (write.error)
            return "write-failed-before-one-waited:" + write.text();
    }
    if (write.done)
        return "no-write-waited";
    cancel(pipe, signal, how);
    pipe.run();
    return write.text();
}

// ---- The cases through the stream handle

struct StreamCase {
    std::string name;
    Setup setup;
    std::function<std::string(Pipe&)> run;
};

// A pending read on the tested end that `close` ends, then one more read.
std::string closedUnderRead(Pipe& pipe, const std::function<void()>& close)
{
    Outcome read;
    pipe.stream.async_read_some(boost::asio::buffer(pipe.buffer), read.handler());
    boost::asio::post(pipe.io, close);
    pipe.run();
    return "read:" + read.text() + " next:" + readOnce(pipe);
}

// A message that fits the pipe's buffer, so that the peer's write of it
// does not wait for the reader, read in pieces of this size.
constexpr std::size_t longMessage = 100;
constexpr std::size_t shortRead = 40;

std::vector<StreamCase> streamCases()
{
    std::vector<StreamCase> cases;
    for (End end : {End::server, End::client}) {
        const std::string e = endName(end);
        for (const Cancelling& c : cancellings) {
            const Cancel how = c.how;
            cases.push_back({e + "-read-" + c.name, {end}, [how](Pipe& p) { return cancelledRead(p, how); }});
            cases.push_back({e + "-write-" + c.name, {end}, [how](Pipe& p) { return cancelledWrite(p, how); }});
        }
        cases.push_back({e + "-read-after-peer-closed", {end}, [](Pipe& p) {
                             p.closePeer();
                             return readOnce(p);
                         }});
        cases.push_back({e + "-read-after-peer-closed-message-waiting", {end}, [](Pipe& p) {
                             p.peerWrites(10);
                             p.closePeer();
                             const std::string first = readOnce(p);
                             return "first:" + first + " next:" + readOnce(p);
                         }});
        cases.push_back({e + "-write-after-peer-closed", {end}, [](Pipe& p) {
                             p.closePeer();
                             return writeOnce(p, 10);
                         }});
        // The client end reads in message mode here, as the server end does.
        cases.push_back({e + "-read-message-longer-than-buffer", {end}, [end](Pipe& p) {
                             DWORD mode = PIPE_READMODE_MESSAGE;
                             if (end == End::client &&
                                 !SetNamedPipeHandleState(p.stream.native_handle(), &mode, nullptr, nullptr))
                                 return "set-message-mode:" + std::to_string(GetLastError());
                             p.peerWrites(longMessage);
                             const std::string first = readOnce(p, shortRead);
                             const std::string second = readOnce(p, shortRead);
                             return "first:" + first + " second:" + second + " third:" + readOnce(p, shortRead);
                         }});
        cases.push_back({e + "-read-empty-message", {end}, [](Pipe& p) {
                             p.peerWrites(0);
                             return readOnce(p);
                         }});
        // The program's read: async_read with transfer_at_least(1).
        cases.push_back({e + "-async-read-empty-message", {end}, [](Pipe& p) {
                             p.peerWrites(0);
                             Outcome read;
                             boost::asio::async_read(p.stream, boost::asio::buffer(p.buffer),
                                                     boost::asio::transfer_at_least(1), read.handler());
                             p.run();
                             return read.text();
                         }});
        // The handle closed behind the stream handle's back: the stream
        // still holds its value, which nothing reuses before the case ends.
        cases.push_back({e + "-closehandle-under-pending-read", {end}, [](Pipe& p) {
                             return closedUnderRead(p, [&p] { CloseHandle(p.stream.native_handle()); });
                         }});
        cases.push_back({e + "-stream-close-under-pending-read", {end}, [](Pipe& p) {
                             return closedUnderRead(p, [&p] {
                                 error_code ignored;
                                 p.stream.close(ignored);
                             });
                         }});
    }
    // Ends without the access for the operation, each with a peer that
    // has the access the pipe allows it.
    Setup writeOnlyClient{End::client};
    writeOnlyClient.clientAccess = GENERIC_WRITE;
    cases.push_back({"client-write-only-read", writeOnlyClient, [](Pipe& p) { return readOnce(p); }});
    Setup readOnlyClient{End::client};
    readOnlyClient.clientAccess = GENERIC_READ;
    cases.push_back({"client-read-only-write", readOnlyClient, [](Pipe& p) { return writeOnce(p, 10); }});
    Setup inboundServer{End::server, PIPE_ACCESS_INBOUND, GENERIC_WRITE};
    cases.push_back({"server-inbound-write", inboundServer, [](Pipe& p) { return writeOnce(p, 10); }});
    Setup outboundServer{End::server, PIPE_ACCESS_OUTBOUND, GENERIC_READ};
    cases.push_back({"server-outbound-read", outboundServer, [](Pipe& p) { return readOnce(p); }});
    // A server end that no client has opened yet.
    Setup alone{End::server};
    alone.clientOpens = false;
    cases.push_back({"server-read-no-client", alone, [](Pipe& p) { return readOnce(p); }});
    cases.push_back({"server-write-no-client", alone, [](Pipe& p) { return writeOnce(p, 10); }});
    // A stream handle once closed, each operation on it.
    cases.push_back({"closed-stream-operations", {End::server}, [](Pipe& p) {
                         error_code error;
                         p.stream.close(error);
                         std::string text = "close:" + describeNames(error);
                         text += " read:" + readOnce(p) + " write:" + writeOnce(p, 10);
                         p.stream.read_some(boost::asio::buffer(p.buffer), error);
                         text += " read_some:" + describeNames(error);
                         p.stream.write_some(boost::asio::buffer(p.buffer), error);
                         text += " write_some:" + describeNames(error);
                         p.stream.cancel(error);
                         text += " cancel:" + describeNames(error);
                         p.stream.close(error);
                         return text + " close-again:" + describeNames(error);
                     }});
    return cases;
}

// ---- GetLastError after the blocking calls

// The last error's value, or what the call gave when it succeeded.
struct Blocking {
    bool failed;
    DWORD value;
    std::string success;
};

Blocking lastError()
{
    return {true, GetLastError(), ""};
}

Blocking succeeded(const std::string& what)
{
    return {false, ERROR_SUCCESS, what};
}

Blocking blockingRead(HANDLE handle, std::size_t size)
{
    Bytes buffer(size);
    DWORD bytes = 0;
    SetLastError(ERROR_SUCCESS);
    if (ReadFile(handle, buffer.data(), static_cast<DWORD>(size), &bytes, nullptr))
        return succeeded("read:" + std::to_string(bytes));
    return lastError();
}

Blocking blockingWrite(HANDLE handle)
{
    const char message[10] = {};
    DWORD bytes = 0;
    SetLastError(ERROR_SUCCESS);
    if (WriteFile(handle, message, sizeof message, &bytes, nullptr))
        return succeeded("wrote:" + std::to_string(bytes));
    return lastError();
}

// Both ends synchronous, with the given access; no client when its access
// is 0.
struct Ends {
    Ends(const std::string& name, DWORD serverAccess, DWORD clientAccess)
        : server(orThrow(createServer(name, serverAccess, Io::synchronous), "creating the server end of", name)),
          client(clientAccess
                     ? orThrow(openClient(name, clientAccess, Io::synchronous), "opening the client end of", name)
                     : INVALID_HANDLE_VALUE)
    {
    }
    ~Ends()
    {
        close(server);
        close(client);
    }
    static void close(HANDLE& handle)
    {
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
    }
    HANDLE server;
    HANDLE client;
};

struct BlockingCase {
    const char* name;
    DWORD serverAccess;
    DWORD clientAccess;
    std::function<Blocking(Ends&, const std::string& name)> run;
};

const DWORD duplex = PIPE_ACCESS_DUPLEX;
const DWORD both = clientEnd::desiredAccess;

const BlockingCase blockingCases[] = {
    {"lasterror-server-read-after-client-closed", duplex, both,
     [](Ends& e, const std::string&) {
         Ends::close(e.client);
         return blockingRead(e.server, serverEnd::bufferSize);
     }},
    {"lasterror-client-read-after-server-closed", duplex, both,
     [](Ends& e, const std::string&) {
         Ends::close(e.server);
         return blockingRead(e.client, serverEnd::bufferSize);
     }},
    {"lasterror-server-write-after-client-closed", duplex, both,
     [](Ends& e, const std::string&) {
         Ends::close(e.client);
         return blockingWrite(e.server);
     }},
    {"lasterror-client-write-only-read", duplex, GENERIC_WRITE,
     [](Ends& e, const std::string&) { return blockingRead(e.client, serverEnd::bufferSize); }},
    {"lasterror-client-read-only-write", duplex, GENERIC_READ,
     [](Ends& e, const std::string&) { return blockingWrite(e.client); }},
    {"lasterror-server-inbound-write", PIPE_ACCESS_INBOUND, GENERIC_WRITE,
     [](Ends& e, const std::string&) { return blockingWrite(e.server); }},
    {"lasterror-server-outbound-read", PIPE_ACCESS_OUTBOUND, GENERIC_READ,
     [](Ends& e, const std::string&) { return blockingRead(e.server, serverEnd::bufferSize); }},
    {"lasterror-open-read-write-on-inbound-server", PIPE_ACCESS_INBOUND, 0,
     [](Ends&, const std::string& name) {
         HANDLE client = openClient(name, both, Io::synchronous);
         if (client == INVALID_HANDLE_VALUE)
             return lastError();
         CloseHandle(client);
         return succeeded("opened");
     }},
    {"lasterror-server-read-no-client", duplex, 0,
     [](Ends& e, const std::string&) { return blockingRead(e.server, serverEnd::bufferSize); }},
    {"lasterror-server-read-message-longer-than-buffer", duplex, both,
     [](Ends& e, const std::string&) {
         support::writeMessage(e.client, support::messageBytes(0, longMessage));
         return blockingRead(e.server, shortRead);
     }},
    {"lasterror-read-closed-handle", duplex, both,
     [](Ends& e, const std::string&) {
         HANDLE closed = e.client;
         Ends::close(e.client);
         return blockingRead(closed, serverEnd::bufferSize);
     }},
};

}  // namespace

int main()
{
    try {
        for (const StreamCase& c : streamCases()) {
            Pipe pipe(c.setup, support::uniqueName("names"));
            std::cout << c.name << ": " << c.run(pipe) << std::endl;
        }
        for (const BlockingCase& c : blockingCases) {
            const std::string name = support::uniqueName("names");
            Ends ends(name, c.serverAccess, c.clientAccess);
            const Blocking result = c.run(ends, name);
            std::cout << c.name << ": " << (result.failed ? "value:" + std::to_string(result.value) : result.success)
                      << std::endl;
            // Asio's names are errno values in the system category on Linux,
            // to which no Win32 value in the layer's category is equal.
            std::string names = result.failed ? namesOf(support::win32Error(result.value)) : "no-error";
            std::cout << c.name << "-names: " << (names.empty() ? "none" : names) << std::endl;
        }
    } catch (const std::exception& e) {
        std::cerr << "names_table: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
