// Creating, opening, writing, closing and registering pipe handles: the
// handle or result each call gives and the Win32 error it leaves, for a table
// of situations; pipe names and their letter case; a name's reuse; a wait
// for an instance that a client took at once.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/asio/completion_condition.hpp>
#include <boost/asio/read.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "layer_support.hpp"

namespace layer {
namespace {

// A last-error value no call sets: a failing call must replace it.
constexpr DWORD untouched = 0xC0DE;

// What a call gave: whether it failed, and with which error.
struct Outcome {
    bool failed = false;
    boost::system::error_code error;
};

// Runs a call that gives a handle. A handle that comes back is closed at once, so the call under
// test must not also hand it to a Scope, which would close it a second time.
Outcome handleCall(const std::function<HANDLE()>& call)
{
    // Seeded just before the call, so that a failure that sets no error comes back as 0xC0DE,
    // which PipeCall rejects, and not as an error left by the setup.
    SetLastError(untouched);
    HANDLE handle = call();
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
        return {};
    }
    return {true, winpipe::win32_error(GetLastError())};
}

// The same for calls that return a BOOL; there is no handle to release on success.
Outcome boolCall(const std::function<BOOL()>& call)
{
    SetLastError(untouched);
    if (call())
        return {};
    return {true, winpipe::win32_error(GetLastError())};
}

// Uses the throwing form of assign, so the error comes from the exception and the last error needs
// no seeding. Other exception types pass through and fail the test.
Outcome assignCall(winpipe::stream_handle& stream, HANDLE handle)
{
    try {
        stream.assign(handle);
        return {};
    } catch (const boost::system::system_error& e) {
        return {true, e.code()};
    }
}

// The handles and stream handles of one case, closed at its end.
class Scope {
public:
    // Destroys the stream handles first, which closes the server ends they own, and then closes
    // the plain handles. A case must not close a handle that it gave to keep().
    ~Scope()
    {
        streams.clear();
        for (HANDLE handle : handles)
            CloseHandle(handle);
    }

    // EXPECT and not ASSERT, because ASSERT returns without a value and this function must return
    // a HANDLE: a setup that fails marks the test failed and the case runs on.
    HANDLE keep(HANDLE handle)
    {
        EXPECT_NE(handle, INVALID_HANDLE_VALUE) << "setting up: " << GetLastError();
        handles.push_back(handle);
        return handle;
    }

    // These two are for ends that must stay open until the case is over. A case that closes its
    // end itself calls createServer or openClient directly, which leaves the handle out of the
    // scope's list.
    HANDLE server(const std::string& name) { return keep(createServer(name)); }
    HANDLE client(const std::string& name) { return keep(openClient(name)); }

    // A server end registered with a stream handle, which owns it.
    winpipe::stream_handle& stream(const std::string& name)
    {
        // Held through a pointer, so the reference returned stays valid when the vector grows; it
        // ends when streams is cleared.
        streams.push_back(std::make_unique<winpipe::stream_handle>(io));
        support::serve(*streams.back(), name);
        return *streams.back();
    }

    // Reads once, to the first completion.
    Piece readOnce(winpipe::stream_handle& stream)
    {
        Bytes buffer(128);
        // Stands for "not completed": runReady does not wait, so a read that finds nothing leaves
        // this value, which matches none of the pieces the cases expect.
        Piece piece{winpipe::win32_error(ERROR_IO_PENDING), 0};
        // The condition ends the read at the first bytes. With async_read's default, a one-byte
        // message would leave it waiting for the other 127 bytes of the buffer.
        boost::asio::async_read(stream, boost::asio::buffer(buffer), boost::asio::transfer_at_least(1),
                                [&](const boost::system::error_code& error, std::size_t bytes) {
                                    piece = {error, bytes};
                                });
        runReady(io);
        return piece;
    }

