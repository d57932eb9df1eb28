// keymint's identity schemes: the IFF, GQ and MV generators with their
// self-tests, and the exports of their parameters and keys.
#include "keymint_ident.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "keymint.h"
#include "ossl_keys.h"

namespace {

using bn_ctx_ptr = std::unique_ptr<BN_CTX, ossl_deleter<BN_CTX_free>>;

// A big-number call that failed (the library ran out of memory): the
// generator stops with the library's text.
struct bn_failure {};

void need(int ok)
{
    if (!ok)
        throw bn_failure{};
}

ossl_bn bn(void)
{
    BIGNUM *b = BN_new();
    need(b != nullptr);
    return ossl_bn(b);
}

ossl_bn bn_word(BN_ULONG w)
{
    ossl_bn b = bn();
    need(BN_set_word(b.get(), w));
    return b;
}

ossl_bn bn_copy(const BIGNUM *a)
{
    BIGNUM *b = BN_dup(a);
    need(b != nullptr);
    return ossl_bn(b);
}

// A member the key must have.
ossl_bn member(const EVP_PKEY *key, const char *name)
{
    ossl_bn b = ossl_get_bn(key, name);
    need(b != nullptr);
    return b;
}

// Random numbers: at most bits bits (top and bottom flags as BN_rand's),
// reduced mod m. Private values come from the library's private generator.
ossl_bn draw(int bits, int top, int bottom, const BIGNUM *m, BN_CTX *ctx, bool secret)
{
    ossl_bn r = bn();
    need(secret ? BN_priv_rand(r.get(), bits, top, bottom) : BN_rand(r.get(), bits, top, bottom));
    need(BN_mod(r.get(), r.get(), m, ctx));
    return r;
}

// A secret value mod m that is not 0.
ossl_bn draw_nonzero(const BIGNUM *m, BN_CTX *ctx)
{
    for (;;) {
        ossl_bn r = draw(BN_num_bits(m), BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY, m, ctx, true);
        if (!BN_is_zero(r.get()))
            return r;
    }
}

// A secret value of exactly bits(m) bits reduced mod m, drawn again until
// it is prime to m.
ossl_bn draw_prime_to(const BIGNUM *m, BN_CTX *ctx)
{
    ossl_bn gcd = bn();
    for (;;) {
        ossl_bn r = draw(BN_num_bits(m), BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY, m, ctx, true);
        need(BN_gcd(gcd.get(), r.get(), m, ctx));
        if (BN_is_one(gcd.get()))
            return r;
    }
}

ossl_bn mod_exp(const BIGNUM *a, const BIGNUM *e, const BIGNUM *m, BN_CTX *ctx)
{
    ossl_bn r = bn();
    need(BN_mod_exp(r.get(), a, e, m, ctx));
    return r;
}

ossl_bn mod_mul(const BIGNUM *a, const BIGNUM *b, const BIGNUM *m, BN_CTX *ctx)
{
    ossl_bn r = bn();
    need(BN_mod_mul(r.get(), a, b, m, ctx));
    return r;
}

const char *yes_no(bool ok) { return ok ? "yes" : "no"; }

ossl_pkey from_members(const char *type, const std::vector<ossl_member> &members)
{
    ossl_pkey key = ossl_from_members(type, members.data(), members.size());
    need(key != nullptr);
    return key;
}

ossl_pkey dsa_key(const BIGNUM *p, const BIGNUM *q, const BIGNUM *g, const BIGNUM *priv,
                  const BIGNUM *pub)
{
    return from_members("DSA", {{OSSL_PKEY_PARAM_FFC_P, p},
                                {OSSL_PKEY_PARAM_FFC_Q, q},
                                {OSSL_PKEY_PARAM_FFC_G, g},
                                {OSSL_PKEY_PARAM_PRIV_KEY, priv},
                                {OSSL_PKEY_PARAM_PUB_KEY, pub}});
}

// The RSA members of a GQ key, in the order the library keeps them.
const char *const gq_members[] = {
    OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
    OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
    OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
    OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
};

void report_failure(const char *what)
{
    std::fprintf(stderr, "%s fails\n%s\n", what, ossl_error_text().c_str());
}

} // namespace

