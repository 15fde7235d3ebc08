// A pipe name's record: what its first instance fixed, which instances
// live, and the numbers of their listening sockets.
#include "name_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kernel_error.hpp"
#include "socket.hpp"

namespace winpipe::detail {
namespace {

// A record that is gone by the time its creation lock is taken (its last
// instance removed it) is opened again: once for each instance that ends
// in between, so a few tries do.
constexpr int openAttempts = 16;

// The locks: one byte for whoever makes or ends an instance, and past it a
// byte for each live instance, far from the record's data.
constexpr off_t creationByte = off_t{1} << 20;

// The record's data, at its start.
struct Header {
    char magic[8];
    std::uint32_t maxInstances;
    std::uint32_t flags;
    std::uint32_t outSize;
    std::uint32_t inSize;
    std::uint32_t defaultTimeOut;
    std::uint32_t highestSlot;  // no live instance holds a higher one
    std::uint64_t nextListen;
};
constexpr char recordMagic[8] = {'w', 'i', 'n', 'p', 'i', 'p', 'e', '1'};

// After it, each slot's listening number (0 while it does not listen).
constexpr off_t slotTable = 64;
static_assert(sizeof(Header) <= slotTable);

constexpr off_t slotEntry(std::uint32_t slot)
{
    return slotTable + static_cast<off_t>(slot) * 8;
}

constexpr std::uint32_t byteTypeFlag = 1;
constexpr std::uint32_t serverReadsFlag = 2;
constexpr std::uint32_t serverWritesFlag = 4;

DWORD lockByte(int fd, short type, off_t at, bool wait)
{
    flock lock{};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = at;
    lock.l_len = 1;
    int rc = retryInterrupted([&] { return ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock); });
    return rc == 0 ? ERROR_SUCCESS : win32FromErrno(errno);
}

// Whether another open file description holds the byte's lock.
bool heldByAnother(int fd, off_t at)
{
    flock probe{};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = at;
    probe.l_len = 1;
    return ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

bool readHeader(int fd, Header& header)
{
    return ::pread(fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
           std::memcmp(header.magic, recordMagic, sizeof recordMagic) == 0;
}

// Writes all of data at an offset: false, with errno, when it cannot (a
// write that falls short is made again, to learn why).
bool writeAt(int fd, const void* data, std::size_t size, off_t at)
{
    const char* bytes = static_cast<const char*>(data);
    while (size != 0) {
        ssize_t n = retryInterrupted([&] { return ::pwrite(fd, bytes, size, at); });
        if (n < 0)
            return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
        at += n;
    }
    return true;
}

bool writeHeader(int fd, const Header& header)
{
    return writeAt(fd, &header, sizeof header, 0);
}

bool writeListening(int fd, std::uint32_t slot, std::uint64_t number)
{
    return writeAt(fd, &number, sizeof number, slotEntry(slot));
}

// The header and a slot's listening number: in one write where the slot
// is the first, which follows the header with only unused bytes between.
// Else the slot first: a header that counts the slot, or tells of a new
// listening number, comes only after the slot names it, so that a client
// or a wait that reads the header finds the instance listening.
bool writeHeaderAndListening(int fd, const Header& header, std::uint32_t slot, std::uint64_t number)
{
    if (slot != 1)
        return writeListening(fd, slot, number) && writeHeader(fd, header);
    unsigned char block[slotEntry(1) + sizeof number] = {};
    std::memcpy(block, &header, sizeof header);
    std::memcpy(block + slotEntry(1), &number, sizeof number);
    return writeAt(fd, block, sizeof block, 0);
}

PipeInfo infoOf(const Header& header)
{
    PipeInfo info;
    info.maxInstances = header.maxInstances;
    info.byteType = header.flags & byteTypeFlag;
    info.serverReads = header.flags & serverReadsFlag;
    info.serverWrites = header.flags & serverWritesFlag;
    info.outSize = header.outSize;
    info.inSize = header.inSize;
    info.defaultTimeOut = header.defaultTimeOut;
    return info;
}

// The live instances' slots, one to highest.
std::uint32_t countLive(int fd, std::uint32_t highest, std::uint32_t& firstFree)
{
    std::uint32_t live = 0;
    firstFree = 0;
    for (std::uint32_t slot = 1; slot <= highest; ++slot) {
        if (heldByAnother(fd, creationByte + slot))
            ++live;
        else if (firstFree == 0)
            firstFree = slot;
    }
    if (firstFree == 0)
        firstFree = highest + 1;
    return live;
}

// Removes the listening sockets that the record names, of instances that
// died: with no live instance, every one it names is. An instance that died
// before its record named its socket left a file that no client is sent
// to, which the instance that takes its number later renames its own over.
void removeDeadSockets(const PipeFiles& files, int fd, std::uint32_t highestSlot)
{
    for (std::uint32_t slot = 1; slot <= highestSlot; ++slot) {
        std::uint64_t number = 0;
        if (::pread(fd, &number, sizeof number, slotEntry(slot)) == sizeof number && number != 0)
            ::unlinkat(files.directory.get(), files.socketName(number).c_str(), 0);
    }
}

}  // namespace

DWORD NameRecord::join(const PipeFiles& files, const PipeInfo& wanted, bool firstOnly, const MakeListener& makeListener,
                       PipeInfo& info)
{
    int dir = files.directory.get();
    for (int attempt = 0; attempt < openAttempts; ++attempt) {
        Fd file(::openat(dir, files.recordName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file)
            return files.stepError(errno);
        if (DWORD error = lockByte(file.get(), F_WRLCK, creationByte, true))
            return error;
        struct stat held, named;
        if (::fstat(file.get(), &held) != 0 ||
            ::fstatat(dir, files.recordName.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(held, named))
            continue;  // removed by the last instance meanwhile
        if ((held.st_mode & 07777) != 0600 && ::fchmod(file.get(), 0600) != 0)
            return files.stepError(errno);

        Header header{};
        std::uint32_t firstFree = 1;
        bool recorded = readHeader(file.get(), header);
        bool first = !recorded || countLive(file.get(), header.highestSlot, firstFree) == 0;
        if (first) {
            if (recorded)
                removeDeadSockets(files, file.get(), header.highestSlot);
            // No client can hold a number of an instance that is gone: they
            // start again, so that a name's first instance listens at N.1.
            header = Header{};
            std::memcpy(header.magic, recordMagic, sizeof recordMagic);
            header.maxInstances = wanted.maxInstances;
            header.flags = (wanted.byteType ? byteTypeFlag : 0) | (wanted.serverReads ? serverReadsFlag : 0) |
                           (wanted.serverWrites ? serverWritesFlag : 0);
            header.outSize = wanted.outSize;
            header.inSize = wanted.inSize;
            header.defaultTimeOut = wanted.defaultTimeOut;
            firstFree = 1;
        } else {
            PipeInfo fixed = infoOf(header);
            std::uint32_t live = firstFree > header.highestSlot ? header.highestSlot
                                                                : countLive(file.get(), header.highestSlot, firstFree);
            std::uint32_t limit = fixed.maxInstances == 0 ? 1 : fixed.maxInstances;
            if (fixed.maxInstances != unlimitedInstances && live >= limit)
                return ERROR_PIPE_BUSY;
            if (firstOnly || fixed.serverReads != wanted.serverReads || fixed.serverWrites != wanted.serverWrites)
                return ERROR_ACCESS_DENIED;
        }
        if (firstFree > header.highestSlot)
            header.highestSlot = firstFree;
        // The instance lives before the record names it: a client or a wait
        // that finds its number finds it live. A step that fails closes the
        // file, and with it gives up both locks.
        if (DWORD error = lockByte(file.get(), F_WRLCK, creationByte + firstFree, false))
            return error;
        info = infoOf(header);
        if (DWORD error = makeListener(header.nextListen + 1, info))
            return error;
        ++header.nextListen;
        if (!writeHeaderAndListening(file.get(), header, firstFree, header.nextListen))
            return files.stepError(errno);
        lockByte(file.get(), F_UNLCK, creationByte, false);
        file_ = std::move(file);
        directory_ = files.directory;
        recordName_ = files.recordName;
        slot_ = firstFree;
        return ERROR_SUCCESS;
    }
    return ERROR_PIPE_BUSY;
}

DWORD NameRecord::startListening(const MakeListener& makeListener)
{
    if (DWORD error = lockByte(file_.get(), F_WRLCK, creationByte, true))
        return error;
    Header header{};
    // A record that no instance of this layer wrote.
    DWORD error = readHeader(file_.get(), header) ? ERROR_SUCCESS : ERROR_INVALID_DATA;
    if (error == ERROR_SUCCESS)
        error = makeListener(header.nextListen + 1, infoOf(header));
    if (error == ERROR_SUCCESS) {
        ++header.nextListen;
        if (!writeHeaderAndListening(file_.get(), header, slot_, header.nextListen))
            error = win32FromErrno(errno);
    }
    lockByte(file_.get(), F_UNLCK, creationByte, false);
    return error;
}

void NameRecord::stopListening()
{
    if (slot_ != 0)
        writeListening(file_.get(), slot_, 0);
}

void NameRecord::leave()
{
    if (slot_ == 0)
        return;
    // The creation lock first, so that no instance joins while the last
    // one removes the record.
    lockByte(file_.get(), F_WRLCK, creationByte, true);
    writeListening(file_.get(), slot_, 0);
    lockByte(file_.get(), F_UNLCK, creationByte + slot_, false);
    Header header{};
    std::uint32_t firstFree;
    if (!readHeader(file_.get(), header) || countLive(file_.get(), header.highestSlot, firstFree) == 0)
        ::unlinkat(directory_.get(), recordName_.c_str(), 0);
    file_.reset();  // and with it the creation lock
    slot_ = 0;
}

bool NameRecord::isServed(const PipeFiles& files)
{
    Fd file = open(files);
    return file && liveInstances(file.get()) != 0;
}

Fd NameRecord::open(const PipeFiles& files)
{
    return Fd(::openat(files.directory.get(), files.recordName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
}

DWORD NameRecord::read(const PipeFiles& files, PipeInfo& info)
{
    Fd file = open(files);
    return file ? read(file.get(), info) : ERROR_FILE_NOT_FOUND;
}

DWORD NameRecord::read(int fd, PipeInfo& info)
{
    Header header{};
    if (!readHeader(fd, header))
        return ERROR_FILE_NOT_FOUND;
    info = infoOf(header);
    return ERROR_SUCCESS;
}

std::vector<std::uint64_t> NameRecord::listening(const PipeFiles& files)
{
    Fd file = open(files);
    return file ? listening(file.get()) : std::vector<std::uint64_t>();
}

std::vector<std::uint64_t> NameRecord::listening(int fd)
{
    std::vector<std::uint64_t> numbers;
    Header header{};
    if (!readHeader(fd, header))
        return numbers;
    // A number written as the reader reads it may come torn: its file is
    // then missing, and the instance passed over.
    for (std::uint32_t slot = 1; slot <= header.highestSlot; ++slot) {
        std::uint64_t number = 0;
        if (::pread(fd, &number, sizeof number, slotEntry(slot)) == sizeof number && number != 0 &&
            heldByAnother(fd, creationByte + slot))
            numbers.push_back(number);
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

std::uint64_t NameRecord::lastListening(int fd)
{
    Header header{};
    return readHeader(fd, header) ? header.nextListen : 0;
}

DWORD NameRecord::liveInstances(int fd)
{
    Header header{};
    std::uint32_t firstFree;
    return fd >= 0 && readHeader(fd, header) ? countLive(fd, header.highestSlot, firstFree) : 0;
}

}  // namespace winpipe::detail
