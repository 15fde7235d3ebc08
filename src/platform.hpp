// Where Windows and Linux differ: the Win32 pipe calls, the asynchronous
// stream over a pipe handle, the category of the platform's error codes and
// the codes the stream's operations complete with, the
// security attributes the server end is created with, and whether a standard
// stream is open, with the null device put in place of one that is not, and
// which error says that another process holds the pipe's name. On Windows these are the platform's own; on
// Linux they come from winpipe, which gives the same names over the kernel's message sockets.
#pragma once

#if defined(_WIN32)

#include <fcntl.h>
#include <io.h>

#include <boost/asio/windows/stream_handle.hpp>
#include <boost/system/error_code.hpp>
#include <windows.h>

#include "windows_security.hpp"

namespace platform {

using stream_handle = boost::asio::windows::stream_handle;
inline const boost::system::error_category& errorCategory()
{
    return boost::system::system_category();
}
// A Win32 code as a stream handle's operation completes with it.
inline boost::system::error_code completionError(DWORD code)
{
    return {static_cast<int>(code), boost::system::system_category()};
}

// Whether a C runtime descriptor (1 standard output, 2 standard error) is
// open: -2 is the C runtime's mark for a standard stream the process was
// started without.
inline bool isOpen(int descriptor)
{
    const intptr_t handle = _get_osfhandle(descriptor);
    return handle != -1 && handle != -2;
}

// Whether an error creating or opening a pipe says that another process
// holds its name: all instances busy, or, for a first instance, the name
// served already.
inline bool isPipeTaken(const boost::system::error_code& error)
{
    return error.category() == errorCategory() &&
           (error.value() == ERROR_PIPE_BUSY || error.value() == ERROR_ACCESS_DENIED);
}

// Opens the null device on a C runtime descriptor that is not open, so that
// what is written to it is dropped. False if the device cannot be opened.
inline bool openNullDevice(int descriptor)
{
    const int null = _open("NUL", _O_WRONLY);
    if (null == -1)
        return false;
    if (null == descriptor)
        return true;
    const bool moved = _dup2(null, descriptor) == 0;
    _close(null);
    return moved;
}

}  // namespace platform

#else

#include <fcntl.h>
#include <unistd.h>

#include <boost/system/error_code.hpp>
#include <winpipe/error.hpp>
#include <winpipe/stream_handle.hpp>
#include <winpipe/win32.hpp>

namespace platform {

using stream_handle = winpipe::stream_handle;
inline const boost::system::error_category& errorCategory()
{
    return winpipe::win32_category();
}
// A Win32 code as a stream handle's operation completes with it: Asio's
// name for it where Asio names it on Windows, as on Windows.
inline boost::system::error_code completionError(DWORD code)
{
    return winpipe::asio_error(code);
}

// Whether a descriptor (1 standard output, 2 standard error) is open.
inline bool isOpen(int descriptor)
{
    return fcntl(descriptor, F_GETFD) != -1;
}

// Whether an error creating or opening a pipe says that another process
// holds its name: all instances busy. (Access denied is the pipe
// directory's here.)
inline bool isPipeTaken(const boost::system::error_code& error)
{
    return error.category() == errorCategory() && error.value() == ERROR_PIPE_BUSY;
}

// Opens /dev/null on a descriptor that is not open, so that what is written
// to it is dropped and no later open is given that descriptor. False if the
// device cannot be opened.
inline bool openNullDevice(int descriptor)
{
    const int null = open("/dev/null", O_WRONLY);
    if (null == -1)
        return false;
    if (null == descriptor)
        return true;
    const bool moved = dup2(null, descriptor) == descriptor;
    close(null);
    return moved;
}

// The layer keeps other users off its pipes itself, so the server end needs
// no attributes, and building none never fails.
class UserOnlySecurity {
public:
    LPSECURITY_ATTRIBUTES attributes() { return nullptr; }
    const char* failedStep() const { return ""; }
    const boost::system::error_code& error() const { return code; }

private:
    boost::system::error_code code;
};

}  // namespace platform

#endif
