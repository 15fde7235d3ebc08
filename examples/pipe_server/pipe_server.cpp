// A named-pipe server of many clients, written as such a server is written
// on Windows with Boost.Asio, on one thread:
//
//   pipe_server [PIPE [CLIENTS]]
//
// One instance of the pipe listens at a time. When a client takes it, the
// server starts a session on it and creates the next instance, which listens
// while the sessions are served. A session reads each request, a message
// that may be longer than its 128-byte reads, whole, and answers it with one
// message (example::answerTo); when its client closes, the server
// disconnects the instance, closes it and forgets it.
//
// It serves PIPE (default \\.\pipe\PipeServExample) until it is stopped,
// or, given CLIENTS, until that many clients have come and gone. It prints
// "listening" once the pipe exists, so that a client started after that
// finds it, and after CLIENTS clients "served S of CLIENTS clients, R
// requests, at most M at once": S the clients whose every request was
// answered, R the requests answered, M the most sessions served together.
// A failure ends it with one line on standard error, the step, the pipe and
// the platform's message and code, and status 1.
#include "pipe_example.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

extern const char example::programName[] = "pipe_server";

namespace {

using boost::system::error_code;
using example::fail;

// How every instance is created: both ways, overlapped for the event loop;
// messages, read as messages; calls that wait; local clients only; as many
// instances as clients come. The first instance also asks to be the
// name's first, so that a name another server serves is refused.
constexpr DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
constexpr DWORD pipeMode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
constexpr DWORD maxInstances = PIPE_UNLIMITED_INSTANCES;
constexpr DWORD bufferSize = example::readSize;
// What WaitNamedPipeA waits with NMPWAIT_USE_DEFAULT_WAIT, in ms; the
// example's client names a time-out of its own.
constexpr DWORD defaultTimeOut = 5000;

class Server;

// One connected instance and its client's requests.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(Server& server, pipes::stream_handle stream) : server_(server), stream_(std::move(stream)) {}

    HANDLE handle() { return stream_.native_handle(); }
    void start() { readPiece(); }

private:
    void readPiece();
    void handleRead(const error_code& error, std::size_t bytes);
    void handleWrite(const error_code& error);
    void end(bool served);

    Server& server_;
    pipes::stream_handle stream_;
    std::array<char, example::readSize> piece_;
    std::string request_;
    std::string answer_;
    unsigned long answered_ = 0;
};

class Server {
public:
    Server(boost::asio::io_context& io, std::string pipe, unsigned long clients)
        : io_(io), pipe_(std::move(pipe)), clients_(clients)
    {
    }

    const std::string& pipe() const { return pipe_; }
    // Creates the next instance and connects it to the next client.
    void listen();
    // A session's end: whether its client's every request was answered,
    // and how many were.
    void ended(bool served, unsigned long answered);
    void printSummary() const;

private:
    void handleConnect(const std::shared_ptr<Session>& session, const error_code& error);

    boost::asio::io_context& io_;
    const std::string pipe_;
    const unsigned long clients_;  // 0: no end
    bool first_ = true;
    unsigned long connected_ = 0;
    unsigned long sessions_ = 0;
    unsigned long mostAtOnce_ = 0;
    unsigned long served_ = 0;
    unsigned long answered_ = 0;
};

