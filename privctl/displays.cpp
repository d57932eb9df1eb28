// privctl's list displays and what every display shares: the reply checks,
// the refid and peer flag texts, the restriction flag tables (see
// displays.h).
#include "displays.h"

#include <cstring>

#include "numtoa.h"
#include "calendar.h"
#include "records.h"
#include "socktoa.h"
#include "transport.h"

// "server=<host> " in front of a request's messages when several hosts
// were named.
static void server_prefix(FILE *fp)
{
    if (numhosts > 1)
        std::fprintf(fp, "server=%s ", currenthost);
}

bool checkitems(size_t items, FILE *fp)
{
    if (items == 0) {
        server_prefix(fp);
        std::fputs("No data returned in response to query\n", fp);
        return false;
    }
    return true;
}

bool check1item(size_t items, FILE *fp)
{
    // An empty reply gets the message from checkitems, so the count is reported here only when it
    // is above one.
    if (!checkitems(items, fp))
        return false;
    if (items > 1) {
        server_prefix(fp);
        std::fprintf(fp, "Expected one item in response, got %d\n", static_cast<int>(items));
        return false;
    }
    return true;
}

bool checkitemsize(size_t size, size_t expected)
{
    if (size != expected) {
        // This message goes to the error stream, prefix included, whereas the item count messages
        // go to the command's output.
        server_prefix(interp_stderr);
        std::fprintf(interp_stderr,
                     "***Incorrect item size returned by remote host (%d should be %d)\n",
                     static_cast<int>(size), static_cast<int>(expected));
        return false;
    }
    return true;
}

// The size check of a record with an IPv4-only older layout: the message
// once against each size.
static bool checkitemsize2(size_t size, size_t expected, size_t expected_v2)
{
    if (checkitemsize(size, expected))
        return true;
    (void)checkitemsize(size, expected_v2);
    return false;
}

const char *refid_string(u_int32 refid, int stratum)
{
    // The refid is held in host order while numtoa expects network order, hence the swap. Above
    // stratum 1 it is shown as a dotted address, otherwise as up to four characters.
    if (stratum > 1)
        return numtoa(htonl(refid));
    // Shared by all calls, so the text must be used before the next call for a record of stratum 0
    // or 1.
    static char junk[5];
    for (int i = 0; i < 4; i++) {
        // Takes the octets from the top down. 0x47505300 gives 'G', 'P', 'S' and then a zero,
        // which ends the text early. Other octets outside printable ASCII become '.', so nothing
        // from the server can disturb the terminal.
        const u_char c = static_cast<u_char>(refid >> (24 - 8 * i));
        junk[i] = c >= 0x20 && c < 0x7f ? static_cast<char>(c) : c == 0 ? '\0' : '.';
        if (c == 0)
            break;
    }
    junk[4] = '\0';
    return junk;
}

void print_pflag(FILE *fp, u_int32 flags)
{
    // The order of the rows is the order of printing, not that of the bits.
    static const struct {
        u_int32 bit;
        const char *name;
    } names[] = {
        {0x2, "system_peer"}, {0x1, "config"},    {0x8, "refclock"},
        {0x20, "auth"},       {0x10, "prefer"},   {0x100, "iburst"},
        {0x4, "burst"},       {0x40, "candidate"}, {0x80, "shortlist"},
    };
    // Both this text and the names below begin with a blank, because callers print their label
    // without one and leave the line open. The newline is written here in either case.
    if (flags == 0) {
        std::fputs(" none\n", fp);
        return;
    }
    // Empty before the first name and a comma afterwards, so flags 0x3 print as " system_peer,
    // config". A bit that is not in the table prints nothing.
    const char *sep = "";
    for (const auto &n : names) {
        if (flags & n.bit) {
            std::fprintf(fp, "%s %s", sep, n.name);
            sep = ",";
        }
    }
    std::fputc('\n', fp);
}

static const bittab resflagsV2_rows[] = {
    {0x0001, "ignore"},  {0x0002, "noserve"}, {0x0004, "notrust"},
    {0x0008, "noquery"}, {0x0010, "nomodify"}, {0x0020, "nopeer"},
    {0x0040, "notrap"},  {0x0080, "lptrap"},  {0x0100, "limited"},
};
const res_flag_table resmflags = {res_match_bits, res_match_bits_count};
const res_flag_table resflagsV3 = {res_access_bits, res_access_bits_count};
const res_flag_table resflagsV2 = {resflagsV2_rows, sizeof(resflagsV2_rows) / sizeof(resflagsV2_rows[0])};

