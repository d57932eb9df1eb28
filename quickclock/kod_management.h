// The Kiss-o'-Death table: servers that told us to go away, by host
// (address text), with the time of their last kiss and its code; and the
// file that keeps it between runs, one line per entry:
//   "%16.16llx %s %s\n" (Unix seconds in hexadecimal, code, host)
// Entries never expire.
#pragma once

#include <ctime>

#define KOD_HOST_MAX 254     // characters of a host kept

struct kod_entry {
    char hostname[KOD_HOST_MAX + 1];
    time_t timestamp;        // Unix seconds of the kiss
    char type[5];            // four characters and a NUL
};

extern kod_entry **kod_db;   // the entries; sorted by host as add_entry keeps them
extern int kod_db_cnt;
extern char *kod_db_file;    // copy of the file name

// Loads the file (see kod_management.cpp for what each failure leaves);
// unless readonly, writes it back at once and arranges for it to be
// written at exit.
void kod_init_kod_db(const char *db_file, int readonly);
// Writes the table to kod_db_file (through a temporary name in its
// directory unless the name is not a regular file); FALSE on failure.
int write_kod_db(void);
// Exit handler: write_kod_db(), except in a worker child.
void atexit_write_kod_db(void);
// Adds (or renews the time stamp of) the host's entry.
void add_entry(const char *hostname, const char *type);
// The entries of the host, copied into one allocated array (*dst, freed
// by the caller); their number (0 and no array when none).
int search_entry(const char *hostname, kod_entry **dst);
// Removes the first entry of the host with that code.
void delete_entry(const char *hostname, const char *type);

// Tests: an empty table, no file name; the exit handler stays registered
// but writes nothing until a load arms it again.
void kod_reset(void);
