// server_rate [--quick] [--rounds N] [--senders N] [--addresses K]
//             [--seconds S] [--closed S:W]... [--tempod PATH] [--preload PATH]
//             [--chronyd PATH|none] [--also LABEL=PATH]...
//
// Replies per second that tempod's server gives to mode 3 requests, side by
// side with a minimal reply loop (the baseline) and chronyd, under three
// loads; the receive-stamp error of each NTP server; and the resident
// memory of each, idle and with 100000 addresses in its client list.
//
// It re-runs itself in a private network namespace (unshare -n, lo up) and
// without CAP_SYS_TIME. Every server in turn binds 127.0.0.1:123, pinned to
// one CPU with taskset; the generator's threads run on the others:
//   - tempod on the preload model clock (offset and frequency 0, so that it
//     reads the real clock) with an empty configuration file, -n, -c, -l,
//     -p and -s in a temporary directory;
//   - chronyd -x -d -u root with "local stratum 1", "allow", "cmdport 0",
//     "bindcmdaddress /" and its pid file there (the test harness's chrony
//     runner settings); --chronyd none leaves it out, and a missing program
//     is reported as not measured;
//   - the baseline: recvfrom, mode 4, transmit copied into origin, sendto.
// --also LABEL=PATH adds another tempod program (say, an older build) as a
// server of its own column.
//
// The loads; requests are 48-octet mode 3 version 4 packets carrying a
// sequence number as transmit time, each from the next of K source
// addresses (default 1000) in 127.1.0.0/16 through IP_PKTINFO:
//   - open loop: N sender threads (default 2) sendmmsg as fast as they can
//     from one socket; one receiver thread counts the mode 4 replies whose
//     origin is a transmit sent, once each;
//   - closed loop S:W (defaults 1:32 and 4:4): S threads, each with its own
//     socket and W requests outstanding; every reply that answers one is
//     counted and a new request sent for it (a thread that hears nothing for
//     20 ms sends its window again; such rounds are reported as "lost").
//     The first request of every send call also has its send time read
//     (CLOCK_REALTIME) just before the call; its reply's receive timestamp
//     minus that time is the server's receive-stamp error, of which the
//     median and 99th percentile are reported.
// A run is a warm-up (1 s) and S seconds (default 10) measured. A round
// measures every load on every server, the servers in a rotated order from
// round to round; ratios are taken within a round and their median over
// the rounds (--rounds, default 2) is reported.
//
// Memory: each NTP server is started afresh; its VmRSS after a second idle,
// then after one request from each of 100000 addresses in 127.2.0.0/15
// (tempod with "mru maxdepth 100000"; chronyd with its default client log
// limit); tempod's "mru_depth" is read with one mode 6 request.
//
// --quick: 1 s runs (0.5 s warm-up) and 1000 addresses for the memory
// figures; it checks only that the counts are not zero. Exit status 0 when
// every server measured answered under every load, 1 otherwise (never on
// speed), 2 on a usage or set-up error.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int NTP_PORT = 123;
constexpr std::size_t PKT = 48;
constexpr int BATCH = 64;
constexpr const char *NETNS_FLAG = "TEMPOD_SERVER_RATE_NETNS";
constexpr std::int64_t NS = 1000000000;
constexpr std::uint64_t NTP_UNIX = 2208988800u;  // 1900 to 1970, seconds

struct ClosedLoad {
    int senders, window;
};

struct Options {
    bool quick = false;
    int rounds = 2;
    int senders = 2;
    int addresses = 1000;
    double seconds = 10;
    double warmup = 1;
    int mem_addresses = 100000;
    std::vector<ClosedLoad> closed;  // empty: the defaults
    std::string tempod, preload, chronyd = "/usr/sbin/chronyd";
    std::vector<std::pair<std::string, std::string>> also;  // label, tempod program
};

double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

std::int64_t realtime_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * NS + ts.tv_nsec;
}

void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "server_rate: %s\n", what.c_str());
    std::exit(2);
}

std::string self_path() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) fail("cannot read /proc/self/exe");
    return p.string();
}

// Bit 25 (CAP_SYS_TIME) in our effective or bounding set.
bool holds_clock_right() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("CapEff:", 0) == 0 || line.rfind("CapBnd:", 0) == 0) {
            unsigned long long v = std::strtoull(line.c_str() + 7, nullptr, 16);
            if (v & (1ULL << 25)) return true;
        }
    }
    return false;
}

// Only a loopback interface: a private namespace.
bool only_loopback() {
    struct if_nameindex *ifs = if_nameindex();
    if (!ifs) return false;
    bool only = true;
    for (auto *i = ifs; i->if_index != 0; ++i)
        if (std::strcmp(i->if_name, "lo") != 0) only = false;
    if_freenameindex(ifs);
    return only;
}

