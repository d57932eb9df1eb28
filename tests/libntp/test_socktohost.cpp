// Reverse lookup with a forward check. The cases need a known hosts file
// and no network, so they run only inside the private mount and network
// namespaces that tests/e2e/test_socktohost.py sets up (it bind-mounts its
// own /etc/hosts and /etc/nsswitch.conf and sets TEMPOD_SOCKTOHOST_NS=1).
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "sockaddr.h"
#include "socktoa.h"

namespace socktohost_test {

sockaddr_u make(int family, const char *text, u_int32 scope = 0)
{
    sockaddr_u su;
    std::memset(&su, 0, sizeof(su));
    SET_AF(&su, family);
    SET_PORT(&su, 123);
    void *dst = (family == AF_INET) ? static_cast<void *>(&su.sa4.sin_addr)
                                    : static_cast<void *>(&su.sa6.sin6_addr);
    EXPECT_EQ(1, inet_pton(family, text, dst)) << text;
    if (family == AF_INET6)
        SET_SCOPE(&su, scope);
    return su;
}

TEST(Socktohost, NamesNumbersAndFailedForwardChecks)
{
    if (std::getenv("TEMPOD_SOCKTOHOST_NS") == nullptr)
        GTEST_SKIP() << "runs inside tests/e2e/test_socktohost.py only";

    struct Case {
        sockaddr_u addr;
        const char *want;
    };
    const Case cases[] = {
        {make(AF_INET, "127.0.0.1"), "tempod-test-v4"},
        {make(AF_INET6, "::1"), "tempod-test-v6"},
        // no name: the numeric text
        {make(AF_INET, "127.0.0.2"), "127.0.0.2"},
        {make(AF_INET6, "::2"), "::2"},
        // the name's address comes back without the scope id
        {make(AF_INET6, "::1", 5), "::1%5 (tempod-test-v6)"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(c.want, socktohost(&c.addr)) << socktoa(&c.addr);
}

} // namespace socktohost_test
