// oneset's filter, selection, report and clock adjustment (see oneset.h).
#include <climits>
#include <cstring>
#include <utility>

#include "calendar.h"
#include "clock_seam.h"
#include "exit_hook.h"
#include "logging.h"
#include "ntp_packet.h"
#include "numtoa.h"
#include "oneset.h"
#include "os_trace.h"
#include "socktoa.h"
#include "systime.h"

// Reduces the collected samples to one offset and applies it to the clock. clock_adjust() first
// runs clock_filter() on every server, which stores a delay, offset and dispersion in the record;
// clock_select() reads only those results and the last reply's fields, so it must come second. The
// chosen offset then goes to l_step_systime() or l_adj_systime(), according to -b, -B or the
// threshold below. With -q or -d the clock is left alone, but the reports and log messages still
// appear.
constexpr s_fp STEP_THRESHOLD = 32768;     // 0.5 s in 16.16: step at or above it
constexpr u_int64 MAX_OVERSHOOT = 1u << 28;  // 1/16 s as an l_fp fraction

static const char *lfptoa(const l_fp *v, short ndec) { return mfptoa(v->l_ui, v->l_uf, ndec); }
static const char *ufptoa(u_fp v, short ndec) { return dofptoa(v, 0, ndec, 0); }

void clock_filter(server_record *server) {
    // Sorts indexes instead of samples, so the parallel delay and offset arrays stay aligned and
    // in their places.
    int ord[NTP_SHIFT];
    for (int i = 0; i < sys_samples; i++)
        ord[i] = i;
    // by delay, the empty samples (delay 0) last
    for (int i = 0; i < sys_samples - 1; i++) {
        for (int j = i + 1; j < sys_samples; j++) {
            if (server->filter_delay[ord[j]] == 0)
                continue;
            if (server->filter_delay[ord[i]] == 0 ||
                server->filter_delay[ord[i]] > server->filter_delay[ord[j]])
                std::swap(ord[i], ord[j]);
        }
    }

    // Empty samples sort last, so an empty first entry means there are none at all. The zero delay
    // set here is what drop_reason() takes as "no data".
    if (server->filter_delay[ord[0]] == 0) {
        server->delay = 0;
        L_CLR(&server->offset);
        server->soffset = 0;
        server->dispersion = PEER_MAXDISP;
        return;
    }
    // The sample with the shortest delay supplies the offset, since it leaves the least room for
    // error from uneven network paths.
    server->delay = static_cast<u_fp>(server->filter_delay[ord[0]]);
    server->offset = server->filter_offset[ord[0]];
    server->soffset = lfp_to_sfp(&server->offset);
    u_fp dispersion = 0;
    for (int i = 1; i < sys_samples; i++) {
        u_fp d;
        if (server->filter_delay[ord[i]] == 0) {
            d = PEER_MAXDISP;
        } else {
            // Computed in 64 bits because the difference of two 16.16 values may not fit in 32.
            int64 diff = static_cast<int64>(server->filter_soffset[ord[i]]) - server->soffset;
            if (diff < 0)
                diff = -diff;
            d = diff > PEER_MAXDISP ? PEER_MAXDISP : static_cast<u_fp>(diff);
        }
        // Each place further down the delay order counts half as much. With four samples expected
        // and one received, the three empty ones add 0x200000, 0x100000 and 0x80000, giving
        // 0x380000, or 56 s.
        dispersion += d >> i;
    }
    server->dispersion = dispersion;
}

// Why a server cannot be selected, or null.
static const char *drop_reason(const server_record *server) {
    if (server->delay == 0)
        return "no data";
    // A reply of stratum 0 is stored as 16, so it is dropped here too.
    if (server->stratum > NTP_INFIN)
        return "strata too high";
    if (server->delay > NTP_MAXWGT)
        return "server too far away";
    if (server->leap == LEAP_NOTINSYNC)
        return "Leap not in sync";
    if (L_ISGTU(&server->reftime, &server->org))
        return "server is very broken";
    // The unsigned subtraction cannot wrap, because the test above has already dropped servers
    // whose reference time is later than their transmit time.
    if (server->org.l_ui - server->reftime.l_ui >= NTP_MAXAGE)
        return "Server has gone too long without sync";
    // One reply that failed authentication sets a bit, and a single bit is enough to drop the
    // server.
    if (server->trust != 0)
        return "Server is untrusted";
    return nullptr;
}

