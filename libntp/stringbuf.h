// The shared ring of text buffers that every formatter of the library writes
// its result into: 16 buffers of 128 octets. A result stays valid until 16
// further buffers have been taken; a caller that keeps one copies it.
#pragma once

#define LIB_BUFLENGTH 128
#define LIB_NUMBUF 16

extern char lib_stringbuf[LIB_NUMBUF][LIB_BUFLENGTH];
extern int lib_nextbuf;  // index of the next buffer to hand out

// The next buffer of the ring, zero-filled.
char *lib_getbuf(void);
#define LIB_GETBUF(bufp) ((bufp) = lib_getbuf())

// Tests: clear the ring and start again at buffer 0.
void lib_stringbuf_reset(void);
