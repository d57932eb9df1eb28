// server_rate [--quick] [--rounds N] [--senders N] [--addresses K]
//             [--seconds S] [--tempod PATH] [--preload PATH]
//
// Replies per second that tempod's server gives to mode 3 requests, against
// a minimal reply loop (the baseline) on the same CPU, and tempod's memory
// with 100000 addresses in its MRU list.
//
// It re-runs itself in a private network namespace (unshare -n, lo up) and
// without CAP_SYS_TIME. The load generator: N sender threads (default 2)
// sendmmsg 48-octet mode 3 version 4 requests carrying a sequence number as
// the transmit timestamp, from one wildcard-bound socket whose source address
// cycles over K addresses (default 1000) in 127.1.0.0/16 through IP_PKTINFO;
// one receiver thread recvmmsg's the replies on the same socket and counts
// those with mode 4 whose origin is a transmit it sent, once each. A run is
// 1 s of warm-up, then S seconds (default 10) measured. Runs alternate
// baseline, tempod, baseline, tempod (--rounds pairs, default 2); both
// servers are pinned to one CPU with taskset, the generator's threads to the
// others. tempod runs on the preload model clock with an empty configuration
// file, -c, -l, -p and -s in a temporary directory.
//
// After the memory run, tempod's "mru_depth" is read with one mode 6
// request and printed (never a failure).
//
// --quick: 1 s runs and 1000 addresses for the memory figure; it checks
// only that the counts are not zero. Exit status 0 when every server
// answered, 1 otherwise (never on speed), 2 on a usage or set-up error.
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
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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

struct Options {
    bool quick = false;
    int rounds = 2;
    int senders = 2;
    int addresses = 1000;
    double seconds = 10;
    int mem_addresses = 100000;
    std::string tempod, preload;
};

double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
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

sockaddr_in inet(std::uint32_t host_order, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(host_order);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    return a;
}

// ---- processes --------------------------------------------------------------

struct Child {
    pid_t pid = -1;
};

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

int generator_socket() {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) fail("socket failed");
    int big = 64 << 20;
    if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    if (setsockopt(s, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) != 0)
        setsockopt(s, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    sockaddr_in any = inet(INADDR_ANY, 0);
    if (bind(s, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) fail("bind failed");
    struct timeval tv {0, 100000};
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
            if (r <= 0) {
                if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOBUFS)) return sent;
                return sent;
            }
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
    double replies = 0;  // counted replies per second
    double offered = 0;  // requests sent per second
};

struct Generator {
    const Options &opt;
    std::vector<int> cpus;  // for the generator's threads

