// What the tests of the serial timecode drivers share: the clock's line as
// a pseudo-terminal under the driver's device name (the master plays the
// receiver and reads what the driver wrote), receive buffers handed to the
// driver's receive routine with a chosen arrival time, the same data
// through the real input path (input handler, then the main loop's run of
// the full buffers), and one table of garbage every driver must survive.
#pragma once

#include <poll.h>
#include <signal.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "events.h"
#include "fixed_clock.h"
#include "names.h"
#include "recvbuf.h"
#include "refclock_harness.h"

namespace serialtest {

using namespace refclocktest;

// The engine's clock stands at 2026-12-21 12:00:00 UTC (day 355); at(s) is
// s seconds after it.
inline u_int64 noon() { return testsupport::ntp_of(2026, 12, 21, 12); }
inline l_fp at(double s) {
    l_fp t = dtolfp(s);
    t.l_ui += static_cast<u_int32>(noon());
    return t;
}

// The NTP time stamp of a UTC time.
inline l_fp utc(int y, int mo, int d, int h, int mi = 0, int s = 0, double frac = 0) {
    l_fp t = dtolfp(frac);
    t.l_ui += static_cast<u_int32>(testsupport::ntp_of(y, static_cast<unsigned>(mo),
                                                       static_cast<unsigned>(d), static_cast<unsigned>(h),
                                                       static_cast<unsigned>(mi), static_cast<unsigned>(s)));
    return t;
}

// Seconds from noon to t.
inline double after_noon(l_fp t) {
    l_fp base = at(0);
    L_SUB(&t, &base);
    return lfptod(t);
}

// The Unix seconds of a wall-clock time in a zone, by Python's zoneinfo
// (the oracle of the drivers that read local time).
inline long long unix_by_python(const char *zone, int y, int mo, int d, int h, int mi, int s) {
    std::ostringstream cmd;
    cmd << "/usr/bin/python3 -c 'from datetime import datetime; from zoneinfo import ZoneInfo; "
           "print(int(datetime("
        << y << "," << mo << "," << d << "," << h << "," << mi << "," << s
        << ", tzinfo=ZoneInfo(\"" << zone << "\")).timestamp()))'";
    return std::stoll(testsupport::shell(cmd.str()));
}
// Its NTP time stamp, s seconds on.
inline l_fp ntp_stamp(long long unix_seconds, double s = 0) {
    l_fp t = dtolfp(s);
    t.l_ui += static_cast<u_int32>(unix_seconds + JAN_1970);
    return t;
}

// Samples waiting in the clock's ring, and the newest of them.
inline int stored(peer *p) {
    refclock_state *pp = state_of(p);
    return (pp->ring_put - pp->ring_get + MAXSTAGE) % MAXSTAGE;
}
inline double last_sample(peer *p) { return state_of(p)->samples[state_of(p)->ring_put]; }

// One of the garbage lines, and the clock status it must leave (-1: none
// reported, the line is ignored).
struct garbage_case {
    const char *what;
    std::string data;
    int status;
};

// The garbage every driver meets: an empty line, one character, 200
// characters, a NUL inside, binary octets, and the line of the right
// length with letters where the digits belong (given by the test), each
// with the status the driver's test expects, in this order. A line driver
// gets each with its line end (a raw one without).
inline std::vector<garbage_case> garbage(const std::string &letters, const int status[6],
                                         bool raw = false) {
    const std::string end = raw ? "" : "\n";
    // high and control octets, a DLE among them; 24 in all
    const unsigned char octets[12] = {0x00, 0xff, 0x10, 0x81, 0xfe, 0x0d,
                                      0x99, 0x94, 0x1b, 0xc0, 0x7f, 0x02};
    std::string binary(reinterpret_cast<const char *>(octets), sizeof(octets));
    binary += binary;
    return {
        {"an empty line", end, status[0]},
        {"one character", "7" + end, status[1]},
        {"200 characters", std::string(100, 'A') + std::string(100, '9') + end, status[2]},
        {"a NUL inside", std::string("1\0" "2:34", 6) + end, status[3]},
        {"binary octets", binary + end, status[4]},
        {"letters where digits belong", letters + end, status[5]},
    };
}

class SerialClock : public Refclock {
protected:
    std::unique_ptr<Pty> line;
    void (*previous_sigio)(int) = SIG_DFL;

