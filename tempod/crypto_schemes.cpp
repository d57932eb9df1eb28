// Autokey's identity schemes IFF, GQ and MV: the client's challenge
// (crypto_alice*), the server's response (crypto_bob*) and the client's
// check of it (crypto_iff, crypto_gq, crypto_mv); see crypto.h.
//
// The values travel in DSA and RSA keys (keymint's files): IFF p, q, g,
// priv b, pub v; GQ n, e = b, rsa-factor1 = u, rsa-factor2 = v; MV p, q,
// g, priv and pub as the server's and the clients' keys hold them. Every
// member a scheme uses is checked before any arithmetic: a key without
// them, or with a modulus below 2, is a defective key.
#include <arpa/inet.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "alloc.h"
#include "crypto.h"
#include "crypto_int.h"
#include "logging.h"
#include "ossl_keys.h"
#include "peer.h"

namespace {

ident_random_fn ident_random = BN_priv_rand;

using bn_ctx_ptr = std::unique_ptr<BN_CTX, ossl_deleter<BN_CTX_free>>;
using dsa_sig_ptr = std::unique_ptr<DSA_SIG, ossl_deleter<DSA_SIG_free>>;

// The library's text of the earliest error, or what when it left none.
std::string lib_text(const char *what) {
    std::string text = ossl_error_text();
    return text.empty() ? std::string(what) : text;
}

u_int32 field_word(const void *ep, size_t offset) {
    u_int32 w;
    std::memcpy(&w, static_cast<const u_char *>(ep) + offset, 4);
    return ntohl(w);
}

// The value octets of a field (vallen at octet 16, the value at 20; the
// caller has checked that they lie inside the field).
const u_char *field_value(const void *ep) { return static_cast<const u_char *>(ep) + 20; }

// The members of the schemes' keys, by OSSL_PARAM name.
enum slot { P, Q, G, PRIV, PUB, N, E, U, NSLOTS };
const char *const slot_names[NSLOTS] = {
    OSSL_PKEY_PARAM_FFC_P,   OSSL_PKEY_PARAM_FFC_Q, OSSL_PKEY_PARAM_FFC_G,
    OSSL_PKEY_PARAM_PRIV_KEY, OSSL_PKEY_PARAM_PUB_KEY, OSSL_PKEY_PARAM_RSA_N,
    OSSL_PKEY_PARAM_RSA_E,   OSSL_PKEY_PARAM_RSA_FACTOR1,
};

struct members {
    ossl_bn v[NSLOTS];
    const BIGNUM *operator[](slot s) const { return v[s].get(); }
};

// Loads the members a scheme needs of a key of the type; the moduli among
// them must be at least 2. False when the key is of another type or lacks
// one of them.
bool load(const key_info *ki, int type, std::initializer_list<slot> wanted,
          std::initializer_list<slot> moduli, members *m) {
    if (ki == nullptr || ki->pkey == nullptr || EVP_PKEY_get_base_id(ki->pkey) != type)
        return false;
    for (slot s : wanted) {
        m->v[s] = ossl_get_bn(ki->pkey, slot_names[s]);
        if (!m->v[s]) return false;
    }
    for (slot s : moduli)
        if (BN_cmp(m->v[s].get(), BN_value_one()) <= 0) return false;
    return true;
}

// The schemes' views of their keys. An MV client holds x-bar in priv and
// x-hat in pub (its q and g are 1).
bool iff_client(const key_info *ki, members *m) {
    return load(ki, EVP_PKEY_DSA, {P, Q, G, PUB}, {P, Q}, m);
}
bool iff_server(const key_info *ki, members *m) {
    return load(ki, EVP_PKEY_DSA, {P, Q, G, PRIV}, {P, Q}, m);
}
bool gq_client(const key_info *ki, members *m) {
    return load(ki, EVP_PKEY_RSA, {N, E}, {N}, m);
}
bool gq_server(const key_info *ki, members *m) {
    return load(ki, EVP_PKEY_RSA, {N, E, U}, {N}, m);
}
bool mv_client(const key_info *ki, members *m) {
    return load(ki, EVP_PKEY_DSA, {P, PRIV, PUB}, {P}, m);
}
bool mv_server(const key_info *ki, members *m) {
    return load(ki, EVP_PKEY_DSA, {P, Q, G, PRIV, PUB}, {P, Q}, m);
}

// A big-number call failed (the library ran out of memory, or refused a
// value): the scheme answers 271 with the library's text.
struct bn_failure {};

void need(int ok) {
    if (!ok) throw bn_failure{};
}

ossl_bn bn(void) {
    BIGNUM *b = BN_new();
    need(b != nullptr);
    return ossl_bn(b);
}

ossl_bn mod_exp(const BIGNUM *a, const BIGNUM *e, const BIGNUM *m, BN_CTX *ctx) {
    ossl_bn r = bn();
    need(BN_mod_exp(r.get(), a, e, m, ctx));
    return r;
}

ossl_bn mod_mul(const BIGNUM *a, const BIGNUM *b, const BIGNUM *m, BN_CTX *ctx) {
    ossl_bn r = bn();
    need(BN_mod_mul(r.get(), a, b, m, ctx));
    return r;
}

bn_ctx_ptr new_ctx(void) {
    BN_CTX *c = BN_CTX_new();
    need(c != nullptr);
    return bn_ctx_ptr(c);
}

// A random number of at most bits bits through the seam.
ossl_bn draw(int bits, int top, int bottom) {
    ossl_bn r = bn();
    need(ident_random(r.get(), bits, top, bottom));
    return r;
}

// The value of a built challenge or response: stamps, the octets, signed.
void fill_value(autokey_value *vp, u_int32 fstamp, const u_char *data, size_t len) {
    std::memset(vp, 0, sizeof(*vp));
    vp->tstamp = htonl(crypto_time());
    vp->fstamp = htonl(fstamp);
    vp->vallen = htonl(static_cast<u_int32>(len));
    vp->ptr = static_cast<u_char *>(emalloc(len > 0 ? len : 1));
    if (len > 0) std::memcpy(vp->ptr, data, len);
    crypto_sign_value(vp);
}

// --- the response encodings

// {y, h} as a DSA signature structure (SEQUENCE of two INTEGERs).
std::vector<u_char> encode_pair(const BIGNUM *y, const BIGNUM *h) {
    dsa_sig_ptr sig(DSA_SIG_new());
    BIGNUM *yy = BN_dup(y), *hh = BN_dup(h);
    if (!sig || yy == nullptr || hh == nullptr || !DSA_SIG_set0(sig.get(), yy, hh)) {
        BN_free(yy);
        BN_free(hh);
        throw bn_failure{};
    }
    u_char *der = nullptr;
    int len = i2d_DSA_SIG(sig.get(), &der);
    need(len > 0);
    std::vector<u_char> out(der, der + len);
    OPENSSL_free(der);
    return out;
}

// The pair from exactly len octets; false with the library's text.
bool decode_pair(const u_char *der, size_t len, ossl_bn v[3], std::string *err) {
    ERR_clear_error();
    const u_char *ptr = der;
    dsa_sig_ptr sig(len > 0 ? d2i_DSA_SIG(nullptr, &ptr, static_cast<long>(len)) : nullptr);
    if (!sig) {
        *err = lib_text("no identity response");
        return false;
    }
    if (static_cast<size_t>(ptr - der) != len) {
        *err = "octets after the identity response";
        return false;
    }
    const BIGNUM *yy = nullptr, *hh = nullptr;
    DSA_SIG_get0(sig.get(), &yy, &hh);
    v[0].reset(BN_dup(yy));
    v[1].reset(BN_dup(hh));
    if (!v[0] || !v[1]) {
        *err = lib_text("out of memory");
        return false;
    }
    return true;
}

using asn1_type_ptr = std::unique_ptr<ASN1_TYPE, ossl_deleter<ASN1_TYPE_free>>;

void free_sequence(ASN1_SEQUENCE_ANY *seq) { sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free); }
using sequence_ptr = std::unique_ptr<ASN1_SEQUENCE_ANY, ossl_deleter<free_sequence>>;

