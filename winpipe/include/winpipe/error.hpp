// Win32 error codes as Boost.System error codes.
#pragma once

#include <boost/system/error_code.hpp>

#include <winpipe/win32.hpp>

namespace winpipe {

// The category of the layer's Win32 error values: value() is the Win32 code
// unchanged, message() Windows' English text for it without the closing
// period, as Boost.System gives the platform's texts.
const boost::system::error_category& win32_category() noexcept;

inline boost::system::error_code win32_error(DWORD code) noexcept
{
    return {static_cast<int>(code), win32_category()};
}

// A kernel error that no Win32 error stands for, as an application-defined
// Win32 code (bit 29 set) holding the errno: its message is the kernel's.
constexpr DWORD errnoErrorBit = 0x20000000;
constexpr DWORD errnoError(int err) noexcept
{
    return errnoErrorBit | static_cast<DWORD>(err);
}

}  // namespace winpipe
