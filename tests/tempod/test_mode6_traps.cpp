// Events and traps: counting and logging of events, the asynchronous
// messages to the trap receivers (built apart from a request being
// answered), the trap slots and the mode 6 requests that set and clear
// them, and a slot whose local interface goes away.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <map>
#include <set>

#include "clock_seam.h"
#include "fake_ifaddrs.h"
#include "init_lib.h"
#include "mode6_fake_clock.h"
#include "mode6_harness.h"
#include "netns.h"

namespace {

using namespace m6test;

// The replies among the datagrams sent to d, in sending order.
std::vector<reply> sent_to(const sockaddr_u &d) {
    std::vector<reply> out;
    for (const auto &s : sent_packets())
        if (SOCK_EQ(&s.dest, &d)) out.push_back(decode(s.data));
    return out;
}

// Fragments grouped into messages by sequence, in sending order.
std::vector<std::vector<reply>> messages(const std::vector<reply> &rs) {
    // A fragment joins the last group only if its sequence equals that group's, so the input must
    // be one receiver's datagrams: each trap slot counts its own sequence, and mixing two
    // receivers would split or merge messages.
    std::vector<std::vector<reply>> out;
    for (const reply &r : rs) {
        if (out.empty() || out.back().front().seq != r.seq) out.emplace_back();
        out.back().push_back(r);
    }
    return out;
}

// A well-formed asynchronous message: opcode 7, R set, no error, one
// sequence, the M bit on all but the last fragment, consecutive offsets,
// no MAC (the datagram is the header and the data padded to 4). Returns
// its text.
std::string check_async(const std::vector<reply> &frags, u_int associd, u_int status, int version) {
    std::string text;
    // The text gathered so far doubles as the expected offset, so a gap, an overlap or a swapped
    // fragment fails at the fragment where it occurs.
    for (size_t i = 0; i < frags.size(); i++) {
        const reply &r = frags[i];
        EXPECT_EQ(r.mode, 6);
        EXPECT_EQ(r.vn, version);
        EXPECT_EQ(r.li, sys_leap);
        EXPECT_EQ(r.op, CTL_OP_ASYNCMSG);
        EXPECT_TRUE(r.r);
        EXPECT_FALSE(r.e);
        EXPECT_EQ(r.m, i + 1 < frags.size()) << "fragment " << i;
        EXPECT_EQ(r.seq, frags[0].seq);
        EXPECT_EQ(r.associd, associd);
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.offset, text.size());
        // Rounds header plus data up to a multiple of 4: a count of 5 gives 12 + 5 + 3 = 20,
        // masked to 20, and a count of 6 gives 21, also masked to 20 and so wrong by the formula's
        // own input only if bytes are missing.
        EXPECT_EQ(r.raw.size(), (12 + r.count + 3) & ~3u);
        text += r.data;
    }
    return text;
}

// The names in the order they must appear in a system event message. The comparison is exact, so a
// variable added, dropped or moved in the default list fails the tests that use this.
const std::vector<std::string> sys_names_1_19 = {
    "leap", "stratum", "precision", "rootdelay", "rootdisp", "refid", "reftime", "tc",
    "peer", "offset", "frequency", "sys_jitter", "clk_jitter", "clock", "processor",
    "system", "version", "clk_wander", "sys_var_list"};

// Registers two receivers that differ in port, NTP version and trap type, so that each event can
// be checked in two headers with one common text.
class mode6_event : public Mode6 {
protected:
    LogFile log;
    u_int32 mask_before = 0;
    sockaddr_u r1 = addr("127.0.0.1", 18447);  // version 2
    sockaddr_u r2 = addr("127.0.0.2", 18448);  // version 4, configured
    peer *p = nullptr;
    void SetUp() override {
        Mode6::SetUp();
        mask_before = ntp_syslogmask;
        // With just these two classes enabled, the number of log lines can be compared directly
        // with the number of events reported. The mask is a global, hence the saved copy that
        // TearDown puts back.
        ntp_syslogmask = NLOG_SYSEVENT | NLOG_PEEREVENT;
        sockaddr_u a = addr("198.51.100.7");
        p = peer_config(&a, nullptr, ep, MODE_CLIENT, 4, 6, 10, FLAG_CONFIG, 0, 0, nullptr);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(ctlsettrap(&r1, ep, TRAP_TYPE_PRIO, 2), 1);
        ASSERT_EQ(ctlsettrap(&r2, ep, TRAP_TYPE_CONFIG, 4), 1);
        // Set-up may itself have sent or logged something; the tests count from an empty record.
        sent_packets().clear();
        log.clear();
    }
    void TearDown() override {
        ntp_syslogmask = mask_before;
        Mode6::TearDown();
    }
    // The lookup takes a non-const pointer, hence the cast. It gives null when no slot matches, so
    // a test must have the receiver registered before it dereferences the result.
    trap_slot *slot(const sockaddr_u &a) { return ctlfindtrap(const_cast<sockaddr_u *>(&a), ep); }
};