    void SetUp() override {
        Refclock::SetUp();
        // the lines are armed for SIGIO; the tests call the input handler
        previous_sigio = signal(SIGIO, SIG_IGN);
    }
    void TearDown() override {
        Refclock::TearDown();
        line.reset();
        signal(SIGIO, previous_sigio);
    }

    // The clock's line: a pty whose slave is found under path.
    void device(const char *path) {
        line = std::make_unique<Pty>(path);
        ASSERT_TRUE(line->ok());
    }
    // What the driver wrote to the line since the last call.
    std::string sent() {
        std::string out;
        char buf[512];
        struct pollfd pfd = {line->master, POLLIN, 0};
        while (::poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLIN)) {
            ssize_t n = ::read(line->master, buf, sizeof(buf));
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    // Data as one read of the clock's line, arrived at t, for its driver.
    static void feed(peer *p, const std::string &data, l_fp t) {
        auto rb = buffer(data, t, p, state_of(p)->io.fd);
        state_of(p)->io.clock_recv(rb.get());
    }
    // Clock events of this status reported so far.
    static int reports(int status) {
        int n = 0;
        for (const auto &e : recorded().events)
            n += e.code == PEVNT_CLOCK && e.text == ceventstr(status);
        return n;
    }
    // A line with its on-time mark: the CR (an empty line) at mark, the line
    // (ended by the next CR) at line_at and its LF.
    static void marked(peer *p, const std::string &text, l_fp mark, l_fp line_at) {
        feed(p, "\n", mark);
        feed(p, text + "\n", line_at);
        feed(p, "\n", line_at);
    }
    // The receiver gone: writes to the line fail from now on.
    void hang_up() {
        ::close(line->master);
        line->master = -1;
    }
    static void poll(peer *p) { state_of(p)->driver->poll(p->clock_unit, p); }
    static void timer(peer *p) { state_of(p)->driver->timer(p->clock_unit, p); }
    // Fudge flags through the framework, as a fudge line gives them.
    static void fudge(peer *p, u_char flags) {
        clock_control_record in{};
        in.have_flags = CLK_HAVEFLAG1 | CLK_HAVEFLAG2 | CLK_HAVEFLAG3 | CLK_HAVEFLAG4;
        in.fudge_flags = flags;
        refclock_control(&p->srcadr, &in, nullptr);
    }

    // Text written on the master, read by the input handler at t, and each
    // full buffer's receiver run as the main loop runs it: the buffers
    // that reached the driver.
    int through_input_path(peer *p, const std::string &text, l_fp t) {
        if (!line->put(text)) return -1;
        struct pollfd pfd = {state_of(p)->io.fd, POLLIN, 0};
        if (::poll(&pfd, 1, 2000) != 1) return -1;
        input_handler(&t);
        int n = 0;
        while (recvbuf *rb = get_full_recv_buffer()) {
            EXPECT_EQ(rb->recv_peer, p);
            (*rb->receiver)(rb);
            freerecvbuf(rb);
            n++;
        }
        return n;
    }

    // Each garbage case after prepare(): no sample, the last timecode text
    // bounded and terminated, and the status the case names.
    void expect_survives(peer *p, const std::vector<garbage_case> &cases,
                         const std::function<void()> &prepare, l_fp t) {
        refclock_state *pp = state_of(p);
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            if (prepare) prepare();
            pp->current_status = clk_unspec;
            pp->event_count = 0;
            const int ring = pp->ring_put;
            const size_t filtered = recorded().samples.size();
            feed(p, c.data, t);
            EXPECT_EQ(pp->ring_put, ring);
            EXPECT_EQ(recorded().samples.size(), filtered);
            EXPECT_LT(strnlen(pp->a_lastcode, sizeof(pp->a_lastcode)), sizeof(pp->a_lastcode));
            EXPECT_TRUE(pp->lencode >= 0 && pp->lencode < REFCLOCK_CODELEN) << pp->lencode;
            if (c.status < 0) {
                EXPECT_EQ(pp->event_count, 0) << "status " << int(pp->current_status);
            } else {
                EXPECT_EQ(pp->current_status, c.status);
                EXPECT_GT(pp->event_count, 0);
            }
        }
    }
};

}  // namespace serialtest
