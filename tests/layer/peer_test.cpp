// Another user cannot reach our pipes: they are files in a directory that
// only we can enter, and another user's names are their own. A process of
// another user that is allowed past file permissions is met by the peer
// check of both ends: it can neither become our server end's client and
// slip messages into its reads, nor take the one instance from our own
// client end, nor serve our client end.
//
// The other user is a child process that drops from root to nobody; it is
// forked before anything in this process starts a thread, and tells its
// results through a pipe(2).
#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "layer_support.hpp"

namespace layer {
namespace {

constexpr DWORD untouched = 0xC0DE;

// What the child did, written to the parent as one record.
struct Report {
    int droppedToNobody = 0;
    int succeeded = 0;        // the step the child tried worked
    std::uint32_t error = 0;  // its Win32 error, or errno of a socket call
};

// Becomes nobody; with bypass, keeps the one capability that lets a
// process past file permissions.
bool becomeNobody(bool bypass)
{
    if (bypass && ::prctl(PR_SET_KEEPCAPS, 1) != 0)
        return false;
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0 || ::geteuid() != nobody ||
        ::getegid() != nobody)
        return false;
    if (!bypass)
        return true;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    data[0].effective = data[0].permitted = 1u << CAP_DAC_OVERRIDE;
    return ::syscall(SYS_capset, &header, data) == 0;
}

// Who a child runs as: nobody, nobody allowed past file permissions, or
// this process's own user.
enum class As { nobody, nobodyPastPermissions, us };

// A child process running as nobody (or as we do). It runs its body,
// reports, and then waits until the parent lets it go, so that what it
// holds stays open for as long as the parent's checks run.
class NobodyChild {
public:
    explicit NobodyChild(const std::function<Report()>& body, bool bypassFilePermissions = false)
        : NobodyChild(body, bypassFilePermissions ? As::nobodyPastPermissions : As::nobody)
    {
    }

    NobodyChild(const std::function<Report()>& body, As as)
    {

        int report[2], release[2];
        if (::pipe(report) != 0 || ::pipe(release) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(report[0]);
            ::close(release[1]);
            Report r;
            if (as == As::us || becomeNobody(as == As::nobodyPastPermissions)) {
                r = body();
                r.droppedToNobody = 1;
            }
            ssize_t n = ::write(report[1], &r, sizeof r);
            char byte;
            while (::read(release[0], &byte, 1) > 0) {
            }
            ::_exit(n == sizeof r ? 0 : 1);
        }
        ::close(report[1]);
        ::close(release[0]);
        reportFd_ = report[0];
        releaseFd_ = release[1];
    }

    ~NobodyChild() { finish(); }

    bool started() const { return pid_ > 0; }

    bool read(Report& r)
    {
        std::size_t got = 0;
        auto* bytes = reinterpret_cast<char*>(&r);
        while (got < sizeof r) {
            ssize_t n = ::read(reportFd_, bytes + got, sizeof r - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Lets the child end and reaps it: its wait status.
    int finish()
    {
        if (releaseFd_ >= 0)
            ::close(releaseFd_);
        if (reportFd_ >= 0)
            ::close(reportFd_);
        releaseFd_ = reportFd_ = -1;
        int status = -1;
        if (pid_ > 0) {
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
        return status;
    }

private:
    pid_t pid_ = -1;
    int reportFd_ = -1;
    int releaseFd_ = -1;
};

// The listening socket file of a pipe whose name after \\.\pipe\ is of
// lower-case letters, digits and '-' only, in the user's directory of pipes.
socklen_t socketAddress(const std::string& name, sockaddr_un& addr)
{
    std::string path = listeningSocket(name);
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
}

// The layer's CreateFileA on name, as whatever user runs it.
Report openAsThisUser(const std::string& name)
{
    SetLastError(untouched);
    HANDLE client = openClient(name);
    Report r;
    r.succeeded = client != INVALID_HANDLE_VALUE;
    r.error = GetLastError();
    return r;
}

class ForeignUser : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!privateFiles)
            GTEST_SKIP() << "needs root, to run a child process as another user (nobody), and files of its own";
        name = uniqueName("foreign");
        serveWrittenAhead(reader.stream, name);
    }

    // The server end took no client: a read fails at once with
    // ERROR_PIPE_LISTENING. Then a client of our own user opens the pipe
    // and its message, and nothing else, is what the server reads.
    void expectOnlyOurClientServed()
    {
        reader.start(1);
        runReady(io);
        ASSERT_EQ(reader.pieces(), std::vector<Piece>{failure(ERROR_PIPE_LISTENING)});

        HANDLE client = openClient(name);
        ASSERT_NE(client, INVALID_HANDLE_VALUE) << "our own client: " << GetLastError();
        Bytes message = messageBytes(0, 200);
        EXPECT_EQ(writeMessage(client, message), ERROR_SUCCESS);
        reader.start(4);
        runReady(io);
        EXPECT_EQ(reader.pieces(), (std::vector<Piece>{failure(ERROR_PIPE_LISTENING), more(128), last(72)}));
        EXPECT_EQ(reader.messages(), std::vector<Bytes>{message});
        EXPECT_FALSE(io.stopped());
        expectOnceAndNeverInline(reader, 3, true);
        CloseHandle(client);
    }

    std::string name;
    boost::asio::io_context io;
    Reader reader{io, 128};
};

// The child's report, once it has made its attempt.
Report reportOf(NobodyChild& child)
{
    Report r;
    EXPECT_TRUE(child.started());
    EXPECT_TRUE(child.read(r)) << "the child sent no report";
    EXPECT_TRUE(r.droppedToNobody) << "the child could not become nobody";
    return r;
}

// Connects to a socket file, found by the parent (which may enter the pipe
// directory), and sends a message framed as the layer frames one, so that
// a server end taking this client would read it.
Report connectAndSend(const sockaddr_un& addr, socklen_t size)
{
    Report r;
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), size) != 0) {
        r.error = static_cast<std::uint32_t>(errno);
        return r;
    }
    unsigned char message[65];
    std::memset(message, 0xEE, sizeof message);
    message[0] = 'M';  // a whole message
    if (::send(fd, message, sizeof message, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof message)) {
        r.error = static_cast<std::uint32_t>(errno);
        return r;
    }
    r.succeeded = 1;  // the socket stays open until the child ends
    return r;
}

