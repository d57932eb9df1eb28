// Type 29, Trimble TSIP receivers (palisade.h). Most diagnostics go to
// standard output; the messages that matter to an operator go to syslog.
#include "palisade.h"

#include <sys/ioctl.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alloc.h"
#include "calendar.h"
#include "drivers.h"
#include "logging.h"
#include "modem_lines.h"
#include "ntp_packet.h"
#include "peer.h"
#include "recvbuf.h"
#include "refclock.h"
#include "stats.h"
#include "systime.h"

// Asks a Trimble receiver for the time and turns its TSIP packets into refclock samples. A poll
// sets poll_state to 2 and, unless CLK_FLAG2 is set, pulses RTS and notes the system time; a
// Praecis unit first gets a status request, and its pulse follows the reply. Input passes through
// the framer in palisade_io to palisade_receive, where TSIP_decode fills in the date and time for
// refclock_process. An accepted time sets poll_state to 0, an unusable one to -1, so a poll yields
// at most one sample. While praecis_msg is set, input of Praecis units bypasses the framer.
int praecis_msg;

// Indexed by the tracking status of the 8F-AD packet; decode_8f maps values outside 0-14 to the
// last entry before it looks here.
const char *const Tracking_Status[15] = {
    "Doing Fixes", "Good 1SV",     "Approx. 1SV",  "Need Time",    "Need INIT",
    "PDOP too High", "Bad 1SV",    "0SV Usable",   "1SV Usable",   "2SV Usable",
    "3SV Usable",  "No Integrity", "Diff Corr",    "Overdet Clock", "Invalid",
};

