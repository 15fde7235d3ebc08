// The Win32 names this program uses, on Linux.
//
// Named pipes built on AF_UNIX SOCK_SEQPACKET sockets, whose files live in
// a directory only the pipe's user can enter. The calls of a pipe server
// and its clients are here, with the Win32 signatures and values, so the
// same source builds on both.
#pragma once

#include <cstdint>

// The calls' calling convention, which x86-64 Linux has one of.
#define WINAPI

using BOOL = int;
using DWORD = std::uint32_t;
using ULONG = std::uint32_t;
using PULONG = ULONG*;
using ULONG_PTR = std::uintptr_t;
using PVOID = void*;
using HANDLE = void*;
using LPCSTR = const char*;
using LPCVOID = const void*;
using LPDWORD = DWORD*;
using LPVOID = void*;
using LPSTR = char*;

// Only declared here, so code that includes just this header can pass a pointer to one, such as
// nullptr, but can't create one or read its members.
struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
// What an overlapped call is given: here only ConnectNamedPipe takes one,
// made by winpipe::overlapped_ptr (overlapped_ptr.hpp).
struct OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    // Offset and OffsetHigh share their eight bytes with Pointer on a 64-bit build, so writing
    // either form overwrites the other.
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;

constexpr BOOL FALSE = 0;
constexpr BOOL TRUE = 1;

// A reinterpret_cast can't initialise a constexpr, hence inline const. All bits are set, so the
// value isn't null: a test such as if (handle) takes it for an open handle.
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~std::uintptr_t{0});

// CreateFileA
constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD OPEN_EXISTING = 3;

// CreateNamedPipeA
constexpr DWORD PIPE_ACCESS_INBOUND = 0x00000001;
constexpr DWORD PIPE_ACCESS_OUTBOUND = 0x00000002;
// Both direction bits together, 1 | 2 = 3, so testing one direction with & also matches a duplex
// pipe.
constexpr DWORD PIPE_ACCESS_DUPLEX = 0x00000003;
constexpr DWORD FILE_FLAG_FIRST_PIPE_INSTANCE = 0x00080000;
// Has the same bit as GENERIC_WRITE. The two stay apart only because they go in different
// parameters: for CreateFileA, this one belongs in dwFlagsAndAttributes and GENERIC_WRITE in
// dwDesiredAccess.
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
// Zero, like the two BYTE modes below: it stands for the absence of PIPE_NOWAIT, so testing it
// with & never matches.
constexpr DWORD PIPE_WAIT = 0x00000000;
constexpr DWORD PIPE_NOWAIT = 0x00000001;
constexpr DWORD PIPE_READMODE_BYTE = 0x00000000;
constexpr DWORD PIPE_TYPE_BYTE = 0x00000000;
constexpr DWORD PIPE_READMODE_MESSAGE = 0x00000002;
// A separate bit from the read mode: a message pipe read by messages needs both, 4 | 2 = 6, and 14
// with PIPE_REJECT_REMOTE_CLIENTS.
constexpr DWORD PIPE_TYPE_MESSAGE = 0x00000004;
constexpr DWORD PIPE_REJECT_REMOTE_CLIENTS = 0x00000008;
constexpr DWORD PIPE_UNLIMITED_INSTANCES = 255;
// Zero asks for the pipe's default timeout, not for no wait; that is 1, below. A computed timeout
// that rounds down to 0 therefore changes meaning.
constexpr DWORD NMPWAIT_USE_DEFAULT_WAIT = 0x00000000;
constexpr DWORD NMPWAIT_NOWAIT = 0x00000001;
constexpr DWORD NMPWAIT_WAIT_FOREVER = 0xFFFFFFFF;

// GetNamedPipeInfo
constexpr DWORD PIPE_CLIENT_END = 0x00000000;
// The client end is zero, so tell the ends apart by testing this bit. The flags can carry
// PIPE_TYPE_MESSAGE too: the server end of a message pipe gives 1 | 4 = 5, which doesn't equal
// this constant.
constexpr DWORD PIPE_SERVER_END = 0x00000001;

