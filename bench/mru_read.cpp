// mru_read [--quick]
//
// The time tempod's mode 6 server takes to hand out its MRU list, per
// entry, for a short list (1,000 entries) and a long one (100,000), in one
// process: the monitor's depth is raised, the list is filled through
// ntp_monitor with one packet from each of N addresses, and then read back
// the way the query program reads it: a nonce from opcode 12, then opcode
// 10 requests of at most 256 entries each, carrying the newest entries
// already held as priors (newest first) and the nonce of the previous
// reply. Every request is a receive buffer handed to process_control; the
// replies are caught through set_xmit_sendpkt, counted and parsed. Only
// the time inside process_control counts; a first read of the short list
// warms up and is not counted.
//
// It prints microseconds per entry for both lists and their ratio: with
// the prior looked up in the MRU hash the ratio stays near 1 (the target
// is at most 2); a lookup that walked the list would grow with the list.
//
// --quick: 1,000 and 20,000 entries. Exit status 0 when every entry came
// back exactly once, 1 otherwise (never on speed), 2 on a usage error.
#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "control.h"
#include "interface.h"
#include "logging.h"
#include "monitor.h"
#include "recvbuf.h"
#include "restrict.h"
#include "systime.h"
#include "timer.h"
#include "transmit.h"

namespace {

constexpr int BATCH = 256;
constexpr int PRIORS = 4;

std::string reply_text;  // the data of the replies to the current request
int replies;

void catch_reply(sockaddr_u *, local_interface *, int, const void *pkt, int len) {
    const u_char *p = static_cast<const u_char *>(pkt);
    if (len < 12) return;
    const int count = (p[10] << 8) | p[11];
    if ((p[1] & 0x40) == 0 && 12 + count <= len) reply_text.append(reinterpret_cast<const char *>(p) + 12, static_cast<size_t>(count));
    replies++;
}

// name=value items of a reply text (no quoted values in these replies)
std::map<std::string, std::string> parse_items(const std::string &text) {
    std::map<std::string, std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(',', at);
        if (end == std::string::npos) end = text.size();
        std::string item = text.substr(at, end - at);
        const size_t a = item.find_first_not_of(" \r\n");
        const size_t z = item.find_last_not_of(" \r\n");
        if (a != std::string::npos) {
            item = item.substr(a, z - a + 1);
            const size_t eq = item.find('=');
            out[item.substr(0, eq)] = eq == std::string::npos ? "" : item.substr(eq + 1);
        }
        at = end + 1;
    }
    return out;
}

double seconds_in_server;

// One request: header, text; the whole reply's text, "" when none came.
std::string ask(local_interface *ep, const sockaddr_u &from, int opcode, const std::string &text) {
    static recvbuf rb;
    std::memset(&rb, 0, sizeof(rb));
    u_char *b = rb.recv_buffer;
    b[0] = (2 << 3) | 6;
    b[1] = static_cast<u_char>(opcode);
    b[3] = 1;
    b[10] = static_cast<u_char>(text.size() >> 8);
    b[11] = static_cast<u_char>(text.size());
    std::memcpy(b + 12, text.data(), text.size());
    int len = static_cast<int>(12 + text.size());
    while (len & 3) b[len++] = 0;
    rb.recv_length = len;
    rb.recv_srcadr = from;
    rb.dstadr = ep;
    get_systime(&rb.recv_time);
    reply_text.clear();
    const auto t0 = std::chrono::steady_clock::now();
    process_control(&rb, 0);
    seconds_in_server += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return reply_text;
}

struct result {
    int entries;        // in the list
    int received;       // distinct addresses read back
    int duplicates;     // addresses read twice
    int requests;
    double us_per_entry;
};

