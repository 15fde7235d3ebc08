/*
 * Makes pipe ends with the program's settings, gives errors and completions a short text form to
 * compare, and runs the read loop. A cycle numbers each read, starts it with async_read and, in
 * its handler, asks onCompletion whether to arm the next. Reader answers that and stores a record
 * per completion, from which pieces, received and messages build their results on request. These
 * records have no lock, so read them when no handler can run. The creating functions report a
 * failed call through the last error, which their throwing forms turn into a PipeFailure.
 */
#include "pipe_support.hpp"

#include "failure.hpp"

#include <algorithm>
#include <iomanip>
#include <random>
#include <sstream>

#include <boost/asio/buffer.hpp>
#include <boost/asio/completion_condition.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace support {
namespace {

unsigned long processId()
{
#if defined(_WIN32)
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(::getpid());
#endif
}

// The flags of a pipe end, with FILE_FLAG_OVERLAPPED as io asks.
DWORD withIo(DWORD flags, Io io)
{
    // The bit is forced either way, so the result does not depend on whether the flags passed in
    // already hold it.
    return io == Io::overlapped ? flags | FILE_FLAG_OVERLAPPED : flags & ~DWORD{FILE_FLAG_OVERLAPPED};
}

// The Win32 code that one of Asio's names of such codes stands for; 0 for
// any other error.
DWORD namedCode(const boost::system::error_code& error)
{
    // Each code is translated as a completion would be and then compared. An Asio name whose code
    // is not listed here gives 0, and describe then prints its category and value.
    const DWORD named[] = {ERROR_OPERATION_ABORTED, ERROR_BROKEN_PIPE, ERROR_ACCESS_DENIED, ERROR_OUTOFMEMORY,
                           WSAEOPNOTSUPP};
    for (DWORD code : named)
        if (error == platform::completionError(code))
            return code;
    return 0;
}

// The cycle whose async_read call is running on this thread, if any.
thread_local const ReadCycle* arming = nullptr;

}  // namespace

boost::system::error_code win32Error(DWORD code)
{
    return {static_cast<int>(code), platform::errorCategory()};
}

boost::system::error_code completionError(DWORD code)
{
    return platform::completionError(code);
}

const boost::system::error_code& moreData()
{
    static const boost::system::error_code error = win32Error(ERROR_MORE_DATA);
    return error;
}

std::string uniqueName(const std::string& label)
{
    // The process id keeps the names of processes running at once apart,
    // the random part those of processes that got the same id in turn.
    static const unsigned random = std::random_device()();
    // Atomic, so that threads asking at the same time get different numbers. Label echo, process
    // 1234, random part 0xab and the first call give \\.\pipe\echo-1234-000000ab-0.
    static std::atomic<unsigned> counter{0};
    std::ostringstream name;
    name << "\\\\.\\pipe\\" << label << '-' << processId() << '-' << std::hex << std::setfill('0') << std::setw(8)
         << random << std::dec << '-' << counter++;
    return name.str();
}

std::string describeFailure(const std::string& step, const std::string& name, const boost::system::error_code& error)
{
    char line[1024];
    failure::describe(line, sizeof line, step.c_str(), name.c_str(), error);
    return line;
}

PipeFailure::PipeFailure(const std::string& step, const std::string& name, const boost::system::error_code& error)
    : std::runtime_error(describeFailure(step, name, error))
{
}

HANDLE createServer(const std::string& name, Io io, std::size_t bufferSize)
{
    // Building the security attributes may change the last error, so the caller's value is saved
    // first and put back just before the pipe is created.
    const DWORD callersError = GetLastError();
    platform::UserOnlySecurity security;
    if (security.error())
        throw PipeFailure(security.failedStep(), name, security.error());
    SetLastError(callersError);
    return CreateNamedPipeA(name.c_str(), withIo(serverEnd::openMode, io), serverEnd::pipeMode, serverEnd::maxInstances,
                            static_cast<DWORD>(bufferSize), static_cast<DWORD>(bufferSize), serverEnd::defaultTimeOut,
                            security.attributes());
}

