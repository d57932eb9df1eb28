// The NMEA GPS driver (see nmea.h).
#include "nmea.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alloc.h"
#include "drivers.h"
#include "logging.h"
#include "ntp_io.h"
#include "packet.h"
#include "peer.h"
#include "proto.h"
#include "recvbuf.h"
#include "socktoa.h"
#include "stats.h"
#include "timevals.h"

// Reads NMEA sentences from a serial line or a TCP stream and turns them into time samples,
// refined by a PPS pulse where one matches. A serial read goes straight to nmea_procrec, a stream
// is first cut into lines; there a sentence is checked, parsed, given a full date and made a
// sample. Since dates come incomplete or ambiguous, helpers settle day, century and GPS era from
// the receive time, a week number or the limits set by nmea_init, which must run first. nmea_poll
// hands the samples on, logs and clears the counters, and lets PPS status lapse.
const u_int32 sentence_mode[NMEA_ARRAY_SIZE] = {0x1, 0x2, 0x4, 0x8, 0x8, 0x100};

// Earliest day accepted when a GPS era is chosen, counted from 1900-01-01; g_gpsMinYear is the
// year of the same day. Both are set in nmea_init and merely read afterwards.
int32 g_gpsMinBase;
int32 g_gpsMinYear;

namespace {

constexpr signed char NMEA_PRECISION = -9;
constexpr signed char PPS_PRECISION = -20;
constexpr int32 DAY_NTP_STARTS = 693596;  // rata die of 1900-01-01
constexpr int32 DAY_GPS_STARTS = 722820;  // rata die of 1980-01-06
constexpr int32 GPS_ERA_DAYS = 7168;      // 1024 weeks
constexpr int32 SECSPERDAY = 86400;
// Exactly enough for any int: eight characters of "/dev/gps", up to eleven of the number with its
// sign, and the terminator.
constexpr size_t DEVICE_NAME_MAX = 20;     // "/dev/gps%d" must fit
constexpr size_t PPS_DEVICE_NAME_MAX = 32; // "/dev/gpspps%d" must fit
constexpr size_t TCP_TARGET_MAX = 80;      // "host:port" of the link

// Line speeds by the mode's speed index.
const struct {
    // The last two entries repeat 4800 so that the indexes 6 and 7 also lead to a usable speed.
    speed_t speed;
    const char *text;
} speeds[8] = {
    {B4800, "4800"},   {B9600, "9600"},   {B19200, "19200"},          {B38400, "38400"},
    {B57600, "57600"}, {B115200, "115200"}, {B4800, "4800 (fallback)"}, {B4800, "4800 (fallback)"},
};

refclock_state *state_of(peer *p) { return static_cast<refclock_state *>(p->procptr); }
// Follows procptr without a test, so callers must know that it is set; nmea_receive checks it
// first.
nmea_unit *unit_of(peer *p) { return static_cast<nmea_unit *>(state_of(p)->unit_record); }

const char *clock_name(peer *p) { return refnumtoa(&p->srcadr); }

// --- fields

char *end_of(const nmea_fields *data) { return data->base + data->blen; }

// The extent [*b, *e) of field idx: up to the next ",", "*" or the end.
void field_extent(nmea_fields *data, int idx, const char **b, const char **e) {
    // Moves the cursor kept in data, as field_parse does. An empty or absent field gives *b == *e,
    // which the parsers take as invalid.
    const char *p = field_parse(data, idx);
    const char *end = end_of(data);
    const char *q = p;
    while (q < end && *q != ',' && *q != '*') q++;
    *b = p;
    *e = q;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// n digits at p (all of them digits, within end) as a number.
bool read_digits(const char *p, const char *end, int n, u_int *out) {
    // Testing the room first lets parse_time pass positions inside a field that is too short. The
    // result is written only when the digits are complete.
    if (end - p < n) return false;
    u_int v = 0;
    for (int k = 0; k < n; k++) {
        if (!is_digit(p[k])) return false;
        v = v * 10 + static_cast<u_int>(p[k] - '0');
    }
    *out = v;
    return true;
}

// A whole field of decimal digits (with a sign when lo is negative) within
// [lo, hi].
bool read_number(const char *b, const char *e, long long lo, long long hi, long long *out) {
    bool neg = false;
    if (lo < 0 && b < e && (*b == '-' || *b == '+')) {
        neg = *b == '-';
        b++;
    }
    // At most 18 digits, since 10^18 - 1 still fits a long long and v cannot overflow before the
    // range check. An empty field or a lone sign is refused here.
    if (b == e || e - b > 18) return false;
    long long v = 0;
    for (; b < e; b++) {
        if (!is_digit(*b)) return false;
        v = v * 10 + (*b - '0');
    }
    if (neg) v = -v;
    if (v < lo || v > hi) return false;
    *out = v;
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;  // lower case does not count
}

// --- sentences

// Which sentence the identifier names, or -1.
int sentence_of(nmea_fields *data) {
    const char *id = field_parse(data, 0);
    static const char *const names[] = {"RMC,", "GGA,", "GLL,", "ZDA,", "ZDG,"};
    // Comparing from the third character makes "GPRMC," and "GNRMC," the same sentence; the comma
    // in the pattern excludes longer names. The position in names is the sentence number that
    // indexes sentence_mode and checksum_level. field_init has made sure of five characters and a
    // comma.
    for (int k = 0; k < 5; k++)
        if (std::strncmp(id + 2, names[k], 4) == 0) return k;  // after the talker id
    if (std::strncmp(id, "PGRMF,", 6) == 0) return NMEA_PGRMF;
    return -1;
}

// One sentence: a line of a serial read, or one cut from a TCP stream.
void nmea_procrec(peer *p, recvbuf *rb) {
    refclock_state *pp = state_of(p);
    nmea_unit *up = unit_of(p);
    char line[NMEA_LINE_MAX + 1];
    l_fp rd_stamp;
    int len = refclock_gtlin(rb, line, sizeof(line), &rd_stamp);

    nmea_fields rdata;
    // The result is also the checksum level: 1 for a sentence without a checksum, 2 for one whose
    // checksum matched.
    int rc_ok = field_init(&rdata, line, len);
    if (rc_ok == -1) return;  // empty line
    if (rc_ok == 0) {
        if (debug) mprintf("%s invalid data: '%s'\n", clock_name(p), line);
        refclock_report(p, clk_bad_format);
        return;
    }
    if (debug) mprintf("%s gpsread: %d '%s'\n", clock_name(p), len, line);
    up->total++;

    int sentence = sentence_of(&rdata);
    if (sentence < 0) return;  // not one of ours
    const u_int32 mode = p->ttl;

    if (mode & NMEA_DELAYMEAS_MASK) {
        // The fraction of the second at which the line arrived: l_uf / 2^32, so 0x80000000 prints
        // as 0.500000. The comma is there, as field_init refuses a line without one.
        const char *comma = std::strchr(line, ',');
        mprintf_clock_stats(&p->srcadr, "delay %0.6f %.*s", std::ldexp(rd_stamp.l_uf, -32),
                            static_cast<int>(comma - line), line);
    }
    // With no message bit set in the mode, every known sentence passes. ZDA and ZDG share the bit
    // 0x8 and are selected together.
    if ((mode & NMEA_MESSAGE_MASK) && !(mode & sentence_mode[sentence])) {
        up->filtered++;
        return;
    }
    if (up->checksum_level[sentence] > rc_ok) {
        // once seen with a checksum (RMC: always), a sentence keeps it
        if (debug) mprintf("%s checksum missing: '%s'\n", clock_name(p), line);
        refclock_report(p, clk_bad_format);
        up->malformed++;
        return;
    }
    // Can only keep or raise the level, because a lower one has just been refused.
    up->checksum_level[sentence] = static_cast<u_char>(rc_ok);
    // Once a ZDG has been used, the other sentences are ignored for the life of the unit, so GPS
    // time and UTC are not mixed in one series of samples.
    if (up->gps_time_used && sentence != NMEA_GPZDG) {
        up->filtered++;
        return;
    }
    if (debug) mprintf("%s processing %d bytes, timecode '%s'\n", clock_name(p), len, line);

    struct calendar date;
    // Zeroed because a sentence fills in just part of it; GGA and GLL carry no date at all.
    std::memset(&date, 0, sizeof(date));
    struct timespec tofs = {0, 0};  // second offset and nanoseconds
    int rc_time = 0, rc_date = 0;
    // Blanks the position fields in line itself. It has to follow the parsing and precede
    // save_ltc, so that the timecode kept for the statistics no longer holds the digits.
    const bool wipe = pp->fudge_flags & CLK_FLAG4;
    switch (sentence) {
    case NMEA_GPRMC:
        rc_time = parse_time(&date, &tofs.tv_nsec, &rdata, 1);
        pp->leap = parse_qual(&rdata, 2, 'A', 0);
        // The date is tried only after a valid time, and its two-digit year is then completed from
        // the receive time.
        rc_date = rc_time && parse_date(&date, &rdata, 9, DATE_1_DDMMYY) &&
                  unfold_century(&date, rd_stamp.l_ui);
        if (wipe) field_wipe(&rdata, 3, 4, 5, 6, -1);
        break;
    case NMEA_GPGGA:
        rc_time = parse_time(&date, &tofs.tv_nsec, &rdata, 1);
        pp->leap = parse_qual(&rdata, 6, '0', 1);
        // There is no date in this sentence; the day comes from the receive time and needs the
        // time of day already in date.
        rc_date = rc_time && unfold_day(&date, rd_stamp.l_ui);
        if (wipe) field_wipe(&rdata, 2, 4, -1);
        break;
    case NMEA_GPGLL:
        rc_time = parse_time(&date, &tofs.tv_nsec, &rdata, 5);
        pp->leap = parse_qual(&rdata, 6, 'A', 0);
        rc_date = rc_time && unfold_day(&date, rd_stamp.l_ui);
        if (wipe) field_wipe(&rdata, 1, 3, -1);
        break;
    case NMEA_GPZDA:
        rc_time = parse_time(&date, &tofs.tv_nsec, &rdata, 1);
        pp->leap = LEAP_NOWARNING;
        rc_date = parse_date(&date, &rdata, 2, DATE_3_DDMMYYYY);
        break;
    case NMEA_GPZDG:
        // GPS time, one second ahead of the sentence's own second
        rc_time = parse_time(&date, &tofs.tv_nsec, &rdata, 1);
        pp->leap = parse_qual(&rdata, 4, '0', 1);
        rc_date = parse_date(&date, &rdata, 2, DATE_3_DDMMYYYY);
        // Taken off in eval_gps_time, which also handles the step back over midnight.
        tofs.tv_sec = -1;
        break;
    case NMEA_PGRMF: {
        gps_weektm wd;
        std::memset(&wd, 0, sizeof(wd));
        rc_time = parse_time(&date, &tofs.tv_nsec, &rdata, 4);
        pp->leap = parse_qual(&rdata, 11, '0', 1);
        // The two-digit year is settled by the GPS week number rather than by the receive time;
        // century_cache remembers the century that matched.
        rc_date = rc_time && parse_date(&date, &rdata, 3, DATE_1_DDMMYY) &&
                  parse_weekdata(&wd, &rdata, 1, 2, 5) &&
                  gpsfix_century(&date, &wd, &up->century_cache);
        if (wipe) field_wipe(&rdata, 6, 8, -1);
        break;
    }
    default:
        return;
    }

    // The first failure decides, in the order time, date, quality. Poor reception with a readable
    // time counts as rejected, an unreadable time or date as malformed.
    int status = !rc_time ? clk_bad_time : !rc_date ? clk_bad_date
                 : pp->leap == LEAP_NOTINSYNC ? clk_bad_format : clk_unspec;
    if (status != clk_unspec) {
        if (status == clk_bad_format)
            up->rejected++;
        else
            up->malformed++;
        // A refused sentence is kept too, so the next poll can log what the receiver sent.
        save_ltc(pp, line, static_cast<size_t>(len));
        refclock_report(p, status);
        return;
    }
    if (debug)
        mprintf("%s effective timecode: %04u-%02u-%02u %02d:%02d:%02d\n", clock_name(p),
                date.year, date.month, date.monthday, date.hour, date.minute, date.second);

    if (sentence == NMEA_GPZDG && !up->gps_time_used) {
        msyslog(LOG_INFO, "%s using GPS time as if it were UTC", clock_name(p));
        up->gps_time_used = 1;
    }
    l_fp rd_reftime = eval_gps_time(p, &date, &tofs, &rd_stamp);
    // The first usable sentence of a second wins. Refused ones never reach this point, so a void
    // RMC does not block a good GGA for the same second.
    if (L_ISEQU(&rd_reftime, &up->last_reftime)) {
        up->filtered++;  // a second sentence for the same second
        return;
    }
    up->last_reftime = rd_reftime;
    // fudgetime2 belongs to the serial stamp and fudgetime1 to the pulse; refclock_ppsrelate
    // replaces both stamp and fudge when it finds a match.
    double rd_fudge = pp->fudgetime2;
    if (debug) mprintf("%s using '%s'\n", clock_name(p), line);
    up->accepted++;
    save_ltc(pp, line, static_cast<size_t>(len));
    pp->last_receive = rd_stamp;

    if (up->pps_active) {
        switch (refclock_ppsrelate(pp, &up->pps, &rd_reftime, &rd_stamp, pp->fudgetime1,
                                   &rd_fudge)) {
        case PPS_RELATE_PHASE:
            // Keeps the PPS precision through the next poll. A phase match also sets FLAG_PPS, an
            // edge match leaves that flag as it is.
            up->pps_gate = 1;
            p->precision = PPS_PRECISION;
            p->flags |= FLAG_PPS;
            up->pps_used++;
            if (debug > 1) mprintf("%s PPS_RELATE_PHASE\n", clock_name(p));
            break;
        case PPS_RELATE_EDGE:
            up->pps_gate = 1;
            p->precision = PPS_PRECISION;
            if (debug > 1) mprintf("%s PPS_RELATE_EDGE\n", clock_name(p));
            break;
        default:
            if (debug > 1) mprintf("%s PPS_RELATE_NONE\n", clock_name(p));
            break;
        }
    }
    // Without a usable pulse, rd_stamp and rd_fudge are still those of the sentence, so the sample
    // is made from the serial arrival alone.
    refclock_process_offset(pp, rd_reftime, rd_stamp, rd_fudge);
}

// A TCP source's stream: every complete line is a sentence, stamped with
// the arrival of the read that brought its first octet. A line longer
// than NMEA_LINE_MAX is dropped and counted malformed.
void nmea_procstream(peer *p, const recvbuf *rb) {
    nmea_unit *up = unit_of(p);
    for (int k = 0; k < rb->recv_length; k++) {
        u_char c = rb->recv_buffer[k];
        if (c == '\n' || c == '\r') {
            // An empty line is skipped, so the LF of a CR LF pair does not produce a second
            // sentence.
            if (up->tcp_len > 0 && !up->tcp_overlong) {
                // A buffer built to look like a serial read, which lets nmea_procrec treat both
                // sources alike. It lives on the stack just for the call.
                recvbuf line;
                std::memset(&line, 0, sizeof(line));
                std::memcpy(line.recv_buffer, up->tcp_line, static_cast<size_t>(up->tcp_len));
                line.recv_length = up->tcp_len;
                line.recv_time = up->tcp_stamp;
                line.recv_peer = p;
                line.fd = rb->fd;
                nmea_procrec(p, &line);
            }
            up->tcp_len = 0;
            up->tcp_overlong = 0;
            continue;
        }
        if (up->tcp_overlong) continue;
        if (up->tcp_len == 0) up->tcp_stamp = rb->recv_time;
        // A line of exactly NMEA_LINE_MAX octets is still accepted; the octet after it marks the
        // line. It is counted once and the rest is skipped up to the line end, which clears the
        // mark.
        if (up->tcp_len == NMEA_LINE_MAX) {
            up->tcp_overlong = 1;
            up->malformed++;
            continue;
        }
        up->tcp_line[up->tcp_len++] = c;
    }
}

}  // namespace

// ---------------------------------------------------------------------
// Entries

void nmea_init(void) {
    struct calendar date;
    // The build date less two days is the lower limit; without a build date the limit becomes
    // 1980-01-06.
    int32 rd = ntpcal_get_build_date(&date) ? ntpcal_date_to_rd(&date) - 2 : 0;
    if (rd < DAY_GPS_STARTS) rd = DAY_GPS_STARTS;
    // The date is worked out again from the raised value so that year and day limit agree: at the
    // earliest, 1980 and 722820 - 693596 = 29224.
    ntpcal_rd_to_date(&date, rd);
    g_gpsMinYear = date.year;
    g_gpsMinBase = rd - DAY_NTP_STARTS;
}

// The unit is attached before anything can fail. After a return of 0 it is still in unit_record,
// with io.fd at -1, for nmea_shutdown to free.
int nmea_start(int unit, peer *p) {
    refclock_state *pp = state_of(p);
    nmea_unit *up = static_cast<nmea_unit *>(emalloc_zero(sizeof(nmea_unit)));
    const auto &speed = speeds[(p->ttl & NMEA_BAUDRATE_MASK) >> NMEA_BAUDRATE_SHIFT];

    pp->unit_record = up;
    pp->io.clock_recv = nmea_receive;
    pp->io.srcclock = p;
    pp->io.datalen = 0;
    pp->io.fd = -1;
    // A value no ordinary sentence yields, so the first one is not mistaken for a repetition.
    up->last_reftime.l_ui = 0xffffffffu;
    up->last_reftime.l_uf = 0xffffffffu;
    up->checksum_level[NMEA_GPRMC] = 2;  // RMC always carries its checksum
    up->pps_fd = -1;
    p->precision = NMEA_PRECISION;
    pp->description = "NMEA GPS Clock";
    std::memcpy(&pp->refid, "GPS", 4);

    char device[DEVICE_NAME_MAX];
    int n = std::snprintf(device, sizeof(device), "/dev/gps%d", unit);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(device)) {
        msyslog(LOG_ERR, "%s clock device name too long", clock_name(p));
        return 0;
    }
    int fd = refclock_open(device, speed.speed, LINE_CLK);
    if (fd <= 0) {
        // If the device does not open as a serial line, its name may be a symbolic link to a TCP
        // source; the tcp mark then sends input through nmea_procstream.
        fd = nmead_open(device);
        if (fd <= 0) return 0;
        up->tcp = 1;
    }
    if (ntp_syslogmask & NLOG_CLOCKINFO)
        msyslog(LOG_NOTICE, "%s serial %s open at %s bps", clock_name(p), device, speed.text);
    pp->io.fd = fd;
    if (!io_addclock(&pp->io)) {
        // not registered: the shutdown would not close it
        close(fd);
        pp->io.fd = -1;
        return 0;
    }
    return 1;
}

