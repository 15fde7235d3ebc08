// Who serves a pipe name, asked of the kernel's socket diagnostics before a
// client connects: a client refused after connecting would already hold the
// one instance's place in the server's backlog.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

#include "pipe.hpp"

namespace winpipe::detail {

// Asks the kernel for a dump of the listening Unix sockets and looks through it for one bound to
// the address's name, whose user ID goes to `owner`. False means that no match was seen, be it
// that nobody listens or that the query failed, and `owner` is then left as it was.
bool listenerOwner(const PipeAddress& address, uid_t& owner)
{
    Fd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag)
        return false;
    struct {
        nlmsghdr header;
        unix_diag_req body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.body.sdiag_family = AF_UNIX;
    // Unix sockets share TCP's state numbers, and the request takes a bit mask of them: TCP_LISTEN
    // is 10, so this is bit 10, 0x400.
    request.body.udiag_states = 1u << TCP_LISTEN;
    request.body.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_UID;
    if (::send(diag.get(), &request, sizeof request, 0) != static_cast<ssize_t>(sizeof request))
        return false;

    const char* name = address.addr.sun_path;
    // The kernel gives a name without the address family before it, so that part is taken off;
    // comparing lengths first keeps a name from matching a longer one it begins.
    std::size_t nameLength = address.size - offsetof(sockaddr_un, sun_path);
    bool found = false;
    alignas(nlmsghdr) char buffer[32768];
    for (;;) {
        ssize_t n = ::recv(diag.get(), buffer, sizeof buffer, 0);
        if (n <= 0)
            return found;
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, static_cast<unsigned>(n));
             h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR)
                return found;
            auto* message = static_cast<unix_diag_msg*>(NLMSG_DATA(h));
            // The bytes of attributes after the fixed part; RTA_NEXT counts them down.
            int rest = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *message));
            bool named = false;
            // Kept apart from the value, since 0 is a real user ID, root's.
            bool hasUid = false;
            std::uint32_t uid = 0;
            for (auto* a = reinterpret_cast<rtattr*>(message + 1); RTA_OK(a, rest); a = RTA_NEXT(a, rest)) {
                if (a->rta_type == UNIX_DIAG_NAME && RTA_PAYLOAD(a) == nameLength &&
                    std::memcmp(RTA_DATA(a), name, nameLength) == 0)
                    named = true;
                if (a->rta_type == UNIX_DIAG_UID && RTA_PAYLOAD(a) >= sizeof uid) {
                    std::memcpy(&uid, RTA_DATA(a), sizeof uid);
                    hasUid = true;
                }
            }
            // Decided only after all attributes, so their order does not matter.
            if (named && hasUid) {
                owner = uid;
                found = true;
            }
        }
    }
}

}  // namespace winpipe::detail
