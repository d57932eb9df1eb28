// The digest library's start, its version check, digest names and ids, and
// the password prompt that uses them.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/opensslv.h>

#include "cmn_getpass.h"
#include "init_lib.h"
#include "keys.h"
#include "keys_digest.h"
#include "logging.h"
#include "stringbuf.h"

// Tested by INIT_SSL; atexit_ssl_cleanup clears it, so a later use starts again.
int ssl_init_done = 0;

namespace {

struct md_free {
    void operator()(EVP_MD *md) const { EVP_MD_free(md); }
};
struct ctx_free {
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};

// Failed lookups are kept as well, with no md and size 0, so an unusable digest is probed only
// once.
struct digest_entry {
    int nid;
    std::unique_ptr<EVP_MD, md_free> md;  // none: the library cannot run it
    unsigned size;
};

// Released by atexit_ssl_cleanup, not by a static destructor, so that the
// order of the exit handlers does not matter.
std::vector<digest_entry> *digest_table;

// Built on demand, and built anew if a digest is wanted after the cleanup.
std::vector<digest_entry> &digests()
{
    if (digest_table == nullptr)
        digest_table = new std::vector<digest_entry>;
    return *digest_table;
}

unsigned long runtime_version(void) { return OpenSSL_version_num(); }
ssl_version_fn version_source = runtime_version;

// Fetch the digest and measure it (digest of nothing): both must work.
digest_entry probe(int nid)
{
    // The entry starts out as a failure and is filled only when every step below has worked.
    digest_entry e{nid, nullptr, 0};
    const char *sn = nid != NID_undef ? OBJ_nid2sn(nid) : nullptr;
    if (sn == nullptr) {
        // A failed lookup leaves an entry in the library's error queue, which could later be taken
        // for the error of another call.
        ERR_clear_error();
        return e;
    }
    std::unique_ptr<EVP_MD, md_free> md(EVP_MD_fetch(nullptr, sn, nullptr));
    std::unique_ptr<EVP_MD_CTX, ctx_free> ctx(EVP_MD_CTX_new());
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (md && ctx) {
        EVP_MD_CTX_set_flags(ctx.get(), EVP_MD_CTX_FLAG_NON_FIPS_ALLOW);
        // Finishing without any input proves that the digest runs and yields its true length.
        if (EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) &&
            EVP_DigestFinal_ex(ctx.get(), out, &len)) {
            e.md = std::move(md);
            e.size = len;
        }
    }
    ERR_clear_error();
    return e;
}

} // namespace

void ssl_init(void)
{
    // Kept apart from ssl_init_done, which the cleanup resets; otherwise a restart would register
    // the exit handler twice.
    static bool registered = false;
    if (ssl_init_done)
        return;
    init_lib();
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                            OPENSSL_INIT_ADD_ALL_DIGESTS,
                        nullptr);
    if (!registered) {
        registered = true;
        std::atexit(atexit_ssl_cleanup);
    }
    ssl_init_done = TRUE;
}

// The library releases its own tables at exit (and cannot be started again
// after OPENSSL_cleanup); here the digests fetched for MACs are released.
void atexit_ssl_cleanup(void)
{
    // A second call finds the flag cleared and does nothing.
    if (!ssl_init_done)
        return;
    ssl_init_done = FALSE;
    // This frees each fetched digest, so pointers obtained from keys_digest end here.
    delete digest_table;
    digest_table = nullptr;
}

ssl_version_fn set_ssl_version_source(ssl_version_fn fn)
{
    ssl_version_fn old = version_source;
    // version_source is never null, so ssl_check_version can call it without a test.
    version_source = fn != nullptr ? fn : runtime_version;
    return old;
}

void ssl_check_version(void)
{
    unsigned long built = static_cast<unsigned long>(OPENSSL_VERSION_NUMBER);
    unsigned long run = version_source();
    // Differences in bits 4 to 11, the patch number in OpenSSL 3, are ignored. 0x30000020 against
    // 0x30000070 passes, while 0x30000020 against 0x30100020 is reported. A mismatch only warns,
    // and the start goes on.
    if ((built ^ run) & ~0xff0UL) {
        msyslog(LOG_WARNING, "OpenSSL version mismatch. Built against %lx, you have %lx", built,
                run);
        std::fprintf(stderr, "OpenSSL version mismatch. Built against %lx, you have %lx\n", built,
                     run);
    }
    INIT_SSL();
}

// The table owns the returned digest, so callers must not free it. Growth of the vector moves the
// entries but not the EVP_MD objects, so earlier pointers stay good.
const EVP_MD *keys_digest(int nid, unsigned *size)
{
    INIT_SSL();
    auto &table = digests();
    for (const auto &e : table) {
        if (e.nid == nid) {
            *size = e.size;
            return e.md.get();
        }
    }
    // Stored whether or not the probe succeeded; the null md is then the answer for later calls
    // too.
    table.push_back(probe(nid));
    *size = table.back().size;
    return table.back().md.get();
}

int keys_nid_from_name(const char *text)
{
    INIT_SSL();
    char *upcased;
    LIB_GETBUF(upcased);
    int key_type = NID_undef;
    size_t len = std::strlen(text);
    if (len < LIB_BUFLENGTH) {
        for (size_t i = 0; i < len; i++)
            upcased[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
        // The library's short names are case-sensitive, hence the upper-case copy: "sha1" is found
        // as "SHA1".
        key_type = OBJ_sn2nid(upcased);
    }
    // This applies only after the lookup has failed, so a known name starting with "m" keeps its
    // own id.
    if (key_type == NID_undef && (text[0] == 'm' || text[0] == 'M'))
        key_type = NID_md5;
    return key_type;
}

void keys_report_too_big(int nid, unsigned size)
{
    const char *name = keytype_name(nid);
    unsigned long max = KEYS_MAX_DIGEST;
    msyslog(LOG_ERR, "key type %s %u octet digests are too big, max %lu", name, size, max);
    std::fprintf(stderr, "key type %s %u octet digests are too big, max %lu\n", name, size, max);
}

// The length limit is applied only when the caller asks for the length. With a null pdigest_len a
// 32-octet digest such as SHA256 is accepted. On a return of 0 the caller's length is left
// unchanged.
int keytype_from_text(const char *text, size_t *pdigest_len)
{
    int key_type = keys_nid_from_name(text);
    if (key_type == NID_undef)
        return 0;
    unsigned size;
    if (keys_digest(key_type, &size) == nullptr)
        return 0;  // named, but the library cannot run it
    if (pdigest_len != nullptr) {
        if (size > KEYS_MAX_DIGEST) {
            keys_report_too_big(key_type, size);
            return 0;
        }
        *pdigest_len = size;
    }
    return key_type;
}

const char *keytype_name(int type)
{
    INIT_SSL();
    // The name belongs to the library and must not be freed.
    const char *name = type != NID_undef ? OBJ_nid2sn(type) : nullptr;
    if (name == nullptr) {
        ERR_clear_error();
        return "(unknown key type)";
    }
    return name;
}

char *getpass_keytype(int type)
{
    static char empty[1];
    char prompt[80];
    // At most 64 octets of name, 11 of fixed text and the NUL make 76, so the prompt is never cut
    // short.
    std::snprintf(prompt, sizeof(prompt), "%.64s Password: ", keytype_name(type));
    char *pass = getpassphrase(prompt);
    if (pass == nullptr) {
        // The caller gets a writable buffer and may have changed it, so it is emptied each time.
        empty[0] = '\0';
        return empty;
    }
    return pass;
}
