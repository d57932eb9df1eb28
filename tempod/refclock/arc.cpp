// Type 27, the Arcron radio clocks (arc.h).
#include "arc.h"

#include <fcntl.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "alloc.h"
#include "calendar.h"
#include "drivers.h"
#include "logging.h"
#include "numtoa.h"
#include "ntp_packet.h"
#include "peer.h"
#include "recvbuf.h"
#include "refclock.h"
#include "stats.h"
#include "systime.h"
#include "timer.h"

namespace {

// Polls a radio clock on a slow serial line and turns its 16-character time answers into samples.
// arc_poll queues commands with send_slow, and arc_event_handler sends them one character at a
// time. arc_receive gathers an answer over several reads, estimates when it began, and hands it to
// quality_answer or time_answer by its first letter. From time to time arc_poll also orders a
// resynchronisation; the signal quality averaged while it runs decides whether the clock is asked
// for the time afterwards. An answer is built up in pp->a_lastcode with pp->lencode as its fill
// mark, and setting that to 0 drops it.
constexpr signed char PRECISION_NORMAL = -4;
// Powers of two in seconds: 2^-5 s is about 31 ms, against 62.5 ms for -4.
constexpr signed char PRECISION_HIGH = -5;  // flag 3
constexpr u_char ARC_STRATUM = 2;
constexpr int MAX_MODE = 3;
constexpr u_long RESYNC_PERIOD = 3420;      // s, an hour less the resynchronisation
constexpr u_long RESYNC_RETRY = 1620;       // s, after a poor or unknown quality
constexpr u_long SEND_INTERVAL = 2;         // s between two characters sent
constexpr u_long QUALITY_WINDOW = 65;       // s after the minute began
constexpr int MIN_CLOCK_QUALITY = 3;        // below it the clock is not used
constexpr int QUALITY_UNKNOWN = -1;
constexpr int SIGNAL_RECEIVED = 3;
const char *const ARC_REVISION = "tempod " TEMPOD_VERSION;

// Indexed by the mode, which arc_start checks against MAX_MODE first. Four bytes are copied, so a
// three-letter name brings its terminator along as the fourth.
const char *const refids[MAX_MODE + 1] = {"MSFa", "MSF", "DCF", "WWVB"};

// The quality readings of the current window, shared by all units.
int quality_sum;
int quality_polls;
int quality_average = QUALITY_UNKNOWN;  // no readings yet

refclock_state *state_of(peer *p) { return static_cast<refclock_state *>(p->procptr); }
arc_unit *unit_of(peer *p) { return static_cast<arc_unit *>(state_of(p)->unit_record); }

// The empty slots at the queue's end.
int space_left(const arc_unit *up) {
    // A zero byte marks an empty slot, so a command must not contain one.
    int n = 0;
    for (int i = CMDQUEUELEN - 1; i >= 0 && up->cmdqueue[i] == 0; i--) n++;
    return n;
}

// The delay of character n as a binary fraction of a second. For n = 9 it is (105 + 880) / 3000,
// about 0.328 s. The result has to stay below 1 s because it fills l_uf alone; the largest index,
// 16, gives 0.585 s.
constexpr u_int32 offset_of(int n) {
    // 35 ms for the first character, then 11 bit times (110/3 ms) each
    return n == 0 ? 0u
                  : static_cast<u_int32>(((105ull + 110ull * static_cast<u_int64>(n - 1)) << 32) /
                                         3000ull);
}

bool leap_year(int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int arc_start(int unit, peer *p) {
    refclock_state *pp = state_of(p);
    msyslog(LOG_NOTICE, "MSF_ARCRON %s: opening unit %d", ARC_REVISION, unit);
    if (debug) mprintf("arc: %s: attempt to open unit %d.\n", ARC_REVISION, unit);

    char device[32];
    std::snprintf(device, sizeof(device), "/dev/arc%d", unit);
    int first = refclock_open(device, B300, LINE_CLK);
    if (first <= 0) return 0;
    if (debug) mprintf("arc: unit %d using tty_open().\n", unit);
    // The line of its own, as the driver has always had one; like every
    // clock descriptor it stays non-blocking (the input handler reads it
    // until no data is left).
    int fd = refclock_open_line(device);
    if (fd < 0) {
        msyslog(LOG_ERR, "MSF_ARCRON(%d): failed second open(%s, 0777): %m.", unit, device);
        close(first);
        return 0;
    }
    close(first);
    if (debug) mprintf("arc: opened RS232 port with file descriptor %d.\n", fd);

    struct termios arg;
    if (tcgetattr(fd, &arg) < 0) {
        msyslog(LOG_ERR, "MSF_ARCRON(%d): tcgetattr(%s): %m.", unit, device);
        close(fd);
        return 0;
    }
    arg.c_iflag = IGNBRK | ISTRIP;
    arg.c_oflag = 0;
    // A start bit, 8 data bits and 2 stop bits make the 11 bit times that offset_of reckons with
    // at 300 baud. A change of frame or speed here needs a change there.
    arg.c_cflag = CS8 | CSTOPB | CREAD | CLOCAL;
    cfsetispeed(&arg, B300);
    cfsetospeed(&arg, B300);
    arg.c_lflag = 0;
    arg.c_cc[VMIN] = 1;
    arg.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &arg) < 0) {
        msyslog(LOG_ERR, "MSF_ARCRON(%d): tcsetattr(%s): %m.", unit, device);
        close(fd);
        return 0;
    }

