// Prints how messages far larger than the pipe's 128-byte buffers travel:
// one message of each size, written by one end as one message and read by
// the other whole (into a buffer of the message's size) or in pieces,
// through ReadFile and WriteFile on synchronous ends and through stream
// handles on overlapped ends, in both directions. The same source runs on
// the platform's own pipes and on the Linux layer, so the two tables can be
// compared line by line.
//
// The server end is made as the program makes it (message type, message
// read mode, 128-byte buffers); the client end is opened as the program
// opens it and reads in byte mode or, set so, in message mode. A row reads
//
//   <path>-<size>-<whole|pieces-N>: write:<E/B> reads:<E/B>... <check>
//
// with ERROR/BYTES as in the completion table (0 for success, otherwise the
// Win32 error value), the reads run-length coded (234/128*546 is 546 reads
// of 128 bytes that gave ERROR_MORE_DATA; (234/128 0/2)*3 three messages of
// 130 bytes read so) and ending with the read after the whole message,
// which finds the writer's end closed. The check says
// whether the message came back intact or how many of its bytes arrived.
//
// Besides printing, it checks what holds on any platform: every byte that
// arrives is the message's byte at its place. A row that fails says so, and
// the program then exits with status 1, as it does when a pipe cannot be
// made, which it says on standard error.
//
// Given sizes as arguments, it prints the rows of every path for those
// sizes instead, read whole and in 64 KiB pieces: how the limits beyond the
// table's sizes were measured.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include "pipe_support.hpp"

namespace {

using support::Bytes;
using support::Io;
using support::Piece;

// A message in which no run of bytes repeats at another place, so that a
// piece that arrives twice, moved or in the wrong order shows.
Bytes largeMessage(std::size_t size)
{
    Bytes message(size);
    std::uint32_t state = 0x9E3779B9u ^ static_cast<std::uint32_t>(size);
    for (std::uint8_t& byte : message) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return message;
}

// How the writing end sends its one message.
enum class Writing {
    writeFile,       // WriteFile on a synchronous end
    asyncWriteSome,  // one async_write_some on an overlapped end's stream handle
    asyncWrite,      // boost::asio::async_write on it, which writes 64 KiB at a time
};

// How the reading end reads.
enum class Reading {
    readFile,       // ReadFile on a synchronous end
    asyncReadSome,  // async_read_some on an overlapped end's stream handle
};

enum class End { server, client };

struct Path {
    const char* name;
    End writer;  // the other end reads
    Writing writing;
    Reading reading;
    DWORD clientMode;  // the client end's read mode
};

const Path paths[] = {
    {"client-writefile-server-readfile", End::client, Writing::writeFile, Reading::readFile, PIPE_READMODE_BYTE},
    {"client-writefile-server-stream", End::client, Writing::writeFile, Reading::asyncReadSome, PIPE_READMODE_BYTE},
    {"server-writefile-client-readfile-byte-mode", End::server, Writing::writeFile, Reading::readFile,
     PIPE_READMODE_BYTE},
    {"server-writefile-client-readfile-message-mode", End::server, Writing::writeFile, Reading::readFile,
     PIPE_READMODE_MESSAGE},
    {"server-writefile-client-stream-byte-mode", End::server, Writing::writeFile, Reading::asyncReadSome,
     PIPE_READMODE_BYTE},
    {"server-writefile-client-stream-message-mode", End::server, Writing::writeFile, Reading::asyncReadSome,
     PIPE_READMODE_MESSAGE},
    {"server-stream-write-some-client-stream-message-mode", End::server, Writing::asyncWriteSome,
     Reading::asyncReadSome, PIPE_READMODE_MESSAGE},
    {"server-stream-async-write-client-stream-message-mode", End::server, Writing::asyncWrite, Reading::asyncReadSome,
     PIPE_READMODE_MESSAGE},
    {"client-stream-write-some-server-stream", End::client, Writing::asyncWriteSome, Reading::asyncReadSome,
     PIPE_READMODE_BYTE},
    {"client-stream-async-write-server-stream", End::client, Writing::asyncWrite, Reading::asyncReadSome,
     PIPE_READMODE_BYTE},
};

// A read into a buffer of the message's size.
constexpr std::size_t whole = 0;

struct Row {
    std::size_t size;
    std::size_t piece;  // the reads' size, or whole
};

// Every path carries each of these: the pipe layer's former limit, a byte
// more, sizes well past it, each whole and in pieces (of 128 bytes where
// that stays quick under Wine).
const Row rows[] = {
    {65536, whole}, {65536, 128},     {65537, whole},  {65537, 128},      {70000, whole},    {70000, 128},
    {70000, 65536}, {1 << 20, whole}, {1 << 20, 4096}, {16 << 20, whole}, {16 << 20, 65536},
};

// Either end of the pipe, synchronous or in a stream handle on an
// io_context of its own, which only the thread that uses the end runs.
class PipeEnd {
public:
    PipeEnd(HANDLE handle, bool overlapped) : stream_(io_)
    {
        if (!overlapped) {
            handle_ = handle;
            return;
        }
        boost::system::error_code error;
        stream_.assign(handle, error);
        if (error) {
            CloseHandle(handle);
            throw support::PipeFailure("registering an end of", "the pipe", error);
        }
    }
    ~PipeEnd() { close(); }
    PipeEnd(const PipeEnd&) = delete;
    PipeEnd& operator=(const PipeEnd&) = delete;

