// A client of the example server, with blocking calls:
//
//   pipe_client [--hold] [PIPE [ID]]
//
// It opens PIPE (default \\.\pipe\PipeServExample), waiting with
// WaitNamedPipeA while every instance is taken, reads it in message mode,
// and sends its requests one at a time, each answer checked against
// example::answerTo before the next request goes. The requests are bytes
// of every value, of sizes around the 128 bytes that both ends read at a
// time and up to some kilobytes, made from ID (default 0), so that each
// client's requests differ. With --hold, after the first answer it prints
// "holding" and sends the rest only once its standard input ends: so that
// a test can have many clients connected at once.
//
// It prints nothing else. A failure, and an answer that is not the one
// expected, ends it with one line on standard error and status 1.
#include "pipe_example.hpp"

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>

extern const char example::programName[] = "pipe_client";

namespace {

using example::fail;

// How long one wait for a free instance may take, in ms.
constexpr DWORD waitTimeOut = 20000;

// The sizes of a client's requests, in the order sent: a byte; answers
// just short of, filling, and just over one read of the client's
// (answerTo adds 9 bytes); requests just short of, filling and over one
// or two of the server's reads; and longer ones.
constexpr std::size_t requestSizes[] = {1, 100, 118, 119, 120, 127, 128, 129, 255, 256, 257, 1000, 4096, 10000};

// The request of a client at an index: its bytes from a generator seeded
// by both.
std::string requestOf(unsigned long client, std::size_t index)
{
    std::uint32_t state = static_cast<std::uint32_t>(client * 2654435761u + index * 40503u + 1u);
    std::string request(requestSizes[index], '\0');
    for (char& byte : request) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state >> 24);
    }
    return request;
}

// Opens the pipe, waiting while every instance is taken. A wait ends when
// an instance listens, which every waiting client then tries for; one
// that loses waits again. So no round is taken without another client
// having connected in it.
HANDLE openPipe(const std::string& pipe)
{
    for (;;) {
        HANDLE handle = CreateFileA(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (handle != INVALID_HANDLE_VALUE)
            return handle;
        if (GetLastError() != ERROR_PIPE_BUSY)
            fail("opening", pipe, example::lastError());
        if (!WaitNamedPipeA(pipe.c_str(), waitTimeOut))
            fail("waiting for a free instance of", pipe, example::lastError());
    }
}

void send(HANDLE handle, const std::string& pipe, const std::string& request)
{
    DWORD written = 0;
    if (!WriteFile(handle, request.data(), static_cast<DWORD>(request.size()), &written, nullptr))
        fail("writing a request to", pipe, example::lastError());
    if (written != request.size())
        fail("writing a request to", pipe,
             "wrote " + std::to_string(written) + " of " + std::to_string(request.size()) + " bytes");
}

// One message, in as many reads as it takes.
std::string receive(HANDLE handle, const std::string& pipe)
{
    std::string message;
    char piece[example::readSize];
    for (;;) {
        DWORD read = 0;
        const BOOL whole = ReadFile(handle, piece, sizeof piece, &read, nullptr);
        const DWORD error = whole ? ERROR_SUCCESS : GetLastError();
        message.append(piece, read);
        if (whole)
            return message;
        if (error != ERROR_MORE_DATA)
            fail("reading an answer from", pipe, example::win32Error(error));
    }
}

void check(const std::string& pipe, std::size_t index, const std::string& request, const std::string& answer)
{
    const std::string expected = example::answerTo(request);
    if (answer == expected)
        return;
    std::size_t at = 0;
    while (at < answer.size() && at < expected.size() && answer[at] == expected[at])
        ++at;
    fail("checking the answers from", pipe,
         "answer " + std::to_string(index) + " has " + std::to_string(answer.size()) + " bytes, not " +
             std::to_string(expected.size()) + ", and differs from byte " + std::to_string(at) + " on");
}

// Waits until standard input ends.
void hold()
{
    std::printf("holding\n");
    std::fflush(stdout);
    while (std::fgetc(stdin) != EOF) {
    }
}

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: pipe_client [--hold] [PIPE [ID]]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv)
{
    int arg = 1;
    const bool holding = arg < argc && std::strcmp(argv[arg], "--hold") == 0;
    if (holding)
        ++arg;
    if (argc - arg > 2)
        usage();
    const std::string pipe = arg < argc ? argv[arg] : example::defaultPipe;
    unsigned long id = 0;
    if (arg + 1 < argc) {
        char* end = nullptr;
        id = std::strtoul(argv[arg + 1], &end, 10);
        if (*argv[arg + 1] < '0' || *argv[arg + 1] > '9' || *end != '\0')
            usage();
    }

    HANDLE handle = openPipe(pipe);
    // Opened in byte read mode, as every client end is.
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!SetNamedPipeHandleState(handle, &mode, nullptr, nullptr))
        fail("setting message read mode on", pipe, example::lastError());

    for (std::size_t index = 0; index < std::size(requestSizes); ++index) {
        const std::string request = requestOf(id, index);
        send(handle, pipe, request);
        check(pipe, index, request, receive(handle, pipe));
        if (holding && index == 0)
            hold();
    }
    if (!CloseHandle(handle))
        fail("closing", pipe, example::lastError());
    return 0;
}
