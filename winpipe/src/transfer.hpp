// What ReadFile and WriteFile check before they move any byte.
#pragma once

#include <memory>

#include <winpipe/win32.hpp>

namespace winpipe::detail {

class PipeEnd;
class PipeHandle;

// The pipe end behind a handle's pipe (none for an invalid handle or the
// pipes' root), held by the caller, for a synchronous ReadFile
// (Use::reading) or WriteFile of size bytes at buffer, with the caller's
// count zeroed: ERROR_SUCCESS with its connected end, as
// PipeHandle::connection gives it; otherwise the error for an invalid
// handle, a null buffer with bytes to move (nullBuffer, which the two calls
// give differently), an OVERLAPPED, which this layer does not take (an
// overlapped handle is read and written through a stream handle), or the
// end's own.
DWORD transferEnd(PipeHandle* pipe, const void* buffer, DWORD size, LPOVERLAPPED overlapped, DWORD nullBuffer,
                  LPDWORD count, bool reading, PipeEnd*& end, std::shared_ptr<PipeEnd>& held);

}  // namespace winpipe::detail
