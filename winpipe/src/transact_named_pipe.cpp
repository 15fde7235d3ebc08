// TransactNamedPipe and CallNamedPipeA: one message written and the answer
// read, through a pipe end in message read mode, or by opening the pipe for
// the one exchange.
#include "handle_table.hpp"
#include "pipe_handle.hpp"

using namespace winpipe::detail;

namespace {

// The exchange through an end: ERROR_SUCCESS or ERROR_MORE_DATA with the
// answer's first bytes in out, or the error of the end, the write or the
// read.
DWORD transact(PipeHandle& pipe, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD& read)
{
    read = 0;
    std::shared_ptr<PipeEnd> end;
    DWORD error = pipe.connection(PipeHandle::Use::other, end);
    // A transaction is between ends of a connected pipe read in message
    // mode, of which nothing waits to be read.
    if (error == ERROR_PIPE_LISTENING || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_INVALID_HANDLE ||
        (error == ERROR_SUCCESS && (!pipe.messageMode() || end->peerGone())))
        return ERROR_BAD_PIPE;
    if (error != ERROR_SUCCESS)
        return error;
    Peeked waiting;
    if (end->peek(nullptr, 0, true, waiting) == ERROR_SUCCESS && waiting.available != 0)
        return ERROR_PIPE_BUSY;
    Sending sending;
    if ((error = end->write(in, inSize, sending, true, pipe.peerBuffer())) != ERROR_SUCCESS)
        return error;
    std::size_t bytes = 0;
    error = end->readWaiting(out, outSize, bytes, true, false);
    read = static_cast<DWORD>(bytes);
    return error;
}

}  // namespace

BOOL TransactNamedPipe(HANDLE hNamedPipe, LPVOID lpInBuffer, DWORD nInBufferSize, LPVOID lpOutBuffer,
                       DWORD nOutBufferSize, LPDWORD lpBytesRead, LPOVERLAPPED lpOverlapped)
{
    if (lpBytesRead)
        *lpBytesRead = 0;
    std::shared_ptr<PipeHandle> pipe = findHandle(hNamedPipe).pipe;
    DWORD read = 0;
    DWORD error = !pipe          ? ERROR_INVALID_HANDLE
                  : lpOverlapped ? ERROR_INVALID_PARAMETER
                                 : transact(*pipe, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize, read);
    if (lpBytesRead)
        *lpBytesRead = read;
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

BOOL CallNamedPipeA(LPCSTR lpNamedPipeName, LPVOID lpInBuffer, DWORD nInBufferSize, LPVOID lpOutBuffer,
                    DWORD nOutBufferSize, LPDWORD lpBytesRead, DWORD nTimeOut)
{
    // Waits for an instance, takes it, and gives it back at the end.
    if (!WaitNamedPipeA(lpNamedPipeName, nTimeOut))
        return FALSE;
    HANDLE client = CreateFileA(lpNamedPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (client == INVALID_HANDLE_VALUE)
        return FALSE;
    DWORD mode = PIPE_READMODE_MESSAGE;
    BOOL ok = SetNamedPipeHandleState(client, &mode, nullptr, nullptr) &&
              TransactNamedPipe(client, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize, lpBytesRead, nullptr);
    DWORD error = GetLastError();
    CloseHandle(client);
    SetLastError(error);
    return ok;
}
