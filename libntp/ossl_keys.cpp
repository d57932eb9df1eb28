// The OpenSSL key layer: PEM output and input, signature names, key
// members and the generators (EVP and OSSL_PARAM interfaces only).
#include "ossl_keys.h"

#include <cerrno>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

// Wraps the OpenSSL calls that move keys and certificates through PEM, map digests to signature
// names, and build RSA and DSA keys. Keys, certificates and numbers come back in owning pointers,
// where an empty one means failure. Functions that report an error text clear the library's error
// queue on entry, so that a stale entry is not taken for the cause of a new failure. The writers
// encode into memory first and reach the caller's stream only through copy_out. A DSA key takes
// two steps: parameters first, then ossl_dsa_keygen.
void ossl_pkey_free(EVP_PKEY *pkey) { EVP_PKEY_free(pkey); }
void ossl_bn_free(BIGNUM *bn) { BN_clear_free(bn); }
void ossl_x509_free(X509 *cert) { X509_free(cert); }

namespace {

using bio_ptr = std::unique_ptr<BIO, ossl_deleter<BIO_free_all>>;
using ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, ossl_deleter<EVP_PKEY_CTX_free>>;
using bn_ctx_ptr = std::unique_ptr<BN_CTX, ossl_deleter<BN_CTX_free>>;
using bld_ptr = std::unique_ptr<OSSL_PARAM_BLD, ossl_deleter<OSSL_PARAM_BLD_free>>;
using param_ptr = std::unique_ptr<OSSL_PARAM, ossl_deleter<OSSL_PARAM_free>>;

// The password callback of every PEM call: the password given, the empty
// one when there is none. The library never prompts with a callback set.
// A password longer than the library's buffer is refused, never cut.
int password_cb(char *buf, int size, int rwflag, void *u)
{
    (void)rwflag;
    const char *passwd = static_cast<const char *>(u);
    if (passwd == nullptr)
        return 0;
    size_t len = std::strlen(passwd);
    if (size < 0 || len > static_cast<size_t>(size))
        return -1;
    std::memcpy(buf, passwd, len);
    return static_cast<int>(len);
}

// The key's members in their type-specific DER form (RSAPrivateKey,
// DSAPrivateKey): equal encodings mean equal members.
bool same_members(EVP_PKEY *a, EVP_PKEY *b)
{
    // Starting from null pointers makes the library allocate both buffers. A failed encoding gives
    // a length of 0 or less, and the la > 0 test keeps two failures from counting as equal.
    unsigned char *da = nullptr, *db = nullptr;
    int la = i2d_PrivateKey(a, &da);
    int lb = i2d_PrivateKey(b, &db);
    bool same = la > 0 && la == lb && std::memcmp(da, db, static_cast<size_t>(la)) == 0;
    // The buffers hold private members, so they are wiped before release; a failed encoding has no
    // length to wipe.
    OPENSSL_clear_free(da, la > 0 ? static_cast<size_t>(la) : 0);
    OPENSSL_clear_free(db, lb > 0 ? static_cast<size_t>(lb) : 0);
    return same;
}

// Uses up the error queue, so it must run before any ERR_clear_error. The fixed text serves only
// when the library queued nothing.
std::string failure(const char *what)
{
    std::string text = ossl_error_text();
    return text.empty() ? std::string(what) : text;
}

// Copies the memory BIO's contents to the stream.
bool copy_out(BIO *mem, FILE *fp, std::string *err)
{
    char *data = nullptr;
    // data points into the BIO's own memory: it is not freed here and is valid only while the BIO
    // lives.
    long len = BIO_get_mem_data(mem, &data);
    if (len <= 0) {
        *err = "nothing encoded";
        return false;
    }
    if (std::fwrite(data, 1, static_cast<size_t>(len), fp) != static_cast<size_t>(len)) {
        *err = std::strerror(errno);
        return false;
    }
    return true;
}

// Lives in the generator's stack frame while the context holds just a pointer to it, so it must
// outlast the generation call.
struct progress_arg {
    ossl_progress_fn fn;
    const char *text;
};

// Passes on the two progress numbers the library keeps for the running generation. Returning 1
// lets the generation go on; 0 would abort it.
int progress_cb(EVP_PKEY_CTX *ctx)
{
    auto *arg = static_cast<progress_arg *>(EVP_PKEY_CTX_get_app_data(ctx));
    if (arg != nullptr && arg->fn != nullptr)
        arg->fn(EVP_PKEY_CTX_get_keygen_info(ctx, 0), EVP_PKEY_CTX_get_keygen_info(ctx, 1),
                arg->text);
    return 1;
}

void set_progress(EVP_PKEY_CTX *ctx, progress_arg *arg)
{
    if (arg->fn == nullptr)
        return;
    EVP_PKEY_CTX_set_app_data(ctx, arg);
    EVP_PKEY_CTX_set_cb(ctx, progress_cb);
}

} // namespace

