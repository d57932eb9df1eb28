// A getifaddrs() list built by hand, installed as the interface iterator's
// source (cmn_interfaceiter_setsource) for the lifetime of the object.
#pragma once

#include <ifaddrs.h>
#include <list>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "ntp_types.h"

namespace testsupport {

class FakeIfaddrs {
public:
    FakeIfaddrs();  // installs itself (empty list)
    ~FakeIfaddrs(); // restores the system's source
    FakeIfaddrs(const FakeIfaddrs &) = delete;
    FakeIfaddrs &operator=(const FakeIfaddrs &) = delete;

    // A socket address from numeric text (IPv6 with an optional scope id).
    sockaddr *sa(const char *text, u_int32 scope = 0);
    // Appends an entry; brd_or_dst is the broadcast or destination address.
    void add(const char *name, unsigned flags, sockaddr *addr, sockaddr *mask,
             sockaddr *brd_or_dst = nullptr);
    // Shorthand: address with a prefix length ("192.0.2.1/24", "fe80::1/64"),
    // optional broadcast text, IPv6 scope id.
    void add(const char *name, unsigned flags, const char *addr_prefix,
             const char *brd = nullptr, u_int32 scope = 0);
    void clear();

    int fail_errno = 0;    // getifaddrs fails with this errno when not 0
    int frees = 0;         // freeifaddrs calls
    // name -> index answers of the name lookup (unknown names: 0)
    std::vector<std::pair<std::string, unsigned>> indexes;

private:
    std::list<sockaddr_storage> addrs_;
    std::list<std::string> names_;
    std::vector<ifaddrs *> entries_;
    static FakeIfaddrs *current_;
    static int get(ifaddrs **ifap);
    static void release(ifaddrs *);
    static unsigned nametoindex(const char *name);
};

} // namespace testsupport
