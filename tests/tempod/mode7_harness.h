// Test harness of the mode 7 server: requests built octet by octet
// (unauthenticated, or authenticated in the fixed or the short form),
// delivered through receive from 198.51.100.1 to 192.0.2.10 with mode 7
// on, the recorded replies decoded field by field, and the calls the
// server makes into other modules recorded. Keys 15 (MD5 "secret") and 16
// (SHA1 "xyz") are trusted; the request key is 15; requests arrive at
// e0000000.80000000.
#pragma once

#include <gtest/gtest.h>
#include <openssl/obj_mac.h>
#include <sys/timex.h>

#include <cerrno>

#include <string>
#include <vector>

#include "assoc_harness.h"
#include "clock_seam.h"
#include "control.h"
#include "request.h"
#include "text_io.h"

namespace m7test {

using namespace assoctest;

// One reply datagram, decoded.
struct reply {
    bool r = false, m = false;
    int vn = 0, mode = 0, seq = 0, auth = 0, impl = 0, code = 0, err = 0, nitems = 0;
    int mbz = 0, itemsize = 0;
    std::vector<u_char> data;  // the records
    std::vector<u_char> raw;
    // record i of the data
    std::vector<u_char> record(int i) const {
        return std::vector<u_char>(data.begin() + i * itemsize, data.begin() + (i + 1) * itemsize);
    }
};

inline u_int be16(const std::vector<u_char> &v, size_t at) { return (v[at] << 8) | v[at + 1]; }
inline u_int32 be32(const std::vector<u_char> &v, size_t at) {
    return (static_cast<u_int32>(v[at]) << 24) | (v[at + 1] << 16) | (v[at + 2] << 8) | v[at + 3];
}
inline u_int64 be64(const std::vector<u_char> &v, size_t at) {
    return (static_cast<u_int64>(be32(v, at)) << 32) | be32(v, at + 4);
}
inline void set32(std::vector<u_char> &v, size_t at, u_int32 x) {
    v[at] = static_cast<u_char>(x >> 24);
    v[at + 1] = static_cast<u_char>(x >> 16);
    v[at + 2] = static_cast<u_char>(x >> 8);
    v[at + 3] = static_cast<u_char>(x);
}
inline void set16(std::vector<u_char> &v, size_t at, u_int x) {
    v[at] = static_cast<u_char>(x >> 8);
    v[at + 1] = static_cast<u_char>(x);
}

inline reply decode(const std::vector<u_char> &d) {
    reply r;
    r.raw = d;
    if (d.size() < 8) return r;
    r.r = d[0] & 0x80;
    r.m = d[0] & 0x40;
    r.vn = (d[0] >> 3) & 7;
    r.mode = d[0] & 7;
    r.auth = d[1] >> 7;
    r.seq = d[1] & 0x7f;
    r.impl = d[2];
    r.code = d[3];
    r.err = d[4] >> 4;
    r.nitems = static_cast<int>(be16(d, 4) & 0xfff);
    r.mbz = d[6] >> 4;
    r.itemsize = static_cast<int>(be16(d, 6) & 0xfff);
    r.data.assign(d.begin() + 8, d.end());
    return r;
}

// An IPv4 address held in host order, as text.
inline std::string text4(u_int32 host) {
    sockaddr_u a;
    ZERO_SOCK(&a);
    SET_AF(&a, AF_INET);
    SET_ADDR4(&a, host);
    return socktoa(&a);
}

// The items of a request, concatenated.
inline std::vector<u_char> u32_item(u_int32 v) {
    std::vector<u_char> b(4);
    set32(b, 0, v);
    return b;
}

// A request: header and its items, nothing after them (the least the
// server needs).
inline std::vector<u_char> request(int impl, int code, int nitems = 0, int itemsize = 0,
                                   const std::vector<u_char> &items = {}, int version = 2) {
    std::vector<u_char> d(8 + items.size());
    d[0] = static_cast<u_char>((version << 3) | 7);
    d[2] = static_cast<u_char>(impl);
    d[3] = static_cast<u_char>(code);
    set16(d, 4, static_cast<u_int>(nitems));
    set16(d, 6, static_cast<u_int>(itemsize));
    std::copy(items.begin(), items.end(), d.begin() + 8);
    return d;
}

// The 192 octets the query program sends without a MAC: header, the data
// area zero-filled, the unused time stamp field.
inline std::vector<u_char> fixed(std::vector<u_char> d) {
    d.resize(192);
    return d;
}

// The fixed authenticated form: time stamp at 184, key id at 192, the
// digest of octets 0..191 behind it.
inline std::vector<u_char> fixed_auth(std::vector<u_char> d, keyid_t key, l_fp ts) {
    d.resize(192 + 4 + 20);
    d[1] |= 0x80;
    set32(d, 184, ts.l_ui);
    set32(d, 188, ts.l_uf);
    d.resize(192 + authencrypt(key, d.data(), 192));
    return d;
}

// The short authenticated form: the time stamp right after the items
// (padded to 4), then key id and digest.
inline std::vector<u_char> short_auth(std::vector<u_char> d, keyid_t key, l_fp ts) {
    d[1] |= 0x80;
    while (d.size() % 4) d.push_back(0);
    const size_t t = d.size() + 8;
    d.resize(t + 4 + 20);
    set32(d, t - 8, ts.l_ui);
    set32(d, t - 4, ts.l_uf);
    d.resize(t + authencrypt(key, d.data(), t));
    return d;
}

using testsupport::from_hex;
using testsupport::to_hex;

// Items naming addresses: an IPv4 address at 0, or the IPv6 flag and
// address at the given offsets; peer_list_record (32 octets, the port at
// 4) and peer_address_item (24, or 4 from implementation 2).
inline std::vector<u_char> addr_item(const char *text, size_t size, size_t v6flag, size_t addr6) {
    std::vector<u_char> it(size);
    sockaddr_u a = addr(text);
    if (IS_IPV6(&a)) {
        set32(it, v6flag, 1);
        std::memcpy(it.data() + addr6, &a.sa6.sin6_addr, 16);
    } else {
        std::memcpy(it.data(), &a.sa4.sin_addr, 4);
    }
    return it;
}
inline std::vector<u_char> list_item(const char *text, u_short port = 123) {
    std::vector<u_char> it = addr_item(text, 32, 8, 16);
    set16(it, 4, port);
    return it;
}
inline std::vector<u_char> address_item(const char *text, size_t size = 24) {
    std::vector<u_char> it = addr_item(text, 24, 4, 8);
    it.resize(size);
    return it;
}
inline std::vector<u_char> cat(std::initializer_list<std::vector<u_char>> parts) {
    std::vector<u_char> v;
    for (const auto &p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}

// What the server asked of other modules, in order.
inline std::vector<std::string> &calls() {
    static std::vector<std::string> v;
    return v;
}

// The clock seam with a fake kernel clock state (the rest of the table in
// use kept) for the lifetime of the object: every ntp_adjtime must be a
// zeroed read; it answers fixed values, some beyond 32 bits, or fails.
struct FakeKernel {
    static inline int calls = 0;
    static inline bool fail = false;
    static int adjtime(struct timex *tx) {
        calls++;
        struct timex zero;
        std::memset(&zero, 0, sizeof(zero));
        EXPECT_EQ(std::memcmp(tx, &zero, sizeof(zero)), 0) << "not a zeroed read";
        if (fail) {
            tx->maxerror = 77;  // what the call left behind
            errno = EPERM;
            return -1;
        }
        tx->offset = 0x123456789L;  // beyond 32 bits
        tx->freq = -65536;
        tx->maxerror = 16000;
        tx->esterror = 1600;
        tx->status = STA_PLL | STA_NANO;
        tx->shift = 0x10004;
        tx->constant = 2;
        tx->precision = 1;
        tx->tolerance = 32768000;
        tx->ppsfreq = 3;
        tx->jitter = 250000;  // ns under STA_NANO: unconverted
        tx->stabil = 5;
        tx->jitcnt = 6;
        tx->calcnt = 7;
        tx->errcnt = 8;
        tx->stbcnt = 9;
        return TIME_OK;
    }
    clock_seam table;
    const clock_seam *previous;
    FakeKernel() {
        calls = 0;
        fail = false;
        table = *clock_seam_current();
        table.ntp_adjtime = adjtime;
        previous = clock_seam_install(&table);
    }
    ~FakeKernel() { clock_seam_install(previous); }
};

class Mode7 : public OneInterface {
protected:
    const l_fp arrival = lfp(0xe0000000u, 0x80000000u);
    void SetUp() override {
        OneInterface::SetUp();
        calls().clear();
        ntp_mode7 = 1;
        MD5auth_setkey(15, NID_md5, reinterpret_cast<const u_char *>("secret"), 6);
        MD5auth_setkey(16, NID_sha1, reinterpret_cast<const u_char *>("xyz"), 3);
        authtrust(15, 1);
        authtrust(16, 1);
        info_auth_keyid = 15;
    }
    // Delivers d from `from` (the fixture's source by default) and returns
    // the replies it got.
    std::vector<reply> ask(const std::vector<u_char> &d, const sockaddr_u *from = nullptr,
                           l_fp at = lfp(0xe0000000u, 0x80000000u)) {
        sent_packets().clear();
        deliver(from != nullptr ? *from : src, ep, at, d.data(), static_cast<int>(d.size()));
        std::vector<reply> out;
        for (const auto &s : sent_packets()) out.push_back(decode(s.data));
        return out;
    }
    // The one reply to d (a failure when there is not exactly one).
    reply ask1(const std::vector<u_char> &d) {
        auto rs = ask(d);
        EXPECT_EQ(rs.size(), 1u);
        return rs.empty() ? reply{} : rs[0];
    }
    // The error code of the one reply to d; -1 without one.
    int err_of(const std::vector<u_char> &d) {
        auto rs = ask(d);
        if (rs.size() != 1) return -1;
        return rs[0].err;
    }
    std::vector<u_char> auth(const std::vector<u_char> &d, keyid_t key = 15) {
        return fixed_auth(d, key, arrival);
    }
};

}  // namespace m7test
