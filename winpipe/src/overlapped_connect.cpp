#include "overlapped_connect.hpp"

namespace winpipe::detail {

DWORD connectOverlapped(PipeHandle&, LPOVERLAPPED)
{
    return ERROR_NOT_SUPPORTED;
}

}  // namespace winpipe::detail
