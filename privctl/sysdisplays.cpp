// privctl's single-record displays: loop filter, system information and
// counters, kernel discipline, and the reference clocks' status and
// debugging values (see displays.h).
#include "displays.h"

#include <cmath>
#include <cstring>

#include "calendar.h"
#include "numtoa.h"
#include "records.h"
#include "transport.h"

// One record of a request without items: the reply checked for exactly one
// item of the expected size; nullptr when the command ends.
static const u_char *one_record(int reqcode, size_t esize, FILE *fp, size_t esize_v2 = 0)
{
    size_t items, itemsize;
    const char *data;
    // A null builder means the request carries no items of its own. Because esize is handed down,
    // getresponse pads shorter items from the server with zero octets up to that length, so a
    // record that lacks its newest trailing fields still arrives at the full size and those fields
    // read as zero.
    if (query_with_fallback(reqcode, 0, nullptr, nullptr, &items, &itemsize, &data, 0, esize) !=
        0)
        return nullptr;
    if (!check1item(items, fp))
        return nullptr;
    if (!checkitemsize(itemsize, esize)) {
        // The result is discarded because the record is refused either way; the call matters only
        // for what checkitemsize itself does with the second length.
        if (esize_v2 != 0)
            (void)checkitemsize(itemsize, esize_v2);
        return nullptr;
    }
    // The pointer leads into the transport's shared pktdata buffer, which the next query
    // overwrites or may move. Callers therefore decode the octets into a record of their own
    // before doing anything else.
    return reinterpret_cast<const u_char *>(data);
}

// Widens a 32-bit counter to the type that %lu expects, since the two differ in size on many
// platforms. The parameter is 32 bits wide, so passing a wider field would cut off its upper bits.
static unsigned long ul(u_int32 v) { return static_cast<unsigned long>(v); }

// loopinfo uses two of these results in a single fprintf call, so the text from one mfptoa call
// has to survive at least the next one.
static const char *lfp_text(const l_fp &v, short ndec) { return mfptoa(v.l_ui, v.l_uf, ndec); }

// Shows the loop filter values either on one line or as a labelled list. Without an argument the
// list form is used, the same as with the word "multiline".
void loopinfo(parsed_command *pcmd, FILE *fp)
{
    bool oneline = false;
    // The word is checked before the request goes out, so a misspelt option costs no exchange with
    // the server.
    if (pcmd->nargs > 0) {
        const char *word = pcmd->argval[0].string;
        if (std::strcmp(word, "oneline") == 0) {
            oneline = true;
        } else if (std::strcmp(word, "multiline") != 0) {
            std::fputs("How many lines?\n", interp_stderr);
            return;
        }
    }
    const u_char *p = one_record(REQ_LOOP_INFO, LOOP_INFO_LEN, fp);
    if (p == nullptr)
        return;
    const loop_info_record r = read_loop_info(p);
    if (oneline) {
        std::fprintf(fp, "offset %s, frequency %s, time_const %ld, watchdog %ld\n",
                     lfp_text(r.last_offset, 6), lfp_text(r.drift_comp, 3),
                     static_cast<long>(r.compliance), static_cast<long>(r.watchdog_timer));
        return;
    }
    std::fprintf(fp, "offset:               %s s\n", lfp_text(r.last_offset, 6));
    std::fprintf(fp, "frequency:            %s ppm\n", lfp_text(r.drift_comp, 3));
    std::fprintf(fp, "poll adjust:          %ld\n", static_cast<long>(r.compliance));
    std::fprintf(fp, "watchdog timer:       %ld s\n", static_cast<long>(r.watchdog_timer));
}

