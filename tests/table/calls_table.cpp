// Prints what the other pipe calls give: GetNamedPipeInfo on each end of
// each pipe type and in each state; GetNamedPipeClientProcessId and
// GetNamedPipeServerProcessId on each end, connected or not, with the other
// end in this process or in a child; TransactNamedPipe in message and byte
// read mode, with a reply that fits and one that does not; CallNamedPipeA
// to a pipe that answers, is busy or is not there; and FlushFileBuffers on
// each end, with the reader that it waits for on another thread.
//
// A result reads "ok" or the error for a call that returns a BOOL,
// ERROR/BYTES for a call that gives a count (0 for success, "?" for a count
// left untouched). GetNamedPipeInfo reads "<end>-<type> out=<size>
// in=<size> max=<instances>", a field "-" for a pointer passed as null. A
// process id reads "self" (this process), "child" (the child process of
// the case), "parent", "zero" or "other"; never the number. Events on
// several threads are printed in the order the cases' pauses make the only
// likely one.
//
// A child process is this program again, started with "--child", which
// creates an instance or opens a client end, answers with its result, and
// holds the end until the parent lets it go.
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#if defined(_WIN32)
#include "overlapped.hpp"  // OVERLAPPED with events, which the layer does not take
#endif
#include "pipe_support.hpp"
#include "table_support.hpp"

