// WaitNamedPipeA: waits until an instance of a pipe listens, for as long as
// the call's time-out or the pipe's default one allows.
#include <poll.h>
#include <sys/inotify.h>

#include <chrono>
#include <string>

#include "fd.hpp"
#include "kernel_error.hpp"
#include "name_record.hpp"
#include "pipe_directory.hpp"
#include "pipe_name.hpp"
#include "socket.hpp"

using namespace winpipe::detail;

namespace {

// Waits for an instance of the pipe in the record to listen: an instance
// that begins to listen writes the record once its socket is in place, and
// one that ends closes the record, either of which wakes the wait.
// The record is the one of the pipe the wait found: once its last instance
// has gone, the pipe is, and the wait ends, whatever pipe of the name comes
// next.
DWORD waitForListening(const PipeFiles& files, int record, DWORD timeOut)
{
    // Watched first, so that an instance that begins to listen or ends
    // after the look below wakes the wait.
    Fd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!watch)
        return win32FromErrno(errno);
    if (::inotify_add_watch(watch.get(), ("/proc/self/fd/" + std::to_string(record)).c_str(),
                            IN_MODIFY | IN_CLOSE_WRITE) < 0)
        return files.stepError(errno);
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeOut);
    // An instance that begins to listen ends every wait, also those that
    // look only once a client has taken it, as the platform wakes them all.
    const std::uint64_t before = NameRecord::lastListening(record);
    for (;;) {
        if (NameRecord::liveInstances(record) == 0)
            return ERROR_HANDLES_CLOSED;
        if (!NameRecord::listening(record).empty() || NameRecord::lastListening(record) != before)
            return ERROR_SUCCESS;
        int wait = -1;
        if (timeOut != NMPWAIT_WAIT_FOREVER) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0)
                return ERROR_SEM_TIMEOUT;
            wait = static_cast<int>(left);
        }
        pollfd ready{watch.get(), POLLIN, 0};
        if (retryInterrupted([&] { return ::poll(&ready, 1, wait); }) > 0) {
            char events[4096];
            while (::read(watch.get(), events, sizeof events) > 0) {
            }
        }
    }
}

}  // namespace

BOOL WaitNamedPipeA(LPCSTR lpNamedPipeName, DWORD nTimeOut)
{
    // The platform's answers to names that are none: no error for an empty
    // one, ERROR_INVALID_PARAMETER for the pipes' root, and the path not
    // found for one outside \\.\pipe\.
    DWORD error = ERROR_SUCCESS;
    std::string name;
    if (lpNamedPipeName == nullptr || *lpNamedPipeName == '\0')
        error = ERROR_SUCCESS;
    else if (isPipeRoot(lpNamedPipeName))
        error = ERROR_INVALID_PARAMETER;
    else if ((error = pipeFileName(lpNamedPipeName, NameUse::open, fileNameRoom, name)) == ERROR_FILE_NOT_FOUND)
        error = ERROR_PATH_NOT_FOUND;
    if (lpNamedPipeName == nullptr || *lpNamedPipeName == '\0' || error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    PipeFiles files;
    PipeInfo info;
    Fd record;
    error = pipeFiles(lpNamedPipeName, NameUse::open, files);
    if (error == ERROR_SUCCESS &&
        (!(record = NameRecord::open(files)) || NameRecord::read(record.get(), info) != ERROR_SUCCESS ||
         NameRecord::liveInstances(record.get()) == 0))
        error = ERROR_FILE_NOT_FOUND;
    if (error == ERROR_SUCCESS)
        error = waitForListening(files, record.get(),
                                 nTimeOut == NMPWAIT_USE_DEFAULT_WAIT ? info.defaultTimeOut : nTimeOut);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}
