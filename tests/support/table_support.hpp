// What the table programs share to print their rows: a call's result as a
// table shows it, server ends of any kind, bad handles handed to a call,
// the order of events on several threads, and a copy of the table program
// run as a child process to hold a pipe end in another process.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PipeServer.hpp"
#include "platform.hpp"

namespace table {

// A count or state that a call left as it was.
constexpr DWORD untouched = 0xD1D1D1D1;

// The words joined by single spaces.
std::string joined(const std::vector<std::string>& parts);

// A call that returns a BOOL: "ok" or its error.
std::string callResult(BOOL ok);

// A call that gives a count: ERROR/BYTES, "?" for a count the call left
// untouched.
std::string countResult(BOOL ok, DWORD bytes);

// "handle", or "INVALID_HANDLE_VALUE <error>"; the handle is kept.
std::string handleText(HANDLE handle);

// The same for a handle that is closed once described.
std::string handleResult(HANDLE handle);

void closeIfValid(HANDLE handle);

// Synchronous ReadFile and WriteFile as ERROR/BYTES.
std::string readFile(HANDLE handle, void* buffer, DWORD size);
std::string writeFile(HANDLE handle, const void* data, DWORD size);

// SetNamedPipeHandleState's read and wait mode: "ok" or its error.
std::string setMode(HANDLE handle, DWORD mode);

// GetNamedPipeHandleStateA's state and current instances, or its error.
std::string stateOf(HANDLE handle);

// How a server end is created: CreateNamedPipeA's arguments but the name,
// with the program's security attributes. The defaults are the program's
// but for the first instance's flag and overlapped I/O.
struct Instance {
    DWORD openMode = PIPE_ACCESS_DUPLEX;
    DWORD pipeMode = serverEnd::pipeMode;
    DWORD maxInstances = serverEnd::maxInstances;
    DWORD outSize = serverEnd::bufferSize;
    DWORD inSize = serverEnd::bufferSize;
    DWORD defaultTimeOut = serverEnd::defaultTimeOut;
};

// The server end as `instance` says, from no last error: a handle, or
// INVALID_HANDLE_VALUE with the call's error.
HANDLE createInstance(const std::string& name, const Instance& instance = Instance());
// The same, throwing support::PipeFailure when the call fails.
HANDLE createInstanceOrThrow(const std::string& name, const Instance& instance = Instance());

// The client end, opened as the program opens it but with `access` and
// `flags`, from no last error.
HANDLE openClientEnd(const std::string& name, DWORD access = GENERIC_READ | GENERIC_WRITE, DWORD flags = 0);
HANDLE openClientEndOrThrow(const std::string& name, DWORD access = GENERIC_READ | GENERIC_WRITE, DWORD flags = 0);

// Both ends of a pipe of one instance, synchronous, the client opened at
// once unless asked not to; closed when it goes unless a case closed them
// first.
struct Ends {
    explicit Ends(const std::string& name, const Instance& instance = Instance(), bool withClient = true);
    ~Ends();
    Ends(const Ends&) = delete;
    Ends& operator=(const Ends&) = delete;
    void closeServer();
    void closeClient();

    HANDLE server;
    HANDLE client;
};

// The handles of a case, closed when it ends unless closed before.
class Handles {
public:
    Handles() = default;
    ~Handles();
    Handles(const Handles&) = delete;
    Handles& operator=(const Handles&) = delete;

