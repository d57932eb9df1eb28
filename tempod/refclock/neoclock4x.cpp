// Type 44, the NeoClock4X DCF77 receiver (neoclock4x.h).
#include "neoclock4x.h"

#include <sys/ioctl.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alloc.h"
#include "calendar.h"
#include "control.h"
#include "drivers.h"
#include "logging.h"
#include "modem_lines.h"
#include "ntp_packet.h"
#include "peer.h"
#include "recvbuf.h"
#include "refclock.h"
#include "sleep_seam.h"
#include "stats.h"

namespace {

// Turns the receiver's telegrams into clock samples and exports its state as clock variables.
// Start sets up the line, powers the receiver and asks for its firmware before io_addclock
// registers the descriptor, because the query reads the line itself. From then on a poll merely
// sets pollneeded; the next line to arrive clears it, is checked, converted to UTC and passed to
// refclock_process and refclock_receive. These steps share the neoclock4x_unit behind unit_record:
// receive fills it, control reads it and shutdown frees it.
constexpr signed char NEOCLOCK4X_PRECISION = -10;
// Equals the time one telegram takes on the line: 37 characters of 11 bits (start, eight data, two
// stop) are 407 bits, about 169.6 ms at 2400 bit/s. Serves as fudgetime1 until the configuration
// gives another.
constexpr double NEOCLOCK4X_FUDGETIME1 = 407.0 / 2400.0;  // s
constexpr int NEOCLOCK4X_TYPE = 44;
constexpr int FIRMWARE_ATTEMPTS = 5;
constexpr int ANSWER_MAX = 500;     // octets of a firmware answer before it is garbage
// Tied to the 256 octets of text in neol_query_firmware: one pass of its loop adds at most three
// characters, so from 251 the length can reach 254, which still leaves room for the terminator.
constexpr int ANSWER_TEXT = 251;    // characters of its text before the query ends
constexpr int ANSWER_WAITS = 5;     // empty or failed reads before a time-out
const char *const DRIVER_VERSION = "tempod " TEMPOD_VERSION;

refclock_state *state_of(peer *p) { return static_cast<refclock_state *>(p->procptr); }
// Null both before start has attached a unit and after shutdown has freed it; receive, control and
// shutdown test for that.
neoclock4x_unit *unit_of(peer *p) {
    refclock_state *pp = state_of(p);
    return pp != nullptr ? static_cast<neoclock4x_unit *>(pp->unit_record) : nullptr;
}

bool clock_info() { return (ntp_syslogmask & NLOG_CLOCKINFO) != 0; }
bool clock_events() { return (ntp_syslogmask & NLOG_CLOCKEVENT) != 0; }

// Appends a readable driver variable of the default list: the text
// formatted into size octets, cut to fit.
__attribute__((format(printf, 3, 4))) void put_var(control_variable **kv, u_long size,
                                                   const char *fmt, ...) {
    char *text = add_var(kv, size, RO | DEF);
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, size, fmt, ap);
    va_end(ap);
}

// Drops or raises RTS and DTR, the receiver's power; false when either
// call failed (logged).
bool power(int fd, int unit, bool on) {
    int bits = 0;
    // The present bits are read first so that the other modem lines are written back as they were.
    if (modem_tiocmget(fd, &bits) == -1) {
        msyslog(LOG_CRIT, "NeoClock4X(%d): can't query RTS/DTR state: %m", unit);
        return false;
    }
    if (on)
        bits |= TIOCM_RTS | TIOCM_DTR;
    else
        bits &= ~(TIOCM_RTS | TIOCM_DTR);
    if (modem_tiocmset(fd, bits) == -1) {
        msyslog(LOG_CRIT, "NeoClock4X(%d): can't set RTS/DTR to power neoclock4x: %m", unit);
        return false;
    }
    return true;
}

