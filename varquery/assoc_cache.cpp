// The association cache and the association commands (see assoc_cache.h).
#include "assoc_cache.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "alloc.h"
#include "interp.h"
#include "logging.h"
#include "ophandlers.h"
#include "transport.h"

// Fetches the server's association list, keeps it sorted by association ID in a growable array,
// and prints it as a table. dogetassoc fills the array and printassoc reads it; the commands at
// the end combine the two or print the stored list without a query. The three variables here
// belong together: numassoc entries are in use out of assoc_cache_slots allocated.
assoc_cache_entry *assoc_cache = nullptr;
int numassoc = 0;
size_t assoc_cache_slots = 0;

// Adds room for more entries and keeps those present. With 4-octet entries the first call gives
// 1016 slots and the second, at 8160 octets, 2040. The block can move, so pointers and references
// into the cache do not survive a call.
void grow_assoc_cache(void)
{
    static constexpr size_t prior_sz = 4064;  // the first allocation, in octets
    const size_t octets = assoc_cache_slots * sizeof(assoc_cache_entry);
    const size_t new_octets = octets == 0 ? prior_sz : octets + 4096;
    assoc_cache = static_cast<assoc_cache_entry *>(
        ereallocz(assoc_cache, new_octets, octets, 1));
    assoc_cache_slots = new_octets / sizeof(assoc_cache_entry);
}

int assoccmp(const assoc_cache_entry *a, const assoc_cache_entry *b)
{
    return a->assid < b->assid ? -1 : a->assid > b->assid ? 1 : 0;
}

// Entries with equal IDs end up in no particular order, since std::sort is not stable.
void sortassoc(void)
{
    if (numassoc > 1)
        std::sort(assoc_cache, assoc_cache + numassoc,
                  [](const assoc_cache_entry &a, const assoc_cache_entry &b) {
                      return assoccmp(&a, &b) < 0;
                  });
}

// Returns 1 once the cache holds a new list. Each return of 0 comes before numassoc is cleared, so
// the previous list then stays and can still be printed.
int dogetassoc(FILE *fp)
{
    u_short rstatus;
    size_t dsize;
    const char *datap;
    if (doquery(CTL_OP_READSTAT, 0, 0, 0, nullptr, &rstatus, &dsize, &datap) != 0)
        return 0;
    if (dsize == 0) {
        if (numhosts > 1)
            std::fprintf(fp, "server=%s ", currenthost);
        std::fputs("No association ID's returned\n", fp);
        return 0;
    }
    // Each association takes four octets, so a length with either low bit set cannot be a whole
    // list.
    if (dsize & 3) {
        if (numhosts > 1)
            std::fprintf(interp_stderr, "server=%s ", currenthost);
        std::fprintf(interp_stderr, "***Server returned %zu octets, should be multiple of 4\n",
                     dsize);
        return 0;
    }

    numassoc = 0;
    // Unsigned octets matter for the shifts below: a plain char of 0x96 could be negative and
    // spoil the combined value.
    const u_char *p = reinterpret_cast<const u_char *>(datap);
    for (size_t at = 0; at < dsize; at += 4) {
        // Growing comes before the reference e is taken, because it can move the array.
        if (static_cast<size_t>(numassoc) >= assoc_cache_slots)
            grow_assoc_cache();
        assoc_cache_entry &e = assoc_cache[numassoc++];
        // High octet first: 12 34 96 14 in hex gives ID 0x1234, shown as 4660, and status 0x9614.
        e.assid = static_cast<associd_t>((p[at] << 8) | p[at + 1]);
        e.status = static_cast<u_short>((p[at + 2] << 8) | p[at + 3]);
        if (debug)
            std::fprintf(interp_stderr, "[%u] ", static_cast<unsigned>(e.assid));
    }
    if (debug)
        std::fprintf(interp_stderr, "\n%d associations total\n", numassoc);
    sortassoc();
    return 1;
}

