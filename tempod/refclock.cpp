// The reference clock framework (see refclock.h).
#include "refclock.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "alloc.h"
#include "calendar.h"
#include "clockfilter.h"
#include "cmn_assert.h"
#include "events.h"
#include "logging.h"
#include "loopfilter.h"
#include "modem_lines.h"
#include "names.h"
#include "numtoa.h"
#include "packet.h"
#include "peer.h"
#include "proto.h"
#include "recvbuf.h"
#include "refclock/drivers.h"
#include "select.h"
#include "socktoa.h"
#include "systime.h"
#include "timer.h"
#include "transmit.h"

// Carries a clock from its pseudo-address to offset samples in its association. The address picks
// a row of refclock_conf, whose start entry sets up the device. Lines the driver decodes go
// through refclock_process into a ring in the per-clock record, and refclock_receive drains that
// ring through refclock_sample into the clock filter. refclock_newpeer must come first, because
// the polls, the timer and the requests find the record through procptr; refclock_unpeer ends its
// life. Calls to the clock filter, poll update, event report and association lookup go through the
// refclock_calls table, so they can be replaced.
const refclock_driver refclock_none = {nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr};

// By clock type; the rows of drivers not built here are refclock_none.
const refclock_driver *const refclock_conf[] = {
    &refclock_none,   // 0 unspecified
    &refclock_local,  // 1 undisciplined local clock
    &refclock_none,   // 2 TRAK 8810 GPS
    &refclock_pst,    // 3 PSTI/Traconex WWV/WWVH
    &refclock_wwvb,   // 4 Spectracom
    &refclock_true,   // 5 TrueTime
    &refclock_irig,   // 6 IRIG audio
    &refclock_chu,    // 7 CHU audio
    &refclock_none,   // 8 generic
    &refclock_none,   // 9 Magnavox MX4200
    &refclock_as2201, // 10 Austron 2201A
    &refclock_arbiter, // 11 Arbiter 1088A/B
    &refclock_none,   // 12 KSI/Odetics TPRO/S
    &refclock_leitch, // 13 Leitch CSD 5300
    &refclock_none,   // 14 EES M201 MSF
    &refclock_none,   // 15 not used
    &refclock_none,   // 16 Bancomm
    &refclock_datum,  // 17 Datum
    &refclock_acts,   // 18 modem time service
    &refclock_heath,  // 19 Heath
    &refclock_nmea,   // 20 NMEA
    &refclock_none,   // 21 TrueTime GPS-VME
    &refclock_atom,   // 22 PPS
    &refclock_none,   // 23 not used
    &refclock_none,   // 24 not used
    &refclock_none,   // 25 not used
    &refclock_hpgps,  // 26 HP 58503A
    &refclock_arc,    // 27 Arcron
    &refclock_shm,    // 28 shared memory
    &refclock_palisade, // 29 Trimble Palisade
    &refclock_oncore, // 30 Motorola Oncore
    &refclock_jupiter, // 31 Rockwell Jupiter
    &refclock_chronolog, // 32 Chrono-log
    &refclock_dumbclock, // 33 dumb clock
    &refclock_ulink,  // 34 Ultralink
    &refclock_pcf,    // 35 Conrad parallel port
    &refclock_wwv,    // 36 WWV/H audio
    &refclock_fg,     // 37 Forum Graphic
    &refclock_hopfser, // 38 hopf serial
    &refclock_hopfpci, // 39 hopf PCI
    &refclock_jjy,    // 40 JJY
    &refclock_none,   // 41 TrueTime 560 IRIG-B
    &refclock_zyfer,  // 42 Zyfer
    &refclock_none,   // 43 Quor Vex Trimble
    &refclock_neoclock4x, // 44 NeoClock4X
    &refclock_none,   // 45 Spectracom TSYNC PCI
};
// The count is a u_char, so the table can hold at most 255 rows. refclock_newpeer checks the type
// octet against it before indexing.
const u_char num_refclock_conf = sizeof(refclock_conf) / sizeof(refclock_conf[0]);
static_assert(sizeof(refclock_conf) / sizeof(refclock_conf[0]) == 46, "46 clock types");

const refclock_calls_t refclock_calls_default = {clock_filter, poll_update, report_event,
                                                 findexistingpeer};