// Error codes, with the platform's values.
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_OUTOFMEMORY = 14;
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_WRITE_PROTECT = 19;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_BROKEN_PIPE = 109;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_PIPE_BUSY = 231;
constexpr DWORD ERROR_NO_DATA = 232;
constexpr DWORD ERROR_PIPE_NOT_CONNECTED = 233;
// A failure that still delivers data: a 10-byte message read into a 4-byte buffer gives 4 bytes
// and this code, 4 more and this code, then 2 bytes and success.
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD ERROR_SEM_TIMEOUT = 121;
constexpr DWORD ERROR_BAD_PIPE = 230;
constexpr DWORD ERROR_PIPE_CONNECTED = 535;
constexpr DWORD ERROR_PIPE_LISTENING = 536;
constexpr DWORD ERROR_HANDLES_CLOSED = 676;
constexpr DWORD ERROR_OPERATION_ABORTED = 995;
constexpr DWORD ERROR_IO_PENDING = 997;
constexpr DWORD ERROR_NOACCESS = 998;
constexpr DWORD ERROR_INVALID_USER_BUFFER = 1784;
// A Winsock code among the Win32 ones, as they share one number space. Every code in this list
// lies below bit 29, so none equals a value made by errnoError().
constexpr DWORD WSAEOPNOTSUPP = 10045;
constexpr DWORD ERROR_NO_SYSTEM_RESOURCES = 1450;

// Fails with INVALID_HANDLE_VALUE, not null, as CreateFileA does.
HANDLE CreateNamedPipeA(LPCSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances, DWORD nOutBufferSize,
                        DWORD nInBufferSize, DWORD nDefaultTimeOut, LPSECURITY_ATTRIBUTES lpSecurityAttributes);

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                   HANDLE hTemplateFile);

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped);

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped);

BOOL SetNamedPipeHandleState(HANDLE hNamedPipe, LPDWORD lpMode, LPDWORD lpMaxCollectionCount,
                             LPDWORD lpCollectDataTimeout);

BOOL GetNamedPipeHandleStateA(HANDLE hNamedPipe, LPDWORD lpState, LPDWORD lpCurInstances, LPDWORD lpMaxCollectionCount,
                              LPDWORD lpCollectDataTimeout, LPSTR lpUserName, DWORD nMaxUserNameSize);

BOOL PeekNamedPipe(HANDLE hNamedPipe, LPVOID lpBuffer, DWORD nBufferSize, LPDWORD lpBytesRead,
                   LPDWORD lpTotalBytesAvail, LPDWORD lpBytesLeftThisMessage);

BOOL ConnectNamedPipe(HANDLE hNamedPipe, LPOVERLAPPED lpOverlapped);

BOOL DisconnectNamedPipe(HANDLE hNamedPipe);

// Success reserves nothing: another client can take the free instance first, so a CreateFileA that
// follows can still fail with ERROR_PIPE_BUSY and callers need to loop.
BOOL WaitNamedPipeA(LPCSTR lpNamedPipeName, DWORD nTimeOut);

BOOL GetNamedPipeInfo(HANDLE hNamedPipe, LPDWORD lpFlags, LPDWORD lpOutBufferSize, LPDWORD lpInBufferSize,
                      LPDWORD lpMaxInstances);

BOOL GetNamedPipeClientProcessId(HANDLE Pipe, PULONG ClientProcessId);

BOOL GetNamedPipeServerProcessId(HANDLE Pipe, PULONG ServerProcessId);

BOOL TransactNamedPipe(HANDLE hNamedPipe, LPVOID lpInBuffer, DWORD nInBufferSize, LPVOID lpOutBuffer,
                       DWORD nOutBufferSize, LPDWORD lpBytesRead, LPOVERLAPPED lpOverlapped);

BOOL CallNamedPipeA(LPCSTR lpNamedPipeName, LPVOID lpInBuffer, DWORD nInBufferSize, LPVOID lpOutBuffer,
                    DWORD nOutBufferSize, LPDWORD lpBytesRead, DWORD nTimeOut);

// On a server end this goes before DisconnectNamedPipe, which discards what the client hasn't read
// yet.
BOOL FlushFileBuffers(HANDLE hFile);

BOOL CloseHandle(HANDLE hObject);

// Read it straight after the call that failed, since a later call on the same thread can replace
// the code.
DWORD GetLastError();
void SetLastError(DWORD dwErrCode);
