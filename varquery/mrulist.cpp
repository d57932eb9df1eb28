// MRU list retrieval and display (see mrulist.h).
#include "mrulist.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "alloc.h"
#include "clock_seam.h"
#include "interp.h"
#include "iosignal.h"
#include "logging.h"
#include "ophandlers.h"
#include "parse.h"
#include "socktoa.h"
#include "transport.h"
#include "values.h"

// Fetches a server's list of recently seen clients page by page and prints it as a table. mrulist
// turns its arguments into request parameters, collect_mru_list repeats the request and adapts its
// size, read_mru_reply checks each reply, and add_mru files each finished row. Filed rows sit both
// in a circular list, latest arrival at the head, and in a hash table by address; the two and
// mru_count have to change together. Each further request names the newest rows held, so that the
// server can continue from them.
mru_entry **hash_table = nullptr;
// The list head is a dummy entry that points to itself when the list is empty, so linking and
// unlinking need no null tests.
mru_entry mru_list = {nullptr, &mru_list, &mru_list, 0, {}, {}, 0, 0, 0, {}};
u_int mru_count = 0;
u_int mru_dupes = 0;
volatile sig_atomic_t mrulist_interrupted = 0;
// collect_mru_list lowers this and does not raise it again, so a ceiling learned from a server
// also holds for later commands.
int mru_row_limit_ceiling = 256;

typedef int (*qsort_cmp)(const void *, const void *);

// The sort keywords and their comparisons ("lstint" orders are the list's own).
static const char *const mru_sort_keywords[] = {"lstint", "-lstint", "avgint", "-avgint",
                                                "addr",   "-addr",   "count",  "-count"};
// Entry k belongs to mru_sort_keywords[k], so both tables must keep the same order: "addr" is
// number 4 and picks qcmp_mru_addr. A null entry means that the list order is used without
// sorting.
static const qsort_cmp mru_qcmp_table[] = {nullptr,         nullptr,         qcmp_mru_avgint,
                                           qcmp_mru_r_avgint, qcmp_mru_addr, qcmp_mru_r_addr,
                                           qcmp_mru_count,  qcmp_mru_r_count};
static constexpr int SORT_LSTINT = 0, SORT_R_LSTINT = 1;

// The restriction flags the "limited" and "kod" words ask for.
static constexpr unsigned RES_LIMITED = 0x20;
static constexpr unsigned RES_KOD = 0x400;

static void mru_list_init(void) { mru_list.mlink_prev = mru_list.mlink_next = &mru_list; }

static bool mru_list_empty(void) { return mru_list.mlink_next == &mru_list; }

// The old first entry is reached through mru_list.mlink_next, so its back pointer has to be set
// before that link is overwritten.
static void mru_link_head(mru_entry *e)
{
    e->mlink_next = mru_list.mlink_next;
    e->mlink_prev = &mru_list;
    mru_list.mlink_next->mlink_prev = e;
    mru_list.mlink_next = e;
}

// The entry keeps its own stale links, so the caller must free it, clear it or link it again.
static void mru_unlink(mru_entry *e)
{
    e->mlink_prev->mlink_next = e->mlink_next;
    e->mlink_next->mlink_prev = e->mlink_prev;
}

// The mask acts as a remainder only while MRU_HASH_SIZE is a power of two.
static int bucket_of(const sockaddr_u *addr) { return sock_hash(addr) & (MRU_HASH_SIZE - 1); }

// Reads hash_table without a null test, so it may run only after collect_mru_list has allocated
// the table.
static mru_entry *hash_find(const sockaddr_u *addr)
{
    for (mru_entry *e = hash_table[bucket_of(addr)]; e != nullptr; e = e->hlink)
        if (ADDR_EQ(&e->addr, addr))
            return e;
    return nullptr;
}

static void hash_unlink(mru_entry *e)
{
    // pp points to the link that leads to an entry, so the first one of a bucket is removed in the
    // same way as a later one. The address must not have changed since the entry was filed, or the
    // wrong bucket is searched.
    for (mru_entry **pp = &hash_table[bucket_of(&e->addr)]; *pp != nullptr; pp = &(*pp)->hlink) {
        if (*pp == e) {
            *pp = e->hlink;
            return;
        }
    }
}

