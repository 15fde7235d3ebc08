// Random cases of reading a message-mode pipe's server end through the Linux
// layer, read the way the program reads it: async_read into a fixed buffer
// with transfer_at_least(1), re-armed from the completion handler. A small
// model of message-mode reads gives the completions each case must produce,
// and every message is put back together from its pieces and compared byte
// for byte with what the client end wrote.
//
// The model (message_reads.hpp): messages come in the order written and are
// never merged. Each one comes in pieces of the buffer's size, every piece
// but the message's last with ERROR_MORE_DATA, the last with success. An
// empty message comes as one successful completion with no bytes, and the
// reader reads on after it. Once the client end is closed and its messages
// are all read, the read ends with ERROR_BROKEN_PIPE.
//
// Environment:
//   PIPESERV_MODEL_SEED   first case's seed (decimal or 0x hex); case i uses
//                         seed + i, so a failing case reruns on its own with
//                         PIPESERV_MODEL_SEED=<its seed> PIPESERV_MODEL_CASES=1
//   PIPESERV_MODEL_CASES  number of cases
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <gtest/gtest.h>

#include "message_reads.hpp"
#include "pipe_support.hpp"

namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t defaultCases = 1000;
#else
constexpr std::uint64_t defaultCases = 8000;
#endif
constexpr std::uint64_t defaultSeed = 20240601;

constexpr std::size_t maxMessage = 4096;
constexpr std::size_t maxBuffer = 512;
constexpr std::size_t maxMessages = 5;

// A case that has not finished by then is taken as hung.
constexpr std::chrono::seconds caseDeadline(120);
// Failing cases reported before the run stops.
constexpr int maxReportedFailures = 5;

std::uint64_t fromEnvironment(const char* name, std::uint64_t fallback)
{
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0')
        return fallback;
    char* end = nullptr;
    std::uint64_t value = std::strtoull(text, &end, 0);
    if (*end != '\0') {
        ADD_FAILURE() << name << "=" << text << " is not a number";
        return fallback;
    }
    return value;
}

// splitmix64: the same numbers from a seed on every compiler and library.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}

    std::uint64_t next()
    {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    // A number from low to high, both included.
    std::size_t between(std::size_t low, std::size_t high)
    {
        return low + static_cast<std::size_t>(next() % (high - low + 1));
    }

private:
    std::uint64_t state_;
};

enum class Writing { beforeReads, whileReading };

struct Case {
    std::uint64_t seed;
    std::size_t buffer;
    Writing writing;
    std::vector<std::vector<std::uint8_t>> messages;
};

// Sizes around the buffer's size and its multiples, where pieces begin and
// end, come up far more often than uniform picks would give them.
std::size_t pickBufferSize(Random& random)
{
    static const std::size_t edges[] = {1, 2, 3, 127, 128, 129, 255, 256, 257, 511, 512};
    if (random.between(0, 3) == 0)
        return edges[random.between(0, std::size(edges) - 1)];
    return random.between(1, maxBuffer);
}

std::size_t pickMessageSize(Random& random, std::size_t buffer)
{
    switch (random.between(0, 7)) {
    case 0: return 0;
    case 1: return random.between(0, 1) ? 1 : maxMessage;
    case 2:
    case 3: {
        std::size_t multiple = buffer * random.between(1, maxMessage / buffer);
        std::size_t size = multiple - 1 + random.between(0, 2);
        return std::min(size, maxMessage);
    }
    case 4: return random.between(0, std::min(buffer, maxMessage));
    default: return random.between(0, maxMessage);
    }
}

Case makeCase(std::uint64_t seed)
{
    Random random(seed);
    Case c;
    c.seed = seed;
    c.buffer = pickBufferSize(random);
    c.writing = random.between(0, 1) ? Writing::whileReading : Writing::beforeReads;
    c.messages.resize(random.between(1, maxMessages));
    for (auto& message : c.messages) {
        message.resize(pickMessageSize(random, c.buffer));
        for (auto& byte : message)
            byte = static_cast<std::uint8_t>(random.next());
    }
    return c;
}

std::string describe(const Case& c)
{
    std::ostringstream text;
    text << "seed " << c.seed << " (rerun: PIPESERV_MODEL_SEED=" << c.seed << " PIPESERV_MODEL_CASES=1), buffer "
         << c.buffer << ", written "
         << (c.writing == Writing::beforeReads ? "before the first read" : "by a thread while reading")
         << ", message sizes [";
    for (std::size_t m = 0; m < c.messages.size(); ++m)
        text << (m ? ", " : "") << c.messages[m].size();
    text << ']';
    return text.str();
}

using support::Piece;

// The model's completions: the messages' pieces, then the broken pipe of the
// client gone.
std::vector<Piece> expectedCompletions(const Case& c)
{
    std::vector<std::size_t> sizes;
    for (const auto& message : c.messages)
        sizes.push_back(message.size());
    std::vector<Piece> expected = support::modelPieces(sizes, c.buffer);
    expected.push_back({support::completionError(ERROR_BROKEN_PIPE), 0});
    return expected;
}

