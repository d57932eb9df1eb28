// The ordered lists of the server: its interfaces (ifstats) and its
// restriction list (reslist), read with the ordered-list request and
// printed one block per index.
#include <cstdio>
#include <cstring>
#include <string>

#include "interp.h"
#include "logging.h"
#include "ophandlers.h"
#include "parse.h"
#include "socktoa.h"
#include "transport.h"
#include "values.h"

namespace {

// A decimal field ("%d").
bool int_field(const char *value, int *out)
{
    long v;
    if (value == nullptr || !atoint(value, &v) || v < -2147483647L - 1 || v > 2147483647L)
        return false;
    *out = static_cast<int>(v);
    return true;
}

struct ifstats_row {
    sockaddr_u addr{};
    sockaddr_u bcast{};
    int enabled = 0;
    u_int flags = 0;
    int mcast_count = 0;
    char name[32] = "";
    int peer_count = 0;
    int received = 0;
    int sent = 0;
    int send_errors = 0;
    int ttl = 0;
    int uptime = 0;
};

struct reslist_row {
    sockaddr_u addr{};
    sockaddr_u mask{};
    u_long hits = 0;
    char flagstr[128] = "";
};

// One field of an interface row: true when name and value make one.
bool ifstats_field(const char *tag, const char *val, long *idx, ifstats_row *row)
{
    if ((*idx = item_index(tag, "bcast")) >= 0) {
        // without a value it counts, the address staying all zeros
        return val == nullptr || decodenetnum(val, &row->bcast);
    }
    if (val == nullptr)
        return false;
    if ((*idx = item_index(tag, "addr")) >= 0)
        return decodenetnum(val, &row->addr);
    if ((*idx = item_index(tag, "en")) >= 0)
        return int_field(val, &row->enabled);
    if ((*idx = item_index(tag, "flags")) >= 0) {
        unsigned long v;
        if (val[0] != '0' || val[1] != 'x' || !hextoint(val + 2, &v) || v > 0xffffffffUL)
            return false;
        row->flags = static_cast<u_int>(v);
        return true;
    }
    if ((*idx = item_index(tag, "mc")) >= 0)
        return int_field(val, &row->mcast_count);
    if ((*idx = item_index(tag, "name")) >= 0) {
        const size_t len = std::strlen(val);
        if (len < 2 || len - 2 >= sizeof(row->name))
            return false;
        std::memcpy(row->name, val + 1, len - 2);
        row->name[len - 2] = '\0';
        return true;
    }
    if ((*idx = item_index(tag, "pc")) >= 0)
        return int_field(val, &row->peer_count);
    if ((*idx = item_index(tag, "rx")) >= 0)
        return int_field(val, &row->received);
    if ((*idx = item_index(tag, "tl")) >= 0)
        return int_field(val, &row->ttl);
    if ((*idx = item_index(tag, "txerr")) >= 0)
        return int_field(val, &row->send_errors);
    if ((*idx = item_index(tag, "tx")) >= 0)
        return int_field(val, &row->sent);
    if ((*idx = item_index(tag, "up")) >= 0)
        return int_field(val, &row->uptime);
    return false;
}

void print_ifstats_row(u_int idx, const ifstats_row &row, FILE *fp)
{
    std::fprintf(fp, "%3u %-24.24s %c %4x %3d %2d %6d %6d %6d %5d %8d\n    %s\n", idx, row.name,
                 row.enabled ? '.' : 'D', row.flags, row.ttl, row.mcast_count, row.received,
                 row.sent, row.send_errors, row.peer_count, row.uptime, sockporttoa(&row.addr));
    if (!SOCK_UNSPEC(&row.bcast))
        std::fprintf(fp, "    %s\n", sockporttoa(&row.bcast));
}

// One field of a restriction row.
bool reslist_field(const char *tag, const char *val, long *idx, reslist_row *row)
{
    if ((*idx = item_index(tag, "flags")) >= 0) {
        // without a value it counts as no flags; a longer text is cut
        std::snprintf(row->flagstr, sizeof(row->flagstr), "%s", val != nullptr ? val : "");
        return true;
    }
    if (val == nullptr)
        return false;
    if ((*idx = item_index(tag, "addr")) >= 0)
        return decodenetnum(val, &row->addr);
    if ((*idx = item_index(tag, "mask")) >= 0)
        return decodenetnum(val, &row->mask);
    if ((*idx = item_index(tag, "hits")) >= 0) {
        unsigned long v;
        if (!atouint(val, &v))
            return false;
        row->hits = v;
        return true;
    }
    return false;
}

void print_reslist_row(const reslist_row &row, FILE *fp)
{
    char addrmaskstr[128];
    const int prefix = sockaddr_masktoprefixlen(&row.mask);
    if (prefix >= 0)
        std::snprintf(addrmaskstr, sizeof(addrmaskstr), "%s/%d", socktoa(&row.addr), prefix);
    else
        std::snprintf(addrmaskstr, sizeof(addrmaskstr), "%s %s", socktoa(&row.addr),
                      socktoa(&row.mask));
    std::fprintf(fp, "%10lu %s\n           %s\n", row.hits, addrmaskstr, row.flagstr);
}

// The walk both lists share: fields by index, a row printed whenever it
// has all its fields; parse(tag, value, &index, &row) takes one field,
// print(index, row, stream) prints a row.
template <typename Row, typename Parse, typename Print>
void ordered_list(const char *request, const char *heading, int nfields, const char *what,
                  Parse parse, Print print, FILE *fp)
{
    u_short rstatus;
    size_t dsize;
    const char *datap;
    if (doquery(CTL_OP_READ_ORDLIST_A, 0, 1, std::strlen(request), request, &rstatus, &dsize,
                &datap) != 0)
        return;
    std::fputs(heading, fp);
    std::fprintf(fp, "%s\n", std::string(78, '=').c_str());

    Row row;
    int fields = 0;
    u_int ui = 0;
    char *tag;
    char *val;
    while (nextvar(&dsize, &datap, &tag, &val)) {
        if (debug > 1)
            std::fprintf(interp_stderr, "nextvar gave: %s = %s\n", tag, val != nullptr ? val : "");
        // the field goes into a copy: its index decides which row takes it
        Row scratch = row;
        long idx;
        if (!parse(tag, val, &idx, &scratch))
            continue;
        if (static_cast<u_long>(idx) != ui) {
            // The server numbers interfaces by their instance numbers, which
            // are never reused: one that failed or went away leaves a gap.
            // A higher index is a new row when the current one holds no
            // field still to come (complete, or none seen yet).
            const bool gap = static_cast<u_long>(idx) > static_cast<u_long>(ui) + 1 &&
                             (fields == 0 || fields >= nfields);
            if (static_cast<u_long>(idx) != static_cast<u_long>(ui) + 1 && !gap) {
                std::fprintf(interp_stderr,
                             "received %s index %lu, have %d of %d fields for index %u, "
                             "aborting.\n",
                             what, static_cast<unsigned long>(idx), fields, nfields, ui);
                return;
            }
            if (fields < nfields && !gap)
                std::fprintf(fp, "Warning: incomplete row with %d (of %d) fields", fields,
                             nfields);
            fields = 0;
            ui = static_cast<u_int>(idx);
            scratch = Row();
            parse(tag, val, &idx, &scratch);
        }
        row = scratch;
        if (++fields >= nfields) {
            print(ui, row, fp);
            row = Row();
        }
        if (interrupted)
            return;
    }
    if (fields != nfields)
        std::fprintf(fp, "Warning: incomplete row with %d (of %d) fields", fields, nfields);
    std::fflush(fp);
}

}  // namespace

void ifstats(parsed_command *pcmd, FILE *fp)
{
    (void)pcmd;
    ordered_list<ifstats_row>(
        "",
        "    interface name                                        send\n"
        " #  address/broadcast     drop flag ttl mc received sent failed peers   uptime\n",
        12, "if", ifstats_field, print_ifstats_row, fp);
}

void reslist(parsed_command *pcmd, FILE *fp)
{
    (void)pcmd;
    ordered_list<reslist_row>(
        "addr_restrictions", "   hits    addr/prefix or addr mask\n           restrictions\n", 4,
        "reslist", reslist_field,
        [](u_int, const reslist_row &row, FILE *out) { print_reslist_row(row, out); }, fp);
}
