// Mode 7 restriction, key, trap and clock records as tshark reads them:
// one seeded engine (restriction entries of both families, distinct key
// counters, an IPv4 and an IPv6 trap, the fake clock) answers requests
// 16, 28, 29, 36 and 39 from implementation 3; requests and replies go
// into a pcap, the values the engine was given into a JSON file, and
// data/mode7/check_access_records.py has tshark decode every reply and
// checks each field's value and its place in the record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "mode7_fake_clock.h"
#include "pcap_writer.h"
#include "restrict.h"
#include "test_paths.h"

namespace {

using namespace m7test;

// Builds the expected records as JSON arrays keyed by request number, then sends the five requests
// and gives both files to the script. The writing helpers share sep, the text owed before the next
// item: open and begin empty it, while field, close and end set it to a comma, so arrays and
// objects nest without counting. The records are written before these requests go out, so a value
// that a request changes is recorded as it will be in the reply. The trap is added by an
// authenticated request, so the key counters are set after it.
class mode7_oracle : public Mode7 {
protected:
    FakeClock clk;
    std::ostringstream json;
    const char *sep = "";
    // v goes in as it is, so it has to be a JSON number or text that is already quoted.
    void field(const char *name, const std::string &v) {
        json << sep << "\"" << name << "\": " << v;
        sep = ", ";
    }
    // Integer arguments land here, the literal 0 included, because a conversion between integers
    // beats one to std::string. A negative argument would wrap to a huge number.
    void field(const char *name, u_int64 v) { field(name, std::to_string(v)); }
    void text(const char *name, const std::string &v) { field(name, "\"" + v + "\""); }
    void open(const char *name) {
        json << sep << "\"" << name << "\": [";
        sep = "";
    }
    void close() {
        json << "]";
        sep = ", ";
    }
    void begin() {
        json << sep << "{";
        sep = "";
    }
    void end() {
        json << "}";
        sep = ", ";
    }
};

TEST_F(mode7_oracle, RestrictionKeyTrapAndClockRecords) {
    current_time = 50000;
    clk.install();
    // Both wildcard interfaces exist before the traps are set: any6_interface is passed for the
    // IPv6 trap, and the local addresses expected in the trap records are the wildcard ones.
    any_interface = make_iface("0.0.0.0", INT_UP | INT_WILDCARD);
    any6_interface = make_iface("::", INT_UP | INT_WILDCARD);
    // restriction entries
    struct entry {
        const char *addr, *mask;
        u_short flags, mflags;
        u_int32 count;
    } entries[] = {{"10.1.0.0", "255.255.0.0", RES_NOQUERY, 0, 7},
                   {"10.0.0.0", "255.0.0.0", RES_KOD | RES_LIMITED, RESM_NTPONLY, 0x12345678u},
                   {"2001:db8::", "ffff:ffff::", RES_NOTRAP | RES_NOPEER, 0, 9}};
    for (const entry &e : entries) {
        sockaddr_u a = addr(e.addr), m = addr(e.mask);
        // hack_restrict takes the match flags before the flags, the reverse of the struct's order:
        // the second entry passes RESM_NTPONLY, then RES_KOD | RES_LIMITED.
        ASSERT_TRUE(hack_restrict(RESTRICT_FLAGS, &a, &m, e.mflags, e.flags, 0));
    }
    // The default entries are in the lists already, so their flags are set directly.
    restrict_def4.flags = RES_KOD;
    restrict_def6.flags = RES_NOMODIFY;
    for (restrict_entry *r = restrictlist4; r != &restrict_def4; r = r->link)
        r->count = r->u.v4.mask == 0xffff0000u ? 7 : 0x12345678u;
    restrictlist6->count = 9;
    // traps: one set over mode 7, one IPv6 one at the slot
    std::vector<u_char> trap(48);
    set32(trap, 4, 0xc0000209u);
    set16(trap, 8, 18450);
    ASSERT_EQ(err_of(auth(request(3, REQ_ADD_TRAP, 1, 48, trap))), 0);
    sockaddr_u t6 = addr("2001:db8::9", 18447);
    ASSERT_TRUE(ctlsettrap(&t6, any6_interface, TRAP_TYPE_CONFIG, 3));
    // Puts 40 seconds between setting the traps and asking for them, so that their ages are not 0
    // like a field left empty.
    current_time += 40;
    // key counters, after the last authenticated request
    authkeylookups = 1001;
    authkeynotfound = 1002;
    authencryptions = 1003;
    authdecryptions = 1004;
    authkeyexpired = 1005;
    authkeyuncached = 1006;
    // Taken after the clock has moved: 50040 - 77 is 49963, which is recorded as an age of 77.
    auth_timereset = current_time - 77;
    // the clock's debug values
    clk.bug.value_count = 20;
    clk.bug.time_count = 3;
    clk.bug.value_signed = 0x1234;
    clk.bug.time_signed = 0x5;
    for (int i = 0; i < 16; i++) clk.bug.values[i] = 100u + i;
    // A fraction of 0x40000000 is a quarter of a second, so both halves of the timestamp are
    // nonzero.
    for (int i = 0; i < 3; i++) clk.bug.times[i] = lfp(0xe0000000u + i, 0x40000000u);

    const std::string pcap_path = testsupport::binary_path("mode7_access_records.pcap");
    const std::string seed_path = testsupport::binary_path("mode7_access_records.json");
    {
        testsupport::Pcap pcap(pcap_path);
        auto ask_into = [&](const std::vector<u_char> &d) {
            auto rs = ask(d);
            pcap.frame(src, ep->sin, d);
            for (const auto &s : sent_packets()) pcap.frame(ep->sin, src, s.data);
            return rs;
        };
        json << "{";
        // 16: the lists as the engine holds them, each from its last entry
        // (the restriction request itself counts on the IPv4 default)
        restrict_def4.count = 41;  // 42 with the request
        open("16");
        std::vector<const restrict_entry *> v4;
        // Inserting at the front reverses the list, so the default, last in the list, becomes the
        // first record expected.
        for (const restrict_entry *r = restrictlist4; r != nullptr; r = r->link) v4.insert(v4.begin(), r);
        for (const restrict_entry *r : v4) {
            begin();
            text("address", text4(r->u.v4.addr));
            text("mask", text4(r->u.v4.mask));
            field("count", r == &restrict_def4 ? 42 : r->count);
            field("rflags", r->flags);
            field("mflags", r->mflags);
            field("ipv6_flag", 0);
            // The fields of the other family are expected as the unspecified address; the IPv6
            // records do the same with 0.0.0.0.
            text("address6", "::");
            text("mask6", "::");
            end();
        }
        std::vector<const restrict_entry *> v6;
        for (const restrict_entry *r = restrictlist6; r != nullptr; r = r->link) v6.insert(v6.begin(), r);
        for (const restrict_entry *r : v6) {
            begin();
            text("address", "0.0.0.0");
            text("mask", "0.0.0.0");
            // One socket address serves both conversions: socktoa goes by the family set here, and
            // just the address bytes are replaced between address and mask.
            sockaddr_u a;
            ZERO_SOCK(&a);
            SET_AF(&a, AF_INET6);
            a.sa6.sin6_addr = r->u.v6.addr;
            text("address6", socktoa(&a));
            a.sa6.sin6_addr = r->u.v6.mask;
            text("mask6", socktoa(&a));
            field("count", r->count);
            field("rflags", r->flags);
            field("mflags", r->mflags);
            field("ipv6_flag", 1);
            end();
        }
        close();
        // 28
        open("28");
        begin();
        field("timereset", current_time - auth_timereset);
        // The key totals are read from the live table, as this test does not set them; the
        // counters after them are the literals seeded above.
        field("numkeys", authnumkeys);
        field("numfreekeys", static_cast<u_int64>(authnumfreekeys));
        field("keylookups", 1001);
        field("keynotfound", 1002);
        field("encryptions", 1003);
        field("decryptions", 1004);
        field("expired", 1005);
        field("keyuncached", 1006);
        end();
        close();
        // 29: slot order
        open("29");
        for (const trap_slot &tp : ctl_traps) {
            // Free slots are left out, so the array has one record for each trap in use.
            if (!(tp.tr_flags & TRAP_INUSE)) continue;
            begin();
            const bool v6 = IS_IPV6(&tp.tr_addr);
            text("local_address", "0.0.0.0");
            text("trap_address", v6 ? "0.0.0.0" : socktoa(&tp.tr_addr));
            field("trap_port", SRCPORT(&tp.tr_addr));
            field("sequence", tp.tr_sequence);
            field("settime", current_time - tp.tr_settime);
            field("origtime", current_time - tp.tr_origtime);
            field("resets", tp.tr_resets);
            field("flags", tp.tr_flags);
            field("ipv6_flag", v6 ? 1 : 0);
            text("local_address6", "::");
            text("trap_address6", v6 ? socktoa(&tp.tr_addr) : "::");
            end();
        }
        close();
        // 36: the fake clock's report
        const clock_control_record &c = clk.report;
        open("36");
        begin();
        text("clock_addr", "127.127.1.0");
        field("type", c.type);
        field("flags", c.fudge_flags);
        field("lastevent", c.event_count);
        field("currentstatus", c.current_status);
        field("polls", c.polls);
        field("noresponse", c.noreply);
        field("badformat", c.badformat);
        field("baddata", c.baddata);
        field("timestarted", c.time_reset);
        // The report holds the fudge times as doubles. They are recorded as the 64-bit integer of
        // the l_fp they convert to.
        field("fudgetime1", lfp_to_u64(dtolfp(c.fudgetime1)));
        field("fudgetime2", lfp_to_u64(dtolfp(c.fudgetime2)));
        // Turned into text here to keep a minus sign; through the u_int64 overload -1 would read
        // 18446744073709551615.
        field("fudgeval1", std::to_string(c.fudgeval1));
        // This value is held in network order, so it is swapped to the number it stands for.
        field("fudgeval2", ntohl(c.fudgeval2));
        end();
        close();
        // 39: counts capped at 16 values
        open("39");
        begin();
        text("clock_addr", "127.127.1.0");
        field("nvalues", 16);
        field("ntimes", 3);
        field("svalues", 0x1234);
        field("stimes", 0x5);
        std::string values, times;
        for (int i = 0; i < 16; i++) {
            char b[9];
            // Eight hex digits per value without separators: 100 becomes 00000064. Nine bytes hold
            // the digits and the terminator.
            std::snprintf(b, sizeof(b), "%08x", clk.bug.values[i]);
            values += b;
        }
        for (int i = 0; i < 32; i++) {
            char b[17];
            // All 32 places are written with sixteen digits each, those from index 3 on as zeros.
            // The first one reads e000000040000000.
            std::snprintf(b, sizeof(b), "%016llx",
                          i < 3 ? static_cast<unsigned long long>(lfp_to_u64(clk.bug.times[i])) : 0ull);
            times += b;
        }
        text("values", values);
        text("times", times);
        end();
        close();
        json << "}\n";

        // The restriction request has to go first. Another request before it would also count on
        // the IPv4 default, and its record would no longer read 42.
        for (int code : {REQ_GET_RESTRICT, REQ_AUTHINFO, REQ_TRAPS}) {
            auto rs = ask_into(request(3, code));
            ASSERT_EQ(rs.size(), 1u);
            EXPECT_EQ(rs[0].err, 0);
        }
        for (int code : {REQ_GET_CLOCKINFO, REQ_GET_CLKBUGINFO}) {
            // The clock is named by an item of 4 bytes, while the three requests above carry none.
            auto rs = ask_into(request(3, code, 1, 4, clock_item("127.127.1.0")));
            ASSERT_EQ(rs.size(), 1u);
            EXPECT_EQ(rs[0].err, 0);
        }
    }
    // Closed at the end of the statement, and the capture's block has ended too, so the script
    // finds both files written.
    std::ofstream(seed_path) << json.str();
    const std::string cmd = "/usr/bin/python3 " +
                            testsupport::source_path("tests/tempod/data/mode7/check_access_records.py") +
                            " " + pcap_path + " " + seed_path;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

}  // namespace