TEST_F(mode6_event, RepeatedEventsStopAtFifteen) {
    struct step {
        const char *what;
        std::vector<int> codes;  // reported in turn, times times
        bool peer_event;
        int times;
        int reported;  // logged and sent
    } steps[] = {
        {"sixteen identical system events", {EVNT_FREQ}, false, 16, 15},
        {"a different one is reported", {EVNT_SYNC}, false, 1, 1},
        {"its count started again", {EVNT_SYNC}, false, 15, 14},
        {"sixteen identical peer events", {PEVNT_REACH}, true, 16, 15},
        {"a different one is reported", {PEVNT_UNREACH}, true, 1, 1},
        {"alternating peer events", {PEVNT_REACH, PEVNT_UNREACH}, true, 20, 40},
    };
    // The steps share one state and must run in this order: the count of a repeated event carries
    // over from step to step. The third step starts with EVNT_SYNC already counted once, so of 15
    // more only 14 are reported (1 + 14 = 15) and the last is dropped.
    for (const step &s : steps) {
        SCOPED_TRACE(s.what);
        log.clear();
        // The slot's sequence goes up by one for each message, not for each fragment, so its
        // growth over a step is the number of messages sent to that receiver.
        const u_short seq1 = slot(r1)->tr_sequence, seq2 = slot(r2)->tr_sequence;
        for (int i = 0; i < s.times; i++)
            for (int code : s.codes) report_event(code, s.peer_event ? p : nullptr, nullptr);
        EXPECT_EQ(static_cast<int>(log.lines().size()), s.reported);
        EXPECT_EQ(slot(r1)->tr_sequence - seq1, s.reported);
        EXPECT_EQ(slot(r2)->tr_sequence - seq2, s.reported);
    }
    // The count stays at 15 after the 16th EVNT_SYNC instead of wrapping to 0, since it has to fit
    // the four bits it gets in the status word. The peer events that followed did not touch it.
    EXPECT_EQ(ctl_sys_num_events, 15);
    EXPECT_EQ(p->event_count, 1);  // alternating: each restarts the count
    int n;
    // These notes include the events that were held back, which the log file and the receivers
    // cannot show; the logged flag tells the two kinds apart.
    const event_note *e = event_log_get(&n);
    int dropped = 0;
    for (int i = 0; i < n; i++) dropped += !e[i].logged;
    EXPECT_EQ(dropped, 1 + 1 + 1);  // the 16th of each run
}

TEST_F(mode6_event, LogLinesCarryTheNewStatusWord) {
    peer clk;  // a record only the event reads
    std::memset(&clk, 0, sizeof(clk));
    clk.srcadr = addr("127.127.1.0");
    clk.flags = FLAG_REFCLOCK | FLAG_CONFIG;
    const std::string long_text(600, 't');
    struct row {
        const char *what;
        int code;
        peer *who;
        const char *text;
        std::string line;  // "" checks the length only
    } rows[] = {
        {"system event with a text", EVNT_FREQ, nullptr, "some text",
         "0.0.0.0 c014 04 freq_mode some text"},
        {"unlisted system code", 16, nullptr, nullptr, "0.0.0.0 c010 10 _16"},
        {"peer event", PEVNT_REACH, p, nullptr, "198.51.100.7 8014 84 reachable"},
        {"unlisted peer code", 0x80, p, nullptr, "198.51.100.7 8010 80 _0"},
        {"unlisted peer code above 15", 0x90, p, nullptr, "198.51.100.7 8010 90 _16"},
        {"a clock by its name", PEVNT_REACH, &clk, "x", "LOCAL(0) 8014 84 reachable x"},
        {"text cut to the buffer", EVNT_SYNC, nullptr, long_text.c_str(), ""},
    };
    // Leap 3 fills the top two bits of the system status, 3 << 14 = 0xc000. With a count of 1 in
    // bits 4 to 7 and code 4 in the low bits this makes the c014 of the first row.
    sys_leap = 3;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        log.clear();
        // Each row's code differs from the one before it for the same source, so each status word
        // shows a count of 1. Code 16 leaves 0 in the low four bits, hence c010, while the next
        // field still shows the whole code, 10 in hex.
        report_event(r.code, r.who, r.text);
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        lines[0] = lines[0].substr(lines[0].find("]: ") + 3);  // after the program's "[pid]: "
        if (!r.line.empty()) {
            EXPECT_EQ(lines[0], r.line);
        } else {
            // The 600 characters of text are cut so that the whole line, prefix included, is 255
            // long; the beginning must survive unharmed.
            EXPECT_EQ(lines[0].size(), 255u);
            EXPECT_EQ(lines[0].substr(0, 21), "0.0.0.0 c015 05 clock");
        }
    }
    // an Autokey result with an association counts as a peer event
    log.clear();
    // Saved to show that code 0x105 leaves the system count alone; the event is noted in the
    // association instead, with 5 as its last event.
    const u_char sys_events = ctl_sys_num_events;
    report_event(0x105, p, nullptr);
    EXPECT_EQ(ctl_sys_num_events, sys_events);
    EXPECT_EQ(p->last_event, 5);
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(mode6_event, MprintfEventExpandsTheErrnoText) {
    // Must come right before the call, because %m is expanded from the errno current at that
    // moment.
    errno = ENOENT;
    const int n = mprintf_event(EVNT_TAI, nullptr, "open %s: %m", "x");
    const std::string want = "open x: No such file or directory";
    EXPECT_EQ(n, static_cast<int>(want.size()));
    int count;
    const event_note *e = event_log_get(&count);
    ASSERT_GT(count, 0);
    // The newest note is the last one, so the event just reported is at count - 1; the assertion
    // above keeps that index from going below zero.
    EXPECT_EQ(e[count - 1].code, EVNT_TAI);
    EXPECT_EQ(e[count - 1].text, want);
    // the formatted length even when the text is cut
    EXPECT_EQ(mprintf_event(EVNT_TAI, nullptr, "%600s", "y"), 600);
}

