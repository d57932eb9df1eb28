// The OpenSSL key layer that keymint and the daemon's Autokey share: PEM
// output of private keys and certificates, a reader of key files, digests
// by signature name or NID, the signature a digest makes with a key type,
// key members by their OSSL_PARAM names, and the RSA and DSA generators.
//
// Passwords are always handed to the library through an explicit callback:
// nothing here ever prompts on a terminal. No function prints or logs;
// failures come back with the library's error text.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <openssl/types.h>

// --- owners of library objects
template <auto Free>
struct ossl_deleter {
    template <class T>
    void operator()(T *p) const { Free(p); }
};
void ossl_pkey_free(EVP_PKEY *pkey);
void ossl_bn_free(BIGNUM *bn);  // clears the value first
void ossl_x509_free(X509 *cert);
using ossl_pkey = std::unique_ptr<EVP_PKEY, ossl_deleter<ossl_pkey_free>>;
using ossl_bn = std::unique_ptr<BIGNUM, ossl_deleter<ossl_bn_free>>;
using ossl_x509 = std::unique_ptr<X509, ossl_deleter<ossl_x509_free>>;

// The library's text of the earliest error in its queue ("" when none);
// the queue is cleared.
std::string ossl_error_text(void);

// --- PEM output
// Writes a private key: RSA keys as PKCS#8, DSA keys in the traditional
// form, which keeps every member (reading a PKCS#8 DSA key back replaces
// the public value by g^priv mod p). Encrypted with cipher and passwd (an
// empty password included) when both are given, plain when cipher is null.
// The key is encoded in memory and read back with the same password first:
// when anything fails or a member differs, nothing reaches fp and *err
// holds the reason.
bool ossl_write_key(FILE *fp, EVP_PKEY *pkey, const EVP_CIPHER *cipher, const char *passwd,
                    std::string *err);
bool ossl_write_cert(FILE *fp, X509 *cert, std::string *err);

// --- PEM input
// Reads private keys one after another from one stream, from its current
// position; lines outside the PEM blocks (a file's header) are skipped.
// passwd null: encrypted keys fail at once.
class ossl_key_reader {
public:
    ossl_key_reader(FILE *fp, const char *passwd);
    ~ossl_key_reader();
    ossl_key_reader(const ossl_key_reader &) = delete;
    ossl_key_reader &operator=(const ossl_key_reader &) = delete;
    // The next key, or none at the end of the stream or on a failure; the
    // library's error queue is left empty either way.
    ossl_pkey next(void);
    // The library's text of the last failure (the end of the stream
    // included: a stream that holds no key says why here).
    const std::string &error(void) const { return error_; }

private:
    BIO *bio_;
    const char *passwd_;
    std::string error_;
};
// The first certificate of the stream, or none (*err, when given, says why).
ossl_x509 ossl_read_cert(FILE *fp, std::string *err);
// The next PEM object of the stream, whatever it holds: its type name
// ("CERTIFICATE", "ENCRYPTED PRIVATE KEY", ...) and its decoded octets.
// False when none can be read (*err says why).
bool ossl_read_pem(FILE *fp, std::string *name, std::vector<unsigned char> *der,
                   std::string *err);

// --- signature names and digests
// Name (short, then long name) -> NID; a signature NID -> its digest NID;
// that digest. Names of plain digests ("MD5", "SHA1") work too, and as a
// last resort the library's own digest-name lookup. None when unknown.
const EVP_MD *ossl_digest_by_name(const char *name);
const EVP_MD *ossl_digest_by_nid(int nid);
// The signature NID of a digest used with a key type (EVP_PKEY_RSA,
// EVP_PKEY_DSA): SHA1 with DSA is NID_dsaWithSHA1; NID_undef when the
// library has no such pairing (MD5 with DSA).
int ossl_signature_nid(const EVP_MD *md, int key_type);
// The short name of that signature; without a pairing, the short name of
// the digest's own signature type ("RSA-MD5" for MD5).
const char *ossl_signature_name(const EVP_MD *md, const EVP_PKEY *key);

// --- members by OSSL_PARAM name ("n", "e", "d", "rsa-factor1", "p", "q",
// "g", "priv", "pub", ...)
// A copy of the member, or none when the key has no such member.
ossl_bn ossl_get_bn(const EVP_PKEY *pkey, const char *name);
struct ossl_member {
    const char *name;
    const BIGNUM *value;
};
// A key pair of the type ("RSA", "DSA") holding exactly these members; the
// library checks nothing between them. None when it refuses.
ossl_pkey ossl_from_members(const char *type, const ossl_member *members, size_t count);

// --- generators
// Progress of the library's generators: type 0..3 and a count, as the
// library reports them, with the caller's text.
typedef void (*ossl_progress_fn)(int type, int count, const char *text);
// The library's key check (EVP_PKEY_check).
bool ossl_check_key(EVP_PKEY *pkey);
// RSA key of bits with the public exponent; none on failure (the library's
// text in *err).
ossl_pkey ossl_rsa_generate(int bits, unsigned long exponent, ossl_progress_fn progress,
                            const char *text, std::string *err);
// DSA parameters of bits with a q of qbits, from the seed when one is given.
ossl_pkey ossl_dsa_paramgen(int bits, int qbits, const unsigned char *seed, size_t seedlen,
                            ossl_progress_fn progress, const char *text, std::string *err);
// A DSA key pair on the parameters: priv uniform in 1..q-1, pub = g^priv
// mod p. (The library's own key generation refuses moduli below 1024
// bits; this one takes any parameters.)
ossl_pkey ossl_dsa_keygen(const EVP_PKEY *params, std::string *err);
