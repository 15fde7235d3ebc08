// Win32 errors: the one conversion from an errno, the category with the
// codes' texts, and the codes as the stream handle's operations give them.
#include <winpipe/error.hpp>

#include <cerrno>
#include <cstring>
#include <string>

#include <boost/asio/error.hpp>

#include "kernel_error.hpp"
#include "own_code.hpp"
#include "refusal.hpp"
#include "wire.hpp"

namespace winpipe {
namespace detail {

// Turns failures into the codes callers see, in up to three steps. An errno becomes a Win32 code
// here, by a switch in which several errnos may share one code, so the way back is not unique.
// Win32Category then gives such a code its text and the portable condition it compares equal to,
// for Win32 numbers as well as for the library's own codes. For the stream handle, asio_error
// replaces the codes that have a Boost.Asio counterpart and passes the rest on in the Win32
// category.
DWORD win32FromErrno(int err, Direction direction)
{
    switch (err) {
    case EPIPE: return ERROR_NO_DATA;
    // The one errno whose code depends on the direction: a write that meets a reset reports
    // ERROR_NO_DATA, just as EPIPE does, and any other operation reports ERROR_BROKEN_PIPE.
    case ECONNRESET: return direction == Direction::writing ? ERROR_NO_DATA : ERROR_BROKEN_PIPE;
    case ENOTCONN: return ERROR_PIPE_NOT_CONNECTED;
    case EBADF:
    case ENOTSOCK: return ERROR_INVALID_HANDLE;
    case ENOENT:
    // A socket file that nobody listens on refuses the connection, so a pipe whose server is gone
    // looks the same as one that never existed.
    case ECONNREFUSED: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case ENOMEM:
    case ENOBUFS: return ERROR_OUTOFMEMORY;
    case EMFILE:
    case ENFILE: return ERROR_NO_SYSTEM_RESOURCES;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EADDRINUSE: return ERROR_PIPE_BUSY;  // another socket holds the pipe's name
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EFAULT: return ERROR_NOACCESS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EIO: return ERROR_GEN_FAILURE;
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    // An errno with no Win32 counterpart, such as ETIMEDOUT, is not flattened into a general
    // failure: errnoError wraps it, and Win32Category can still recover the number.
    default: return winpipe::errnoError(err);
    }
}

}  // namespace detail

namespace {

using detail::OwnKind;
using detail::ownKind;

// Gives null for a code it does not list, which message() relies on to fall back to the number.
const char* messageFor(int code)
{
    switch (code) {
    case ERROR_SUCCESS: return "The operation completed successfully";
    case ERROR_INVALID_FUNCTION: return "Incorrect function";
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified";
    case ERROR_PATH_NOT_FOUND: return "The system cannot find the path specified";
    case ERROR_ACCESS_DENIED: return "Access is denied";
    case ERROR_INVALID_HANDLE: return "The handle is invalid";
    case ERROR_NOT_ENOUGH_MEMORY: return "Not enough memory resources are available to process this command";
    case ERROR_INVALID_DATA: return "The data is invalid";
    case ERROR_OUTOFMEMORY: return "Not enough memory resources are available to complete this operation";
    case ERROR_SEM_TIMEOUT: return "The semaphore timeout period has expired";
    case ERROR_BAD_PIPE: return "The pipe state is invalid";
    case ERROR_PIPE_CONNECTED: return "There is a process on other end of the pipe";
    case ERROR_HANDLES_CLOSED: return "Handles closed";
    case ERROR_WRITE_PROTECT: return "The media is write protected";
    case ERROR_GEN_FAILURE: return "A device attached to the system is not functioning";
    case ERROR_HANDLE_EOF: return "Reached the end of the file";
    case ERROR_NOT_SUPPORTED: return "The request is not supported";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect";
    case ERROR_BROKEN_PIPE: return "The pipe has been ended";
    case ERROR_DISK_FULL: return "There is not enough space on the disk";
    case ERROR_INVALID_NAME: return "The filename, directory name, or volume label syntax is incorrect";
    case ERROR_ALREADY_EXISTS: return "Cannot create a file when that file already exists";
    case ERROR_FILENAME_EXCED_RANGE: return "The filename or extension is too long";
    case ERROR_PIPE_BUSY: return "All pipe instances are busy";
    case ERROR_NO_DATA: return "The pipe is being closed";
    case ERROR_PIPE_NOT_CONNECTED: return "No process is on the other end of the pipe";
    case ERROR_MORE_DATA: return "More data is available";
    case ERROR_PIPE_LISTENING: return "Waiting for a process to open the other end of the pipe";
    case ERROR_IO_PENDING: return "Overlapped I/O operation is in progress";
    case ERROR_OPERATION_ABORTED:
        return "The I/O operation has been aborted because of either a thread exit or an application request";
    case ERROR_NOACCESS: return "Invalid access to memory location";
    case ERROR_NO_SYSTEM_RESOURCES: return "Insufficient system resources exist to complete the requested service";
    case ERROR_INVALID_USER_BUFFER: return "The supplied user buffer is not valid for the requested operation";
    case WSAEOPNOTSUPP: return "The attempted operation is not supported for the type of object referenced";
    default: return nullptr;
    }
}

// Both overrides ask ownKind before they look at the Win32 numbers, because the library's own
// codes have no entry in either switch. A new OwnKind needs a case in both.
class Win32Category final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "win32"; }