// {P, Q, G} as DSA parameters: a SEQUENCE of three INTEGERs (what
// i2d_DSAparams writes).
std::vector<u_char> encode_triple(const BIGNUM *const v[3]) {
    sequence_ptr seq(sk_ASN1_TYPE_new_null());
    need(seq != nullptr);
    for (int i = 0; i < 3; i++) {
        ASN1_INTEGER *ai = BN_to_ASN1_INTEGER(v[i], nullptr);
        asn1_type_ptr t(ASN1_TYPE_new());
        if (ai == nullptr || !t) {
            ASN1_INTEGER_free(ai);
            throw bn_failure{};
        }
        ASN1_TYPE_set(t.get(), V_ASN1_INTEGER, ai);
        need(sk_ASN1_TYPE_push(seq.get(), t.get()) > 0);
        t.release();
    }
    u_char *der = nullptr;
    int len = i2d_ASN1_SEQUENCE_ANY(seq.get(), &der);
    need(len > 0);
    std::vector<u_char> out(der, der + len);
    OPENSSL_free(der);
    return out;
}

bool decode_triple(const u_char *der, size_t len, ossl_bn v[3], std::string *err) {
    ERR_clear_error();
    const u_char *ptr = der;
    sequence_ptr seq(len > 0 ? d2i_ASN1_SEQUENCE_ANY(nullptr, &ptr, static_cast<long>(len))
                             : nullptr);
    if (!seq) {
        *err = lib_text("no identity response");
        return false;
    }
    if (static_cast<size_t>(ptr - der) != len) {
        *err = "octets after the identity response";
        return false;
    }
    if (sk_ASN1_TYPE_num(seq.get()) != 3) {
        *err = "not three numbers in the identity response";
        return false;
    }
    for (int i = 0; i < 3; i++) {
        const ASN1_TYPE *t = sk_ASN1_TYPE_value(seq.get(), i);
        if (ASN1_TYPE_get(t) != V_ASN1_INTEGER) {
            *err = "not a number in the identity response";
            return false;
        }
        v[i].reset(ASN1_INTEGER_to_BN(t->value.integer, nullptr));
        if (!v[i]) {
            *err = lib_text("not a number in the identity response");
            return false;
        }
    }
    return true;
}

