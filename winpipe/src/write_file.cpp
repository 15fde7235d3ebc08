// WriteFile: one whole message through a pipe end, waiting for room.
#include "handle_table.hpp"
#include "pipe_handle.hpp"
#include "transfer.hpp"

using namespace winpipe::detail;

namespace {

// Every write but the usual one: a server end's, one longer than the
// reader's buffer or than one record, and one that fails its checks.
[[gnu::noinline]] DWORD writeChecked(PipeHandle* pipe, LPCVOID buffer, DWORD size, LPDWORD written,
                                     LPOVERLAPPED overlapped)
{
    PipeEnd* end = nullptr;
    std::shared_ptr<PipeEnd> held;
    DWORD error = transferEnd(pipe, buffer, size, overlapped, ERROR_INVALID_USER_BUFFER, written, false, end, held);
    if (error == ERROR_SUCCESS) {
        Sending sending;
        error = end->write(buffer, size, sending, true, pipe->peerBuffer());
    }
    return error;
}

}  // namespace

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped)
{
    HandleUse use = useHandle(hFile);
    PipeHandle* pipe = use.pipe();
    // The usual write, a client end's message that its reader's buffer
    // holds, needs none of the checks of the others, and goes at once.
    PipeEnd* end = pipe && lpBuffer && !lpOverlapped ? pipe->endToWriteAtOnce(nNumberOfBytesToWrite) : nullptr;
    DWORD error = end ? end->writeFitting(lpBuffer, nNumberOfBytesToWrite)
                      : writeChecked(pipe, lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten, lpOverlapped);
    if (lpNumberOfBytesWritten)
        *lpNumberOfBytesWritten = error == ERROR_SUCCESS ? nNumberOfBytesToWrite : 0;
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}
