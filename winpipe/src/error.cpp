// The Win32 error category: codes and messages of the errors the layer gives.
#include <winpipe/error.hpp>

#include <string>

#include "pipe.hpp"

namespace winpipe {
namespace {

const char* messageFor(int code)
{
    switch (code) {
    case ERROR_SUCCESS: return "The operation completed successfully";
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified";
    case ERROR_PATH_NOT_FOUND: return "The system cannot find the path specified";
    case ERROR_ACCESS_DENIED: return "Access is denied";
    case ERROR_INVALID_HANDLE: return "The handle is invalid";
    case ERROR_NOT_ENOUGH_MEMORY: return "Not enough memory resources are available to process this command";
    case ERROR_HANDLE_EOF: return "Reached the end of the file";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect";
    case ERROR_BROKEN_PIPE: return "The pipe has been ended";
    case ERROR_INVALID_NAME: return "The filename, directory name, or volume label syntax is incorrect";
    case ERROR_FILENAME_EXCED_RANGE: return "The filename or extension is too long";
    case ERROR_PIPE_BUSY: return "All pipe instances are busy";
    case ERROR_NO_DATA: return "The pipe is being closed";
    case ERROR_PIPE_NOT_CONNECTED: return "No process is on the other end of the pipe";
    case ERROR_MORE_DATA: return "More data is available";
    case ERROR_PIPE_LISTENING: return "Waiting for a process to open the other end of the pipe";
    case ERROR_IO_PENDING: return "Overlapped I/O operation is in progress";
    case ERROR_OPERATION_ABORTED:
        return "The I/O operation has been aborted because of either a thread exit or an application request";
    case ERROR_NO_SYSTEM_RESOURCES: return "Insufficient system resources exist to complete the requested service";
    default: return nullptr;
    }
}

class Win32Category final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "win32"; }

    std::string message(int code) const override
    {
        std::string own;
        if (detail::pipeDirectoryMessage(static_cast<DWORD>(code), own))
            return own;
        const char* text = messageFor(code);
        return text ? text : "Unknown error " + std::to_string(code);
    }

    boost::system::error_condition default_error_condition(int code) const noexcept override
    {
        using boost::system::errc::make_error_condition;
        namespace errc = boost::system::errc;
        if (pipe_directory::is_refusal(static_cast<DWORD>(code)))
            return make_error_condition(errc::permission_denied);
        switch (code) {
        case ERROR_FILE_NOT_FOUND: return make_error_condition(errc::no_such_file_or_directory);
        case ERROR_ACCESS_DENIED: return make_error_condition(errc::permission_denied);
        case ERROR_INVALID_HANDLE: return make_error_condition(errc::bad_file_descriptor);
        case ERROR_NOT_ENOUGH_MEMORY: return make_error_condition(errc::not_enough_memory);
        case ERROR_INVALID_PARAMETER: return make_error_condition(errc::invalid_argument);
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA: return make_error_condition(errc::broken_pipe);
        case ERROR_PIPE_BUSY: return make_error_condition(errc::device_or_resource_busy);
        case ERROR_OPERATION_ABORTED: return make_error_condition(errc::operation_canceled);
        default: return {code, *this};
        }
    }
};

}  // namespace

const boost::system::error_category& win32_category() noexcept
{
    static const Win32Category category;
    return category;
}

}  // namespace winpipe