// --- the three roles, shared by the schemes

// A challenge: r, a random odd number of at most 8 len bits reduced mod
// the modulus, sent as exactly len octets.
int alice(const char *who, peer *p, bool (*view)(const key_info *, members *), slot modulus,
          autokey_value *vp) {
    // 1.
    if (p->ident_params == nullptr) return XEVNT_ID;
    members m;
    if (!view(p->ident_params, &m)) {
        msyslog(LOG_NOTICE, "%s: defective key", who);
        return XEVNT_PUB;
    }
    try {
        // 2.
        const BIGNUM *mod = m[modulus];
        const size_t len = static_cast<size_t>(BN_num_bytes(mod));
        // 3.
        BN_clear_free(p->ident_challenge);
        p->ident_challenge = nullptr;
        bn_ctx_ptr ctx = new_ctx();
        ossl_bn r = draw(static_cast<int>(8 * len), BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ODD);
        need(BN_nnmod(r.get(), r.get(), mod, ctx.get()));
        // 4.
        std::vector<u_char> octets(len, 0);
        need(BN_bn2binpad(r.get(), octets.data(), static_cast<int>(len)) ==
             static_cast<int>(len));
        p->ident_challenge = r.release();
        fill_value(vp, p->ident_params->fstamp, octets.data(), len);
        return XEVNT_OK;
    } catch (const bn_failure &) {
        msyslog(LOG_ERR, "%s: %s", who, lib_text("cannot make the challenge").c_str());
        return XEVNT_PER;
    }
}

// What a server computes of a challenge r of vallen octets: the response.
using respond_fn = std::vector<u_char> (*)(const members &, const BIGNUM *r,
                                                 size_t vallen, BN_CTX *);

int bob(const char *who, const key_info *ki, bool (*view)(const key_info *, members *),
        respond_fn respond, const void *ep, autokey_value *vp) {
    // 1.
    if (ki == nullptr) {
        msyslog(LOG_NOTICE, "%s: scheme unavailable", who);
        return XEVNT_ID;
    }
    members m;
    if (!view(ki, &m)) {
        msyslog(LOG_NOTICE, "%s: defective key", who);
        return XEVNT_PUB;
    }
    // 2. the challenge, from its vallen octets only (the caller has checked
    // that they lie inside the field; k's bits must fit an int)
    const u_int32 vallen = field_word(ep, 16);
    if (vallen > INT_MAX / 8) return XEVNT_LEN;
    try {
        ossl_bn r(BN_bin2bn(field_value(ep), static_cast<int>(vallen), nullptr));
        need(r != nullptr);
        // 3.-4.
        bn_ctx_ptr ctx = new_ctx();
        std::vector<u_char> der = respond(m, r.get(), vallen, ctx.get());
        // 5.
        fill_value(vp, ki->fstamp, der.data(), der.size());
        return XEVNT_OK;
    } catch (const bn_failure &) {
        msyslog(LOG_ERR, "%s: %s", who, lib_text("cannot make the response").c_str());
        return XEVNT_PER;
    }
}