namespace {

// A power of two in seconds: 2^-20 s is about one microsecond.
constexpr signed char PALISADE_PRECISION = -20;
// Poll intervals are powers of two as well, so 4 and 5 mean 16 and 32 seconds.
constexpr u_char PALISADE_MINPOLL = 4;
constexpr u_char PALISADE_MAXPOLL = 5;
constexpr u_char SYNC_UHF_RADIO = 4;  // clock source of the system status word
constexpr int PRAECIS_BUF = 100;      // the status reply, NUL included
constexpr double SECONDS_PER_WEEK = 604800.0;

// The Praecis status reply collected so far (shared, as praecis_msg).
char praecis_buf[PRAECIS_BUF];
// Octets held in praecis_buf, at most PRAECIS_BUF - 1. It persists between calls because a reply
// may arrive in several reads.
int praecis_len;

// Days before each month in a common year; day_of_year adds the leap day itself.
const int days_of_year[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

refclock_state *state_of(peer *p) { return static_cast<refclock_state *>(p->procptr); }
// Goes through procptr without a test, so palisade_io checks procptr before it calls this.
tsip_unit *unit_of(peer *p) { return static_cast<tsip_unit *>(state_of(p)->unit_record); }

// Gregorian rule: 2000 and 2024 are leap years, 1900 is not.
bool leap_year(int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// Statuses 2-7, 11 and 12: the receiver is not tracking.
bool not_tracking(int t) { return (t >= 2 && t <= 7) || t == 11 || t == 12; }

// Returns 1 when the unit runs and 0 on failure. Each failure path after the open closes the
// descriptor and frees what was allocated up to there, and unit_record is set once nothing more
// can fail.
int palisade_start(int unit, peer *p) {
    refclock_state *pp = state_of(p);
    char device[32];
    std::snprintf(device, sizeof(device), "/dev/palisade%d", unit);
    int fd = refclock_open(device, B9600, LINE_RAW);
    if (fd <= 0) {
        mprintf("Palisade(%d) start: open %s failed\n", unit, device);
        return 0;
    }
    msyslog(LOG_NOTICE, "Palisade(%d) fd: %d dev: %s", unit, fd, device);

    struct termios tio;
    if (tcgetattr(fd, &tio) < 0) {
        msyslog(LOG_ERR, "Palisade(%d) tcgetattr(fd, &tio): %m", unit);
        mprintf("Palisade(%d) tcgetattr(fd, &tio)\n", unit);
        close(fd);
        return 0;
    }
    // Odd parity is the default for the receiver types; the Thunderbolt case below takes it off
    // again.
    tio.c_cflag |= PARENB | PARODD;
    // With ICRNL set the terminal would turn each CR into LF, altering binary packet data and
    // hiding the CR LF that ends a Praecis reply.
    tio.c_iflag &= ~static_cast<tcflag_t>(ICRNL);

    tsip_unit *up = static_cast<tsip_unit *>(emalloc_zero(sizeof(tsip_unit)));
    // The low seven bits of ttl carry the receiver type. An unknown value is logged and accepted,
    // and then runs with the default line settings and the plain RTS pulse.
    up->receiver_type = static_cast<int>(p->ttl & 0x7f);
    switch (up->receiver_type) {
    case CLK_TRIMBLE: break;
    case CLK_PRAECIS: msyslog(LOG_NOTICE, "Palisade(%d) Praecis mode enabled", unit); break;
    case CLK_THUNDERBOLT:
        msyslog(LOG_NOTICE, "Palisade(%d) Thunderbolt mode enabled", unit);
        // CSIZE is a mask over several bits, so it has to be cleared before CS8 is put in.
        tio.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CSIZE);
        tio.c_cflag |= CS8;  // 8N1, same speed
        break;
    case CLK_ACUTIME: msyslog(LOG_NOTICE, "Palisade(%d) Acutime Gold mode enabled", unit); break;
    default: msyslog(LOG_NOTICE, "Palisade(%d) mode unknown", unit); break;
    }
    if (tcsetattr(fd, TCSANOW, &tio) == -1) {
        msyslog(LOG_ERR, "Palisade(%d) tcsetattr(fd, &tio): %m", unit);
        mprintf("Palisade(%d) tcsetattr(fd, &tio)\n", unit);
        close(fd);
        std::free(up);
        return 0;
    }

    pp->io.clock_recv = palisade_io;
    pp->io.srcclock = p;
    pp->io.datalen = 0;
    pp->io.fd = fd;
    if (!io_addclock(&pp->io)) {
        mprintf("Palisade(%d) io_addclock\n", unit);
        close(fd);
        // Marks the descriptor as closed, so that palisade_shutdown would not close it a second
        // time.
        pp->io.fd = -1;
        std::free(up);
        return 0;
    }

    pp->unit_record = up;
    pp->description = "Trimble Palisade GPS";
    p->precision = PALISADE_PRECISION;
    p->clock_source = SYNC_UHF_RADIO;
    p->minpoll = PALISADE_MINPOLL;
    p->maxpoll = PALISADE_MAXPOLL;
    // Copies four octets: the three letters and the terminating NUL.
    std::memcpy(&pp->refid, "GPS", 4);
    up->ad_flags = 0;
    up->unit = static_cast<short>(unit);
    up->frame_state = TSIP_PARSED_EMPTY;
    up->frame_len = 0;

    // The set-up packets go out last, when input is connected and the unit record is in place, so
    // that answers find a unit to be framed in.
    if (up->receiver_type == CLK_THUNDERBOLT) init_thunderbolt(fd);
    if (up->receiver_type == CLK_ACUTIME) init_acutime(fd);
    return 1;
}

// Input is disconnected before the record is freed. The pointer is then cleared, which makes
// palisade_io drop a buffer that still names this peer.
void palisade_shutdown(int unit, peer *p) {
    (void)unit;
    refclock_state *pp = state_of(p);
    if (pp->io.fd != -1) io_closeclock(&pp->io);
    std::free(pp->unit_record);
    pp->unit_record = nullptr;
}

void palisade_poll(int unit, peer *p) {
    (void)unit;
    refclock_state *pp = state_of(p);
    tsip_unit *up = unit_of(p);
    pp->polls++;
    // A value above 0 means that no packet settled the last poll. After a refused packet it is -1,
    // so that poll is not reported a second time as unanswered.
    if (up->poll_state > 0) refclock_report(p, clk_no_reply);  // the last poll went unanswered
    up->poll_state = 2;
    if (debug)
        mprintf("palisade_poll: unit %d: polling %s\n", up->unit,
                (pp->fudge_flags & CLK_FLAG2) ? "synchronous packet" : "event");
    // No pulse is sent in this mode; palisade_io takes the time stamp at the DLE that opens a
    // packet instead.
    if (pp->fudge_flags & CLK_FLAG2) return;  // the receiver's own packets are used

    if (up->receiver_type == CLK_PRAECIS) {
        // A short or failed write does not lose the poll: it is logged and control falls through
        // to the direct pulse below.
        if (write(pp->io.fd, "SPSTAT\r\n", 8) == 8) {
            praecis_msg = 1;  // the pulse follows the reply
            return;
        }
        msyslog(LOG_ERR, "Palisade(%d) write: %m:", up->unit);
    }
    if (HW_poll(pp) < 0) refclock_report(p, clk_fault);
}

// The packet's data as the message layouts read them; false when its
// length is not the one expected.
bool length_is(const tsip_unit *up, int len) { return up->frame_len == len; }

}  // namespace

// ---------------------------------------------------------------------
// Values and packets

short getint(const u_char *bp) {
    // High octet first. The casts make the result signed 16-bit: ff fe gives -2. Callers that need
    // an unsigned number cast it back.
    return static_cast<short>(static_cast<u_short>(bp[0] << 8 | bp[1]));
}

long getlong(const u_char *bp) {
    // The octets are widened to unsigned before the shift, as shifting a high bit into the sign of
    // an int must be avoided. The step through int32 then keeps the sign where long has 64 bits.
    u_int32 v = static_cast<u_int32>(bp[0]) << 24 | static_cast<u_int32>(bp[1]) << 16 |
                static_cast<u_int32>(bp[2]) << 8 | static_cast<u_int32>(bp[3]);
    return static_cast<long>(static_cast<int32>(v));
}

double getdbl(const u_char *bp) {
    u_int64 v = 0;
    // The value is assembled by arithmetic, first octet highest, so the host's octet order does
    // not matter; 3f f0 and six zero octets give 1.0. The bits are then copied, since a cast would
    // convert the number.
    for (int k = 0; k < 8; k++) v = v << 8 | bp[k];
    double d;
    std::memcpy(&d, &v, sizeof(d));
    return d;
}

// dt points at day, month and a two-octet year. For 1 March 2024 the sum is 1 + 59, plus 1 for the
// leap day: 61. A month outside 1-12 gives -1, which the callers treat as a bad packet, and keeps
// the table index in range.
int day_of_year(const u_char *dt) {
    int day = dt[0], month = dt[1], year = getint(dt + 2);
    if (month < 1 || month > 12) return -1;
    int yday = day + days_of_year[month - 1];
    if (month > 2 && leap_year(year)) yday++;
    return yday;
}

// Starts a packet by resetting size, so one buffer can serve several packets in turn. id and sub
// are stored without doubling and therefore must not equal DLE.
void sendsupercmd(tsip_packet *buf, int id, int sub) {
    buf->data[0] = DLE;
    buf->data[1] = static_cast<u_char>(id);
    buf->data[2] = static_cast<u_char>(sub);
    buf->size = 3;
}

// A data octet equal to DLE is sent twice, so that the receiver does not take it for the start of
// the end mark. Both copies are stored or neither is; an octet that does not fit is dropped
// without notice.
void sendbyte(tsip_packet *buf, int octet) {
    int need = octet == DLE ? 2 : 1;
    if (buf->size + need > static_cast<int>(sizeof(buf->data)) - 2) return;  // room for DLE ETX
    if (octet == DLE) buf->data[buf->size++] = DLE;
    buf->data[buf->size++] = static_cast<u_char>(octet);
}

// High octet first, the order getint reads: 5 goes out as 00 05.
void sendint(tsip_packet *buf, int value) {
    sendbyte(buf, (value >> 8) & 0xff);
    sendbyte(buf, value & 0xff);
}

// The two octets of the end mark always fit, because sendbyte leaves room for them. Returns the
// count written, which may be short, or -1; afterwards the buffer needs sendsupercmd before it is
// used again.
int sendetx(tsip_packet *buf, int fd) {
    buf->data[buf->size++] = DLE;
    buf->data[buf->size++] = ETX;
    ssize_t n = write(fd, buf->data, static_cast<size_t>(buf->size));
    return n < 0 ? -1 : static_cast<int>(n);
}

void init_thunderbolt(int fd) {
    tsip_packet tx;
    sendsupercmd(&tx, 0x8e, 0xa2);  // UTC time
    sendbyte(&tx, 0x03);
    sendetx(&tx, fd);
    sendsupercmd(&tx, 0x8e, 0xa5);  // the packets broadcast
    sendint(&tx, 0x5);
    sendetx(&tx, fd);
}

void init_acutime(int fd) {
    tsip_packet tx;
    sendsupercmd(&tx, 0x8e, 0xa5);  // event packets only
    sendbyte(&tx, 0x02);
    sendbyte(&tx, 0x00);
    sendbyte(&tx, 0x00);
    sendbyte(&tx, 0x00);
    sendetx(&tx, fd);
}

// ---------------------------------------------------------------------
// Input

void palisade_io(recvbuf *rb) {
    // A buffer may arrive for a peer without a unit record, during start or after shutdown; it is
    // ignored.
    peer *p = rb->recv_peer;
    if (p == nullptr || p->procptr == nullptr || unit_of(p) == nullptr) return;
    refclock_state *pp = state_of(p);
    tsip_unit *up = unit_of(p);

    if (up->receiver_type == CLK_PRAECIS && praecis_msg) {
        praecis_parse(rb, p);
        return;
    }
    // The framer's state and length live in the unit, so a packet may be split over several reads
    // and one read may hold several packets. frame_buf[0] holds the id and frame_len counts the
    // octets after it: DLE 8f ad DLE ETX ends with frame_len 1.
    for (int k = 0; k < rb->recv_length; k++) {
        u_char c = rb->recv_buffer[k];
        switch (up->frame_state) {
        case TSIP_PARSED_DLE_1:
            // None of these can be a packet id. A DLE here most likely means that the framer began
            // inside a doubled DLE, so it goes back to hunting.
            if (c == 0x00 || c == ETX || c == DLE) {
                up->frame_state = TSIP_PARSED_EMPTY;
            } else {
                up->frame_buf[0] = c;  // the packet id
                up->frame_state = TSIP_PARSED_DATA;
            }
            break;
        case TSIP_PARSED_DATA:
            if (c == DLE) {
                // Nothing is stored yet: the next octet decides between a data octet equal to DLE
                // and the end of the packet.
                up->frame_state = TSIP_PARSED_DLE_2;
            } else if (up->frame_len >= TSIP_MAX_DATA) {
                up->frame_state = TSIP_PARSED_EMPTY;  // too long: dropped
            } else {
                up->frame_buf[++up->frame_len] = c;
            }
            break;
        case TSIP_PARSED_DLE_2:
            if (c == DLE) {  // a doubled DLE
                if (up->frame_len >= TSIP_MAX_DATA) {
                    up->frame_state = TSIP_PARSED_EMPTY;
                } else {
                    up->frame_buf[++up->frame_len] = c;
                    up->frame_state = TSIP_PARSED_DATA;
                }
            } else if (c == ETX) {
                // The packet is handled in the second switch, before the next octet is read, so
                // frame_buf is not overwritten under the decoder.
                up->frame_state = TSIP_PARSED_FULL;
            } else {
                // abandoned: as if a packet began here (the octet after
                // this one is taken as the id)
                up->frame_state = TSIP_PARSED_DLE_1;
                up->frame_buf[0] = c;
            }
            break;
        default:  // empty, full
            up->frame_state = c == DLE ? TSIP_PARSED_DLE_1 : TSIP_PARSED_EMPTY;
            break;
        }
        // Acts on the state just entered. The length is reset on each start or abandonment, so the
        // id and data of a new packet begin at the front of the buffer.
        switch (up->frame_state) {
        case TSIP_PARSED_DLE_1:
            up->frame_len = 0;
            // Without this flag last_receive was set by HW_poll at the pulse and must not be
            // overwritten here.
            if (pp->fudge_flags & CLK_FLAG2) get_systime(&pp->last_receive);
            break;
        case TSIP_PARSED_EMPTY: up->frame_len = 0; break;
        case TSIP_PARSED_FULL: palisade_receive(p); break;
        default: break;
        }
    }
}

void palisade_receive(peer *p) {
    refclock_state *pp = state_of(p);
    tsip_unit *up = unit_of(p);
    // octets past the packet read as zero, never as an earlier packet's
    std::memset(up->frame_buf + up->frame_len + 1, 0,
                sizeof(up->frame_buf) - static_cast<size_t>(up->frame_len) - 1);
    // The decoder runs even when no poll is waiting, because it also keeps the leap indicator and
    // ad_flags up to date. Only then is its result dropped.
    if (TSIP_decode(p) == 0 || up->poll_state <= 0) return;

    // Cleared before the sample is processed: later packets of the same poll produce nothing, even
    // if refclock_process refuses this one.
    up->poll_state = 0;
    pp->lencode = 0;
    if (debug)
        mprintf("palisade_receive: unit %d: %4d %03d %02d:%02d:%02d.%09ld\n", up->unit, pp->year,
                pp->day, pp->hour, pp->minute, pp->second, pp->nsec);
    int n = std::snprintf(pp->a_lastcode, sizeof(pp->a_lastcode), "%4d %03d %02d:%02d:%02d.%09ld",
                          pp->year, pp->day, pp->hour, pp->minute, pp->second, pp->nsec);
    // snprintf returns the length the full text would have had; strlen gives what is really in
    // a_lastcode if it was cut.
    pp->lencode = n < 0 ? 0 : static_cast<int>(std::strlen(pp->a_lastcode));
    if (!refclock_process(pp)) {
        refclock_report(p, clk_bad_time);
        mprintf("palisade_receive: unit %d: refclock_process failed!\n", up->unit);
        return;
    }
    record_clock_stats(&p->srcadr, pp->a_lastcode);
    if (debug) mprintf("palisade_receive: unit %d: %s\n", up->unit, prettydate(&pp->last_receive));
    pp->last_reference = pp->last_receive;
    refclock_receive(p);
}

namespace {

// A bad packet: reported, the poll's sample blocked.
int bad_packet(peer *p, tsip_unit *up, int event) {
    refclock_report(p, clk_bad_format);
    // Negative rather than 0 marks a refusal. Both stop further samples until the next poll sets 2
    // again.
    up->poll_state = -1;
    mprintf("TSIP_decode: unit %d: bad packet %02x-%02x event %d len %d\n", up->unit,
            up->frame_buf[0], up->frame_buf[1], event, up->frame_len);
    return 0;
}

// A packet that says the time is not usable.
int bad_time(peer *p, tsip_unit *up) {
    refclock_report(p, clk_bad_time);
    up->poll_state = -1;
    return 0;
}

void print_timing_flags(int flags) {
    mprintf("\nTiming Flags are:\n");
    mprintf("Timing flag value is: 0x%X\n", flags);
    mprintf((flags & 0x01) ? "\tGetting UTC time\n" : "\tGetting GPS time\n");
    mprintf((flags & 0x02) ? "\tPPS is from UTC\n" : "\tPPS is from GPS\n");
    mprintf((flags & 0x04) ? "\tTime is not Set\n" : "\tTime is Set\n");
    mprintf((flags & 0x08) ? "\tI dont have UTC info\n" : "\tI have UTC info\n");
    mprintf((flags & 0x10) ? "\tTime is from USER\n\n" : "\tTime is from GPS\n\n");
}

// Returns 0 when the packet gives no sample, otherwise 1 or 2 with date and time in pp; the caller
// tests only for nonzero. The offsets into mb count from the id at mb[0], so a packet with
// frame_len 74 ends at mb[74].
int decode_8f(peer *p, refclock_state *pp, tsip_unit *up) {
    const u_char *mb = up->frame_buf;
    // A packet too short to hold the number counts as event 0. Without CLK_FLAG2 it is thus passed
    // over quietly instead of being reported as bad.
    int event = up->frame_len >= 3 ? static_cast<u_short>(getint(mb + 2)) : 0;
    if (!(pp->fudge_flags & CLK_FLAG2) && event == 0) return 0;  // not caused by a poll

    switch (mb[1]) {
    case 0x0b: {  // comprehensive time
        // Here the poll is tested before the length, so a malformed packet between polls is
        // ignored; the primary timing and UTC cases check the length first and report it at any
        // time.
        if (up->poll_state <= 0) return 0;
        if (!length_is(up, 74)) return bad_packet(p, up, event);
        if (debug > 1) {
            mprintf("TSIP_decode: unit %d: Latitude: %.6f Longitude: %.6f Altitude: %.2f m\n",
                    up->unit, getdbl(mb + 43) * 180.0 / M_PI, getdbl(mb + 51) * 180.0 / M_PI,
                    getdbl(mb + 59));
            mprintf("TSIP_decode: unit %d: Sats:", up->unit);
            for (int k = 67; k < 75; k++) mprintf(" %d", mb[k]);
            mprintf("\n");
        }
        // With no known offset the time cannot be brought to UTC, so the packet is refused rather
        // than used.
        if (getint(mb + 17) == 0) {
            mprintf("TSIP_decode: UTC Offset Unknown\n");
            return bad_packet(p, up, event);
        }
        double secs = getdbl(mb + 4);
        // Checked before the conversion to long, which is undefined for NaN or huge values. NaN
        // would pass both comparisons, hence isfinite.
        if (!std::isfinite(secs) || secs < 0.0 || secs > SECONDS_PER_WEEK)
            return bad_packet(p, up, event);
        double whole = std::floor(secs);
        pp->nsec = static_cast<long>((secs - whole) * 1e9);
        // Seconds of the week reduced to the day: 100000.25 leaves 13600, which is 03:46:40, with
        // nsec 250000000. The end value 604800 becomes 00:00:00.
        long tod = static_cast<long>(whole) % 86400;
        pp->hour = static_cast<int>(tod / 3600);
        pp->minute = static_cast<int>(tod % 3600 / 60);
        pp->second = static_cast<int>(tod % 60);
        pp->day = day_of_year(mb + 12);
        if (pp->day < 0) return bad_packet(p, up, event);
        pp->year = getint(mb + 14);
        if (debug > 1)
            mprintf("TSIP_decode: unit %d: %02X #%d %02d:%02d:%02d.%09ld %02d/%02d/%04d UTC %02d\n",
                    up->unit, mb[1], event, pp->hour, pp->minute, pp->second, pp->nsec, mb[13],
                    mb[12], pp->year, getint(mb + 17));
        // ad_flags is nonzero when an 8F-AD packet with flags came since the last 8F-0B. Clearing
        // it makes the choice anew each time, so these packets are used again once the 8F-AD
        // packets stop.
        if (up->ad_flags == 0) return 2;
        up->ad_flags = 0;  // 8F-AD packets arrive: they are used instead
        return 0;
    }
    case 0xab: {  // primary timing
        if (!length_is(up, 17)) return bad_packet(p, up, event);
        if (up->poll_state <= 0) return 0;
        if (getint(mb + 8) == 0) {
            mprintf("TSIP_decode: UTC Offset Unknown\n");
            return bad_packet(p, up, event);
        }
        int flags = mb[10];
        if ((flags & 0x1d) == 0) {
            pp->leap = LEAP_NOTINSYNC;
            return bad_time(p, up);
        }
        // This packet is read to whole seconds, so a fraction left in pp by an earlier packet has
        // to go.
        pp->nsec = 0;
        print_timing_flags(flags);
        pp->day = day_of_year(mb + 14);
        if (pp->day < 0) return bad_packet(p, up, event);
        pp->year = getint(mb + 16);
        pp->hour = mb[13];
        pp->minute = mb[12];
        pp->second = mb[11];
        return 1;
    }
    case 0xac:  // supplemental timing
        if (up->poll_state <= 0) return 0;
        if (!length_is(up, 68)) return bad_packet(p, up, event);
        // Gives no time itself. The indicator stays in pp for the samples of the 8F-AB packets,
        // which set none when accepted.
        pp->leap = (getint(mb + 11) & 0x80) ? LEAP_ADDSECOND : LEAP_NOWARNING;
        if (debug > 1)
            mprintf("TSIP_decode: unit %d: receiver mode %d disciplining mode %d\n", up->unit,
                    mb[2], mb[3]);
        return 0;
    case 0xad: {  // UTC time
        if (!length_is(up, 22)) return bad_packet(p, up, event);
        // Stored before the poll test, so that the 8F-0B case learns of these packets even when
        // they arrive between polls.
        up->ad_flags = static_cast<signed char>(mb[20]);
        if (up->poll_state <= 0) return 0;
        int st = static_cast<signed char>(mb[19]);
        if (st < 0 || st > 14) st = 14;
        if (not_tracking(st)) {
            mprintf("TSIP_decode: Not Tracking Sats : %s\n", Tracking_Status[st]);
            return bad_time(p, up);
        }
        int flags = static_cast<u_char>(up->ad_flags);
        // Bit 1 announces a leap second and bit 0 tells its direction: 3 is an insertion, 2 a
        // deletion, 1 no warning. Zero means no UTC data, and the time is refused.
        if (flags & 0x02) {
            pp->leap = (flags & 0x01) ? LEAP_ADDSECOND : LEAP_DELSECOND;
        } else if (flags != 0) {
            pp->leap = LEAP_NOWARNING;
        } else {
            pp->leap = LEAP_NOTINSYNC;
            mprintf("TSIP_decode: UTC Almanac unavailable: %d\n", flags);
            return bad_time(p, up);
        }
        double frac = getdbl(mb + 4);
        if (!std::isfinite(frac) || frac < 0.0 || frac > 1.0) return bad_packet(p, up, event);
        pp->nsec = static_cast<long>(frac * 1e9);
        pp->day = day_of_year(mb + 15);
        if (pp->day < 0) return bad_packet(p, up, event);
        pp->year = getint(mb + 17);
        pp->hour = mb[12];
        pp->minute = mb[13];
        pp->second = mb[14];
        if (debug > 1)
            mprintf("TSIP_decode: unit %d: %02X #%d %02d:%02d:%02d.%09ld %02d/%02d/%04d UTC %02x %s\n",
                    up->unit, mb[1], event, pp->hour, pp->minute, pp->second, pp->nsec, mb[16],
                    mb[15], pp->year, flags, Tracking_Status[st]);
        return 1;
    }
    default: return 0;
    }
}

void print_acutime_status(const u_char *mb) {
    switch (mb[1]) {
    case 0: mprintf("Doing Position Fixes\n"); break;
    case 1: mprintf("Do no have GPS time yet\n"); break;
    case 3: mprintf("PDOP is too high\n"); break;
    case 8: mprintf("No usable satellites\n"); break;
    case 9: mprintf("Only 1 usable satellite\n"); break;
    case 10: mprintf("Only 2 usable satellites\n"); break;
    case 11: mprintf("Only 3 usable satellites\n"); break;
    case 12: mprintf("The Chosen satellite is unusable\n"); break;
    default: break;
    }
}

// The error bits of the Acutime's health packet, in the order listed.
void print_acutime_errors(int bits) {
    static const struct {
        int bit;
        const char *text;
    } errors[] = {
        {0x01, "Signal Processor Error, reset unit.\n"},
        {0x02, "Alignment error, channel or chip 1, reset unit.\n"},
        {0x08, "Alignment error, channel or chip 2, reset unit.\n"},
        {0x04, "Antenna feed line fault (open or short)\n"},
        {0x10, "Excessive reference frequency error, refer to packet 0x2D and packet 0x4D "
               "documentation for further information\n"},
    };
    // The bits are independent, so several lines may be printed for one packet.
    for (const auto &e : errors)
        if (bits & e.bit) mprintf("%s", e.text);
}

}  // namespace

// Returns nonzero when pp holds a new time and 0 otherwise. Status packets are printed or ignored
// without touching poll_state, except for an Acutime health packet with error bits; unknown ids
// count as bad packets.
int TSIP_decode(peer *p) {
    refclock_state *pp = state_of(p);
    tsip_unit *up = unit_of(p);
    const u_char *mb = up->frame_buf;
    const u_char id = mb[0];
    const bool tbolt = up->receiver_type == CLK_THUNDERBOLT;
    const bool acutime = up->receiver_type == CLK_ACUTIME;

    // For the other receiver types these ids mean a cable on the wrong port. The poll is left
    // waiting, and the cases for 41, 54 and 6d below are reached by the Thunderbolt and the
    // Acutime alone.
    if (!tbolt && !acutime &&
        (id == 0x41 || id == 0x46 || id == 0x4b || id == 0x54 || id == 0x6d)) {
        mprintf("Palisade Port B packets detected. Connect to Port A\n");
        return 0;
    }
    if (id == 0x8f) return decode_8f(p, pp, up);

    switch (id) {
    case 0x42: mprintf("0x42\n"); return 0;
    case 0x43: mprintf("0x43\n"); return 0;
    case 0x41:
        if (tbolt) {
            mprintf("Undocumented 0x41 packet on Thunderbolt\n");
            return 0;
        }
        mprintf("GPS TOW: %ld\n", getlong(mb + 1));
        mprintf("GPS WN: %d\n", getint(mb + 5));
        mprintf("GPS UTC-GPS Offser: %ld\n", getlong(mb + 7));
        return 0;
    case 0x46:
        // From a Thunderbolt this id falls out of the switch and is reported as a bad packet.
        if (!acutime) break;
        if (debug > 1) print_acutime_status(mb);
        // Any error bit refuses the current poll, whatever the debug level; the level only
        // controls the printing.
        if (mb[2] != 0) {
            bad_time(p, up);
            if (debug > 1) print_acutime_errors(mb[2]);
        }
        return 0;
    case 0x54: return 0;
    case 0x6d: {
        int b = mb[1];
        if ((b & 0x03) == 0x03) mprintf("2d Fix Dimension\n");
        if (b & 0x04) mprintf("3d Fix Dimension\n");
        mprintf((b & 0x08) ? "Fix Mode is MANUAL\n" : "Fix Mode is AUTO\n");
        // The satellite count is the high half of the octet: 5c prints a 3d fix, manual mode and 5
        // satellites.
        mprintf("Tracking %d Satellites\n", (b & 0xf0) >> 4);
        return 0;
    }
    default: break;
    }
    return bad_packet(p, up, 0);
}

// Makes one pulse on RTS and records the system time in last_receive. Returns -1 if a modem line
// call fails, which the callers report as a clock fault.
int HW_poll(refclock_state *pp) {
    tsip_unit *up = static_cast<tsip_unit *>(pp->unit_record);
    int x;
    // The present lines are read first so that setting RTS leaves the others, such as DTR, as they
    // are.
    if (modem_tiocmget(pp->io.fd, &x) < 0) {
        if (debug) mprintf("Palisade HW_poll: unit %d: GET %m\n", up->unit);
        msyslog(LOG_ERR, "Palisade(%d) HW_poll: ioctl(fd,GET): %m", up->unit);
        return -1;
    }
    x |= TIOCM_RTS;
    if (up->receiver_type == CLK_ACUTIME) {
        const char nul = 0;
        ssize_t unchecked = write(pp->io.fd, &nul, 1);  // as the set-up packets: not checked
        (void)unchecked;
    }
    if (modem_tiocmset(pp->io.fd, x) < 0) {
        if (debug) mprintf("Palisade HW_poll: unit %d: SET \n", up->unit);
        msyslog(LOG_ERR, "Palisade(%d) HW_poll: ioctl(fd, SET, RTS_on): %m", up->unit);
        return -1;
    }
    // Taken directly after the line is raised, since this moment is matched with the time the
    // receiver gives for the event; work placed in between would add to the offset.
    get_systime(&pp->last_receive);
    // The line must drop again, or the next poll would raise a line already up and make no edge.
    x &= ~TIOCM_RTS;
    if (modem_tiocmset(pp->io.fd, x) < 0) {
        if (debug) mprintf("Palisade HW_poll: unit %d: UNSET \n", up->unit);
        msyslog(LOG_ERR, "Palisade(%d) HW_poll: ioctl(fd, UNSET, RTS_off): %m", up->unit);
        return -1;
    }
    return 0;
}

// Collects the status reply, logs it and then sends the pulse that was held back by palisade_poll.
// An unfinished reply stays in the buffer for the next read.
void praecis_parse(recvbuf *rb, peer *p) {
    refclock_state *pp = state_of(p);
    for (int k = 0; k < rb->recv_length; k++) {
        // Tested before each store, so 99 octets fit and the hundredth ends the attempt. The rest
        // of the read is dropped and no pulse is sent for this poll.
        if (praecis_len >= PRAECIS_BUF - 1) {
            // no CR LF within the buffer: this reply is given up
            praecis_len = 0;
            praecis_msg = 0;
            refclock_report(p, clk_bad_format);
            return;
        }
        praecis_buf[praecis_len++] = static_cast<char>(rb->recv_buffer[k]);
    }
    // The end is looked for after the whole read has been added, at the last two octets held; the
    // length test keeps the index from going below 0.
    if (praecis_len < 2 || praecis_buf[praecis_len - 2] != '\r' ||
        praecis_buf[praecis_len - 1] != '\n')
        return;
    praecis_buf[praecis_len - 2] = '\0';
    record_clock_stats(&p->srcadr, praecis_buf);
    praecis_len = 0;
    // Must be cleared by the time the receiver answers the pulse, so that palisade_io passes that
    // packet to the framer.
    praecis_msg = 0;
    if (HW_poll(pp) < 0) refclock_report(p, clk_fault);
}

// Clears the state shared by the units; the unit records are not touched.
void palisade_reset(void) {
    praecis_msg = 0;
    praecis_len = 0;
}

// The initialisers are positional and must follow the member order of refclock_driver; the null
// entries are hooks this driver does not provide.
const refclock_driver refclock_palisade = {palisade_start, palisade_shutdown, palisade_poll,
                                           nullptr,        nullptr,           nullptr,
                                           nullptr};