    // Declared before the stream handles, so it is destroyed after them: they refer to it for as
    // long as they live.
    boost::asio::io_context io;
    std::vector<HANDLE> handles;
    std::vector<std::unique_ptr<winpipe::stream_handle>> streams;
};

// One row of the table. When fails is false the error is not looked at; when it is true,
// ERROR_SUCCESS in the error field leaves the exact code open, but PipeCall still asks for a Win32
// error that the call itself set.
struct CallCase {
    const char* name;
    // Sets the situation up in the scope and makes the call that is checked.
    std::function<Outcome(Scope&, const std::string& name)> run;
    bool fails;
    DWORD error;  // ERROR_SUCCESS: any error
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its output in
// place of the struct's raw bytes.
void PrintTo(const CallCase& c, std::ostream* os)
{
    *os << c.name;
}

// Changes the ASCII letters a to z only, whatever the locale; digits, '-', '.' and backslashes
// stay. Given a whole pipe name it changes the prefix too: \\.\pipe\ab-1 becomes \\.\PIPE\AB-1.
std::string upper(std::string text)
{
    for (char& ch : text)
        if (ch >= 'a' && ch <= 'z')
            ch = static_cast<char>(ch - 'a' + 'A');
    return text;
}

// A process that creates the server end of name and ends without closing
// it, as one that is killed: what it leaves behind is no pipe.
void serveAndDie(const std::string& name)
{
    // The child leaves through _exit, which runs no destructors and no exit handlers, so nothing
    // in the process gets to close the server end. Its status tells the parent whether the pipe
    // was created at all.
    pid_t child = ::fork();
    if (child == 0)
        ::_exit(createServer(name) == INVALID_HANDLE_VALUE ? 1 : 0);
    // If waitpid fails for another reason than a signal, status keeps -1, which WIFEXITED does not
    // take for a normal exit, so the check below fails.
    int status = -1;
    // The wait matters beyond the status: only once the child has ended is its pipe one whose
    // server died.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not create " << name;
}

// The name without its \\.\pipe\ prefix.
std::string localName(const std::string& name)
{
    // The prefix is nine characters long, so \\.\pipe\abc gives abc. A name shorter than that
    // makes substr throw std::out_of_range.
    return name.substr(9);
}

// Leaves what an instance that died between binding its first listening
// socket and renaming it onto its file leaves: a socket file bound at
// <name>.1~ in the pipe directory, with the directory there.
void dieWhileBinding(const std::string& name)
{
    // Creating a server end and closing it leaves the pipe directory in place; bind makes the
    // socket file but no directory above it.
    EXPECT_TRUE(CloseHandle(createServer(name)));
    const std::string path = (pipeDirectory() / (localName(name) + ".1~")).string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, to leave room for the terminating zero: copy adds none, and the one that ends
    // the path comes from the zero-initialised address.
    ASSERT_LT(path.size(), sizeof address.sun_path) << path;
    path.copy(address.sun_path, path.size());
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // bind creates the file, and closing the descriptor does not remove it. What stays is a socket
    // file with no socket behind it.
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
        << path << ": " << std::strerror(errno);
    ::close(fd);
}

// In each row the setup stands outside the inner lambda and only the checked call is inside it,
// because handleCall and boolCall seed the last error right before they run that lambda. Rows that
// build an Outcome from an error_code do not use the last error.
const CallCase callCases[] = {
    {"open_name_no_server_holds",
     [](Scope&, const std::string& name) { return handleCall([&] { return openClient(name); }); }, true,
     ERROR_FILE_NOT_FOUND},
    {"create_name_a_server_holds",
     [](Scope& s, const std::string& name) {
         s.server(name);
         return handleCall([&] { return createServer(name); });
     },
     true, ERROR_PIPE_BUSY},
    {"create_name_a_server_holds_in_other_case",
     [](Scope& s, const std::string& name) {
         s.server(name);
         return handleCall([&] { return createServer(upper(name)); });
     },
     true, ERROR_PIPE_BUSY},
    {"open_instance_whose_client_is_not_yet_taken",
     [](Scope& s, const std::string& name) {
         // The server end has not read anything when the second client comes, so the client that
         // opened the pipe must already count as its holder.
         s.server(name);
         s.client(name);
         return handleCall([&] { return openClient(name); });
     },
     true, ERROR_PIPE_BUSY},
    {"open_instance_whose_client_the_server_took",
     [](Scope& s, const std::string& name) {
         auto& stream = s.stream(name);
         HANDLE first = s.client(name);
         EXPECT_EQ(writeMessage(first, messageBytes(0, 1)), ERROR_SUCCESS);
         // The read that returns the client's byte shows that the server end has met its client
         // before the second open is tried.
         EXPECT_EQ(s.readOnce(stream), last(1));
         return handleCall([&] { return openClient(name); });
     },
     true, ERROR_PIPE_BUSY},
    {"open_instance_whose_client_closed",
     [](Scope& s, const std::string& name) {
         auto& stream = s.stream(name);
         EXPECT_TRUE(CloseHandle(openClient(name)));
         // The server end has seen its client go but is still open, and it has not been made to
         // listen again. The name therefore exists, and the open finds it busy, not missing.
         EXPECT_EQ(s.readOnce(stream), failure(ERROR_BROKEN_PIPE));
         return handleCall([&] { return openClient(name); });
     },
     true, ERROR_PIPE_BUSY},
    {"write_to_invalid_handle_value",
     [](Scope&, const std::string&) {
         Bytes message = messageBytes(0, 4);
         return boolCall([&] { return WriteFile(INVALID_HANDLE_VALUE, message.data(), 4, nullptr, nullptr); });
     },
     true, ERROR_INVALID_HANDLE},
    {"write_to_null_handle",
     [](Scope&, const std::string&) {
         Bytes message = messageBytes(0, 4);
         return boolCall([&] { return WriteFile(nullptr, message.data(), 4, nullptr, nullptr); });
     },
     true, ERROR_INVALID_HANDLE},
    {"write_to_handle_never_given_out",
     [](Scope&, const std::string&) {
         Bytes message = messageBytes(0, 4);
         HANDLE never = reinterpret_cast<HANDLE>(std::uintptr_t{0x7FFFFFF0});
         return boolCall([&] { return WriteFile(never, message.data(), 4, nullptr, nullptr); });
     },
     true, ERROR_INVALID_HANDLE},
    {"write_to_closed_client",
     [](Scope& s, const std::string& name) {
         s.stream(name);
         HANDLE client = openClient(name);
         EXPECT_TRUE(CloseHandle(client));
         Bytes message = messageBytes(0, 4);
         // A value that no four-byte write reports, so the check below sees whether the failed
         // WriteFile set the count to zero.
         DWORD written = 1234;
         Outcome outcome = boolCall([&] { return WriteFile(client, message.data(), 4, &written, nullptr); });
         EXPECT_EQ(written, 0u) << "bytes written reported by a failed WriteFile";
         return outcome;
     },
     true, ERROR_INVALID_HANDLE},
    {"write_to_closed_client_whose_slot_a_new_handle_took",
     [](Scope& s, const std::string& name) {
         s.stream(name);
         HANDLE client = openClient(name);
         EXPECT_TRUE(CloseHandle(client));
         // Opened after the close so that it can take over the slot just freed. The write through
         // the old handle must then be refused, and must not reach this new pipe.
         HANDLE next = s.server(name + "-next");
         // The part of a handle that is compared as its slot is the low 32 bits. The check makes
         // sure that the slot really was used again; without that, the case would only repeat the
         // plain closed-client one.
         const std::uintptr_t slotBits = 0xFFFFFFFF;
         EXPECT_EQ(reinterpret_cast<std::uintptr_t>(next) & slotBits,
                   reinterpret_cast<std::uintptr_t>(client) & slotBits)
             << "the new handle took another slot than the closed one's";
         Bytes message = messageBytes(0, 4);
         return boolCall([&] { return WriteFile(client, message.data(), 4, nullptr, nullptr); });
     },
     true, ERROR_INVALID_HANDLE},
    {"set_message_mode_on_byte_type_client",
     [](Scope& s, const std::string& name) {
         // Created directly, because the case needs a byte-type pipe. Such a pipe keeps no message
         // boundaries, so neither of its ends can be switched to reading by message.
         s.keep(CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE, 1, 128, 128, 0,
                                 nullptr));
         HANDLE client = s.client(name);
         DWORD mode = PIPE_READMODE_MESSAGE;
         return boolCall([&] { return SetNamedPipeHandleState(client, &mode, nullptr, nullptr); });
     },
     true, ERROR_INVALID_PARAMETER},
    {"set_message_mode_on_byte_type_server",
     [](Scope& s, const std::string& name) {
         HANDLE server = s.keep(CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE,
                                                 1, 128, 128, 0, nullptr));
         DWORD mode = PIPE_READMODE_MESSAGE;
         return boolCall([&] { return SetNamedPipeHandleState(server, &mode, nullptr, nullptr); });
     },
     true, ERROR_INVALID_PARAMETER},
    {"set_byte_mode_on_byte_type_client",
     [](Scope& s, const std::string& name) {
         // The counterpart of the two cases above: on the same kind of pipe the byte mode is
         // accepted, so their refusal is due to the mode asked for and not to the call.
         s.keep(CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE, 1, 128, 128, 0,
                                 nullptr));
         HANDLE client = s.client(name);
         DWORD mode = PIPE_READMODE_BYTE;
         return boolCall([&] { return SetNamedPipeHandleState(client, &mode, nullptr, nullptr); });
     },
     false, ERROR_SUCCESS},
    {"close_handle_twice",
     [](Scope&, const std::string& name) {
         // Kept out of the scope, since the case closes it itself; the first close must succeed
         // for the second to be the one that is tested.
         HANDLE server = createServer(name);
         EXPECT_TRUE(CloseHandle(server));
         return boolCall([&] { return CloseHandle(server); });
     },
     true, ERROR_INVALID_HANDLE},
    {"assign_invalid_handle_value",
     [](Scope& s, const std::string&) {
         winpipe::stream_handle stream(s.io);
         Outcome outcome = assignCall(stream, INVALID_HANDLE_VALUE);
         EXPECT_FALSE(stream.is_open());
         return outcome;
     },
     // The platform takes it for the process's own handle, which no
     // completion port takes.
     true, ERROR_INVALID_PARAMETER},
    {"assign_closed_handle",
     [](Scope& s, const std::string& name) {
         HANDLE server = createServer(name);
         EXPECT_TRUE(CloseHandle(server));
         winpipe::stream_handle stream(s.io);
         boost::system::error_code ec;
         // The form of assign that reports through an error_code, where assignCall covers the one
         // that throws. The outcome is built from that code.
         stream.assign(server, ec);
         EXPECT_FALSE(stream.is_open());
         return Outcome{static_cast<bool>(ec), ec};
     },
     true, ERROR_INVALID_HANDLE},
    {"assign_handle_another_stream_handle_holds",
     [](Scope& s, const std::string& name) {
         // The first stream handle still owns the server end while the second tries to take it.
         // The second must end up holding nothing, as it is destroyed when the case returns.
         auto& first = s.stream(name);
         winpipe::stream_handle second(s.io);
         Outcome outcome = assignCall(second, first.native_handle());
         EXPECT_FALSE(second.is_open());
         return outcome;
     },
     true, ERROR_SUCCESS},
    {"create_name_outside_pipe_namespace",
     [](Scope&, const std::string& name) {
         // The name begins with the same letters as the real prefix but goes on with an x where
         // the backslash belongs, so a comparison that stops at "pipe" would wrongly accept it.
         return handleCall([&] { return createServer("\\\\.\\pipex\\" + localName(name)); });
     },
     true, ERROR_SUCCESS},
    {"create_name_without_prefix",
     [](Scope&, const std::string& name) { return handleCall([&] { return createServer(localName(name)); }); }, true,
     ERROR_SUCCESS},
    {"create_name_of_device_namespace",
     [](Scope&, const std::string& name) {
         return handleCall([&] { return createServer("\\\\.\\" + localName(name)); });
     },
     true, ERROR_SUCCESS},
    {"open_name_outside_pipe_namespace",
     [](Scope& s, const std::string& name) {
         // A server end holds the proper name, so the open cannot fail merely because no such pipe
         // exists; the same goes for the case without a prefix.
         s.server(name);
         return handleCall([&] { return openClient("\\\\.\\pipex\\" + localName(name)); });
     },
     true, ERROR_SUCCESS},
    {"open_name_without_prefix",
     [](Scope& s, const std::string& name) {
         s.server(name);
         return handleCall([&] { return openClient(localName(name)); });
     },
     true, ERROR_SUCCESS},
    {"open_name_in_other_case",
     [](Scope& s, const std::string& name) {
         s.server(name);
         return handleCall([&] { return openClient(upper(name)); });
     },
     false, ERROR_SUCCESS},
    {"create_name_again_after_close_handle",
     [](Scope&, const std::string& name) {
         EXPECT_TRUE(CloseHandle(createServer(name)));
         return handleCall([&] { return createServer(name); });
     },
     false, ERROR_SUCCESS},
    {"create_name_again_after_stream_handle_closed",
     [](Scope& s, const std::string& name) {
         // The stream handle object stays in the scope after close(), so it is the closing alone
         // that must free the name. The next case frees it by destroying the object.
         s.stream(name).close();
         return handleCall([&] { return createServer(name); });
     },
     false, ERROR_SUCCESS},
    {"create_name_again_after_stream_handle_destroyed",
     [](Scope& s, const std::string& name) {
         s.stream(name);
         s.streams.clear();
         return handleCall([&] { return createServer(name); });
     },
     false, ERROR_SUCCESS},
    {"create_long_name_differing_from_a_served_one_in_its_last_character",
     [](Scope& s, const std::string& name) {
         // Pads to a fixed length: a 40-character name gets '-', 200 times 'x' and 'a', 242
         // characters in all. The name must not be longer than 240, or the unsigned subtraction
         // wraps.
         std::string a = name + '-' + std::string(240 - name.size(), 'x') + 'a';
         // Differs from the first name in the last character alone, so names that were cut short
         // anywhere before it would collide and the create would fail.
         std::string b = a.substr(0, a.size() - 1) + 'b';
         s.server(a);
         return handleCall([&] { return createServer(b); });
     },
     false, ERROR_SUCCESS},
    {"create_name_whose_server_died",
     [](Scope&, const std::string& name) {
         serveAndDie(name);
         return handleCall([&] { return createServer(name); });
     },
     false, ERROR_SUCCESS},
    {"create_name_whose_server_died_while_binding",
     [](Scope&, const std::string& name) {
         dieWhileBinding(name);
         return handleCall([&] { return createServer(name); });
     },
     false, ERROR_SUCCESS},
    {"open_name_whose_server_died",
     [](Scope&, const std::string& name) {
         // The dead process left the name behind, yet the client must be told that there is no
         // pipe, and not that it is busy.
         serveAndDie(name);
         return handleCall([&] { return openClient(name); });
     },
     true, ERROR_FILE_NOT_FOUND},
    {"open_name_after_its_server_closed",
     [](Scope&, const std::string& name) {
         EXPECT_TRUE(CloseHandle(createServer(name)));
         return handleCall([&] { return openClient(name); });
     },
     true, ERROR_FILE_NOT_FOUND},
};