// One scheme's check of a response.
struct check_spec {
    const char *who;
    bool (*view)(const key_info *, members *);
    bool newer_ok;  // a newer server file passes (GQ), else the stamps are equal
    // The response's numbers from exactly len octets; false with the text.
    bool (*decode)(const u_char *der, size_t len, ossl_bn v[3], std::string *err);
    bool group;     // the group key is needed (GQ)
    // Whether the numbers answer the challenge (bn_failure when the
    // library fails).
    bool (*verify)(const members &m, const peer *p, const ossl_bn v[3], BN_CTX *ctx);
};

int check(const check_spec &s, const void *ep, peer *p) {
    // 1.-4. parameters, file stamp, key, challenge
    if (p->ident_params == nullptr) {
        msyslog(LOG_NOTICE, "%s: scheme unavailable", s.who);
        return XEVNT_ID;
    }
    const u_int32 fstamp = field_word(ep, 12);
    if (s.newer_ok ? fstamp < p->ident_params->fstamp : fstamp != p->ident_params->fstamp) {
        msyslog(LOG_NOTICE, "%s: invalid filestamp %u", s.who, fstamp);
        return XEVNT_FSP;
    }
    members m;
    if (!s.view(p->ident_params, &m)) {
        msyslog(LOG_NOTICE, "%s: defective key", s.who);
        return XEVNT_PUB;
    }
    if (p->ident_challenge == nullptr) {
        msyslog(LOG_NOTICE, "%s: missing challenge", s.who);
        return XEVNT_ID;
    }
    // 5. the response; one that does not decode leaves the challenge
    ossl_bn v[3];
    std::string err;
    if (!s.decode(field_value(ep), field_word(ep, 16), v, &err)) {
        msyslog(LOG_ERR, "%s: %s", s.who, err.c_str());
        return XEVNT_PER;
    }
    if (s.group && p->ident_group == nullptr) {
        msyslog(LOG_NOTICE, "%s: missing group key", s.who);
        return XEVNT_ID;
    }
    // 6.-7. the challenge is used up, whatever the result
    bool verified = false;
    bool failed = false;
    try {
        bn_ctx_ptr ctx = new_ctx();
        verified = s.verify(m, p, v, ctx.get());
    } catch (const bn_failure &) {
        failed = true;
    }
    BN_clear_free(p->ident_challenge);
    p->ident_challenge = nullptr;
    if (failed) {
        msyslog(LOG_ERR, "%s: %s", s.who, lib_text("cannot check the response").c_str());
        return XEVNT_PER;
    }
    if (verified) return XEVNT_OK;
    msyslog(LOG_NOTICE, "%s: identity not verified", s.who);
    return XEVNT_ID;
}

// --- the schemes' arithmetic

// IFF: k odd of at most 8 vallen bits; y = b r + k mod q; x = g^k mod p.
std::vector<u_char> iff_respond(const members &m, const BIGNUM *r, size_t vallen,
                                      BN_CTX *ctx) {
    ossl_bn k = draw(static_cast<int>(8 * vallen), BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ODD);
    ossl_bn y = mod_mul(m[PRIV], r, m[Q], ctx);
    need(BN_mod_add(y.get(), y.get(), k.get(), m[Q], ctx));
    ossl_bn x = mod_exp(m[G], k.get(), m[P], ctx);
    need(bighash(x.get(), x.get()));
    return encode_pair(y.get(), x.get());
}

// GQ: k odd of at most 8 vallen bits mod n; y = k u^r mod n; x = k^b mod n.
std::vector<u_char> gq_respond(const members &m, const BIGNUM *r, size_t vallen,
                                     BN_CTX *ctx) {
    ossl_bn k = draw(static_cast<int>(8 * vallen), BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ODD);
    need(BN_nnmod(k.get(), k.get(), m[N], ctx));
    ossl_bn y = mod_mul(k.get(), mod_exp(m[U], r, m[N], ctx).get(), m[N], ctx);
    ossl_bn x = mod_exp(k.get(), m[E], m[N], ctx);
    need(bighash(x.get(), x.get()));
    return encode_pair(y.get(), x.get());
}

// MV: k of exactly bits(q) bits mod q, prime to q; {gbar^k r, ghat^k, G^k}
// mod p.
std::vector<u_char> mv_respond(const members &m, const BIGNUM *r, size_t,
                                     BN_CTX *ctx) {
    ossl_bn k, gcd = bn();
    for (;;) {
        k = draw(BN_num_bits(m[Q]), BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
        need(BN_nnmod(k.get(), k.get(), m[Q], ctx));
        need(BN_gcd(gcd.get(), k.get(), m[Q], ctx));
        if (BN_is_one(gcd.get())) break;
    }
    ossl_bn pp = mod_mul(mod_exp(m[G], k.get(), m[P], ctx).get(), r, m[P], ctx);
    ossl_bn qq = mod_exp(m[PRIV], k.get(), m[P], ctx);
    ossl_bn gg = mod_exp(m[PUB], k.get(), m[P], ctx);
    const BIGNUM *v[3] = {pp.get(), qq.get(), gg.get()};
    return encode_triple(v);
}

}  // namespace

