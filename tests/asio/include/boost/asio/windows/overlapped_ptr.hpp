// Boost.Asio's Windows overlapped_ptr, as the pipe layer gives it on Linux:
// Asio's own test of the class compiles against the layer's unchanged.
#pragma once

#include <winpipe/overlapped_ptr.hpp>
#include <winpipe/win32.hpp>

#define BOOST_ASIO_HAS_WINDOWS_OVERLAPPED_PTR 1

namespace boost::asio::windows {
using winpipe::overlapped_ptr;
}  // namespace boost::asio::windows
