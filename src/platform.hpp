// Where Windows and Linux differ: the Win32 pipe calls, the asynchronous
// stream over a pipe handle, the category of the platform's error codes, and
// the security attributes the server end is created with, and whether a
// standard stream is open. On Windows these are the platform's own; on Linux
// they come from winpipe, which gives the same names over the kernel's
// message sockets.
#pragma once

#if defined(_WIN32)

#include <string>

#include <boost/asio/windows/stream_handle.hpp>
#include <boost/system/error_code.hpp>
#include <windows.h>
#include <sddl.h>

namespace platform {
using stream_handle = boost::asio::windows::stream_handle;
inline const boost::system::error_category& errorCategory() { return boost::system::system_category(); }

// Security attributes whose DACL gives the process's own user, and nobody
// else, access to the pipe: no Everyone, no anonymous logon, no other user.
// Built for the call that creates the pipe, and freed when it goes. If a
// step fails, attributes() is null and failedStep() and error() say which
// step and why.
class UserOnlySecurity {
public:
    UserOnlySecurity() { build(); }
    ~UserOnlySecurity()
    {
        if (descriptor)
            LocalFree(descriptor);
    }
    UserOnlySecurity(const UserOnlySecurity&) = delete;
    UserOnlySecurity& operator=(const UserOnlySecurity&) = delete;

    LPSECURITY_ATTRIBUTES attributes() { return descriptor ? &security : nullptr; }
    // Reads as "STEP <pipe> failed".
    const char* failedStep() const { return step; }
    const boost::system::error_code& error() const { return code; }

private:
    void build()
    {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
            return fail("opening the process token to secure", GetLastError());
        // The user's SID follows the TOKEN_USER that points to it.
        union {
            TOKEN_USER user;
            unsigned char bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
        } owner;
        DWORD size = 0;
        const BOOL gotUser = GetTokenInformation(token, TokenUser, &owner, sizeof owner, &size);
        const DWORD tokenError = GetLastError();
        CloseHandle(token);
        if (!gotUser)
            return fail("reading the process's user to secure", tokenError);

        char* sid = nullptr;
        if (!ConvertSidToStringSidA(owner.user.User.Sid, &sid))
            return fail("writing the process's user as a SID to secure", GetLastError());
        // Protected, so nothing is inherited; generic-all for the user alone.
        const std::string sddl = std::string("D:P(A;;GA;;;") + sid + ")";
        LocalFree(sid);
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                                  nullptr)) {
            descriptor = nullptr;
            return fail("building the security descriptor of", GetLastError());
        }
        security.nLength = sizeof security;
        security.lpSecurityDescriptor = descriptor;
        security.bInheritHandle = FALSE;
    }

    void fail(const char* failed, DWORD error)
    {
        step = failed;
        code.assign(static_cast<int>(error), errorCategory());
    }

    PSECURITY_DESCRIPTOR descriptor = nullptr;
    SECURITY_ATTRIBUTES security = {};
    const char* step = "";
    boost::system::error_code code;
};
}  // namespace platform

// Standard streams.
#include <io.h>

namespace platform {
// Whether a C runtime descriptor (1 standard output, 2 standard error) is
// open: -2 is the C runtime's mark for a standard stream the process was
// started without.
inline bool isOpen(int descriptor)
{
    const intptr_t handle = _get_osfhandle(descriptor);
    return handle != -1 && handle != -2;
}
}  // namespace platform

#else

#include <winpipe/error.hpp>
#include <winpipe/stream_handle.hpp>
#include <winpipe/win32.hpp>

namespace platform {
using stream_handle = winpipe::stream_handle;
inline const boost::system::error_category& errorCategory() { return winpipe::win32_category(); }

// The layer keeps other users off its pipes itself, so the server end needs
// no attributes, and building none never fails.
class UserOnlySecurity {
public:
    LPSECURITY_ATTRIBUTES attributes() { return nullptr; }
    const char* failedStep() const { return ""; }
    const boost::system::error_code& error() const { return code; }

private:
    boost::system::error_code code;
};
}  // namespace platform

// Standard streams.
#include <fcntl.h>

namespace platform {
// Whether a descriptor (1 standard output, 2 standard error) is open.
inline bool isOpen(int descriptor) { return fcntl(descriptor, F_GETFD) != -1; }
}  // namespace platform

#endif
