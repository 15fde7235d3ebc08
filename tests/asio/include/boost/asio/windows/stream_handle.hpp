// Boost.Asio's Windows stream handle, as the pipe layer gives it on Linux:
// Asio's own test of the class compiles against the layer's unchanged.
#pragma once

#include <winpipe/stream_handle.hpp>
#include <winpipe/win32.hpp>

#define BOOST_ASIO_HAS_WINDOWS_STREAM_HANDLE 1

namespace boost::asio::windows {
using winpipe::basic_overlapped_handle;
using winpipe::basic_stream_handle;
using winpipe::stream_handle;
}  // namespace boost::asio::windows
