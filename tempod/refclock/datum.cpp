// Type 17, the Datum Precision Time System: a raw 9600 bd line with even
// parity on "/dev/datum" (the same device for every unit). Each poll sends
// the time request "//k/mn"; the reply is 7 octets of packed decimal (day
// of year, time of day, milliseconds), stamped with the arrival of its
// first octet and handed over as soon as it is whole.
#include <fcntl.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alloc.h"
#include "calendar.h"
#include "drivers.h"
#include "logging.h"
#include "ntp_io.h"
#include "recvbuf.h"
#include "serial_clock.h"

namespace {

constexpr const char *DATUM_DEVICE = "/dev/datum";
constexpr int DATUM_REPLY = 7;  // octets of a reply
constexpr cc_t DATUM_TIMEOUT = 30;  // read time-out, tenths of a second

char time_request[7];  // the request, "//k/mn" (datum_pts_init)

struct datum_unit {
    peer *p;
    int fd;
    int unit;
    l_fp lastrec;     // arrival of the reply's first octet
    l_fp lastref;     // the reply's time
    u_long yearstart; // clocktime's year cache
    int day, hour, minute, second, msec, usec;
    u_char reply[DATUM_REPLY];
    int index;        // octets of reply received
};

void datum_pts_init(void) { std::memcpy(time_request, "//k/mn", 7); }

// One digit of a nibble: false when it is none.
bool digit(int nibble, int *out) {
    *out = nibble;
    return nibble <= 9;
}

// The reply's packed decimal fields: false when a nibble is no digit.
bool decode(datum_unit *up) {
    const u_char *r = up->reply;
    int d[13];
    bool ok = digit(r[0] & 0x0f, &d[0]) && digit(r[1] >> 4, &d[1]) && digit(r[1] & 0x0f, &d[2]) &&
              digit((r[2] >> 4) & 0x3, &d[3]) && digit(r[2] & 0x0f, &d[4]) &&
              digit((r[3] >> 4) & 0x7, &d[5]) && digit(r[3] & 0x0f, &d[6]) &&
              digit((r[4] >> 4) & 0x7, &d[7]) && digit(r[4] & 0x0f, &d[8]) &&
              digit(r[5] >> 4, &d[9]) && digit(r[5] & 0x0f, &d[10]) && digit(r[6] >> 4, &d[11]);
    if (!ok) return false;
    up->day = d[0] * 100 + d[1] * 10 + d[2];
    up->hour = d[3] * 10 + d[4];
    up->minute = d[5] * 10 + d[6];
    up->second = d[7] * 10 + d[8];
    up->msec = d[9] * 100 + d[10] * 10 + d[11];
    up->usec = up->msec * 1000;
    return true;
}

void datum_pts_receive(recvbuf *rb) {
    peer *p = rb->recv_peer;
    refclock_state *pp = clock_state(p);
    datum_unit *up = clock_unit<datum_unit>(p);
    if (up->index >= DATUM_REPLY) return;  // beyond the reply, until the next poll
    if (up->index == 0) up->lastrec = rb->recv_time;
    for (int k = 0; k < rb->recv_length && up->index < DATUM_REPLY; k++)
        up->reply[up->index++] = rb->recv_buffer[k];
    if (up->index < DATUM_REPLY) return;

    if (!decode(up)) {
        refclock_report(p, clk_bad_format);
        return;
    }
    u_int32 sec;
    if (!set_timecode(pp, pp->year, up->day, up->hour, up->minute, up->second,
                      static_cast<long>(up->usec) * 1000) ||
        !clocktime(up->day, up->hour, up->minute, up->second, 0, up->lastrec.l_ui, &up->yearstart,
                   &sec)) {
        msyslog(LOG_ERR, "Datum_PTS: Bad clocktime");
        refclock_report(p, clk_bad_time);
        return;
    }
    up->lastref.l_ui = sec;
    up->lastref.l_uf = static_cast<u_int32>(
        (static_cast<u_int64>(up->usec) * 4294967296ULL + 500000) / 1000000);
    refclock_process_offset(pp, up->lastref, up->lastrec, pp->fudgetime1);
    pp->last_reference = up->lastrec;
    refclock_receive(p);
}

void datum_pts_poll(int unit, peer *p) {
    (void)unit;
    refclock_state *pp = clock_state(p);
    datum_unit *up = clock_unit<datum_unit>(p);
    pp->polls++;
    if (write(up->fd, time_request, 6) != 6) {
        std::perror("TIME_REQUEST");
        refclock_report(p, clk_fault);
    }
    up->index = 0;
}

// Registering the line failed or its set-up did: nothing stays open.
int datum_fail(refclock_state *pp, int fd, datum_unit *up) {
    close(fd);
    pp->io.fd = -1;
    std::free(up);
    return 0;
}

int datum_pts_start(int unit, peer *p) {
    refclock_state *pp = clock_state(p);
    // never blocking (the I/O layer would make it so again), never the
    // controlling terminal, never created
    int fd = open(DATUM_DEVICE, O_RDWR | O_NONBLOCK | O_NOCTTY);
    if (fd == 0) {  // a clock never holds descriptor 0
        fd = fcntl(0, F_DUPFD, 1);
        close(0);
    }
    if (fd < 0) {
        msyslog(LOG_ERR, "Datum_PTS: open(\"%s\", O_RDWR) failed: %m", DATUM_DEVICE);
        return 0;
    }
    datum_unit *up = static_cast<datum_unit *>(emalloc_zero(sizeof(datum_unit)));
    up->p = p;
    up->fd = fd;
    up->unit = unit;

    struct termios tio;
    std::memset(&tio, 0, sizeof(tio));
    tio.c_iflag = IGNBRK;
    tio.c_oflag = 0;
    tio.c_cflag = CS8 | PARENB | CREAD | CLOCAL;
    tio.c_lflag = 0;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = DATUM_TIMEOUT;
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    if (tcsetattr(fd, TCSANOW, &tio) < 0) {
        msyslog(LOG_ERR, "Datum_PTS: tcsetattr(\"%s\") failed: %m", DATUM_DEVICE);
        return datum_fail(pp, fd, up);
    }
    pp->io.clock_recv = datum_pts_receive;
    pp->io.srcclock = p;
    pp->io.datalen = 0;
    pp->io.fd = fd;
    if (!io_addclock(&pp->io)) {
        msyslog(LOG_ERR, "Datum_PTS: Problem adding clock");
        return datum_fail(pp, fd, up);
    }
    pp->unit_record = up;
    return 1;
}

void datum_pts_shutdown(int unit, peer *p) {
    if (clock_state(p)->unit_record == nullptr) return;  // a start that failed
    msyslog(LOG_ERR, "Datum_PTS: Shutdown Datum PTS");
    serial_shutdown(unit, p);
}

// The driver has nothing to change on a fudge and nothing to add to the
// debug record.
void datum_pts_control(int unit, const clock_control_record *in, clock_control_record *out,
                       peer *p) {
    (void)unit;
    (void)in;
    (void)out;
    (void)p;
}

void datum_pts_buginfo(int unit, clock_debug_record *out, peer *p) {
    (void)unit;
    (void)out;
    (void)p;
}

}  // namespace

const refclock_driver refclock_datum = {datum_pts_start, datum_pts_shutdown, datum_pts_poll,
                                        datum_pts_control, datum_pts_init, datum_pts_buginfo,
                                        nullptr};