// pcmd is unused here and in the other displays that take no arguments; it stays because these
// functions share one signature.
void sysinfo(parsed_command *pcmd, FILE *fp)
{
    (void)pcmd;
    // This is the one caller that passes a second length, which one_record tries when the first
    // does not match.
    const u_char *p = one_record(REQ_SYS_INFO, SYS_INFO_LEN, fp, SYS_INFO_LEN_V2);
    if (p == nullptr)
        return;
    const sys_info_record r = read_sys_info(p);
    // The record carries an IPv4 and an IPv6 form of the peer address plus a flag, and record_addr
    // turns the three into one socket address for nntohost.
    const sockaddr_u peer = record_addr(r.v6_flag, r.peer, r.peer6);
    std::fprintf(fp, "system peer:          %s\n", nntohost(&peer));
    std::fprintf(fp, "system peer mode:     %s\n", modetoa(r.peer_mode));
    // The two leap bits are written as binary digits, high bit first: a leap value of 1 prints
    // "01" and 3 prints "11".
    std::fprintf(fp, "leap indicator:       %c%c\n", r.leap & 0x2 ? '1' : '0',
                 r.leap & 0x1 ? '1' : '0');
    std::fprintf(fp, "stratum:              %d\n", r.stratum);
    std::fprintf(fp, "precision:            %d\n", r.precision);
    std::fprintf(fp, "root distance:        %s s\n", fptoa(r.rootdelay, 5));
    std::fprintf(fp, "root dispersion:      %s s\n", dofptoa(r.rootdispersion, 0, 5, 0));
    // The stratum goes along because in NTP it decides how a reference ID is read: as characters
    // for a primary source, as an address-like number for higher strata.
    std::fprintf(fp, "reference ID:         [%s]\n", refid_string(r.refid, r.stratum));
    std::fprintf(fp, "reference time:       %s\n", prettydate(&r.reftime));

    // The table's order is the order of the printed words, not of the bits. Its rows cover each of
    // the eight low bits once, and each word brings its own trailing blank, so flags of 0x05 print
    // "bclient ntp ".
    static const struct {
        u_char bit;
        const char *word;
    } words[] = {
        {0x01, "bclient "}, {0x02, "auth "},  {0x40, "monitor "},   {0x04, "ntp "},
        {0x08, "kernel "},  {0x80, "stats "}, {0x10, "calibrate "}, {0x20, "pps "},
    };
    std::fputs("system flags:         ", fp);
    // The mask covers the same eight bits as the table, so "none" appears exactly when the loop
    // below prints nothing. A new row with a higher bit would need a wider mask and a wider bit
    // member.
    if ((r.flags & 0xff) == 0)
        std::fputs("none", fp);
    for (const auto &w : words)
        if (r.flags & w.bit)
            std::fputs(w.word, fp);
    std::fputc('\n', fp);
    std::fprintf(fp, "jitter:               %s s\n", fptoa(r.frequency, 6));
    std::fprintf(fp, "stability:            %s ppm\n", dofptoa(r.stability, 0, 3, 0));
    std::fprintf(fp, "broadcastdelay:       %s s\n", fptoa(r.bdelay, 6));
    std::fprintf(fp, "authdelay:            %s s\n", lfp_text(r.authdelay, 6));
}

// The counters are printed as they arrive, with no rates or differences worked out. They pass
// through ul as 32-bit values, so a long-running server's count can wrap past 4294967295 to 0.
void sysstats(parsed_command *pcmd, FILE *fp)
{
    (void)pcmd;
    const u_char *p = one_record(REQ_SYS_STATS, SYS_STATS_LEN, fp);
    if (p == nullptr)
        return;
    const sys_stats_record r = read_sys_stats(p);
    std::fprintf(fp, "time since restart:     %lu\n", ul(r.timeup));
    std::fprintf(fp, "time since reset:       %lu\n", ul(r.timereset));
    std::fprintf(fp, "packets received:       %lu\n", ul(r.received));
    std::fprintf(fp, "packets processed:      %lu\n", ul(r.processed));
    std::fprintf(fp, "current version:        %lu\n", ul(r.newversionpkt));
    std::fprintf(fp, "previous version:       %lu\n", ul(r.oldversionpkt));
    std::fprintf(fp, "declined:               %lu\n", ul(r.unknownversion));
    std::fprintf(fp, "access denied:          %lu\n", ul(r.denied));
    std::fprintf(fp, "bad length or format:   %lu\n", ul(r.badlength));
    std::fprintf(fp, "bad authentication:     %lu\n", ul(r.badauth));
    std::fprintf(fp, "rate exceeded:          %lu\n", ul(r.limitrejected));
}

