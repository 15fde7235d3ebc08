// Prints what connecting to a pipe gives: CreateFileA on a name whose
// instances listen, are taken or wait for ConnectNamedPipe again, and the
// instance each client takes; ConnectNamedPipe blocking, on a PIPE_NOWAIT
// instance, overlapped with an event, through an I/O completion port and
// through Asio's windows::overlapped_ptr, before and after a client came,
// cancelled and with its handle closed; DisconnectNamedPipe and what each
// end's calls give after it; and WaitNamedPipeA with and without a free
// instance, its time-outs, its names, and a waiting client that loses the
// instance to another. The cases of an OVERLAPPED with an event, of
// CancelIo and CancelIoEx, and of a completion port are the platform's
// alone: the layer takes an OVERLAPPED only from an overlapped_ptr, and
// reads an overlapped end through a stream handle.
//
// A result reads "ok" or the error for a call that returns a BOOL (a
// ConnectNamedPipe that returns FALSE with ERROR_PIPE_CONNECTED reads
// 535, a call that fails without setting an error reads 0), "handle" or "INVALID_HANDLE_VALUE <error>" for an opened
// end, ERROR/BYTES for a read, a write or an overlapped result (0 for success,
// "?" for a count left untouched). Events on several threads are printed
// in the order they happened, which the cases' pauses make the only order
// likely: the main thread names a step before it takes it ("connecting"),
// so that what the step lets go on another thread comes after it. Times
// are never printed, only whether a call "waited" about as long as its
// time-out or returned "at-once".
//
// Server ends are synchronous and of one instance unless a case says
// otherwise, with the program's type, read mode and buffers.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#if defined(_WIN32)
#include <boost/asio/windows/overlapped_ptr.hpp>

#include "overlapped.hpp"  // OVERLAPPED with events, which the layer does not take
#else
#include <winpipe/overlapped_ptr.hpp>
#endif
#include "pipe_support.hpp"
#include "table_support.hpp"

namespace {

using table::callResult;
using table::closeIfValid;
using table::createInstance;
using table::createInstanceOrThrow;
using table::Ends;
using table::Events;
using table::Handles;
using table::handleText;
using table::Instance;
using table::joined;
using table::OnThread;
using table::openClientEnd;
using table::openClientEndOrThrow;
using table::pause;
#if defined(_WIN32)
using table::Overlapped;
using overlapped_ptr = boost::asio::windows::overlapped_ptr;
#else
using overlapped_ptr = winpipe::overlapped_ptr;
#endif

// How long the cases give another thread to reach the call that waits.
constexpr int settle = 200;

Instance instances(DWORD count)
{
    Instance instance;
    instance.maxInstances = count;
    return instance;
}

Instance overlapped(Instance instance = Instance())
{
    instance.openMode |= FILE_FLAG_OVERLAPPED;
    return instance;
}

Instance nowait(Instance instance = Instance())
{
    instance.pipeMode |= PIPE_NOWAIT;
    return instance;
}

std::string connect(HANDLE server)
{
    SetLastError(ERROR_SUCCESS);
    return callResult(ConnectNamedPipe(server, nullptr));
}

#if defined(_WIN32)
std::string connectOverlapped(HANDLE server, Overlapped& o)
{
    SetLastError(ERROR_SUCCESS);
    return callResult(ConnectNamedPipe(server, o.get()));
}
#endif

std::string disconnect(HANDLE server)
{
    SetLastError(ERROR_SUCCESS);
    return callResult(DisconnectNamedPipe(server));
}

std::string waitNamed(const char* name, DWORD timeout)
{
    SetLastError(ERROR_SUCCESS);
    return callResult(WaitNamedPipeA(name, timeout));
}

const char tenBytes[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};

std::string writeTen(HANDLE handle)
{
    return table::writeFile(handle, tenBytes, sizeof tenBytes);
}

std::string readSome(HANDLE handle)
{
    char buffer[128];
    return table::readFile(handle, buffer, sizeof buffer);
}

// An overlapped server end in a stream handle, which owns it, and one
// read of it into 128 bytes.
class StreamRead {
public:
    explicit StreamRead(HANDLE server) : stream_(io_) { stream_.assign(server); }
    HANDLE handle() { return stream_.native_handle(); }

    void start()
    {
        stream_.async_read_some(boost::asio::buffer(buffer_),
                                [this](const boost::system::error_code& error, std::size_t bytes) {
                                    result_ = support::describe(error, bytes);
                                });
    }
    // Whether the read has ended, its handler run by the event loop.
    bool ended()
    {
        io_.poll();
        return !result_.empty();
    }
    // The read's ERROR/BYTES once it ended, waited for up to two seconds;
    // "pending" and the result of its cancel when it had not.
    std::string result()
    {
        io_.run_for(std::chrono::seconds(2));
        if (!result_.empty())
            return result_;
        stream_.cancel();
        io_.run();
        return "pending " + result_;
    }

private:
    boost::asio::io_context io_;
    char buffer_[128];
    std::string result_;
    platform::stream_handle stream_;
};

// PeekNamedPipe's total bytes available, or its error.
std::string available(HANDLE handle)
{
    DWORD avail = table::untouched;
    SetLastError(ERROR_SUCCESS);
    if (!PeekNamedPipe(handle, nullptr, 0, nullptr, &avail, nullptr))
        return "peek:" + std::to_string(GetLastError());
    return "avail=" + std::to_string(avail);
}

// ---- Opening the client end

// Which of the server ends each client took: each client writes its
// number, and each server end that has a byte waiting reads it:
// "<server>=<client>", "<server>=-" for one that has none.
std::string whoTookWhich(const std::vector<HANDLE>& servers, const std::vector<HANDLE>& clients)
{
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const char number = static_cast<char>('1' + i);
        if (clients[i] != INVALID_HANDLE_VALUE)
            table::writeFile(clients[i], &number, 1);
    }
    std::vector<std::string> taken;
    for (std::size_t i = 0; i < servers.size(); ++i) {
        std::string who = std::string(1, static_cast<char>('a' + i)) + "=";
        DWORD avail = 0;
        char byte = '-';
        DWORD bytes = 0;
        if (PeekNamedPipe(servers[i], nullptr, 0, nullptr, &avail, nullptr) && avail > 0)
            ReadFile(servers[i], &byte, 1, &bytes, nullptr);
        taken.push_back(who + byte);
    }
    return joined(taken);
}

