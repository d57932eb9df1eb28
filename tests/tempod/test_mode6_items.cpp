// Mode 6 items: the writers' formats, separators and line breaks, the text
// rules at the fragment boundary, the cut of an over-long item, the name
// list, and the reader of request items.
#include <gtest/gtest.h>

#include <functional>

#include "cmdline.h"
#include "log_capture.h"
#include "mode6_harness.h"

namespace {

using namespace m6test;

// Drives the item writers without a request: start() readies the one builder, the writers append
// to it, and finish() flushes it and decodes what was sent. A second reply in the same test needs
// a new start().
class mode6_items : public Mode6 {
protected:
    ctl_builder b;
    // A reply for the requester, as process_control starts one.
    void start() {
        // The builder is reused, so leftovers are wiped first; the header octets and addresses
        // must be set after this or they would be zeroed.
        std::memset(&b, 0, sizeof(b));
        ctl_builder_init(b);
        // 0x16 is 00 010 110 in binary: leap 0, version 2, mode 6. The next two octets form the
        // sequence number 0x0102 that the fragment test expects.
        b.rpkt[0] = 0x16;
        b.rpkt[2] = 0x01;
        b.rpkt[3] = 0x02;
        b.res_opcode = CTL_OP_READVAR;
        b.rmt_addr = &src;
        b.lcl_inter = ep;
        sent_packets().clear();
    }
    std::vector<reply> finish() {
        ctl_flushpkt(b, 0);
        std::vector<reply> out;
        for (const auto &s : sent_packets()) out.push_back(decode(s.data));
        return out;
    }
    // The text of one item put by fn into an empty reply.
    template <class F>
    std::string item(F fn) {
        start();
        fn();
        auto rs = finish();
        std::string t = joined(rs);
        // The closing line end is dropped so that a row holds the item alone. The size is checked
        // first because size() - 2 would wrap for an empty text.
        if (t.size() >= 2 && t.compare(t.size() - 2, 2, "\r\n") == 0) t.resize(t.size() - 2);
        return t;
    }
    // The array type takes exactly four characters and the terminator, so a NUL can be one of the
    // four; memcpy keeps them in memory order.
    static u_int32 refid_of(const char (&s)[5]) {
        u_int32 r;
        std::memcpy(&r, s, 4);
        return r;
    }
};

// 3600000000 - 2208988800 is 1391011200, or 2014-01-29 16:00 UTC, while 0 wraps to 2085978496, in
// February 2036. An empty string writes its bare name without an equals sign. A refid ends at its
// first NUL and shows octet 1 as a dot.
TEST_F(mode6_items, WriterFormats) {
    l_fp ts = lfp(0x12345678u, 0x9abcdef0u), small = lfp(1, 2);
    sockaddr_u a6 = addr("2001:db8::1");
    // Seconds, printed as milliseconds. The walk goes backwards from the slot before the start
    // index and wraps: start 1 gives arr[0], then arr[7] down to arr[1].
    const double arr[8] = {0.001, 0.002, 0.003, 0.004, 0.005, 0.006, 0.007, 0.008};
    struct row {
        std::function<void()> put;
        const char *want;
    };
    // the fs values as Python's datetime gives them from (s - 2208988800) mod 2^32
    const row rows[] = {
        {[&] { ctl_putfs(b, "update", 3600000000u); }, "update=201401291600"},
        {[&] { ctl_putfs(b, "update", 0); }, "update=203602070628"},
        {[&] { ctl_putfs(b, "t", 2208988800u); }, "t=197001010000"},
        {[&] { ctl_putfs(b, "t", 3913056000u); }, "t=202401010000"},
        {[&] { ctl_putts(b, "reftime", &ts); }, "reftime=0x12345678.9abcdef0"},
        {[&] { ctl_putts(b, "clock", &small); }, "clock=0x00000001.00000002"},
        {[&] { ctl_putuint(b, "u", ~0ull); }, "u=18446744073709551615"},
        {[&] { ctl_putint(b, "i", -5); }, "i=-5"},
        {[&] { ctl_puthex(b, "keyid", 70000); }, "keyid=0x11170"},
        {[&] { ctl_putdblf(b, "offset", "%.6f", -0.5); }, "offset=-0.500000"},
        {[&] { ctl_putstr(b, "s", "a b", 3); }, "s=\"a b\""},
        {[&] { ctl_putstr(b, "s", "", 0); }, "s"},
        {[&] { ctl_putunqstr(b, "peeradr", "192.0.2.1:123", 13); }, "peeradr=192.0.2.1:123"},
        {[&] { ctl_putadr(b, "refid", htonl(0xc0000201u), nullptr); }, "refid=192.0.2.1"},
        {[&] { ctl_putadr(b, "srcadr", 0, &a6); }, "srcadr=2001:db8::1"},
        {[&] { ctl_putrefid(b, "refid", refid_of("GPS\0")); }, "refid=GPS"},
        {[&] { ctl_putrefid(b, "refid", refid_of("\x01" "ABC")); }, "refid=.ABC"},
        {[&] { ctl_putrefid(b, "refid", refid_of("ABCD")); }, "refid=ABCD"},
        {[&] { ctl_putrefid(b, "refid", refid_of("\0BCD")); }, "refid="},
        {[&] { ctl_putarray(b, "filtdelay", arr, 1); },
         "filtdelay= 1.00 8.00 7.00 6.00 5.00 4.00 3.00 2.00"},
        {[&] { ctl_putarray(b, "filtdelay", arr, 0); },
         "filtdelay= 8.00 7.00 6.00 5.00 4.00 3.00 2.00 1.00"},
    };
    for (const row &r : rows) EXPECT_EQ(item(r.put), r.want);
}

TEST_F(mode6_items, SystemVariableFormats) {
    const u_int32 gps = refid_of("GPS\0");
    struct row {
        std::function<void()> set;
        int code;
        const char *want;
    };
    // Both mru figures are KiB rounded to nearest and fit 96 octets an entry: 16 entries are 1536
    // octets, shown as 2, and 5 are 480, shown as 0. Rows with an empty setter read what the
    // fixture and earlier rows left. An empty want means that nothing is written.
    const row rows[] = {
        {[&] { sys_refid = gps, sys_stratum = 1; }, CS_REFID, "refid=GPS"},
        {[&] { sys_refid = gps, sys_stratum = 3; }, CS_REFID, "refid=71.80.83.0"},
        {[&] { sys_refid = gps, sys_stratum = 16; }, CS_REFID, "refid=GPS"},
        {[&] { mru_entries = 16; }, CS_MRU_MEM, "mru_mem=2"},
        {[&] { mru_entries = 5; }, CS_MRU_MEM, "mru_mem=0"},
        {[&] { mru_maxdepth = 10922; }, CS_MRU_MAXMEM, "mru_maxmem=1024"},
        {[&] { sys_rootdelay = 0.0125; }, CS_ROOTDELAY, "rootdelay=12.500"},
        {[&] { drift_comp = -20e-6; }, CS_DRIFT, "frequency=-20.000"},
        {[&] { sys_precision = -20; }, CS_PRECISION, "precision=-20"},
        {[&] { current_time = 1000, sys_stattime = 400; }, CS_SS_RESET, "ss_reset=600"},
        {[&] {}, CS_PEERADR, "peeradr=0.0.0.0:0"},
        {[&] {}, CS_REVTIME, ""},
        {[&] {}, CS_TAI, ""},
    };
    for (const row &r : rows) {
        r.set();
        EXPECT_EQ(item([&] { ctl_putsys(b, r.code); }), r.want) << r.code;
    }
    EXPECT_EQ(item([&] { ctl_putsys(b, CS_VERSION); }), std::string("version=\"") + Version + "\"");
}

// Items of 20 octets end at columns 20, 42 and 64. A fourth would end at 86, so the separator
// before it becomes a line break. The last line end comes from the flush.
TEST_F(mode6_items, SeparatorsBreakLinesBeforeColumn72) {
    const std::string i20 = "a=" + std::string(18, 'x');
    start();
    for (int i = 0; i < 4; i++) ctl_putdata(b, i20.data(), static_cast<unsigned>(i20.size()), 0);
    auto rs = finish();
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].data, i20 + ", " + i20 + ", " + i20 + ",\r\n" + i20 + "\r\n");
}

