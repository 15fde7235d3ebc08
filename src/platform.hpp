// Where Windows and Linux differ: the Win32 pipe calls, the asynchronous
// stream over a pipe handle, the category of the platform's error codes, and
// whether a standard stream is open.
// On Windows these are the platform's own; on Linux they come from winpipe,
// which gives the same names over the kernel's message sockets.
#pragma once

#if defined(_WIN32)

#include <boost/asio/windows/stream_handle.hpp>
#include <boost/system/error_code.hpp>
#include <windows.h>

namespace platform {
using stream_handle = boost::asio::windows::stream_handle;
inline const boost::system::error_category& errorCategory() { return boost::system::system_category(); }
}  // namespace platform

// Standard streams.
#include <io.h>

namespace platform {
// Whether a C runtime descriptor (1 standard output, 2 standard error) is
// open: -2 is the C runtime's mark for a standard stream the process was
// started without.
inline bool isOpen(int descriptor)
{
    const intptr_t handle = _get_osfhandle(descriptor);
    return handle != -1 && handle != -2;
}
}  // namespace platform

#else

#include <winpipe/error.hpp>
#include <winpipe/stream_handle.hpp>
#include <winpipe/win32.hpp>

namespace platform {
using stream_handle = winpipe::stream_handle;
inline const boost::system::error_category& errorCategory() { return winpipe::win32_category(); }
}  // namespace platform

// Standard streams.
#include <fcntl.h>

namespace platform {
// Whether a descriptor (1 standard output, 2 standard error) is open.
inline bool isOpen(int descriptor) { return fcntl(descriptor, F_GETFD) != -1; }
}  // namespace platform

#endif