int nmead_open(const char *device) {
    char target[TCP_TARGET_MAX];
    ssize_t n = readlink(device, target, sizeof(target));
    // A result that fills the buffer may have been cut short and leaves no room for the
    // terminator, which readlink does not write. A device that is no symbolic link ends here as
    // well.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(target)) return -1;
    target[n] = '\0';
    // The link text is split at its first colon, "localhost:5000" into "localhost" and "5000"; the
    // host part can therefore not contain a colon itself.
    char *colon = std::strchr(target, ':');
    if (colon == nullptr) return -1;
    *colon = '\0';
    const char *host = target, *port = colon + 1;

    struct addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;  // no AI_ADDRCONFIG: loopback alone is enough
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *ai = nullptr;
    if (getaddrinfo(host, port, &hints, &ai) != 0) return -1;
    int fd = -1;
    // Takes the first address that connects. A failed connect closes its socket and sets fd back
    // to -1, which is what keeps the loop going.
    for (struct addrinfo *a = ai; a != nullptr && fd == -1; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd == -1) continue;
        if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(ai);
    if (debug) mprintf("nmead_open: %s:%s %s\n", host, port, fd == -1 ? "failed" : "connected");
    return fd;
}

void nmea_receive(recvbuf *rb) {
    peer *p = rb->recv_peer;
    if (p == nullptr || p->procptr == nullptr || unit_of(p) == nullptr) return;
    if (unit_of(p)->tcp)
        nmea_procstream(p, rb);
    else
        nmea_procrec(p, rb);
}

