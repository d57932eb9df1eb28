// Host names and addresses of the query programs (see query_host.h).
#include "query_host.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "interp.h"
#include "socktoa.h"

// Turns host operands and address arguments into socket addresses through the system resolver. For
// a host to open, the text is tried as a numeric address before any name lookup and the whole
// result list goes to the caller. For a command argument, one address is copied out and the list
// is freed here. Lookup failures are reported on interp_stderr, and no state is kept between
// calls.
struct addrinfo *query_resolve_host(const char *hname, int fam)
{
    char name[256];
    const char *cp = hname;
    if (*cp == '[') {
        const char *close = std::strchr(cp + 1, ']');
        if (close == nullptr)
            return nullptr;
        size_t len = std::min(static_cast<size_t>(close - (cp + 1)), sizeof(name) - 1);
        std::memcpy(name, cp + 1, len);
        name[len] = '\0';
        cp = name;
    }

    struct addrinfo hints {};
    hints.ai_family = fam;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    // Restricts the first try to numeric text, so no name service is asked. A match leaves
    // ai_canonname null, which query_openhost takes as the sign of a numeric name.
    hints.ai_flags = AI_NUMERICHOST;
    struct addrinfo *ai = nullptr;
    int a_info = getaddrinfo(cp, "ntp", &hints, &ai);
    // These two results mean that the text is no numeric address; other errors are reported
    // without a second lookup.
    if (a_info == EAI_NONAME || a_info == EAI_NODATA) {
        hints.ai_flags = AI_CANONNAME | AI_ADDRCONFIG;
        a_info = getaddrinfo(cp, "ntp", &hints, &ai);
        if (a_info == EAI_BADFLAGS) {
            hints.ai_flags = AI_CANONNAME;
            a_info = getaddrinfo(cp, "ntp", &hints, &ai);
        }
    }
    if (a_info != 0) {
        std::fprintf(interp_stderr, "%s\n", gai_strerror(a_info));
        return nullptr;
    }
    return ai;
}

// The host name of an address by a reverse lookup, else its numeric text.
static void reverse_lookup(const sockaddr_u *num, char *fullhost, size_t len)
{
    if (getnameinfo(&num->sa, SOCKLEN(num), fullhost, static_cast<socklen_t>(len), nullptr, 0,
                    0) != 0)
        std::snprintf(fullhost, len, "%s", socktoa(num));
}

int query_lookup_address(const char *hname, sockaddr_u *num, char *fullhost, int af)
{
    constexpr size_t FULLHOST_LEN = 256;
    if (decodenetnum(hname, num)) {
        if (fullhost != nullptr)
            reverse_lookup(num, fullhost, FULLHOST_LEN);
        return 1;
    }
    struct addrinfo hints {};
    hints.ai_family = af;
    hints.ai_flags = AI_CANONNAME | AI_ADDRCONFIG;
    struct addrinfo *ai = nullptr;
    if (getaddrinfo(hname, "ntp", &hints, &ai) != 0) {
        std::fprintf(interp_stderr, "***Can't find host %s\n", hname);
        return 0;
    }
    // An IPv4 address fills just part of *num, so the rest is cleared before the copy.
    ZERO_SOCK(num);
    std::memcpy(num, ai->ai_addr, std::min(static_cast<size_t>(ai->ai_addrlen), sizeof(*num)));
    if (fullhost != nullptr) {
        if (ai->ai_canonname != nullptr)
            std::snprintf(fullhost, FULLHOST_LEN, "%s", ai->ai_canonname);
        else
            reverse_lookup(num, fullhost, FULLHOST_LEN);
    }
    freeaddrinfo(ai);
    return 1;
}