TEST_F(mode6_event, SystemEventMessage) {
    // Moves both sequences from 1 to 2. Clearing and setting r2 again then starts it at 1, so the
    // next message must carry 2 for r1 and 1 for r2, which shows that the counters are separate.
    report_event(EVNT_FREQ, nullptr, nullptr);  // r1 and r2 now differ in sequence
    // A configured trap is cleared only by a call with the configured type; any other type would
    // return 0 here.
    ASSERT_EQ(ctlclrtrap(&r2, ep, TRAP_TYPE_CONFIG), 1);
    ASSERT_EQ(ctlsettrap(&r2, ep, TRAP_TYPE_PRIO, 4), 1);
    sent_packets().clear();
    const u_int64 async_before = numasyncmsgs;
    sys_leap = 1;
    report_event(EVNT_SYNC, nullptr, nullptr);
    auto m1 = messages(sent_to(r1)), m2 = messages(sent_to(r2));
    ASSERT_EQ(m1.size(), 1u);
    ASSERT_EQ(m2.size(), 1u);
    EXPECT_EQ(m1[0][0].seq, 2u);
    EXPECT_EQ(m2[0][0].seq, 1u);
    const std::string t1 = check_async(m1[0], 0, ctlsysstatus(), 2);
    const std::string t2 = check_async(m2[0], 0, ctlsysstatus(), 4);
    EXPECT_EQ(t1, t2);
    EXPECT_EQ(names_of(items(t1)), sys_names_1_19);
    EXPECT_EQ(t1.substr(0, 7), "leap=1,");
    // The counter goes up for each fragment to each receiver, not for each event: with two
    // receivers it grows by twice the fragments of one message.
    EXPECT_EQ(numasyncmsgs - async_before, 2 * m1[0].size());
    EXPECT_EQ(sent_packets().size(), 2 * m1[0].size());
    for (const auto &s : sent_packets()) EXPECT_EQ(s.src, ep);
    sys_leap = 3;
}

// A send that fails for one receiver (the socket layer counts and logs
// such failures itself): the others are still served.
sockaddr_u failing_dest;
// The function returns nothing, so the code that sends the event gets no sign of the loss. The
// destination to drop is a global because a plain function used as a hook has no other place to
// keep it.
void send_failing_for_one(sockaddr_u *dest, local_interface *src, int ttl, const void *pkt, int len) {
    if (!SOCK_EQ(dest, &failing_dest)) record_sendpkt(dest, src, ttl, pkt, len);
}

TEST_F(mode6_event, ASendThatFailsLeavesTheOtherReceiversServed) {
    failing_dest = r2;
    set_xmit_sendpkt(send_failing_for_one);
    report_event(EVNT_SYNC, nullptr, nullptr);
    EXPECT_EQ(messages(sent_to(r1)).size(), 1u);
    // The sequence went from 1 to 2 although nothing reached r2, so a receiver can notice a lost
    // message by the gap in the numbers.
    EXPECT_EQ(slot(r2)->tr_sequence, 2);  // its message counted as sent
    // The hook outlives the test, so it has to be put back. Only non-fatal checks stand between
    // the two calls, which means this line is reached even when one fails.
    set_xmit_sendpkt(record_sendpkt);
}