void nmea_poll(int unit, peer *p) {
    (void)unit;
    refclock_state *pp = state_of(p);
    nmea_unit *up = unit_of(p);
    // a PPS source for one poll interval at a time
    if (up->pps_gate) {
        // The gate is set again by the next sentence that matches a pulse. If none does before the
        // following poll, that poll takes back FLAG_PPS and the precision.
        up->pps_gate = 0;
    } else {
        p->flags &= ~FLAG_PPS;
        p->precision = NMEA_PRECISION;
    }
    // Equal ring positions mean that no sample came in since the last poll; such a poll is not
    // counted in polls.
    if (pp->ring_put == pp->ring_get) {
        refclock_report(p, clk_no_reply);
    } else {
        pp->polls++;
        pp->last_reference = pp->last_receive;
        refclock_receive(p);
    }
    if (p->ttl & NMEA_EXTLOG_MASK) {
        // Six counters of up to ten digits with their spaces need 67 characters, so 80 beyond the
        // longest timecode are enough.
        char text[REFCLOCK_CODELEN + 80];
        std::snprintf(text, sizeof(text), "%s  %u %u %u %u %u %u",
                      pp->a_lastcode[0] ? pp->a_lastcode : "(none)", up->total, up->accepted,
                      up->rejected, up->malformed, up->filtered, up->pps_used);
        record_clock_stats(&p->srcadr, text);
    } else {
        record_clock_stats(&p->srcadr, pp->a_lastcode);
    }
    // Cleared whether logged or not, so the figures cover one poll interval.
    up->total = up->accepted = up->rejected = up->malformed = up->filtered = up->pps_used = 0;
}

