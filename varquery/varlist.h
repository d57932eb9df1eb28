// Variable lists and the commands that read and write variables: the
// user's list kept for the whole run, temporary lists from a command's
// arguments, reads of one association or a range of them.
#pragma once

#include <cstddef>
#include <cstdio>

#include "ntp_types.h"

constexpr int MAXLIST = 64;

struct varlist_entry {
    char *name;   // nullptr: free (and every entry after it)
    char *value;  // nullptr: the name alone
};
using variable_list = varlist_entry[MAXLIST];

extern variable_list g_varlist;

// The entry named, else the first free one, else nullptr (the list is full).
varlist_entry *findlistvar(varlist_entry *list, const char *name);
// Items "name[=value]" separated by commas, added or changed.
void doaddvlist(varlist_entry *list, const char *vars);
void dormvlist(varlist_entry *list, const char *vars);
void doclearvlist(varlist_entry *list);
void doprintvlist(const varlist_entry *list, FILE *fp);
// The entries as "name[=value]" joined by commas, as many whole entries as
// fit in *datalen octets; *datalen becomes the length written.
void makequerydata(const varlist_entry *list, size_t *datalen, char *data);
// One query with the list as its data (at most one request's worth).
int doquerylist(const varlist_entry *list, int op, associd_t associd, int auth,
                u_short *rstatus, size_t *dsize, const char **datap);

// The association ID, or 0 after the message when it is 0 or above 65535.
associd_t checkassocid(unsigned long long value);
// One read and its printout: 1 when the query succeeded.
int dolist(const varlist_entry *list, associd_t associd, int op, int type, FILE *fp);
// Two association IDs as positions of the cache (reading it when empty),
// the lower first: 1, or 0 after a message.
int findassidrange(unsigned long long assid1, unsigned long long assid2, int *from, int *to,
                   FILE *fp);

// Tests: the user's list emptied.
void reset_varlist(void);
