// How the program fails: one line on standard error, "pipeserv: STEP PIPE
// failed: MESSAGE (error CODE)", the step that failed, the pipe, the
// error's message with what to do where the cause lies outside the program,
// and its code, then status 1 at once, tearing nothing down,
// since the other threads may still be using it. The first failure is the
// one reported; a thread that fails meanwhile waits for the end. Nothing here
// needs memory to succeed, so that running out of memory is reported like any
// other failure.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "platform.hpp"

namespace failure {

// "STEP PIPE failed: MESSAGE (error CODE)", what a failure line says after
// the program's name, into line (cut short to size), with "MESSAGE: REMEDY"
// where a remedy is given. The tests say their failures in this form too.
inline void describe(char* line, std::size_t size, const char* step, const char* pipe,
                     const boost::system::error_code& error, const char* remedy = nullptr) noexcept
{
    char message[768];
    std::snprintf(line, size, "%s %s failed: %s%s%s (error %d)", step, pipe, error.message(message, sizeof message),
                  remedy ? ": " : "", remedy ? remedy : "", error.value());
}

// What to do about a failure whose cause lies outside the program, where the
// platform's message does not say it; null otherwise. Errno values come from
// standard output and memory (runtimeError) and from Boost.Thread.
inline const char* remedy(const boost::system::error_code& error) noexcept
{
    namespace errc = boost::system::errc;
    if (platform::isPipeTaken(error))
        return "another program holds this pipe, perhaps a copy of this one; stop it, then start this again";
    if (error == errc::not_enough_memory)
        return "free memory, or raise the program's limit of address space (ulimit -v)";
    if (error == errc::too_many_files_open || error == errc::too_many_files_open_in_system)
        return "raise the limit of open files (ulimit -n), or close some";
    if (error.category() != boost::system::generic_category())
        return nullptr;
    switch (error.value()) {
    case EBADF: return "start the program with its standard output open";
    case ENOSPC: return "make room on the device its standard output writes to";
    case EFBIG: return "raise the file-size limit (ulimit -f), or send standard output elsewhere";
    case EPIPE:
    case EINVAL: return "keep the reader of its standard output until the program is stopped";
    case EAGAIN: return "free memory, or raise the program's limits of threads and address space";
    default: return nullptr;
    }
}

// The pipe every line names, from start-up on.
inline const char* subject = "";

[[noreturn]] inline void fail(const char* step, const boost::system::error_code& error) noexcept
{
    static std::mutex reporting;
    reporting.lock();
    // An error category whose text needs memory falls back to Boost's text
    // instead of coming back here.
    std::set_new_handler(nullptr);
    char text[1024];
    describe(text, sizeof text, step, subject, error, remedy(error));
    char line[1088];
    std::snprintf(line, sizeof line, "pipeserv: %s\n", text);
    std::fputs(line, stderr);
    std::fflush(stderr);
    std::_Exit(1);
}

inline boost::system::error_code lastError()
{
    return {static_cast<int>(GetLastError()), platform::errorCategory()};
}

// The C runtime's errno values, which it sets on both platforms when
// standard output fails or memory runs out.
inline boost::system::error_code runtimeError(int code)
{
    return {code, boost::system::generic_category()};
}

[[noreturn]] inline void outOfMemory()
{
    fail("allocating memory for", runtimeError(ENOMEM));
}

// A step that calls into the libraries, which report failure by throwing: a
// system error (Asio's, Boost.Thread's) ends the program as this step's
// failure, and so does memory running out where a library allocates without
// operator new (Asio's aligned allocations).
template <typename Step>
auto checked(const char* step, Step action) -> decltype(action())
{
    try {
        return action();
    } catch (const boost::system::system_error& e) {
        fail(step, e.code());
    } catch (const std::bad_alloc&) {
        outOfMemory();
    }
}

// Made first, before the rest of the process-wide state: from here on every
// failure names the pipe and running out of memory ends the program with its
// line, and standard output and standard error are checked while nothing
// else is open, so that a closed one's descriptor is never given to the
// event loop or the pipe and a line written into that. Without standard
// error the program still does its job, only its failure lines are lost:
// the null device takes that descriptor. Without standard output it has no
// job to do.
struct StartUp {
    explicit StartUp(const char* pipe)
    {
        subject = pipe;
        std::set_new_handler(outOfMemory);
        if (!platform::isOpen(2) && !platform::openNullDevice(2))
            std::_Exit(1);  // the descriptor cannot be held, and no failure could be reported
        if (!platform::isOpen(1))
            fail("writing to standard output for", runtimeError(EBADF));
    }
};

// Waits for the process to end, for a failure that another thread reports.
[[noreturn]] inline void waitForTheEnd()
{
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

// One line on standard output, through the C library's stream, which
// locks it for one call at a time: the text, its newline and the flush are
// three calls, so another thread's line may come between the text and its
// newline. A line that cannot be written ends the program, with the errno
// of the write that failed.
inline void printLine(const char* text)
{
    errno = 0;
    if (std::fputs(text, stdout) == EOF || std::fputc('\n', stdout) == EOF || std::fflush(stdout) == EOF) {
        const int code = errno;
        // No errno of this thread's: the stream had already failed in the
        // other thread's write, which reports it.
        if (code == 0)
            waitForTheEnd();
        fail("writing to standard output for", runtimeError(code));
    }
}

}  // namespace failure
