// The server end of the pipe, read asynchronously on the event loop.
#pragma once

#include <cstddef>

#include <boost/system/error_code.hpp>

#include "platform.hpp"

// Creates the server end of the pipe and binds it to the event loop. From
// the first startRead on, one read is outstanding at all times, and every
// completion is announced on standard output. A step that fails ends the
// program with its line on standard error.
class PipeServer {
public:
    PipeServer();
    void startRead();

private:
    void handleRead(const boost::system::error_code& error, std::size_t bytes_transferred);

    platform::stream_handle stream;
};
