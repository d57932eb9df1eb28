// Test harness of the mode 6 server: requests built octet by octet (with or
// without a MAC), delivered through receive from 198.51.100.1 to
// 192.0.2.10, the recorded replies decoded field by field, and their text
// split into items. Keys 1 (MD5 "abc") and 2 (SHA1 "xyz") are trusted,
// the control key is 1.
#pragma once

#include <gtest/gtest.h>
#include <openssl/obj_mac.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "assoc_harness.h"
#include "config_apply.h"
#include "control.h"
#include "text_io.h"

namespace m6test {

using namespace assoctest;

// One reply datagram, decoded.
struct reply {
    int li = 0, vn = 0, mode = 0;
    bool r = false, e = false, m = false;
    int op = 0;
    u_int seq = 0, status = 0, associd = 0, offset = 0, count = 0;
    std::string data;          // count octets of data
    std::vector<u_char> raw;   // the whole datagram
    int err() const { return e ? static_cast<int>(status >> 8) : -1; }
};

inline u_int be16(const std::vector<u_char> &v, size_t at) { return (v[at] << 8) | v[at + 1]; }

inline reply decode(const std::vector<u_char> &d) {
    reply r;
    r.raw = d;
    if (d.size() < 12) return r;
    r.li = d[0] >> 6;
    r.vn = (d[0] >> 3) & 7;
    r.mode = d[0] & 7;
    r.r = d[1] & 0x80;
    r.e = d[1] & 0x40;
    r.m = d[1] & 0x20;
    r.op = d[1] & 0x1f;
    r.seq = be16(d, 2);
    r.status = be16(d, 4);
    r.associd = be16(d, 6);
    r.offset = be16(d, 8);
    r.count = be16(d, 10);
    size_t n = r.count <= d.size() - 12 ? r.count : d.size() - 12;
    r.data.assign(reinterpret_cast<const char *>(d.data()) + 12, n);
    return r;
}

// A request: header and data, padded with zeros to a multiple of 4.
inline std::vector<u_char> request(int opcode, u_int seq, u_int associd = 0,
                                   const std::string &data = "", int version = 2) {
    std::vector<u_char> d(12 + data.size());
    d[0] = static_cast<u_char>((version << 3) | 6);
    d[1] = static_cast<u_char>(opcode);
    d[2] = static_cast<u_char>(seq >> 8);
    d[3] = static_cast<u_char>(seq);
    d[6] = static_cast<u_char>(associd >> 8);
    d[7] = static_cast<u_char>(associd);
    d[10] = static_cast<u_char>(data.size() >> 8);
    d[11] = static_cast<u_char>(data.size());
    if (!data.empty()) std::memcpy(d.data() + 12, data.data(), data.size());
    while (d.size() % 4) d.push_back(0);
    return d;
}

// The request padded to 8 with key id and digest behind it.
inline std::vector<u_char> with_mac(std::vector<u_char> d, keyid_t key) {
    while (d.size() % 8) d.push_back(0);
    size_t n = d.size();
    d.resize(n + 4 + 20);
    d.resize(n + authencrypt(key, d.data(), n));
    return d;
}

using testsupport::from_hex;
using testsupport::to_hex;

// Items of a reply text in their order: name and value (quotes kept; ""
// for a bare name); commas inside quotes belong to the value.
inline std::vector<std::pair<std::string, std::string>> items(const std::string &text) {
    std::vector<std::pair<std::string, std::string>> out;
    std::string cur;
    bool quoted = false;
    auto flush = [&] {
        size_t a = cur.find_first_not_of(" \r\n\t");
        size_t z = cur.find_last_not_of(" \r\n\t");
        cur = a == std::string::npos ? "" : cur.substr(a, z - a + 1);
        if (!cur.empty()) {
            size_t eq = cur.find('=');
            if (eq == std::string::npos)
                out.emplace_back(cur, "");
            else
                out.emplace_back(cur.substr(0, eq), cur.substr(eq + 1));
        }
        cur.clear();
    };
    for (char c : text) {
        if (c == '"') quoted = !quoted;
        if (c == ',' && !quoted)
            flush();
        else
            cur += c;
    }
    flush();
    return out;
}

inline std::vector<std::string> names_of(const std::vector<std::pair<std::string, std::string>> &it) {
    std::vector<std::string> v;
    for (const auto &p : it) v.push_back(p.first);
    return v;
}

// One packet from `from` at `at` on interface `on` through the MRU monitor
// (vn_mode: its version and mode octet, 0x23 version 4 client), as if the
// source had restriction flags `flags`.
inline void monitor_packet(const sockaddr_u &from, local_interface *on, const l_fp &at,
                           u_short flags = 0, u_char vn_mode = 0x23) {
    recvbuf rb;
    std::memset(&rb, 0, sizeof(rb));
    rb.recv_srcadr = from;
    rb.dstadr = on;
    rb.fd = 99;  // no socket of on's: a unicast arrival
    rb.recv_time = at;
    rb.recv_buffer[0] = vn_mode;
    rb.recv_length = 48;
    ntp_monitor(&rb, flags);
}

class Mode6 : public OneInterface {
protected:
    void SetUp() override {
        OneInterface::SetUp();
        MD5auth_setkey(1, NID_md5, reinterpret_cast<const u_char *>("abc"), 3);
        MD5auth_setkey(2, NID_sha1, reinterpret_cast<const u_char *>("xyz"), 3);
        authtrust(1, 1);
        authtrust(2, 1);
        ctl_auth_keyid = 1;
    }
    void TearDown() override {
        ctl_auth_keyid = 0;
        OneInterface::TearDown();
    }
    // Delivers d and returns the replies it got.
    std::vector<reply> ask(const std::vector<u_char> &d) {
        sent_packets().clear();
        deliver(src, ep, lfp(0xeaf00000u), d.data(), static_cast<int>(d.size()));
        std::vector<reply> out;
        for (const auto &s : sent_packets()) out.push_back(decode(s.data));
        return out;
    }
    // The data of a reply in fragments, joined in offset order (checked).
    static std::string joined(const std::vector<reply> &rs) {
        std::string t;
        for (const auto &r : rs) {
            EXPECT_EQ(r.offset, t.size());
            t += r.data;
        }
        return t;
    }
    std::string read_text(const std::string &names, u_int associd = 0) {
        return joined(ask(request(CTL_OP_READVAR, 1, associd, names)));
    }
};

}  // namespace m6test
