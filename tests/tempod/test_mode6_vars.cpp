// Mode 6 system variables: the default read, reads by name, writes, the
// extension variables and their bounds, the Autokey values (against filled
// fakes), the operating system's names and the kernel variables on the
// model clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/obj_mac.h>

#include <cerrno>

#include "crypto.h"
#include "leapsec.h"
#include "log_capture.h"
#include "mode6_harness.h"
#include "model_clock_seam.h"

namespace {

using namespace m6test;

// Each test sets daemon globals or extension variables directly, sends a mode 6 request through
// the harness and compares the reply, split into name and value pairs, with what those settings
// should give. The pairs keep reply order, so most checks cover order as well as content. The
// kernel tests put a counting ntp_adjtime in front of the model clock and move current_time by
// hand, because the kernel is queried at most once a second. State set by one test lives in
// process-wide globals and has to be put back before the next one.
class mode6_vars : public Mode6 {
protected:
    // The default read test writes times straight into the process-wide leap table. Left there,
    // they would add leapsec and expire to the default list of a later test.
    void TearDown() override {
        leapsec_reset();
        Mode6::TearDown();
    }
    std::vector<std::pair<std::string, std::string>> read(const std::string &names = "") {
        return items(read_text(names));
    }
    // Every call sends a fresh request, so it can also trigger a kernel query. "(none)" marks a
    // name missing from the reply, while a variable stored as a bare name gives an empty string.
    std::string value(const std::string &name) {
        for (const auto &it : read(name))
            if (it.first == name) return it.second;
        return "(none)";
    }
    int error_of(const std::vector<u_char> &d) {
        auto rs = ask(d);
        EXPECT_EQ(rs.size(), 1u);
        return rs.empty() ? -2 : rs[0].err();
    }
};

// These are the variables a default read gives before any optional one is set, in reply order. The
// comparisons are by sequence, so a reordering fails just as a missing name does.
const std::vector<std::string> default_names = {
    "version", "processor", "system", "leap", "stratum", "precision", "rootdelay",
    "rootdisp", "refid", "reftime", "clock", "peer", "tc", "mintc", "offset",
    "frequency", "sys_jitter", "clk_jitter", "clk_wander"};

// The first list is taken by value, so appending to it leaves default_names unchanged.
std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(mode6_vars, DefaultReadWithoutAutokey) {
    // Only entries carrying DEF belong in the default read, so "hidden" must stay out. The comma
    // inside the quotes must not split the value into two items.
    set_sys_var("note1=\"first, with a comma\"", 27, DEF);
    set_sys_var("hidden=1", 9, 0);
    set_sys_var("bare", 5, DEF | RO);
    auto rs = ask(request(CTL_OP_READVAR, 3));
    ASSERT_GE(rs.size(), 1u);
    EXPECT_EQ(rs[0].status, ctlsysstatus());
    const std::string text = joined(rs);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    auto it = items(text);
    EXPECT_EQ(names_of(it), plus(default_names, {"note1", "bare"}));
    // "bare" is last, so note1 is the second item from the end.
    EXPECT_EQ(it[it.size() - 2].second, "\"first, with a comma\"");

    // tai, leapsec and expire appear once set, after clk_wander
    sys_tai = 37;
    // The table holds NTP seconds, counted from 1900, while the reply shows them as year, month,
    // day, hour and minute.
    leapsec_get_table(FALSE)->lsig.ttime = 3692217600u;  // 2017-01-01
    leapsec_get_table(FALSE)->lsig.etime = 3991680000u;
    it = read();
    EXPECT_EQ(names_of(it), plus(default_names, {"tai", "leapsec", "expire", "note1", "bare"}));
    EXPECT_EQ(value("leapsec"), "201701010000");
    EXPECT_EQ(value("tai"), "37");
    sys_tai = 0;
}

TEST_F(mode6_vars, AutokeyValuesFromFilledFakes) {
    // the stand-in emits none of them
    sys_ident = estrdup("grp");
    // sys_ident is enough for ident to appear; the other Autokey items need the values filled in
    // below.
    EXPECT_EQ(names_of(read()), plus(default_names, {"ident"}));
    const char host[] = "host.example";
    hostval.ptr = static_cast<u_char *>(emalloc(sizeof(host)));
    std::memcpy(hostval.ptr, host, sizeof(host));
    // The length leaves out the terminating NUL: 12 for "host.example", though 13 octets were
    // copied.
    hostval.vallen = sizeof(host) - 1;
    hostval.tstamp = htonl(3600000000u);  // Autokey's stamps are in network order
    cert_info second{};
    second.subject = const_cast<char *>("ca");
    second.issuer = const_cast<char *>("ca");
    second.flags = 0x3;
    // Certificate times are stored in host order, unlike the stamp above, so there is no htonl
    // here. This value is the one that prints as 202401010000.
    second.last = 3913056000u;
    cert_info first{};
    // The chain decides the order of the pairs in the reply: the cert and until of "host.example"
    // come first, then those of "ca".
    first.link = &second;
    first.subject = const_cast<char *>("host.example");
    first.issuer = const_cast<char *>("ca");
    first.flags = 0x1;
    first.last = 3600000000u;
    cinfo = &first;
    // NID_md5 is 4, so the word is (4 << 16) | 1 = 0x40001, the text expected for flags below.
    crypto_flags = (static_cast<u_int32>(NID_md5) << 16) | 0x1;
    crypto_nid = NID_md5;
    auto it = read();
    EXPECT_EQ(names_of(it), plus(default_names, {"host", "ident", "flags", "digest", "signature",
                                                 "update", "cert", "until", "cert", "until"}));
    // The last ten items are the Autokey ones. They are compared as an ordered list because cert
    // and until each occur twice and a lookup by name would find only the first.
    const std::vector<std::pair<std::string, std::string>> tail(it.end() - 10, it.end());
    const std::vector<std::pair<std::string, std::string>> want = {
        {"host", "\"host.example\""}, {"ident", "\"grp\""}, {"flags", "0x40001"},
        {"digest", "\"md5\""}, {"signature", "\"md5WithRSAEncryption\""},
        {"update", "201401291600"}, {"cert", "\"host.example ca 0x1\""},
        {"until", "201401291600"}, {"cert", "\"ca ca 0x3\""}, {"until", "202401010000"}};
    EXPECT_EQ(tail, want);
    // "until" by itself never emits
    EXPECT_TRUE(read("until").empty());
    cinfo = nullptr;  // the records are this test's own
    crypto_reset();
}

TEST_F(mode6_vars, ReadsByNameComeInCodeOrderThenTheExtensions) {
    set_sys_var("b=2", 4, 0);
    set_sys_var("a=\"1\"", 6, 0);
    set_sys_var("bare", 5, 0);
    // The request order is deliberately scrambled. Built-in variables come back by code, leap
    // before stratum, and extension variables follow in the order they were set: b, a, bare. The
    // "=ignored" part has no effect on a read.
    auto it = read("bare, a, stratum, b=ignored, leap");
    EXPECT_EQ(names_of(it), (std::vector<std::string>{"leap", "stratum", "b", "a", "bare"}));
    EXPECT_EQ(it[3].second, "\"1\"");  // the stored text, quotes and all
    EXPECT_EQ(it[4].second, "");
}

TEST_F(mode6_vars, Writes) {
    set_sys_var("cmdline=1", 10, RW);       // as --var gives it
    set_sys_var("setvar=1", 9, DEF);        // as setvar gives it: not writable
    struct row {
        std::string text;
        u_int associd;
        int err;  // -1: the normal reply
    };
    // The rows run in order against the same variables. For leap, a missing or non-numeric value
    // gives error 2, a number outside 0 to 3 gives 6, and even an accepted number ends in error 0
    // with sys_leap unchanged. Read-only names give 1 and unknown names 5. A 128-character value
    // is refused with error 2, so it must not replace the "x" written by the row before it.
    const row rows[] = {
        {"leap=", 0, 2},         {"leap", 0, 2},          {"leap=abc", 0, 2},
        {"leap=4", 0, 6},        {"leap=-1", 0, 6},       {"leap=1", 0, 0},
        {"leap=3", 0, 0},        {"stratum=1", 0, 1},     {"nosuch=1", 0, 5},
        {"setvar=2", 0, 1},      {"leap=1", 9, 1},        {"cmdline=new value", 0, -1},
        {"cmdline=x, leap=1", 0, 0},
        {"cmdline=" + std::string(128, 'v'), 0, 2},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        auto rs = ask(with_mac(request(CTL_OP_WRITEVAR, 4, r.associd, r.text), 1));
        ASSERT_EQ(rs.size(), 1u);
        EXPECT_EQ(rs[0].err(), r.err);
        if (r.err == -1) {
            EXPECT_EQ(rs[0].count, 0u);
            EXPECT_EQ(rs[0].status, ctlsysstatus());
        }
        EXPECT_EQ(sys_leap, 3);  // never changed
    }
    // written before the error: stays written
    EXPECT_STREQ(get_ext_sys_var("cmdline"), "x");
    EXPECT_STREQ(get_ext_sys_var("setvar"), "1");
    // Writes replace text in an existing entry. The refused "nosuch" must not have added a third
    // one.
    EXPECT_EQ(count_var(ext_sys_var), 2);
}

TEST_F(mode6_vars, ExtensionVariableLists) {
    set_sys_var("x=1", 4, 0);
    // Setting a name again replaces both text and flags in the same slot, so the count stays at 1.
    set_sys_var("x=2", 4, RW);
    EXPECT_EQ(count_var(ext_sys_var), 1);
    EXPECT_STREQ(ext_sys_var[0].text, "x=2");
    EXPECT_EQ(ext_sys_var[0].flags, RW);
    // A bare "x" does not match the stored "x=2" and gets a slot of its own, with its index, 1, as
    // its code. A lookup of "x" still finds the first entry and returns the part after the equals
    // sign.
    set_sys_var("x", 2, 0);
    ASSERT_EQ(count_var(ext_sys_var), 2);
    EXPECT_STREQ(ext_sys_var[1].text, "x");
    EXPECT_EQ(ext_sys_var[1].code, 1);
    EXPECT_STREQ(get_ext_sys_var("x"), "2");
    EXPECT_EQ(get_ext_sys_var("y"), nullptr);
    // A null text or a zero size is ignored, and the list keeps its two entries.
    set_sys_var(nullptr, 4, 0);
    set_sys_var("y=1", 0, 0);
    EXPECT_EQ(count_var(ext_sys_var), 2);
    // a driver's list: add_var hands out the buffer to fill
    control_variable *kv = nullptr;
    EXPECT_EQ(count_var(kv), 0);
    // add_var takes the list by address because adding an entry can change the pointer. The
    // returned room is 16 octets, and "modemsetup=7" needs 13 with its NUL.
    std::snprintf(add_var(&kv, 16, DEF), 16, "modemsetup=%d", 7);
    set_var(&kv, "other=1", 8, 0);
    EXPECT_EQ(count_var(kv), 2);
    // The entry after the last variable carries EOV. Counting relies on that terminator, as no
    // length is stored beside the pointer.
    EXPECT_EQ(kv[2].flags, EOV);
    EXPECT_STREQ(kv[0].text, "modemsetup=7");
    free_varlist(kv);
    free_varlist(nullptr);
}

TEST_F(mode6_vars, LongExtensionVariablesStayInsideTheDataArea) {
    const std::string setvar = "long1=\"" + std::string(1022 - 7, 's') + "\"";  // 1024 with the NUL
    const std::string cmdline = "long2=" + std::string(5000, 'c');
    set_sys_var(setvar.c_str(), setvar.size() + 1, DEF);
    set_sys_var(cmdline.c_str(), cmdline.size() + 1, DEF | RW);
    set_sys_var("after=1", 8, DEF);
    // Both ways of selecting variables must apply the same limits, so the same checks run on each
    // reply.
    for (const std::string names : {"", "stratum, long1, long2, after"}) {
        SCOPED_TRACE(names.empty() ? "default read" : "by name");
        auto rs = ask(request(CTL_OP_READVAR, 8, 0, names));
        ASSERT_GE(rs.size(), 3u);
        size_t cut = 0;
        for (const auto &r : rs) {
            // A fragment carries at most 468 octets of data, and the 12-octet mode 6 header brings
            // the packet to 480.
            EXPECT_LE(r.count, 468u);
            EXPECT_LE(r.raw.size(), 480u);
            if (r.data.compare(0, 5, "long1") == 0 || r.data.compare(0, 5, "long2") == 0) {
                cut++;
                // in a fragment of its own, cut to 465 octets
                EXPECT_EQ(r.data.size(), 468u);
                EXPECT_EQ(r.data.substr(465), ",\r\n");
                if (r.data.compare(0, 6, "long1=") == 0) {
                    // The cut keeps the value quoted. The prefix long1=" fills octets 0 to 6, 457
                    // of the 1015 letters fill 7 to 463, and the closing quote lands on 464, the
                    // last of the 465.
                    EXPECT_EQ(r.data.substr(463, 2), "s\"");
                }
            }
        }
        // Each long variable appears once, shortened, and is not continued in another fragment.
        EXPECT_EQ(cut, 2u);
        auto it = items(joined(rs));
        // Cutting a value must not stop the reply: the variable after the long ones still arrives.
        EXPECT_EQ(it.back().first, "after");
        EXPECT_EQ(it.front().first, names.empty() ? "version" : "stratum");
    }
    std::string list = value("sys_var_list");
    EXPECT_LE(list.size(), 468u);
}

TEST_F(mode6_vars, OperatingSystemNamesFromUname) {
    control_calls.uname = [](struct utsname *u) {
        std::snprintf(u->machine, sizeof(u->machine), "sun4v");
        std::snprintf(u->sysname, sizeof(u->sysname), "SunOS");
        std::snprintf(u->release, sizeof(u->release), "5.11");
        return 0;
    };
    // A nonzero count beforehand makes the zero below prove that init_control cleared it. The call
    // is also needed to take up the fake uname, whose names are used for the reads that follow.
    numctlreq = 5;
    init_control();
    EXPECT_EQ(numctlreq, 0u);
    EXPECT_EQ(ctl_auth_keyid, 0u);
    EXPECT_EQ(value("processor"), "\"sun4v\"");
    EXPECT_EQ(value("system"), "\"SunOS/5.11\"");
}

// ---- kernel variables

// The model clock's table with its ntp_adjtime counted, or failing.
struct KernelSeam {
    // The counter and switch are static because the clock table holds a plain function pointer,
    // which carries no object. The constructor resets both for each test.
    static int calls;
    static bool fail;
    // The call is counted before the failure check, so failed queries count too. EPERM is what
    // produces "Operation not permitted" in the expected log line.
    static int counted(struct timex *tx) {
        calls++;
        if (fail) {
            errno = EPERM;
            return -1;
        }
        return modelclock::ModelClock::table.ntp_adjtime(tx);
    }
    // This is a private copy of the model's table in which only ntp_adjtime is replaced. It is
    // installed by address, so it must stay alive until the destructor puts the previous table
    // back. Tests declare this object after the model clock, so it is destroyed first.
    clock_seam table = modelclock::ModelClock::table;
    const clock_seam *previous;
    KernelSeam() {
        calls = 0;
        fail = false;
        table.ntp_adjtime = counted;
        previous = clock_seam_install(&table);
    }
    ~KernelSeam() { clock_seam_install(previous); }
};
int KernelSeam::calls;
bool KernelSeam::fail;

// The sixteen names are in the order the reply uses, so the whole result can be compared with one
// ordered list.
const char *const kernel_names =
    "koffset, kfreq, kmaxerr, kesterr, kstflags, ktimeconst, kprecis, kfreqtol, kppsfreq, "
    "kppsstab, kppsjitter, kppscalibdur, kppscalibs, kppscaliberrs, kppsjitexc, kppsstbexc";

TEST_F(mode6_vars, KernelVariablesOneQueryASecond) {
    modelclock::ModelClock model;
    KernelSeam seam;
    auto it = read(kernel_names);
    ASSERT_EQ(it.size(), 16u);
    read(kernel_names);
    // Thirty-two values in two requests came from one kernel query, since current_time did not
    // move between them.
    EXPECT_EQ(KernelSeam::calls, 1);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"koffset", "0"},       {"kfreq", "0"},          {"kmaxerr", "16000"},
        {"kesterr", "16000"},   {"kstflags", "\"unsync\""}, {"ktimeconst", "2"},
        {"kprecis", "0.001"},   {"kfreqtol", "500"},     {"kppsfreq", "0"},
        {"kppsstab", "0"},      {"kppsjitter", "0"},     {"kppscalibdur", "0"},
        {"kppscalibs", "0"},    {"kppscaliberrs", "0"},  {"kppsjitexc", "0"},
        {"kppsstbexc", "0"}};
    EXPECT_EQ(it, want);
    current_time++;
    read("kfreq");
    EXPECT_EQ(KernelSeam::calls, 2);
}

