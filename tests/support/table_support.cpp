/*
 * Runs the cases of a table and prints one line for each, with the results of pipe calls reduced
 * to short text. The call wrappers clear the last error and preset the counts, so what they print
 * comes from the call itself. Small owners close handles at the end of a case, and calls that may
 * block run on a thread that can be left behind. A watchdog thread ends the process when a case
 * takes too long. Child starts the same program again with pipes as its standard input and output,
 * once for Windows and once for POSIX.
 */
#include "table_support.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "pipe_support.hpp"

#if !defined(_WIN32)
#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace table {

std::string joined(const std::vector<std::string>& parts)
{
    // The space depends on the text so far, so empty parts at the front leave no gap: "", "a", "b"
    // give "a b".
    std::string text;
    for (const std::string& part : parts)
        text += (text.empty() ? "" : " ") + part;
    return text;
}

std::string callResult(BOOL ok)
{
    // Reads the last error itself, so nothing that could change it may run between the call and
    // this function.
    return ok ? "ok" : std::to_string(GetLastError());
}

std::string countResult(BOOL ok, DWORD bytes)
{
    // The error is taken before any other work. A failure with 109 that left the count alone gives
    // 109/?, and a success with 5 bytes gives 0/5.
    const std::string error = ok ? "0" : std::to_string(GetLastError());
    return error + '/' + (bytes == untouched ? std::string("?") : std::to_string(bytes));
}

std::string handleText(HANDLE handle)
{
    // Only INVALID_HANDLE_VALUE counts as failure; a null handle would be reported as "handle".
    if (handle != INVALID_HANDLE_VALUE)
        return "handle";
    return "INVALID_HANDLE_VALUE " + std::to_string(GetLastError());
}

std::string handleResult(HANDLE handle)
{
    // The text comes first, since closing could replace the last error it reports.
    const std::string text = handleText(handle);
    closeIfValid(handle);
    return text;
}

void closeIfValid(HANDLE handle)
{
    // Null and INVALID_HANDLE_VALUE both mean no handle here, so cleanup can run on members that
    // were not filled.
    if (handle != INVALID_HANDLE_VALUE && handle != nullptr)
        CloseHandle(handle);
}

std::string readFile(HANDLE handle, void* buffer, DWORD size)
{
    // The marker shows whether the call stored a count at all; a stored 0 prints as 0, an
    // untouched count as a question mark.
    DWORD bytes = untouched;
    SetLastError(ERROR_SUCCESS);
    BOOL ok = ReadFile(handle, buffer, size, &bytes, nullptr);
    return countResult(ok, bytes);
}

std::string writeFile(HANDLE handle, const void* data, DWORD size)
{
    DWORD bytes = untouched;
    SetLastError(ERROR_SUCCESS);
    BOOL ok = WriteFile(handle, data, size, &bytes, nullptr);
    return countResult(ok, bytes);
}

std::string setMode(HANDLE handle, DWORD mode)
{
    SetLastError(ERROR_SUCCESS);
    return callResult(SetNamedPipeHandleState(handle, &mode, nullptr, nullptr));
}

std::string stateOf(HANDLE handle)
{
    DWORD state = untouched;
    DWORD instances = untouched;
    SetLastError(ERROR_SUCCESS);
    if (!GetNamedPipeHandleStateA(handle, &state, &instances, nullptr, nullptr, nullptr, 0))
        return std::to_string(GetLastError());
    return "state=" + std::to_string(state) + " instances=" + std::to_string(instances);
}

HANDLE createInstance(const std::string& name, const Instance& instance)
{
    platform::UserOnlySecurity security;
    if (security.error())
        throw support::PipeFailure(security.failedStep(), name, security.error());
    // Cleared only after the security attributes are built, as building them may leave a code
    // behind.
    SetLastError(ERROR_SUCCESS);
    return CreateNamedPipeA(name.c_str(), instance.openMode, instance.pipeMode, instance.maxInstances, instance.outSize,
                            instance.inSize, instance.defaultTimeOut, security.attributes());
}