// What went wrong on the client end, empty when all went well.
std::string writeMessages(HANDLE client, const Case& c)
{
    std::ostringstream failures;
    for (std::size_t m = 0; m < c.messages.size(); ++m)
        if (DWORD error = support::writeMessage(client, c.messages[m]))
            failures << " writing message " << m << " failed: " << support::win32Error(error).message() << " (error "
                     << error << ");";
    if (!CloseHandle(client))
        failures << " CloseHandle of the client end failed with " << GetLastError() << ';';
    return failures.str();
}

// Where the messages read differ from those written, empty when they agree.
std::string compareMessages(const Case& c, const std::vector<std::vector<std::uint8_t>>& read)
{
    std::ostringstream text;
    if (read.size() != c.messages.size())
        text << " " << read.size() << " messages read, " << c.messages.size() << " written;";
    for (std::size_t m = 0; m < std::min(read.size(), c.messages.size()); ++m) {
        const auto& sent = c.messages[m];
        const auto& got = read[m];
        auto [at, ignored] = std::mismatch(sent.begin(), sent.end(), got.begin(), got.end());
        if (got.size() != sent.size() || at != sent.end()) {
            text << " message " << m << ": " << got.size() << " bytes read, " << sent.size() << " written";
            if (at != sent.end() && static_cast<std::size_t>(at - sent.begin()) < got.size()) {
                std::size_t offset = static_cast<std::size_t>(at - sent.begin());
                text << ", first difference at byte " << offset << " (written " << int(sent[offset]) << ", read "
                     << int(got[offset]) << ')';
            }
            text << ';';
        }
    }
    return text.str();
}

enum class Outcome { passed, failed, hung };

Outcome runCase(const Case& c)
{
    const std::string name = support::uniqueName("model");
    const std::vector<Piece> expected = expectedCompletions(c);

    // The pipe's buffers as large as the reader's, as in the program. A
    // write longer than them is done only once the reader takes it, as on
    // the platform: messages written before the reads, by the thread that
    // reads, have a pipe whose buffers hold them.
    boost::asio::io_context io;
    support::Reader reader(io, c.buffer);
    HANDLE client = INVALID_HANDLE_VALUE;
    const std::size_t pipeBuffer = c.writing == Writing::beforeReads ? std::size_t{1} << 24 : c.buffer;
    try {
        support::serve(reader.stream, name, pipeBuffer);
        client = support::openClientOrThrow(name);
    } catch (const support::PipeFailure& e) {
        ADD_FAILURE() << describe(c) << ": " << e.what();
        return Outcome::failed;
    }
    // Reads on after every piece of a message, and stops at the first
    // error. One completion more than the model expects is enough to show a
    // difference; reading on could go on for ever.
    reader.readOn = [](const Piece& piece) { return !piece.error || piece.error == support::moreData(); };
    const std::size_t reads = expected.size() + 1;

    std::string writeFailures;
    std::thread writer;
    if (c.writing == Writing::beforeReads) {
        writeFailures = writeMessages(client, c);
        reader.start(reads);
    } else {
        reader.start(reads);
        writer = std::thread([&] { writeFailures = writeMessages(client, c); });
    }

    io.run_for(caseDeadline);
    bool hung = !io.stopped();
    if (hung) {
        // Closing the server end lets a writer stuck on a full pipe return.
        boost::system::error_code ignored;
        reader.stream.close(ignored);
    }
    if (writer.joinable())
        writer.join();

    const std::vector<Piece> got = reader.pieces();
    std::ostringstream failure;
    if (hung)
        failure << " the reads had not ended after " << caseDeadline.count() << " s, with " << got.size()
                << " completions;";
    if (!writeFailures.empty())
        failure << writeFailures;
    if (got != expected) {
        failure << ' ' << support::difference(expected, got) << '\n';
    } else {
        failure << compareMessages(c, reader.messages());
    }

    if (failure.str().empty())
        return Outcome::passed;
    ADD_FAILURE() << describe(c) << ":" << failure.str();
    return hung ? Outcome::hung : Outcome::failed;
}

TEST(MessageReadModel, RandomCasesReadAsTheModelSays)
{
    const std::uint64_t seed = fromEnvironment("PIPESERV_MODEL_SEED", defaultSeed);
    const std::uint64_t cases = fromEnvironment("PIPESERV_MODEL_CASES", defaultCases);
    std::cout << "cases " << seed << " to " << seed + cases - 1 << " (PIPESERV_MODEL_SEED=" << seed
              << " PIPESERV_MODEL_CASES=" << cases << ")" << std::endl;

    int failures = 0;
    for (std::uint64_t i = 0; i < cases; ++i) {
        Outcome outcome = runCase(makeCase(seed + i));
        if (outcome == Outcome::hung) {
            ADD_FAILURE() << "stopping after a hung case";
            break;
        }
        if (outcome == Outcome::failed && ++failures == maxReportedFailures) {
            ADD_FAILURE() << "stopping after " << failures << " failing cases";
            break;
        }
    }
}

}  // namespace