    arc_unit *up = static_cast<arc_unit *>(emalloc_zero(sizeof(arc_unit)));
    pp->io.clock_recv = arc_receive;
    pp->io.srcclock = p;
    pp->io.datalen = 0;
    pp->io.fd = fd;
    if (!io_addclock(&pp->io)) {
        close(fd);
        pp->io.fd = -1;
        std::free(up);
        return 0;
    }
    // From here on arc_shutdown can clean up. The failures above close the line and free the unit
    // themselves because it is not attached yet.
    pp->unit_record = up;

    p->precision = PRECISION_NORMAL;
    p->stratum = ARC_STRATUM;
    pp->description = "ARCRON MSF/DCF/WWVB Receiver";
    u_int32 mode = p->ttl;
    if (mode > MAX_MODE) {
        msyslog(LOG_NOTICE, "ARCRON: Invalid mode %d", static_cast<int>(mode));
        return 0;  // the shutdown closes the line
    }
    std::memcpy(&pp->refid, refids[mode], 4);
    if (debug) mprintf("arc: mode = %d.\n", static_cast<int>(mode));

    // Spreads the first resynchronisation over the units: unit 0 waits 500 s, unit 1 567 s, and
    // unit 16 563 s, since 1072 % 1009 is 63.
    up->next_resync = current_time + static_cast<u_long>(unit * 67 % 1009) + 500;
    up->quality = QUALITY_UNKNOWN;
    pp->action = arc_event_handler;
    pp->action_time = current_time + SEND_INTERVAL;
    return 1;
}

void arc_shutdown(int unit, peer *p) {
    (void)unit;
    refclock_state *pp = state_of(p);
    // Replaced before the unit is freed, since arc_event_handler would work on the freed queue if
    // it were still called.
    pp->action = dummy_event_handler;
    if (pp->io.fd != -1) io_closeclock(&pp->io);
    std::free(pp->unit_record);
    pp->unit_record = nullptr;
}

