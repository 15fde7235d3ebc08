// Records on the wire: received and handed out in the reader's read mode,
// and sent one message at a time.
#include "wire.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "kernel_error.hpp"
#include "own_code.hpp"
#include "socket.hpp"

namespace winpipe::detail {
DWORD recordFaultCode(RecordFault fault)
{
    return errnoErrorBit | recordFaultKind << 24 | static_cast<DWORD>(fault);
}

std::string recordFaultMessage(DWORD code)
{
    const char* what = "a record";
    switch (static_cast<RecordFault>(code & 0xFF)) {
    case RecordFault::badMarker: what = "a record of no kind this layer sends"; break;
    case RecordFault::wrongLength: what = "a record of a length this layer never sends"; break;
    case RecordFault::outOfOrder: what = "a record out of its message's order"; break;
    }
    return std::string("The other end of the pipe sent ") + what +
           ": it is not a pipe end of this layer, or it is broken; the record was dropped";
}

// ---- Receiving

DWORD Receiver::receive(int fd, unsigned char* data, std::size_t size, std::size_t& placed)
{
    // A buffer that takes a whole record needs no area: two parts, the
    // record's kind and the buffer; else the area takes the rest.
    size = std::min(size, recordData);
    parts_[1] = {data, size};
    received_.msg_iovlen = 2;
    if (size < recordData) {
        unsigned char* area = area_.get();
        if (!area)
            return win32FromErrno(errno);
        parts_[2] = {area, recordData - size};
        received_.msg_iovlen = 3;
    }
    ssize_t length = ::recvmsg(fd, &received_, MSG_DONTWAIT);
    if (length <= 0) {
        if (DWORD error = notReceived(fd, length))
            return error;
    }
    return accept(kind_, static_cast<std::size_t>(length) - 1, received_.msg_flags & MSG_TRUNC, size, placed);
}

DWORD Receiver::notReceived(int fd, ssize_t& length)
{
    for (; length < 0; length = ::recvmsg(fd, &received_, MSG_DONTWAIT)) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return ERROR_IO_PENDING;
        if (errno == ECONNRESET)
            reset_ = true;  // told once: the records that wait are still read
        else if (errno != EINTR)
            return win32FromErrno(errno, Direction::reading);
    }
    // No record, not even its kind: the other end is gone, unless it sent
    // an empty record, which this layer never does.
    if (length == 0)
        return peerClosed(fd) ? ERROR_BROKEN_PIPE : recordFaultCode(RecordFault::wrongLength);
    return ERROR_SUCCESS;
}

DWORD Receiver::acceptOther(unsigned char kind, std::size_t got, bool truncated, std::size_t size, std::size_t& placed)
{
    if (kind == disconnectRecord && got == 0) {
        disconnectTaken_ = true;
        continues_ = false;
        next_ = end_ = 0;
        return ERROR_PIPE_NOT_CONNECTED;
    }
    bool inMessage = continues_;
    RecordFault fault{};
    bool faulty = true;
    if (truncated)
        fault = RecordFault::wrongLength;
    else if (kind != wholeMessage && kind != firstRecord && kind != middleRecord && kind != lastRecord)
        fault = RecordFault::badMarker;
    else if ((kind == wholeMessage || kind == firstRecord) == inMessage)
        fault = RecordFault::outOfOrder;
    else if ((kind == firstRecord || kind == middleRecord) && got != recordData)
        fault = RecordFault::wrongLength;
    else
        faulty = false;
    if (faulty) {
        // The message it was part of is lost with it.
        continues_ = false;
        next_ = end_ = 0;
        return recordFaultCode(fault);
    }
    continues_ = kind == firstRecord || kind == middleRecord;
    return hand(got, size, placed);
}

DWORD Receiver::hand(std::size_t got, std::size_t size, std::size_t& placed)
{
    placed = std::min(got, size);
    next_ = 0;
    end_ = got - placed;
    return ERROR_SUCCESS;
}

