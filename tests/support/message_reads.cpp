/*
 * Works out which completions a message-mode pipe reader must see, supplies a fixed table of read
 * cases, and puts differences between expected and actual completions into words. A case's message
 * sizes, buffer size and first read sizes go through the piece model, and the errors that end the
 * reading are appended to its result. The same case also yields the bytes to write, so sizes and
 * contents come from one description. Apart from the table, built once, no state is kept between
 * calls.
 */
#include "message_reads.hpp"

#include <algorithm>
#include <sstream>

namespace support {

// Read n takes its size from firstReads[n] while there is one, and from buffer after that. With no
// firstReads, a message of 257 and a buffer of 128 gives 128 and 128 with more data, then 1 with
// success. The buffer must not be 0 when there are messages: such reads take nothing, so the inner
// loop would never end.
std::vector<Piece> modelPieces(const std::vector<std::size_t>& sizes, std::size_t buffer,
                               const std::vector<std::size_t>& firstReads)
{
    const boost::system::error_code success;
    std::vector<Piece> pieces;
    std::size_t reads = 0;
    auto room = [&] { return reads < firstReads.size() ? firstReads[reads] : buffer; };
    for (std::size_t size : sizes) {
        std::size_t left = size;
        for (;;) {
            const std::size_t piece = room();
            ++reads;
            // A read of size 0 succeeds but takes nothing from the message, so left stays as it is
            // and the next read meets the same message, even an empty one.
            if (piece == 0) {
                pieces.push_back({success, 0});
            } else if (left > piece) {
                pieces.push_back({moreData(), piece});
                left -= piece;
            } else {
                // A piece that exactly fits ends the message: 256 with a buffer of 128 is one
                // piece with more data and one with success, with no empty completion after them.
                // An empty message lands here at once and gives its single completion of 0 bytes.
                pieces.push_back({success, left});
                break;
            }
        }
    }
    // Zero-size reads still to come after the last message succeed too. The first read with room
    // ends this, as with no message left it meets the error that expectedCompletions appends.
    for (; reads < firstReads.size() && room() == 0; ++reads)
        pieces.push_back({success, 0});
    return pieces;
}

namespace {

// Sizes 1 to 300, in an order that mixes messages of one piece, of a whole
// number of pieces and with a short last piece.
std::vector<std::size_t> variedSizes(std::size_t count)
{
    std::vector<std::size_t> sizes;
    // 37 and 300 share no factor, so 300 messages in a row take every size from 1 to 300 once: 1,
    // 38, 75 and so on, with 297 followed by 34.
    for (std::size_t i = 0; i < count; ++i)
        sizes.push_back(1 + (i * 37) % 300);
    return sizes;
}

}  // namespace

const std::vector<ReadCase>& readCases()
{
    using W = Writing;
    using C = Client;
    static const std::vector<ReadCase> cases = {
        // The program's own message, as the program sends it.
        {"message_257_buffer_128_from_writer_thread", {257}, 128, W::onThread, C::closesWhenRead},
        {"message_257_buffer_128", {257}, 128, W::beforeReading, C::closesWhenRead},
        {"message_256_buffer_128", {256}, 128, W::beforeReading, C::closesWhenRead},
        {"message_128_buffer_128", {128}, 128, W::beforeReading, C::closesWhenRead},
        {"message_1_buffer_128", {1}, 128, W::beforeReading, C::closesWhenRead},
        {"queued_messages_never_merge", {3, 200, 5}, 128, W::beforeReading, C::closesWhenRead},
        {"message_257_after_arming", {257}, 128, W::afterArming, C::closesWhenRead},
        {"queued_messages_after_arming", {3, 200, 5}, 128, W::afterArming, C::closesWhenRead},
        {"messages_from_writer_thread", {1, 129, 128, 300, 2}, 128, W::onThread, C::closesWhenRead},
        {"message_10_buffer_1", {10}, 1, W::beforeReading, C::closesWhenRead},
        {"message_257_buffer_1", {257}, 1, W::beforeReading, C::closesWhenRead},
        {"message_257_buffer_7", {257}, 7, W::beforeReading, C::closesWhenRead},
        {"message_257_buffer_4096", {257}, 4096, W::beforeReading, C::closesWhenRead},
        {"message_4096_buffer_512_from_writer_thread", {4096}, 512, W::onThread, C::closesWhenRead},
        {"largest_message_buffer_4096_from_writer_thread", {65536}, 4096, W::onThread, C::closesWhenRead},
        {"largest_message_buffer_128_from_writer_thread", {65536}, 128, W::onThread, C::closesWhenRead},
        {"empty_message", {0}, 128, W::beforeReading, C::closesWhenRead},
        {"empty_messages_around_another", {0, 5, 0}, 128, W::beforeReading, C::closesWhenRead},
        {"no_client", {}, 128, W::beforeReading, C::none},
        {"client_closed_after_message", {257}, 128, W::beforeReading, C::closesAfterWriting},
        {"client_closed_after_empty_message", {0}, 128, W::beforeReading, C::closesAfterWriting},
        {"client_closed_without_writing", {}, 128, W::beforeReading, C::closesAfterWriting},
        {"client_closes_while_read_waits", {}, 128, W::afterArming, C::closesAfterWriting},
        // 128 bytes in all: every message waits in the pipe before anything
        // is read, and then the client is gone.
        {"messages_with_empty_ones_then_client_gone", {5, 0, 100, 23, 0}, 128, W::beforeReading, C::closesAfterWriting},
        {"zero_size_read_with_message_waiting", {10}, 128, W::beforeReading, C::closesAfterWriting, {0}},
        {"zero_size_read_with_nothing_waiting", {10}, 128, W::afterArming, C::closesAfterWriting, {0}},
        {"zero_size_read_client_gone", {}, 128, W::beforeReading, C::closesAfterWriting, {0}},
        {"messages_300_two_loop_threads", variedSizes(300), 128, W::onThread, C::closesAfterWriting, {}, 2},
    };
    return cases;
}

std::ostream& operator<<(std::ostream& os, const ReadCase& c)
{
    return os << c.name;
}

std::vector<Piece> expectedCompletions(const ReadCase& c)
{
    std::vector<Piece> expected = modelPieces(c.messages, c.buffer, c.firstReads);
    // A pipe that never had a client reports that it is still listening; both ways of closing the
    // client end in a broken pipe.
    const Piece error{completionError(c.client == Client::none ? ERROR_PIPE_LISTENING : ERROR_BROKEN_PIPE), 0};
    // The error is expected errorsRead times over, so a reader compared with this list has to read
    // on after the first error.
    expected.insert(expected.end(), errorsRead, error);
    return expected;
}

std::vector<Bytes> caseMessages(const ReadCase& c)
{
    std::vector<Bytes> messages;
    for (std::size_t m = 0; m < c.messages.size(); ++m)
        messages.push_back(messageBytes(m, c.messages[m]));
    return messages;
}

std::string describe(const std::vector<Piece>& completions)
{
    std::ostringstream text;
    // Equal neighbours are folded into one entry with a count: 257 bytes read through a buffer of
    // 1 show as one entry x256 and the final success.
    for (std::size_t i = 0; i < completions.size();) {
        std::size_t run = 1;
        while (i + run < completions.size() && completions[i + run] == completions[i])
            ++run;
        text << ' ' << describe(completions[i]);
        if (run > 1)
            text << " x" << run;
        i += run;
    }
    return text.str();
}

std::string difference(const std::vector<Piece>& expected, const std::vector<Piece>& got)
{
    if (got == expected)
        return "";
    // Stops at the end of the shorter list, so either iterator may be at its end and is checked
    // before it is read. If one list is the start of the other, the missing side shows as none.
    auto [wanted, came] = std::mismatch(expected.begin(), expected.end(), got.begin(), got.end());
    std::ostringstream text;
    text << "completion " << (wanted - expected.begin()) << " differs: expected "
         << (wanted == expected.end() ? std::string("none") : describe(*wanted)) << ", got "
         << (came == got.end() ? std::string("none") : describe(*came))
         << "\n  expected completions:" << describe(expected) << "\n  got completions:     " << describe(got);
    return text.str();
}

}  // namespace support