// `count` instances of the name made in turn.
std::vector<HANDLE> makeInstances(const std::string& name, int count, const Instance& instance, Handles& handles)
{
    std::vector<HANDLE> servers;
    for (int i = 0; i < count; ++i)
        servers.push_back(handles.keep(createInstanceOrThrow(name, instance)));
    return servers;
}

// `count` client ends opened in turn; INVALID_HANDLE_VALUE for one that
// failed, unless `orThrow`.
std::vector<HANDLE> openClients(const std::string& name, int count, Handles& handles, bool orThrow = true)
{
    std::vector<HANDLE> clients;
    for (int i = 0; i < count; ++i)
        clients.push_back(handles.keep(orThrow ? openClientEndOrThrow(name) : openClientEnd(name)));
    return clients;
}

// Three instances a, b, c made in turn, then three clients.
std::string openOrder(const std::string& name)
{
    Handles handles;
    const std::vector<HANDLE> servers = makeInstances(name, 3, instances(3), handles);
    return whoTookWhich(servers, openClients(name, 3, handles));
}

// Three instances a, b, c; a client takes a, which is disconnected and
// listens again (a thread's ConnectNamedPipe); then three clients.
std::string openOrderAfterListeningAgain(const std::string& name)
{
    Handles handles;
    const std::vector<HANDLE> servers = makeInstances(name, 3, instances(3), handles);
    HANDLE first = handles.keep(openClientEndOrThrow(name));
    const std::string taken = whoTookWhich(servers, {first});
    const std::string disconnected = disconnect(servers[0]);
    OnThread listening([server = servers[0]] { return connect(server); });
    pause(settle);
    const std::vector<HANDLE> clients = openClients(name, 3, handles, false);
    const std::string connected = listening.result(2000);
    return "first " + taken + ", disconnect a " + disconnected + ", connect a " + connected + ", then " +
           whoTookWhich(servers, clients);
}

// Three instances; a client on each; the second client closes and b is
// disconnected and listens again (a thread's ConnectNamedPipe); a new
// client then takes b.
std::string openTakesTheOneListening(const std::string& name)
{
    Handles handles;
    const std::vector<HANDLE> servers = makeInstances(name, 3, instances(3), handles);
    const std::vector<HANDLE> clients = openClients(name, 3, handles);
    whoTookWhich(servers, clients);
    handles.close(clients[1]);
    const std::string busy = handleText(handles.keep(openClientEnd(name)));
    disconnect(servers[1]);
    OnThread listening([server = servers[1]] { return connect(server); });
    pause(settle);
    HANDLE client = handles.keep(openClientEnd(name));
    const std::string opened = handleText(client);
    const std::string connected = listening.result();
    return "while b's client closed " + busy + ", b listening again " + opened + " connect " + connected + ", " +
           whoTookWhich(servers, {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, client});
}

struct AccessCase {
    const char* name;
    DWORD pipeAccess;
};

const AccessCase accessCases[] = {
    {"open-access-on-inbound", PIPE_ACCESS_INBOUND},
    {"open-access-on-outbound", PIPE_ACCESS_OUTBOUND},
    {"open-access-on-duplex", PIPE_ACCESS_DUPLEX},
};

// Each client access on one pipe access, each on an instance of its own;
// after a refused open, one with the access the pipe allows (a refused
// open leaves the instance listening).
std::string runAccessCase(const AccessCase& c, const std::string& name)
{
    const DWORD allowed = c.pipeAccess == PIPE_ACCESS_INBOUND    ? GENERIC_WRITE
                          : c.pipeAccess == PIPE_ACCESS_OUTBOUND ? GENERIC_READ
                                                                 : GENERIC_READ | GENERIC_WRITE;
    const struct {
        const char* name;
        DWORD access;
    } accesses[] = {
        {"read", GENERIC_READ},
        {"write", GENERIC_WRITE},
        {"read-write", GENERIC_READ | GENERIC_WRITE},
        {"none", 0},
    };
    std::vector<std::string> results;
    for (const auto& a : accesses) {
        Instance instance;
        instance.openMode = c.pipeAccess;
        HANDLE server = createInstanceOrThrow(name, instance);
        HANDLE client = openClientEnd(name, a.access);
        std::string result = a.name + std::string(":") + handleText(client);
        if (client == INVALID_HANDLE_VALUE)
            result += " then-allowed:" + table::handleResult(openClientEnd(name, allowed));
        closeIfValid(client);
        CloseHandle(server);
        results.push_back(result);
    }
    return joined(results);
}

// ---- ConnectNamedPipe, blocking

// A thread's ConnectNamedPipe on the server end, then a client opens.
// Printed: whether the call was waiting before the client came, and what
// it returned.
std::string connectWaits(const std::string& name, HANDLE server, Handles& handles)
{
    OnThread connecting([server] { return connect(server); });
    pause(settle);
    const std::string before = connecting.done() ? "returned-before-client" : "waiting";
    const std::string opened = handleText(handles.keep(openClientEnd(name)));
    return before + ", client " + opened + ", connect " + connecting.result();
}

// A client opens and writes 10 bytes; then ConnectNamedPipe; then the
// server end reads.
std::string clientCameFirst(const std::string& name, const Instance& instance)
{
    Ends ends(name, instance);
    writeTen(ends.client);
    const std::string connected = connect(ends.server);
    return "connect " + connected + ", then read " + readSome(ends.server);
}

