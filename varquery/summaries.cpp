// The summary displays: fixed sets of system or peer variables, one per
// line under fixed labels (sysinfo, kerninfo, sysstats, monstats,
// iostats, timerstats, authinfo, pstats).
#include <cstring>
#include <string>
#include <vector>

#include "calendar.h"
#include "interp.h"
#include "names.h"
#include "numtoa.h"
#include "ophandlers.h"
#include "socktoa.h"
#include "transport.h"
#include "values.h"
#include "varlist.h"

namespace {

// Value types of a summary row.
enum vdc_type : int {
    NTP_STR = 1,   // text
    NTP_UINT = 2,  // these three are no row's type
    NTP_INT = 3,
    NTP_ADD = 4,   // address in two variables: <tag>adr and <tag>port
    NTP_ADP = 5,
    NTP_ADDP = 6,  // address with port in one variable
    NTP_LFP = 7,   // time stamp
    NTP_MODE = 8,  // association mode
    NTP_2BIT = 9,  // two bits
};

// One row of a display. The order of rows in a table is both the order of the request and the
// order of printing. Labels carry their own padding, because print_row adds two blanks and nothing
// more. The closing nullptr row is required: find_row and the row count stop there.
struct vdc {
    const char *tag;      // the daemon's variable; nullptr ends a table
    const char *display;  // the label, printed as it stands
    int type;
};

// What a row got from the reply.
struct vdc_value {
    // Set for text, mode and two-bit rows, which are left out when the daemon sent nothing.
    // Address and time rows do not use it and are printed in any case.
    bool have = false;
    std::string str;  // text, mode and two-bit values as received
    sockaddr_u addr{};
    // Kept apart from addr because the port item may come before the address item, and decoding
    // the address would then overwrite a port already stored in it.
    bool have_port = false;  // a two-variable address: its port
    u_short port = 0;
    l_fp lfp{};
};

// Counters are rows of type NTP_STR too: the daemon's digits are shown unchanged, with no
// conversion that could overflow or fail.
const vdc sysstats_vdc[] = {
    {"ss_uptime", "uptime:               ", NTP_STR},
    {"ss_reset", "sysstats reset:       ", NTP_STR},
    {"ss_received", "packets received:     ", NTP_STR},
    {"ss_thisver", "current version:      ", NTP_STR},
    {"ss_oldver", "older version:        ", NTP_STR},
    {"ss_badformat", "bad length or format: ", NTP_STR},
    {"ss_badauth", "authentication failed:", NTP_STR},
    {"ss_declined", "declined:             ", NTP_STR},
    {"ss_restricted", "restricted:           ", NTP_STR},
    {"ss_limited", "rate limited:         ", NTP_STR},
    {"ss_kodsent", "KoD responses:        ", NTP_STR},
    {"ss_processed", "processed for time:   ", NTP_STR},
    {nullptr, nullptr, 0},
};

// The one table with NTP_ADDP, NTP_MODE, NTP_2BIT and NTP_LFP rows, so a change to how those are
// handled shows up in sysinfo alone.
const vdc sysinfo_vdc[] = {
    {"peeradr", "system peer:      ", NTP_ADDP},
    {"peermode", "system peer mode: ", NTP_MODE},
    {"leap", "leap indicator:   ", NTP_2BIT},
    {"stratum", "stratum:          ", NTP_STR},
    {"precision", "log2 precision:   ", NTP_STR},
    {"rootdelay", "root delay:       ", NTP_STR},
    {"rootdisp", "root dispersion:  ", NTP_STR},
    {"refid", "reference ID:     ", NTP_STR},
    {"reftime", "reference time:   ", NTP_LFP},
    {"sys_jitter", "system jitter:    ", NTP_STR},
    {"clk_jitter", "clock jitter:     ", NTP_STR},
    {"clk_wander", "clock wander:     ", NTP_STR},
    {"bcastdelay", "broadcast delay:  ", NTP_STR},
    {"authdelay", "symm. auth. delay:", NTP_STR},
    {nullptr, nullptr, 0},
};

const vdc kerninfo_vdc[] = {
    {"koffset", "pll offset:          ", NTP_STR},
    {"kfreq", "pll frequency:       ", NTP_STR},
    {"kmaxerr", "maximum error:       ", NTP_STR},
    {"kesterr", "estimated error:     ", NTP_STR},
    {"kstflags", "kernel status:       ", NTP_STR},
    {"ktimeconst", "pll time constant:   ", NTP_STR},
    {"kprecis", "precision:           ", NTP_STR},
    {"kfreqtol", "frequency tolerance: ", NTP_STR},
    {"kppsfreq", "pps frequency:       ", NTP_STR},
    {"kppsstab", "pps stability:       ", NTP_STR},
    {"kppsjitter", "pps jitter:          ", NTP_STR},
    {"kppscalibdur", "calibration interval ", NTP_STR},
    {"kppscalibs", "calibration cycles:  ", NTP_STR},
    {"kppsjitexc", "jitter exceeded:     ", NTP_STR},
    {"kppsstbexc", "stability exceeded:  ", NTP_STR},
    {"kppscaliberrs", "calibration errors:  ", NTP_STR},
    {nullptr, nullptr, 0},
};

const vdc monstats_vdc[] = {
    {"mru_enabled", "enabled:            ", NTP_STR},
    {"mru_depth", "addresses:          ", NTP_STR},
    {"mru_deepest", "peak addresses:     ", NTP_STR},
    {"mru_maxdepth", "maximum addresses:  ", NTP_STR},
    {"mru_mindepth", "reclaim above count:", NTP_STR},
    {"mru_maxage", "reclaim older than: ", NTP_STR},
    {"mru_mem", "kilobytes:          ", NTP_STR},
    {"mru_maxmem", "maximum kilobytes:  ", NTP_STR},
    {nullptr, nullptr, 0},
};

const vdc iostats_vdc[] = {
    {"iostats_reset", "time since reset:     ", NTP_STR},
    {"total_rbuf", "receive buffers:      ", NTP_STR},
    {"free_rbuf", "free receive buffers: ", NTP_STR},
    {"used_rbuf", "used receive buffers: ", NTP_STR},
    {"rbuf_lowater", "low water refills:    ", NTP_STR},
    {"io_dropped", "dropped packets:      ", NTP_STR},
    {"io_ignored", "ignored packets:      ", NTP_STR},
    {"io_received", "received packets:     ", NTP_STR},
    {"io_sent", "packets sent:         ", NTP_STR},
    {"io_sendfailed", "packet send failures: ", NTP_STR},
    {"io_wakeups", "input wakeups:        ", NTP_STR},
    {"io_goodwakeups", "useful input wakeups: ", NTP_STR},
    {nullptr, nullptr, 0},
};

const vdc timerstats_vdc[] = {
    {"timerstats_reset", "time since reset:  ", NTP_STR},
    {"timer_overruns", "timer overruns:    ", NTP_STR},
    {"timer_xmts", "calls to transmit: ", NTP_STR},
    {nullptr, nullptr, 0},
};

const vdc authinfo_vdc[] = {
    {"authreset", "time since reset:", NTP_STR},
    {"authkeys", "stored keys:     ", NTP_STR},
    {"authfreek", "free keys:       ", NTP_STR},
    {"authklookups", "key lookups:     ", NTP_STR},
    {"authknotfound", "keys not found:  ", NTP_STR},
    {"authkuncached", "uncached keys:   ", NTP_STR},
    {"authkexpired", "expired keys:    ", NTP_STR},
    {"authencrypts", "encryptions:     ", NTP_STR},
    {"authdecrypts", "decryptions:     ", NTP_STR},
    {nullptr, nullptr, 0},
};

// The two NTP_ADD tags are prefixes, not variable names: "src" stands for srcadr and srcport.
// "timer" is also the beginning of "timerec" and "timereach", so lookups here depend on find_row
// comparing the complete name.
const vdc pstats_vdc[] = {
    {"src", "remote host:         ", NTP_ADD},
    {"dst", "local address:       ", NTP_ADD},
    {"timerec", "time last received:  ", NTP_STR},
    {"timer", "time until next send:", NTP_STR},
    {"timereach", "reachability change: ", NTP_STR},
    {"sent", "packets sent:        ", NTP_STR},
    {"received", "packets received:    ", NTP_STR},
    {"badauth", "bad authentication:  ", NTP_STR},
    {"bogusorg", "bogus origin:        ", NTP_STR},
    {"oldpkt", "duplicate:           ", NTP_STR},
    {"seldisp", "bad dispersion:      ", NTP_STR},
    {"selbroken", "bad reference time:  ", NTP_STR},
    {"candidate", "candidate order:     ", NTP_STR},
    {nullptr, nullptr, 0},
};

// The row a reply item belongs to; for a two-variable address *port tells
// which half it is.
int find_row(const vdc *table, const char *name, bool *port)
{
    for (int i = 0; table[i].tag != nullptr; i++) {
        const size_t len = std::strlen(table[i].tag);
        if (std::strncmp(name, table[i].tag, len) != 0)
            continue;
        // The prefix matched; what follows decides. For "timereach" the row "timer" leaves "each",
        // which is not empty, so the search goes on to the row "timereach".
        const char *rest = name + len;
        if (table[i].type == NTP_ADD) {
            // "srcport" leaves "port" after the tag "src", so *port becomes true; "srcadr" leaves
            // "adr" and makes it false. For rows of other types *port is not written, which is why
            // the caller sets it beforehand.
            if (std::strcmp(rest, "adr") == 0 || std::strcmp(rest, "port") == 0) {
                *port = rest[0] == 'p';
                return i;
            }
        } else if (*rest == '\0') {
            return i;
        }
    }
    // The caller skips items that have no row, so extra variables in a reply do no harm to the
    // display.
    return -1;
}

// Converts one reply item and keeps it in its row's slot. value must not be null. A second item
// for the same row replaces the first, and name serves the error message alone.
void store(const vdc &row, bool port, const char *name, const char *value, vdc_value *v)
{
    switch (row.type) {
    case NTP_STR: {
        const size_t len = std::strlen(value);
        // Quotes are removed as a pair: "abc" with its quotes has length 5 and keeps 3 characters.
        // The length test stops a lone quote from counting as both ends, which would make len - 2
        // wrap around.
        if (len >= 2 && value[0] == '"' && value[len - 1] == '"')
            v->str.assign(value + 1, len - 2);
        else
            v->str = value;
        v->have = true;
        break;
    }
    case NTP_ADD:
        if (port) {
            unsigned long p;
            // The range is tested before the cast, since 65537 would otherwise be cut down to port
            // 1. A rejected port leaves have_port false and the address as decoded.
            if (decodeuint(value, &p) && p <= 65535) {
                v->port = static_cast<u_short>(p);
                v->have_port = true;
            }
            break;
        }
        // The adr half of a two-variable address is decoded just like an address held in one
        // variable.
        [[fallthrough]];
    case NTP_ADDP:
        if (!decodenetnum(value, &v->addr)) {
            std::fprintf(interp_stderr, "malformed %s=%s\n", name, value);
            // The row is printed even after a failure, so the address is reset to a defined value
            // instead of whatever the decoder left.
            ZERO_SOCK(&v->addr);
        }
        break;
    case NTP_LFP:
        if (!decodets(value, &v->lfp))
            L_CLR(&v->lfp);
        break;
    // Kept as text and decoded when printed, so that a value which is not a number can still be
    // shown.
    case NTP_MODE:
    case NTP_2BIT:
        v->str = value;
        v->have = true;
        break;
    default:
        break;
    }
}

void print_row(const vdc &row, const vdc_value &v, FILE *fp)
{
    unsigned long u;
    switch (row.type) {
    case NTP_STR:
        if (v.have)
            std::fprintf(fp, "%s  %s\n", row.display, v.str.c_str());
        break;
    case NTP_ADD:
    case NTP_ADDP: {
        // Works on a copy because v is const and the port is written into the address. Joining
        // them here, after the whole reply is read, makes the order of the two items irrelevant.
        sockaddr_u addr = v.addr;
        if (v.have_port)
            SET_PORT(&addr, v.port);
        std::fprintf(fp, "%s  %s\n", row.display, nntohostp(&addr));
        break;
    }
    case NTP_LFP:
        std::fprintf(fp, "%s  %s\n", row.display, prettydate(&v.lfp));
        break;
    case NTP_MODE:
    case NTP_2BIT:
        if (!v.have)
            break;  // not sent: no line, as a text
        // A value that is not an unsigned number is shown as received with a question mark added,
        // so "abc" becomes "abc?".
        if (!decodeuint(v.str.c_str(), &u)) {
            std::fprintf(fp, "%s  %s?\n", row.display, v.str.c_str());
        } else if (row.type == NTP_MODE) {
            std::fprintf(fp, "%s  %s\n", row.display, modetoa(static_cast<int>(u)));
        } else {
            // Writes the two low bits, high one first: 2 gives "10", 1 gives "01". Higher bits are
            // ignored, so 5 also gives "01".
            const char bits[3] = {(u & 2) ? '1' : '0', (u & 1) ? '1' : '0', '\0'};
            std::fprintf(fp, "%s  %s\n", row.display, bits);
        }
        break;
    default:
        // Reached by a row whose type has no case above, which points to a mistake in the table
        // and not in the reply.
        std::fprintf(interp_stderr, "unexpected vdc type %d for %s\n", row.type, row.tag);
        break;
    }
}

// Reads the table's variables of one association and prints them, with
// the status line when asked.
void collect_display_vdc(associd_t as, const vdc *table, bool decodestatus, FILE *fp)
{
    int rows = 0;
    while (table[rows].tag != nullptr)
        rows++;
    // One slot per table row under the same index, so find_row's result addresses both. The slots
    // start empty, which is how rows without an answer are recognised.
    std::vector<vdc_value> values(static_cast<size_t>(rows));

    variable_list vl{};
    for (int i = 0; i < rows; i++) {
        // A two-variable address is requested as two names, with the same suffixes that find_row
        // accepts; both places must agree.
        if (table[i].type == NTP_ADD) {
            doaddvlist(vl, (std::string(table[i].tag) + "adr").c_str());
            doaddvlist(vl, (std::string(table[i].tag) + "port").c_str());
        } else {
            doaddvlist(vl, table[i].tag);
        }
    }
    u_short rstatus;
    size_t rsize;
    const char *rdata;
    const int qres = doquerylist(vl, CTL_OP_READVAR, as, 0, &rstatus, &rsize, &rdata);
    // Cleared before the result is tested, so the list is given up on the failure path as well.
    doclearvlist(vl);
    if (qres != 0)
        return;

    char *name;
    char *value;
    while (nextvar(&rsize, &rdata, &name, &value)) {
        // A name sent without a value is skipped, because store measures and decodes the text.
        if (value == nullptr)
            continue;
        bool port = false;
        const int i = find_row(table, name, &port);
        if (i >= 0)
            store(table[i], port, name, value, &values[static_cast<size_t>(i)]);
    }

    // Association 0 is the server itself, so its status word is decoded as a system status and
    // others as a peer status.
    if (decodestatus)
        std::fprintf(fp, "associd=%u status=%04x %s,\n", static_cast<unsigned>(as),
                     static_cast<unsigned>(rstatus),
                     statustoa(as == 0 ? TYPE_SYS : TYPE_PEER, rstatus));
    // Printing waits until the reply is consumed, so the lines follow the table and not the order
    // in which the daemon sent its variables.
    for (int i = 0; i < rows; i++)
        print_row(table[i], values[static_cast<size_t>(i)], fp);
}

}  // namespace