ident_random_fn set_ident_random(ident_random_fn fn) {
    ident_random_fn old = ident_random;
    ident_random = fn != nullptr ? fn : BN_priv_rand;
    return old;
}

void crypto_reset_schemes(void) { ident_random = BN_priv_rand; }

bool bighash(const BIGNUM *bn, BIGNUM *bk) {
    const int len = BN_num_bytes(bn);
    std::vector<u_char> octets(static_cast<size_t>(len), 0);
    u_char dgst[EVP_MAX_MD_SIZE];
    u_int dlen = 0;
    if (BN_bn2bin(bn, octets.data()) != len ||
        !EVP_Digest(octets.data(), octets.size(), dgst, &dlen, EVP_md5(), nullptr) ||
        BN_bin2bn(dgst, static_cast<int>(dlen), bk) == nullptr) {
        ERR_clear_error();
        return false;
    }
    return true;
}

// --- challenges

int crypto_alice(struct peer *p, autokey_value *vp) {
    return alice("crypto_alice", p, iff_client, Q, vp);
}

int crypto_alice2(struct peer *p, autokey_value *vp) {
    return alice("crypto_alice2", p, gq_client, N, vp);
}

int crypto_alice3(struct peer *p, autokey_value *vp) {
    return alice("crypto_alice3", p, mv_client, P, vp);
}

// --- responses

int crypto_bob(const void *ep, autokey_value *vp) {
    return bob("crypto_bob", iffkey_info, iff_server, iff_respond, ep, vp);
}

int crypto_bob2(const void *ep, autokey_value *vp) {
    return bob("crypto_bob2", gqkey_info, gq_server, gq_respond, ep, vp);
}

int crypto_bob3(const void *ep, autokey_value *vp) {
    return bob("crypto_bob3", mvkey_info, mv_server, mv_respond, ep, vp);
}

// --- checks

namespace {

// IFF: bighash(v^r g^y mod p) = h.
bool iff_verify(const members &m, const peer *p, const ossl_bn v[3], BN_CTX *ctx) {
    ossl_bn x = mod_mul(mod_exp(m[PUB], p->ident_challenge, m[P], ctx).get(),
                        mod_exp(m[G], v[0].get(), m[P], ctx).get(), m[P], ctx);
    need(bighash(x.get(), x.get()));
    return BN_cmp(x.get(), v[1].get()) == 0;
}

// GQ: bighash(v^r y^b mod n) = h, v the group key.
bool gq_verify(const members &m, const peer *p, const ossl_bn v[3], BN_CTX *ctx) {
    ossl_bn x = mod_mul(mod_exp(p->ident_group, p->ident_challenge, m[N], ctx).get(),
                        mod_exp(v[0].get(), m[E], m[N], ctx).get(), m[N], ctx);
    need(bighash(x.get(), x.get()));
    return BN_cmp(x.get(), v[1].get()) == 0;
}

// MV: Q^xhat G^xbar P mod p = r, xbar and xhat the client's priv and pub.
bool mv_verify(const members &m, const peer *p, const ossl_bn v[3], BN_CTX *ctx) {
    ossl_bn x = mod_mul(mod_exp(v[1].get(), m[PUB], m[P], ctx).get(),
                        mod_exp(v[2].get(), m[PRIV], m[P], ctx).get(), m[P], ctx);
    need(BN_mod_mul(x.get(), x.get(), v[0].get(), m[P], ctx));
    return BN_cmp(x.get(), p->ident_challenge) == 0;
}

const check_spec iff_check = {"crypto_iff", iff_client, false, decode_pair, false, iff_verify};
const check_spec gq_check = {"crypto_gq", gq_client, true, decode_pair, true, gq_verify};
const check_spec mv_check = {"crypto_mv", mv_client, false, decode_triple, false, mv_verify};

}  // namespace

int crypto_iff(const void *ep, struct peer *p) { return check(iff_check, ep, p); }

int crypto_gq(const void *ep, struct peer *p) { return check(gq_check, ep, p); }

int crypto_mv(const void *ep, struct peer *p) { return check(mv_check, ep, p); }