server_record *clock_select(void) {
    server_record *server_list[NTP_MAXCLOCK];
    u_fp server_badness[NTP_MAXCLOCK];
    int nlist = 0;

    for (server_record *server = sys_servers; server != nullptr; server = server->link) {
        const char *why = drop_reason(server);
        if (why != nullptr) {
            OS_TRACE(1, ("%s: Server dropped: %s\n", socktoa(&server->srcadr), why));
            continue;
        }
        // by stratum, then badness; equal badness keeps the earlier first
        u_fp d = server->dispersion + server->dispersion;
        int i;
        for (i = 0; i < nlist; i++) {
            if (server_list[i]->stratum > server->stratum)
                break;
            if (server_list[i]->stratum == server->stratum && server_badness[i] > d)
                break;
        }
        // Reached only when the list is full and this server ranks behind all its entries.
        if (i >= NTP_MAXCLOCK)
            continue;
        // Moves entries from the end to open slot i. In a full list the last one falls out:
        // inserting at 2 skips j = 5, then copies 3 to 4 and 2 to 3.
        for (int j = nlist; j > i; j--) {
            if (j < NTP_MAXCLOCK) {
                server_list[j] = server_list[j - 1];
                server_badness[j] = server_badness[j - 1];
            }
        }
        server_list[i] = server;
        server_badness[i] = d;
        if (nlist < NTP_MAXCLOCK)
            nlist++;
    }

    // the list ends where the stratum rises the second time
    for (int i = 1, rises = 0; i < nlist; i++) {
        // At most two different strata survive: for strata 1, 2, 2, 3 the second rise is at index
        // 3, so the list is cut to three entries.
        if (server_list[i]->stratum > server_list[i - 1]->stratum && ++rises == 2) {
            nlist = i;
            break;
        }
    }

    if (nlist == 0)
        return nullptr;
    if (nlist == 1)
        return server_list[0];

    // by stratum, then delay
    for (int i = 0; i < nlist - 1; i++) {
        for (int j = i + 1; j < nlist; j++) {
            // The list is already in stratum order, so no later entry can share this stratum once
            // a higher one appears.
            if (server_list[i]->stratum < server_list[j]->stratum)
                break;
            if (server_list[i]->delay < server_list[j]->delay)
                continue;
            std::swap(server_list[i], server_list[j]);
        }
    }

    // prune the candidate farthest from the others while it is far enough
    while (nlist > 1) {
        for (int k = 0; k < nlist; k++) {
            int64 sum = 0;
            for (int j = 0; j < nlist; j++) {
                if (j == k)
                    continue;
                int64 d = static_cast<int64>(server_list[j]->soffset) - server_list[k]->soffset;
                if (d < 0)
                    d = -d;
                // Shrinks the distance to about three quarters once per place of server j, so
                // candidates early in the list weigh most: 1024 counts as 1024 from place 0, 768
                // from place 1 and 576 from place 2.
                for (int i = 0; i < j; i++)
                    d = (d >> 1) + (d >> 2);
                sum += d;
            }
            // Clamped so that the signed comparison further down never sees a negative value.
            server_badness[k] = sum > INT32_MAX ? INT32_MAX : static_cast<u_fp>(sum);
        }
        int n = 0;
        int minprec = server_list[0]->precision;
        for (int i = 1; i < nlist; i++) {
            // With equal badness the later entry is chosen, so the one with the better stratum or
            // delay stays.
            if (server_badness[i] >= server_badness[n])
                n = i;
            if (server_list[i]->precision < minprec)
                minprec = server_list[i]->precision;
        }
        // Stops once even the worst candidate lies within the floor plus one unit of the finest
        // precision. A precision of -6 adds 65536 >> 6 = 1024, for a limit of 2703 or about 0.041
        // s; -20 adds nothing.
        if (static_cast<int32>(server_badness[n]) < DELAY_FLOOR + precision_fp(minprec))
            break;
        // Closes the gap while keeping the order. The first entry can be pruned as well, so the
        // server returned is the best of those left.
        for (int i = n + 1; i < nlist; i++)
            server_list[i - 1] = server_list[i];
        nlist--;
    }
    return server_list[0];
}

int clock_adjust(void) {
    for (server_record *sp = sys_servers; sp != nullptr; sp = sp->link)
        clock_filter(sp);
    server_record *server = clock_select();

    if (debug || simple_query)
        for (server_record *sp = sys_servers; sp != nullptr; sp = sp->link)
            printserver(sp, stdout);

    if (server == nullptr) {
        msyslog(LOG_ERR, "no server suitable for synchronization found");
        return 1;
    }

    bool dostep;
    if (always_step) {
        dostep = true;
    } else if (never_step) {
        dostep = false;
    } else {
        // Widened before negating, because INT32_MIN has no positive counterpart in 32 bits. An
        // offset of exactly 0.5 s either way gives 32768 and is stepped.
        int64 absoffset = server->soffset < 0 ? -static_cast<int64>(server->soffset)
                                              : static_cast<int64>(server->soffset);
        dostep = absoffset >= STEP_THRESHOLD;
    }

    if (dostep) {
        // a failed step has been logged by the library: nothing more here
        if (!simple_query && !debug && !l_step_systime(&server->offset))
            return 1;
        msyslog(LOG_NOTICE, "step time server %s offset %s sec", socktoa(&server->srcadr),
                lfptoa(&server->offset, 6));
    } else {
        if (!simple_query)
            l_adj_systime(&server->offset);
        msyslog(LOG_NOTICE, "adjust time server %s offset %s sec", socktoa(&server->srcadr),
                lfptoa(&server->offset, 6));
    }
    return 0;
}

