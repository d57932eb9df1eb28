// Numbers, times and addresses as text: the documented vectors, fixtures
// generated with exact arithmetic (tests/libntp/data/gen_*.py), and the
// address helpers (hash, network part, netmask length).
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/un.h>

#include <gtest/gtest.h>

#include "logging.h"
#include "numtoa.h"
#include "parse.h"
#include "sockaddr.h"
#include "socktoa.h"
#include "test_paths.h"

namespace text_formatters_test {

// Compares the text made from fixed-point numbers, times, reference ids, modes and socket
// addresses with known answers, and checks the helpers that hash an address, cut it to its network
// or measure a netmask. Short tables hold the edge cases, while two fixture files are read line by
// line, each line naming its input and the expected text. The two address builders zero the whole
// record before filling it, so no stray octets reach the code under test. A text that does not
// parse is reported there, but the record is still returned.
sockaddr_u addr4(const char *text, unsigned port = 123)
{
    sockaddr_u su;
    std::memset(&su, 0, sizeof(su));
    SET_AF(&su, AF_INET);
    EXPECT_EQ(1, inet_pton(AF_INET, text, &su.sa4.sin_addr)) << text;
    SET_PORT(&su, static_cast<u_short>(port));
    return su;
}

sockaddr_u addr6(const char *text, unsigned port = 123, u_int32 scope = 0)
{
    sockaddr_u su;
    std::memset(&su, 0, sizeof(su));
    SET_AF(&su, AF_INET6);
    EXPECT_EQ(1, inet_pton(AF_INET6, text, &su.sa6.sin6_addr)) << text;
    SET_PORT(&su, static_cast<u_short>(port));
    SET_SCOPE(&su, scope);
    return su;
}

TEST(FixedPointText, DocumentedVectors)
{
    struct Case {
        // A std::string copies the text as the table is built, so a later call in the same table
        // cannot change an earlier result.
        std::string got;
        const char *want;
    };
    // The fraction counts in units of 2^-32, so 0x80000000 is one half and rounds up to 1 when no
    // decimals are asked for. With the last argument set the value is shown times 1000. The mfptoa
    // rows read the same bits as signed: 0xffffffff with half a unit is -1 + 0.5 = -0.5.
    const Case cases[] = {
        {dolfptoa(0, 0x80000000u, 0, 0, 0), "1"},
        {dolfptoa(0, 0x80000000u, 0, 1, 0), "0.5"},
        {dolfptoa(1, 0x80000000u, 0, 3, 0), "1.500"},
        {dolfptoa(0, 0, 0, 0, 0), "0"},
        {dolfptoa(1, 0, 0, 0, 1), "1000"},
        {dolfptoa(0, 0x55555555u, 0, 20, 0), "0.33333333325572"},
        {dolfptoa(7, 0x55555555u, 1, 20, 1), "-7333.33333325572"},
        {dolfptoa(0xffffffffu, 0xffffffffu, 0, 0, 0), "4294967296"},
        {mfptoa(0xffffffffu, 0x80000000u, 3), "-0.500"},
        {mfptoms(0xffffffffu, 0x80000000u, 1), "-500.0"},
        {dofptoa(0xffffffffu, 0, 2, 0), "65536.00"},
        {dofptoa(0x00008000u, 0, 0, 0), "1"},
        {dofptoa(0x00018000u, 0, 0, 1), "1500"},
        {fptoa(-0x8000, 3), "-0.500"},
        {format_time_fraction(-2, 250000, 6), "-1.750000"},
        {format_time_fraction(1, 5, 3), "1.005"},
        {format_time_fraction(0, 1500, 3), "1.500"},
        {format_time_fraction(0, -1, 3), "-0.001"},
        {format_time_fraction(-1, 0, 3), "-1.000"},
        {format_time_fraction(5, 7, 1), "5.7"},
        {format_time_fraction(-2, 250000, -6), "18446744073709551614.250000"},
    };
    // In the format_time_fraction rows seconds and fraction are added before printing: -2 s and
    // 250000 us make -1.750000, and 1500 at three digits carries into 1.500. A negative precision
    // reads the seconds as unsigned, so -2 becomes 2^64 - 2.
    for (const auto &c : cases)
        EXPECT_EQ(c.want, c.got);
}

// Lines of tests/libntp/data/fixed_point_vectors.txt, generated with
// Python's Decimal (round half up) and Fraction.
TEST(FixedPointText, AgreesWithExactArithmeticFixture)
{
    std::ifstream in(testsupport::source_path("tests/libntp/data/fixed_point_vectors.txt"));
    ASSERT_TRUE(in) << "fixture missing";
    std::string line;
    int checked = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream ls(line);
        std::string fn, want;
        ls >> fn;
        std::string got;
        // The first word picks the function and with it the layout of the rest of the line.
        // std::hex stays in force on the stream, so std::dec has to come before the flags and
        // digit counts.
        if (fn == "dolfptoa") {
            u_int32 fpi, fpv;
            int neg, ndec, msec;
            ls >> std::hex >> fpi >> fpv >> std::dec >> neg >> ndec >> msec >> want;
            got = dolfptoa(fpi, fpv, neg, static_cast<short>(ndec), msec);
        } else if (fn == "mfptoa" || fn == "mfptoms") {
            u_int32 ui, uf;
            int ndec;
            ls >> std::hex >> ui >> uf >> std::dec >> ndec >> want;
            got = (fn == "mfptoa") ? mfptoa(ui, uf, static_cast<short>(ndec))
                                   : mfptoms(ui, uf, static_cast<short>(ndec));
        } else if (fn == "dofptoa") {
            u_int32 fpv;
            int neg, ndec, msec;
            ls >> std::hex >> fpv >> std::dec >> neg >> ndec >> msec >> want;
            got = dofptoa(fpv, neg, static_cast<short>(ndec), msec);
        } else if (fn == "fptoa") {
            u_int32 fpv;
            int ndec;
            // The value is read as an unsigned bit pattern and then cast, so that negative numbers
            // can stand in the file as plain hex.
            ls >> std::hex >> fpv >> std::dec >> ndec >> want;
            got = fptoa(static_cast<s_fp>(fpv), static_cast<short>(ndec));
        } else if (fn == "atolfp" || fn == "mstolfp") {
            // These two go the other way, from text to binary. The result is turned into 16 hex
            // digits, whole part first, to be compared as text like the others; the 17th octet is
            // for the terminator.
            std::string text;
            ls >> text >> want;
            l_fp v{};
            const int ok = (fn == "atolfp") ? atolfp(text.c_str(), &v) : mstolfp(text.c_str(), &v);
            ASSERT_EQ(1, ok) << line;
            char hex[17];
            snprintf(hex, sizeof(hex), "%08x%08x", v.l_ui, v.l_uf);
            got = hex;
        } else {
            FAIL() << "unknown fixture line: " << line;
        }
        EXPECT_EQ(want, got) << line;
        checked++;
    }
    // An empty or cut-off file would otherwise pass without having compared anything.
    EXPECT_GT(checked, 1000);
}

