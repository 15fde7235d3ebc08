// CreateNamedPipeA: the server end of a pipe, an instance of its name.
#include "handle_table.hpp"
#include "pipe_directory.hpp"
#include "pipe_handle.hpp"
#include "server_instance.hpp"

using namespace winpipe::detail;

HANDLE CreateNamedPipeA(LPCSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances,
                        DWORD /*nOutBufferSize*/, DWORD /*nInBufferSize*/, DWORD /*nDefaultTimeOut*/,
                        LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/)
{
    // No name, and the pipes' root, which is no pipe, as the platform
    // gives them.
    if (lpName == nullptr || isPipeRoot(lpName)) {
        SetLastError(lpName ? ERROR_INVALID_HANDLE : ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    PipeFiles files;
    if (DWORD error = pipeFiles(lpName, NameUse::create, files)) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }

    // This layer gives pipes with one instance, waiting: of message type
    // read in message mode, or of byte type read in byte mode; other kinds
    // are refused rather than half served. A byte-type pipe here keeps the
    // writes apart as messages, which its byte-mode reads do not show.
    DWORD access = dwOpenMode & PIPE_ACCESS_DUPLEX;
    PipeHandle::Options options;
    options.messageType = dwPipeMode & PIPE_TYPE_MESSAGE;
    options.messageMode = dwPipeMode & PIPE_READMODE_MESSAGE;
    if (access == 0 || options.messageType != options.messageMode || (dwPipeMode & PIPE_NOWAIT) || nMaxInstances != 1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    options.canRead = access & PIPE_ACCESS_INBOUND;
    options.canWrite = access & PIPE_ACCESS_OUTBOUND;
    options.overlapped = dwOpenMode & FILE_FLAG_OVERLAPPED;

    PipeKind kind;
    kind.byteType = !options.messageType;
    kind.clientsRead = options.canWrite;
    kind.clientsWrite = options.canRead;
    std::unique_ptr<ServerInstance> instance;
    if (DWORD error = ServerInstance::create(std::move(files), kind, instance)) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    return addHandle(std::make_shared<PipeHandle>(std::move(instance), options));
}
