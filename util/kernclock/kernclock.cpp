// kernclock: the kernel clock discipline state, read and changed through the
// clock seam, every kernel call guarded against SIGSYS.
#include "kernclock/kernclock.h"

#include <sys/timex.h>

#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "calendar.h"
#include "clock_seam.h"
#include "ntp_getopt.h"
#include "parse.h"
#include "timevals.h"

namespace kernclock {

volatile sig_atomic_t pll_control = 0;
int status = 0;

// Mode bits 1-6 and 11-16, status bits 1-16; the first octet is the base (16).
const char mode_bits[] =
    "\20\1OFFSET\2FREQUENCY\3MAXERROR\4ESTERROR\5STATUS\6TIMECONST"
    "\13PLL\14FLL\15MICRO\16NANO\17CLKB\20CLKA";
const char status_bits[] =
    "\20\1PLL\2PPSFREQ\3PPSTIME\4FLL\5INS\6DEL\7UNSYNC\10FREQHOLD"
    "\11PPSSIGNAL\12PPSJITTER\13PPSWANDER\14PPSERROR\15CLOCKERR\16NANO\17MODE\20CLK";

namespace {

constexpr const char SWITCHES[] = "MNT:cde:f:hm:o:rs:t:";
constexpr int SERIES = 20;       // calls timed by -c
constexpr int FRAC_DIGITS = 6;   // microseconds
constexpr int MAX_TC = 64;       // shown in the usage text

// The SIGSYS guard. env is a live return point only while armed is set:
// the handler never jumps into a frame that has returned.
sigjmp_buf env;
volatile sig_atomic_t armed = 0;
struct sigaction sigsys;     // the action found, restored at the end
struct sigaction newsigsys;  // pll_trap

// The records of the calls (plain data, touched by the guarded calls).
struct timex ntx;        // the request, filled from the switches
struct timex probe;      // modes 0: changes nothing
struct ntptimeval ntv;   // ntp_gettime's answer
int series[SERIES];      // microseconds of the timed calls
volatile int nseries = 0;

// Switch state.
bool cost = false;     // -c
bool rawtime = false;  // -r

// One kernel call under the guard: a SIGSYS it raises makes it fail with
// ENOSYS; an ENOSYS failure lowers pll_control (pll_trap already lowered it
// for a SIGSYS). No object with a destructor lives in this frame.
template <typename Record, int (*Call)(Record *)>
int guarded(Record *rec) {
    if (sigsetjmp(env, 1) != 0) {
        armed = 0;
        errno = ENOSYS;
        return -1;
    }
    armed = 1;
    const int rc = Call(rec);
    const int saved = errno;
    armed = 0;
    if (rc == -1 && saved == ENOSYS) pll_control = pll_control - 1;
    errno = saved;
    return rc;
}

int guarded_gettime(struct ntptimeval *tv) { return guarded<struct ntptimeval, seam_ntp_gettime>(tv); }
int guarded_adjtime(struct timex *tx) { return guarded<struct timex, seam_ntp_adjtime>(tx); }

// -c: up to SERIES calls back to back under one guard (a guard per call
// would time the signal mask changes too).
void time_series() {
    nseries = 0;
    if (sigsetjmp(env, 1) != 0) {
        armed = 0;
        return;
    }
    armed = 1;
    while (nseries < SERIES) {
        if (seam_ntp_gettime(&ntv) == -1 && errno == ENOSYS) pll_control = pll_control - 1;
        if (pll_control < 0) break;
        series[nseries] = static_cast<int>(ntv.time.tv_usec);
        nseries = nseries + 1;
    }
    armed = 0;
}

// perror's line on the given stream, with the errno of the failed call.
void report(FILE *err, const char *what, int error) {
    std::fprintf(err, "%s: %s\n", what, std::strerror(error));
}

void usage(FILE *err, const char *prog) {
    std::fprintf(err,
                 "usage: %s [-%s]\n\n%s%s%s"
                 "-c\t\tdisplay the time taken to call ntp_gettime (us)\n"
                 "-e esterror\testimate of the error (us)\n"
                 "-f frequency\tFrequency error (-500 .. 500) (ppm)\n"
                 "-h\t\tdisplay this help info\n"
                 "-m maxerror\tmax possible error (us)\n"
                 "-o offset\tcurrent offset (ms)\n"
                 "-r\t\tprint the unix and NTP time raw\n"
                 "-s status\tSet the status bits\n"
                 "-t timeconstant\tlog2 of PLL time constant (0 .. %d)\n",
                 prog, SWITCHES, "", "", "", MAX_TC);
}

// A whole decimal number in 32 bits.
bool number(const char *text, long *value) { return atoint(text, value) != 0; }

// -f: ppm as a floating point number, passed scaled by 2^16; a value whose
// scaled form does not fit a long (or is not a number) is refused.
bool frequency(const char *text, long *value) {
    if (*text == '\0') return false;
    char *end = nullptr;
    const double ppm = std::strtod(text, &end);
    if (*end != '\0' || !std::isfinite(ppm)) return false;
    const double scaled = ppm * 65536.0;
    if (!(scaled >= -9223372036854775808.0 && scaled < 9223372036854775808.0)) return false;
    *value = static_cast<long>(scaled);
    return true;
}

// Scans the switches into ntx; false on any error.
bool scan(int argc, char **argv) {
    bool ok = true;
    long v = 0;
    int c;
    while ((c = ntp_getopt(argc, argv, SWITCHES)) != -1) {
        switch (c) {
        case 'c':
            cost = true;
            break;
        case 'e':
            if (!number(ntp_optarg, &v)) ok = false;
            ntx.modes |= MOD_ESTERROR;
            ntx.esterror = v;
            break;
        case 'f':
            if (!frequency(ntp_optarg, &v)) ok = false;
            ntx.modes |= MOD_FREQUENCY;
            ntx.freq = v;
            break;
        case 'm':
            if (!number(ntp_optarg, &v)) ok = false;
            ntx.modes |= MOD_MAXERROR;
            ntx.maxerror = v;
            break;
        case 'o':
            if (!number(ntp_optarg, &v)) ok = false;
            ntx.modes |= MOD_OFFSET;
            ntx.offset = v;
            break;
        case 'r':
            rawtime = true;
            break;
        case 's':
            if (!number(ntp_optarg, &v) || v < 0 || v > 255) ok = false;
            ntx.modes |= MOD_STATUS;
            ntx.status = static_cast<int>(v);
            break;
        case 't':
            if (!number(ntp_optarg, &v)) ok = false;
            ntx.modes |= MOD_TIMECONST;
            ntx.constant = v;
            break;
        default:  // -d, -h, -M, -N, -T and whatever the scanner refused
            ok = false;
            break;
        }
    }
    return ok && ntp_optind >= argc;
}

// Step 5: the ntp_gettime block.
void show_gettime(FILE *out, FILE *err) {
    status = guarded_gettime(&ntv);
    if (status < 0) {
        report(err, "ntp_gettime() call fails", errno);
        return;
    }
    const l_fp ts = display_stamp(ntv.time);
    const int usec = static_cast<int>(ntv.time.tv_usec);
    std::fprintf(out, "ntp_gettime() returns code %d (%s)\n", status, timex_state(status));
    std::fprintf(out, "  time %s, (.%0*d),\n", prettydate(&ts), FRAC_DIGITS, usec);
    std::fprintf(out, "  maximum error %lu us, estimated error %lu us",
                 static_cast<unsigned long>(ntv.maxerror), static_cast<unsigned long>(ntv.esterror));
    if (rawtime) {
        const time_t unix_sec = ntv.time.tv_sec;
        char when[64];
        if (ctime_r(&unix_sec, when) == nullptr) std::strcpy(when, "\n");
        std::fprintf(out, "  kernclock=%x.%x unixtime=%lx.%0*d %s", ts.l_ui, ts.l_uf,
                     static_cast<unsigned long>(unix_sec), FRAC_DIGITS, usec, when);
    }
    std::fputs("\n", out);
}

// Step 7: the ntp_adjtime block. Offsets and jitter come in nanoseconds
// when the kernel reports STA_NANO; they are shown in microseconds.
void show_adjtime(FILE *out) {
    const double unit = (ntx.status & STA_NANO) ? 1000.0 : 1.0;
    const long shift = ntx.shift;
    const int interval = (shift >= 0 && shift < 31) ? 1 << shift : 0;
    std::fprintf(out, "ntp_adjtime() returns code %d (%s)\n", status, timex_state(status));
    std::fprintf(out, "  modes %s,\n", sprintb(ntx.modes, mode_bits));
    std::fprintf(out, "  offset %.3f", static_cast<double>(ntx.offset) / unit);
    std::fprintf(out, " us, frequency %.3f ppm, interval %d s,\n",
                 static_cast<double>(ntx.freq) / 65536.0, interval);
    std::fprintf(out, "  maximum error %lu us, estimated error %lu us,\n",
                 static_cast<unsigned long>(ntx.maxerror), static_cast<unsigned long>(ntx.esterror));
    std::fprintf(out, "  status %s,\n", sprintb(static_cast<unsigned int>(ntx.status), status_bits));
    std::fprintf(out, "  time constant %lu, precision %.3f us, tolerance %.0f ppm,\n",
                 static_cast<unsigned long>(ntx.constant), static_cast<double>(ntx.precision),
                 static_cast<double>(ntx.tolerance) / 65536.0);
    if (shift == 0) return;
    std::fprintf(out, "  pps frequency %.3f ppm, stability %.3f ppm, jitter %.3f us,\n",
                 static_cast<double>(ntx.ppsfreq) / 65536.0, static_cast<double>(ntx.stabil) / 65536.0,
                 static_cast<double>(ntx.jitter) / unit);
    std::fprintf(out, "  intervals %lu, jitter exceeded %lu, stability exceeded %lu, errors %lu.\n",
                 static_cast<unsigned long>(ntx.calcnt), static_cast<unsigned long>(ntx.jitcnt),
                 static_cast<unsigned long>(ntx.stbcnt), static_cast<unsigned long>(ntx.errcnt));
}

// Steps 2 to 7, with the SIGSYS trap installed. A request that changes
// something and is not carried out ends with status 1.
int run(FILE *out, FILE *err) {
    const bool change = ntx.modes != 0;
    if (cost) {
        time_series();
        if (pll_control >= 0) {
            std::fprintf(out, "[ us %06d:", series[0]);
            for (int k = 1; k < nseries; ++k) std::fprintf(out, " %d", series[k] - series[k - 1]);
            std::fputs(" ]\n", out);
        }
    }
    guarded_gettime(&ntv);
    std::memset(&probe, 0, sizeof probe);
    guarded_adjtime(&probe);
    if (pll_control < 0) {
        std::fputs("NTP user interface routines are not configured in this kernel.\n", out);
        return change ? 1 : 0;
    }
    show_gettime(out, err);
    status = guarded_adjtime(&ntx);
    if (status < 0) {
        const int error = errno;
        report(err,
               error == EPERM ? "Must be root to set kernel values\nntp_adjtime() call fails"
                              : "ntp_adjtime() call fails",
               error);
        return change ? 1 : 0;
    }
    show_adjtime(out);
    return 0;
}

const char *base_name(const char *path) {
    if (path == nullptr) return "kernclock";
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

}  // namespace

void pll_trap(int) {
    pll_control = pll_control - 1;
    if (armed) {
        armed = 0;
        siglongjmp(env, 1);
    }
}

const char *sprintb(unsigned int v, const char *bits) {
    static char buf[132];
    static const char too_small[] = "sprintb buffer too small";
    char text[512];
    std::size_t n = 0;
    auto put = [&](char ch) {
        if (n < sizeof text) text[n] = ch;
        ++n;
    };
    char number[16];
    std::snprintf(number, sizeof number, (bits && *bits == 8) ? "0%o" : "0x%x", v);
    for (const char *p = number; *p; ++p) put(*p);
    if (bits) {
        put(' ');
        put('(');
        bool any = false;
        for (const char *p = bits + 1; *p;) {
            const int bit = static_cast<unsigned char>(*p++);
            const bool set = bit >= 1 && bit <= 32 && (v & (1u << (bit - 1))) != 0;
            if (set && any) put(',');
            for (; static_cast<unsigned char>(*p) >= '!'; ++p)
                if (set) put(*p);
            any = any || set;
        }
        put(')');
    }
    if (n >= sizeof buf) return too_small;
    std::memcpy(buf, text, n);
    buf[n] = '\0';
    return buf;
}

const char *timex_state(int code) {
    static const char *const timex_states[] = {"OK", "INS", "DEL", "OOP", "WAIT", "ERROR"};
    static char buf[32];
    if (code >= 0 && code < 6) return timex_states[code];
    std::snprintf(buf, sizeof buf, "TIME-#%d", code);
    return buf;
}

l_fp display_stamp(const struct timeval &tv) {
    l_fp ts = tval_stamp_to_lfp(tv);
    ts.l_uf = (ts.l_uf + 0x800u) & ~0xfffu;
    return ts;
}

int kernclock_main(int argc, char **argv, FILE *out, FILE *err) {
    // The start state, for every run in one process.
    pll_control = 0;
    status = 0;
    armed = 0;
    cost = false;
    rawtime = false;
    nseries = 0;
    std::memset(&ntx, 0, sizeof ntx);
    std::memset(&ntv, 0, sizeof ntv);

    // The scanner names the program as the usage text does.
    const char *prog = base_name(argc > 0 ? argv[0] : nullptr);
    std::vector<char *> args(argv, argv + argc);
    args.push_back(nullptr);
    if (argc > 0) args[0] = const_cast<char *>(prog);
    ntp_getopt_reset();
    if (!scan(argc, args.data())) {
        usage(err, prog);
        return 2;
    }

    std::memset(&newsigsys, 0, sizeof newsigsys);
    newsigsys.sa_handler = pll_trap;
    newsigsys.sa_flags = 0;
    sigemptyset(&newsigsys.sa_mask);
    if (sigaction(SIGSYS, &newsigsys, &sigsys) != 0) {
        report(err, "sigaction() fails to save SIGSYS trap", errno);
        return 1;
    }
    const int rc = run(out, err);
    if (sigaction(SIGSYS, &sigsys, nullptr) != 0) {
        report(err, "sigaction() fails to restore SIGSYS trap", errno);
        return 1;
    }
    std::fflush(out);
    return rc;
}

}  // namespace kernclock