// The other user looks the name up among its own pipes, where there is none.
TEST_F(ForeignUser, CannotOpenThePipe)
{
    std::string pipeName = name;
    NobodyChild child([&] { return openAsThisUser(pipeName); });
    Report r = reportOf(child);
    EXPECT_FALSE(r.succeeded) << "another user's CreateFileA opened our pipe";
    EXPECT_EQ(r.error, ERROR_FILE_NOT_FOUND);

    expectOnlyOurClientServed();
    EXPECT_EQ(child.finish(), 0);
}

// A name the other user serves first is its own pipe, not ours: our server
// end of the same name is made, and our client reaches it.
TEST_F(ForeignUser, ServingTheNameFirstTakesNothingOfOurs)
{
    std::string other = uniqueName("taken-first");
    NobodyChild child([&] {
        SetLastError(untouched);
        Report r;
        r.succeeded = createServer(other) != INVALID_HANDLE_VALUE;
        r.error = GetLastError();
        return r;
    });
    Report r = reportOf(child);
    EXPECT_TRUE(r.succeeded) << "the other user could not make a pipe of its own: " << r.error;

    HANDLE server = createServer(other);
    ASSERT_NE(server, INVALID_HANDLE_VALUE) << "our server end of a name another user serves: " << GetLastError();
    HANDLE client = openClient(other);
    EXPECT_NE(client, INVALID_HANDLE_VALUE) << "our client: " << GetLastError();
    CloseHandle(client);
    CloseHandle(server);
    expectOnlyOurClientServed();
    EXPECT_EQ(child.finish(), 0);
}

TEST_F(ForeignUser, CannotConnectToTheSocketFile)
{
    sockaddr_un addr;
    socklen_t size = socketAddress(name, addr);
    NobodyChild child([&] { return connectAndSend(addr, size); });
    Report r = reportOf(child);
    EXPECT_FALSE(r.succeeded) << "another user connected to our pipe's socket";
    EXPECT_EQ(r.error, static_cast<std::uint32_t>(EACCES)) << std::strerror(static_cast<int>(r.error));

    expectOnlyOurClientServed();
    EXPECT_EQ(child.finish(), 0);
}

// Past the directory's permissions, the server end's peer check turns the
// other user's connection away.
TEST_F(ForeignUser, ConnectingPastFilePermissionsDeliversNothing)
{
    sockaddr_un addr;
    socklen_t size = socketAddress(name, addr);
    NobodyChild child([&] { return connectAndSend(addr, size); }, true);
    Report r = reportOf(child);
    ASSERT_TRUE(r.succeeded) << "the child could not connect and send: " << std::strerror(static_cast<int>(r.error));

    expectOnlyOurClientServed();
    EXPECT_EQ(child.finish(), 0);
}