const res_flag_table &res_access_table(int impl)
{
    // Shared by the display and by the restriction builder in config.cpp, so the names that are
    // printed and the names that are accepted come from the same table for a given implementation.
    return impl == IMPL_XNTPD_OLD ? resflagsV2 : resflagsV3;
}

const char *res_flags_text(u_short mflags, u_short aflags, int impl)
{
    // One buffer for all calls: the result must be printed or copied before the next call.
    static char text[300];
    size_t len = 0;
    text[0] = '\0';
    // Appends the name of each set bit. len carries over between the two calls, so the separator
    // is also right where the access flags follow the match flags.
    auto add = [&](const res_flag_table &tab, u_short bits) {
        for (size_t i = 0; i < tab.count; i++) {
            if (!(bits & tab.rows[i].code))
                continue;
            const char *sep = len == 0 ? "" : ", ";
            const size_t want = std::strlen(sep) + std::strlen(tab.rows[i].string);
            // The comparison leaves room for the terminating zero. A name that does not fit is
            // left out whole and ends the current table, so the text never stops in the middle of
            // a word.
            if (len + want >= sizeof(text))
                return;
            std::snprintf(text + len, sizeof(text) - len, "%s%s", sep, tab.rows[i].string);
            len += want;
        }
    };
    // Match flags come first, then the access flags under the names of the given implementation.
    add(resmflags, mflags);
    add(res_access_table(impl), aflags);
    return len == 0 ? "none" : text;
}

// The IP version argument of listpeers, peers, dmpeers and reslist: 0
// (all records), 4 or 6.
static int ip_version_filter(const parsed_command *pcmd)
{
    return pcmd->nargs > 0 ? static_cast<int>(pcmd->argval[0].ival) : 0;
}

static bool passes(int filter, u_int32 v6_flag)
{
    // Two truth values are compared: filter 4 passes records whose IPv6 flag is 0, and filter 6,
    // for which the left side is false, passes those whose flag is set. Filter 0 passes
    // everything.
    return filter == 0 || (filter == 4) == (v6_flag == 0);
}

// A line of n "=".
static void print_rule(FILE *fp, int n)
{
    for (int i = 0; i < n; i++)
        std::fputc('=', fp);
    std::fputc('\n', fp);
}

static const u_char *item(const char *data, size_t size, size_t i)
{
    // Steps by the item size of the reply, so callers check that size before they read a record
    // through this pointer.
    return reinterpret_cast<const u_char *>(data) + i * size;
}

// ---- peer lists

void peerlist(parsed_command *pcmd, FILE *fp)
{
    size_t items, itemsize;
    const char *data;
    if (query_with_fallback(REQ_PEER_LIST, 0, nullptr, nullptr, &items, &itemsize, &data, 0,
                            PEER_LIST_LEN) != 0)
        return;
    if (!checkitems(items, fp) || !checkitemsize2(itemsize, PEER_LIST_LEN, PEER_LIST_LEN_V2))
        return;
    const int filter = ip_version_filter(pcmd);
    // The interrupt flag is tested before each record, so a long list can be stopped between
    // lines. The other list displays do the same.
    for (size_t i = 0; i < items && !interrupted; i++) {
        const peer_list_record r = read_peer_list(item(data, itemsize, i));
        if (!passes(filter, r.v6_flag))
            continue;
        const sockaddr_u addr = record_addr(r.v6_flag, r.addr, r.addr6);
        std::fprintf(fp, "%-9s %s\n", modetoa(r.hmode), nntohost(&addr));
    }
}

