// Prints what the pipe calls give for names and handles that are wrong, odd
// or at a limit: one line per case, with the handle (valid, or
// INVALID_HANDLE_VALUE), the BOOL result and GetLastError() of each call,
// and for stream_handle::assign the error_code. The same source runs on the
// platform's own pipes and on the Linux layer, so the two tables can be
// compared line by line.
//
// Pipes are made with the program's flags, sizes and security attributes
// (pipe_support), the server end synchronous where a case says so. A pipe
// that could be created and opened also carries a message from the client
// end to the server end, read the way the program reads.
//
// Besides printing, it checks what holds on any platform: a name of 256
// characters works end to end, every failed call sets a last error, and a
// stream handle is open exactly when assign succeeded. It exits with status
// 1 when one of these fails.
#include <cstdint>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "pipe_support.hpp"

namespace {

using support::Io;

int failedChecks = 0;

void check(bool holds, const std::string& what)
{
    if (!holds) {
        std::cerr << "error_table: " << what << std::endl;
        ++failedChecks;
    }
}

std::string describe(const boost::system::error_code& error)
{
    std::ostringstream text;
    if (!error || error.category() == platform::errorCategory())
        text << error.value();
    else
        text << error.category().name() << ':' << error.value();
    return text.str();
}

// A handle as the table shows it, with the last error when it is invalid.
std::string describeHandle(HANDLE handle, DWORD error, const std::string& call)
{
    if (handle != INVALID_HANDLE_VALUE)
        return "handle";
    check(error != ERROR_SUCCESS, call + " returned INVALID_HANDLE_VALUE without a last error");
    return "INVALID_HANDLE_VALUE " + std::to_string(error);
}

std::string describeBool(BOOL result, DWORD error, const std::string& call)
{
    if (result)
        return "TRUE";
    check(error != ERROR_SUCCESS, call + " returned FALSE without a last error");
    return "FALSE " + std::to_string(error);
}

// The pipe calls of the cases start from no last error, so that a failed
// call that sets none shows.
HANDLE createServerEnd(const std::string& name, Io io = Io::overlapped)
{
    SetLastError(ERROR_SUCCESS);
    return support::createServer(name, io);
}

HANDLE openClientEnd(const std::string& name, Io io = Io::synchronous)
{
    SetLastError(ERROR_SUCCESS);
    return support::openClient(name, io);
}

void closeIfValid(HANDLE handle)
{
    if (handle != INVALID_HANDLE_VALUE)
        CloseHandle(handle);
}

// Sends one message through client and reads it at the server end, which
// reader's stream holds, with one read as the program reads: "ok" when the
// same bytes arrive.
std::string carryMessage(boost::asio::io_context& io, support::Reader& reader, HANDLE client)
{
    const support::Bytes message = support::messageBytes(0, 64);
    DWORD written = 0;
    SetLastError(ERROR_SUCCESS);
    BOOL wrote = WriteFile(client, message.data(), static_cast<DWORD>(message.size()), &written, nullptr);
    DWORD writeError = GetLastError();
    // Closed after writing, so a message that never arrives ends the read
    // with an error instead of leaving it pending.
    CloseHandle(client);
    if (!wrote)
        return "write " + describeBool(wrote, writeError, "WriteFile");

    reader.start(1);
    io.restart();
    io.run();
    const std::vector<support::Piece> pieces = reader.pieces();
    if (pieces.size() != 1 || pieces[0].error)
        return "read " + (pieces.empty() ? std::string("none")
                                         : describe(pieces[0].error) + '/' + std::to_string(pieces[0].bytes));
    return reader.messages() == std::vector<support::Bytes>{message} ? "ok" : "bytes-differ";
}

struct NameCase {
    std::string label;
    std::string create;  // given to CreateNamedPipeA
    std::string open;    // given to CreateFileA
    bool mustWork;
};

// Every name below begins with p, a name of this run's own followed by '-'.
std::vector<NameCase> nameCases(const std::string& p)
{
    const std::string pipe = "\\\\.\\pipe\\";
    const std::string base = p.substr(pipe.size());
    // A whole name of exactly length characters.
    auto ofLength = [&](std::size_t length) {
        std::string name = p + std::to_string(length) + '-';
        name.resize(length, 'x');
        return name;
    };
    std::string upper;
    for (char c : base)
        upper += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;

    std::vector<NameCase> cases;
    for (std::size_t length : {255, 256, 257, 259, 260, 261, 1000})
        cases.push_back({"length-" + std::to_string(length), ofLength(length), ofLength(length), length == 256});
    const std::string drive = "C:\\" + base;
    cases.insert(cases.end(), {
                                  {"drive-path", drive, drive, false},
                                  {"empty-string", "", "", false},
                                  {"upper-case-prefix", "\\\\.\\PIPE\\" + base + "prefix", p + "prefix", false},
                                  {"name-case", p + "MixedCase", pipe + upper + "MIXEDCASE", false},
                                  {"space", p + "with space", p + "with space", false},
                                  {"utf8-bytes", p + "caf\xc3\xa9", p + "caf\xc3\xa9", false},
                                  {"backslash", p + "a\\b", p + "a\\b", false},
                              });
    return cases;
}

void runNameCase(const NameCase& c)
{
    boost::asio::io_context io;
    support::Reader reader(io, serverEnd::bufferSize);
    std::ostringstream line;
    line << "name " << c.label << ": ";

    HANDLE server = createServerEnd(c.create);
    DWORD serverError = GetLastError();
    line << "server " << describeHandle(server, serverError, "CreateNamedPipeA");
    if (server != INVALID_HANDLE_VALUE) {
        boost::system::error_code error;
        reader.stream.assign(server, error);
        if (error) {
            line << ", assign " << describe(error);
            CloseHandle(server);
            server = INVALID_HANDLE_VALUE;
        }
    }

    HANDLE client = openClientEnd(c.open);
    DWORD clientError = GetLastError();
    line << ", client " << describeHandle(client, clientError, "CreateFileA");

    std::string message;
    if (server != INVALID_HANDLE_VALUE && client != INVALID_HANDLE_VALUE) {
        message = carryMessage(io, reader, client);
        line << ", message " << message;
    } else {
        // Not a pipe that a client could talk to, such as the pipe root.
        closeIfValid(client);
    }
    std::cout << line.str() << std::endl;
    check(!c.mustWork || message == "ok", "a pipe named by " + c.label + " does not carry a message");
}

// No name at all: a null pointer for the name, with the program's flags;
// and a server end of the pipes' root, \\.\pipe\ alone. (The platform's
// CreateFileA opens the root itself, which the layer has not.)
void runNamelessCases()
{
    SetLastError(ERROR_SUCCESS);
    HANDLE root = support::createServer("\\\\.\\pipe\\");
    DWORD rootError = GetLastError();
    closeIfValid(root);
    std::cout << "name pipe-root: server " << describeHandle(root, rootError, "CreateNamedPipeA") << std::endl;

    SetLastError(ERROR_SUCCESS);
    HANDLE server = CreateNamedPipeA(nullptr, serverEnd::openMode, serverEnd::pipeMode, serverEnd::maxInstances,
                                     serverEnd::bufferSize, serverEnd::bufferSize, serverEnd::defaultTimeOut, nullptr);
    DWORD serverError = GetLastError();
    closeIfValid(server);
    SetLastError(ERROR_SUCCESS);
    HANDLE client = CreateFileA(nullptr, clientEnd::desiredAccess, clientEnd::shareMode, nullptr, OPEN_EXISTING,
                                clientEnd::flagsAndAttributes, nullptr);
    DWORD clientError = GetLastError();
    closeIfValid(client);
    std::cout << "name null: server " << describeHandle(server, serverError, "CreateNamedPipeA") << ", client "
              << describeHandle(client, clientError, "CreateFileA") << std::endl;
}

// A name already served: a second server end, and a second client.
void runBusyCases(const std::string& prefix)
{
    const std::string name = prefix + "busy";
    HANDLE server = createServerEnd(name);
    DWORD serverError = GetLastError();
    if (server == INVALID_HANDLE_VALUE) {
        std::cout << "busy: server " << describeHandle(server, serverError, "CreateNamedPipeA") << std::endl;
        return;
    }
    HANDLE second = createServerEnd(name);
    DWORD secondServerError = GetLastError();
    std::cout << "busy second-server-end: " << describeHandle(second, secondServerError, "CreateNamedPipeA")
              << std::endl;
    closeIfValid(second);

    HANDLE client = openClientEnd(name);
    DWORD clientError = GetLastError();
    HANDLE secondClient = openClientEnd(name);
    DWORD secondError = GetLastError();
    std::cout << "busy second-client-end: first " << describeHandle(client, clientError, "CreateFileA") << ", second "
              << describeHandle(secondClient, secondError, "CreateFileA") << std::endl;
    closeIfValid(secondClient);
    closeIfValid(client);
    CloseHandle(server);
}

// A pipe whose ends the cases below close as they need. Every handle that
// these cases pass on was issued to this process: a value never issued may
// name another object of the process on the platform.
struct Pair {
    explicit Pair(const std::string& name, Io serverIo = Io::overlapped)
        : server(createServerEnd(name, serverIo)), client(openClientEnd(name))
    {
    }
    HANDLE server;
    HANDLE client;
};

void printWrite(const std::string& label, HANDLE handle)
{
    const char data[4] = {1, 2, 3, 4};
    DWORD written = 0;
    SetLastError(ERROR_SUCCESS);
    BOOL result = WriteFile(handle, data, sizeof data, &written, nullptr);
    DWORD error = GetLastError();
    std::cout << "WriteFile " << label << ": " << describeBool(result, error, "WriteFile");
    if (result)
        std::cout << ' ' << written;
    std::cout << std::endl;
}

void runWriteCases(const std::string& prefix)
{
    const std::string p = prefix + "write-";
    printWrite("INVALID_HANDLE_VALUE", INVALID_HANDLE_VALUE);
    printWrite("nullptr", nullptr);
    {
        Pair pipe(p + "closed");
        CloseHandle(pipe.client);
        printWrite("closed-handle", pipe.client);  // at once, before any other handle is issued
        closeIfValid(pipe.server);
    }
    {
        Pair pipe(p + "server-closed");
        CloseHandle(pipe.server);
        printWrite("client-end-after-server-end-closed", pipe.client);
        closeIfValid(pipe.client);
    }
    // A server end written with no OVERLAPPED must be synchronous.
    {
        Pair pipe(p + "client-closed", Io::synchronous);
        CloseHandle(pipe.client);
        printWrite("server-end-after-client-end-closed", pipe.server);
        closeIfValid(pipe.server);
    }
    {
        HANDLE server = createServerEnd(p + "no-client", Io::synchronous);
        printWrite("server-end-no-client", server);
        closeIfValid(server);
    }
}

void printClose(const std::string& label, HANDLE handle)
{
    SetLastError(ERROR_SUCCESS);
    BOOL result = CloseHandle(handle);
    DWORD error = GetLastError();
    std::cout << "CloseHandle " << label << ": " << describeBool(result, error, "CloseHandle") << std::endl;
}

void runCloseCases(const std::string& prefix)
{
    const std::string p = prefix + "close-";
    printClose("INVALID_HANDLE_VALUE", INVALID_HANDLE_VALUE);
    printClose("nullptr", nullptr);
    {
        HANDLE server = createServerEnd(p + "closed");
        CloseHandle(server);
        printClose("closed-handle", server);
    }
    {
        Pair pipe(p + "server-closed");
        CloseHandle(pipe.server);
        printClose("client-end-after-server-end-closed", pipe.client);
    }
}

// Assigns handle to a fresh stream handle; a handle the stream did not take
// stays ours, and owned says whether to close it.
void printAssign(boost::asio::io_context& io, const std::string& label, HANDLE handle, bool owned)
{
    platform::stream_handle stream(io);
    boost::system::error_code error;
    stream.assign(handle, error);
    std::cout << "assign " << label << ": " << describe(error) << std::endl;
    check(stream.is_open() == !error,
          "after assign of " + label + " the stream is " + (stream.is_open() ? "open" : "closed"));
    if (error && owned)
        closeIfValid(handle);
}

void runAssignCases(const std::string& prefix)
{
    const std::string p = prefix + "assign-";
    boost::asio::io_context io;
    printAssign(io, "INVALID_HANDLE_VALUE", INVALID_HANDLE_VALUE, false);
    printAssign(io, "nullptr", nullptr, false);
    {
        HANDLE server = createServerEnd(p + "closed");
        CloseHandle(server);
        printAssign(io, "closed-handle", server, false);
    }
    {
        Pair pipe(p + "server");
        printAssign(io, "overlapped-server-end", pipe.server, true);
        closeIfValid(pipe.client);
    }
    {
        Pair pipe(p + "sync-server", Io::synchronous);
        printAssign(io, "synchronous-server-end", pipe.server, true);
        closeIfValid(pipe.client);
    }
    {
        HANDLE server = createServerEnd(p + "client");
        HANDLE client = openClientEnd(p + "client", Io::overlapped);
        printAssign(io, "overlapped-client-end", client, true);
        closeIfValid(server);
    }
    {
        Pair pipe(p + "sync-client");
        printAssign(io, "synchronous-client-end", pipe.client, true);
        closeIfValid(pipe.server);
    }
    {
        Pair pipe(p + "twice");
        platform::stream_handle first(io);
        boost::system::error_code error;
        first.assign(pipe.server, error);
        if (error) {
            std::cout << "assign handle-of-another-stream: first assign " << describe(error) << std::endl;
            closeIfValid(pipe.server);
        } else {
            printAssign(io, "handle-of-another-stream", pipe.server, false);
        }
        closeIfValid(pipe.client);
    }
    {
        HANDLE server = createServerEnd(p + "open");
        HANDLE client = openClientEnd(p + "open", Io::overlapped);
        platform::stream_handle stream(io);
        boost::system::error_code error;
        stream.assign(server, error);
        if (error) {
            std::cout << "assign stream-already-open: first assign " << describe(error) << std::endl;
            closeIfValid(server);
        } else {
            stream.assign(client, error);
            std::cout << "assign stream-already-open: " << describe(error) << std::endl;
            check(stream.is_open() && stream.native_handle() == server,
                  "a second assign changed what the stream holds");
        }
        closeIfValid(client);
    }
}

}  // namespace

int main()
{
    try {
        const std::string prefix = support::uniqueName("errors") + '-';
        for (const NameCase& c : nameCases(prefix))
            runNameCase(c);
        runNamelessCases();
        runBusyCases(prefix);
        runWriteCases(prefix);
        runCloseCases(prefix);
        runAssignCases(prefix);
    } catch (const std::exception& e) {
        std::cerr << "error_table: " << e.what() << std::endl;
        return 1;
    }
    return failedChecks == 0 ? 0 : 1;
}