HANDLE createInstanceOrThrow(const std::string& name, const Instance& instance)
{
    HANDLE server = createInstance(name, instance);
    if (server == INVALID_HANDLE_VALUE)
        throw support::PipeFailure("creating a server end of", name, support::win32Error(GetLastError()));
    return server;
}

HANDLE openClientEnd(const std::string& name, DWORD access, DWORD flags)
{
    SetLastError(ERROR_SUCCESS);
    return CreateFileA(name.c_str(), access, clientEnd::shareMode, nullptr, OPEN_EXISTING, flags, nullptr);
}

HANDLE openClientEndOrThrow(const std::string& name, DWORD access, DWORD flags)
{
    HANDLE client = openClientEnd(name, access, flags);
    if (client == INVALID_HANDLE_VALUE)
        throw support::PipeFailure("opening a client end of", name, support::win32Error(GetLastError()));
    return client;
}

Ends::Ends(const std::string& name, const Instance& instance, bool withClient)
    : server(createInstanceOrThrow(name, instance)), client(INVALID_HANDLE_VALUE)
{
    if (!withClient)
        return;
    client = openClientEnd(name);
    if (client == INVALID_HANDLE_VALUE) {
        // A constructor that throws gets no destructor call, so the server end is closed by hand.
        // The error is saved first because CloseHandle may change it.
        const DWORD error = GetLastError();
        CloseHandle(server);
        throw support::PipeFailure("opening a client end of", name, support::win32Error(error));
    }
}

Ends::~Ends()
{
    closeIfValid(server);
    closeIfValid(client);
}

void Ends::closeServer()
{
    CloseHandle(server);
    // Marks the end as closed, so that the destructor does not close it a second time.
    server = INVALID_HANDLE_VALUE;
}

void Ends::closeClient()
{
    CloseHandle(client);
    client = INVALID_HANDLE_VALUE;
}

Handles::~Handles()
{
    for (HANDLE handle : handles_)
        closeIfValid(handle);
}

HANDLE Handles::keep(HANDLE handle)
{
    // A failed call's INVALID_HANDLE_VALUE may be kept too, as the destructor skips it. Returning
    // the handle lets a creating call be wrapped in keep.
    handles_.push_back(handle);
    return handle;
}

void Handles::close(HANDLE handle)
{
    for (HANDLE& kept : handles_)
        if (kept == handle) {
            CloseHandle(kept);
            // The system may give the same value to a later handle, which the destructor would
            // close by mistake if the old entry stayed. A handle that was not kept is left open.
            kept = INVALID_HANDLE_VALUE;
        }
}

void printCases(Watchdog& watchdog, const Case* cases, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        // Entering restarts the time limit for this case. The flush at the end of each line
        // matters, because the watchdog leaves through _Exit, which need not flush the output.
        watchdog.enter(cases[i].name);
        std::cout << cases[i].name << ": " << cases[i].run(support::uniqueName(cases[i].name)) << std::endl;
    }
}

void pause(int milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void Events::add(const std::string& event)
{
    // Events stand in the order in which their threads got the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
}

std::string Events::text() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return joined(events_);
}

OnThread::OnThread(std::function<std::string()> call) : state_(std::make_shared<State>())
{
    // The thread holds its own share of the state and not this, so it can store a result after the
    // object is gone. Whatever call refers to must live as long, and an exception leaving it would
    // end the program. It runs without the lock, so done() and result() stay usable meanwhile.
    thread_ = std::thread([state = state_, call = std::move(call)] {
        std::string result = call();
        std::lock_guard<std::mutex> lock(state->mutex);
        state->result = std::move(result);
        state->done = true;
        state->returned.notify_all();
    });
}

OnThread::~OnThread()
{
    // Joining a call that still waits would block here, so that thread is let go. Once done is
    // set, only the notification and the unlock remain, and the join is short.
    if (done())
        thread_.join();
    else
        thread_.detach();
}

bool OnThread::done() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->done;
}

std::string OnThread::result(int milliseconds)
{
    std::unique_lock<std::mutex> lock(state_->mutex);
    // The predicate covers a call that returned before the wait began. The result is copied, so it
    // can be asked for again, also after a time-out.
    if (!state_->returned.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return state_->done; }))
        return "still-waiting";
    return state_->result;
}

