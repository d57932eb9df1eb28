// The modem time services (type 18): the test plays the modem and the
// service on the master end of a pseudo-terminal under /dev/acts0, with
// the modem-line double; the driver's timers run on current_time. Calls by
// mode and by hand, the set-up and dialling from the configuration, NIST,
// USNO, Spectracom and PTB timecodes, the numbers tried in turn, the lock
// file, and the modem's other answers.
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <fstream>

#include "config_apply.h"
#include "control.h"
#include "machine_harness.h"
#include "proto.h"
#include "refclock/acts.h"

namespace {

using namespace refclocktest;

const std::string SETUP = "ATB1&C0&D2E0L1M1Q0V1Y1";
const char *const LOCK = "/var/spool/lock/LCK..cua0";

// A NIST timecode of 50 characters for 2026-12-21 12:00:ss.
std::string nist(int second, char on_time = '*', int leap = 0) {
    char line[64];
    std::snprintf(line, sizeof(line), "61395 26-12-21 12:00:%02d 00 %d +.1 045.0 UTC(NIST) %c",
                  second, leap, on_time);
    return line;
}

class RefclockActs : public MachineClock {
protected:
    const char *device() const override { return "/dev/acts0"; }

    void SetUp() override {
        MachineClock::SetUp();
        std::filesystem::create_directories("/var/spool/lock");
        ::unlink(LOCK);
        event_log_clear();
    }
    void TearDown() override {
        MachineClock::TearDown();
        config_apply_sys_reset();
        control_reset();
        acts_reset();
        ::unlink(LOCK);
    }
    static void phones(std::initializer_list<const char *> numbers) {
        config_apply_sys_reset();
        int i = 0;
        for (const char *n : numbers) sys_phone[i++] = estrdup(n);
    }
    acts_unit *unit(peer *p) { return static_cast<acts_unit *>(state_of(p)->unit_record); }
    peer *start(u_int32 mode = 1) {
        peer *p = clock("127.127.18.0", MODE_CLIENT, 4, 4, mode);
        event_log_clear();
        recorded().clear();
        return p;
    }
    // The driver's timer once a second, n times.
    void seconds(peer *p, int n) {
        for (int k = 0; k < n; k++) {
            current_time++;
            refclock_timer(p);
        }
    }
    // A line from the modem or the service, as its read arrives at t.
    void line(peer *p, const std::string &text, l_fp t) { feed(p, text + "\r\n", t); }
    void line(peer *p, const std::string &text) { line(p, text, now()); }
    bool line_open(peer *p) { return state_of(p)->io.fd != -1; }
};

TEST_F(RefclockActs, StartsWithoutALine) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    EXPECT_EQ(pp->io.fd, -1);
    EXPECT_EQ(p->precision, -10);
    EXPECT_EQ(p->clock_source, 9);
    EXPECT_STREQ(pp->description, "Automated Computer Time Service");
    EXPECT_EQ(std::memcmp(&p->refid, "NONE", 4), 0);
    sys_peer = p;
    EXPECT_EQ((ctlsysstatus() >> 8) & 0x3f, 9);  // sync_telephone
    sys_peer = nullptr;
    EXPECT_EQ(modem_setup, def_modem_setup);
}

TEST_F(RefclockActs, TheModemsetupVariableAtTheFirstStartOnly) {
    const std::string var = "modemsetup=ATZ&D2";
    set_sys_var(var.c_str(), var.size() + 1, 0);
    phones({"5550100"});
    peer *p = start();
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(modem_setup, "ATZ&D2");
    poll(p);
    EXPECT_EQ(drain(pty->master, 50), "ATZ&D2\r");
    EXPECT_EQ(clock_event_texts(), (std::vector<std::string>{"SETUP ATZ&D2"}));
    unpeer(p);
    const std::string other = "modemsetup=ATX";
    set_sys_var(other.c_str(), other.size() + 1, 0);
    p = start();
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(modem_setup, "ATZ&D2");
}

