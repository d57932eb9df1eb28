// Local interfaces (see interface.h).
#include "interface.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "alloc.h"
#include "cmn_assert.h"
#include "cmn_interface.h"
#include "control.h"
#include "ifchoice.h"
#include "init_lib.h"
#include "iosignal.h"
#include "keys.h"
#include "logging.h"
#include "monitor.h"
#include "nic_rules.h"
#include "ntp_io.h"
#include "peer.h"
#include "restrict.h"
#include "routing.h"
#include "socktoa.h"
#include "tempod-opts.h"
#include "timer.h"
#include "watched_fds.h"
#include "worker.h"

// Keeps the set of local address records: it scans the system's interfaces, binds a socket per
// address, and drops records whose address has gone. Each scan flips sys_interphase and stamps the
// records it meets with the new value, so a record still carrying the old value afterwards was not
// seen and is deleted. A record is reachable through ep_list, through remoteaddr_list by address,
// and, when multicast capable, through one of two mc_link lists; add_interface and
// remove_interface keep these in step with ninterfaces. io_open_sockets makes the wildcard records
// and runs the first scan, and interface_update repeats the scan later, both with SIGIO blocked.
#define NTP_PORT 123

// Owns the records. The other lists and the three single pointers below refer to the same objects,
// so a record must leave all of them before it is freed.
local_interface *ep_list;
u_int ninterfaces;
// Threaded through mc_link, not link, so one record can be on ep_list and on a multicast list at
// once.
local_interface *mc4_list;
local_interface *mc6_list;
local_interface *any_interface;
local_interface *any6_interface;
local_interface *loopback_interface;
// Alternates between 0 and 1 with every scan. Only equality with a record's phase matters.
u_short sys_interphase;
u_int32 sys_ifnum;
// Maps an address to its record. add_addr_to_list refuses an address that is already present, so a
// lookup has at most one answer.
remoteaddr_entry *remoteaddr_list;
int interface_interval = 300; // init_io sets it again

// The wildcard records are any_interface / any6_interface.
#define wildipv4 any_interface
#define wildipv6 any6_interface

static int sockets_opened; // io_open_sockets ran

// --- records

// All ones of the family (the host mask of the restriction entries).
static void iface_hostmask(sockaddr_u *mask, int family)
{
    SET_ANYADDR(mask, family);
    if (family == AF_INET)
        SET_ADDR4N(mask, htonl(0xffffffffu));
    else
        std::memset(&mask->sa6.sin6_addr, 0xff, 16);
}

// Descriptors start at -1 because 0 is a valid one. The phase is the current scan's, so a record
// made during a scan survives that scan's deletion pass.
void init_interface(local_interface *ep)
{
    std::memset(ep, 0, sizeof(*ep));
    ep->fd = -1;
    ep->bfd = -1;
    ep->phase = sys_interphase;
}

// Returns a heap record with its own number and start time, otherwise a plain byte copy of protot.
// Link pointers are copied too, so the prototype should not itself be on a list.
local_interface *new_interface(const local_interface *protot)
{
    auto *iface = static_cast<local_interface *>(emalloc(sizeof(local_interface)));
    if (protot != nullptr)
        std::memcpy(iface, protot, sizeof(*iface));
    else
        init_interface(iface);
    // Numbers are not reused when a record is deleted, and a record whose socket cannot be opened
    // uses one up as well, so the numbers seen in the log may have gaps.
    iface->ifnum = sys_ifnum++;
    iface->start_time = current_time;
    return iface;
}

// Frees the memory only. Lists, sockets and peers must have let go of the record first, which
// update_interfaces arranges through remove_interface and the steps after it.
void delete_interface(local_interface *ep)
{
    std::free(ep);
}

