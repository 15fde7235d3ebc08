// The Win32 error of a failed system call, from its errno: the one
// conversion of the layer. Every function inside the layer returns its
// error as a Win32 code (ERROR_SUCCESS when it worked); only the Win32 calls
// themselves put it where the caller finds it, with SetLastError.
#pragma once

#include <winpipe/win32.hpp>

namespace winpipe::detail {

// A connection reset is the broken pipe for a read and the closing pipe
// (ERROR_NO_DATA) for a write, as the platform gives them. An errno that no
// Win32 error stands for becomes an application-defined code holding it
// (errnoError), whose text is the kernel's.
enum class Direction { other, reading, writing };
DWORD win32FromErrno(int err, Direction direction = Direction::other);

}  // namespace winpipe::detail