// The live, writable copy: the framework calls through this one, and refclock_reset restores it
// from the constant table.
refclock_calls_t refclock_calls = refclock_calls_default;

void refclock_reset(void) { refclock_calls = refclock_calls_default; }

namespace {

// One ring slot stays empty so that ring_get == ring_put can only mean an empty ring. With 60
// slots at most 59 samples wait, which is the size refclock_sample gives its work array.
constexpr int MAXSTAGE_SAMPLES = MAXSTAGE - 1;
constexpr int CLOCK_BURST = 5;       // polls of a burst
constexpr u_char STRATUM_REFCLOCK = 0;  // a clock association's own stratum

// The cast holds only for clock associations, whose procptr refclock_newpeer set. The result is
// null after a failed start or refclock_unpeer, so callers test it where that can happen.
refclock_state *state_of(peer *p) { return static_cast<refclock_state *>(p->procptr); }

// The association of a clock address, or none.
peer *clock_peer(sockaddr_u *srcadr) {
    // Rejecting other addresses first keeps the requests below from treating an ordinary
    // association's procptr as a clock record.
    if (!ISREFCLOCKADR(srcadr)) return nullptr;
    return refclock_calls.findexistingpeer(srcadr, nullptr, nullptr, -1, 0);
}

}  // namespace

// ---------------------------------------------------------------------
// Starting and stopping

void init_refclock(void) {
    // Placeholder rows have all entries empty, so the null test skips them as well as drivers that
    // need no initialisation.
    for (u_int t = 0; t < num_refclock_conf; t++)
        if (refclock_conf[t]->init != nullptr) refclock_conf[t]->init();
}

int refclock_newpeer(peer *p) {
    if (!ISREFCLOCKADR(&p->srcadr)) {
        msyslog(LOG_ERR, "refclock_newpeer: clock address %s invalid", socktoa(&p->srcadr));
        return 0;
    }
    u_int clktype = (SRCADR(&p->srcadr) >> 8) & 0xff;
    u_int unit = SRCADR(&p->srcadr) & 0xff;
    // An empty start entry marks a type without a driver, so types 46 to 255 and the placeholder
    // rows fail alike, before anything is allocated.
    if (clktype >= num_refclock_conf || refclock_conf[clktype]->start == nullptr) {
        msyslog(LOG_ERR, "refclock_newpeer: clock type %d invalid\n", static_cast<int>(clktype));
        return 0;
    }
    // Zeroed memory is a valid starting state: both ring indexes are 0 (no samples), no action is
    // pending and the counters are clear.
    refclock_state *pp = static_cast<refclock_state *>(emalloc_zero(sizeof(refclock_state)));
    p->procptr = pp;

    p->clock_type = static_cast<u_char>(clktype);
    p->clock_unit = static_cast<u_char>(unit);
    p->flags |= FLAG_REFCLOCK;
    // The association counts as unsynchronised until refclock_receive copies the driver's leap
    // value over this one.
    p->leap = LEAP_NOTINSYNC;
    p->stratum = STRATUM_REFCLOCK;
    p->ppoll = p->maxpoll;
    p->pmode = p->hmode == MODE_ACTIVE ? MODE_PASSIVE : MODE_SERVER;

    pp->type = static_cast<u_char>(clktype);
    pp->driver = refclock_conf[clktype];
    pp->time_started = current_time;
    // Zero would look like an open descriptor, so -1 marks the device as not opened yet.
    pp->io.fd = -1;

    if (pp->driver->start(static_cast<int>(unit), p) == 0) {
        // This runs the driver's shutdown entry even though start failed, so shutdown has to cope
        // with a unit that is only partly set up.
        refclock_unpeer(p);
        return 0;
    }
    // Copied only after start has returned, because the driver fills in pp->refid there.
    std::memcpy(&p->refid, &pp->refid, sizeof(p->refid));
    return 1;
}

void refclock_unpeer(peer *p) {
    refclock_state *pp = state_of(p);
    if (pp == nullptr) return;
    // The driver goes first, while its record and procptr still exist; the free and the null
    // pointer follow, which makes a second call do nothing.
    if (pp->driver->shutdown != nullptr) pp->driver->shutdown(p->clock_unit, p);
    std::free(pp);
    p->procptr = nullptr;
}

