#pragma once
// The web engine's network code runs in this process, and WebRTC reaches it
// from any frame or window a page makes, past the request filter and the
// content policy. The pages reach everything through the scheme and the web
// channel, so the engine is allowed no IP destination at all: its connect()
// and sends to an IPv4 or IPv6 address are refused (src/engine_sockets_cut.cpp
// puts these rules in front of the C library's functions).
#include <sys/socket.h>

namespace qm {

// Whether the web engine may connect or send to `address`: a local kind
// (Unix, netlink) or none (a send on a socket already connected), never an
// IPv4 or IPv6 address, loopback included.
bool engine_may_reach(const sockaddr* address, socklen_t length);

// Whether a send of these messages stays within what engine_may_reach allows.
bool engine_may_send(const msghdr& message);

// Whether `code` lies in the web engine's library (the one that holds
// QWebEngineProfile), as the return address of a call into the C library.
bool in_web_engine(const void* code);

}  // namespace qm