int l_step_systime(const l_fp *ts) {
    if (debug)
        return 1;
    double dtemp;
    LFPTOD(ts, dtemp);
    return step_systime(dtemp);
}

int l_adj_systime(const l_fp *ts) {
    l_fp offset = *ts;
    // Works on the magnitude and puts the sign back at the end, so the shifts and the rounding act
    // alike in both directions.
    bool isneg = L_ISNEG(&offset);
    if (isneg)
        L_NEG(&offset);
    u_int64 magnitude = lfp_to_u64(offset);

    // overshoot by half the offset, 1/16 s at most
    u_int64 overshoot = magnitude >> 1;
    // An offset of 0.1 s gets 0.05 s extra and is slewed by 0.15 s; 0.4 s reaches the limit and
    // becomes 0.4625 s.
    if (overshoot > MAX_OVERSHOOT)
        overshoot = MAX_OVERSHOOT;
    magnitude += overshoot;

    struct timeval adjtv;
    adjtv.tv_sec = static_cast<time_t>(magnitude >> 32);
    // Scales the 32-bit fraction to microseconds, with half a unit added for rounding; the product
    // stays well within 64 bits.
    adjtv.tv_usec = static_cast<suseconds_t>(((magnitude & 0xffffffffu) * 1000000u + 0x80000000u) >> 32);
    // A fraction just below one second rounds up to 1000000, which is outside the range of tv_usec
    // and is carried into the seconds.
    if (adjtv.tv_usec == 1000000) {
        adjtv.tv_sec++;
        adjtv.tv_usec = 0;
    }
    if (isneg) {
        // Both fields take the sign: -1.25 s is passed as -1 and -250000.
        adjtv.tv_sec = -adjtv.tv_sec;
        adjtv.tv_usec = -adjtv.tv_usec;
    }

    // a whole-second slew is made too; only nothing at all skips the kernel
    if ((adjtv.tv_sec != 0 || adjtv.tv_usec != 0) && !debug) {
        struct timeval oadjtv;
        if (seam_adjtime(&adjtv, &oadjtv) < 0) {
            msyslog(LOG_ERR, "Can't adjust the time of day: %m");
            lib_exit(1);
        }
    }
    return 1;
}

void printserver(const server_record *pp, FILE *fp) {
    if (!debug) {
        fprintf(fp, "server %s, stratum %d, offset %s, delay %s\n", socktoa(&pp->srcadr),
                pp->stratum, lfptoa(&pp->offset, 6), fptoa(static_cast<s_fp>(pp->delay), 5));
        return;
    }

    fprintf(fp, "server %s, port %d\n", socktoa(&pp->srcadr), SRCPORT(&pp->srcadr));
    fprintf(fp, "stratum %d, precision %d, leap %c%c, trust %03o\n", pp->stratum, pp->precision,
            pp->leap & 0x2 ? '1' : '0', pp->leap & 0x1 ? '1' : '0', pp->trust);

    char junk[5];
    const char *str;
    // At stratum 1 the refid is four characters without a terminator, hence the fifth byte. For
    // other strata the server's own address is printed in its place.
    if (pp->stratum == 1) {
        std::memcpy(junk, &pp->refid, 4);
        junk[4] = '\0';
        str = junk;
    } else {
        str = socktoa(&pp->srcadr);
    }
    fprintf(fp, "refid [%s], delay %s, dispersion %s\n", str, fptoa(static_cast<s_fp>(pp->delay), 5),
            ufptoa(pp->dispersion, 5));
    fprintf(fp, "transmitted %d, in filter %d\n", pp->xmtcnt, pp->filter_nextpt);
    fprintf(fp, "reference time:    %s\n", prettydate(&pp->reftime));
    fprintf(fp, "originate timestamp: %s\n", prettydate(&pp->org));
    fprintf(fp, "transmit timestamp:  %s\n", prettydate(&pp->xmt));

    fprintf(fp, "filter delay: ");
    for (int i = 0; i < NTP_SHIFT; i++) {
        fprintf(fp, " %-8.8s", fptoa(pp->filter_delay[i], 5));
        // Breaks the row after the fourth of the eight slots. All slots are printed, including
        // those beyond sys_samples.
        if (i == (NTP_SHIFT >> 1) - 1)
            fprintf(fp, "\n        ");
    }
    fprintf(fp, "\n");

    fprintf(fp, "filter offset:");
    for (int i = 0; i < NTP_SHIFT; i++) {
        fprintf(fp, " %-8.8s", lfptoa(&pp->filter_offset[i], 6));
        if (i == (NTP_SHIFT >> 1) - 1)
            fprintf(fp, "\n        ");
    }
    fprintf(fp, "\n");

    fprintf(fp, "delay %s, dispersion %s\n", fptoa(static_cast<s_fp>(pp->delay), 5),
            ufptoa(pp->dispersion, 5));
    fprintf(fp, "offset %s\n\n", lfptoa(&pp->offset, 6));
}
