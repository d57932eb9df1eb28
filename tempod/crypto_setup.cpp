// Autokey settings of the crypto statement and the set-up that loads the
// host's keys and certificate (see crypto.h).
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "alloc.h"
#include "config_apply.h"
#include "crypto.h"
#include "crypto_int.h"
#include "keys.h"
#include "logging.h"
#include "stats.h"
#include "systime.h"

// Turns the crypto statement's settings into running Autokey state. crypto_config stores names and
// the password as owned copies while the configuration is read, and crypto_setup later builds file
// names from them, loads host key, sign key, certificate and identity keys in that order, and
// fills hostval and pubkey. The settings must therefore be in place before crypto_setup runs. The
// enable bit in crypto_flags is set only after every load has succeeded, and a failure along the
// way goes through setup_failed, which undoes the partial state.
char *sys_hostname = nullptr;
char *sys_groupname = nullptr;
char *host_filename = nullptr, *ident_filename = nullptr, *rand_file = nullptr,
     *passwd = nullptr;

static rand_status_fn crypto_rand_status = RAND_status;

// Returns the previous function so that a caller can put it back; null selects RAND_status again.
rand_status_fn set_crypto_rand_status(rand_status_fn fn) {
    rand_status_fn old = crypto_rand_status;
    crypto_rand_status = fn != nullptr ? fn : RAND_status;
    return old;
}

// A configured string; the password's octets are cleared before it goes.
static void free_text(char **slot, bool secret) {
    // OPENSSL_cleanse is used because a plain memset just before free may be optimised away. The
    // length comes from strlen, so this has to happen while the string is still allocated.
    if (*slot != nullptr && secret) OPENSSL_cleanse(*slot, std::strlen(*slot));
    std::free(*slot);
    *slot = nullptr;
}

// The old string is freed before cp is copied, so cp must not point into the string that slot
// holds. A repeated setting replaces the earlier one.
static void keep_copy(char **slot, const char *cp, bool secret = false) {
    free_text(slot, secret);
    *slot = estrdup(cp);
}

// An absolute name is taken as it stands, any other is placed under keysdir. With keysdir
// "/etc/keys" and name "k" the result has 11 characters and needs a size of at least 12.
bool crypto_path(const char *name, char *path, size_t size) {
    int n = name[0] == '/' ? std::snprintf(path, size, "%s", name)
                           : std::snprintf(path, size, "%s/%s", keysdir, name);
    // snprintf returns the length the full text would have had, so a truncated path shows up as n
    // >= size and is refused rather than used to open some other file.
    if (n < 0 || static_cast<size_t>(n) > MAXFILENAME || static_cast<size_t>(n) >= size) {
        if (size > 0) path[0] = '\0';
        return false;
    }
    return true;
}

void crypto_config(int item, const char *cp) {
    // The private-key password is a secret: its text is never printed.
    if (debug > 1)
        mprintf("crypto_config: item %d %s\n", item,
                item == CRYPTO_CONF_PW ? "(password not shown)" : cp);
    switch (item) {
    case CRYPTO_CONF_PRIV:
        keep_copy(&host_filename, cp);
        break;
    case CRYPTO_CONF_IDENT:
        keep_copy(&ident_filename, cp);
        break;
    case CRYPTO_CONF_RAND:
        keep_copy(&rand_file, cp);
        break;
    case CRYPTO_CONF_PW:
        keep_copy(&passwd, cp, true);
        break;
    case CRYPTO_CONF_NID: {
        // Session keys are MAC keys: a digest longer than a MAC carries
        // (20 octets) would make every one of them fail.
        const EVP_MD *md = EVP_get_digestbyname(cp);
        // The limit is inclusive: SHA-1 with 20 octets passes, SHA-256 with 32 is refused. A
        // refused name leaves the previous crypto_nid in force.
        if (md == nullptr || EVP_MD_get_size(md) > 20) {
            msyslog(LOG_ERR, "crypto_config: invalid digest name %s", cp);
            break;
        }
        crypto_nid = EVP_MD_get_type(md);
        break;
    }
    default:
        break;
    }
}

