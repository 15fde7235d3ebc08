// Where Windows and Linux differ: the Win32 pipe calls, the asynchronous
// stream over a pipe handle, and the category of the platform's error codes.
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

#else

#include <winpipe/error.hpp>
#include <winpipe/stream_handle.hpp>
#include <winpipe/win32.hpp>

namespace platform {
using stream_handle = winpipe::stream_handle;
inline const boost::system::error_category& errorCategory() { return winpipe::win32_category(); }
}  // namespace platform

#endif
