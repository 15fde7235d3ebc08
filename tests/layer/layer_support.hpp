// What the layer's tests share beyond the test support of every program:
// files of their own when run as root, the event loop run without waiting,
// the pieces a read is expected to give, and the checks every read must
// pass.
#pragma once

#include <cstddef>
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

// True when the test runs, as root, with /tmp and /run/user of its own:
// then the user's pipe directory is /tmp/winpipe-0.
extern bool privateFiles;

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
// own; so is every error among the reader's completions.
void expectWin32Error(const boost::system::error_code& error);
void expectWin32Errors(const Reader& reader);

}  // namespace layer
