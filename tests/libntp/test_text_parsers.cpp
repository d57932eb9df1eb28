// Text to numbers, times and addresses: accepted forms, limits and the
// inputs that must fail with the output left alone.
#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "parse.h"
#include "sockaddr.h"
#include "socktoa.h"

namespace text_parsers_test {

// A heap copy of exactly strlen+1 octets, so that a read past the end of
// the text is caught by the address sanitizer.
struct ExactText {
    explicit ExactText(const std::string &s) : buf(new char[s.size() + 1])
    {
        // The size counts the terminating zero, so the copy ends exactly where a correct parser
        // must stop reading.
        std::memcpy(buf.get(), s.c_str(), s.size() + 1);
    }
    const char *c_str() const { return buf.get(); }
    std::unique_ptr<char[]> buf;
};

// One row of a table: the text, the expected return value and the expected number, which is only
// looked at when ok is 1.
struct IntCase {
    const char *text;
    int ok;
    // Negative results are stored through a cast to unsigned long and cast back to long before
    // they are compared.
    unsigned long value;
};

TEST(IntegerParsers, AtointAcceptsSignedThirtyTwoBitDecimalOnly)
{
    // Both ends of the range are paired with the first number beyond them: 2147483647 passes and
    // 2147483648 fails, -2147483648 passes and -2147483649 fails. A minus sign is the only
    // character allowed besides digits, so a plus sign or a blank on either side fails.
    const IntCase cases[] = {
        {"0", 1, 0},
        {"-0", 1, 0},
        {"42", 1, 42},
        {"2147483647", 1, 2147483647},
        {"-2147483648", 1, static_cast<unsigned long>(-2147483648L)},
        {"2147483648", 0, 0},
        {"-2147483649", 0, 0},
        {"99999999999999999999999999", 0, 0},
        {"", 0, 0},
        {"-", 0, 0},
        {"+1", 0, 0},
        {" 1", 0, 0},
        {"1 ", 0, 0},
        {"12a", 0, 0},
        {"--1", 0, 0},
    };
    for (const auto &c : cases) {
        ExactText t(c.text);
        // No row expects 777, so a parser that writes its output before it finds the error is
        // caught below.
        long v = 777;
        EXPECT_EQ(c.ok, atoint(t.c_str(), &v)) << '"' << c.text << '"';
        EXPECT_EQ(c.ok ? static_cast<long>(c.value) : 777, v) << '"' << c.text << '"';
    }
}

TEST(IntegerParsers, UnsignedParsersStopAtThirtyTwoBits)
{
    // The three parsers share one signature, which lets a function pointer in each row drive them
    // all through the same loop.
    struct Case {
        int (*fn)(const char *, unsigned long *);
        const char *name;
        IntCase c;
    };
    // The limit is on the value, not on the number of digits: leading zeros are accepted in front
    // of 4294967295, while 4294967296 fails. 18446744073709551617 is 2^64 + 1 and would wrap to 1
    // in a 64-bit sum, so overflow has to be noticed while digits are being added. In octal,
    // 37777777777 is 2^32 - 1 and 40000000000 is 2^32.
    const Case cases[] = {
        {atouint, "atouint", {"4294967295", 1, 4294967295ul}},
        {atouint, "atouint", {"000000000004294967295", 1, 4294967295ul}},
        {atouint, "atouint", {"4294967296", 0, 0}},
        {atouint, "atouint", {"18446744073709551617", 0, 0}},
        {atouint, "atouint", {"", 0, 0}},
        {atouint, "atouint", {"-1", 0, 0}},
        {atouint, "atouint", {"1x", 0, 0}},
        {hextoint, "hextoint", {"ffffffff", 1, 0xfffffffful}},
        {hextoint, "hextoint", {"DeadBeef", 1, 0xdeadbeeful}},
        {hextoint, "hextoint", {"0000000000ffffffff", 1, 0xfffffffful}},
        {hextoint, "hextoint", {"100000000", 0, 0}},
        {hextoint, "hextoint", {"0x10", 0, 0}},
        {hextoint, "hextoint", {"g", 0, 0}},
        {hextoint, "hextoint", {"", 0, 0}},
        {octtoint, "octtoint", {"37777777777", 1, 0xfffffffful}},
        {octtoint, "octtoint", {"00000037777777777", 1, 0xfffffffful}},
        {octtoint, "octtoint", {"40000000000", 0, 0}},
        {octtoint, "octtoint", {"8", 0, 0}},
        {octtoint, "octtoint", {"", 0, 0}},
        {octtoint, "octtoint", {"17 ", 0, 0}},
    };
    for (const auto &c : cases) {
        ExactText t(c.c.text);
        unsigned long v = 777;
        EXPECT_EQ(c.c.ok, c.fn(t.c_str(), &v)) << c.name << " \"" << c.c.text << '"';
        // Rows that must fail expect the preset 777 here, whatever their value column holds.
        EXPECT_EQ(c.c.ok ? c.c.value : 777ul, v) << c.name << " \"" << c.c.text << '"';
    }
}

// l_fp as one 64-bit number, for compact tables.
u_int64 as64(const l_fp &v) { return (static_cast<u_int64>(v.l_ui) << 32) | v.l_uf; }

// As IntCase, but the value holds the seconds in the upper 32 bits and the fraction, in units of
// 2^-32 s, in the lower 32.
struct LfpCase {
    const char *text;
    int ok;
    u_int64 value;
};

// Runs one parser over a table. The name is passed only to label failures, since a function
// pointer would not tell which parser was at fault.
void check_lfp_table(int (*fn)(const char *, l_fp *), const char *name,
                     const LfpCase *cases, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        const LfpCase &c = cases[i];
        ExactText t(c.text);
        l_fp v;
        // Both words get a known pattern, so a parser that fails after storing only the seconds or
        // only the fraction is noticed too.
        v.l_ui = 0x01234567;
        v.l_uf = 0x89abcdef;
        EXPECT_EQ(c.ok, fn(t.c_str(), &v)) << name << " \"" << c.text << '"';
        EXPECT_EQ(c.ok ? c.value : 0x0123456789abcdefull, as64(v))
            << name << " \"" << c.text << '"';
    }
}

