// Network addresses of the platform layer (see cmn_netaddr.h).
#include "cmn_netaddr.h"

#include <cstring>

#include "cmn_assert.h"

void cmn_netaddr_fromsockaddr(cmn_netaddr *t, const sockaddr_u *s)
{
    // Clears the 12 address octets that an IPv4 address leaves unused.
    std::memset(t, 0, sizeof(*t));
    switch (AF(s)) {
    case AF_INET:
        t->family = AF_INET;
        std::memcpy(&t->address.in, &s->sa4.sin_addr, 4);
        t->zone = 0;
        break;
    case AF_INET6:
        t->family = AF_INET6;
        std::memcpy(&t->address.in6, &s->sa6.sin6_addr, 16);
        t->zone = s->sa6.sin6_scope_id;
        break;
    default:
        INSIST(0);
    }
}

cmn_result_t cmn_netaddr_masktoprefixlen(const cmn_netaddr *s, unsigned int *lenp)
{
    unsigned int nbytes;
    switch (s->family) {
    case AF_INET:
        nbytes = 4;
        break;
    case AF_INET6:
        nbytes = 16;
        break;
    default:
        return CMN_R_NOT_IMPLEMENTED;
    }

    const u_char *p = s->address.octets;
    unsigned int i = 0;
    while (i < nbytes && p[i] == 0xff)
        i++;
    unsigned int ipbytes = i;
    unsigned int nbits = 0;
    if (i < nbytes) {
        const unsigned int c = p[i];
        while (nbits < 8 && (c & (0x80u >> nbits)) != 0)
            nbits++;
        // Rebuilds the octet that nbits leading ones would give: for 4 it is 0xf0. An octet of
        // 0xf5 has ones outside that, so the mask is refused.
        const unsigned int leading = (0xff00u >> nbits) & 0xffu;
        if ((c & ~leading) != 0)
            return CMN_R_MASK_NOT_CONTIGUOUS;
        // After the octet where the ones end, a single further one bit breaks the run.
        for (i++; i < nbytes; i++)
            if (p[i] != 0)
                return CMN_R_MASK_NOT_CONTIGUOUS;
    }
    *lenp = ipbytes * 8 + nbits;
    return CMN_R_SUCCESS;
}

int cmn_netaddr_eqprefix(const cmn_netaddr *a, const cmn_netaddr *b, unsigned int prefixlen)
{
    REQUIRE(a != nullptr && b != nullptr);

    if (a->family != b->family)
        return FALSE;
    if (a->zone != b->zone && b->zone != 0)
        return FALSE;

    unsigned int maxbits;
    switch (a->family) {
    case AF_INET:
        maxbits = 32;
        break;
    case AF_INET6:
        maxbits = 128;
        break;
    default:
        return FALSE;
    }
    if (prefixlen > maxbits)
        prefixlen = maxbits;

    const unsigned int nbytes = prefixlen / 8;
    const unsigned int nbits = prefixlen % 8;
    // A prefix length of 0 compares no octets at all, so two addresses match once family and zone
    // agree.
    if (nbytes > 0 && std::memcmp(a->address.octets, b->address.octets, nbytes) != 0)
        return FALSE;
    // Has to return before the partial octet is read: at 128 bits nbytes is 16, one past the last
    // octet.
    if (nbits == 0)
        return TRUE;
    const unsigned int bytemask = (0xff00u >> nbits) & 0xffu;
    return ((a->address.octets[nbytes] ^ b->address.octets[nbytes]) & bytemask) == 0 ? TRUE
                                                                                     : FALSE;
}

void cmn_netaddr_setzone(cmn_netaddr *na, u_int32 zone)
{
    REQUIRE(na->family == AF_INET6);
    na->zone = zone;
}

int cmn_netaddr_islinklocal(const cmn_netaddr *na)
{
    if (na->family != AF_INET6)
        return FALSE;
    // The mask keeps the top two bits of the second octet, so fe80 to febf match and fec0 does
    // not.
    return (na->address.octets[0] == 0xfe && (na->address.octets[1] & 0xc0) == 0x80) ? TRUE
                                                                                      : FALSE;
}