// Returns 1 with the clock registered, or 0 with the descriptor closed and no unit attached, so a
// shutdown after a failed start finds nothing to release.
int neoclock4x_start(int unit, peer *p) {
    refclock_state *pp = state_of(p);
    char dev[32];
    std::snprintf(dev, sizeof(dev), "/dev/neoclock4x-%d", unit);
    int fd = refclock_open(dev, B2400, 0);
    if (fd <= 0) return 0;

    struct termios tio;
    // The settings are read before being changed because c_lflag and c_cc are not assigned below;
    // they stay as refclock_open left them.
    if (tcgetattr(fd, &tio) < 0) {
        msyslog(LOG_CRIT, "NeoClock4X(%d): (tcgetattr) can't query serial port settings: %m", unit);
        close(fd);
        return 0;
    }
    tio.c_iflag = IGNBRK | IGNPAR | ICRNL;
    tio.c_oflag = 0;
    tio.c_cflag = CS8 | CSTOPB | CREAD | CLOCAL;  // 8N2, modem lines ignored
    // The speeds have to follow the assignment of c_cflag: on Linux they are kept in bits of that
    // word, which the assignment has just cleared.
    cfsetispeed(&tio, B2400);
    cfsetospeed(&tio, B2400);
    if (tcsetattr(fd, TCSANOW, &tio) < 0) {
        msyslog(LOG_CRIT, "NeoClock4X(%d): (tcsetattr) can't set serial port 2400 8N2: %m", unit);
        close(fd);
        return 0;
    }
    if (!power(fd, unit, true)) {
        close(fd);
        return 0;
    }

    neoclock4x_unit *up = static_cast<neoclock4x_unit *>(emalloc_zero(sizeof(neoclock4x_unit)));
    up->unit = static_cast<short>(unit);
    // Placeholders for a control request that comes before the first good telegram: the letters
    // '?' are reported as "unknown" and the antennas as -1. The UTC fields are zero from the
    // allocation.
    std::strcpy(up->firmware, "?");
    up->firmwaretag = '?';
    std::strcpy(up->serial, "?");
    std::strcpy(up->radiosignal, "?");
    up->timesource = '?';
    up->dststatus = '?';
    up->quartzstatus = '?';
    up->antenna1 = -1;
    up->antenna2 = -1;
    pp->unit_record = up;
    pp->description = "NeoClock4X";
    pp->io.clock_recv = neoclock4x_receive;
    pp->io.srcclock = p;
    pp->io.datalen = 0;
    pp->io.fd = fd;
    pp->fudgetime1 = NEOCLOCK4X_FUDGETIME1;
    p->precision = NEOCLOCK4X_PRECISION;
    std::memcpy(&pp->refid, "neol", 4);

    // A silent receiver holds up start for a while: one try passes 3 here, 1 + 1 around the
    // request and 1 for each of six empty reads to cmn_sleep, 11 in all, and there are five tries.
    for (int tries = 0; tries < FIRMWARE_ATTEMPTS; tries++) {
        if (clock_info())
            msyslog(LOG_INFO, "NeoClock4X(%d): checking NeoClock4X firmware version (%d/5)", unit,
                    tries);
        cmn_sleep(3);
        if (neol_query_firmware(fd, unit, up->firmware, sizeof(up->firmware))) break;
    }
    // The outcome of the queries needs no test of its own. After a failure firmware holds a reason
    // such as "unknown due to timeout", which has no "NDF:" tag and is refused here.
    if (!neol_check_firmware(unit, up->firmware, &up->firmwaretag)) {
        close(fd);
        // Descriptor and unit are both marked as gone, since shutdown decides by unit_record and
        // io.fd what is left to close and free.
        pp->io.fd = -1;
        std::free(up);
        pp->unit_record = nullptr;
        return 0;
    }
    if (!io_addclock(&pp->io)) {
        msyslog(LOG_ERR, "NeoClock4X(%d): error add peer to tempod: %m", unit);
        close(fd);
        pp->io.fd = -1;
        std::free(up);
        pp->unit_record = nullptr;
        return 0;
    }
    if (clock_info()) msyslog(LOG_INFO, "NeoClock4X(%d): receiver setup successful done", unit);
    return 1;
}

void neoclock4x_shutdown(int unit, peer *p) {
    refclock_state *pp = state_of(p);
    neoclock4x_unit *up = unit_of(p);
    if (up != nullptr) {
        // Power has to go before io_closeclock, as the modem lines are set through the open
        // descriptor.
        if (pp->io.fd != -1) {
            power(pp->io.fd, unit, false);  // failures are logged, the line closed all the same
            io_closeclock(&pp->io);
        }
        std::free(up);
        pp->unit_record = nullptr;
    }
    msyslog(LOG_ERR, "NeoClock4X(%d): shutdown", unit);
    if (clock_info()) msyslog(LOG_INFO, "NeoClock4X(%d): receiver shutdown done", unit);
}