void nmea_control(int unit, const clock_control_record *in, clock_control_record *out, peer *p) {
    (void)in;
    (void)out;
    refclock_state *pp = state_of(p);
    nmea_unit *up = unit_of(p);
    if (up == nullptr) return;
    // pps_tried limits this to one attempt while flag 1 is set, even if it fails. Clearing the
    // flag resets it, after which setting the flag tries again.
    if ((pp->fudge_flags & CLK_FLAG1) && !up->pps_tried) {
        up->pps_tried = 1;
        char device[PPS_DEVICE_NAME_MAX];
        int fd = -1;
        int n = std::snprintf(device, sizeof(device), "/dev/gpspps%d", unit);
        if (n < 0 || static_cast<size_t>(n) >= sizeof(device))
            msyslog(LOG_ERR, "%s PPS device name too long", clock_name(p));
        else
            fd = open(device, O_RDWR | O_NONBLOCK | O_NOCTTY);  // never created
        up->pps_fd = fd >= 0 ? fd : pp->io.fd;  // else the line itself
        if (refclock_ppsapi(up->pps_fd, &up->pps)) {
            up->pps_active = 1;
            refclock_params(pp->fudge_flags, &up->pps);
        } else {
            msyslog(LOG_WARNING, "%s flag1 1 but PPSAPI fails", clock_name(p));
        }
    } else if (!(pp->fudge_flags & CLK_FLAG1) && up->pps_tried) {
        // The handle is destroyed while its descriptor is still open. The descriptor is closed
        // only if it is a separate PPS device; when it is the line itself, the sentences still
        // need it.
        if (up->pps_active) time_pps_destroy(up->pps.pps_handle);
        up->pps.pps_handle = nullptr;
        if (up->pps_fd >= 0 && up->pps_fd != pp->io.fd) close(up->pps_fd);
        up->pps_fd = -1;
        up->pps_gate = up->pps_active = up->pps_tried = 0;
        p->flags &= ~FLAG_PPS;
        p->precision = NMEA_PRECISION;
    }
}

