// ConnectNamedPipe with an OVERLAPPED: the connect completes through the
// event loop that the OVERLAPPED's overlapped_ptr belongs to.
#pragma once

#include <winpipe/win32.hpp>

namespace winpipe::detail {

class PipeHandle;

// ERROR_IO_PENDING once the connect waits, or the error it ends with at
// once, which then reaches no handler (the caller completes its
// overlapped_ptr with it).
DWORD connectOverlapped(PipeHandle& pipe, LPOVERLAPPED overlapped);

}  // namespace winpipe::detail