class PipeCall : public ::testing::TestWithParam<CallCase> {};

// Runs one row in a scope of its own. The scope is still alive during the checks, and its ends are
// closed when the test returns, also after a failed expectation.
TEST_P(PipeCall, GivesThePlatformsResult)
{
    const CallCase& c = GetParam();
    Scope scope;
    Outcome outcome = c.run(scope, uniqueName(c.name));
    EXPECT_EQ(outcome.failed, c.fails) << outcome.error.message();
    if (c.fails) {
        // The number alone would not do: 2 is ERROR_FILE_NOT_FOUND as a Win32 code and ENOENT as
        // an errno. The category tells them apart, which matters most for the errors that assign
        // gives.
        EXPECT_EQ(&outcome.error.category(), &winpipe::win32_category()) << outcome.error.category().name();
        EXPECT_NE(outcome.error.value(), static_cast<int>(untouched)) << "the failed call set no error";
        EXPECT_NE(outcome.error.value(), static_cast<int>(ERROR_SUCCESS));
    }
    // Rows that leave the code open stop at the checks above.
    if (c.fails && c.error != ERROR_SUCCESS) {
        EXPECT_EQ(outcome.error, winpipe::win32_error(c.error)) << outcome.error.message();
        expectWin32Error(outcome.error);
    }
}

