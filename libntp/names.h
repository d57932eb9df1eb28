// Names of the daemon's codes and bits: leap indicators, synchronisation
// sources, system, peer, clock and Autokey events, peer selection codes, the
// bits of the peer status byte, of restriction entries and of the kernel
// clock status, and the reference clock types. The texts appear in logs,
// statistics and remote query output, so they never change.
//
// Results are constant texts or buffers of the shared text ring
// (stringbuf.h), valid until 16 further buffers have been taken.
#pragma once

#include <cstddef>

#include "ntp_types.h"

// A code and its name; a table ends with the row of code -1, whose text is
// the prefix used for codes the table does not list.
struct codestring {
    int code;
    const char *string;
};

// A status bit and its name.
struct bittab {
    u_int32 code;
    const char *string;
};

// A reference clock type: its number (0 for types without a driver), the
// description and the short name. The table ends with a row of code -1.
struct clktype {
    int code;
    const char *clocktype;
    const char *abbrev;
};

extern const codestring leap_codes[];   // leap indicator
extern const codestring sync_codes[];   // synchronisation source
extern const codestring select_codes[]; // peer selection code
extern const codestring clock_codes[];  // clock status
extern const codestring sys_codes[];    // system events
extern const codestring peer_codes[];   // peer events (without 0x80)
extern const codestring crypto_codes[]; // Autokey results (without 0x100)

extern const bittab peer_st_bits[];   // high byte of a peer status word
extern const bittab res_match_bits[]; // restriction match flags
extern const bittab res_access_bits[]; // restriction access flags
extern const bittab k_st_bits[];      // kernel clock status
extern const size_t peer_st_bits_count;
extern const size_t res_match_bits_count;
extern const size_t res_access_bits_count;
extern const size_t k_st_bits_count;

extern const clktype clktypes[]; // 46 rows indexed by type, then the -1 row

// The name of a code, or "<prefix>_<code>" (ring buffer) when unlisted.
const char *getcode(int code, const codestring *table);

// "no events", "1 event", "%d events".
const char *getevents(int cnt);

// The names of the rows whose bits are set, in table order, joined by sep
// (ring buffer); an overlong result is replaced by an error text.
const char *decode_bitflags(int bits, const char *sep, const bittab *tab,
                            size_t tab_ct);

const char *peer_st_flags(u_char pst);         // ", " separated
const char *res_match_flags(u_short mf);       // " " separated
const char *res_access_flags(u_short af);      // " " separated
const char *k_st_flags(u_int32 st);            // " " separated

// Name of an event: peer (0x80 set), Autokey (0x100 set) or system event.
const char *eventstr(int num);
// Name of a clock status code.
const char *ceventstr(int num);

// Text of a status word: type 1 system, 2 peer, 3 clock; "" otherwise.
const char *statustoa(int type, int st);

// Short name of a reference clock type, or nullptr when none has it.
const char *clockname(int num);