namespace {

// The seed file when the library's generator is not seeded: read, the
// time added, written back (mode 0600). False after the message.
bool seed_random(void) {
    // A generator that is already seeded needs no file, so a missing seed file matters only past
    // this point.
    if (crypto_rand_status()) return true;
    char path[MAXFILENAME + 1];
    if (rand_file != nullptr) {
        if (!crypto_path(rand_file, path, sizeof(path))) {
            msyslog(LOG_ERR, "crypto_setup: random seed file name too long %s", rand_file);
            return false;
        }
    } else if (RAND_file_name(path, sizeof(path)) == nullptr) {
        // The empty path makes the byte count below 0, so having no default file name ends in the
        // same failure as an unreadable file.
        path[0] = '\0';
    }
    int bytes = path[0] != '\0' ? RAND_load_file(path, -1) : 0;
    if (bytes <= 0) {
        msyslog(LOG_ERR, "crypto_setup: random seed file %s missing", path);
        return false;
    }
    l_fp now;
    get_systime(&now);
    const u_int32 seed[2] = {htonl(now.l_ui), htonl(now.l_uf)};
    // The time is mixed in but credited with zero entropy, since it can be guessed.
    RAND_add(seed, sizeof(seed), 0.0);
    // Writing fresh generator output back keeps the next start from reading the same seed again.
    RAND_write_file(path);
    chmod(path, S_IRUSR | S_IWUSR);
    DPRINTF(1, "crypto_setup: OpenSSL version %lx random seed file %s bytes read %d\n",
            static_cast<unsigned long>(OpenSSL_version_num()), path, bytes);
    return true;
}

// Everything a failed set-up loaded goes again.
int setup_failed(void) {
    // The configured file names and the password are kept; only what set-up derived from them is
    // dropped. Clearing crypto_flags also removes the private-certificate and scheme bits that
    // earlier steps may have set.
    crypto_reset_certs();
    value_free(&hostval);
    value_free(&pubkey);
    value_free(&tai_leap);
    free_text(&sys_hostname, false);
    free_text(&sys_groupname, false);
    crypto_flags = 0;
    sign_siglen = 0;
    return FALSE;
}

}  // namespace