void nmea_shutdown(int unit, peer *p) {
    (void)unit;
    refclock_state *pp = state_of(p);
    if (nmea_unit *up = unit_of(p)) {
        // Comes before the line is closed, since the pulse may be taken from the line itself. The
        // comparison with io.fd below also needs its value before it becomes -1; otherwise a
        // shared descriptor would be closed here as well.
        if (up->pps_active) time_pps_destroy(up->pps.pps_handle);
        if (up->pps_tried && up->pps_fd >= 0 && up->pps_fd != pp->io.fd) close(up->pps_fd);
        std::free(up);
        pp->unit_record = nullptr;
    }
    if (pp->io.fd != -1) io_closeclock(&pp->io);
    pp->io.fd = -1;
}

void nmea_timer(int unit, peer *p) {
    (void)unit;
    (void)p;
}

const refclock_driver refclock_nmea = {nmea_start, nmea_shutdown, nmea_poll, nmea_control,
                                       nmea_init,  nullptr,       nmea_timer};

// ---------------------------------------------------------------------
// Sentences

int field_init(nmea_fields *data, char *cptr, int dlen) {
    // Returns -1 for no text, 0 for a malformed sentence, 1 for one without a checksum and 2 for
    // one with a matching checksum. Until the identifier is accepted blen stays 0, so data
    // describes an empty sentence.
    int len = dlen > 0 ? static_cast<int>(strnlen(cptr, static_cast<size_t>(dlen))) : 0;
    data->base = cptr;
    data->cptr = cptr;
    data->cidx = 0;
    data->blen = 0;
    if (len == 0) return -1;
    if (cptr[0] != '$') return 0;
    char *base = cptr + 1;
    const char *end = cptr + len;

    // the identifier: A-Z, then A-Z and 0-9, at least 5, then ","
    const char *q = base;
    if (q == end || !(*q >= 'A' && *q <= 'Z')) return 0;
    while (q < end && ((*q >= 'A' && *q <= 'Z') || is_digit(*q))) q++;
    // sentence_of compares four characters from the third on and relies on this minimum.
    if (q == end || *q != ',' || q - base < 5) return 0;

    data->base = base;
    data->cptr = base;
    data->blen = static_cast<int>(end - base);

    u_char sum = 0;
    // The checksum is the XOR of the characters between "$" and "*": for "GPZDA," it is 0x64, so
    // "$GPZDA,*64" returns 2.
    for (q = base; q < end && *q != '*'; q++) sum ^= static_cast<u_char>(*q);
    if (q == end) return 1;
    // "*" and exactly two upper-case hexadecimal digits end the line
    if (end - q != 3 || q - base >= 80) return 0;
    int hi = hex_value(q[1]), lo = hex_value(q[2]);
    if (hi < 0 || lo < 0 || (hi << 4 | lo) != sum) return 0;
    return 2;
}