std::string connectTwice(const std::string& name)
{
    Handles handles;
    HANDLE server = handles.keep(createInstanceOrThrow(name));
    const std::string first = connectWaits(name, server, handles);
    return first + ", again " + connect(server);
}

std::string connectNowait(const std::string& name)
{
    Handles handles;
    HANDLE server = handles.keep(createInstanceOrThrow(name, nowait()));
    const std::string listening = connect(server);
    const std::string again = connect(server);
    const std::string read = readSome(server);
    HANDLE client = handles.keep(openClientEnd(name));
    const std::string opened = handleText(client);
    const std::string connected = connect(server);
    return "connect " + listening + ", again " + again + ", read " + read + ", client " + opened + ", connect " +
           connected;
}

// A server end of one instance whose client wrote 10 bytes and closed.
HANDLE leftByItsClient(const std::string& name, Handles& handles)
{
    HANDLE server = handles.keep(createInstanceOrThrow(name));
    HANDLE client = openClientEndOrThrow(name);
    writeTen(client);
    CloseHandle(client);
    return server;
}

// The client opened and closed before ConnectNamedPipe; then the instance
// is disconnected and connects again.
std::string clientCameAndWent(const std::string& name)
{
    Handles handles;
    HANDLE server = leftByItsClient(name, handles);
    const std::string connected = connect(server);
    const std::string read = readSome(server);
    const std::string again = connect(server);
    const std::string disconnected = disconnect(server);
    return "connect " + connected + ", read " + read + ", connect " + again + ", disconnect " + disconnected +
           ", then " + connectWaits(name, server, handles);
}

std::string connectOnClientEnd(const std::string& name)
{
    Ends ends(name);
    const std::string client = connect(ends.client);
    return "client " + client + ", then server " + connect(ends.server);
}

// A thread's ConnectNamedPipe while the server end is closed by another
// thread.
std::string connectServerClosed(const std::string& name)
{
    HANDLE server = createInstanceOrThrow(name);
    OnThread connecting([server] { return connect(server); });
    pause(settle);
    const std::string closed = callResult(CloseHandle(server));
    pause(settle);
    const std::string opened = table::handleResult(openClientEnd(name));
    return "close " + closed + ", connect " + connecting.result(2000) + ", open " + opened;
}

// A thread's ConnectNamedPipe while the instance is disconnected by
// another thread.
std::string connectDisconnected(const std::string& name)
{
    Handles handles;
    HANDLE server = handles.keep(createInstanceOrThrow(name));
    OnThread connecting([server] { return connect(server); });
    pause(settle);
    const std::string disconnected = disconnect(server);
    pause(settle);
    const std::string before = connecting.done() ? "returned" : "waiting";
    const std::string opened = handleText(handles.keep(openClientEnd(name)));
    return "disconnect " + disconnected + ", connect " + before + ", client " + opened + ", connect " +
           connecting.result();
}

#if defined(_WIN32)
// ---- ConnectNamedPipe, overlapped with an event

std::string overlappedPending(const std::string& name)
{
    Handles handles;
    HANDLE server = handles.keep(createInstanceOrThrow(name, overlapped()));
    Overlapped o;
    const std::string call = connectOverlapped(server, o);
    const std::string before = o.event();
    const std::string early = o.result(server, false);
    const std::string opened = handleText(handles.keep(openClientEnd(name)));
    const std::string after = o.event();
    const std::string done = o.result(server, true);
    return "connect " + call + " event " + before + " result " + early + ", client " + opened + " event " + after +
           " result " + done + ", again " + connectOverlapped(server, o);
}

// The call when a client came, or came and went, first.
std::string overlappedAfterClient(const std::string& name, bool clientStays, const Instance& instance)
{
    Handles handles;
    HANDLE server = handles.keep(createInstanceOrThrow(name, instance));
    HANDLE client = handles.keep(openClientEndOrThrow(name));
    if (!clientStays)
        handles.close(client);
    Overlapped o;
    const std::string call = connectOverlapped(server, o);
    return "connect " + call + " event " + o.event() + " internal " +
           (o.get()->Internal == 0x103 ? std::string("pending") : std::to_string(o.get()->Internal));
}

std::string overlappedNowait(const std::string& name)
{
    Handles handles;
    HANDLE server = handles.keep(createInstanceOrThrow(name, overlapped(nowait())));
    Overlapped o;
    const std::string call = connectOverlapped(server, o);
    return "connect " + call + " event " + o.event();
}

enum class Cancel { cancelIo, cancelIoOtherThread, cancelIoEx, cancelIoExOtherThread, cancelIoExOther };

// A pending ConnectNamedPipe cancelled; then a client opens.
std::string overlappedCancelled(const std::string& name, Cancel how)
{
    Handles handles;
    HANDLE server = handles.keep(createInstanceOrThrow(name, overlapped()));
    Overlapped o;
    Overlapped other;
    const std::string call = connectOverlapped(server, o);
    std::string cancelled;
    switch (how) {
    case Cancel::cancelIo: cancelled = callResult(CancelIo(server)); break;
    case Cancel::cancelIoOtherThread:
        cancelled = OnThread([server] { return callResult(CancelIo(server)); }).result();
        break;
    case Cancel::cancelIoEx: cancelled = callResult(CancelIoEx(server, o.get())); break;
    case Cancel::cancelIoExOtherThread:
        cancelled = OnThread([server] { return callResult(CancelIoEx(server, nullptr)); }).result();
        break;
    case Cancel::cancelIoExOther: cancelled = callResult(CancelIoEx(server, other.get())); break;
    }
    pause(settle);
    const std::string event = o.event();
    const std::string early = o.result(server, false);
    HANDLE client = handles.keep(openClientEnd(name));
    const std::string opened = handleText(client);
    const std::string done = o.signalled() ? o.result(server, false) : "unset";
    const std::string written = client == INVALID_HANDLE_VALUE ? "-" : writeTen(client);
    return "connect " + call + ", cancel " + cancelled + ", event " + event + " result " + early + ", client " +
           opened + " result " + done + " write " + written;
}