void memstats(parsed_command *pcmd, FILE *fp)
{
    (void)pcmd;
    const u_char *p = one_record(REQ_MEM_STATS, MEM_STATS_LEN, fp);
    if (p == nullptr)
        return;
    const mem_stats_record r = read_mem_stats(p);
    std::fprintf(fp, "time since reset:     %lu\n", ul(r.timereset));
    std::fprintf(fp, "total peer memory:    %u\n", r.totalpeermem);
    std::fprintf(fp, "free peer memory:     %u\n", r.freepeermem);
    std::fprintf(fp, "calls to findpeer:    %lu\n", ul(r.findpeer_calls));
    std::fprintf(fp, "new peer allocations: %lu\n", ul(r.allocations));
    std::fprintf(fp, "peer demobilizations: %lu\n", ul(r.demobilizations));
    // The label is 21 characters wide, the same as the run of blanks that starts a continuation
    // row, so the four-character columns line up under each other.
    std::fputs("hash table counts:   ", fp);
    for (int i = 0; i < HASH_COUNTS; i++) {
        std::fprintf(fp, "%4d", r.hashcount[i]);
        // A row is broken after its eighth count, so indexes 0 to 7 fill the first row. The last
        // index is left out because the newline after the loop already ends that row; without the
        // test a full last row would be followed by a line of blanks.
        if ((i % 8) == 7 && i != HASH_COUNTS - 1)
            std::fputs("\n                     ", fp);
    }
    std::fputc('\n', fp);
}

void iostats(parsed_command *pcmd, FILE *fp)
{
    (void)pcmd;
    const u_char *p = one_record(REQ_IO_STATS, IO_STATS_LEN, fp);
    if (p == nullptr)
        return;
    const io_stats_record r = read_io_stats(p);
    std::fprintf(fp, "time since reset:     %lu\n", ul(r.timereset));
    std::fprintf(fp, "receive buffers:      %u\n", r.totalrecvbufs);
    std::fprintf(fp, "free receive buffers: %u\n", r.freerecvbufs);
    std::fprintf(fp, "used receive buffers: %u\n", r.fullrecvbufs);
    std::fprintf(fp, "low water refills:    %u\n", r.lowwater);
    std::fprintf(fp, "dropped packets:      %lu\n", ul(r.dropped));
    std::fprintf(fp, "ignored packets:      %lu\n", ul(r.ignored));
    std::fprintf(fp, "received packets:     %lu\n", ul(r.received));
    std::fprintf(fp, "packets sent:         %lu\n", ul(r.sent));
    std::fprintf(fp, "packets not sent:     %lu\n", ul(r.notsent));
    std::fprintf(fp, "interrupts handled:   %lu\n", ul(r.interrupts));
    std::fprintf(fp, "received by int:      %lu\n", ul(r.int_received));
}

void timerstats(parsed_command *pcmd, FILE *fp)
{
    (void)pcmd;
    const u_char *p = one_record(REQ_TIMER_STATS, TIMER_STATS_LEN, fp);
    if (p == nullptr)
        return;
    const timer_stats_record r = read_timer_stats(p);
    std::fprintf(fp, "time since reset:  %lu\n", ul(r.timereset));
    std::fprintf(fp, "alarms handled:    %lu\n", ul(r.alarms));
    std::fprintf(fp, "alarm overruns:    %lu\n", ul(r.overflows));
    std::fprintf(fp, "calls to transmit: %lu\n", ul(r.xmtcalls));
}

void authinfo(parsed_command *pcmd, FILE *fp)
{
    (void)pcmd;
    const u_char *p = one_record(REQ_AUTHINFO, AUTH_INFO_LEN, fp);
    if (p == nullptr)
        return;
    const auth_info_record r = read_auth_info(p);
    std::fprintf(fp, "time since reset:     %lu\n", ul(r.timereset));
    std::fprintf(fp, "stored keys:          %lu\n", ul(r.numkeys));
    std::fprintf(fp, "free keys:            %lu\n", ul(r.numfreekeys));
    std::fprintf(fp, "key lookups:          %lu\n", ul(r.keylookups));
    std::fprintf(fp, "keys not found:       %lu\n", ul(r.keynotfound));
    std::fprintf(fp, "uncached keys:        %lu\n", ul(r.keyuncached));
    std::fprintf(fp, "encryptions:          %lu\n", ul(r.encryptions));
    std::fprintf(fp, "decryptions:          %lu\n", ul(r.decryptions));
    std::fprintf(fp, "expired keys:         %lu\n", ul(r.expired));
}

