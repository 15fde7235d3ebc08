/*
 * Gives the test program files of its own before its first test, then supplies the paths, event
 * loop runs, expected results and checks that the tests share. A global GoogleTest environment
 * builds a sandbox when run as root and keeps its path in a static member, from which the home,
 * pipe directory, record and socket paths are derived. Those paths therefore mean something once
 * that setup has run, which privateFiles reports. The remaining helpers hold no state: they build
 * expected pieces or compare a reader's record with them.
 */
#include "layer_support.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace layer {
namespace {

namespace fs = std::filesystem;

// Returns void because ASSERT_EQ requires it. Empty options are passed to mount as a null pointer.
void mountOrFail(const std::string& source, const std::string& target, const char* type, unsigned long flags,
                 const std::string& options)
{
    ASSERT_EQ(::mount(source.c_str(), target.c_str(), type, flags, options.empty() ? nullptr : options.c_str()), 0)
        << "mounting " << source << " on " << target << ": " << std::strerror(errno);
}

// Run as root, the tests get a mount and network namespace of their own, in
// which the pipes they make are apart from any other process's and they may
// change the places of the user's pipe directory, while nothing else of the
// machine is hidden: /etc/passwd is a copy that gives root and nobody homes
// in a tmpfs of the tests' own, and /run/user a tmpfs that holds every
// other user's runtime directory as it is, but none of theirs.
class PrivateFiles : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (::geteuid() != 0)
            return;
        // unshare moves the calling thread alone, and threads started later inherit its
        // namespaces, so this has to come before a test starts threads.
        ASSERT_EQ(::unshare(CLONE_NEWNS | CLONE_NEWNET), 0) << "unshare: " << std::strerror(errno);
        // A new mount namespace keeps the propagation of the mounts it copied. Without making them
        // private first, the mounts below could spread to the rest of the machine.
        mountOrFail("none", "/", nullptr, MS_REC | MS_PRIVATE, "");

