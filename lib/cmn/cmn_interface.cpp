// Interface iterator and protocol probes (see cmn_interface.h).
//
// The kernel's address lists come from getifaddrs(): the IPv6 entries form
// the first list, the IPv4 entries the second. getifaddrs() sizes its own
// buffers, so no buffer doubling is needed; a failing call fails creation.
// Linux IPv6 entries carry the link's IFF_BROADCAST but no broadcast
// address; only IPv4 entries take a broadcast address, and an IPv4 entry
// without one (getifaddrs() then repeats the address there) simply has
// none: it is not skipped.
#include "cmn_interface.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "alloc.h"
#include "cmn_assert.h"

#define CMN_MSGSET_IFITER 7
#define CMN_MSG_GETIFCONFIG 502

// Where cmn_interfaceiter_create and free_lists get and release the address list. The release
// function is looked up when an iterator is destroyed, so the source must not be swapped while an
// iterator made from the old one is alive.
static cmn_getifaddrs_fn get_ifaddrs_fn = getifaddrs;
static cmn_freeifaddrs_fn free_ifaddrs_fn = freeifaddrs;
static cmn_nametoindex_fn nametoindex_fn = if_nametoindex;

void cmn_interfaceiter_setsource(cmn_getifaddrs_fn get, cmn_freeifaddrs_fn release,
                                 cmn_nametoindex_fn nametoindex)
{
    get_ifaddrs_fn = get != nullptr ? get : getifaddrs;
    free_ifaddrs_fn = release != nullptr ? release : freeifaddrs;
    nametoindex_fn = nametoindex != nullptr ? nametoindex : if_nametoindex;
}

// The state of one walk. list4 and list6 only point at entries inside ifap, so they are valid just
// as long as ifap is. pos and pos6 index the two lists; result tells whether current may be read.
struct cmn_interfaceiter {
    u_int32 magic;
    void *mctx;
    int mode;                 // 4, or 6 when the IPv6 list is in use
    struct ifaddrs *ifap;     // what getifaddrs() returned
    struct ifaddrs **list4;   // the IPv4 entries
    u_int32 count4;
    u_int32 pos;
    struct ifaddrs **list6;   // the IPv6 entries
    u_int32 count6;
    u_int32 pos6;
    cmn_result_t result6;     // state of the IPv6 list
    int first6;               // the IPv6 list has not yet handed over
    // read_entry overwrites this even for an entry it then skips, so it holds a usable entry only
    // while result is CMN_R_SUCCESS.
    cmn_interface current;
    cmn_result_t result;      // result of the last step
};

#define VALID_IFITER(t) ((t) != nullptr && (t)->magic == CMN_INTERFACEITER_MAGIC)

// --- entries

// Socket address to cmn_netaddr: link-local IPv6 addresses take the scope
// id as zone, else a scope embedded in octets 2 and 3 (cleared), else the
// index of the named interface.
static void get_addr(u_int32 family, cmn_netaddr *dst, const struct sockaddr *src,
                     const char *ifname)
{
    // Clearing all of it leaves the 12 octets after an IPv4 address at zero, which the
    // whole-structure comparisons in read_entry rely on.
    std::memset(dst, 0, sizeof(*dst));
    dst->family = family;
    switch (family) {
    case AF_INET:
        std::memcpy(dst->address.octets,
                    &reinterpret_cast<const struct sockaddr_in *>(src)->sin_addr, 4);
        break;
    case AF_INET6: {
        const auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(src);
        std::memcpy(dst->address.octets, &sin6->sin6_addr, 16);
        if (sin6->sin6_scope_id != 0) {
            dst->zone = sin6->sin6_scope_id;
        } else if (cmn_netaddr_islinklocal(dst)) {
            // Example: octets fe 80 00 03 followed by zeros and a final 01 give embedded = 3, so
            // the result is fe80::1 with zone 3.
            const u_int32 embedded =
                (static_cast<u_int32>(dst->address.octets[2]) << 8) | dst->address.octets[3];
            if (embedded != 0) {
                dst->zone = embedded;
                dst->address.octets[2] = 0;
                dst->address.octets[3] = 0;
            } else {
                // if_nametoindex gives 0 for a name it does not know, which leaves the address
                // without a zone.
                dst->zone = nametoindex_fn(ifname);
            }
        }
        break;
    }
    default:
        INSIST(0);
    }
}

