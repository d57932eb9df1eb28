// Socket addresses as text and back (see socktoa.h).
#include "socktoa.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <syslog.h>

#include "alloc.h"
#include "cmn_assert.h"
#include "cmn_netaddr.h"
#include "logging.h"
#include "names.h"
#include "stringbuf.h"

// Each call moves the shared ring on by one, and nested formatters add up: sockporttoa uses two
// buffers, or three when socktoa has to add an IPv6 scope.
static char *ring_buffer()
{
    char *buf;
    LIB_GETBUF(buf);
    return buf;
}

char *socktoa(const sockaddr_u *sock)
{
    // inet_ntop may change errno; putting it back lets a caller format an address within an error
    // message that still reports the original failure.
    const int saved_errno = errno;
    char *res = ring_buffer();

    if (sock == nullptr) {
        snprintf(res, LIB_BUFLENGTH, "(null)");
    } else {
        switch (AF(sock)) {
        case AF_INET:
        case AF_UNSPEC:
            inet_ntop(AF_INET, &sock->sa4.sin_addr, res, LIB_BUFLENGTH);
            break;
        case AF_INET6:
            inet_ntop(AF_INET6, &sock->sa6.sin6_addr, res, LIB_BUFLENGTH);
            // The scope is added in a second buffer because snprintf must not read from the buffer
            // it writes. Address fe80::1 with scope 2 becomes "fe80::1%2"; text that already holds
            // a '%' is left alone.
            if (SCOPE(sock) != 0 && std::strchr(res, '%') == nullptr) {
                char *addr = res;
                res = ring_buffer();
                snprintf(res, LIB_BUFLENGTH, "%s%%%lu", addr,
                         static_cast<unsigned long>(SCOPE(sock)));
            }
            break;
        default:
            snprintf(res, LIB_BUFLENGTH, "(socktoa unknown family %d)", AF(sock));
            break;
        }
    }
    errno = saved_errno;
    return res;
}

char *sockporttoa(const sockaddr_u *sock)
{
    const int saved_errno = errno;
    const char *atext = socktoa(sock);
    char *buf = ring_buffer();
    // The brackets keep the port apart from the colons of an IPv6 address; decodenetnum splits the
    // same form again.
    snprintf(buf, LIB_BUFLENGTH, IS_IPV6(sock) ? "[%s]:%hu" : "%s:%hu", atext,
             SRCPORT(sock));
    errno = saved_errno;
    return buf;
}

char *refnumtoa(const sockaddr_u *num)
{
    if (!IS_IPV4(num) || (SRCADR(num) & 0xffff0000u) != 0x7f7f0000u)
        return socktoa(num);

    const u_int32 netnum = SRCADR(num);
    const unsigned long type = (netnum >> 8) & 0xff;
    const unsigned long unit = netnum & 0xff;
    const char *name = clockname(static_cast<int>(type));
    char *buf = ring_buffer();
    if (name != nullptr)
        snprintf(buf, LIB_BUFLENGTH, "%s(%lu)", name, unit);
    else
        snprintf(buf, LIB_BUFLENGTH, "REFCLK(%lu,%lu)", type, unit);
    return buf;
}

char *socktohost(const sockaddr_u *sock)
{
    char *pbuf = ring_buffer();
    // NI_NAMEREQD makes the call fail when there is no name, instead of returning numeric text
    // that would then pass for a host name.
    if (getnameinfo(&sock->sa, SOCKLEN(sock), pbuf, LIB_BUFLENGTH, nullptr, 0,
                    NI_NAMEREQD | NI_DGRAM) != 0)
        return socktoa(sock);

    if (debug > 0)
        mprintf("%s reversed to %s\n", socktoa(sock), pbuf);

    struct addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF(sock);
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    hints.ai_flags = 0;
    struct addrinfo *alist = nullptr;
    int a_info = getaddrinfo(pbuf, "ntp", &hints, &alist);
    // "Not found" is asked again with AI_ADDRCONFIG, and once more without it if the resolver
    // rejects the flags. Other errors go straight to the failure text.
    if (a_info == EAI_NONAME
#ifdef EAI_NODATA
        || a_info == EAI_NODATA
#endif
    ) {
        hints.ai_flags = AI_CANONNAME | AI_ADDRCONFIG;
        a_info = getaddrinfo(pbuf, "ntp", &hints, &alist);
        if (a_info == EAI_BADFLAGS) {
            hints.ai_flags = AI_CANONNAME;
            a_info = getaddrinfo(pbuf, "ntp", &hints, &alist);
        }
    }

    // A reverse record alone does not show that the name belongs to the address, so one of the
    // forward results must match it.
    bool passed = false;
    if (a_info == 0) {
        for (const struct addrinfo *ai = alist; ai != nullptr && !passed;
             ai = ai->ai_next) {
            if (ai->ai_family != AF(sock) || ai->ai_addr == nullptr)
                continue;
            sockaddr_u addr;
            std::memset(&addr, 0, sizeof(addr));
            // The length is capped at the size of the union, and the zero fill defines the octets
            // a shorter address leaves over.
            std::memcpy(&addr, ai->ai_addr,
                        ai->ai_addrlen < sizeof(addr) ? ai->ai_addrlen : sizeof(addr));
            // Ports are not compared, since the lookup fills in that of the "ntp" service. For
            // IPv6 the scope must match too, so a scoped address whose lookup yields scope 0 does
            // not pass.
            if (IS_IPV4(sock))
                passed = NSRCADR(&addr) == NSRCADR(sock);
            else if (IS_IPV6(sock))
                passed = std::memcmp(&addr.sa6.sin6_addr, &sock->sa6.sin6_addr, 16) == 0 &&
                         SCOPE(&addr) == SCOPE(sock);
        }
        freeaddrinfo(alist);
    }
    if (passed)
        return pbuf;

    if (debug > 0)
        mprintf("%s forward check lookup fail: %s\n", pbuf, gai_strerror(a_info));
    char *res = ring_buffer();
    // snprintf cuts the text at 127 characters when the address and a long name do not fit
    // together.
    snprintf(res, LIB_BUFLENGTH, "%s (%s)", socktoa(sock), pbuf);
    return res;
}