void ctlstats(parsed_command *pcmd, FILE *fp)
{
    (void)pcmd;
    const u_char *p = one_record(REQ_GET_CTLSTATS, CTL_STATS_LEN, fp);
    if (p == nullptr)
        return;
    const ctl_stats_record r = read_ctl_stats(p);
    std::fprintf(fp, "time since reset:       %lu\n", ul(r.ctltimereset));
    std::fprintf(fp, "requests received:      %lu\n", ul(r.numctlreq));
    std::fprintf(fp, "responses sent:         %lu\n", ul(r.numctlresponses));
    std::fprintf(fp, "fragments sent:         %lu\n", ul(r.numctlfrags));
    std::fprintf(fp, "async messages sent:    %lu\n", ul(r.numasyncmsgs));
    std::fprintf(fp, "error msgs sent:        %lu\n", ul(r.numctlerrors));
    std::fprintf(fp, "total bad pkts:         %lu\n", ul(r.numctlbadpkts));
    std::fprintf(fp, "packet too short:       %lu\n", ul(r.numctltooshort));
    std::fprintf(fp, "response on input:      %lu\n", ul(r.numctlinputresp));
    std::fprintf(fp, "fragment on input:      %lu\n", ul(r.numctlinputfrag));
    std::fprintf(fp, "error set on input:     %lu\n", ul(r.numctlinputerr));
    std::fprintf(fp, "bad offset on input:    %lu\n", ul(r.numctlbadoffset));
    std::fprintf(fp, "bad version packets:    %lu\n", ul(r.numctlbadversion));
    std::fprintf(fp, "data in pkt too short:  %lu\n", ul(r.numctldatatooshort));
    std::fprintf(fp, "unknown op codes:       %lu\n", ul(r.numctlbadop));
}

// ---- reference clocks

// One 4-octet item per clock address (127.127.t.u), at most four.
static bool clock_items(int impl, const void *ctx, request_items *items)
{
    (void)impl;
    // ctx is the parsed command that clock_records passed to query_with_fallback, which hands it
    // through untouched.
    const parsed_command *pcmd = static_cast<const parsed_command *>(ctx);
    // Arguments beyond the fourth are ignored without a message.
    const size_t n = pcmd->nargs < 4 ? pcmd->nargs : 4;
    // The item size is set even when no address follows; sendrequest then sends an item count of 0
    // together with a size of 4.
    items->size = 4;
    // The loop ends at the first argument that is not an address, so an address behind such an
    // argument is not sent.
    for (size_t i = 0; i < n && pcmd->argval[i].type == arg_address; i++) {
        const sockaddr_u *addr = &pcmd->argval[i].netnum;
        // An item has room for four octets, so an IPv6 address cannot be expressed. Returning
        // false makes query_with_fallback give up with REQ_REFUSED before a packet is sent.
        if (!IS_IPV4(addr)) {
            std::fputs("***Server doesn't understand IPv6 addresses\n", interp_stderr);
            return false;
        }
        put_be32(items->data + 4 * items->count++, SRCADR(addr));
    }
    return true;
}

// The records of a clock request: at least one, each of the expected size.
static const u_char *clock_records(parsed_command *pcmd, int reqcode, size_t esize, FILE *fp,
                                   size_t *items)
{
    size_t itemsize;
    const char *data;
    // The builder may run twice, since a fallback to the older implementation builds the items
    // again from the same command.
    if (query_with_fallback(reqcode, 0, clock_items, pcmd, items, &itemsize, &data, 0, esize) != 0)
        return nullptr;
    // The count is tested first, so the item size is not looked at when the reply holds no usable
    // number of items. As in one_record, shorter items have already been padded to esize.
    if (!checkitems(*items, fp) || !checkitemsize(itemsize, esize))
        return nullptr;
    return reinterpret_cast<const u_char *>(data);
}

// Octets from the server as characters, the unprintable ones as '.'.
static void octet_text(char *out, u_int32 word)
{
    // The highest octet comes first, with shifts of 24, 16, 8 and 0, so 0x47505300 gives "GPS".
    // out must have room for five characters.
    for (int i = 0; i < 4; i++) {
        const u_char c = static_cast<u_char>(word >> (24 - 8 * i));
        // A zero octet stays a terminator, so text behind it is not printed. Other unprintable
        // octets become dots, which keeps control characters from the server off the terminal:
        // 0x47500a00 gives "GP.".
        out[i] = c >= 0x20 && c < 0x7f ? static_cast<char>(c) : c == 0 ? '\0' : '.';
    }
    out[4] = '\0';
}