// Reports the oldest queued error, usually the one nearest the cause, and drops the rest. The
// result is empty when nothing was queued.
std::string ossl_error_text(void)
{
    std::string text;
    unsigned long e = ERR_get_error();
    if (e != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        text = buf;
    }
    ERR_clear_error();
    return text;
}

// Encodes the key, decodes the result again and compares the members before anything goes to fp,
// so a key that fails these checks leaves no partial output in the stream.
bool ossl_write_key(FILE *fp, EVP_PKEY *pkey, const EVP_CIPHER *cipher, const char *passwd,
                    std::string *err)
{
    ERR_clear_error();
    bio_ptr mem(BIO_new(BIO_s_mem()));
    if (!mem) {
        *err = failure("out of memory");
        return false;
    }
    // Without a cipher the password is ignored. With one, a missing password becomes the empty
    // string, which is also what password_cb supplies to a reader that has none.
    const char *pw = cipher != nullptr ? (passwd != nullptr ? passwd : "") : nullptr;
    int pwlen = pw != nullptr ? static_cast<int>(std::strlen(pw)) : 0;
    int ok;
    // DSA keys go out in their traditional type-specific PEM form, other types as PKCS#8.
    if (EVP_PKEY_get_base_id(pkey) == EVP_PKEY_DSA)
        ok = PEM_write_bio_PrivateKey_traditional(
            mem.get(), pkey, cipher,
            reinterpret_cast<unsigned char *>(const_cast<char *>(pw)), pwlen, password_cb,
            const_cast<char *>(pw));
    else
        ok = PEM_write_bio_PKCS8PrivateKey(mem.get(), pkey, cipher, const_cast<char *>(pw), pwlen,
                                           password_cb, const_cast<char *>(pw));
    if (!ok) {
        *err = failure("cannot encode the key");
        return false;
    }

    // What the readers will see: the same members, with the same password.
    char *data = nullptr;
    long len = BIO_get_mem_data(mem.get(), &data);
    // A read-only view of the encoded text. Reading through it does not consume mem, so copy_out
    // still finds the whole encoding there.
    bio_ptr back(BIO_new_mem_buf(data, static_cast<int>(len)));
    EVP_PKEY *copy = back ? PEM_read_bio_PrivateKey(back.get(), nullptr, password_cb,
                                                    const_cast<char *>(pw))
                          : nullptr;
    ossl_pkey owned(copy);
    if (!owned) {
        *err = failure("the key does not read back");
        return false;
    }
    if (!same_members(pkey, owned.get())) {
        *err = "the key reads back with other members";
        ERR_clear_error();
        return false;
    }
    return copy_out(mem.get(), fp, err);
}

bool ossl_write_cert(FILE *fp, X509 *cert, std::string *err)
{
    ERR_clear_error();
    bio_ptr mem(BIO_new(BIO_s_mem()));
    if (!mem || !PEM_write_bio_X509(mem.get(), cert)) {
        *err = failure("cannot encode the certificate");
        return false;
    }
    return copy_out(mem.get(), fp, err);
}

// BIO_NOCLOSE leaves fp open for the caller to close. The password is kept as a pointer, so its
// text must stay valid for as long as next is called. A failed BIO allocation is reported by next,
// not here.
ossl_key_reader::ossl_key_reader(FILE *fp, const char *passwd)
    : bio_(BIO_new_fp(fp, BIO_NOCLOSE)), passwd_(passwd)
{
}

ossl_key_reader::~ossl_key_reader() { BIO_free(bio_); }

// Each call goes on from where the previous one left the stream, so repeated calls walk through a
// file of several keys. End of file and a damaged key both give an empty pointer; error_ holds the
// reason and is not reset by a later success.
ossl_pkey ossl_key_reader::next(void)
{
    ERR_clear_error();
    if (bio_ == nullptr) {
        error_ = "out of memory";
        return {};
    }
    EVP_PKEY *key = PEM_read_bio_PrivateKey(bio_, nullptr, password_cb,
                                            const_cast<char *>(passwd_));
    if (key == nullptr) {
        error_ = failure("no key found");
        return {};
    }
    ERR_clear_error();
    return ossl_pkey(key);
}

ossl_x509 ossl_read_cert(FILE *fp, std::string *err)
{
    ERR_clear_error();
    bio_ptr bio(BIO_new_fp(fp, BIO_NOCLOSE));
    // The callback gets no password and answers with the empty one, so an encrypted block cannot
    // cause a terminal prompt.
    X509 *cert = bio ? PEM_read_bio_X509(bio.get(), nullptr, password_cb, nullptr) : nullptr;
    if (cert == nullptr) {
        std::string text = failure("no certificate found");
        if (err != nullptr)
            *err = text;
    }
    ERR_clear_error();
    return ossl_x509(cert);
}

