// Applying configuration: the order of the appliers, the remote text entry
// point (reply, refusals, masking, bounds), and what each applier hands to
// the modules it sets. The modules are recording fakes installed through
// apply_calls; the clock is never reached.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netdb.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "config_apply.h"
#include "config_harness.h"
#include "exit_hook.h"
#include "filegen.h"
#include "init_lib.h"
#include "interface.h"
#include "monitor.h"
#include "peer.h"
#include "proto.h"
#include "receive.h"
#include "refclock.h"
#include "request.h"
#include "socktoa.h"
#include "stats.h"
#include "stubs.h"
#include "tempodmain.h"
#include "timer.h"

namespace {

// The fakes append here in the order they are called. Tests mostly compare the whole vector, so an
// extra, missing or misplaced call fails. It has to be cleared between two texts whose calls are
// checked apart.
std::vector<std::string> calls;
// Answers for f_gai. A name without an entry fails with EAI_NONAME.
std::map<std::string, std::vector<std::string>> dns;  // name -> addresses
// What f_crypto_setup returns: 1 for success, 0 to play a failing set-up.
int setup_result = 1;
// A copy of the last record given to f_refclock_control, for the fields that its line in calls
// does not show.
clock_control_record last_fudge;
peer fake_peer3, fake_peer_found, fake_pool;
// The trap tests tell interfaces apart by these addresses, see f_ctlsettrap.
local_interface fake_if6, fake_any4, fake_any6;

void rec(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Text beyond 511 characters is cut by vsnprintf. The format attribute on the declaration lets the
// compiler check the arguments against the format.
void rec(const char *fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    calls.push_back(buf);
}

// Returns a string by value. Callers take c_str() of it inside the rec() call, where the temporary
// lives until the end of that full expression; keeping the pointer any longer would leave it
// dangling.
std::string addr_text(const sockaddr_u *a) { return a != nullptr ? socktoa(a) : "none"; }

// --- the fakes
void f_io_open_sockets() { rec("io_open_sockets"); }
// A nonzero value plays a daemon started with -I or -L, where interface rules are refused.
int f_iface_opts = 0;
int f_iface_opts_given() { return f_iface_opts; }
// A rule without a name arrives as a null pointer, which %s must not be given, so it is written as
// "none".
void f_add_nic_rule(int c, const char *n, int p, int a) {
    rec("add_nic_rule(%d,%s,%d,%d)", c, n ? n : "none", p, a);
}
void f_timer_interfacetimeout(u_long t) { rec("timer_interfacetimeout(%lu)", t); }
void f_proto_config(int item, u_long v, double d, sockaddr_u *a) {
    rec("proto_config(%d,%lu,%g,%s)", item, v, d, addr_text(a).c_str());
}
void f_loop_config(int item, double v) { rec("loop_config(%d,%g)", item, v); }
// The size includes the NUL: "owner=A B" has 9 characters and is recorded with 10.
void f_set_sys_var(const char *data, u_long size, u_short flags) {
    rec("set_sys_var(%s,%lu,0x%x)", data, size, flags);
}
void f_stats_config(int item, const char *v) { rec("stats_config(%d,%s)", item, v); }
// Compares the generator's address, so the record proves that the applier found the registered
// peerstats object and not merely its name.
void f_filegen_config(void *gen, const char *dir, const char *fname, u_int type, u_int flag) {
    rec("filegen_config(%s,%s,%s,%u,0x%x)", gen == &peerstats ? "peerstats" : "?", dir, fname,
        type, flag);
}
void f_crypto_config(int item, const char *v) { rec("crypto_config(%d,%s)", item, v); }
int f_crypto_setup() {
    rec("crypto_setup");
    return setup_result;
}
// (a count of 0 is passed for every tree; only real counts are recorded)
void f_prealloc(int n) {
    if (n != 0) rec("auth_prealloc_symkeys(%d)", n);
}
void f_getauthkeys(const char *f) { rec("getauthkeys(%s)", f); }
// Also records the control and request key ids as they stand at this moment. That makes an order
// visible which produces no call of its own: the line "ctl=5 req=6" can appear only if both ids
// were set before the keys are trusted.
void f_authtrust(keyid_t id, u_long t) {
    rec("authtrust(%u,%lu) ctl=%u req=%u", id, t, ctl_auth_keyid, info_auth_keyid);
}
// The last argument is left out of the record. The result is always 1, so no applier sees a
// failing restriction here.
int f_hack_restrict(int op, sockaddr_u *a, sockaddr_u *m, u_short mf, u_short f, u_long) {
    rec("hack_restrict(%d,%s,%s,0x%x,0x%04x)", op, addr_text(a).c_str(), addr_text(m).c_str(), mf,
        f);
    return 1;
}
int f_ctlsettrap(sockaddr_u *a, local_interface *i, int type, int version) {
    // Turns the pointer into a fixed name, since addresses differ between runs. "?" stands for an
    // interface the test did not supply.
    const char *which = i == &fake_any4 ? "any4" : i == &fake_any6 ? "any6" : i == &fake_if6 ? "if6" : "?";
    rec("ctlsettrap(%s,%d,%s,%d,%d)", addr_text(a).c_str(), SRCPORT(a), which, type, version);
    return 1;
}
// Knows one interface address, ::1; for any other the lookup fails, which the trap tests use to
// provoke the "can't find interface" message.
local_interface *f_findinterface(sockaddr_u *a) {
    return addr_text(a) == "::1" ? &fake_if6 : nullptr;
}
void f_refclock_control(sockaddr_u *a, const clock_control_record *in, clock_control_record *) {
    rec("refclock_control(%s,0x%02x)", addr_text(a).c_str(), in->have_flags);
    // The record is copied because the pointer belongs to the caller and the tests look at the
    // fields after the call has returned.
    last_fudge = *in;
}
peer *f_peer_config(sockaddr_u *a, const char *host, local_interface *i, int hmode, int version,
                    int minpoll, int maxpoll, int flags, u_int32 ttl, keyid_t key,
                    const char *ident) {
    // An address with no family set prints as "unspec", which is how a pool shows up: by name,
    // without an address. Flags are in hex, the ttl and the key in decimal.
    rec("peer_config(%s,%s,%s,%d,%d,%d,%d,0x%x,%u,%u,%s)",
        a != nullptr && !SOCK_UNSPEC(a) ? addr_text(a).c_str() : "unspec",
        host ? host : "none", i ? "iface" : "none", hmode, version, minpoll, maxpoll, flags, ttl,
        key, ident ? ident : "none");
    return nullptr;
}
peer *f_findpeerbyassoc(associd_t id) {
    rec("findpeerbyassoc(%u)", id);
    return id == 3 ? &fake_peer3 : nullptr;
}
// Finds a peer by address alone; the name and the remaining arguments play no part in the lookup.
peer *f_findexistingpeer(sockaddr_u *a, const char *, peer *, int mode, u_char) {
    rec("findexistingpeer(%s,%d)", addr_text(a).c_str(), mode);
    return addr_text(a) == "192.0.2.7" ? &fake_peer_found : nullptr;
}
void f_peer_clear(peer *p, const char *ident) { rec("peer_clear(%s,%s)", addr_text(&p->srcadr).c_str(), ident); }
// Prefers the host name, so that a pool, whose address is unset, can be recognised in the record.
void f_unpeer(peer *p) { rec("unpeer(%s)", p->hostname ? p->hostname : addr_text(&p->srcadr).c_str()); }
// a resolver that answers at once from the dns table
int f_gai(const char *node, const char *service, const struct addrinfo *hints, int retry,
          gai_sometime_callback cb, void *ctx) {
    // The family is recorded as a number: 0 when the statement leaves it open, 10 for AF_INET6 on
    // Linux.
    rec("getaddrinfo_sometime(%s,%s,%d,%d)", node, service, hints->ai_family, retry);
    auto it = dns.find(node);
    if (it == dns.end()) {
        // An unknown name is reported through the callback with a null result list. The return
        // value stays 0, as the request itself was accepted.
        cb(EAI_NONAME, 0, ctx, node, service, hints, nullptr);
        return 0;
    }
    // tail points at the link to fill next, so the results for several addresses join into one
    // list in the order of the dns table.
    struct addrinfo *head = nullptr, **tail = &head;
    for (const std::string &a : it->second) {
        struct addrinfo h{}, *r = nullptr;
        // Numeric only: the table holds addresses, and no real lookup may happen in a test.
        h.ai_flags = AI_NUMERICHOST;
        // One socket type, as getaddrinfo would otherwise return an entry per type and repeat the
        // same address.
        h.ai_socktype = SOCK_DGRAM;
        if (getaddrinfo(a.c_str(), service, &h, &r) == 0) {
            *tail = r;
            while (*tail != nullptr) tail = &(*tail)->ai_next;
        }
    }
    // The callback runs before this function returns, so its calls are recorded directly behind
    // getaddrinfo_sometime. The list is freed right afterwards, and the callback must not keep
    // pointers into it.
    cb(0, 0, ctx, node, service, hints, head);
    if (head != nullptr) freeaddrinfo(head);
    return 0;
}
int f_change_logfile(const char *f, int) {
    rec("change_logfile(%s)", f);
    return 0;
}
void f_peer_all_reset() { rec("peer_all_reset"); }
void f_reset_auth_stats() { rec("reset_auth_stats"); }
void f_ctl_clr_stats() { rec("ctl_clr_stats"); }
void f_io_clr_stats() { rec("io_clr_stats"); }
void f_peer_clr_stats() { rec("peer_clr_stats"); }
void f_proto_clr_stats() { rec("proto_clr_stats"); }
void f_timer_clr_stats() { rec("timer_clr_stats"); }

// Filled by position, so the order must follow the members of config_apply_calls_t. Several
// neighbours share a type, such as the *_clr_stats group, and swapping two of those would still
// compile and only show up as wrong names in calls.
const config_apply_calls_t fakes = {
    f_io_open_sockets, f_iface_opts_given, f_add_nic_rule, f_timer_interfacetimeout,
    f_proto_config,    f_loop_config,      f_set_sys_var,  f_stats_config,
    f_filegen_config,  f_crypto_config,    f_crypto_setup, f_prealloc,
    f_getauthkeys,     f_authtrust,        f_hack_restrict, f_ctlsettrap,
    f_findinterface,   f_refclock_control, f_peer_config,  f_findpeerbyassoc,
    f_findexistingpeer, f_peer_clear,      f_unpeer,       f_gai,
    f_change_logfile,  f_peer_all_reset,   f_reset_auth_stats, f_ctl_clr_stats,
    f_io_clr_stats,    f_peer_clr_stats,   f_proto_clr_stats, f_timer_clr_stats,
};

// Counts attempts to end the daemon, so that a test can also assert that a remote text caused
// none.
int exit_hook_calls;
// Thrown in place of ending the process; it carries the exit status to the test.
struct exit_caught {
    int status;
};
// Throws instead of returning, so that no applier code behind the exit call runs, just as with a
// real exit. The exception passes through file(), which then never reaches capture_end().
void catching_exit(int status) {
    exit_hook_calls++;
    throw exit_caught{status};
}

// The structure is zeroed first because getaddrinfo's result may be shorter than sockaddr_u. A
// failing ASSERT leaves this helper only; the calling test goes on, though marked as failed.
void set_addr(sockaddr_u *a, const char *text) {
    ZERO_SOCK(a);
    struct addrinfo h{}, *r = nullptr;
    h.ai_flags = AI_NUMERICHOST;
    ASSERT_EQ(getaddrinfo(text, nullptr, &h, &r), 0);
    std::memcpy(a, r->ai_addr, r->ai_addrlen);
    freeaddrinfo(r);
}

// Each test starts from reset modules with the fakes installed. A test feeds text through file()
// or remote(), then looks at three places: calls for what the modules were given, log for the
// messages, and the globals that the appliers set directly.
class ConfigApply : public ::testing::Test {
protected:
    void SetUp() override {
        cfgtest::plain_logging();
        cfgtest::reset_all();
        // Runs before the fakes go in. A test that calls this reset again has to install them once
        // more, as TrustedKeysAndCrypto does.
        config_apply_reset();
        proto_reset();
        mon_reset();
        filegen_reset();
        // Filegen statements are looked up by registered name. peerstats is the one registered
        // here, which is why the statistics test can use timingstats as an unknown name.
        filegen_register("/stats/", "peerstats", &peerstats);
        apply_calls = fakes;
        calls.clear();
        dns.clear();
        setup_result = 1;
        f_iface_opts = 0;
        exit_hook_calls = 0;
        // These globals are changed by logconfig and rlimit statements, so they are saved here and
        // put back in TearDown to keep one test from affecting the next.
        saved_mask = ntp_syslogmask;
        saved_memlock = do_memlock;
        ipv6_works = 1;
        old_hook = set_exit_hook(catching_exit);
        // The peers get real addresses because the fakes for peer_clear and unpeer print srcadr.
        set_addr(&fake_peer3.srcadr, "192.0.2.3");
        set_addr(&fake_peer_found.srcadr, "192.0.2.7");
        set_addr(&fake_if6.sin, "::1");
        set_addr(&fake_any4.sin, "0.0.0.0");
        set_addr(&fake_any6.sin, "::");
        fake_pool.hostname = const_cast<char *>("pool.example");
        saved_any4 = any_interface;
        saved_any6 = any6_interface;
        saved_peer_list = peer_list;
        any_interface = &fake_any4;
        any6_interface = &fake_any6;
        set_addr(&lo, "127.0.0.1");
    }
    // Puts the saved pointers back, so that the daemon's globals no longer refer to the fake
    // objects, and then resets the modules.
    void TearDown() override {
        set_exit_hook(old_hook);
        any_interface = saved_any4;
        any6_interface = saved_any6;
        peer_list = saved_peer_list;
        ntp_syslogmask = saved_mask;
        do_memlock = saved_memlock;
        receive_reset();
        filegen_reset();
        mon_reset();
        proto_reset();
        cfgtest::reset_all();
        config_apply_reset();
    }

    // Parses text as the start-up file and applies it.
    void file(const std::string &text) {
        // The temporary file has to stay in scope while it is parsed and applied, as a tree may be
        // looked at together with its source.
        cfgtest::TempFile f(text);
        capture_start();
        ASSERT_EQ(cfgtest::parse_file(f.path()), 0);
        // Each parsed text is added at the end of the history, so the last tree is the one just
        // read. Taking the head would apply the first file again in tests that call file() more
        // than once.
        config_tree *t = cfg_tree_history;
        while (t->link != nullptr) t = t->link;
        config_tempod(t);
        capture_end();
    }
    // Sends text through the remote entry point; returns the reply.
    std::string remote(const std::string &text) {
        capture_start();
        // Passes the length explicitly, so a text may hold a NUL octet, which TextBounds relies
        // on.
        std::string reply = config_remote_text(text.data(), text.size(), &lo);
        capture_end();
        return reply;
    }
    // Must be paired with capture_end(), since gtest allows one capture of a stream at a time.
    // When an exit is thrown out of file(), the test has to fetch both streams itself before it
    // captures again.
    void capture_start() {
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
    }
    void capture_end() {
        // Replaces the earlier text, so log covers just the latest file() or remote(). Messages
        // may go to either stream; both are joined, with stderr in front.
        log = testing::internal::GetCapturedStderr();
        log += testing::internal::GetCapturedStdout();
    }
    bool logged(const std::string &s) const { return log.find(s) != std::string::npos; }
    // Compares the whole record, unlike logged(), which accepts a part. An
    // EXPECT_FALSE(called(...)) therefore has to spell the unwanted call out in full.
    bool called(const std::string &s) const {
        for (const std::string &c : calls)
            if (c == s) return true;
        return false;
    }
    std::string all_calls() const {
        std::string s;
        for (const std::string &c : calls) s += c + "\n";
        return s;
    }

    // Output of the latest captured run, see capture_end().
    std::string log;
    sockaddr_u lo;
    u_int32 saved_mask;
    int saved_memlock;
    exit_hook_t old_hook;
    local_interface *saved_any4, *saved_any6;
    peer *saved_peer_list;
};

// --- order

TEST_F(ConfigApply, AppliesEveryStepInTableOrder) {
    // The statements stand in the reverse of the order in which they are applied. Appliers that
    // followed the text would produce the list below upside down, so the comparison proves that
    // the table decides.
    file("reset sys\n"
         "fudge 127.127.1.0 stratum 3\n"
         "unpeer 3\n"
         "server 192.0.2.1\n"
         "manycastserver 224.0.1.1\n"
         "pidfile /nonexistent/tempod.pid\n"
         "trap 192.0.2.1\n"
         "ttl 1 2 3\n"
         "setvar owner = \"A B\" default\n"
         "phone 555\n"
         "logconfig =syncall\n"
         "enable stats\n"
         "rlimit memlock 0\n"
         "tinker step 0.5\n"
         "restrict 192.0.2.0 mask 255.255.255.0 noquery\n"
         "tos ceiling 3\n"
         "trustedkey 1\n"
         "requestkey 6\n"
         "controlkey 5\n"
         "crypto pw x\n"
         "statistics peerstats\n"
         "interface listen 192.0.2.0/24\n");
    // The interface timeout is expected two seconds after the current daemon time, which does not
    // advance during the test.
    u_long t = current_time + 2;
    // Lists the statements that reach a module. ttl, phone, logconfig and rlimit memlock set
    // globals directly and leave no record, so they are checked separately below. The trap names
    // no port and gets 18447.
    std::vector<std::string> want = {
        "add_nic_rule(5,192.0.2.0,24,0)",
        "timer_interfacetimeout(" + std::to_string(t) + ")",
        "io_open_sockets",
        "filegen_config(peerstats," + std::string(statsdir) + ",peerstats,2,0x81)",
        "crypto_config(8,x)",
        "crypto_setup",
        "auth_prealloc_symkeys(1)",
        "authtrust(1,1) ctl=5 req=6",
        "proto_config(18,0,3,none)",
        "hack_restrict(1,192.0.2.0,255.255.255.0,0x0,0x0040)",
        "loop_config(3,0.5)",
        "proto_config(11,1,0,none)",
        "set_sys_var(owner=A B,10,0x20)",
        "ctlsettrap(192.0.2.1,18447,any4,0,4)",
        "stats_config(3,/nonexistent/tempod.pid)",
        "proto_config(6,0,0,224.0.1.1)",
        "peer_config(192.0.2.1,none,none,3,4,0,0,0x0,0,0,none)",
        "findpeerbyassoc(3)",
        "peer_clear(192.0.2.3,GONE)",
        "unpeer(192.0.2.3)",
        "refclock_control(127.127.1.0,0x04)",
        "proto_clr_stats",
    };
    EXPECT_EQ(calls, want) << all_calls() << log;
    EXPECT_EQ(do_memlock, 0);
    EXPECT_EQ(ntp_syslogmask, 0xf000u);
    // The index of the last entry, not a count: three ttl values fill slots 0 to 2.
    EXPECT_EQ(sys_ttlmax, 2);
    // An ASSERT, because the string comparison that follows would read through a null pointer.
    ASSERT_NE(sys_phone[0], nullptr);
    EXPECT_STREQ(sys_phone[0], "555");
    EXPECT_EQ(sys_manycastserver, 1);

    // a remote text runs the whole table again
    calls.clear();
    // Sockets are opened although the text has no interface statement, and the reset still comes
    // last although it is written first.
    EXPECT_EQ(remote("reset io\nserver 192.0.2.2\ntos floor 2\n"), "Config Succeeded");
    want = {"io_open_sockets", "proto_config(17,0,2,none)",
            "peer_config(192.0.2.2,none,none,3,4,0,0,0x0,0,0,none)", "io_clr_stats"};
    EXPECT_EQ(calls, want) << all_calls();
}

// Saving the configuration depends on this history: every applied text keeps its own tree, in the
// order of arrival, whether it came from the file or from a requester.
TEST_F(ConfigApply, HistoryKeepsFileAndRemoteTreesInOrder) {
    file("server 192.0.2.1\n");
    remote("server 192.0.2.2\n");
    remote("server 192.0.2.3\n");
    int n = 0;
    for (config_tree *t = cfg_tree_history; t != nullptr; t = t->link) n++;
    EXPECT_EQ(n, 3);
    // A fixed time zone, so that the saved text does not vary with the machine's setting.
    setenv("TZ", "UTC", 1);
    tzset();
    std::string saved = cfgtest::saved(1);
    size_t headers = 0;
    // Counts "# " only at the start of a line, so a comment sign inside a line is not taken for a
    // header. Three trees should give three headers.
    for (size_t p = saved.find("# "); p != std::string::npos; p = saved.find("# ", p + 1))
        if (p == 0 || saved[p - 1] == '\n') headers++;
    EXPECT_EQ(headers, 3u) << saved;
    size_t first = saved.find("varquery remote config from 127.0.0.1");
    // An ASSERT, because first + 1 is used as a search position below; with npos it would wrap to
    // 0.
    ASSERT_NE(first, std::string::npos) << saved;
    EXPECT_NE(saved.find("varquery remote config from 127.0.0.1", first + 1), std::string::npos);
    EXPECT_LT(saved.find("192.0.2.1"), saved.find("192.0.2.2"));
    EXPECT_LT(saved.find("192.0.2.2"), saved.find("192.0.2.3"));
}

// --- protocol, discipline and system options

TEST_F(ConfigApply, TosCeilingIsClamped) {
    // 20 lies above the limit of 15. The value is not refused but lowered, and the record must
    // show 15.
    file("tos ceiling 20\n");
    EXPECT_TRUE(logged("Using maximum tos ceiling 15, 20 requested")) << log;
    EXPECT_TRUE(called("proto_config(18,0,15,none)")) << all_calls();
}

// An "=" replaces the mask, "+" adds to it and "-" takes away: "=syncall +clockstatus" gives
// 0xf000 | 0x0400 = 0xf400. A keyword without a sign acts like "=", as "info" turns 0x1234 into
// 0x0001 and not 0x1235. An unknown word after "=" still clears the mask to 0.
TEST_F(ConfigApply, LogconfigMasks) {
    struct Row {
        const char *text;
        u_int32 start, mask;
    } rows[] = {
        {"logconfig =syncall +clockstatus\n", 0, 0xf400}, {"logconfig -allall\n", 0xffffffff, 0xffff0000},
        {"logconfig =bogus\n", 0x1234, 0},               {"logconfig info\n", 0x1234, 0x0001},
        {"logconfig =syncevents\n", 0, 0x2000},           {"logconfig =sysevents\n", 0, 0x0002},
        {"logconfig =allpeer -peerevents\n", 0, 0x00d0},
    };
    for (const Row &r : rows) {
        cfgtest::reset_all();
        // Set after the reset and before the text, so that the row's start value is what the first
        // operator works on.
        ntp_syslogmask = r.start;
        file(r.text);
        EXPECT_EQ(ntp_syslogmask, r.mask) << r.text;
    }
    // log holds the last row's output here, which has no unknown word. The bogus line is therefore
    // run again below to look for its message.
    EXPECT_FALSE(logged("not recognized"));
    file("logconfig =bogus\n");
    EXPECT_TRUE(logged("logconfig: 'bogus' not recognized - ignored")) << log;
}

TEST_F(ConfigApply, TtlStepsAndPhoneNumbers) {
    file("ttl 1 2 3\n");
    EXPECT_EQ(sys_ttl[0], 1);
    EXPECT_EQ(sys_ttl[2], 3);
    EXPECT_EQ(sys_ttlmax, 2);
    // A text without a ttl statement must leave the table alone. A remote text runs all appliers
    // again, so an applier that cleared its table up front would lose the values from the file.
    EXPECT_EQ(remote("server 192.0.2.1\n"), "Config Succeeded");  // no ttl: kept
    EXPECT_EQ(sys_ttlmax, 2);
    EXPECT_EQ(sys_ttl[1], 2);

    // Nine values for eight slots: the ninth is dropped with a message, and the last index is 7.
    file("ttl 1 2 3 4 5 6 7 8 9\n");
    EXPECT_EQ(sys_ttlmax, 7);
    EXPECT_EQ(sys_ttl[7], 8);
    EXPECT_TRUE(logged("ttl: Number of TTL entries exceeds 8. Ignoring TTL 9...")) << log;
    // A slot holds the low 8 bits: 300 - 256 = 44. The single value also replaces the earlier
    // eight, so the last index falls to 0.
    file("ttl 300\n");
    EXPECT_EQ(sys_ttl[0], 44);
    EXPECT_EQ(sys_ttlmax, 0);

    // Ten numbers are given and nine kept. The slot after them has to stay null, as the list ends
    // at the first null pointer.
    file("phone 0 1 2 3 4 5 6 7 8 9\n");
    for (int i = 0; i < 9; i++) EXPECT_STREQ(sys_phone[i], std::to_string(i).c_str());
    EXPECT_EQ(sys_phone[9], nullptr);
    EXPECT_TRUE(logged("phone: Number of phone entries exceeds 9. Ignoring phone 9...")) << log;
    // A shorter list replaces the longer one completely; slot 1 must be null and not still hold
    // "1".
    file("phone 77\n");
    EXPECT_STREQ(sys_phone[0], "77");
    EXPECT_EQ(sys_phone[1], nullptr);
}

TEST_F(ConfigApply, InterfaceRules) {
    u_long t = current_time + 2;
    std::string tt = "timer_interfacetimeout(" + std::to_string(t) + ")";
    // A prefix that is too long is cut to the width of the address, 99 to 32. "eth0/1" is no
    // address, so the whole word is taken as an interface name with prefix -1. The last argument
    // is the action: 0 for listen, 1 for ignore, 2 for drop.
    file("interface listen 192.0.2.0/24\ninterface drop 192.0.2.1/99\n"
         "interface ignore eth0/1\nnic listen ipv6\n");
    std::vector<std::string> want = {"add_nic_rule(5,192.0.2.0,24,0)", tt,
                                     "add_nic_rule(5,192.0.2.1,32,2)", tt,
                                     "add_nic_rule(4,eth0/1,-1,1)", tt,
                                     "add_nic_rule(2,none,-1,0)", tt};
    // Four rules make two calls each, so the rules end at index 8 and what follows is cut off.
    calls.erase(calls.begin() + 8, calls.end());  // drop io_open_sockets
    EXPECT_EQ(calls, want) << all_calls();

    // with -I or -L: the file's rules end the daemon, a remote text's are ignored
    f_iface_opts = 1;
    calls.clear();
    EXPECT_THROW(file("interface listen all\n"), exit_caught);
    // The exception skipped capture_end(), so both captures are still running and have to be
    // closed before remote() starts new ones.
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    std::string reply = remote("interface listen all\n");
    EXPECT_NE(reply.find("interface/nic rules are not allowed with --interface (-I) or "
                         "--novirtualips (-L)"),
              std::string::npos)
        << reply;
    // The requester gets the refusal without the word about exiting, as the daemon goes on. The
    // hook count below stays at 1, from the file alone.
    EXPECT_EQ(reply.find("exiting"), std::string::npos);
    EXPECT_FALSE(called("add_nic_rule(0,none,-1,0)"));
    EXPECT_EQ(exit_hook_calls, 1);
}

TEST_F(ConfigApply, EnableDisableSetvarAndModes) {
    // Both statements are carried out in order, so the later one wins; the applier does not merge
    // them.
    file("enable stats\ndisable stats\n");
    std::vector<std::string> want = {"io_open_sockets", "proto_config(11,1,0,none)",
                                     "proto_config(11,0,0,none)"};
    EXPECT_EQ(calls, want);
    calls.clear();
    file("setvar owner = \"A B\" default\nsetvar x = y\n");
    EXPECT_TRUE(called("set_sys_var(owner=A B,10,0x20)")) << all_calls();
    EXPECT_TRUE(called("set_sys_var(x=y,4,0x0)")) << all_calls();
    calls.clear();
    // The name that is not numeric leaves no trace in calls, neither a proto_config nor a lookup.
    // broadcastclient comes first although it is written last, and the closing
    // proto_config(6,1,...) has to follow the group addresses.
    file("manycastserver 224.0.1.1 not.numeric\nmulticastclient 224.0.1.2\nbroadcastclient\n");
    want = {"io_open_sockets", "proto_config(1,1,0,none)", "proto_config(6,0,0,224.0.1.1)",
            "proto_config(6,0,0,224.0.1.2)", "proto_config(6,1,0,none)"};
    EXPECT_EQ(calls, want) << all_calls();
    EXPECT_EQ(sys_manycastserver, 1);
}

TEST_F(ConfigApply, TinkerCodes) {
    // Eight different values, so each record ties one keyword to one code; two codes mixed up
    // could not cancel out.
    file("tinker allan 1 dispersion 2 freq 3 huffpuff 4 panic 5 step 6 stepout 7 tick 8\n");
    std::vector<std::string> want = {"io_open_sockets", "loop_config(8,1)",  "loop_config(5,2)",
                                     "loop_config(10,3)", "loop_config(9,4)", "loop_config(4,5)",
                                     "loop_config(3,6)",  "loop_config(6,7)", "loop_config(13,8)"};
    EXPECT_EQ(calls, want);
}

// Limits change the process: each case runs in a child.
static int in_child(void (*body)()) {
    // Output still buffered at the fork would be written twice, once by each process.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        body();
        // _exit keeps the child from running the parent's exit handlers and the remaining tests.
        // Failed expectations in the child cannot reach the parent's gtest, so they are turned
        // into exit status 1.
        _exit(testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // 99 stands for a child that was killed by a signal, so a crash in the body cannot pass for
    // success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST_F(ConfigApply, RlimitStackFilesAndMemlock) {
    EXPECT_EQ(in_child([] {
                  struct rlimit rl;
                  getrlimit(RLIMIT_STACK, &rl);
                  // The hard limit is lowered under the request: 50 pages of 4096 octets are
                  // 204800, more than 100000. An unprivileged process cannot raise a hard limit
                  // again, which is one reason for the child.
                  rl.rlim_max = 100000;
                  // setrlimit refuses a soft limit above the hard one, so it has to come down
                  // together with it.
                  if (rl.rlim_cur > rl.rlim_max) rl.rlim_cur = rl.rlim_max;
                  setrlimit(RLIMIT_STACK, &rl);
                  testing::internal::CaptureStderr();
                  testing::internal::CaptureStdout();
                  ntp_rlimit(RLIMIT_STACK, 50LL * 4096, 4096, "4k");
                  std::string err = testing::internal::GetCapturedStderr();
                  err += testing::internal::GetCapturedStdout();
                  EXPECT_NE(err.find("ntp_rlimit: using maximum allowed stack limit 100000 "
                                     "instead of 204800."),
                            std::string::npos)
                      << err;
                  getrlimit(RLIMIT_STACK, &rl);
                  EXPECT_EQ(rl.rlim_cur, 100000u);
                  EXPECT_EQ(rl.rlim_max, 100000u);
              }),
              0);
    EXPECT_EQ(in_child([] {
                  cfgtest::TempFile f("rlimit filenum 64 stacksize 50\n");
                  cfgtest::parse_file(f.path());
                  struct rlimit rl;
                  getrlimit(RLIMIT_STACK, &rl);
                  // Starts from a soft limit of 1 MiB, so that the 204800 found below must come
                  // from the applier. The value is 50 units of 4096 octets.
                  rl.rlim_cur = 1 << 20;
                  setrlimit(RLIMIT_STACK, &rl);
                  config_rlimit(cfg_tree_history);
                  getrlimit(RLIMIT_NOFILE, &rl);
                  EXPECT_EQ(rl.rlim_cur, 64u);
                  EXPECT_EQ(rl.rlim_max, 64u);
                  getrlimit(RLIMIT_STACK, &rl);
                  EXPECT_EQ(rl.rlim_cur, 204800u);
              }),
              0);
    // Needs no child: this statement changes the do_memlock flag and not the limits of the
    // process. Any size above sets it, and 0 clears it.
    file("rlimit memlock 32\n");
    EXPECT_EQ(do_memlock, 1);
    EXPECT_TRUE(logged("'rlimit memlock' specified but is not available on this system.")) << log;
    file("rlimit memlock 0\n");
    EXPECT_EQ(do_memlock, 0);
}

// --- access control, authentication and monitoring

TEST_F(ConfigApply, RestrictForms) {
    // Without an address family, default makes one entry for IPv4 and one for IPv6. The flags are
    // 0x0400 for kod and 0x0080 for nomodify, together 0x0480.
    file("restrict default kod nomodify\n");
    std::vector<std::string> want = {"io_open_sockets",
                                     "hack_restrict(1,0.0.0.0,0.0.0.0,0x0,0x0480)",
                                     "hack_restrict(1,::,::,0x0,0x0480)"};
    EXPECT_EQ(calls, want) << all_calls();
    EXPECT_TRUE(logged("restrict default: KOD does nothing without LIMITED.\n")) << log;

    // A row has either the expected call or the expected message; a null call means that the line
    // must be refused.
    struct Row {
        const char *text, *call, *message;
    } rows[] = {
        {"restrict source nomodify\n", "hack_restrict(1,none,none,0x4000,0x0080)", nullptr},
        {"restrict 192.0.2.0 mask 255.255.255.0 noquery\n",
         "hack_restrict(1,192.0.2.0,255.255.255.0,0x0,0x0040)", nullptr},
        {"restrict 192.0.2.1 ntpport\n", "hack_restrict(1,192.0.2.1,255.255.255.255,0x2000,0x0000)",
         nullptr},
        {"restrict 2001:db8::1 ignore\n",
         "hack_restrict(1,2001:db8::1,ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff,0x0,0x0001)", nullptr},
        {"restrict 192.0.2.0 mask 255.255.255.x\n", nullptr,
         "restrict: ignoring line 1, mask '255.255.255.x' unusable."},
        {"restrict 192.0.2.1 mask ffff:: ignore\n", nullptr,
         "restrict: ignoring line 1, mask 'ffff::' unusable."},
        {"restrict no.such.host.invalid\n", nullptr,
         "restrict: ignoring line 1, address/host 'no.such.host.invalid' unusable."},
    };
    for (const Row &r : rows) {
        calls.clear();
        file(r.text);
        if (r.call != nullptr) {
            want = {"io_open_sockets", r.call};
            EXPECT_EQ(calls, want) << r.text << all_calls();
        } else {
            // The one call left is io_open_sockets, so the refused line did not reach
            // hack_restrict, not even with a default mask.
            EXPECT_EQ(calls.size(), 1u) << r.text << all_calls();
            EXPECT_TRUE(logged(r.message)) << r.text << log;
        }
    }
}

// A name makes one host entry per address the system resolver gives; the
// names come from an /etc/hosts bind-mounted in a private mount namespace.
TEST_F(ConfigApply, RestrictNameMakesOneEntryPerAddress) {
    int rc = in_child([] {
        // The mounts are made private first, so that the bind mount over /etc/hosts is not seen
        // outside this child. Status 77 tells the parent that the machine does not permit this.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(77);
        char hosts[] = "/tmp/config-apply-hosts-XXXXXX";
        int fd = mkstemp(hosts);
        const char text[] = "127.0.0.1 localhost\n::1 localhost\n";
        if (fd < 0 || write(fd, text, sizeof(text) - 1) != (ssize_t)(sizeof(text) - 1)) _exit(77);
        close(fd);
        if (mount(hosts, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
            unlink(hosts);
            _exit(77);
        }
        // The name can go at once, as the bind mount keeps the file itself alive.
        unlink(hosts);
        // Asks the same resolver from a separate process, which inherits the mount namespace.
        // Order and number of the addresses then follow the machine's own setup and need not be
        // assumed.
        FILE *py = popen("/usr/bin/python3 -c \"import socket\n"
                         "for ai in socket.getaddrinfo('localhost', 'ntp', type=socket.SOCK_DGRAM):"
                         " print(ai[4][0])\"",
                         "r");
        ASSERT_NE(py, nullptr);
        std::vector<std::string> want = {"io_open_sockets"};
        char line[256];
        while (std::fgets(line, sizeof(line), py) != nullptr) {
            std::string a(line);
            // Cuts the newline that fgets leaves at the end of each address.
            a.erase(a.find_last_not_of("\n") + 1);
            // A colon occurs in IPv6 text only, and decides which full-length host mask to expect.
            bool v6 = a.find(':') != std::string::npos;
            want.push_back("hack_restrict(1," + a + "," +
                           (v6 ? "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff" : "255.255.255.255") +
                           ",0x0,0x0040)");
        }
        pclose(py);
        // Without at least one address the comparison below would prove nothing about names.
        EXPECT_GE(want.size(), 2u);
        cfgtest::TempFile f("restrict localhost noquery\n");
        cfgtest::parse_file(f.path());
        calls.clear();
        config_tempod(cfg_tree_history);
        EXPECT_EQ(calls, want);
    });
    // 77 comes from the set-up steps in the child, so it skips the test; failed expectations give
    // 1 and still fail it.
    if (rc == 77) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(rc, 0);
}

TEST_F(ConfigApply, MssntpWarnsOncePerProcess) {
    file("restrict 192.0.2.1 mssntp\n");  // no other test uses mssntp
    EXPECT_TRUE(logged("mssntp restrict bit ignored, this tempod was built without signd "
                       "support.\n"))
        << log;
    // The second file is silent, but the entry is still made with its 0x0800 bit: the flag is
    // passed on even though the warning says it has no effect.
    file("restrict 192.0.2.2 mssntp\n");
    EXPECT_FALSE(logged("mssntp restrict bit ignored"));
    EXPECT_TRUE(called("hack_restrict(1,192.0.2.2,255.255.255.255,0x0,0x0800)"));
}

TEST_F(ConfigApply, MruAndDiscard) {
    // maxmem and incmem count in KiB and are turned into entries: 1024 * 1024 = 1048576 octets
    // divided by the size of a mon_entry. initalloc is a plain number of entries.
    file("mru maxmem 1024 initalloc 7 incmem 2\n");
    EXPECT_EQ(mru_maxdepth, 1048576u / sizeof(mon_entry));
    EXPECT_EQ(mru_initalloc, 7u);
    EXPECT_EQ(mru_incalloc, 2048u / sizeof(mon_entry));
    // -1 is accepted for maxdepth and stored as the largest 32-bit value, in contrast to mindepth
    // below, which refuses it and keeps its old value.
    file("mru maxdepth -1 maxage 9\n");
    EXPECT_EQ(mru_maxdepth, 4294967295u);
    EXPECT_EQ(mru_maxage, 9);
    u_int before = mru_mindepth;
    file("mru mindepth -1\n");
    EXPECT_EQ(mru_mindepth, before);
    EXPECT_TRUE(logged("mru mindepth -1 out of range, ignored.")) << log;

    // The refused average must leave ntp_minpoll at its starting value of 3.
    file("discard average 300\n");
    EXPECT_TRUE(logged("discard average 300 out of range, ignored.")) << log;
    EXPECT_EQ(ntp_minpoll, 3);
    file("discard average 0 minimum 5 monitor 77\n");
    EXPECT_EQ(ntp_minpoll, 0);
    EXPECT_EQ(ntp_minpkt, 5);
    EXPECT_EQ(mon_age, 77);
}

TEST_F(ConfigApply, TrustedKeysAndCrypto) {
    // The count of 5 is taken before the keys are checked: 1, the three keys of 5 ... 7, and
    // 70000. The backward range adds nothing. Four keys are then trusted, in the order of the
    // text.
    file("trustedkey 1 (5 ... 7) 70000 (7 ... 5)\n");
    std::vector<std::string> want = {"io_open_sockets", "auth_prealloc_symkeys(5)",
                                     "authtrust(1,1) ctl=0 req=0", "authtrust(5,1) ctl=0 req=0",
                                     "authtrust(6,1) ctl=0 req=0", "authtrust(7,1) ctl=0 req=0"};
    EXPECT_EQ(calls, want) << all_calls();
    EXPECT_TRUE(logged("Ignoring invalid trustedkey 70000, min 1 max 65535.")) << log;
    EXPECT_TRUE(logged("Ignoring invalid trustedkey range 7 ... 5, min 1 max 65535.")) << log;

    calls.clear();
    // The options are passed on in the order written, then crypto_setup runs, and the key file is
    // read last. Setting up earlier would miss the options.
    file("crypto digest SHA256 host h ident i randfile r pw p\nkeysdir /k\nkeys /k/keys\nrevoke 9\n");
    want = {"io_open_sockets",       "crypto_config(9,SHA256)", "crypto_config(1,h)",
            "crypto_config(2,i)",    "crypto_config(4,r)",      "crypto_config(8,p)",
            "crypto_setup",          "getauthkeys(/k/keys)"};
    EXPECT_EQ(calls, want) << all_calls();
    EXPECT_STREQ(keysdir, "/k");
    EXPECT_EQ(sys_revoke, 9);
    EXPECT_EQ(cryptosw, 1);
    calls.clear();
    file("crypto\n");  // set up once only
    EXPECT_FALSE(called("crypto_setup"));

    // a failing set-up from the file ends the daemon with 255
    config_apply_reset();
    apply_calls = fakes;
    setup_result = 0;
    try {
        file("crypto\n");
        ADD_FAILURE() << "no exit";
    } catch (const exit_caught &e) {
        // The exit left both captures open; they have to be closed here or the next capture would
        // fail.
        testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(e.status, 255);
    }
}

TEST_F(ConfigApply, StatisticsAndFilegen) {
    // statistics switches the generator on with its registered file name, and the flags are 0x81.
    // With "link disable" below they are 0x1, so the enabled bit 0x80 must be gone while the link
    // bit stays.
    file("statistics peerstats\n");
    EXPECT_TRUE(called("filegen_config(peerstats," + std::string(statsdir) + ",peerstats,2,0x81)")) << all_calls();
    calls.clear();
    file("filegen peerstats file ps type day link disable\n");
    EXPECT_TRUE(called("filegen_config(peerstats," + std::string(statsdir) + ",ps,2,0x1)")) << all_calls();
    file("statistics timingstats\n");
    EXPECT_TRUE(logged("stats timingstats unrecognized")) << log;
}

// --- associations, unpeer, trap, fudge, variables, reset

TEST_F(ConfigApply, AssociationAddresses) {
    struct Row {
        const char *text;
        bool made;
    } rows[] = {
        {"server 127.0.0.2\n", false},      {"server 127.127.1.0\n", true},
        {"server 224.0.1.1\n", false},      {"manycastclient 224.0.1.1\n", true},
        {"manycastclient 192.0.2.1\n", false}, {"broadcast 224.0.1.1\n", true},
        {"peer 127.0.0.1\n", true},
    };
    for (const Row &r : rows) {
        calls.clear();
        file(r.text);
        // An association that was made leaves exactly two records, io_open_sockets and one
        // peer_config. rfind with position 0 tests for the prefix.
        bool made = calls.size() == 2 && calls[1].rfind("peer_config(", 0) == 0;
        EXPECT_EQ(made, r.made) << r.text << all_calls();
        if (!r.made) {
            EXPECT_TRUE(logged("attempt to configure invalid address")) << r.text;
        }
    }
}

TEST_F(ConfigApply, NamesAndPools) {
    ntp_syslogmask = NLOG_SYSINFO;
    // The first address is not usable, the second is taken and the third is ignored: a server name
    // ends up as one association. The refusal of the first must not end the search.
    dns["host.example"] = {"127.0.0.2", "192.0.2.1", "192.0.2.9"};
    file("server host.example iburst minpoll 5 maxpoll 9 version 3 key 4 ttl 2\n");
    std::vector<std::string> want = {
        "io_open_sockets", "getaddrinfo_sometime(host.example,ntp,0,2)",
        "peer_config(192.0.2.1,none,none,3,3,5,9,0x100,2,4,none)"};
    EXPECT_EQ(calls, want) << all_calls();
    EXPECT_TRUE(logged("attempt to configure invalid address 127.0.0.2")) << log;
    EXPECT_TRUE(logged("DNS host.example -> 192.0.2.1")) << log;

    calls.clear();
    // A pool name is not looked up at this point; the association is made with the name and an
    // unset address.
    file("pool pool.example prefer\n");
    want = {"io_open_sockets", "peer_config(unspec,pool.example,none,3,4,0,0,0x20,0,0,none)"};
    EXPECT_EQ(calls, want) << all_calls();

    calls.clear();
    // The name is missing from dns, so the lookup fails and no association may follow. The -6
    // shows up as family 10.
    file("server -6 never.example\n");
    EXPECT_TRUE(logged("giving up resolving host never.example:")) << log;
    EXPECT_TRUE(called("getaddrinfo_sometime(never.example,ntp,10,2)"));
    EXPECT_EQ(calls.size(), 2u);
}

TEST_F(ConfigApply, CommandLineServersComeFirst) {
    // Static, because the global cmdline_servers keeps pointing at the array after this test has
    // returned.
    static char s1[] = "192.0.2.5", s2[] = "cl.example";
    static char *argv[] = {s1, s2};
    cmdline_servers = argv;
    cmdline_server_count = 2;
    dns["cl.example"] = {"192.0.2.6"};
    file("server 192.0.2.1\n");
    // Command-line servers go through the same path as configured ones, including the lookup of a
    // name, but carry flag 0x100, the one that iburst sets in NamesAndPools.
    std::vector<std::string> want = {
        "io_open_sockets", "peer_config(192.0.2.5,none,none,3,4,0,0,0x100,0,0,none)",
        "getaddrinfo_sometime(cl.example,ntp,0,2)",
        "peer_config(192.0.2.6,none,none,3,4,0,0,0x100,0,0,none)",
        "peer_config(192.0.2.1,none,none,3,4,0,0,0x0,0,0,none)"};
    EXPECT_EQ(calls, want) << all_calls();
    // Cleared once they are applied, so that a later remote text, which runs every applier again,
    // does not add them a second time.
    EXPECT_EQ(cmdline_server_count, 0);
}

TEST_F(ConfigApply, Unpeer) {
    // A number is taken as an association id, anything else as an address or name. Id 4 is
    // unknown, so the lookup is its only trace. A peer that is found is cleared first and removed
    // second.
    file("unpeer 3\nunpeer 4\nunpeer 192.0.2.7\n");
    std::vector<std::string> want = {"io_open_sockets", "findpeerbyassoc(3)",
                                     "peer_clear(192.0.2.3,GONE)", "unpeer(192.0.2.3)",
                                     "findpeerbyassoc(4)", "findexistingpeer(192.0.2.7,-1)",
                                     "peer_clear(192.0.2.7,GONE)", "unpeer(192.0.2.7)"};
    EXPECT_EQ(calls, want) << all_calls();
    EXPECT_TRUE(logged("unpeered 192.0.2.3")) << log;

    calls.clear();
    peer_list = &fake_pool;
    dns["pool.example"] = {"192.0.2.7"};
    file("unpeer pool.example\n");
    want = {"io_open_sockets", "peer_clear(0.0.0.0,GONE)", "unpeer(pool.example)",
            "getaddrinfo_sometime(pool.example,ntp,0,2)", "findexistingpeer(192.0.2.7,-1)",
            "peer_clear(192.0.2.7,GONE)", "unpeer(192.0.2.7)"};
    EXPECT_EQ(calls, want) << all_calls();
    EXPECT_TRUE(logged("unpeered pool.example")) << log;
    EXPECT_TRUE(logged("unpeered pool.example (A) -> 192.0.2.7")) << log;
}

TEST_F(ConfigApply, Traps) {
    // Port 0 is refused before anything is set, so io_open_sockets stays the only call.
    file("trap 192.0.2.1 port 0\n");
    EXPECT_TRUE(logged("invalid port number 0, trap ignored")) << log;
    EXPECT_EQ(calls.size(), 1u);
    calls.clear();
    file("trap 192.0.2.1\ntrap ::2 port 99\ntrap ::3 interface ::1\ntrap 192.0.2.2 interface "
         "192.0.2.99\n");
    std::vector<std::string> want = {"io_open_sockets", "ctlsettrap(192.0.2.1,18447,any4,0,4)",
                                     "ctlsettrap(::2,99,any6,0,4)", "ctlsettrap(::3,18447,if6,0,4)"};
    EXPECT_EQ(calls, want) << all_calls();
    EXPECT_TRUE(logged("can't find interface with address 192.0.2.99")) << log;

    calls.clear();
    dns["traphost"] = {"192.0.2.8"};
    // For a name the port travels through the lookup as the service text "1234" and comes back in
    // the resolved address.
    file("trap traphost port 1234\n");
    want = {"io_open_sockets", "getaddrinfo_sometime(traphost,1234,0,2)",
            "ctlsettrap(192.0.2.8,1234,any4,0,4)"};
    EXPECT_EQ(calls, want) << all_calls();
}

TEST_F(ConfigApply, Fudge) {
    file("fudge 127.127.1.0 stratum 3 flag2 0\n");
    // have_flags tells which values were given, apart from the values themselves: 0x04 for stratum
    // and 0x20 for flag2 make 0x24. flag2 was given as 0, so its bit is present here and absent
    // from fudge_flags.
    EXPECT_TRUE(called("refclock_control(127.127.1.0,0x24)")) << all_calls();
    EXPECT_EQ(last_fudge.fudgeval1, 3);
    EXPECT_EQ(last_fudge.fudge_flags, 0);
    file("fudge 127.127.1.0 refid GPS time1 0.5 flag1 1 flag4 1\n");
    // Looks at the octets in memory, as the identifier is kept in text order and padded with zero
    // whatever the byte order of the host.
    const u_char *id = reinterpret_cast<const u_char *>(&last_fudge.fudgeval2);
    EXPECT_EQ(id[0], 'G');
    EXPECT_EQ(id[1], 'P');
    EXPECT_EQ(id[2], 'S');
    EXPECT_EQ(id[3], 0);
    // time1, refid, flag1 and flag4 in turn. In fudge_flags the same two flags are bits 0 and 3.
    EXPECT_EQ(last_fudge.have_flags, 0x01 | 0x08 | 0x10 | 0x80);
    EXPECT_EQ(last_fudge.fudge_flags, 0x1 | 0x8);
    EXPECT_DOUBLE_EQ(last_fudge.fudgetime1, 0.5);
    calls.clear();
    file("fudge 192.0.2.1 stratum 1\nfudge clock.example stratum 1\n");
    // Neither line may reach refclock_control: the first address is not that of a reference clock,
    // and the second is a name, which is not looked up here.
    EXPECT_EQ(calls.size(), 1u) << all_calls();
    EXPECT_TRUE(logged("inappropriate address 192.0.2.1 for the fudge command, line ignored"));
    EXPECT_TRUE(logged("unrecognized fudge reference clock address clock.example, line ignored"));
    EXPECT_TRUE(logged("inappropriate address clock.example for the fudge command, line ignored"));
}

TEST_F(ConfigApply, VariablesAndResets) {
    // A driftfile without a name switches the file off, and the pointer must be null rather than
    // point at an empty string.
    file("driftfile\n");
    EXPECT_TRUE(logged("config: driftfile disabled")) << log;
    EXPECT_EQ(stats_drift_file, nullptr);
    calls.clear();
    file("driftfile /nonexistent/d 1e-6\nleapfile /nonexistent/l\nlogfile /nonexistent/log\n"
         "broadcastdelay 0.25\ntick 0.01\nident grp\nautomax 9\n");
    // ident and automax set globals without a call and are checked below, as is the second
    // driftfile value, which becomes wander_threshold.
    std::vector<std::string> want = {"io_open_sockets", "stats_config(1,/nonexistent/d)",
                                     "stats_config(4,/nonexistent/l)",
                                     "change_logfile(/nonexistent/log)",
                                     "proto_config(4,0,0.25,none)", "loop_config(13,0.01)"};
    EXPECT_EQ(calls, want) << all_calls();
    EXPECT_DOUBLE_EQ(wander_threshold, 1e-6);
    EXPECT_STREQ(sys_ident, "grp");
    EXPECT_EQ(sys_automax, 9);
    // A slash is added when it is missing and not doubled when it is there, so that file names can
    // be appended directly.
    file("saveconfigdir /var/tmp\n");
    EXPECT_STREQ(saveconfigdir, "/var/tmp/");
    file("saveconfigdir /var/tmp/\n");
    EXPECT_STREQ(saveconfigdir, "/var/tmp/");

    calls.clear();
    // Within one reset statement the order of the text is kept, unlike the order between different
    // kinds of statement.
    file("reset sys io allpeers auth ctl mem timer\n");
    want = {"io_open_sockets", "proto_clr_stats", "io_clr_stats",   "peer_all_reset",
            "reset_auth_stats", "ctl_clr_stats",  "peer_clr_stats", "timer_clr_stats"};
    EXPECT_EQ(calls, want) << all_calls();
}

// --- the remote text entry point

TEST_F(ConfigApply, RefusalsReachTheRequester) {
    // Each text has one mistake, and it must show in three places: the message in the reply, the
    // error count, and the summary line in the log.
    struct Row {
        const char *text, *message;
    } rows[] = {
        {"unpeer 0\n", "unpeer: invalid association id 0, ignored"},
        {"fudge 127.127.1.0 abbrev x\n", "Unexpected fudge flag T_Abbrev (258) for 127.127.1.0"},
        {"crypto\n", "crypto_setup"},
        {"restrict 192.0.2.1 mask ffff:: ignore\n", "mask 'ffff::' unusable."},
        {"trap 192.0.2.1 interface ::1\n",
         "trap 192.0.2.1: interface ::1 is of another address family, trap ignored"},
        {"server 192.0.2.1 version 255\n", "version"},
        {"server 127.0.0.2\n", "attempt to configure invalid address 127.0.0.2"},
        {"mru mindepth -1\n", "mru mindepth -1 out of range, ignored."},
        {"logconfig =bogus\n", "logconfig: 'bogus' not recognized - ignored"},
        {"trustedkey 70000\n", "Ignoring invalid trustedkey 70000, min 1 max 65535."},
        {"ttl 1 2 3 4 5 6 7 8 9\n", "Ignoring TTL 9..."},
    };
    // Makes the "crypto" row fail in its set-up. From a file that would end the daemon; from a
    // requester it is an error in the reply, the hook is not called, and cryptosw stays 0.
    setup_result = 0;
    for (const Row &r : rows) {
        calls.clear();
        std::string reply = remote(r.text);
        EXPECT_NE(reply.find(r.message), std::string::npos) << r.text << reply;
        EXPECT_EQ(remote_config.no_errors, 1) << r.text << reply;
        EXPECT_TRUE(logged("1 error in 127.0.0.1 config")) << r.text << log;
    }
    EXPECT_FALSE(called("hack_restrict(1,192.0.2.1,ffff::,0x0,0x0001)"));
    EXPECT_EQ(cryptosw, 0);
    EXPECT_EQ(exit_hook_calls, 0);
    // The error count belongs to one text, so a good text after all the refused ones succeeds
    // again.
    EXPECT_EQ(remote("server 127.0.0.1\n"), "Config Succeeded");
    EXPECT_TRUE(logged("127.0.0.1 config: server 127.0.0.1")) << log;
}

// Statements that name files, or are otherwise reserved for the start-up file, must be answered
// with a refusal and must not reach the module behind them.
TEST_F(ConfigApply, RemoteFileStatementsAreRefused) {
    char dir[] = "/tmp/config-apply-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string d = dir;
    const char *rows[] = {"pidfile %s/p",      "driftfile %s/d",     "leapfile %s/l",
                          "keys %s/k",         "keysdir %s/kd",      "crypto randfile %s/r",
                          "crypto host h",     "phone 123",          "logfile %s/x",
                          "statsdir %s/s",     "saveconfigdir %s/c", "includefile %s/i",
                          "enable mode7"};
    for (const char *fmt : rows) {
        char text[256];
        // The rows without %s ignore the extra argument, which printf formats allow.
        std::snprintf(text, sizeof(text), fmt, dir);
        calls.clear();
        std::string reply = remote(text);
        EXPECT_NE(reply, "Config Succeeded") << text;
        EXPECT_NE(reply.find("ignored"), std::string::npos) << text << " -> " << reply;
        EXPECT_EQ(remote_config.no_errors, 1) << text << " -> " << reply;
        // Other calls are permitted, since io_open_sockets runs for any text. The modules listed
        // here are those that would open or replace a file, plus item 28 of proto_config for
        // mode7.
        for (const std::string &c : calls) {
            EXPECT_EQ(c.find("stats_config"), std::string::npos) << text;
            EXPECT_EQ(c.find("getauthkeys"), std::string::npos) << text;
            EXPECT_EQ(c.find("change_logfile"), std::string::npos) << text;
            EXPECT_EQ(c.find("crypto_config"), std::string::npos) << text;
            EXPECT_EQ(c.find("proto_config(28"), std::string::npos) << text;
        }
    }
    // rmdir fails on a directory that is not empty, so this also catches a file written without
    // going through one of the fakes.
    EXPECT_EQ(rmdir(dir), 0) << "the directory is not empty";
}

TEST_F(ConfigApply, PasswordsAreMasked) {
    // Needed for the "Got Remote Configuration Command" line, a second place where the text is
    // logged and the password has to be hidden.
    debug = 5;
    std::string reply = remote("crypto pw s3cret digest SHA256\n");
    debug = 0;
    EXPECT_EQ(reply, "Config Succeeded");
    EXPECT_TRUE(logged("127.0.0.1 config: crypto pw **** digest SHA256")) << log;
    EXPECT_TRUE(logged("Got Remote Configuration Command: crypto pw **** digest SHA256")) << log;
    EXPECT_TRUE(called("crypto_config(8,s3cret)"));  // the value itself is applied
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;

    // A quoted value counts as one, with its blank and # inside. After a real comment sign nothing
    // is replaced. pw is special in a crypto statement alone, and a missing value must not make
    // the mask reach into the next line.
    struct Row {
        const char *in, *out;
    } rows[] = {
        {"crypto pw \"a b#c\" digest MD5", "crypto pw **** digest MD5"},
        {"crypto digest MD5 pw x=y # pw z", "crypto digest MD5 pw **** # pw z"},
        {"server pw\ncrypto pw q\n", "server pw\ncrypto pw ****\n"},
        {"crypto pw\nserver a", "crypto pw\nserver a"},
        {"setvar pw = x", "setvar pw = x"},
    };
    for (const Row &r : rows) EXPECT_EQ(mask_config_secrets(r.in), r.out) << r.in;
}

TEST_F(ConfigApply, TextBounds) {
    std::string fill = "server 127.0.0.1\n";
    // Adds up to the longest text accepted: 1 for #, 1003 for the filler, 1 for the newline and 17
    // for the statement make 1022. The statement stands at the end, so a text cut short would lose
    // its call.
    std::string t1022 = "#" + std::string(1022 - fill.size() - 2, 'x') + "\n" + fill;
    ASSERT_EQ(t1022.size(), 1022u);
    EXPECT_EQ(remote(t1022), "Config Succeeded");
    EXPECT_TRUE(called("peer_config(127.0.0.1,none,none,3,4,0,0,0x0,0,0,none)"));

    // 1023 is the first length that is too long. The text begins with a valid statement, so
    // shortening it instead of refusing it would show up as a call and as a new tree in the
    // history.
    for (size_t len : {1023u, 2100u}) {
        std::string big(len, ' ');
        big.replace(0, fill.size(), fill);
        calls.clear();
        int trees = 0;
        for (config_tree *t = cfg_tree_history; t != nullptr; t = t->link) trees++;
        EXPECT_EQ(remote(big), "configuration text longer than 1022 octets, ignored");
        EXPECT_EQ(remote_config.no_errors, 1);
        EXPECT_TRUE(calls.empty()) << all_calls();
        int after = 0;
        for (config_tree *t = cfg_tree_history; t != nullptr; t = t->link) after++;
        EXPECT_EQ(after, trees);
    }
    calls.clear();
    // The last line needs no newline, and an empty text counts as success.
    EXPECT_EQ(remote("server 127.0.0.1"), "Config Succeeded");
    EXPECT_TRUE(called("peer_config(127.0.0.1,none,none,3,4,0,0,0x0,0,0,none)"));
    EXPECT_EQ(remote(""), "Config Succeeded");
    calls.clear();
    // The length is given because the constructor would otherwise stop at the NUL: 17 + 1 + 17 =
    // 35 octets. What follows the NUL is not applied.
    std::string with_nul("server 192.0.2.1\n\0server 192.0.2.2\n", 35);
    EXPECT_EQ(remote(with_nul), "Config Succeeded");
    EXPECT_TRUE(called("peer_config(192.0.2.1,none,none,3,4,0,0,0x0,0,0,none)"));
    EXPECT_FALSE(called("peer_config(192.0.2.2,none,none,3,4,0,0,0x0,0,0,none)"));
}

// --- shared routines

TEST_F(ConfigApply, Getnetnum) {
    sockaddr_u a;
    // A family of zero accepts either kind of address, so the structure has to be cleared before
    // each call, as the previous result leaves its family behind.
    ZERO_SOCK(&a);
    EXPECT_EQ(getnetnum("192.0.2.1", &a, 0, 0), 1);
    EXPECT_TRUE(IS_IPV4(&a));
    EXPECT_EQ(SRCPORT(&a), 123);
    // The text must be a full numeric address. Names are refused without a lookup, and so are the
    // short forms that other parsers would read as an address.
    for (const char *text : {"host.example", "127.1", "65536"}) {
        ZERO_SOCK(&a);
        EXPECT_EQ(getnetnum(text, &a, 0, 0), 0) << text;
    }
    ZERO_SOCK(&a);
    SET_AF(&a, AF_INET6);
    EXPECT_EQ(getnetnum("192.0.2.1", &a, 0, 0), 0);  // not of the preset family
    ipv6_works = 0;
    ZERO_SOCK(&a);
    // -1 is distinct from 0: the text is a valid address, but its family is not available.
    EXPECT_EQ(getnetnum("::1", &a, 0, 0), -1);
    ipv6_works = 1;
    ZERO_SOCK(&a);
    // The scope after % is looked up as an interface name and has to end up as that interface's
    // index.
    EXPECT_EQ(getnetnum("fe80::1%lo", &a, 0, 0), 1);
    EXPECT_EQ(SCOPE(&a), if_nametoindex("lo"));

    tempod_set_tod_using("clock_settime");
    // The size is 12 for the name, 1 for the equals sign, 15 for the quoted value and 1 for the
    // NUL, together 29.
    EXPECT_TRUE(called("set_sys_var(settimeofday=\"clock_settime\",29,0x1)")) << all_calls();
}

}  // namespace