void clockstat(parsed_command *pcmd, FILE *fp)
{
    size_t items;
    const u_char *p = clock_records(pcmd, REQ_GET_CLOCKINFO, CLOCK_INFO_LEN, fp, &items);
    if (p == nullptr)
        return;
    constexpr int NTYPES = 46;  // clktypes rows before its end row
    // An interrupt is noticed between records, so a record that has been started is printed to its
    // end.
    for (size_t i = 0; i < items && !interrupted; i++) {
        // Records lie back to back at the fixed length that clock_records has checked, so the
        // index times that length finds each one.
        const clock_info_record r = read_clock_info(p + i * CLOCK_INFO_LEN);
        if (i > 0)
            std::fputc('\n', fp);
        // read_clock_info delivers the address in host order, and htonl turns it back into the
        // network order that numtoa takes.
        std::fprintf(fp, "clock address:        %s\n", numtoa(htonl(r.clockadr)));
        // The type number comes from the server, so it is compared with the table's row count
        // before it is used as an index. A type of 46 or more is shown as a bare number. The
        // constant has to follow clktypes when rows are added or removed.
        if (r.type < NTYPES)
            std::fprintf(fp, "clock type:           %s\n", clktypes[r.type].clocktype);
        else
            std::fprintf(fp, "clock type:           unknown type (%d)\n", r.type);
        std::fprintf(fp, "last event:           %d\n", r.lastevent);
        std::fprintf(fp, "current status:       %d\n", r.currentstatus);
        std::fprintf(fp, "number of polls:      %lu\n", ul(r.polls));
        std::fprintf(fp, "no response to poll:  %lu\n", ul(r.noresponse));
        std::fprintf(fp, "bad format responses: %lu\n", ul(r.badformat));
        std::fprintf(fp, "bad data responses:   %lu\n", ul(r.baddata));
        std::fprintf(fp, "running time:         %lu\n", ul(r.timestarted));
        std::fprintf(fp, "fudge time 1:         %s\n", lfp_text(r.fudgetime1, 6));
        std::fprintf(fp, "fudge time 2:         %s\n", lfp_text(r.fudgetime2, 6));
        std::fprintf(fp, "stratum:              %ld\n", static_cast<long>(r.fudgeval1));
        char refid[5];
        octet_text(refid, r.fudgeval2);
        std::fprintf(fp, "reference ID:         %s\n", refid);
        std::fprintf(fp, "fudge flags:          0x%x\n", r.flags);
    }
}

// Prints a clock's debugging values and then its times. For both, a count says how many array
// entries are in use and a bit mask says how each entry is to be read.
void clkbug(parsed_command *pcmd, FILE *fp)
{
    size_t items;
    const u_char *p = clock_records(pcmd, REQ_GET_CLKBUGINFO, CLOCK_BUG_LEN, fp, &items);
    if (p == nullptr)
        return;
    for (size_t i = 0; i < items && !interrupted; i++) {
        const clock_bug_record r = read_clock_bug(p + i * CLOCK_BUG_LEN);
        if (i > 0)
            std::fputc('\n', fp);
        std::fprintf(fp, "clock address:        %s\n", numtoa(htonl(r.clockadr)));
        std::fprintf(fp, "values: %d", r.nvalues);
        // The line above shows the count as the server sent it, while the loop stops at the length
        // of the record's array. A count larger than the array therefore prints in full but is
        // followed by CLKBUG_VALUES numbers.
        const int nvalues = r.nvalues < CLKBUG_VALUES ? r.nvalues : CLKBUG_VALUES;
        for (int v = 0; v < nvalues; v++) {
            // The newline comes before each group of four, so it also ends the "values:" line.
            // Five values give one row of four and one of a single value; with none, the newline
            // after the loop ends the heading.
            if (v % 4 == 0)
                std::fputc('\n', fp);
            // Bit v of svalues marks value v as signed. The cast to int32 has to come before the
            // one to long, otherwise a 64-bit long would keep the number positive: 0xffffffff
            // prints as -1 when signed and as 4294967295 when not.
            if (r.svalues & (1u << v))
                std::fprintf(fp, "%12ld", static_cast<long>(static_cast<int32>(r.values[v])));
            else
                std::fprintf(fp, "%12lu", ul(r.values[v]));
        }
        std::fputc('\n', fp);

        std::fprintf(fp, "times: %d", r.ntimes);
        const int ntimes = r.ntimes < CLKBUG_TIMES ? r.ntimes : CLKBUG_TIMES;
        int left = 0;  // blanks the previous time left to the next column
        for (int t = 0; t < ntimes; t++) {
            if (t % 2 == 0)
                std::fputc('\n', fp);
            else
                std::fprintf(fp, "%*s", left, "");
            // A set bit marks a signed time, printed as a plain number of seconds; a clear bit
            // marks a time stamp, printed as a date. Both forms bring the second column to the
            // same place: 17 characters and 22 blanks, or 37 characters and 2 blanks, make 39. A
            // new width needs a matching change to left.
            if (r.stimes & (1u << t)) {
                std::fprintf(fp, "%17s", lfp_text(r.times[t], 6));
                left = 22;
            } else {
                std::fprintf(fp, "%37s", uglydate(&r.times[t]));
                left = 2;
            }
        }
        std::fputc('\n', fp);
    }
}

