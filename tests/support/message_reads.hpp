// The model of message-mode reads, and the table of cases that the layer's
// tests and the completion table read, on the layer and on the platform's
// own pipes, and check against the model.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "pipe_support.hpp"

namespace support {

// The model: what reading the server end as the program reads it gives for
// messages of these sizes. Messages come in the order written and are never
// merged. Each comes in pieces of the read's buffer size, every piece but
// the message's last with ERROR_MORE_DATA, the last with success; an empty
// message is one successful read of nothing. The first reads have the
// buffer sizes in firstReads, the others `buffer`; a read into no room
// succeeds with nothing and leaves the message where it is.
std::vector<Piece> modelPieces(const std::vector<std::size_t>& sizes, std::size_t buffer,
                               const std::vector<std::size_t>& firstReads = {});

// When the client end writes its messages.
enum class Writing {
    beforeReading,  // before the first read is armed
    afterArming,    // once the first read waits
    onThread,       // from a thread that starts with the reads, as in the program
};

// What the client end does.
enum class Client {
    none,                // no client ever opens the pipe
    closesAfterWriting,  // closes as soon as its messages are written
    // stays open until its messages are read, so the next read waits, then
    // closes (its case reads into no buffer of no room)
    closesWhenRead,
};

struct ReadCase {
    const char* name;                   // letters, digits and '_'
    std::vector<std::size_t> messages;  // sizes, in the order written
    std::size_t buffer;                 // the size of the reader's buffer
    Writing writing;
    Client client;
    std::vector<std::size_t> firstReads = {};  // buffer sizes of the first reads
    int loopThreads = 1;                       // threads that run the event loop
};

const std::vector<ReadCase>& readCases();
// A case by its name.
std::ostream& operator<<(std::ostream& os, const ReadCase& c);

// A case reads on until its third error other than more-data: the two
// reads after the first error show that it repeats.
constexpr std::size_t errorsRead = 3;

// Every completion the model expects of a case: its messages' pieces, then
// errorsRead times ERROR_PIPE_LISTENING without a client, ERROR_BROKEN_PIPE
// once the client has closed.
std::vector<Piece> expectedCompletions(const ReadCase& c);

// The messages of a case, message number m made by messageBytes(m, size).
std::vector<Bytes> caseMessages(const ReadCase& c);

// The completions, with runs of equal ones written once with their count.
std::string describe(const std::vector<Piece>& completions);
// Where got differs from expected: the first completion that differs and
// both lists; empty when they agree.
std::string difference(const std::vector<Piece>& expected, const std::vector<Piece>& got);

}  // namespace support