// Returns TRUE on success and also when Autokey is already enabled, in which case nothing is
// reloaded. Each failure after that returns through setup_failed.
int crypto_setup(void) {
    // 1.
    if (crypto_flags & CRYPTO_FLAG_ENAB) {
        msyslog(LOG_NOTICE, "crypto_setup: spurious crypto command");
        return TRUE;
    }
    // 2.
    INIT_SSL();
    ssl_check_version();
    // 3.
    if (!seed_random()) return setup_failed();
    // 4. the host name; the password defaults to it
    char hostname[MAXFILENAME + 1];
    if (host_filename != nullptr) {
        std::snprintf(hostname, sizeof(hostname), "%s", host_filename);
    } else {
        if (gethostname(hostname, sizeof(hostname)) != 0) hostname[0] = '\0';
        // gethostname need not terminate a name it had to truncate.
        hostname[sizeof(hostname) - 1] = '\0';
    }
    std::string pw = passwd != nullptr ? passwd : hostname;
    // The destructor wipes the password copy on every way out of the function. It is declared
    // after pw, so it is destroyed first, while the string's memory is still valid.
    struct cleanse {
        std::string &s;
        ~cleanse() {
            if (!s.empty()) OPENSSL_cleanse(&s[0], s.size());
        }
    } cleanse_pw{pw};
    // 5.
    value_free(&hostval);
    value_free(&pubkey);
    value_free(&tai_leap);
    // 6. host key
    std::string filename = std::string("ntpkey_host_") + hostname;
    bool corrupt = false;
    key_info *pk = crypto_key_load(filename.c_str(), pw.c_str(), nullptr, &corrupt);
    if (pk == nullptr) {
        msyslog(LOG_ERR, "crypto_setup: host key file %s not found or corrupt", filename.c_str());
        return setup_failed();
    }
    if (EVP_PKEY_get_base_id(pk->pkey) != EVP_PKEY_RSA) {
        msyslog(LOG_ERR, "crypto_setup: host key is not RSA key type");
        return setup_failed();
    }
    // The host key also signs until a separate sign key is found below.
    host_pkey = sign_pkey = pk->pkey;
    hostval.fstamp = htonl(pk->fstamp);
    u_char *der = nullptr;
    // With der null the library allocates the buffer itself, so it is copied into emalloc memory
    // for pubkey and released with OPENSSL_free.
    int len = i2d_PublicKey(host_pkey, &der);
    if (len <= 0) {
        msyslog(LOG_ERR, "crypto_setup: host key file %s not found or corrupt", filename.c_str());
        return setup_failed();
    }
    pubkey.ptr = static_cast<u_char *>(emalloc(static_cast<size_t>(len)));
    std::memcpy(pubkey.ptr, der, static_cast<size_t>(len));
    OPENSSL_free(der);
    pubkey.vallen = htonl(static_cast<u_int32>(len));
    pubkey.fstamp = hostval.fstamp;
    // 7. sign key, when there is one
    filename = std::string("ntpkey_sign_") + hostname;
    pk = crypto_key_load(filename.c_str(), pw.c_str(), nullptr, &corrupt);
    // An absent sign key is normal and leaves the host key signing; a corrupt one fails the set-up
    // instead of silently falling back.
    if (pk != nullptr)
        sign_pkey = pk->pkey;
    else if (corrupt)
        return setup_failed();
    // 8. certificate
    filename = std::string("ntpkey_cert_") + hostname;
    cert_info *cp = crypto_cert(filename.c_str());
    if (cp == nullptr) {
        msyslog(LOG_ERR, "crypto_setup: certificate file %s not found or corrupt",
                filename.c_str());
        return setup_failed();
    }
    cp->link = cinfo;
    cinfo = cert_host = cp;
    sign_digest = cp->digest;
    // This is the largest signature sign_pkey can produce, so it has to follow the choice of sign
    // key. A 2048-bit RSA key gives 256.
    sign_siglen = static_cast<u_int>(EVP_PKEY_get_size(sign_pkey));
    if (cp->flags & CERT_PRIV) crypto_flags |= CRYPTO_FLAG_PRIV;
    if (std::strcmp(cp->subject, cp->issuer) != 0) {
        msyslog(LOG_ERR, "crypto_setup: certificate %s is not self-signed", filename.c_str());
        return setup_failed();
    }
    // 9. this host's name is its certificate's subject
    const size_t sublen = std::strlen(cp->subject);
    // The terminating null is stored but not counted in vallen: the subject "alice" takes 6 octets
    // and has a vallen of 5.
    hostval.ptr = static_cast<u_char *>(emalloc(sublen + 1));
    std::memcpy(hostval.ptr, cp->subject, sublen + 1);
    hostval.vallen = htonl(static_cast<u_int32>(sublen));
    free_text(&sys_hostname, false);
    sys_hostname = estrdup(cp->subject);
    free_text(&sys_groupname, false);
    // The group is what follows the first '@', so "alice@lab" gives "lab". Without an '@' the
    // group name stays null.
    if (const char *at = std::strchr(cp->subject, '@'); at != nullptr)
        sys_groupname = estrdup(at + 1);
    // 10. identity keys, by the group name when one is configured
    const std::string ident = ident_filename != nullptr ? ident_filename : hostname;
    const struct {
        const char *pattern;
        key_info **slot;
        u_int32 flag;
    } schemes[] = {{"ntpkey_iffkey_", &iffkey_info, CRYPTO_FLAG_IFF},
                   {"ntpkey_gqkey_", &gqkey_info, CRYPTO_FLAG_GQ},
                   {"ntpkey_mvkey_", &mvkey_info, CRYPTO_FLAG_MV}};
    // Each scheme is optional and several can be active together. A missing file just leaves its
    // flag unset, while a corrupt one fails the whole set-up.
    for (const auto &s : schemes) {
        filename = s.pattern + ident;
        pk = crypto_key_load(filename.c_str(), pw.c_str(), nullptr, &corrupt);
        if (pk == nullptr && corrupt) return setup_failed();
        if (pk != nullptr) {
            *s.slot = pk;
            crypto_flags |= s.flag;
        }
    }
    // 11.
    crypto_flags |= CRYPTO_FLAG_ENAB | (static_cast<u_int32>(cp->nid) << 16);
    // 12.
    char statstr[2 * MAXFILENAME];
    const char *signame = OBJ_nid2ln(cp->nid);
    // The printed flags carry the certificate's nid in their upper 16 bits; a nid of 668 appears
    // there as 0x29c.
    std::snprintf(statstr, sizeof(statstr), "setup 0x%x host %s %s", crypto_flags, ident.c_str(),
                  signame != nullptr ? signame : "unknown");
    record_crypto_stats(nullptr, statstr);
    DPRINTF(1, "crypto_setup: %s\n", statstr);
    return TRUE;
}

// Unlike setup_failed, this also drops the configured names and wipes the password, but it does
// not touch crypto_flags, hostval or pubkey.
void crypto_reset_setup(void) {
    free_text(&sys_hostname, false);
    free_text(&sys_groupname, false);
    free_text(&host_filename, false);
    free_text(&ident_filename, false);
    free_text(&rand_file, false);
    free_text(&passwd, true);
    crypto_rand_status = RAND_status;
}
