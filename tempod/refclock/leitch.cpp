// Type 13, the Leitch CSD 5300 master clock (leitch.h). Its debug output
// goes to standard error.
#include "leitch.h"

#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "calendar.h"
#include "drivers.h"
#include "logging.h"
#include "peer.h"
#include "recvbuf.h"
#include "refclock.h"

// Runs one serial clock through a request cycle whose position is kept in the unit's state field.
// leitch_poll writes the date request; leitch_receive then reads each arriving line according to
// the state, asks for the time once the date is good, and collects three time lines through
// time_line. leitch_process picks one of the three and passes it to the refclock framework. A line
// that fails its checks returns the cycle to idle, and the next poll begins again with the date.
// The date must come first, because time_line needs its yearday to build a full time stamp.
leitch_unit leitchunits[MAXUNITS];
// Set only as the last step of a successful start, so a start that fails halfway can be tried
// again.
u_char unitinuse[MAXUNITS];
// This table and refid hold fudge values apart from the unit record, so values given before the
// start survive its memset and are applied there.
u_char stratumtouse[MAXUNITS];
u_int32 refid[MAXUNITS];

namespace {

// A power of two in seconds: 2^-20 is about one microsecond.
constexpr signed char LEITCH_PRECISION = -20;
constexpr u_char LEITCH_TYPE = 13;
constexpr int LEITCH_LINE = 7;          // six digits and the line end
constexpr u_short LEITCH_FUDGE_MS = 15;
constexpr int TIME_ZONE = 0;            // the time lines are UTC, as every clock's

const char LEITCH_DATE[] = "D\r";       // written with its NUL: three octets
const char LEITCH_TIME[] = "T\r";

// February with 29 days; common years are corrected afterwards.
const int days_in_month[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

int days_per_year(int year) {
    return (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) ? 366 : 365;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Two digits at p.
int pair(const char *p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

void leitch_send(leitch_unit *up, const char *s) {
    if (debug) std::fprintf(stderr, "write leitch %s\n", s);
    // The count of 3 takes in the string's terminating NUL, so both requests must stay two
    // characters long. A failed write is only logged; the caller still advances the state, and the
    // next poll resets it when no answer comes.
    if (write(up->leitchio.fd, s, 3) < 3) {
        if (debug)
            std::fprintf(stderr, "leitch_send: unit %d send failed\n", up->unit);
        else
            msyslog(LOG_ERR, "leitch_send: unit %d send failed %m", up->unit);
    }
}

void leitch_init(void) {
    std::memset(leitchunits, 0, sizeof(leitchunits));
    std::memset(unitinuse, 0, sizeof(unitinuse));
    for (int i = 0; i < MAXUNITS; i++) {
        // Zero is a valid descriptor, so the memset alone would make an unopened unit look open to
        // leitch_shutdown.
        leitchunits[i].leitchio.fd = -1;  // no line yet
        std::memcpy(&refid[i], "ATOM", 4);
    }
}

int leitch_start(int unit, peer *p) {
    if (unit < 0 || unit >= MAXUNITS) {
        msyslog(LOG_ERR, "leitch_start: unit %d invalid", unit);
        return 0;
    }
    if (unitinuse[unit]) {
        msyslog(LOG_ERR, "leitch_start: unit %d in use", unit);
        return 0;
    }
    char device[32];
    std::snprintf(device, sizeof(device), "/dev/leitch%d", unit);
    int fd = refclock_open_line(device);
    if (fd == -1) {
        msyslog(LOG_ERR, "leitch_start: open of %s: %m", device);
        return 0;
    }
    leitch_unit *up = &leitchunits[unit];
    std::memset(up, 0, sizeof(*up));
    // Failures below return with -1 still in place, so a later shutdown won't close a descriptor
    // already closed here.
    up->leitchio.fd = -1;

    struct termios ttyb;
    if (tcgetattr(fd, &ttyb) < 0) {
        msyslog(LOG_ERR, "leitch_start: tcgetattr(%s): %m", device);
        close(fd);
        return 0;
    }
    // ICRNL turns a carriage return into the newline that ends a line in canonical mode.
    ttyb.c_iflag = IGNBRK | IGNPAR | ICRNL;
    ttyb.c_oflag = 0;
    ttyb.c_cflag = CS8 | CREAD | CLOCAL;
    // The speeds are set after c_cflag is assigned, since on some systems they are stored in that
    // field and the assignment would wipe them.
    cfsetispeed(&ttyb, B300);
    cfsetospeed(&ttyb, B300);
    // Canonical mode delivers whole lines, which leitch_receive relies on for its length test.
    // ECHO is left off, so received data isn't sent back to the clock.
    ttyb.c_lflag = ICANON;
    // With erase and kill disabled, no received byte can edit the line being gathered.
    ttyb.c_cc[VERASE] = _POSIX_VDISABLE;
    ttyb.c_cc[VKILL] = _POSIX_VDISABLE;
    if (tcsetattr(fd, TCSANOW, &ttyb) < 0) {
        msyslog(LOG_ERR, "leitch_start: tcsetattr(%s): %m", device);
        close(fd);
        return 0;
    }
    // Drops input queued before the line settings took effect.
    if (tcflush(fd, TCIOFLUSH) < 0) {
        msyslog(LOG_ERR, "leitch_start: tcflush(%s): %m", device);
        close(fd);
        return 0;
    }

    up->peer = p;
    up->unit = static_cast<u_char>(unit);
    up->state = STATE_IDLE;
    up->fudge1 = LEITCH_FUDGE_MS;
    up->leitchio.clock_recv = leitch_receive;
    up->leitchio.srcclock = p;
    up->leitchio.datalen = 0;
    up->leitchio.fd = fd;
    // The receive routine, source and descriptor must be filled in before this call, which hands
    // the record to the I/O code.
    if (!io_addclock(&up->leitchio)) {
        up->leitchio.fd = -1;
        close(fd);
        return 0;
    }
    refclock_state *pp = static_cast<refclock_state *>(p->procptr);
    pp->unit_record = up;

    p->precision = LEITCH_PRECISION;
    p->stratum = stratumtouse[unit];
    p->refid = refid[unit];
    pp->refid = refid[unit];  // the framework copies it to the association
    unitinuse[unit] = 1;
    return 1;
}

void leitch_shutdown(int unit, peer *p) {
    // The peer test keeps an association whose start was refused from closing the line another one
    // owns.
    if (unit == 0 && leitchunits[0].peer == p && leitchunits[0].leitchio.fd != -1)
        io_closeclock(&leitchunits[0].leitchio);
    if (debug) std::fprintf(stderr, "leitch_shutdown()\n");
}

void leitch_poll(int unit, peer *p) {
    (void)p;
    if (unit < 0 || unit >= MAXUNITS) return;
    leitch_unit *up = &leitchunits[unit];
    if (debug) std::fprintf(stderr, "leitch_poll()\n");
    // This poll only resets the cycle and sends nothing, so a silent clock is asked at every
    // second poll.
    if (up->state != STATE_IDLE) {
        up->state = STATE_IDLE;  // the clock stopped answering: the next poll starts again
        return;
    }
    leitch_send(up, LEITCH_DATE);
    up->state = STATE_DATE;
}

void leitch_control(int unit, const clock_control_record *in, clock_control_record *out,
                    peer *p) {
    if (unit < 0 || unit >= MAXUNITS) {
        msyslog(LOG_ERR, "leitch_control: unit %d invalid", unit);
        return;
    }
    if (in != nullptr) {
        // Stored even when the unit isn't running; leitch_start picks the values up later.
        if (in->have_flags & CLK_HAVEVAL1) stratumtouse[unit] = static_cast<u_char>(in->fudgeval1);
        if (in->have_flags & CLK_HAVEVAL2) refid[unit] = in->fudgeval2;
        if (unitinuse[unit] && p != nullptr) {
            p->stratum = stratumtouse[unit];
            p->refid = refid[unit];
        }
    }
    // Filled after the input is applied, so a call with both records reports the new values.
    if (out != nullptr) {
        std::memset(out, 0, sizeof(*out));
        out->type = LEITCH_TYPE;
        out->have_flags = CLK_HAVEVAL1 | CLK_HAVEVAL2;
        out->fudgeval1 = stratumtouse[unit];
        out->fudgeval2 = refid[unit];
        out->lastcode = "";
        out->description = "Leitch: CSD 5300 Master Clock System Driver";
    }
}

// One time line converted: the line's reference and receive time stamps.
bool time_line(leitch_unit *up, recvbuf *rb, int which, l_fp *reftime, l_fp *codetime) {
    if (!leitch_get_time(rb, up, which)) return false;
    u_int32 sec;
    // No year is passed: the arrival time's seconds serve as the reference for finding it, and
    // yearstart carries state between calls.
    if (!clocktime(up->yearday, up->hour, up->minute, up->second, TIME_ZONE, rb->recv_time.l_ui,
                   &up->yearstart, &sec))
        return false;
    reftime->l_ui = sec;
    // Milliseconds become a 32-bit binary fraction, rounded to nearest: 15 gives 64424509, about
    // 0.015 of 2^32. The 64-bit product can't overflow for any u_short.
    reftime->l_uf = static_cast<u_int32>(
        (static_cast<u_int64>(up->fudge1) * 1000u * 4294967296ull + 500000u) / 1000000u);
    if (debug) std::fprintf(stderr, "%lu\n", static_cast<unsigned long>(reftime->l_ui));
    *codetime = rb->recv_time;
    return true;
}

}  // namespace

void leitch_receive(recvbuf *rb) {
    peer *p = rb->recv_peer;
    if (p == nullptr || p->procptr == nullptr) return;
    refclock_state *pp = static_cast<refclock_state *>(p->procptr);
    leitch_unit *up = static_cast<leitch_unit *>(pp->unit_record);
    if (up == nullptr) return;
    const char *dpt = reinterpret_cast<const char *>(rb->recv_buffer);
    const int dlen = rb->recv_length;
    if (debug) std::fprintf(stderr, "leitch_recieve(%*.*s)\n", dlen, dlen, dpt);
    // Lines of another length are dropped without touching the state, so a blank line doesn't
    // break the cycle.
    if (dlen != LEITCH_LINE) return;

    switch (up->state) {
    case STATE_IDLE: return;
    case STATE_DATE:
        if (!leitch_get_date(rb, up)) {
            up->state = STATE_IDLE;
            return;
        }
        leitch_send(up, LEITCH_TIME);
        if (debug) std::fprintf(stderr, "%u\n", static_cast<unsigned>(up->yearday));
        up->state = STATE_TIME1;
        return;
    case STATE_TIME1:
        up->state = time_line(up, rb, 1, &up->reftime1, &up->codetime1) ? STATE_TIME2 : STATE_IDLE;
        return;
    case STATE_TIME2:
        up->state = time_line(up, rb, 2, &up->reftime2, &up->codetime2) ? STATE_TIME3 : STATE_IDLE;
        return;
    case STATE_TIME3:
        // The state returns to idle whether or not the third line was good; a bad one discards the
        // two before it.
        if (time_line(up, rb, 3, &up->reftime3, &up->codetime3)) leitch_process(up);
        up->state = STATE_IDLE;
        return;
    default:
        msyslog(LOG_ERR, "leitech_receive: invalid state %d unit %d", up->state, up->unit);
        return;
    }
}

bool leitch_get_date(recvbuf *rb, leitch_unit *up) {
    const char *b = reinterpret_cast<const char *>(rb->recv_buffer);
    if (rb->recv_length < 6) return false;
    for (int i = 0; i < 6; i++)
        if (!is_digit(b[i])) return false;
    up->year = static_cast<short>(pair(b));
    up->month = static_cast<short>(pair(b + 2));
    up->day = static_cast<short>(pair(b + 4));
    if (up->month < 1 || up->month > 12) return false;
    if (up->day > days_in_month[up->month - 1]) return false;

    int yearday = up->day;
    for (int i = 0; i < up->month - 1; i++) yearday += days_in_month[i];
    // Two-digit years pivot at 90: 90 is 2090 and 91 is 1991.
    int year = up->year + (up->year <= 90 ? 2000 : 1900);
    // The table counts 29 days in February, so later months lose one in a common year: 230301
    // gives 1 + 31 + 29 = 61, then 60, while 240301 stays 61.
    if (days_per_year(year) == 365 && up->month > 2) yearday--;
    up->yearday = static_cast<short>(yearday);
    return true;
}

bool leitch_get_time(recvbuf *rb, leitch_unit *up, int which) {
    (void)which;
    const char *b = reinterpret_cast<const char *>(rb->recv_buffer);
    if (rb->recv_length < 6) return false;
    for (int i = 0; i < 6; i++)
        if (!is_digit(b[i])) return false;
    up->hour = static_cast<short>(pair(b));
    up->minute = static_cast<short>(pair(b + 2));
    up->second = static_cast<short>(pair(b + 4));
    // The digit test rules out negative values, so only upper bounds are checked. Second 60 admits
    // a leap second.
    return up->hour <= 23 && up->minute <= 60 && up->second <= 60;
}

void leitch_process(leitch_unit *up) {
    auto offset = [](const l_fp &ref, const l_fp &code) {
        l_fp d = ref;
        L_SUB(&d, &code);
        // The cast makes a clock time earlier than its arrival a negative offset, so the
        // comparison below is signed. With offsets of -5, -20 and -20 ms the third line is chosen.
        return static_cast<int64>(lfp_to_u64(d));
    };
    const l_fp *ref[3] = {&up->reftime1, &up->reftime2, &up->reftime3};
    const l_fp *code[3] = {&up->codetime1, &up->codetime2, &up->codetime3};
    int best = 0;
    int64 best_off = offset(*ref[0], *code[0]);
    for (int k = 1; k < 3; k++) {
        int64 off = offset(*ref[k], *code[k]);
        if (off <= best_off) {  // between equal offsets the later line's
            best = k;
            best_off = off;
        }
    }
    peer *p = up->peer;
    refclock_state *pp = static_cast<refclock_state *>(p->procptr);
    // fudgetime1 is a separate correction from the unit's fudge1, which time_line already put into
    // the reference stamp.
    refclock_process_offset(pp, *ref[best], *code[best], pp->fudgetime1);
    refclock_receive(p);
}

const refclock_driver refclock_leitch = {leitch_start, leitch_shutdown, leitch_poll, leitch_control,
                                         leitch_init,  nullptr,         nullptr};