result run(local_interface *ep, int n) {
    mon_stop(MON_ON);
    mon_start(MON_ON);
    l_fp now;
    get_systime(&now);
    for (int i = 0; i < n; i++) {
        recvbuf m;
        std::memset(&m, 0, sizeof(m));
        SET_AF(&m.recv_srcadr, AF_INET);
        SET_ADDR4(&m.recv_srcadr, 0x0a000000u + static_cast<u_int32>(i) + 1);
        SET_PORT(&m.recv_srcadr, 123);
        m.dstadr = ep;
        m.fd = 99;
        m.recv_time = now;
        m.recv_time.l_ui -= 10;
        m.recv_time.l_uf = static_cast<u_int32>(i) * 4096u;  // distinct, in order
        m.recv_buffer[0] = 0x23;
        m.recv_length = 48;
        ntp_monitor(&m, 0);
    }
    result r{static_cast<int>(mru_entries), 0, 0, 0, 0};
    sockaddr_u client;
    ZERO_SOCK(&client);
    SET_AF(&client, AF_INET);
    SET_ADDR4(&client, 0x7f000001u);
    SET_PORT(&client, 40000);
    seconds_in_server = 0;
    std::string nonce = parse_items(ask(ep, client, CTL_OP_REQ_NONCE, ""))["nonce"];
    std::set<std::string> seen;
    std::vector<std::pair<std::string, std::string>> newest;  // (addr, last), newest first
    for (int guard = 0; guard < n / BATCH + 10; guard++) {
        std::string text = "nonce=" + nonce + ", limit=" + std::to_string(BATCH);
        for (size_t i = 0; i < newest.size() && i < PRIORS; i++)
            text += ", addr." + std::to_string(i) + "=" + newest[i].first + ", last." +
                    std::to_string(i) + "=" + newest[i].second;
        auto items = parse_items(ask(ep, client, CTL_OP_READ_MRU, text));
        r.requests++;
        if (items.empty()) break;
        nonce = items["nonce"];
        std::vector<std::pair<std::string, std::string>> batch;
        for (int k = 0;; k++) {
            auto a = items.find("addr." + std::to_string(k));
            if (a == items.end()) break;
            batch.emplace_back(a->second, items["last." + std::to_string(k)]);
            if (!seen.insert(a->second).second) r.duplicates++;
        }
        if (items.count("now") != 0) break;
        if (batch.empty()) break;
        newest.assign(batch.rbegin(), batch.rend());
    }
    r.received = static_cast<int>(seen.size());
    r.us_per_entry = r.received > 0 ? seconds_in_server * 1e6 / r.received : 0;
    return r;
}

}  // namespace

int main(int argc, char **argv) {
    bool quick = false;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            quick = true;
        } else {
            std::fprintf(stderr, "usage: mru_read [--quick]\n");
            return 2;
        }
    }
    syslogit = 0;
    msyslog_include_timestamp = 0;
    change_logfile("/dev/null", 0);
    init_systime();
    init_restrict();
    init_mon();
    init_control();
    set_xmit_sendpkt(catch_reply);
    const int sizes[2] = {1000, quick ? 20000 : 100000};
    mru_maxdepth = static_cast<u_int>(sizes[1] + 1000);
    mru_mindepth = mru_maxdepth;
    mru_maxage = 1 << 30;
    local_interface *ep = new_interface(nullptr);
    SET_AF(&ep->sin, AF_INET);
    SET_ADDR4(&ep->sin, 0x7f000001u);
    SET_PORT(&ep->sin, 123);
    ep->family = AF_INET;
    ep->flags = INT_UP;
    add_interface(ep);

    (void)run(ep, sizes[0]);  // warm-up: the salt, the digest, the caches
    int status = 0;
    double us[2] = {0, 0};
    for (int k = 0; k < 2; k++) {
        const result r = run(ep, sizes[k]);
        us[k] = r.us_per_entry;
        std::printf("tempod mru_read: %d entries, %d read back in %d requests, %.3f us per entry\n",
                    r.entries, r.received, r.requests, r.us_per_entry);
        if (r.entries != sizes[k] || r.received != sizes[k] || r.duplicates != 0) {
            std::printf("tempod mru_read: incomplete read-back of %d entries (%d read, %d twice)\n",
                        sizes[k], r.received, r.duplicates);
            status = 1;
        }
    }
    std::printf("tempod mru_read: ratio %.2f (%d to %d entries; target at most 2)\n",
                us[0] > 0 ? us[1] / us[0] : 0.0, sizes[1], sizes[0]);
    return status;
}
