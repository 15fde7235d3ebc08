// A client of the program's pipe, on the layer, to be run as another user:
// it prints the user it runs as and what it got.
//
//   pipe_client [PIPE-NAME]              (default \\.\pipe\MyPipeServ)
//       Opens the client end once (CreateFileA): the handle, or
//       INVALID_HANDLE_VALUE with the Win32 error. An end it gets is closed
//       at once, without a byte sent.
//
// The attacks, each run until its standard input ends (the caller closes
// it), then one line of counts:
//
//   pipe_client --loop [PIPE-NAME]
//       CreateFileA on the name, over and over, as fast as it can; an end it
//       gets is closed at once.
//   pipe_client --connect SOCKET-FILE
//       connect() straight to a pipe's socket file, over and over, closing
//       each socket again.
//   pipe_client --serve [PIPE-NAME]
//       CreateNamedPipeA of the name, the server end held open. At the end
//       it opens a client end of the name itself, which reaches its own pipe
//       when the pipe is really there.
//
// An attack prints, after its first attempt,
//     user UID: ATTACK TARGET: first: RESULT
// and at the end
//     user UID: ATTACK TARGET: N attempts: RESULT COUNT, RESULT COUNT, ...
// (--serve adds ", own client: RESULT"), where RESULT is "handle" or
// "error N" (the Win32 error) for the layer's calls, and "connected" or the
// errno's name for connect(). Status 0 once it has reported; 2 for a bad
// command line.
#include "pipe_support.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <thread>

namespace {

const char* const defaultName = "\\\\.\\pipe\\MyPipeServ";

std::string openOnce(const char* name)
{
    SetLastError(ERROR_SUCCESS);
    HANDLE client = support::openClient(name);
    DWORD error = GetLastError();
    if (client == INVALID_HANDLE_VALUE)
        return "error " + std::to_string(error);
    CloseHandle(client);
    return "handle";
}

std::string errnoName(int number)
{
    switch (number) {
    case EACCES: return "EACCES";
    case ENOENT: return "ENOENT";
    case ECONNREFUSED: return "ECONNREFUSED";
    case EAGAIN: return "EAGAIN";
    case EPERM: return "EPERM";
    case ENOTDIR: return "ENOTDIR";
    default: return "errno " + std::to_string(number);
    }
}

std::string connectOnce(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return "path too long";
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "socket() " + errnoName(errno);
    int rc;
    do
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    while (rc != 0 && errno == EINTR);
    std::string result = rc == 0 ? "connected" : errnoName(errno);
    ::close(fd);
    return result;
}

// Set once standard input has ended: the caller's sign to stop.
std::atomic<bool> stopping{false};

void watchInput()
{
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    stopping = true;
}

std::string prefix(const char* attack, const std::string& target)
{
    return "user " + std::to_string(::geteuid()) + ": " + attack + " " + target + ": ";
}

template <typename Attempt>
int attack(const char* what, const std::string& target, Attempt attempt)
{
    std::map<std::string, unsigned long long> results;
    unsigned long long attempts = 0;
    std::thread watcher(watchInput);
    do {
        std::string result = attempt();
        ++results[result];
        if (++attempts == 1)
            std::cout << prefix(what, target) << "first: " << result << std::endl;
    } while (!stopping);
    watcher.join();
    std::cout << prefix(what, target) << attempts << " attempts: ";
    const char* separator = "";
    for (const auto& [result, count] : results) {
        std::cout << separator << result << " " << count;
        separator = ", ";
    }
    std::cout << std::endl;
    return 0;
}

int serve(const char* name)
{
    SetLastError(ERROR_SUCCESS);
    HANDLE server = support::createServer(name);
    DWORD error = GetLastError();
    std::string result = server == INVALID_HANDLE_VALUE ? "error " + std::to_string(error) : "handle";
    std::cout << prefix("CreateNamedPipeA", name) << "first: " << result << std::endl;
    watchInput();
    std::string own = server == INVALID_HANDLE_VALUE ? "no pipe" : openOnce(name);
    std::cout << prefix("CreateNamedPipeA", name) << "1 attempts: " << result << " 1, own client: " << own << std::endl;
    if (server != INVALID_HANDLE_VALUE)
        CloseHandle(server);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string mode = argc > 1 && argv[1][0] == '-' && argv[1][1] == '-' ? argv[1] : "";
    const char* target = argc > (mode.empty() ? 1 : 2) ? argv[mode.empty() ? 1 : 2] : defaultName;
    if (mode.empty()) {
        std::cout << "user " << ::geteuid() << ": CreateFileA " << target << ": ";
        std::string result = openOnce(target);
        if (result == "handle")
            std::cout << "handle" << std::endl;
        else
            std::cout << "INVALID_HANDLE_VALUE, " << result << std::endl;
        return 0;
    }
    if (mode == "--loop")
        return attack("CreateFileA", target, [target] { return openOnce(target); });
    if (mode == "--connect" && argc > 2) {
        std::string path = target;
        return attack("connect", path, [&path] { return connectOnce(path); });
    }
    if (mode == "--serve")
        return serve(target);
    std::cerr << "usage: " << argv[0] << " [--loop | --serve] [PIPE-NAME] | --connect SOCKET-FILE" << std::endl;
    return 2;
}