TEST_F(RefclockActs, PollsByModeAndCallsByHand) {
    phones({"5550100"});
    peer *other = clock("192.0.2.1", MODE_CLIENT, 6, 10);
    ASSERT_NE(other, nullptr);

    // mode 0 is a backup: nothing while another association synchronises
    peer *p = start(0);
    ASSERT_NE(p, nullptr);
    sys_peer = other;
    poll(p);
    EXPECT_FALSE(line_open(p));
    EXPECT_EQ(state_of(p)->polls, 0u);
    sys_peer = p;
    poll(p);
    EXPECT_TRUE(line_open(p));
    EXPECT_EQ(unit(p)->state, S_OK);
    EXPECT_EQ(drain(pty->master, 50), SETUP + "\r");
    sys_peer = nullptr;
    unpeer(p);

    // mode 2: calls by hand only, one for each setting of flag 1
    p = start(2);
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    for (int k = 0; k < 3; k++) poll(p);
    seconds(p, 5);
    EXPECT_FALSE(line_open(p));
    pp->fudge_flags = CLK_FLAG1;
    seconds(p, 1);
    EXPECT_TRUE(line_open(p));
    EXPECT_EQ(pp->fudge_flags & CLK_FLAG1, 0);
    EXPECT_EQ(drain(pty->master, 50), SETUP + "\r");
    seconds(p, 3);  // no "OK": no modem
    EXPECT_FALSE(line_open(p));
    EXPECT_EQ(clock_event_texts(),
              (std::vector<std::string>{"SETUP " + SETUP, "no modem", "close"}));
    // exactly one call: nothing dialled, nothing tried again
    seconds(p, 200);
    for (int k = 0; k < 3; k++) poll(p);
    EXPECT_FALSE(line_open(p));
    EXPECT_EQ(clock_event_texts().size(), 3u);
}

TEST_F(RefclockActs, ANistCall) {
    phones({"5550100"});
    peer *p = start();
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    poll(p);
    EXPECT_EQ(drain(pty->master, 50), SETUP + "\r");
    const int fd = pp->io.fd;
    line(p, SETUP);  // the modem echoes the set-up: ignored
    EXPECT_EQ(unit(p)->state, S_OK);
    line(p, "OK");
    EXPECT_EQ(unit(p)->state, S_DTR);
    EXPECT_NE(lines.lines(fd) & TIOCM_DTR, 0);
    EXPECT_EQ(drain(pty->master, 50), "5550100\r");
    EXPECT_EQ(events_with(PEVNT_CLOCK, "DIAL #0 5550100"), 1);
    line(p, "CONNECT 9600");
    EXPECT_EQ(unit(p)->state, S_CONNECT);
    EXPECT_EQ(unit(p)->timer, 60);

    // 20 timecodes; the third on time marked "#"; each read a quarter
    // second after its second
    l_fp t = now();
    for (int k = 1; k <= 21; k++) {
        l_fp at = t;
        at.l_ui += static_cast<u_int32>(k);
        at.l_uf = 0x40000000u;
        line(p, nist(k, k == 3 ? '#' : '*'), at);
        if (k == 3 || k == 9) {
            EXPECT_EQ(pp->ring_put, 1);  // "#": a sample at once, none from the others
        }
        if (k == 10) {
            EXPECT_EQ(pp->ring_put, 2);  // from the tenth on, each
        }
    }
    EXPECT_EQ(drain(pty->master, 50), std::string("**#") + std::string(18, '*'));
    // the line after the twentieth hung up, handing 12 samples on at once
    EXPECT_FALSE(line_open(p));
    EXPECT_EQ(pp->ring_put, 12);
    ASSERT_EQ(recorded().samples.size(), 1u);
    EXPECT_NEAR(recorded().samples[0].offset, -0.25, 1e-6);
    EXPECT_EQ(std::memcmp(&p->refid, "NIST", 4), 0);
    EXPECT_EQ(lines.lines(fd) & TIOCM_DTR, 0);
    EXPECT_EQ(events_with(PEVNT_CLOCK, "close"), 1);
    EXPECT_EQ(events_with(PEVNT_CLOCK, "no timecodes"), 0);
    EXPECT_EQ(clockstats_lines().back(), "127.127.18.0 " + nist(20));
    EXPECT_EQ(unit(p)->timer, 0);  // a good call: no redial
    EXPECT_EQ(unit(p)->state, S_IDLE);
}

