// The MRU list of the server: retrieved a page at a time with the read-MRU
// request (nonce first, the page size adapted to what arrives whole,
// resuming after the newest entries held, starting over when the server
// holds none of them, stopped early by an interrupt), then shown as a
// table in one of eight orders.
#pragma once

#include <csignal>
#include <cstddef>

#include "ntp_types.h"
#include "sockaddr.h"
#include "timevals.h"

struct mru_entry {
    mru_entry *hlink;       // next in its hash bucket
    mru_entry *mlink_prev;  // list: towards the newer end
    mru_entry *mlink_next;  // list: towards the older end
    int count;
    l_fp last;
    l_fp first;
    u_char mode;
    u_char ver;
    u_short rs;  // restriction flags
    sockaddr_u addr;
};

constexpr int MRU_HASH_SIZE = 128;

extern mru_entry **hash_table;  // MRU_HASH_SIZE buckets during a retrieval
extern mru_entry mru_list;      // sentinel; its mlink_next is the entry received last
extern u_int mru_count;         // distinct entries received
extern u_int mru_dupes;         // updates of entries held
extern volatile sig_atomic_t mrulist_interrupted;
extern int mru_row_limit_ceiling;  // lowered by each bad-value error, for the whole run

// The whole list into hash_table and mru_list: 1 (complete, or partial after
// an interrupt), 0 after a message. *pnow: the server's time (for a partial
// list, the last-seen time of the last row received).
int collect_mru_list(const char *parms, l_fp *pnow);
// A nonce from the server into nonce: 1, or 0 after a message.
int fetch_nonce(char *nonce, size_t cb_nonce);
// Links a complete row at the head; returns a zeroed record for the next
// row, or nullptr (after its message) when the row's first-seen time
// precedes that of the entry it would update.
mru_entry *add_mru(mru_entry *add);
void mrulist_ctrl_c_hook(void);

// Orders of the table; each r_ form is the negation of its pair.
int qcmp_mru_addr(const void *v1, const void *v2);
int qcmp_mru_r_addr(const void *v1, const void *v2);
int qcmp_mru_count(const void *v1, const void *v2);
int qcmp_mru_r_count(const void *v1, const void *v2);
int qcmp_mru_avgint(const void *v1, const void *v2);
int qcmp_mru_r_avgint(const void *v1, const void *v2);

// Tests: no list, the ceiling back to its start.
void reset_mrulist(void);
