// The security attributes the server end is created with on Windows: a DACL
// that gives the process's own user, and nobody else, access to the pipe (no
// Everyone, no anonymous logon, no other user). Comes after Boost.Asio's
// headers, which must come before windows.h: platform.hpp includes it.
#pragma once

#include <string>

#include <boost/system/error_code.hpp>
#include <windows.h>
#include <sddl.h>

namespace platform {

// A SID in its string form ("S-1-5-21-..."), or "" with the last error set.
inline std::string sidString(PSID sid)
{
    char* text = nullptr;
    if (!ConvertSidToStringSidA(sid, &text))
        return {};
    std::string copy = text;
    LocalFree(text);
    return copy;
}

// The user of this process's token, as a SID string; empty if it cannot be
// read, and then failedStep and error say which step failed and why.
struct ProcessUser {
    std::string sid;
    const char* failedStep = "";
    DWORD error = ERROR_SUCCESS;
};

inline ProcessUser processUser()
{
    ProcessUser found;
    auto fail = [&found](const char* step, DWORD error) {
        found.failedStep = step;
        found.error = error;
        return found;
    };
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
    found.sid = sidString(owner.user.User.Sid);
    if (found.sid.empty())
        return fail("writing the process's user as a SID to secure", GetLastError());
    return found;
}

// Security attributes with a protected DACL of one entry, full access for
// the process's user. Built for the call that creates the pipe, and freed
// when it goes. If a step fails, attributes() is null and failedStep() and
// error() say which step and why.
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
        const ProcessUser user = processUser();
        if (user.sid.empty())
            return fail(user.failedStep, user.error);
        // Protected, so nothing is inherited; generic-all for the user alone.
        const std::string sddl = "D:P(A;;GA;;;" + user.sid + ")";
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
        code.assign(static_cast<int>(error), boost::system::system_category());
    }

    PSECURITY_DESCRIPTOR descriptor = nullptr;
    SECURITY_ATTRIBUTES security = {};
    const char* step = "";
    boost::system::error_code code;
};

}  // namespace platform