void reexec_in_private_netns(int argc, char **argv) {
    setenv(NETNS_FLAG, "1", 1);
    std::vector<std::string> args = {"unshare", "-n", "--", "sh", "-c",
                                     "ip link set lo up && exec \"$@\"", "sh",
                                     "setpriv", "--inh-caps=-sys_time", "--bounding-set=-sys_time",
                                     "--", self_path()};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    std::vector<char *> cargs;
    for (auto &a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    execvp("unshare", cargs.data());
    fail(std::string("cannot run unshare: ") + std::strerror(errno));
}

std::vector<int> usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set)) cpus.push_back(c);
    return cpus;
}

void pin_thread(int cpu) {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

std::uint32_t source_address(std::uint32_t base, int i) { return base + 1 + static_cast<std::uint32_t>(i); }

void put64(unsigned char *p, std::uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<unsigned char>(v);
}

std::uint64_t get64(const unsigned char *p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
    return v;
}

// An NTP time stamp (era 0) as Unix nanoseconds.
std::int64_t ntp_to_unix_ns(std::uint64_t stamp) {
    std::int64_t sec = static_cast<std::int64_t>(stamp >> 32) - static_cast<std::int64_t>(NTP_UNIX);
    std::int64_t frac = static_cast<std::int64_t>(((stamp & 0xffffffffu) * static_cast<std::uint64_t>(NS)) >> 32);
    return sec * NS + frac;
}

sockaddr_in inet(std::uint32_t host_order, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(host_order);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    return a;
}

// ---- processes --------------------------------------------------------------

pid_t spawn(const std::vector<std::string> &args, const std::string &out) {
    pid_t pid = fork();
    if (pid < 0) fail("fork failed");
    if (pid == 0) {
        setsid();
        int fd = out.empty() ? open("/dev/null", O_WRONLY) : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        int nul = open("/dev/null", O_RDONLY);
        if (nul >= 0) dup2(nul, 0);
        std::vector<char *> cargs;
        for (auto &a : args) cargs.push_back(const_cast<char *>(a.c_str()));
        cargs.push_back(nullptr);
        execvp(cargs[0], cargs.data());
        _exit(127);
    }
    return pid;
}

// Exited (reaped) already?
bool exited(pid_t pid, int *status) {
    return waitpid(pid, status, WNOHANG) == pid;
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    int status;
    if (exited(pid, &status)) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (exited(pid, &status)) return;
        sleep_s(0.05);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
}

std::string read_file(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string tail(const std::string &text, int lines) {
    std::size_t pos = text.size();
    while (lines-- > 0 && pos > 0) {
        pos = text.rfind('\n', pos - 1);
        if (pos == std::string::npos) return text;
    }
    return text.substr(pos == 0 ? 0 : pos + 1);
}

// VmRSS and VmLck of pid, in octets.
std::pair<long, long> memory_of(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    long rss = -1, lck = -1;
    while (std::getline(f, line)) {
        if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6) * 1024;
        if (line.rfind("VmLck:", 0) == 0) lck = std::atol(line.c_str() + 6) * 1024;
    }
    return {rss, lck};
}

// ---- the baseline server ----------------------------------------------------

// recvfrom, mode 4, transmit copied into origin, sendto: nothing else.
int baseline_server() {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = inet(INADDR_LOOPBACK, NTP_PORT);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        std::perror("server_rate baseline: bind 127.0.0.1:123");
        return 1;
    }
    alarm(900);  // never outlives the benchmark for long
    unsigned char buf[2048];
    for (;;) {
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &flen);
        if (n < static_cast<ssize_t>(PKT)) continue;
        buf[0] = static_cast<unsigned char>((buf[0] & 0xf8) | 4);
        std::memcpy(buf + 24, buf + 40, 8);
        sendto(s, buf, PKT, 0, reinterpret_cast<sockaddr *>(&from), flen);
    }
}

// ---- the load generator -----------------------------------------------------

struct Socket {
    int fd = -1;
    ~Socket() {
        if (fd >= 0) close(fd);
    }
};