// peers and dmpeers: one line per peer, the mark character by the layout.
static void peer_summary(parsed_command *pcmd, FILE *fp, char (*mark)(const peer_summary_record &))
{
    size_t items, itemsize;
    const char *data;
    // An empty or badly sized reply, or a failed query, returns before the heading is printed, so
    // a heading means that the reply has passed its checks.
    if (query_with_fallback(REQ_PEER_LIST_SUM, 0, nullptr, nullptr, &items, &itemsize, &data, 0,
                            PEER_SUMMARY_LEN) != 0)
        return;
    if (!checkitems(items, fp) ||
        !checkitemsize2(itemsize, PEER_SUMMARY_LEN, PEER_SUMMARY_LEN_V2))
        return;
    std::fputs("     remote           local      st poll reach  delay   offset    disp\n", fp);
    print_rule(fp, 71);
    const int filter = ip_version_filter(pcmd);
    for (size_t i = 0; i < items && !interrupted; i++) {
        const peer_summary_record r = read_peer_summary(item(data, itemsize, i));
        if (!passes(filter, r.v6_flag))
            continue;
        const sockaddr_u src = record_addr(r.v6_flag, r.srcadr, r.srcadr6);
        const sockaddr_u dst = record_addr(r.v6_flag, r.dstadr, r.dstadr6);
        // The shorter of the two poll exponents counts. It is limited to 3 to 17 before it is used
        // as a shift, so that a strange value from the server cannot shift out of range. With
        // hpoll 6 and ppoll 10 the column shows 1 << 6 = 64.
        int ex = r.hpoll < r.ppoll ? r.hpoll : r.ppoll;
        ex = ex < 3 ? 3 : ex > 17 ? 17 : ex;
        std::fprintf(fp, "%c%-15.15s %-15.15s %2u %4d  %3o %7.7s %9.9s %7.7s\n", mark(r),
                     nntohost(&src), socktoa(&dst), r.stratum, 1 << ex, r.reach,
                     fptoa(r.delay, 5), mfptoa(r.offset.l_ui, r.offset.l_uf, 6),
                     dofptoa(r.dispersion, 0, 5, 0));
    }
}

void peers(parsed_command *pcmd, FILE *fp)
{
    // The lambda captures nothing, which is what lets it convert to the plain function pointer
    // that peer_summary takes.
    peer_summary(pcmd, fp, [](const peer_summary_record &r) {
        // This flag is tested ahead of the mode, so such a peer is marked '*' whatever its host
        // mode is. Modes without a character of their own get a blank, which keeps the columns in
        // line.
        if (r.flags & 0x2)
            return '*';
        switch (r.hmode) {
        case 1: return '+';
        case 2: return '-';
        case 3: return '=';
        case 5: return '^';
        case 6: return '~';
        default: return ' ';
        }
    });
}

void dmpeers(parsed_command *pcmd, FILE *fp)
{
    peer_summary(pcmd, fp, [](const peer_summary_record &r) {
        // The tests run from strongest to weakest and the first match wins: flags 0xc0 give '+',
        // and adding 0x2 gives '*'. The host mode plays no part here, unlike in peers.
        if (r.flags & 0x2)
            return '*';
        if (r.flags & 0x80)
            return '+';
        if (r.flags & 0x40)
            return '.';
        return ' ';
    });
}

// ---- peer records asked for by address

// The peer address items of the command's addresses (at most four).
static bool peer_address_items(int impl, const void *ctx, request_items *items)
{
    // The context is the parsed command itself. The builders in config.cpp receive a small struct
    // around it instead, and because the pointer is untyped the compiler would not notice a
    // mix-up.
    const parsed_command *pcmd = static_cast<const parsed_command *>(ctx);
    // Limits the loop to the four entries of the argument row. It also ends at the first argument
    // that is not an address.
    const size_t n = pcmd->nargs < 4 ? pcmd->nargs : 4;
    items->size = impl == IMPL_XNTPD_OLD ? PEER_ADDRESS_LEN_V2 : PEER_ADDRESS_LEN;
    for (size_t i = 0; i < n; i++) {
        if (pcmd->argval[i].type != arg_address)
            break;
        // A return of 0 means that the address has no form in this implementation's item, and the
        // whole request is then dropped. The count is raised only after an item has been written,
        // so it also serves as the index of the next one.
        if (put_peer_address_item(items->data + items->count * items->size,
                                  &pcmd->argval[i].netnum, s_port, impl) == 0) {
            std::fputs("***Server doesn't understand IPv6 addresses\n", interp_stderr);
            return false;
        }
        items->count++;
    }
    return true;
}

static void print_filter_line(FILE *fp, const char *label, const char *const *texts)
{
    std::fputs(label, fp);
    for (int i = 0; i < NUMFILTERS; i++) {
        // The values are split over two lines. The 14 blanks match the 14 characters of each
        // label, so both halves start in the same column.
        if (i == NUMFILTERS / 2)
            std::fputs("\n              ", fp);
        std::fprintf(fp, " %-8.8s", texts[i]);
    }
    std::fputc('\n', fp);
}

