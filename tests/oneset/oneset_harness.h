// What oneset's unit tests share: a fixture with fresh program state and a
// recorder behind the send seam (xmit_sendpkt), replies to a recorded
// request built octet by octet, MACs computed apart from the library, and
// one entry that hands a datagram to receive as the input handler queues it.
#pragma once

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "exit_hook.h"
#include "init_lib.h"
#include "keys.h"
#include "logging.h"
#include "ntp_packet.h"
#include "oneset.h"
#include "recvbuf.h"
#include "socktoa.h"
#include "stringbuf.h"
#include "systime.h"

namespace ostest {

using Bytes = std::vector<u_char>;

// One datagram oneset asked to send.
struct Sent {
    sockaddr_u dest;
    Bytes data;
    u_long tick;  // current_time when it left
};

inline std::vector<Sent> &sent() {
    static std::vector<Sent> v;
    return v;
}

inline void record_sendpkt(sockaddr_u *dest, const void *pkt, int len) {
    const u_char *b = static_cast<const u_char *>(pkt);
    sent().push_back(Sent{*dest, Bytes(b, b + len), current_time});
}

inline sockaddr_u addr(const char *text, u_short port = 123) {
    sockaddr_u a;
    ZERO_SOCK(&a);
    if (std::strchr(text, ':') != nullptr) {
        SET_AF(&a, AF_INET6);
        EXPECT_EQ(inet_pton(AF_INET6, text, &a.sa6.sin6_addr), 1) << text;
    } else {
        SET_AF(&a, AF_INET);
        EXPECT_EQ(inet_pton(AF_INET, text, &a.sa4.sin_addr), 1) << text;
    }
    SET_PORT(&a, port);
    return a;
}

inline l_fp lfp(u_int32 sec, u_int32 frac) {
    l_fp v;
    v.l_ui = sec;
    v.l_uf = frac;
    return v;
}

// t plus a signed interval of seconds (exact for binary fractions).
inline l_fp plus(l_fp t, double seconds) {
    l_fp d = dtolfp(seconds);
    L_ADD(&t, &d);
    return t;
}

// digest(secret || data), the MAC of a symmetric key, by OpenSSL alone.
inline Bytes digest(const char *name, const std::string &secret, const Bytes &data) {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestInit_ex(ctx, EVP_get_digestbyname(name), nullptr);
    EVP_DigestUpdate(ctx, secret.data(), secret.size());
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, out, &len);
    EVP_MD_CTX_free(ctx);
    return Bytes(out, out + len);
}

// The keys of the tests' key file.
const std::string KEY1 = "abcdefgh";  // MD5
const std::string KEY2("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14",
                       20);  // SHA1
constexpr const char *KEY_FILE_TEXT =
    "1 MD5 abcdefgh\n2 SHA1 0102030405060708090a0b0c0d0e0f1011121314\n";

// A server reply to a request, changed field by field: mode 4, version 4,
// stratum 2, precision -20, the request's transmit time as origin, the
// given receive and transmit times.
struct Reply {
    Bytes b;
    explicit Reply(const Bytes &request, double rec_after = 0.004, double xmt_after = 0.005)
        : b(LEN_PKT_NOMAC, 0) {
        b[0] = PKT_LI_VN_MODE(LEAP_NOWARNING, 4, 4);
        b[1] = 2;
        b[2] = 3;
        b[3] = static_cast<u_char>(-20);
        std::memcpy(b.data() + 12, "\xc6\x12\x00\x01", 4);
        l_fp org = get_lfp(request.data() + 40);
        put_lfp(b.data() + 16, plus(org, -10.0));
        put_lfp(b.data() + 24, org);
        put_lfp(b.data() + 32, plus(org, rec_after));
        put_lfp(b.data() + 40, plus(org, xmt_after));
    }
    Reply &lvm(int leap, int vn, int mode) {
        b[0] = PKT_LI_VN_MODE(leap, vn, mode);
        return *this;
    }
    Reply &stratum(int s) {
        b[1] = static_cast<u_char>(s);
        return *this;
    }
    Reply &precision(int p) {
        b[3] = static_cast<u_char>(p);
        return *this;
    }
    Reply &refid(const char *code) {
        std::memcpy(b.data() + 12, code, 4);
        return *this;
    }
    Reply &kiss(const char *code) { return lvm(3, 4, 4).stratum(0).refid(code); }
    Reply &stamp(int at, l_fp v) {  // 16 reference, 24 origin, 32 receive, 40 transmit
        put_lfp(b.data() + at, v);
        return *this;
    }
    Reply &origin_off(u_int32 delta) {
        put_be32(b.data() + 28, get_be32(b.data() + 28) + delta);
        return *this;
    }
    // key id, then the digest of everything so far (cut to octets when given)
    Reply &mac(u_int32 keyid, const char *md, const std::string &secret, int octets = -1,
               bool bad = false) {
        Bytes d = digest(md, secret, b);
        if (octets >= 0)
            d.resize(static_cast<size_t>(octets));
        if (bad)
            d[0] ^= 1;
        b.resize(b.size() + 4);
        put_be32(b.data() + b.size() - 4, keyid);
        b.insert(b.end(), d.begin(), d.end());
        return *this;
    }
    Reply &length(size_t n) {
        b.resize(n);
        return *this;
    }
};

