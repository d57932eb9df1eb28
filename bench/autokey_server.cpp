// autokey_server [--quick] [--seconds S] [--keysdir DIR]
//
// Cookie replies per second that the daemon's server gives without
// association: one datagram (a 48-octet header, one COOK request carrying
// a client's 512-bit RSA public key, a MAC under the cookie-0 session key
// as any client computes it) handed to receive again and again, answered
// by fast_xmit into a send seam that only counts; against a baseline, in
// the same run, of the raw library calls one reply needs (the client's
// key decoded from the request's octets, an OAEP encryption of the
// 4-octet cookie with it and one RSA-512 MD5 signature by the host key).
// It prints both rates and their ratio (target 0.8).
//
// The host is alpha of tests/tempod/data/autokey/plain (or the set in
// --keysdir, host alpha, password pw), synchronised as far as Autokey is
// concerned. Everything runs in this process (the engine set up as the
// tests do it, tests/tempod/engine_reset.h); no socket is opened and the
// clock is only read.
//
// --quick: runs of 0.2 s, only to see it complete. Exit status 0 when
// every reply was made, 1 when one was not, 2 on a usage or set-up error
// (never on speed).
#include <arpa/inet.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "alloc.h"
#include "engine_reset.h"
#include "config_apply.h"
#include "control.h"
#include "crypto.h"
#include "events.h"
#include "interface.h"
#include "keys.h"
#include "logging.h"
#include "monitor.h"
#include "ntp_packet.h"
#include "ossl_keys.h"
#include "peer.h"
#include "proto.h"
#include "receive.h"
#include "recvbuf.h"
#include "request.h"
#include "restrict.h"
#include "systime.h"
#include "timer.h"
#include "transmit.h"

namespace {

double monotonic() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "autokey_server: %s\n", what.c_str());
    std::exit(2);
}

long replies = 0;
size_t reply_length = 0;
void count_reply(sockaddr_u *, local_interface *, int, const void *, int len) {
    replies++;
    reply_length = static_cast<size_t>(len);
}

struct Options {
    bool quick = false;
    double seconds = 3;
    std::string keysdir = TEMPOD_SOURCE_DIR "/tests/tempod/data/autokey/plain";
};

Options parse(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--quick") {
            o.quick = true;
            o.seconds = 0.2;
        } else if (a == "--seconds" && i + 1 < argc) {
            o.seconds = std::atof(argv[++i]);
            if (!(o.seconds > 0)) fail("--seconds wants a positive number");
        } else if (a == "--keysdir" && i + 1 < argc) {
            o.keysdir = argv[++i];
        } else {
            fail("usage: autokey_server [--quick] [--seconds S] [--keysdir DIR]");
        }
    }
    return o;
}

// The daemon's engine as start-up leaves it, with alpha's Autokey and one
// interface 192.0.2.10.
local_interface *set_up(const Options &o) {
    local_interface *ep = assoctest::autokey_host(o.keysdir.c_str());
    if (ep == nullptr) fail("no Autokey set-up from " + o.keysdir);
    set_xmit_sendpkt(count_reply);
    return ep;
}

// The client's request: header, COOK with its public key, MAC under the
// cookie-0 session key of key id 0x12345678.
std::vector<u_char> public_der(EVP_PKEY *key) {
    u_char *der = nullptr;
    const int derlen = i2d_PublicKey(key, &der);
    if (derlen <= 0) fail("no public key");
    std::vector<u_char> v(der, der + derlen);
    OPENSSL_free(der);
    return v;
}

std::vector<u_char> request(const std::vector<u_char> &der, const sockaddr_u &client,
                            local_interface *ep) {
    const size_t derlen = der.size();
    std::vector<u_char> d(LEN_PKT_NOMAC, 0);
    d[0] = static_cast<u_char>(PKT_LI_VN_MODE(0, 4, MODE_CLIENT));
    const size_t padded = (derlen + 3) & ~static_cast<size_t>(3);
    std::vector<u_char> f(24 + padded, 0);
    put_be32(f.data(), CRYPTO_COOK | static_cast<u_int32>(f.size()));
    put_be32(f.data() + 4, 1);
    put_be32(f.data() + 16, static_cast<u_int32>(derlen));
    std::memcpy(f.data() + 20, der.data(), derlen);
    d.insert(d.end(), f.begin(), f.end());
    assoctest::append_session_mac(&d, client, ep->sin, 0x12345678, 0);
    return d;
}