static mru_entry *new_row(void) { return static_cast<mru_entry *>(emalloc_zero(sizeof(mru_entry))); }

// Every entry, the list and the hash table freed.
static void free_mru(void)
{
    for (mru_entry *e = mru_list.mlink_next; e != &mru_list;) {
        // The link is read before the entry that holds it is freed.
        mru_entry *next = e->mlink_next;
        std::free(e);
        e = next;
    }
    // With the list empty and the table null, a second call does no harm. The counters are left to
    // the callers.
    mru_list_init();
    std::free(hash_table);
    hash_table = nullptr;
}

void reset_mrulist(void)
{
    free_mru();
    mru_count = mru_dupes = 0;
    mrulist_interrupted = 0;
    mru_row_limit_ceiling = 256;
}

void mrulist_ctrl_c_hook(void) { mrulist_interrupted = 1; }

// Takes over add and returns a zeroed row for the caller to fill next: the replaced entry when the
// address was already held, else a new allocation. On nullptr the row was refused and still
// belongs to the caller.
mru_entry *add_mru(mru_entry *add)
{
    mru_entry *mon = hash_find(&add->addr);
    if (mon != nullptr) {
        // The first-seen time of a known address may stay equal or move forward, but a step back
        // contradicts what was received before and is refused. Nothing has been changed at this
        // point.
        if (L_ISGTU(&mon->first, &add->first)) {
            std::fprintf(interp_stderr,
                         "add_mru duplicate %s new first ts %08x.%08x precedes prior %08x.%08x\n",
                         sockporttoa(&add->addr), add->first.l_ui, add->first.l_uf,
                         mon->first.l_ui, mon->first.l_uf);
            return nullptr;
        }
        // The old entry leaves both structures before the new one enters, so an address is not
        // held twice. One goes and one comes, so mru_count stays as it is.
        mru_unlink(mon);
        hash_unlink(mon);
        mru_dupes++;
        if (debug > 1)
            std::fprintf(interp_stderr, "(updated from %08x.%08x) ", mon->last.l_ui,
                         mon->last.l_uf);
    }
    mru_link_head(add);
    const int b = bucket_of(&add->addr);
    add->hlink = hash_table[b];
    hash_table[b] = add;
    if (debug > 1)
        std::fprintf(interp_stderr, "add_mru %08x.%08x c %d m %d v %d rest %x first %08x.%08x %s\n",
                     add->last.l_ui, add->last.l_uf, add->count, add->mode, add->ver, add->rs,
                     add->first.l_ui, add->first.l_uf, sockporttoa(&add->addr));
    if (mon != nullptr) {
        // Cleared so that no field of the old client remains in the row that is filled next.
        std::memset(mon, 0, sizeof(*mon));
        return mon;
    }
    mru_count++;
    return new_row();
}

int fetch_nonce(char *nonce, size_t cb_nonce)
{
    static const char nonce_eq[] = "nonce=";
    u_short rstatus;
    size_t rsize;
    const char *rdata;
    if (doquery(CTL_OP_REQ_NONCE, 0, 0, 0, nullptr, &rstatus, &rsize, &rdata) != 0) {
        std::fputs("nonce request failed\n", interp_stderr);
        return 0;
    }
    const size_t prefix = sizeof(nonce_eq) - 1;
    // The first test also keeps the subtraction in the last from wrapping. The last leaves room
    // for the terminator: a buffer of 128 octets takes a value of at most 127.
    if (rsize <= prefix || std::strncmp(rdata, nonce_eq, prefix) != 0 ||
        rsize - prefix >= cb_nonce) {
        std::fprintf(interp_stderr, "unexpected nonce response format: %.*s\n",
                     static_cast<int>(rsize), rdata);
        return 0;
    }
    size_t len = rsize - prefix;
    std::memcpy(nonce, rdata + prefix, len);
    // Line ends are cut from the value: "nonce=abc" with CR and LF has 11 octets, so len starts at
    // 5 and ends at 3.
    while (len > 0 && (nonce[len - 1] == '\r' || nonce[len - 1] == '\n'))
        len--;
    nonce[len] = '\0';
    return 1;
}

