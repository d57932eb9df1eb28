// keymint's generators: the symmetric key file, the RSA host and sign keys,
// the DSA sign key and the self-signed certificate.
#include "keymint.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "exit_hook.h"

// A failure never returns to the caller, so the functions below use the buffer without a check of
// their own.
void random_bytes(unsigned char *buf, int len)
{
    if (RAND_bytes(buf, len) != 1) {
        std::fprintf(stderr, "RAND_bytes fails\n%s\n", ossl_error_text().c_str());
        lib_exit(255);
    }
}

// Leaves the file open on success as well, so that further keys can follow in the same file; the
// caller must still close it.
bool append_key(ntpkey_file &file, EVP_PKEY *pkey)
{
    std::string err;
    if (!ossl_write_key(file.stream(), pkey, cipher, passwd1, &err)) {
        std::fprintf(stderr, "Write %s: %s\n", file.name().c_str(), err.c_str());
        return false;
    }
    return true;
}

// A failed write returns before close(), and it is this skipped close() that keeps a partial key
// file from getting its final name.
bool write_key(ntpkey_file &file, EVP_PKEY *pkey)
{
    if (!append_key(file, pkey))
        return false;
    file.close();
    return true;
}

ossl_pkey dsa_params(int bits, const char *text)
{
    // From 2048 bits the library derives q from the seed alone, once: a
    // seed of ours would mostly fail there, so it draws its own.
    std::string err;
    ossl_pkey params;
    // The split is at 2048 exactly: 2047 bits still passes the 20-octet seed, 2048 passes none.
    if (bits >= 2048) {
        params = ossl_dsa_paramgen(bits, 160, nullptr, 0, cb, text, &err);
    } else {
        unsigned char seed[20];
        random_bytes(seed, sizeof seed);
        params = ossl_dsa_paramgen(bits, 160, seed, sizeof seed, cb, text, &err);
        OPENSSL_cleanse(seed, sizeof seed);
    }
    // Ends the progress line on success and failure alike, so the next message starts on a line of
    // its own.
    std::fprintf(stderr, "\n");
    if (!params)
        std::fprintf(stderr, "DSA generate parameters fails\n%s\n", err.c_str());
    return params;
}

ossl_pkey rsa_params(int bits, const char *text)
{
    std::string err;
    ossl_pkey rsa = ossl_rsa_generate(bits, 3, cb, text, &err);
    std::fprintf(stderr, "\n");
    if (!rsa)
        std::fprintf(stderr, "RSA generate keys fails\n%s\n", err.c_str());
    return rsa;
}

namespace {

// Called only after a generator has failed, to add a likely reason: a modulus of 256 prints the
// line, while a failure at 1024 bits prints nothing more.
void report_size_floor(void)
{
    if (modulus < MIN_MODULUS)
        std::fprintf(stderr, "Key size %d bits is below the minimum of %d bits\n", modulus,
                     MIN_MODULUS);
}

} // namespace

int gen_md5(const char *id)
{
    ntpkey_file file = fheader("MD5key", id, groupname.c_str());
    FILE *fp = file.stream();

    // Keys 1-10: 20 printable characters, '#' (which starts a comment) left out.
    for (int i = 1; i <= 10; i++) {
        char md5key[21];
        int n = 0;
        // Draws octets and drops the unsuitable ones instead of folding them into range, which
        // keeps the 93 allowed characters equally likely. About 36% of octets pass, so a block of
        // 32 gives some 11 or 12 characters and two rounds are typical. The test of n inside the
        // inner loop stops a generous block from running past the 20 characters.
        while (n < 20) {
            unsigned char octets[32];
            random_bytes(octets, sizeof octets);
            for (unsigned char c : octets)
                if (n < 20 && c >= 33 && c <= 126 && c != '#')
                    md5key[n++] = static_cast<char>(c);
            OPENSSL_cleanse(octets, sizeof octets);
        }
        md5key[20] = '\0';
        std::fprintf(fp, "%2d MD5 %s  # MD5 key\n", i, md5key);
        OPENSSL_cleanse(md5key, sizeof md5key);
    }
    // Keys 11-20: 20 random octets in hexadecimal.
    for (int i = 11; i <= 20; i++) {
        // Each octet becomes two digits, leading zero kept (10 gives "0a"), so the key is 40
        // digits long whatever its value.
        unsigned char hexkey[20];
        random_bytes(hexkey, sizeof hexkey);
        std::fprintf(fp, "%2d SHA1 ", i);
        for (unsigned char c : hexkey)
            std::fprintf(fp, "%02x", c);
        std::fprintf(fp, "  # SHA1 key\n");
        OPENSSL_cleanse(hexkey, sizeof hexkey);
    }
    file.close();
    return 1;
}

