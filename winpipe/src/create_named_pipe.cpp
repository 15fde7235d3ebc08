// CreateNamedPipeA: the server end of a pipe, an instance of its name.
#include "handle_table.hpp"
#include "name_record.hpp"
#include "pipe_directory.hpp"
#include "pipe_handle.hpp"
#include "server_instance.hpp"

using namespace winpipe::detail;

HANDLE CreateNamedPipeA(LPCSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances, DWORD nOutBufferSize,
                        DWORD nInBufferSize, DWORD nDefaultTimeOut, LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/)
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

    // Every kind the platform makes, but a byte-type pipe read in message
    // mode. A byte-type pipe here keeps its writes apart as messages, which
    // its byte-mode reads do not show.
    DWORD access = dwOpenMode & PIPE_ACCESS_DUPLEX;
    PipeHandle::Options options;
    options.messageMode = dwPipeMode & PIPE_READMODE_MESSAGE;
    options.noWait = dwPipeMode & PIPE_NOWAIT;
    options.canRead = access & PIPE_ACCESS_INBOUND;
    options.canWrite = access & PIPE_ACCESS_OUTBOUND;
    options.overlapped = dwOpenMode & FILE_FLAG_OVERLAPPED;
    PipeInfo wanted;
    wanted.byteType = !(dwPipeMode & PIPE_TYPE_MESSAGE);
    if (access == 0 || (wanted.byteType && options.messageMode)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // From PIPE_UNLIMITED_INSTANCES on, every count is without a limit;
    // 0 allows one instance, as 1 does.
    wanted.maxInstances = nMaxInstances >= PIPE_UNLIMITED_INSTANCES ? unlimitedInstances : nMaxInstances;
    wanted.serverReads = options.canRead;
    wanted.serverWrites = options.canWrite;
    wanted.outSize = nOutBufferSize;
    wanted.inSize = nInBufferSize;
    wanted.defaultTimeOut = nDefaultTimeOut;

    // A later instance takes the type, count, sizes and time-out that the
    // name's first fixed; its read mode and waiting are its own.
    std::unique_ptr<ServerInstance> instance;
    bool firstOnly = dwOpenMode & FILE_FLAG_FIRST_PIPE_INSTANCE;
    if (DWORD error = ServerInstance::create(std::move(files), wanted, firstOnly, instance)) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    options.messageType = !instance->info().byteType;
    return addHandle(std::make_shared<PipeHandle>(std::move(instance), options));
}