// A pending ConnectNamedPipe whose handle is closed. The OVERLAPPED and
// its event outlive the case in case the call completes later.
std::string overlappedHandleClosed(const std::string& name)
{
    HANDLE server = createInstanceOrThrow(name, overlapped());
    auto* o = new Overlapped;
    const std::string call = connectOverlapped(server, *o);
    const std::string closed = callResult(CloseHandle(server));
    const bool set = WaitForSingleObject(o->get()->hEvent, 2000) == WAIT_OBJECT_0;
    std::string text = "connect " + call + ", close " + closed + ", event " + (set ? "set" : "unset-after-2s");
    if (set) {
        text += " result " + o->result(server, false);
        delete o;
    }
    return text + ", open " + table::handleResult(openClientEnd(name));
}

// Two ConnectNamedPipe calls pending on one instance, then a client.
std::string overlappedTwice(const std::string& name)
{
    Handles handles;
    HANDLE server = handles.keep(createInstanceOrThrow(name, overlapped()));
    Overlapped first;
    Overlapped second;
    const std::string one = connectOverlapped(server, first);
    const std::string two = connectOverlapped(server, second);
    const std::string opened = handleText(handles.keep(openClientEnd(name)));
    pause(settle);
    const std::string firstEvent = first.event();
    const std::string secondEvent = second.event();
    return "connect " + one + " " + two + ", client " + opened + ", first " + firstEvent + " " +
           (first.signalled() ? first.result(server, false) : "-") + ", second " + secondEvent + " " +
           (second.signalled() ? second.result(server, false) : "-");
}

// A pending ConnectNamedPipe, and DisconnectNamedPipe on the listening
// instance; then a client.
std::string overlappedDisconnected(const std::string& name)
{
    Handles handles;
    HANDLE server = handles.keep(createInstanceOrThrow(name, overlapped()));
    Overlapped o;
    const std::string call = connectOverlapped(server, o);
    const std::string disconnected = disconnect(server);
    pause(settle);
    const std::string event = o.event();
    const std::string opened = handleText(handles.keep(openClientEnd(name)));
    const std::string done = o.signalled() ? o.result(server, false) : "unset";
    return "connect " + call + ", disconnect " + disconnected + ", event " + event + ", client " + opened + " result " +
           done;
}

// ---- ConnectNamedPipe through an I/O completion port

// The next packet of the port within 300 ms: "packet:ERROR/BYTES" with
// whether it carries the call's OVERLAPPED, or "no-packet".
std::string packet(HANDLE port, OVERLAPPED* expected)
{
    DWORD bytes = table::untouched;
    ULONG_PTR key = 0;
    OVERLAPPED* got = nullptr;
    SetLastError(ERROR_SUCCESS);
    const BOOL ok = GetQueuedCompletionStatus(port, &bytes, &key, &got, 300);
    if (!got)
        return "no-packet";
    return "packet:" + table::countResult(ok, bytes) + (got == expected ? "" : " other-overlapped") +
           (key == 7 ? "" : " other-key");
}

enum class Before { nothing, clientCame, clientCameAndWent, cancelled };

std::string throughPort(const std::string& name, Before before)
{
    Handles handles;
    HANDLE server = handles.keep(createInstanceOrThrow(name, overlapped()));
    HANDLE port = handles.keep(CreateIoCompletionPort(server, nullptr, 7, 1));
    if (!port)
        return "port " + std::to_string(GetLastError());
    HANDLE client = INVALID_HANDLE_VALUE;
    if (before != Before::nothing && before != Before::cancelled)
        client = handles.keep(openClientEndOrThrow(name));
    if (before == Before::clientCameAndWent)
        handles.close(client);
    Overlapped o;
    const std::string call = connectOverlapped(server, o);
    std::string text = "connect " + call;
    if (before == Before::cancelled)
        text += ", cancel " + callResult(CancelIo(server));
    text += ", " + packet(port, o.get());
    if (before == Before::nothing) {
        text += ", client " + handleText(handles.keep(openClientEnd(name)));
        text += ", " + packet(port, o.get());
    }
    return text;
}

#endif

// ---- ConnectNamedPipe through Asio's overlapped_ptr

enum class AsioCase { pending, clientFirst, cameAndWent, streamCancel, streamClose, reconnect };

// The server end in a stream handle of an io_context; ConnectNamedPipe
// with an overlapped_ptr's OVERLAPPED, released when the call is pending
// and completed with the call's error otherwise, as Asio's users do.
// Printed: the call's result and the handler's, which the io_context runs.
std::string throughAsio(const std::string& name, AsioCase c)
{
    boost::asio::io_context io;
    platform::stream_handle stream(io);
    stream.assign(createInstanceOrThrow(name, overlapped()));
    Handles handles;
    if (c == AsioCase::clientFirst || c == AsioCase::cameAndWent) {
        HANDLE client = handles.keep(openClientEndOrThrow(name));
        if (c == AsioCase::cameAndWent)
            handles.close(client);
    }
    std::vector<std::string> handled;
    auto startConnect = [&] {
        overlapped_ptr op(io, [&](const boost::system::error_code& error, std::size_t bytes) {
            handled.push_back(support::describe(error, bytes));
        });
        SetLastError(ERROR_SUCCESS);
        const BOOL ok = ConnectNamedPipe(stream.native_handle(), op.get());
        const DWORD error = GetLastError();
        if (!ok && error != ERROR_IO_PENDING)
            op.complete(support::win32Error(error), 0);
        else
            op.release();
        return ok ? std::string("ok") : std::to_string(error);
    };
    std::string text = "connect " + startConnect();
    if (c == AsioCase::pending || c == AsioCase::reconnect)
        boost::asio::post(io, [&] { handles.keep(openClientEndOrThrow(name)); });
    if (c == AsioCase::streamCancel)
        boost::asio::post(io, [&] { stream.cancel(); });
    if (c == AsioCase::streamClose)
        boost::asio::post(io, [&] { stream.close(); });
    io.run();
    text += ", handler " + joined(handled);
    if (c == AsioCase::reconnect) {
        text += ", disconnect " + disconnect(stream.native_handle());
        handled.clear();
        text += ", connect " + startConnect();
        boost::asio::post(io, [&] { handles.keep(openClientEndOrThrow(name)); });
        io.restart();
        io.run();
        text += ", handler " + joined(handled);
    }
    if (c == AsioCase::streamCancel)
        text += ", client " + table::handleResult(openClientEnd(name));
    return text;
}