// The caller owns the returned key; null means a message has already been printed. The file is
// started only once the key has passed its check, so a failed generation creates none.
EVP_PKEY *gen_rsa(const char *id)
{
    std::fprintf(stderr, "Generating RSA keys (%d bits)...\n", modulus);
    ossl_pkey rsa = rsa_params(modulus, "RSA");
    if (!rsa) {
        report_size_floor();
        return nullptr;
    }
    if (!ossl_check_key(rsa.get())) {
        std::fprintf(stderr, "Invalid RSA key\n%s\n", ossl_error_text().c_str());
        return nullptr;
    }
    ntpkey_file file =
        fheader(std::strcmp(id, "sign") == 0 ? "RSAsign" : "RSAhost", id, hostname.c_str());
    if (!write_key(file, rsa.get()))
        return nullptr;
    // Gives up ownership only now that the file is complete; every earlier return lets the smart
    // pointer free the key.
    return rsa.release();
}

// Works in two stages, parameters first and then a key pair drawn from them; only the key pair is
// written and handed to the caller, who owns it.
EVP_PKEY *gen_dsa(const char *id)
{
    std::fprintf(stderr, "Generating DSA parameters (%d bits)...\n", modulus);
    ossl_pkey params = dsa_params(modulus, "DSA");
    if (!params) {
        report_size_floor();
        return nullptr;
    }
    std::fprintf(stderr, "Generating DSA keys (%d bits)...\n", modulus);
    std::string err;
    ossl_pkey dsa = ossl_dsa_keygen(params.get(), &err);
    if (!dsa) {
        std::fprintf(stderr, "DSA generate keys fails\n%s\n", err.c_str());
        return nullptr;
    }
    ntpkey_file file = fheader("DSAsign", id, hostname.c_str());
    if (!write_key(file, dsa.get()))
        return nullptr;
    return dsa.release();
}

bool genkey_type_valid(const char *type, const char *id)
{
    // A null type counts as valid because it means that no key was asked for.
    if (type == nullptr || std::strcmp(type, "RSA") == 0 || std::strcmp(type, "DSA") == 0)
        return true;
    std::fprintf(stderr, "Invalid %s key type %s\n", id, type);
    return false;
}

EVP_PKEY *genkey(const char *type, const char *id)
{
    // The null test has to stand here too, since genkey_type_valid accepts null and the strcmp
    // below would read through it.
    if (type == nullptr || !genkey_type_valid(type, id))
        return nullptr;
    if (std::strcmp(type, "RSA") == 0)
        return gen_rsa(id);
    return gen_dsa(id);
}

namespace {

// One extension from its configuration text; false with the message.
bool add_extension(X509 *cert, X509V3_CTX *ctx, int nid, const char *value, bool announce_value)
{
    if (announce_value)
        std::fprintf(stderr, "%s: %s\n", OBJ_nid2ln(nid), value);
    else
        std::fprintf(stderr, "%s\n", OBJ_nid2ln(nid));
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
    // X509_add_ext stores a copy, with -1 placing it after the extensions already there. The
    // extension made here is therefore freed on both paths, and the free accepts null.
    bool ok = ext != nullptr && X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    if (!ok) {
        std::fprintf(stderr, "Add extension field fails\n%s\n", ossl_error_text().c_str());
        return false;
    }
    return true;
}

} // namespace