void arc_poll(int unit, peer *p) {
    refclock_state *pp = state_of(p);
    arc_unit *up = unit_of(p);
    if (!(pp->fudge_flags & CLK_FLAG2) && current_time >= up->next_resync) {
        // Unknown also lifts the ban that a poor quality put on time requests, so the poll goes on
        // below and queues "o\r" behind the "h\r". quality_answer sets the new value when the
        // resynchronisation ends.
        up->quality = QUALITY_UNKNOWN;
        up->resyncing = 1;
        if (debug) mprintf("arc: sending resync command (h\\r).\n");
        msyslog(LOG_NOTICE, "ARCRON: unit %d: sending resync command", unit);
        send_slow(up, pp->io.fd, "h\r");
        up->next_resync = current_time + RESYNC_PERIOD;
    }
    // An unknown quality is good enough to ask. A known one of 0 to 2 makes the polls fail until
    // the next resynchronisation resets it.
    if (up->quality == QUALITY_UNKNOWN || up->quality >= MIN_CLOCK_QUALITY) {
        if (debug) mprintf("arc: unit %d: requesting time.\n", unit);
        if (send_slow(up, pp->io.fd, "o\r")) {
            pp->polls++;
            return;
        }
        if (debug) mprintf("arc: unit %d: problem sending", unit);
    } else if (debug) {
        mprintf("arc: clock quality %d too poor.\n", up->quality);
    }
    pp->lencode = 0;
    refclock_report(p, clk_fault);
}

// Drops the answer gathered so far (its text stays).
void discard(refclock_state *pp) { pp->lencode = 0; }

// A quality answer of three characters: averaged, or the end of a
// resynchronisation; false when it is not valid (it stays).
bool quality_answer(refclock_state *pp, arc_unit *up) {
    int status = pp->a_lastcode[1] & 0x7f, q = pp->a_lastcode[2] & 0x7f;
    // Both bytes must lie in 0x30 to 0x3f and the quality between '0' and '5', so it still fits
    // the single digit that time_answer adds to the code.
    if ((status & 0xf0) != 0x30 || (q & 0xf0) != 0x30 || q < '0' || q > '5') {
        if (debug) mprintf("arc: bad `g' response %2x %2x.\n", status, q);
        return false;
    }
    if (status == '3') {
        if (current_time >= up->quality_stamp) {
            // a new window, to 65 s after the start of this minute
            l_fp now;
            get_systime(&now);
            struct calendar cal;
            caljulian(now.l_ui, &cal);
            // At second 20 of the minute the window lasts another 45 s, so it ends 5 s into the
            // next minute.
            up->quality_stamp = current_time + QUALITY_WINDOW - cal.second;
            quality_sum = 0;
            quality_polls = 0;
        }
        quality_sum += q - '0';
        quality_polls++;
        // Whole-number division rounds down: readings 3, 3 and 2 give 8 / 3 = 2, which is below
        // MIN_CLOCK_QUALITY.
        quality_average = quality_sum / quality_polls;
        if (debug) mprintf("arc: signal quality %d (%d).\n", q - '0', quality_average);
    } else if (up->resyncing) {
        // A status other than '3' during a resynchronisation means it is over. If no reading came
        // in, the average is still QUALITY_UNKNOWN and the clock stays in use.
        up->quality = quality_average;
        const char *verdict = up->quality == QUALITY_UNKNOWN ? "UNKNOWN, will use clock anyway"
                              : up->quality < MIN_CLOCK_QUALITY ? "TOO POOR, will not use clock"
                                                                : "OK, will use clock";
        mprintf("arc: sync finished, signal quality %d: %s\n", up->quality, verdict);
        msyslog(LOG_NOTICE, "ARCRON: sync finished, signal quality %d: %s", up->quality, verdict);
        up->resyncing = 0;
        quality_average = QUALITY_UNKNOWN;
        quality_sum = 0;
        quality_polls = 0;
        if (up->quality == QUALITY_UNKNOWN || up->quality < MIN_CLOCK_QUALITY)
            up->next_resync = current_time + RESYNC_RETRY;
    }
    return true;
}

