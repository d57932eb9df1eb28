// Mode 6 variable text: the item scanner, the decoders and both printers.
#include <cstdlib>
#include <ctime>

#include "query_test.h"

namespace {

using querytest::MemStream;
using querytest::QueryState;

class Mode6Values : public QueryState {
protected:
    // Dates are printed and compared as text, so the zone is fixed to UTC and the result does not
    // depend on the machine.
    void SetUp() override
    {
        QueryState::SetUp();
        const char *tz = std::getenv("TZ");
        // Copied before setenv(), which may invalidate the pointer from getenv(). had_tz tells an
        // unset variable from an empty one, so that TearDown() can restore either.
        saved_tz = tz ? tz : "";
        had_tz = tz != nullptr;
        setenv("TZ", "UTC", 1);
        tzset();
        showhostnames = 0;
    }
    void TearDown() override
    {
        if (had_tz)
            setenv("TZ", saved_tz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        QueryState::TearDown();
    }
    // The items of a text: "name" or "name=value", with a trailing "!" when
    // the scan ended on a malformed item rather than at the end.
    static std::vector<std::string> items(const std::string &text)
    {
        std::vector<std::string> got;
        size_t left = text.size();
        const char *cp = text.data();
        char *name, *value;
        while (nextvar(&left, &cp, &name, &value))
            got.push_back(value ? std::string(name) + "=" + value : std::string(name));
        // nextvar() stops in the same way at the end and at a malformed item. Separators alone may
        // remain after a good scan; anything else left over means that an item was refused.
        size_t rest = left;
        const char *p = cp;
        while (rest > 0 && (*p == ',' || std::isspace(static_cast<unsigned char>(*p)))) {
            p++;
            rest--;
        }
        if (rest > 0)
            got.push_back("!");
        return got;
    }
    // quiet is on by default and leaves out the status line, so a test sees just the items.
    std::string cooked(const std::string &text, int quiet = 1, int status = 0)
    {
        MemStream m;
        cookedprint(TYPE_SYS, text.size(), text.data(), status, quiet, m.fp());
        return m.text();
    }
    std::string raw(const std::string &text)
    {
        MemStream m;
        rawprint(TYPE_SYS, text.size(), text.data(), 0x0615, 0, m.fp());
        return m.text();
    }
    std::string saved_tz;
    bool had_tz = false;
};

using Items = std::vector<std::string>;

TEST_F(Mode6Values, ItemsSplitAtCommasOutsideQuotes)
{
    // White space around names, values and commas is dropped, and "c=" has an empty value where
    // "bare" has none. An open quote or text behind a closing quote ends the scan. The longest
    // name is 255 characters and the longest value 2047; one more makes the item malformed.
    struct Case {
        std::string text;
        Items want;
    } cases[] = {
        {"a=1, b=\"x,y\", c=2", {"a=1", "b=\"x,y\"", "c=2"}},
        {"a=1,\r\nb = 2 ,\r\n  bare,c=", {"a=1", "b=2", "bare", "c="}},
        {"  name  ,x=\t\"q\"\r\n", {"name", "x=\"q\""}},
        {"", {}},
        {",,, \r\n", {}},
        // malformed items end the scan
        {"a=1, b=\"open, c=3", {"a=1", "!"}},
        {"a=1, b=\"x\"y, c=3", {"a=1", "!"}},
        {"a=" + std::string(2047, 'v') + ", b=1", {"a=" + std::string(2047, 'v'), "b=1"}},
        {"a=" + std::string(2048, 'v') + ", b=1", {"!"}},
        {std::string(255, 'n') + "=1, b=1", {std::string(255, 'n') + "=1", "b=1"}},
        {std::string(256, 'n') + "=1, b=1", {"!"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.want, items(c.text)) << c.text.substr(0, 40);
}

TEST_F(Mode6Values, CookedValuesAreDecodedOrMarked)
{
    // A value that cannot be decoded is printed as it came, with a question mark. leap is shown as
    // two bits, so 3 gives 11 and 7 is refused; reach is octal, so 0xff gives 377; flash is
    // hexadecimal with its bits named, 0x14 being 0x10 and 0x04. In the filter lists -0.125 rounds
    // to -0.13 and 123456.789 is cut to 123456.
    struct Case {
        const char *item;
        const char *printed;
    } cases[] = {
        {"bare", "bare="},
        {"other=as is", "other=as is"},
        {"leap=3", "leap=11"},
        {"leap=1", "leap=01"},
        {"leap=7", "leap=7?"},
        {"leap", "leap=?"},
        {"reach=0xff", "reach=377"},
        {"reach=255", "reach=377"},
        {"reach=0", "reach=000"},
        {"reach=x", "reach=x?"},
        {"flash=0", "flash=00 ok"},
        {"flash=0x14", "flash=14 pkt_unsync, pkt_auth"},
        {"flash=0x1000", "flash=1000 peer_unreach"},
        {"refid=GPS", "refid=GPS"},
        {"refid=TOOLONG", "refid=TOOLONG?"},
        {"refid=192.0.2.1", "refid=192.0.2.1"},
        {"filtdelay= 0.50 1.25", "filtdelay=     0.50    1.25"},
        {"filtoffset=-0.125 123456.789", "filtoffset=   -0.13 123456."},
        {"filterror=1 x", "filterror=1 x?"},
        {"reftime=0xd6bc6ec4.00000000", "reftime=d6bc6ec4.00000000  Sat, Mar  1 2014 14:35:48.000"},
        {"clock=\"01-Mar-14 14:35:48\"", "clock=d6bc6ec4.00000000  Sat, Mar  1 2014 14:35:48.000"},
        {"org=junk", "org=junk?"},
        {"srcadr=192.0.2.5", "srcadr=192.0.2.5"},
        {"dstadr=2001:db8::1", "dstadr=2001:db8::1"},
        {"dstadr=not-an-address", "dstadr=not-an-address?"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(std::string(c.printed) + "\n", cooked(c.item)) << c.item;

    std::string refclock = cooked("refid=127.127.1.0");
    EXPECT_EQ("refid=LOCAL(0)\n", refclock);
    // an address of 80 characters or more is not decoded
    std::string long_addr = "srcadr=" + std::string(80, '1');
    EXPECT_EQ(long_addr + "?\n", cooked(long_addr));
    EXPECT_EQ("status=0615 leap_none, sync_ntp, 1 event, clock_sync,\nleap=00\n",
              cooked("leap=0", 0, 0x0615));
}

TEST_F(Mode6Values, UnprintableOctetsPrintInVisibleForm)
{
    static const char reply[] = "a=1,\r\nb=\x81\x01\x7f\xff,\r\nc=lone\rcr\r\n\0end";
    // The length is passed because the text holds a zero octet, at which a plain C string would
    // end. sizeof counts the closing zero too, hence the - 1.
    const std::string text(reply, sizeof(reply) - 1);
    // A set high bit prints as M- before the form of the other seven bits: 0x81 is M-^A, 0xff is
    // M-^?. A carriage return before a newline is dropped; a lone one prints as ^M.
    EXPECT_EQ("status=0x0615,\na=1,\nb=M-^A^A^?M-^?,\nc=lone^Mcr\n^@end", raw(text));
    // cooked: names and values of unknown items too; a short reference id as well
    EXPECT_EQ("b=M-^A^A^?M-^?, ^[=x, refid=^[[0m\n",
              cooked("b=\x81\x01\x7f\xff, \x1b=x, refid=\x1b[0m"));
}

TEST_F(Mode6Values, OutputWrapsAt72ColumnsUnlessOneItemIsLonger)
{
    std::string text;
    for (int i = 0; i < 40; i++)
        text += "name" + std::to_string(i) + "=" + std::string(static_cast<size_t>(i % 17), 'v') +
                ", ";
    text += "huge=" + std::string(90, 'h') + ", after=1";
    std::string printed = cooked(text);
    size_t start = 0, lines = 0;
    while (start < printed.size()) {
        size_t end = printed.find('\n', start);
        std::string line = printed.substr(start, end - start);
        // The comma that ends a wrapped line is not counted in the 72 columns.
        if (!line.empty() && line.back() == ',')
            line.pop_back();
        if (line.find("huge=") == std::string::npos) {
            EXPECT_LE(line.size(), 72u) << line;
        }
        start = end + 1;
        lines++;
    }
    EXPECT_GT(lines, 5u);
    EXPECT_NE(std::string::npos, printed.find(",\nhuge=" + std::string(90, 'h') + ",\nafter=1\n"));

    // the writer itself: ", " while the line has room, ",\n" when it has not
    MemStream m;
    // startoutput() resets the column count that output() carries from call to call, so it has to
    // come first. endoutput() writes the last newline, but none when no item was written.
    startoutput();
    output(m.fp(), "a", std::string(60, 'x').c_str());
    output(m.fp(), "b", "12345");  // 62 + 2 + 7 = 71
    output(m.fp(), "c", "1");      // 71 + 3 + 2 > 72
    endoutput(m.fp());
    EXPECT_EQ("a=" + std::string(60, 'x') + ", b=12345,\nc=1\n", m.text());
    MemStream none;
    startoutput();
    endoutput(none.fp());
    EXPECT_EQ("", none.text());
}

TEST_F(Mode6Values, DatesAndTimeStampsDecode)
{
    struct Case {
        const char *text;
        int ok;
        u_int32 seconds;
    } cases[] = {
        // 2014-03-01 14:35:48 UTC as NTP seconds (Python datetime)
        {"01-Mar-14 14:35:48", 1, 3602673348u},
        {"01-Mar-2014 14:35:48", 1, 3602673348u},
        {"1-Mar-14 4:5:8", 1, 3602673348u - (14 * 3600 + 35 * 60 + 48) + (4 * 3600 + 5 * 60 + 8)},
        {"31-Dec-71 23:59:59", 1, 1132853503u},  // 2071, in the second era
        {"01-Jan-72 00:00:00", 1, 2208988800u + 63072000u},  // 1972
        {"-", 1, 0},
        {"01-Mar-0 00:00:00", 1, 0},
        {"01-Foo-14 10:00:00", 0, 0},
        {"01-mar-14 10:00:00", 0, 0},
        {"01-Mar-14 10:00", 0, 0},
        {"01-Mar-14 10:00:00x", 0, 0},
        {"01-Mar-14 99:00:00", 0, 0},
        {"", 0, 0},
    };
    for (const Case &c : cases) {
        // The preset pattern shows that a valid date writes both halves, zero included, and that a
        // refused one changes nothing.
        l_fp v = {{0x12345678u}, {0x9abcdef0u}};
        EXPECT_EQ(c.ok, rtdatetolfp(c.text, &v)) << c.text;
        if (c.ok) {
            EXPECT_EQ(c.seconds, v.l_ui) << c.text;
            EXPECT_EQ(0u, v.l_uf) << c.text;
        } else {
            EXPECT_EQ(0x12345678u, v.l_ui) << c.text;  // left alone
        }
    }

    l_fp ts;
    ASSERT_EQ(1, decodets("0xd6bc6ec4.80000000", &ts));
    EXPECT_EQ(0xd6bc6ec4u, ts.l_ui);
    EXPECT_EQ(0x80000000u, ts.l_uf);
    ASSERT_EQ(1, decodets("d6bc6ec4.00000001", &ts));
    EXPECT_EQ(1u, ts.l_uf);
    // Without the eight hexadecimal digits before the point the text is read as decimal, so this
    // is twelve and a half seconds.
    ASSERT_EQ(1, decodets("12.5", &ts));
    EXPECT_EQ(12u, ts.l_ui);
    ASSERT_EQ(1, decodets("01-Mar-14 14:35:48", &ts));
    EXPECT_EQ(3602673348u, ts.l_ui);
    EXPECT_EQ(0, decodets("\"01-Foo-14 10:00:00\"", &ts));
}

TEST_F(Mode6Values, IntegersAndArrays)
{
    long v;
    unsigned long u;
    EXPECT_EQ(1, decodeint("-12", &v));
    EXPECT_EQ(-12, v);
    EXPECT_EQ(1, decodeint("0x1f", &v));
    EXPECT_EQ(31, v);
    EXPECT_EQ(1, decodeint("017", &v));
    EXPECT_EQ(15, v);
    // A leading zero selects octal, where 9 is not a digit.
    EXPECT_EQ(0, decodeint("09", &v));
    EXPECT_EQ(1, decodeuint("4294967295", &u));
    EXPECT_EQ(4294967295ul, u);
    // The limit is 32 bits, even where unsigned long is wider.
    EXPECT_EQ(0, decodeuint("4294967296", &u));
    EXPECT_EQ(0, decodeuint("-1", &u));

    l_fp arr[8];
    int n = -1;
    // A ninth value is ignored and the call still succeeds, so callers get at most 8. A single
    // number may have 59 characters, and one bad number fails the whole list.
    EXPECT_EQ(1, decodearr("  1 2 3 4 5 6 7 8 9", &n, arr));
    EXPECT_EQ(8, n);
    EXPECT_EQ(1, decodearr((std::string(58, '0') + "1").c_str(), &n, arr));  // 59 characters
    EXPECT_EQ(1, n);
    EXPECT_EQ(0, decodearr((std::string(59, '0') + "1").c_str(), &n, arr));
    EXPECT_EQ(0, decodearr("1 x", &n, arr));

    // tstflags() hands out its buffers in turn. The seventh call gets the first buffer back, so
    // seen[0] then shows the text of seen[6].
    const char *seen[7];
    for (int i = 0; i < 7; i++)
        seen[i] = tstflags(static_cast<unsigned long>(1) << i);
    EXPECT_STREQ("02 pkt_bogus", seen[1]);  // six texts stay valid at once
    EXPECT_STREQ("40 pkt_header", seen[6]);
    EXPECT_EQ(seen[0], seen[6]);
    std::string all = tstflags(0xffffffff);
    // The names of all the bits do not fit, so the text is cut at 79 characters.
    EXPECT_EQ(79u, all.size());
    EXPECT_EQ(0u, all.find("ffffffff pkt_dup, pkt_bogus, "));
}

TEST_F(Mode6Values, VisibleFormsStayInTheirBuffers)
{
    char buf[8];
    EXPECT_STREQ("", atoascii(nullptr, 10, buf, sizeof(buf)));
    // The length 3 ends the text before the z; in the next call the zero octet ends it before the
    // length does.
    EXPECT_STREQ("ab^A", atoascii("ab\x01z", 3, buf, sizeof(buf)));
    EXPECT_STREQ("M-^?x", atoascii("\xffx\0y", 10, buf, sizeof(buf)));
    // "aM-^?" takes 5 characters and the closing zero. A second M-^? would need 4 more than the
    // size of 7 allows room for, so it is left out whole and not cut in the middle.
    EXPECT_STREQ("aM-^?", atoascii("a\xff\xff", 10, buf, 7));  // a form that does not fit stops
    MemStream m;
    asciize(3, "\x01\x80z", m.fp());
    EXPECT_EQ("^AM-^@z\n", m.text());
}

}  // namespace