Watchdog::Watchdog(const char* program, int seconds) : since_(now())
{
    thread_ = std::thread([this, program, seconds] {
        std::unique_lock<std::mutex> lock(mutex_);
        // The wait gives up the mutex, so enter can get in between checks. With a limit of 10
        // seconds, a case is ended at the first check past 10000 ms, checks being about 100 ms
        // apart.
        while (!stopping_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_; })) {
            if (now() - since_ > static_cast<unsigned long>(seconds) * 1000) {
                std::cerr << program << ": the case " << case_ << " did not end within " << seconds
                          << " s: a call in it waits for good" << std::endl;
                // Leaves without running destructors, which could themselves block on the call
                // that hangs.
                std::_Exit(1);
            }
        }
    });
}

Watchdog::~Watchdog()
{
    {
        // Set under the mutex so that the thread cannot miss the change between its test and its
        // wait. The lock must be gone before the join, as the thread needs the mutex to wake up.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    stopping_.notify_all();
    thread_.join();
}

void Watchdog::enter(const std::string& name)
{
    // Name and start time change under one lock, so the thread cannot judge a new case by the old
    // one's start.
    std::lock_guard<std::mutex> lock(mutex_);
    case_ = name;
    since_ = now();
}

std::string waitedFor(unsigned long elapsed, unsigned long milliseconds)
{
    // The limits are 80 and 20 percent, in whole numbers. For 500 ms, 400 and more is "waited",
    // below 100 is "at-once" and the rest is "early".
    if (elapsed * 5 >= milliseconds * 4)
        return "waited";
    return elapsed * 5 < milliseconds ? "at-once" : "early";
}

unsigned long now()
{
    using namespace std::chrono;
    // Only differences of these values mean anything. Where unsigned long has 32 bits the value
    // wraps, but unsigned subtraction still gives the right interval up to about 49 days.
    return static_cast<unsigned long>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

bool Child::takeLine(std::string& line)
{
    // Without a full line, both line and the pending text stay as they are. From "ready", CR LF
    // and "next", the call takes "ready" and leaves "next" for later.
    const auto end = pending_.find('\n');
    if (end == std::string::npos)
        return false;
    line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    // A child's standard output in text mode ends its lines with CR LF on
    // Windows.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

std::vector<std::string> childArguments(int argc, char** argv)
{
    // A lone --child also gives an empty list, so a child needs at least one more argument to be
    // told from a normal run.
    if (argc < 2 || std::strcmp(argv[1], "--child") != 0)
        return {};
    return std::vector<std::string>(argv + 2, argv + argc);
}

void answerAndWait(const std::string& line)
{
    // The flush is needed: the parent waits for this line while the child goes on to block on its
    // input, which ends when the parent's finish closes it.
    std::cout << line << std::endl;
    while (std::cin.get() != std::char_traits<char>::eof()) {
    }
}

#if defined(_WIN32)

unsigned long processId()
{
    return GetCurrentProcessId();
}

namespace {

[[noreturn]] void childFailed(const char* step)
{
    throw std::runtime_error(std::string("child process: ") + step + " failed (error " +
                             std::to_string(GetLastError()) + ")");
}

}  // namespace

Child::Child(const std::vector<std::string>& args)
{
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    // A length equal to the buffer's size means that the path was cut short.
    if (length == 0 || length == sizeof path)
        childFailed("finding this program's file");
    // Only the path is quoted, so an argument with a space in it would reach the child as two.
    std::string command = std::string("\"") + path + "\" --child";
    for (const std::string& arg : args)
        command += ' ' + arg;

    // The child's ends are inherited, ours are not.
    SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
    HANDLE childInput = nullptr;
    HANDLE childOutput = nullptr;
    if (!CreatePipe(&childInput, &input_, &inherited, 0))
        childFailed("making the standard input");
    if (!CreatePipe(&output_, &childOutput, &inherited, 0)) {
        CloseHandle(childInput);
        childFailed("making the standard output");
    }
    // CreatePipe made both ends inheritable. If the child inherited the writing end of its own
    // input, it would not see that input end when the parent closes its copy.
    SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childInput;
    startup.hStdOutput = childOutput;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process = {};
    const BOOL started =
        CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
    // Saved before the closes below, which may change it, and put back for childFailed to read.
    // The parent must drop its copies of the child's ends, or reading the output would not end
    // with the child.
    const DWORD error = GetLastError();
    CloseHandle(childInput);
    CloseHandle(childOutput);
    if (!started) {
        SetLastError(error);
        childFailed("starting this program again");
    }
    CloseHandle(process.hThread);
    process_ = process.hProcess;
    id_ = process.dwProcessId;
}

Child::~Child()
{
    // Closes the child's input first, which lets a child in answerAndWait end.
    finish();
    CloseHandle(output_);
    CloseHandle(process_);
}

std::string Child::readLine()
{
    std::string line;
    while (!takeLine(line)) {
        char buffer[256];
        DWORD bytes = 0;
        // One read may bring part of a line or several lines; pending_ keeps the surplus for the
        // next call.
        if (!ReadFile(output_, buffer, sizeof buffer, &bytes, nullptr) || bytes == 0)
            throw std::runtime_error("child process: it ended without answering");
        pending_.append(buffer, bytes);
    }
    return line;
}

int Child::finish()
{
    // Only the first call gives the child's status; later ones, such as the destructor's, return
    // 0. A child still running after 30 seconds gives -1.
    if (finished_)
        return 0;
    finished_ = true;
    CloseHandle(input_);
    DWORD status = 1;
    if (WaitForSingleObject(process_, 30000) != WAIT_OBJECT_0 || !GetExitCodeProcess(process_, &status))
        return -1;
    return static_cast<int>(status);
}

#else

unsigned long processId()
{
    return static_cast<unsigned long>(::getpid());
}

namespace {

[[noreturn]] void childFailed(const char* step, int error)
{
    throw std::runtime_error(std::string("child process: ") + step + " failed: " + std::strerror(error));
}

}  // namespace

Child::Child(const std::vector<std::string>& args)
{
    int input[2];
    int output[2];
    // All four descriptors close on exec. The copies made on 0 and 1 for the child lack that flag,
    // so the child keeps just those two.
    if (pipe2(input, O_CLOEXEC) != 0)
        childFailed("making the standard input", errno);
    if (pipe2(output, O_CLOEXEC) != 0) {
        const int error = errno;
        close(input[0]);
        close(input[1]);
        childFailed("making the standard output", error);
    }
    input_ = input[1];
    output_ = output[0];

    std::vector<std::string> words = {"/proc/self/exe", "--child"};
    words.insert(words.end(), args.begin(), args.end());
    // These pointers lead into words, which must not change until the spawn is done. --child lands
    // in argv[1], where childArguments looks for it.
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    pid_t pid = -1;
    // posix_spawn returns its error instead of setting errno, so the closes that follow cannot
    // disturb it.
    const int error = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    close(output[1]);
    if (error != 0) {
        close(input_);
        close(output_);
        childFailed("starting this program again", error);
    }
    pid_ = pid;
    id_ = static_cast<unsigned long>(pid);
}

Child::~Child()
{
    finish();
    close(output_);
}

std::string Child::readLine()
{
    std::string line;
    while (!takeLine(line)) {
        char buffer[256];
        const ssize_t bytes = read(output_, buffer, sizeof buffer);
        // A signal that interrupts the read is no end of output, so the read is tried again.
        if (bytes < 0 && errno == EINTR)
            continue;
        if (bytes <= 0)
            throw std::runtime_error("child process: it ended without answering");
        pending_.append(buffer, static_cast<std::size_t>(bytes));
    }
    return line;
}

int Child::finish()
{
    if (finished_)
        return 0;
    finished_ = true;
    close(input_);
    int status = 0;
    // Waits without a time limit, again after each interruption. A child ended by a signal has no
    // exit status and gives -1.
    while (waitpid(pid_, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#endif

}  // namespace table