// Fills in every field before signing, because the signature covers them all, and starts the file
// only after the signature verifies. The key stays the caller's.
int x509(EVP_PKEY *pkey, const EVP_MD *md, const char *gqpub, const char *exten,
         const char *name)
{
    const char *signame = ossl_signature_name(md, pkey);
    std::fprintf(stderr, "Generating new certificate %s %s\n", name, signame);

    // Drops errors left by earlier library calls, so that the text printed on a failure below
    // belongs to this certificate.
    ERR_clear_error();
    ossl_x509 cert(X509_new());
    if (!cert) {
        std::fprintf(stderr, "Create certificate fails\n%s\n", ossl_error_text().c_str());
        return 0;
    }
    X509 *c = cert.get();
    // The field counts from zero: 2 stands for X.509 version 3, the version that allows
    // extensions.
    X509_set_version(c, 2);
    // The sum is made in 64 bits because it outgrows 32: an epoch of 2085978496 gives 4294967296.
    // Runs within the same second get the same serial number.
    ASN1_INTEGER_set_uint64(X509_get_serialNumber(c),
                            static_cast<uint64_t>(epoch) + JAN_1970_SECONDS);

    // Validity from the time of the run (never the library's own clock).
    time_t from = epoch;
    // The range tests come first so that lifetime * 86400 is computed only when it fits a long;
    // the default of 365 days gives 31536000 seconds.
    if (lifetime > LONG_MAX / 86400 || lifetime < LONG_MIN / 86400 ||
        X509_time_adj(X509_getm_notBefore(c), 0, &from) == nullptr ||
        X509_time_adj(X509_getm_notAfter(c), lifetime * 86400L, &from) == nullptr) {
        std::fprintf(stderr, "Certificate lifetime %ld days fails\n%s\n", lifetime,
                     ossl_error_text().c_str());
        return 0;
    }

    // The name belongs to the certificate and is edited in place, so it is not freed here. Setting
    // it as issuer too makes the certificate self-issued.
    X509_NAME *subj = X509_get_subject_name(c);
    if (!X509_NAME_add_entry_by_txt(subj, "commonName", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char *>(name), -1, -1, 0) ||
        !X509_set_issuer_name(c, subj)) {
        std::fprintf(stderr, "Assign certificate name %s fails\n%s\n", name,
                     ossl_error_text().c_str());
        return 0;
    }
    if (!X509_set_pubkey(c, pkey)) {
        std::fprintf(stderr, "Assign certificate signing key fails\n%s\n",
                     ossl_error_text().c_str());
        return 0;
    }

    X509V3_CTX ctx;
    // The certificate is passed as both issuer and subject, as it signs itself.
    X509V3_set_ctx(&ctx, c, c, nullptr, nullptr, 0);
    if (!add_extension(c, &ctx, NID_basic_constraints, "critical,CA:TRUE", true) ||
        !add_extension(c, &ctx, NID_key_usage, "digitalSignature,keyCertSign", true) ||
        (gqpub != nullptr && !add_extension(c, &ctx, NID_subject_key_identifier, gqpub, false)) ||
        (exten != nullptr && !add_extension(c, &ctx, NID_ext_key_usage, exten, true)))
        return 0;

    // X509_sign returns the signature's length, hence the test for <= 0; X509_verify returns 1
    // only for a good signature and may be negative on error.
    if (X509_sign(c, pkey, md) <= 0 || X509_verify(c, pkey) != 1) {
        std::fprintf(stderr, "Verify %s certificate fails\n%s\n", signame,
                     ossl_error_text().c_str());
        return 0;
    }

    // Read from the signed certificate, so this must follow X509_sign. An RSA key with SHA-256
    // gives "RSA-SHA256" and the kind "RSA-SHA256cert".
    const char *sn = OBJ_nid2sn(X509_get_signature_nid(c));
    char kind[MAXFILENAME];
    ntpkey_name(kind, "%scert", sn != nullptr ? sn : "unknown");
    ntpkey_file file = fheader(kind, "cert", hostname.c_str());
    std::string err;
    if (!ossl_write_cert(file.stream(), c, &err)) {
        std::fprintf(stderr, "Write %s: %s\n", file.name().c_str(), err.c_str());
        return 0;
    }
    file.close();
    return 1;
}
