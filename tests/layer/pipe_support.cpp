/*
 * Makes the pipes, message bytes and expected results the tests work with, and records chains of
 * asynchronous reads to compare with them. Reader::start arms one read; when the event loop runs
 * its handler, complete() stores the result and arms the next. pieces() and messages() are worked
 * out afresh from that record, and the expect functions check it. The handlers hold a plain
 * pointer to their Reader, so it must outlive any handler that can still run.
 */
#include "pipe_support.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <boost/asio/buffer.hpp>
#include <boost/asio/completion_condition.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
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
        // Unsharing these namespaces takes privilege; without root the tests run on the shared
        // directories and privateFiles stays false.
        if (::geteuid() != 0)
            return;
        ASSERT_EQ(::unshare(CLONE_NEWNS | CLONE_NEWNET), 0) << "unshare: " << std::strerror(errno);
        // Has to come before the tmpfs mounts: where / is a shared mount, they would otherwise
        // spread to the namespace the process came from.
        ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
        ASSERT_EQ(::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777"), 0) << std::strerror(errno);
        ASSERT_EQ(::mount("tmpfs", "/run/user", "tmpfs", 0, "mode=755"), 0) << std::strerror(errno);
        // A failed ASSERT returns from SetUp, so this is set only when every step worked.
        privateFiles = true;
    }
};

// The pointer exists so that the call runs during static initialization, before the tests start.
// GoogleTest owns and deletes the environment.
[[maybe_unused]] const auto* privateFilesEnvironment = ::testing::AddGlobalTestEnvironment(new PrivateFiles);

}  // namespace

bool privateFiles = false;


std::string uniqueName(const std::string& label)
{
    static std::atomic<unsigned> counter{0};
    return "\\\\.\\pipe\\winpipe-layer-" + std::to_string(::getpid()) + '-' + std::to_string(counter++) + '-' +
           label;
}

HANDLE createServer(const std::string& name)
{
    return CreateNamedPipeA(name.c_str(), FILE_FLAG_OVERLAPPED | PIPE_ACCESS_DUPLEX,
                            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 128, 128,
                            NMPWAIT_WAIT_FOREVER, nullptr);
}

HANDLE openClient(const std::string& name)
{
    // Not overlapped, so writeMessage can pass no OVERLAPPED and have its byte count on return.
    return CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

Bytes messageBytes(std::size_t index, std::size_t size)
{
    Bytes message(size);
    for (std::size_t i = 0; i < size; ++i)
        message[i] = static_cast<std::uint8_t>(index * 71 + 17 + i * (2 * index + 3));
    return message;
}

DWORD writeMessage(HANDLE client, const Bytes& message)
{
    DWORD written = 0;
    if (!WriteFile(client, message.data(), static_cast<DWORD>(message.size()), &written, nullptr))
        return GetLastError();
    // A message goes whole or not at all.
    return written == message.size() ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

std::size_t runReady(boost::asio::io_context& io)
{
    // On a stopped io_context poll() returns at once and runs no handler, even if new work is
    // queued.
    if (io.stopped())
        io.restart();
    return io.poll();
}

bool operator==(const Piece& a, const Piece& b)
{
    return a.error == b.error && a.bytes == b.bytes;
}

void PrintTo(const Piece& piece, std::ostream* os)
{
    // GoogleTest prints pieces through this: last(72) shows as success/72.
    if (!piece.error)
        *os << "success";
    else
        *os << piece.error.category().name() << ':' << piece.error.value();
    *os << '/' << piece.bytes;
}

Piece more(std::size_t bytes)
{
    // Error and byte count go together: 200 bytes read into a 128-byte buffer give more(128), then
    // last(72).
    return {winpipe::win32_error(ERROR_MORE_DATA), bytes};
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
    return {winpipe::win32_error(code), 0};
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

Reader::Reader(boost::asio::io_context& io, std::size_t bufferSize) : stream(io), buffer_(bufferSize) {}

void Reader::start(std::size_t reads)
{
    // A total, not an increment: after two reads, start(3) arms one more and start(2) none. Raise
    // it only when no read is pending, as all reads share buffer_.
    reads_ = reads;
    if (calls_.size() < reads_)
        arm();
}

void Reader::arm()
{
    std::size_t read = calls_.size();
    calls_.push_back(0);
    // A count, not a flag: a handler run inline would arm the next read from within this call.
    ++initiating_;
    // The default condition would read on until the buffer is full or a read fails, running short
    // messages together.
    boost::asio::async_read(stream, boost::asio::buffer(buffer_), boost::asio::transfer_at_least(1),
                            [this, read](const boost::system::error_code& error, std::size_t bytes) {
                                complete(read, error, bytes);
                            });
    --initiating_;
}

void Reader::complete(std::size_t read, const boost::system::error_code& error, std::size_t bytes)
{
    if (initiating_ > 0)
        ++inlineCalls_;
    // Counted up rather than set, so a handler that runs twice shows as 2.
    ++calls_[read];
    // Keeps the copy inside the buffer if a read reports too many bytes; the piece still records
    // the reported count.
    std::size_t kept = std::min(bytes, buffer_.size());
    completions_.push_back({{error, bytes}, Bytes(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(kept))});
    // The bytes are copied by now, so the next read may overwrite the buffer. Errors do not end
    // the chain.
    if (calls_.size() < reads_)
        arm();
}

std::vector<Piece> Reader::pieces() const
{
    std::vector<Piece> all;
    for (const Completion& c : completions_)
        all.push_back(c.piece);
    return all;
}

std::vector<Bytes> Reader::messages() const
{
    const boost::system::error_code moreData = winpipe::win32_error(ERROR_MORE_DATA);
    std::vector<Bytes> all;
    Bytes current;
    // Not the same as current being non-empty: a more-data piece of no bytes also begins a
    // message.
    bool open = false;
    for (const Completion& c : completions_) {
        const auto& error = c.piece.error;
        if (error && error != moreData) {
            // A failed read takes nothing; bytes it claims to have read
            // show up as a message of their own.
            if (!c.data.empty())
                all.push_back(c.data);
            continue;
        }
        current.insert(current.end(), c.data.begin(), c.data.end());
        open = true;
        if (error != moreData) {
            all.push_back(current);
            current.clear();
            open = false;
        }
    }
    if (open)
        all.push_back(current);
    return all;
}

void expectOnceAndNeverInline(const Reader& reader, std::size_t completed, bool pending)
{
    EXPECT_EQ(reader.inlineCalls(), 0) << "a handler ran inside the async_read call that started its read";
    // Two completed reads and a pending one give {1, 1, 0}; a read started beyond those fails the
    // comparison too.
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
    // The C library's text for a number it does not know contains these words.
    EXPECT_EQ(error.message().find("Unknown error"), std::string::npos) << "no text for Win32 error " << error.value();
}

}  // namespace layer