static void print_peer_info(FILE *fp, const peer_info_record &r)
{
    const sockaddr_u src = record_addr(r.v6_flag, r.srcadr, r.srcadr6);
    const sockaddr_u dst = record_addr(r.v6_flag, r.dstadr, r.dstadr6);
    std::fprintf(fp, "remote %s, local %s\n", socktoa(&src), socktoa(&dst));
    std::fprintf(fp, "hmode %s, pmode %s, stratum %d, precision %d\n", modetoa(r.hmode),
                 modetoa(r.pmode), r.stratum, r.precision);
    // The two leap bits are printed as binary digits, high bit first, so leap 2 appears as "10".
    std::fprintf(fp, "leap %c%c, refid [%s], rootdistance %s, rootdispersion %s\n",
                 r.leap & 0x2 ? '1' : '0', r.leap & 0x1 ? '1' : '0',
                 refid_string(r.refid, r.stratum), fptoa(r.rootdelay, 5),
                 dofptoa(r.rootdispersion, 0, 5, 0));
    std::fprintf(fp, "ppoll %d, hpoll %d, keyid %lu, version %d, association %u\n", r.ppoll,
                 r.hpoll, static_cast<unsigned long>(r.keyid), r.version, r.associd);
    std::fprintf(fp, "reach %03o, unreach %d, flash 0x%04x, ", r.reach, r.unreach, r.flash2);
    std::fprintf(fp, "boffset %s, ttl/mode %d\n", fptoa(r.estbdelay, 5), r.ttl);
    // Ends without a newline on purpose: print_pflag goes on with the line and finishes it.
    std::fprintf(fp, "timer %lds, flags", static_cast<long>(r.timer));
    print_pflag(fp, r.flags);
    std::fprintf(fp, "reference time:      %s\n", prettydate(&r.reftime));
    std::fprintf(fp, "originate timestamp: %s\n", prettydate(&r.org));
    std::fprintf(fp, "receive timestamp:   %s\n", prettydate(&r.rec));
    std::fprintf(fp, "transmit timestamp:  %s\n", prettydate(&r.xmt));

    // Holds pointers, not text. All of them are in use until print_filter_line has run, so the
    // conversion functions must return a separate buffer for each of the NUMFILTERS calls.
    const char *texts[NUMFILTERS];
    for (int i = 0; i < NUMFILTERS; i++)
        texts[i] = fptoa(r.filtdelay[i], 5);
    print_filter_line(fp, "filter delay: ", texts);
    for (int i = 0; i < NUMFILTERS; i++)
        texts[i] = mfptoa(r.filtoffset[i].l_ui, r.filtoffset[i].l_uf, 6);
    print_filter_line(fp, "filter offset:", texts);
    std::fputs("filter order: ", fp);
    // The order values are integers and not texts, so print_filter_line cannot take them. The loop
    // repeats its line break and its column width.
    for (int i = 0; i < NUMFILTERS; i++) {
        if (i == NUMFILTERS / 2)
            std::fputs("\n              ", fp);
        std::fprintf(fp, " %-8d", r.order[i]);
    }
    std::fputc('\n', fp);
    std::fprintf(fp, "offset %s, delay %s, error bound %s, filter error %s\n",
                 mfptoa(r.offset.l_ui, r.offset.l_uf, 6), fptoa(r.delay, 5),
                 dofptoa(r.dispersion, 0, 5, 0), dofptoa(r.selectdisp, 0, 5, 0));
}

void showpeer(parsed_command *pcmd, FILE *fp)
{
    size_t items, itemsize;
    const char *data;
    if (query_with_fallback(REQ_PEER_INFO, 0, peer_address_items, pcmd, &items, &itemsize, &data,
                            0, PEER_INFO_LEN) != 0)
        return;
    if (!checkitems(items, fp) || !checkitemsize2(itemsize, PEER_INFO_LEN, PEER_INFO_LEN_V2))
        return;
    // The blank line goes before every record but the first, so none trails after the last one.
    for (size_t i = 0; i < items && !interrupted; i++) {
        if (i > 0)
            std::fputc('\n', fp);
        print_peer_info(fp, read_peer_info(item(data, itemsize, i)));
    }
}

