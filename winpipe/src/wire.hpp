// Messages on the wire. A pipe end's socket keeps the boundaries of what
// is sent as records; a message goes as one record of up to recordData
// bytes, or, when it is longer, as a first record, middle ones and a last,
// each but the last full, sent without another message between them. Every
// record starts with a byte that says which it is, so that an empty message
// is never mistaken for the other end closing, and so that a record this
// layer never sends is found out, never read as data.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <winpipe/detail/pipe_io.hpp>
#include <winpipe/win32.hpp>

#include "receive_area.hpp"
#include "turn.hpp"

namespace winpipe::detail {

// The most bytes of a message that one record carries.
constexpr std::size_t recordData = 65536;

// The first byte of a record.
enum RecordKind : unsigned char {
    wholeMessage = 'M',      // a message of up to recordData bytes
    firstRecord = 'F',       // the first recordData bytes of a longer one
    middleRecord = 'C',      // recordData bytes more
    lastRecord = 'L',        // the rest, up to recordData bytes; none when the writer gave up on it
    disconnectRecord = 'D',  // no data: the server end disconnected the pipe (DisconnectNamedPipe)
};

// What is wrong with a record that this layer would not have sent.
enum class RecordFault : DWORD { badMarker = 1, wrongLength = 2, outOfOrder = 3 };
DWORD recordFaultCode(RecordFault fault);
std::string recordFaultMessage(DWORD code);

// What PeekNamedPipe finds waiting: the bytes it copied, all the bytes
// that wait, and those of the current message that it did not copy.
struct Peeked {
    std::size_t copied = 0;
    std::size_t available = 0;
    std::size_t leftOfMessage = 0;
    bool disconnected = false;  // the server end's disconnect waits behind it
};

// The receiving side of a pipe end: the rest of the record being handed
// out, which did not fit the read that received it, and whether the
// message goes on in further records.
class Receiver {
public:
    Receiver() : area_(recordData)
    {
        parts_[0] = {&kind_, 1};
        received_.msg_iov = parts_;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // One read of a connected socket into data, without waiting, in message
    // or byte read mode. `bytes`, the count read into data so far, is kept
    // by the caller: a read in message mode whose message goes on in a
    // record that has not come yet returns ERROR_IO_PENDING with what it
    // has, and is made again to go on. Otherwise: ERROR_SUCCESS,
    // ERROR_MORE_DATA with a piece of a message that goes on (message
    // mode), ERROR_IO_PENDING when nothing has come, or another Win32 error:
    // the other end gone (ERROR_BROKEN_PIPE) or disconnected
    // (ERROR_PIPE_NOT_CONNECTED), or a record this layer never sends
    // (recordFaultCode).
    DWORD read(int fd, unsigned char* data, std::size_t size, std::size_t& bytes, bool messageMode);

    // A fresh read, of `bytes` 0, that the rest of the current record
    // completes with no receive, as read would: in message mode, the rest
    // fills the buffer or ends its message; in byte mode, it fills the
    // buffer. Otherwise false, having taken nothing.
    bool readKept(unsigned char* data, std::size_t size, std::size_t& bytes, bool messageMode, DWORD& error)
    {
        std::size_t kept = end_ - next_;
        if (kept == 0 || (kept < size && (!messageMode || continues_)))
            return false;
        bytes = kept < size ? kept : size;
        std::memcpy(data, area_.get() + next_, bytes);
        next_ += bytes;
        error = messageMode && (next_ < end_ || continues_) ? ERROR_MORE_DATA : ERROR_SUCCESS;
        return true;
    }

    // PeekNamedPipe: copies what waits into data, without reading it, as
    // far as size goes: of a pipe of message type the current message
    // only, of a byte-type one across messages. ERROR_SUCCESS, also when
    // nothing waits; ERROR_BROKEN_PIPE or ERROR_PIPE_NOT_CONNECTED when
    // nothing waits and the other end is gone or disconnected.
    DWORD peek(int fd, unsigned char* data, std::size_t size, bool messageType, Peeked& result);

    // Whether the rest of the current record waits in the area.
    bool kept() const { return next_ < end_; }

    // Whether a read has taken the server end's disconnect: a read in byte
    // mode goes on to it behind the bytes it gives.
    bool disconnectTaken() const { return disconnectTaken_; }
    // Whether the connection was reset: the other end closed with some of
    // what this end sent unread (sentTaken, socket.hpp). A read or peek that
    // meets the reset goes on to the records that wait.
    bool& connectionReset() { return reset_; }

private:
    // Any read but the usual one, and the usual one once its message goes
    // on in the next record: out of line, so that the usual read stays
    // short where it is inlined.
    [[gnu::noinline]] DWORD readOn(int fd, unsigned char* data, std::size_t size, std::size_t& bytes, bool messageMode);
    // Receives one record, its data into data as far as size goes and the
    // rest into the area.
    DWORD receive(int fd, unsigned char* data, std::size_t size, std::size_t& placed);
    // A receive that got no record (length, recvmsg's result, not above
    // 0): retried where the call was interrupted or met the connection's
    // reset; ERROR_SUCCESS with the record of a retry in length, or the
    // error of why none came.
    [[gnu::cold, gnu::noinline]] DWORD notReceived(int fd, ssize_t& length);
    // Checks a record's kind and length, and hands its data out.
    DWORD accept(unsigned char kind, std::size_t got, bool truncated, std::size_t size, std::size_t& placed)
    {
        // The usual record, a whole message between messages, needs no
        // check more.
        if (kind == wholeMessage && !continues_ && !truncated)
            return hand(got, size, placed);
        return acceptOther(kind, got, truncated, size, placed);
    }
    // Any record but the usual one: a disconnect, a record of a longer
    // message, or one this layer never sends.
    [[gnu::cold, gnu::noinline]] DWORD acceptOther(unsigned char kind, std::size_t got, bool truncated,
                                                   std::size_t size, std::size_t& placed);
    // Hands out an accepted record of got bytes: as far as size goes placed
    // in the read's buffer, the rest kept in the area.
    DWORD hand(std::size_t got, std::size_t size, std::size_t& placed);

    ReceiveArea area_;
    // The header that every receive fills in, made once, as the sender's:
    // the record's kind into a byte of its own, its data into the read's
    // buffer and, where that is shorter than a record, the area.
    unsigned char kind_ = 0;
    iovec parts_[3];
    msghdr received_{};
    std::size_t next_ = 0;  // the rest of the current record: area_[next_, end_)
    std::size_t end_ = 0;
    bool continues_ = false;  // the current message goes on in another record
    bool disconnectTaken_ = false;
    bool reset_ = false;
};

// The sending side of a pipe end: whose turn it is to send, so that the
// records of one message are never mixed with those of another.
class Sender {
public:
    Sender();
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // Sends the message from where `sending` has come to. With wait, until
    // it is all sent; without, ERROR_IO_PENDING when the socket has no room
    // (or another writer's message is being sent), to go on later.
    // ERROR_SUCCESS once it is all sent, or the Win32 error of the send or
    // of the reader gone.
    DWORD send(int fd, const unsigned char* data, std::size_t size, Sending& sending, bool wait);

