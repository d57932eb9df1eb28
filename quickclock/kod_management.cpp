// The Kiss-o'-Death table and its file (see kod_management.h).
//
// Loading: a missing file is an empty table, written at once; a line
// without exactly two blanks loads nothing (and the file is then left as it
// is for this run); a line that does not scan stops the load with the
// entries before it (the file is not rewritten either). Writing goes
// through a temporary name in the file's directory and a rename, so a run
// that dies never leaves half a file; a name that is not a regular file
// (such as /dev/null) is written in place.
#include "kod_management.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "alloc.h"
#include "clock_seam.h"
#include "logging.h"
#include "worker.h"

kod_entry **kod_db = nullptr;
int kod_db_cnt = 0;
char *kod_db_file = nullptr;

namespace {

bool exit_handler_registered = false;
bool write_at_exit = false;   // armed by a good load

time_t current_seconds(void) {
    struct timespec ts {};
    seam_clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

void free_table(void) {
    for (int i = 0; i < kod_db_cnt; i++)
        free(kod_db[i]);
    free(kod_db);
    kod_db = nullptr;
    kod_db_cnt = 0;
}

void arm_exit_handler(void) {
    write_at_exit = true;
    if (!exit_handler_registered) {
        exit_handler_registered = true;
        atexit(atexit_write_kod_db);
    }
}

void append_entry(kod_entry *e) {
    kod_db = static_cast<kod_entry **>(
        ereallocz(kod_db, sizeof(*kod_db) * static_cast<size_t>(kod_db_cnt + 1),
                  sizeof(*kod_db) * static_cast<size_t>(kod_db_cnt), FALSE));
    kod_db[kod_db_cnt++] = e;
}

// Creates every directory of the path's prefixes (mode 0755); FALSE, with
// the message, when one cannot be made.
bool make_directories(const char *path) {
    std::string p(path);
    for (size_t i = 1; i < p.size(); i++) {
        if (p[i] != '/')
            continue;
        std::string prefix = p.substr(0, i);
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
            msyslog(LOG_ERR, "mkdir(%s) failed: %m", prefix.c_str());
            return false;
        }
    }
    return true;
}

// The file to write to: the name itself when it exists and is not a
// regular file, else a new temporary file beside it (*tmp gets its name).
FILE *open_for_writing(std::string *tmp) {
    struct stat st;
    tmp->clear();
    if (stat(kod_db_file, &st) == 0 && !S_ISREG(st.st_mode))
        return fopen(kod_db_file, "w");
    std::string t = std::string(kod_db_file) + ".XXXXXX";
    int fd = mkstemp(t.data());
    if (fd < 0)
        return nullptr;
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    FILE *f = fdopen(fd, "w");
    if (f == nullptr) {
        int saved = errno;
        close(fd);
        unlink(t.c_str());
        errno = saved;
        return nullptr;
    }
    *tmp = t;
    return f;
}

// Counts the lines of the file, each of which must hold exactly two
// blanks; -1 (table left empty) on the first that does not.
int count_entries(FILE *f, const char *db_file) {
    int counted = 0;
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, f)) > 0) {
        if (line[n - 1] != '\n')
            break;               // an unfinished last line is not a line
        if (n == 1)
            continue;            // empty line
        int blanks = 0;
        for (ssize_t i = 0; i < n; i++)
            blanks += line[i] == ' ';
        if (blanks != 2) {
            if (strcmp(db_file, "/dev/null") != 0)
                msyslog(LOG_DEBUG, "Syntax error in KoD db file %s in line %i (missing space)",
                        db_file, counted + 1);
            free(line);
            return -1;
        }
        counted++;
    }
    free(line);
    return counted;
}

} // namespace

void kod_init_kod_db(const char *db_file, int readonly) {
    if (debug >= 2)
        printf("Initializing KOD DB...\n");
    free(kod_db_file);
    kod_db_file = estrdup(db_file);
    free_table();
    write_at_exit = false;

    FILE *db_s = fopen(db_file, "r");
    if (db_s == nullptr) {
        int missing = errno == ENOENT;
        msyslog(LOG_WARNING, "kod_init_kod_db(): Cannot open KoD db file %s: %m", db_file);
        // No file yet: an empty table, made into a file at once.
        if (missing && !readonly && write_kod_db())
            arm_exit_handler();
        return;
    }
    if (debug >= 1)
        printf("Starting to read KoD file %s...\n", db_file);

    int counted = count_entries(db_s, db_file);
    if (counted < 0) {
        fclose(db_s);
        return;
    }
    if (counted == 0) {
        if (debug >= 2)
            printf("KoD DB %s empty.\n", db_file);
    } else {
        if (debug >= 2)
            printf("KoD DB %s contains %d entries, reading...\n", db_file, counted);
        rewind(db_s);
        char *line = nullptr;
        size_t cap = 0;
        bool error = false;
        for (int got = 0; got < counted;) {
            ssize_t n = getline(&line, &cap, db_s);
            if (n <= 0) {
                error = true;
                break;
            }
            if (line[0] == '\n')
                continue;
            unsigned long long ts = 0;
            kod_entry *e = static_cast<kod_entry *>(emalloc_zero(sizeof(*e)));
            if (sscanf(line, "%llx %4s %254s", &ts, e->type, e->hostname) != 3) {
                free(e);
                error = true;
                break;
            }
            e->timestamp = static_cast<time_t>(ts);
            append_entry(e);
            got++;
        }
        free(line);
        if (error) {
            msyslog(LOG_WARNING, "An error occured while parsing the KoD db file %s", db_file);
            fclose(db_s);
            return;
        }
    }
    fclose(db_s);
    if (debug >= 2)
        for (int i = 0; i < kod_db_cnt; i++)
            printf("KoD entry %d: %s at %llx type %s\n", i, kod_db[i]->hostname,
                   static_cast<unsigned long long>(kod_db[i]->timestamp), kod_db[i]->type);
    if (!readonly && write_kod_db())
        arm_exit_handler();
}