TEST_F(mode6_event, PeerEventMessageInFragments) {
    const u_int64 async_before = numasyncmsgs;
    report_event(PEVNT_REACH, p, nullptr);
    auto m1 = messages(sent_to(r1)), m2 = messages(sent_to(r2));
    ASSERT_EQ(m1.size(), 1u);
    ASSERT_EQ(m2.size(), 1u);
    // The peer variables do not fit one datagram. Without this check the M bit and offset tests in
    // check_async could pass on a single fragment and prove little.
    ASSERT_GE(m1[0].size(), 2u);
    const std::string text = check_async(m1[0], p->associd, ctlpeerstatus(p), 2);
    EXPECT_EQ(check_async(m2[0], p->associd, ctlpeerstatus(p), 4), text);
    EXPECT_EQ(text.substr(0, 9), "config=1,");
    const std::vector<std::string> want = {
        "config", "authenable", "authentic", "srcadr", "srcport", "dstadr", "dstport", "leap",
        "hmode", "stratum", "ppoll", "hpoll", "precision", "rootdelay", "rootdisp", "refid",
        "reftime", "org", "rec", "reach", "unreach", "timer", "delay", "offset", "jitter",
        "dispersion", "keyid", "filtdelay", "filtoffset", "pmode", "received", "sent", "filtdisp",
        "flash", "peer_var_list", "headway", "timerec", "timereach", "badauth", "bogusorg",
        "oldpkt", "seldisp", "selbroken", "candidate"};
    EXPECT_EQ(names_of(items(text)), want);
    EXPECT_EQ(numasyncmsgs - async_before, 2 * m1[0].size());

    // the next message is one higher, for each receiver
    const u_int seq1 = m1[0][0].seq, seq2 = m2[0][0].seq;
    // Emptied so that front() is the first fragment of the new message and not of the earlier one.
    sent_packets().clear();
    report_event(PEVNT_UNREACH, p, nullptr);
    EXPECT_EQ(sent_to(r1).front().seq, seq1 + 1);
    EXPECT_EQ(sent_to(r2).front().seq, seq2 + 1);
}

TEST_F(mode6_event, ClockEventAddsTheClockVariables) {
    FakeClock fake;
    fake.install();
    fake.description = "NMEA GPS Clock";
    fake.have = CLK_HAVEVAL1 | CLK_HAVEVAL2;
    fake.events = 2;
    fake.status = 3;
    // One variable is marked as a default and one is not. Only gpsmode may show up in the message;
    // baud must stay out.
    fake.vars = {{"gpsmode=3", DEF}, {"baud=9600", 0}};
    peer *clk = make_clock(ep, "192.0.2.50");
    ASSERT_NE(clk, nullptr);
    sent_packets().clear();
    report_event(PEVNT_CLOCK, clk, "clk_bad_format");
    auto m = messages(sent_to(r1));
    ASSERT_EQ(m.size(), 1u);
    auto it = items(check_async(m[0], clk->associd, ctlpeerstatus(clk), 2));
    auto names = names_of(it);
    // The clock variables come after the last peer variable. They are compared by position because
    // stratum and refid occur in both parts, and a search by name would find the peer's.
    auto at = std::find(names.begin(), names.end(), "candidate");
    ASSERT_NE(at, names.end());
    EXPECT_EQ(std::vector<std::string>(at + 1, names.end()),
              (std::vector<std::string>{"refclockstatus", "timecode", "poll", "noreply",
                                        "badformat", "baddata", "stratum", "refid", "flags",
                                        "device", "clock_var_list", "gpsmode"}));
    // The clock status word holds the event count in the high four bits and the code in the low
    // ones: 2 * 16 + 3 = 0x23.
    EXPECT_EQ(it[static_cast<size_t>(at - names.begin()) + 1].second, "0x23");
    EXPECT_EQ(fake.calls, 1);
    EXPECT_TRUE(fake.list_started_absent);

    // other peer events carry no clock variables
    sent_packets().clear();
    report_event(PEVNT_REACH, clk, nullptr);
    EXPECT_EQ(names_of(items(check_async(messages(sent_to(r1))[0], clk->associd,
                                         ctlpeerstatus(clk), 2)))
                  .back(),
              "candidate");
    // Still 1: for an event other than PEVNT_CLOCK the clock is not even asked for its state.
    EXPECT_EQ(fake.calls, 1);
}

TEST_F(mode6_event, AutokeyResultIsSentAsASystemMessage) {
    // The event is noted in p, as the log test shows, yet the message goes out with association 0,
    // the system status and the system variables.
    report_event(0x105, p, nullptr);
    auto m = messages(sent_to(r1));
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(names_of(items(check_async(m[0], 0, ctlsysstatus(), 2))), sys_names_1_19);
    // unlisted codes are sent like others
    sent_packets().clear();
    // Unlike 0x105 this code has the 0x80 bit, as the peer event codes do, and its message carries
    // p's association id.
    report_event(0x1ff, p, nullptr);
    report_event(16, nullptr, nullptr);
    m = messages(sent_to(r1));
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0][0].associd, p->associd);
    EXPECT_EQ(m[1][0].associd, 0u);
    EXPECT_EQ(m[1][0].status & 0xff, 0x10u);  // count 1, code 16 in 4 bits
}