static bool is_unspecified(const cmn_netaddr *na)
{
    // An IPv4 address fills only the first 4 octets, so only those are tested.
    const size_t n = na->family == AF_INET ? 4 : 16;
    for (size_t i = 0; i < n; i++)
        if (na->address.octets[i] != 0)
            return false;
    return true;
}

static void report(const char *name, const char *what, int err)
{
    char strbuf[128];
    cmn__strerror(err, strbuf, sizeof(strbuf));
    UNEXPECTED_ERROR("%s: %s: %s", name, what, strbuf);
}

// Fills iter->current from one entry: CMN_R_SUCCESS, or CMN_R_IGNORE for
// an entry that is to be skipped.
static cmn_result_t read_entry(cmn_interfaceiter *iter, const struct ifaddrs *ifa)
{
    if (ifa->ifa_addr == nullptr)
        return CMN_R_IGNORE;
    const u_int32 family = ifa->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6)
        return CMN_R_IGNORE;

    cmn_interface *cur = &iter->current;
    // Nothing of the previous entry may remain, since the fields below are filled only where they
    // apply. It also keeps name terminated: strncpy writes at most 31 of its 32 octets.
    std::memset(cur, 0, sizeof(*cur));
    cur->family = family;
    std::strncpy(cur->name, ifa->ifa_name != nullptr ? ifa->ifa_name : "", sizeof(cur->name) - 1);

    get_addr(family, &cur->address, ifa->ifa_addr, cur->name);
    // get_addr has to run first, as this tests the converted address and not the socket address.
    if (is_unspecified(&cur->address))
        return CMN_R_IGNORE;

    if (family == AF_INET6)
        cur->ifindex = nametoindex_fn(cur->name);

    // The kernel's IFF_ bits are translated one by one, because the CMN_INTERFACEFLAG_ values are
    // a numbering of their own.
    const unsigned int kflags = ifa->ifa_flags;
    if (kflags & IFF_UP)
        cur->flags |= CMN_INTERFACEFLAG_UP;
    if (kflags & IFF_POINTOPOINT)
        cur->flags |= CMN_INTERFACEFLAG_POINTTOPOINT;
    if (kflags & IFF_LOOPBACK)
        cur->flags |= CMN_INTERFACEFLAG_LOOPBACK;
    if (kflags & IFF_BROADCAST)
        cur->flags |= CMN_INTERFACEFLAG_BROADCAST;
    if (kflags & IFF_MULTICAST)
        cur->flags |= CMN_INTERFACEFLAG_MULTICAST;

    // getifaddrs() puts the address itself where the kernel gave no
    // broadcast or peer address: that means none.
    if ((kflags & IFF_POINTOPOINT) && ifa->ifa_dstaddr != nullptr &&
        ifa->ifa_dstaddr->sa_family == family) {
        // Point-to-point is tested before broadcast because on Linux ifa_dstaddr and ifa_broadaddr
        // are two names for the same pointer; the interface flags tell which meaning holds.
        get_addr(family, &cur->destination, ifa->ifa_dstaddr, cur->name);
        // The comparison covers family, octets and zone. On a match the field is cleared whole, so
        // a family of 0 marks an absent peer address.
        if (std::memcmp(&cur->destination, &cur->address, sizeof(cmn_netaddr)) == 0)
            std::memset(&cur->destination, 0, sizeof(cmn_netaddr));
    } else if (family == AF_INET && (kflags & IFF_BROADCAST) && ifa->ifa_broadaddr != nullptr &&
               ifa->ifa_broadaddr->sa_family == AF_INET) {
        get_addr(family, &cur->broadcast, ifa->ifa_broadaddr, cur->name);
        if (std::memcmp(&cur->broadcast, &cur->address, sizeof(cmn_netaddr)) == 0)
            std::memset(&cur->broadcast, 0, sizeof(cmn_netaddr));
    }

    // An entry without a mask is reported and then skipped; the walk itself goes on with the next
    // entry.
    if (ifa->ifa_netmask == nullptr) {
        report(cur->name, "getting netmask", EADDRNOTAVAIL);
        return CMN_R_IGNORE;
    }
    // The mask only: no zone, whatever the socket address says.
    cur->netmask.family = family;
    // The family of the interface address decides how the mask is read; the family stored in the
    // mask's own socket address is not consulted.
    if (family == AF_INET)
        std::memcpy(cur->netmask.address.octets,
                    &reinterpret_cast<const struct sockaddr_in *>(ifa->ifa_netmask)->sin_addr, 4);
    else
        std::memcpy(cur->netmask.address.octets,
                    &reinterpret_cast<const struct sockaddr_in6 *>(ifa->ifa_netmask)->sin6_addr,
                    16);
    return CMN_R_SUCCESS;
}

