// Reads back the DACL of the pipe's server end and checks that it lets the
// process's own user in and nobody else.
//
//   pipe_dacl             creates a server end with the program's flags and
//                         security attributes (pipe_support), on a name of
//                         its own, and opens its client end as the program
//                         does
//   pipe_dacl PROGRAM     starts PROGRAM, takes the server end it created (the
//                         handle on its first line) and checks that one
//
// The DACL must be present and protected, and hold exactly one entry: an
// allow entry for the user of this process's token. No entry may name
// Everyone, the anonymous logon or another well-known group, and the
// platform's own access check must grant that user what the client end's
// GENERIC_READ | GENERIC_WRITE open asks for. Prints the descriptor read
// back, one line per check, and exits with status 0 if every check held.

// First, as Boost.Asio's Windows headers must come before windows.h.
#include "pipe_support.hpp"
// The DACL the program builds, and the user it is built for.
#include "windows_security.hpp"

#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

namespace {

// Groups that no entry may name: each would let other processes in.
struct Group {
    const char* name;
    const char* sid;
};
const Group strangers[] = {
    {"Everyone", "S-1-1-0"},    {"Anonymous Logon", "S-1-5-7"},      {"Network", "S-1-5-2"},
    {"Interactive", "S-1-5-4"}, {"Authenticated Users", "S-1-5-11"}, {"Administrators", "S-1-5-32-544"},
    {"Users", "S-1-5-32-545"},
};

int failures = 0;

void report(const char* check, const std::string& problem)
{
    if (problem.empty()) {
        std::printf("ok %s\n", check);
    } else {
        std::printf("FAILED %s: %s\n", check, problem.c_str());
        ++failures;
    }
}

std::string errorText(const char* what, DWORD error)
{
    return std::string(what) + " failed (error " + std::to_string(error) + ")";
}

std::string sidText(PSID sid)
{
    const std::string text = platform::sidString(sid);
    return text.empty() ? "(unreadable SID)" : text;
}

// Whether the platform's access check grants this process's user the
// rights that opening the client end with GENERIC_READ | GENERIC_WRITE
// needs, under the descriptor read back.
std::string clientOpenDenied(PSECURITY_DESCRIPTOR descriptor)
{
    HANDLE process = nullptr, token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &process))
        return errorText("OpenProcessToken", GetLastError());
    const BOOL duplicated = DuplicateToken(process, SecurityIdentification, &token);
    const DWORD duplicateError = GetLastError();
    CloseHandle(process);
    if (!duplicated)
        return errorText("DuplicateToken", duplicateError);

    GENERIC_MAPPING files = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    DWORD wanted = GENERIC_READ | GENERIC_WRITE;
    MapGenericMask(&wanted, &files);
    PRIVILEGE_SET privileges;
    DWORD privilegesSize = sizeof privileges;
    DWORD granted = 0;
    BOOL allowed = FALSE;
    const BOOL checked =
        AccessCheck(descriptor, token, wanted, &files, &privileges, &privilegesSize, &granted, &allowed);
    const DWORD checkError = GetLastError();
    CloseHandle(token);
    if (!checked)
        return errorText("AccessCheck", checkError);
    if (!allowed) {
        char text[96];
        std::snprintf(text, sizeof text, "wanted 0x%lx, granted 0x%lx", static_cast<unsigned long>(wanted),
                      static_cast<unsigned long>(granted));
        return text;
    }
    return "";
}

