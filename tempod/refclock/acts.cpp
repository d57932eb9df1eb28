// Type 18, the modem time services (acts.h).
#include "acts.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alloc.h"
#include "calendar.h"
#include "config_apply.h"
#include "control.h"
#include "drivers.h"
#include "events.h"
#include "logging.h"
#include "modem_lines.h"
#include "ntp_packet.h"
#include "peer.h"
#include "proto.h"
#include "recvbuf.h"
#include "refclock.h"
#include "stats.h"

// Runs calls to time services as a small state machine and turns the lines received into clock
// samples. A poll or fudge flag 1 begins a call, and acts_timeout opens the line and sends the
// set-up string. acts_receive cuts the input into lines for acts_message, which moves the state
// from S_OK through S_DTR to S_CONNECT and passes connected lines to acts_timecode. acts_timer
// counts down the time limit of the state, and acts_close returns the unit to S_IDLE. The
// descriptor pp->io.fd doubles as the sign that a call is on, -1 meaning none.
const char def_modem_setup[] = "ATB1&C0&D2E0L1M1Q0V1Y1";
// Shared by all units. It points either at the built-in array or at a copy made by estrdup; the
// code tells them apart by comparing pointers, not text, and only the copy may be freed.
const char *modem_setup = def_modem_setup;

namespace {

// A power of two in seconds, as usual in NTP: 2^-10 s is about 1 ms.
constexpr signed char ACTS_PRECISION = -10;
constexpr u_char SYNC_TELEPHONE = 9;  // clock source of the system status word
constexpr int SETUP = 3;              // s for the modem's "OK"
constexpr int ANSWER = 60;            // s for "CONNECT"
constexpr int TIMECODE = 60;          // s of a connected call
constexpr int REDIAL = 30;            // s before the next number
constexpr int MAXCODE = 20;           // timecodes of a call
constexpr int NIST_ENOUGH = 10;       // NIST timecodes from which each is sampled
constexpr int MAXPHONE = 10;          // slots of sys_phone
const char LOCKFILE[] = "/var/spool/lock/LCK..cua%d";

refclock_state *state_of(peer *p) { return static_cast<refclock_state *>(p->procptr); }
acts_unit *unit_of(peer *p) { return static_cast<acts_unit *>(state_of(p)->unit_record); }

// The number at index i of the phone list, or none.
const char *phone(int i) { return i >= 0 && i < MAXPHONE ? sys_phone[i] : nullptr; }

void lock_name(char *name, size_t size, int unit) { std::snprintf(name, size, LOCKFILE, unit); }

// Writes text; a failure is logged as "acts: write <what> fails".
void write_text(int fd, const char *text, const char *what) {
    if (write(fd, text, std::strlen(text)) < 0) msyslog(LOG_ERR, "acts: write %s fails %m", what);
}

void clock_event(peer *p, const char *text) { report_event(PEVNT_CLOCK, p, text); }

int acts_start(int unit, peer *p) {
    refclock_state *pp = state_of(p);
    acts_unit *up = static_cast<acts_unit *>(emalloc_zero(sizeof(acts_unit)));
    up->unit = unit;
    pp->unit_record = up;
    pp->io.clock_recv = acts_receive;
    pp->io.srcclock = p;
    pp->io.datalen = 0;
    pp->io.fd = -1;  // the line is opened for a call only
    p->precision = ACTS_PRECISION;
    p->clock_source = SYNC_TELEPHONE;
    pp->description = "Automated Computer Time Service";
    std::memcpy(&pp->refid, "NONE", 4);
    // The variable is looked up only while the built-in string still stands, so a second unit
    // reuses the copy the first one made.
    const char *setup = modem_setup == def_modem_setup ? get_ext_sys_var("modemsetup") : nullptr;
    if (setup != nullptr) modem_setup = estrdup(setup);
    return 1;
}

void acts_shutdown(int unit, peer *p) {
    (void)unit;
    refclock_state *pp = state_of(p);
    if (pp->unit_record == nullptr) return;
    // Must come before the free: acts_close reads the unit to remove the lock file and writes its
    // state and timer.
    acts_close(p);
    std::free(pp->unit_record);
    pp->unit_record = nullptr;
}

// A call from the first number on, when none runs.
void start_call(peer *p, acts_unit *up) {
    // The wait before a redial is S_IDLE too, so a poll within those 30 s starts again from the
    // first number instead of going on with the next.
    if (up->state != S_IDLE) return;
    up->retry = 0;
    acts_timeout(p, S_IDLE);
}

void acts_poll(int unit, peer *p) {
    (void)unit;
    refclock_state *pp = state_of(p);
    acts_unit *up = unit_of(p);
    switch (p->ttl) {
    case 0:  // a backup: only while nothing else synchronises the daemon
        // The test for p itself matters: without it this clock, once chosen as the system peer,
        // would stop making its own calls.
        if (sys_peer != nullptr && sys_peer != p) return;
        [[fallthrough]];
    case 1:
    default:
        pp->polls++;
        start_call(p, up);
        return;
    case 2: return;  // calls by hand only (fudge flag 1)
    }
}

void acts_timer(int unit, peer *p) {
    (void)unit;
    refclock_state *pp = state_of(p);
    acts_unit *up = unit_of(p);
    if (up->timer != 0) {
        // The state is passed on as it stands. S_IDLE here means a redial, which goes straight to
        // acts_timeout and not through start_call, so that retry keeps pointing at the next
        // number.
        if (--up->timer == 0) acts_timeout(p, up->state);
        return;
    }
    if (pp->fudge_flags & CLK_FLAG1) {
        // Cleared so that one setting of the flag gives one call. A flag set while a timer runs is
        // kept and acted on once the timer is 0.
        pp->fudge_flags &= static_cast<u_char>(~CLK_FLAG1);
        start_call(p, up);
    }
}

// The lock file of a call: false when it exists (reported) or cannot be
// made (logged).
bool make_lock(peer *p, acts_unit *up) {
    char name[64];
    lock_name(name, sizeof(name), up->unit);
    // O_EXCL makes the test and the creation one step, so two programs cannot both believe they
    // made the file. The locked mark is set only after success, which keeps remove_lock from
    // deleting a lock that belongs to another program.
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, 0644);
    if (fd < 0) {
        if (errno == EEXIST)
            clock_event(p, "acts: port busy");
        else
            msyslog(LOG_ERR, "acts: lock file %s: %m", name);
        return false;
    }
    up->locked = 1;
    fchmod(fd, 0644);  // whatever the umask
    char text[24];
    std::snprintf(text, sizeof(text), "%d\n", static_cast<int>(getpid()));
    write_text(fd, text, "lock");
    close(fd);
    return true;
}