int write_kod_db(void) {
    if (kod_db_file == nullptr)
        return FALSE;
    std::string tmp;
    FILE *db_s = open_for_writing(&tmp);
    if (db_s == nullptr && errno == ENOENT && kod_db_file[0] != '\0') {
        if (!make_directories(kod_db_file))
            return FALSE;
        db_s = open_for_writing(&tmp);
    }
    if (db_s == nullptr) {
        msyslog(LOG_WARNING, "Can't open KOD db file %s for writing: %m", kod_db_file);
        return FALSE;
    }
    bool ok = true;
    for (int i = 0; i < kod_db_cnt; i++)
        ok = fprintf(db_s, "%16.16llx %s %s\n",
                     static_cast<unsigned long long>(kod_db[i]->timestamp), kod_db[i]->type,
                     kod_db[i]->hostname) > 0 && ok;
    ok = fflush(db_s) == 0 && ok;
    if (!tmp.empty())
        ok = fsync(fileno(db_s)) == 0 && ok;
    ok = fclose(db_s) == 0 && ok;
    if (!tmp.empty()) {
        if (ok && rename(tmp.c_str(), kod_db_file) != 0)
            ok = false;
        if (!ok) {
            msyslog(LOG_WARNING, "Can't write KOD db file %s: %m", kod_db_file);
            unlink(tmp.c_str());
        }
    }
    return ok ? TRUE : FALSE;
}

void atexit_write_kod_db(void) {
    if (worker_process || !write_at_exit)
        return;
    write_kod_db();
}

void add_entry(const char *hostname, const char *type) {
    kod_entry *pke = static_cast<kod_entry *>(emalloc_zero(sizeof(*pke)));
    pke->timestamp = current_seconds();
    memcpy(pke->type, type, 4);
    pke->type[4] = '\0';
    snprintf(pke->hostname, sizeof(pke->hostname), "%s", hostname);

    int n = 0;
    while (n < kod_db_cnt && strcmp(kod_db[n]->hostname, pke->hostname) < 0)
        n++;
    if (n < kod_db_cnt && strcmp(kod_db[n]->hostname, pke->hostname) == 0) {
        kod_db[n]->timestamp = pke->timestamp;
        free(pke);
        return;
    }
    append_entry(pke);  // grows the array by one
    memmove(&kod_db[n + 1], &kod_db[n], sizeof(*kod_db) * static_cast<size_t>(kod_db_cnt - 1 - n));
    kod_db[n] = pke;
}

int search_entry(const char *hostname, kod_entry **dst) {
    int resc = 0;
    for (int a = 0; a < kod_db_cnt; a++)
        resc += strcmp(kod_db[a]->hostname, hostname) == 0;
    if (resc == 0) {
        *dst = nullptr;
        return 0;
    }
    *dst = static_cast<kod_entry *>(emalloc(sizeof(**dst) * static_cast<size_t>(resc)));
    int b = 0;
    for (int a = 0; a < kod_db_cnt; a++)
        if (strcmp(kod_db[a]->hostname, hostname) == 0)
            (*dst)[b++] = *kod_db[a];
    return resc;
}

void delete_entry(const char *hostname, const char *type) {
    for (int a = 0; a < kod_db_cnt; a++) {
        if (strcmp(kod_db[a]->hostname, hostname) == 0 && strcmp(kod_db[a]->type, type) == 0) {
            free(kod_db[a]);
            memmove(&kod_db[a], &kod_db[a + 1],
                    sizeof(*kod_db) * static_cast<size_t>(kod_db_cnt - a - 1));
            kod_db_cnt--;
            return;
        }
    }
}

void kod_reset(void) {
    free_table();
    free(kod_db_file);
    kod_db_file = nullptr;
    write_at_exit = false;
}
