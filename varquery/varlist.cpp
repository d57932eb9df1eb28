// Variable lists and the variable commands (see varlist.h).
#include "varlist.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "alloc.h"
#include "assoc_cache.h"
#include "interp.h"
#include "ophandlers.h"
#include "transport.h"
#include "values.h"
#include "varquery.h"

// Keeps lists of variable names with optional values, turns a list into comma-separated request
// text, sends it and prints the reply. Commands work either on g_varlist, which lasts between
// commands and starts zeroed and so empty, or on a temp_list built from their own arguments. Reads
// go through dolist and writes through writelist_to, and both reach the server by way of
// doquerylist and makequerydata. Used entries stay packed at the front of a list, and the first
// null name ends it. Each entry owns its two strings, which are released with free.
variable_list g_varlist;

void reset_varlist(void) { doclearvlist(g_varlist); }

// The list's entries, freed when it goes.
struct temp_list {
    // The braces matter: findlistvar takes a null name as a free entry, so the array must start
    // zeroed.
    variable_list entries{};
    ~temp_list() { doclearvlist(entries); }
};

varlist_entry *findlistvar(varlist_entry *list, const char *name)
{
    for (int i = 0; i < MAXLIST; i++) {
        // Stopping at the first free entry is enough, since no used entry follows one. A caller
        // tells a match from a free entry by testing name for null.
        if (list[i].name == nullptr || std::strcmp(list[i].name, name) == 0)
            return &list[i];
    }
    return nullptr;
}

void doaddvlist(varlist_entry *list, const char *vars)
{
    size_t len = std::strlen(vars);
    char *name;
    char *value;
    // nextvar reuses its buffers on the next call, so whatever is kept from an item has to be
    // copied within the same pass.
    while (nextvar(&len, &vars, &name, &value)) {
        varlist_entry *vl = findlistvar(list, name);
        // Full means 64 other names are stored. Items added earlier from the same text stay, and
        // the rest of the text is not read.
        if (vl == nullptr) {
            std::fputs("Variable list full\n", interp_stderr);
            return;
        }
        if (vl->name == nullptr) {
            vl->name = estrdup(name);
        } else if (vl->value != nullptr) {
            // The old value goes even when the new item has none: "a=1" followed by "a" leaves the
            // name alone in the list.
            std::free(vl->value);
            vl->value = nullptr;
        }
        if (value != nullptr)
            vl->value = estrdup(value);
    }
}

void dormvlist(varlist_entry *list, const char *vars)
{
    size_t len = std::strlen(vars);
    char *name;
    char *value;
    while (nextvar(&len, &vars, &name, &value)) {
        varlist_entry *vl = findlistvar(list, name);
        // A free entry means the name is absent, just as nullptr does with a full list. The
        // remaining items are still tried.
        if (vl == nullptr || vl->name == nullptr) {
            std::fprintf(interp_stderr, "Variable `%s' not found\n", name);
            continue;
        }
        std::free(vl->name);
        std::free(vl->value);
        varlist_entry *end = list + MAXLIST;
        // Closes the gap so that the list stays packed. The strings of the removed entry must be
        // freed first, because the move overwrites its pointers. For the last entry the range is
        // empty and nothing moves.
        std::move(vl + 1, end, vl);
        // After the move the last two entries can hold the same pointers. Clearing the last one
        // keeps a single owner and prevents a double free.
        end[-1] = varlist_entry{};
    }
}

void doclearvlist(varlist_entry *list)
{
    for (int i = 0; i < MAXLIST; i++) {
        std::free(list[i].name);
        std::free(list[i].value);
        // Nulling the pointers makes the list reusable and a second clear harmless.
        list[i] = varlist_entry{};
    }
}

void doprintvlist(const varlist_entry *list, FILE *fp)
{
    if (list[0].name == nullptr) {
        std::fputs("No variables on list\n", fp);
        return;
    }
    for (int i = 0; i < MAXLIST && list[i].name != nullptr; i++) {
        if (list[i].value != nullptr)
            std::fprintf(fp, "%s=%s\n", list[i].name, list[i].value);
        else
            std::fprintf(fp, "%s\n", list[i].name);
    }
}