// Flags are ORed in and unused fields are left alone, so itf must have been through init_interface
// first.
void convert_cmn_if(const cmn_interface *isc, local_interface *itf, u_short port)
{
    // strncpy adds no terminator when the source fills the buffer, hence the explicit one on the
    // next line.
    std::strncpy(itf->name, isc->name, sizeof(itf->name) - 1);
    itf->name[sizeof(itf->name) - 1] = '\0';
    itf->ifindex = isc->ifindex;
    itf->family = static_cast<u_short>(isc->family);
    SET_AF(&itf->sin, itf->family);
    SET_AF(&itf->mask, itf->family);
    SET_AF(&itf->bcast, itf->family);
    SET_PORT(&itf->sin, port);
    SET_PORT(&itf->mask, port);
    SET_PORT(&itf->bcast, port);

    if (isc->family == AF_INET) {
        std::memcpy(&itf->sin.sa4.sin_addr, isc->address.address.octets, 4);
        std::memcpy(&itf->mask.sa4.sin_addr, isc->netmask.address.octets, 4);
        // A broadcast interface whose address carries no broadcast
        // address (possible here) is not broadcast capable for us.
        if ((isc->flags & CMN_INTERFACEFLAG_BROADCAST) && isc->broadcast.family == AF_INET) {
            itf->flags |= INT_BROADCAST;
            std::memcpy(&itf->bcast.sa4.sin_addr, isc->broadcast.address.octets, 4);
        }
    } else if (isc->family == AF_INET6) {
        std::memcpy(&itf->sin.sa6.sin6_addr, isc->address.address.octets, 16);
        // A link-local address is ambiguous without its zone: the same fe80:: address may exist on
        // several links.
        SET_SCOPE(&itf->sin, isc->address.zone);
        std::memcpy(&itf->mask.sa6.sin6_addr, isc->netmask.address.octets, 16);
    }

    if (isc->flags & CMN_INTERFACEFLAG_UP)
        itf->flags |= INT_UP;
    if (isc->flags & CMN_INTERFACEFLAG_POINTTOPOINT)
        itf->flags |= INT_PPP;
    if (isc->flags & CMN_INTERFACEFLAG_LOOPBACK)
        itf->flags |= INT_LOOPBACK;
    if (isc->flags & CMN_INTERFACEFLAG_MULTICAST)
        itf->flags |= INT_MULTICAST;
    if (isc->flags & CMN_INTERFACEFLAG_PRIVACY)
        itf->flags |= INT_PRIVACY;

    // Loopback only for 127.0.0.0/8 and ::1.
    if (itf->flags & INT_LOOPBACK) {
        bool keep = false;
        if (IS_IPV4(&itf->sin))
            keep = (SRCADR(&itf->sin) >> 24) == 127;
        else if (IS_IPV6(&itf->sin))
            keep = IN6_IS_ADDR_LOOPBACK(&itf->sin.sa6.sin6_addr);
        if (!keep)
            itf->flags &= ~INT_LOOPBACK;
    }
}

// --- debug output

static void hexdump_sockaddr(const sockaddr_u *sa)
{
    // Prints the whole union, unused bytes included, with a space after each group of four bytes.
    for (size_t i = 0; i < sizeof(*sa); i++) {
        std::printf("%02x", sa->octets[i]);
        if (i % 4 == 3)
            std::printf(" ");
    }
    std::printf("\n");
}

void interface_dump(const local_interface *ep)
{
    std::printf("Dumping interface: %p\n", static_cast<const void *>(ep));
    std::printf("fd = %d\n", ep->fd);
    std::printf("bfd = %d\n", ep->bfd);
    std::printf("sin = %s,\n", socktoa(&ep->sin));
    hexdump_sockaddr(&ep->sin);
    std::printf("bcast = %s,\n", socktoa(&ep->bcast));
    hexdump_sockaddr(&ep->bcast);
    std::printf("mask = %s,\n", socktoa(&ep->mask));
    hexdump_sockaddr(&ep->mask);
    std::printf("name = %s\n", ep->name);
    std::printf("flags = 0x%08x\n", ep->flags);
    std::printf("last_ttl = %d\n", ep->last_ttl);
    std::printf("addr_refid = %08x\n", ep->addr_refid);
    std::printf("num_mcast = %d\n", ep->num_mcast);
    std::printf("received = %ld\n", ep->received);
    std::printf("sent = %ld\n", ep->sent);
    std::printf("notsent = %ld\n", ep->notsent);
    std::printf("ifindex = %u\n", ep->ifindex);
    std::printf("peercnt = %u\n", ep->peercnt);
    std::printf("phase = %u\n", ep->phase);
}

void print_interface(const local_interface *ep, const char *pfx, const char *sfx)
{
    std::printf("%sinterface #%u: fd=%d, bfd=%d, name=%s, flags=0x%x, ifindex=%u, sin=%s", pfx,
                ep->ifnum, ep->fd, ep->bfd, ep->name, ep->flags, ep->ifindex, socktoa(&ep->sin));
    if (AF(&ep->sin) == AF_INET) {
        if (ep->flags & INT_BROADCAST)
            std::printf(", bcast=%s", socktoa(&ep->bcast));
        std::printf(", mask=%s", socktoa(&ep->mask));
    }
    std::printf(", %s:%s", ep->ignore_packets ? "Disabled" : "Enabled", sfx);
    // The full dump is added only above debug level 4. The flush comes last so that the output
    // appears at once, even when it goes to a file or pipe.
    if (debug > 4)
        interface_dump(ep);
    std::fflush(stdout);
}

// --- the address list

