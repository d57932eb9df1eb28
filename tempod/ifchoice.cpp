// Choosing a local interface (see ifchoice.h).
#include "ifchoice.h"

#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cmn_assert.h"
#include "logging.h"
#include "ntp_io.h"
#include "socktoa.h"
#include "peer.h"

// Picks the local interface for talking to a given address. The kernel is asked first, by
// connecting a datagram socket and reading back its source address; if that address has no usable
// entry, the numerically closest one in ep_list is taken. findinterface and findbcastinter fall
// back to the wildcard of the address family when nothing fits. select_peerinterface sits on top
// of them and turns a wildcard into null. The flags arguments list properties to avoid, not
// properties to require.
static local_interface *wildcard_of(const sockaddr_u *addr)
{
    return IS_IPV4(addr) ? any_interface : any6_interface;
}

const char *localaddrtoa(local_interface *la)
{
    return la == nullptr ? "<null>" : socktoa(&la->sin);
}

// A single bit shared between flags and the interface's own flags is enough to reject it; flags of
// 0 accept whatever the lookup finds.
local_interface *getinterface(sockaddr_u *addr, u_int32 flags)
{
    local_interface *iface = find_addr_in_list(addr);
    if (iface != nullptr && (iface->flags & flags))
        iface = nullptr;
    return iface;
}

// Both addresses must be of one family. The result is itself an address of that family, so
// cmp_addr_distance can compare two of them.
void calc_addr_distance(sockaddr_u *dist, const sockaddr_u *a1, const sockaddr_u *a2)
{
    REQUIRE(AF(a1) == AF(a2));
    ZERO_SOCK(dist);
    SET_AF(dist, AF(a1));

    if (IS_IPV4(a1)) {
        const u_int32 a1val = SRCADR(a1);
        const u_int32 a2val = SRCADR(a2);
        SET_ADDR4(dist, a1val > a2val ? a1val - a2val : a2val - a1val);
        return;
    }
    const u_char *o1 = SOCK_ADDR6(a1).s6_addr;
    const u_char *o2 = SOCK_ADDR6(a2).s6_addr;
    u_char *od = SOCK_ADDR6(dist).s6_addr;
    size_t found = 0;
    while (found < 16 && o1[found] == o2[found])
        found++;
    // Equal addresses leave dist at the zero set above, the smallest distance there is.
    if (found == 16)
        return;
    // The first differing byte decides which address is larger, as bytes are in network order. The
    // bytes before it stay zero.
    const bool a1_greater = o1[found] > o2[found];
    const u_char *big = a1_greater ? o1 : o2;
    const u_char *small = a1_greater ? o2 : o1;
    for (size_t i = found; i < 16; i++)
        od[i] = static_cast<u_char>(big[i] - small[i]);
}

// Returns -1, 0 or 1 as d1 is smaller, equal or larger. IPv6 bytes are compared from the most
// significant one, so the first difference settles it.
int cmp_addr_distance(const sockaddr_u *d1, const sockaddr_u *d2)
{
    REQUIRE(AF(d1) == AF(d2));
    if (IS_IPV4(d1)) {
        if (SRCADR(d1) < SRCADR(d2))
            return -1;
        return SRCADR(d1) == SRCADR(d2) ? 0 : 1;
    }
    const u_char *o1 = SOCK_ADDR6(d1).s6_addr;
    const u_char *o2 = SOCK_ADDR6(d2).s6_addr;
    for (size_t i = 0; i < 16; i++) {
        if (o1[i] < o2[i])
            return -1;
        if (o1[i] > o2[i])
            return 1;
    }
    return 0;
}

local_interface *findclosestinterface(sockaddr_u *addr, u_int32 flags)
{
    local_interface *winner = nullptr;
    sockaddr_u min_dist;
    ZERO_SOCK(&min_dist);
    for (local_interface *ep = ep_list; ep != nullptr; ep = ep->link) {
        // The family test has to come before calc_addr_distance, which asserts that the families
        // match.
        if (ep->ignore_packets || AF(addr) != ep->family || (flags & ep->flags))
            continue;
        sockaddr_u addr_dist;
        calc_addr_distance(&addr_dist, addr, &ep->sin);
        // min_dist means nothing until there is a winner. The strict comparison keeps the earlier
        // list entry when distances tie.
        if (winner == nullptr || cmp_addr_distance(&addr_dist, &min_dist) < 0) {
            min_dist = addr_dist;
            winner = ep;
        }
    }
    if (debug > 3) {
        if (winner == nullptr)
            std::printf("findclosestinterface(%s) failed\n", socktoa(addr));
        else
            std::printf("findclosestinterface(%s) -> %s\n", socktoa(addr),
                        socktoa(&winner->sin));
    }
    return winner;
}

// Returns null when the socket calls fail or no interface is left after the exclusions; unlike its
// callers it does not fall back to a wildcard.
local_interface *findlocalinterface(sockaddr_u *addr, u_int32 flags, int bcast)
{
    if (debug > 3)
        std::printf("Finding interface for addr %s in list of addresses\n", socktoa(addr));

    const int s = socket(AF(addr), SOCK_DGRAM, 0);
    if (s < 0)
        return nullptr;
    if (bcast) {
        const int on = 1;
        // Without this option the kernel can refuse to connect to a broadcast address.
        if (setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0) {
            close(s);
            return nullptr;
        }
    }
    // Connecting a datagram socket sends nothing; it makes the kernel choose a route and with it a
    // source address. Having no route shows up as a failure here.
    if (connect(s, &addr->sa, SOCKLEN(addr)) != 0) {
        close(s);
        return nullptr;
    }
    sockaddr_u saddr;
    ZERO_SOCK(&saddr);
    socklen_t socklen = sizeof(saddr);
    const int rtn = getsockname(s, &saddr.sa, &socklen);
    // Closed before rtn is tested, so both outcomes release the socket.
    close(s);
    if (rtn != 0)
        return nullptr;
    if (debug > 3)
        std::printf("findlocalinterface: kernel maps %s to %s\n", socktoa(addr), socktoa(&saddr));

    local_interface *iface = getinterface(&saddr, flags);
    // The kernel's address may be unlisted, excluded or on an interface that ignores packets.
    // Loopback is added to the exclusions so that mere numeric closeness cannot select it.
    if (iface == nullptr || iface->ignore_packets)
        iface = findclosestinterface(&saddr, flags | INT_LOOPBACK);
    if (iface != nullptr && iface->ignore_packets)
        iface = nullptr;
    return iface;
}