// The result has no terminating null; its length is handed back through datalen, which holds the
// capacity on entry.
void makequerydata(const varlist_entry *list, size_t *datalen, char *data)
{
    size_t used = 0;
    for (int i = 0; i < MAXLIST && list[i].name != nullptr; i++) {
        const size_t namelen = std::strlen(list[i].name);
        const size_t valuelen = list[i].value != nullptr ? std::strlen(list[i].value) : 0;
        // Counts the whole entry before anything is written, including "=" and, after the first
        // entry, the comma. For a=1 and then b, the totals are 3 and 2, giving the 5 octets
        // "a=1,b".
        size_t total = namelen + (list[i].value != nullptr ? 1 + valuelen : 0);
        if (used != 0)
            total++;
        // Ends at the first entry that does not fit, so a shorter one behind it is not sent
        // either.
        if (used + total > *datalen)
            break;
        if (used != 0)
            data[used++] = ',';
        std::memcpy(data + used, list[i].name, namelen);
        used += namelen;
        if (list[i].value != nullptr) {
            data[used++] = '=';
            std::memcpy(data + used, list[i].value, valuelen);
            used += valuelen;
        }
    }
    *datalen = used;
}

int doquerylist(const varlist_entry *list, int op, associd_t associd, int auth,
                u_short *rstatus, size_t *dsize, const char **datap)
{
    char data[CTL_MAX_DATA_LEN];
    size_t datalen = sizeof(data);
    makequerydata(list, &datalen, data);
    return doquery(op, associd, auth, datalen, data, rstatus, dsize, datap);
}

associd_t checkassocid(unsigned long long value)
{
    if (value == 0 || value > 65535) {
        std::fprintf(interp_stderr, "***Invalid association ID %lu specified\n",
                     static_cast<unsigned long>(value));
        return 0;
    }
    return static_cast<associd_t>(value);
}

int dolist(const varlist_entry *list, associd_t associd, int op, int type, FILE *fp)
{
    // Naming variables suppresses the status line and the associd prefix, unless old_rv is set. An
    // empty list asks for everything and shows both.
    const int quiet = list[0].name != nullptr && !old_rv;
    u_short rstatus;
    size_t dsize;
    const char *datap;
    if (doquerylist(list, op, associd, 0, &rstatus, &dsize, &datap) != 0)
        return 0;
    if (numhosts > 1)
        std::fprintf(fp, "server=%s ", currenthost);
    const char *clock = type == TYPE_CLOCK ? " clock" : "";
    // An empty reply still counts as success, so a range command goes on to its next association.
    if (dsize == 0) {
        if (associd != 0)
            std::fprintf(fp, "No information returned for%s association %u\n", clock,
                         static_cast<unsigned>(associd));
        else
            std::fprintf(fp, "No system%s variables returned\n", clock);
        return 1;
    }
    if (!quiet)
        std::fprintf(fp, "associd=%u ", static_cast<unsigned>(associd));
    printvars(dsize, datap, rstatus, type, quiet, fp);
    return 1;
}

// The optional association ID of a command: 1 with *associd (0 for the
// system), 0 after the invalid-ID message.
static int optional_associd(const parsed_command *pcmd, associd_t *associd)
{
    *associd = 0;
    // Zero has to be accepted here, before checkassocid, which would reject it with a message.
    if (pcmd->nargs == 0 || pcmd->argval[0].uval == 0)
        return 1;
    *associd = checkassocid(pcmd->argval[0].uval);
    return *associd != 0;
}

void addvars(parsed_command *pcmd, FILE *fp)
{
    (void)fp;
    doaddvlist(g_varlist, pcmd->argval[0].string);
}

void rmvars(parsed_command *pcmd, FILE *fp)
{
    (void)fp;
    dormvlist(g_varlist, pcmd->argval[0].string);
}

void clearvars(parsed_command *pcmd, FILE *fp)
{
    (void)pcmd;
    (void)fp;
    doclearvlist(g_varlist);
}

void showvars(parsed_command *pcmd, FILE *fp)
{
    (void)pcmd;
    doprintvlist(g_varlist, fp);
}

void readlist(parsed_command *pcmd, FILE *fp)
{
    associd_t associd;
    if (!optional_associd(pcmd, &associd))
        return;
    dolist(g_varlist, associd, CTL_OP_READVAR, associd != 0 ? TYPE_PEER : TYPE_SYS, fp);
}

void readvar(parsed_command *pcmd, FILE *fp)
{
    associd_t associd;
    if (!optional_associd(pcmd, &associd))
        return;
    temp_list tmp;
    // Each argument may itself hold several comma-separated items. With none, the list stays empty
    // and the request carries no data.
    for (size_t i = 1; i < pcmd->nargs; i++)
        doaddvlist(tmp.entries, pcmd->argval[i].string);
    dolist(tmp.entries, associd, CTL_OP_READVAR, associd != 0 ? TYPE_PEER : TYPE_SYS, fp);
}