// The date of a time answer to UTC day of year and time of day in the
// clock's record; false with the status to report.
bool answer_to_utc(refclock_state *pp, int mode, int month, int mday, int flags,
                   int *report) {
    if (mode == 0) {
        // moff holds the days before each month of a common year, so a leap year adds one from
        // March on: 1 March 2004 is 1 + 59 + 1 = 61.
        pp->day = mday + moff[month - 1] + ((month > 2 && leap_year(pp->year)) ? 1 : 0);
        if (flags & 2) {  // summer time: an hour back
            // Going back an hour can cross midnight: 00:30 on day 200 becomes 23:30 on day 199.
            if (--pp->hour < 0) {
                pp->hour = 23;
                pp->day--;
            }
        }
        if (pp->day < 0) {
            *report = clk_bad_time;
            return false;
        }
        return true;
    }
    // Without flag 1 the clock is taken to show UTC already and only the day of the year is worked
    // out.
    if (!(pp->fudge_flags & CLK_FLAG1)) {
        pp->day = ymd2yd(pp->year, month, mday);
        return true;
    }
    struct tm local;
    std::memset(&local, 0, sizeof(local));
    local.tm_year = pp->year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = mday;
    local.tm_hour = pp->hour;
    local.tm_min = pp->minute;
    local.tm_sec = pp->second;
    if (mode == 3) {
        // The two bits must agree to be believed; for 01 and 10 the value -1 leaves it to mktime
        // to decide whether summer time applies.
        switch (flags & 3) {
        case 0: local.tm_isdst = 0; break;
        case 3: local.tm_isdst = 1; break;
        default: local.tm_isdst = -1; break;
        }
        if (debug) {
            static const char *const dst_text[4] = {"arc: DST = 00 (0)\n", "arc: DST = 01 (1)\n",
                                                    "arc: DST = 10 (2)\n", "arc: DST = 11 (3)\n"};
            mprintf("%s", dst_text[flags & 3]);
        }
    } else {
        // mktime takes a positive value as summer time, so the 2 from the mask serves as it is.
        local.tm_isdst = flags & 2;
    }
    // mktime reads the fields in the daemon's own time zone, so the conversion is right only where
    // that zone is the one the clock shows.
    time_t t = mktime(&local);
    struct tm utc;
    if (t == static_cast<time_t>(-1) || gmtime_r(&t, &utc) == nullptr) {
        *report = clk_fault;
        return false;
    }
    pp->year = utc.tm_year + 1900;
    pp->day = ymd2yd(pp->year, utc.tm_mon + 1, utc.tm_mday);
    pp->hour = utc.tm_hour;
    pp->minute = utc.tm_min;
    pp->second = utc.tm_sec;
    if (debug)
        mprintf("arc: time is %04d/%02d/%02d %02d:%02d:%02d UTC\n", pp->year, utc.tm_mon + 1,
                utc.tm_mday, pp->hour, pp->minute, pp->second);
    return true;
}