bool ident_options_valid(bool iff, bool gq, bool mv)
{
    if ((iff || gq) && modulus2 < MIN_MODULUS) {
        std::fprintf(stderr,
                     "Identity modulus %d bits is below the minimum of %d bits for IFF and GQ\n",
                     modulus2, MIN_MODULUS);
        return false;
    }
    if (mv) {
        int m = nkeys > 0 ? modulus2 / nkeys : 0;
        if (nkeys < 1 || nkeys > MV_MAXKEYS || m < MV_MINBITS) {
            std::fprintf(stderr,
                         "MV key count %d with primes of %d bits is out of range (1 to %d keys, "
                         "primes of at least %d bits)\n",
                         nkeys, m, MV_MAXKEYS, MV_MINBITS);
            return false;
        }
    }
    return true;
}

// --- IFF

EVP_PKEY *gen_iffkey(const char *id)
{
    // 1. DSA parameters
    std::fprintf(stderr, "Generating IFF keys (%d bits)...\n", modulus2);
    ossl_pkey params = dsa_params(modulus2, "IFF");
    if (!params)
        return nullptr;
    try {
        bn_ctx_ptr ctx(BN_CTX_new());
        need(ctx != nullptr);
        BN_CTX *c = ctx.get();
        ossl_bn p = member(params.get(), OSSL_PKEY_PARAM_FFC_P);
        ossl_bn q = member(params.get(), OSSL_PKEY_PARAM_FFC_Q);
        ossl_bn g = member(params.get(), OSSL_PKEY_PARAM_FFC_G);

        // 2. b in 1..q-1, v = g^(q - b) mod p, and g^b v = 1
        ossl_bn b = draw_nonzero(q.get(), c);
        ossl_bn qb = bn();
        need(BN_sub(qb.get(), q.get(), b.get()));
        ossl_bn v = mod_exp(g.get(), qb.get(), p.get(), c);
        ossl_bn w = mod_mul(mod_exp(g.get(), b.get(), p.get(), c).get(), v.get(), p.get(), c);
        bool ok = BN_is_one(w.get());
        std::fprintf(stderr, "Confirm g^(q - b) g^b = 1 mod p: %s\n", yes_no(ok));
        if (!ok)
            return nullptr;

        // 3.
        ossl_pkey key = dsa_key(p.get(), q.get(), g.get(), b.get(), v.get());

        // 4. a challenge and its response: g^k = v^r g^y with y = b r + k mod q
        ossl_bn r = draw(BN_num_bits(q.get()), BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY, q.get(), c,
                         false);
        ossl_bn k = draw(BN_num_bits(q.get()), BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY, q.get(), c,
                         true);
        ossl_bn y = mod_mul(b.get(), r.get(), q.get(), c);
        need(BN_mod_add(y.get(), y.get(), k.get(), q.get(), c));
        ossl_bn gk = mod_exp(g.get(), k.get(), p.get(), c);
        ossl_bn vrgy = mod_mul(mod_exp(v.get(), r.get(), p.get(), c).get(),
                               mod_exp(g.get(), y.get(), p.get(), c).get(), p.get(), c);
        ok = BN_cmp(gk.get(), vrgy.get()) == 0;
        std::fprintf(stderr, "Confirm g^k = g^(k + b r) g^(q - b) r: %s\n", yes_no(ok));
        if (!ok)
            return nullptr;

        // 5.
        ntpkey_file file = fheader("IFFkey", id, groupname.c_str());
        if (!write_key(file, key.get()))
            return nullptr;
        return key.release();
    } catch (const bn_failure &) {
        report_failure("Computing IFF keys");
        return nullptr;
    }
}

// --- GQ