static void print_peer_stats(FILE *fp, const peer_stats_record &r)
{
    const sockaddr_u src = record_addr(r.v6_flag, r.srcadr, r.srcadr6);
    const sockaddr_u dst = record_addr(r.v6_flag, r.dstadr, r.dstadr6);
    // The record fields are 32 bits wide while %lu takes an unsigned long, whose size depends on
    // the platform, so each counter is widened before it is printed.
    auto ul = [](u_int32 v) { return static_cast<unsigned long>(v); };
    std::fprintf(fp, "remote host:          %s\n", nntohost(&src));
    std::fprintf(fp, "local interface:      %s\n", socktoa(&dst));
    std::fprintf(fp, "time last received:   %lus\n", ul(r.timereceived));
    std::fprintf(fp, "time until next send: %lus\n", ul(r.timetosend));
    std::fprintf(fp, "reachability change:  %lus\n", ul(r.timereachable));
    std::fprintf(fp, "packets sent:         %lu\n", ul(r.sent));
    std::fprintf(fp, "packets received:     %lu\n", ul(r.processed));
    std::fprintf(fp, "bad authentication:   %lu\n", ul(r.badauth));
    std::fprintf(fp, "bogus origin:         %lu\n", ul(r.bogusorg));
    std::fprintf(fp, "duplicate:            %lu\n", ul(r.oldpkt));
    std::fprintf(fp, "bad dispersion:       %lu\n", ul(r.seldisp));
    std::fprintf(fp, "bad reference time:   %lu\n", ul(r.selbroken));
    std::fprintf(fp, "candidate order:      %u\n", r.candidate);
    std::fputs("flags:\t", fp);
    print_pflag(fp, r.flags);
}

void peerstats(parsed_command *pcmd, FILE *fp)
{
    size_t items, itemsize;
    const char *data;
    if (query_with_fallback(REQ_PEER_STATS, 0, peer_address_items, pcmd, &items, &itemsize,
                            &data, 0, PEER_STATS_LEN) != 0)
        return;
    if (!checkitems(items, fp) || !checkitemsize2(itemsize, PEER_STATS_LEN, PEER_STATS_LEN_V2))
        return;
    for (size_t i = 0; i < items && !interrupted; i++) {
        if (i > 0)
            std::fputc('\n', fp);
        print_peer_stats(fp, read_peer_stats(item(data, itemsize, i)));
    }
}

// ---- restrictions, monitor list, traps

void reslist(parsed_command *pcmd, FILE *fp)
{
    size_t items, itemsize;
    const char *data;
    if (query_with_fallback(REQ_GET_RESTRICT, 0, nullptr, nullptr, &items, &itemsize, &data, 0,
                            RESTRICT_LEN) != 0)
        return;
    if (!checkitems(items, fp) || !checkitemsize2(itemsize, RESTRICT_LEN, RESTRICT_LEN_V2))
        return;
    std::fputs("   address          mask            count        flags\n", fp);
    print_rule(fp, 69);
    const int filter = ip_version_filter(pcmd);
    for (size_t i = 0; i < items && !interrupted; i++) {
        const restrict_record r = read_restrict(item(data, itemsize, i));
        if (!passes(filter, r.v6_flag))
            continue;
        const sockaddr_u addr = record_addr(r.v6_flag, r.addr, r.addr6);
        const sockaddr_u mask = record_addr(r.v6_flag, r.mask, r.mask6);
        // A name is looked up for IPv6 records and for IPv4 records whose mask covers the whole
        // address, as these stand for one host. An IPv4 network is shown in numbers.
        const bool by_name = r.v6_flag != 0 || r.mask == 0xffffffffu;
        std::fprintf(fp, "%-15.15s %-15.15s %9lu  %s\n", by_name ? nntohost(&addr) : socktoa(&addr),
                     socktoa(&mask), static_cast<unsigned long>(r.count),
                     res_flags_text(r.mflags, r.flags, impl_ver));
    }
}

