// Platform network addresses: conversion from socket addresses and the
// prefix length of netmasks.
#include <arpa/inet.h>
#include <cstring>
#include <sys/un.h>

#include <gtest/gtest.h>

#include "cmn_netaddr.h"
#include "sockaddr.h"

namespace cmn_netaddr_test {

// Builds addresses from text and checks conversion from socket addresses, netmask lengths, prefix
// comparison and zones. This function parses into a zeroed structure, so unused octets and the
// zone are 0; addr() builds on it, picks the family by the presence of a colon and adds a zone.
// Results are often preset to 0xff bytes or 999, so a value that was never written, or was written
// on failure, shows up.
cmn_netaddr mask(int family, const char *text)
{
    cmn_netaddr na;
    std::memset(&na, 0, sizeof(na));
    na.family = static_cast<u_int32>(family);
    EXPECT_EQ(1, inet_pton(family, text, na.address.octets)) << text;
    return na;
}

TEST(NetaddrFromSockaddr, CopiesAddressAndScope)
{
    sockaddr_u su;
    std::memset(&su, 0, sizeof(su));
    SET_AF(&su, AF_INET);
    SET_PORT(&su, 123);
    ASSERT_EQ(1, inet_pton(AF_INET, "192.0.2.7", &su.sa4.sin_addr));
    cmn_netaddr na;
    // With all bytes set beforehand, a zone of 0 below proves that the conversion wrote it.
    std::memset(&na, 0xff, sizeof(na));
    cmn_netaddr_fromsockaddr(&na, &su);
    EXPECT_EQ(static_cast<u_int32>(AF_INET), na.family);
    EXPECT_EQ(0, std::memcmp(&su.sa4.sin_addr, na.address.octets, 4));
    EXPECT_EQ(0u, na.zone);

    std::memset(&su, 0, sizeof(su));
    SET_AF(&su, AF_INET6);
    ASSERT_EQ(1, inet_pton(AF_INET6, "fe80::1:2", &su.sa6.sin6_addr));
    SET_SCOPE(&su, 3);
    // The result still holds the IPv4 address here, so family, octets and zone must all be
    // replaced.
    cmn_netaddr_fromsockaddr(&na, &su);
    EXPECT_EQ(static_cast<u_int32>(AF_INET6), na.family);
    EXPECT_EQ(0, std::memcmp(&su.sa6.sin6_addr, na.address.octets, 16));
    EXPECT_EQ(3u, na.zone);
}

// An unknown family aborts here, whereas the mask and prefix functions below answer it with a
// return value.
TEST(NetaddrFromSockaddr, OtherFamilyIsAnInternalError)
{
    sockaddr_u su;
    std::memset(&su, 0, sizeof(su));
    SET_AF(&su, AF_UNIX);
    cmn_netaddr na;
    EXPECT_DEATH(cmn_netaddr_fromsockaddr(&na, &su), "INSIST");
}

TEST(NetaddrMaskToPrefixLen, ContiguousMasksOnly)
{
    // The len of 0 in failing rows is only a filler: the loop expects 999 there.
    struct Case {
        int family;
        const char *mask;
        cmn_result_t result;
        unsigned int len;
    };
    const Case cases[] = {
        {AF_INET, "255.255.255.0", CMN_R_SUCCESS, 24},
        {AF_INET, "255.255.254.0", CMN_R_SUCCESS, 23},
        {AF_INET, "0.0.0.0", CMN_R_SUCCESS, 0},
        {AF_INET, "255.255.255.255", CMN_R_SUCCESS, 32},
        {AF_INET, "128.0.0.0", CMN_R_SUCCESS, 1},
        {AF_INET, "255.0.255.0", CMN_R_MASK_NOT_CONTIGUOUS, 0},
        {AF_INET, "255.0.0.255", CMN_R_MASK_NOT_CONTIGUOUS, 0},
        {AF_INET, "255.254.255.0", CMN_R_MASK_NOT_CONTIGUOUS, 0},
        {AF_INET, "255.255.253.0", CMN_R_MASK_NOT_CONTIGUOUS, 0},
        {AF_INET6, "ffff:ffff:ffff:ffff::", CMN_R_SUCCESS, 64},
        {AF_INET6, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", CMN_R_SUCCESS, 128},
        {AF_INET6, "fff8::", CMN_R_SUCCESS, 13},
        {AF_INET6, "ffff::8000:0", CMN_R_MASK_NOT_CONTIGUOUS, 0},
        {AF_INET6, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", CMN_R_SUCCESS, 127},
    };
    for (const auto &c : cases) {
        const cmn_netaddr na = mask(c.family, c.mask);
        // Has to survive a failing call unchanged.
        unsigned int len = 999;
        EXPECT_EQ(c.result, cmn_netaddr_masktoprefixlen(&na, &len)) << c.mask;
        EXPECT_EQ(c.result == CMN_R_SUCCESS ? c.len : 999u, len) << c.mask;
    }

    cmn_netaddr other;
    std::memset(&other, 0xff, sizeof(other));
    // The family decides before the octets do: they are all ones, which would be a valid mask.
    other.family = AF_UNIX;
    unsigned int len = 999;
    EXPECT_EQ(CMN_R_NOT_IMPLEMENTED, cmn_netaddr_masktoprefixlen(&other, &len));
    EXPECT_EQ(999u, len);
}

cmn_netaddr addr(const char *text, u_int32 zone = 0)
{
    const int family = std::strchr(text, ':') != nullptr ? AF_INET6 : AF_INET;
    cmn_netaddr na = mask(family, text);
    na.zone = zone;
    return na;
}

TEST(NetaddrEqPrefix, Vectors)
{
    // The order of a and b matters because of the zones: a zoned first address matches an unzoned
    // second one, but not the other way round.
    struct Case {
        cmn_netaddr a, b;
        unsigned int prefixlen;
        int equal;
    };
    // The last octets 1 (00000001) and 200 (11001000) differ in their first bit, which is bit 25
    // of the address: 24 bits match, 25 do not. In the IPv6 pair the fourth groups are 0000 and
    // 00ff, so 48 + 8 = 56 bits match and the 57th differs.
    const Case cases[] = {
        {addr("192.0.2.1"), addr("192.0.2.200"), 24, TRUE},
        {addr("192.0.2.1"), addr("192.0.2.200"), 25, FALSE},
        {addr("192.0.2.1"), addr("192.0.2.1"), 200, TRUE},   // capped at 32 bits
        {addr("192.0.2.1"), addr("192.0.2.0"), 200, FALSE},
        {addr("192.0.2.1"), addr("10.0.0.1"), 0, TRUE},
        {addr("192.0.2.1"), addr("::ffff:192.0.2.1"), 0, FALSE}, // families differ
        {addr("fe80::1", 3), addr("fe80::1", 0), 128, TRUE},     // zone-0 address second
        {addr("fe80::1", 0), addr("fe80::1", 3), 128, FALSE},
        {addr("fe80::1", 3), addr("fe80::1", 4), 64, FALSE},
        {addr("2001:db8:1::1"), addr("2001:db8:1:ff::1"), 56, TRUE},
        {addr("2001:db8:1::1"), addr("2001:db8:1:ff::1"), 57, FALSE},
        {addr("2001:db8::1"), addr("2001:db8::2"), 1000, FALSE}, // capped at 128 bits
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.equal, cmn_netaddr_eqprefix(&c.a, &c.b, c.prefixlen))
            << c.prefixlen << " zones " << c.a.zone << "/" << c.b.zone;

    cmn_netaddr other = addr("192.0.2.1");
    other.family = AF_UNIX;
    // An unknown family is not even equal to itself, so the result is FALSE without an abort; a
    // null argument does abort.
    EXPECT_EQ(FALSE, cmn_netaddr_eqprefix(&other, &other, 8));
    EXPECT_DEATH(cmn_netaddr_eqprefix(&other, nullptr, 8), "REQUIRE");
}

TEST(NetaddrZone, SetZoneAndLinkLocal)
{
    cmn_netaddr na = addr("fe80::1");
    cmn_netaddr_setzone(&na, 5);
    EXPECT_EQ(5u, na.zone);
    EXPECT_TRUE(cmn_netaddr_islinklocal(&na));
    // Link-local is fe80::/10, which ends with febf; fec0 is the first value past it. The inner
    // assignment reuses na and yields it as an lvalue, so its address can be taken.
    EXPECT_TRUE(cmn_netaddr_islinklocal(&(na = addr("febf::1"))));
    EXPECT_FALSE(cmn_netaddr_islinklocal(&(na = addr("fec0::1"))));
    EXPECT_FALSE(cmn_netaddr_islinklocal(&(na = addr("2001:db8::1"))));
    na = addr("192.0.2.1");
    EXPECT_FALSE(cmn_netaddr_islinklocal(&na));
    // na is an IPv4 address by now, and only IPv6 addresses may be given a zone.
    EXPECT_DEATH(cmn_netaddr_setzone(&na, 1), "REQUIRE");
}

} // namespace cmn_netaddr_test