// A write of the list's variables and what the server returns.
static void writelist_to(const varlist_entry *list, associd_t associd, FILE *fp)
{
    u_short rstatus;
    size_t dsize;
    const char *datap;
    // Unlike dolist, this passes 1 for auth. The status line is also printed whatever the list
    // holds.
    if (doquerylist(list, CTL_OP_WRITEVAR, associd, 1, &rstatus, &dsize, &datap) != 0)
        return;
    if (numhosts > 1)
        std::fprintf(fp, "server=%s ", currenthost);
    if (dsize == 0) {
        std::fputs("done! (no data returned)\n", fp);
        return;
    }
    std::fprintf(fp, "associd=%u ", static_cast<unsigned>(associd));
    printvars(dsize, datap, rstatus, associd != 0 ? TYPE_PEER : TYPE_SYS, 0, fp);
}

void writelist(parsed_command *pcmd, FILE *fp)
{
    associd_t associd;
    if (optional_associd(pcmd, &associd))
        writelist_to(g_varlist, associd, fp);
}

void writevar(parsed_command *pcmd, FILE *fp)
{
    associd_t associd;
    if (!optional_associd(pcmd, &associd))
        return;
    temp_list tmp;
    doaddvlist(tmp.entries, pcmd->argval[1].string);
    writelist_to(tmp.entries, associd, fp);
}

void clocklist(parsed_command *pcmd, FILE *fp)
{
    associd_t associd;
    if (optional_associd(pcmd, &associd))
        dolist(g_varlist, associd, CTL_OP_READCLOCK, TYPE_CLOCK, fp);
}

void clockvar(parsed_command *pcmd, FILE *fp)
{
    associd_t associd;
    if (!optional_associd(pcmd, &associd))
        return;
    temp_list tmp;
    if (pcmd->nargs > 1)
        doaddvlist(tmp.entries, pcmd->argval[1].string);
    dolist(tmp.entries, associd, CTL_OP_READCLOCK, TYPE_CLOCK, fp);
}

int findassidrange(unsigned long long assid1, unsigned long long assid2, int *from, int *to,
                   FILE *fp)
{
    // The cache is loaded only when empty, as the positions found below index into it.
    if (numassoc == 0)
        (void)dogetassoc(fp);
    if (checkassocid(assid1) == 0 || checkassocid(assid2) == 0)
        return 0;
    int pos[2] = {-1, -1};
    const unsigned long long ids[2] = {assid1, assid2};
    for (int k = 0; k < 2; k++) {
        for (int i = 0; i < numassoc; i++) {
            // The range is one of cache positions, not of ID values. With cached IDs 10, 30, 20,
            // the arguments 20 and 10 give positions 2 and 0, so from is 0 and to is 2, and 30 is
            // included.
            if (assoc_cache[i].assid == ids[k]) {
                pos[k] = i;
                break;
            }
        }
        if (pos[k] < 0) {
            std::fprintf(interp_stderr, "***Association ID %u not found in list\n",
                         static_cast<unsigned>(ids[k]));  // checked above: at most 65535
            return 0;
        }
    }
    *from = std::min(pos[0], pos[1]);
    *to = std::max(pos[0], pos[1]);
    return 1;
}

void mreadlist(parsed_command *pcmd, FILE *fp)
{
    int from, to;
    if (!findassidrange(pcmd->argval[0].uval, pcmd->argval[1].uval, &from, &to, fp))
        return;
    // The interrupt flag is tested between queries, so the remaining associations are skipped once
    // it is set.
    for (int i = from; i <= to && !interrupted; i++) {
        if (i != from)
            std::fputc('\n', fp);
        // A failed query ends the whole range.
        if (!dolist(g_varlist, assoc_cache[i].assid, CTL_OP_READVAR, TYPE_PEER, fp))
            return;
    }
}

void mreadvar(parsed_command *pcmd, FILE *fp)
{
    int from, to;
    if (!findassidrange(pcmd->argval[0].uval, pcmd->argval[1].uval, &from, &to, fp))
        return;
    temp_list tmp;
    // The user's list serves unless a third argument supplies one. tmp is declared outside the if
    // because list may point into it throughout the loop.
    const varlist_entry *list = g_varlist;
    if (pcmd->nargs > 2) {
        doaddvlist(tmp.entries, pcmd->argval[2].string);
        list = tmp.entries;
    }
    for (int i = from; i <= to && !interrupted; i++) {
        if (!dolist(list, assoc_cache[i].assid, CTL_OP_READVAR, TYPE_PEER, fp))
            return;
    }
}
