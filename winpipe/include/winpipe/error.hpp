// Win32 error codes as Boost.System error codes.
#pragma once

#include <boost/system/error_code.hpp>

#include <winpipe/win32.hpp>

namespace winpipe {

// The category of the layer's Win32 error values: value() is the Win32 code
// unchanged, message() Windows' English text for it without the closing
// period, as Boost.System gives the platform's texts.
const boost::system::error_category& win32_category() noexcept;

// The layer's own codes for a pipe directory that is refused (the platform
// leaves the codes with bit 29 set to applications): which of the user's
// places it is, what is wrong with it, the kind of file found there (its
// S_IFMT bits, shifted down by 12) and its owner's uid (up to 0xFFFF) or,
// for the wrong mode, its mode bits; or that another process kept making
// and removing something there while the layer made the directory. Their
// messages name the directory.
namespace pipe_directory {

enum place : DWORD { runtime = 1, home = 2, tmp = 3 };
enum fault : DWORD { other_owner = 1, open_mode = 2, not_a_directory = 3, coming_and_going = 4 };

constexpr DWORD flag = 0x20000000;

constexpr DWORD refused(fault what, place where, DWORD kind, DWORD detail)
{
    return flag | what << 24 | where << 20 | (kind & 0xF) << 16 | (detail & 0xFFFF);
}

constexpr bool is_refusal(DWORD code)
{
    return (code & 0xF8000000) == flag && (code >> 24 & 7) != 0 && (code >> 24 & 7) <= coming_and_going &&
           (code >> 20 & 0xF) >= runtime && (code >> 20 & 0xF) <= tmp;
}

constexpr fault fault_of(DWORD code)
{
    return static_cast<fault>(code >> 24 & 7);
}
constexpr place place_of(DWORD code)
{
    return static_cast<place>(code >> 20 & 0xF);
}
constexpr DWORD kind_of(DWORD code)
{
    return code >> 16 & 0xF;
}
constexpr DWORD detail_of(DWORD code)
{
    return code & 0xFFFF;
}

}  // namespace pipe_directory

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