TEST_F(RefclockActs, NumbersWithoutAnswerAreTriedInTurn) {
    phones({"5550101", "5550102", "5550103"});
    peer *p = start();
    ASSERT_NE(p, nullptr);
    poll(p);
    for (int k = 0; k < 3; k++) {
        SCOPED_TRACE(k);
        if (k > 0) {
            seconds(p, 29);
            EXPECT_FALSE(line_open(p));
            seconds(p, 1);  // 30 s after the hang-up
        }
        ASSERT_TRUE(line_open(p));
        line(p, "OK");
        EXPECT_EQ(drain(pty->master, 50), SETUP + "\r555010" + std::to_string(k + 1) + "\r");
        seconds(p, 59);
        EXPECT_TRUE(line_open(p));
        seconds(p, 1);
        EXPECT_FALSE(line_open(p));
    }
    const std::vector<std::string> call = {"SETUP " + SETUP, "", "no answer", "close"};
    std::vector<std::string> want;
    for (int k = 0; k < 3; k++) {
        want.insert(want.end(), call.begin(), call.end());
        want[want.size() - 3] = "DIAL #" + std::to_string(k) + " 555010" + std::to_string(k + 1);
    }
    EXPECT_EQ(clock_event_texts(), want);
    // the list is through: the driver waits for the next poll, which
    // starts from the first number again
    seconds(p, 300);
    EXPECT_FALSE(line_open(p));
    poll(p);
    line(p, "OK");
    EXPECT_EQ(clock_event_texts().back(), "DIAL #0 5550101");
}