    // The usual message, of up to recordData bytes, sent whole with wait,
    // as send sends it: at once when the turn is free, no message cut
    // short needs ending first and the socket has room, as most are;
    // otherwise by send, waiting, with the turn kept if it was taken.
    DWORD sendWhole(int fd, const unsigned char* data, std::size_t size)
    {
        if (!turn_.take(false))
            return sendWaiting(fd, data, size, Held::nothing);
        if (cutShort_)
            return sendWaiting(fd, data, size, Held::turn);
        DWORD error = sendRecord(fd, wholeMessage, data, size);
        if (error == ERROR_IO_PENDING)
            return sendWaiting(fd, data, size, Held::turnOfFullSocket);
        turn_.give();
        return error;
    }

    // A writer that stops before its message is all sent gives the turn
    // up; the next message first ends the one cut short.
    void giveUp(Sending& sending);

    // Tells the other end that this end disconnects, if the socket has
    // room for it: otherwise the other end sees the pipe closed.
    void sendDisconnect(int fd);

private:
    static constexpr int sendFlags = MSG_NOSIGNAL | MSG_DONTWAIT;

    // What sendWhole holds as it cannot send at once: not the turn, the
    // turn, or the turn of a socket that had no room a moment ago.
    enum class Held { nothing, turn, turnOfFullSocket };
    // What sendWhole cannot send at once, sent by send.
    [[gnu::noinline]] DWORD sendWaiting(int fd, const unsigned char* data, std::size_t size, Held held);

    // Sends one record, with the turn held.
    DWORD sendRecord(int fd, RecordKind kind, const unsigned char* data, std::size_t size)
    {
        kind_ = kind;
        parts_[1].iov_base = const_cast<unsigned char*>(data);
        parts_[1].iov_len = size;
        // A record goes whole or not at all.
        return ::sendmsg(fd, &record_, sendFlags) >= 0 ? ERROR_SUCCESS : sendFailed(fd);
    }
    // A record's send that failed: made again while a signal interrupts
    // it; otherwise the error, from errno, ERROR_IO_PENDING when the socket
    // has no room.
    [[gnu::cold]] DWORD sendFailed(int fd);

    Turn turn_;
    bool cutShort_ = false;  // a message was given up after its first record; held with the turn
    // The record being sent, held with the turn, and made once: its kind
    // goes in a byte of its own before the data, so that the message is
    // copied once, by the kernel, straight from the writer's buffer.
    unsigned char kind_ = 0;
    iovec parts_[2];
    msghdr record_{};
};

}  // namespace winpipe::detail