// "0x" and the hexadecimal l_fp form.
static bool hex_ts(const char *value, l_fp *ts)
{
    return value != nullptr && value[0] == '0' && value[1] == 'x' && hextolfp(value + 2, ts);
}

// What one reply said of the retrieval.
struct mru_reply_state {
    // Set by an accepted "now" or "last.newest" item, and turns the result into 2, which ends the
    // retrieval.
    bool list_complete = false;
    bool have_now = false;
    bool have_last_older = false;
    bool have_addr_older = false;
    l_fp last_older{};
};

static double monotonic_seconds(void)
{
    struct timespec ts {};
    seam_clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Reads one reply's items: its rows into the list, nonce and "now". 0
// after the message of a malformed reply.
static int read_mru_reply(size_t rsize, const char *rdata, int priors, char *nonce,
                          size_t cb_nonce, int *nonce_uses, mru_entry **recent, l_fp *pnow)
{
    // One bit for each field of a row. The row is filed when all six are set (0x3f), so its fields
    // may come in any order.
    static constexpr unsigned MRU_GOT_COUNT = 0x1, MRU_GOT_LAST = 0x2, MRU_GOT_FIRST = 0x4,
                              MRU_GOT_MV = 0x8, MRU_GOT_RS = 0x10, MRU_GOT_ADDR = 0x20,
                              MRU_GOT_ALL = 0x3f;
    if (rawmode)
        printvars(rsize, rdata, 0, TYPE_SYS, 1, interp_stdout);
    mru_reply_state st;
    unsigned have = 0;
    int ri = 0;  // rows are numbered from 0 in each reply
    // An earlier reply may have ended in the middle of a row, and its leftovers must not mix with
    // row 0 of this one.
    std::memset(*recent, 0, sizeof(**recent));

    char *tag;
    char *val;
    while (nextvar(&rsize, &rdata, &tag, &val)) {
        if (debug > 1)
            std::fprintf(interp_stderr, "nextvar gave: %s = %s\n", tag, val != nullptr ? val : "");
        mru_entry *row = *recent;
        long idx;
        // "addr.older" and "last.older" have to be tested before the item_index calls for "addr"
        // and "last". Together they name the held entry from which the server continues.
        if (std::strcmp(tag, "addr.older") == 0) {
            sockaddr_u addr;
            if (!st.have_last_older) {
                std::fprintf(interp_stderr, "addr.older %s before last.older\n",
                             val != nullptr ? val : "");
                return 0;
            }
            if (val == nullptr || !decodenetnum(val, &addr)) {
                std::fprintf(interp_stderr, "addr.older %s garbled\n", val != nullptr ? val : "");
                return 0;
            }
            // The entry must be held with exactly the time the server gives; otherwise this page
            // does not join on to the rows already here, and the retrieval fails.
            const mru_entry *held = hash_find(&addr);
            if (held == nullptr) {
                std::fprintf(interp_stderr, "addr.older %s not in hash table\n", val);
                return 0;
            }
            if (!L_ISEQU(&st.last_older, &held->last)) {
                std::fprintf(interp_stderr, "last.older %08x.%08x mismatches %08x.%08x expected.\n",
                             st.last_older.l_ui, st.last_older.l_uf, held->last.l_ui,
                             held->last.l_uf);
                return 0;
            }
            st.have_addr_older = true;
        } else if (std::strcmp(tag, "last.older") == 0) {
            if (!hex_ts(val, &st.last_older)) {
                std::fprintf(interp_stderr, "last.older %s garbled\n", val != nullptr ? val : "");
                return 0;
            }
            st.have_last_older = true;
        } else if (std::strcmp(tag, "nonce") == 0) {
            // A fresh nonce in the reply saves a separate request for one. A value too long for
            // the buffer is passed over and the current nonce stays in use.
            if (val != nullptr && std::strlen(val) < cb_nonce) {
                std::strcpy(nonce, val);
                *nonce_uses = 0;
            }
        } else if (std::strcmp(tag, "now") == 0) {
            // A valid value ends the list and becomes the time from which show_mru measures the
            // lstint column.
            if (hex_ts(val, pnow)) {
                st.have_now = true;
                st.list_complete = true;
            }
        } else if (std::strcmp(tag, "last.newest") == 0) {
            // The newest entry can be compared only when no row is half filled, since such a row
            // is not in the list yet.
            if (have != 0) {
                std::fprintf(interp_stderr, "last.newest %s before complete row, got = 0x%x\n",
                             val != nullptr ? val : "", have);
                return 0;
            }
            if (!st.have_now) {
                std::fprintf(interp_stderr, "last.newest %s before now=\n",
                             val != nullptr ? val : "");
                return 0;
            }
            // The server's newest time must be that of the list head, or rows are missing. Text is
            // compared, so the value needs eight lower-case digits on both sides of the point.
            // With no rows held there is nothing to compare.
            if (!mru_list_empty()) {
                const mru_entry *head = mru_list.mlink_next;
                char want[32];
                std::snprintf(want, sizeof(want), "0x%08x.%08x", head->last.l_ui,
                              head->last.l_uf);
                if (val == nullptr || std::strcmp(val, want) != 0) {
                    std::fprintf(interp_stderr, "last.newest %s mismatches %08x.%08x",
                                 val != nullptr ? val : "", head->last.l_ui, head->last.l_uf);
                    return 0;
                }
            }
            st.list_complete = true;
        } else if ((idx = item_index(tag, "addr")) >= 0) {
            // Only items of the row being filled count. If row 0 lacks a field, ri stays 0, so
            // items numbered 1 and up are passed over and the reply adds no rows.
            if (idx == ri && val != nullptr && decodenetnum(val, &row->addr))
                have |= MRU_GOT_ADDR;
        } else if ((idx = item_index(tag, "last")) >= 0) {
            // The time also stands in for "now" until that item arrives, so a retrieval stopped
            // early still has a reference for lstint.
            if (idx == ri && hex_ts(val, &row->last)) {
                *pnow = row->last;
                have |= MRU_GOT_LAST;
            }
        } else if ((idx = item_index(tag, "first")) >= 0) {
            if (idx == ri && hex_ts(val, &row->first))
                have |= MRU_GOT_FIRST;
        } else if ((idx = item_index(tag, "ct")) >= 0) {
            long ct;
            // A count of 0 is refused because avgint divides by it, and the upper bound keeps the
            // value within an int.
            if (idx == ri && val != nullptr && atoint(val, &ct) && ct >= 1 && ct <= 0x7fffffff) {
                row->count = static_cast<int>(ct);
                have |= MRU_GOT_COUNT;
            }
        } else if ((idx = item_index(tag, "mv")) >= 0) {
            unsigned long mv;
            if (idx == ri && val != nullptr && atouint(val, &mv)) {
                // The mode is in the low three bits and the version in the next three: 35 gives
                // mode 3 and version 4.
                row->mode = static_cast<u_char>(mv & 0x7);
                row->ver = static_cast<u_char>((mv >> 3) & 0x7);
                have |= MRU_GOT_MV;
            }
        } else if ((idx = item_index(tag, "rs")) >= 0) {
            unsigned long rs;
            // At most four digits are accepted, so the value fits the 16 bits of rs.
            if (idx == ri && val != nullptr && val[0] == '0' && val[1] == 'x' &&
                std::strlen(val + 2) <= 4 && hextoint(val + 2, &rs)) {
                row->rs = static_cast<u_short>(rs);
                have |= MRU_GOT_RS;
            }
        }
        if (have == MRU_GOT_ALL) {
            // The row now belongs to the list and *recent moves on to an empty one. If it is
            // refused, *recent still points to it and collect_mru_list frees it.
            mru_entry *next = add_mru(row);
            if (next == nullptr)
                return 0;
            *recent = next;
            have = 0;
            ri++;
        }
    }
    // A finished list built on named entries must say which of them it continued from, as
    // otherwise a gap would go unnoticed.
    if (st.list_complete && priors > 0 && !st.have_addr_older) {
        std::fprintf(interp_stderr, "addr.older missing from the reply to %d prior entries\n",
                     priors);
        return 0;
    }
    return st.list_complete ? 2 : 1;
}

// The interrupt handling of the interpreter back in force.
static void restore_sigint(void)
{
    // From here on Ctrl-C sets `interrupted` again in interactive mode, which is the flag show_mru
    // looks at between rows.
    set_ctrl_c_hook(nullptr);
    if (interactive)
        signal_no_reset(SIGINT, abortcmd);
}

int collect_mru_list(const char *parms, l_fp *pnow)
{
    char nonce[128];
    // Fetched before the list and the interrupt hook are touched, so a failure needs no cleanup.
    if (!fetch_nonce(nonce, sizeof(nonce)))
        return 0;
    int nonce_uses = 0;

    mru_count = mru_dupes = 0;
    free_mru();
    // free_mru has set the table to null, and hash_find and add_mru need one before the first
    // reply is read.
    hash_table = static_cast<mru_entry **>(emalloc_zero(MRU_HASH_SIZE * sizeof(mru_entry *)));
    mru_entry *recent = new_row();
    L_CLR(pnow);
    mrulist_interrupted = 0;
    set_ctrl_c_hook(mrulist_ctrl_c_hook);
    std::fputs("Ctrl-C will stop MRU retrieval and display partial results.\n", interp_stderr);
    std::fflush(interp_stderr);
    double next_report = monotonic_seconds() + 5;

    int limit = std::min(mru_row_limit_ceiling, 96);
    // Requests begin with "frags="; a server that refuses the value is asked by "limit=" for the
    // rest of this retrieval.
    bool rows_mode = false;  // page size by rows (limit) instead of fragments
    int frag_limit = MAXFRAGS;
    char req[CTL_MAX_DATA_LEN];
    std::snprintf(req, sizeof(req), "nonce=%s, frags=%d%s", nonce, frag_limit, parms);
    nonce_uses++;
    int priors = 0;
    u_int restarts = 0;
    int ok = 0;

    for (;;) {
        if (debug)
            std::fprintf(interp_stderr, "READ_MRU parms: %s\n", req);
        size_t rsize = 0;
        const char *rdata = nullptr;
        const int qres = doqueryex(CTL_OP_READ_MRU, 0, 0, std::strlen(req), req, nullptr, &rsize,
                                   &rdata, 1);
        bool complete = false;
        if (qres == 5 && priors > 0) {
            if (debug)
                std::fprintf(interp_stderr,
                             "no overlap between %d prior entries and server MRU list\n", priors);
            // The entries named were the newest ones, which are the first from the head, so
            // exactly those are dropped. With 30 rows held and 12 named, 18 remain and the next
            // request names the newest of them.
            for (; priors > 0 && !mru_list_empty(); priors--) {
                mru_entry *gone = mru_list.mlink_next;
                mru_unlink(gone);
                hash_unlink(gone);
                mru_count--;
                if (debug)
                    std::fprintf(interp_stderr, "tossing prior entry %s to resync\n",
                                 sockporttoa(&gone->addr));
                std::free(gone);
            }
            if (mru_list_empty()) {
                // The count runs over the whole retrieval and is not reset by progress in between.
                // With no rows left the next request names none and starts from the beginning; the
                // ninth time ends the attempt.
                if (++restarts > 8) {
                    std::fputs("Giving up after 8 restarts from the beginning.\n"
                               "With high-traffic NTP servers, this can occur if the\n"
                               "MRU list is limited to less than about 16 seconds' of\n"
                               "entries.  See the 'mru' tempod.conf directive to adjust.\n",
                               interp_stderr);
                    break;
                }
                if (debug)
                    std::fprintf(interp_stderr, "--->   Restarting from the beginning, retry #%u\n",
                                 restarts);
            }
        } else if (qres == 5) {
            std::fputs("CERR_UNKNOWNVAR from tempod but no priors given.\n", interp_stderr);
            break;
        } else if (qres == 6) {
            if (!rows_mode) {
                rows_mode = true;
                if (debug)
                    std::fputs("Reverted to row limit from fragments limit.\n", interp_stderr);
            } else {
                mru_row_limit_ceiling = std::max(1, mru_row_limit_ceiling - 1);
                limit = std::min(limit, mru_row_limit_ceiling);
                if (debug)
                    std::fprintf(interp_stderr, "Row limit reduced to %d following CERR_BADVALUE.\n",
                                 limit);
            }
        } else if (qres == ERR_INCOMPLETE || qres == ERR_TIMEOUT) {
            if (!rows_mode) {
                frag_limit = std::max(2, frag_limit / 2);
                if (debug)
                    std::fprintf(interp_stderr,
                                 "Frag limit reduced to %d following incomplete response.\n",
                                 frag_limit);
            } else {
                // Halved after a loss and raised slowly after good replies, so the page size
                // settles near what gets through: 40 becomes 20, and the next good reply makes it
                // 21.
                limit = std::max(2, limit / 2);
                if (debug)
                    std::fprintf(interp_stderr,
                                 "Row limit reduced to %d following incomplete response.\n",
                                 limit);
            }
        } else if (qres != 0) {
            if (qres > 0)  // local failures have been reported by the transport
                show_error_msg(qres, 0);
            break;
        } else {
            const int r = read_mru_reply(rsize, rdata, priors, nonce, sizeof(nonce), &nonce_uses,
                                         &recent, pnow);
            if (r == 0)
                break;
            complete = r == 2;
        }

        if (mrulist_interrupted)
            std::fputs("mrulist retrieval interrupted by operator.\nDisplaying partial client list.\n",
                       interp_stdout);
        // A retrieval stopped by the operator counts as a success, so that mrulist shows the rows
        // gathered so far.
        if (complete || mrulist_interrupted) {
            std::fprintf(interp_stderr, "\rRetrieved %u unique MRU entries and %u updates.\n",
                         mru_count, mru_dupes);
            std::fflush(interp_stderr);
            ok = 1;
            break;
        }
        if (monotonic_seconds() >= next_report) {
            std::fprintf(interp_stderr, "\r%u (%u updates) ", mru_count, mru_dupes);
            std::fflush(interp_stderr);
            next_report += 5;
        }
        // The pause between two requests is 5 microseconds.
        const struct timespec pause = {0, 5000};
        nanosleep(&pause, nullptr);

        // Only a good reply lets the page grow. For rows the step is one up to 63 and about 3
        // percent from there on (64 gives 66), with 96 as the highest value.
        if (qres == 0) {
            if (!rows_mode)
                frag_limit = std::min(MAXFRAGS, frag_limit + 1);
            else
                limit = std::min(std::max(limit + 1, limit * 33 / 32),
                                 std::min(mru_row_limit_ceiling, 96));
        }

        // The text is rebuilt in each round, which also removes the entries appended for the
        // previous request.
        std::snprintf(req, sizeof(req), "nonce=%s, %s=%d%s", nonce, rows_mode ? "limit" : "frags",
                      rows_mode ? limit : frag_limit, parms);
        // A nonce found in a reply sets the count back to 0, so this extra request is made only
        // after several rounds without one.
        if (++nonce_uses >= 4) {
            if (!fetch_nonce(nonce, sizeof(nonce)))
                break;
            nonce_uses = 0;
        }

        // the newest entries held, newest first, as many as fit
        priors = 0;
        size_t used = std::strlen(req);
        for (const mru_entry *e = mru_list.mlink_next; e != &mru_list; e = e->mlink_next) {
            char piece[CTL_MAX_DATA_LEN];
            const int n = std::snprintf(piece, sizeof(piece), ", addr.%d=%s, last.%d=0x%08x.%08x",
                                        priors, sockporttoa(&e->addr), priors, e->last.l_ui,
                                        e->last.l_uf);
            // used leaves out the terminator, hence the >=. An entry that does not fit whole ends
            // the loop, so priors is exactly the number of entries sent.
            if (n < 0 || used + static_cast<size_t>(n) >= sizeof(req))
                break;
            std::memcpy(req + used, piece, static_cast<size_t>(n) + 1);
            used += static_cast<size_t>(n);
            priors++;
        }
    }

    // This row is not in the list, being unfinished or refused, so free_mru would not reach it.
    std::free(recent);
    restore_sigint();
    // After a failure nothing is left to free; after a success the caller has to call free_mru.
    if (!ok)
        free_mru();
    return ok;
}

// --- the table

static double avgint(const mru_entry *e)
{
    // The span is divided by the full count, not by the number of gaps: 300 s with a count of 4
    // gives 75. The count must not be 0, which read_mru_reply ensures.
    l_fp span = e->last;
    L_SUB(&span, &e->first);
    return lfptod(span) / e->count;
}

// The elements compared are pointers to entries, so v points to a pointer; show_mru passes &a and
// &b for that reason.
static const mru_entry *entry(const void *v) { return *static_cast<const mru_entry *const *>(v); }

int qcmp_mru_avgint(const void *v1, const void *v2)
{
    const mru_entry *a = entry(v1);
    const mru_entry *b = entry(v2);
    const double ia = avgint(a), ib = avgint(b);
    if (ia < ib)
        return -1;
    if (ia > ib)
        return 1;
    // the more recently seen first
    if (L_ISGTU(&a->last, &b->last))
        return -1;
    if (L_ISGTU(&b->last, &a->last))
        return 1;
    return 0;
}

// The negation also turns the tie-break round, so of two equal intervals the less recently seen
// entry comes first.
int qcmp_mru_r_avgint(const void *v1, const void *v2) { return -qcmp_mru_avgint(v1, v2); }

int qcmp_mru_addr(const void *v1, const void *v2)
{
    const mru_entry *a = entry(v1);
    const mru_entry *b = entry(v2);
    // IPv4 addresses sort before those of another family. Within a family the octets are in
    // network order, so memcmp gives the numeric order. Ports are not compared.
    if (AF(&a->addr) != AF(&b->addr))
        return AF(&a->addr) == AF_INET ? -1 : 1;
    if (IS_IPV4(&a->addr))
        return std::memcmp(&a->addr.sa4.sin_addr, &b->addr.sa4.sin_addr, 4);
    return std::memcmp(&a->addr.sa6.sin6_addr, &b->addr.sa6.sin6_addr, 16);
}

int qcmp_mru_r_addr(const void *v1, const void *v2) { return -qcmp_mru_addr(v1, v2); }

int qcmp_mru_count(const void *v1, const void *v2)
{
    const int a = entry(v1)->count, b = entry(v2)->count;
    return a < b ? -1 : a > b ? 1 : 0;
}

int qcmp_mru_r_count(const void *v1, const void *v2) { return -qcmp_mru_count(v1, v2); }

static void show_mru(int order, const l_fp *now, FILE *fp)
{
    std::vector<const mru_entry *> sorted;
    // The head is the latest arrival, so walking forward gives the smallest lstint first and
    // walking backward the largest. The other orders start from the forward walk, and the stable
    // sort keeps it among equal entries.
    if (order == SORT_R_LSTINT) {
        for (const mru_entry *e = mru_list.mlink_prev; e != &mru_list; e = e->mlink_prev)
            sorted.push_back(e);
    } else {
        for (const mru_entry *e = mru_list.mlink_next; e != &mru_list; e = e->mlink_next)
            sorted.push_back(e);
    }
    // A difference means that list and counter have come apart, so no table is printed.
    if (sorted.size() != mru_count) {
        std::fprintf(interp_stderr, "mru_count %u should match MRU list depth %ld.\n", mru_count,
                     static_cast<long>(sorted.size()));
        return;
    }
    if (const qsort_cmp cmp = mru_qcmp_table[order]; cmp != nullptr)
        std::stable_sort(sorted.begin(), sorted.end(),
                         [cmp](const mru_entry *a, const mru_entry *b) { return cmp(&a, &b) < 0; });

    std::fputs("lstint avgint rstr r m v  count rport remote address\n"
               "==============================================================================\n",
               fp);
    for (const mru_entry *e : sorted) {
        l_fp since = *now;
        L_SUB(&since, &e->last);
        // Adding 0.5 before the cut rounds to whole seconds: 12.6 becomes 13.
        const int lstint = static_cast<int>(lfptod(since) + 0.5);
        const int avg = static_cast<int>(avgint(e) + 0.5);
        // KOD is tested first and wins when both flags are set: 0x420 shows K.
        const char r = (e->rs & RES_KOD) ? 'K' : (e->rs & RES_LIMITED) ? 'L' : '.';
        std::fprintf(fp, "%6d %6d %4hx %c %d %d %6d %5hu %s\n", lstint, avg, e->rs, r, e->mode,
                     e->ver, e->count, SRCPORT(&e->addr), nntohost(&e->addr));
        // Looking up names can be slow, so each row is pushed out as soon as it is ready.
        if (showhostnames)
            std::fflush(fp);
        if (interrupted)
            break;
    }
}

void mrulist(parsed_command *pcmd, FILE *fp)
{
    static const char *const parm_words[] = {"resall=", "resany=", "mincount=", "laddr=",
                                             "maxlstint="};
    char parms[128] = "";
    int order = SORT_LSTINT;

    // appends ", " and the text when both fit
    auto add_parm = [&parms](const char *text) {
        // The 2 is for the comma and the blank. They precede the first parameter too, because the
        // text is put directly behind the page size in the request.
        const size_t used = std::strlen(parms);
        if (used + 2 + std::strlen(text) >= sizeof(parms))
            return false;
        std::snprintf(parms + used, sizeof(parms) - used, ", %s", text);
        return true;
    };

    for (size_t i = 0; i < pcmd->nargs; i++) {
        const char *arg = pcmd->argval[i].string;
        bool taken = false;
        // The argument is passed on with its value unchecked. One that no longer fits leaves taken
        // false and is reported as ignored below.
        for (const char *word : parm_words)
            if (std::strncmp(arg, word, std::strlen(word)) == 0)
                taken = add_parm(arg);
        // A sort word that is not in the table leaves the order as it was; of several valid ones
        // the last counts.
        if (!taken && std::strncmp(arg, "sort=", 5) == 0) {
            for (int k = 0; k < static_cast<int>(sizeof(mru_sort_keywords) / sizeof(mru_sort_keywords[0])); k++)
                if (std::strcmp(arg + 5, mru_sort_keywords[k]) == 0)
                    order = k;
            taken = true;
        }
        // The words are shorthands for a flag filter: "limited" is sent as resany=0x20 and "kod"
        // as resany=0x400.
        if (!taken && (std::strcmp(arg, "limited") == 0 || std::strcmp(arg, "kod") == 0)) {
            char word[32];
            std::snprintf(word, sizeof(word), "resany=0x%x",
                          std::strcmp(arg, "kod") == 0 ? RES_KOD : RES_LIMITED);
            taken = add_parm(word);
        }
        if (!taken)
            std::fprintf(interp_stderr, "ignoring unrecognized mrulist parameter: %s\n", arg);
    }

    l_fp now;
    if (!collect_mru_list(parms, &now))
        return;
    // In raw mode read_mru_reply has already printed each reply as it came.
    if (!rawmode)
        show_mru(order, &now, fp);
    if (debug)
        std::fputs("--- completed, freeing sorted[] pointers\n", interp_stderr);
    if (debug)
        std::fputs("... freeing MRU entries\n", interp_stderr);
    if (debug)
        std::fputs("... freeing hash_table[]\n", interp_stderr);
    free_mru();
}