// ---------------------------------------------------------------------
// The timer

void refclock_timer(peer *p) {
    refclock_state *pp = state_of(p);
    if (pp == nullptr) return;
    if (pp->driver->timer != nullptr) pp->driver->timer(p->clock_unit, p);
    // The action is not cleared here. Once due it runs on every timer call until the action or the
    // driver moves action_time or empties the pointer.
    if (pp->action != nullptr && current_time >= pp->action_time) pp->action(p);
}

void refclock_transmit(peer *p) {
    p->sent++;
    get_systime(&p->last_xmt);
    // A poll within a burst leaves the reach register alone, so a whole burst weighs no more than
    // the one regular poll that began it.
    if (p->burst > 0) {
        p->burst--;
    } else {
        u_char oreach = p->reach;
        p->reach = static_cast<u_char>(p->reach << 1);
        // Four polls without a reply clear the low four bits, and from then on each regular poll
        // feeds the filter an empty sample of maximum dispersion. After a last reply reach runs
        // 0x01, 0x02, 0x04, 0x08, 0x10: the fourth poll is the first to do so.
        if ((p->reach & 0x0f) == 0) refclock_calls.clock_filter(p, 0.0, 0.0, MAXDISPERSE);
        p->last_poll = current_time;
        // After the shift reach can be 0 only if it was 0 or 0x80. Testing the old value reports
        // the loss once, on the eighth silent poll, and not again while the clock stays silent.
        if (p->reach == 0 && (oreach & 0xfe) != 0) {
            refclock_calls.report_event(PEVNT_UNREACH, p, nullptr);
            p->timereach = current_time;
        }
        // Only a clock that still answers gets a burst; an unreachable one is polled at the plain
        // rate.
        if (p->reach != 0 && (p->flags & FLAG_BURST)) p->burst = CLOCK_BURST;
    }
    refclock_state *pp = state_of(p);
    // The driver is polled after the shift, so a refclock_receive made from within its poll entry
    // marks the lowest bit of the current interval.
    if (pp != nullptr && pp->driver->poll != nullptr) pp->driver->poll(p->clock_unit, p);
    refclock_calls.poll_update(p, p->hpoll);
}

// ---------------------------------------------------------------------
// Samples

void refclock_receive(peer *p) {
    refclock_state *pp = state_of(p);
    p->leap = pp->leap;
    // Returning before the reach bit is set lets an unsynchronised clock become unreachable over
    // the following polls, even though it keeps sending. Its samples stay in the ring.
    if (p->leap == LEAP_NOTINSYNC) return;

    p->received++;
    p->timerec = current_time;
    // Tested before the bit is set, so the event is reported only on the change from unreachable
    // to reachable.
    if (p->reach == 0) {
        refclock_calls.report_event(PEVNT_REACH, p, nullptr);
        p->timereach = current_time;
    }
    p->reach |= 1;
    p->reftime = pp->last_reference;
    p->org_a = pp->last_receive;
    p->rootdisp = pp->disp;
    get_systime(&p->echo_rec);

    // An empty ring still counts as a reply: reach and the time stamps above are already updated,
    // and only the filter is left out.
    if (refclock_sample(pp) == 0) return;
    // A clock has no network delay, hence 0.0, and the jitter serves as the sample's dispersion.
    // The calibration that follows takes a tenth of the offset out of fudgetime1: +2 ms lowers it
    // by 0.2 ms. As refclock_process adds fudgetime1 to later samples, the remaining offset
    // shrinks step by step.
    refclock_calls.clock_filter(p, pp->offset, 0.0, pp->jitter);

    // calibration against a PPS system peer
    if (cal_enable && std::fabs(last_offset) < sys_mindisp && sys_peer != nullptr &&
        (sys_peer->flags & FLAG_REFCLOCK) && sys_peer->clock_type == REFCLK_ATOM_PPS &&
        p->clock_type != REFCLK_ATOM_PPS)
        pp->fudgetime1 -= pp->offset * 0.1;
}