// GoogleTest builds the test names from the rows' names, which must therefore be unique and made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, PipeCall, ::testing::ValuesIn(callCases),
                         [](const ::testing::TestParamInfo<CallCase>& info) { return std::string(info.param.name); });

// A client that opens the pipe under another letter case reaches the server
// end created under the first: its message is what the server reads.
TEST(PipeName, LetterCaseDoesNotMatter)
{
    // Two functions that turn the one unique name into what each end uses. They are plain function
    // pointers, so the lambdas given for them cannot capture anything.
    struct Spelling {
        const char* label;
        std::string (*server)(std::string);
        std::string (*client)(std::string);
    };
    const Spelling spellings[] = {
        {"lower-upper", [](std::string n) { return n; }, upper},
        {"upper-lower", upper, [](std::string n) { return n; }},
        {"mixed-lower", [](std::string n) { return "\\\\.\\PiPe\\" + upper(localName(n)); },
         [](std::string n) { return n; }},
    };
    for (const Spelling& s : spellings) {
        SCOPED_TRACE(s.label);
        std::string name = uniqueName(s.label);
        boost::asio::io_context io;
        Reader reader(io, 128);
        support::serve(reader.stream, s.server(name));
        HANDLE client = support::openClientOrThrow(s.client(name));
        Bytes message = messageBytes(0, 40);
        ASSERT_EQ(writeMessage(client, message), ERROR_SUCCESS);
        // One read takes the 40 bytes whole, as the buffer holds 128; the second finds nothing and
        // stays waiting, so exactly one piece is expected.
        reader.start(2);
        runReady(io);
        EXPECT_EQ(reader.pieces(), std::vector<Piece>{last(40)});
        EXPECT_EQ(reader.messages(), std::vector<Bytes>{message});
        CloseHandle(client);
    }
}