char *field_parse(nmea_fields *data, int fn) {
    // The cursor only moves forward, so an earlier field starts over from the beginning. Asking
    // for fields in rising order scans the line once, and asking for the same field again returns
    // at once.
    if (fn < data->cidx) {
        data->cidx = 0;
        data->cptr = data->base;
    }
    char *end = end_of(data);
    while (fn > data->cidx && data->cptr < end) {
        if (*data->cptr == ',') data->cidx++;
        data->cptr++;
    }
    // beyond the last field: the end of the line, counted as reached
    if (fn > data->cidx) data->cidx = fn;
    return data->cptr;
}

// The list of fields must end with a negative number, which also triggers the blanking of the
// checksum. At most nine arguments are read, the end mark included.
void field_wipe(nmea_fields *data, ...) {
    va_list va;
    va_start(va, data);
    char *end = end_of(data);
    for (int k = 0; k < 9; k++) {
        int fn = va_arg(va, int);
        if (fn < 0) {
            // the checksum's two digits
            char *star = static_cast<char *>(std::memchr(data->base, '*', static_cast<size_t>(data->blen)));
            if (star != nullptr)
                for (char *c = star + 1; c < end && c <= star + 2; c++) *c = '_';
            break;
        }
        if (fn > 32) continue;
        // Commas and dots stay, so the line keeps its length and fields: "4807.038" becomes
        // "____.___".
        for (char *c = field_parse(data, fn); c < end && *c != ',' && *c != '*'; c++)
            if (*c != '.') *c = '_';
    }
    va_end(va);
}

u_char parse_qual(nmea_fields *data, int idx, char tag, int inv) {
    const char *b, *e;
    field_extent(data, idx, &b, &e);
    char c = b < e ? *b : '\0';
    // Looks at the first character. Without inv it must be the tag, as 'A' for RMC; with inv it
    // must be something other than the tag, as '0' for GGA. An empty field counts as not in sync
    // either way.
    bool valid = inv ? (c != '\0' && c != tag) : c == tag;
    return valid ? LEAP_NOWARNING : LEAP_NOTINSYNC;
}

int parse_time(struct calendar *jd, long *ns, nmea_fields *data, int idx) {
    const char *b, *e;
    field_extent(data, idx, &b, &e);
    u_int h, m, s;
    if (!read_digits(b, e, 2, &h) || !read_digits(b + 2, e, 2, &m) ||
        !read_digits(b + 4, e, 2, &s)) {
        if (debug) mprintf("nmea: invalid time code: '%.*s'\n", static_cast<int>(e - b < 6 ? e - b : 6), b);
        return 0;
    }
    long frac = 0;
    const char *f = b + 6;
    if (f < e && *f == '.') {
        // Indexed by the number of digits read: ".25" gives 25 * 10000000 = 250000000 ns, and a
        // dot without digits gives 0. Digits after the third are ignored, not rounded.
        static const long scale[] = {0, 100000000, 10000000, 1000000};
        int digits = 0;
        long v = 0;
        for (f++; f < e && digits < 3 && is_digit(*f); f++, digits++) v = v * 10 + (*f - '0');
        frac = v * scale[digits];
    }
    // Second 60 is allowed for a leap second. jd and *ns are written only after this check, so a
    // failure leaves them untouched.
    if (h > 23 || m > 59 || s > 60) {
        if (debug) mprintf("nmea: invalid time spec %02u:%02u:%02u\n", h, m, s);
        return 0;
    }
    jd->hour = static_cast<u_char>(h);
    jd->minute = static_cast<u_char>(m);
    jd->second = static_cast<u_char>(s);
    *ns = frac;
    return 1;
}