// Asks for nothing on the line; it arms neoclock4x_receive for one line. The unit is used without
// a test, so a poll is valid only between a successful start and the shutdown.
void neoclock4x_poll(int unit, peer *p) {
    (void)unit;
    refclock_state *pp = state_of(p);
    pp->polls++;
    unit_of(p)->pollneeded = 1;
}

// Either record may be null: in brings settings, out collects the report. The flags are taken from
// pp->fudge_flags, not from in.
void neoclock4x_control(int unit, const clock_control_record *in, clock_control_record *out,
                        peer *p) {
    neoclock4x_unit *up = p != nullptr ? unit_of(p) : nullptr;
    if (up == nullptr) {
        msyslog(LOG_ERR, "NeoClock4X(%d): control: unit invalid/inactive", unit);
        return;
    }
    refclock_state *pp = state_of(p);
    if (in != nullptr) {
        if (in->have_flags & CLK_HAVETIME1) {
            pp->fudgetime1 = in->fudgetime1;
            if (clock_info())
                msyslog(LOG_NOTICE, "NeoClock4X(%d): using fudgetime1 with %0.5fs from tempod.conf.",
                        unit, pp->fudgetime1);
        }
        if (clock_info()) {
            if (pp->fudge_flags & CLK_FLAG1)
                msyslog(LOG_NOTICE,
                        "NeoClock4X(%d): quartz clock is used to synchronize time if radio clock has no reception.",
                        unit);
            else
                msyslog(LOG_NOTICE,
                        "NeoClock4X(%d): time is only adjusted with radio signal reception.", unit);
        }
    }
    if (out == nullptr) return;

    const char *timesource = up->timesource == 'A' ? "radio" : up->timesource == 'C' ? "quartz"
                                                                                     : "unknown";
    const char *quartz = up->quartzstatus == 'I' ? "synchronized"
                         : up->quartzstatus == 'X' ? "not synchronized"
                                                   : "unknown";
    const char *dst = up->dststatus == 'S' ? "summer" : up->dststatus == 'W' ? "winter"
                                                                            : "unknown";
    // The list starts empty whatever out held, and put_var then appends through kv, so the
    // variables appear in the order of the calls.
    out->variables = nullptr;
    out->type = NEOCLOCK4X_TYPE;
    constexpr u_long WIDE = 80, NARROW = 40;  // texts of at most 79 and 39 characters
    control_variable **kv = &out->variables;
    put_var(kv, WIDE, "calc_utc=\"%04d-%02d-%02d %02d:%02d:%02d.%03d\"", up->utc_year,
            up->utc_month, up->utc_day, up->utc_hour, up->utc_minute, up->utc_second,
            up->utc_msec);
    put_var(kv, NARROW, "radiosignal=\"%s\"", up->radiosignal);
    put_var(kv, NARROW, "antenna1=\"%d\"", up->antenna1);
    put_var(kv, NARROW, "antenna2=\"%d\"", up->antenna2);
    put_var(kv, NARROW, "timesource=\"%s\"", timesource);
    put_var(kv, NARROW, "quartzstatus=\"%s\"", quartz);
    put_var(kv, NARROW, "dststatus=\"%s\"", dst);
    put_var(kv, WIDE, "firmware=\"%s\"", up->firmware);
    put_var(kv, NARROW, "firmwaretag=\"%c\"", up->firmwaretag);
    put_var(kv, WIDE, "driver version=\"%s\"", DRIVER_VERSION);
    put_var(kv, WIDE, "serialnumber=\"%s\"", up->serial);
}

int digit_value(char c, bool hex) {
    if (c >= '0' && c <= '9') return c - '0';
    if (!hex) return -1;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Stops at the first character that is no digit of the base, so "7x" gives 7 and "x7" gives 0. No
// sign is accepted, hence the result is not negative for the two-character fields used here, which
// reach at most 99 or 255.
int field_value(const char *str, int len, bool hex) {
    int v = 0;
    for (int i = 0; i < len; i++) {
        int d = digit_value(str[i], hex);
        if (d < 0) break;
        v = v * (hex ? 16 : 10) + d;
    }
    return v;
}

// Copies len characters of the telegram into a text of len + 1.
void copy_field(char *dst, const char *src, int len) {
    std::memcpy(dst, src, static_cast<size_t>(len));
    dst[len] = '\0';
}

}  // namespace