// A stream handle that fails to take a handle another one holds leaves that
// one reading its pipe as before.
TEST(StreamHandleAssign, FailedSecondAssignLeavesTheFirstReading)
{
    std::string name = uniqueName("second-assign");
    boost::asio::io_context io;
    Reader reader(io, 128);
    // The 200-byte message is written on this same thread before a read is started, so a write
    // that waited for the reader would hang the test.
    serveWrittenAhead(reader.stream, name);
    HANDLE server = reader.stream.native_handle();

    // The second round shows that neither the failed assign of the first nor the destruction of
    // its stream handle changed anything: the same handle must be refused again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        winpipe::stream_handle second(io);
        boost::system::error_code ec;
        second.assign(server, ec);
        EXPECT_TRUE(ec);
        EXPECT_FALSE(second.is_open());
    }  // destroying the second stream handles must not close the pipe

    EXPECT_TRUE(reader.stream.is_open());
    EXPECT_EQ(reader.stream.native_handle(), server);
    HANDLE client = support::openClientOrThrow(name);
    Bytes message = messageBytes(0, 200);
    ASSERT_EQ(writeMessage(client, message), ERROR_SUCCESS);
    // Two reads take the message, 128 bytes with more to come and then the last 72. The third has
    // nothing to take and must still be waiting at the end.
    reader.start(3);
    runReady(io);
    EXPECT_EQ(reader.pieces(), (std::vector<Piece>{more(128), last(72)}));
    EXPECT_EQ(reader.messages(), std::vector<Bytes>{message});
    expectOnceAndNeverInline(reader, 2, true);
    CloseHandle(client);
}