// --- walking

static cmn_result_t internal_current4(cmn_interfaceiter *iter)
{
    // CMN_R_NO_MORE means the list is used up, while CMN_R_IGNORE from read_entry means that only
    // this entry is passed over. settle treats the two differently.
    if (iter->pos >= iter->count4)
        return CMN_R_NO_MORE;
    return read_entry(iter, iter->list4[iter->pos]);
}

static cmn_result_t internal_current6(cmn_interfaceiter *iter)
{
    if (iter->pos6 >= iter->count6)
        return CMN_R_NO_MORE;
    return read_entry(iter, iter->list6[iter->pos6]);
}

static cmn_result_t internal_current(cmn_interfaceiter *iter)
{
    // The IPv6 list answers until it is used up, then the IPv4 list does. The outcome is kept in
    // result6 because internal_next6 decides from it whether pos6 may still move.
    if (iter->mode == 6) {
        iter->result6 = internal_current6(iter);
        if (iter->result6 != CMN_R_NO_MORE)
            return iter->result6;
    }
    return internal_current4(iter);
}

static cmn_result_t internal_next4(cmn_interfaceiter *iter)
{
    INSIST(iter->pos <= iter->count4);
    // pos stops at count4, so stepping again past the end keeps giving CMN_R_NO_MORE and does not
    // move the index.
    if (iter->pos == iter->count4)
        return CMN_R_NO_MORE;
    iter->pos++;
    return iter->pos < iter->count4 ? CMN_R_SUCCESS : CMN_R_NO_MORE;
}

static cmn_result_t internal_next6(cmn_interfaceiter *iter)
{
    // Once the list is used up, this returns the stored CMN_R_NO_MORE and leaves pos6 alone, so
    // the REQUIRE below is not reached with pos6 at the end.
    if (iter->result6 != CMN_R_SUCCESS && iter->result6 != CMN_R_IGNORE)
        return iter->result6;
    REQUIRE(iter->pos6 < iter->count6);
    iter->pos6++;
    if (iter->pos6 >= iter->count6)
        return iter->result6 = CMN_R_NO_MORE;
    return CMN_R_SUCCESS;
}

static cmn_result_t internal_next(cmn_interfaceiter *iter)
{
    if (iter->mode == 6) {
        const cmn_result_t r = internal_next6(iter);
        if (r != CMN_R_NO_MORE)
            return r;
        // The step off the last IPv6 entry must not advance pos, which still stands at 0, or the
        // first IPv4 entry would be lost. With IPv6 entries A and B and IPv4 entry C, the step
        // after B clears first6 and internal_current reads C; the step after C goes to
        // internal_next4 and ends the walk. If there are no IPv4 entries, internal_current4
        // reports the end.
        if (iter->first6) {
            // the IPv4 list is read from its start
            iter->first6 = FALSE;
            return CMN_R_SUCCESS;
        }
    }
    return internal_next4(iter);
}