// ---- DisconnectNamedPipe

// What each end's calls give once the server end disconnected a client to
// which it had written 10 bytes, and which had written 10 bytes to it,
// neither read.
std::string afterDisconnect(const std::string& name)
{
    Ends ends(name);
    writeTen(ends.server);
    writeTen(ends.client);
    const std::string disconnected = disconnect(ends.server);
    std::vector<std::string> client = {"read:" + readSome(ends.client), "write:" + writeTen(ends.client),
                                       available(ends.client), "state:" + table::stateOf(ends.client)};
    std::vector<std::string> server = {"read:" + readSome(ends.server), "write:" + writeTen(ends.server),
                                       available(ends.server), "state:" + table::stateOf(ends.server)};
    const std::string disconnectOnClient = disconnect(ends.client);
    const std::string closeClient = callResult(CloseHandle(ends.client));
    ends.client = INVALID_HANDLE_VALUE;
    return "disconnect " + disconnected + ", client " + joined(client) + ", server " + joined(server) +
           ", client's disconnect " + disconnectOnClient + " close " + closeClient;
}

// The client's calls once the server end disconnected it with nothing sent
// either way: a write, and the calls that take nothing, before a read.
std::string afterDisconnectNothingSent(const std::string& name)
{
    Ends ends(name);
    const std::string disconnected = disconnect(ends.server);
    const std::vector<std::string> client = {"write:" + writeTen(ends.client), available(ends.client),
                                             "state:" + table::stateOf(ends.client), "read:" + readSome(ends.client)};
    return "disconnect " + disconnected + ", client " + joined(client);
}

// After the disconnect, the instance connects again and a new client
// opens: the bytes the old client had left unread, and those the new one
// writes.
std::string reconnect(const std::string& name)
{
    Handles handles;
    HANDLE server = handles.keep(createInstanceOrThrow(name));
    HANDLE old = handles.keep(openClientEndOrThrow(name));
    writeTen(old);
    writeTen(server);
    const std::string disconnected = disconnect(server);
    const std::string busy = table::handleResult(openClientEnd(name));
    const std::string connected = connectWaits(name, server, handles);
    const std::string serverPeek = available(server);
    return "disconnect " + disconnected + ", open before connect " + busy + ", connect again: " + connected +
           ", server " + serverPeek + ", old client read " + readSome(old);
}

// The new client of a reconnected instance writes and reads.
std::string reconnectedTraffic(const std::string& name)
{
    Handles handles;
    HANDLE server = handles.keep(createInstanceOrThrow(name));
    HANDLE old = handles.keep(openClientEndOrThrow(name));
    disconnect(server);
    OnThread connecting([server] { return connect(server); });
    pause(settle);
    HANDLE client = handles.keep(openClientEndOrThrow(name));
    const std::string connected = connecting.result();
    const std::string clientWrite = writeTen(client);
    const std::string serverRead = readSome(server);
    const std::string serverWrite = writeTen(server);
    const std::string clientRead = readSome(client);
    handles.close(old);
    const std::string state = table::stateOf(server);
    const std::string written = writeTen(server);
    const std::string afterOldCloses = state + " " + written + " " + readSome(client);
    return "connect " + connected + ", client write " + clientWrite + " server read " + serverRead + ", server write " +
           serverWrite + " client read " + clientRead + ", old client closed: " + afterOldCloses;
}

std::string disconnectTwice(const std::string& name)
{
    Ends ends(name);
    const std::string first = disconnect(ends.server);
    return first + " " + disconnect(ends.server);
}

std::string disconnectAfterClientClosed(const std::string& name)
{
    Handles handles;
    HANDLE server = leftByItsClient(name, handles);
    const std::string before = available(server);
    const std::string disconnected = disconnect(server);
    const std::string after = available(server);
    const std::string read = readSome(server);
    const std::string opened = table::handleResult(openClientEnd(name));
    return "peek " + before + ", disconnect " + disconnected + ", peek " + after + ", read " + read + ", open " +
           opened + ", then " + connectWaits(name, server, handles);
}

enum class Under { clientRead, serverWrite, clientWrite };

// A call waiting on another thread when the server end disconnects: a read
// with nothing to read, or a write of 1000 bytes, more than the reader's
// buffer, that nothing reads.
std::string disconnectUnder(const std::string& name, Under call)
{
    Ends ends(name);
    HANDLE caller = call == Under::serverWrite ? ends.server : ends.client;
    std::unique_ptr<OnThread> waiting;
    if (call == Under::clientRead) {
        waiting = std::make_unique<OnThread>([caller] { return readSome(caller); });
    } else {
        waiting = std::make_unique<OnThread>([caller] {
            const std::vector<char> message(1000, 'x');
            return table::writeFile(caller, message.data(), static_cast<DWORD>(message.size()));
        });
    }
    pause(settle);
    const std::string before = waiting->done() ? "returned" : "waiting";
    const std::string disconnected = disconnect(ends.server);
    const char* what = call == Under::clientRead    ? "client read "
                       : call == Under::serverWrite ? "server write of 1000 "
                                                    : "client write of 1000 ";
    return what + before + ", disconnect " + disconnected + ", then " + waiting->result(2000);
}

