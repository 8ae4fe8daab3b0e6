#include "shell/engine_sockets.h"

#include <dlfcn.h>
#include <QWebEngineProfile>

namespace qm {

bool engine_may_reach(const sockaddr* address, socklen_t length) {
    if (!address || length < static_cast<socklen_t>(sizeof(sa_family_t))) return true;
    return address->sa_family != AF_INET && address->sa_family != AF_INET6;
}

bool engine_may_send(const msghdr& message) {
    return engine_may_reach(static_cast<const sockaddr*>(message.msg_name), message.msg_namelen);
}

namespace {

const void* library_base(const void* code) {
    Dl_info info{};
    return dladdr(code, &info) ? info.dli_fbase : nullptr;
}

}  // namespace

bool in_web_engine(const void* code) {
    static const void* const engine = library_base(reinterpret_cast<const void*>(&QWebEngineProfile::defaultProfile));
    return engine && code && library_base(code) == engine;
}

}  // namespace qm