DWORD Receiver::peek(int fd, unsigned char* data, std::size_t size, bool messageType, Peeked& result)
{
    // What waits, in order: the rest of the current record, then each
    // record in the socket, up to a disconnect, looked at without being
    // taken (the socket's peek offset walks the queue). Of a message-type
    // pipe, the copy is of the first message only, the one a read would
    // take.
    result = Peeked();
    std::size_t message = 0;
    bool inFirst = true;
    auto add = [&](const unsigned char* bytes, std::size_t count, bool endsMessage) {
        result.available += count;
        if (messageType && !inFirst)
            return;
        message += count;
        std::size_t n = std::min(count, size - result.copied);
        if (n != 0 && data)
            std::memcpy(data + result.copied, bytes, n);
        result.copied += n;
        inFirst = !endsMessage;
    };
    if (next_ < end_ || continues_)
        add(area_.get() + next_, end_ - next_, !continues_);

    bool gone = false;
    bool disconnected = false;
    std::vector<unsigned char> record(recordData + 1);
    int offset = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_PEEK_OFF, &offset, sizeof offset);
    for (;;) {
        ssize_t length =
            retryInterrupted([&] { return ::recv(fd, record.data(), record.size(), MSG_PEEK | MSG_DONTWAIT); });
        if (length < 0 && errno == ECONNRESET) {
            reset_ = true;
            continue;
        }
        if (length < 0) {
            gone = errno != EAGAIN && errno != EWOULDBLOCK;
            break;
        }
        // The other end gone, or an empty record, which a read reports.
        if (length == 0) {
            gone = peerClosed(fd);
            break;
        }
        unsigned char kind = record[0];
        if (kind == disconnectRecord) {
            disconnected = true;
            break;
        }
        add(record.data() + 1, static_cast<std::size_t>(length) - 1, kind == wholeMessage || kind == lastRecord);
    }
    offset = -1;
    ::setsockopt(fd, SOL_SOCKET, SO_PEEK_OFF, &offset, sizeof offset);

    result.leftOfMessage = messageType ? message - result.copied : 0;
    result.disconnected = disconnected;
    if (result.available == 0 && (disconnected || gone))
        return disconnected ? ERROR_PIPE_NOT_CONNECTED : ERROR_BROKEN_PIPE;
    return ERROR_SUCCESS;
}

DWORD Receiver::read(int fd, unsigned char* data, std::size_t size, std::size_t& bytes, bool messageMode)
{
    // The usual read: in message mode, between messages, of one record that
    // holds a whole message, its rest kept in the area where the buffer is
    // shorter.
    if (messageMode && next_ == end_ && !continues_) {
        std::size_t placed = 0;
        DWORD error = receive(fd, data + bytes, size - bytes, placed);
        if (error != ERROR_SUCCESS)
            return error;
        bool rest = next_ < end_;
        bool goesOn = continues_;
        bytes += placed;
        if (!goesOn)
            return rest ? ERROR_MORE_DATA : ERROR_SUCCESS;
        // The first record of a longer message: the read goes on below.
    }
    return readOn(fd, data, size, bytes, messageMode);
}

DWORD Receiver::readOn(int fd, unsigned char* data, std::size_t size, std::size_t& bytes, bool messageMode)
{
    // In message mode a read ends with its message, or with a full buffer;
    // inside a message it goes on into the message's next record. In byte
    // mode it goes on into the messages that wait behind the current one,
    // until its buffer is full or none waits, as the platform's read ends
    // when the write it takes from ends; an empty message adds nothing to
    // it, but is read.
    bool inMessage = next_ < end_ || continues_;
    bool took = false;
    for (;;) {
        if (next_ < end_) {
            std::size_t n = std::min(size - bytes, end_ - next_);
            if (n != 0)  // data may be null for a read of no bytes
                std::memcpy(data + bytes, area_.get() + next_, n);
            next_ += n;
            bytes += n;
            took = true;
            if (next_ < end_)
                return messageMode ? ERROR_MORE_DATA : ERROR_SUCCESS;
        }
        if (messageMode && inMessage) {
            if (!continues_)
                return ERROR_SUCCESS;
            if (bytes == size)
                return ERROR_MORE_DATA;
        } else if (!messageMode && bytes == size && took) {
            return ERROR_SUCCESS;
        }
        std::size_t placed = 0;
        DWORD error = receive(fd, data + bytes, size - bytes, placed);
        // A read in byte mode that has taken something ends with what has
        // come, but not inside a message, whose writer has not finished.
        if (error == ERROR_IO_PENDING && continues_)
            return error;
        if (error != ERROR_SUCCESS)
            return !messageMode && took ? ERROR_SUCCESS : error;
        bytes += placed;
        inMessage = took = true;
    }
}