EVP_PKEY *gen_gqkey(const char *id)
{
    // 1. the modulus of a fresh RSA key
    std::fprintf(stderr, "Generating GQ parameters (%d bits)...\n", modulus2);
    ossl_pkey rsa = rsa_params(modulus2, "GQ");
    if (!rsa)
        return nullptr;
    try {
        bn_ctx_ptr ctx(BN_CTX_new());
        need(ctx != nullptr);
        BN_CTX *c = ctx.get();
        ossl_bn n = member(rsa.get(), OSSL_PKEY_PARAM_RSA_N);

        // 2. group key b, private key u (invertible mod n), public key
        // v = (u^-1)^b mod n, and u^b v = 1
        ossl_bn b = draw_nonzero(n.get(), c);
        ossl_bn u, uinv, gcd = bn();
        for (;;) {
            u = draw_nonzero(n.get(), c);
            need(BN_gcd(gcd.get(), u.get(), n.get(), c));
            if (BN_is_one(gcd.get()))
                break;
        }
        uinv = bn();
        need(BN_mod_inverse(uinv.get(), u.get(), n.get(), c) != nullptr);
        ossl_bn v = mod_exp(uinv.get(), b.get(), n.get(), c);
        ossl_bn w = mod_mul(mod_exp(u.get(), b.get(), n.get(), c).get(), v.get(), n.get(), c);
        bool ok = BN_is_one(w.get());
        std::fprintf(stderr, "Confirm u^b (u^-1)^b = 1 mod n: %s\n", yes_no(ok));
        if (!ok)
            return nullptr;

        // 4. a challenge and its response: k^b = v^r y^b with y = k u^r mod n
        ossl_bn r = draw(BN_num_bits(n.get()), BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY, n.get(), c,
                         false);
        ossl_bn k = draw(BN_num_bits(n.get()), BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY, n.get(), c,
                         true);
        ossl_bn y = mod_mul(k.get(), mod_exp(u.get(), r.get(), n.get(), c).get(), n.get(), c);
        ossl_bn kb = mod_exp(k.get(), b.get(), n.get(), c);
        ossl_bn vryb = mod_mul(mod_exp(v.get(), r.get(), n.get(), c).get(),
                               mod_exp(y.get(), b.get(), n.get(), c).get(), n.get(), c);
        ok = BN_cmp(kb.get(), vryb.get()) == 0;
        std::fprintf(stderr, "Confirm g^k = v^r y^b mod n: %s\n", yes_no(ok));
        if (!ok)
            return nullptr;

        // 3. and 5. u and v in the prime members, d and the CRT members 1
        ossl_bn one = bn_word(1);
        const BIGNUM *values[] = {n.get(), b.get(),   one.get(), u.get(),
                                  v.get(), one.get(), one.get(), one.get()};
        std::vector<ossl_member> members;
        for (size_t i = 0; i < sizeof values / sizeof values[0]; i++)
            members.push_back({gq_members[i], values[i]});
        ossl_pkey key = from_members("RSA", members);
        ntpkey_file file = fheader("GQkey", id, groupname.c_str());
        if (!write_key(file, key.get()))
            return nullptr;
        return key.release();
    } catch (const bn_failure &) {
        report_failure("Computing GQ keys");
        return nullptr;
    }
}

// --- MV

namespace {

// A new prime of m bits that none of the others equals; the number of
// draws that met one of them is added to *again.
ossl_bn distinct_prime(int m, const std::vector<ossl_bn> &others, int *again)
{
    for (;;) {
        ossl_bn s = bn();
        need(BN_generate_prime_ex(s.get(), m, 0, nullptr, nullptr, nullptr));
        bool seen = false;
        for (const ossl_bn &o : others)
            if (o && BN_cmp(o.get(), s.get()) == 0)
                seen = true;
        if (!seen)
            return s;
        (*again)++;
    }
}

// The product of the primes, and 2 q + 1.
void modulus_of(const std::vector<ossl_bn> &s, BIGNUM *q, BIGNUM *p, BN_CTX *ctx)
{
    need(BN_one(q));
    for (const ossl_bn &si : s)
        need(BN_mul(q, q, si.get(), ctx));
    need(BN_lshift1(p, q));
    need(BN_add_word(p, 1));
}

} // namespace