// A read of the server end through its stream handle, pending when it
// disconnects.
std::string disconnectUnderServerRead(const std::string& name)
{
    StreamRead server(createInstanceOrThrow(name, overlapped()));
    Handles handles;
    handles.keep(openClientEndOrThrow(name));
    server.start();
    const std::string before = server.ended() ? "ended" : "pending";
    const std::string disconnected = disconnect(server.handle());
    return "read " + before + ", disconnect " + disconnected + ", read " + server.result();
}

// ---- WaitNamedPipeA

// A WaitNamedPipeA and whether it waited about `expected` milliseconds.
std::string timedWait(const std::string& name, DWORD timeout, unsigned long expected)
{
    const unsigned long start = table::now();
    const std::string result = waitNamed(name.c_str(), timeout);
    return result + " " + table::waitedFor(table::now() - start, expected);
}

Instance timingOut(DWORD timeout)
{
    Instance instance;
    instance.defaultTimeOut = timeout;
    return instance;
}

std::string waitFree(const std::string& name, DWORD timeout)
{
    Handles handles;
    handles.keep(createInstanceOrThrow(name));
    const std::string waited = timedWait(name, timeout, 3000);
    return waited + ", then open " + table::handleResult(openClientEnd(name));
}

// Every instance busy: the wait's result with its pipe's default time-out.
std::string waitBusy(const std::string& name, DWORD defaultTimeOut, DWORD timeout, unsigned long expected)
{
    Ends ends(name, timingOut(defaultTimeOut));
    return timedWait(name, timeout, expected);
}

enum class Freeing { disconnectAndConnect, newInstance, clientCloses };

// A thread waits forever while every instance is busy; the main thread
// frees one (an instance that listens again does so in a thread's
// ConnectNamedPipe). Printed: the events in order, the waiter's open, and
// the result of a ConnectNamedPipe.
std::string waitFreed(const std::string& name, Freeing how)
{
    Handles handles;
    HANDLE server = handles.keep(createInstanceOrThrow(name, instances(2)));
    HANDLE client = handles.keep(openClientEndOrThrow(name));
    HANDLE second = INVALID_HANDLE_VALUE;
    auto events = std::make_shared<Events>();
    OnThread waiting([events, name] {
        std::string result = waitNamed(name.c_str(), NMPWAIT_WAIT_FOREVER);
        events->add("wait-returned:" + result);
        const std::string opened = table::handleResult(openClientEnd(name));
        return result + " open " + opened;
    });
    pause(settle);
    std::unique_ptr<OnThread> listening;
    events->add(waiting.done() ? "returned-early" : "waiting");
    switch (how) {
    case Freeing::disconnectAndConnect:
        events->add("disconnecting");
        disconnect(server);
        pause(settle);
        events->add(waiting.done() ? "returned" : "waiting");
        events->add("connecting");
        listening = std::make_unique<OnThread>([server] { return connect(server); });
        break;
    case Freeing::newInstance:
        events->add("making-second-instance");
        second = handles.keep(createInstanceOrThrow(name, instances(2)));
        break;
    case Freeing::clientCloses:
        events->add("closing-client");
        handles.close(client);
        break;
    }
    const std::string result = waiting.result(1000);
    std::string text;
    if (result == "still-waiting") {
        events->add("still-waiting-after-1s");
        // Lets the waiter go: an instance that listens.
        if (second == INVALID_HANDLE_VALUE)
            second = handles.keep(createInstance(name, instances(2)));
        text = events->text() + ", then " + waiting.result(2000);
    } else {
        text = events->text() + ", waiter " + result;
    }
    return listening ? text + ", connect " + listening->result(2000) : text;
}

// A thread waits forever while the one instance is busy; its server end
// closes, and the name is gone, but the client end holds the pipe; a new
// instance of the name is made; then the client end closes.
std::string waitNameGone(const std::string& name)
{
    HANDLE server = createInstanceOrThrow(name);
    HANDLE client = openClientEndOrThrow(name);
    auto events = std::make_shared<Events>();
    OnThread waiting([events, name] {
        std::string result = waitNamed(name.c_str(), NMPWAIT_WAIT_FOREVER);
        events->add("wait-returned:" + result);
        return result;
    });
    pause(settle);
    events->add(waiting.done() ? "returned-early" : "waiting");
    events->add("closing-server");
    CloseHandle(server);
    pause(settle);
    events->add("open:" + table::handleResult(openClientEnd(name)));
    HANDLE again = createInstance(name);
    events->add("new-instance:" + handleText(again));
    pause(settle);
    events->add(waiting.done() ? "returned" : "waiting");
    events->add("closing-client");
    CloseHandle(client);
    const std::string result = waiting.result(2000);
    closeIfValid(again);
    return events->text() + ", waiter " + result;
}

// A thread waits; when an instance listens (a thread's ConnectNamedPipe),
// the main thread opens it first and the waiter opens after a longer
// pause. Printed: the events in order (the wait's return, which comes as
// the instance listens, is printed with the waiter's open), the waiter's
// results and the ConnectNamedPipe's.
std::string waitThenLoseRace(const std::string& name)
{
    Handles handles;
    HANDLE server = handles.keep(createInstanceOrThrow(name));
    handles.keep(openClientEndOrThrow(name));
    auto events = std::make_shared<Events>();
    OnThread waiting([events, name] {
        const std::string result = waitNamed(name.c_str(), NMPWAIT_WAIT_FOREVER);
        pause(3 * settle);
        const std::string opened = table::handleResult(openClientEnd(name));
        events->add("waiter-open");
        return "wait " + result + " open " + opened;
    });
    pause(settle);
    disconnect(server);
    events->add("listening");
    OnThread listening([server] { return connect(server); });
    pause(settle);
    HANDLE other = handles.keep(openClientEnd(name));
    events->add("other-open:" + handleText(other));
    const std::string waiter = waiting.result();
    return events->text() + ", waiter " + waiter + ", connect " + listening.result(2000);
}