// A wildcard-bound socket with large buffers, receiving with a time-out of
// timeout_us.
int generator_socket(long timeout_us) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) fail("socket failed");
    int big = 64 << 20;
    if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    if (setsockopt(s, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) != 0)
        setsockopt(s, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    sockaddr_in any = inet(INADDR_ANY, 0);
    if (bind(s, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) fail("bind failed");
    struct timeval tv {0, timeout_us};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
}

// One batch of requests to the server, each from the source address in srcs.
class Batch {
public:
    explicit Batch(const sockaddr_in &server) : server_(server) {
        std::memset(msgs_, 0, sizeof msgs_);
        for (int i = 0; i < BATCH; ++i) {
            std::memset(pkt_[i], 0, PKT);
            pkt_[i][0] = (0 << 6) | (4 << 3) | 3;  // leap 0, version 4, mode 3
            iov_[i] = {pkt_[i], PKT};
            auto &h = msgs_[i].msg_hdr;
            h.msg_name = &server_;
            h.msg_namelen = sizeof server_;
            h.msg_iov = &iov_[i];
            h.msg_iovlen = 1;
            h.msg_control = ctl_[i];
            h.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
            cmsghdr *c = CMSG_FIRSTHDR(&h);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        }
    }
    void set(int i, std::uint64_t seq, std::uint32_t src) {
        put64(pkt_[i] + 40, seq);
        in_pktinfo pi{};
        pi.ipi_spec_dst.s_addr = htonl(src);
        std::memcpy(CMSG_DATA(reinterpret_cast<cmsghdr *>(ctl_[i])), &pi, sizeof pi);
    }
    // Sends the first n; returns how many went.
    int send(int fd, int n) {
        int sent = 0;
        while (sent < n) {
            int r = sendmmsg(fd, msgs_ + sent, static_cast<unsigned>(n - sent), 0);
            if (r <= 0) return sent;
            sent += r;
        }
        return sent;
    }

private:
    sockaddr_in server_;
    unsigned char pkt_[BATCH][PKT];
    alignas(cmsghdr) unsigned char ctl_[BATCH][CMSG_SPACE(sizeof(in_pktinfo))];
    iovec iov_[BATCH];
    mmsghdr msgs_[BATCH];
};

// Buffers for recvmmsg of up to BATCH replies.
struct Replies {
    unsigned char buf[BATCH][128];
    mmsghdr msgs[BATCH];
    iovec iov[BATCH];
    Replies() {
        for (int i = 0; i < BATCH; ++i) {
            iov[i] = {buf[i], sizeof buf[i]};
            std::memset(&msgs[i], 0, sizeof msgs[i]);
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
    }
    int receive(int fd, int flags) { return recvmmsg(fd, msgs, BATCH, flags, nullptr); }
    // A mode 4 reply; its origin (our transmit) in *seq.
    bool reply(int i, std::uint64_t *seq) const {
        if (msgs[i].msg_len < PKT || (buf[i][0] & 7) != 4) return false;
        *seq = get64(buf[i] + 24);
        return true;
    }
    std::uint64_t receive_stamp(int i) const { return get64(buf[i] + 32); }
};

// The transmits sent and not yet answered, one bit per sequence number.
class SentSet {
public:
    explicit SentSet(std::size_t bits) : words_(bits / 64), bits_(new std::atomic<std::uint64_t>[bits / 64]) {
        for (std::size_t i = 0; i < words_; ++i) bits_[i].store(0, std::memory_order_relaxed);
    }
    std::size_t capacity() const { return words_ * 64; }
    void add(std::uint64_t seq) { bits_[seq / 64].fetch_or(1ULL << (seq % 64), std::memory_order_relaxed); }
    // True once for a sequence number that was sent.
    bool take(std::uint64_t seq) {
        if (seq == 0 || seq >= capacity()) return false;
        std::uint64_t bit = 1ULL << (seq % 64);
        return bits_[seq / 64].fetch_and(~bit, std::memory_order_relaxed) & bit;
    }

private:
    std::size_t words_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> bits_;
};

struct Figures {
    double replies = 0;            // counted replies per second
    double offered = 0;            // open loop: requests sent per second
    std::uint64_t lost = 0;        // closed loop: windows sent again after silence
    std::vector<double> errors_us; // closed loop: receive-stamp errors
};

struct Generator {
    const Options &opt;
    std::vector<int> cpus;  // for the generator's threads

    int cpu_for(int thread) const { return cpus.empty() ? -1 : cpus[thread % cpus.size()]; }

    // The measuring window: warm-up, then opt.seconds; returns its length.
    double window(std::atomic<bool> &measuring, std::atomic<bool> &go) const {
        sleep_s(opt.warmup);
        double t0 = now();
        measuring = true;
        sleep_s(opt.seconds);
        measuring = false;
        double t1 = now();
        go = false;
        return t1 - t0;
    }

    // The open-loop flood against the server at 127.0.0.1:123.
    Figures open_loop() {
        Socket sock;
        sock.fd = generator_socket(100000);
        const sockaddr_in server = inet(INADDR_LOOPBACK, NTP_PORT);
        const std::uint32_t base = (127u << 24) | (1u << 16);
        SentSet sent(std::size_t(1) << 28);
        std::atomic<std::uint64_t> next_seq{1};
        std::atomic<bool> go{true}, measuring{false};
        std::atomic<std::uint64_t> sent_in_window{0}, counted{0};
        const std::size_t cap = sent.capacity();

        auto receiver = std::thread([&] {
            pin_thread(cpu_for(0));
            auto r = std::make_unique<Replies>();
            while (go.load(std::memory_order_relaxed)) {
                int n = r->receive(sock.fd, 0);
                if (n <= 0) continue;  // the 100 ms receive time-out lets us see go
                std::uint64_t c = 0, seq;
                for (int i = 0; i < n; ++i)
                    if (r->reply(i, &seq) && sent.take(seq)) ++c;
                if (measuring.load(std::memory_order_relaxed)) counted.fetch_add(c, std::memory_order_relaxed);
            }
        });

        std::vector<std::thread> senders;
        for (int t = 0; t < opt.senders; ++t) {
            senders.emplace_back([&, t] {
                pin_thread(cpu_for(1 + t));
                auto batch = std::make_unique<Batch>(server);
                int k = (t * 7919) % opt.addresses;
                while (go.load(std::memory_order_relaxed)) {
                    std::uint64_t first = next_seq.fetch_add(BATCH, std::memory_order_relaxed);
                    if (first + BATCH >= cap) break;  // bounded: never reuse a number
                    for (int i = 0; i < BATCH; ++i) {
                        sent.add(first + i);
                        batch->set(i, first + i, source_address(base, k));
                        k = (k + 1) % opt.addresses;
                    }
                    int n = batch->send(sock.fd, BATCH);
                    if (measuring.load(std::memory_order_relaxed))
                        sent_in_window.fetch_add(n, std::memory_order_relaxed);
                }
            });
        }

        double span = window(measuring, go);
        for (auto &s : senders) s.join();
        receiver.join();
        Figures f;
        f.replies = counted / span;
        f.offered = sent_in_window / span;
        return f;
    }

    // Closed loop: load.senders threads, each keeping load.window requests
    // outstanding on a socket of its own.
    Figures closed_loop(ClosedLoad load) {
        const sockaddr_in server = inet(INADDR_LOOPBACK, NTP_PORT);
        const std::uint32_t base = (127u << 24) | (1u << 16);
        std::atomic<bool> go{true}, measuring{false};
        struct Result {
            std::uint64_t counted = 0, lost = 0;
            std::vector<double> errors_us;
        };
        std::vector<Result> results(static_cast<std::size_t>(load.senders));
        constexpr std::size_t SLOTS = 8192;  // > any window
        constexpr std::size_t MAX_SAMPLES = 200000;

        std::vector<std::thread> threads;
        for (int t = 0; t < load.senders; ++t) {
            threads.emplace_back([&, t] {
                pin_thread(cpu_for(t));
                Result &res = results[static_cast<std::size_t>(t)];
                res.errors_us.reserve(MAX_SAMPLES);
                Socket sock;
                sock.fd = generator_socket(20000);
                auto batch = std::make_unique<Batch>(server);
                auto replies = std::make_unique<Replies>();
                // per sequence number (mod SLOTS): the request outstanding and,
                // for the first of a send call, its send time
                struct Slot {
                    std::uint64_t seq;
                    std::int64_t sent_ns;
                };
                std::vector<Slot> slots(SLOTS, Slot{0, 0});
                std::uint64_t next = 1;
                const std::uint64_t tag = static_cast<std::uint64_t>(t + 1) << 40;
                int k = (t * 7919) % opt.addresses;
                auto send = [&](int n) {
                    while (n > 0) {
                        int m = std::min(n, BATCH);
                        for (int i = 0; i < m; ++i) {
                            std::uint64_t seq = tag | next++;
                            slots[seq % SLOTS] = {seq, 0};
                            batch->set(i, seq, source_address(base, k));
                            k = (k + 1) % opt.addresses;
                        }
                        std::uint64_t first = tag | (next - static_cast<std::uint64_t>(m));
                        slots[first % SLOTS].sent_ns = realtime_ns();
                        batch->send(sock.fd, m);
                        n -= m;
                    }
                };
                send(load.window);
                while (go.load(std::memory_order_relaxed)) {
                    int n = replies->receive(sock.fd, MSG_WAITFORONE);
                    if (n <= 0) {
                        if (go.load(std::memory_order_relaxed)) {
                            res.lost++;
                            send(load.window);
                        }
                        continue;
                    }
                    bool counting = measuring.load(std::memory_order_relaxed);
                    int answered = 0;
                    std::uint64_t seq;
                    for (int i = 0; i < n; ++i) {
                        if (!replies->reply(i, &seq)) continue;
                        Slot &s = slots[seq % SLOTS];
                        if (s.seq != seq || seq == 0) continue;
                        if (counting && s.sent_ns != 0 && res.errors_us.size() < MAX_SAMPLES)
                            res.errors_us.push_back(
                                (ntp_to_unix_ns(replies->receive_stamp(i)) - s.sent_ns) / 1e3);
                        s.seq = 0;
                        ++answered;
                    }
                    if (counting) res.counted += static_cast<std::uint64_t>(answered);
                    send(answered);
                }
            });
        }
        double span = window(measuring, go);
        for (auto &th : threads) th.join();
        Figures f;
        std::uint64_t counted = 0;
        for (Result &r : results) {
            counted += r.counted;
            f.lost += r.lost;
            f.errors_us.insert(f.errors_us.end(), r.errors_us.begin(), r.errors_us.end());
        }
        f.replies = counted / span;
        return f;
    }

    // One request from each of n addresses in 127.2.0.0/15, all within 60 s;
    // returns how many distinct addresses were answered.
    int touch(int n) {
        Socket sock;
        sock.fd = generator_socket(20000);
        const sockaddr_in server = inet(INADDR_LOOPBACK, NTP_PORT);
        const std::uint32_t base = (127u << 24) | (2u << 16);
        std::vector<char> answered(static_cast<std::size_t>(n) + 1, 0);
        int count = 0;
        auto batch = std::make_unique<Batch>(server);
        const double deadline = now() + 50;
        for (int pass = 0; pass < 3 && count < n && now() < deadline; ++pass) {
            for (int i = 0; i < n && now() < deadline;) {
                int m = 0;
                for (; m < BATCH && i < n; ++i)
                    if (!answered[i + 1]) batch->set(m++, static_cast<std::uint64_t>(i + 1), source_address(base, i));
                if (m == 0) continue;
                batch->send(sock.fd, m);
                // collect what came back: wait at most 20 ms for the batch
                unsigned char buf[128];
                for (int got = 0; got < m;) {
                    ssize_t r = recv(sock.fd, buf, sizeof buf, 0);
                    if (r < 0) break;
                    std::uint64_t seq = get64(buf + 24);
                    if (r >= static_cast<ssize_t>(PKT) && (buf[0] & 7) == 4 && seq >= 1 &&
                        seq <= static_cast<std::uint64_t>(n) && !answered[seq]) {
                        answered[seq] = 1;
                        ++count;
                        ++got;
                    }
                }
            }
        }
        return count;
    }
};

// Sends one request from 127.0.0.1 until the server at 127.0.0.1:123 answers;
// false at the time-out or when the server process exits (*gone, its status).
bool answers(double timeout, pid_t server, bool *gone = nullptr, int *status_out = nullptr) {
    Socket sock;
    sock.fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct timeval tv {0, 200000};
    setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to = inet(INADDR_LOOPBACK, NTP_PORT);
    unsigned char req[PKT] = {0x23}, buf[128];
    put64(req + 40, 0x123456789abcdefULL);
    const double deadline = now() + timeout;
    int status;
    while (now() < deadline) {
        if (server > 0 && exited(server, &status)) {
            if (gone) *gone = true;
            if (status_out) *status_out = status;
            return false;
        }
        sendto(sock.fd, req, PKT, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        ssize_t n = recv(sock.fd, buf, sizeof buf, 0);
        if (n >= static_cast<ssize_t>(PKT) && (buf[0] & 7) == 4 && std::memcmp(buf + 24, req + 40, 8) == 0)
            return true;
    }
    return false;
}

// ---- the servers ------------------------------------------------------------

enum class Kind { baseline, tempod, chronyd };

struct Server {
    std::string label;
    Kind kind;
    std::string program;
    std::string why_not;  // set once it could not be measured
};

struct Servers {
    const Options &opt;
    std::string dir;
    int server_cpu;
    int runs = 0;

    std::vector<std::string> pinned(std::vector<std::string> cmd) const {
        if (server_cpu < 0) return cmd;
        cmd.insert(cmd.begin(), {"taskset", "-c", std::to_string(server_cpu)});
        return cmd;
    }

    // Starts it and waits for its first answer; -1 with s.why_not set.
    // tempod_config: the lines of tempod's configuration file.
    pid_t start(Server &s, const std::string &tempod_config = "") {
        std::string d = dir + "/run" + std::to_string(++runs);
        fs::create_directories(d);
        std::vector<std::string> cmd;
        switch (s.kind) {
        case Kind::baseline:
            cmd = {self_path(), "--baseline-server"};
            break;
        case Kind::tempod: {
            if (access(opt.preload.c_str(), R_OK) != 0) {
                s.why_not = "no model clock preload library at " + opt.preload;
                return -1;
            }
            fs::create_directories(d + "/stats");
            std::ofstream(d + "/tempod.conf") << tempod_config;
            std::string model = "state=" + d + "/modelclock.state,log=" + d + "/modelclock.log";
            cmd = {"setpriv", "--inh-caps=-sys_time", "--bounding-set=-sys_time", "--", "env",
                   "LD_PRELOAD=" + opt.preload, "MODELCLOCK=" + model, s.program, "-n", "-c",
                   d + "/tempod.conf", "-l", d + "/server.log", "-p", d + "/tempod.pid", "-s", d + "/stats"};
            break;
        }
        case Kind::chronyd:
            std::ofstream(d + "/chronyd.conf") << "local stratum 1\nallow\ncmdport 0\nbindcmdaddress /\n"
                                               << "pidfile " << d << "/chronyd.pid\n";
            cmd = {"setpriv", "--inh-caps=-sys_time", "--bounding-set=-sys_time", "--", s.program,
                   "-x", "-d", "-u", "root", "-f", d + "/chronyd.conf"};
            break;
        }
        if (s.kind != Kind::baseline && access(s.program.c_str(), X_OK) != 0) {
            s.why_not = "no program at " + s.program;
            return -1;
        }
        pid_t pid = spawn(pinned(cmd), d + "/server.out");
        bool gone = false;
        int status = 0;
        if (!answers(15, pid, &gone, &status)) {
            std::string log = tail(read_file(d + "/server.log"), 6) + tail(read_file(d + "/server.out"), 6);
            if (!gone) stop(pid);
            s.why_not = gone ? "it exited at start" : "it did not answer within 15 s";
            if (gone && WIFEXITED(status)) s.why_not += " (status " + std::to_string(WEXITSTATUS(status)) + ")";
            if (!log.empty()) s.why_not += "; its last words:\n" + log;
            return -1;
        }
        return pid;
    }
};

// The daemon's "mru_depth" through one mode 6 read-variables request to
// 127.0.0.1:123; nullopt when no well-formed reply came within 2 s.
std::optional<long> mru_depth_of_tempod() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in to = inet(INADDR_LOOPBACK, NTP_PORT);
    const char item[] = "mru_depth";
    const std::size_t n = sizeof(item) - 1;
    unsigned char req[12 + 12] = {0x16, 2, 0x4d, 0x36, 0, 0, 0, 0, 0, 0, 0, static_cast<unsigned char>(n)};
    std::memcpy(req + 12, item, n);
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::optional<long> depth;
    if (sendto(fd, req, sizeof(req), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)) ==
        static_cast<ssize_t>(sizeof(req))) {
        unsigned char rep[600];
        ssize_t got = recv(fd, rep, sizeof(rep), 0);
        if (got >= 12 && (rep[1] & 0xc0) == 0x80 && rep[2] == 0x4d && rep[3] == 0x36) {
            std::size_t count = (rep[10] << 8) | rep[11];
            std::string text(reinterpret_cast<char *>(rep) + 12,
                             std::min<std::size_t>(count, static_cast<std::size_t>(got) - 12));
            if (text.compare(0, n + 1, std::string(item) + "=") == 0)
                depth = std::strtol(text.c_str() + n + 1, nullptr, 10);
        }
    }
    close(fd);
    return depth;
}

// The q-quantile (0..1) of v, nearest rank; NaN for none.
double quantile(std::vector<double> v, double q) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    std::size_t i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
    return v[std::min(v.size() - 1, i > 0 ? i - 1 : 0)];
}