// The result can be a wildcard, so a caller that needs a specific interface has to test
// INT_WILDCARD.
local_interface *findinterface(sockaddr_u *addr)
{
    local_interface *iface = findlocalinterface(addr, INT_WILDCARD, 0);
    if (iface != nullptr) {
        if (debug > 3)
            std::printf("Found interface #%u %s for address %s\n", iface->ifnum, iface->name,
                        socktoa(addr));
        return iface;
    }
    if (debug > 3)
        std::printf("Found no interface for address %s - returning wildcard\n", socktoa(addr));
    return wildcard_of(addr);
}

// A link-scope IPv6 multicast group: ff, flags nibble, scope nibble 2.
static bool is_linkscope_group(const sockaddr_u *addr)
{
    const u_char *o = SOCK_ADDR6(addr).s6_addr;
    // The flags nibble is masked out, so ff02::1 and ff12::1 both match.
    return o[0] == 0xff && (o[1] & 0x0f) == 0x02;
}

local_interface *findbcastinter(sockaddr_u *addr)
{
    if (debug > 3)
        std::printf("Finding broadcast/multicast interface for addr %s in list of addresses\n",
                    socktoa(addr));

    local_interface *iface = findlocalinterface(addr, INT_LOOPBACK | INT_WILDCARD, 1);
    if (iface != nullptr) {
        if (debug > 3)
            std::printf("Easily found bcast-/mcast- interface index #%u %s\n", iface->ifnum,
                        iface->name);
        return iface;
    }

    const bool ismcast = addr_ismulticast(addr);
    // Used when routing gave no answer. The first match leaves the loop by break; running off the
    // end leaves iface null.
    for (iface = ep_list; iface != nullptr; iface = iface->link) {
        if ((iface->flags & INT_WILDCARD) || iface->ignore_packets || AF(addr) != iface->family ||
            (iface->flags & INT_LOOPBACK))
            continue;
        // A multicast-capable interface is enough for most groups, but a link-scope group also
        // needs one with a link-local address. Interfaces without multicast go on to the broadcast
        // and subnet tests.
        if (ismcast && (iface->flags & INT_MULTICAST)) {
            if (IS_IPV6(addr) && is_linkscope_group(addr) &&
                !IN6_IS_ADDR_LINKLOCAL(&SOCK_ADDR6(&iface->sin)))
                continue;
            break;
        }
        if (IS_IPV4(addr)) {
            if (ADDR_EQ(&iface->bcast, addr))
                break;
            const u_int32 m = NSRCADR(&iface->mask);
            if ((NSRCADR(&iface->sin) & m) == (NSRCADR(addr) & m))
                break;
        } else if (IS_IPV6(addr)) {
            if (ADDR_EQ(&iface->bcast, addr))
                break;
            // Copied before netof runs again, so the comparison does not rely on two of its
            // results being valid at once.
            sockaddr_u ifnet = *netof(&iface->sin);
            const sockaddr_u *addrnet = netof(addr);
            if (ADDR_EQ(&ifnet, addrnet))
                break;
        }
    }

    if (iface != nullptr) {
        if (debug > 3)
            std::printf("Found bcast-/mcast- interface index #%u %s\n", iface->ifnum,
                        iface->name);
        return iface;
    }
    if (debug > 3)
        std::printf("No bcast interface found for %s\n", socktoa(addr));
    return wildcard_of(addr);
}

// Returns null when no specific interface is found, never a wildcard. A given dstadr is used as it
// stands for peers without the cast flags below, unless it is the wildcard.
local_interface *select_peerinterface(struct peer *peer, sockaddr_u *srcadr,
                                      local_interface *dstadr)
{
    local_interface *wild = wildcard_of(srcadr);
    local_interface *ep;

    if (IS_IPV4(srcadr) && (SRCADR(srcadr) & 0xffff0000u) == 0x7f7f0000u) {
        // a reference clock: the loopback record or none
        ep = loopback_interface;
        return ep != nullptr && (ep->flags & INT_WILDCARD) ? nullptr : ep;
    }
    if (peer->cast_flags & (MDF_BCLNT | MDF_ACAST | MDF_MCAST | MDF_BCAST)) {
        ep = findbcastinter(srcadr);
        if (debug > 3) {
            if (ep != nullptr)
                std::printf("Found *-cast interface %s for address %s\n", socktoa(&ep->sin),
                            socktoa(srcadr));
            else
                std::printf("No *-cast local address found for address %s\n", socktoa(srcadr));
        }
    } else {
        ep = dstadr != nullptr ? dstadr : wild;
    }
    // Reached with the wildcard when dstadr was null or the wildcard itself, or when
    // findbcastinter found nothing; the kernel's route then gets a say.
    if (ep == wild)
        ep = findinterface(srcadr);
    if (ep != nullptr && (ep->flags & INT_WILDCARD))
        ep = nullptr;
    return ep;
}