int decodenetnum(const char *num, sockaddr_u *netnum)
{
    // strnlen stops at 80 octets, and the limit of 79 characters is what lets the unchecked copies
    // into name below fit with their terminator.
    if (num == nullptr || strnlen(num, 80) >= 80)
        return 0;

    char name[80];
    const char *port_str = nullptr;
    // "[::1]:123" gives the name "::1" and the port text "123". Without a closing bracket the
    // whole rest is taken as the address.
    if (num[0] == '[') {
        const char *cp = num + 1;
        const char *close = std::strchr(cp, ']');
        const size_t len = close ? static_cast<size_t>(close - cp) : std::strlen(cp);
        std::memcpy(name, cp, len);
        name[len] = '\0';
        if (close != nullptr && close[1] == ':' && close[2] != '\0')
            port_str = close + 2;
    } else {
        const char *colon = std::strchr(num, ':');
        std::strcpy(name, num);
        if (colon != nullptr && std::strchr(colon + 1, ':') == nullptr) {
            name[colon - num] = '\0';
            port_str = colon + 1;
        }
    }

    struct addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo *ai = nullptr;
    if (getaddrinfo(name, "ntp", &hints, &ai) != 0)
        return 0;

    REQUIRE(ai->ai_addrlen <= sizeof(*netnum));
    std::memset(netnum, 0, sizeof(*netnum));
    std::memcpy(netnum, ai->ai_addr, ai->ai_addrlen);
    freeaddrinfo(ai);

    unsigned short port;
    if (port_str == nullptr || sscanf(port_str, "%hu", &port) != 1)
        port = 123;
    SET_PORT(netnum, port);
    return 1;
}

u_short sock_hash(const sockaddr_u *addr)
{
    u_short hashVal = 0;
    auto fold = [&hashVal](u_char octet) {
        hashVal = static_cast<u_short>(hashVal * 37 + octet);
    };

    const u_short family = static_cast<u_short>(AF(addr));
    fold(static_cast<u_char>(family >> 8));
    fold(static_cast<u_char>(family & 0xff));

    const u_char *pch = nullptr;
    size_t len = 0;
    if (IS_IPV4(addr)) {
        pch = reinterpret_cast<const u_char *>(&addr->sa4.sin_addr);
        len = 4;
    } else if (IS_IPV6(addr)) {
        pch = reinterpret_cast<const u_char *>(&addr->sa6.sin6_addr);
        len = 16;
    }
    // For a family other than IPv4 and IPv6 len stays 0, so all its addresses share one hash.
    for (size_t j = 0; j < len; j++)
        fold(pch[j]);
    return hashVal;
}

int sockaddr_masktoprefixlen(const sockaddr_u *psa)
{
    cmn_netaddr na;
    unsigned int pfxlen;
    cmn_netaddr_fromsockaddr(&na, psa);
    if (cmn_netaddr_masktoprefixlen(&na, &pfxlen) != CMN_R_SUCCESS)
        return -1;
    return static_cast<int>(pfxlen);
}

sockaddr_u *netof(const sockaddr_u *hostaddr)
{
    static sockaddr_u netofbuf[8];
    static int next_netofbuf;

    sockaddr_u *netaddr = &netofbuf[next_netofbuf];
    next_netofbuf = (next_netofbuf + 1) % static_cast<int>(COUNTOF(netofbuf));
    // The whole record is copied and only address bits are cleared below, so the result keeps the
    // port and scope of hostaddr.
    std::memcpy(netaddr, hostaddr, sizeof(*netaddr));

    if (IS_IPV4(netaddr)) {
        const u_int32 haddr = SRCADR(netaddr);
        if ((haddr & 0xe0000000u) == 0xc0000000u)
            SET_ADDR4(netaddr, haddr & 0xffffff00u);
        else if ((haddr & 0xc0000000u) == 0x80000000u)
            SET_ADDR4(netaddr, haddr & 0xffff0000u);
    } else if (IS_IPV6(netaddr)) {
        // IPv6 keeps the first 8 octets, a 64-bit prefix.
        std::memset(&netaddr->sa6.sin6_addr.s6_addr[8], 0, 8);
    } else {
        msyslog(LOG_ERR, "netof unknown AF %d", AF(netaddr));
        lib_exit(1);
    }
    return netaddr;
}