double median(const std::vector<double> &v) {
    if (v.empty()) return NAN;
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    std::size_t n = s.size();
    return n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
}

Options parse(int argc, char **argv) {
    Options o;
    std::string build = fs::path(self_path()).parent_path().parent_path().string();
    o.tempod = build + "/tempod/tempod";
    o.preload = build + "/tests/preload/libmodelclock_preload.so";
    auto value = [&](int &i) -> std::string {
        if (i + 1 >= argc) fail(std::string("missing value after ") + argv[i]);
        return argv[++i];
    };
    auto to_int = [&](const std::string &what, const std::string &v, int lo, int hi) {
        char *end = nullptr;
        long n = std::strtol(v.c_str(), &end, 10);
        if (v.empty() || *end || n < lo || n > hi) fail("bad value for " + what + ": " + v);
        return static_cast<int>(n);
    };
    auto number = [&](int &i, int lo, int hi) {
        std::string what = argv[i];
        return to_int(what, value(i), lo, hi);
    };
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--quick") {
            o.quick = true;
            o.seconds = 1;
            o.warmup = 0.5;
            o.mem_addresses = 1000;
        } else if (a == "--rounds") {
            o.rounds = number(i, 1, 20);
        } else if (a == "--senders") {
            o.senders = number(i, 1, 64);
        } else if (a == "--addresses") {
            o.addresses = number(i, 1, 65000);
        } else if (a == "--seconds") {
            o.seconds = number(i, 1, 600);
        } else if (a == "--closed") {
            std::string v = value(i);
            std::size_t colon = v.find(':');
            if (colon == std::string::npos) fail("bad value for --closed (S:W): " + v);
            o.closed.push_back({to_int("--closed", v.substr(0, colon), 1, 14),
                                to_int("--closed", v.substr(colon + 1), 1, 4096)});
        } else if (a == "--tempod") {
            o.tempod = value(i);
        } else if (a == "--preload") {
            o.preload = value(i);
        } else if (a == "--chronyd") {
            o.chronyd = value(i);
        } else if (a == "--also") {
            std::string v = value(i);
            std::size_t eq = v.find('=');
            if (eq == std::string::npos || eq == 0 || eq + 1 == v.size())
                fail("bad value for --also (LABEL=PATH): " + v);
            o.also.emplace_back(v.substr(0, eq), v.substr(eq + 1));
        } else {
            fail("usage: server_rate [--quick] [--rounds N] [--senders N] [--addresses K] "
                 "[--seconds S] [--closed S:W]... [--tempod PATH] [--preload PATH] "
                 "[--chronyd PATH|none] [--also LABEL=PATH]...");
        }
    }
    if (o.closed.empty()) o.closed = {{1, 32}, {4, 4}};
    return o;
}