// Version 1 has a two-bit selection whose value 0 is split further by two other bits; other
// versions use three bits that index the names directly.
static const char *condition(unsigned statval)
{
    if (pktversion == 1) {
        switch (statval & 0x3) {
        case 0:
            if (!(statval & PST_BCAST))
                return "insane";
            if (!(statval & 0x04))
                return "hi_disp";
            return "";
        case 1:
            return "sel_cand";
        case 2:
            return "sync_cand";
        default:
            return "sys_peer";
        }
    }
    static const char *const names[] = {"reject",    "falsetick", "excess",   "outlyer",
                                        "candidate", "backup",    "sys.peer", "pps.peer"};
    // The mask limits the index to 0 to 7, matching the eight names.
    return names[statval & 0x7];
}

static const char *last_event(unsigned code)
{
    static const char *const names[] = {"",          "mobilize",      "demobilize",
                                        "unreachable", "reachable",   "restart",
                                        "no_reply",  "rate_exceeded", "access_denied",
                                        "leap_armed", "sys_peer",     "clock_alarm"};
    // The table ends at code 11, while the four bits passed by printassoc reach 15; 12 to 15 give
    // an empty text.
    return code < sizeof(names) / sizeof(names[0]) ? names[code] : "";
}

void printassoc(int showall, FILE *fp)
{
    if (numassoc == 0) {
        std::fputs("No association ID's in list\n", fp);
        return;
    }
    std::fputs("\nind assid status  conf reach auth condition  last_event cnt\n", fp);
    std::fputs("===========================================================\n", fp);
    for (int i = 0; i < numassoc; i++) {
        const unsigned status = assoc_cache[i].status;
        const unsigned statval = peer_statval(status);
        // Skipped entries keep their index, so the ind column can have gaps and an association has
        // the same number in the short and the full list.
        if (!showall && !(statval & (PST_CONFIG | PST_REACH)))
            continue;
        const char *conf = (statval & PST_CONFIG) ? "yes" : "no";
        const char *reach;
        const char *auth;
        // For a broadcast association reachability is not judged, and auth tells just whether
        // authentication is enabled, not whether it succeeded.
        if (statval & PST_BCAST) {
            reach = "none";
            auth = (statval & PST_AUTHENABLE) ? "yes" : "none";
        } else {
            reach = (statval & PST_REACH) ? "yes" : "no";
            if (statval & PST_AUTHENABLE)
                auth = (statval & PST_AUTHENTIC) ? "ok " : "bad";
            else
                auth = "none";
        }
        char buf[128];
        // The low four bits of status are the last event and the next four its count: 0x9614 shows
        // reachable and 1.
        std::snprintf(buf, sizeof(buf), "%3d %5u  %04x   %3.3s  %4s  %4.4s %9.9s %11s %2lu", i + 1,
                      static_cast<unsigned>(assoc_cache[i].assid), status, conf, reach, auth,
                      condition(statval), last_event(status & 0xf),
                      static_cast<unsigned long>((status >> 4) & 0xf));
        size_t len = std::strlen(buf);
        while (len > 0 && buf[len - 1] == ' ')
            buf[--len] = '\0';
        std::fprintf(fp, "%s\n", buf);
        // Checked after each row, so an interrupt ends the listing at a complete line.
        if (interrupted)
            return;
    }
}

void associations(parsed_command *pcmd, FILE *fp)
{
    (void)pcmd;
    // On 0 nothing is printed here, so an older cached list does not pass for a fresh answer.
    if (dogetassoc(fp))
        printassoc(0, fp);
}

void lassociations(parsed_command *pcmd, FILE *fp)
{
    (void)pcmd;
    if (dogetassoc(fp))
        printassoc(1, fp);
}

void passociations(parsed_command *pcmd, FILE *fp)
{
    (void)pcmd;
    printassoc(0, fp);
}

void lpassociations(parsed_command *pcmd, FILE *fp)
{
    (void)pcmd;
    printassoc(1, fp);
}

// The slot count must go to 0 with the pointer: grow_assoc_cache takes the old size from it, and
// dogetassoc would otherwise store through a null pointer.
void reset_assoc_cache(void)
{
    std::free(assoc_cache);
    assoc_cache = nullptr;
    numassoc = 0;
    assoc_cache_slots = 0;
}