// Every check of the DACL of the pipe that server is the server end of.
void checkDacl(HANDLE server)
{
    PSID owner = nullptr, group = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD read =
        GetSecurityInfo(server, SE_KERNEL_OBJECT,
                        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                        &group, &dacl, nullptr, &descriptor);
    report("read-back", read == ERROR_SUCCESS ? "" : errorText("GetSecurityInfo", read));
    if (read != ERROR_SUCCESS)
        return;

    char* sddl = nullptr;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorA(descriptor, SDDL_REVISION_1,
                                                             OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                                                 DACL_SECURITY_INFORMATION,
                                                             &sddl, nullptr)) {
        std::printf("descriptor %s\n", sddl);
        LocalFree(sddl);
    }

    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    std::string problem;
    if (!dacl)
        problem = "no DACL: everyone is let in";
    else if (!GetSecurityDescriptorControl(descriptor, &control, &revision))
        problem = errorText("GetSecurityDescriptorControl", GetLastError());
    else if (!(control & SE_DACL_PROTECTED))
        problem = "the DACL is not protected: entries can be inherited";
    report("dacl-present-and-protected", problem);

    const platform::ProcessUser user = platform::processUser();
    std::vector<std::string> found;  // "allow SID" or "deny SID", in order
    if (dacl) {
        ACL_SIZE_INFORMATION sizes{};
        GetAclInformation(dacl, &sizes, sizeof sizes, AclSizeInformation);
        for (DWORD i = 0; i < sizes.AceCount; ++i) {
            void* ace = nullptr;
            if (!GetAce(dacl, i, &ace)) {
                found.push_back("(unreadable entry)");
                continue;
            }
            const auto* header = static_cast<ACE_HEADER*>(ace);
            if (header->AceType == ACCESS_ALLOWED_ACE_TYPE)
                found.push_back("allow " + sidText(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart));
            else if (header->AceType == ACCESS_DENIED_ACE_TYPE)
                found.push_back("deny " + sidText(&static_cast<ACCESS_DENIED_ACE*>(ace)->SidStart));
            else
                found.push_back("entry of type " + std::to_string(header->AceType));
        }
    }

    problem.clear();
    for (const Group& stranger : strangers)
        for (const std::string& entry : found)
            if (entry == std::string("allow ") + stranger.sid)
                problem += std::string(problem.empty() ? "" : "; ") + stranger.name + " is let in";
    report("no-well-known-group", problem);

    problem.clear();
    if (user.sid.empty())
        problem = errorText(user.failedStep, user.error);
    else if (found.size() != 1 || found[0] != "allow " + user.sid) {
        problem = "want only allow " + user.sid + ", found";
        for (const std::string& entry : found)
            problem += " [" + entry + "]";
        if (found.empty())
            problem += " nothing";
    }
    report("only-the-token-user", problem);

    report("client-open-granted", clientOpenDenied(descriptor));
    LocalFree(descriptor);
}

// The server end made here as the program makes its own, then the client
// end opened as the program opens it.
int checkOwnPipe()
{
    const std::string name = support::uniqueName("dacl");
    HANDLE server = INVALID_HANDLE_VALUE;
    try {
        server = support::createServerOrThrow(name);
    } catch (const std::exception& e) {
        std::printf("FAILED %s\n", e.what());
        return 1;
    }
    checkDacl(server);

    HANDLE client = support::openClient(name);
    report("client-open",
           client != INVALID_HANDLE_VALUE
               ? ""
               : support::describeFailure("opening the client end of", name, support::win32Error(GetLastError())));
    if (client != INVALID_HANDLE_VALUE)
        CloseHandle(client);
    CloseHandle(server);
    return failures ? 1 : 0;
}

// One line of the child's standard output, without its line end; empty at
// its end.
std::string readLine(HANDLE output)
{
    std::string line;
    char c = 0;
    DWORD got = 0;
    while (ReadFile(output, &c, 1, &got, nullptr) && got == 1 && c != '\n')
        if (c != '\r')
            line += c;
    return line;
}

// The program started, its server end taken from it by the handle value
// on its first line, once its second line shows its client open went
// through.
int checkProgram(const char* program)
{
    // Under Wine a Unix path names the Z: drive.
    std::string path = program;
    if (!path.empty() && path[0] == '/')
        path = "Z:" + path;
    for (char& c : path)
        if (c == '/')
            c = '\\';

    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
        std::printf("FAILED %s\n", errorText("CreatePipe", GetLastError()).c_str());
        return 1;
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = writeEnd;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION child{};
    std::string commandLine = "\"" + path + "\"";
    if (!CreateProcessA(path.c_str(), &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &child)) {
        std::printf("FAILED %s\n", errorText(("starting " + path).c_str(), GetLastError()).c_str());
        return 1;
    }
    CloseHandle(writeEnd);

    const std::string serverLine = readLine(readEnd);
    const std::string clientLine = readLine(readEnd);
    std::printf("program printed %s and %s\n", serverLine.c_str(), clientLine.c_str());
    char* end = nullptr;
    const unsigned long long value = std::strtoull(serverLine.c_str(), &end, 16);
    HANDLE server = nullptr;
    if (serverLine.empty() || clientLine.empty() || *end != '\0') {
        std::printf("FAILED the program did not print its two handles\n");
        ++failures;
    } else if (!DuplicateHandle(child.hProcess, reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value)),
                                GetCurrentProcess(), &server, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        std::printf("FAILED %s\n", errorText(("taking the handle " + serverLine).c_str(), GetLastError()).c_str());
        ++failures;
    } else {
        checkDacl(server);
        CloseHandle(server);
    }
    TerminateProcess(child.hProcess, 0);
    WaitForSingleObject(child.hProcess, INFINITE);
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
    CloseHandle(readEnd);
    return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 2) {
        std::fprintf(stderr, "usage: pipe_dacl [PROGRAM]\n");
        return 2;
    }
    return argc == 2 ? checkProgram(argv[1]) : checkOwnPipe();
}
