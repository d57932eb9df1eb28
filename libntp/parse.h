// Text to numbers and times. Each parser returns 1 on success and 0 on
// failure; on failure the output is left untouched. No parser reads past
// the terminating zero of its text.
#pragma once

#include "ntp_types.h"
#include "timevals.h"

// Optional "-", then decimal digits only; -2147483648..2147483647.
int atoint(const char *str, long *ival);
// Decimal digits only; at most 4294967295.
int atouint(const char *str, unsigned long *uval);
// Hexadecimal digits (either case) only; the value must fit in 32 bits.
int hextoint(const char *str, unsigned long *uval);
// Octal digits only; the value must fit in 32 bits.
int octtoint(const char *str, unsigned long *uval);

// Decimal seconds: leading blanks, optional "-" then optional "+", digits,
// optional "." and fraction digits (the first 9 count), then the end or a
// blank. The integer part must fit in 32 bits and a negative value must not
// lie below -2147483648 s.
int atolfp(const char *str, l_fp *lfp);
// Eight hexadecimal digits of seconds, an optional ".", eight of fraction.
int hextolfp(const char *str, l_fp *lfp);
// Decimal milliseconds (optional "-", digits, optional fraction) to seconds.
int mstolfp(const char *str, l_fp *lfp);