// Past the directory's permissions, the other user's connection waits where
// our client would: it never takes the one instance from our own open, which
// gets the pipe, and a second open of ours finds the instance busy.
TEST_F(ForeignUser, WaitingPastFilePermissionsTakesNoInstance)
{
    sockaddr_un addr;
    socklen_t size = socketAddress(name, addr);
    NobodyChild child([&] { return connectAndSend(addr, size); }, true);
    Report r = reportOf(child);
    ASSERT_TRUE(r.succeeded) << "the child could not connect: " << std::strerror(static_cast<int>(r.error));

    HANDLE client = openClient(name);
    ASSERT_NE(client, INVALID_HANDLE_VALUE) << "our own client, with another user's waiting: " << GetLastError();
    SetLastError(untouched);
    EXPECT_EQ(openClient(name), INVALID_HANDLE_VALUE) << "a second client of ours";
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
    Bytes message = messageBytes(0, 200);
    EXPECT_EQ(writeMessage(client, message), ERROR_SUCCESS);
    reader.start(2);
    runReady(io);
    EXPECT_EQ(reader.pieces(), (std::vector<Piece>{more(128), last(72)}));
    EXPECT_EQ(reader.messages(), std::vector<Bytes>{message});
    expectOnceAndNeverInline(reader, 2, false);
    CloseHandle(client);
    EXPECT_EQ(child.finish(), 0);
}

// Past the directory's permissions, clients of the other user that keep
// connecting, many of them waiting in blocking connects at once, never keep
// an open of ours busy: turning them away is bounded work. Each start, a
// server end and an open of its client in this process, gets the pipe, and
// its message, and nothing of theirs, is what the server end reads.
TEST_F(ForeignUser, ManyBlockingConnectorsPastFilePermissionsKeepNoStartBusy)
{
    std::string other = uniqueName("connectors");
    // Each start's instance is the name's first, which listens at <name>.1.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = pipeDirectory() / (other.substr(9) + ".1");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    NobodyChild child(
        [&] {
            for (int i = 0; i < 128; ++i)
                std::thread([addr, size] {
                    for (;;) {
                        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
                        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), size) != 0)
                            ::usleep(100);  // no pipe, or one that refuses clients
                        ::close(fd);
                    }
                }).detach();
            Report r;
            r.succeeded = 1;
            return r;
        },
        true);
    Report r = reportOf(child);
    ASSERT_TRUE(r.succeeded);

    for (int start = 0; start < 50; ++start) {
        SCOPED_TRACE(start);
        boost::asio::io_context startIo;
        Reader startReader(startIo, 128);
        serveWrittenAhead(startReader.stream, other);
        // The other user's clients wait at the listener before ours comes.
        ::usleep(1000);
        HANDLE client = openClient(other);
        ASSERT_NE(client, INVALID_HANDLE_VALUE) << "our own client: " << GetLastError();
        Bytes message = messageBytes(start, 200);
        EXPECT_EQ(writeMessage(client, message), ERROR_SUCCESS);
        startReader.start(2);
        runReady(startIo);
        EXPECT_EQ(startReader.pieces(), (std::vector<Piece>{more(128), last(72)}));
        EXPECT_EQ(startReader.messages(), std::vector<Bytes>{message});
        CloseHandle(client);
    }
    EXPECT_EQ(child.finish(), 0);
}

// Past the directory's permissions, a server of the other user put in the
// place of the listening socket of our server end in another process is
// met by the client end's peer check.
TEST_F(ForeignUser, ServerPastFilePermissionsIsRefused)
{
    std::string other = uniqueName("foreign-server");
    NobodyChild ours(
        [&] {
            Report r;
            r.succeeded = createServer(other) != INVALID_HANDLE_VALUE;  // held until the child ends
            r.error = GetLastError();
            return r;
        },
        As::us);
    Report served = reportOf(ours);
    ASSERT_TRUE(served.succeeded) << "our server end in a process of its own: " << served.error;
    std::string listening = listeningSocket(other);
    ASSERT_FALSE(listening.empty()) << "our server end does not listen";
    NobodyChild foreign(
        [&] {
            // Bound beside it and renamed onto it, as another listener
            // could be.
            std::string bound = listening + "x";
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::memcpy(addr.sun_path, bound.c_str(), bound.size() + 1);
            Report r;
            int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
                ::listen(fd, 1) != 0 || ::rename(bound.c_str(), listening.c_str()) != 0)
                r.error = static_cast<std::uint32_t>(errno);
            else
                r.succeeded = 1;  // it listens until the child ends
            return r;
        },
        true);
    Report r = reportOf(foreign);
    ASSERT_TRUE(r.succeeded) << "the child could not listen: " << std::strerror(static_cast<int>(r.error));

    Report opened = openAsThisUser(other);
    EXPECT_FALSE(opened.succeeded) << "our client opened another user's server";
    EXPECT_EQ(opened.error, ERROR_ACCESS_DENIED);
    EXPECT_EQ(foreign.finish(), 0);
    EXPECT_EQ(ours.finish(), 0);
}

}  // namespace
}  // namespace layer