// The separator is written before the next item is found not to fit, so it stays in the first
// fragment. Four times 100 + 3 octets make 412; 440 + 3 + 10 + 2 + 10 + 2 make 467.
TEST_F(mode6_items, ItemsThatStraddleTheFragmentBoundary) {
    struct row {
        const char *what;
        std::vector<size_t> items;  // item lengths
        std::string first_ends;    // what the first fragment ends with
        size_t first_count;
    };
    // 100-octet items: each line is full, so every separator is ",\r\n";
    // a 440-octet item, then 10-octet items that share a line: ", "
    const row rows[] = {
        {"full lines", {100, 100, 100, 100, 100, 100}, "x,\r\n", 412},
        {"short items", {440, 10, 10, 10, 10}, "x, ", 467},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        start();
        std::vector<std::string> its;
        for (size_t i = 0; i < r.items.size(); i++) {
            its.push_back(std::string(1, static_cast<char>('a' + i)) + "=" + std::string(r.items[i] - 2, 'x'));
            ctl_putdata(b, its.back().data(), static_cast<unsigned>(its.back().size()), 0);
        }
        auto rs = finish();
        ASSERT_EQ(rs.size(), 2u);
        EXPECT_EQ(rs[0].count, r.first_count);
        EXPECT_EQ(rs[0].data.substr(rs[0].data.size() - r.first_ends.size()), r.first_ends);
        EXPECT_TRUE(rs[0].m);
        EXPECT_FALSE(rs[1].m);
        EXPECT_EQ(rs[1].offset, rs[0].count);
        EXPECT_EQ(rs[0].seq, 0x0102u);
        EXPECT_EQ(rs[1].seq, 0x0102u);
        // the next fragment starts with the whole item that did not fit
        const size_t fitted = r.items.size() - 2;
        EXPECT_EQ(rs[1].data.compare(0, its[fitted].size(), its[fitted]), 0) << rs[1].data;
        // nothing lost, nothing split
        auto got = items(joined(rs));
        ASSERT_EQ(got.size(), its.size());
        for (size_t i = 0; i < its.size(); i++) EXPECT_EQ(got[i].first + "=" + got[i].second, its[i]);
    }
}