// A whole time answer of 16 characters.
void time_answer(peer *p, refclock_state *pp, arc_unit *up) {
    if (debug > 1) mprintf("arc: NOW HAVE TIMESTAMP...\n");
    // The stamp is cleared when the 'o' arrives and set by a later read. If it is still zero,
    // there is nothing to time the sample with.
    if (L_ISZERO(&up->lastrec)) {
        mprintf("arc: FAILED TO GET SYSTEM TIMESTAMP\n");
        discard(pp);
        refclock_report(p, clk_bad_format);
        return;
    }
    char *code = pp->a_lastcode;
    // Put after the 16 characters received, so the quality shows in the recorded code. '6' lies
    // outside the range 0 to 5 and stands for unknown.
    code[ARC_CODELEN] = static_cast<char>(up->quality == QUALITY_UNKNOWN ? '6' : '0' + up->quality);
    code[ARC_CODELEN + 1] = '\0';
    pp->nsec = 0;

    // Fields sit at fixed places after the 'o': hhmmss from 1, the weekday at 7, ddmmyy from 8,
    // the flags at 14 and the status at 15.
    int hour = get2(code + 1), minute = get2(code + 3), second = get2(code + 5);
    int wday = get1(code + 7), mday = get2(code + 8), month = get2(code + 10);
    int year = get2(code + 12);
    if (hour < 0 || minute < 0 || second < 0 || wday < 0 || mday < 0 || month < 0 || year < 0) {
        if (debug) mprintf("arc: badly formatted data.\n");
        discard(pp);
        refclock_report(p, clk_bad_format);
        return;
    }
    int flags = code[14] & 0x0f, status = code[15] & 0x0f;
    const int mode = static_cast<int>(p->ttl);
    // Second 60 is let through for a leap second. In mode 0 exactly one of the flag bits 2 and 4
    // must be set; both or neither rejects the answer.
    if (hour > 23 || minute > 59 || second > 60 || wday < 1 || wday > 7 || mday < 1 ||
        mday > 31 || month < 1 || month > 12 ||
        (mode == 0 && ((flags & 2) != 0) == ((flags & 4) != 0))) {
        discard(pp);
        refclock_report(p, clk_bad_format);
        return;
    }
    if (status & 8) msyslog(LOG_NOTICE, "ARCRON: battery low");
    // Two-digit years run from 1998 to 2097: 98 stays 1998, 05 becomes 2005 and 97 becomes 2097.
    if (year < 98) year += 100;
    year += 1900;
    if (year >= 2096)
        msyslog(LOG_NOTICE,
                "ARCRON: fix me!  EITHER YOUR DATE IS BADLY WRONG or else I will break soon!");
    if (debug)
        mprintf("arc: n=%d %02d:%02d:%02d %02d/%02d/%04d %1d %1d\n", 9, hour, minute, second, mday,
                month, year, flags, status);

    pp->leap = LEAP_NOWARNING;
    const int signal = status & 7;
    if (signal == SIGNAL_RECEIVED) {
        if (up->status != SIGNAL_RECEIVED) msyslog(LOG_NOTICE, "ARCRON: signal acquired");
    } else if (signal != up->status) {
        // Only a change to another status without a signal drops the answer and reports a fault.
        // Later answers with that same status are used, as the saved status then matches.
        msyslog(LOG_NOTICE, "ARCRON: signal lost");
        pp->leap = LEAP_NOTINSYNC;
        up->status = signal;
        discard(pp);
        refclock_report(p, clk_fault);
        return;
    }
    up->status = signal;

    pp->year = year;
    pp->hour = hour;
    pp->minute = minute;
    pp->second = second;
    int report = clk_unspec;
    if (!answer_to_utc(pp, mode, month, mday, flags, &report)) {
        discard(pp);
        refclock_report(p, report);
        return;
    }

    const bool flag3 = (pp->fudge_flags & CLK_FLAG3) != 0;
    // With flag 2 arc_poll orders no resynchronisation, so the quality may stay unknown. In modes
    // 1 to 3 a received signal then stands in for it and lets flag 3 select the higher precision.
    const bool received = mode > 0 && signal == SIGNAL_RECEIVED && (pp->fudge_flags & CLK_FLAG2);
    if (up->quality == QUALITY_UNKNOWN && !received)
        p->precision = PRECISION_NORMAL;
    else
        p->precision = flag3 ? PRECISION_HIGH : PRECISION_NORMAL;

    if (pp->fudge_flags != up->saved_flags) {
        const int f = pp->fudge_flags;
        msyslog(LOG_NOTICE, "ARCRON: flags enabled: %s%s%s%s", (f & CLK_FLAG1) ? "1" : ".",
                (f & CLK_FLAG2) ? "2" : ".", (f & CLK_FLAG3) ? "3" : ".",
                (f & CLK_FLAG4) ? "4" : ".");
        if (debug) mprintf("arc: PRECISION = %d.\n", p->precision);
        up->saved_flags = f;
    }

    // The estimated arrival of the answer's start, not the time of the read that completed it.
    pp->last_receive = up->lastrec;
    if (!refclock_process(pp)) {
        discard(pp);
        refclock_report(p, clk_bad_time);
        return;
    }
    record_clock_stats(&p->srcadr, pp->a_lastcode);
    refclock_receive(p);
}

}  // namespace