HANDLE openClient(const std::string& name, Io io)
{
    return CreateFileA(name.c_str(), clientEnd::desiredAccess, clientEnd::shareMode, nullptr, OPEN_EXISTING,
                       withIo(clientEnd::flagsAndAttributes, io), nullptr);
}

HANDLE createServerOrThrow(const std::string& name, Io io, std::size_t bufferSize)
{
    HANDLE server = createServer(name, io, bufferSize);
    if (server == INVALID_HANDLE_VALUE)
        throw PipeFailure("creating the server end of", name, win32Error(GetLastError()));
    return server;
}

HANDLE openClientOrThrow(const std::string& name, Io io)
{
    HANDLE client = openClient(name, io);
    if (client == INVALID_HANDLE_VALUE)
        throw PipeFailure("opening the client end of", name, win32Error(GetLastError()));
    return client;
}

void serve(platform::stream_handle& stream, const std::string& name, std::size_t bufferSize)
{
    HANDLE server = createServerOrThrow(name, Io::overlapped, bufferSize);
    boost::system::error_code error;
    stream.assign(server, error);
    // A handle that was not registered still belongs to this function, so it is closed before the
    // throw.
    if (error) {
        CloseHandle(server);
        throw PipeFailure("registering the server end of", name, error);
    }
}

Bytes messageBytes(std::size_t index, std::size_t size)
{
    Bytes message(size);
    for (std::size_t i = 0; i < size; ++i)
        message[i] = static_cast<std::uint8_t>(index * 71 + 17 + i * (2 * index + 3));
    // The cast keeps the low eight bits. Message 0 runs 17, 20, 23 and message 1 runs 88, 93, 98;
    // as 71 is odd, the first 256 messages all start with different bytes.
    return message;
}

