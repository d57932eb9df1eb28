// Statistics records, the drift file, the pid file and the leap file.
#include "stats.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "alloc.h"
#include "calendar.h"
#include "clock_seam.h"
#include "events.h"
#include "keys.h"
#include "leapsec.h"
#include "logging.h"
#include "loopfilter.h"
#include "monitor.h"
#include "numtoa.h"
#include "proto.h"
#include "socktoa.h"
#include "stringbuf.h"
#include "stubs.h"
#include "systime.h"
#include "timer.h"

// Writes the daemon's statistics lines and looks after its small state files: drift, pid, leap
// seconds and the key file name. Each record function calls begin_record, which checks
// stats_control, prepares the output file and makes the time stamp, and then write_line, which
// prints and flushes. stats_config takes the file settings and acts on them at once, while
// write_stats and check_leap_file do the repeated work later. init_util must register the file
// sets before records are written, and uninit_util undoes this at exit.
char statsdir[256] = "/var/tempod/";
char *stats_drift_file = nullptr;
char *stats_temp_file = nullptr;
double prev_drift_comp = 0.0;
double wander_resid = 0.0;
double wander_threshold = 1e-7;
char *leapseconds_file = nullptr;
struct stat leapseconds_file_sb1;
char *key_file_name = nullptr;

FILEGEN peerstats, loopstats, clockstats, rawstats, sysstats, protostats, cryptostats,
    timingstats;