TEST_F(mode6_vars, KernelOffsetInMillisecondsWithOrWithoutNano) {
    modelclock::ModelClock model;
    struct timex tx;
    std::memset(&tx, 0, sizeof(tx));
    tx.modes = ADJ_STATUS;
    // As in the Linux kernel, an offset is taken up only while STA_PLL is set, so the status goes
    // first.
    tx.status = STA_PLL;
    ASSERT_NE(seam_ntp_adjtime(&tx), -1);
    for (bool nano : {false, true}) {
        std::memset(&tx, 0, sizeof(tx));
        // The unit is chosen explicitly in both passes because it stays in force until changed.
        // 1500 microseconds and 1500000 nanoseconds are both 1.5 ms.
        tx.modes = ADJ_OFFSET | (nano ? ADJ_NANO : ADJ_MICRO);
        tx.offset = nano ? 1500000 : 1500;
        ASSERT_NE(seam_ntp_adjtime(&tx), -1);
        // Without a new second, the second pass would be answered from the first one's result and
        // succeed without testing nanoseconds.
        current_time++;
        EXPECT_EQ(value("koffset"), "1.5") << nano;
    }
}

TEST_F(mode6_vars, FailingKernelQueryIsLoggedAndKeepsTheLastValues) {
    modelclock::ModelClock model;
    KernelSeam seam;
    LogFile log;
    const std::string line = "ntp_adjtime() for mode 6 query failed: Operation not permitted";
    KernelSeam::fail = true;
    EXPECT_EQ(value("kmaxerr"), "0");  // never answered: zero
    EXPECT_EQ(log.count(line), 1);
    value("kesterr");
    EXPECT_EQ(KernelSeam::calls, 1);  // not again in the same second
    current_time++;
    KernelSeam::fail = false;
    EXPECT_EQ(value("kmaxerr"), "16000");
    current_time++;
    KernelSeam::fail = true;
    EXPECT_EQ(value("kmaxerr"), "16000");  // the previous answer
    // Each failed query writes one line: two failures so far, two lines.
    EXPECT_EQ(log.count(line), 2);
    current_time++;
    KernelSeam::fail = false;
    value("kmaxerr");  // the cache time did not move: asked again
    // The four queries are a failure, a success, a failure and a success, one for each value of
    // current_time.
    EXPECT_EQ(KernelSeam::calls, 4);
}

}  // namespace
