// clock_probe: calls the C library's clock-changing functions directly, as a
// program under test would, and prints one JSON line per call. Test-only; it
// refuses to run while it could change the machine's clock (CAP_SYS_TIME in
// its effective or bounding set).
//
// Like the daemon, it first closes every descriptor above 2. Then:
// clock_settime, settimeofday, adjtime, adjtimex (modes 0x3d), ntp_adjtime
// (MOD_FREQUENCY), ntp_adjtime (modes 0, printed), a step by a forked child,
// and the parent's reading after it.
#include <sys/time.h>
#include <sys/timex.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

static bool may_set_clock() {
    std::ifstream status("/proc/self/status");
    std::string line;
    bool any = false, seen = false;
    while (std::getline(status, line)) {
        if (line.rfind("CapEff:", 0) == 0 || line.rfind("CapBnd:", 0) == 0) {
            seen = true;
            if (std::stoull(line.substr(7), nullptr, 16) & (1ULL << 25)) any = true;
        }
    }
    return any || !seen;
}

static void report(const char *call, int r, int err) {
    std::printf("{\"call\":\"%s\",\"result\":%d,\"errno\":%d,\"error\":\"%s\"}\n", call, r, err,
                r < 0 ? std::strerror(err) : "");
    std::fflush(stdout);
}

int main() {
    if (may_set_clock()) {
        std::fprintf(stderr, "clock_probe: refusing to run with CAP_SYS_TIME\n");
        return 3;
    }
    for (int fd = 3; fd < 1024; ++fd) close(fd);

    struct timespec ts = {2000000000, 250000000};
    int r = clock_settime(CLOCK_REALTIME, &ts);
    report("clock_settime", r, errno);

    struct timeval tv = {2000000100, 500000};
    r = settimeofday(&tv, nullptr);
    report("settimeofday", r, errno);

    struct timeval delta = {0, 1000}, old = {};
    r = adjtime(&delta, &old);
    report("adjtime", r, errno);

    struct timex tx;
    std::memset(&tx, 0, sizeof tx);
    tx.modes = 0x3d;  // offset, maxerror, esterror, status, time constant
    tx.offset = 200;
    tx.maxerror = 1000;
    tx.esterror = 500;
    tx.status = STA_PLL;
    tx.constant = 4;
    r = adjtimex(&tx);
    report("adjtimex", r, errno);

    std::memset(&tx, 0, sizeof tx);
    tx.modes = MOD_FREQUENCY;
    tx.freq = -3276800;
    r = ntp_adjtime(&tx);
    report("ntp_adjtime", r, errno);

    std::memset(&tx, 0, sizeof tx);
    r = ntp_adjtime(&tx);
    std::printf("{\"read\":\"ntp_adjtime\",\"result\":%d,\"freq\":%ld,\"maxerror\":%ld,"
                "\"esterror\":%ld,\"status\":%d,\"constant\":%ld}\n",
                r, tx.freq, tx.maxerror, tx.esterror, tx.status, tx.constant);
    std::fflush(stdout);

    pid_t child = fork();
    if (child == 0) {
        struct timespec later = {2000001000, 0};
        int cr = clock_settime(CLOCK_REALTIME, &later);
        report("child_clock_settime", cr, errno);
        _exit(cr == 0 ? 0 : 1);
    }
    int st = 0;
    waitpid(child, &st, 0);
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    std::printf("{\"read\":\"clock_gettime\",\"sec\":%lld}\n", static_cast<long long>(now.tv_sec));
    return 0;
}
