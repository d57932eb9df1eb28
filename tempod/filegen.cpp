// Statistics file generations.
#include "filegen.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "alloc.h"
#include "calendar.h"
#include "clock_seam.h"
#include "logging.h"
#include "stats.h"
#include "systime.h"
#include "timer.h"
#include "timevals.h"

namespace {

// Keeps sets of append-mode files and moves each set to a new file when its period ends. Sets
// enter a registry through filegen_register, start out disabled, and get their place, type and
// flags from filegen_config. filegen_setup, called before a record is written, compares the time
// with the period in id_lo and id_hi and calls filegen_open when the open file no longer fits.
// Those two fields describe the open stream, so they change together with fp. The registry holds
// pointers to the callers' sets, while the dir and fname strings are heap copies belonging to the
// set.
constexpr u_int32 SECSPERDAY = 86400;
constexpr int32 DAY_NTP_STARTS = 693596;  // rata die of 1900-01-01
constexpr char SUFFIX_SEP = '.';

// The name is a copy, but the set is only pointed to: erasing an entry does not free it, and it
// must stay alive for as long as it is registered.
struct filegen_entry {
    std::string name;
    FILEGEN *filegen;
};
std::vector<filegen_entry> filegen_registry;

u_long conflicts = 0;  // plain base files saved in this process

// The result serves as the pivot that tells which NTP era a 32-bit stamp belongs to.
time_t seam_now() {
    struct timespec ts {};
    seam_clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

// The 64-bit NTP time of 00:00:00 of a date.
u_int64 start_of(int year, int month, int monthday) {
    // Lets callers pass month + 1 without a check: month 13 of 2024 becomes January 2025.
    while (month > 12) {
        month -= 12;
        ++year;
    }
    struct calendar cal;
    std::memset(&cal, 0, sizeof(cal));
    cal.year = static_cast<u_short>(year);
    cal.month = static_cast<u_char>(month);
    cal.monthday = static_cast<u_char>(monthday);
    // Days since 1900-01-01 times 86400, in 64 bits so that dates after the 32-bit wrap in 2036
    // still order correctly. For 1900-01-02 the day number 693597 gives 1, hence 86400.
    int64 days = static_cast<int64>(ntpcal_date_to_rd(&cal)) - DAY_NTP_STARTS;
    return static_cast<u_int64>(days * SECSPERDAY);
}

// Is the open file the one for this moment?
bool is_current(const FILEGEN *gen, u_int64 now64) {
    switch (gen->type) {
    case FILEGEN_PID:
        return gen->id_lo == static_cast<u_long>(getpid());
    case FILEGEN_DAY:
    case FILEGEN_WEEK:
    case FILEGEN_MONTH:
    case FILEGEN_YEAR:
        // The end is exclusive, so a record at exactly midnight already belongs to the next file.
        return gen->id_lo <= now64 && now64 < gen->id_hi;
    case FILEGEN_AGE:
        return gen->id_lo <= current_time && current_time < gen->id_hi;
    default:
        return true;
    }
}

// Point the base name at the new file. The link is made under a temporary
// name and renamed over the base name, so a reader always finds one.
void link_basename(const std::string &filename, const std::string &basename) {
    std::string tmp = basename + ".TEMP";
    // link() refuses an existing target, so a leftover temporary name has to go first. ENOENT is
    // the normal case.
    if (unlink(tmp.c_str()) == -1 && errno != ENOENT) {
        msyslog(LOG_ERR, "can't link(%s, %s): %m", filename.c_str(), basename.c_str());
        return;
    }
    if (link(filename.c_str(), tmp.c_str()) == -1) {
        if (errno != EEXIST)
            msyslog(LOG_ERR, "can't link(%s, %s): %m", filename.c_str(), basename.c_str());
        return;
    }
    if (rename(tmp.c_str(), basename.c_str()) == -1) {
        msyslog(LOG_ERR, "can't link(%s, %s): %m", filename.c_str(), basename.c_str());
    }
    // A rename between two links of one file leaves both in place.
    unlink(tmp.c_str());
}

// Works out name and period, clears the way at the base name, then opens the file. The new period
// is held in locals until the open succeeds; on failure the set keeps its old stream and bounds,
// so the next filegen_setup tries again.
void filegen_open(FILEGEN *gen, u_int32 stamp, const time_t *pivot) {
    std::string basename = std::string(gen->dir) + gen->fname;
    size_t size = std::strlen(gen->dir) + std::strlen(gen->fname) + 65;
    std::vector<char> suffix(size, '\0');
    u_int64 now64 = static_cast<u_int64>(ntpcal_ntp_to_ntp(stamp, pivot));
    // Rounds down to 00:00 UTC: 172900 becomes 172800, the start of the third day.
    u_int64 daystart = now64 - now64 % SECSPERDAY;
    u_long id_lo = gen->id_lo;
    u_long id_hi = gen->id_hi;
    struct calendar cal;
    struct isodate iso;

    if (gen->type != FILEGEN_NONE && gen->type != FILEGEN_PID && gen->type != FILEGEN_DAY &&
        gen->type != FILEGEN_WEEK && gen->type != FILEGEN_MONTH && gen->type != FILEGEN_YEAR &&
        gen->type != FILEGEN_AGE) {
        msyslog(LOG_ERR,
                "unsupported file generations type %d for \"%s\" - reverting to FILEGEN_NONE",
                gen->type, basename.c_str());
        // The fallback is stored in the set, so the message is not repeated at each later open.
        gen->type = FILEGEN_NONE;
    }

    switch (gen->type) {
    case FILEGEN_PID:
        id_lo = static_cast<u_long>(getpid());
        // Unused for this type, since is_current compares only id_lo.
        id_hi = 0;
        snprintf(suffix.data(), size, "%c#%ld", SUFFIX_SEP, static_cast<long>(getpid()));
        break;
    case FILEGEN_DAY:
        ntpcal_ntp_to_date(&cal, stamp, pivot);
        snprintf(suffix.data(), size, "%c%04d%02d%02d", SUFFIX_SEP, cal.year, cal.month,
                 cal.monthday);
        id_lo = daystart;
        id_hi = daystart + SECSPERDAY;
        break;
    case FILEGEN_WEEK:
        isocal_ntp_to_date(&iso, stamp, pivot);
        snprintf(suffix.data(), size, "%c%04dw%02d", SUFFIX_SEP, iso.year, iso.week);
        // ISO weekdays run from Monday as 1, so on a Wednesday (3) two days are taken off. The ISO
        // year can differ from the calendar year: 2024-12-30 falls in .2025w01.
        id_lo = daystart - static_cast<u_int64>(iso.weekday - 1) * SECSPERDAY;
        id_hi = id_lo + 7 * SECSPERDAY;
        break;
    case FILEGEN_MONTH:
        ntpcal_ntp_to_date(&cal, stamp, pivot);
        snprintf(suffix.data(), size, "%c%04d%02d", SUFFIX_SEP, cal.year, cal.month);
        id_lo = start_of(cal.year, cal.month, 1);
        id_hi = start_of(cal.year, cal.month + 1, 1);
        break;
    case FILEGEN_YEAR:
        ntpcal_ntp_to_date(&cal, stamp, pivot);
        snprintf(suffix.data(), size, "%c%04d", SUFFIX_SEP, cal.year);
        id_lo = start_of(cal.year, 1, 1);
        id_hi = start_of(cal.year + 1, 1, 1);
        break;
    case FILEGEN_AGE:
        // Counted in run time, not calendar days: at 90000 seconds the period is 86400 to 172800
        // and the suffix .a00086400.
        id_lo = current_time - current_time % SECSPERDAY;
        id_hi = id_lo + SECSPERDAY;
        snprintf(suffix.data(), size, "%ca%08ld", SUFFIX_SEP, static_cast<long>(id_lo));
        break;
    default:  // FILEGEN_NONE: the base name itself
        break;
    }
    std::string filename = basename + suffix.data();

    bool may_link = gen->type != FILEGEN_NONE;
    // With FILEGEN_NONE the base name is the data file itself, so it must be neither moved,
    // unlinked nor linked.
    if (gen->type != FILEGEN_NONE) {
        struct stat st;
        if (stat(basename.c_str(), &st) == 0) {
            if (!S_ISREG(st.st_mode)) {
                msyslog(LOG_ERR, "expected regular file for %s (found mode 0%lo)",
                        basename.c_str(), static_cast<unsigned long>(st.st_mode));
                may_link = false;  // leave it alone
            } else if (st.st_nlink == 1) {
                // A real file, not a link to an earlier generation: save it.
                std::vector<char> save(basename.size() + 65, '\0');
                // The process id and counter keep saved names apart: process 1234 saves first to
                // .1234C0, then to .1234C1.
                snprintf(save.data(), save.size(), "%s%c%dC%lu", basename.c_str(), SUFFIX_SEP,
                         static_cast<int>(getpid()), conflicts++);
                if (rename(basename.c_str(), save.data()) == -1)
                    msyslog(LOG_ERR, "couldn't save %s: %m", basename.c_str());
            } else if (!(gen->flag & FGEN_FLAG_LINK)) {
                // The link to the previous generation; no new link replaces it.
                if (unlink(basename.c_str()) == -1)
                    msyslog(LOG_ERR, "couldn't unlink %s: %m", basename.c_str());
            }
        } else if (errno != ENOENT) {
            msyslog(LOG_ERR, "stat(%s) failed: %m", basename.c_str());
        }
    }

    if (debug > 3)
        mprintf("opening filegen (type=%d/stamp=%u) \"%s\"\n", gen->type, stamp,
                filename.c_str());

    // Append mode lets a restart within the same period continue the existing file.
    FILE *fp = fopen(filename.c_str(), "a");
    if (fp == nullptr) {
        // A missing directory is silent; the next record tries again.
        if (errno != ENOENT) msyslog(LOG_ERR, "can't open %s: %m", filename.c_str());
        return;
    }
    // The old stream is closed only now that its successor is open.
    if (gen->fp) fclose(gen->fp);
    gen->fp = fp;
    gen->id_lo = id_lo;
    gen->id_hi = id_hi;

    // This comes after fopen because a hard link needs an existing file.
    if ((gen->flag & FGEN_FLAG_LINK) && may_link) link_basename(filename, basename);
}

// A base name is valid unless one of its path components is "..".
bool valid_fileref(const char *dir, const char *fname) {
    if (dir == nullptr || *dir == '\0' || fname == nullptr) return false;
    const char *p = fname;
    for (;;) {
        const char *end = std::strchr(p, '/');
        size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
        // Only a whole component counts: "a/../b" is refused, while "..a" and "a..b" pass.
        if (len == 2 && p[0] == '.' && p[1] == '.') return false;
        if (!end) return true;
        p = end + 1;
    }
}

// Two nulls are equal and a null differs from any text; strcmp must not be given a null.
bool same_text(const char *a, const char *b) {
    if (!a || !b) return a == b;
    return std::strcmp(a, b) == 0;
}

}  // namespace

void filegen_register(const char *dir, const char *name, FILEGEN *gen) {
    if (debug > 3) mprintf("filegen_register(%s, %p)\n", name, static_cast<void *>(gen));

    // The old strings are freed only if this set is already registered. Otherwise its pointers may
    // never have been initialised, and freeing them would be undefined.
    for (auto &e : filegen_registry) {
        if (e.filegen == gen) {  // our own earlier copies
            free(gen->dir);
            free(gen->fname);
            break;
        }
    }
    gen->fp = nullptr;
    gen->dir = estrdup(dir);
    gen->fname = estrdup(name);
    gen->id_lo = 0;
    gen->id_hi = 0;
    gen->type = FILEGEN_DAY;
    gen->flag = FGEN_FLAG_LINK;

    for (auto &e : filegen_registry) {
        if (e.name == name) {
            if (debug > 4) mprintf("replacing filegen %p\n", static_cast<void *>(e.filegen));
            // Each name has one entry, so filegen_get returns the latest set registered under it.
            e.filegen = gen;
            return;
        }
    }
    if (debug > 5) mprintf("adding new filegen\n");
    filegen_registry.push_back({name, gen});
}

FILEGEN *filegen_get(const char *name) {
    for (auto &e : filegen_registry) {
        if (e.name == name) {
            if (debug > 3) mprintf("filegen_get(%s) = %p\n", name, static_cast<void *>(e.filegen));
            return e.filegen;
        }
    }
    if (debug > 3) mprintf("filegen_get(%s) = NULL\n", name);
    return nullptr;
}

void filegen_unregister(const char *name) {
    if (debug > 3) mprintf("filegen_unregister(%s)\n", name);
    for (auto it = filegen_registry.begin(); it != filegen_registry.end(); ++it) {
        if (it->name == name) {
            // Taken out before the erase, which invalidates the iterator.
            FILEGEN *gen = it->filegen;
            filegen_registry.erase(it);
            free(gen->dir);
            free(gen->fname);
            // Cleared so that the freed strings cannot be used or freed again through the set.
            gen->dir = nullptr;
            gen->fname = nullptr;
            return;
        }
    }
}

void filegen_setup(FILEGEN *gen, u_int32 now) {
    if (!(gen->flag & FGEN_FLAG_ENABLED)) {
        if (gen->fp) fclose(gen->fp);
        gen->fp = nullptr;
        return;
    }
    // One clock reading serves both the check here and filegen_open, so the two place the stamp in
    // the same era.
    time_t pivot = seam_now();
    u_int64 now64 = static_cast<u_int64>(ntpcal_ntp_to_ntp(now, &pivot));
    // A set without a stream goes on to open one, which is also how a failed open gets retried.
    if (gen->fp && is_current(gen, now64)) return;

    if (debug > 0) mprintf("filegen  %0x %u\n", gen->type, now);
    filegen_open(gen, now, &pivot);
}

void filegen_config(FILEGEN *gen, const char *dir, const char *fname, u_int type, u_int flag) {
    // An unchanged configuration leaves the open file alone.
    if (same_text(gen->dir, dir) && same_text(gen->fname, fname) && gen->type == type &&
        gen->flag == flag)
        return;
    // Checked before anything is closed, so a refused call leaves the set running as it was.
    if (!valid_fileref(dir, fname)) return;

    bool file_existed = false;
    if (gen->fp) {
        fclose(gen->fp);
        gen->fp = nullptr;
        file_existed = true;
    }

    if (debug > 2)
        mprintf("configuring filegen:\n\tdir:\t%s -> %s\n\tfname:\t%s -> %s\n\ttype:\t%d -> "
                "%d\n\tflag: %x -> %x\n",
                gen->dir, dir, gen->fname, fname, gen->type, type, gen->flag, flag);

    // The copy is made before the free, so dir may point into the string being replaced. Equal
    // text is kept as it is, which lets filegen_statsdir pass gen->fname back in.
    if (!same_text(gen->dir, dir)) {
        char *copy = estrdup(dir);
        free(gen->dir);
        gen->dir = copy;
    }
    if (!same_text(gen->fname, fname)) {
        char *copy = estrdup(fname);
        free(gen->fname);
        gen->fname = copy;
    }
    gen->type = static_cast<u_char>(type);
    gen->flag = static_cast<u_char>(flag);

    // A set that had no open file waits for its next filegen_setup. If the new flags disable the
    // set, the call here opens nothing.
    if (file_existed) {
        l_fp now;
        get_systime(&now);
        filegen_setup(gen, now.l_ui);
    }
}

void filegen_statsdir(void) {
    for (auto &e : filegen_registry) {
        FILEGEN *gen = e.filegen;
        // Only the directory can differ here, so a set already in statsdir returns at once with
        // its file still open.
        filegen_config(gen, statsdir, gen->fname, gen->type, gen->flag);
    }
}

void filegen_reset(void) {
    while (!filegen_registry.empty()) {
        FILEGEN *gen = filegen_registry.front().filegen;
        // Closed here because filegen_unregister leaves streams open.
        if (gen->fp) fclose(gen->fp);
        gen->fp = nullptr;
        // A copy, since the entry holding the original string is destroyed during the call.
        std::string name = filegen_registry.front().name;
        filegen_unregister(name.c_str());
    }
    conflicts = 0;
}
