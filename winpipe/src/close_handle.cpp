// CloseHandle: a handle taken out of the table, and its pipe end closed.
#include "handle_table.hpp"
#include "pipe_handle.hpp"

using namespace winpipe::detail;

BOOL CloseHandle(HANDLE hObject)
{
    // The current process's own handle on the platform: closing it does
    // nothing, and succeeds.
    if (hObject == INVALID_HANDLE_VALUE)
        return TRUE;
    HandleObject object = removeHandle(hObject);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (object.pipe)
        object.pipe->close();
    return TRUE;
}