    // One measured run against the server at 127.0.0.1:123.
    Figures run(double seconds) {
        Socket sock;
        sock.fd = generator_socket();
        const sockaddr_in server = inet(INADDR_LOOPBACK, NTP_PORT);
        const std::uint32_t base = (127u << 24) | (1u << 16);
        SentSet sent(std::size_t(1) << 28);
        std::atomic<std::uint64_t> next_seq{1};
        std::atomic<bool> go{true}, measuring{false};
        std::atomic<std::uint64_t> sent_in_window{0}, counted{0};
        const double warmup = 1.0;
        const std::size_t cap = sent.capacity();

        auto receiver = std::thread([&] {
            pin_thread(cpus.empty() ? -1 : cpus[0]);
            static thread_local unsigned char buf[BATCH][128];
            mmsghdr msgs[BATCH];
            iovec iov[BATCH];
            for (int i = 0; i < BATCH; ++i) {
                iov[i] = {buf[i], sizeof buf[i]};
                std::memset(&msgs[i], 0, sizeof msgs[i]);
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            while (go.load(std::memory_order_relaxed)) {
                int n = recvmmsg(sock.fd, msgs, BATCH, 0, nullptr);
                if (n <= 0) continue;  // the 100 ms receive time-out lets us see go
                if (!measuring.load(std::memory_order_relaxed)) {
                    for (int i = 0; i < n; ++i) sent.take(get64(buf[i] + 24));
                    continue;
                }
                std::uint64_t c = 0;
                for (int i = 0; i < n; ++i)
                    if (msgs[i].msg_len >= PKT && (buf[i][0] & 7) == 4 && sent.take(get64(buf[i] + 24))) ++c;
                counted.fetch_add(c, std::memory_order_relaxed);
            }
        });

        std::vector<std::thread> senders;
        for (int t = 0; t < opt.senders; ++t) {
            senders.emplace_back([&, t] {
                pin_thread(cpus.size() > 1 ? cpus[1 + t % (cpus.size() - 1)] : -1);
                Batch batch(server);
                int k = (t * 7919) % opt.addresses;
                while (go.load(std::memory_order_relaxed)) {
                    std::uint64_t first = next_seq.fetch_add(BATCH, std::memory_order_relaxed);
                    if (first + BATCH >= cap) break;  // bounded: never reuse a number
                    for (int i = 0; i < BATCH; ++i) {
                        sent.add(first + i);
                        batch.set(i, first + i, source_address(base, k));
                        k = (k + 1) % opt.addresses;
                    }
                    int n = batch.send(sock.fd, BATCH);
                    if (measuring.load(std::memory_order_relaxed))
                        sent_in_window.fetch_add(n, std::memory_order_relaxed);
                }
            });
        }

        sleep_s(warmup);
        double t0 = now();
        measuring = true;
        sleep_s(seconds);
        measuring = false;
        double t1 = now();
        go = false;
        for (auto &s : senders) s.join();
        receiver.join();
        return {counted / (t1 - t0), sent_in_window / (t1 - t0)};
    }

    // One request from each of n addresses in 127.2.0.0/15, all within 60 s;
    // returns how many distinct addresses were answered.
    int touch(int n) {
        Socket sock;
        sock.fd = generator_socket();
        struct timeval tv {0, 20000};
        setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const sockaddr_in server = inet(INADDR_LOOPBACK, NTP_PORT);
        const std::uint32_t base = (127u << 24) | (2u << 16);
        std::vector<char> answered(static_cast<std::size_t>(n) + 1, 0);
        int count = 0;
        Batch batch(server);
        const double deadline = now() + 50;
        for (int pass = 0; pass < 3 && count < n && now() < deadline; ++pass) {
            for (int i = 0; i < n && now() < deadline;) {
                int m = 0;
                for (; m < BATCH && i < n; ++i)
                    if (!answered[i + 1]) batch.set(m++, static_cast<std::uint64_t>(i + 1), source_address(base, i));
                if (m == 0) continue;
                batch.send(sock.fd, m);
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

// ---- the two servers ------------------------------------------------------

struct Servers {
    const Options &opt;
    std::string dir;
    int server_cpu;
    std::string why_not;  // why tempod could not be measured
    pid_t tempod = -1;
    int runs = 0;

    std::vector<std::string> pinned(std::vector<std::string> cmd) const {
        if (server_cpu < 0) return cmd;
        cmd.insert(cmd.begin(), {"taskset", "-c", std::to_string(server_cpu)});
        return cmd;
    }

    pid_t start_baseline() {
        pid_t pid = spawn(pinned({self_path(), "--baseline-server"}), dir + "/baseline.out");
        if (!answers(10, pid)) {
            stop(pid);
            fail("the baseline server did not answer: " + read_file(dir + "/baseline.out"));
        }
        return pid;
    }

    // tempod with config lines, under setpriv and on the model clock; -1 with why_not set.
    pid_t start_tempod(const std::string &config) {
        if (opt.tempod.empty() || access(opt.tempod.c_str(), X_OK) != 0) {
            why_not = "no tempod program at " + (opt.tempod.empty() ? std::string("(none)") : opt.tempod);
            return -1;
        }
        if (access(opt.preload.c_str(), R_OK) != 0) {
            why_not = "no model clock preload library at " + opt.preload;
            return -1;
        }
        std::string d = dir + "/tempod" + std::to_string(++runs);
        fs::create_directories(d + "/stats");
        std::ofstream(d + "/tempod.conf") << config;
        std::string model = "state=" + d + "/modelclock.state,log=" + d + "/modelclock.log";
        std::vector<std::string> cmd = pinned(
            {"setpriv", "--inh-caps=-sys_time", "--bounding-set=-sys_time", "--", "env",
             "LD_PRELOAD=" + opt.preload, "MODELCLOCK=" + model, opt.tempod, "-n", "-c",
             d + "/tempod.conf", "-l", d + "/tempod.log", "-p", d + "/tempod.pid", "-s", d + "/stats"});
        pid_t pid = spawn(cmd, d + "/tempod.out");
        bool gone = false;
        int status = 0;
        if (!answers(15, pid, &gone, &status)) {
            std::string log = tail(read_file(d + "/tempod.log"), 6) + tail(read_file(d + "/tempod.out"), 6);
            if (!gone) stop(pid);
            why_not = gone ? "tempod exited at start" : "tempod did not answer within 15 s";
            if (gone && WIFEXITED(status)) why_not += " (status " + std::to_string(WEXITSTATUS(status)) + ")";
            if (!log.empty()) why_not += "; its last words:\n" + log;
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
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(NTP_PORT);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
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
    auto number = [&](int &i, int lo, int hi) {
        std::string v = value(i);
        char *end = nullptr;
        long n = std::strtol(v.c_str(), &end, 10);
        if (v.empty() || *end || n < lo || n > hi)
            fail(std::string("bad value for ") + argv[i - 1] + ": " + v);
        return static_cast<int>(n);
    };
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--quick") {
            o.quick = true;
            o.seconds = 1;
            o.mem_addresses = 1000;
        } else if (a == "--rounds") {
            o.rounds = number(i, 1, 20);
        } else if (a == "--senders") {
            o.senders = number(i, 1, 64);
        } else if (a == "--addresses") {
            o.addresses = number(i, 1, 65000);
        } else if (a == "--seconds") {
            o.seconds = number(i, 1, 600);
        } else if (a == "--tempod") {
            o.tempod = value(i);
        } else if (a == "--preload") {
            o.preload = value(i);
        } else {
            fail("usage: server_rate [--quick] [--rounds N] [--senders N] [--addresses K] "
                 "[--seconds S] [--tempod PATH] [--preload PATH]");
        }
    }
    return o;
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
    Servers servers{opt, tmpl, server_cpu, "", -1, 0};
    Generator gen{opt, gen_cpus};

    std::printf("server_rate: %d sender thread(s), %d source addresses, %.0f s per run, "
                "server on CPU %d, %zu CPU(s)\n",
                opt.senders, opt.addresses, opt.seconds, server_cpu, cpus.size());
    std::vector<double> base_rates, base_offered, ratios;
    bool tempod_ok = true, counts_ok = true;
    for (int r = 0; r < opt.rounds; ++r) {
        pid_t b = servers.start_baseline();
        Figures fb = gen.run(opt.seconds);
        stop(b);
        std::printf("baseline: %.0f replies/s (offered %.0f/s)\n", fb.replies, fb.offered);
        base_rates.push_back(fb.replies);
        base_offered.push_back(fb.offered);
        if (fb.replies <= 0) counts_ok = false;

        if (!tempod_ok) continue;
        pid_t t = servers.start_tempod("");
        if (t < 0) {
            std::printf("tempod: not measured: %s\n", servers.why_not.c_str());
            tempod_ok = false;
            continue;
        }
        Figures ft = gen.run(opt.seconds);
        stop(t);
        std::printf("tempod: %.0f replies/s (offered %.0f/s)\n", ft.replies, ft.offered);
        if (ft.replies <= 0) counts_ok = false;
        if (fb.replies > 0) ratios.push_back(ft.replies / fb.replies);
    }

    if (tempod_ok && !ratios.empty()) {
        double mb = median(base_rates), mo = median(base_offered);
        if (mo < 1.2 * mb)
            std::printf("ratio: not reported: the generator offered %.0f/s, less than 1.2 x the "
                        "baseline's %.0f replies/s\n", mo, mb);
        else
            std::printf("ratio: %.2f (target 0.80)\n", median(ratios));
    }

    if (tempod_ok) {
        pid_t t = servers.start_tempod("mru maxdepth " + std::to_string(std::max(opt.mem_addresses, 100000)) + "\n");
        if (t < 0) {
            std::printf("tempod rss: not measured: %s\n", servers.why_not.c_str());
            tempod_ok = false;
        } else {
            auto before = memory_of(t);
            int n = gen.touch(opt.mem_addresses);
            sleep_s(0.5);
            auto after = memory_of(t);
            std::optional<long> depth = mru_depth_of_tempod();
            stop(t);
            const double mib = 1024.0 * 1024.0;
            std::printf("tempod rss: %.1f MiB before, %.1f MiB with %d addresses in the MRU list "
                        "(+%.0f octets per address)\n",
                        before.first / mib, after.first / mib, n,
                        n > 0 ? double(after.first - before.first) / n : 0.0);
            std::printf("tempod locked: %.1f MiB before, %.1f MiB after\n", before.second / mib,
                        after.second / mib);
            if (depth)
                std::printf("tempod mru_depth: %ld (mode 6)\n", *depth);
            else
                std::printf("tempod mru_depth: no mode 6 reply\n");
            if (n <= 0) counts_ok = false;
        }
    }
    std::error_code ec;
    fs::remove_all(tmpl, ec);
    return tempod_ok && counts_ok ? 0 : 1;
}
