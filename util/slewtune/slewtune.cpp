// slewtune: clock rate report and the kernel's tick variables through the
// memory device.
#include "slewtune/slewtune.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "init_lib.h"
#include "logging.h"
#include "ntp_getopt.h"
#include "parse.h"

namespace slewtune {

// Parses the switches into the globals below, reads the kernel variables whose locations are
// known, prints them beside values computed from the clock rate, and then writes what the switches
// asked for. slewtune_run sets this shared state afresh, scan fills it, and steps does the rest
// through readvar and announce_write. The descriptor for reading is closed before one for writing
// is opened; both are held in fd. Since the state is global, runs can follow one another in a
// process but must not overlap.
int writetick = 0;
int writetickadj = 0;
int writeopttickadj = 0;
int unsetdosync = 0;
int setnoprintf = 0;
int quiet = 0;
int dokmem = 1;
const char *kmem = "/dev/kmem";
int fd = -1;

void getoffsets(std::uint64_t *tick, std::uint64_t *tickadj, std::uint64_t *dosynctodr,
                std::uint64_t *noprintf) {
    // Linux offers no kernel memory device and no name list to look the
    // variables up in: no location is known.
    *tick = 0;
    *tickadj = 0;
    *dosynctodr = 0;
    *noprintf = 0;
}

namespace {

// A colon marks a switch that takes a value, so a and t find theirs in ntp_optarg.
constexpr const char SWITCHES[] = "a:Adkpqst:";
constexpr int VALUE_OCTETS = 4;

long system_hz() { return sysconf(_SC_CLK_TCK); }

// The run's program name, device and error stream, for the device calls.
const char *prog = "slewtune";
// slewtune_run replaces device and errs before scan or steps runs; the helpers below read them
// instead of taking them as parameters.
const cmn_kmem *device = &cmn_kmem_device;
FILE *errs = stderr;

// The descriptor of the device, or -1 after the message.
int openfile(const char *name, int mode) {
    const int d = device->open(name, mode);
    if (d < 0) std::fprintf(errs, "%s: open %s: %s\n", prog, name, std::strerror(errno));
    return d;
}

// read4 takes no location, so the seek has to come first. On false the message is already printed
// and *value is not to be used.
bool readvar(int d, std::uint64_t location, std::int32_t *value) {
    if (device->seek(d, location) != 0) {
        std::fprintf(errs, "%s: lseek fails: %s\n", prog, std::strerror(errno));
        return false;
    }
    const ssize_t n = device->read4(d, value);
    if (n < 0) {
        std::fprintf(errs, "%s: read fails: %s\n", prog, std::strerror(errno));
        return false;
    }
    // A short count, say 2 of 4 octets, is not a failed call and has no errno to explain it, so
    // the numbers are reported instead.
    if (n != VALUE_OCTETS) {
        std::fprintf(errs, "%s: read expected %d, got %d\n", prog, VALUE_OCTETS, static_cast<int>(n));
        return false;
    }
    return true;
}

bool writevar(int d, std::uint64_t location, std::int32_t value) {
    if (device->seek(d, location) != 0) {
        std::fprintf(errs, "%s: lseek fails: %s\n", prog, std::strerror(errno));
        return false;
    }
    const ssize_t n = device->write4(d, value);
    if (n != VALUE_OCTETS) {
        // a part of a value written is no value written
        std::fprintf(errs, "%s: write fails: %s\n", prog, std::strerror(n < 0 ? errno : EIO));
        return false;
    }
    return true;
}

// Can be called whether or not the device is open: at -1 nothing is closed, and going back to -1
// keeps a second call from closing the same descriptor again.
void close_device() {
    if (fd >= 0) device->close(fd);
    fd = -1;
}

// A switch value: a whole decimal number that fits an int and is positive.
bool positive(const char *text, int *value) {
    long v = 0;
    // In writetick and writetickadj 0 means not asked for, so 0 cannot be accepted as a value. A
    // refused text leaves *value as it was.
    if (!atoint(text, &v) || v <= 0) return false;
    *value = static_cast<int>(v);
    return true;
}

// Goes on after a bad switch, so one run reports every unlikely value before the usage text.
bool scan(int argc, char **argv, FILE *err) {
    int errflg = 0;
    int c;
    while ((c = ntp_getopt(argc, argv, SWITCHES)) != -1) {
        switch (c) {
        case 'a':
            if (!positive(ntp_optarg, &writetickadj)) {
                std::fprintf(err, "%s: unlikely value for tickadj: %s\n", prog, ntp_optarg);
                errflg++;
            }
            break;
        case 'A':
            writeopttickadj = 1;
            break;
        case 'd':
            ++debug;
            break;
        case 'k':
            dokmem = 1;
            break;
        case 'p':
            setnoprintf = 1;
            break;
        case 'q':
            quiet = 1;
            break;
        case 's':
            unsetdosync = 1;
            break;
        case 't':
            if (!positive(ntp_optarg, &writetick)) {
                std::fprintf(err, "%s: unlikely value for tick: %s\n", prog, ntp_optarg);
                errflg++;
            }
            break;
        default:
            errflg++;
            break;
        }
    }
    // Words left over after the switches count as an error too.
    return errflg == 0 && ntp_optind >= argc;
}

// One write of step 13, announced unless quiet.
bool announce_write(const char *what, std::uint64_t location, std::int32_t value) {
    // The flush puts the text out before the write is tried, so a failure message follows the name
    // of the variable concerned.
    if (!quiet) {
        std::fputs(what, errs);
        std::fflush(errs);
    }
    if (!writevar(fd, location, value)) return false;
    if (!quiet) std::fputs("done!\n", errs);
    return true;
}

// The run after the switches; its exit status.
int steps(FILE *out, FILE *err, const environment &env) {
    std::uint64_t tick_off = 0, tickadj_off = 0, dosync_off = 0, noprintf_off = 0;
    env.offsets(&tick_off, &tickadj_off, &dosync_off, &noprintf_off);
    if (debug) {
        std::fprintf(out, "tick offset = %lu\n", static_cast<unsigned long>(tick_off));
        std::fprintf(out, "tickadj offset = %lu\n", static_cast<unsigned long>(tickadj_off));
        std::fprintf(out, "dosynctodr offset = %lu\n", static_cast<unsigned long>(dosync_off));
        std::fprintf(out, "noprintf offset = %lu\n", static_cast<unsigned long>(noprintf_off));
    }

    // A missing variable is counted and the run goes on, ending with status 1. dosynctodr is the
    // exception: without its location -s ends the run further down.
    int errors = 0;
    if (writetick && !tick_off) {
        std::fputs("No tick kernel variable\n", err);
        errors++;
    }
    // -a counts like -A: a value that cannot be written is not written.
    if ((writeopttickadj || writetickadj) && !tickadj_off) {
        std::fputs("No tickadj kernel variable\n", err);
        errors++;
    }
    if (unsetdosync && !dosync_off) {
        std::fputs("No dosynctodr kernel variable\n", err);
        errors++;
    }
    if (setnoprintf && !noprintf_off) {
        std::fputs("No noprintf kernel variable\n", err);
        errors++;
    }

    // The kernel's values: tick in microseconds (from nanoseconds), tickadj
    // in microseconds rounded up; 0 where no location is known.
    int tick = 0, tickadj = 0, dosynctodr = 0, noprintf = 0;
    // With every location 0 the device is not opened here, so a plain report needs no access to
    // it.
    if (tick_off || tickadj_off || dosync_off || noprintf_off) {
        fd = openfile(kmem, O_RDONLY);
        if (fd < 0) return 1;
        std::int32_t v = 0;
        if (tick_off) {
            // An early return may leave fd open, here and below: slewtune_run calls close_device
            // after steps whatever the result.
            if (!readvar(fd, tick_off, &v)) return 1;
            if (!quiet) std::fprintf(out, "KERNEL %s = %d nsec\n", "nsec_per_tick", static_cast<int>(v));
            // Truncates: 9999999 nsec gives 9999 usec.
            tick = v / 1000;
        }
        if (tickadj_off) {
            if (!readvar(fd, tickadj_off, &v)) return 1;
            // 5000 gives 5 and 5001 gives 6. The wider type keeps v + 999 from overflowing near
            // the top of int32_t.
            tickadj = static_cast<int>((static_cast<long long>(v) + 999) / 1000);
        }
        if (dosync_off) {
            if (!readvar(fd, dosync_off, &v)) return 1;
            dosynctodr = v;
        }
        if (noprintf_off) {
            if (!readvar(fd, noprintf_off, &v)) return 1;
            noprintf = v;
        }
        close_device();
    }

    if (unsetdosync && !dosync_off) {
        std::fprintf(err, "%s: can't find %s in namelist\n", prog, "dosynctodr");
        return 1;
    }

    const long hz = env.clock_rate();
    // Microseconds per tick: 100 Hz gives 10000, 1024 Hz gives 976. A rate of 0 or less, or above
    // 1000000, gives 0 and is turned away below.
    const int preset_tick = hz > 0 ? static_cast<int>(1000000 / hz) : 0;
    const int kernel_tickadj = tickadj > 1 ? tickadj : 1;  // already in microseconds
    // 500 / hz is 5 at 100 Hz but 0 from 501 Hz up, hence the floor of 1.
    int preset_tickadj = hz > 0 ? static_cast<int>(500 / hz) : 0;
    if (preset_tickadj == 0) preset_tickadj = 1;

    if (!quiet) {
        if (tick_off)
            std::fprintf(out, "KERNEL tick = %d usec (from %s kernel variable)\n", tick, "nsec_per_tick");
        std::fprintf(out, "PRESET tick = %d usec\n", preset_tick);
        if (tickadj_off)
            std::fprintf(out, "KERNEL tickadj = %d usec (from %s kernel variable)\n", kernel_tickadj,
                         "<this can't happen>");
        std::fprintf(out, "PRESET tickadj = %d usec\n", preset_tickadj);
        if (dosync_off) std::fprintf(out, "dosynctodr is %s\n", dosynctodr ? "on" : "off");
        if (noprintf_off) std::fprintf(out, "kernel level printf's: %s\n", noprintf ? "off" : "on");
    }

    // Has to stay ahead of the calculated hz, which divides by preset_tick.
    if (preset_tick <= 0) {
        std::fprintf(err, "%s: the value of tick is silly!\n", prog);
        return 1;
    }

    if (!quiet) {
        std::fprintf(out, "KERNEL hz = %d\n", static_cast<int>(hz));
        // Two decimals in integer arithmetic: a tick of 976 gives 1024 and 102459 - 102400 = 59,
        // printed as 1024.59.
        std::fprintf(out, "calculated hz = %d.%02d Hz\n", 1000000 / preset_tick,
                     100000000 / preset_tick - 100 * (1000000 / preset_tick));
    }

    // Rounded up to whole microseconds: a tick of 10000 gives 5, and 976 gives 0 with a remainder,
    // so 1. The product fits an int because preset_tick is at most 1000000.
    int recommend_tickadj = preset_tick * 500 / 1000000;
    if (preset_tick * 500 % 1000000 != 0) recommend_tickadj++;
    if (!quiet && tickadj_off) std::fprintf(out, "recommended value of tickadj = %d us\n", recommend_tickadj);

    if (!writetickadj && !writeopttickadj && !unsetdosync && !writetick && !setnoprintf)
        return errors ? 1 : 0;
    // An explicit -a value wins over -A.
    if (writeopttickadj && !writetickadj) writetickadj = recommend_tickadj;

    fd = openfile(kmem, O_WRONLY);
    if (fd < 0) return 1;
    // Each write needs both its switch and a known location; one without a location is skipped and
    // already counted in errors. The first failed write ends the run, and those done before it
    // stay in effect.
    if (setnoprintf && noprintf_off && !announce_write("setting noprintf: ", noprintf_off, 1)) return 1;
    if (writetick > 0 && tick_off) {
        char what[64];
        std::snprintf(what, sizeof what, "writing tick, value %d: ", writetick);
        if (!announce_write(what, tick_off, writetick)) return 1;
    }
    if (writetickadj > 0 && tickadj_off) {
        char what[64];
        std::snprintf(what, sizeof what, "writing tickadj, value %d: ", writetickadj);
        if (!announce_write(what, tickadj_off, writetickadj)) return 1;
    }
    if (unsetdosync && dosync_off && !announce_write("zeroing dosynctodr: ", dosync_off, 0)) return 1;
    close_device();
    return errors ? 1 : 0;
}

// The result points into the given path, so prog is valid as long as argv[0] is.
const char *base_name(const char *path) {
    if (path == nullptr) return "slewtune";
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

}  // namespace

const environment system_environment = {&cmn_kmem_device, getoffsets, system_hz};

// Exit status 2 stands for bad usage, 1 for a failed or incomplete run, 0 for success.
int slewtune_run(int argc, char **argv, FILE *out, FILE *err, const environment &env) {
    init_lib();
    // The start state, for every run in one process.
    writetick = writetickadj = writeopttickadj = unsetdosync = setnoprintf = quiet = 0;
    debug = 0;
    dokmem = 1;
    kmem = "/dev/kmem";
    fd = -1;
    prog = base_name(argc > 0 ? argv[0] : nullptr);
    device = env.device;
    errs = err;

    // Works on a copy of the pointers, so putting the short name in args[0] leaves the caller's
    // argv alone. The null at the end keeps the usual argv form.
    std::vector<char *> args(argv, argv + argc);
    args.push_back(nullptr);
    if (argc > 0) args[0] = const_cast<char *>(prog);
    // The option scanner keeps its position between calls; without the reset a second run would
    // not start at its own first switch.
    ntp_getopt_reset();
    if (!scan(argc, args.data(), err)) {
        std::fprintf(err, "usage: %s [-Adkpqs] [-a newadj] [-t newtick]\n", prog);
        return 2;
    }
    const int rc = steps(out, err, env);
    close_device();
    std::fflush(out);
    return rc;
}

int slewtune_main(int argc, char **argv, FILE *out, FILE *err) {
    return slewtune_run(argc, argv, out, err, system_environment);
}

}  // namespace slewtune
