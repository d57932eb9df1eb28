// Mode 6 variable text: taking it apart item by item, decoding the value
// forms varquery knows, and printing a list raw (as received, in visible
// form) or cooked (decoded and reformatted), wrapped at 72 columns.
#pragma once

#include <cstddef>
#include <cstdio>

#include "ntp_types.h"
#include "timevals.h"

// Status word types, as statustoa knows them.
enum : int { TYPE_SYS = 1, TYPE_PEER = 2, TYPE_CLOCK = 3 };

// Value format codes of cookedvars.
enum : int {
    PADDING = 0,  // not in the table: printed as received
    HA = 1,       // host address
    NA = 2,       // network address
    LP = 3,       // leap bits
    RF = 4,       // reference id
    AR = 5,       // array of times
    FX = 6,       // test flags
    TS = 7,       // time stamp
    OC = 8,       // octal number
};

struct variable_format {
    const char *name;
    int fmt;
};
extern const variable_format cookedvars[16];
extern int rawmode;  // 1 raw, 0 cooked

// The next item of the text: 1 with its name and value (nullptr when it has
// no "="; both in static buffers the next call overwrites) and the cursor
// advanced; 0 at the end or on a malformed item, which ends the list.
int nextvar(size_t *datalen, const char **datap, char **vname, char **vvalue);
int varfmt(const char *varname);
// The index N of an item named "<stem>.N" (decimal, at most 32 bits), or -1.
long item_index(const char *name, const char *stem);

// The list raw or cooked by rawmode; quiet leaves out the status line.
void printvars(size_t length, const char *data, int status, int sttype, int quiet, FILE *fp);
void rawprint(int datatype, size_t length, const char *data, int status, int quiet, FILE *fp);
void cookedprint(int datatype, size_t length, const char *data, int status, int quiet, FILE *fp);

// The wrapped name=value writer.
void startoutput(void);
void output(FILE *fp, const char *name, const char *value);
void endoutput(FILE *fp);
// An array of times as one item: name, then the values in milliseconds.
void outputarr(FILE *fp, const char *name, int narr, const l_fp *lfp);

// "%02lx" and the names of the set test bits; six results stay valid.
const char *tstflags(unsigned long val);

// Decoders: 1 on success, 0 on failure (the output is then left alone).
int decodets(const char *str, l_fp *lfp);
int rtdatetolfp(const char *str, l_fp *lfp);
int decodetime(const char *str, l_fp *lfp);
int decodeint(const char *str, long *val);
int decodeuint(const char *str, unsigned long *val);
int decodearr(const char *cp, int *narr, l_fp *lfparr);  // at most 8 values

// Visible forms: "M-" for the high bit, "^" for control characters.
char *atoascii(const char *in, size_t in_octets, char *out, size_t out_octets);
void makeascii(size_t length, const char *data, FILE *fp);
void asciize(size_t length, const char *data, FILE *fp);  // makeascii and a newline