int parse_date(struct calendar *jd, nmea_fields *data, int idx, int fmt) {
    const char *b, *e;
    u_int d, m, y;
    switch (fmt) {
    case DATE_1_DDMMYY:
        // Six digits exactly: "230394" gives day 23, month 3, year 94. The caller has to add the
        // century.
        field_extent(data, idx, &b, &e);
        if (e - b != 6 || !read_digits(b, e, 2, &d) || !read_digits(b + 2, e, 2, &m) ||
            !read_digits(b + 4, e, 2, &y)) {
            if (debug) mprintf("nmea: invalid date code: '%.*s'\n", static_cast<int>(e - b < 6 ? e - b : 6), b);
            return 0;
        }
        break;
    case DATE_3_DDMMYYYY: {
        // three fields, "dd,mm,yyyy", and then the end of the third
        b = field_parse(data, idx);
        e = end_of(data);
        // The length is tested first, so the positions up to b[9] exist; b[10] is looked at only
        // when the text goes on. A year of five digits fails there.
        bool ok = e - b >= 10 && read_digits(b, e, 2, &d) && b[2] == ',' &&
                  read_digits(b + 3, e, 2, &m) && b[5] == ',' && read_digits(b + 6, e, 4, &y) &&
                  (e - b == 10 || b[10] == ',' || b[10] == '*');
        if (!ok) {
            if (debug) mprintf("nmea: invalid date code: '%.*s'\n", static_cast<int>(e - b < 10 ? e - b : 10), b);
            return 0;
        }
        break;
    }
    default:
        if (debug) mprintf("nmea: invalid parse format: %d\n", fmt);
        return 0;
    }
    if (d < 1 || d > 31 || m < 1 || m > 12) {
        if (debug) mprintf("nmea: invalid date spec (YMD) %04u:%02u:%02u\n", y, m, d);
        return 0;
    }
    jd->year = static_cast<u_short>(y);
    jd->month = static_cast<u_char>(m);
    jd->monthday = static_cast<u_char>(d);
    return 1;
}

int parse_weekdata(gps_weektm *wd, nmea_fields *data, int weekidx, int timeidx, int leapidx) {
    const char *b, *e;
    long long week = 0, secs = 0, leap = 0;
    bool ok = true;
    field_extent(data, weekidx, &b, &e);
    ok = ok && read_number(b, e, 0, 65535, &week);
    field_extent(data, timeidx, &b, &e);
    ok = ok && read_number(b, e, 0, 4294967295LL, &secs);
    field_extent(data, leapidx, &b, &e);
    ok = ok && read_number(b, e, -32768, 32767, &leap);
    // The week is the count modulo 1024 that gpsfix_century compares with, and 604800 is the
    // number of seconds in a week.
    if (!ok || week >= 1024 || secs >= 604800) {
        if (debug) mprintf("nmea: parse_weekdata: invalid weektime spec\n");
        return 0;
    }
    wd->wt_week = static_cast<u_short>(week);
    wd->wt_time = static_cast<u_int32>(secs);
    wd->wt_leap = static_cast<short>(leap);
    return 1;
}

// ---------------------------------------------------------------------
// Dates

int unfold_day(struct calendar *jd, u_int32 rec_ui) {
    // the day that puts the time within [receive - 12 h, receive + 12 h)
    ntpcal_split pivot = ntpcal_daysplit(ntpcal_ntp_to_ntp(rec_ui, nullptr) - SECSPERDAY / 2);
    // Received at 23:30, the pivot is 11:30 of the same day, 41400 s. A sentence for 00:10, 600 s,
    // lies before that and belongs to the next day; one for 23:50 stays on this day.
    int32 days = pivot.hi + (ntpcal_date_to_daysec(jd) < pivot.lo ? 1 : 0);
    return ntpcal_rd_to_date(jd, days + DAY_NTP_STARTS) >= 0;
}

int unfold_century(struct calendar *jd, u_int32 rec_ui) {
    struct calendar rec;
    if (ntpcal_ntp_to_date(&rec, rec_ui, nullptr) < 0) return 0;
    // The year is placed in the hundred years from this base. Received in 2030 with no later
    // minimum, the base is 2010: 12 becomes 2012, 05 becomes 2105.
    int32 base = rec.year - 20;
    if (base < g_gpsMinYear) base = g_gpsMinYear;
    jd->year = static_cast<u_short>(ntpcal_periodic_extend(base, jd->year % 100, 100));
    return 1;
}

int gpsfix_century(struct calendar *jd, const gps_weektm *wd, u_short *century) {
    const int yy = jd->year % 100;
    int c = *century;
    // Five tries cover the centuries 19 to 23 once, starting with the one that matched last; a
    // fresh unit holds 0 and begins at 19.
    for (int tries = 5; tries > 0; tries--, c++) {
        if (c < 19 || c > 23) c = 19;
        jd->year = static_cast<u_short>(c * 100 + yy);
        int32 days = ntpcal_date_to_rd(jd) - DAY_GPS_STARTS;
        // The week changes at GPS midnight, so UTC is shifted first: 23:59:50 with 18 leap seconds
        // is 86408 s and falls on the next day, possibly in the next week.
        int32 secs = ntpcal_date_to_daysec(jd) + wd->wt_leap;  // GPS time of day
        if (secs > SECSPERDAY - 1)
            days++;
        else if (secs < 0)
            days--;
        // The sign test leaves out dates before GPS began, for which the remainder would not be a
        // week number.
        if (days >= 0 && (days / 7) % 1024 == wd->wt_week) {
            *century = static_cast<u_short>(c);
            return 1;
        }
    }
    // No century fits: the year goes back to two digits and the cached century stays.
    jd->year = static_cast<u_short>(yy);
    return 0;
}