TEST_F(mode6_event, NoTrapsNoMessages) {
    ASSERT_EQ(ctlclrtrap(&r1, ep, TRAP_TYPE_PRIO), 1);
    ASSERT_EQ(ctlclrtrap(&r2, ep, TRAP_TYPE_CONFIG), 1);
    EXPECT_EQ(num_ctl_traps, 0);
    report_event(PEVNT_REACH, p, nullptr);
    report_event(EVNT_SYNC, nullptr, nullptr);
    EXPECT_TRUE(sent_packets().empty());
    // Both events are still logged: logging does not depend on there being a receiver.
    EXPECT_EQ(log.lines().size(), 2u);
}

// ---- a request answered while an event is reported

// The kernel query of "koffset" stands for the work a request does
// between its items: this one reports a peer event on the way.
peer *event_peer;
// Runs in the middle of building a reply, so the event message is built while the reply is
// unfinished. With event_peer null it reports nothing, which gives the quiet run to compare with.
int kernel_with_event(struct timex *tx) {
    std::memset(tx, 0, sizeof(*tx));
    tx->constant = 4;
    if (event_peer != nullptr) report_event(PEVNT_REACH, event_peer, nullptr);
    return 0;
}

TEST_F(mode6_event, ARequestsReplyIsTheSameWithAnEventOnTheWay) {
    // A copy of the table in use with one entry replaced, so that the other clock calls behave as
    // before. The table is a local variable and must be uninstalled before the test returns.
    clock_seam table = *clock_seam_current();
    table.ntp_adjtime = kernel_with_event;
    const clock_seam *before = clock_seam_install(&table);
    // an extension variable fills a second fragment: the event falls
    // inside the first, between its items
    const std::string big = "big=\"" + std::string(440, 'b') + "\"";
    // The length passed includes the terminating zero, hence the + 1.
    set_sys_var(big.c_str(), big.size() + 1, 0);
    const auto req = with_mac(request(CTL_OP_READVAR, 77, 0, "leap, koffset, ktimeconst, big"), 1);
    std::vector<std::vector<sent_pkt>> runs;
    for (peer *who : {static_cast<peer *>(nullptr), p}) {
        event_peer = who;
        // The hook is called only when the kernel is queried again; without a new second the run
        // with p could be answered from the earlier result and report no event.
        current_time++;  // a new kernel query
        sent_packets().clear();
        // Both runs deliver the same bytes with the same arrival time, so that any difference
        // between the replies must come from the event.
        deliver(src, ep, lfp(0xeaf00000u), req.data(), static_cast<int>(req.size()));
        std::vector<sent_pkt> replies;
        // Only datagrams to the requester are kept, since in the second run the trap messages are
        // recorded among them.
        for (const auto &s : sent_packets())
            if (SOCK_EQ(&s.dest, &src)) replies.push_back(s);
        runs.push_back(replies);
        if (who != nullptr) {
            auto m1 = messages(sent_to(r1)), m2 = messages(sent_to(r2));
            ASSERT_EQ(m1.size(), 1u);
            ASSERT_EQ(m2.size(), 1u);
            EXPECT_EQ(names_of(items(check_async(m1[0], p->associd, ctlpeerstatus(p), 2))).front(),
                      "config");
            check_async(m2[0], p->associd, ctlpeerstatus(p), 4);
        }
    }
    event_peer = nullptr;
    clock_seam_install(before);
    ASSERT_EQ(runs[0].size(), runs[1].size());
    ASSERT_GE(runs[0].size(), 2u);
    for (size_t i = 0; i < runs[0].size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(SOCK_EQ(&runs[0][i].dest, &runs[1][i].dest));
        EXPECT_EQ(runs[0][i].src, runs[1][i].src);
        // Comparing whole datagrams covers the header, the padding and the MAC, so a byte of the
        // event message that strayed into the reply would show.
        EXPECT_EQ(to_hex(runs[0][i].data), to_hex(runs[1][i].data));
    }
    const reply first = decode(runs[1][0].data);
    EXPECT_EQ(first.seq, 77u);
    EXPECT_EQ(first.op, CTL_OP_READVAR);
    EXPECT_EQ(first.status, ctlsysstatus());
    EXPECT_TRUE(first.m);
    EXPECT_EQ(names_of(items(first.data)), (std::vector<std::string>{"leap", "koffset", "ktimeconst"}));
    // An authenticated reply is padded to 8, not 4, and then carries a 4-byte key id and a 16-byte
    // digest: a count of 50 gives 64 + 20 = 84.
    EXPECT_EQ(first.raw.size(), ((12 + first.count + 7) & ~7u) + 4 + 16);  // MD5 MAC
}

// ---- the trap slots