// ---- the table --------------------------------------------------------------

struct Load {
    std::string name;
    bool closed;
    ClosedLoad shape;
};

// Figures of one server: per load, per round; stamp errors pooled.
struct Column {
    std::map<std::string, std::vector<double>> rate;     // load name -> per round
    std::map<std::string, std::vector<double>> offered;  // open loop
    std::map<std::string, std::vector<double>> errors;   // load name -> all samples (us)
    std::map<std::string, std::uint64_t> lost;
    double rss_idle = NAN, rss_after = NAN, locked_idle = NAN;
    int touched = 0;
    std::optional<long> mru_depth;
};

std::string cell(double v, const char *fmt) {
    if (std::isnan(v)) return "-";
    char b[32];
    std::snprintf(b, sizeof b, fmt, v);
    return b;
}

void print_row(const std::string &name, const std::vector<std::string> &cells) {
    std::printf("%-34s", name.c_str());
    for (const std::string &c : cells) std::printf(" %12s", c.c_str());
    std::printf("\n");
}

// Median over the rounds of a's rate / b's rate within each round.
double ratio(const Column &a, const Column &b, const std::string &load) {
    auto ia = a.rate.find(load), ib = b.rate.find(load);
    if (ia == a.rate.end() || ib == b.rate.end()) return NAN;
    std::vector<double> r;
    for (std::size_t i = 0; i < std::min(ia->second.size(), ib->second.size()); ++i)
        if (ib->second[i] > 0) r.push_back(ia->second[i] / ib->second[i]);
    return median(r);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "--baseline-server") == 0) {
        if (!getenv(NETNS_FLAG) || !only_loopback()) fail("the baseline server runs only in the benchmark's namespace");
        return baseline_server();
    }
    Options opt = parse(argc, argv);
    if (!getenv(NETNS_FLAG)) reexec_in_private_netns(argc, argv);
    if (!only_loopback()) fail("not in a private network namespace; refusing to bind port 123");
    if (holds_clock_right()) fail("refusing to run with CAP_SYS_TIME");
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);

    char tmpl[] = "/tmp/server_rate.XXXXXX";
    if (!mkdtemp(tmpl)) fail("cannot make a temporary directory");
    std::vector<int> cpus = usable_cpus();
    int server_cpu = cpus.size() > 1 ? cpus[0] : -1;
    std::vector<int> gen_cpus(cpus.size() > 1 ? cpus.begin() + 1 : cpus.end(), cpus.end());
    Servers servers{opt, tmpl, server_cpu};
    Generator gen{opt, gen_cpus};

    std::vector<Server> list = {{"baseline", Kind::baseline, "", ""}, {"tempod", Kind::tempod, opt.tempod, ""}};
    for (auto &[label, path] : opt.also) list.push_back({label, Kind::tempod, path, ""});
    if (opt.chronyd != "none") list.push_back({"chronyd", Kind::chronyd, opt.chronyd, ""});
    std::vector<Load> loads;
    {
        char name[64];
        std::snprintf(name, sizeof name, "open loop, %d senders", opt.senders);
        loads.push_back({name, false, {0, 0}});
        for (ClosedLoad c : opt.closed) {
            std::snprintf(name, sizeof name, "closed loop, %d x %d", c.senders, c.window);
            loads.push_back({name, true, c});
        }
    }
    std::vector<Column> cols(list.size());

    std::printf("server_rate: %d source addresses, %.0f s per run, %d round(s), server on CPU %d, "
                "%zu CPU(s)\n",
                opt.addresses, opt.seconds, opt.rounds, server_cpu, cpus.size());
    bool counts_ok = true;
    for (int r = 0; r < opt.rounds; ++r) {
        for (std::size_t j = 0; j < list.size(); ++j) {
            std::size_t idx = (j + static_cast<std::size_t>(r)) % list.size();  // rotated order
            Server &s = list[idx];
            if (!s.why_not.empty()) continue;
            pid_t pid = servers.start(s);
            if (pid < 0) {
                std::printf("%s: not measured: %s\n", s.label.c_str(), s.why_not.c_str());
                continue;
            }
            for (const Load &l : loads) {
                Figures f = l.closed ? gen.closed_loop(l.shape) : gen.open_loop();
                Column &c = cols[idx];
                c.rate[l.name].push_back(f.replies);
                if (l.closed) {
                    c.errors[l.name].insert(c.errors[l.name].end(), f.errors_us.begin(), f.errors_us.end());
                    c.lost[l.name] += f.lost;
                    std::printf("round %d %s, %s: %.0f replies/s", r + 1, s.label.c_str(), l.name.c_str(),
                                f.replies);
                    if (s.kind != Kind::baseline && !f.errors_us.empty())
                        std::printf(", receive stamp %.1f/%.1f us (median/99%%)", quantile(f.errors_us, 0.5),
                                    quantile(f.errors_us, 0.99));
                    if (f.lost) std::printf(", %llu lost", static_cast<unsigned long long>(f.lost));
                    std::printf("\n");
                } else {
                    c.offered[l.name].push_back(f.offered);
                    std::printf("round %d %s, %s: %.0f replies/s (offered %.0f/s)\n", r + 1, s.label.c_str(),
                                l.name.c_str(), f.replies, f.offered);
                }
                if (f.replies <= 0) counts_ok = false;
            }
            stop(pid);
        }
    }

    // memory: each NTP server afresh, idle and after the addresses
    const double mib = 1024.0 * 1024.0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        Server &s = list[i];
        if (s.kind == Kind::baseline || !s.why_not.empty()) continue;
        pid_t pid = servers.start(s, "mru maxdepth " + std::to_string(std::max(opt.mem_addresses, 100000)) + "\n");
        if (pid < 0) {
            std::printf("%s memory: not measured: %s\n", s.label.c_str(), s.why_not.c_str());
            continue;
        }
        sleep_s(1);
        auto idle = memory_of(pid);
        int n = gen.touch(opt.mem_addresses);
        sleep_s(0.5);
        auto after = memory_of(pid);
        Column &c = cols[i];
        if (s.kind == Kind::tempod) c.mru_depth = mru_depth_of_tempod();
        stop(pid);
        c.rss_idle = idle.first / mib;
        c.locked_idle = idle.second / mib;
        c.rss_after = after.first / mib;
        c.touched = n;
        std::printf("%s memory: rss %.1f MiB idle (locked %.1f), %.1f MiB after %d addresses answered "
                    "(+%.0f octets per address)\n",
                    s.label.c_str(), c.rss_idle, c.locked_idle, c.rss_after, n,
                    n > 0 ? double(after.first - idle.first) / n : 0.0);
        if (s.kind == Kind::tempod)
            std::printf("%s mru_depth: %s (mode 6)\n", s.label.c_str(),
                        c.mru_depth ? std::to_string(*c.mru_depth).c_str() : "no reply");
        if (n <= 0) counts_ok = false;
    }

    // the table: medians over the rounds
    std::printf("\nserver_rate: medians of %d round(s)\n", opt.rounds);
    std::vector<std::string> head;
    for (const Server &s : list) head.push_back(s.label);
    print_row("", head);
    auto row = [&](const std::string &name, auto value) {
        std::vector<std::string> cells;
        for (std::size_t i = 0; i < list.size(); ++i) cells.push_back(value(list[i], cols[i]));
        print_row(name, cells);
    };
    for (const Load &l : loads)
        row(l.name + " (replies/s)", [&](const Server &, const Column &c) {
            auto it = c.rate.find(l.name);
            return cell(it == c.rate.end() ? NAN : median(it->second), "%.0f");
        });
    for (const Load &l : loads) {
        if (!l.closed) continue;
        for (double q : {0.5, 0.99})
            row("  " + std::to_string(l.shape.senders) + " x " + std::to_string(l.shape.window) +
                    " receive stamp " + (q == 0.5 ? "median" : "99%") + " (us)",
                [&](const Server &s, const Column &c) {
                    auto it = c.errors.find(l.name);
                    if (s.kind == Kind::baseline || it == c.errors.end()) return std::string("-");
                    return cell(quantile(it->second, q), "%.1f");
                });
    }
    row("rss idle (MiB)", [&](const Server &, const Column &c) { return cell(c.rss_idle, "%.1f"); });
    row("rss after " + std::to_string(opt.mem_addresses) + " addresses (MiB)",
        [&](const Server &, const Column &c) { return cell(c.rss_after, "%.1f"); });

    // the ratios of every tempod column
    auto find = [&](Kind k) -> const Column * {
        for (std::size_t i = 0; i < list.size(); ++i)
            if (list[i].kind == k && list[i].why_not.empty()) return &cols[i];
        return nullptr;
    };
    const Column *base = find(Kind::baseline), *chrony = find(Kind::chronyd);
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].kind != Kind::tempod || !list[i].why_not.empty()) continue;
        for (const Load &l : loads) {
            std::string line = list[i].label + " " + l.name + ":";
            if (base) line += " " + cell(ratio(cols[i], *base, l.name), "%.2f") + " x baseline";
            if (chrony) line += ", " + cell(ratio(cols[i], *chrony, l.name), "%.2f") + " x chronyd";
            if (!l.closed && base) {
                double mb = median(base->rate.at(l.name)), mo = median(base->offered.at(l.name));
                if (mo < 1.2 * mb)
                    line += " (the generator offered " + cell(mo, "%.0f") + "/s, less than 1.2 x the baseline's "
                            "replies: not a flood)";
            }
            std::printf("%s\n", line.c_str());
        }
        if (chrony && !std::isnan(chrony->rss_idle) && !std::isnan(cols[i].rss_idle))
            std::printf("%s idle rss: %.2f x chronyd\n", list[i].label.c_str(), cols[i].rss_idle / chrony->rss_idle);
    }

    // the baseline and tempod must have been measured; the others may be missing
    bool measured = list[0].why_not.empty() && list[1].why_not.empty();
    std::error_code ec;
    fs::remove_all(tmpl, ec);
    return measured && counts_ok ? 0 : 1;
}
