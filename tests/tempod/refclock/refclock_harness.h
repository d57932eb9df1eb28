// Test harness of the reference clocks: clock associations made through
// newpeer, recorders behind the framework's call table, receive buffers
// with a chosen arrival time, pseudo-terminals whose slave a driver finds
// under its fixed name, the modem-line and sleep doubles, a log capture
// and the clockstats file in the test's own directory. The programs run
// inside tests/tools/devns, so /dev, /etc, /var/spool, /tmp and System V
// shared memory are private to them. Tests set sys_peer, sys_leap and
// current_time directly.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../assoc_harness.h"
#include "filegen.h"
#include "line_doubles.h"
#include "ntp_io.h"
#include "refclock.h"
#include "stats.h"
#include "text_io.h"
#include "watched_fds.h"

namespace refclocktest {

using assoctest::addr;
using assoctest::lfp;

// What the framework asked of the engine and the event module.
struct filter_sample {
    peer *p;
    double offset, delay, disp;
};
struct reported_event {
    int code;
    peer *p;
    std::string text;
};
struct Recorded {
    std::vector<filter_sample> samples;  // clock_filter (not passed on)
    std::vector<reported_event> events;  // report_event (passed on)
    std::vector<peer *> poll_updates;    // poll_update (passed on)
    void clear() { *this = Recorded(); }
    int count(int code) const {
        int n = 0;
        for (const auto &e : events) n += e.code == code;
        return n;
    }
};
inline Recorded &recorded() {
    static Recorded r;
    return r;
}

inline void record_clock_filter(peer *p, double offset, double delay, double disp) {
    recorded().samples.push_back({p, offset, delay, disp});
}
inline void record_poll_update(peer *p, u_char mpoll) {
    recorded().poll_updates.push_back(p);
    refclock_calls_default.poll_update(p, mpoll);
}
inline void record_report_event(int code, peer *p, const char *text) {
    recorded().events.push_back({code, p, text != nullptr ? text : ""});
    refclock_calls_default.report_event(code, p, text);
}

inline refclock_state *state_of(peer *p) { return static_cast<refclock_state *>(p->procptr); }

// A receive buffer holding data, arrived at t, read from fd for p.
inline std::unique_ptr<recvbuf> buffer(const std::string &data, l_fp t, peer *p = nullptr,
                                       int fd = -1) {
    auto rb = std::make_unique<recvbuf>();
    std::memset(rb.get(), 0, sizeof(recvbuf));
    size_t n = data.size() < sizeof(rb->recv_buffer) ? data.size() : sizeof(rb->recv_buffer);
    std::memcpy(rb->recv_buffer, data.data(), n);
    rb->recv_length = static_cast<int>(n);
    rb->recv_time = t;
    rb->recv_peer = p;
    rb->fd = fd;
    rb->used = 1;
    return rb;
}

// Runs fn in a forked child (for what a process can do only once, such as
// dropping its user id or reading an environment variable for good): its
// result as the child's exit status, or -1 when the child did not exit.
inline int in_child(const std::function<int()> &fn) {
    pid_t pid = fork();
    if (pid == 0) _exit(fn());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A pseudo-terminal pair; with a name, the slave is also found there (a
// symbolic link, as "/dev/wwvb0"). The master end plays the receiver.
struct Pty {
    int master = -1, slave = -1;
    std::string slave_path, link;
    explicit Pty(const char *name = nullptr) {
        char path[128];
        if (openpty(&master, &slave, path, nullptr, nullptr) != 0) return;
        slave_path = path;
        if (name != nullptr) {
            link = name;
            std::filesystem::create_directories(std::filesystem::path(link).parent_path());
            ::unlink(name);
            if (::symlink(path, name) != 0) link.clear();
        }
    }
    ~Pty() {
        if (!link.empty()) ::unlink(link.c_str());
        if (slave != -1) ::close(slave);
        if (master != -1) ::close(master);
    }
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;
    bool ok() const { return master != -1; }
    // Writes text on the master; true when all of it went.
    bool put(const std::string &text) const {
        return ::write(master, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    // What the slave's side wrote so far (the master read until it has
    // had nothing for wait_ms).
    std::string output(int wait_ms = 50) const {
        std::string out;
        struct pollfd pfd = {master, POLLIN, 0};
        while (::poll(&pfd, 1, wait_ms) == 1 && (pfd.revents & POLLIN)) {
            char buf[512];
            ssize_t r = ::read(master, buf, sizeof(buf));
            if (r <= 0) break;
            out.append(buf, static_cast<size_t>(r));
        }
        return out;
    }
};

// Octets as lower-case hexadecimal digits (for readable comparisons), and
// back.
inline std::string hex(const std::string &s) {
    return testsupport::tohex(reinterpret_cast<const unsigned char *>(s.data()), s.size());
}
inline std::string unhex(const std::string &h) {
    std::vector<unsigned char> v = testsupport::from_hex(h);
    return std::string(v.begin(), v.end());
}

// The engine's modules reset (assoctest::Engine) and the framework's calls
// recorded; sys_precision -20, the daemon unsynchronised with no system
// peer, clockstats written to <dir>/clockstats.
class Refclock : public assoctest::Engine {
protected:
    assoctest::LogFile log;
    std::string dir;

    void SetUp() override {
        Engine::SetUp();
        refclock_reset();
        refclock_calls.clock_filter = record_clock_filter;
        refclock_calls.poll_update = record_poll_update;
        refclock_calls.report_event = record_report_event;
        recorded().clear();
        loopfilter_reset();
        sys_precision = -20;
        sys_leap = LEAP_NOTINSYNC;
        sys_peer = nullptr;
        watched_fds_reset();
        io_reset();
        reset_recvbuff();
        init_recvbuff(10);
        char tmpl[] = "/tmp/refclock-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = std::string(tmpl) + "/";
        stats_reset();
        init_util();
        stats_control = 1;
        filegen_config(&clockstats, dir.c_str(), "clockstats", FILEGEN_NONE, FGEN_FLAG_ENABLED);
    }
    void TearDown() override {
        Engine::TearDown();  // unpeers every association, clocks too
        refclock_reset();
        remove_segments();
        stats_reset();
        reset_recvbuff();
        watched_fds_reset();
        io_reset();
        std::filesystem::remove_all(dir);
    }

    // The shared-memory segments of units 0 to 7, should a test have made
    // them (they outlive the clocks by design).
    static void remove_segments() {
        for (int unit = 0; unit < 8; unit++) {
            int id = shmget(0x4e545030 + unit, 0, 0);
            if (id != -1) shmctl(id, IPC_RMID, nullptr);
        }
    }

    // A clock association made as a server line makes it; none when the
    // clock did not start.
    peer *clock(const char *text, int hmode = MODE_CLIENT, int minpoll = 4, int maxpoll = 4,
                u_int32 mode = 0) {
        sockaddr_u a = addr(text);
        return newpeer(&a, nullptr, nullptr, hmode, 4, minpoll, maxpoll, FLAG_CONFIG, MDF_UCAST,
                       mode, 0, nullptr);
    }

    // The clockstats lines written so far, without their time stamps
    // (day, seconds): address and text.
    std::vector<std::string> clockstats_lines() {
        if (clockstats.fp != nullptr) std::fflush(clockstats.fp);
        std::vector<std::string> out;
        std::istringstream in(testsupport::slurp(dir + "clockstats"));
        for (std::string line; std::getline(in, line);) {
            size_t a = line.find(' ');
            size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
            out.push_back(b == std::string::npos ? line : line.substr(b + 1));
        }
        return out;
    }
};

}  // namespace refclocktest