int refclock_process_f(refclock_state *pp, double fudge) {
    u_int32 sec;
    // The receive time supplies what the timecode lacks, the year, so the driver must have set
    // last_receive before the call. On failure no sample is stored.
    if (!clocktime(pp->day, pp->hour, pp->minute, pp->second, 0, pp->last_receive.l_ui,
                   &pp->year_start, &sec))
        return 0;
    // The fraction is converted on its own and the whole seconds are added as an integer:
    // 250000000 ns becomes 0.25, then l_ui grows by sec. A double could not hold both parts at
    // full resolution.
    l_fp timecode = dtolfp(static_cast<double>(pp->nsec) / 1e9);
    timecode.l_ui += sec;
    refclock_process_offset(pp, timecode, pp->last_receive, fudge);
    return 1;
}

int refclock_process(refclock_state *pp) { return refclock_process_f(pp, pp->fudgetime1); }

void refclock_process_offset(refclock_state *pp, l_fp timecode, l_fp receive, double fudge) {
    pp->last_receive = receive;
    l_fp d = timecode;
    // Subtracting in fixed point before the conversion keeps the small difference exact. A
    // timecode of 100.25 received at 100.20 with a fudge of 0.01 stores 0.06, positive when the
    // clock is ahead of the local time.
    L_SUB(&d, &receive);
    pp->ring_put = (pp->ring_put + 1) % MAXSTAGE;
    pp->samples[pp->ring_put] = lfptod(d) + fudge;
    // When the put index catches up with the get index the ring is full, and moving ring_get on
    // drops the oldest sample instead of making the ring look empty.
    if (pp->ring_put == pp->ring_get) pp->ring_get = (pp->ring_get + 1) % MAXSTAGE;
}

int refclock_sample(refclock_state *pp) {
    double off[MAXSTAGE_SAMPLES];
    u_int n = 0;
    // Both indexes point at the last slot used, so each step advances before it reads. The loop
    // leaves the ring empty, and each sample is used once.
    while (pp->ring_get != pp->ring_put) {
        pp->ring_get = (pp->ring_get + 1) % MAXSTAGE;
        off[n++] = pp->samples[pp->ring_get];
    }
    if (n == 0) return 0;
    if (n > 1) std::sort(off, off + n);

    // About 40 percent of the samples are trimmed, rounded down: 10 leave 6, 5 leave 3, and 1 or 2
    // are all kept, so m is never 0.
    u_int m = n - (4 * n) / 10;
    u_int i = 0, j = n;
    // Each pass drops whichever end lies further from the middle sample, the upper one on a tie.
    // For 1, 2, 3, 4, 20 ms it drops 20, then 1, and the mean of 2, 3, 4 gives 3 ms.
    while (j - i > m) {
        u_int mid = (i + j) / 2;
        if (off[j - 1] - off[mid] < off[mid] - off[i])
            i++;
        else
            j--;
    }
    double sum = 0, s = 0;
    for (u_int k = i; k < j; k++) sum += off[k];
    // Jitter is built from the steps between neighbouring sorted survivors: for 2, 3, 4 ms the
    // squares sum to 2, and sqrt(2 / 3) is about 0.82 ms.
    for (u_int k = i + 1; k < j; k++) s += (off[k] - off[k - 1]) * (off[k] - off[k - 1]);
    pp->offset = sum / m;
    // The system precision is a power of two in seconds and serves as the lower bound, so a single
    // sample, whose steps sum to 0, does not claim perfect jitter.
    double floor = std::ldexp(1.0, sys_precision);
    double jitter = std::sqrt(s / m);
    pp->jitter = jitter > floor ? jitter : floor;
    if (debug)
        mprintf("refclock_sample: n %d offset %.6f disp %.6f jitter %.6f\n", static_cast<int>(n),
                pp->offset, pp->disp, pp->jitter);
    return static_cast<int>(n);
}

// ---------------------------------------------------------------------
// Events

void refclock_report(peer *p, int code) {
    refclock_state *pp = state_of(p);
    if (pp == nullptr) return;
    switch (code) {
    case clk_no_reply: pp->noreply++; break;
    case clk_bad_format: pp->badformat++; break;
    case clk_bad_date:
    case clk_bad_time: pp->baddata++; break;
    default: break;
    }
    // Saturates at 15 instead of wrapping. Every call counts here, including a repeated code or a
    // return to nominal.
    if (pp->event_count < 15) pp->event_count++;
    // Only a change of code is passed on: three clk_no_reply calls in a row raise noreply by 3 but
    // send one event. Reporting another code, such as clk_unspec, lets the next failure be
    // reported again.
    if (pp->current_status != code) {
        pp->current_status = static_cast<u_char>(code);
        refclock_calls.report_event(PEVNT_CLOCK, p, ceventstr(code));
    }
}