// Reads the current entry and steps over entries that are to be skipped.
static cmn_result_t settle(cmn_interfaceiter *iter, cmn_result_t r)
{
    // r is the outcome of the step that led here. If that step already ran off the end, the loop
    // is skipped and CMN_R_NO_MORE is recorded. Otherwise entries are read until one is usable or
    // both lists are used up.
    while (r == CMN_R_SUCCESS) {
        r = internal_current(iter);
        if (r != CMN_R_IGNORE)
            break;
        r = internal_next(iter);
    }
    // cmn_interfaceiter_next and cmn_interfaceiter_current check this value, so neither may be
    // called again after the end until cmn_interfaceiter_first succeeds.
    iter->result = r;
    return r;
}

cmn_result_t cmn_interfaceiter_first(cmn_interfaceiter_t *iter)
{
    REQUIRE(VALID_IFITER(iter));
    // Both positions and the hand-over flag are reset together, so a walk can be restarted at any
    // time. It goes over the same stored lists; the system is not asked again.
    iter->pos = 0;
    iter->pos6 = 0;
    if (iter->result6 == CMN_R_NO_MORE)
        iter->result6 = CMN_R_SUCCESS;
    iter->first6 = TRUE;
    return settle(iter, CMN_R_SUCCESS);
}

cmn_result_t cmn_interfaceiter_next(cmn_interfaceiter_t *iter)
{
    REQUIRE(VALID_IFITER(iter));
    REQUIRE(iter->result == CMN_R_SUCCESS);
    // internal_next moves the position first, then settle reads the entry there and passes over
    // those to be skipped.
    return settle(iter, internal_next(iter));
}

cmn_result_t cmn_interfaceiter_current(cmn_interfaceiter_t *iter, cmn_interface *ifdata)
{
    REQUIRE(VALID_IFITER(iter));
    REQUIRE(iter->result == CMN_R_SUCCESS);
    // Hands out a copy of what settle last read, so the caller's data stays valid after further
    // steps and after the iterator is destroyed.
    std::memcpy(ifdata, &iter->current, sizeof(*ifdata));
    return CMN_R_SUCCESS;
}

// --- making and destroying

static void free_lists(cmn_interfaceiter *iter)
{
    // Only the pointer arrays are freed here; the entries they point at belong to ifap and go with
    // it below.
    std::free(iter->list4);
    std::free(iter->list6);
    iter->list4 = iter->list6 = nullptr;
    if (iter->ifap != nullptr)
        free_ifaddrs_fn(iter->ifap);
    iter->ifap = nullptr;
}

cmn_result_t cmn_interfaceiter_create(void *mctx, cmn_interfaceiter_t **iterp)
{
    REQUIRE(mctx != nullptr);
    REQUIRE(iterp != nullptr && *iterp == nullptr);

    struct ifaddrs *ifap = nullptr;
    // Asked before anything is allocated, so a failure can return at once with *iterp still null.
    if (get_ifaddrs_fn(&ifap) != 0) {
        char strbuf[128];
        cmn__strerror(errno, strbuf, sizeof(strbuf));
        UNEXPECTED_ERROR(cmn_msgcat_get(cmn_msgcat, CMN_MSGSET_IFITER, CMN_MSG_GETIFCONFIG,
                                        "get interface configuration: %s"),
                         strbuf);
        return CMN_R_UNEXPECTED;
    }

    auto *iter = static_cast<cmn_interfaceiter *>(emalloc(sizeof(cmn_interfaceiter)));
    std::memset(iter, 0, sizeof(*iter));
    iter->mctx = mctx;
    iter->mode = 4;
    iter->pos = iter->pos6 = ~0u;
    iter->result6 = CMN_R_NO_MORE;
    // Until cmn_interfaceiter_first has run, this value makes the REQUIRE in
    // cmn_interfaceiter_next and cmn_interfaceiter_current fail, so the placeholder positions
    // above are not used as indexes.
    iter->result = CMN_R_FAILURE;
    iter->ifap = ifap;

    // Without working IPv6 sockets the IPv6 entries are left out of the lists altogether, even
    // when the system reports some.
    const bool want6 = cmn_net_probeipv6() == CMN_R_SUCCESS;
    u_int32 n4 = 0, n6 = 0;
    // The first pass counts and the second fills. Both must apply the same tests, because the
    // arrays are sized from these counts.
    for (struct ifaddrs *ifa = ifap; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr)
            continue;
        if (ifa->ifa_addr->sa_family == AF_INET)
            n4++;
        else if (ifa->ifa_addr->sa_family == AF_INET6 && want6)
            n6++;
    }
    // The extra element keeps the requested size above zero when a family has no entries.
    iter->list4 = static_cast<struct ifaddrs **>(emalloc((n4 + 1) * sizeof(struct ifaddrs *)));
    iter->list6 = static_cast<struct ifaddrs **>(emalloc((n6 + 1) * sizeof(struct ifaddrs *)));
    for (struct ifaddrs *ifa = ifap; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr)
            continue;
        if (ifa->ifa_addr->sa_family == AF_INET)
            iter->list4[iter->count4++] = ifa;
        else if (ifa->ifa_addr->sa_family == AF_INET6 && want6)
            iter->list6[iter->count6++] = ifa;
    }
    // With no IPv6 entries mode stays 4, and the walk then goes straight to the IPv4 list without
    // touching result6 or first6.
    if (iter->count6 > 0)
        iter->mode = 6;

    iter->magic = CMN_INTERFACEITER_MAGIC;
    *iterp = iter;
    return CMN_R_SUCCESS;
}