EVP_PKEY *gen_mvkey(const char *id, EVP_PKEY **evpars)
{
    evpars[0] = nullptr;
    const int n = nkeys;
    if (n < 1 || n > MV_MAXKEYS || modulus2 / n < MV_MINBITS)
        return nullptr;  // refused by ident_options_valid before
    const int m = modulus2 / n;
    std::vector<ossl_pkey> keys;  // authority, server, clients
    try {
        bn_ctx_ptr ctx(BN_CTX_new());
        need(ctx != nullptr);
        BN_CTX *c = ctx.get();

        // 1.-2. n distinct primes of m bits
        std::fprintf(stderr, "Generating MV parameters for %d keys (%d bits)...\n", n, m);
        std::vector<ossl_bn> s(static_cast<size_t>(n));
        int birthday = 0;
        for (ossl_bn &si : s)
            si = distinct_prime(m, s, &birthday);
        std::fprintf(stderr, "Birthday keys regenerated %d\n", birthday);

        // 3. q their product and p = 2 q + 1, a prime: one prime after the
        // other replaced until it is
        ossl_bn q = bn(), p = bn();
        modulus_of(s, q.get(), p.get(), c);
        int defective = 0;
        for (;;) {
            int prime = BN_check_prime(p.get(), c, nullptr);
            need(prime >= 0);
            if (prime == 1)
                break;
            defective++;
            size_t i = static_cast<size_t>(defective % n);
            int unused = 0;
            s[i] = distinct_prime(m, s, &unused);
            modulus_of(s, q.get(), p.get(), c);
        }
        std::fprintf(stderr, "Defective keys regenerated %d\n", defective);

        // 4. a generator of the subgroup of order q
        ossl_bn pm1 = bn_copy(p.get());
        need(BN_sub_word(pm1.get(), 1));
        ossl_bn g, gcd = bn();
        for (;;) {
            g = draw(BN_num_bits(p.get()) - 1, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY, p.get(), c,
                     false);
            need(BN_gcd(gcd.get(), g.get(), pm1.get(), c));
            if (BN_is_one(gcd.get()) && BN_is_one(mod_exp(g.get(), q.get(), p.get(), c).get()))
                break;
        }

        // 5. the roots x_1 .. x_n, each prime to q
        std::fprintf(stderr, "Generating polynomial coefficients for %d roots (%d bits)\n", n,
                     BN_num_bits(q.get()));
        std::vector<ossl_bn> x(static_cast<size_t>(n) + 1);  // x[1] .. x[n]
        for (int j = 1; j <= n; j++)
            x[static_cast<size_t>(j)] = draw_prime_to(q.get(), c);

        // 6. a_0 .. a_n of (x - x_1) .. (x - x_n) mod q
        std::vector<ossl_bn> a(static_cast<size_t>(n) + 1);
        for (ossl_bn &ai : a)
            ai = bn_word(1);
        for (int j = 1; j <= n; j++) {
            ossl_bn prev = bn_word(0);  // old a_(i-1); 0 for i = 0
            for (int i = 0; i < j; i++) {
                ossl_bn &ai = a[static_cast<size_t>(i)];
                ossl_bn old = bn_copy(ai.get());
                ossl_bn t = mod_mul(x[static_cast<size_t>(j)].get(), old.get(), q.get(), c);
                need(BN_mod_sub(ai.get(), prev.get(), t.get(), q.get(), c));
                prev = std::move(old);
            }
        }

        // 7. g_i = g^a_i, and every root a zero of the polynomial in the
        // exponent: prod(g_i^(x_j^i)) = 1
        std::vector<ossl_bn> gi(static_cast<size_t>(n) + 1);
        for (int i = 0; i <= n; i++)
            gi[static_cast<size_t>(i)] = mod_exp(g.get(), a[static_cast<size_t>(i)].get(), p.get(), c);
        // prod over i < upto of g_i^(x_j^i mod q) mod p
        auto product = [&](int j, int upto) {
            ossl_bn acc = bn_word(1);
            for (int i = 0; i < upto; i++) {
                ossl_bn e = mod_exp(x[static_cast<size_t>(j)].get(),
                                    bn_word(static_cast<BN_ULONG>(i)).get(), q.get(), c);
                ossl_bn t = mod_exp(gi[static_cast<size_t>(i)].get(), e.get(), p.get(), c);
                need(BN_mod_mul(acc.get(), acc.get(), t.get(), p.get(), c));
            }
            return acc;
        };
        bool ok = true;
        for (int j = 1; j <= n; j++)
            if (!BN_is_one(product(j, n + 1).get()))
                ok = false;
        std::fprintf(stderr, "Confirm prod(g[i]^(x[j]^i)) = 1 for all i, j: %s\n", yes_no(ok));
        if (!ok)
            return nullptr;

        // 8. A: the products without the leading term, over every root
        ossl_bn A = bn_word(1);
        for (int j = 1; j <= n; j++)
            need(BN_mod_mul(A.get(), A.get(), product(j, n).get(), p.get(), c));

        // 9. b and its inverse mod q
        ossl_bn b = draw_prime_to(q.get(), c);
        ossl_bn binv = bn();
        need(BN_mod_inverse(binv.get(), b.get(), q.get(), c) != nullptr);

        // 10. the client keys
        ossl_bn nn = bn_word(static_cast<BN_ULONG>(n));
        std::vector<ossl_bn> xn(static_cast<size_t>(n) + 1);  // x_j^n mod q
        for (int j = 1; j <= n; j++)
            xn[static_cast<size_t>(j)] = mod_exp(x[static_cast<size_t>(j)].get(), nn.get(), q.get(), c);
        std::vector<ossl_bn> xbar(static_cast<size_t>(n) + 1), xhat(static_cast<size_t>(n) + 1);
        for (int j = 1; j <= n; j++) {
            ossl_bn sum = bn_word(0);
            for (int t = 1; t <= n; t++)
                if (t != j)
                    need(BN_mod_add(sum.get(), sum.get(), xn[static_cast<size_t>(t)].get(), q.get(), c));
            xbar[static_cast<size_t>(j)] = mod_mul(binv.get(), sum.get(), q.get(), c);
            ossl_bn f = bn();
            need(BN_div(f.get(), nullptr, q.get(), s[static_cast<size_t>(j) - 1].get(), c));
            need(BN_add_word(f.get(), 1));
            xhat[static_cast<size_t>(j)] = mod_mul(xn[static_cast<size_t>(j)].get(), f.get(), q.get(), c);
        }

        // 11. the server's values, with s = q / s_n
        ossl_bn sq = bn();
        need(BN_div(sq.get(), nullptr, q.get(), s[static_cast<size_t>(n) - 1].get(), c));
        ossl_bn gbar = mod_exp(A.get(), sq.get(), p.get(), c);
        ossl_bn ghat = mod_exp(g.get(), sq.get(), p.get(), c);
        ossl_bn sb = mod_mul(sq.get(), b.get(), q.get(), c);
        ossl_bn G = mod_exp(g.get(), sb.get(), p.get(), c);

        // 12. the file, and the trusted authority's key
        std::string link = std::string(id) + "ta";
        ntpkey_file file = fheader("MVta", link.c_str(), groupname.c_str());
        std::fprintf(stderr, "Generating MV trusted-authority keys\n");
        keys.push_back(dsa_key(p.get(), q.get(), g.get(), A.get(), b.get()));
        if (!append_key(file, keys.back().get()))
            return nullptr;

        // 13. the server's
        std::fprintf(stderr, "Generating MV server keys\n");
        keys.push_back(dsa_key(p.get(), q.get(), gbar.get(), ghat.get(), G.get()));
        if (!append_key(file, keys.back().get()))
            return nullptr;

        // 14. the clients'; the last one fails the check (revoked)
        std::fprintf(stderr, "Generating %d MV client keys\n", n);
        ossl_bn one = bn_word(1);
        for (int j = 1; j <= n; j++) {
            const BIGNUM *xb = xbar[static_cast<size_t>(j)].get();
            const BIGNUM *xh = xhat[static_cast<size_t>(j)].get();
            keys.push_back(dsa_key(p.get(), one.get(), one.get(), xb, xh));
            if (!append_key(file, keys.back().get()))
                return nullptr;
            ossl_bn t = mod_mul(mod_exp(ghat.get(), xh, p.get(), c).get(),
                                mod_exp(G.get(), xb, p.get(), c).get(), p.get(), c);
            need(BN_mod_mul(t.get(), t.get(), gbar.get(), p.get(), c));
            if (!BN_is_one(t.get()))
                std::fprintf(stderr, "Revoke key %d\n", j);
        }

        // 15.
        file.close();
    } catch (const bn_failure &) {
        report_failure("Computing MV keys");
        return nullptr;
    }
    size_t i = 0;
    for (ossl_pkey &k : keys)
        evpars[i++] = k.release();
    evpars[i] = nullptr;
    return evpars[0];
}

