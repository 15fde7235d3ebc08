// What the layer's tests share beyond the test support of every program:
// files of their own when run as root, the event loop run without waiting,
// the pieces a read is expected to give, and the checks every read must
// pass.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "pipe_support.hpp"

namespace layer {

using support::Bytes;
using support::createServer;
using support::messageBytes;
using support::openClient;
using support::Piece;
using support::Reader;
using support::uniqueName;
using support::writeMessage;

// True when the test runs, as root, with files of its own: then root and
// nobody have homes of the tests' own, and each user's pipe directory is
// the .winpipe in it (pipeDirectory) unless a test makes the user's runtime
// directory, which it may where runtimeDirectories is true.
extern bool privateFiles;
extern bool runtimeDirectories;

constexpr uid_t nobody = 65534;

// The size of the buffers of a pipe whose messages the reading thread
// writes before its reads: as on the platform, a write longer than the
// pipe's buffer is done only once the reader has taken it, so such a pipe's
// buffers hold what is written ahead. The reads still take the program's
// pieces.
constexpr std::size_t aheadBuffer = 1 << 24;
void serveWrittenAhead(winpipe::stream_handle& stream, const std::string& name);

std::filesystem::path homeDirectory(uid_t user);
std::filesystem::path pipeDirectory(uid_t user = 0);

// The files of a pipe whose name after \\.\pipe\ is of lower-case
// letters, digits and '-' only, in the user's pipe directory: the record
// that its instances share, there while one lives, and the socket of its
// instance that began to listen first, while one listens (empty when none
// does).
std::filesystem::path pipeRecord(const std::string& name, uid_t user = 0);
std::filesystem::path listeningSocket(const std::string& name, uid_t user = 0);

// Runs the handlers that are ready without waiting (io.poll()), restarting
// the event loop first if it had run out of work. Afterwards io.stopped()
// tells whether work is left: a read that waits is.
std::size_t runReady(boost::asio::io_context& io);

// A piece of a message that goes on: ERROR_MORE_DATA.
Piece more(std::size_t bytes);
// The last (or only) piece of a message.
Piece last(std::size_t bytes);
// An empty message: success with no bytes, as the platform's stream gives it.
Piece emptyMessage();
// A read that fails with a Win32 error and takes nothing.
Piece failure(DWORD code);

std::vector<Piece> repeat(std::size_t times, const Piece& piece);
std::vector<Piece> join(std::initializer_list<std::vector<Piece>> parts);

// The checks every read of the layer must pass: no handler ran inside the
// call that started its read, each of the first `completed` reads completed
// exactly once, and a further started read (when `pending`) not at all.
void expectOnceAndNeverInline(const Reader& reader, std::size_t completed, bool pending);

// An error the layer gives is in its Win32 category, with a text of its
// own, or one of Asio's names of a Win32 code; so is every error among the
// reader's completions.
void expectWin32Error(const boost::system::error_code& error);
void expectWin32Errors(const Reader& reader);

}  // namespace layer
