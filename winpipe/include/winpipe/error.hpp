// The layer's errors as Boost.System error codes.
//
// The Win32 calls give Win32 codes (GetLastError), with the platform's
// values. The stream handle's operations give what Asio's own would on the
// platform: where Asio has a name for the platform's code
// (boost::asio::error::operation_aborted for ERROR_OPERATION_ABORTED,
// broken_pipe, no_permission, no_memory, operation_not_supported, eof), the
// result is the code of that name here, so that it compares equal to the
// name on both; any other code (ERROR_MORE_DATA, ERROR_PIPE_LISTENING, ...)
// comes in win32_category() with its Win32 value.
#pragma once

#include <boost/system/error_code.hpp>

#include <winpipe/win32.hpp>

namespace winpipe {

// The category of the layer's Win32 codes: value() is the Win32 code
// unchanged, message() Windows' English text for it without the closing
// period, as Boost.System gives the platform's texts, or for a code of the
// layer's own its own text.
const boost::system::error_category& win32_category() noexcept;

inline boost::system::error_code win32_error(DWORD code) noexcept
{
    return {static_cast<int>(code), win32_category()};
}

// A Win32 code as an operation of the stream handle completes with it:
// Asio's name for it where Asio names it on the platform, else the code in
// win32_category().
boost::system::error_code asio_error(DWORD code) noexcept;

// A kernel error that no Win32 error stands for, as an application-defined
// Win32 code (bit 29 set, which the platform leaves to applications)
// holding the errno: its message is the kernel's.
constexpr DWORD errnoErrorBit = 0x20000000;
constexpr DWORD errnoError(int err) noexcept
{
    return errnoErrorBit | static_cast<DWORD>(err);
}

}  // namespace winpipe