class mode6_trap : public Mode6 {
protected:
    // Letters stand for receivers that differ only in address. slots() searches this map, so a
    // receiver that is not in it would show as bare flags.
    std::map<char, sockaddr_u> who;
    void SetUp() override {
        Mode6::SetUp();
        for (char c = 'A'; c <= 'H'; c++)
            who[c] = addr(("127.0.1." + std::to_string(c - 'A' + 1)).c_str(), 18447);
    }
    // The slots in order: "-" for a free one, else the receiver's letter
    // and the flags.
    std::string slots() {
        std::string s;
        for (const trap_slot &t : ctl_traps) {
            if (!s.empty()) s += ' ';
            if (!(t.tr_flags & TRAP_INUSE)) {
                s += '-';
                continue;
            }
            for (auto &w : who)
                if (SOCK_EQ(&w.second, &t.tr_addr)) s += w.first;
            // The flags add up from 1 for in use, 2 for low priority and 4 for configured, so A1
            // is a plain trap, C3 a low-priority one and B5 a configured one.
            s += std::to_string(t.tr_flags);
        }
        return s;
    }
    // The reply to d given the restriction flags mask, through
    // process_control.
    std::vector<reply> ask_as(const std::vector<u_char> &d, int mask) {
        auto rb = std::make_unique<recvbuf>();
        std::memset(rb.get(), 0, sizeof(recvbuf));
        std::memcpy(rb->recv_buffer, d.data(), d.size());
        rb->recv_length = static_cast<int>(d.size());
        rb->recv_srcadr = src;
        rb->dstadr = ep;
        sent_packets().clear();
        // The mask is passed straight in, so a row can choose the restriction flags without any
        // restriction list being set up.
        process_control(rb.get(), mask);
        std::vector<reply> out;
        for (const auto &s : sent_packets()) out.push_back(decode(s.data));
        return out;
    }
};

TEST_F(mode6_trap, SlotRules) {
    struct step {
        u_long now;
        char op;  // 's' ctlsettrap, 'c' ctlclrtrap
        char who;
        int type;
        int result;
        const char *slots;
    } steps[] = {
        {1000, 's', 'A', 1, 1, "- - A1"},  // the last free slot is taken
        {1100, 's', 'A', 1, 1, "- - A1"},  // a refresh
        {1100, 's', 'B', 0, 1, "- B5 A1"},  // a free slot before one in use
        {1100, 's', 'B', 1, 1, "- B5 A1"},  // a configured trap keeps its flags
        {1100, 's', 'B', 2, 1, "- B5 A1"},
        {1100, 'c', 'B', 1, 0, "- B5 A1"},  // and is not cleared but by type 0
        {1100, 'c', 'B', 2, 0, "- B5 A1"},
        {2000, 's', 'C', 2, 1, "C3 B5 A1"},
        // A was refreshed at 1100: kept at 4650, though set 3650 s ago;
        // type 2 replaces no slot in use
        {4650, 's', 'E', 2, 0, "C3 B5 A1"},
        {4699, 's', 'D', 1, 1, "D1 B5 A1"},  // type 1 takes the low-priority slot
        {4700, 's', 'C', 2, 1, "D1 B5 C3"},  // A not refreshed for 3600 s: released
        {4800, 's', 'F', 0, 1, "D1 B5 F5"},  // type 0 prefers a low-priority slot
        {4800, 's', 'G', 0, 1, "G5 B5 F5"},
        {4800, 's', 'H', 0, 0, "G5 B5 F5"},  // three configured slots
        {4800, 's', 'H', 1, 0, "G5 B5 F5"},
        {4800, 'c', 'G', 0, 1, "- B5 F5"},
        {4800, 'c', 'G', 0, 0, "- B5 F5"},
        {4800, 'c', 'H', 1, 0, "- B5 F5"},
    };
    // Each row starts from the slots the one before left, so rows cannot be moved or removed
    // alone. A's last refresh is at 1100: at 4699 it is 3599 seconds old and kept, at 4700 it is
    // 3600 and its slot is free for C.
    for (const step &s : steps) {
        SCOPED_TRACE(std::string(1, s.op) + s.who + std::to_string(s.type) + " at " +
                     std::to_string(s.now));
        current_time = s.now;
        sockaddr_u a = who[s.who];
        const int got = s.op == 's' ? ctlsettrap(&a, ep, s.type, 3) : ctlclrtrap(&a, ep, s.type);
        EXPECT_EQ(got, s.result);
        EXPECT_EQ(slots(), s.slots);
        int used = 0;
        // TRAP_INUSE is the lowest bit, so the masked flags add up to the number of slots in use,
        // which the separate counter must match after every step, refusals included.
        for (const trap_slot &t : ctl_traps) used += t.tr_flags & TRAP_INUSE;
        EXPECT_EQ(num_ctl_traps, used);
        if (s.now == 1000) ctl_traps[2].tr_sequence = 7;  // as if 6 messages had gone
        // A refresh keeps the sequence and the original time, moves only the set time and counts
        // one reset, so the receiver sees no break in the numbering.
        if (s.now == 1100 && s.who == 'A') {  // the refresh
            const trap_slot &t = ctl_traps[2];
            EXPECT_EQ(t.tr_sequence, 7);
            EXPECT_EQ(t.tr_resets, 1u);
            EXPECT_EQ(t.tr_settime, 1100u);
            EXPECT_EQ(t.tr_origtime, 1000u);
        }
        // Taking over a slot in use must leave nothing of its former owner: the sequence, the
        // reset count and the original time all start afresh.
        if (s.who == 'G' && s.op == 's') {  // D's slot taken: a new registration
            const trap_slot &t = ctl_traps[0];
            EXPECT_EQ(t.tr_sequence, 1);
            EXPECT_EQ(t.tr_resets, 0u);
            EXPECT_EQ(t.tr_origtime, 4800u);
            EXPECT_EQ(t.tr_version, 3);
        }
    }
}