void add_addr_to_list(const sockaddr_u *addr, local_interface *ep)
{
    // The first record listed for an address wins; a later attempt leaves the list unchanged. To
    // move an address to another record, its old entry must be removed beforehand.
    if (find_addr_in_list(addr) == nullptr) {
        auto *laddr = static_cast<remoteaddr_entry *>(emalloc_zero(sizeof(remoteaddr_entry)));
        std::memcpy(&laddr->addr, addr, sizeof(laddr->addr));
        laddr->ep = ep;
        laddr->link = remoteaddr_list;
        remoteaddr_list = laddr;
        if (debug > 3)
            std::printf("Added addr %s to list of addresses\n", socktoa(addr));
    } else if (debug > 3) {
        std::printf("WARNING: Attempt to add duplicate addr %s to address list\n", socktoa(addr));
    }
}

// Walks the links rather than the entries, so the head needs no special case. It can stop at the
// first match because addresses are not listed twice.
void delete_addr_from_list(const sockaddr_u *addr)
{
    for (remoteaddr_entry **pp = &remoteaddr_list; *pp != nullptr; pp = &(*pp)->link) {
        remoteaddr_entry *entry = *pp;
        if (ADDR_EQ(addr, &entry->addr)) {
            *pp = entry->link;
            if (debug > 3)
                std::printf("Deleted addr %s from list of addresses\n", socktoa(addr));
            std::free(entry);
            return;
        }
    }
}

// Unlike delete_addr_from_list this goes through the whole list, since several addresses may lead
// to the same record.
void delete_interface_from_list(local_interface *ep)
{
    remoteaddr_entry **pp = &remoteaddr_list;
    while (*pp != nullptr) {
        remoteaddr_entry *entry = *pp;
        if (entry->ep == ep) {
            *pp = entry->link;
            if (debug > 3)
                std::printf("Deleted addr %s for interface #%u %s from list of addresses\n",
                            socktoa(&entry->addr), ep->ifnum, ep->name);
            std::free(entry);
        } else {
            // Advance only past an entry that is kept. After a removal *pp already refers to the
            // following entry, and advancing then would skip it.
            pp = &entry->link;
        }
    }
}

local_interface *find_addr_in_list(const sockaddr_u *addr)
{
    if (debug > 3)
        std::printf("Searching for addr %s in list of addresses - ", socktoa(addr));
    for (const remoteaddr_entry *entry = remoteaddr_list; entry != nullptr; entry = entry->link)
        if (ADDR_EQ(&entry->addr, addr)) {
            if (debug > 3)
                std::printf("FOUND\n");
            return entry->ep;
        }
    if (debug > 3)
        std::printf("NOT FOUND\n");
    return nullptr;
}

// Every bit in flags has to be set in the record, and with flags 0 the address alone decides.
// getinterface uses its flags the other way round, as bits that rule a record out.
local_interface *find_flagged_addr_in_list(const sockaddr_u *addr, u_int32 flags)
{
    if (debug > 3)
        std::printf("Finding addr %s with flags %d in list: ", socktoa(addr), flags);
    for (const remoteaddr_entry *entry = remoteaddr_list; entry != nullptr; entry = entry->link)
        if (ADDR_EQ(&entry->addr, addr) && (entry->ep->flags & flags) == flags) {
            if (debug > 3)
                std::printf("FOUND\n");
            return entry->ep;
        }
    if (debug > 3)
        std::printf("NOT FOUND\n");
    return nullptr;
}

// --- helpers

int addr_samesubnet(const sockaddr_u *a, const sockaddr_u *a_mask, const sockaddr_u *b,
                    const sockaddr_u *b_mask)
{
    REQUIRE(AF(a) == AF(a_mask));
    REQUIRE(AF(b) == AF(b_mask));
    if (!ADDR_EQ(a_mask, b_mask))
        return FALSE;
    if (IS_IPV4(a)) {
        const u_int32 m = NSRCADR(a_mask);
        return (NSRCADR(a) & m) == (NSRCADR(b) & m) ? TRUE : FALSE;
    }
    if (!IS_IPV6(a))
        return FALSE;
    // The words stay in network byte order; masking and comparing for equality work bit by bit, so
    // no conversion is needed. memcpy avoids any alignment assumption.
    u_int32 pa[4], pb[4], pm[4];
    std::memcpy(pa, &SOCK_ADDR6(a), 16);
    std::memcpy(pb, &SOCK_ADDR6(b), 16);
    std::memcpy(pm, &SOCK_ADDR6(a_mask), 16);
    for (int i = 0; i < 4; i++)
        if ((pa[i] & pm[i]) != (pb[i] & pm[i]))
            return FALSE;
    return TRUE;
}

