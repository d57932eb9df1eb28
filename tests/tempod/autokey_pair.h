// Two Autokey hosts in two processes, forked from one test: each owns its
// globals (key table, host values, crypto_flags, associations) and is set
// up from a keysdir of its own made of links to the committed fixture set
// tests/tempod/data/autokey/exchange (hosts srv, cli and peer of the group
// "grp"). The test process is the wire between them: a host's send seam
// hands each datagram to the test over a socket pair, the test writes it
// to a pcap file (IPv4 and UDP framing, for tshark) and delivers it to the
// other host, which passes it to receive as the input handler would. The
// test drives the one-second timer of both hosts in turn, so a run is the
// same every time but for the random numbers of the keys and cookies.
//
// In a host: a FixedClock moved one second per tick, its own cryptostats
// file and log file in its directory (Pair::dir(side)). PAIR_DEBUG=N in
// the environment sets the hosts' debug level (1 prints every field and
// request with the association's crypto_status).
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "autokey_harness.h"
#include "pcap_writer.h"
#include "select.h"

namespace autokeypair {

namespace fs = std::filesystem;

// What one host is: its name in the fixtures, its address, the identity
// scheme whose server key it holds ("" none) and whose client parameters
// it holds, and what it does after the set-up (make its associations; it
// runs in the host's process).
struct HostSpec {
    std::string name;
    std::string address;
    std::string server_scheme;  // "iff", "gq", "mv" or ""
    std::string client_scheme;
    bool orphan = false;        // synchronised by orphan mode from the first tick
    bool leapfile = false;      // the leap fixture in the leap table
    std::string broadcast;      // the interface's broadcast address, or ""
    std::function<void(local_interface *)> configure;
};

// One datagram on the wire between the hosts.
struct Datagram {
    int from;            // 0 or 1
    u_long tick;         // test clock second of the run when it was sent
    sockaddr_u src, dst;
    std::vector<u_char> data;
};

// The fields of a datagram: (word 0, length) each, in order, as the engine
// walks them (the MAC is what follows when 24 octets or fewer remain).
inline std::vector<std::pair<u_int32, u_int32>> fields_of(const std::vector<u_char> &d) {
    std::vector<std::pair<u_int32, u_int32>> out;
    size_t off = LEN_PKT_NOMAC;
    while (d.size() > off && d.size() - off > MAX_MAC_LEN) {
        const u_int32 w = get_be32(d.data() + off);
        const u_int32 len = w & 0xffff;
        if (len < 4 || off + len > d.size()) break;
        out.emplace_back(w & 0xffff0000u, len);
        off += len;
    }
    return out;
}

// The MAC key id of a datagram (0 without MAC).
inline keyid_t keyid_of(const std::vector<u_char> &d) {
    size_t off = LEN_PKT_NOMAC;
    for (const auto &f : fields_of(d)) off += f.second;
    return d.size() > off ? get_be32(d.data() + off) : 0;
}

class Pair {
public:
    // Forks the two hosts; dir holds their directories and the pcap file.
    Pair(const std::string &dir, testsupport::FixedClock *clock, HostSpec a, HostSpec b)
        : dir_(dir), pcap_(dir + "/pair.pcap") {
        specs_[0] = std::move(a);
        specs_[1] = std::move(b);
        for (int side = 0; side < 2; side++) make_keysdir(side);
        for (int side = 0; side < 2; side++) {
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) {
                ADD_FAILURE() << "socketpair";
                return;
            }
            std::fflush(nullptr);
            pid_t pid = fork();
            if (pid == 0) {
                close(sv[0]);
                for (int j = 0; j < side; j++) close(fd_[j]);
                host_main(sv[1], side, clock);
                _exit(0);
            }
            close(sv[1]);
            pid_[side] = pid;
            fd_[side] = sv[0];
        }
    }
    ~Pair() {
        for (int side = 0; side < 2; side++) {
            if (fd_[side] < 0) continue;
            const char x = 'X';
            (void)::send(fd_[side], &x, 1, MSG_NOSIGNAL);
            close(fd_[side]);
            int status = 0;
            waitpid(pid_[side], &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                ADD_FAILURE() << specs_[side].name << " ended with status " << status;
        }
    }
    Pair(const Pair &) = delete;
    Pair &operator=(const Pair &) = delete;

    std::string dir(int side) const { return dir_ + "/" + specs_[side].name; }
    const std::vector<Datagram> &trace() const { return trace_; }
    std::string pcap_path() const { return dir_ + "/pair.pcap"; }

    // seconds of both timers, host 0 first in each second; until(report of
    // the side) may end the run early (checked each second).
    void run(int seconds, int side = -1,
             const std::function<bool(const std::string &)> &until = nullptr) {
        for (int s = 0; s < seconds && ok_; s++) {
            tick_++;
            for (int h = 0; h < 2 && ok_; h++) pump(h, request(h, "T"));
            if (until && side >= 0 && until(report(side))) return;
        }
    }

    // The host's state: "name=value" words, one line per association
    // ("assoc id=... hmode=... status=0x... flash=0x... flags=0x...
    // reach=... syspeer=0|1"), a line "sys leap=... stratum=...", then
    // "event 0x85 <text>" lines of the events since the start.
    std::string report(int side) { return text_of(request(side, "Q")); }

    // A command run in the host (see host_command); the datagrams it sends
    // go on the wire.
    void command(int side, const std::string &cmd) { pump(side, request(side, "C" + cmd)); }

    // What the host's cryptostats file holds.
    std::string cryptostats(int side) {
        request(side, "F");  // flushed
        return testsupport::slurp(dir(side) + "/cryptostats");
    }
    std::string log(int side) {
        request(side, "F");
        return testsupport::slurp(dir(side) + "/log");
    }

    // The word of a report line "key=..." in the association line (the
    // first), as a number.
    static unsigned long value(const std::string &report, const std::string &key) {
        const size_t at = report.find(" " + key + "=");
        if (at == std::string::npos) return ~0UL;
        return std::stoul(report.substr(at + key.size() + 2), nullptr, 0);
    }

    bool ok() const { return ok_; }

private:
    // --- the test's side
    struct Reply {
        std::vector<Datagram> sent;
        std::vector<u_char> text;
    };

    Reply request(int side, const std::string &msg) {
        Reply r;
        if (!ok_) return r;
        if (::send(fd_[side], msg.data(), msg.size(), MSG_NOSIGNAL) < 0) return fail(side, r);
        for (;;) {
            std::vector<u_char> buf(4096);
            ssize_t n = recv(fd_[side], buf.data(), buf.size(), 0);
            if (n <= 0) return fail(side, r);
            buf.resize(static_cast<size_t>(n));
            if (buf[0] == 'D') return r;
            if (buf[0] == 'R') {
                r.text.assign(buf.begin() + 1, buf.end());
            } else if (buf[0] == 'P' && buf.size() > 1 + 2 * sizeof(sockaddr_u)) {
                Datagram d{side, tick_, {}, {}, {}};
                std::memcpy(&d.src, buf.data() + 1, sizeof(sockaddr_u));
                std::memcpy(&d.dst, buf.data() + 1 + sizeof(sockaddr_u), sizeof(sockaddr_u));
                d.data.assign(buf.begin() + 1 + 2 * sizeof(sockaddr_u), buf.end());
                r.sent.push_back(std::move(d));
            }
        }
    }

    Reply &fail(int side, Reply &r) {
        ADD_FAILURE() << "host " << specs_[side].name << " is gone";
        ok_ = false;
        return r;
    }

    // Delivers what a host sent to the other, and their answers back, until
    // the wire is quiet (bounded).
    void pump(int, Reply first) {
        std::deque<Datagram> q(first.sent.begin(), first.sent.end());
        for (int n = 0; !q.empty() && n < 64 && ok_; n++) {
            Datagram d = std::move(q.front());
            q.pop_front();
            pcap_.frame(d.src, d.dst, d.data);
            trace_.push_back(d);
            const int to = 1 - d.from;
            std::string msg = "P";
            msg.append(reinterpret_cast<const char *>(&d.src), sizeof(sockaddr_u));
            msg.append(reinterpret_cast<const char *>(d.data.data()), d.data.size());
            Reply r = request(to, msg);
            for (auto &x : r.sent) q.push_back(std::move(x));
        }
    }

    static std::string text_of(const Reply &r) { return std::string(r.text.begin(), r.text.end()); }

    void make_keysdir(int side) {
        const HostSpec &h = specs_[side];
        const std::string keys = dir(side) + "/keys";
        fs::create_directories(keys);
        const std::string fx = autokeytest::fixture("exchange") + "/";
        auto link = [&](const std::string &target, const std::string &name) {
            fs::create_symlink(fx + target, keys + "/" + name);
        };
        link("ntpkey_host_" + h.name, "ntpkey_host_" + h.name);
        link("ntpkey_cert_" + h.name, "ntpkey_cert_" + h.name);
        static const std::map<std::string, std::string> server_keys = {
            {"iff", "ntpkey_IFFkey_grp.4007750400"},
            {"gq", "ntpkey_GQkey_grp.4007750400"},
            {"mv", "ntpkey_mvkey_grp.4007750400"}};
        if (!h.server_scheme.empty())
            link(server_keys.at(h.server_scheme), "ntpkey_" + h.server_scheme + "key_" + h.name);
        if (!h.client_scheme.empty())
            link("ntpkey_" + h.client_scheme + "par_grp", "ntpkey_" + h.client_scheme + "par_grp");
    }

    // --- the host's side
    static int &wire() {
        static int fd = -1;
        return fd;
    }
    static void send_seam(sockaddr_u *dest, local_interface *src, int, const void *pkt, int len) {
        std::string msg = "P";
        sockaddr_u s;
        ZERO_SOCK(&s);
        if (src != nullptr) s = src->sin;
        msg.append(reinterpret_cast<const char *>(&s), sizeof(s));
        msg.append(reinterpret_cast<const char *>(dest), sizeof(sockaddr_u));
        msg.append(static_cast<const char *>(pkt), static_cast<size_t>(len));
        (void)::send(wire(), msg.data(), msg.size(), MSG_NOSIGNAL);
    }
    static void done() {
        const char d = 'D';
        (void)::send(wire(), &d, 1, MSG_NOSIGNAL);
    }

    void host_main(int fd, int side, testsupport::FixedClock *clock) {
        wire() = fd;
        const HostSpec &me = specs_[side];
        const std::string home = dir(side);
        syslogit = 0;
        change_logfile((home + "/log").c_str(), 0);
        filegen_config(&::cryptostats, (home + "/").c_str(), "cryptostats", FILEGEN_NONE,
                       FGEN_FLAG_ENABLED);
        u_int64 now = autokeytest::STAMP + 3600;
        clock->set_ntp(now);
        sys_leap = LEAP_NOTINSYNC;
        sys_precision = -20;  // as a real clock has (the fixed clock measures none)
        autokeytest::set_keysdir(home + "/keys");
        crypto_config(CRYPTO_CONF_PRIV, me.name.c_str());
        crypto_config(CRYPTO_CONF_PW, "pw");
        if (!crypto_setup()) {
            std::fprintf(stderr, "%s: crypto_setup failed\n", me.name.c_str());
            _exit(3);
        }
        local_interface *ep = assoctest::make_iface(me.address.c_str());
        if (!me.broadcast.empty()) {
            ep->bcast = assoctest::addr(me.broadcast.c_str());
            ep->flags |= INT_BROADCAST | INT_BCASTOPEN;
        }
        if (me.leapfile) {
            FILE *f = std::fopen(testsupport::source_path("tests/tempod/data/leap-seconds.list").c_str(), "r");
            if (f == nullptr || !leapsec_load_file(f, FALSE)) _exit(4);
            std::fclose(f);
        }
        if (me.orphan) {
            sys_orphan = 5;
            orphwait = 0;
        }
        set_xmit_sendpkt(send_seam);
        // the fake interfaces only: no scan of the machine's, no socket
        timer_calls.interface_update = [](void (*)(void *, interface_info *), void *) {};
        if (getenv("PAIR_DEBUG")) debug = std::atoi(getenv("PAIR_DEBUG"));
        if (me.configure) me.configure(ep);
        for (;;) {
            std::vector<u_char> buf(4096);
            ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0 || buf[0] == 'X') break;
            buf.resize(static_cast<size_t>(n));
            switch (buf[0]) {
            case 'T':
                now++;
                clock->set_ntp(now);
                timer();
                break;
            case 'P': {
                sockaddr_u src;
                std::memcpy(&src, buf.data() + 1, sizeof(src));
                l_fp arrival;
                get_systime(&arrival);
                assoctest::deliver(src, ep, arrival, buf.data() + 1 + sizeof(src),
                                   static_cast<int>(buf.size() - 1 - sizeof(src)));
                break;
            }
            case 'Q': {
                std::string r = "R" + state();
                (void)::send(fd, r.data(), r.size(), MSG_NOSIGNAL);
                break;
            }
            case 'C':
                host_command(std::string(buf.begin() + 1, buf.end()), ep);
                break;
            case 'F':
                if (::cryptostats.fp != nullptr) std::fflush(::cryptostats.fp);
                break;
            default:
                break;
            }
            done();
        }
        if (::cryptostats.fp != nullptr) std::fflush(::cryptostats.fp);
    }