void remove_lock(acts_unit *up) {
    if (!up->locked) return;
    char name[64];
    lock_name(name, sizeof(name), up->unit);
    unlink(name);
    up->locked = 0;
}

}  // namespace

void acts_timeout(peer *p, int dstate) {
    refclock_state *pp = state_of(p);
    acts_unit *up = unit_of(p);
    switch (dstate) {
    case S_IDLE: {
        if (pp->io.fd != -1) return;  // a call is on
        if ((pp->fudge_flags & CLK_FLAG2) && !make_lock(p, up)) return;
        char device[32];
        std::snprintf(device, sizeof(device), "/dev/acts%d", up->unit);
        int fd = refclock_open(device, B19200, LINE_RAW | LINE_REMOTE);
        if (fd < 0) {
            msyslog(LOG_ERR, "acts: open fails %m");
            remove_lock(up);
            return;
        }
        pp->io.fd = fd;
        if (!io_addclock(&pp->io)) {
            msyslog(LOG_ERR, "acts: addclock fails");
            // Undone by hand, because acts_close would pass a descriptor that was not registered
            // to io_closeclock.
            close(fd);
            pp->io.fd = -1;
            remove_lock(up);
            return;
        }
        up->msgcnt = 0;
        up->bufptr = 0;
        // With an empty first slot there is nothing to dial: set-up and dialling are skipped and
        // the line counts as connected from the start, with 60 s to deliver timecodes.
        if (phone(up->retry) != nullptr) {
            mprintf_event(PEVNT_CLOCK, p, "SETUP %s", modem_setup);
            write_text(fd, modem_setup, "SETUP");
            write_text(fd, "\r", "SETUP");
            up->state = S_OK;
            up->timer = SETUP;
        } else {
            write_text(fd, "T", "T");  // a direct line
            up->state = S_CONNECT;
            up->timer = TIMECODE;
        }
        return;
    }
    case S_OK:
        clock_event(p, "no modem");
        acts_close(p);
        return;
    case S_DTR:
        clock_event(p, "no answer");
        acts_close(p);
        return;
    case S_CONNECT:
        if (up->msgcnt == 0) {
            clock_event(p, "no timecodes");
        } else {
            pp->last_reference = pp->last_receive;
            record_clock_stats(&p->srcadr, pp->a_lastcode);
            // acts_timecode gathers samples through refclock_process; they are handed on here, at
            // the end of the call, whether the 60 s ran out or the count of timecodes was reached.
            refclock_receive(p);
        }
        acts_close(p);
        return;
    default: return;
    }
}