    // Keeps `handle` (INVALID_HANDLE_VALUE too) and returns it.
    HANDLE keep(HANDLE handle);
    // Closes a handle kept.
    void close(HANDLE handle);

private:
    std::vector<HANDLE> handles_;
};

// Each bad handle given to `call`: INVALID_HANDLE_VALUE, null, and a client
// end just closed (before any other handle is issued), as
// "INVALID_HANDLE_VALUE:<result> null:<result> closed:<result>".
template <typename Call>
std::string onBadHandles(const std::string& name, Call call)
{
    std::string closedResult;
    {
        Ends ends(name);
        HANDLE closed = ends.client;
        ends.closeClient();
        closedResult = call(closed);
    }
    const std::string invalid = call(INVALID_HANDLE_VALUE);
    return "INVALID_HANDLE_VALUE:" + invalid + " null:" + call(nullptr) + " closed:" + closedResult;
}

// A case of a table: its name, and what it prints for a pipe name of its
// own.
struct Case {
    const char* name;
    std::function<std::string(const std::string& name)> run;
};

class Watchdog;

// Prints each case's line, "<name>: <result>", on standard output, each
// with a name of its own and under the watchdog.
void printCases(Watchdog& watchdog, const Case* cases, std::size_t count);
template <std::size_t N>
void printCases(Watchdog& watchdog, const Case (&cases)[N])
{
    printCases(watchdog, cases, N);
}

// Waits `milliseconds`: only to make an order of events on other threads
// likely, never as a result.
void pause(int milliseconds);

// The events of a case in the order they happened, from any thread.
class Events {
public:
    void add(const std::string& event);
    // The events so far, joined by spaces.
    std::string text() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

// A call that may wait, run on a thread of its own from construction.
class OnThread {
public:
    explicit OnThread(std::function<std::string()> call);
    // Joins the thread once the call returned; a thread still waiting is
    // left to end with the process.
    ~OnThread();
    OnThread(const OnThread&) = delete;
    OnThread& operator=(const OnThread&) = delete;

    // Whether the call has returned.
    bool done() const;
    // The call's result, once it returned within `milliseconds`;
    // "still-waiting" if it did not.
    std::string result(int milliseconds = 10000);

private:
    struct State {
        std::mutex mutex;
        std::condition_variable returned;
        bool done = false;
        std::string result;
    };
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// Ends the process with a line on standard error when a case runs longer
// than its limit: a call that waits for good fails the table instead of
// hanging it.
class Watchdog {
public:
    Watchdog(const char* program, int seconds);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // The case that runs from now on.
    void enter(const std::string& name);

private:
    std::mutex mutex_;
    std::condition_variable stopping_;
    bool stop_ = false;
    std::string case_;
    unsigned long since_ = 0;
    std::thread thread_;
};

// Whether a call that should wait `milliseconds` (at least 200) waited
// about as long: "waited" from four fifths of it on, "at-once" under a
// fifth (a call that returns without waiting), "early" between.
std::string waitedFor(unsigned long elapsed, unsigned long milliseconds);

// Milliseconds on a steady clock, for waitedFor.
unsigned long now();

// A copy of this table program run as a child process with `args`, its
// standard input and output pipes of the parent's. The child answers with
// lines and ends when its standard input ends (finish). A child's main
// starts with childArguments.
class Child {
public:
    explicit Child(const std::vector<std::string>& args);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The child's next line, without its end; throws when the child ends
    // before it.
    std::string readLine();
    // Ends the child's standard input and waits until it has ended; its
    // exit status.
    int finish();
    // The child's process id, to compare with the ids the pipe calls give.
    unsigned long id() const { return id_; }

private:
    // A whole line of what the child wrote so far, taken from it, if any.
    bool takeLine(std::string& line);

    unsigned long id_ = 0;
    std::string pending_;
    bool finished_ = false;
#if defined(_WIN32)
    HANDLE process_ = nullptr;
    HANDLE input_ = nullptr;
    HANDLE output_ = nullptr;
#else
    int pid_ = -1;
    int input_ = -1;
    int output_ = -1;
#endif
};

// The arguments after "--child" when this process is a Child, else none.
std::vector<std::string> childArguments(int argc, char** argv);

// In a child: writes `line` for the parent's readLine and waits until the
// parent finishes the child.
void answerAndWait(const std::string& line);

// This process's id.
unsigned long processId();

}  // namespace table