        char made[] = "/tmp/winpipe-test-XXXXXX";
        ASSERT_TRUE(::mkdtemp(made)) << std::strerror(errno);
        sandbox_ = made;
        // Mode 0711 lets nobody pass through to its own home without listing the sandbox.
        mountOrFail("tmpfs", sandbox_, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0711");
        std::ifstream passwd("/etc/passwd");
        std::ostringstream copy;
        bool seen[2] = {false, false};
        for (std::string line; std::getline(passwd, line);)
            copy << withHome(line, seen) << '\n';
        // A user that /etc/passwd lacks gets an entry here. For nobody, withHome receives
        // "user65534:x:65534:65534:::/bin/sh" and fills in the empty sixth field.
        for (uid_t user : {uid_t(0), nobody})
            if (!seen[user == nobody])
                copy << withHome("user" + std::to_string(user) + ":x:" + std::to_string(user) + ':' +
                                     std::to_string(user) + ":::/bin/sh",
                                 seen)
                     << '\n';
        for (uid_t user : {uid_t(0), nobody}) {
            fs::path home = homeOf(user);
            ASSERT_EQ(::mkdir(home.c_str(), 0700), 0) << home << ": " << std::strerror(errno);
            ASSERT_EQ(::chown(home.c_str(), user, user), 0) << std::strerror(errno);
        }
        // The temporary stream closes at the end of this statement, so the copy is fully written
        // before it is mounted over /etc/passwd.
        std::ofstream(sandbox_ / "passwd") << copy.str();
        mountOrFail(sandbox_ / "passwd", "/etc/passwd", nullptr, MS_BIND, "");

        if (fs::is_directory("/run/user")) {
            std::vector<std::string> others;
            for (const auto& entry : fs::directory_iterator("/run/user"))
                if (entry.path().filename() != "0" && entry.path().filename() != std::to_string(nobody))
                    others.push_back(entry.path().filename());
            // Opened before the tmpfs covers /run/user: the descriptor keeps the old directory
            // reachable through /proc/self/fd, from where the other users' directories are bound
            // back. MS_REC brings along mounts beneath them.
            int old = ::open("/run/user", O_PATH | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(old, 0) << std::strerror(errno);
            mountOrFail("tmpfs", "/run/user", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
            for (const std::string& name : others) {
                fs::path target = fs::path("/run/user") / name;
                ASSERT_EQ(::mkdir(target.c_str(), 0700), 0) << std::strerror(errno);
                mountOrFail("/proc/self/fd/" + std::to_string(old) + "/" + name, target, nullptr, MS_BIND | MS_REC, "");
            }
            ::close(old);
            runtimeDirectories = true;
        }
        // Set last, so an assertion that ends this method early leaves it false.
        privateFiles = true;
    }

    void TearDown() override
    {
        // Empty when no sandbox was made. Otherwise the tmpfs has to be detached before rmdir,
        // which cannot remove a mount point; MNT_DETACH works even if files there are still open.
        if (sandbox_.empty())
            return;
        ::umount2("/etc/passwd", MNT_DETACH);
        ::umount2(sandbox_.c_str(), MNT_DETACH);
        ::rmdir(sandbox_.c_str());
    }

    static fs::path homeOf(uid_t user) { return sandbox_ / ("home-" + std::to_string(user)); }

private:
    // A line of /etc/passwd, with the home of root's or nobody's entry in
    // the sandbox.
    static std::string withHome(const std::string& line, bool* seen)
    {
        std::vector<std::string> fields;
        std::stringstream in(line);
        for (std::string field; std::getline(in, field, ':');)
            fields.push_back(field);
        // Comments, short lines and other users' entries pass through unchanged, so the conversion
        // below sees just "0" or "65534".
        if (fields.size() < 6 || (fields[2] != "0" && fields[2] != std::to_string(nobody)))
            return line;
        uid_t user = static_cast<uid_t>(std::stoul(fields[2]));
        seen[user == nobody] = true;
        fields[5] = homeOf(user);
        std::string joined;
        for (std::size_t i = 0; i < fields.size(); ++i)
            joined += (i ? ":" : "") + fields[i];
        // getline yields no field after a final colon: "root:x:0:0:root:/root:" splits into six
        // fields, and the join would lose the empty shell field.
        return line.back() == ':' ? joined + ':' : joined;
    }

    static fs::path sandbox_;
};

fs::path PrivateFiles::sandbox_;

// Registered during static initialization, ahead of the test run. GoogleTest takes ownership of
// the object and deletes it.
[[maybe_unused]] const auto* privateFilesEnvironment = ::testing::AddGlobalTestEnvironment(new PrivateFiles);

}  // namespace

bool privateFiles = false;
bool runtimeDirectories = false;

std::filesystem::path homeDirectory(uid_t user)
{
    return PrivateFiles::homeOf(user);
}

std::filesystem::path pipeDirectory(uid_t user)
{
    return homeDirectory(user) / ".winpipe";
}

void serveWrittenAhead(winpipe::stream_handle& stream, const std::string& name)
{
    support::serve(stream, name, aheadBuffer);
}

std::filesystem::path pipeRecord(const std::string& name, uid_t user)
{
    return pipeDirectory(user) / (name.substr(9) + ".lock");
}

std::filesystem::path listeningSocket(const std::string& name, uid_t user)
{
    // <name>.<number>, the number in hexadecimal: the least is the first.
    const std::string prefix = name.substr(9) + '.';
    std::filesystem::path first;
    unsigned long long least = 0;
    std::error_code error;
    // With the error code given, a directory that cannot be opened yields no entries, and the
    // result is an empty path.
    for (const auto& entry : std::filesystem::directory_iterator(pipeDirectory(user), error)) {
        std::string file = entry.path().filename().string();
        // Requires at least one character after the dot, all lower-case hexadecimal digits. This
        // passes over the .lock record too.
        if (file.compare(0, prefix.size(), prefix) != 0 || file.size() == prefix.size() ||
            file.find_first_not_of("0123456789abcdef", prefix.size()) != std::string::npos)
            continue;
        // Compared as numbers, since text order differs: "10" sorts before "9" but stands for 16.
        unsigned long long number = std::stoull(file.substr(prefix.size()), nullptr, 16);
        if (first.empty() || number < least) {
            first = entry.path();
            least = number;
        }
    }
    return first;
}

std::size_t runReady(boost::asio::io_context& io)
{
    // A context that ran out of work stays stopped, and poll would then return 0 without running
    // handlers queued since.
    if (io.stopped())
        io.restart();
    return io.poll();
}

Piece more(std::size_t bytes)
{
    return {support::moreData(), bytes};
}

Piece last(std::size_t bytes)
{
    return {{}, bytes};
}

Piece emptyMessage()
{
    return {{}, 0};
}

Piece failure(DWORD code)
{
    return {support::completionError(code), 0};
}

std::vector<Piece> repeat(std::size_t times, const Piece& piece)
{
    return std::vector<Piece>(times, piece);
}

std::vector<Piece> join(std::initializer_list<std::vector<Piece>> parts)
{
    std::vector<Piece> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

void expectOnceAndNeverInline(const Reader& reader, std::size_t completed, bool pending)
{
    EXPECT_EQ(reader.inlineCalls(), 0) << "a handler ran inside the async_read call that started its read";
    // Two completed reads and a pending one give {1, 1, 0}. Comparing whole vectors also catches a
    // read too many or too few.
    std::vector<int> expected(completed, 1);
    if (pending)
        expected.push_back(0);
    EXPECT_EQ(reader.calls(), expected) << "handler runs per read, in the order the reads were started";
}

void expectWin32Errors(const Reader& reader)
{
    for (const Piece& piece : reader.pieces())
        if (piece.error)
            expectWin32Error(piece.error);
}

void expectWin32Error(const boost::system::error_code& error)
{
    // Asio's name for a Win32 code is that name's code.
    for (DWORD code :
         {ERROR_OPERATION_ABORTED, ERROR_BROKEN_PIPE, ERROR_ACCESS_DENIED, ERROR_OUTOFMEMORY, DWORD{WSAEOPNOTSUPP}})
        if (error == winpipe::asio_error(code))
            return;
    // Categories are compared by address, as identity is what matters. "Unknown error" is the text
    // the category gives a code it has no message for.
    EXPECT_EQ(&error.category(), &winpipe::win32_category()) << error.category().name() << ':' << error.value();
    EXPECT_EQ(error.message().find("Unknown error"), std::string::npos) << "no text for Win32 error " << error.value();
}

}  // namespace layer
