// What the example's server and client share: the Win32 pipe calls and
// Asio's I/O objects over pipe handles, how a failure is reported, and the
// protocol, a request and the answer it gets.
#pragma once

// The one place where the platforms differ. On Windows: the platform's
// calls and Asio's own windows::stream_handle and windows::overlapped_ptr
// (Asio's headers before windows.h, which would bring in Winsock 1). On
// Linux: the winpipe layer, with the same names and signatures.
#ifdef _WIN32
#include <boost/asio/windows/overlapped_ptr.hpp>
#include <boost/asio/windows/stream_handle.hpp>
#include <boost/system/error_code.hpp>
#include <windows.h>
namespace pipes {
using boost::asio::windows::overlapped_ptr;
using boost::asio::windows::stream_handle;
// The category of GetLastError's codes, and of the codes the stream
// handle's operations complete with where Asio has no name for them.
inline const boost::system::error_category& win32Category()
{
    return boost::system::system_category();
}
}  // namespace pipes
#else
#include <winpipe/error.hpp>
#include <winpipe/overlapped_ptr.hpp>
#include <winpipe/stream_handle.hpp>
#include <winpipe/win32.hpp>
namespace pipes {
using winpipe::overlapped_ptr;
using winpipe::stream_handle;
inline const boost::system::error_category& win32Category()
{
    return winpipe::win32_category();
}
}  // namespace pipes
#endif

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace example {

// The name a server serves and a client opens when none is given.
constexpr char defaultPipe[] = "\\\\.\\pipe\\PipeServExample";

// What both ends read into at a time: a message longer than this comes in
// pieces, every one but the last with ERROR_MORE_DATA.
constexpr std::size_t readSize = 128;

// The longest request a server takes: it keeps a request whole until its
// last piece, and ends the session of a client that sends more.
constexpr std::size_t maxRequest = 60 * 1024;

inline boost::system::error_code win32Error(DWORD code)
{
    return {static_cast<int>(code), pipes::win32Category()};
}

inline boost::system::error_code lastError()
{
    return win32Error(GetLastError());
}

// The program's name, which begins each failure line; each program
// defines it.
extern const char programName[];

// Ends the program with "PROGRAM: STEP PIPE failed: WHAT" on standard error
// and status 1.
[[noreturn]] inline void fail(const char* step, const std::string& pipe, const std::string& what)
{
    std::fprintf(stderr, "%s: %s %s failed: %s\n", programName, step, pipe.c_str(), what.c_str());
    std::exit(1);
}

// The same, WHAT being the platform's message and code.
[[noreturn]] inline void fail(const char* step, const std::string& pipe, const boost::system::error_code& error)
{
    fail(step, pipe, error.message() + " (error " + std::to_string(error.value()) + ")");
}

// The answer to a request: the request's 32-bit FNV-1a checksum in eight
// lower-case hexadecimal digits, a colon, then the request's bytes in
// reverse order. Any bytes may be in a request, and none may be.
inline std::string answerTo(const std::string& request)
{
    std::uint32_t sum = 2166136261u;
    for (unsigned char byte : request)
        sum = (sum ^ byte) * 16777619u;
    char prefix[10];
    std::snprintf(prefix, sizeof prefix, "%08lx:", static_cast<unsigned long>(sum));
    return prefix + std::string(request.rbegin(), request.rend());
}

}  // namespace example
