// Win32 error codes as Boost.System error codes.
#pragma once

#include <boost/system/error_code.hpp>

#include <winpipe/win32.hpp>

namespace winpipe {

// The category of the layer's Win32 error values: value() is the Win32 code
// unchanged, message() reads like the platform's text for it.
const boost::system::error_category& win32_category() noexcept;

inline boost::system::error_code win32_error(DWORD code) noexcept
{
    return {static_cast<int>(code), win32_category()};
}

}  // namespace winpipe
