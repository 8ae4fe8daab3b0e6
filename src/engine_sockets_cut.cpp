// The C library's connect() and sends, as every library of the program calls
// them, with the web engine's calls held to engine_may_reach: a refused one
// fails with ENETUNREACH, as on a machine without a network, and the engine
// carries on without it. Calls from anywhere else pass through untouched (the
// X server and the session bus may be reached over TCP). Only the program
// holds these definitions, exported so that the shared libraries bind to them.
#include <dlfcn.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>

#include "common/log.h"
#include "shell/engine_sockets.h"

namespace {

template <typename Function>
Function next_definition(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Says so once: a page tried, or the engine probed on its own.
int refuse() {
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
        qm::log::record(qm::log::Level::Warn, "quillmark::shell",
                        "the web engine was refused a connection to a network address; the pages reach none");
    errno = ENETUNREACH;
    return -1;
}

}  // namespace

extern "C" {

int connect(int socket, const sockaddr* address, socklen_t length) {
    using Connect = int (*)(int, const sockaddr*, socklen_t);
    static const Connect next = next_definition<Connect>("connect");
    if (!qm::engine_may_reach(address, length) && qm::in_web_engine(__builtin_return_address(0))) return refuse();
    if (!next) {
        errno = ENOSYS;
        return -1;
    }
    return next(socket, address, length);
}

ssize_t sendto(int socket, const void* data, size_t size, int flags, const sockaddr* address, socklen_t length) {
    using SendTo = ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t);
    static const SendTo next = next_definition<SendTo>("sendto");
    if (!qm::engine_may_reach(address, length) && qm::in_web_engine(__builtin_return_address(0))) return refuse();
    if (!next) {
        errno = ENOSYS;
        return -1;
    }
    return next(socket, data, size, flags, address, length);
}

ssize_t sendmsg(int socket, const msghdr* message, int flags) {
    using SendMsg = ssize_t (*)(int, const msghdr*, int);
    static const SendMsg next = next_definition<SendMsg>("sendmsg");
    if (message && !qm::engine_may_send(*message) && qm::in_web_engine(__builtin_return_address(0))) return refuse();
    if (!next) {
        errno = ENOSYS;
        return -1;
    }
    return next(socket, message, flags);
}

int sendmmsg(int socket, mmsghdr* messages, unsigned int count, int flags) {
    using SendMmsg = int (*)(int, mmsghdr*, unsigned int, int);
    static const SendMmsg next = next_definition<SendMmsg>("sendmmsg");
    // The addresses first: telling the caller's library costs a look-up.
    bool to_network = false;
    for (unsigned int i = 0; messages && i < count && !to_network; ++i)
        to_network = !qm::engine_may_send(messages[i].msg_hdr);
    if (to_network && qm::in_web_engine(__builtin_return_address(0))) return refuse();
    if (!next) {
        errno = ENOSYS;
        return -1;
    }
    return next(socket, messages, count, flags);
}

}  // extern "C"