void monlist(parsed_command *pcmd, FILE *fp)
{
    // -1 stands for no argument and selects the automatic choice below. 1 asks for the newer list
    // only, and any other value for the older list only.
    const long long version = pcmd->nargs > 0 ? pcmd->argval[0].ival : -1;
    size_t items, itemsize;
    const char *data;
    int res;
    if (version == 1 || version == -1) {
        // In automatic mode the mask holds the bit of INFO_ERR_REQ, so that a server that does not
        // know the newer request causes no message and the older one is tried. When version 1 was
        // asked for, the mask is 0 and there is no second try.
        res = query_with_fallback(REQ_MON_GETLIST_1, 0, nullptr, nullptr, &items, &itemsize,
                                  &data, version == -1 ? 1 << INFO_ERR_REQ : 0, MONITOR_1_LEN);
        if (res == INFO_ERR_REQ && version == -1)
            res = query_with_fallback(REQ_MON_GETLIST, 0, nullptr, nullptr, &items, &itemsize,
                                      &data, 0, MONITOR_0_LEN);
    } else {
        res = query_with_fallback(REQ_MON_GETLIST, 0, nullptr, nullptr, &items, &itemsize, &data,
                                  0, MONITOR_0_LEN);
    }
    if (res != 0 || !checkitems(items, fp))
        return;
    auto ul = [](u_int32 v) { return static_cast<unsigned long>(v); };
    // The layout is chosen by the item size in the reply rather than by the request that was sent,
    // so each record is read by the function that matches its size. Any other size is reported as
    // an error.
    if (itemsize == MONITOR_1_LEN) {
        std::fputs("remote address          port local address      count m ver rstr avgint  lstint\n",
                   fp);
        print_rule(fp, 79);
        for (size_t i = 0; i < items && !interrupted; i++) {
            const monitor_record r = read_monitor_1(item(data, itemsize, i));
            const sockaddr_u addr = record_addr(r.v6_flag, r.addr, r.addr6);
            const sockaddr_u daddr = record_addr(r.v6_flag, r.daddr, r.daddr6);
            std::fprintf(fp, "%-22.22s %5d %-15s %8lu %1u %1u %6lx %6lu %7lu\n", nntohost(&addr),
                         r.port, socktoa(&daddr), ul(r.count), r.mode, r.version, ul(r.restr),
                         ul(r.avgint), ul(r.lsint));
        }
    } else if (itemsize == MONITOR_0_LEN) {
        std::fputs("     address               port     count mode ver rstr avgint  lstint\n", fp);
        print_rule(fp, 79);
        for (size_t i = 0; i < items && !interrupted; i++) {
            const monitor_record r = read_monitor_0(item(data, itemsize, i));
            const sockaddr_u addr = record_addr(r.v6_flag, r.addr, r.addr6);
            std::fprintf(fp, "%-25.25s %5u %9lu %4u %2u %9lx %9lu %9lu\n", nntohost(&addr),
                         r.port, ul(r.count), r.mode, r.version, ul(r.restr), ul(r.avgint),
                         ul(r.lsint));
        }
    } else {
        (void)checkitemsize(itemsize, MONITOR_0_LEN);
    }
}

void traps(parsed_command *pcmd, FILE *fp)
{
    (void)pcmd;
    size_t items, itemsize;
    const char *data;
    if (query_with_fallback(REQ_GET_TRAPS, 0, nullptr, nullptr, &items, &itemsize, &data, 0,
                            TRAP_LEN) != 0)
        return;
    if (!checkitems(items, fp) || !checkitemsize2(itemsize, TRAP_LEN, TRAP_LEN_V2))
        return;
    for (size_t i = 0; i < items && !interrupted; i++) {
        const trap_record r = read_trap(item(data, itemsize, i));
        const sockaddr_u trap = record_addr(r.v6_flag, r.trap_address, r.trap_address6);
        const sockaddr_u local = record_addr(r.v6_flag, r.local_address, r.local_address6);
        std::fprintf(fp, "%saddress %s, port %d\n", i == 0 ? "" : "\n", socktoa(&trap),
                     r.trap_port);
        // an unset local address of the record's family: any interface
        std::fprintf(fp, "interface: %s, ", SOCK_UNSPEC(&local) ? "wildcard" : socktoa(&local));
        // The bits are tested in this order, so a trap with both 0x4 and 0x2 set is shown as
        // configured.
        if (r.flags & 0x4)
            std::fputs("configured\n", fp);
        else if (r.flags & 0x2)
            std::fputs("low priority\n", fp);
        else
            std::fputs("normal priority\n", fp);
        std::fprintf(fp, "set for %ld secs, last set %ld secs ago\n", static_cast<long>(r.origtime),
                     static_cast<long>(r.settime));
        std::fprintf(fp, "sequence %d, number of resets %ld\n", r.sequence,
                     static_cast<long>(r.resets));
    }
}