TEST(FormatTimeFraction, BrokenPrecisionStops)
{
    // Zero digits are refused outright. At 19 digits the limit would have to reach 10^19, more
    // than a signed 64-bit number holds, so the check on its growth fails.
    EXPECT_DEATH(format_time_fraction(1, 0, 0), "prec != 0");
    EXPECT_DEATH(format_time_fraction(1, 0, 19), "fraclimit < fraclimit \\* 10");
}

TEST(NumberText, QuadsReferenceIdsAndModes)
{
    // numtoa takes its argument in network order, hence the htonl around a constant written in
    // reading order.
    EXPECT_STREQ("192.0.2.1", numtoa(htonl(0xc0000201u)));
    EXPECT_STREQ("255.0.0.7", numtoa(htonl(0xff000007u)));

    u_int32 gps;
    // All four octets are copied, the final zero included. At stratum 0 and 1 the id is text that
    // ends at the zero; from stratum 2 the same octets print as a quad, 71.80.83.0.
    std::memcpy(&gps, "GPS\0", 4);
    EXPECT_STREQ(".GPS.", refid_str(gps, 1));
    EXPECT_STREQ(".GPS.", refid_str(gps, 0));
    EXPECT_STREQ("71.80.83.0", refid_str(gps, 2));
    u_int32 locl;
    std::memcpy(&locl, "LOCL", 4);
    EXPECT_STREQ(".LOCL.", refid_str(locl, 1));
    EXPECT_STREQ("..", refid_str(0, 1));
    // what a server sends is shown printable: control and high octets as '.'
    u_int32 odd;
    std::memcpy(&odd, "\nA\x7f\xff", 4);
    EXPECT_STREQ("..A...", refid_str(odd, 1));
    // Space and tilde are the ends of the printable ASCII range and are kept; 0x1f and 0x80 lie
    // outside it and become dots. The outer dots are the frame around the id.
    std::memcpy(&odd, " ~\x1f\x80", 4);
    EXPECT_STREQ(". ~...", refid_str(odd, 0));

    const char *modes[] = {"unspec", "sym_active", "sym_passive", "client", "server",
                           "broadcast", "control", "private", "bclient"};
    for (int m = 0; m < 9; m++)
        EXPECT_STREQ(modes[m], modetoa(m));
    EXPECT_STREQ("mode#9", modetoa(9));
    EXPECT_STREQ("mode#-1", modetoa(-1));
}