namespace {

using table::callResult;
using table::closeIfValid;
using table::countResult;
using table::createInstance;
using table::createInstanceOrThrow;
using table::Ends;
using table::Events;
using table::handleText;
using table::Instance;
using table::joined;
using table::OnThread;
using table::openClientEnd;
using table::openClientEndOrThrow;
using table::pause;

constexpr int settle = 200;

constexpr DWORD messagePipe = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT;
constexpr DWORD bytePipe = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT;

Instance typed(DWORD pipeMode)
{
    Instance instance;
    instance.pipeMode = pipeMode;
    return instance;
}

// A call on the server end as its client comes and goes, and on the
// client end while connected: listening, connected, once the client closed
// with 10 bytes of the server end's unread, and disconnected. A listening
// end's result is `whileListening`'s where one is given.
std::string inStates(const std::string& name, const std::function<std::string(HANDLE)>& call,
                     const std::function<std::string(HANDLE)>& whileListening = nullptr)
{
    Ends ends(name, Instance(), false);
    std::vector<std::string> steps = {"listening:" + (whileListening ? whileListening : call)(ends.server)};
    ends.client = openClientEndOrThrow(name);
    const std::string server = call(ends.server);
    steps.push_back("connected:" + server + ",client:" + call(ends.client));
    table::writeFile(ends.server, "0123456789", 10);
    ends.closeClient();
    steps.push_back("client-closed-10-unread:" + call(ends.server));
    SetLastError(ERROR_SUCCESS);
    DisconnectNamedPipe(ends.server);
    steps.push_back("disconnected:" + call(ends.server));
    return joined(steps);
}

// ---- GetNamedPipeInfo

enum Null : unsigned { none = 0, flags = 1, out = 2, in = 4, max = 8 };

std::string field(const char* name, bool null, DWORD value)
{
    return std::string(name) + "=" +
           (null                        ? std::string("-")
            : value == table::untouched ? std::string("?")
                                        : std::to_string(value));
}

std::string infoOf(HANDLE handle, unsigned nulls = none)
{
    DWORD f = table::untouched;
    DWORD o = table::untouched;
    DWORD i = table::untouched;
    DWORD m = table::untouched;
    SetLastError(ERROR_SUCCESS);
    if (!GetNamedPipeInfo(handle, (nulls & flags) ? nullptr : &f, (nulls & out) ? nullptr : &o,
                          (nulls & in) ? nullptr : &i, (nulls & max) ? nullptr : &m))
        return std::to_string(GetLastError());
    std::string text;
    if (nulls & flags) {
        text = "flags=-";
    } else {
        text = (f & PIPE_SERVER_END) ? "server" : "client";
        text += (f & PIPE_TYPE_MESSAGE) ? "-message" : "-byte";
        const DWORD other = f & ~DWORD{PIPE_SERVER_END | PIPE_TYPE_MESSAGE};
        if (other)
            text += "+" + std::to_string(other);
    }
    return text + " " + field("out", nulls & out, o) + " " + field("in", nulls & in, i) + " " +
           field("max", nulls & max, m);
}

// Both ends of a pipe whose buffers are told apart: 100 bytes out of the
// server end, 200 in.
std::string infoOfEnds(const std::string& name, DWORD openMode, DWORD pipeMode)
{
    Instance instance = typed(pipeMode);
    instance.openMode = openMode;
    instance.maxInstances = 3;
    instance.outSize = 100;
    instance.inSize = 200;
    Ends ends(name, instance, false);
    const DWORD access = openMode == PIPE_ACCESS_INBOUND    ? GENERIC_WRITE
                         : openMode == PIPE_ACCESS_OUTBOUND ? GENERIC_READ
                                                            : GENERIC_READ | GENERIC_WRITE;
    ends.client = openClientEndOrThrow(name, access);
    const std::string server = infoOf(ends.server);
    return "server " + server + ", client " + infoOf(ends.client);
}

std::string infoAfterPeerGoes(const std::string& name, bool disconnect)
{
    Ends ends(name);
    if (disconnect) {
        SetLastError(ERROR_SUCCESS);
        DisconnectNamedPipe(ends.server);
    } else {
        ends.closeServer();
    }
    return "client " + infoOf(ends.client);
}

// ---- GetNamedPipeClientProcessId and GetNamedPipeServerProcessId

// A process id as the table shows it.
std::string whose(ULONG id, unsigned long child = 0, unsigned long parent = 0)
{
    if (id == table::processId())
        return "self";
    if (child && id == child)
        return "child";
    if (parent && id == parent)
        return "parent";
    if (id == 0)
        return "zero";
    if (id == table::untouched)
        return "?";
    return "other";
}

// What GetNamedPipeClientProcessId or GetNamedPipeServerProcessId gives.
std::string processIdOf(BOOL(WINAPI* call)(HANDLE, PULONG), HANDLE handle, unsigned long child, unsigned long parent)
{
    ULONG id = table::untouched;
    SetLastError(ERROR_SUCCESS);
    if (!call(handle, &id))
        return std::to_string(GetLastError());
    return whose(id, child, parent);
}

std::string serverId(HANDLE handle, unsigned long child = 0, unsigned long parent = 0)
{
    return processIdOf(GetNamedPipeServerProcessId, handle, child, parent);
}

// Both ids of an end.
std::string ids(HANDLE handle, unsigned long child = 0, unsigned long parent = 0)
{
    const std::string client = processIdOf(GetNamedPipeClientProcessId, handle, child, parent);
    return "client=" + client + " server=" + serverId(handle, child, parent);
}

// Wine leaves a server end's client id unset until a client comes, so
// that a listening end gives whatever its memory held (this process's id,
// another or zero): only whether the call succeeds is printed then.
std::string idsWhileListening(HANDLE server)
{
    ULONG unset = 0;
    SetLastError(ERROR_SUCCESS);
    const std::string listening = callResult(GetNamedPipeClientProcessId(server, &unset));
    return "client-call=" + listening + " server=" + serverId(server);
}

// A client end in a child process, then one here on the same instance.
std::string idsClientInChild(const std::string& name)
{
    Ends ends(name, Instance(), false);
    std::string text;
    unsigned long childId = 0;
    {
        table::Child child({"open", name, std::to_string(table::processId())});
        childId = child.id();
        text = "child " + child.readLine();
        text += ", server " + ids(ends.server, childId);
    }
    text += ", child ended: server " + ids(ends.server, childId);
    SetLastError(ERROR_SUCCESS);
    DisconnectNamedPipe(ends.server);
    text += ", disconnected: server " + ids(ends.server, childId);
    OnThread connecting([server = ends.server] {
        SetLastError(ERROR_SUCCESS);
        return callResult(ConnectNamedPipe(server, nullptr));
    });
    pause(settle);
    ends.client = openClientEndOrThrow(name);
    text += ", connect " + connecting.result();
    return text + ", client here: server " + ids(ends.server, childId);
}

// The server end in a child process.
std::string idsServerInChild(const std::string& name)
{
    table::Child child({"create", name});
    const std::string created = child.readLine();
    HANDLE client = openClientEndOrThrow(name);
    const std::string text = "child " + created + ", client " + ids(client, child.id());
    CloseHandle(client);
    return text;
}

// The child's commands: "create NAME", answered with the server end's
// handleText, and "open NAME PARENT", answered with the client end's and
// the process ids it gives.
int runChild(const std::vector<std::string>& args)
{
    HANDLE end = INVALID_HANDLE_VALUE;
    std::string answer;
    if (args.size() == 2 && args[0] == "create") {
        end = createInstance(args[1]);
        answer = handleText(end);
    } else if (args.size() == 3 && args[0] == "open") {
        end = openClientEnd(args[1]);
        answer = handleText(end);
        if (end != INVALID_HANDLE_VALUE)
            answer += " " + ids(end, 0, std::stoul(args[2]));
    } else {
        std::cerr << "calls_table: unknown child command" << std::endl;
        return 2;
    }
    table::answerAndWait(answer);
    closeIfValid(end);
    return 0;
}

std::string idsNullPointer(const std::string& name)
{
    Ends ends(name);
    SetLastError(ERROR_SUCCESS);
    const std::string client = callResult(GetNamedPipeClientProcessId(ends.server, nullptr));
    SetLastError(ERROR_SUCCESS);
    return "client-id " + client + ", server-id " + callResult(GetNamedPipeServerProcessId(ends.server, nullptr));
}

// ---- TransactNamedPipe

// Reads one request on `end` and answers with a reply of `replySize`
// bytes: what its read and write gave.
std::string answer(HANDLE end, DWORD replySize)
{
    char request[256];
    const std::string read = table::readFile(end, request, sizeof request);
    const std::vector<char> reply(replySize, 'r');
    return "read " + read + " write " + table::writeFile(end, reply.data(), replySize);
}

std::string transact(HANDLE end, DWORD requestSize, DWORD readSize)
{
    const std::vector<char> request(requestSize + 1, 'q');
    std::vector<char> reply(readSize + 1);
    DWORD bytes = table::untouched;
    SetLastError(ERROR_SUCCESS);
    const BOOL ok =
        TransactNamedPipe(end, const_cast<char*>(request.data()), requestSize, reply.data(), readSize, &bytes, nullptr);
    return countResult(ok, bytes);
}

struct TransactCase {
    const char* name;
    DWORD pipeMode;
    bool clientMessageMode;
    bool serverTransacts;  // else the client does
    DWORD requestSize;
    DWORD replySize;
    DWORD readSize;
};

const TransactCase transactCases[] = {
    {"transact-client-message-mode", messagePipe, true, false, 4, 10, 128},
    {"transact-client-reply-longer-than-buffer", messagePipe, true, false, 4, 200, 128},
    {"transact-client-reply-into-no-buffer", messagePipe, true, false, 4, 10, 0},
    {"transact-client-empty-request", messagePipe, true, false, 0, 10, 128},
    {"transact-client-empty-reply", messagePipe, true, false, 4, 0, 128},
    {"transact-server-end", messagePipe, true, true, 4, 10, 128},
    {"transact-client-byte-mode", messagePipe, false, false, 4, 10, 128},
    {"transact-server-byte-read-mode", PIPE_TYPE_MESSAGE | PIPE_READMODE_BYTE | PIPE_WAIT, true, true, 4, 10, 128},
    {"transact-byte-pipe", bytePipe, false, false, 4, 10, 128},
};

// The answering end reads one request and replies on a thread; printed:
// the transaction, the answer, and a read of what the reply left.
std::string runTransactCase(const TransactCase& c, const std::string& name)
{
    Instance instance = typed(c.pipeMode);
    instance.outSize = 4096;
    instance.inSize = 4096;
    Ends ends(name, instance);
    std::string text;
    if (c.clientMessageMode)
        text = "message-mode:" + table::setMode(ends.client, PIPE_READMODE_MESSAGE) + ", ";
    HANDLE transacting = c.serverTransacts ? ends.server : ends.client;
    HANDLE answering = c.serverTransacts ? ends.client : ends.server;
    OnThread answered([answering, c] { return answer(answering, c.replySize); });
    text += "transact " + transact(transacting, c.requestSize, c.readSize);
    // A transaction refused sends nothing: the answering end's read is let
    // go by a message of this end's.
    pause(settle);
    if (!answered.done()) {
        text += ", nothing sent";
        table::writeFile(transacting, "x", 1);
    }
    text += ", answer " + answered.result();
    DWORD avail = 0;
    if (PeekNamedPipe(transacting, nullptr, 0, nullptr, &avail, nullptr) && avail > 0) {
        char rest[256];
        text += ", then read " + table::readFile(transacting, rest, sizeof rest);
    }
    return text;
}

std::string transactWithDataWaiting(const std::string& name)
{
    Ends ends(name);
    const std::string set = table::setMode(ends.client, PIPE_READMODE_MESSAGE);
    table::writeFile(ends.server, "waiting", 7);
    return "message-mode:" + set + ", transact " + transact(ends.client, 4, 128);
}

std::string transactNoClient(const std::string& name)
{
    Ends ends(name, Instance(), false);
    return transact(ends.server, 4, 128);
}

std::string transactAfterPeerCloses(const std::string& name)
{
    Ends ends(name);
    table::setMode(ends.client, PIPE_READMODE_MESSAGE);
    ends.closeServer();
    return transact(ends.client, 4, 128);
}

// A transaction with no pointer for the bytes read.
std::string transactNullCount(const std::string& name)
{
    Ends ends(name);
    const std::string set = table::setMode(ends.client, PIPE_READMODE_MESSAGE);
    OnThread answered([server = ends.server] { return answer(server, 10); });
    char request[4] = {'q', 'q', 'q', 'q'};
    char reply[128];
    SetLastError(ERROR_SUCCESS);
    const std::string transaction =
        callResult(TransactNamedPipe(ends.client, request, sizeof request, reply, sizeof reply, nullptr, nullptr));
    return "message-mode:" + set + ", transact " + transaction + ", answer " + answered.result();
}

#if defined(_WIN32)
// An overlapped client end's transaction with an event.
std::string transactOverlapped(const std::string& name)
{
    Ends ends(name, Instance(), false);
    ends.client = openClientEndOrThrow(name, GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
    const std::string set = table::setMode(ends.client, PIPE_READMODE_MESSAGE);
    table::Overlapped o;
    char request[4] = {'q', 'q', 'q', 'q'};
    char reply[128];
    DWORD bytes = table::untouched;
    SetLastError(ERROR_SUCCESS);
    const BOOL ok = TransactNamedPipe(ends.client, request, sizeof request, reply, sizeof reply, &bytes, o.get());
    const std::string call = countResult(ok, bytes);
    const std::string before = o.event();
    const std::string answered = answer(ends.server, 10);
    const bool set10 = o.signalledWithin(2000);
    return "message-mode:" + set + ", transact " + call + " event " + before + ", answer " + answered + ", result " +
           (set10 ? o.result(ends.client, false) : "pending");
}
#endif

// ---- CallNamedPipeA

// CallNamedPipeA; with `nullCount` no pointer for the bytes read, and
// then "ok" or the error.
std::string call(const std::string& name, DWORD requestSize, DWORD readSize, DWORD timeout, bool nullCount = false)
{
    const std::vector<char> request(requestSize + 1, 'q');
    std::vector<char> reply(readSize + 1);
    DWORD bytes = table::untouched;
    SetLastError(ERROR_SUCCESS);
    const BOOL ok = CallNamedPipeA(name.c_str(), const_cast<char*>(request.data()), requestSize, reply.data(), readSize,
                                   nullCount ? nullptr : &bytes, timeout);
    return nullCount ? callResult(ok) : countResult(ok, bytes);
}

// A server end that answers one call on a thread: ConnectNamedPipe, the
// request, the reply; then it waits for the caller to close and
// disconnects.
std::string callAnswered(const std::string& name, DWORD pipeMode, DWORD replySize, DWORD readSize,
                         bool nullCount = false)
{
    HANDLE server = createInstanceOrThrow(name, typed(pipeMode));
    OnThread answering([server, replySize] {
        SetLastError(ERROR_SUCCESS);
        const std::string connected = callResult(ConnectNamedPipe(server, nullptr));
        const std::string answered = answer(server, replySize);
        char rest[16];
        const std::string closed = table::readFile(server, rest, sizeof rest);
        return "connect " + connected + " " + answered + " then " + closed;
    });
    pause(settle);
    const std::string called = call(name, 4, readSize, 1000, nullCount);
    const bool done = answering.result(2000) != "still-waiting";
    std::string text = "call " + called + ", server " + (done ? answering.result() : "still-waiting");
    if (!done) {
        // Lets the server go: a client that closes.
        CloseHandle(openClientEnd(name));
        answering.result(2000);
    }
    CloseHandle(server);
    return text;
}

std::string callBusy(const std::string& name, DWORD timeout, unsigned long expected)
{
    Ends ends(name, typed(messagePipe));
    const unsigned long start = table::now();
    const std::string called = call(name, 4, 128, timeout);
    return called + " " + table::waitedFor(table::now() - start, expected);
}

// ---- FlushFileBuffers

std::string flush(HANDLE handle)
{
    SetLastError(ERROR_SUCCESS);
    return callResult(FlushFileBuffers(handle));
}

enum class Reading { readsAll, readsPart, peerCloses, disconnects };

// One end writes 10 bytes and flushes on a thread; the other end reads
// them after a pause (or part of them and the rest after another, or
// closes, or the server end disconnects). Printed: the events in order,
// each step of the main thread named before it is taken, and the reads'
// results.
std::string flushWaits(const std::string& name, bool serverFlushes, Reading reading)
{
    Instance instance;
    instance.pipeMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT;
    Ends ends(name, instance);
    HANDLE flusher = serverFlushes ? ends.server : ends.client;
    HANDLE reader = serverFlushes ? ends.client : ends.server;
    const std::string written = table::writeFile(flusher, "0123456789", 10);
    auto events = std::make_shared<Events>();
    OnThread flushing([flusher, events] {
        const std::string result = flush(flusher);
        events->add("flush-returned:" + result);
        return result;
    });
    pause(settle);
    events->add(flushing.done() ? "flush-returned-early" : "flush-waiting");
    char buffer[128];
    std::vector<std::string> reads;
    switch (reading) {
    case Reading::readsAll:
        events->add("reading");
        reads.push_back(table::readFile(reader, buffer, sizeof buffer));
        break;
    case Reading::readsPart:
        events->add("reading-5");
        reads.push_back(table::readFile(reader, buffer, 5));
        break;
    case Reading::peerCloses:
        events->add("closing-reader");
        CloseHandle(reader);
        (serverFlushes ? ends.client : ends.server) = INVALID_HANDLE_VALUE;
        break;
    case Reading::disconnects:
        events->add("disconnecting");
        SetLastError(ERROR_SUCCESS);
        reads.push_back("disconnect:" + callResult(DisconnectNamedPipe(ends.server)));
        break;
    }
    pause(settle);
    if (!flushing.done()) {
        events->add("flush-still-waiting");
        if (reading == Reading::readsPart) {
            events->add("reading-rest");
            reads.push_back(table::readFile(reader, buffer, sizeof buffer));
        }
    }
    flushing.result();
    return "write " + written + ", " + events->text() + (reads.empty() ? "" : ", " + joined(reads));
}

std::string flushClientAfter(const std::string& name, bool disconnect)
{
    Ends ends(name);
    table::writeFile(ends.client, "0123456789", 10);
    if (disconnect) {
        SetLastError(ERROR_SUCCESS);
        DisconnectNamedPipe(ends.server);
    } else {
        ends.closeServer();
    }
    return flush(ends.client);
}

std::string flushOneWay(const std::string& name, DWORD openMode)
{
    Instance instance;
    instance.openMode = openMode;
    Ends ends(name, instance, false);
    ends.client = openClientEndOrThrow(name, openMode == PIPE_ACCESS_INBOUND ? GENERIC_WRITE : GENERIC_READ);
    const std::string server = flush(ends.server);
    return "server " + server + ", client " + flush(ends.client);
}

const table::Case namedCases[] = {
    // GetNamedPipeInfo
    {"info-message-pipe-duplex",
     [](const std::string& name) { return infoOfEnds(name, PIPE_ACCESS_DUPLEX, messagePipe); }},
    {"info-byte-pipe-duplex", [](const std::string& name) { return infoOfEnds(name, PIPE_ACCESS_DUPLEX, bytePipe); }},
    {"info-message-type-byte-read-mode",
     [](const std::string& name) {
         return infoOfEnds(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_BYTE | PIPE_WAIT);
     }},
    {"info-inbound", [](const std::string& name) { return infoOfEnds(name, PIPE_ACCESS_INBOUND, messagePipe); }},
    {"info-outbound", [](const std::string& name) { return infoOfEnds(name, PIPE_ACCESS_OUTBOUND, messagePipe); }},
    {"info-nowait",
     [](const std::string& name) { return infoOfEnds(name, PIPE_ACCESS_DUPLEX, bytePipe | PIPE_NOWAIT); }},
    {"info-states", [](const std::string& name) { return inStates(name, [](HANDLE h) { return infoOf(h); }); }},
    {"info-client-after-server-closes", [](const std::string& name) { return infoAfterPeerGoes(name, false); }},
    {"info-client-after-disconnect", [](const std::string& name) { return infoAfterPeerGoes(name, true); }},
    {"info-null-pointers",
     [](const std::string& name) {
         Ends ends(name);
         const std::string each = infoOf(ends.server, flags) + ", " + infoOf(ends.server, out | in);
         return each + ", all " + infoOf(ends.server, flags | out | in | max);
     }},
    {"info-bad-handles",
     [](const std::string& name) { return table::onBadHandles(name, [](HANDLE h) { return infoOf(h); }); }},
    // GetNamedPipeClientProcessId and GetNamedPipeServerProcessId
    {"ids-states",
     [](const std::string& name) {
         return inStates(
             name, [](HANDLE h) { return ids(h); }, idsWhileListening);
     }},
    {"ids-client-in-child", idsClientInChild},
    {"ids-server-in-child", idsServerInChild},
    {"ids-client-after-server-closes",
     [](const std::string& name) {
         Ends ends(name);
         ends.closeServer();
         return ids(ends.client);
     }},
    {"ids-client-after-disconnect",
     [](const std::string& name) {
         Ends ends(name);
         SetLastError(ERROR_SUCCESS);
         DisconnectNamedPipe(ends.server);
         return ids(ends.client);
     }},
    {"ids-null-pointer", idsNullPointer},
    {"ids-bad-handles",
     [](const std::string& name) { return table::onBadHandles(name, [](HANDLE h) { return ids(h); }); }},
};
// The cases printed after the transaction cases.
const table::Case laterCases[] = {
    // TransactNamedPipe
    {"transact-with-data-waiting", transactWithDataWaiting},
    {"transact-server-no-client", transactNoClient},
    {"transact-client-after-server-closes", transactAfterPeerCloses},
#if defined(_WIN32)
    {"transact-overlapped", transactOverlapped},
#endif
    {"transact-null-bytes-read", transactNullCount},
    {"transact-bad-handles",
     [](const std::string& name) { return table::onBadHandles(name, [](HANDLE h) { return transact(h, 4, 128); }); }},
    // CallNamedPipeA
    {"call-answered", [](const std::string& name) { return callAnswered(name, messagePipe, 10, 128); }},
    {"call-reply-longer-than-buffer",
     [](const std::string& name) { return callAnswered(name, messagePipe, 200, 128); }},
    {"call-null-bytes-read", [](const std::string& name) { return callAnswered(name, messagePipe, 10, 128, true); }},
    {"call-byte-pipe", [](const std::string& name) { return callAnswered(name, bytePipe, 10, 128); }},
    {"call-busy-300ms", [](const std::string& name) { return callBusy(name, 300, 300); }},
    {"call-busy-nowait", [](const std::string& name) { return callBusy(name, NMPWAIT_NOWAIT, 1000); }},
    {"call-no-such-pipe",
     [](const std::string& name) {
         const unsigned long start = table::now();
         const std::string called = call(name, 4, 128, 3000);
         return called + " " + table::waitedFor(table::now() - start, 3000);
     }},
    // FlushFileBuffers
    {"flush-server-waits-for-client-read",
     [](const std::string& name) { return flushWaits(name, true, Reading::readsAll); }},
    {"flush-client-waits-for-server-read",
     [](const std::string& name) { return flushWaits(name, false, Reading::readsAll); }},
    {"flush-server-part-read", [](const std::string& name) { return flushWaits(name, true, Reading::readsPart); }},
    {"flush-server-client-closes", [](const std::string& name) { return flushWaits(name, true, Reading::peerCloses); }},
    {"flush-client-server-closes",
     [](const std::string& name) { return flushWaits(name, false, Reading::peerCloses); }},
    {"flush-server-disconnects", [](const std::string& name) { return flushWaits(name, true, Reading::disconnects); }},
    {"flush-client-server-disconnects",
     [](const std::string& name) { return flushWaits(name, false, Reading::disconnects); }},
    {"flush-states", [](const std::string& name) { return inStates(name, flush); }},
    {"flush-client-after-server-closes", [](const std::string& name) { return flushClientAfter(name, false); }},
    {"flush-client-after-disconnect", [](const std::string& name) { return flushClientAfter(name, true); }},
    {"flush-inbound", [](const std::string& name) { return flushOneWay(name, PIPE_ACCESS_INBOUND); }},
    {"flush-outbound", [](const std::string& name) { return flushOneWay(name, PIPE_ACCESS_OUTBOUND); }},
    {"flush-bad-handles",
     [](const std::string& name) { return table::onBadHandles(name, [](HANDLE h) { return flush(h); }); }},
};

}  // namespace

int main(int argc, char** argv)
{
    try {
        const std::vector<std::string> child = table::childArguments(argc, argv);
        if (!child.empty())
            return runChild(child);
        table::Watchdog watchdog("calls_table", 20);
        table::printCases(watchdog, namedCases);
        for (const TransactCase& c : transactCases) {
            watchdog.enter(c.name);
            std::cout << c.name << ": " << runTransactCase(c, support::uniqueName(c.name)) << std::endl;
        }
        table::printCases(watchdog, laterCases);
    } catch (const std::exception& e) {
        std::cerr << "calls_table: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
