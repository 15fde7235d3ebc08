// Prints what the instances of a pipe name give: how many CreateNamedPipeA
// makes for each instance count, in this process and in a child process;
// what of the first instance a later one must match (count, type, read
// mode, access, wait mode, buffer sizes, default time-out, the first
// instance's flag) and what it keeps of its own; which pipe kinds can be
// created; what reads of a message-type pipe in byte read mode give; and
// the instances that GetNamedPipeHandleStateA counts as they come and go,
// until the name is gone with its last instance.
//
// A result reads "handle" or "INVALID_HANDLE_VALUE <error>" for a created
// or opened end, ERROR/BYTES for a read or write (0 for success), "ok" or
// the error for other calls. An end's GetNamedPipeInfo reads
// "<end>-<type> out=<size> in=<size> max=<instances>".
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

#include "pipe_support.hpp"
#include "table_support.hpp"

namespace {

using table::closeIfValid;
using table::createInstance;
using table::Handles;
using table::handleText;
using table::Instance;
using table::joined;

constexpr DWORD messagePipe = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT;
constexpr DWORD bytePipe = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT;

// The first instance of the cases that make later ones: duplex, message
// type and read mode, calls that wait, four instances.
Instance firstInstance()
{
    Instance first;
    first.pipeMode = messagePipe;
    first.maxInstances = 4;
    return first;
}

std::string infoOf(HANDLE handle)
{
    DWORD flags = table::untouched;
    DWORD out = table::untouched;
    DWORD in = table::untouched;
    DWORD max = table::untouched;
    SetLastError(ERROR_SUCCESS);
    if (!GetNamedPipeInfo(handle, &flags, &out, &in, &max))
        return "info:" + std::to_string(GetLastError());
    std::string text = (flags & PIPE_SERVER_END) ? "server" : "client";
    text += (flags & PIPE_TYPE_MESSAGE) ? "-message" : "-byte";
    const DWORD other = flags & ~DWORD{PIPE_SERVER_END | PIPE_TYPE_MESSAGE};
    if (other)
        text += "+" + std::to_string(other);
    return text + " out=" + std::to_string(out) + " in=" + std::to_string(in) + " max=" + std::to_string(max);
}

// GetNamedPipeHandleStateA's current instances alone, or its error.
std::string instancesOf(HANDLE handle)
{
    DWORD instances = table::untouched;
    SetLastError(ERROR_SUCCESS);
    if (!GetNamedPipeHandleStateA(handle, nullptr, &instances, nullptr, nullptr, nullptr, 0))
        return "error-" + std::to_string(GetLastError());
    return std::to_string(instances);
}

// The end made as `instance` says: "handle" with its state and
// GetNamedPipeInfo, or the failure.
std::string created(const std::string& name, const Instance& instance)
{
    HANDLE h = createInstance(name, instance);
    if (h == INVALID_HANDLE_VALUE)
        return handleText(h);
    const std::string text = "handle " + table::stateOf(h) + " " + infoOf(h);
    CloseHandle(h);
    return text;
}

Instance buffers(DWORD size)
{
    Instance instance;
    instance.outSize = size;
    instance.inSize = size;
    return instance;
}

// ---- How many instances each count allows

struct CountCase {
    const char* name;
    DWORD maxInstances;
};

// Windows documents counts from 1 to PIPE_UNLIMITED_INSTANCES (255);
// Wine takes any: 0 allows the first instance alone, 255 and above are
// unlimited, and GetNamedPipeInfo then says 4294967295.
const CountCase countCases[] = {
    {"count-1", 1},     {"count-2", 2},     {"count-3", 3},       {"count-unlimited-255", PIPE_UNLIMITED_INSTANCES},
    {"count-0", 0},     {"count-256", 256}, {"count-1000", 1000}, {"count-ffffffff", 0xFFFFFFFF},
    {"count-254", 254},
};

// Instances made one after another with the same count until one fails or
// 257 stand (more than any count below 256 allows). Printed: how many were
// made, how the next failed, the first's GetNamedPipeInfo and the last's
// current instances.
std::string countInstances(const std::string& name, DWORD maxInstances)
{
    Handles handles;
    Instance instance;
    instance.maxInstances = maxInstances;
    constexpr int tries = 257;
    HANDLE first = handles.keep(createInstance(name, instance));
    if (first == INVALID_HANDLE_VALUE)
        return "first " + handleText(first);
    HANDLE last = first;
    int made = 1;
    std::string next = "all-made";
    while (made < tries) {
        HANDLE h = createInstance(name, instance);
        if (h == INVALID_HANDLE_VALUE) {
            next = "next " + handleText(h);
            break;
        }
        handles.keep(h);
        last = h;
        ++made;
    }
    return "made " + std::to_string(made) + ", " + next + ", first " + infoOf(first) + ", instances " +
           instancesOf(last);
}

// ---- What a later instance must match

struct LaterCase {
    const char* name;
    std::function<void(Instance&)> first;  // changes to firstInstance()
    std::function<void(Instance&)> later;  // changes to the first
};

// A client end on the later instance: the first instance takes the first
// client, the later one the next. The later instance's client writes 10
// bytes and 20 bytes and the later instance reads while bytes wait; then
// the later instance writes an empty message and 10 bytes, and its client
// asks for message mode and reads while bytes wait.
std::string throughLater(const std::string& name, HANDLE later)
{
    Handles handles;
    HANDLE onFirst = handles.keep(table::openClientEnd(name));
    HANDLE client = handles.keep(table::openClientEnd(name));
    if (onFirst == INVALID_HANDLE_VALUE || client == INVALID_HANDLE_VALUE)
        return "clients " + handleText(onFirst) + " " + handleText(client);
    const char data[30] = {};
    std::vector<std::string> serverReads;
    table::writeFile(client, data, 10);
    table::writeFile(client, data, 20);
    char buffer[128];
    for (int i = 0; i < 3; ++i) {
        DWORD avail = 0;
        if (!PeekNamedPipe(later, nullptr, 0, nullptr, &avail, nullptr) || avail == 0)
            break;
        serverReads.push_back(table::readFile(later, buffer, sizeof buffer));
    }
    std::vector<std::string> clientReads;
    const std::string empty = table::writeFile(later, data, 0);
    const std::string ten = table::writeFile(later, data, 10);
    const std::string set = table::setMode(client, PIPE_READMODE_MESSAGE);
    for (int i = 0; i < 3; ++i) {
        clientReads.push_back(table::readFile(client, buffer, sizeof buffer));
        DWORD avail = 0;
        if (!PeekNamedPipe(client, nullptr, 0, nullptr, &avail, nullptr) || avail == 0)
            break;
    }
    return "server-reads " + joined(serverReads) + ", writes " + empty + " " + ten + ", client message-mode:" + set +
           " reads " + joined(clientReads);
}

const LaterCase laterCases[] = {
    {"later-same", nullptr, nullptr},
    {"later-count-1", nullptr, [](Instance& i) { i.maxInstances = 1; }},
    {"later-count-8", nullptr, [](Instance& i) { i.maxInstances = 8; }},
    {"later-count-0", nullptr, [](Instance& i) { i.maxInstances = 0; }},
    {"later-count-unlimited", nullptr, [](Instance& i) { i.maxInstances = PIPE_UNLIMITED_INSTANCES; }},
    {"later-byte-type-on-message-pipe", nullptr, [](Instance& i) { i.pipeMode = bytePipe; }},
    {"later-byte-read-mode-on-message-pipe", nullptr,
     [](Instance& i) { i.pipeMode = PIPE_TYPE_MESSAGE | PIPE_READMODE_BYTE | PIPE_WAIT; }},
    {"later-message-type-on-byte-pipe", [](Instance& i) { i.pipeMode = bytePipe; },
     [](Instance& i) { i.pipeMode = messagePipe; }},
    {"later-message-type-byte-read-on-byte-pipe", [](Instance& i) { i.pipeMode = bytePipe; },
     [](Instance& i) { i.pipeMode = PIPE_TYPE_MESSAGE | PIPE_READMODE_BYTE | PIPE_WAIT; }},
    {"later-nowait", nullptr, [](Instance& i) { i.pipeMode = messagePipe | PIPE_NOWAIT; }},
    {"later-inbound-on-duplex", nullptr, [](Instance& i) { i.openMode = PIPE_ACCESS_INBOUND; }},
    {"later-outbound-on-duplex", nullptr, [](Instance& i) { i.openMode = PIPE_ACCESS_OUTBOUND; }},
    {"later-duplex-on-inbound", [](Instance& i) { i.openMode = PIPE_ACCESS_INBOUND; },
     [](Instance& i) { i.openMode = PIPE_ACCESS_DUPLEX; }},
    {"later-outbound-on-inbound", [](Instance& i) { i.openMode = PIPE_ACCESS_INBOUND; },
     [](Instance& i) { i.openMode = PIPE_ACCESS_OUTBOUND; }},
    {"later-buffers-4096", nullptr,
     [](Instance& i) {
         i.outSize = 4096;
         i.inSize = 4096;
     }},
    {"later-overlapped", nullptr, [](Instance& i) { i.openMode |= FILE_FLAG_OVERLAPPED; }},
    // Windows documents ERROR_ACCESS_DENIED here; Wine ignores the flag.
    {"later-first-pipe-instance", nullptr, [](Instance& i) { i.openMode |= FILE_FLAG_FIRST_PIPE_INSTANCE; }},
    {"later-reject-remote-clients", nullptr, [](Instance& i) { i.pipeMode |= PIPE_REJECT_REMOTE_CLIENTS; }},
};

// Printed: the later instance's creation, and where it was made the
// GetNamedPipeInfo and state of both instances, and where the access
// allows both ways what passes through the later instance.
std::string runLaterCase(const LaterCase& c, const std::string& name)
{
    Handles handles;
    Instance first = firstInstance();
    if (c.first)
        c.first(first);
    Instance later = first;
    if (c.later)
        c.later(later);
    HANDLE firstEnd = handles.keep(table::createInstanceOrThrow(name, first));
    HANDLE laterEnd = handles.keep(createInstance(name, later));
    if (laterEnd == INVALID_HANDLE_VALUE)
        return handleText(laterEnd);
    std::string text = "handle, first " + infoOf(firstEnd) + " " + table::stateOf(firstEnd) + ", later " +
                       infoOf(laterEnd) + " " + table::stateOf(laterEnd);
    if ((first.openMode & 3) == PIPE_ACCESS_DUPLEX && (later.openMode & 3) == PIPE_ACCESS_DUPLEX &&
        !(later.pipeMode & PIPE_NOWAIT) && !(later.openMode & FILE_FLAG_OVERLAPPED))
        text += ", " + throughLater(name, laterEnd);
    return text;
}

// The fifth instance of a pipe whose first said four and whose second
// said eight.
std::string laterCountDoesNotRaise(const std::string& name)
{
    Handles handles;
    handles.keep(table::createInstanceOrThrow(name, firstInstance()));
    Instance later = firstInstance();
    later.maxInstances = 8;
    std::vector<std::string> made;
    for (int i = 2; i <= 5; ++i)
        made.push_back(std::to_string(i) + ":" + handleText(handles.keep(createInstance(name, later))));
    return joined(made);
}

// The pipe's default time-out is the first instance's: WaitNamedPipeA with
// NMPWAIT_USE_DEFAULT_WAIT, every instance busy, returns after the first's
// 300 ms, not the later one's 3 s.
std::string laterTimeOut(const std::string& name)
{
    Handles handles;
    Instance first = firstInstance();
    first.defaultTimeOut = 300;
    Instance later = first;
    later.defaultTimeOut = 3000;
    handles.keep(table::createInstanceOrThrow(name, first));
    const std::string created = handleText(handles.keep(createInstance(name, later)));
    handles.keep(table::openClientEndOrThrow(name));
    handles.keep(table::openClientEndOrThrow(name));
    const unsigned long start = table::now();
    SetLastError(ERROR_SUCCESS);
    const std::string waited = table::callResult(WaitNamedPipeA(name.c_str(), NMPWAIT_USE_DEFAULT_WAIT));
    const unsigned long elapsed = table::now() - start;
    const std::string whose = table::waitedFor(elapsed, 300) == "waited" && elapsed < 1500 ? "the-first's-300ms"
                              : table::waitedFor(elapsed, 3000) == "waited"                ? "the-later's-3s"
                                                                                           : "neither";
    return "later " + created + ", wait-default " + waited + " after " + whose;
}

// ---- A later instance in a child process

// The child's commands: "create NAME COUNT OPENMODE PIPEMODE" and "open
// NAME", each answered with the end's handleText.
int runChild(const std::vector<std::string>& args)
{
    HANDLE end = INVALID_HANDLE_VALUE;
    if (args.size() == 5 && args[0] == "create") {
        Instance instance;
        instance.maxInstances = std::stoul(args[2]);
        instance.openMode = std::stoul(args[3]);
        instance.pipeMode = std::stoul(args[4]);
        end = createInstance(args[1], instance);
    } else if (args.size() == 2 && args[0] == "open") {
        end = table::openClientEnd(args[1]);
    } else {
        std::cerr << "instances_table: unknown child command" << std::endl;
        return 2;
    }
    table::answerAndWait(handleText(end));
    closeIfValid(end);
    return 0;
}

std::unique_ptr<table::Child> createInChild(const std::string& name, const Instance& instance)
{
    return std::make_unique<table::Child>(
        std::vector<std::string>{"create", name, std::to_string(instance.maxInstances),
                                 std::to_string(instance.openMode), std::to_string(instance.pipeMode)});
}

// The first instance in this process with two instances; a second in a
// child; a third here and in another child; the first child ends and a
// third is made here.
std::string childSecondInstance(const std::string& name)
{
    Handles handles;
    Instance instance;
    instance.maxInstances = 2;
    HANDLE first = handles.keep(table::createInstanceOrThrow(name, instance));
    auto child = createInChild(name, instance);
    std::string text = "child " + child->readLine();
    text += ", instances " + instancesOf(first);
    text += ", third here " + handleText(handles.keep(createInstance(name, instance)));
    {
        auto other = createInChild(name, instance);
        text += ", third in another child " + other->readLine();
    }
    child->finish();
    text += ", child ended, instances " + instancesOf(first);
    return text + ", second here " + handleText(handles.keep(createInstance(name, instance)));
}

// A child's later instance that differs from the first here.
std::string childLater(const std::string& name, const std::function<void(Instance&)>& change)
{
    Handles handles;
    Instance first = firstInstance();
    handles.keep(table::createInstanceOrThrow(name, first));
    Instance later = first;
    change(later);
    return table::Child({"create", name, std::to_string(later.maxInstances), std::to_string(later.openMode),
                         std::to_string(later.pipeMode)})
        .readLine();
}

// The first instance in a child, with one instance; then here; the child
// ends, and the name can be made again with another count.
std::string childFirstInstance(const std::string& name)
{
    Handles handles;
    Instance one;
    std::string text;
    {
        auto child = createInChild(name, one);
        text = "child " + child->readLine();
        text += ", here " + handleText(handles.keep(createInstance(name, one)));
        text += ", open here " + table::handleResult(table::openClientEnd(name));
    }
    Instance three;
    three.maxInstances = 3;
    HANDLE again = handles.keep(createInstance(name, three));
    text += ", child ended, here with three " + handleText(again);
    if (again != INVALID_HANDLE_VALUE)
        text += " " + infoOf(again);
    return text;
}

// ---- Which kinds of pipe can be created

struct KindCase {
    const char* name;
    DWORD pipeMode;
};

const KindCase kindCases[] = {
    {"kind-byte-type-byte-read-wait", PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT},
    {"kind-byte-type-byte-read-nowait", PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_NOWAIT},
    {"kind-byte-type-message-read-wait", PIPE_TYPE_BYTE | PIPE_READMODE_MESSAGE | PIPE_WAIT},
    {"kind-byte-type-message-read-nowait", PIPE_TYPE_BYTE | PIPE_READMODE_MESSAGE | PIPE_NOWAIT},
    {"kind-message-type-byte-read-wait", PIPE_TYPE_MESSAGE | PIPE_READMODE_BYTE | PIPE_WAIT},
    {"kind-message-type-byte-read-nowait", PIPE_TYPE_MESSAGE | PIPE_READMODE_BYTE | PIPE_NOWAIT},
    {"kind-message-type-message-read-wait", PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT},
    {"kind-message-type-message-read-nowait", PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_NOWAIT},
};

// Each access, synchronous and overlapped, for one pipe mode: what
// CreateNamedPipeA gives, and for a made end its state.
std::string runKindCase(const KindCase& c, const std::string& name)
{
    const struct {
        const char* name;
        DWORD openMode;
    } accesses[] = {
        {"inbound", PIPE_ACCESS_INBOUND},   {"inbound-overlapped", PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED},
        {"outbound", PIPE_ACCESS_OUTBOUND}, {"outbound-overlapped", PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED},
        {"duplex", PIPE_ACCESS_DUPLEX},     {"duplex-overlapped", PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED},
    };
    std::vector<std::string> results;
    int n = 0;
    for (const auto& access : accesses) {
        Instance instance;
        instance.openMode = access.openMode;
        instance.pipeMode = c.pipeMode;
        HANDLE h = createInstance(name + "-" + std::to_string(n++), instance);
        std::string result = access.name + std::string(":") + (h == INVALID_HANDLE_VALUE ? handleText(h) : "handle");
        closeIfValid(h);
        results.push_back(result);
    }
    return joined(results);
}

// ---- A message-type pipe read in byte read mode

struct ByteReadCase {
    const char* name;
    std::vector<DWORD> writes;  // the client's messages
    std::vector<DWORD> reads;   // the server end's reads
};

const ByteReadCase byteReadCases[] = {
    {"byte-read-mode-10-and-20-one-read", {10, 20}, {128}},
    {"byte-read-mode-200-read-50-then-rest", {200}, {50, 128, 128}},
    {"byte-read-mode-empty-then-10", {0, 10}, {128}},
    {"byte-read-mode-10-then-empty-then-10", {10, 0, 10}, {128}},
    {"byte-read-mode-read-across-messages-15", {10, 20}, {15, 15}},
};

// The server end of a message-type pipe in byte read mode, which reads
// while bytes wait (as PeekNamedPipe says) after the client has written
// all its messages; then once the client has closed.
std::string runByteReadCase(const ByteReadCase& c, const std::string& name)
{
    Instance instance;
    instance.pipeMode = PIPE_TYPE_MESSAGE | PIPE_READMODE_BYTE | PIPE_WAIT;
    instance.inSize = 4096;
    table::Ends ends(name, instance);
    const char data[256] = {};
    std::vector<std::string> writes;
    for (DWORD size : c.writes)
        writes.push_back(table::writeFile(ends.client, data, size));
    char buffer[256];
    std::vector<std::string> reads;
    for (DWORD size : c.reads) {
        DWORD avail = 0;
        if (!PeekNamedPipe(ends.server, nullptr, 0, nullptr, &avail, nullptr) || avail == 0)
            break;
        reads.push_back(table::readFile(ends.server, buffer, size));
    }
    ends.closeClient();
    const std::string closed = table::readFile(ends.server, buffer, sizeof buffer);
    return "writes " + joined(writes) + ", reads " + joined(reads) + ", client closed " + closed;
}

// ---- Instances as they come and go

// Three instances of three (a, b, c), a client on a, then each closed in
// turn: what GetNamedPipeHandleStateA counts on each end left, what
// opening the name gives once the last is gone, and a new first instance
// of the name with another count and type while the old client end lives.
std::string comeAndGo(const std::string& name)
{
    Instance three;
    three.maxInstances = 3;
    std::vector<std::string> steps;
    HANDLE a = table::createInstanceOrThrow(name, three);
    steps.push_back("a:" + instancesOf(a));
    HANDLE b = table::createInstanceOrThrow(name, three);
    steps.push_back("b:" + instancesOf(b) + "," + instancesOf(a));
    HANDLE c = table::createInstanceOrThrow(name, three);
    steps.push_back("c:" + instancesOf(c));
    HANDLE client = table::openClientEndOrThrow(name);
    steps.push_back("client:" + instancesOf(client));
    CloseHandle(b);
    steps.push_back("b-closed:" + instancesOf(a) + "," + instancesOf(client));
    CloseHandle(a);
    steps.push_back("a-closed:" + instancesOf(c) + ",client=" + instancesOf(client));
    CloseHandle(c);
    steps.push_back("c-closed:client=" + instancesOf(client) + " " + table::stateOf(client));
    steps.push_back("open:" + table::handleResult(table::openClientEnd(name)));
    Instance other;
    other.pipeMode = bytePipe;
    other.maxInstances = 1;
    HANDLE again = createInstance(name, other);
    steps.push_back("new-first:" + handleText(again));
    if (again != INVALID_HANDLE_VALUE) {
        steps.push_back("new " + infoOf(again) + " instances=" + instancesOf(again));
        steps.push_back("old-client " + infoOf(client) + " instances=" + instancesOf(client));
        const char data[10] = {};
        steps.push_back("old-client-write:" + table::writeFile(client, data, sizeof data));
        CloseHandle(again);
    }
    CloseHandle(client);
    return joined(steps);
}

// The first instance closed while a later one lives: the name keeps the
// first's count, type and sizes for the instances made after.
std::string firstClosedLaterLives(const std::string& name)
{
    Handles handles;
    HANDLE first = handles.keep(table::createInstanceOrThrow(name, firstInstance()));
    HANDLE later = handles.keep(table::createInstanceOrThrow(name, firstInstance()));
    handles.close(first);
    Instance other;
    other.pipeMode = bytePipe;
    other.maxInstances = 1;
    other.outSize = 4096;
    other.inSize = 4096;
    HANDLE next = handles.keep(createInstance(name, other));
    std::string text = "instances " + instancesOf(later) + ", next " + handleText(next);
    if (next != INVALID_HANDLE_VALUE)
        text += " " + infoOf(next) + " instances=" + instancesOf(next);
    return text;
}

// The client end counts the instances of its name: all of them, also
// those that no client holds, and those made after it opened.
std::string countedOnClient(const std::string& name)
{
    Handles handles;
    Instance instance;
    instance.maxInstances = 4;
    HANDLE first = handles.keep(table::createInstanceOrThrow(name, instance));
    HANDLE client = handles.keep(table::openClientEndOrThrow(name));
    std::string text = "client " + instancesOf(client);
    handles.keep(table::createInstanceOrThrow(name, instance));
    text += ", second made: client " + instancesOf(client);
    handles.close(first);
    text += ", first closed: client " + instancesOf(client) + " " + table::stateOf(client);
    return text;
}

const table::Case namedCases[] = {
    {"later-count-8-does-not-raise-four", laterCountDoesNotRaise},
    {"later-default-time-out", laterTimeOut},
    {"first-pipe-instance-new-name",
     [](const std::string& name) {
         Instance instance;
         instance.openMode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
         return table::handleResult(createInstance(name, instance));
     }},
    {"child-second-instance", childSecondInstance},
    {"child-later-first-pipe-instance",
     [](const std::string& name) {
         return childLater(name, [](Instance& i) { i.openMode |= FILE_FLAG_FIRST_PIPE_INSTANCE; });
     }},
    {"child-later-inbound-on-duplex",
     [](const std::string& name) { return childLater(name, [](Instance& i) { i.openMode = PIPE_ACCESS_INBOUND; }); }},
    {"child-later-byte-type",
     [](const std::string& name) { return childLater(name, [](Instance& i) { i.pipeMode = bytePipe; }); }},
    {"child-first-instance-then-here", childFirstInstance},
    {"create-no-access",
     [](const std::string& name) {
         Instance instance;
         instance.openMode = 0;
         return created(name, instance);
     }},
    {"create-unknown-pipe-mode-bit-0x10",
     [](const std::string& name) {
         Instance instance;
         instance.pipeMode |= 0x10;
         return created(name, instance);
     }},
    {"create-buffers-0", [](const std::string& name) { return created(name, buffers(0)); }},
    {"create-buffers-1000000", [](const std::string& name) { return created(name, buffers(1000000)); }},
    {"instances-come-and-go", comeAndGo},
    {"first-closed-later-lives", firstClosedLaterLives},
    {"instances-counted-on-client", countedOnClient},
};

}  // namespace