// Hands a datagram to receive as input_handler queues it (one buffer of
// the pool, the arrival time, the sender), then gives the buffer back.
inline void deliver(const Bytes &data, const sockaddr_u &from, l_fp arrival) {
    recvbuf *rb = get_free_recv_buffer();
    ASSERT_NE(rb, nullptr);
    size_t n = std::min(data.size(), sizeof(rb->recv_buffer));
    std::memcpy(rb->recv_buffer, data.data(), n);
    rb->recv_length = static_cast<int>(n);
    rb->recv_srcadr = from;
    rb->recv_time = arrival;
    receive(rb);
    freerecvbuf(rb);
}

// An exit through lib_exit, caught.
struct exited : std::runtime_error {
    int status;
    explicit exited(int s) : std::runtime_error("lib_exit"), status(s) {}
};
[[noreturn]] inline void throw_exit(int status) { throw exited(status); }

// The status fn ends with through lib_exit, or -1 when it returns.
template <typename Fn>
int exit_status_of(Fn fn) {
    exit_hook_t old = set_exit_hook(throw_exit);
    int status = -1;
    try {
        fn();
    } catch (const exited &e) {
        status = e.status;
    }
    set_exit_hook(old);
    return status;
}

// Fresh program state, the recorder behind the send seam and eight free
// receive buffers; everything back to the start afterwards.
class Oneset : public ::testing::Test {
protected:
    void SetUp() override {
        oneset_reset();
        init_lib();
        init_systime();  // again after an earlier test's systime_reset
        set_xmit_sendpkt(record_sendpkt);
        sent().clear();
        init_recvbuff(8);
    }
    void TearDown() override {
        oneset_reset();
        keys_reset();
        logging_reset();
        systime_reset();
        lib_stringbuf_reset();
        sent().clear();
        for (const std::string &f : files_)
            unlink(f.c_str());
    }

    server_record *server(const char *text, u_short port = 123) {
        sockaddr_u a = addr(text, port);
        return add_server_record(&a);
    }

    // -a key with the tests' key file, as the start-up reads it.
    void authenticate(keyid_t key) {
        char path[] = "/tmp/oneset-keys-XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, KEY_FILE_TEXT, std::strlen(KEY_FILE_TEXT)),
                  static_cast<ssize_t>(std::strlen(KEY_FILE_TEXT)));
        close(fd);
        files_.push_back(path);
        sys_authenticate = 1;
        sys_authkey = key;
        init_auth();
        ASSERT_TRUE(authreadkeys(path));
        authtrust(key, 1);
    }

    // The last request sent to a server (after transmit).
    Bytes request(server_record *s) {
        transmit(s);
        EXPECT_FALSE(sent().empty());
        return sent().empty() ? Bytes(LEN_PKT_NOMAC, 0) : sent().back().data;
    }

private:
    std::vector<std::string> files_;
};

}  // namespace ostest