TEST_F(mode6_trap, AddressPortScopeAndInterface) {
    // Used only by the last row, where address, scope and port all match and the interface alone
    // makes the difference.
    local_interface *other = make_iface("192.0.2.11");
    sockaddr_u a = addr("fe80::1", 18447);
    SET_SCOPE(&a, 2);
    ASSERT_EQ(ctlsettrap(&a, ep, TRAP_TYPE_PRIO, 4), 1);
    struct row {
        const char *what;
        const char *address;
        u_int32 scope;
        u_short port;
        local_interface *iface;
        bool found;
    } rows[] = {
        {"the same", "fe80::1", 2, 18447, ep, true},
        {"another scope", "fe80::1", 3, 18447, ep, false},
        {"no scope", "fe80::1", 0, 18447, ep, false},
        {"another port", "fe80::1", 2, 18448, ep, false},
        {"another address", "fe80::2", 2, 18447, ep, false},
        {"another interface", "fe80::1", 2, 18447, other, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        sockaddr_u b = addr(r.address, r.port);
        SET_SCOPE(&b, r.scope);
        EXPECT_EQ(ctlfindtrap(&b, r.iface) != nullptr, r.found);
    }
    // the same address of the other scope is a second receiver
    sockaddr_u b = a;
    SET_SCOPE(&b, 3);
    ASSERT_EQ(ctlsettrap(&b, ep, TRAP_TYPE_PRIO, 4), 1);
    EXPECT_EQ(num_ctl_traps, 2);
}

TEST_F(mode6_trap, SetAndUnsetOverModeSix) {
    const auto set6 = [](int vn) { return request(CTL_OP_SETTRAP, 5, 0, "", vn); };
    // The same datagram is used in several rows; its result depends on the MAC added, the mask and
    // what the slots hold by then.
    const auto unset = request(CTL_OP_UNSETTRAP, 6, 0, "");
    struct row {
        const char *what;
        std::vector<u_char> d;
        int mask;
        int err;  // -1: the empty reply
        const char *slots;
    } rows[] = {
        {"opcode 6 without a MAC", set6(3), 0, CERR_PERMISSION, "- - -"},
        {"opcode 6 under a trusted key other than the control key", with_mac(set6(3), 2), 0,
         CERR_PERMISSION, "- - -"},
        {"opcode 6 from a notrap source", with_mac(set6(3), 1), RES_NOTRAP, CERR_PERMISSION,
         "- - -"},
        {"opcode 6 under the control key", with_mac(set6(3), 1), 0, -1, "- - S1"},
        {"opcode 31 from a notrap source", with_mac(unset, 1), RES_NOTRAP, CERR_PERMISSION,
         "- - S1"},
        {"opcode 31 without a MAC", unset, 0, CERR_PERMISSION, "- - S1"},
        {"opcode 31 under the control key", with_mac(unset, 1), 0, -1, "- - -"},
        {"opcode 31 again", with_mac(unset, 1), 0, CERR_BADASSOC, "- - -"},
        {"opcode 6 from a lowpriotrap source", with_mac(set6(4), 1), RES_LPTRAP, -1, "- - S3"},
        {"opcode 31 from a lowpriotrap source", with_mac(unset, 1), RES_LPTRAP, -1, "- - -"},
    };
    // Lets slots() print the requester as S.
    who['S'] = src;
    // The rows build on each other: the trap set under the control key is the one that later rows
    // fail to clear and then clear, and a second clearing finds nothing and gets CERR_BADASSOC.
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        auto rs = ask_as(r.d, r.mask);
        ASSERT_EQ(rs.size(), 1u);
        EXPECT_EQ(rs[0].err(), r.err);
        if (r.err < 0) {
            EXPECT_EQ(rs[0].count, 0u);
        }
        EXPECT_EQ(slots(), r.slots);
    }
    // the slot holds the request's source, interface and version
    ask_as(with_mac(set6(3), 1), 0);
    trap_slot *t = ctlfindtrap(&src, ep);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->tr_version, 3);
    // a configured trap of the same receiver is not removed over mode 6
    ASSERT_EQ(ctlsettrap(&src, ep, TRAP_TYPE_CONFIG, 4), 1);
    EXPECT_EQ(ask_as(with_mac(unset, 1), 0)[0].err(), CERR_BADASSOC);
    EXPECT_EQ(slots(), "- - S5");
    // with authentication off, both opcodes are refused
    const int auth_before = sys_authenticate;
    // The MACs below are made with the control key, which was accepted above, so the refusal can
    // come only from this switch.
    sys_authenticate = 0;
    EXPECT_EQ(ask_as(with_mac(set6(3), 1), 0)[0].err(), CERR_PERMISSION);
    EXPECT_EQ(ask_as(with_mac(unset, 1), 0)[0].err(), CERR_PERMISSION);
    sys_authenticate = auth_before;
    // all three slots configured: a mode 6 registration is refused
    for (const char *text : {"127.0.2.1", "127.0.2.2"}) {
        sockaddr_u c = addr(text, 18447);
        ASSERT_EQ(ctlsettrap(&c, ep, TRAP_TYPE_CONFIG, 4), 1);
    }
    // The request has to come from a new receiver. From the old source it would match the
    // configured S5 slot and count as a refresh instead of needing a free one.
    src = addr("198.51.100.2");
    EXPECT_EQ(ask_as(with_mac(set6(3), 1), 0)[0].err(), CERR_PERMISSION);
    EXPECT_EQ(num_ctl_traps, 3);
}