// ---- interfaces

// An interface address field: IPv4 in its first four octets unless IPv6.
static sockaddr_u if_addr(u_int32 v6_flag, const u_char *octets)
{
    return record_addr(v6_flag, get_be32(octets), octets);
}

// A name from the server with its unprintable octets as '.'.
static const char *printable(char *text)
{
    // Works in place and returns its argument so that it can be used inside a printf call. The
    // text must end with a zero, since that is the only thing that stops the loop.
    for (char *cp = text; *cp != '\0'; cp++) {
        const u_char c = static_cast<u_char>(*cp);
        if (c < 0x20 || c >= 0x7f)
            *cp = '.';
    }
    return text;
}

void print_interface_list(FILE *fp, const char *data, size_t items, size_t itemsize)
{
    if (!checkitems(items, fp) || !checkitemsize(itemsize, IF_STATS_LEN))
        return;
    std::fprintf(fp, "%2s %c %48s %c %c %12.12s %3s %3s %2s %5s %5s %5s %2s %3s %7s\n", "#", 'A',
                 "Address/Mask/Broadcast", 'T', 'E', "IF name", "Flg", "TL", "#M", "recv",
                 "sent", "drop", "S", "PC", "uptime");
    print_rule(fp, 114);
    // Goes through the unsigned 32-bit type first. A direct conversion of a negative value to a
    // 64-bit unsigned long would extend the sign: -1 prints as 4294967295 and, for hexadecimal
    // fields, as ffffffff.
    auto ul = [](int32 v) { return static_cast<unsigned long>(static_cast<u_int32>(v)); };
    for (size_t i = 0; i < items && !interrupted; i++) {
        // Not const, because printable changes the interface name inside this local copy.
        interface_stats_record r = read_interface_stats(item(data, itemsize, i));
        const sockaddr_u addr = if_addr(r.v6_flag, r.addr);
        const sockaddr_u mask = if_addr(r.v6_flag, r.mask);
        // An action code other than 1, 2 or 3 is shown as '?', so an unexpected code remains
        // visible.
        const char action = r.action == 1 ? '.' : r.action == 2 ? '+' : r.action == 3 ? '-' : '?';
        std::fprintf(fp, "%2d %c %48s %c %c %12.12s %03lx %3lu %2lu %5lu %5lu %5lu %2lu %3lu %7lu\n",
                     static_cast<int>(r.ifnum), action, socktoa(&addr), 'A',
                     r.ignore_packets ? 'D' : 'E', printable(r.name), ul(r.flags), ul(r.last_ttl),
                     ul(r.num_mcast), ul(r.received), ul(r.sent), ul(r.notsent),
                     static_cast<unsigned long>(r.scopeid), static_cast<unsigned long>(r.peercnt),
                     ul(r.uptime));
        std::fprintf(fp, "     %48s %c\n", socktoa(&mask), 'M');
        // The third line appears only for an IPv4 record with flag 0x20. Otherwise an entry has
        // two lines, address and mask.
        if (r.v6_flag == 0 && (r.flags & 0x20)) {
            const sockaddr_u bcast = if_addr(r.v6_flag, r.bcast);
            std::fprintf(fp, "     %48s %c\n", socktoa(&bcast), 'B');
        }
    }
}

void interface_list_request(int reqcode, FILE *fp)
{
    size_t items, itemsize;
    const char *data;
    // Uses doquery directly, so the request goes out once, at the current implementation, and
    // without items. Both the statistics display and the rescan come through here and differ only
    // in the request code.
    const int res = doquery(impl_ver, reqcode, 1, 0, 0, nullptr, &items, &itemsize, &data, 0,
                            IF_STATS_LEN);
    if (res == INFO_ERR_IMPL && impl_ver == IMPL_XNTPD)
        query_message(res);  // no older implementation is tried for these requests
    if (res != 0)
        return;
    print_interface_list(fp, data, items, itemsize);
}

void get_if_stats(parsed_command *pcmd, FILE *fp)
{
    (void)pcmd;
    interface_list_request(REQ_IF_STATS, fp);
}