// Two threads wait; one instance listens (a thread's ConnectNamedPipe);
// each opens once its wait returns. Printed: both waits, and their opens
// in sorted order, then the ConnectNamedPipe's result.
std::string twoWaiters(const std::string& name)
{
    Handles handles;
    HANDLE server = handles.keep(createInstanceOrThrow(name));
    handles.keep(openClientEndOrThrow(name));
    auto waiter = [name] {
        const std::string result = waitNamed(name.c_str(), NMPWAIT_WAIT_FOREVER);
        return result + "," + table::handleResult(openClientEnd(name));
    };
    OnThread first(waiter);
    OnThread second(waiter);
    pause(settle);
    disconnect(server);
    OnThread listening([server] { return connect(server); });
    std::vector<std::string> results = {first.result(), second.result()};
    std::sort(results.begin(), results.end());
    return joined(results) + ", connect " + listening.result(2000);
}

std::string waitNameCase(const std::string& name)
{
    Handles handles;
    handles.keep(createInstanceOrThrow(name));
    std::string upper = name;
    for (char& ch : upper)
        if (ch >= 'a' && ch <= 'z')
            ch = static_cast<char>(ch - 'a' + 'A');
    return timedWait(upper, 3000, 3000);
}

const table::Case namedCases[] = {
    // CreateFileA
    {"open-free-instance",
     [](const std::string& name) {
         Handles handles;
         handles.keep(createInstanceOrThrow(name));
         return table::handleResult(openClientEnd(name));
     }},
    {"open-none-free",
     [](const std::string& name) {
         Ends ends(name);
         return table::handleResult(openClientEnd(name));
     }},
    {"open-none-free-of-two",
     [](const std::string& name) {
         Handles handles;
         handles.keep(createInstanceOrThrow(name, instances(2)));
         handles.keep(createInstanceOrThrow(name, instances(2)));
         handles.keep(openClientEndOrThrow(name));
         handles.keep(openClientEndOrThrow(name));
         return table::handleResult(openClientEnd(name));
     }},
    {"open-order-three-listening", openOrder},
    {"open-order-after-listening-again", openOrderAfterListeningAgain},
    {"open-takes-the-one-listening", openTakesTheOneListening},
    {"open-after-client-closed",
     [](const std::string& name) {
         Ends ends(name);
         ends.closeClient();
         return table::handleResult(openClientEnd(name));
     }},
    {"open-nowait-instance",
     [](const std::string& name) {
         Handles handles;
         handles.keep(createInstanceOrThrow(name, nowait()));
         return table::handleResult(openClientEnd(name));
     }},
    {"open-overlapped-instance-no-connect",
     [](const std::string& name) {
         StreamRead server(createInstanceOrThrow(name, overlapped()));
         Handles handles;
         HANDLE client = handles.keep(openClientEnd(name));
         const std::string opened = handleText(client);
         const std::string written = writeTen(client);
         server.start();
         return opened + ", write " + written + " read " + server.result();
     }},
    // ConnectNamedPipe, blocking
    {"connect-client-came-first", [](const std::string& name) { return clientCameFirst(name, Instance()); }},
    {"connect-waits-for-client",
     [](const std::string& name) {
         Handles handles;
         HANDLE server = handles.keep(createInstanceOrThrow(name));
         return connectWaits(name, server, handles);
     }},
    {"connect-twice", connectTwice},
    {"connect-nowait", connectNowait},
    {"connect-client-came-and-went", clientCameAndWent},
    {"connect-on-client-end", connectOnClientEnd},
    // A call waiting on a handle that closes ends with ERROR_HANDLES_CLOSED
    // (676) under Wine.
    {"connect-server-closed-while-waiting", connectServerClosed},
    {"connect-disconnect-while-waiting", connectDisconnected},
    {"connect-bad-handles",
     [](const std::string& name) { return table::onBadHandles(name, [](HANDLE h) { return connect(h); }); }},
#if defined(_WIN32)
    // ConnectNamedPipe, overlapped with an event
    {"connect-overlapped-pending", overlappedPending},
    {"connect-overlapped-client-came-first",
     [](const std::string& name) { return overlappedAfterClient(name, true, overlapped()); }},
    {"connect-overlapped-client-came-and-went",
     [](const std::string& name) { return overlappedAfterClient(name, false, overlapped()); }},
    {"connect-overlapped-nowait", overlappedNowait},
    {"connect-overlapped-cancelio",
     [](const std::string& name) { return overlappedCancelled(name, Cancel::cancelIo); }},
    {"connect-overlapped-cancelio-other-thread",
     [](const std::string& name) { return overlappedCancelled(name, Cancel::cancelIoOtherThread); }},
    {"connect-overlapped-cancelioex",
     [](const std::string& name) { return overlappedCancelled(name, Cancel::cancelIoEx); }},
    {"connect-overlapped-cancelioex-all-other-thread",
     [](const std::string& name) { return overlappedCancelled(name, Cancel::cancelIoExOtherThread); }},
    {"connect-overlapped-cancelioex-another-overlapped",
     [](const std::string& name) { return overlappedCancelled(name, Cancel::cancelIoExOther); }},
    {"connect-overlapped-handle-closed", overlappedHandleClosed},
    {"connect-overlapped-twice", overlappedTwice},
    {"connect-overlapped-disconnect-while-pending", overlappedDisconnected},
    {"connect-overlapped-on-synchronous-end",
     [](const std::string& name) {
         Ends ends(name, Instance(), false);
         Overlapped o;
         OnThread connecting([&ends, &o] { return connectOverlapped(ends.server, o); });
         pause(settle);
         const std::string before = connecting.done() ? "returned" : "waiting";
         HANDLE client = openClientEndOrThrow(name);
         const std::string result = connecting.result();
         CloseHandle(client);
         return "connect " + before + ", after client " + result + " event " + o.event();
     }},
    // ConnectNamedPipe through a completion port
    {"port-connect-pending", [](const std::string& name) { return throughPort(name, Before::nothing); }},
    {"port-connect-client-came-first", [](const std::string& name) { return throughPort(name, Before::clientCame); }},
    {"port-connect-client-came-and-went",
     [](const std::string& name) { return throughPort(name, Before::clientCameAndWent); }},
    {"port-connect-cancelled", [](const std::string& name) { return throughPort(name, Before::cancelled); }},
#endif
    // ConnectNamedPipe through Asio's overlapped_ptr
    {"asio-connect-pending", [](const std::string& name) { return throughAsio(name, AsioCase::pending); }},
    {"asio-connect-client-came-first",
     [](const std::string& name) { return throughAsio(name, AsioCase::clientFirst); }},
    {"asio-connect-client-came-and-went",
     [](const std::string& name) { return throughAsio(name, AsioCase::cameAndWent); }},
    {"asio-connect-stream-cancel", [](const std::string& name) { return throughAsio(name, AsioCase::streamCancel); }},
    {"asio-connect-stream-close", [](const std::string& name) { return throughAsio(name, AsioCase::streamClose); }},
    {"asio-connect-disconnect-and-again",
     [](const std::string& name) { return throughAsio(name, AsioCase::reconnect); }},
    // DisconnectNamedPipe
    {"disconnect-connected-then-calls", afterDisconnect},
    {"disconnect-nothing-sent-then-client-calls", afterDisconnectNothingSent},
    {"disconnect-then-connect-again", reconnect},
    {"disconnect-then-new-client-traffic", reconnectedTraffic},
    {"disconnect-listening",
     [](const std::string& name) {
         Ends ends(name, Instance(), false);
         return disconnect(ends.server);
     }},
    {"disconnect-twice", disconnectTwice},
    {"disconnect-after-client-closed", disconnectAfterClientClosed},
    {"disconnect-under-client-read", [](const std::string& name) { return disconnectUnder(name, Under::clientRead); }},
    {"disconnect-under-server-write",
     [](const std::string& name) { return disconnectUnder(name, Under::serverWrite); }},
    {"disconnect-under-client-write",
     [](const std::string& name) { return disconnectUnder(name, Under::clientWrite); }},
    {"disconnect-under-overlapped-server-read", disconnectUnderServerRead},
    {"disconnect-bad-handles",
     [](const std::string& name) { return table::onBadHandles(name, [](HANDLE h) { return disconnect(h); }); }},
    // WaitNamedPipeA
    {"wait-free-instance-3000ms", [](const std::string& name) { return waitFree(name, 3000); }},
    {"wait-free-instance-forever", [](const std::string& name) { return waitFree(name, NMPWAIT_WAIT_FOREVER); }},
    {"wait-free-instance-default", [](const std::string& name) { return waitFree(name, NMPWAIT_USE_DEFAULT_WAIT); }},
    {"wait-busy-default-300ms",
     [](const std::string& name) { return waitBusy(name, 300, NMPWAIT_USE_DEFAULT_WAIT, 300); }},
    {"wait-busy-400ms-default-300ms", [](const std::string& name) { return waitBusy(name, 300, 400, 400); }},
    {"wait-busy-nowait-1ms", [](const std::string& name) { return waitBusy(name, 300, NMPWAIT_NOWAIT, 1000); }},
    // Windows documents a default time-out of 0 as 50 ms; Wine waits none.
    {"wait-busy-default-0", [](const std::string& name) { return waitBusy(name, 0, NMPWAIT_USE_DEFAULT_WAIT, 1000); }},
    {"wait-freed-by-disconnect-and-connect",
     [](const std::string& name) { return waitFreed(name, Freeing::disconnectAndConnect); }},
    {"wait-freed-by-new-instance", [](const std::string& name) { return waitFreed(name, Freeing::newInstance); }},
    {"wait-not-freed-by-client-closing",
     [](const std::string& name) { return waitFreed(name, Freeing::clientCloses); }},
    {"wait-name-gone-while-waiting", waitNameGone},
    {"wait-then-lose-race", waitThenLoseRace},
    {"wait-two-waiters-one-instance", twoWaiters},
    {"wait-name-in-other-case", waitNameCase},
    {"wait-no-such-name", [](const std::string& name) { return timedWait(name, 3000, 3000); }},
    {"wait-name-not-under-pipe", [](const std::string&) { return timedWait("\\\\.\\nopipe\\wait-table", 3000, 3000); }},
    {"wait-relative-name", [](const std::string&) { return timedWait("wait-table", 3000, 3000); }},
    {"wait-empty-name", [](const std::string&) { return timedWait("", 3000, 3000); }},
    {"wait-pipes-root", [](const std::string&) { return timedWait("\\\\.\\pipe\\", 3000, 3000); }},
    {"wait-null-name", [](const std::string&) { return waitNamed(nullptr, 3000); }},
};

}  // namespace

int main()
{
    try {
        table::Watchdog watchdog("connect_table", 20);
        for (const AccessCase& c : accessCases) {
            watchdog.enter(c.name);
            std::cout << c.name << ": " << runAccessCase(c, support::uniqueName(c.name)) << std::endl;
        }
        table::printCases(watchdog, namedCases);
    } catch (const std::exception& e) {
        std::cerr << "connect_table: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