TEST(TimeParsers, AtolfpFormsAndLimits)
{
    // The limits differ by sign: without a minus the seconds may use the whole unsigned word up to
    // 4294967295, with one they stop at -2147483648, and a billionth below that fails. Negative
    // values are two's complement over 64 bits, so -.5 is -1 s plus half a second. Text after a
    // blank is ignored, but text that touches the number makes it fail. A minus may be followed by
    // a plus, not the reverse.
    const LfpCase cases[] = {
        {"-.5", 1, 0xffffffff80000000ull},
        {"1.5", 1, 0x0000000180000000ull},
        {"  1.5", 1, 0x0000000180000000ull},
        {"1.5 and more", 1, 0x0000000180000000ull},
        {"-+1", 1, 0xffffffff00000000ull},
        {"1.", 1, 0x0000000100000000ull},
        {".", 1, 0},
        // ten decimals: only the first nine count
        {"1.1234567899", 1, 0x000000011f9add37ull},
        {"1.123456789", 1, 0x000000011f9add37ull},
        {"4294967295", 1, 0xffffffff00000000ull},
        {"-2147483648", 1, 0x8000000000000000ull},
        {"4294967296", 0, 0},
        {"99999999999999999999", 0, 0},
        {"-2147483648.000000001", 0, 0},
        {"-2147483649", 0, 0},
        {"1.5x", 0, 0},
        {"1x", 0, 0},
        {"1..5", 0, 0},
        {"+-1", 0, 0},
        {"", 0, 0},
        {"-", 0, 0},
        {"   ", 0, 0},
        {"x1", 0, 0},
    };
    check_lfp_table(atolfp, "atolfp", cases, COUNTOF(cases));
}

TEST(TimeParsers, HextolfpNeedsTwoGroupsOfEight)
{
    // Each group needs exactly eight digits, so seven or nine fail. The point between the groups
    // may be left out, and blanks around the number are accepted.
    const LfpCase cases[] = {
        {"0123456789abcdef", 1, 0x0123456789abcdefull},
        {"01234567.89ABCDEF", 1, 0x0123456789abcdefull},
        {" fedcba98.76543210  ", 1, 0xfedcba9876543210ull},
        {"0123456.89abcdef", 0, 0},
        {"01234567.89abcde", 0, 0},
        {"01234567.89abcdef0", 0, 0},
        {"01234567..89abcdef", 0, 0},
        {"0123456789abcdeg", 0, 0},
        {"01234567", 0, 0},
        {"", 0, 0},
    };
    check_lfp_table(hextolfp, "hextolfp", cases, COUNTOF(cases));
}