void sysinfo(parsed_command *pcmd, FILE *fp)
{
    (void)pcmd;
    // Association 0 selects the system variables; true puts the status line before the rows.
    collect_display_vdc(0, sysinfo_vdc, true, fp);
}

void kerninfo(parsed_command *pcmd, FILE *fp)
{
    (void)pcmd;
    collect_display_vdc(0, kerninfo_vdc, true, fp);
}

void sysstats(parsed_command *pcmd, FILE *fp)
{
    (void)pcmd;
    // No status line here: the display consists of counters alone.
    collect_display_vdc(0, sysstats_vdc, false, fp);
}

void monstats(parsed_command *pcmd, FILE *fp)
{
    (void)pcmd;
    collect_display_vdc(0, monstats_vdc, false, fp);
}

void authinfo(parsed_command *pcmd, FILE *fp)
{
    (void)pcmd;
    collect_display_vdc(0, authinfo_vdc, false, fp);
}

void iostats(parsed_command *pcmd, FILE *fp)
{
    (void)pcmd;
    collect_display_vdc(0, iostats_vdc, false, fp);
}

void timerstats(parsed_command *pcmd, FILE *fp)
{
    (void)pcmd;
    collect_display_vdc(0, timerstats_vdc, false, fp);
}

void pstats(parsed_command *pcmd, FILE *fp)
{
    const associd_t as = checkassocid(pcmd->argval[0].uval);
    // A result of 0 from checkassocid ends the command with no query, since association 0 would
    // ask for system variables under peer labels.
    if (as != 0)
        collect_display_vdc(as, pstats_vdc, true, fp);
}