void acts_close(peer *p) {
    refclock_state *pp = state_of(p);
    acts_unit *up = unit_of(p);
    if (pp->io.fd != -1) {
        clock_event(p, "close");
        // Dropping DTR tells the modem to hang up. It needs the open descriptor, so it comes
        // before io_closeclock.
        if (modem_tiocmbic(pp->io.fd, TIOCM_DTR) < 0)
            msyslog(LOG_ERR, "acts: ioctl(TIOCMBIC) failed: %m");
        io_closeclock(&pp->io);
    }
    remove_lock(up);
    // The next number 30 s later, when this call dialled one and got no
    // timecode. A call that never dialled (no modem, a refused set-up)
    // waits for the next poll: it would only try the same number again.
    const bool dialled = up->state >= S_DTR;
    up->state = S_IDLE;
    up->timer = 0;
    // retry was raised when the number was dialled, so it names the next one. With numbers in
    // slots 0 and 1 only, a failed call to slot 0 leaves retry at 1 and sets 30 s; a failed call
    // to slot 1 leaves 2, an empty slot, and the round is over. A direct line has retry 0 and an
    // empty slot 0, so it is not redialled.
    if (dialled && up->msgcnt == 0 && phone(up->retry) != nullptr) up->timer = REDIAL;
}

void acts_receive(recvbuf *rb) {
    peer *p = rb->recv_peer;
    // acts_shutdown leaves unit_record null, so input still queued at that point is dropped here.
    if (p == nullptr || p->procptr == nullptr || unit_of(p) == nullptr) return;
    refclock_state *pp = state_of(p);
    acts_unit *up = unit_of(p);

    char tbuf[ACTS_BMAX];
    // A partial line stays in buf between reads, so the read may bring no more than the room left:
    // with 100 characters held, 28 at most.
    int octets = refclock_gtraw(rb, tbuf, ACTS_BMAX - up->bufptr, &pp->last_receive);
    for (int k = 0; k < octets; k++) {
        const char c = tbuf[k];
        const u_char uc = static_cast<u_char>(c);
        if (c == '\n') {
            // Since "\r" is dropped below, a bare "\r\n" counts as an empty line too.
            if (up->bufptr == 0) {  // an empty line: an on-time mark
                up->tstamp = pp->last_receive;
                continue;
            }
            up->buf[up->bufptr] = '\0';
            up->bufptr = 0;
            acts_message(p, up->buf);
            // acts_message may have ended the call. The rest of this read belongs to that call and
            // would otherwise be handled in state S_IDLE.
            if (pp->io.fd == -1) return;  // hung up
        } else if (uc < 0x20 || uc == 0x7f) {
            // other control characters are dropped
        } else {
            // A marker is stored like other text as well as stamped. A "*" alone on its line
            // therefore reaches acts_timecode as a line of one character, with tstamp already
            // taken when the marker came and not at the line's end.
            up->buf[up->bufptr++] = c;
            if (c == '*' || c == '#') {
                up->tstamp = pp->last_receive;
                const char echo[2] = {c, '\0'};
                write_text(pp->io.fd, echo, "echo");
            }
        }
    }
}