l_fp eval_gps_time(peer *p, const struct calendar *gpst, const struct timespec *tofs,
                   const l_fp *xrecv) {
    nmea_unit *up = unit_of(p);
    int32 secs = ntpcal_date_to_daysec(gpst) + static_cast<int32>(tofs->tv_sec);
    int32 days = ntpcal_date_to_rd(gpst) - DAY_NTP_STARTS;
    l_fp retv;
    // Nanoseconds to units of 2^-32 s: 500000000 becomes 0x80000000. The shift needs 64 bits.
    retv.l_uf = static_cast<u_int32>((static_cast<u_int64>(tofs->tv_nsec) << 32) / 1000000000u);

    if (p->ttl & NMEA_DATETRUST_MASK) {
        // The sentence's date is used without moving the era. A second of -1 works out through
        // unsigned wrap-around, giving the last second of the day before.
        retv.l_ui = static_cast<u_int32>(days) * SECSPERDAY + static_cast<u_int32>(secs);
        return retv;
    }
    // For -1 this gives day -1 and second 86399.
    ntpcal_split ds = ntpcal_daysplit(secs);  // into 0..86399, moving the day
    days += ds.hi;
    secs = ds.lo;

    ntpcal_split rs = ntpcal_daysplit(ntpcal_ntp_to_ntp(xrecv->l_ui, nullptr));
    // The window of 7168 days starts half an era before the receive day. It starts a day later
    // when the time of day is earlier than that of reception, which centres it on the moment of
    // arrival rather than on midnight.
    int32 base = rs.hi - GPS_ERA_DAYS / 2;
    if (secs < rs.lo || (secs == rs.lo && retv.l_uf < xrecv->l_uf)) base++;
    if (base < g_gpsMinBase) base = g_gpsMinBase;
    // Adds whole eras of 1024 weeks. With reception on day 45000 a sentence for day 37832 lies
    // below the base of about 41416 and moves to 45000, a warp of 1024 weeks.
    int32 moved = ntpcal_periodic_extend(base, days, GPS_ERA_DAYS);
    int warp = (moved - days) / 7;
    // Logged on a change only; the warp is normally the same from one sentence to the next.
    if (warp != up->epoch_warp) {
        up->epoch_warp = warp;
        if (ntp_syslogmask & NLOG_CLOCKINFO)
            msyslog(LOG_INFO, "%s Changed GPS epoch warp to %d weeks", clock_name(p), warp);
    }
    retv.l_ui = static_cast<u_int32>(moved) * SECSPERDAY + static_cast<u_int32>(secs);
    return retv;
}

// ---------------------------------------------------------------------
// PPS and the last timecode

int refclock_ppsrelate(const refclock_state *pp, const pps_control *ap, const l_fp *reftime,
                       l_fp *rd_stamp, double pp_fudge, double *rd_fudge) {
    // Decides whether the last pulse marks the second of this sentence. On NONE the caller's stamp
    // and fudge are unchanged; on EDGE and PHASE they are those of the pulse.
    if (pp->leap == LEAP_NOTINSYNC) return PPS_RELATE_NONE;
    pps_info_t info;
    std::memset(&info, 0, sizeof(info));
    // A zero timeout returns the latest captured pulse without waiting for another.
    struct timespec timeout = {0, 0};
    if (time_pps_fetch(ap->pps_handle, PPS_TSFMT_TSPEC, &info, &timeout) < 0)
        return PPS_RELATE_NONE;
    struct timespec ts;
    if (ap->pps_params.mode & PPS_CAPTUREASSERT)
        ts = info.assert_timestamp;
    else if (ap->pps_params.mode & PPS_CAPTURECLEAR)
        ts = info.clear_timestamp;
    else
        return PPS_RELATE_NONE;
    l_fp pp_stamp = tspec_stamp_to_lfp(ts);

    l_fp d = *rd_stamp;
    L_SUB(&d, &pp_stamp);
    // Distance from the corrected pulse to the corrected arrival of the sentence; more than 1.5 s
    // means that the pulse is too old to be related.
    double delta = lfptod(d) + pp_fudge - *rd_fudge;
    if (std::fabs(delta) > 1.5) return PPS_RELATE_NONE;
    // The nearest whole second goes into the pulse's fudge. A distance of 0.7 gives k = 1 and
    // leaves -0.3, which is accepted; 0.48 gives k = 0 and is refused below, since near half a
    // second the pulse could belong to either second.
    double k = std::floor(delta + 0.5);
    pp_fudge -= k;
    delta -= k;
    if (std::fabs(delta) > 0.45) return PPS_RELATE_NONE;

    // the pulse is the sentence's time stamp from now on
    *rd_stamp = pp_stamp;
    *rd_fudge = pp_fudge;
    // With the system clock unsynchronised the pulse may time the sample but not count as a phase
    // match. Otherwise the time in the sentence must also lie within 0.45 s of the corrected
    // pulse.
    if (sys_leap == LEAP_NOTINSYNC) return PPS_RELATE_EDGE;
    d = *reftime;
    L_SUB(&d, &pp_stamp);
    delta = lfptod(d) + pp_fudge;
    return std::fabs(delta) > 0.45 ? PPS_RELATE_EDGE : PPS_RELATE_PHASE;
}

void save_ltc(refclock_state *pp, const char *tc, size_t len) {
    // A longer text is cut to leave room for the terminator, and lencode records the length
    // actually stored.
    if (len > REFCLOCK_CODELEN - 1) len = REFCLOCK_CODELEN - 1;
    std::memcpy(pp->a_lastcode, tc, len);
    pp->a_lastcode[len] = '\0';
    pp->lencode = static_cast<int>(len);
}