// Lines of tests/libntp/data/socktoa_vectors.txt: texts from Python's
// ipaddress module and an independent fold of the hash.
TEST(AddressText, AgreesWithPythonIpaddress)
{
    std::ifstream in(testsupport::source_path("tests/libntp/data/socktoa_vectors.txt"));
    ASSERT_TRUE(in) << "fixture missing";
    std::string line;
    int checked = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream ls(line);
        int family;
        std::string hex, want, want_port;
        unsigned port, hash;
        u_int32 scope;
        ls >> family >> hex >> port >> scope >> want >> want_port >> hash;
        sockaddr_u su;
        std::memset(&su, 0, sizeof(su));
        SET_AF(&su, family);
        SET_PORT(&su, static_cast<u_short>(port));
        u_char *dst = (family == AF_INET) ? reinterpret_cast<u_char *>(&su.sa4.sin_addr)
                                          : su.sa6.sin6_addr.s6_addr;
        // The octets go in straight from the hex column, two digits at a time, so no address
        // parser can hide a mistake of the formatter.
        for (size_t i = 0; i < hex.size() / 2; i++)
            dst[i] = static_cast<u_char>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
        if (family == AF_INET6)
            SET_SCOPE(&su, scope);

        EXPECT_STREQ(want.c_str(), socktoa(&su)) << line;
        EXPECT_STREQ(want_port.c_str(), sockporttoa(&su)) << line;
        EXPECT_EQ(hash, sock_hash(&su)) << line;
        checked++;
    }
    EXPECT_GT(checked, 10);
}

TEST(AddressText, OddAddressesAndErrno)
{
    EXPECT_STREQ("(null)", socktoa(nullptr));

    sockaddr_u su = addr4("192.0.2.9", 5);
    // An unset family is formatted as IPv4, so the address still shows.
    SET_AF(&su, AF_UNSPEC);
    EXPECT_STREQ("192.0.2.9", socktoa(&su));

    sockaddr_u un;
    std::memset(&un, 0, sizeof(un));
    SET_AF(&un, AF_UNIX);
    EXPECT_STREQ("(socktoa unknown family 1)", socktoa(&un));

    // 1234 is no value the calls would set themselves. It must survive both a normal address and
    // an unknown family, so that a caller can format an address before reporting its own error.
    errno = 1234;
    sockaddr_u v6 = addr6("fe80::1", 123, 2);
    EXPECT_STREQ("[fe80::1%2]:123", sockporttoa(&v6));
    EXPECT_STREQ("(socktoa unknown family 1)", socktoa(&un));
    EXPECT_EQ(1234, errno);
}

TEST(AddressText, ReferenceClockPseudoAddresses)
{
    struct Case {
        const char *addr;
        const char *want;
    };
    // In 127.127.t.u the third octet is the clock type and the fourth its unit. Types without a
    // name here print as REFCLK(type,unit), and an address outside 127.127 stays numeric.
    const Case cases[] = {
        {"127.127.1.0", "LOCAL(0)"},
        {"127.127.28.3", "SHM(3)"},
        {"127.127.0.1", "UNKNOWN(1)"},
        {"127.127.15.2", "REFCLK(15,2)"},
        {"127.127.46.0", "REFCLK(46,0)"},
        {"127.127.255.255", "REFCLK(255,255)"},
        {"127.126.1.0", "127.126.1.0"},
        {"192.0.2.1", "192.0.2.1"},
    };
    for (const auto &c : cases) {
        sockaddr_u su = addr4(c.addr);
        EXPECT_STREQ(c.want, refnumtoa(&su)) << c.addr;
    }
    sockaddr_u v6 = addr6("::1");
    EXPECT_STREQ("::1", refnumtoa(&v6));
}