int neol_atoi_len(const char *str, int len) { return field_value(str, len, false); }
int neol_hexatoi_len(const char *str, int len) { return field_value(str, len, true); }

// Works in the order length, checksum, clock status, range, conversion, and returns at the first
// failure with a report. Status letters are stored as they are checked, while serial number,
// signal and antennas change only once both status checks have passed.
void neoclock4x_receive(recvbuf *rb) {
    peer *p = rb->recv_peer;
    neoclock4x_unit *up = p != nullptr && p->procptr != nullptr ? unit_of(p) : nullptr;
    if (up == nullptr) return;
    refclock_state *pp = state_of(p);
    const int unit = up->unit;

    if (!up->pollneeded) return;  // telegrams between polls are dropped unread
    // Cleared before the line is examined, so a damaged telegram uses up the poll and the next
    // attempt waits for the next one.
    up->pollneeded = 0;

    pp->lencode = refclock_gtlin(rb, pp->a_lastcode, sizeof(pp->a_lastcode), &pp->last_receive);
    pp->leap = LEAP_NOWARNING;
    const char *tc = pp->a_lastcode;

    if (pp->lencode != NEOCLOCK4X_TIMECODELEN) {
        if (clock_events())
            msyslog(LOG_WARNING,
                    "NeoClock4X(%d): received data has invalid length, expected %d bytes, received %d bytes: %s",
                    unit, NEOCLOCK4X_TIMECODELEN, pp->lencode, pp->lencode > 0 ? tc : "");
        refclock_report(p, clk_bad_format);
        return;
    }
    // The low eight bits of the sum over the first 35 characters must equal the two hexadecimal
    // digits that follow. Thirty-five characters '0' would add up to 35 * 48 = 1680 = 0x690 and
    // need "90".
    int sum = 0;
    for (int i = 0; i < 35; i++) sum += static_cast<u_char>(tc[i]);
    if ((sum & 0xff) != neol_hexatoi_len(tc + 35, 2)) {
        if (clock_events())
            msyslog(LOG_WARNING, "NeoClock4X(%d): received data has invalid chksum: %s", unit, tc);
        refclock_report(p, clk_bad_format);
        return;
    }

    up->quartzstatus = tc[30];
    // This test applies even when the time source is radio. Flag 1 does not lift it, flag 2 does:
    // status 'X' with flag 1 alone ends in clk_bad_date, with flag 2 the telegram goes on.
    if (up->quartzstatus != 'I') {
        if (!(pp->fudge_flags & CLK_FLAG2)) {
            if (clock_events())
                msyslog(LOG_NOTICE, "NeoClock4X(%d): quartz clock is not initialized: %s", unit, tc);
            pp->leap = LEAP_NOTINSYNC;
            refclock_report(p, clk_bad_date);
            return;
        }
        if (clock_events())
            msyslog(LOG_NOTICE,
                    "NeoClock4X(%d): using uninitialized quartz clock for time synchronization: %s",
                    unit, tc);
    }
    up->timesource = tc[28];
    // Radio time passes without a flag; another source needs flag 1 or flag 2. A synchronised
    // quartz, 'C' with 'I', is thus refused as clk_bad_time by default and used with flag 1.
    if (up->timesource != 'A' && !(pp->fudge_flags & (CLK_FLAG1 | CLK_FLAG2))) {
        refclock_report(p, clk_bad_time);
        pp->leap = LEAP_NOTINSYNC;
        return;
    }
    if (pp->fudge_flags & CLK_FLAG4)
        msyslog(LOG_DEBUG, "NeoClock4X(%d): received data: %s", unit, tc);

    // The fields stand at fixed offsets, day before month before year. The time is still German
    // legal time here and is overwritten with UTC further down.
    int day = neol_atoi_len(tc + 12, 2);
    int month = neol_atoi_len(tc + 14, 2);
    int year = neol_atoi_len(tc + 16, 2);
    pp->hour = neol_atoi_len(tc + 18, 2);
    pp->minute = neol_atoi_len(tc + 20, 2);
    pp->second = neol_atoi_len(tc + 22, 2);
    int hsec = neol_atoi_len(tc + 24, 2);
    // Hundredths to nanoseconds: "25" gives 250000000.
    pp->nsec = hsec * 10000000L;
    copy_field(up->serial, tc + 3, 6);
    copy_field(up->radiosignal, tc + 9, 3);
    up->dststatus = tc[29];
    up->antenna1 = neol_hexatoi_len(tc + 31, 2);
    up->antenna2 = neol_hexatoi_len(tc + 33, 2);

    // Lower limits are tested just for day and month, because neol_atoi_len does not return
    // negative numbers and zero is valid elsewhere. Second 60 is let through for a leap second.
    if (pp->hour > 23 || pp->minute > 59 || pp->second > 60 || day < 1 || day > 31 ||
        month < 1 || month > 12 || year > 99) {
        if (clock_events())
            msyslog(LOG_WARNING, "NeoClock4X(%d): date/time out of range: %s", unit, tc);
        refclock_report(p, clk_bad_date);
        return;
    }

    // German legal time to UTC: an hour, two in summer
    struct calendar jd;
    std::memset(&jd, 0, sizeof(jd));
    // Two digits always mean 2000 to 2099.
    jd.year = static_cast<u_short>(year + 2000);
    jd.month = static_cast<u_char>(month);
    jd.monthday = static_cast<u_char>(day);
    jd.hour = static_cast<u_char>(pp->hour);
    jd.minute = static_cast<u_char>(pp->minute);
    jd.second = static_cast<u_char>(pp->second);
    // Subtracting on a count of seconds lets the change carry through day, month and year: 00:30
    // on 1 January 2024 in winter becomes 23:30 on 31 December 2023. Any letter but 'S' is taken
    // as winter.
    vint64 t = ntpcal_date_to_time(&jd) - 3600 - (up->dststatus == 'S' ? 3600 : 0);
    ntpcal_time_to_date(&jd, t);
    pp->year = jd.year;
    pp->hour = jd.hour;
    pp->minute = jd.minute;
    pp->second = jd.second;
    // The day of the year, not of the month: 1 February gives 32.
    pp->day = ymd2yd(jd.year, jd.month, jd.monthday);
    pp->leap = LEAP_NOWARNING;

    if (pp->fudge_flags & CLK_FLAG4)
        msyslog(LOG_DEBUG, "NeoClock4X(%d): calculated UTC date/time: %04d-%02d-%02d %02d:%02d:%02d.%03ld",
                unit, pp->year, jd.month, jd.monthday, pp->hour, pp->minute, pp->second,
                pp->nsec / 1000000);
    // A copy for neoclock4x_control, which may be asked at any later time; it stands until another
    // telegram gets this far.
    up->utc_year = pp->year;
    up->utc_month = jd.month;
    up->utc_day = jd.monthday;
    up->utc_hour = pp->hour;
    up->utc_minute = pp->minute;
    up->utc_second = pp->second;
    up->utc_msec = static_cast<int>(pp->nsec / 1000000);

    // Works on the UTC fields and nsec set in pp above, so it must come after the conversion. When
    // it refuses, the clock is reported faulty and nothing is handed to refclock_receive.
    if (!refclock_process(pp)) {
        if (clock_events()) msyslog(LOG_WARNING, "NeoClock4X(%d): refclock_process failed!", unit);
        refclock_report(p, clk_fault);
        return;
    }
    refclock_receive(p);
    refclock_report(p, clk_unspec);
    record_clock_stats(&p->srcadr, pp->a_lastcode);
}