    static std::string state() {
        std::ostringstream o;
        for (peer *p = peer_list; p != nullptr; p = p->list_link) {
            char line[256];
            std::snprintf(line, sizeof(line),
                          "assoc id=%u hmode=%d status=0x%x flash=0x%x flags=0x%x reach=%u "
                          "syspeer=%d cookie=%d\n",
                          p->associd, p->hmode, p->crypto_status, p->flash, p->flags, p->reach,
                          p == sys_peer ? 1 : 0, p->assoc_cookie != 0 ? 1 : 0);
            o << line;
        }
        o << "sys leap=" << static_cast<int>(sys_leap) << " stratum=" << static_cast<int>(sys_stratum)
          << " flags=0x" << std::hex << crypto_flags << std::dec << " received=" << sys_received
          << " badlength=" << sys_badlength << " declined=" << sys_declined
          << " restricted=" << sys_restricted << " badauth=" << sys_badauth << "\n";
        int n;
        const event_note *e = event_log_get(&n);
        for (int i = 0; i < n; i++) {
            char line[320];
            std::snprintf(line, sizeof(line), "event 0x%x %s\n", static_cast<u_int>(e[i].code),
                          e[i].text);
            o << line;
        }
        return o.str();
    }

    // Commands of a test to a host: "advance N" moves current_time on by N
    // seconds (the clock stays); "foreign" makes the association's next
    // packet use a session key that is not of its list.
    static void host_command(const std::string &cmd, local_interface *) {
        if (cmd.rfind("advance ", 0) == 0) {
            current_time += std::stoul(cmd.substr(8));
        } else if (cmd == "foreign" && peer_list != nullptr) {
            peer *p = peer_list;
            if (p->key_list != nullptr && p->key_index > 0) {
                const keyid_t id = 0x7abcdef1u;
                p->key_list[p->key_index - 1] = id;
                session_key(&p->dstadr->sin, &p->srcadr, id, p->assoc_cookie, 600);
            }
        }
    }

    std::string dir_;
    HostSpec specs_[2];
    pid_t pid_[2] = {-1, -1};
    int fd_[2] = {-1, -1};
    testsupport::Pcap pcap_;
    std::vector<Datagram> trace_;
    u_long tick_ = 0;
    bool ok_ = true;
};

}  // namespace autokeypair
