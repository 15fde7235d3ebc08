#include "layer_support.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace layer {
namespace {

// Run as root, the tests get a mount and network namespace of their own,
// with empty /tmp and /run/user: the pipes they make are apart from any
// other process's, and they may change the user's pipe directory.
class PrivateFiles : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (::geteuid() != 0)
            return;
        ASSERT_EQ(::unshare(CLONE_NEWNS | CLONE_NEWNET), 0) << "unshare: " << std::strerror(errno);
        ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
        ASSERT_EQ(::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777"), 0) << std::strerror(errno);
        ASSERT_EQ(::mount("tmpfs", "/run/user", "tmpfs", 0, "mode=755"), 0) << std::strerror(errno);
        privateFiles = true;
    }
};

[[maybe_unused]] const auto* privateFilesEnvironment = ::testing::AddGlobalTestEnvironment(new PrivateFiles);

}  // namespace

bool privateFiles = false;

std::size_t runReady(boost::asio::io_context& io)
{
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
    return {support::win32Error(code), 0};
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
    EXPECT_EQ(&error.category(), &winpipe::win32_category()) << error.category().name() << ':' << error.value();
    EXPECT_EQ(error.message().find("Unknown error"), std::string::npos) << "no text for Win32 error " << error.value();
}

}  // namespace layer
