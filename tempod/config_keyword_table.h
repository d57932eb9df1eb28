// The keyword table of the configuration scanner in searchable form: a trie
// of packed 32-bit states, generated at build time from config_keywords.def
// by keyword_gen.
//
// A state holds its character (bits 0-7), its follow-by class (bits 8-9; 3
// when no keyword ends here), the next state when the character matches
// (bits 10-20) and the next state when it does not, the alternative
// character at the same position (bits 21-31). 0 stands for no state. The
// state at which a keyword's last character matches has the keyword's token
// code as its index.
#pragma once

#include "ntp_types.h"

typedef u_int32 scan_state;

#define SST_COUNT 825        // states, index 0 unused
#define KEYWORD_TEXTS 186    // token codes 258..443
#define FIRST_TOKEN_CODE 258
#define LAST_TOKEN_CODE 443
#define FOLLBY_NON_ACCEPTING 3

#define S_ST(ch, fb, match, other)                                               \
    ((scan_state)((u_int32)(u_char)(ch) | ((u_int32)(fb) << 8) |                 \
                  ((u_int32)(match) << 10) | ((u_int32)(other) << 21)))
#define SS_CH(s) ((int)((s) & 0xff))
#define SS_FB(s) ((int)(((s) >> 8) & 0x3))
#define SS_MATCH(s) ((int)(((s) >> 10) & 0x7ff))
#define SS_OTHER(s) ((int)(((s) >> 21) & 0x7ff))

extern const scan_state sst[SST_COUNT];
extern const int sst_start;                       // first state of the first-character chain
extern const char *const keyword_text[KEYWORD_TEXTS];  // "" for codes without text
