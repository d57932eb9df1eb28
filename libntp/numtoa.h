// Numbers, times and reference ids as text. Results are buffers of the
// shared text ring (stringbuf.h) unless noted.
#pragma once

#include <cstdint>

#include "ntp_types.h"
#include "timevals.h"

// 32.32 fixed point (integer and fraction words) as decimal seconds with
// ndec decimals (at most 14 digits after the integer part), or milliseconds
// when msec is set; "-" in front when neg is set. Rounded half up.
char *dolfptoa(u_int32 fpi, u_int32 fpv, int neg, short ndec, int msec);
// A signed l_fp (two's complement words) in seconds / milliseconds.
char *mfptoa(u_int32 fpi, u_int32 fpf, short ndec);
char *mfptoms(u_int32 fpi, u_int32 fpf, short ndec);

// 16.16 fixed point as decimal (at most 6 decimals), as dolfptoa.
char *dofptoa(u_fp fpv, int neg, short ndec, int msec);
// A signed 16.16 value in seconds.
char *fptoa(s_fp fpv, short ndec);

// Seconds and a fraction in units of 10^-|prec| as "[-]s.fff"; a negative
// prec asks for an unsigned result. prec must not be 0.
char *format_time_fraction(int64_t secs, long frac, int prec);

// An IPv4 address (network order) as a dotted quad.
char *numtoa(u_int32 num);
// A reference id: the dotted quad above stratum 1, else ".XXXX." (up to
// the first NUL; an octet outside 0x20-0x7e shown as '.').
char *refid_str(u_int32 refid, int stratum);
// Association mode name (constant text for 0..8, else "mode#%d").
const char *modetoa(int mode);