// Reads octet by octet and skips everything up to 0xA9, such as the rest of a telegram. Text is
// then gathered line by line, joined with " / ", until a line containing "S/N" ends the banner.
// Whatever happens, firmware receives some text; the result tells whether it is a banner.
bool neol_query_firmware(int fd, int unit, char *firmware, int size) {
    char text[256];
    int len = 0;
    bool ok = false;

    cmn_sleep(1);
    if (write(fd, "V", 1) != 1) {
        msyslog(LOG_ERR, "NeoClock4X(%d): can't query firmware version", unit);
        std::strcpy(text, "unknown error");
        len = static_cast<int>(std::strlen(text));
    } else {
        cmn_sleep(1);
        int waits = 0, octets = 0;
        bool started = false;     // 0xA9 seen
        bool line_end = false;    // the last octet was CR or LF
        // These two positions differ by the three characters of " / ". Keeping both allows the
        // last line to be searched alone and then cut off together with its separator.
        int line_start = 0;       // where the current line's text begins
        int sep_start = 0;        // where the separator before it begins
        for (;;) {
            unsigned char c;
            ssize_t n = read(fd, &c, 1);
            if (n != 1) {
                if (n == -1 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    msyslog(LOG_DEBUG, "NeoClock4x(%d): read: %m", unit);
                else
                    cmn_sleep(1);  // nothing there yet
                // Counted over the whole answer and not reset by an octet that arrives, so the
                // sixth fruitless read gives up even if text came in between.
                if (++waits > ANSWER_WAITS) {
                    msyslog(LOG_ERR, "NeoClock4X(%d): can't read firmware version (timeout)", unit);
                    std::strcpy(text, "unknown due to timeout");
                    len = static_cast<int>(std::strlen(text));
                    break;
                }
                continue;
            }
            // Octets before 0xA9 count too, which ends the loop on a line that keeps sending
            // something else.
            if (++octets > ANSWER_MAX) {
                msyslog(LOG_ERR, "NeoClock4X(%d): can't read firmware version (garbage)", unit);
                std::strcpy(text, "unknown due to garbage input");
                len = static_cast<int>(std::strlen(text));
                break;
            }
            if (!started) {
                if (c == 0xa9) {
                    started = true;
                    std::strcpy(text, "(c)");
                    len = 3;
                    line_start = sep_start = len;
                }
                continue;
            }
            if (c == '\r' || c == '\n') {
                // A line ends at two line-end octets in a row; CR LF arrives as two LF because of
                // ICRNL. A single one followed by text is dropped, joining both parts, and a zero
                // octet between the two does not break the pair.
                if (!line_end) {
                    line_end = true;
                    continue;
                }
                line_end = false;  // the pair ends the line
                // The terminator is needed for strstr, as text is filled without one.
                text[len] = '\0';
                if (std::strstr(text + line_start, "S/N") != nullptr) {
                    // Drops the "S/N" line: with "(c)X" read first, sep_start is 4 and the text is
                    // "(c)X / S/N 1"; cutting at 4 leaves "(c)X".
                    len = sep_start;
                    ok = true;
                    break;
                }
                sep_start = len;
                std::memcpy(text + len, " / ", 3);
                len += 3;
                line_start = len;
            } else if (c != 0) {
                line_end = false;
                text[len++] = static_cast<char>(c);
            }
            if (len > ANSWER_TEXT) break;
        }
    }
    text[len] = '\0';
    // Strictly less, to keep an octet for the terminator: a size of 80 takes 79 characters.
    if (static_cast<int>(std::strlen(text)) < size) {
        std::strcpy(firmware, text);
    } else {
        std::snprintf(firmware, static_cast<size_t>(size), "%s", "buffer too small");
    }
    if (ok) {
        if (clock_info()) msyslog(LOG_INFO, "NeoClock4X(%d): firmware version: %s", unit, firmware);
        if (std::strstr(firmware, "/R2") != nullptr)
            msyslog(LOG_INFO,
                    "NeoClock4X(%d): Your NeoClock4X uses the new R2 firmware release. Please note the changed LED behaviour.",
                    unit);
    }
    return ok;
}

// The tag is the character in "NDF:A:*", looked for from the eighth character on; the length test
// keeps that starting point within the string. Only 'A' is accepted, and the colon and star behind
// it must be there as well.
bool neol_check_firmware(int unit, const char *firmware, char *tag) {
    *tag = '?';
    if (std::strlen(firmware) >= 7) {
        const char *ptr = std::strstr(firmware + 7, "NDF:");
        if (ptr != nullptr && std::strlen(ptr) >= 7 && ptr[5] == ':' && ptr[6] == '*')
            *tag = ptr[4];
    }
    if (*tag == 'A') return true;
    msyslog(LOG_CRIT, "NeoClock4X(%d): firmware version \"%c\" not supported with this driver version!",
            unit, *tag);
    return false;
}

// The empty entries mean that this driver has no set-up for all units and no timer, unlike
// refclock_nmea.
const refclock_driver refclock_neoclock4x = {neoclock4x_start, neoclock4x_shutdown,
                                             neoclock4x_poll,  neoclock4x_control,
                                             nullptr,          nullptr,
                                             nullptr};