// Takes the next PEM object whatever its label and returns that label with the decoded bytes.
// Nothing is decrypted, and the header that would describe encryption is dropped. On failure name
// and der keep their old contents.
bool ossl_read_pem(FILE *fp, std::string *name, std::vector<unsigned char> *der,
                   std::string *err)
{
    ERR_clear_error();
    bio_ptr bio(BIO_new_fp(fp, BIO_NOCLOSE));
    char *pem_name = nullptr, *header = nullptr;
    unsigned char *data = nullptr;
    long len = 0;
    bool ok = bio && PEM_read_bio(bio.get(), &pem_name, &header, &data, &len) == 1;
    if (ok) {
        *name = pem_name;
        der->assign(data, data + len);
    } else {
        *err = failure("no PEM object found");
    }
    OPENSSL_free(pem_name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    ERR_clear_error();
    return ok;
}

// Accepts the number of a signature algorithm or of a plain digest. sha256WithRSAEncryption is
// split and yields SHA-256; the number of SHA-256 itself is no signature, so the second lookup
// finds it. The digest belongs to the library and is not freed.
const EVP_MD *ossl_digest_by_nid(int nid)
{
    if (nid == NID_undef)
        return nullptr;
    int md_nid = NID_undef, pkey_nid = NID_undef;
    const EVP_MD *md = nullptr;
    if (OBJ_find_sigid_algs(nid, &md_nid, &pkey_nid) && md_nid != NID_undef)
        md = EVP_get_digestbynid(md_nid);
    if (md == nullptr)
        md = EVP_get_digestbynid(nid);
    ERR_clear_error();
    return md;
}

const EVP_MD *ossl_digest_by_name(const char *name)
{
    if (name == nullptr || *name == '\0')
        return nullptr;
    // Short names are tried before long ones. An unknown name gives NID_undef, for which
    // ossl_digest_by_nid returns null, and the lookup by digest name then gets its turn, which
    // also covers aliases.
    int nid = OBJ_sn2nid(name);
    if (nid == NID_undef)
        nid = OBJ_ln2nid(name);
    const EVP_MD *md = ossl_digest_by_nid(nid);
    if (md == nullptr)
        md = EVP_get_digestbyname(name);
    ERR_clear_error();
    return md;
}

int ossl_signature_nid(const EVP_MD *md, int key_type)
{
    int sig = NID_undef;
    if (md == nullptr || !OBJ_find_sigid_by_algs(&sig, EVP_MD_get_type(md), key_type))
        sig = NID_undef;
    ERR_clear_error();
    return sig;
}

const char *ossl_signature_name(const EVP_MD *md, const EVP_PKEY *key)
{
    int nid = ossl_signature_nid(md, EVP_PKEY_get_base_id(key));
    // When no signature pairs this digest with the key's type, the name comes from the digest
    // alone, without regard to the key.
    if (nid == NID_undef && md != nullptr)
        nid = EVP_MD_get_pkey_type(md);
    const char *name = nid != NID_undef ? OBJ_nid2sn(nid) : nullptr;
    ERR_clear_error();
    return name != nullptr ? name : "(unknown)";
}

// The null start value makes the library allocate the number, which the caller then owns. A
// missing member is an ordinary answer, such as the private value of a public key, so its error is
// cleared.
ossl_bn ossl_get_bn(const EVP_PKEY *pkey, const char *name)
{
    BIGNUM *bn = nullptr;
    if (!EVP_PKEY_get_bn_param(pkey, name, &bn)) {
        BN_free(bn);
        bn = nullptr;
    }
    ERR_clear_error();
    return ossl_bn(bn);
}

// The builder refers to the numbers until OSSL_PARAM_BLD_to_param runs, so the members' values
// must live at least that long. Errors stay queued for the caller, and ossl_dsa_keygen turns them
// into its message.
ossl_pkey ossl_from_members(const char *type, const ossl_member *members, size_t count)
{
    bld_ptr bld(OSSL_PARAM_BLD_new());
    if (!bld)
        return {};
    for (size_t i = 0; i < count; i++)
        if (!OSSL_PARAM_BLD_push_BN(bld.get(), members[i].name, members[i].value))
            return {};
    param_ptr params(OSSL_PARAM_BLD_to_param(bld.get()));
    ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY *pkey = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_KEYPAIR, params.get()) <= 0) {
        EVP_PKEY_free(pkey);
        return {};
    }
    return ossl_pkey(pkey);
}