TEST(TimeParsers, MstolfpRewritesMillisecondsAsSeconds)
{
    // The expected result is written as seconds text and converted with atolfp, so the two parsers
    // are checked against each other instead of against hand-made fractions.
    struct Case {
        const char *ms;
        const char *seconds; // nullptr: must fail
    };
    // The rewrite puts 0.000 before the 94 digits after the point, giving 5 + 94 = 99 characters.
    // One more zero gives 100, which must be refused.
    const std::string long_ok = "." + std::string("1") + std::string(93, '0');  // 99 after rewrite
    const std::string long_bad = "." + std::string("1") + std::string(94, '0'); // 100
    // The value is only 5, but the 121 digits are too long, as leading zeros are not dropped
    // first.
    const std::string long_int = std::string(120, '0') + "5";
    const Case cases[] = {
        {"1234.5", "1.2345"},
        {"5", "0.005"},
        {"-5", "-0.005"},
        {"123", "0.123"},
        {"1000", "1.000"},
        {"  12.25 ms", "0.01225"},
        {".5", "0.0005"},
        {long_ok.c_str(), "0.0001"},
        {long_bad.c_str(), nullptr},
        {long_int.c_str(), nullptr},
        {"", nullptr},
        {"x", nullptr},
        {"5x", nullptr},
        {"1.2.3", nullptr},
        {"+5", nullptr},
    };
    for (const auto &c : cases) {
        ExactText t(c.ms);
        l_fp got;
        got.l_ui = 0x01234567;
        got.l_uf = 0x89abcdef;
        // For a row that must fail, want keeps this copy of the pattern, so the last comparison
        // proves that got was not touched.
        l_fp want = got;
        if (c.seconds != nullptr) {
            ASSERT_EQ(1, atolfp(c.seconds, &want)) << c.seconds;
        }
        EXPECT_EQ(c.seconds != nullptr, mstolfp(t.c_str(), &got) == 1) << '"' << c.ms << '"';
        EXPECT_EQ(as64(want), as64(got)) << '"' << c.ms << '"';
    }
}

TEST(AddressParser, DecodenetnumTakesNumericAddressesWithOptionalPort)
{
    struct Case {
        std::string text;
        int family; // 0: must fail
        const char *addr;
        unsigned port;
    };
    // The address with its brackets and colon takes 42 characters, so 33 zeros and 8123 make 79.
    // The next text is one longer and must fail, although its port has the same value.
    const std::string p79 = "[0000:0000:0000:0000:0000:0000:0000:0001]:" + std::string(33, '0') + "8123";
    const std::string p80 = "[0000:0000:0000:0000:0000:0000:0000:0001]:" + std::string(34, '0') + "8123";
    // Port 123 is used when no port is given, and also when the part after the colon is empty or
    // not a number. Host names are refused, not looked up.
    const Case cases[] = {
        {"[::1]:8123", AF_INET6, "::1", 8123},
        {"::1", AF_INET6, "::1", 123},
        {"[::1]", AF_INET6, "::1", 123},
        {"[::1]:", AF_INET6, "::1", 123},
        {"[::1", AF_INET6, "::1", 123},
        {"192.0.2.1:abc", AF_INET, "192.0.2.1", 123},
        {"192.0.2.1:8123", AF_INET, "192.0.2.1", 8123},
        {"192.0.2.1", AF_INET, "192.0.2.1", 123},
        {"[192.0.2.1]:5", AF_INET, "192.0.2.1", 5},
        {"2001:db8::1", AF_INET6, "2001:db8::1", 123},
        {p79, AF_INET6, "::1", 8123},
        {p80, 0, nullptr, 0},
        {"localhost", 0, nullptr, 0},
        {"localhost:123", 0, nullptr, 0},
        {"example.invalid", 0, nullptr, 0},
        {"1.2.3.4:5:6", 0, nullptr, 0},
        {"", 0, nullptr, 0},
        {"[]:123", 0, nullptr, 0},
    };
    ASSERT_EQ(79u, p79.size());
    for (const auto &c : cases) {
        ExactText t(c.text);
        sockaddr_u su;
        // The fill makes writes visible: after a failure every octet must still be 0xa5.
        std::memset(&su, 0xa5, sizeof(su));
        const int ok = decodenetnum(t.c_str(), &su);
        EXPECT_EQ(c.family != 0, ok == 1) << '"' << c.text << '"';
        if (c.family == 0) {
            for (u_char o : su.octets)
                ASSERT_EQ(0xa5, o) << "output touched for \"" << c.text << '"';
            continue;
        }
        EXPECT_EQ(c.family, AF(&su)) << c.text;
        EXPECT_EQ(c.port, SRCPORT(&su)) << c.text;
        u_char want[16] = {};
        // The expected address comes from inet_pton, in network order like the socket address, so
        // the octets can be compared directly.
        ASSERT_EQ(1, inet_pton(c.family, c.addr, want));
        if (c.family == AF_INET)
            EXPECT_EQ(0, std::memcmp(want, &su.sa4.sin_addr, 4)) << c.text;
        else
            EXPECT_EQ(0, std::memcmp(want, &su.sa6.sin6_addr, 16)) << c.text;
    }
}

TEST(AddressParser, DecodenetnumKeepsNumericScope)
{
    sockaddr_u su;
    // The scope is given as a number, so the test needs no interface of a certain name.
    ASSERT_EQ(1, decodenetnum("fe80::1%1", &su));
    EXPECT_EQ(AF_INET6, AF(&su));
    EXPECT_EQ(1u, SCOPE(&su));
    EXPECT_EQ(123, SRCPORT(&su));
    EXPECT_EQ(0, decodenetnum(nullptr, &su));
}

} // namespace text_parsers_test
