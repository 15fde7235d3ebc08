// A client of the program's pipe, on the layer: opens the client end of the
// named pipe as the program opens its own, and prints the user it runs as and what it got, the handle or
// INVALID_HANDLE_VALUE with the Win32 error. An end it gets is closed at
// once, without a byte sent.
//
//   pipe_client [PIPE-NAME]      (default \\.\pipe\MyPipeServ)
#include <unistd.h>

#include <iostream>

#include "pipe_support.hpp"

int main(int argc, char** argv)
{
    const char* name = argc > 1 ? argv[1] : "\\\\.\\pipe\\MyPipeServ";
    SetLastError(ERROR_SUCCESS);
    HANDLE client = support::openClient(name);
    DWORD error = GetLastError();
    std::cout << "user " << ::geteuid() << ": CreateFileA " << name << ": ";
    if (client == INVALID_HANDLE_VALUE) {
        std::cout << "INVALID_HANDLE_VALUE, error " << error << std::endl;
    } else {
        std::cout << "handle" << std::endl;
        CloseHandle(client);
    }
    return 0;
}