bool ossl_check_key(EVP_PKEY *pkey)
{
    ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
    // The check can also return a negative value, for instance when the key type does not support
    // it, so only exactly 1 counts as valid.
    return ctx && EVP_PKEY_check(ctx.get()) == 1;
}

ossl_pkey ossl_rsa_generate(int bits, unsigned long exponent, ossl_progress_fn progress,
                            const char *text, std::string *err)
{
    ERR_clear_error();
    progress_arg arg{progress, text};
    ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    ossl_bn e(BN_new());
    EVP_PKEY *pkey = nullptr;
    if (!ctx || !e || !BN_set_word(e.get(), exponent) || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) <= 0) {
        *err = failure("cannot set up the RSA generator");
        return {};
    }
    // Set after the init call and before generation, since the callback belongs to this context.
    // arg is declared before ctx and so outlives it.
    set_progress(ctx.get(), &arg);
    if (EVP_PKEY_keygen(ctx.get(), &pkey) <= 0) {
        EVP_PKEY_free(pkey);
        *err = ossl_error_text();
        return {};
    }
    ERR_clear_error();
    return ossl_pkey(pkey);
}

// bits sizes p and qbits sizes q. With a null seed the library chooses its own. The result carries
// parameters only, with no private or public value.
ossl_pkey ossl_dsa_paramgen(int bits, int qbits, const unsigned char *seed, size_t seedlen,
                            ossl_progress_fn progress, const char *text, std::string *err)
{
    ERR_clear_error();
    progress_arg arg{progress, text};
    ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
    EVP_PKEY *params = nullptr;
    if (!ctx || EVP_PKEY_paramgen_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_dsa_paramgen_bits(ctx.get(), bits) <= 0 ||
        EVP_PKEY_CTX_set_dsa_paramgen_q_bits(ctx.get(), qbits) <= 0 ||
        (seed != nullptr && EVP_PKEY_CTX_set_dsa_paramgen_seed(ctx.get(), seed, seedlen) <= 0)) {
        *err = failure("cannot set up the DSA parameter generator");
        return {};
    }
    set_progress(ctx.get(), &arg);
    if (EVP_PKEY_paramgen(ctx.get(), &params) <= 0) {
        EVP_PKEY_free(params);
        *err = ossl_error_text();
        return {};
    }
    ERR_clear_error();
    return ossl_pkey(params);
}

ossl_pkey ossl_dsa_keygen(const EVP_PKEY *params, std::string *err)
{
    ERR_clear_error();
    ossl_bn p = ossl_get_bn(params, OSSL_PKEY_PARAM_FFC_P);
    ossl_bn q = ossl_get_bn(params, OSSL_PKEY_PARAM_FFC_Q);
    ossl_bn g = ossl_get_bn(params, OSSL_PKEY_PARAM_FFC_G);
    // With q at 1 or below the range 1..q-1 is empty and no private value exists.
    if (!p || !q || !g || BN_cmp(q.get(), BN_value_one()) <= 0) {
        *err = "the DSA parameters lack p, q or g";
        return {};
    }
    // A copy, because q itself is still needed as a key member. For q = 11 the range becomes 10,
    // the draw gives 0..9, and adding one gives 1..10, so x is never 0.
    ossl_bn range(BN_dup(q.get()));
    ossl_bn x(BN_secure_new());
    ossl_bn y(BN_new());
    bn_ctx_ptr bnctx(BN_CTX_secure_new());
    // x uniform in 1..q-1: uniform in 0..q-2, plus one
    if (!range || !x || !y || !bnctx || !BN_sub_word(range.get(), 1) ||
        !BN_priv_rand_range(x.get(), range.get()) || !BN_add_word(x.get(), 1)) {
        *err = failure("cannot draw the private value");
        return {};
    }
    // Must be set before the exponentiation: the flag makes BN_mod_exp take its constant-time
    // path, so timing does not reveal the secret exponent.
    BN_set_flags(x.get(), BN_FLG_CONSTTIME);
    if (!BN_mod_exp(y.get(), g.get(), x.get(), p.get(), bnctx.get())) {
        *err = failure("cannot compute the public value");
        return {};
    }
    // The entries only borrow the numbers, which their owners above keep alive until the key is
    // built.
    const ossl_member members[] = {
        {OSSL_PKEY_PARAM_FFC_P, p.get()},     {OSSL_PKEY_PARAM_FFC_Q, q.get()},
        {OSSL_PKEY_PARAM_FFC_G, g.get()},     {OSSL_PKEY_PARAM_PRIV_KEY, x.get()},
        {OSSL_PKEY_PARAM_PUB_KEY, y.get()},
    };
    ossl_pkey key = ossl_from_members("DSA", members, sizeof members / sizeof members[0]);
    if (!key)
        *err = failure("cannot build the DSA key");
    return key;
}