// ---- Sending

Sender::Sender() : parts_{{&kind_, 1}, {}}
{
    record_.msg_iov = parts_;
    record_.msg_iovlen = 2;  // the data's part may be empty
}

DWORD Sender::sendFailed(int fd)
{
    if (errno == EINTR && retryInterrupted([&] { return ::sendmsg(fd, &record_, sendFlags); }) >= 0)
        return ERROR_SUCCESS;
    return errno == EAGAIN ? ERROR_IO_PENDING : win32FromErrno(errno, Direction::writing);
}

DWORD Sender::send(int fd, const unsigned char* data, std::size_t size, Sending& sending, bool wait)
{
    // Most messages go as one record, with the turn free, into a socket that
    // has room: sent at once, with no loop.
    if (!sending.begun && size <= recordData && turn_.take(false)) {
        DWORD error = cutShort_ ? ERROR_IO_PENDING : sendRecord(fd, wholeMessage, data, size);
        if (error != ERROR_IO_PENDING) {
            sending.sent = error == ERROR_SUCCESS ? size : 0;
            turn_.give();
            return error;
        }
        sending.begun = true;  // the loop below goes on with the turn
    }
    if (!sending.begun) {
        if (!turn_.take(wait))
            return ERROR_IO_PENDING;
        sending.begun = true;
    }
    DWORD error = ERROR_SUCCESS;
    for (;;) {
        if (cutShort_) {
            error = sendRecord(fd, lastRecord, nullptr, 0);
            if (error == ERROR_SUCCESS)
                cutShort_ = false;
        } else {
            std::size_t left = size - sending.sent;
            std::size_t n = std::min(left, recordData);
            RecordKind kind = size <= recordData  ? wholeMessage
                              : sending.sent == 0 ? firstRecord
                              : left > recordData ? middleRecord
                                                  : lastRecord;
            error = sendRecord(fd, kind, data + sending.sent, n);
            if (error == ERROR_SUCCESS) {
                sending.sent += n;
                if (sending.sent == size)
                    break;
            }
        }
        if (error == ERROR_IO_PENDING && wait) {
            // The other end's queue is full: the message waits for room.
            waitFor(fd, POLLOUT);
            continue;
        }
        if (error != ERROR_SUCCESS)
            break;
    }
    if (error == ERROR_IO_PENDING)
        return error;
    if (error != ERROR_SUCCESS && sending.sent != 0)
        cutShort_ = true;
    sending.begun = false;
    turn_.give();
    return error;
}

DWORD Sender::sendWaiting(int fd, const unsigned char* data, std::size_t size, Held held)
{
    // A socket that had no room a moment ago is waited on until it has
    // some, rather than tried again at once.
    if (held == Held::turnOfFullSocket)
        waitFor(fd, POLLOUT);
    Sending sending;
    sending.begun = held != Held::nothing;
    return send(fd, data, size, sending, true);
}

void Sender::sendDisconnect(int fd)
{
    unsigned char record = disconnectRecord;
    retryInterrupted([&] { return ::send(fd, &record, 1, MSG_NOSIGNAL | MSG_DONTWAIT); });
}

void Sender::giveUp(Sending& sending)
{
    if (!sending.begun)
        return;
    if (sending.sent != 0)
        cutShort_ = true;
    sending.begun = false;
    turn_.give();
}

}  // namespace winpipe::detail