// ---------------------------------------------------------------------
// Timecode lines

int refclock_gtlin(recvbuf *rb, char *line, int size, l_fp *stamp) {
    if (size < 1) return 0;
    int count = 0;
    for (int k = 0; k < rb->recv_length && count < size - 1; k++) {
        // The top bit is masked off before the test, so a character sent with a parity bit in it
        // still matches. Carriage return, line feed and other control characters are dropped.
        char c = static_cast<char>(rb->recv_buffer[k] & 0x7f);
        if (c >= 0x20 && c < 0x7f) line[count++] = c;
    }
    // Without a printable character line is left as it was, so callers must go by the count; the
    // debug print below does the same.
    if (count > 0) line[count] = '\0';
    *stamp = rb->recv_time;
    if (debug > 1)
        mprintf("refclock_gtlin: fd %d time %s timecode %d %s\n", rb->fd,
                dolfptoa(stamp->l_ui, stamp->l_uf, 0, 6, 0), count, count > 0 ? line : "");
    return count;
}

int refclock_gtraw(recvbuf *rb, char *line, int size, l_fp *stamp) {
    if (size < 1) return 0;
    // One octet is kept back for the NUL. Raw data may hold zero octets itself, so the count, not
    // the string length, tells how much arrived.
    int count = rb->recv_length < size - 1 ? rb->recv_length : size - 1;
    if (count < 0) count = 0;
    std::memcpy(line, rb->recv_buffer, static_cast<size_t>(count));
    line[count] = '\0';
    *stamp = rb->recv_time;
    if (debug > 1)
        mprintf("refclock_gtraw: fd %d time %s timecode %d %s\n", rb->fd,
                dolfptoa(stamp->l_ui, stamp->l_uf, 0, 6, 0), count, line);
    return count;
}

int indicate_refclock_packet(clock_io *rio, recvbuf *rb) {
    // the filter, when there is one, runs on the main loop (ntp_io.cpp)
    rb->receiver = rio->io_input != nullptr ? refclock_filtered_recv : rio->clock_recv;
    // The receiver has to be set before this call, since the main loop may take the buffer once it
    // is queued.
    add_full_recv_buffer(rb);
    return 0;
}

// ---------------------------------------------------------------------
// Serial lines

int refclock_open_line(const char *path) {
    // never created, never the controlling terminal, never blocking
    int fd = open(path, O_RDWR | O_NONBLOCK | O_NOCTTY);
    if (fd == 0) {
        // Descriptor 0 is still open here, so dup must return a higher one, and it shares the
        // non-blocking mode. If dup fails the caller gets -1, with its errno kept across the
        // close.
        int moved = dup(0);
        int saved = errno;
        close(0);
        errno = saved;
        fd = moved;
    }
    return fd;
}

int refclock_open(const char *path, u_int speed, u_int lflags) {
    int fd = refclock_open_line(path);
    if (fd < 0) {
        int saved = errno;
        msyslog(LOG_ERR, "refclock_open %s: %m", path);
        errno = saved;
        return -1;
    }
    // A failure after the open must close the descriptor here, since the caller receives only -1.
    if (!refclock_setup(fd, speed, lflags) || !refclock_ioctl(fd, lflags)) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    // stale input never reaches the driver
    char trash[128];
    // The descriptor is non-blocking, so an empty line ends the loop with an error instead of
    // waiting; end of file ends it too. Only an interrupted read is retried.
    for (;;) {
        ssize_t n = read(fd, trash, sizeof(trash));
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        break;
    }
    return fd;
}