TEST(AddressHash, IgnoresPortAndScopeButNotFamily)
{
    sockaddr_u a = addr6("2001:db8::1", 123, 0);
    sockaddr_u b = addr6("2001:db8::1", 9999, 7);
    EXPECT_EQ(sock_hash(&a), sock_hash(&b));

    sockaddr_u v4 = addr4("0.0.0.0");
    sockaddr_u other;
    std::memset(&other, 0, sizeof(other));
    SET_AF(&other, AF_UNIX);
    // family 1 with no address octets: 0 * 37 + 0, then * 37 + 1
    EXPECT_EQ(1, sock_hash(&other));
    // Both records have nothing but zeros for an address, so only the family can keep the two
    // hashes apart.
    EXPECT_NE(sock_hash(&v4), sock_hash(&other));
}

TEST(NetworkPart, ClassfulIpv4AndSixtyFourBitIpv6)
{
    struct Case {
        const char *addr;
        const char *want;
    };
    const Case v4[] = {
        {"192.0.2.77", "192.0.2.0"},
        {"223.255.255.255", "223.255.255.0"},
        {"172.16.5.4", "172.16.0.0"},
        {"128.1.2.3", "128.1.0.0"},
        {"10.1.2.3", "10.1.2.3"},
        {"224.0.0.1", "224.0.0.1"},
    };
    for (const auto &c : v4) {
        sockaddr_u su = addr4(c.addr, 123);
        sockaddr_u *net = netof(&su);
        EXPECT_STREQ(c.want, socktoa(net)) << c.addr;
        EXPECT_EQ(123, SRCPORT(net));
    }
    sockaddr_u v6 = addr6("2001:db8:1:2:3:4:5:6", 123, 3);
    EXPECT_STREQ("2001:db8:1:2::%3", socktoa(netof(&v6)));
    EXPECT_STREQ("2001:db8:1:2:3:4:5:6%3", socktoa(&v6)) << "input changed";

    // Eight records used in turn: the ninth result reuses the first.
    sockaddr_u su = addr4("192.0.2.1");
    sockaddr_u *first = netof(&su);
    sockaddr_u *second = netof(&su);
    EXPECT_NE(first, second);
    // With the two calls above these six use up the eight records. A caller may therefore hold a
    // result over seven further calls; the eighth overwrites it.
    for (int i = 0; i < 6; i++)
        netof(&su);
    EXPECT_EQ(first, netof(&su));
}

TEST(NetworkPart, UnknownFamilyEndsTheProgram)
{
    sockaddr_u un;
    std::memset(&un, 0, sizeof(un));
    SET_AF(&un, AF_UNIX);
    // The block runs in a child process, so clearing syslogit there does not touch the tests that
    // follow.
    EXPECT_EXIT(
        {
            syslogit = 0; // the message goes to the terminal
            netof(&un);
        },
        testing::ExitedWithCode(1), "netof unknown AF 1");
}

TEST(Netmask, PrefixLengthOrMinusOne)
{
    struct Case {
        const char *mask;
        int want;
    };
    const Case cases[] = {
        {"255.255.255.0", 24}, {"255.255.254.0", 23}, {"0.0.0.0", 0},
        {"255.255.255.255", 32}, {"255.0.255.0", -1}, {"255.255.255.1", -1},
        {"ffff:ffff:ffff:ffff::", 64}, {"ffff:fffe::", 31}, {"::", 0},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 128}, {"ffff::1", -1},
    };
    for (const auto &c : cases) {
        sockaddr_u su = std::strchr(c.mask, ':') ? addr6(c.mask) : addr4(c.mask);
        EXPECT_EQ(c.want, sockaddr_masktoprefixlen(&su)) << c.mask;
    }
}

} // namespace text_formatters_test