    HANDLE handle() { return stream_.is_open() ? stream_.native_handle() : handle_; }

    Piece write(const Bytes& message, Writing writing)
    {
        Piece result{support::win32Error(ERROR_SUCCESS), 0};
        if (writing == Writing::writeFile) {
            DWORD written = 0;
            if (!WriteFile(handle_, message.data(), static_cast<DWORD>(message.size()), &written, nullptr))
                result.error = support::win32Error(GetLastError());
            result.bytes = written;
            return result;
        }
        auto done = [&result](const boost::system::error_code& error, std::size_t bytes) { result = {error, bytes}; };
        if (writing == Writing::asyncWriteSome)
            stream_.async_write_some(boost::asio::buffer(message), done);
        else
            boost::asio::async_write(stream_, boost::asio::buffer(message), done);
        run();
        return result;
    }

    Piece read(std::uint8_t* buffer, std::size_t size, Reading reading)
    {
        Piece result{support::win32Error(ERROR_SUCCESS), 0};
        if (reading == Reading::readFile) {
            DWORD bytes = 0;
            if (!ReadFile(handle_, buffer, static_cast<DWORD>(size), &bytes, nullptr))
                result.error = support::win32Error(GetLastError());
            result.bytes = bytes;
            return result;
        }
        stream_.async_read_some(boost::asio::buffer(buffer, size),
                                [&result](const boost::system::error_code& error, std::size_t bytes) {
                                    result = {error, bytes};
                                });
        run();
        return result;
    }

    void close()
    {
        if (handle_ != INVALID_HANDLE_VALUE)
            CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
        boost::system::error_code ignored;
        stream_.close(ignored);
    }

private:
    void run()
    {
        io_.restart();
        io_.run();
    }

    HANDLE handle_ = INVALID_HANDLE_VALUE;
    boost::asio::io_context io_;
    platform::stream_handle stream_;
};

// Reads as a run-length code: each result once, with *N when it came N
// times in a row; a message of several pieces, ended by a read that
// succeeded, in brackets when it came N times.
class Runs {
public:
    void add(const Piece& piece)
    {
        add(message_, support::describe(piece));
        if (!piece.error) {
            add(messages_, text(message_, false));
            message_.clear();
        }
    }
    std::string text() const
    {
        std::vector<Run> all = messages_;
        if (!message_.empty())
            all.push_back({text(message_, false), 1});
        return text(all, true);
    }

private:
    using Run = std::pair<std::string, std::size_t>;

    static void add(std::vector<Run>& runs, const std::string& result)
    {
        if (!runs.empty() && runs.back().first == result)
            ++runs.back().second;
        else
            runs.push_back({result, 1});
    }
    static std::string text(const std::vector<Run>& runs, bool ofMessages)
    {
        std::string text;
        for (const Run& run : runs) {
            const bool bracketed = ofMessages && run.second > 1 && run.first.find(' ') != std::string::npos;
            text += (text.empty() ? "" : " ") + (bracketed ? '(' + run.first + ')' : run.first) +
                    (run.second > 1 ? '*' + std::to_string(run.second) : "");
        }
        return text;
    }

