// Test-only preload library: puts the model clock behind the C library's
// clock calls of a whole process (LD_PRELOAD). Never installed.
//
// MODELCLOCK configures it, for example
//   MODELCLOCK="offset=0.05,freq=-20,state=FILE,log=FILE,refuse=adjtime:1,kernel=eperm"
// with epoch=S,origin=S to pin true time (Unix seconds at a CLOCK_MONOTONIC
// origin). Processes given the same state file share one model clock (a
// MAP_SHARED mapping of it; the first process sets it up). Without a state
// file the state is an anonymous shared mapping, shared with the process's
// own forks. A malformed value stops the program at start.
//
// No change is ever forwarded to the real calls; the real clock is read
// once, at start, when no epoch is given, and to place the kernel's time
// stamps on received packets (and on sent ones, from the error queue):
// recvmsg and recvmmsg give them as the model clock read at that moment, as
// a kernel stamps packets with the clock it keeps.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "model_clock.h"

using namespace modelclock;

namespace {

typedef int (*gettime_fn)(clockid_t, struct timespec *);
typedef ssize_t (*recvmsg_fn)(int, struct msghdr *, int);
typedef int (*recvmmsg_fn)(int, struct mmsghdr *, unsigned int, int, struct timespec *);

mc_clock the_clock;
gettime_fn real_gettime = nullptr;
recvmsg_fn real_recvmsg = nullptr;
recvmmsg_fn real_recvmmsg = nullptr;
bool ready = false;

[[noreturn]] void die(const char *what, const char *item) {
    char msg[800];
    int n = std::snprintf(msg, sizeof msg, "modelclock: %s: \"%s\"\n", what, item);
    if (n > 0) {
        ssize_t w = write(2, msg, static_cast<std::size_t>(n) < sizeof msg ? n : sizeof msg - 1);
        (void)w;
    }
    _exit(127);
}

std::int64_t real_ns(clockid_t id) {
    struct timespec ts {};
    real_gettime(id, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * NS + ts.tv_nsec;
}

mc_shared *map_state(const mc_config &cfg, bool &fresh) {
    fresh = false;
    if (!cfg.state_path[0]) {
        void *m = mmap(nullptr, sizeof(mc_shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                       -1, 0);
        if (m == MAP_FAILED) die("cannot map an anonymous state", "state");
        fresh = true;
        return static_cast<mc_shared *>(m);
    }
    int fd = open(cfg.state_path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) die("cannot open the state file", cfg.state_path);
    if (flock(fd, LOCK_EX) != 0) die("cannot lock the state file", cfg.state_path);
    struct stat st {};
    if (fstat(fd, &st) != 0) die("cannot stat the state file", cfg.state_path);
    if (st.st_size == 0) {
        if (ftruncate(fd, sizeof(mc_shared)) != 0) die("cannot size the state file", cfg.state_path);
        fresh = true;
    } else if (st.st_size != sizeof(mc_shared)) {
        die("the state file is not a model clock state", cfg.state_path);
    }
    void *m = mmap(nullptr, sizeof(mc_shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) die("cannot map the state file", cfg.state_path);
    auto *sh = static_cast<mc_shared *>(m);
    if (!fresh && (sh->magic != MC_MAGIC || sh->version != MC_VERSION))
        die("the state file is not a model clock state", cfg.state_path);
    if (fresh) {
        // set up under the file lock; others wait for it
        std::int64_t origin = cfg.have_origin ? cfg.origin_ns : real_ns(CLOCK_MONOTONIC);
        std::int64_t epoch = cfg.have_epoch ? cfg.epoch_ns : real_ns(CLOCK_REALTIME);
        mc_init_shared(sh, TimeBase::monotonic, epoch, origin);
        mc_apply_initial(sh, cfg);
        fresh = false;
    }
    flock(fd, LOCK_UN);
    close(fd);  // the mapping stays; the programs close descriptors at start
    return sh;
}

void setup() {
    if (ready) return;
    real_gettime = reinterpret_cast<gettime_fn>(dlsym(RTLD_NEXT, "clock_gettime"));
    if (!real_gettime) die("cannot find the C library's clock_gettime", "clock_gettime");
    real_recvmsg = reinterpret_cast<recvmsg_fn>(dlsym(RTLD_NEXT, "recvmsg"));
    real_recvmmsg = reinterpret_cast<recvmmsg_fn>(dlsym(RTLD_NEXT, "recvmmsg"));
    if (!real_recvmsg || !real_recvmmsg) die("cannot find the C library's recvmsg", "recvmsg");
    mc_config cfg;
    char bad[600];
    if (!mc_parse_config(std::getenv("MODELCLOCK"), cfg, bad, sizeof bad))
        die("malformed MODELCLOCK item", bad);
    bool fresh = false;
    mc_shared *sh = map_state(cfg, fresh);
    if (fresh) {
        std::int64_t origin = cfg.have_origin ? cfg.origin_ns : real_ns(CLOCK_MONOTONIC);
        std::int64_t epoch = cfg.have_epoch ? cfg.epoch_ns : real_ns(CLOCK_REALTIME);
        mc_init_shared(sh, TimeBase::monotonic, epoch, origin);
        mc_apply_initial(sh, cfg);
    }
    mc_init_clock(&the_clock, sh);
    the_clock.mono = real_gettime;
    mc_apply_config(&the_clock, cfg);
    ready = true;
}

__attribute__((constructor)) void modelclock_start() { setup(); }

inline mc_clock *clk() {
    if (!ready) setup();
    return &the_clock;
}

// A kernel stamp (real time) as the model clock read at that moment.
std::int64_t model_stamp(std::int64_t real_stamp_ns) {
    std::int64_t age = real_ns(CLOCK_REALTIME) - real_stamp_ns;
    return mc_model_at(&the_clock, mc_true_ns(&the_clock) - age);
}

// The socket-level stamps of a received message, in place: SO_TIMESTAMP
// (a timeval), SO_TIMESTAMPNS (a timespec) and SO_TIMESTAMPING (three
// timespecs, the first the software stamp; the others are the device's).
// The 64-bit "new" forms have the same layout here.
constexpr int STAMP_TV[] = {SO_TIMESTAMP_OLD, SO_TIMESTAMP_NEW};
constexpr int STAMP_TS[] = {SO_TIMESTAMPNS_OLD, SO_TIMESTAMPNS_NEW, SO_TIMESTAMPING_OLD,
                            SO_TIMESTAMPING_NEW};

void restamp(struct msghdr *m) {
    if (!m || !m->msg_control || m->msg_controllen < sizeof(struct cmsghdr)) return;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(m); c; c = CMSG_NXTHDR(m, c)) {
        if (c->cmsg_level != SOL_SOCKET) continue;
        unsigned char *data = CMSG_DATA(c);
        std::size_t room = c->cmsg_len - CMSG_LEN(0);
        bool tv = c->cmsg_type == STAMP_TV[0] || c->cmsg_type == STAMP_TV[1];
        bool ts = false;
        for (int t : STAMP_TS) ts = ts || c->cmsg_type == t;
        if (tv && room >= sizeof(struct timeval)) {
            struct timeval v;
            std::memcpy(&v, data, sizeof v);
            std::int64_t m_ns = model_stamp(static_cast<std::int64_t>(v.tv_sec) * NS + v.tv_usec * 1000);
            v.tv_sec = static_cast<time_t>(m_ns / NS);
            v.tv_usec = static_cast<suseconds_t>(m_ns % NS / 1000);
            std::memcpy(data, &v, sizeof v);
        } else if (ts && room >= sizeof(struct timespec)) {
            struct timespec v;
            std::memcpy(&v, data, sizeof v);
            if (v.tv_sec == 0 && v.tv_nsec == 0) continue;  // no software stamp
            std::int64_t m_ns = model_stamp(static_cast<std::int64_t>(v.tv_sec) * NS + v.tv_nsec);
            v.tv_sec = static_cast<time_t>(m_ns / NS);
            v.tv_nsec = static_cast<long>(m_ns % NS);
            std::memcpy(data, &v, sizeof v);
        }
    }
}

}  // namespace

// ---- the interposed calls ---------------------------------------------------

extern "C" {

__attribute__((visibility("default"))) int clock_gettime(clockid_t id, struct timespec *ts) {
    return mc_clock_gettime(clk(), id, ts);
}

__attribute__((visibility("default"))) int gettimeofday(struct timeval *tv, void *tz) {
    if (tz) std::memset(tz, 0, sizeof(struct timezone));
    return mc_gettimeofday(clk(), tv);
}

__attribute__((visibility("default"))) time_t time(time_t *t) {
    struct timespec ts {};
    mc_clock_gettime(clk(), CLOCK_REALTIME, &ts);
    if (t) *t = ts.tv_sec;
    return ts.tv_sec;
}

__attribute__((visibility("default"))) int clock_settime(clockid_t id, const struct timespec *ts) {
    return mc_clock_settime(clk(), id, ts);
}

__attribute__((visibility("default"))) int settimeofday(const struct timeval *tv,
                                                        const struct timezone *tz) {
    return mc_settimeofday(clk(), tv, tz);
}

__attribute__((visibility("default"))) int adjtime(const struct timeval *delta,
                                                   struct timeval *olddelta) {
    return mc_adjtime(clk(), delta, olddelta);
}

__attribute__((visibility("default"))) int adjtimex(struct timex *tx) {
    return mc_adjtimex(clk(), tx, "adjtimex");
}

__attribute__((visibility("default"))) int ntp_adjtime(struct timex *tx) {
    return mc_adjtimex(clk(), tx, "ntp_adjtime");
}

__attribute__((visibility("default"))) int clock_adjtime(clockid_t id, struct timex *tx) {
    if (id != CLOCK_REALTIME) return errno = EOPNOTSUPP, -1;
    return mc_adjtimex(clk(), tx, "clock_adjtime");
}

// The header maps ntp_gettime to ntp_gettimex; both symbols are defined here,
// the old one filling the record without its TAI field.
int modelclock_ntp_gettime(struct ntptimeval *ntv) __asm__("ntp_gettime")
    __attribute__((visibility("default")));
int modelclock_ntp_gettime(struct ntptimeval *ntv) { return mc_ntp_gettime(clk(), ntv, false); }

int modelclock_ntp_gettimex(struct ntptimeval *ntv) __asm__("ntp_gettimex")
    __attribute__((visibility("default")));
int modelclock_ntp_gettimex(struct ntptimeval *ntv) { return mc_ntp_gettime(clk(), ntv, true); }

__attribute__((visibility("default"))) ssize_t recvmsg(int fd, struct msghdr *msg, int flags) {
    clk();
    ssize_t n = real_recvmsg(fd, msg, flags);
    if (n >= 0) {
        int saved = errno;
        restamp(msg);
        errno = saved;
    }
    return n;
}

__attribute__((visibility("default"))) int recvmmsg(int fd, struct mmsghdr *vec, unsigned int vlen,
                                                    int flags, struct timespec *timeout) {
    clk();
    int n = real_recvmmsg(fd, vec, vlen, flags, timeout);
    if (n > 0) {
        int saved = errno;
        for (int k = 0; k < n; ++k) restamp(&vec[k].msg_hdr);
        errno = saved;
    }
    return n;
}

}  // extern "C"
