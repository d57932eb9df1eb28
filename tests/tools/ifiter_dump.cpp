// Prints what the interface iterator yields, one JSON object per line, for
// tests/e2e/test_ifiter.py (which compares it with `ip -j addr show`).
#include <arpa/inet.h>
#include <cstdio>

#include "cmn_interface.h"

// Walks the interface iterator from first through next until a result other than success, filling
// a local record each time and printing it as one line. text() writes an address into a buffer the
// caller owns and returns it, leaving an empty string for a family other than IPv4 or IPv6.
static const char *text(const cmn_netaddr &na, char *buf, size_t size)
{
    buf[0] = '\0';
    if (na.family == AF_INET || na.family == AF_INET6)
        inet_ntop(static_cast<int>(na.family), na.address.octets, buf, static_cast<socklen_t>(size));
    return buf;
}

int main()
{
    static int mctx;
    cmn_interfaceiter_t *iter = nullptr;
    if (cmn_interfaceiter_create(&mctx, &iter) != CMN_R_SUCCESS)
        return 1;
    for (cmn_result_t r = cmn_interfaceiter_first(iter); r == CMN_R_SUCCESS;
         r = cmn_interfaceiter_next(iter)) {
        cmn_interface ci;
        cmn_interfaceiter_current(iter, &ci);
        // Four separate buffers, because text() returns the buffer it was given and printf reads
        // all four strings after its arguments are evaluated.
        char a[64], m[64], b[64], d[64];
        std::printf("{\"name\": \"%s\", \"family\": %u, \"address\": \"%s\", \"zone\": %u, "
                    "\"netmask\": \"%s\", \"broadcast\": \"%s\", \"destination\": \"%s\", "
                    "\"flags\": %u, \"ifindex\": %u}\n",
                    ci.name, ci.family, text(ci.address, a, sizeof(a)), ci.address.zone,
                    text(ci.netmask, m, sizeof(m)), text(ci.broadcast, b, sizeof(b)),
                    text(ci.destination, d, sizeof(d)), ci.flags, ci.ifindex);
    }
    cmn_interfaceiter_destroy(&iter);
    return 0;
}