void cmn_interfaceiter_destroy(cmn_interfaceiter_t **iterp)
{
    REQUIRE(iterp != nullptr);
    cmn_interfaceiter *iter = *iterp;
    REQUIRE(VALID_IFITER(iter));
    // Needs the iterator's own pointers, so it comes before the iterator is freed.
    free_lists(iter);
    iter->magic = 0;
    std::free(iter);
    *iterp = nullptr;
}

// --- protocol probes

static bool probed;
// Both results mean something only once probed is true, so they are read through the two probe
// functions, which call initialize_probes first.
static cmn_result_t ipv4_result;
static cmn_result_t ipv6_result;

static cmn_result_t probe_family(int family)
{
    const int s = socket(family, SOCK_STREAM, 0);
    if (s < 0) {
        const int err = errno;
        // These errors mean that the system lacks the family, an ordinary answer that is not
        // reported. Others, such as EMFILE when descriptors run out, say nothing about the family
        // and are reported as unexpected.
        if (err == EPROTONOSUPPORT || err == EINVAL || err == EAFNOSUPPORT)
            return CMN_R_NOT_FOUND;
        char strbuf[128];
        cmn__strerror(err, strbuf, sizeof(strbuf));
        UNEXPECTED_ERROR("socket() %s: %s",
                         cmn_msgcat_get(cmn_msgcat, CMN_MSGSET_GENERAL, CMN_MSG_FAILED, "failed"),
                         strbuf);
        return CMN_R_UNEXPECTED;
    }
    cmn_result_t result = CMN_R_SUCCESS;
    if (family == AF_INET6) {
        struct sockaddr_storage ss;
        socklen_t len = sizeof(ss);
        // Being able to create an IPv6 socket is not enough: its local address must also come back
        // with the full size of a sockaddr_in6, else IPv6 counts as not found.
        if (getsockname(s, reinterpret_cast<struct sockaddr *>(&ss), &len) != 0 ||
            len != sizeof(struct sockaddr_in6))
            result = CMN_R_NOT_FOUND;
    }
    close(s);
    return result;
}

static void initialize_probes(void)
{
    // The results are kept for the life of the process, a CMN_R_UNEXPECTED one included, so a
    // later change in the system's support is not noticed.
    if (probed)
        return;
    ipv4_result = probe_family(AF_INET);
    ipv6_result = probe_family(AF_INET6);
    probed = true;
}

cmn_result_t cmn_net_probeipv4(void)
{
    initialize_probes();
    return ipv4_result;
}

cmn_result_t cmn_net_probeipv6(void)
{
    initialize_probes();
    return ipv6_result;
}
