// What the drivers of serial timecode receivers share: the start and the
// shutdown of the common driver pattern (open the line, register it with
// the I/O layer, keep a zeroed unit record), the commands they write, the
// on-time mark of lines read in canonical mode, and the checks of decoded
// fields. Main loop only.
#pragma once

#include <cstddef>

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

// Decoded fields are taken only within their bounds, both ends included.
inline bool in_range(long v, long lo, long hi) { return v >= lo && v <= hi; }
// Days of a month of the Gregorian calendar (0 for a month outside 1..12).
int days_in_month(int year, int month);