const u_int32 charoffsets[ARC_CODELEN + 1] = {
    offset_of(0),  offset_of(1),  offset_of(2),  offset_of(3),  offset_of(4),  offset_of(5),
    offset_of(6),  offset_of(7),  offset_of(8),  offset_of(9),  offset_of(10), offset_of(11),
    offset_of(12), offset_of(13), offset_of(14), offset_of(15), offset_of(16),
};
// These are 0.035 s and 0.585 s times 2^32, rounded down. They tie down both ends of the table, so
// a slip in offset_of stops the build.
static_assert(offset_of(1) == 0x08F5C28Fu && offset_of(16) == 0x95C28F5Cu, "character offsets");

const int moff[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

int get1(const char *p) {
    if (!std::isdigit(static_cast<unsigned char>(p[0]))) return -1;
    return p[0] - '0';
}

int get2(const char *p) {
    // The first character is tested before the second is looked at, so a string that ends early is
    // not read past its terminator.
    if (get1(p) < 0 || get1(p + 1) < 0) return -1;
    return 10 * (p[0] - '0') + (p[1] - '0');
}

int send_slow(arc_unit *up, int fd, const char *text) {
    (void)fd;
    int sl = static_cast<int>(std::strlen(text));
    int spaceleft = space_left(up);
    if (debug > 1) mprintf("arc: spaceleft = %d.\n", spaceleft);
    // A command is queued whole or not at all; half a command would run into the next one.
    if (spaceleft < sl) {
        msyslog(LOG_NOTICE, "ARCRON: send-buffer overrun (%d/%d)", sl, spaceleft);
        return 0;
    }
    // The text lands on the first empty slot: with "h\r" still waiting, "o\r" goes to indexes 2
    // and 3. No terminator is copied, as the slots behind it are already 0.
    std::memcpy(up->cmdqueue + CMDQUEUELEN - spaceleft, text, static_cast<size_t>(sl));
    return 1;
}

void arc_event_handler(peer *p) {
    refclock_state *pp = state_of(p);
    arc_unit *up = unit_of(p);
    char c = up->cmdqueue[0];
    // Moving CMDQUEUELEN bytes from index 1 reads the extra byte behind the queue, which brings a
    // 0 into the last slot.
    std::memmove(up->cmdqueue, up->cmdqueue + 1, CMDQUEUELEN);  // the terminator moves up too
    up->cmdqueue[CMDQUEUELEN] = 0;
    if (c != 0) {
        if (write(pp->io.fd, &c, 1) != 1)
            msyslog(LOG_NOTICE, "ARCRON: write to fd %d failed", pp->io.fd);
        else if (debug)
            mprintf("arc: sent `%2.2x', fd %d.\n", static_cast<unsigned>(static_cast<u_char>(c)),
                    pp->io.fd);
    }
    // Set again even when the queue was empty, so that send_slow need not start anything itself.
    pp->action_time = current_time + SEND_INTERVAL;
}

void dummy_event_handler(peer *p) {
    (void)p;
    if (debug) mprintf("arc: dummy_event_handler() called.\n");
}

void arc_receive(recvbuf *rb) {
    peer *p = rb->recv_peer;
    if (p == nullptr || p->procptr == nullptr || unit_of(p) == nullptr) return;
    refclock_state *pp = state_of(p);
    arc_unit *up = unit_of(p);
    const char *c = reinterpret_cast<const char *>(rb->recv_buffer);
    const int nread = rb->recv_length;
    if (nread <= 0) return;

    // Input that arrives during a resynchronisation triggers the next quality poll, so the answer
    // to one brings on another until quality_answer ends it. Waiting for an empty queue keeps
    // these polls from piling up and lets a queued time request go first.
    if (up->resyncing && up->cmdqueue[0] == 0) {
        if (debug > 1) mprintf("arc: inserting signal-quality poll.\n");
        send_slow(up, pp->io.fd, "g\r");
    }

    // the arrival of the answer's first character, estimated from this read
    const int i = pp->lencode;
    const int n = i + nread - 1;  // the index of the last character read
    // A lone 'o', and a read that starts with "\r" right after it, are not used for timing; the
    // estimate comes from the characters that follow.
    if (pp->a_lastcode[0] == 'o' && n > 0 && !(i == 1 && c[0] == '\r')) {
        if (debug) {
            unsigned char first = static_cast<unsigned char>(c[0]);
            mprintf("arc: stamp -->%c<-- (%d chars rcvd)\n",
                    first == '\r' ? 'R' : std::isgraph(first) ? first : '?', nread);
        }
        // Keeps n within charoffsets, whose last index is ARC_CODELEN.
        if (n > ARC_CODELEN) {
            mprintf("arc: input code too long (%d cf %d); rejected.\n", n, ARC_CODELEN);
            discard(pp);
            refclock_report(p, clk_bad_format);
            return;
        }
        l_fp estimate = rb->recv_time;
        l_fp offset;
        offset.l_ui = 0;
        // With 7 characters held and 3 more read, n is 9 and about 328 ms are taken off the time
        // of the read.
        offset.l_uf = charoffsets[n];
        L_SUB(&estimate, &offset);
        if (debug > 1)
            mprintf("arc: %s%d char(s) rcvd, the last for lastcode[%d]; -%sms offset applied.\n",
                    nread > 1 ? "*** " : "", nread, n, dolfptoa(0, charoffsets[n], 0, 3, 1));
        // The earliest estimate wins, because a delay in reading can only make an estimate later
        // than the true arrival.
        if (L_ISZERO(&up->lastrec) || L_ISHIS(&up->lastrec, &estimate)) {
            if (debug > 1) {
                mprintf("arc: system timestamp captured.\n");
                if (!L_ISZERO(&up->lastrec)) {
                    l_fp diff = up->lastrec;
                    L_SUB(&diff, &estimate);
                    mprintf("arc: adjusted timestamp by -%sms.\n",
                            dolfptoa(diff.l_ui, diff.l_uf, 0, 3, 1));
                }
            }
            up->lastrec = estimate;
        }
    }

    // A completed time answer leaves lencode at 16. The next read, such as the closing "\r", is
    // dropped here, and the one after it starts a new answer.
    if (pp->lencode > ARC_CODELEN - 1) {
        if (debug && c[0] != '\r') mprintf("arc: rubbish in pp->a_lastcode[].\n");
        discard(pp);
        return;
    }
    for (int k = 0; k < nread && pp->lencode < ARC_CODELEN; k++) {
        // Either character would shift the fields, which time_answer finds by position.
        if (c[k] == '\r' || c[k] == 'h') continue;
        pp->a_lastcode[pp->lencode++] = c[k];
        pp->a_lastcode[pp->lencode] = '\0';
        if (pp->lencode == 1 && c[k] == 'o') {
            if (debug > 1) mprintf("arc: clearing timestamp.\n");
            // Without this the stamp of the previous answer, being earlier, would win the
            // comparison above and time the new sample.
            L_CLR(&up->lastrec);
        }
    }
    if (pp->lencode == 0) return;

    if (pp->a_lastcode[0] == 'g') {
        if (pp->lencode < 3) return;
        // An answer may come in pieces, so nothing is judged before the status and quality
        // characters are both there.
        if (quality_answer(pp, up)) discard(pp);
        return;
    }
    if (pp->a_lastcode[0] != 'o') {
        discard(pp);
        refclock_report(p, clk_bad_format);
        return;
    }
    if (pp->lencode < ARC_CODELEN) return;
    time_answer(p, pp, up);
}

// Resets the shared readings only; the quality and the next resynchronisation held by each unit
// stay as they are.
void arc_reset(void) {
    quality_sum = 0;
    quality_polls = 0;
    quality_average = QUALITY_UNKNOWN;
}

// The last slot, a driver's timer, stays empty: the slow sending runs from pp->action and
// pp->action_time instead.
const refclock_driver refclock_arc = {arc_start, arc_shutdown, arc_poll, nullptr,
                                      nullptr,   nullptr,      nullptr};
