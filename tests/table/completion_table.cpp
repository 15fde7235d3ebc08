// Prints, for a table of cases, every completion that reading a message-mode
// pipe's server end gives, read the way the program reads it: async_read
// with transfer_at_least(1) into a fixed buffer, re-armed after each
// completion. The same source runs on the platform's own pipes and on the
// Linux layer, so the two tables can be compared line by line.
//
// A case's writer thread sends its messages through the client end and then
// closes it, so every case ends with the broken-pipe error; two more reads
// after the first error show that it repeats.
#include "platform.hpp"

#include <cstdint>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/completion_condition.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>

namespace {

struct Case {
    const char* name;
    std::vector<std::size_t> messages;  // sizes, in the order written
    std::size_t buffer;
    bool writeFirst;   // written before the first read is armed, or after
    bool connect;      // false: no client ever opens the pipe
};

const Case cases[] = {
    {"257-bytes-128-buffer", {257}, 128, true, true},
    {"256-bytes-128-buffer", {256}, 128, true, true},
    {"128-bytes-128-buffer", {128}, 128, true, true},
    {"1-byte-128-buffer", {1}, 128, true, true},
    {"257-bytes-written-after-arming", {257}, 128, false, true},
    {"three-messages-queued", {3, 200, 5}, 128, true, true},
    {"five-messages-after-arming", {1, 129, 128, 300, 2}, 128, false, true},
    {"10-bytes-1-byte-buffer", {10}, 1, true, true},
    {"257-bytes-7-byte-buffer", {257}, 7, true, true},
    {"257-bytes-4096-buffer", {257}, 4096, true, true},
    {"4096-bytes-512-buffer", {4096}, 512, true, true},
    {"client-closes-at-once", {}, 128, true, true},
    {"empty-message", {0}, 128, true, true},
    {"no-client", {}, 128, true, false},
};

std::string describe(const boost::system::error_code& error, std::size_t bytes)
{
    std::ostringstream text;
    if (error == boost::asio::error::eof)
        text << "eof";
    else if (!error || error.category() == platform::errorCategory())
        text << error.value();
    else
        text << error.category().name() << ':' << error.value();
    text << '/' << bytes;
    return text.str();
}

// Names of their own for each run, which may share the pipe namespace with
// other runs.
std::string pipeNameFor(int index)
{
    static const unsigned tag = std::random_device()();
    std::ostringstream name;
    name << "\\\\.\\pipe\\pipeserv-table-" << std::hex << tag << '-' << index;
    return name.str();
}

// Sends the case's messages, each byte telling its message and offset
// apart, then closes the client end.
void writeMessages(HANDLE client, const std::vector<std::size_t>& sizes)
{
    for (std::size_t m = 0; m < sizes.size(); ++m) {
        std::vector<std::uint8_t> message(sizes[m]);
        for (std::size_t i = 0; i < message.size(); ++i)
            message[i] = static_cast<std::uint8_t>(m * 31 + i);
        DWORD written = 0;
        if (!WriteFile(client, message.data(), static_cast<DWORD>(message.size()), &written, nullptr))
            std::cout << " write-failed:" << GetLastError();
    }
    CloseHandle(client);
}

class Reader {
public:
    Reader(boost::asio::io_context& io, std::size_t size) : stream(io), buffer(size) {}

    void start()
    {
        boost::asio::async_read(stream, boost::asio::buffer(buffer), boost::asio::transfer_at_least(1),
                                [this](const boost::system::error_code& error, std::size_t bytes) {
                                    handle(error, bytes);
                                });
    }

    platform::stream_handle stream;
    std::vector<std::uint8_t> buffer;
    std::vector<std::uint8_t> received;  // every byte read, in order
    std::string completions;

private:
    void handle(const boost::system::error_code& error, std::size_t bytes)
    {
        completions += ' ' + describe(error, bytes);
        received.insert(received.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(bytes));
        const boost::system::error_code moreData(ERROR_MORE_DATA, platform::errorCategory());
        bool failed = error && error != moreData;
        if (!failed || ++errors < 3)
            start();
    }

    int errors = 0;
};

bool intact(const Case& c, const std::vector<std::uint8_t>& received)
{
    std::vector<std::uint8_t> expected;
    for (std::size_t m = 0; m < c.messages.size(); ++m)
        for (std::size_t i = 0; i < c.messages[m]; ++i)
            expected.push_back(static_cast<std::uint8_t>(m * 31 + i));
    return expected == received;
}

int runCase(const Case& c, int index)
{
    std::string name = pipeNameFor(index);
    boost::asio::io_context io;
    Reader reader(io, c.buffer);

    HANDLE server = CreateNamedPipeA(name.c_str(), FILE_FLAG_OVERLAPPED | PIPE_ACCESS_DUPLEX,
                                     PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
                                     static_cast<DWORD>(c.buffer), static_cast<DWORD>(c.buffer),
                                     NMPWAIT_WAIT_FOREVER, nullptr);
    if (server == INVALID_HANDLE_VALUE) {
        std::cout << c.name << ": CreateNamedPipeA failed " << GetLastError() << std::endl;
        return 1;
    }
    reader.stream.assign(server);

    std::thread writer;
    if (c.connect) {
        HANDLE client = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (client == INVALID_HANDLE_VALUE) {
            std::cout << c.name << ": CreateFileA failed " << GetLastError() << std::endl;
            return 1;
        }
        if (c.writeFirst)
            writer = std::thread(writeMessages, client, c.messages);
        reader.start();
        if (!c.writeFirst)
            writer = std::thread(writeMessages, client, c.messages);
    } else {
        reader.start();
    }

    io.run();
    if (writer.joinable())
        writer.join();

    bool bytesIntact = intact(c, reader.received);
    std::cout << c.name << ':' << reader.completions << (bytesIntact ? "" : " bytes-differ") << std::endl;
    return bytesIntact ? 0 : 1;
}

}  // namespace

int main()
{
    int failures = 0;
    int index = 0;
    for (const Case& c : cases)
        failures += runCase(c, index++);
    return failures == 0 ? 0 : 1;
}
