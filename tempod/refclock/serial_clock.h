// What the drivers of serial timecode receivers share: the start and the
// shutdown of the common driver pattern (open the line, register it with
// the I/O layer, keep a zeroed unit record), the commands they write, the
// on-time mark of lines read in canonical mode, and the checks of decoded
// fields. Main loop only.
#pragma once

#include <cstddef>
#include <ctime>

#include "ntp_packet.h"
#include "peer.h"
#include "refclock.h"

struct recvbuf;

// Device paths of the serial clocks hold at most 19 characters.
constexpr size_t CLOCK_DEVICE_MAX = 20;

// The clock's per-clock record and its driver's unit record.
inline refclock_state *clock_state(peer *p) { return static_cast<refclock_state *>(p->procptr); }
template <typename Unit>
Unit *clock_unit(peer *p) {
    return static_cast<Unit *>(clock_state(p)->unit_record);
}

// Registers the open line fd of p with its receive routine (read length 0:
// whatever is there) and gives the clock a zeroed unit record of size
// octets (none for 0). When the I/O layer refuses, the line is closed, the
// clock's fd is -1 and no unit record is left: false.
bool serial_register(peer *p, int fd, size_t size, void (*recv)(recvbuf *));
// refclock_open of the device, then serial_register: false when either
// fails (a descriptor of 0 or less counts as a failure).
bool serial_start(peer *p, const char *device, u_int speed, u_int lflags, size_t size,
                  void (*recv)(recvbuf *));
// The association's precision, the clock's description and its reference
// id (at most four characters, padded with NULs).
void serial_identity(peer *p, int precision, const char *description, const char *refid);
// The common shutdown: unregisters and closes the line when it is open and
// frees the unit record.
void serial_shutdown(int unit, peer *p);

// Writes the octets to the clock's line: true when all of them went; a
// failed or short write reports clk_fault.
bool serial_send(peer *p, const void *data, size_t len);

// The on-time mark of lines in canonical mode, where the on-time character
// (a CR, mapped to NL) arrives as an empty line. An empty line toggles
// *flag: a clear flag stores its stamp in *mark and sets it, a set one is
// cleared; false. A line of text takes *receive = the mark before it, then
// *mark = its own stamp with the flag set; true.
bool ontime_line(int len, const l_fp &stamp, l_fp *mark, int *flag, l_fp *receive);

// Text into an array of size octets, cut to what fits (terminated); and
// text appended to what the array holds, as far as it goes.
void copy_text(char *to, size_t size, const char *text);
void append_text(char *to, size_t size, const char *text);

// The decoded time into the clock's record (year, day of year, time of
// day, nanoseconds) when each field lies within its bounds: day 1-366,
// hour 0-23, minute 0-59, second 0-60, nanoseconds 0 to below a second.
// False, with nothing stored, when one does not. The year only informs.
bool set_timecode(refclock_state *pp, int year, int day, int hour, int minute, int second,
                  long nsec);
// The common poll's hand-over: the samples waiting in the ring go to the
// association (the reference time is the receive time); with none waiting,
// clk_no_reply and false.
bool poll_hand_over(peer *p);
// The decoded time as a sample handed over at once (the reference time is
// the receive time), and the last timecode to clockstats. A time that
// refclock_process refuses reports clk_bad_time: false.
bool hand_over(peer *p);
// A wall-clock time of the process's time zone (the system decides on
// daylight saving time) as an instant: -1 when there is none.
time_t local_instant(int year, int month, int mday, int hour, int minute, int second);
// The instant's UTC date and time into the clock's record (nanoseconds 0;
// at any debug level "time is ... UTC"): false when it has no breakdown.
bool set_utc(refclock_state *pp, time_t t);

// Decoded fields are taken only within their bounds, both ends included.
inline bool in_range(long v, long lo, long hi) { return v >= lo && v <= hi; }
// Days of a month of the Gregorian calendar (0 for a month outside 1..12).
int days_in_month(int year, int month);