    std::string message(int code) const override
    {
        // An error_code stores an int, so a DWORD with its top bit set arrives here negative; the
        // cast brings back the same 32 bits for ownKind.
        DWORD value = static_cast<DWORD>(code);
        switch (ownKind(value)) {
        case OwnKind::refusal: return detail::refusalMessage(value);
        case OwnKind::record: return detail::recordFaultMessage(value);
        case OwnKind::kernel: {
            // A kernel error that no Win32 error stands for: the kernel's text.
            int err = static_cast<int>(value & 0xFFF);
            // The low 12 bits are the errno: 0x06E there is 110, which on Linux reads "Connection
            // timed out (errno 110)".
            return std::string(std::strerror(err)) + " (errno " + std::to_string(err) + ")";
        }
        case OwnKind::none: break;
        }
        const char* text = messageFor(code);
        // A plain code without a text keeps its number, as in "Unknown error 9999".
        return text ? text : "Unknown error " + std::to_string(code);
    }

    // Boost calls this when a code is compared with a condition, so callers can test for errc
    // values without knowing Win32 numbers.
    boost::system::error_condition default_error_condition(int code) const noexcept override
    {
        using boost::system::errc::make_error_condition;
        namespace errc = boost::system::errc;
        DWORD value = static_cast<DWORD>(code);
        switch (ownKind(value)) {
        case OwnKind::refusal: return detail::refusalCondition(value);
        case OwnKind::record: return make_error_condition(errc::protocol_error);
        // The errno goes back into the generic category, so a wrapped ETIMEDOUT equals
        // errc::timed_out.
        case OwnKind::kernel: return {static_cast<int>(value & 0xFFF), boost::system::generic_category()};
        case OwnKind::none: break;
        }
        switch (code) {
        case ERROR_FILE_NOT_FOUND: return make_error_condition(errc::no_such_file_or_directory);
        case ERROR_ACCESS_DENIED: return make_error_condition(errc::permission_denied);
        case ERROR_INVALID_HANDLE: return make_error_condition(errc::bad_file_descriptor);
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return make_error_condition(errc::not_enough_memory);
        case ERROR_INVALID_PARAMETER: return make_error_condition(errc::invalid_argument);
        // Both codes for a lost peer meet in one condition, so a single test covers reads and
        // writes, whichever code the direction chose.
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA: return make_error_condition(errc::broken_pipe);
        case ERROR_PIPE_BUSY: return make_error_condition(errc::device_or_resource_busy);
        case ERROR_DISK_FULL: return make_error_condition(errc::no_space_on_device);
        case ERROR_WRITE_PROTECT: return make_error_condition(errc::read_only_file_system);
        case ERROR_OPERATION_ABORTED: return make_error_condition(errc::operation_canceled);
        // A code without a portable meaning is its own condition: ERROR_PIPE_LISTENING equals only
        // itself in this category.
        default: return {code, *this};
        }
    }
};

}  // namespace

const boost::system::error_category& win32_category() noexcept
{
    // One object for the whole process: the category has no id of its own, so Boost compares it by
    // address, and a second instance would make equal codes differ. The local static is built on
    // first use, once even with several threads.
    static const Win32Category category;
    return category;
}

// Two error_codes are equal only if value and category both match, so a Win32
// ERROR_OPERATION_ABORTED would fail a handler's test against asio's operation_aborted. The codes
// listed here are exchanged for asio's own.
boost::system::error_code asio_error(DWORD code) noexcept
{
    namespace error = boost::asio::error;
    switch (code) {
    case ERROR_SUCCESS: return {};
    case ERROR_OPERATION_ABORTED: return error::operation_aborted;
    case ERROR_BROKEN_PIPE: return error::broken_pipe;
    case ERROR_ACCESS_DENIED: return error::no_permission;
    case ERROR_OUTOFMEMORY: return error::no_memory;
    case WSAEOPNOTSUPP: return error::operation_not_supported;
    // Asio's eof is what its composed reads and their callers take as the regular end of a stream.
    case ERROR_HANDLE_EOF: return error::eof;
    // ERROR_NO_DATA also comes this way: it stays a Win32 code, and matches broken_pipe only as a
    // condition.
    default: return win32_error(code);
    }
}

}  // namespace winpipe