void set_reuseaddr(int flag)
{
    for (local_interface *ep = ep_list; ep != nullptr; ep = ep->link) {
        // Wildcard sockets are passed over and keep whatever setting they were opened with.
        if ((ep->flags & INT_WILDCARD) || ep->fd == -1)
            continue;
        if (debug > 3)
            std::printf("setting SO_REUSEADDR on %.16s@%s to %s\n", ep->name, socktoa(&ep->sin),
                        flag ? "on" : "off");
        const int on = flag ? 1 : 0;
        if (setsockopt(ep->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
            msyslog(LOG_ERR, "set_reuseaddr: setsockopt(%s, SO_REUSEADDR, %s) failed: %m",
                    socktoa(&ep->sin), flag ? "on" : "off");
    }
}

void log_listen_address(local_interface *ep)
{
    msyslog(LOG_INFO, "%s on %u %s %s", ep->ignore_packets ? "Listen and drop" : "Listen normally",
            ep->ifnum, ep->name, sockporttoa(&ep->sin));
}

// --- the lists

// Scope-local (fe80::/10 or fec0::/10), privacy, universal identifier.
struct v6props {
    bool scopelocal = false;
    bool privacy = false;
    bool univ_iid = false;
};

// For an IPv4 record all three properties stay false, which is why add_interface puts IPv4 records
// at the head of their list.
static v6props v6_properties(const local_interface *ep)
{
    v6props p;
    if (!IS_IPV6(&ep->sin))
        return p;
    const u_char *o = SOCK_ADDR6(&ep->sin).s6_addr;
    // The top two bits of the second byte decide: fe80:: gives 0x80 and fec0:: gives 0xc0, so both
    // count, while 2001:db8:: already fails on its first byte.
    p.scopelocal = o[0] == 0xfe && ((o[1] & 0xc0) == 0x80 || (o[1] & 0xc0) == 0xc0);
    p.privacy = (ep->flags & INT_PRIVACY) != 0;
    // Tests the universal/local bit of the interface identifier, which starts at byte 8: 0x02
    // there gives true, 0x00 false.
    p.univ_iid = (o[8] & 0x02) != 0;
    return p;
}

// Enters a record on ep_list and, if it qualifies, on its family's multicast list. For IPv6 an
// interface's less suitable addresses are kept off that list: global beats scope-local, and within
// one subnet a public address beats a privacy one and a universal identifier beats a local one.
void add_interface(local_interface *ep)
{
    ep->addr_refid = addr2refid(&ep->sin);
    // Appending keeps ep_list in creation order. The wildcard records therefore come first, since
    // create_sockets makes them before the scan.
    local_interface **pp = &ep_list;
    while (*pp != nullptr)
        pp = &(*pp)->link;
    ep->link = nullptr;
    *pp = ep;
    ninterfaces++;

    // Such a record is still on ep_list and counted; it is only left out of the multicast lists.
    if (ep->ignore_packets || !(ep->flags & INT_MULTICAST) || (ep->flags & INT_LOOPBACK))
        return;

    local_interface **list = IS_IPV4(&ep->sin) ? &mc4_list : &mc6_list;
    const v6props mine = v6_properties(ep);
    if (IS_IPV6(&ep->sin) && debug > 3)
        std::printf("add_interface mcast-capable %s%s%s%s\n", socktoa(&ep->sin),
                    mine.scopelocal ? " link/scope-local" : "", mine.univ_iid ? " univ-IID" : "",
                    mine.privacy ? " privacy" : "");

    if (IS_IPV6(&ep->sin)) {
        local_interface **pscan = list;
        while (*pscan != nullptr) {
            local_interface *scan = *pscan;
            // Only addresses of the same named interface compete, so each interface can keep its
            // own entry.
            if (AF(&scan->sin) != AF(&ep->sin) || std::strcmp(scan->name, ep->name) != 0) {
                pscan = &scan->mc_link;
                continue;
            }
            const bool samesubnet = addr_samesubnet(&ep->sin, &ep->mask, &scan->sin, &scan->mask);
            const v6props theirs = v6_properties(scan);
            if (debug > 3)
                std::printf("add_interface mcast-capable scan %s%s%s%s\n", socktoa(&scan->sin),
                            theirs.scopelocal ? " link/scope-local" : "",
                            theirs.univ_iid ? " univ-IID" : "", theirs.privacy ? " privacy" : "");
            // The listed address is preferable, so the new one stays off the list: with
            // 2001:db8::1 of eth0 listed, fe80::1 of eth0 stops here. Returning also skips the
            // multicast socket option further down.
            if ((mine.scopelocal && !theirs.scopelocal) ||
                (samesubnet && ((mine.privacy && !theirs.privacy) ||
                                (!mine.univ_iid && theirs.univ_iid)))) {
                if (debug > 3)
                    std::printf("did not add %s to %s of IPv6 multicast-capable list which "
                                "already has %s\n",
                                socktoa(&ep->sin), mine.scopelocal ? "tail" : "head",
                                socktoa(&scan->sin));
                return;
            }
            // The mirror case: with fe80::1 of eth0 listed, adding 2001:db8::1 of eth0 takes
            // fe80::1 off. pscan is not advanced, because it already refers to the next record.
            if ((theirs.scopelocal && !mine.scopelocal) ||
                (samesubnet && ((theirs.privacy && !mine.privacy) ||
                                (!theirs.univ_iid && mine.univ_iid)))) {
                *pscan = scan->mc_link;
                scan->mc_link = nullptr;
                if (debug > 3)
                    std::printf("%s %s from IPv6 multicast-capable list to add %s\n", "removed",
                                socktoa(&scan->sin), socktoa(&ep->sin));
                continue;
            }
            pscan = &scan->mc_link;
        }
    }

    // Scope-local addresses go to the tail and all others to the head, so a walk from the head
    // meets the wider-scoped addresses first.
    if (mine.scopelocal) {
        local_interface **pt = list;
        while (*pt != nullptr)
            pt = &(*pt)->mc_link;
        ep->mc_link = nullptr;
        *pt = ep;
    } else {
        ep->mc_link = *list;
        *list = ep;
    }
    if (debug > 3)
        std::printf("added %s to %s of IPv%s multicast-capable unicast local address list\n",
                    socktoa(&ep->sin), mine.scopelocal ? "tail" : "head",
                    IS_IPV4(&ep->sin) ? "4" : "6");

    if (ep->fd == -1)
        return;
    if (IS_IPV4(&ep->sin)) {
        struct in_addr addr = ep->sin.sa4.sin_addr;
        if (setsockopt(ep->fd, IPPROTO_IP, IP_MULTICAST_IF, &addr, sizeof(addr)) != 0)
            msyslog(LOG_ERR, "setsockopt IP_MULTICAST_IF %s fails: %m", socktoa(&ep->sin));
    } else {
        const u_int ifindex = ep->ifindex;
        // IPv6 selects the outgoing interface by index, where IPv4 above uses the local address. A
        // failure is not logged when the index equals the address's scope id.
        if (setsockopt(ep->fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &ifindex, sizeof(ifindex)) != 0 &&
            ifindex != SCOPE(&ep->sin))
            msyslog(LOG_ERR, "setsockopt IPV6_MULTICAST_IF %u for %s fails: %m", ifindex,
                    socktoa(&ep->sin));
    }
}

// Undoes add_interface and create_interface but does not free ep, so the caller can still report
// the record. Peers, loopback_interface and the wildcard pointers are left to the caller.
void remove_interface(local_interface *ep)
{
    for (local_interface **pp = &ep_list; *pp != nullptr; pp = &(*pp)->link)
        if (*pp == ep) {
            *pp = ep->link;
            break;
        }
    ep->link = nullptr;

    // Also with ignore_packets set: a record that entered the list and was
    // disabled later (conflicting rules) must not stay on it once freed.
    if (ep->flags & INT_MULTICAST) {
        local_interface **list = IS_IPV4(&ep->sin) ? &mc4_list : &mc6_list;
        bool found = false;
        for (local_interface **pp = list; *pp != nullptr; pp = &(*pp)->mc_link)
            if (*pp == ep) {
                *pp = ep->mc_link;
                found = true;
                break;
            }
        ep->mc_link = nullptr;
        if (debug > 3 && (found || !ep->ignore_packets))
            std::printf("%s %s IPv%s multicast-capable unicast local address list\n",
                        socktoa(&ep->sin), found ? "removed from" : "not found on",
                        IS_IPV4(&ep->sin) ? "4" : "6");
    }

    // Must happen before the record is freed, or an address lookup would return a dangling
    // pointer.
    delete_interface_from_list(ep);

    if (ep->fd != -1) {
        msyslog(LOG_INFO,
                "Deleting interface #%u %s, %s#%d, interface stats: received=%ld, sent=%ld, "
                "dropped=%ld, active_time=%ld secs",
                ep->ifnum, ep->name, socktoa(&ep->sin), SRCPORT(&ep->sin), ep->received, ep->sent,
                ep->notsent, static_cast<long>(current_time - ep->start_time));
        close_and_delete_fd_from_list(ep->fd);
        // Marks the socket as gone, so that a later look at the still allocated record does not
        // take a closed and possibly reused descriptor for its own.
        ep->fd = -1;
    }
    if (ep->bfd != -1) {
        msyslog(LOG_INFO, "stop listening for broadcasts to %s on interface #%u %s",
                socktoa(&ep->bcast), ep->ifnum, ep->name);
        close_and_delete_fd_from_list(ep->bfd);
        ep->bfd = -1;
        ep->flags &= ~INT_BCASTOPEN;
    }

    // Not tied to whether the record was found above, so call this exactly once for a record that
    // add_interface has entered.
    ninterfaces--;
    mon_clearinterface(ep);

    sockaddr_u resmask;
    // The address, host mask and match flags have to be the ones create_interface used, so that
    // this names the same restriction entry.
    iface_hostmask(&resmask, AF(&ep->sin));
    hack_restrict(RESTRICT_REMOVEIF, &ep->sin, &resmask, RESM_NTPONLY | RESM_INTERFACE,
                  RES_IGNORE, 0);
}

// --- creating records

static local_interface *make_wildcard(int family, u_short port, nic_rule_action action)
{
    // With no prototype the record starts zeroed, so the address set up below is the wildcard
    // address and needs only its family and port.
    local_interface *ep = new_interface(nullptr);
    ep->family = static_cast<u_short>(family);
    SET_AF(&ep->sin, family);
    SET_PORT(&ep->sin, port);
    SET_AF(&ep->mask, family);
    if (family == AF_INET6) {
        std::strcpy(ep->name, "v6wildcard");
        std::memset(&ep->mask.sa6.sin6_addr, 0xff, 16);
        ep->flags = INT_UP | INT_WILDCARD;
    } else {
        std::strcpy(ep->name, "v4wildcard");
        SET_ADDR4N(&ep->mask, htonl(0xffffffffu));
        ep->flags = INT_UP | INT_BROADCAST | INT_WILDCARD;
        SET_AF(&ep->bcast, AF_INET);
        SET_PORT(&ep->bcast, port);
    }
    // With ACTION_DROP the wildcard socket is still opened; the record is merely marked so that
    // its packets are ignored.
    ep->ignore_packets = action == ACTION_DROP;
    return ep;
}

// The daemon cannot run without the wildcard socket it was told to open, so failure here ends the
// process, whereas create_interface only logs and returns null.
static void open_wildcard(local_interface *ep)
{
    ep->fd = open_socket(&ep->sin, 0, 1, ep);
    if (ep->fd == -1) {
        msyslog(LOG_ERR,
                "unable to bind to wildcard address %s - another process may be running - "
                "EXITING",
                socktoa(&ep->sin));
        lib_exit(1);
    }
    if (IS_IPV6(&ep->sin))
        wildipv6 = ep;
    else
        wildipv4 = ep;
    add_addr_to_list(&ep->sin, ep);
    add_interface(ep);
    log_listen_address(ep);
    if (debug > 1)
        print_interface(ep, "created ", "\n");
}

// An address family that does not work, or whose wildcard address the nic rules ignore, gets no
// record, and its wildcard pointer stays null.
void create_wildcards(u_short port)
{
    // Slot 0 is IPv6 and slot 1 IPv4, so IPv6 is numbered, opened and listed first.
    local_interface *made[2] = {nullptr, nullptr};
    if (ipv6_works) {
        sockaddr_u wildaddr;
        SET_ANYADDR(&wildaddr, AF_INET6);
        SET_PORT(&wildaddr, port);
        const nic_rule_action action = interface_action(nullptr, &wildaddr, 0);
        if (action != ACTION_IGNORE)
            made[0] = make_wildcard(AF_INET6, port, action);
    }
    if (ipv4_works) {
        sockaddr_u wildaddr;
        SET_ANYADDR(&wildaddr, AF_INET);
        SET_PORT(&wildaddr, port);
        const nic_rule_action action = interface_action(nullptr, &wildaddr, 0);
        if (action != ACTION_IGNORE)
            made[1] = make_wildcard(AF_INET, port, action);
    }
    for (local_interface *ep : made)
        if (ep != nullptr)
            open_wildcard(ep);
}

// Returns a bound and listed copy of protot, or null if no socket could be opened. The socket
// comes first, so a failure has no list entry or restriction to undo, just the record to free.
local_interface *create_interface(u_short port, const local_interface *protot)
{
    if (debug > 1)
        std::printf("create_interface(%s#%d)\n", socktoa(&protot->sin), port);

    local_interface *iface = new_interface(protot);
    iface->fd = open_socket(&iface->sin, 0, 0, iface);
    if (iface->fd != -1)
        log_listen_address(iface);

    if (iface->fd == -1) {
        msyslog(LOG_ERR, "unable to create socket on %s (%u) for %s#%d", iface->name,
                iface->ifnum, socktoa(&iface->sin), port);
        delete_interface(iface);
        return nullptr;
    }

    // Packets from our own addresses and the NTP port are ignored.
    sockaddr_u resmask;
    iface_hostmask(&resmask, AF(&iface->sin));
    hack_restrict(RESTRICT_FLAGS, &iface->sin, &resmask, RESM_NTPONLY | RESM_INTERFACE,
                  RES_IGNORE, 0);

    // The first IPv4 loopback record is kept and later ones do not replace it. update_interfaces
    // clears the pointer when that record goes, so a later scan can set it again.
    if (loopback_interface == nullptr && AF_INET == iface->family &&
        (iface->flags & INT_LOOPBACK))
        loopback_interface = iface;

    add_addr_to_list(&iface->sin, iface);
    add_interface(iface);
    if (debug > 1)
        print_interface(iface, "created ", "\n");
    return iface;
}

// --- the scan

static void call_receiver(interface_receiver_t receiver, void *data, local_interface *ep,
                          u_char action)
{
    if (receiver == nullptr)
        return;
    // Lives on the stack, so a receiver must copy what it wants to keep from it.
    interface_info ifi;
    ifi.ep = ep;
    ifi.action = action;
    receiver(data, &ifi);
}

// Returns TRUE only if a record was created; deletions alone give FALSE. Run it with SIGIO
// blocked, as its callers do, since it changes lists and closes sockets.
int update_interfaces(u_short port, interface_receiver_t receiver, void *data)
{
    int new_interface_found = FALSE;
    if (debug > 2)
        std::printf("update_interfaces(%d)\n", port);

    static int dummy_mctx;
    cmn_interfaceiter_t *iter = nullptr;
    if (cmn_interfaceiter_create(&dummy_mctx, &iter) != CMN_R_SUCCESS)
        return FALSE;

    // Flipped only once the iterator exists. If creating it fails, every record keeps a current
    // phase and nothing is deleted.
    sys_interphase ^= 0x1;

    for (cmn_result_t result = cmn_interfaceiter_first(iter); result == CMN_R_SUCCESS;
         result = cmn_interfaceiter_next(iter)) {
        cmn_interface isc;
        if (cmn_interfaceiter_current(iter, &isc) != CMN_R_SUCCESS)
            break;
        if (!((isc.family == AF_INET && ipv4_works) || (isc.family == AF_INET6 && ipv6_works)))
            continue;

        // A scratch record for this one address. It is on no list, and create_interface copies it
        // if a real record is needed.
        local_interface enumep;
        init_interface(&enumep);
        convert_cmn_if(&isc, &enumep, port);
        if (debug > 3)
            print_interface(&enumep, "examining ", "\n");

        // The rules are asked again on every scan. An address that is now ignored is not confirmed
        // below, so the deletion pass removes an existing record for it.
        switch (interface_action(enumep.name, &enumep.sin, enumep.flags)) {
        case ACTION_IGNORE:
            if (debug > 3)
                std::printf("ignoring interface %s (%s) - by nic rules\n", enumep.name,
                            socktoa(&enumep.sin));
            continue;
        case ACTION_LISTEN:
            if (debug > 3)
                std::printf("listen interface %s (%s) - by nic rules\n", enumep.name,
                            socktoa(&enumep.sin));
            enumep.ignore_packets = FALSE;
            break;
        case ACTION_DROP:
            if (debug > 3)
                std::printf("drop on interface %s (%s) - by nic rules\n", enumep.name,
                            socktoa(&enumep.sin));
            enumep.ignore_packets = TRUE;
            break;
        }

        // Skipping has the same effect for an interface that went down: its record keeps the old
        // phase and is deleted after the scan.
        if (!(enumep.flags & INT_UP)) {
            if (debug > 3)
                std::printf("skipping interface %s (%s) - DOWN\n", enumep.name,
                            socktoa(&enumep.sin));
            continue;
        }
        if (is_wildcard_addr(&enumep.sin))
            continue;

        // Passing INT_WILDCARD makes a wildcard record count as not found, so it cannot stand in
        // for a specific address.
        local_interface *ep = getinterface(&enumep.sin, INT_WILDCARD);
        if (ep != nullptr && ep->fd != -1) {
            // present
            if (ep->phase == sys_interphase) {
                // the same address met earlier in this scan under another name
                std::strcpy(ep->name, "*multiple*");
            } else {
                // On the first sighting in a scan the name and rule are refreshed, which also
                // replaces a "*multiple*" left by an earlier scan.
                std::memcpy(ep->name, enumep.name, sizeof(ep->name));
                ep->ignore_packets = enumep.ignore_packets;
            }
            if (debug > 3)
                print_interface(ep, "updating ", " present\n");
            // Can only differ on a second sighting, as the first one has just copied the value. If
            // eth0 says listen and eth1 says drop for the same address, the record ends up
            // disabled until the next scan decides afresh.
            if (ep->ignore_packets != enumep.ignore_packets) {
                msyslog(LOG_ERR,
                        "WARNING: conflicting enable configuration for interfaces %s and %s for "
                        "address %s - unsupported configuration - address DISABLED",
                        enumep.name, ep->name, socktoa(&enumep.sin));
                ep->ignore_packets = TRUE;
            }
            // Confirms the record, which keeps it out of the deletion pass, and lets a second
            // sighting of the address in this scan be recognised.
            ep->phase = sys_interphase;
            call_receiver(receiver, data, ep, IFS_EXISTS);
        } else {
            // A record that lost its socket is replaced; the new record
            // takes over its address entry (the old one is deleted below,
            // its phase being stale), so the address stays findable and
            // the next scan does not make yet another record for it.
            if (ep != nullptr)
                delete_interface_from_list(ep);
            ep = create_interface(port, &enumep);
            if (ep != nullptr) {
                call_receiver(receiver, data, ep, IFS_CREATED);
                new_interface_found = TRUE;
                if (debug > 2)
                    print_interface(ep, "updating ", " new - created\n");
            } else {
                if (debug > 2)
                    print_interface(&enumep, "updating ", " new - creation FAILED");
                msyslog(LOG_INFO, "failed to init interface for address %s", socktoa(&enumep.sin));
            }
        }
    }

    cmn_interfaceiter_destroy(&iter);

    // Deletion pass: records not confirmed by this scan have gone.
    local_interface *next;
    // The successor is saved first because the body unlinks and frees ep.
    for (local_interface *ep = ep_list; ep != nullptr; ep = next) {
        next = ep->link;
        // Wildcard records are exempt because the scan skips wildcard addresses and so never
        // confirms them.
        if ((ep->flags & (INT_WILDCARD | INT_MCASTIF)) || ep->phase == sys_interphase)
            continue;
        if (debug > 2)
            print_interface(ep, "updating ", "GONE - deleting\n");
        remove_interface(ep);
        // The sockets are already closed, but the record is still readable. A receiver must not
        // keep the pointer, as the record is freed a few lines on.
        call_receiver(receiver, data, ep, IFS_DELETED);
        // Re-reads the head each time, so it relies on set_peerdstadr taking the peer off this
        // record's list. No peer may point to the record when it is freed.
        while (ep->peers != nullptr)
            set_peerdstadr(ep->peers, nullptr);
        ctl_trap_interface_gone(ep);
        if (ep == loopback_interface)
            loopback_interface = nullptr;
        delete_interface(ep);
    }

    // Comes after the deletion pass, when ep_list holds only records that are still valid.
    refresh_all_peerinterfaces();

    if (broadcast_client_enabled)
        io_setbclient();

    return new_interface_found;
}

// The order matters: the descriptor list is cleared before any socket is opened, and the wildcards
// exist before the scan. The count returned includes the wildcard records.
int create_sockets(u_short port)
{
    if (debug > 1)
        std::printf("create_sockets(%d)\n", port);
    clear_activefds();
    create_wildcards(port);
    update_interfaces(port, nullptr, nullptr);
    // Per-address sockets drop SO_REUSEADDR once the scan has bound them.
    set_reuseaddr(0);
    if (debug > 1)
        std::printf("create_sockets: Total interfaces = %d\n", ninterfaces);
    return static_cast<int>(ninterfaces);
}

void io_open_sockets(void)
{
    if (sockets_opened)
        return;
    // Tested before sockets_opened is set, so a run that only saves its configuration binds
    // nothing and does not count as opened.
    if (HAVE_OPT(SAVECONFIGQUIT))
        return;
    sockets_opened = 1;

    block_sigio();
    create_sockets(NTP_PORT);
    const int highest = maxactivefd; // the handler drops descriptors that go bad
    unblock_sigio();
    init_async_notifications();
    if (debug > 2)
        std::printf("io_open_sockets: maxactivefd %d\n", highest);
}

// The receiver is called while SIGIO is still blocked, for each record found, created or deleted.
void interface_update(interface_receiver_t receiver, void *data)
{
    block_sigio();
    const int new_interface_found = update_interfaces(NTP_PORT, receiver, data);
    unblock_sigio();
    // The resolver is woken only for new addresses, which may make lookups possible that failed
    // before.
    if (!new_interface_found)
        return;
    msyslog(LOG_DEBUG, "new interface(s) found: waking up resolver");
    interrupt_worker_sleep();
}

// Unlike in update_interfaces the receiver is called without a null test, so it must be given. It
// must not free the record either, because the link is read after the call.
void interface_enumerate(interface_receiver_t receiver, void *data)
{
    interface_info ifi;
    ifi.action = IFS_EXISTS;
    for (ifi.ep = ep_list; ifi.ep != nullptr; ifi.ep = ifi.ep->link)
        receiver(data, &ifi);
}

// Returns the module's variables to their starting values and frees the records and address
// entries. It closes no sockets and informs no peers, so nothing may use an old record afterwards.
void interface_reset(void)
{
    while (ep_list != nullptr) {
        local_interface *ep = ep_list;
        ep_list = ep->link;
        std::free(ep);
    }
    while (remoteaddr_list != nullptr) {
        remoteaddr_entry *entry = remoteaddr_list;
        remoteaddr_list = entry->link;
        std::free(entry);
    }
    ninterfaces = 0;
    // These lists share their records with ep_list, so they are only emptied; freeing through them
    // would free the same memory twice.
    mc4_list = mc6_list = nullptr;
    any_interface = any6_interface = loopback_interface = nullptr;
    sys_interphase = 0;
    sys_ifnum = 0;
    sockets_opened = 0;
    interface_interval = 300;
}