int refclock_setup(int fd, u_int speed, u_int lflags) {
    struct termios ttyb;
    if (tcgetattr(fd, &ttyb) < 0) {
        int saved = errno;
        msyslog(LOG_ERR, "refclock_setup fd %d tcgetattr: %m", fd);
        errno = saved;
        return 0;
    }
    // Speed 0 leaves the rate, character size and control characters as they are, but the local
    // modes below are still replaced.
    if (speed != 0) {
        ttyb.c_iflag = IGNBRK | IGNPAR | ICRNL;
        ttyb.c_oflag = 0;
        ttyb.c_cflag = (lflags & LINE_7O1) ? (CS7 | PARENB | PARODD | CREAD | CLOCAL)
                                           : (CS8 | CREAD | CLOCAL);
        cfsetispeed(&ttyb, static_cast<speed_t>(speed));
        cfsetospeed(&ttyb, static_cast<speed_t>(speed));
        std::memset(ttyb.c_cc, 0, sizeof(ttyb.c_cc));
        int lines = 0;
        if (modem_tiocmget(fd, &lines) < 0)
            msyslog(LOG_ERR, "refclock_setup fd %d TIOCMGET: %m", fd);
        if (debug) mprintf("refclock_setup fd %d modem status: 0x%x\n", fd, lines);
        // CLOCAL makes the line ignore carrier. It is cleared only if the caller asked for
        // LINE_REMOTE and DSR is up, so a plain cable without modem signals keeps working.
        if ((lines & TIOCM_DSR) && (lflags & LINE_REMOTE)) ttyb.c_cflag &= ~CLOCAL;
    }
    // Canonical input delivers whole lines, which suits refclock_gtlin. LINE_RAW replaces it with
    // reads of one or more octets and also clears the input flags set above, carriage return
    // mapping included.
    ttyb.c_lflag = ICANON;
    if (lflags & LINE_RAW) {
        ttyb.c_lflag = 0;
        ttyb.c_iflag = 0;
        ttyb.c_cc[VMIN] = 1;
    }
    // Added last so that echo survives the raw branch, which sets c_lflag to 0.
    if (lflags & LINE_ECHO) ttyb.c_lflag |= ECHO;
    if (tcsetattr(fd, TCSANOW, &ttyb) < 0) {
        int saved = errno;
        msyslog(LOG_ERR, "refclock_setup fd %d TCSANOW: %m", fd);
        errno = saved;
        return 0;
    }
    // A failed flush is logged but does not fail the setup, since the modes are already in force.
    if (tcflush(fd, TCIOFLUSH) < 0) msyslog(LOG_ERR, "refclock_setup fd %d tcflush(): %m", fd);
    return 1;
}

int refclock_ioctl(int fd, u_int lflags) {
    if (debug) mprintf("refclock_ioctl: fd %d flags 0x%x\n", fd, lflags);
    return 1;
}

// ---------------------------------------------------------------------
// Fudge, status and debug requests