// Replies per second through receive.
double server_rate(const std::vector<u_char> &req, const sockaddr_u &client, local_interface *ep,
                   double seconds, long *count) {
    auto rb = std::make_unique<recvbuf>();
    const long before = replies;
    long n = 0;
    const double t0 = monotonic();
    double t = t0;
    while (t - t0 < seconds) {
        for (int i = 0; i < 16; i++) {
            l_fp now;
            get_systime(&now);
            assoctest::fill_recvbuf(rb.get(), client, ep, now, req.data(), req.size());
            receive(rb.get());
            n++;
        }
        t = monotonic();
    }
    *count = replies - before == n ? n : -1;
    return static_cast<double>(n) / (t - t0);
}

// The library calls of one reply, per second. A key fresh from its DER
// costs more to use than one used before (measured: about 10 us of the
// library's own set-up), so the baseline decodes it each time too.
double baseline_rate(const std::vector<u_char> &client_der, double seconds, long *count) {
    const u_char cookie[4] = {1, 2, 3, 4};
    u_char out[256], sig[256];
    long n = 0, made = 0;
    const double t0 = monotonic();
    double t = t0;
    while (t - t0 < seconds) {
        for (int i = 0; i < 16; i++) {
            const u_char *ptr = client_der.data();
            EVP_PKEY *client_key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &ptr,
                                                 static_cast<long>(client_der.size()));
            EVP_PKEY_CTX *ctx = client_key != nullptr ? EVP_PKEY_CTX_new(client_key, nullptr)
                                                      : nullptr;
            size_t outlen = sizeof(out);
            bool ok = ctx != nullptr && EVP_PKEY_encrypt_init(ctx) == 1 &&
                      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
                      EVP_PKEY_encrypt(ctx, out, &outlen, cookie, sizeof(cookie)) == 1;
            EVP_PKEY_CTX_free(ctx);
            EVP_PKEY_free(client_key);
            EVP_MD_CTX *md = EVP_MD_CTX_new();
            u_int siglen = 0;
            ok = ok && md != nullptr && EVP_SignInit_ex(md, EVP_md5(), nullptr) == 1 &&
                 EVP_SignUpdate(md, out, 12 + outlen) == 1 &&
                 EVP_SignFinal(md, sig, &siglen, host_pkey) == 1;
            EVP_MD_CTX_free(md);
            if (ok) made++;
            n++;
        }
        t = monotonic();
    }
    *count = made == n ? n : -1;
    return static_cast<double>(n) / (t - t0);
}

}  // namespace

int main(int argc, char **argv) {
    const Options o = parse(argc, argv);
    local_interface *ep = set_up(o);
    std::string err;
    ossl_pkey client_key = ossl_rsa_generate(512, 3, nullptr, nullptr, &err);
    if (!client_key) fail("no client key: " + err);
    const sockaddr_u client = assoctest::addr("192.0.2.119");
    const std::vector<u_char> der = public_der(client_key.get());
    const std::vector<u_char> req = request(der, client, ep);

    long got = 0, base = 0;
    const double srv = server_rate(req, client, ep, o.seconds, &got);
    const double raw = baseline_rate(der, o.seconds, &base);
    // a reply is the header, the signed cookie (24 + 64 + 64) and a MAC
    const bool whole = reply_length == LEN_PKT_NOMAC + 152 + 20;
    std::printf("autokey_server: %.0f COOK replies/s through receive (%ld, %zu octets each)\n",
                srv, got, reply_length);
    std::printf("autokey_server: %.0f replies/s of the raw library calls (%ld)\n", raw, base);
    std::printf("autokey_server: ratio %.2f (target 0.8)\n", raw > 0 ? srv / raw : 0.0);
    if (got <= 0 || base <= 0 || !whole) {
        std::fprintf(stderr, "autokey_server: not every reply was made\n");
        return 1;
    }
    return 0;
}