TEST_F(mode6_trap, StartUpAndResetFreeTheSlots) {
    sockaddr_u a = who['A'];
    // A configured trap is the hardest case, as mode 6 requests cannot remove it; init_control
    // must free it all the same.
    ASSERT_EQ(ctlsettrap(&a, ep, TRAP_TYPE_CONFIG, 4), 1);
    init_control();
    EXPECT_EQ(num_ctl_traps, 0);
    EXPECT_EQ(slots(), "- - -");
}

// ---- a local interface that goes away

class mode6_trap_iface : public Engine {
protected:
    testsupport::FakeIfaddrs list;
    static void SetUpTestSuite() {
        std::string why;
        // The namespace comes first because the setting below belongs to the network namespace,
        // and in a private one it does not touch the host.
        ASSERT_TRUE(testsupport::enter_private_netns(&why)) << why;
        ASSERT_TRUE(testsupport::write_sysctl("net/ipv4/ip_nonlocal_bind", "1"));
        // The default action of SIGIO ends the process, and sockets set up for signal-driven input
        // may raise it.
        std::signal(SIGIO, SIG_IGN);
    }
    void SetUp() override {
        Engine::SetUp();
        ipv4_works = ipv6_works = 1;
    }
    void TearDown() override {
        // Each pass takes the head off the list, so the loop ends when the list is empty. The head
        // is unlinked before it is deleted, and ep_list is read afresh each time.
        while (ep_list != nullptr) {
            local_interface *e = ep_list;
            remove_interface(e);  // closes its socket
            delete_interface(e);
        }
        Engine::TearDown();
    }
};

TEST_F(mode6_trap_iface, ItsTrapsLeaveFromTheWildcard) {
    // a receiver on loopback of the test's namespace
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_u r = addr("127.0.0.1", 18447);
    ASSERT_EQ(bind(fd, &r.sa, sizeof(r.sa4)), 0);
    list.add("eth0", IFF_UP | IFF_BROADCAST, "192.0.2.1/24", "192.0.2.255");
    // The wildcard sockets have to exist before the interface goes away, since the trap is moved
    // to one of them.
    create_wildcards(123);
    update_interfaces(123, nullptr, nullptr);
    ASSERT_NE(any_interface, nullptr);
    sockaddr_u a = addr("192.0.2.1");
    local_interface *gone = find_addr_in_list(&a);
    ASSERT_NE(gone, nullptr);
    ASSERT_EQ(ctlsettrap(&r, gone, TRAP_TYPE_PRIO, 4), 1);

    // With the list empty, the next update finds no eth0 and deletes its interface. The pointer
    // gone must not be used from here on.
    list.clear();
    update_interfaces(123, nullptr, nullptr);  // 192.0.2.1 is deleted
    // The first registration takes the last of the three slots, hence index 2. Its local interface
    // must now be the wildcard and not the deleted one.
    ASSERT_EQ(ctl_traps[2].tr_localaddr, any_interface);
    set_xmit_sendpkt(nullptr);  // the socket layer itself
    report_event(EVNT_SYNC, nullptr, nullptr);
    set_xmit_sendpkt(record_sendpkt);
    u_char buf[1024];
    timeval tv = {2, 0};
    // Makes a message that never arrives fail the test after 2 seconds instead of blocking it for
    // good. Setting it after the event is fine, as a datagram already received waits in the
    // socket's queue.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    const ssize_t n = recv(fd, buf, sizeof(buf), 0);
    close(fd);
    ASSERT_GT(n, 12);
    // The second byte holds the R, E and M bits and the opcode. M is masked out because the first
    // fragment of a longer message has it set; E is not, so an error bit would fail here.
    EXPECT_EQ(buf[1] & ~CTL_MORE, CTL_RESPONSE | CTL_OP_ASYNCMSG);
}

}  // namespace
