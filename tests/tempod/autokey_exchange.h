// Test harness of the message exchange in one process: the host "alpha"
// set up from a fixture set and synchronised, one association with a
// partner, extension fields built octet by octet (signed with a key of the
// test's own where the partner signs), and the two entries a field comes
// in by: crypto_recv on a received packet, and receive of a client request
// that the server answers without association. In both, nothing after the
// datagram is addressable in the sanitizer build (the rest of the receive
// buffer is poisoned), so a read past it fails there.
#pragma once

#include <sanitizer/asan_interface.h>

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "autokey_harness.h"

namespace exchangetest {

using namespace assoctest;
using namespace autokeytest;

inline size_t pad4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

// A field with a value: word 0 = opcode | length, the association id,
// tstamp, fstamp, vallen, the value padded, siglen and the signature
// padded; signed over tstamp, fstamp, vallen and the value by key (with
// md) when one is given, else siglen 0.
inline std::vector<u_char> field(u_int32 opcode, u_int32 associd, u_int32 tstamp, u_int32 fstamp,
                                 const std::vector<u_char> &value, EVP_PKEY *key = nullptr,
                                 const EVP_MD *md = EVP_md5()) {
    std::vector<u_char> sig;
    std::vector<u_char> head(12 + value.size());
    put_be32(head.data(), tstamp);
    put_be32(head.data() + 4, fstamp);
    put_be32(head.data() + 8, static_cast<u_int32>(value.size()));
    std::copy(value.begin(), value.end(), head.begin() + 12);
    if (key != nullptr) {
        sig.resize(static_cast<size_t>(EVP_PKEY_get_size(key)));
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        u_int len = 0;
        EXPECT_TRUE(EVP_SignInit_ex(ctx, md, nullptr) && EVP_SignUpdate(ctx, head.data(), head.size()) &&
                    EVP_SignFinal(ctx, sig.data(), &len, key));
        EVP_MD_CTX_free(ctx);
    }
    const size_t vp = pad4(value.size()), sp = pad4(sig.size());
    std::vector<u_char> f(24 + vp + sp, 0);
    put_be32(f.data(), opcode | static_cast<u_int32>(f.size()));
    put_be32(f.data() + 4, associd);
    std::copy(head.begin(), head.end(), f.begin() + 8);
    std::copy(value.begin(), value.end(), f.begin() + 20);
    put_be32(f.data() + 20 + vp, static_cast<u_int32>(sig.size()));
    std::copy(sig.begin(), sig.end(), f.begin() + 24 + vp);
    return f;
}

// A field of len octets, zero but for word 0 and the association id.
inline std::vector<u_char> bare(u_int32 opcode, u_int32 associd, u_int32 len = 8) {
    std::vector<u_char> f(len, 0);
    put_be32(f.data(), opcode | len);
    if (len >= 8) put_be32(f.data() + 4, associd);
    return f;
}

inline std::vector<u_char> text(const std::string &s) { return std::vector<u_char>(s.begin(), s.end()); }

inline std::vector<u_char> cat(std::vector<u_char> a, const std::vector<u_char> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A receive buffer of the datagram, the octets after it poisoned until
// it goes.
struct Datagram {
    std::unique_ptr<recvbuf> rb;
    Datagram(const std::vector<u_char> &data, const sockaddr_u &src, local_interface *dst)
        : rb(std::make_unique<recvbuf>()) {
        l_fp now;
        get_systime(&now);
        assoctest::fill_recvbuf(rb.get(), src, dst, now, data.data(), data.size());
        ASAN_POISON_MEMORY_REGION(rb->recv_buffer + data.size(), RX_BUFF_SIZE - data.size());
    }
    ~Datagram() { ASAN_UNPOISON_MEMORY_REGION(rb->recv_buffer, RX_BUFF_SIZE); }
};

// The host alpha (or host(), of the fixture set set()) synchronised with
// its values signed, an interface 192.0.2.10 and a configured client association p
// with the partner 198.51.100.1 (Autokey, ident "grp"); the partner's
// signing key is partner_key (RSA 512, MD5).
class Exchange : public Host {
protected:
    local_interface *ep = nullptr;
    sockaddr_u partner;
    peer *p = nullptr;
    ossl_pkey partner_key;
    virtual const char *set() const { return "plain"; }
    virtual const char *host() const { return "alpha"; }
    void SetUp() override {
        Host::SetUp();
        set_keysdir(fixture(set()));
        crypto_config(CRYPTO_CONF_PRIV, host());
        crypto_config(CRYPTO_CONF_PW, "pw");
        ASSERT_TRUE(crypto_setup());
        crypto_update();
        ep = make_iface("192.0.2.10");
        partner = addr("198.51.100.1");
        p = newpeer(&partner, nullptr, ep, MODE_CLIENT, 4, 6, 6, FLAG_CONFIG, MDF_UCAST, 0, 70000,
                    "grp");
        ASSERT_NE(p, nullptr);
        partner_key = rsa_key();
    }
    // The association as after the partner's ASSOC and a trusted
    // certificate: its key and digest, its status (NID 8, Autokey on) and
    // progress, its association id 77.
    void known_partner(u_int32 progress = CRYPTO_FLAG_CERT | CRYPTO_FLAG_VRFY) {
        EVP_PKEY_up_ref(partner_key.get());
        p->server_pkey = partner_key.get();
        p->server_digest = EVP_md5();
        p->crypto_status = (NID_md5WithRSAEncryption << 16) | CRYPTO_FLAG_ENAB | progress;
        p->remote_assoc = 77;
    }
    // A datagram of the packet mode: header, fields, a 20-octet MAC.
    static std::vector<u_char> packet(const std::vector<u_char> &fields, int mode) {
        std::vector<u_char> d = header(0, 4, mode);
        d.insert(d.end(), fields.begin(), fields.end());
        d.resize(d.size() + 20, 0);
        put_be32(d.data() + d.size() - 20, 70000);
        return d;
    }
    // crypto_recv of a packet with these fields (to p unless q is given).
    int recv(const std::vector<u_char> &fields, int mode = MODE_SERVER, peer *q = nullptr) {
        Datagram d(packet(fields, mode), partner, ep);
        return crypto_recv(q != nullptr ? q : p, d.rb.get());
    }
    // The server's reply (without association) to a client request from
    // 192.0.2.77 carrying these fields, MACed with key id keyid and the
    // cookie-0 key as anyone can compute it; empty when nothing was sent.
    std::vector<u_char> ask(const std::vector<u_char> &fields, keyid_t keyid = 0x12345678) {
        const sockaddr_u client = addr("192.0.2.77");
        std::vector<u_char> d = header(0, 4, MODE_CLIENT);
        d.insert(d.end(), fields.begin(), fields.end());
        append_session_mac(&d, client, ep->sin, keyid, 0);
        sent_packets().clear();
        {
            Datagram dg(d, client, ep);
            receive(dg.rb.get());
        }
        return sent_packets().empty() ? std::vector<u_char>() : sent_packets().back().data;
    }
};

}  // namespace exchangetest