TEST_F(RefclockActs, TheLockFileOfACall) {
    phones({"5550100"});
    peer *p = start();
    ASSERT_NE(p, nullptr);
    state_of(p)->fudge_flags = CLK_FLAG2;
    const mode_t mask = ::umask(077);  // the file is 0644 whatever the mask
    poll(p);
    ASSERT_TRUE(line_open(p));
    struct stat st;
    ASSERT_EQ(::stat(LOCK, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(testsupport::slurp(LOCK), std::to_string(getpid()) + "\n");
    line(p, "ERROR");  // the modem refuses the set-up: the call ends
    EXPECT_FALSE(line_open(p));
    EXPECT_EQ(clock_event_texts(),
              (std::vector<std::string>{"SETUP " + SETUP, "ERROR", "close"}));
    EXPECT_NE(::access(LOCK, F_OK), 0);

    // someone else holds the port
    std::ofstream(LOCK) << "4242\n";
    event_log_clear();
    drain(pty->master, 20);
    poll(p);
    EXPECT_FALSE(line_open(p));
    EXPECT_EQ(clock_event_texts(), (std::vector<std::string>{"acts: port busy"}));
    EXPECT_EQ(drain(pty->master, 50), "");
    EXPECT_EQ(testsupport::slurp(LOCK), "4242\n");  // left alone

    // no lock directory: logged, no call
    ::unlink(LOCK);
    std::filesystem::remove_all("/var/spool/lock");
    poll(p);
    EXPECT_FALSE(line_open(p));
    EXPECT_TRUE(
        log.contains("acts: lock file /var/spool/lock/LCK..cua0: No such file or directory"))
        << log.dump();
    ::umask(mask);
}

TEST_F(RefclockActs, TheModemsOtherAnswers) {
    phones({"5550100"});
    peer *p = start();
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    // an unexpected answer while dialling ends the call
    poll(p);
    line(p, "OK");
    line(p, "BUSY");
    EXPECT_FALSE(line_open(p));
    EXPECT_EQ(events_with(PEVNT_CLOCK, "BUSY"), 1);

    // "NO CARRIER" once connected is reported; the call goes on
    seconds(p, 30);
    EXPECT_FALSE(line_open(p));  // the list is through
    poll(p);
    ASSERT_TRUE(line_open(p));
    drain(pty->master, 20);
    line(p, "OK");
    line(p, "CONNECT");
    line(p, "NO CARRIER");
    EXPECT_EQ(events_with(PEVNT_CLOCK, "NO CARRIER"), 1);
    EXPECT_TRUE(line_open(p));
    // a timecode of a known length that does not scan
    std::string bad = nist(5);
    bad[2] = 'x';
    line(p, bad);
    EXPECT_EQ(pp->current_status, clk_bad_format);
    // the connected minute runs out with no timecode
    seconds(p, 60);
    EXPECT_FALSE(line_open(p));
    EXPECT_EQ(events_with(PEVNT_CLOCK, "no timecodes"), 1);
    EXPECT_TRUE(recorded().samples.empty());

    // a failed echo is logged, the call goes on
    poll(p);
    ASSERT_TRUE(line_open(p));
    line(p, "OK");
    line(p, "CONNECT");
    ::close(pty->master);
    pty->master = -1;
    line(p, nist(1));
    EXPECT_TRUE(log.contains("acts: write echo fails Input/output error")) << log.dump();
    EXPECT_TRUE(line_open(p));
    EXPECT_EQ(unit(p)->msgcnt, 1);
}

TEST_F(RefclockActs, UsnoSpectracomAndPtbCallsYieldSamples) {
    // a direct line: "T" at once, the connected minute
    std::string ptb = "2026-12-21 13:00:01 MEZ  xxxxxxxxxxxx"
                      "2026122112006139500+07000yyyyyyyyyyyyyyy*";
    ASSERT_EQ(ptb.size(), 78u);
    const struct {
        const char *what;
        std::vector<std::string> lines;  // "" is an on-time line feed
        const char *refid;
        int leap;
    } cases[] = {
        {"USNO", {"61395 355 120001 UTC", "*"}, "USNO", LEAP_NOWARNING},
        {"Spectracom format 0", {"", "  355 12:00:01  STZ=00"}, "WWVB", LEAP_NOWARNING},
        {"Spectracom format 2", {"", "  26 355 12:00:01.000 L "}, "WWVB", LEAP_ADDSECOND},
        {"Spectracom unsynchronised", {"", "? 355 12:00:01  STZ=00"}, "WWVB", LEAP_NOTINSYNC},
        {"PTB", {ptb}, "PTB", LEAP_NOWARNING},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        peer *p = start();
        ASSERT_NE(p, nullptr);
        refclock_state *pp = state_of(p);
        poll(p);
        EXPECT_EQ(unit(p)->state, S_CONNECT);
        EXPECT_EQ(drain(pty->master, 50), "T");
        l_fp t = now();
        t.l_ui += 1;
        t.l_uf = 0x40000000u;
        for (const auto &l : c.lines) {
            if (l.empty())
                feed(p, "\n", t);
            else
                line(p, l, t);
        }
        EXPECT_EQ(pp->ring_put, 1) << log.dump();
        EXPECT_EQ(pp->leap, c.leap);
        seconds(p, 60);
        EXPECT_FALSE(line_open(p));
        EXPECT_EQ(events_with(PEVNT_CLOCK, "no timecodes"), 0);
        if (c.leap != LEAP_NOTINSYNC) {
            ASSERT_EQ(recorded().samples.size(), 1u);
            EXPECT_NEAR(recorded().samples[0].offset, -0.25, 1e-6);
        }
        EXPECT_EQ(std::memcmp(&p->refid, c.refid, std::strlen(c.refid)), 0);
        EXPECT_EQ(unit(p)->timer, 0);  // no number: no redial
        drain(pty->master, 20);  // the echoes
        unpeer(p);
    }
}

TEST_F(RefclockActs, GarbageNeverMakesASample) {
    peer *p = start();
    ASSERT_NE(p, nullptr);
    const std::string table[] = {
        "", "\n\n\n", std::string(300, 'x'), std::string(300, 'x') + "\n", binary(1500, 89),
        std::string(100, '\0') + "\n", std::string(50, '*'), std::string(127, '1') + "\n",
    };
    for (int state : {S_OK, S_DTR, S_CONNECT}) {
        for (const auto &g : table) {
            poll(p);  // a direct line
            ASSERT_TRUE(line_open(p));
            unit(p)->state = state;
            unit(p)->msgcnt = 0;
            feed(p, g);
            EXPECT_LT(unit(p)->bufptr, ACTS_BMAX);
            acts_close(p);
            drain(pty->master);
        }
    }
    EXPECT_TRUE(recorded().samples.empty());
}

}  // namespace