    std::vector<Run> message_;
    std::vector<Run> messages_;
};

std::string rowName(const Path& path, const Row& row)
{
    return std::string(path.name) + '-' + std::to_string(row.size) + '-' +
           (row.piece == whole ? std::string("whole") : "pieces-" + std::to_string(row.piece));
}

// Whether a read lets the reading go on: success or more-data.
bool goesOn(const Piece& piece)
{
    return !piece.error || piece.error == support::moreData();
}

Io ioFor(bool overlapped)
{
    return overlapped ? Io::overlapped : Io::synchronous;
}

// The writer sends the message from a thread of its own and closes its end;
// the reader reads until the whole message has arrived, and once more, or
// until a read fails. Printed: the write's result, the reads' and what
// arrived. Returns false when a byte arrived that is not the message's.
bool runRow(const Path& path, const Row& row)
{
    const std::string name = support::uniqueName("large");
    const bool serverWrites = path.writer == End::server;
    const bool writerOverlapped = path.writing != Writing::writeFile;
    const bool readerOverlapped = path.reading != Reading::readFile;
    const bool serverOverlapped = serverWrites ? writerOverlapped : readerOverlapped;
    const bool clientOverlapped = serverWrites ? readerOverlapped : writerOverlapped;
    PipeEnd server(support::createServerOrThrow(name, ioFor(serverOverlapped)), serverOverlapped);
    PipeEnd client(support::openClientOrThrow(name, ioFor(clientOverlapped)), clientOverlapped);
    DWORD mode = path.clientMode;
    if (mode != PIPE_READMODE_BYTE && !SetNamedPipeHandleState(client.handle(), &mode, nullptr, nullptr))
        throw support::PipeFailure("setting the read mode of the client end of", name,
                                   support::win32Error(GetLastError()));
    PipeEnd& writer = serverWrites ? server : client;
    PipeEnd& reader = serverWrites ? client : server;

    const Bytes message = largeMessage(row.size);
    Bytes buffer(row.piece == whole ? row.size : row.piece);
    Piece written;
    std::thread writing([&] {
        written = writer.write(message, path.writing);
        writer.close();
    });

    Runs reads;
    std::size_t arrived = 0;
    std::optional<std::size_t> wrongAt;
    for (bool last = false;;) {
        const Piece piece = reader.read(buffer.data(), buffer.size(), path.reading);
        reads.add(piece);
        const std::size_t bytes = std::min(piece.bytes, buffer.size());
        if (!wrongAt) {
            const auto fits = buffer.begin() + static_cast<std::ptrdiff_t>(std::min(bytes, row.size - arrived));
            const auto at = std::mismatch(buffer.begin(), fits, message.begin() + static_cast<std::ptrdiff_t>(arrived));
            if (at.first != fits || arrived + bytes > row.size)
                wrongAt = arrived + static_cast<std::size_t>(at.first - buffer.begin());
        }
        arrived += bytes;
        // A read that gives nothing and does not fail would give so again.
        if (last || !goesOn(piece) || (!piece.error && bytes == 0))
            break;
        last = arrived >= row.size;
    }
    // A writer still waiting for a reader that gave up fails once its
    // reader is gone; one that is done has closed its end already.
    reader.close();
    writing.join();

    std::string check;
    if (wrongAt)
        check = "fail: bytes-differ-at:" + std::to_string(*wrongAt);
    else if (arrived == row.size)
        check = "intact";
    else
        check = "arrived:" + std::to_string(arrived);
    std::cout << rowName(path, row) << ": write:" << support::describe(written) << " reads:" << reads.text() << ' '
              << check << std::endl;
    return !wrongAt;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<Row> table(std::begin(rows), std::end(rows));
    if (argc > 1) {
        table.clear();
        for (int i = 1; i < argc; ++i) {
            const std::size_t size = std::strtoull(argv[i], nullptr, 0);
            table.push_back({size, whole});
            table.push_back({size, 65536});
        }
    }
    std::string wrong;
    try {
        for (const Path& path : paths)
            for (const Row& row : table) {
                try {
                    if (!runRow(path, row))
                        wrong += ' ' + rowName(path, row);
                } catch (const std::bad_alloc&) {
                    std::cout << rowName(path, row) << ": the table's own buffers could not be allocated" << std::endl;
                }
            }
    } catch (const std::exception& e) {
        std::cerr << "large_table: " << e.what() << std::endl;
        return 1;
    }
    if (!wrong.empty()) {
        std::cerr << "large_table: rows whose bytes went wrong (see their lines):" << wrong << std::endl;
        return 1;
    }
    return 0;
}