// --- exports

namespace {

struct scheme_names {
    const char *title;  // "IFF"
    const char *par;    // kind of the parameter export
    const char *key;    // kind of the key export
};

scheme_names names_of(ident_scheme scheme)
{
    switch (scheme) {
    case ident_scheme::iff:
        return {"IFF", "iffpar", "iffkey"};
    case ident_scheme::gq:
        return {"GQ", "gqpar", "gqkey"};
    case ident_scheme::mv:
        break;
    }
    return {"MV", "mvpar", "mvkey"};
}

struct free_deleter {
    void operator()(char *p) const { std::free(p); }
};

// One export: the report, the header lines and the key to standard
// output, all or nothing.
bool write_export(const char *title, const char *what, const char *kind, EVP_PKEY *key,
                  const EVP_CIPHER *enc, const char *pw)
{
    char name[MAXFILENAME];
    ntpkey_name(name, "ntpkey_%s_%s.%u", kind, groupname.c_str(), fstamp);
    std::fprintf(stderr, "Writing %s %s %s to stdout\n", title, what, name);
    char *buf = nullptr;
    size_t len = 0;
    FILE *mem = open_memstream(&buf, &len);
    if (mem == nullptr) {
        std::fprintf(stderr, "Write %s: %s\n", name, std::strerror(errno));
        return false;
    }
    std::string err;
    write_header(mem, name);
    bool ok = key != nullptr && ossl_write_key(mem, key, enc, pw, &err);
    std::fclose(mem);
    std::unique_ptr<char, free_deleter> owned(buf);
    if (!ok) {
        std::fprintf(stderr, "Write %s: %s\n", name,
                     key == nullptr ? "the key lacks the scheme's members" : err.c_str());
        return false;
    }
    if (std::fwrite(buf, 1, len, stdout) != len || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "Write %s: %s\n", name, std::strerror(errno));
        return false;
    }
    return true;
}

