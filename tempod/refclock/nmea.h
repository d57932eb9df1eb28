// Type 20, NMEA GPS receivers: the time of the RMC, GGA, GLL, ZDA, ZDG and
// Garmin PGRMF sentences a receiver sends on a serial line ("/dev/gpsN"),
// or on a TCP connection when /dev/gpsN is a symbolic link to "host:port",
// as samples; optionally related to the receiver's PPS pulse (fudge flag
// 1, on "/dev/gpsppsN" or the serial line itself). Two-digit years and
// GPS week counters that rolled over are unfolded around the receive
// time. The association's mode value (the server line's "mode") selects
// the sentences, the line speed and the statistics.
//
// The names below are the driver's own; they are declared here for its
// tests and its fuzz target.
#pragma once

#include <cstddef>
#include <ctime>

#include "calendar.h"
#include "ntp_types.h"
#include "refclock.h"
#include "refclock_pps.h"

struct peer;
struct recvbuf;

// Sentence numbers.
enum nmea_sentence {
    NMEA_GPRMC = 0,
    NMEA_GPGGA = 1,
    NMEA_GPGLL = 2,
    NMEA_GPZDA = 3,
    NMEA_GPZDG = 4,
    NMEA_PGRMF = 5,
    NMEA_ARRAY_SIZE = 6,
};

// Mode bits.
#define NMEA_MESSAGE_MASK 0x0000ff0fu  // any of these: only the sentences named
#define NMEA_BAUDRATE_MASK 0x00000070u
#define NMEA_BAUDRATE_SHIFT 4
#define NMEA_DELAYMEAS_MASK 0x00000080u  // a "delay" line per sentence
#define NMEA_EXTLOG_MASK 0x00010000u     // counters in the poll's statistics line
#define NMEA_DATETRUST_MASK 0x02000000u  // no GPS era unfolding

// The mode bit of each sentence, by sentence number.
extern const u_int32 sentence_mode[NMEA_ARRAY_SIZE];

// The earliest date a receiver's time may unfold to, set by nmea_init:
// days since 1900-01-01, and its year.
extern int32 g_gpsMinBase;
extern int32 g_gpsMinYear;

// The longest sentence (without line end) kept from a TCP stream between
// reads, and the length of a timecode line.
constexpr int NMEA_LINE_MAX = 127;

// The unit record.
struct nmea_unit {
    pps_control pps;         // PPS handle, parameters and last pulse
    int pps_fd;              // PPS descriptor (separate device or the line); -1: none
    u_char pps_tried;        // flag 1 was seen
    u_char pps_active;       // a PPS handle exists
    u_char pps_gate;         // a sentence was related to a pulse since the last poll
    u_char gps_time_used;    // a ZDG sentence was taken: only ZDG from now on
    u_short century_cache;   // 19-23, from the last PGRMF century search
    l_fp last_reftime;       // time of the last sentence used (all ones at start)
    int epoch_warp;          // GPS era correction last applied, weeks
    u_int32 total, accepted, rejected, malformed, filtered, pps_used;  // since the last poll
    u_char checksum_level[NMEA_ARRAY_SIZE];  // 0 none yet, 1 without, 2 with checksum
    // a TCP source's stream, cut into lines
    u_char tcp;                    // the source is a TCP connection
    int tcp_len;                   // octets of the partial line
    u_char tcp_overlong;           // the partial line passed the bound: dropped
    l_fp tcp_stamp;                // arrival of its first octet
    u_char tcp_line[NMEA_LINE_MAX];
};

// A parse cursor over one sentence.
struct nmea_fields {
    char *base;  // after the "$"
    char *cptr;  // start of the current field
    int cidx;    // its number (0: the identifier)
    int blen;    // length from base
};

// The week data of a PGRMF sentence.
struct gps_weektm {
    u_int32 wt_time;  // GPS seconds of the week
    u_short wt_week;  // GPS week number, modulo 1024
    short wt_leap;    // GPS - UTC, s
};

// parse_date formats.
#define DATE_1_DDMMYY 0    // one field, ddmmyy
#define DATE_3_DDMMYYYY 1  // three fields, dd,mm,yyyy

// refclock_ppsrelate results.
#define PPS_RELATE_NONE 0
#define PPS_RELATE_EDGE 1
#define PPS_RELATE_PHASE 2

// --- the driver's entries (refclock_nmea)
void nmea_init(void);
int nmea_start(int unit, struct peer *p);
void nmea_shutdown(int unit, struct peer *p);
void nmea_poll(int unit, struct peer *p);
void nmea_control(int unit, const clock_control_record *in, clock_control_record *out,
                  struct peer *p);
void nmea_timer(int unit, struct peer *p);
// The receive routine: a serial line's buffer is one sentence; a TCP
// source's buffers are a stream, cut at line ends.
void nmea_receive(struct recvbuf *rb);
// The TCP source a symbolic link "host:port" at device names: the
// connected descriptor, or -1.
int nmead_open(const char *device);

// --- sentences
// -1 empty, 0 malformed, 1 valid without checksum, 2 valid with checksum.
int field_init(nmea_fields *data, char *cptr, int dlen);
// Field fn (0: the identifier); the end of the line beyond the last field.
char *field_parse(nmea_fields *data, int fn);
// Overwrites the fields named (0-32, at most nine, ended by a negative
// number, which also blanks the checksum) with "_", keeping ".".
void field_wipe(nmea_fields *data, ...);
// 0 (valid) or 3: field idx is tag (inv 0), or is non-empty and not tag (inv 1).
u_char parse_qual(nmea_fields *data, int idx, char tag, int inv);
// hhmmss[.f[f[f]]] into the time of day and nanoseconds: 1, or 0.
int parse_time(struct calendar *jd, long *ns, nmea_fields *data, int idx);
// A date in the format given: 1, or 0.
int parse_date(struct calendar *jd, nmea_fields *data, int idx, int fmt);
// Week, seconds of the week and GPS - UTC offset of three fields: 1, or 0.
int parse_weekdata(gps_weektm *wd, nmea_fields *data, int weekidx, int timeidx, int leapidx);

// --- dates
// The date of a bare time of day, within 12 h of the receive time.
int unfold_day(struct calendar *jd, u_int32 rec_ui);
// A two-digit year as the year of the 100 that start 20 years before the
// receive time (but not before g_gpsMinYear).
int unfold_century(struct calendar *jd, u_int32 rec_ui);
// A two-digit year's century (19-23), searched with the GPS week.
int gpsfix_century(struct calendar *jd, const gps_weektm *wd, u_short *century);
// The reference time of a sentence, unfolded by GPS eras (1024 weeks) to
// within half an era of the receive time and not before g_gpsMinBase.
l_fp eval_gps_time(struct peer *p, const struct calendar *gpst, const struct timespec *tofs,
                   const l_fp *xrecv);

// --- PPS and the last timecode
int refclock_ppsrelate(const refclock_state *pp, const pps_control *ap, const l_fp *reftime,
                       l_fp *rd_stamp, double pp_fudge, double *rd_fudge);
void save_ltc(refclock_state *pp, const char *tc, size_t len);
