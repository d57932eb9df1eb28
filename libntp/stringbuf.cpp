// The shared text ring.
#include "stringbuf.h"

#include <cstring>

char lib_stringbuf[LIB_NUMBUF][LIB_BUFLENGTH];
int lib_nextbuf;

char *lib_getbuf(void) {
    char *bufp = lib_stringbuf[lib_nextbuf];
    // Clearing the whole buffer removes its previous text; after buffer 15 the index wraps to 0.
    memset(bufp, 0, LIB_BUFLENGTH);
    lib_nextbuf = (lib_nextbuf + 1) % LIB_NUMBUF;
    return bufp;
}

void lib_stringbuf_reset(void) {
    memset(lib_stringbuf, 0, sizeof(lib_stringbuf));
    lib_nextbuf = 0;
}