// A copy of the key with the named members replaced by 1; none when the
// key lacks one of the members.
ossl_pkey with_ones(EVP_PKEY *key, const char *type, const char *const *names, size_t count,
                    const char *const *ones, size_t nones)
{
    std::vector<ossl_bn> values;
    std::vector<ossl_member> members;
    ossl_bn one(BN_new());
    if (!one || !BN_one(one.get()))
        return {};
    for (size_t i = 0; i < count; i++) {
        bool is_one = false;
        for (size_t j = 0; j < nones; j++)
            if (std::strcmp(names[i], ones[j]) == 0)
                is_one = true;
        if (is_one) {
            members.push_back({names[i], one.get()});
            continue;
        }
        values.push_back(ossl_get_bn(key, names[i]));
        if (!values.back())
            return {};
        members.push_back({names[i], values.back().get()});
    }
    return ossl_from_members(type, members.data(), members.size());
}

} // namespace

bool write_ident_params(ident_scheme scheme, EVP_PKEY *key)
{
    scheme_names nm = names_of(scheme);
    ossl_pkey copy;
    EVP_PKEY *out = key;
    if (scheme == ident_scheme::iff) {
        static const char *const dsa[] = {OSSL_PKEY_PARAM_FFC_P, OSSL_PKEY_PARAM_FFC_Q,
                                          OSSL_PKEY_PARAM_FFC_G, OSSL_PKEY_PARAM_PRIV_KEY,
                                          OSSL_PKEY_PARAM_PUB_KEY};
        static const char *const ones[] = {OSSL_PKEY_PARAM_PRIV_KEY};
        copy = with_ones(key, "DSA", dsa, 5, ones, 1);
        out = copy.get();
    } else if (scheme == ident_scheme::gq) {
        static const char *const ones[] = {OSSL_PKEY_PARAM_RSA_FACTOR1,
                                           OSSL_PKEY_PARAM_RSA_FACTOR2};
        copy = with_ones(key, "RSA", gq_members, 8, ones, 2);
        out = copy.get();
    }
    return write_export(nm.title, "parameters", nm.par, out, nullptr, nullptr);
}

bool write_ident_keys(ident_scheme scheme, EVP_PKEY *key)
{
    scheme_names nm = names_of(scheme);
    return write_export(nm.title, "keys", nm.key, key, cipher, passwd2);
}