namespace {

constexpr u_int32 SECSPERDAY = 86400;
constexpr u_long MJD_1900 = 15020;  // Modified Julian Day of 1900-01-01
constexpr size_t STATSDIR_MAX = sizeof(statsdir) - 2;  // room for "/" and the end

// Registration, removal and reset all loop over this table, so a new statistics set must be listed
// here as well as declared.
const struct {
    const char *name;
    FILEGEN *gen;
} filegens[] = {
    {"peerstats", &peerstats},   {"loopstats", &loopstats},     {"clockstats", &clockstats},
    {"rawstats", &rawstats},     {"sysstats", &sysstats},       {"protostats", &protostats},
    {"cryptostats", &cryptostats}, {"timingstats", &timingstats},
};

// Used as the pivot that tells which 136-year era a 32-bit NTP time stamp belongs to.
time_t seam_now() {
    struct timespec ts {};
    seam_clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

// Setting the pointer to null makes a second call harmless, which matters because uninit_util can
// run from stats_reset and again at exit.
void free_name(char *&name) {
    free(name);
    name = nullptr;
}

// The first two fields of a record line: the Modified Julian Day of the
// unfolded clock reading and the seconds of that day.
struct record_stamp {
    u_long day;
    const char *secs;
};

// Read the clock, make sure the set's file is open and stamp the record.
// FALSE when statistics are off.
bool begin_record(FILEGEN *gen, record_stamp *rs) {
    if (!stats_control) return false;
    l_fp now;
    get_systime(&now);
    filegen_setup(gen, now.l_ui);
    time_t pivot = seam_now();
    // NTP seconds count from 1900. For 1970-01-01 that is 2208988800 / 86400 = 25567 days, and
    // adding 15020 gives day 40587.
    u_int64 t = static_cast<u_int64>(ntpcal_ntp_to_ntp(now.l_ui, &pivot));
    rs->day = static_cast<u_long>(t / SECSPERDAY) + MJD_1900;
    rs->secs = dolfptoa(static_cast<u_int32>(t % SECSPERDAY), now.l_uf, 0, 3, 0);
    return true;
}

// One formatted write and a flush, so lines never interleave or stop
// half-written in the buffer.
bool write_line(FILEGEN *gen, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
bool write_line(FILEGEN *gen, const char *fmt, ...) {
    // False means that no file is open. True does not prove that the text reached the disk,
    // because the results of vfprintf and fflush are not checked.
    if (gen->fp == nullptr) return false;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(gen->fp, fmt, ap);
    va_end(ap);
    fflush(gen->fp);
    return true;
}

// Write the frequency to the temporary file and rename it over the drift
// file; any failure before the rename keeps the old drift file.
void write_drift_file(void) {
    FILE *fp = fopen(stats_temp_file, "w");
    if (fp == nullptr) {
        msyslog(LOG_ERR, "frequency file %s: %m", stats_temp_file);
        return;
    }
    // The write, the flush, the sync and the close must all succeed before
    // the rename; errno of the first failure goes into the message.
    int err = 0;
    // drift_comp is a plain ratio and the file holds parts per million: 1.2345e-5 is written as
    // 12.345.
    if (fprintf(fp, "%.3f\n", drift_comp * 1e6) < 0 && !err) err = errno ? errno : EIO;
    if (fflush(fp) != 0 && !err) err = errno;
    // The stream's error flag carries no errno of its own, so EIO stands in.
    if (ferror(fp) && !err) err = EIO;
    if (fsync(fileno(fp)) != 0 && !err) err = errno;
    // Runs even after an earlier failure, so the stream is not leaked.
    if (fclose(fp) != 0 && !err) err = errno;
    if (err) {
        errno = err;
        msyslog(LOG_ERR, "frequency file %s: %m", stats_temp_file);
        return;
    }
    if (rename(stats_temp_file, stats_drift_file) == -1)
        msyslog(LOG_WARNING, "Unable to rename temp drift file %s to %s, %m", stats_temp_file,
                stats_drift_file);
}

void read_drift_file(void) {
    FILE *fp = fopen(stats_drift_file, "r");
    if (fp == nullptr) return;  // the discipline starts without a frequency
    double old_drift;
    // A value that is not finite would slip past the discipline's clamp.
    if (fscanf(fp, "%lf", &old_drift) != 1 || !std::isfinite(old_drift)) {
        msyslog(LOG_ERR, "format error frequency file %s", stats_drift_file);
        fclose(fp);
        return;
    }
    fclose(fp);
    // The file's value goes to the discipline as read. prev_drift_comp is then copied from
    // drift_comp, so that write_stats measures change from what the discipline now holds.
    loop_config(LOOP_FREQ, old_drift);
    prev_drift_comp = drift_comp;
}

void write_pid_file(const char *name) {
    FILE *fp = fopen(name, "w");
    if (fp == nullptr) {
        msyslog(LOG_ERR, "pid file %s: %m", name);
        return;
    }
    // As with the drift file, the first error is kept and put back into errno for %m, because
    // later calls could overwrite it.
    int err = 0;
    if (fprintf(fp, "%d", static_cast<int>(getpid())) < 0) err = errno ? errno : EIO;
    if (fflush(fp) != 0 && !err) err = errno;
    if (fclose(fp) != 0 && !err) err = errno;
    if (err) {
        errno = err;
        msyslog(LOG_ERR, "pid file %s: %m", name);
    }
}

void read_leap_file(const char *name) {
    free(leapseconds_file);
    // The name is kept even if the open below fails, so check_leap_file can try the same path
    // again later. The argument must not be leapseconds_file itself, which has just been freed.
    leapseconds_file = estrdup(name);
    FILE *fp = fopen(leapseconds_file, "r");
    if (fp == nullptr) {
        msyslog(LOG_ERR, "leapseconds file %s: %m", leapseconds_file);
        return;
    }
    // The saved stat data is the baseline that check_leap_file compares to decide whether the file
    // has changed.
    if (fstat(fileno(fp), &leapseconds_file_sb1) != 0) {
        msyslog(LOG_ERR, "leapseconds: stat(%s) failed: %m", leapseconds_file);
    } else if (!leapsec_load_file(fp, TRUE)) {
        msyslog(LOG_ERR, "format error leapseconds file %s", leapseconds_file);
    } else {
        leap_signature_t lsig;
        l_fp now;
        get_systime(&now);
        leapsec_getsig(&lsig);
        time_t pivot = seam_now();
        mprintf_event(EVNT_TAI, nullptr, "%d leap %s %s %s", lsig.taiof, fstostr(lsig.ttime),
                      leapsec_expired(now.l_ui, &pivot) ? "expired" : "expires",
                      fstostr(lsig.etime));
    }
    fclose(fp);
}

}  // namespace

void record_peer_stats(sockaddr_u *addr, int status, double offset, double delay,
                       double dispersion, double jitter) {
    record_stamp rs;
    if (!begin_record(&peerstats, &rs)) return;
    write_line(&peerstats, "%lu %s %s %x %.9f %.9f %.9f %.9f\n", rs.day, rs.secs, socktoa(addr),
               static_cast<unsigned>(status), offset, delay, dispersion, jitter);
}

void record_loop_stats(double offset, double freq, double jitter, double wander, int spoll) {
    record_stamp rs;
    if (!begin_record(&loopstats, &rs)) return;
    // Frequency and wander are scaled to parts per million; offset and jitter are written
    // unscaled.
    write_line(&loopstats, "%lu %s %.9f %.3f %.9f %.6f %d\n", rs.day, rs.secs, offset,
               freq * 1e6, jitter, wander * 1e6, spoll);
}

void record_clock_stats(sockaddr_u *addr, const char *text) {
    record_stamp rs;
    if (!begin_record(&clockstats, &rs)) return;
    write_line(&clockstats, "%lu %s %s %s\n", rs.day, rs.secs, socktoa(addr), text);
}

// The text is formatted even when statistics are off, so the return value does not depend on
// stats_control. Messages longer than 511 characters are cut in the record.
int mprintf_clock_stats(sockaddr_u *addr, const char *fmt, ...) {
    char msg[512];
    va_list ap;
    va_start(ap, fmt);
    int rc = mvsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    if (stats_control) record_clock_stats(addr, msg);
    return rc;
}

void record_raw_stats(sockaddr_u *srcadr, sockaddr_u *dstadr, l_fp *t1, l_fp *t2, l_fp *t3,
                      l_fp *t4, int leap, int version, int mode, int stratum, int ppoll,
                      int precision, double root_delay, double root_dispersion, u_int32 refid) {
    record_stamp rs;
    if (!begin_record(&rawstats, &rs)) return;
    // Several helper strings are in use at once in this one call, so the helpers must return
    // separate buffers. A missing destination address prints as "-", which keeps the number of
    // columns fixed.
    write_line(&rawstats, "%lu %s %s %s %s %s %s %s %d %d %d %d %d %d %.6f %.6f %s\n", rs.day,
               rs.secs, socktoa(srcadr), dstadr ? socktoa(dstadr) : "-",
               dolfptoa(t1->l_ui, t1->l_uf, 0, 9, 0), dolfptoa(t2->l_ui, t2->l_uf, 0, 9, 0),
               dolfptoa(t3->l_ui, t3->l_uf, 0, 9, 0), dolfptoa(t4->l_ui, t4->l_uf, 0, 9, 0),
               leap, version, mode, stratum, ppoll, precision, root_delay, root_dispersion,
               refid_str(refid, stratum));
}

void record_sys_stats(void) {
    record_stamp rs;
    if (!begin_record(&sysstats, &rs)) return;
    // The counters restart only if there was a file to write to; otherwise they go on adding up
    // for the next record.
    if (write_line(&sysstats, "%lu %s %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu\n", rs.day,
                   rs.secs, current_time - sys_stattime, sys_received, sys_processed,
                   sys_newversion, sys_oldversion, sys_restricted, sys_badlength, sys_badauth,
                   sys_declined, sys_limitrejected, sys_kodsent))
        proto_clr_stats();
}

void record_proto_stats(const char *str) {
    record_stamp rs;
    if (!begin_record(&protostats, &rs)) return;
    write_line(&protostats, "%lu %s %s\n", rs.day, rs.secs, str);
}

void record_crypto_stats(sockaddr_u *addr, const char *text) {
    record_stamp rs;
    if (!begin_record(&cryptostats, &rs)) return;
    if (addr == nullptr)
        write_line(&cryptostats, "%lu %s 0.0.0.0 %s\n", rs.day, rs.secs, text);
    else
        write_line(&cryptostats, "%lu %s %s %s\n", rs.day, rs.secs, socktoa(addr), text);
}

// The system record comes first because it is due even when no drift file is configured.
void write_stats(void) {
    record_sys_stats();
    if (stats_drift_file == nullptr) return;

    if (debug)
        mprintf("write_stats: frequency %.6lf thresh %.6lf, freq %.6lf\n",
                (prev_drift_comp - drift_comp) * 1e6, wander_resid * 1e6, drift_comp * 1e6);

    // Halving the limit delays small changes without ignoring them for ever. From 1e-7, a steady
    // difference of 3e-8 is skipped at 1e-7 and at 5e-8, then written at 2.5e-8. The limit starts
    // at 0, so the first call writes.
    if (std::fabs(prev_drift_comp - drift_comp) < wander_resid) {
        wander_resid *= 0.5;
        return;
    }
    prev_drift_comp = drift_comp;
    wander_resid = wander_threshold;
    write_drift_file();
}

void stats_config(int item, const char *invalue) {
    switch (item) {
    case STATS_FREQ_FILE: {
        if (invalue == nullptr || *invalue == '\0') break;
        // The temporary name is the drift file's path plus a suffix, so both are in the same
        // directory and the rename can replace the old file in one step.
        std::string temp = std::string(invalue) + ".TEMP";
        free(stats_drift_file);
        free(stats_temp_file);
        stats_drift_file = estrdup(invalue);
        stats_temp_file = estrdup(temp.c_str());
        read_drift_file();
        break;
    }
    case STATS_STATSDIR: {
        if (invalue == nullptr) break;
        size_t len = std::strlen(invalue);
        // The longest accepted name is 254 characters, which leaves index 254 for an added slash
        // and 255 for the terminator. A longer name leaves statsdir unchanged.
        if (len > STATSDIR_MAX) {
            msyslog(LOG_ERR, "statsdir too long (>%d, sigh)", static_cast<int>(STATSDIR_MAX));
            break;
        }
        std::memcpy(statsdir, invalue, len + 1);
        if (len > 0 && statsdir[len - 1] != '/') {
            statsdir[len] = '/';
            statsdir[len + 1] = '\0';
        }
        // Called after statsdir holds its final text, including the slash.
        filegen_statsdir();
        break;
    }
    case STATS_PID_FILE:
        if (invalue == nullptr || *invalue == '\0') break;
        write_pid_file(invalue);
        break;
    case STATS_LEAP_FILE:
        if (invalue == nullptr || *invalue == '\0') break;
        read_leap_file(invalue);
        break;
    default:
        break;
    }
}

// Returns the days until the leap data expires, 0 once it has expired, -1 if the file cannot be
// opened, examined or parsed, and INT_MAX if none is configured.
int check_leap_file(void) {
    if (leapseconds_file == nullptr) return INT_MAX;

    l_fp now;
    get_systime(&now);
    time_t pivot = seam_now();

    FILE *fp = fopen(leapseconds_file, "r");
    if (fp == nullptr) {
        msyslog(LOG_ERR, "check_leap_file: fopen(%s): %m", leapseconds_file);
        return -1;
    }
    int rc = 0;
    struct stat sb;
    if (fstat(fileno(fp), &sb) != 0) {
        msyslog(LOG_ERR, "check_leap_file: stat(%s): %m", leapseconds_file);
        rc = -1;
    } else if (sb.st_mtime != leapseconds_file_sb1.st_mtime ||
               sb.st_ctime != leapseconds_file_sb1.st_ctime) {
        // Stored before the load, so a malformed file is reported once and not parsed again until
        // its times change. Comparing ctime as well catches a replacement that kept the old
        // modification time.
        leapseconds_file_sb1 = sb;
        if (!leapsec_load_file(fp, TRUE)) {
            msyslog(LOG_ERR, "format error leapseconds file %s", leapseconds_file);
            rc = -1;
        }
    }
    if (rc != -1) {
        rc = leapsec_daystolive(now.l_ui, &pivot);
        // A negative count means expired; it becomes 0 so that callers do not take it for the -1
        // of a failure.
        if (rc < 0) rc = 0;
    }
    fclose(fp);
    return rc;
}

void getauthkeys(const char *keyfile) {
    if (keyfile == nullptr || *keyfile == '\0') return;
    // Copied before the old name is freed, so passing key_file_name itself also works.
    char *copy = estrdup(keyfile);
    free(key_file_name);
    key_file_name = copy;
    authreadkeys(key_file_name);
}

void rereadkeys(void) {
    if (key_file_name != nullptr) authreadkeys(key_file_name);
}

// Gives twelve digits, year to minute, such as 201701010000. The result is in a shared library
// buffer: callers must not free it and should use it soon, before the buffer is reused.
char *fstostr(u_int32 ntp_stamp) {
    char *buf;
    LIB_GETBUF(buf);
    struct calendar tm;
    time_t pivot = seam_now();
    if (ntpcal_ntp_to_date(&tm, ntp_stamp, &pivot) < 0)
        snprintf(buf, LIB_BUFLENGTH, "ntpcal_ntp_to_date: %ld: range error",
                 static_cast<long>(ntp_stamp));
    else
        snprintf(buf, LIB_BUFLENGTH, "%04d%02d%02d%02d%02d", tm.year, tm.month, tm.monthday,
                 tm.hour, tm.minute);
    return buf;
}

void tempod_time_stepped(void) {
    if (mon_enabled) {
        // Saved first, so monitoring restarts in the same mode whatever mon_stop does to
        // mon_enabled.
        int saved = mon_enabled;
        mon_stop(saved);
        mon_start(saved);
    }
}

// Registers the file sets, hooks the clock-step callback that restarts monitoring, and arranges
// for uninit_util to run at normal exit.
void init_util(void) {
    for (const auto &fg : filegens) filegen_register(statsdir, fg.name, fg.gen);
    step_callback = &tempod_time_stepped;
    atexit(&uninit_util);
}

// leapseconds_file is not released here; stats_reset does that itself.
void uninit_util(void) {
    free_name(stats_drift_file);
    free_name(stats_temp_file);
    free_name(key_file_name);
    for (const auto &fg : filegens) filegen_unregister(fg.name);
}

void stats_reset(void) {
    for (const auto &fg : filegens) {
        // Streams are closed while the sets are still registered, and the null pointer makes
        // write_line refuse output until a file is opened again.
        if (fg.gen->fp) fclose(fg.gen->fp);
        fg.gen->fp = nullptr;
    }
    uninit_util();
    free_name(leapseconds_file);
    std::memset(&leapseconds_file_sb1, 0, sizeof(leapseconds_file_sb1));
    std::strcpy(statsdir, "/var/tempod/");
    prev_drift_comp = 0.0;
    wander_resid = 0.0;
    wander_threshold = 1e-7;
}