// 2 to the power of the PPS interval exponent, as the "%d s" line shows it.
static void print_calibration_interval(FILE *fp, unsigned shift)
{
    // 62 is the largest shift whose result fits a signed 64-bit number, so larger exponents go
    // through floating point, where a power of two stays exact. A shift of 4 prints 16 s, and 63
    // prints 9223372036854775808 s.
    if (shift < 63)
        std::fprintf(fp, "calibration interval: %lld s\n", 1LL << shift);
    else
        std::fprintf(fp, "calibration interval: %.0f s\n", std::ldexp(1.0, static_cast<int>(shift)));
}

void kerninfo(parsed_command *pcmd, FILE *fp)
{
    (void)pcmd;
    const u_char *p = one_record(REQ_GET_KERNEL, KERNEL_INFO_LEN, fp);
    if (p == nullptr)
        return;
    const kernel_info_record r = read_kernel_info(p);
    // The fields scaled by this factor are whole microseconds and are printed in seconds, so an
    // offset of 250 shows as 0.00025 s.
    constexpr double US = 1e-6;
    std::fprintf(fp, "pll offset:           %g s\n", r.offset * US);
    std::fprintf(fp, "pll frequency:        %s ppm\n", fptoa(r.freq, 3));
    std::fprintf(fp, "maximum error:        %g s\n", r.maxerror * US);
    std::fprintf(fp, "estimated error:      %g s\n", r.esterror * US);
    // The status appears in hexadecimal and then as the names of its set bits. A bit without a row
    // in k_st_bits is visible only in the number.
    std::fprintf(fp, "status:               %04x ", r.status);
    for (size_t i = 0; i < k_st_bits_count; i++)
        if (r.status & k_st_bits[i].code)
            std::fprintf(fp, " %s", k_st_bits[i].string);
    std::fputc('\n', fp);
    std::fprintf(fp, "pll time constant:    %ld\n", static_cast<long>(r.constant));
    std::fprintf(fp, "precision:            %g s\n", r.precision * US);
    std::fprintf(fp, "frequency tolerance:  %s ppm\n", fptoa(r.tolerance, 0));
    // A shift of 0 is taken to mean that there are no PPS values to show, so the display ends here
    // and the remaining lines are left out.
    if (r.shift == 0)
        return;
    std::fprintf(fp, "pps frequency:        %s ppm\n", fptoa(r.ppsfreq, 3));
    std::fprintf(fp, "pps stability:        %s ppm\n", fptoa(r.stabil, 3));
    std::fprintf(fp, "pps jitter:           %g s\n", r.jitter * US);
    print_calibration_interval(fp, r.shift);
    std::fprintf(fp, "calibration cycles:   %ld\n", static_cast<long>(r.calcnt));
    std::fprintf(fp, "jitter exceeded:      %ld\n", static_cast<long>(r.jitcnt));
    std::fprintf(fp, "stability exceeded:   %ld\n", static_cast<long>(r.stbcnt));
    std::fprintf(fp, "calibration errors:   %ld\n", static_cast<long>(r.errcnt));
}