int main(int argc, char** argv)
{
    try {
        const std::vector<std::string> child = table::childArguments(argc, argv);
        if (!child.empty())
            return runChild(child);
        table::Watchdog watchdog("instances_table", 20);
        for (const CountCase& c : countCases) {
            watchdog.enter(c.name);
            std::cout << c.name << ": " << countInstances(support::uniqueName(c.name), c.maxInstances) << std::endl;
        }
        for (const LaterCase& c : laterCases) {
            watchdog.enter(c.name);
            std::cout << c.name << ": " << runLaterCase(c, support::uniqueName(c.name)) << std::endl;
        }
        for (const KindCase& c : kindCases) {
            watchdog.enter(c.name);
            std::cout << c.name << ": " << runKindCase(c, support::uniqueName(c.name)) << std::endl;
            Instance instance;
            instance.pipeMode = c.pipeMode;
            std::cout << c.name << "-state: " << created(support::uniqueName(c.name), instance) << std::endl;
        }
        for (const ByteReadCase& c : byteReadCases) {
            watchdog.enter(c.name);
            std::cout << c.name << ": " << runByteReadCase(c, support::uniqueName(c.name)) << std::endl;
        }
        table::printCases(watchdog, namedCases);
    } catch (const std::exception& e) {
        std::cerr << "instances_table: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