void acts_message(peer *p, const char *msg) {
    refclock_state *pp = state_of(p);
    acts_unit *up = unit_of(p);
    if (debug) mprintf("acts: %d %s\n", static_cast<int>(std::strlen(msg)), msg);

    char word[ACTS_BMAX];
    // The first word decides, the full text is for the event: "CONNECT 9600" is matched as
    // "CONNECT".
    size_t n = std::strcspn(msg, " ");
    if (n >= sizeof(word)) n = sizeof(word) - 1;
    std::memcpy(word, msg, n);
    word[n] = '\0';

    switch (up->state) {
    case S_OK:
        if (std::strcmp(word, "OK") == 0) {
            const char *number = phone(up->retry);
            if (number == nullptr) break;
            mprintf_event(PEVNT_CLOCK, p, "DIAL #%d %s", up->retry, number);
            if (modem_tiocmbis(pp->io.fd, TIOCM_DTR) < 0)
                msyslog(LOG_ERR, "acts: ioctl(TIOCMBIS) failed: %m");
            write_text(pp->io.fd, number, "DIAL");
            write_text(pp->io.fd, "\r", "DIAL");
            // Raised after the DIAL event, which thus shows the slot in use, and before the
            // outcome is known, because acts_close looks at retry to find the number to try next.
            up->retry++;
            up->state = S_DTR;
            up->timer = ANSWER;
            return;
        }
        if (std::strcmp(word, modem_setup) == 0) return;  // the modem's echo
        break;
    case S_DTR:
        if (std::strcmp(word, "CONNECT") == 0) {
            clock_event(p, msg);
            up->state = S_CONNECT;
            up->timer = TIMECODE;
            return;
        }
        break;
    case S_CONNECT:
        if (std::strcmp(word, "NO") == 0) clock_event(p, msg);
        // msgcnt counts timecodes, not lines. After the 20th the call lasts until one more line
        // comes, which is not decoded, or until the timer runs out.
        if (up->msgcnt < MAXCODE) {
            acts_timecode(p, msg);
            return;
        }
        acts_timeout(p, S_CONNECT);
        return;
    default: break;
    }
    clock_event(p, msg);  // an unexpected answer ends the call
    acts_close(p);
}