// The listening sockets of a process that died with instances listening
// go once the name's next first instance comes: its own takes the first
// number's file, and no file of the others is left behind.
TEST(DeadInstances, TheirSocketsGoWithTheNextFirstInstance)
{
    std::string name = uniqueName("dead-instances");
    pid_t child = ::fork();
    if (child == 0) {
        // Three instances of one name need a pipe created with unlimited instances. The child
        // exits without closing them, so all three go with the process.
        for (int i = 0; i < 3; ++i)
            if (CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                                 PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr) == INVALID_HANDLE_VALUE)
                ::_exit(1);
        ::_exit(0);
    }
    int status = -1;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not create " << name;
    // Gives the file for an instance's number: for the name \\.\pipe\abc and number 2 it is abc.2
    // in the pipe directory.
    auto socketFile = [&](int number) { return pipeDirectory() / (localName(name) + '.' + std::to_string(number)); };
    // The files must have outlived the process. Otherwise the checks below that the second and
    // third are gone would pass without showing anything.
    for (int number = 1; number <= 3; ++number)
        ASSERT_TRUE(std::filesystem::exists(socketFile(number))) << socketFile(number);

    HANDLE server = support::createServerOrThrow(name);
    EXPECT_TRUE(std::filesystem::exists(socketFile(1)));
    EXPECT_FALSE(std::filesystem::exists(socketFile(2)));
    EXPECT_FALSE(std::filesystem::exists(socketFile(3)));
    // The file of number 1 existed before too, so its presence does not tell whose it is; a client
    // that gets in shows that a living server end listens there.
    HANDLE client = support::openClientOrThrow(name);
    CloseHandle(client);
    CloseHandle(server);
}