DWORD writeMessage(HANDLE client, const Bytes& message)
{
    DWORD written = 0;
    // There is no OVERLAPPED here, so the client has to be a synchronous handle. An empty message
    // succeeds with 0 written, which equals its size.
    if (!WriteFile(client, message.data(), static_cast<DWORD>(message.size()), &written, nullptr))
        return GetLastError();
    return written == message.size() ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

bool operator==(const Piece& a, const Piece& b)
{
    return a.error == b.error && a.bytes == b.bytes;
}

bool operator!=(const Piece& a, const Piece& b)
{
    return !(a == b);
}

std::string describe(const boost::system::error_code& error, std::size_t bytes)
{
    // The order matters: Asio's own two errors are tested first, then raw codes of the platform,
    // and only then the names that need translating. ERROR_MORE_DATA after 16 bytes gives 234/16.
    std::ostringstream text;
    if (!error)
        text << 0;
    else if (error == boost::asio::error::eof)
        text << "eof";
    else if (error == boost::asio::error::bad_descriptor)
        text << "bad-descriptor";
    else if (error.category() == platform::errorCategory())
        text << error.value();
    else if (DWORD code = namedCode(error))
        text << code;
    else
        text << error.category().name() << ':' << error.value();
    text << '/' << bytes;
    return text.str();
}

std::string describe(const Piece& piece)
{
    return describe(piece.error, piece.bytes);
}

std::ostream& operator<<(std::ostream& os, const Piece& piece)
{
    return os << describe(piece);
}

ReadCycle::ReadCycle(boost::asio::io_context& io, std::size_t bufferSize) : stream(io), buffer(bufferSize) {}

void ReadCycle::arm()
{
    // The number is taken before the read starts, so armed() already counts this read if its
    // handler runs inside the call.
    const std::size_t read = armed_++;
    // The previous mark is restored afterwards, so an arm() nested in another one leaves the outer
    // call still marked.
    const ReadCycle* outer = arming;
    arming = this;
    // The size goes to Asio unchecked, so readSize must not exceed the buffer. The handler holds a
    // bare this, so the cycle has to outlive its pending read.
    boost::asio::async_read(stream, boost::asio::buffer(buffer.data(), readSize(read)),
                            boost::asio::transfer_at_least(1),
                            [this, read](const boost::system::error_code& error, std::size_t bytes) {
                                if (onCompletion(read, error, bytes))
                                    arm();
                            });
    arming = outer;
}

bool ReadCycle::insideArming() const
{
    return arming == this;
}

Reader::Reader(boost::asio::io_context& io, std::size_t bufferSize) : ReadCycle(io, bufferSize)
{
    std::fill(buffer.begin(), buffer.end(), unreadByte);
}

void Reader::start(std::size_t reads)
{
    // The count is a total: start(3) after two armed reads arms one more.
    reads_ = reads;
    if (armed() < reads_)
        arm();
}

std::size_t Reader::readSize(std::size_t read) const
{
    return read < firstReads.size() ? firstReads[read] : buffer.size();
}

bool Reader::onCompletion(std::size_t read, const boost::system::error_code& error, std::size_t bytes)
{
    // exchange returns the old value, so true means that another handler has not finished yet. The
    // flag stays set from then on.
    if (running_.exchange(true))
        overlapped_ = true;
    if (insideArming())
        ++inlineCalls_;
    if (calls_.size() <= read)
        calls_.resize(read + 1, 0);
    ++calls_[read];
    // The piece keeps the count as reported, while the copy is held to the read's size: a read of
    // 4 that claims 9 is recorded as 9 with 4 bytes of data.
    const auto kept = static_cast<std::ptrdiff_t>(std::min(bytes, readSize(read)));
    completions_.push_back({{error, bytes}, Bytes(buffer.begin(), buffer.begin() + kept), readSize(read) == 0});
    // With a read size of 8 and 3 bytes reported, bytes 3 to 7 must still hold unreadByte.
    const auto end = buffer.begin() + static_cast<std::ptrdiff_t>(std::min(readSize(read), buffer.size()));
    if (std::any_of(buffer.begin() + kept, end, [](std::uint8_t b) { return b != unreadByte; }))
        ++wrotePast_;
    std::fill(buffer.begin(), buffer.end(), unreadByte);
    // readOn is not asked once the limit is reached. running_ must be cleared before returning,
    // because the caller then arms the next read, whose handler may start on another thread at
    // once.
    const bool again = armed() < reads_ && (!readOn || readOn(completions_.back().piece));
    running_ = false;
    return again;
}

std::vector<int> Reader::calls() const
{
    std::vector<int> all = calls_;
    // Reads still pending have no entry in calls_ yet; they are added here with 0 runs.
    all.resize(armed(), 0);
    return all;
}

std::vector<Piece> Reader::pieces() const
{
    std::vector<Piece> all;
    for (const Completion& c : completions_)
        all.push_back(c.piece);
    return all;
}

Bytes Reader::received() const
{
    Bytes all;
    for (const Completion& c : completions_)
        all.insert(all.end(), c.data.begin(), c.data.end());
    return all;
}

std::vector<Bytes> Reader::messages() const
{
    std::vector<Bytes> all;
    Bytes current;
    // Tells a message begun from none, even when its pieces hold no bytes. Pieces 234/4, 234/4 and
    // 0/2 make one message of 10 bytes, and a lone 0/0 makes an empty one.
    bool open = false;
    for (const Completion& c : completions_) {
        const auto& error = c.piece.error;
        if (c.noRoom)
            continue;
        if (error && error != moreData()) {
            // A failed read takes nothing; bytes it claims to have read
            // show up as a message of their own.
            if (!c.data.empty())
                all.push_back(c.data);
            continue;
        }
        current.insert(current.end(), c.data.begin(), c.data.end());
        open = true;
        if (error != moreData()) {
            all.push_back(current);
            current.clear();
            open = false;
        }
    }
    if (open)
        all.push_back(current);
    return all;
}

}  // namespace support