// 465 octets and a line end make 467. At 466 the line end would fill the 468 octets of data
// exactly, yet the count stays 466: it needs room to spare.
TEST_F(mode6_items, FinalLineEndOnlyWhereItFits) {
    // a text fragment holds at most 465 octets (the fit test keeps room for
    // a separator); binary octets marked as text show the rule at 466
    struct row {
        unsigned len;
        int bin;
        unsigned count;
    } rows[] = {{465, 0, 467}, {465, 1, 467}, {466, 1, 466}, {468, 1, 468}};
    for (const row &r : rows) {
        start();
        std::string d(r.len, 'y');
        ctl_putdata(b, d.data(), r.len, r.bin);
        b.datanotbinflag = 1;
        auto rs = finish();
        ASSERT_EQ(rs.size(), 1u) << r.len;
        EXPECT_EQ(rs[0].count, r.count) << r.len;
        EXPECT_EQ(rs[0].data.substr(r.len), r.count > r.len ? "\r\n" : "") << r.len;
    }
}

// The item is 5006 octets long. Its first 464 and a closing quote go out, and the three-octet
// separator fills the fragment to 468; the rest of the value is dropped. With 12 octets of header
// that gives the 480 checked below.
TEST_F(mode6_items, AnItemLongerThanAFragmentIsCutIntoAFragmentOfItsOwn) {
    start();
    ctl_putuint(b, "first", 1);
    const std::string big = "big=\"" + std::string(5000, 'z') + "\"";
    ctl_putdata(b, big.data(), static_cast<unsigned>(big.size()), 0);
    ctl_putuint(b, "last", 2);
    auto rs = finish();
    ASSERT_EQ(rs.size(), 3u);
    EXPECT_EQ(rs[0].data, "first=1,\r\n");
    EXPECT_EQ(rs[1].data, big.substr(0, 464) + "\",\r\n");  // the quoted value stays closed
    EXPECT_EQ(rs[2].data, "last=2\r\n");
    for (const auto &r : rs) EXPECT_LE(r.raw.size(), 480u);
    // alone in an empty reply: no empty fragment before it
    start();
    ctl_putstr(b, "s", big.data(), big.size());  // the string writer's 512 octets first
    rs = finish();
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].count, 467u);
    EXPECT_EQ(rs[0].data.substr(0, 7), "s=\"big=");
}