// Whether a process sleeps in a system call, from its state in /proc.
bool sleeping(pid_t process)
{
    // The line reads "pid (name) state ...". If the process is gone the text is empty, no
    // parenthesis is found, and the answer is false.
    std::ifstream stat("/proc/" + std::to_string(process) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Searched from the end because the program's name may itself hold parentheses and spaces: in
    // "12 (a) b) S 1" the last one is followed by a space and the state, two characters on.
    std::size_t end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S';
}

// A process that waits for an instance of a busy pipe is stopped while the
// instance listens and a client takes it at once: once it goes on, its
// wait ends with success, as every wait that the instance's listening
// woke on the platform does, though no instance listens any more.
TEST(WaitNamedPipe, EndsForAnInstanceThatListenedThoughAClientTookIt)
{
    std::string name = uniqueName("wait-taken-at-once");
    HANDLE server = support::createServerOrThrow(name, support::Io::synchronous);
    // Takes the pipe's instance, so that the child finds it busy and has to wait.
    HANDLE first = support::openClientOrThrow(name);
    pid_t waiter = ::fork();
    // The child reports through its exit status: 0 for success, else the low seven bits of the
    // error plus one, so that no error looks like success. ERROR_SEM_TIMEOUT, 121, gives 122.
    if (waiter == 0)
        ::_exit(WaitNamedPipeA(name.c_str(), NMPWAIT_WAIT_FOREVER) ? 0 : static_cast<int>(GetLastError() & 0x7F) + 1);
    // Looks up to 1000 times, 10 ms apart, so about ten seconds at most. The child must be asleep
    // in its wait before it is stopped, or the instance could come and go before the wait began.
    for (int look = 0; look < 1000 && !sleeping(waiter); ++look)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(sleeping(waiter)) << "the waiting process never began to wait";
    ASSERT_EQ(::kill(waiter, SIGSTOP), 0);
    int status = 0;
    // WUNTRACED makes waitpid report the stop as well as an end. From here on the child cannot
    // run, so it sees nothing of the steps below while they happen.
    ASSERT_EQ(::waitpid(waiter, &status, WUNTRACED), waiter);

    ASSERT_TRUE(DisconnectNamedPipe(server)) << GetLastError();
    // On this synchronous server end ConnectNamedPipe returns only when a client has come, so it
    // needs a thread of its own while this one opens the client.
    std::thread connecting([server] { EXPECT_TRUE(ConnectNamedPipe(server, nullptr)) << GetLastError(); });
    // The other thread may not have begun to listen yet; without this wait the open below could
    // still find the pipe busy.
    ASSERT_TRUE(WaitNamedPipeA(name.c_str(), 10000)) << GetLastError();
    HANDLE second = support::openClientOrThrow(name);
    // After the join the server end is connected to its new client, so nothing listens when the
    // child is let go on.
    connecting.join();

    ASSERT_EQ(::kill(waiter, SIGCONT), 0);
    pid_t ended = 0;
    // With WNOHANG waitpid gives 0 while the child still runs, so a wait that does not end cannot
    // hang the test.
    for (int look = 0; look < 1000 && (ended = ::waitpid(waiter, &status, WNOHANG)) == 0; ++look)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A child still waiting is killed and then reaped, so that it does not outlive the test.
    if (ended == 0) {
        ::kill(waiter, SIGKILL);
        ::waitpid(waiter, &status, 0);
        // Not fatal, so that the handles below are still closed.
        ADD_FAILURE() << "the wait did not end once the process went on";
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "the wait failed: status " << status << ", error " << (WEXITSTATUS(status) - 1) << " (mod 128)";
    }
    // The first client was cut off by DisconnectNamedPipe, but its handle stays open until it is
    // closed here.
    CloseHandle(second);
    CloseHandle(first);
    CloseHandle(server);
}

}  // namespace
}  // namespace layer
