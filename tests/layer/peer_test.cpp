// The pipe's ends check each other's user through the kernel's peer
// credentials: a process of another user can neither open our pipe through
// the layer nor, connecting to the pipe's socket address directly, become
// our server end's client and slip messages into its reads.
//
// The other user is a child process that drops from root to nobody; it is
// forked before anything in this process starts a thread, and tells its
// results through a pipe(2).
#include <grp.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "pipe_support.hpp"

namespace layer {
namespace {

constexpr uid_t nobody = 65534;
constexpr DWORD untouched = 0xC0DE;

// What the child did, written to the parent as one record.
struct Report {
    int droppedToNobody = 0;
    int succeeded = 0;       // the step the child tried worked
    std::uint32_t error = 0;  // its Win32 error, or errno of a socket call
};

// A child process running as nobody. It runs its body, reports, and then
// waits until the parent lets it go, so that what it holds stays open for
// as long as the parent's checks run.
class NobodyChild {
public:
    explicit NobodyChild(const std::function<Report()>& body)
    {
        int report[2], release[2];
        if (::pipe(report) != 0 || ::pipe(release) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(report[0]);
            ::close(release[1]);
            Report r;
            if (::setgroups(0, nullptr) == 0 && ::setgid(nobody) == 0 && ::setuid(nobody) == 0 &&
                ::geteuid() == nobody && ::getegid() == nobody) {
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

// The kernel address the layer binds a pipe name to: "winpipe\" and the
// lower-cased part after \\.\pipe\, in the abstract namespace.
socklen_t socketAddress(const std::string& name, sockaddr_un& addr)
{
    std::string key = "winpipe\\";
    for (char c : name.substr(9))
        key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, key.data(), key.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + key.size());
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
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root, to run a child process as another user (nobody)";
        name = uniqueName("foreign");
        HANDLE server = createServer(name);
        ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
        reader.stream.assign(server);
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

TEST_F(ForeignUser, CannotOpenThePipe)
{
    std::string pipeName = name;
    NobodyChild child([&] { return openAsThisUser(pipeName); });
    ASSERT_TRUE(child.started());
    Report r;
    ASSERT_TRUE(child.read(r)) << "the child sent no report";
    ASSERT_TRUE(r.droppedToNobody) << "the child could not become nobody";
    EXPECT_FALSE(r.succeeded) << "another user's CreateFileA opened our pipe";
    EXPECT_EQ(r.error, ERROR_ACCESS_DENIED);

    expectOnlyOurClientServed();
    EXPECT_EQ(child.finish(), 0);
}

// An open that is refused never reaches the pipe instance: a client of our
// own user opens the pipe right after it, before the server end reads, and
// its message is the first thing the server reads.
TEST_F(ForeignUser, RefusedOpenLeavesTheInstanceToOurClient)
{
    std::string pipeName = name;
    NobodyChild child([&] { return openAsThisUser(pipeName); });
    ASSERT_TRUE(child.started());
    Report r;
    ASSERT_TRUE(child.read(r)) << "the child sent no report";
    ASSERT_TRUE(r.droppedToNobody) << "the child could not become nobody";
    ASSERT_FALSE(r.succeeded) << "another user's CreateFileA opened our pipe";
    ASSERT_EQ(r.error, ERROR_ACCESS_DENIED);

    HANDLE client = openClient(name);
    ASSERT_NE(client, INVALID_HANDLE_VALUE) << "our own client after a refused open: " << GetLastError();
    Bytes message = messageBytes(0, 200);
    EXPECT_EQ(writeMessage(client, message), ERROR_SUCCESS);
    reader.start(3);
    runReady(io);
    EXPECT_EQ(reader.pieces(), (std::vector<Piece>{more(128), last(72)}));
    EXPECT_EQ(reader.messages(), std::vector<Bytes>{message});
    EXPECT_FALSE(io.stopped());
    expectOnceAndNeverInline(reader, 2, true);
    CloseHandle(client);
    EXPECT_EQ(child.finish(), 0);
}

TEST_F(ForeignUser, ConnectingToTheSocketDeliversNothing)
{
    sockaddr_un addr;
    socklen_t size = socketAddress(name, addr);
    NobodyChild child([&] {
        Report r;
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), size) != 0) {
            r.error = static_cast<std::uint32_t>(errno);
            return r;
        }
        // Framed as the layer frames a message, so that a server end taking
        // this client would read it as one.
        unsigned char message[65];
        message[0] = 0x4D;
        std::memset(message + 1, 0xEE, sizeof message - 1);
        if (::send(fd, message, sizeof message, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof message)) {
            r.error = static_cast<std::uint32_t>(errno);
            return r;
        }
        r.succeeded = 1;  // the socket stays open until the child ends
        return r;
    });
    ASSERT_TRUE(child.started());
    Report r;
    ASSERT_TRUE(child.read(r)) << "the child sent no report";
    ASSERT_TRUE(r.droppedToNobody) << "the child could not become nobody";
    ASSERT_TRUE(r.succeeded) << "the child could not connect and send: " << std::strerror(static_cast<int>(r.error));

    expectOnlyOurClientServed();
    EXPECT_EQ(child.finish(), 0);
}

}  // namespace
}  // namespace layer