// The exact length of the line selects the format, and sscanf must then fill each stored field or
// the line is reported as badly formatted. Lines of other lengths, such as greetings, are passed
// over silently. msgcnt rises only after a complete parse.
void acts_timecode(peer *p, const char *str) {
    refclock_state *pp = state_of(p);
    acts_unit *up = unit_of(p);
    // Only Spectracom format 2 carries a fraction; clearing it first keeps an old one out of the
    // other formats.
    pp->nsec = 0;
    bool sample = true;
    const size_t len = std::strlen(str);
    switch (len) {
    case 1:
        // The mark brings no time of its own: the sample uses the day, hour, minute and second
        // left in pp by the timecode before it.
        if (std::strcmp(str, "*") != 0) return;
        break;  // the on-time line of the last timecode
    case 20: {  // USNO
        long mjd;
        char word[4];
        if (std::sscanf(str, "%5ld %3d %2d%2d%2d %3s", &mjd, &pp->day, &pp->hour, &pp->minute,
                        &pp->second, word) != 6) {
            refclock_report(p, clk_bad_format);
            return;
        }
        pp->leap = LEAP_NOWARNING;
        std::memcpy(&pp->refid, "USNO", 4);
        up->msgcnt++;
        sample = false;  // taken at the "*" line that follows, the on-time mark
        break;
    }
    case 22: {  // Spectracom format 0
        char synchar, dstchar;
        int tz;
        if (std::sscanf(str, "%c %3d %2d:%2d:%2d %cTZ=%2d", &synchar, &pp->day, &pp->hour,
                        &pp->minute, &pp->second, &dstchar, &tz) != 7) {
            refclock_report(p, clk_bad_format);
            return;
        }
        pp->leap = synchar != ' ' ? LEAP_NOTINSYNC : LEAP_NOWARNING;
        std::memcpy(&pp->refid, "WWVB", 4);
        up->msgcnt++;
        break;
    }
    case 24: {  // Spectracom format 2
        char synchar, qualchar, leapchar, dstchar, tzchar;
        int year;
        long msec;
        if (std::sscanf(str, "%c%c%2d %3d %2d:%2d:%2d.%3ld%c%c%c", &synchar, &qualchar, &year,
                        &pp->day, &pp->hour, &pp->minute, &pp->second, &msec, &tzchar, &leapchar,
                        &dstchar) != 11) {
            refclock_report(p, clk_bad_format);
            return;
        }
        pp->nsec = msec * 1000000;
        // Loss of synchronisation outranks the leap letter: a line with both a non-blank synchar
        // and 'L' gives LEAP_NOTINSYNC.
        pp->leap = synchar != ' '   ? LEAP_NOTINSYNC
                   : leapchar == 'L' ? LEAP_ADDSECOND
                                     : LEAP_NOWARNING;
        std::memcpy(&pp->refid, "WWVB", 4);
        up->msgcnt++;
        break;
    }
    case 50: {  // NIST
        long mjd;
        int year, month, day, dst, leap;
        double dut1, msadv;
        char utc[10], flag;
        if (std::sscanf(str, "%5ld %2d-%2d-%2d %2d:%2d:%2d %2d %1d %3lf %5lf %9s %c", &mjd, &year,
                        &month, &day, &pp->hour, &pp->minute, &pp->second, &dst, &leap, &dut1,
                        &msadv, utc, &flag) != 13) {
            refclock_report(p, clk_bad_format);
            return;
        }
        pp->year = year + 2000;
        // The record wants the day of the year: 24-03-01 becomes year 2024, day 61.
        pp->day = ymd2yd(pp->year, month, day);
        pp->leap = leap == 1 ? LEAP_ADDSECOND : leap == 2 ? LEAP_DELSECOND : LEAP_NOWARNING;
        std::memcpy(&pp->refid, "NIST", 4);
        up->msgcnt++;
        // The count was raised just above, so timecodes one to nine without '#' give no sample and
        // the tenth does. Those nine still count, so the call is not taken as failed and no redial
        // follows.
        if (flag != '#' && up->msgcnt < NIST_ENOUGH) return;
        break;
    }
    case 78: {  // PTB
        int year, month, day, leapmonth;
        long mjd;
        double dut1, msadv;
        char leapdir, flag;
        // The first date and time are skipped except for the seconds; date, hour and minute come
        // from the second block, which has no seconds of its own. The starred fields are not part
        // of sscanf's count, hence 12.
        if (std::sscanf(str,
                        "%*4d-%*2d-%*2d %*2d:%*2d:%2d %*5c%*12c%4d%2d%2d%2d%2d%5ld%2lf%c%2d%3lf%*15c%c",
                        &pp->second, &year, &month, &day, &pp->hour, &pp->minute, &mjd, &dut1,
                        &leapdir, &leapmonth, &msadv, &flag) != 12) {
            refclock_report(p, clk_bad_format);
            return;
        }
        pp->leap = LEAP_NOWARNING;
        // The line names the month of a leap second, so the warning is set only when that is the
        // month of the line's own date.
        if (leapmonth == month) {
            if (leapdir == '+') pp->leap = LEAP_ADDSECOND;
            if (leapdir == '-') pp->leap = LEAP_DELSECOND;
        }
        pp->year = year;
        pp->day = ymd2yd(year, month, day);
        std::memcpy(&pp->refid, "PTB", 4);
        up->msgcnt++;
        break;
    }
    default: return;  // not a timecode
    }
    if (!sample) return;

    // the sample, at the on-time mark
    std::memcpy(&p->refid, &pp->refid, 4);
    // refclock_gtraw set last_receive to the time of the latest read; the sample must carry the
    // stamp of the on-time mark instead.
    pp->last_receive = up->tstamp;
    // A "*" that arrives before the first timecode of the call has no fields to go with it.
    if (up->msgcnt == 0) return;
    std::snprintf(pp->a_lastcode, sizeof(pp->a_lastcode), "%s", str);
    pp->lencode = static_cast<int>(std::strlen(pp->a_lastcode));
    if (!refclock_process(pp)) {
        refclock_report(p, clk_bad_time);
        return;
    }
    pp->last_reference = pp->last_receive;
}

void acts_reset(void) {
    if (modem_setup != def_modem_setup) std::free(const_cast<char *>(modem_setup));
    // With the pointer back on the built-in string, the next acts_start looks up the "modemsetup"
    // variable again.
    modem_setup = def_modem_setup;
}

// The last slot drives the time limits and redials: without acts_timer a call that gets no answer
// would stay open and fudge flag 1 would do nothing.
const refclock_driver refclock_acts = {acts_start, acts_shutdown, acts_poll, nullptr,
                                       nullptr,    nullptr,       acts_timer};
