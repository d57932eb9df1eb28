// Mode 6 peer variables (opcode 2 with an association id, opcode 1's
// default list) and clock variables (opcodes 4 and 5) against association
// records the tests fill and a fake refclock_control.
#include <gtest/gtest.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <functional>
#include <map>

#include "alloc.h"
#include "mode6_fake_clock.h"
#include "mode6_harness.h"

namespace {

using namespace m6test;

// A request's one error reply: its code, or -1 for a normal reply, -2
// when the replies were not exactly one.
int only_error(const std::vector<reply> &rs) { return rs.size() == 1 ? rs[0].err() : -2; }

// Fixture with one configured client association, p, at 198.51.100.7. The tests fill its fields
// directly and read them back through requests that name its association id.
class mode6_peer : public Mode6 {
protected:
    peer *p = nullptr;
    void SetUp() override {
        Mode6::SetUp();
        sockaddr_u a = addr("198.51.100.7");
        p = peer_config(&a, nullptr, ep, MODE_CLIENT, 4, 6, 10, FLAG_CONFIG, 0, 0, nullptr);
        ASSERT_NE(p, nullptr);
    }
    void TearDown() override {
        // sys_ttl is a global table that tests write to, so it is zeroed before the next test sees
        // it.
        std::memset(sys_ttl, 0, sizeof(sys_ttl));
        Mode6::TearDown();
    }
};

u_int32 refid_of(const char *text) {
    u_int32 r = 0;
    // Copies the bytes in memory order, so the first letter is the first byte on the wire. Shorter
    // text leaves zeros behind it ("GPS" gives G, P, S, 0), and four letters such as "INIT" fill
    // the word without a terminator.
    std::memcpy(&r, text, std::min<size_t>(4, std::strlen(text)));
    return r;
}

TEST_F(mode6_peer, VariablesOfTheRecord) {
    struct row {
        const char *what;
        // Sets only the fields the row is about; everything else keeps what peer_config gave the
        // new association.
        std::function<void(peer *)> fill;
        // The order of the names is often not the order in want: the reply follows the order of
        // the variable codes, not that of the request.
        const char *names;
        const char *want;  // the reply text without its final line end
    };
    // The two key id rows show the change of format: 5 is printed in decimal, while 70000, a
    // session key id above 65535, comes out as 0x11170.
    const row rows[] = {
        {"filter from its next position backwards",
         [](peer *q) {
             // Slots 0 to 7 hold 1 to 8 ms. With filter_next at 1 the output starts at slot 0
             // (1.00), wraps to slot 7 (8.00) and walks down to slot 1 (2.00), newest sample
             // first.
             for (int i = 0; i < 8; i++) q->filtdelay[i] = (i + 1) * 1e-3;
             q->filter_next = 1;
         },
         "filtdelay", "filtdelay= 1.00 8.00 7.00 6.00 5.00 4.00 3.00 2.00"},
        {"session key id in hex", [](peer *q) { q->keyid = 70000; }, "keyid", "keyid=0x11170"},
        {"symmetric key id in decimal", [](peer *q) { q->keyid = 5; }, "keyid", "keyid=5"},
        {"ttl index: the TTL table's entry, in code order",
         [](peer *q) {
             // ttl is an index here: 3 selects sys_ttl[3], and the reply shows its 200.
             q->ttl = 3;
             sys_ttl[3] = 200;
         },
         "ttl, srcport", "srcport=123, ttl=200"},
        {"ttl index 0: no ttl", [](peer *q) { q->ttl = 0; }, "ttl, srcport", "srcport=123"},
        {"ttl of a clock: the field itself",
         [](peer *q) {
             // For a clock the table is not consulted. The 99 in slot 5 would show up if it were.
             q->flags |= FLAG_REFCLOCK;
             q->ttl = 5;
             sys_ttl[5] = 99;
         },
         "ttl", "ttl=5"},
        {"refid of a clock is text",
         [](peer *q) {
             // At stratum 2 an ordinary association would show an address; the clock flag takes
             // precedence and keeps the refid as text.
             q->flags |= FLAG_REFCLOCK;
             q->stratum = 2;
             q->refid = refid_of("GPS");
         },
         "refid", "refid=GPS"},
        {"refid at stratum 2 is an address",
         [](peer *q) {
             // The refid is stored in network order, so the bytes c0 00 02 07 read as 192.0.2.7.
             q->stratum = 2;
             q->refid = htonl(0xc0000207);
         },
         "refid", "refid=192.0.2.7"},
        {"refid at stratum 15 is an address",
         [](peer *q) {
             // Stratum 15 is the upper end of the range shown as an address. The rows for 1 and 16
             // check the text form just outside both ends.
             q->stratum = 15;
             q->refid = htonl(0xc0000207);
         },
         "refid", "refid=192.0.2.7"},
        {"refid at stratum 1 is text",
         [](peer *q) {
             q->stratum = 1;
             q->refid = refid_of("PPS");
         },
         "refid", "refid=PPS"},
        {"refid at stratum 16 is text",
         [](peer *q) {
             q->stratum = 16;
             q->refid = refid_of("INIT");
         },
         "refid", "refid=INIT"},
        {"no local interface", [](peer *q) { set_peerdstadr(q, nullptr); }, "dstport, dstadr",
         "dstadr=0.0.0.0, dstport=0"},
        {"a local interface", [](peer *) {}, "dstadr, dstport", "dstadr=192.0.2.10, dstport=123"},
        {"preemptible, authentic, no key",
         [](peer *q) { q->flags |= FLAG_PREEMPT | FLAG_AUTHENTIC; },
         "config, authenable, authentic", "config=0, authenable=1, authentic=1"},
        {"configured with a key", [](peer *q) { q->keyid = 5; }, "authentic, authenable, config",
         "config=1, authenable=0, authentic=0"},
        {"milliseconds",
         [](peer *q) {
             // The record holds seconds and the reply shows milliseconds with three decimals, so
             // 0.0125 becomes 12.500. The expected text also fixes where the reply breaks its
             // lines.
             q->rootdelay = 0.0125;
             q->rootdisp = 0.25;
             q->offset = -0.0015;
             q->delay = 0.0302;
             q->jitter = 0.000125;
             q->dispersion = 1.5;
         },
         "rootdelay, rootdisp, delay, offset, jitter, dispersion",
         "rootdelay=12.500, rootdisp=250.000, delay=30.200, offset=-1.500,\r\n"
         "jitter=0.125, dispersion=1500.000"},
        {"xleave and bias only when non-zero", [](peer *) {}, "xleave, bias", ""},
        {"xleave and bias",
         [](peer *q) {
             // Also in seconds in the record. The row before shows that both items vanish when
             // their values are zero, even though they were named.
             q->xleave = 0.002;
             q->bias = -0.001;
         },
         "bias, xleave", "xleave=2.000, bias=-1.000"},
        {"in and out are never set", [](peer *) {}, "in, out", ""},
        {"seconds from current_time",
         [](peer *q) {
             // timer counts forward to next_poll, while timerec and timereach count back from now,
             // so all three come out positive.
             q->next_poll = current_time + 64;
             q->timerec = current_time - 10;
             q->timereach = current_time - 100;
         },
         "timer, timerec, timereach", "timer=64, timerec=10, timereach=100"},
        {"hex registers",
         [](peer *q) {
             q->reach = 0x5;
             q->flash = 0x200;
         },
         "flash, reach", "reach=0x5, flash=0x200"},
        {"time stamps",
         [](peer *q) {
             // Both halves are printed as eight hex digits. The fraction of 1 in echo_rec checks
             // that leading zeros are kept.
             q->org_a = lfp(0xe0000000u, 0x80000000u);
             q->echo_rec = lfp(0xe0000001u, 1);
             q->reftime = lfp(0xdfffffffu, 0xffffffffu);
         },
         "rec, org, reftime",
         "reftime=0xdfffffff.ffffffff, org=0xe0000000.80000000,\r\n"
         "rec=0xe0000001.00000001"},
        {"host name of a pool association", [](peer *q) { q->hostname = estrdup("pool.example"); },
         "srchost", "srchost=\"pool.example\""},
        {"counters",
         [](peer *q) {
             // Distinct values reveal a counter printed under another's name. Two names differ
             // from their fields: status is shown as candidate, and headway appears unscaled.
             q->received = 7;
             q->sent = 8;
             q->badauth = 1;
             q->bogusorg = 2;
             q->oldpkt = 3;
             q->seldisp = 4;
             q->selbroken = 5;
             q->status = 6;
             q->headway = 12;
             q->unreach = 9;
         },
         "candidate, selbroken, seldisp, oldpkt, bogusorg, badauth, received, sent, headway, unreach",
         "unreach=9, received=7, sent=8, headway=12, badauth=1, bogusorg=2,\r\n"
         "oldpkt=3, seldisp=4, selbroken=5, candidate=6"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        sockaddr_u a = addr("198.51.100.8");
        // A new association for each row keeps one row's flags and values from leaking into the
        // next. p from the fixture stays untouched beside it.
        peer *q = peer_config(&a, nullptr, ep, MODE_CLIENT, 4, 6, 10, FLAG_CONFIG, 0, 0, nullptr);
        ASSERT_NE(q, nullptr);
        r.fill(q);
        const std::string text = read_text(r.names, q->associd);
        // When no variable is emitted the reply text is empty, without even a line end, so CR LF
        // is added only for a non-empty want.
        EXPECT_EQ(text, *r.want ? std::string(r.want) + "\r\n" : std::string());
        // The table outlives the association, so it has to be cleared apart from the unpeer that
        // follows.
        std::memset(sys_ttl, 0, sizeof(sys_ttl));
        unpeer(q);
    }
}

// The order is part of the check, and it is not the order of a named read: here offset comes
// before delay and dispersion before jitter. The Autokey test extends this list with the names
// that appear once Autokey data is present.
const std::vector<std::string> default_peer_names = {
    "srcadr", "srcport", "dstadr", "dstport", "leap", "stratum", "precision", "rootdelay",
    "rootdisp", "refid", "reftime", "rec", "reach", "unreach", "hmode", "pmode", "hpoll",
    "ppoll", "headway", "flash", "keyid", "offset", "delay", "dispersion", "jitter",
    "filtdelay", "filtoffset", "filtdisp"};

TEST_F(mode6_peer, DefaultReadOfVariablesAndOfStatus) {
    // A count other than zero shows whether a read clears it. The plain reads below must leave it
    // at 3; only the signed one may bring it to 0.
    p->event_count = 3;
    auto rs = ask(request(CTL_OP_READVAR, 4, p->associd));
    ASSERT_GE(rs.size(), 1u);
    // The status is computed after the reply was sent. It still matches because an unauthenticated
    // read does not change the event count.
    EXPECT_EQ(rs[0].status, ctlpeerstatus(p));
    EXPECT_EQ(rs[0].associd, p->associd);
    const std::string text = joined(rs);
    EXPECT_EQ(names_of(items(text)), default_peer_names);
    EXPECT_EQ(p->event_count, 3);  // not authenticated
    EXPECT_EQ(items(text)[0].second, "198.51.100.7");

    // opcode 1 for the association: the same list
    rs = ask(request(CTL_OP_READSTAT, 5, p->associd));
    ASSERT_GE(rs.size(), 1u);
    EXPECT_EQ(joined(rs), text);

    // an authenticated read clears the event count
    rs = ask(with_mac(request(CTL_OP_READVAR, 6, p->associd), 1));
    ASSERT_GE(rs.size(), 1u);
    EXPECT_EQ(p->event_count, 0);
}

TEST_F(mode6_peer, NameListHoldsEveryVariable) {
    auto it = items(read_text("peer_var_list", p->associd));
    // The list is one quoted value, so the commas inside the quotes must not split it into several
    // items.
    ASSERT_EQ(it.size(), 1u);
    const std::string &v = it[0].second;
    EXPECT_EQ(v.substr(0, 32), "\"config,authenable,authentic,src");
    EXPECT_EQ(v.substr(v.size() - 34), "initkey,timestamp,signature,ident\"");
    // 57 commas mean 58 names. With both ends of the list checked above, a name lost or added in
    // the middle changes this count.
    EXPECT_EQ(std::count(v.begin(), v.end(), ','), 57);
}

TEST_F(mode6_peer, RequestsThatEndInAnError) {
    // 127 characters is the longest value accepted after a name, even in a read. One more makes
    // the request badly formatted.
    const std::string v127(127, 'v');
    struct row {
        const char *what;
        std::string names;
        int associd;  // -1: the association of the fixture
        int err;      // -1: a normal reply
    } rows[] = {
        {"trailing letters", "srcadrx", -1, CERR_UNKNOWNVAR},
        {"known then unknown", "srcadr, bogus", -1, CERR_UNKNOWNVAR},
        {"value of 127 characters", "srcadr=" + v127, -1, -1},
        {"value of 128 characters", "srcadr=" + v127 + "v", -1, CERR_BADFMT},
        {"unknown association", "", 999, CERR_BADASSOC},
    };
    // An unknown name anywhere spoils the whole request: "srcadr, bogus" returns a single error
    // and no partial answer for srcadr.
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // The fixture's association id is known only at run time, so the table marks it with -1.
        const u_int id = r.associd < 0 ? p->associd : static_cast<u_int>(r.associd);
        EXPECT_EQ(only_error(ask(request(CTL_OP_READVAR, 7, id, r.names))), r.err);
    }
    EXPECT_EQ(only_error(ask(request(CTL_OP_READSTAT, 7, 999))), CERR_BADASSOC);
}

TEST_F(mode6_peer, AutokeyFieldsFromFilledFakes) {
    // nothing of them while Autokey has filled nothing
    EXPECT_EQ(items(read_text("flags, host, valid, initsequence, signature, ident", p->associd)).size(),
              0u);
    // The upper 16 bits hold the OpenSSL number of the digest, 672 or 0x2a0 for SHA-256. Together
    // with 0x1f00 this gives the 0x2a01f00 expected for flags, and the same number leads to the
    // signature name.
    p->crypto_status = (static_cast<u_int32>(NID_sha256) << 16) | 0x1f00;
    p->subject_name = estrdup("server.example");
    p->ident = estrdup("grp");
    // as Autokey stores them: the value big-endian, the length and the
    // stamp in network order
    u_char *v = static_cast<u_char *>(emalloc(8));
    // The first four bytes are the key id and the next four the sequence number, which is why the
    // value needs a length of at least 8.
    put_be32(v, 0x1234abcd);
    put_be32(v + 4, 17);
    p->autokey_recv.ptr = v;
    p->autokey_recv.vallen = htonl(8);
    p->autokey_recv.tstamp = htonl(3692217600u);  // 2017-01-01
    // An empty name list asks for the default read, which now includes the Autokey items.
    auto it = items(read_text("", p->associd));
    auto names = names_of(it);
    std::vector<std::string> want = default_peer_names;
    // The seven extra names follow the usual defaults in this order. initkey and timestamp come
    // out as companions of initsequence, since naming them alone yields nothing.
    for (const char *n : {"host", "flags", "signature", "initsequence", "initkey", "timestamp", "ident"})
        want.push_back(n);
    EXPECT_EQ(names, want);
    std::map<std::string, std::string> m(it.begin(), it.end());
    EXPECT_EQ(m["host"], "\"server.example\"");
    EXPECT_EQ(m["flags"], "0x2a01f00");
    EXPECT_EQ(m["signature"], "\"sha256WithRSAEncryption\"");
    EXPECT_EQ(m["initsequence"], "17");
    EXPECT_EQ(m["initkey"], "0x1234abcd");
    // The stamp is printed as a calendar time of year, month, day, hour and minute.
    EXPECT_EQ(m["timestamp"], "201701010000");
    EXPECT_EQ(m["ident"], "\"grp\"");
    // "valid", "initkey" and "timestamp" by themselves emit nothing
    EXPECT_EQ(read_text("valid, initkey, timestamp", p->associd), "");
    // a value too short to hold a key id and a sequence is not read
    p->autokey_recv.vallen = htonl(4);
    EXPECT_EQ(read_text("initsequence", p->associd), "");
    // Has to stay last, because the reads above depend on the fields it clears.
    peer_clear(p, "INIT");  // Autokey's fields go with it
}

// ---- clock variables

class mode6_clock : public Mode6 {
protected:
    // Stands in for the driver: it answers refclock_control from these fields and counts the
    // calls, so a test can tell whether the driver was asked at all.
    FakeClock fake;
    peer *clk = nullptr;
    void SetUp() override {
        Mode6::SetUp();
        // The fake goes in before make_clock, so the clock association is created with it already
        // in place.
        fake.install();
        fake.type = 20;
        fake.polls = 11;
        fake.noreply = 2;
        fake.badformat = 3;
        fake.baddata = 4;
        // Each bit says that the driver supplies a value. These two cover stratum and refid; the
        // fudge times stay out of the default read until their own bits are set.
        fake.have = CLK_HAVEVAL1 | CLK_HAVEVAL2;
        fake.stratum = 0;
        fake.refid = refid_of("GPS");
        fake.fudge_flags = 0x5;
        fake.timecode = "$GPRMC,1";
        // DEF marks a driver variable for the default read, so baud appears only when named. The
        // comma inside the quotes of note must not end its value.
        fake.vars = {{"gpsmode=3", DEF}, {"baud=9600", 0}, {"note=\"a, b\"", DEF}};
        clk = make_clock(ep, "192.0.2.50");
        ASSERT_NE(clk, nullptr);
    }
    std::vector<reply> clock_read(const std::string &names, u_int associd) {
        return ask(request(CTL_OP_READCLOCK, 3, associd, names));
    }
    std::string clock_text(const std::string &names = "") {
        // An empty name list makes this the default read. The fragments are joined, so callers see
        // the text as one piece.
        return joined(clock_read(names, clk->associd));
    }
};

TEST_F(mode6_clock, ChoiceOfTheClock) {
    sockaddr_u a = addr("198.51.100.9");
    peer *plain = peer_config(&a, nullptr, ep, MODE_CLIENT, 4, 6, 10, FLAG_CONFIG, 0, 0, nullptr);
    ASSERT_NE(plain, nullptr);
    // not a clock, unknown: error 4; opcode 5: always error 1
    EXPECT_EQ(only_error(clock_read("", plain->associd)), CERR_BADASSOC);
    EXPECT_EQ(only_error(clock_read("", 999)), CERR_BADASSOC);
    EXPECT_EQ(only_error(ask(request(CTL_OP_WRITECLOCK, 3, clk->associd, "poll=1"))), CERR_PERMISSION);
    // Every request so far was refused before the driver was called, the write included.
    EXPECT_EQ(fake.calls, 0);

    // association 0: the first clock of peer_list (the newest), or the
    // system peer when it is a clock
    peer *clk2 = make_clock(ep, "192.0.2.51");
    ASSERT_NE(clk2, nullptr);
    // clk2 was made last, so it stands first in peer_list and is chosen while there is no system
    // peer.
    EXPECT_EQ(only_error(clock_read("", 0)), -1);
    EXPECT_TRUE(SOCK_EQ(&fake.last_addr, &clk2->srcadr));
    // The system peer wins over list order, so the older clock answers now.
    sys_peer = clk;
    EXPECT_EQ(only_error(clock_read("", 0)), -1);
    EXPECT_TRUE(SOCK_EQ(&fake.last_addr, &clk->srcadr));
    // A system peer that is not a clock is passed over, and the choice falls back to the first
    // clock in the list.
    sys_peer = plain;
    EXPECT_EQ(only_error(clock_read("", 0)), -1);
    EXPECT_TRUE(SOCK_EQ(&fake.last_addr, &clk2->srcadr));
    // Cleared before the associations are removed, so sys_peer does not point to one that is gone.
    sys_peer = nullptr;
    EXPECT_TRUE(fake.list_started_absent);

    unpeer(clk);
    unpeer(clk2);
    // plain is still configured, but with no clock left association 0 has nothing to resolve to.
    EXPECT_EQ(only_error(clock_read("", 0)), CERR_BADASSOC);
}

TEST_F(mode6_clock, DefaultRead) {
    struct row {
        const char *what;
        const char *desc;
        // Selects which of the optional values appear. With CLK_HAVETIME2 alone, stratum and refid
        // drop out, while flags and the counters stay in every row.
        u_char haveflags;
        std::vector<std::string> names;
    } rows[] = {
        {"no description: type, no device", nullptr, CLK_HAVEVAL1 | CLK_HAVEVAL2,
         {"type", "timecode", "poll", "noreply", "badformat", "baddata", "stratum", "refid", "flags",
          "gpsmode", "note"}},
        {"an empty description is none", "", CLK_HAVEVAL1 | CLK_HAVEVAL2,
         {"type", "timecode", "poll", "noreply", "badformat", "baddata", "stratum", "refid", "flags",
          "gpsmode", "note"}},
        {"a description: device, no type; fudge time 1", "NMEA GPS Clock",
         CLK_HAVETIME1 | CLK_HAVEVAL1 | CLK_HAVEVAL2,
         {"device", "timecode", "poll", "noreply", "badformat", "baddata", "fudgetime1", "stratum",
          "refid", "flags", "gpsmode", "note"}},
        {"fudge time 2 alone", "x", CLK_HAVETIME2,
         {"device", "timecode", "poll", "noreply", "badformat", "baddata", "fudgetime2", "flags",
          "gpsmode", "note"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Only these two fields change between rows, so any difference in the names comes from
        // them.
        fake.description = r.desc;
        fake.have = r.haveflags;
        EXPECT_EQ(names_of(items(clock_text())), r.names);
    }
    fake.description = "NMEA GPS Clock";
    fake.have = CLK_HAVETIME1 | CLK_HAVEVAL1 | CLK_HAVEVAL2;
    fake.fudgetime1 = 0.0125;
    // The clock status word holds the event count in bits 7-4 and the code in bits 3-0, so 2 and 3
    // combine to 0x23.
    fake.events = 2;
    fake.status = 3;
    auto rs = clock_read("", clk->associd);
    ASSERT_GE(rs.size(), 1u);
    EXPECT_EQ(rs[0].status, 0x0023u);  // bits 15-8 zero
    auto it = items(joined(rs));
    std::map<std::string, std::string> m(it.begin(), it.end());
    EXPECT_EQ(m["device"], "\"NMEA GPS Clock\"");
    EXPECT_EQ(m["timecode"], "\"$GPRMC,1\"");
    EXPECT_EQ(m["poll"], "11");
    EXPECT_EQ(m["fudgetime1"], "12.500");
    EXPECT_EQ(m["stratum"], "0");
    EXPECT_EQ(m["refid"], "GPS");  // text at fudge stratum 0
    EXPECT_EQ(m["flags"], "5");
    EXPECT_EQ(m["gpsmode"], "3");
    EXPECT_EQ(m["note"], "\"a, b\"");
    fake.stratum = 2;
    // The same address as in the peer rows. Stratum 2 alone switches the display from text to an
    // address, with no change to the clock itself.
    fake.refid = htonl(0xc0000207);
    EXPECT_EQ(items(clock_text("refid"))[0].second, "192.0.2.7");  // an address above stratum 1
}

TEST_F(mode6_clock, NamedReadShowsEveryNamedVariable) {
    // With no description and no have bits, the default read would leave out device, stratum,
    // refid and fudgetime2. Naming them brings them back, and device then appears without a value.
    fake.description = nullptr;
    fake.have = 0;
    // must-put: the variables left out of the default read come back too,
    // clock codes in code order, then the driver's in list order
    EXPECT_EQ(clock_text("note, device, refid, stratum, fudgetime2, type, baud"),
              "type=20, fudgetime2=0.000, stratum=0, refid=GPS, device, baud=9600,\r\n"
              "note=\"a, b\"\r\n");
    auto it = items(clock_text("clock_var_list"));
    ASSERT_EQ(it.size(), 1u);
    // The list holds names only: the driver's entries are cut at their equals sign, and baud is
    // included although it is not a default variable.
    EXPECT_EQ(it[0].second,
              "\"type,timecode,poll,noreply,badformat,baddata,fudgetime1,fudgetime2,stratum,refid,"
              "flags,device,clock_var_list,gpsmode,baud,note\"");
}

TEST_F(mode6_clock, ErrorsFreeTheDriverList) {
    // LSan (sanitizer build) finds a driver list left behind on any path
    const std::string v128(128, 'v');
    struct row {
        const char *what;
        std::string names;
        int err;
    } rows[] = {
        {"trailing letters", "typex", CERR_UNKNOWNVAR},
        {"known then unknown", "poll, gpsmodex", CERR_UNKNOWNVAR},
        {"over-long value of a clock variable", "poll=" + v128, CERR_BADFMT},
        {"over-long value of a driver variable", "gpsmode=" + v128, CERR_BADFMT},
    };
    // Each request fails at a different point of the name parsing, after the driver has already
    // handed over its list.
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(only_error(clock_read(r.names, clk->associd)), r.err);
    }
    fake.vars.clear();  // no driver list at all
    EXPECT_EQ(only_error(clock_read("gpsmode", clk->associd)), CERR_UNKNOWNVAR);
    // Four rows and the request without a list make five calls, so the driver is asked exactly
    // once per request even when the request fails.
    EXPECT_EQ(fake.calls, 5);
}

TEST_F(mode6_clock, LongDriverTextIsCutInsideTheDataArea) {
    // The item is 607 characters long, more than the 468 bytes of one data area, so it cannot be
    // sent whole.
    const std::string big = "long=\"" + std::string(600, 'x') + "\"";
    fake.vars = {{big, DEF}};
    // The default read and the named read both have to cut the item in the same way.
    for (const char *names : {"", "long"}) {
        SCOPED_TRACE(names);
        auto rs = clock_read(names, clk->associd);
        ASSERT_GE(rs.size(), 1u);
        for (const reply &r : rs) EXPECT_LE(r.count, 468u);
        const std::string text = joined(rs);
        const size_t at = text.find("long=\"");
        ASSERT_NE(at, std::string::npos);
        // The item runs up to the next CR, or to the end of the text if there is none. The value
        // itself contains no CR that could end it early.
        const std::string item = text.substr(at, text.find_first_of("\r", at) - at);
        // The 465 characters are the 6 of long=", 458 of the 600 x and the closing quote. That
        // stays within 468, and the shortened value still parses as a quoted string.
        EXPECT_EQ(item.size(), 465u);
        EXPECT_EQ(item.back(), '"');  // the value stays closed
    }
}

}  // namespace