TEST_F(mode6_items, NameListFitsItsBuffer) {
    set_sys_var("note=\"x\"", 9, DEF);
    // The length 9 counts the NUL. The built-in names alone fill the list, so this extension name
    // must not appear in it.
    std::string t = read_text("sys_var_list");
    ASSERT_GE(t.size(), 2u);
    EXPECT_EQ(t.substr(t.size() - 2), "\r\n");
    t.resize(t.size() - 2);
    EXPECT_EQ(t.size(), 462u);
    EXPECT_EQ(t.substr(0, 24), "sys_var_list=\"leap,strat");
    EXPECT_EQ(t.substr(t.size() - 11), ",authdelay\"");
    EXPECT_EQ(t.find("note"), std::string::npos);
    // with room left, the extension names follow, name part only, until the
    // first that does not fit
    const control_variable small[] = {{0, PADDING, ""}, {1, RO, "a"}, {2, RO, "b"}, {0, EOV, nullptr}};
    control_variable *ext = nullptr;
    set_var(&ext, "x=1", 4, DEF);
    set_var(&ext, "yy", 3, 0);
    // This name cannot fit, but z after it would. That z is missing from the result shows that the
    // list stops here instead of skipping ahead.
    std::string huge = std::string(480, 'h') + "=1";
    set_var(&ext, huge.c_str(), huge.size() + 1, 0);
    set_var(&ext, "z=2", 4, 0);
    EXPECT_EQ(item([&] { ctl_putnamelist(b, "clock_var_list", small, ext); }),
              "clock_var_list=\"a,b,x,yy\"");
    free_varlist(ext);
}

// ---- the reader

class mode6_getitem : public mode6_items {};

// Names match whole, blanks around them are dropped, and a value is ignored when reading. The
// reply follows the server's own order and gives a name once, so stratum asked before leap still
// comes second. Error 5 is an unknown name, error 2 a malformed request.
TEST_F(mode6_getitem, RequestTexts) {
    const std::string v127(127, 'v');
    struct row {
        std::string request;
        std::string reply;  // the text, or "error N"
    };
    // Strings with a NUL inside pass their length, as a plain literal would end there. A NUL makes
    // a name unknown, but inside a value it is ignored along with the value.
    const row rows[] = {
        {"stratum, stratum,stratum", "stratum=16"},
        {"  stratum  ,\tleap ", "leap=3, stratum=16"},
        {"stratum = x ", "stratum=16"},
        {"stratum=", "stratum=16"},
        {"stratum =,leap", "leap=3, stratum=16"},
        {std::string(300, ',') + "stratum" + std::string(300, ','), "stratum=16"},
        {"stratum=" + v127, "stratum=16"},
        {"stratumx", "error 5"},
        {"strat", "error 5"},
        {"stratum leap", "error 5"},
        {"leapsec", ""},  // a known name whose value is not set
        {"nosuchname=1", "error 5"},
        {std::string("stra\0tum", 8), "error 5"},
        {std::string("stratum\0", 8), "error 5"},
        {std::string("stratum=a\0b", 11), "stratum=16"},
        {"stratum=" + v127 + "v", "error 2"},
        {"leap, stratum=" + v127 + "v, precision", "error 2"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.request.substr(0, 60));
        auto rs = ask(request(CTL_OP_READVAR, 1, 0, r.request));
        ASSERT_EQ(rs.size(), 1u);  // one reply, also after an error
        std::string got = rs[0].e ? "error " + std::to_string(rs[0].err()) : rs[0].data;
        if (!rs[0].e && got.size() >= 2) got.resize(got.size() - 2);
        EXPECT_EQ(got, r.reply);
    }
}

TEST_F(mode6_getitem, ReaderStopsAtTheCount) {
    auto d = request(CTL_OP_READVAR, 1, 0, "stratumx");
    // The low octet of the header's count field. The datagram keeps its eight octets of text, so a
    // reader going by the received length would answer error 5.
    d[11] = 7;  // "stratum" only: the 'x' lies beyond the count
    auto rs = ask(d);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].data, "stratum=16\r\n");
}

// The limit runs on current_time: a request 299 s after the warning is silent, one at 300 s warns
// again.
TEST_F(mode6_getitem, OverlongValueWarnsAtMostOnceIn300s) {
    LogFile log;
    const auto d = request(CTL_OP_READVAR, 1, 0, "stratum=" + std::string(128, 'v'));
    const std::string warning =
        "Possible 'tempodx' exploit from 198.51.100.1#123 (possibly spoofed)";
    ntp_syslogmask = NLOG_SYSEVENT;
    u_int64 bad = numctlbadpkts;
    ask(d);
    current_time += 299;
    ask(d);
    EXPECT_EQ(log.count(warning), 1) << log.dump();
    current_time += 1;
    ask(d);
    EXPECT_EQ(log.count(warning), 2);
    EXPECT_EQ(numctlbadpkts, bad + 3);
    // The mask now has the other classes but not this one. The 1000 s step passes the quiet
    // period, so the silence must come from the mask.
    ntp_syslogmask = NLOG_SYSMASK & ~NLOG_SYSEVENT;
    current_time += 1000;
    ask(d);
    EXPECT_EQ(log.count(warning), 2);
}

}  // namespace