void refclock_control(sockaddr_u *srcadr, const clock_control_record *in,
                      clock_control_record *out) {
    struct peer *peer = clock_peer(srcadr);
    if (peer == nullptr) return;
    // A clock association whose record is gone stops the daemon here, whereas refclock_buginfo
    // returns quietly in that case.
    INSIST(peer->procptr != 0L);
    refclock_state *pp = state_of(peer);

    if (in != nullptr) {
        if (in->have_flags & CLK_HAVETIME1) pp->fudgetime1 = in->fudgetime1;
        if (in->have_flags & CLK_HAVETIME2) pp->fudgetime2 = in->fudgetime2;
        // Stratum and reference id are written to both the record and the association, so a change
        // takes effect without restarting the clock.
        if (in->have_flags & CLK_HAVEVAL1) peer->stratum = pp->stratum = static_cast<u_char>(in->fudgeval1);
        if (in->have_flags & CLK_HAVEVAL2) peer->refid = pp->refid = in->fudgeval2;
        // The two tables pair up by index: each have bit admits one fudge flag. With only
        // CLK_HAVEFLAG2 set, flag 2 is copied, whether on or off, and the other three keep their
        // values.
        static const u_char have[] = {CLK_HAVEFLAG1, CLK_HAVEFLAG2, CLK_HAVEFLAG3, CLK_HAVEFLAG4};
        static const u_char bit[] = {CLK_FLAG1, CLK_FLAG2, CLK_FLAG3, CLK_FLAG4};
        for (int k = 0; k < 4; k++)
            if (in->have_flags & have[k])
                pp->fudge_flags = static_cast<u_char>((pp->fudge_flags & ~bit[k]) |
                                                      (in->fudge_flags & bit[k]));
    }
    // Filled after the input is applied, so a call with both records returns the new values.
    if (out != nullptr) {
        out->fudgeval1 = pp->stratum;
        out->fudgeval2 = pp->refid;
        u_char have = CLK_HAVEVAL1 | CLK_HAVEVAL2;
        // In the reply a have bit for a time or flag means a nonzero value, so a fudge time set to
        // 0 is reported as absent.
        if (pp->fudgetime1 != 0.0) have |= CLK_HAVETIME1;
        if (pp->fudgetime2 != 0.0) have |= CLK_HAVETIME2;
        if (pp->fudge_flags & CLK_FLAG1) have |= CLK_HAVEFLAG1;
        if (pp->fudge_flags & CLK_FLAG2) have |= CLK_HAVEFLAG2;
        if (pp->fudge_flags & CLK_FLAG3) have |= CLK_HAVEFLAG3;
        if (pp->fudge_flags & CLK_FLAG4) have |= CLK_HAVEFLAG4;
        out->have_flags = have;
        out->fudgetime1 = pp->fudgetime1;
        out->fudgetime2 = pp->fudgetime2;
        out->fudge_flags = pp->fudge_flags;
        out->time_reset = static_cast<u_int32>(current_time - pp->time_started);
        out->polls = static_cast<u_int32>(pp->polls);
        out->noreply = static_cast<u_int32>(pp->noreply);
        out->badformat = static_cast<u_int32>(pp->badformat);
        out->baddata = static_cast<u_int32>(pp->baddata);
        out->event_count = pp->event_count;
        out->current_status = pp->current_status;
        out->type = pp->type;
        out->description = pp->description;
        out->lencode = static_cast<u_short>(pp->lencode);
        // This points into the clock's record, not at a copy, so it is valid only until
        // refclock_unpeer frees the record.
        out->lastcode = pp->a_lastcode;
    }
    // The driver comes last, so it sees the updated fudge values and can replace or extend what
    // was filled in above.
    if (pp->driver->control != nullptr) pp->driver->control(peer->clock_unit, in, out, peer);
}

void refclock_buginfo(sockaddr_u *srcadr, clock_debug_record *bug) {
    peer *p = clock_peer(srcadr);
    if (p == nullptr || p->procptr == nullptr) return;
    refclock_state *pp = state_of(p);
    bug->value_count = 8;
    // Bits 0 to 5 mark year through nsec as signed; year_start and ring_put are not.
    bug->value_signed = 0x3f;
    bug->values[0] = static_cast<u_int32>(pp->year);
    bug->values[1] = static_cast<u_int32>(pp->day);
    bug->values[2] = static_cast<u_int32>(pp->hour);
    bug->values[3] = static_cast<u_int32>(pp->minute);
    bug->values[4] = static_cast<u_int32>(pp->second);
    bug->values[5] = static_cast<u_int32>(pp->nsec);
    bug->values[6] = static_cast<u_int32>(pp->year_start);
    bug->values[7] = static_cast<u_int32>(pp->ring_put);
    // Bits 2 to 31 mark the samples as intervals, while times 0 and 1 are dates.
    bug->time_signed = 0xfffffffc;
    bug->times[0] = pp->last_reference;
    bug->times[1] = pp->last_receive;
    // the record holds 32 times, whatever count the caller placed in it
    constexpr u_int max_times = sizeof(bug->times) / sizeof(bug->times[0]);
    u_int ntimes = bug->time_count < max_times ? bug->time_count : max_times;
    // Samples are copied in slot order, not by age. The ring_put in values[7] locates the newest:
    // 5 means times[7], if that many were asked for.
    for (u_int k = 2; k < ntimes; k++) bug->times[k] = dtolfp(pp->samples[k - 2]);
    if (pp->driver->buginfo != nullptr) pp->driver->buginfo(p->clock_unit, bug, p);
    constexpr u_char max_values = sizeof(bug->values) / sizeof(bug->values[0]);
    // Checked after the driver's entry, which may have raised the count, so a reader never goes
    // past the 16 values.
    if (bug->value_count > max_values) bug->value_count = max_values;
}