void Server::listen()
{
    // Default security: full access for the server's user, the system and
    // administrators, reading for everyone else, which can take an
    // instance but send no request (src/windows_security.hpp builds a DACL
    // for the user alone).
    const DWORD mode = openMode | (first_ ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    HANDLE instance =
        CreateNamedPipeA(pipe_.c_str(), mode, pipeMode, maxInstances, bufferSize, bufferSize, defaultTimeOut, nullptr);
    if (instance == INVALID_HANDLE_VALUE)
        fail(first_ ? "creating the first instance of" : "creating an instance of", pipe_, example::lastError());
    first_ = false;

    // Bound to the event loop before the overlapped call, whose completion
    // the loop then receives.
    pipes::stream_handle stream(io_);
    error_code error;
    stream.assign(instance, error);
    if (error) {
        CloseHandle(instance);
        fail("binding an instance to the event loop for", pipe_, error);
    }
    auto session = std::make_shared<Session>(*this, std::move(stream));

    pipes::overlapped_ptr connect(io_, [this, session](const error_code& error, std::size_t) {
        handleConnect(session, error);
    });
    const BOOL done = ConnectNamedPipe(session->handle(), connect.get());
    const DWORD result = GetLastError();
    if (done || result == ERROR_IO_PENDING) {
        // The loop completes it when a client comes (and when the call
        // succeeded at once, which the platform also posts).
        connect.release();
    } else if (result == ERROR_PIPE_CONNECTED) {
        // A client that came between the create and the connect: connected
        // already, and the platform posts no completion.
        connect.complete(error_code(), 0);
    } else {
        connect.complete(example::win32Error(result), 0);
    }
}

void Server::handleConnect(const std::shared_ptr<Session>& session, const error_code& error)
{
    if (error == example::win32Error(ERROR_NO_DATA)) {
        // The client came and went before the connect: a client that got
        // no answer, and the instance closes with the last reference here.
        if (!DisconnectNamedPipe(session->handle()))
            fail("disconnecting a client from", pipe_, example::lastError());
        ++connected_;
    } else if (error) {
        fail("connecting a client to", pipe_, error);
    } else {
        ++connected_;
        ++sessions_;
        mostAtOnce_ = std::max(mostAtOnce_, sessions_);
        session->start();
    }
    if (clients_ == 0 || connected_ < clients_)
        listen();
}

void Server::ended(bool served, unsigned long answered)
{
    --sessions_;
    if (served)
        ++served_;
    answered_ += answered;
}

void Server::printSummary() const
{
    std::printf("served %lu of %lu clients, %lu requests, at most %lu at once\n", served_, clients_, answered_,
                mostAtOnce_);
}

void Session::readPiece()
{
    stream_.async_read_some(boost::asio::buffer(piece_),
                            [self = shared_from_this()](const error_code& error, std::size_t bytes) {
                                self->handleRead(error, bytes);
                            });
}

void Session::handleRead(const error_code& error, std::size_t bytes)
{
    request_.append(piece_.data(), bytes);
    if (request_.size() > example::maxRequest)
        return end(false);
    if (error == example::win32Error(ERROR_MORE_DATA))
        return readPiece();  // the rest of the message follows
    if (error == boost::asio::error::broken_pipe)
        return end(request_.empty());  // the client closed
    if (error)
        fail("reading a request from", server_.pipe(), error);

    answer_ = example::answerTo(request_);
    request_.clear();
    // One write, so one message: async_write writes at most 64 KiB at a
    // time, and an answer is shorter.
    boost::asio::async_write(stream_, boost::asio::buffer(answer_),
                             [self = shared_from_this()](const error_code& error, std::size_t) {
                                 self->handleWrite(error);
                             });
}

void Session::handleWrite(const error_code& error)
{
    // A client that closed before its answer is a session's end, not the
    // server's.
    if (error == boost::asio::error::broken_pipe || error == example::win32Error(ERROR_NO_DATA))
        return end(false);
    if (error)
        fail("writing an answer to", server_.pipe(), error);
    ++answered_;
    readPiece();
}

void Session::end(bool served)
{
    // Whatever the client left unread is dropped, and the instance goes.
    if (!DisconnectNamedPipe(handle()))
        fail("disconnecting a client from", server_.pipe(), example::lastError());
    error_code error;
    stream_.close(error);
    if (error)
        fail("closing an instance of", server_.pipe(), error);
    server_.ended(served, answered_);
}

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: pipe_server [PIPE [CLIENTS]]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 3)
        usage();
    const std::string pipe = argc > 1 ? argv[1] : example::defaultPipe;
    unsigned long clients = 0;
    if (argc > 2) {
        char* end = nullptr;
        clients = std::strtoul(argv[2], &end, 10);
        if (*argv[2] < '1' || *argv[2] > '9' || *end != '\0')
            usage();
    }

    boost::asio::io_context io;
    Server server(io, pipe, clients);
    server.listen();
    std::printf("listening\n");
    std::fflush(stdout);
    // Until the last client has gone: then no instance listens and no
    // session is left, and the loop runs out of work.
    io.run();
    server.printSummary();
    return 0;
}
