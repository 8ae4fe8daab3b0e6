/*
 * Checks the rules that decide which destinations the web engine's sockets may reach, and whether
 * a code address lies in the engine's library. engine_may_reach refuses IPv4 and IPv6 addresses,
 * loopback, mapped and unspecified ones included. It lets through local families, an absent
 * address, and a length too short to read a family from. engine_may_send applies the same rule to
 * a message's destination.
 */
#include "shell/engine_sockets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <QWebEngineProfile>
#include <cstring>
#include <string>

namespace qm {
namespace {

// Builds a complete address of the family for the cases below; only the address text differs
// between calls.
sockaddr_in ipv4(const char* address) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(53);
    inet_pton(AF_INET, address, &in.sin_addr);
    return in;
}

sockaddr_in6 ipv6(const char* address) {
    sockaddr_in6 in{};
    in.sin6_family = AF_INET6;
    in.sin6_port = htons(53);
    inet_pton(AF_INET6, address, &in.sin6_addr);
    return in;
}

TEST(EngineSockets, TheEngineReachesNoIpAddressAndEveryLocalKind) {
    const sockaddr_in probe4 = ipv4("8.8.8.8");
    const sockaddr_in loopback4 = ipv4("127.0.0.1");
    const sockaddr_in any4 = ipv4("0.0.0.0");
    const sockaddr_in6 probe6 = ipv6("2001:4860:4860::8888");
    const sockaddr_in6 loopback6 = ipv6("::1");
    const sockaddr_in6 mapped6 = ipv6("::ffff:127.0.0.1");
    sockaddr_un unix_socket{};
    unix_socket.sun_family = AF_UNIX;
    std::strcpy(unix_socket.sun_path, "/tmp/.X11-unix/X0");
    sockaddr_nl netlink{};
    netlink.nl_family = AF_NETLINK;
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;

    struct Case {
        const char* name;
        const void* address;
        socklen_t length;
        bool allowed;
    };
    const Case cases[] = {
        {"the default-route probe over IPv4", &probe4, sizeof probe4, false},
        {"the default-route probe over IPv6", &probe6, sizeof probe6, false},
        {"IPv4 loopback", &loopback4, sizeof loopback4, false},
        {"IPv6 loopback", &loopback6, sizeof loopback6, false},
        {"IPv4 loopback mapped into IPv6", &mapped6, sizeof mapped6, false},
        {"the unspecified IPv4 address", &any4, sizeof any4, false},
        {"an IPv4 address with a short length", &probe4, sizeof(sa_family_t), false},
        {"a Unix socket (the X server, the session bus)", &unix_socket, sizeof unix_socket, true},
        {"netlink (the engine's network list)", &netlink, sizeof netlink, true},
        {"AF_UNSPEC (a datagram socket's disconnect)", &unspecified, sizeof unspecified, true},
        {"no address (a send on a connected socket)", nullptr, 0, true},
        {"a length too short to hold a family", &probe4, 1, true},
    };
    // An IPv4 address cut to the length of its family still reads as IPv4 and is refused, while a
    // single byte cannot hold a family and passes.
    for (const Case& c : cases)
        EXPECT_EQ(engine_may_reach(static_cast<const sockaddr*>(c.address), c.length), c.allowed) << c.name;

    // msg_name takes a non-const pointer, hence the cast.
    msghdr to_probe{};
    to_probe.msg_name = const_cast<sockaddr_in*>(&probe4);
    to_probe.msg_namelen = sizeof probe4;
    EXPECT_FALSE(engine_may_send(to_probe));
    msghdr connected{};
    // A zeroed message has no destination, as with a send on a connected socket.
    EXPECT_TRUE(engine_may_send(connected));
    msghdr to_unix{};
    to_unix.msg_name = &unix_socket;
    to_unix.msg_namelen = sizeof unix_socket;
    EXPECT_TRUE(engine_may_send(to_unix));
}

// A function of the test binary itself gives a code address that lies outside any library.
void code_of_this_program() {}

TEST(EngineSockets, TellsTheEnginesCodeFromEveryOtherLibrarysAndThisPrograms) {
    // A QtWebEngine function lies inside the engine, while qVersion comes from Qt's core library,
    // so the check must tell libraries apart and not only the program from its libraries.
    EXPECT_TRUE(in_web_engine(reinterpret_cast<const void*>(&QWebEngineProfile::defaultProfile)));
    EXPECT_FALSE(in_web_engine(reinterpret_cast<const void*>(&code_of_this_program)));
    EXPECT_FALSE(in_web_engine(reinterpret_cast<const void*>(&qVersion)));
    EXPECT_FALSE(in_web_engine(nullptr));
}

}  // namespace
}  // namespace qm
