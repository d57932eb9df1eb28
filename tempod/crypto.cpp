// Autokey is not built in: the settings are kept, set-up fails, and the
// protocol calls answer as an association without Autokey needs.
#include "crypto.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <openssl/evp.h>
#include <openssl/objects.h>

#include "alloc.h"
#include "logging.h"

u_int32 crypto_flags = 0;
int crypto_nid = 0;
autokey_value hostval = {};
cert_info *cinfo = nullptr;
char *sys_groupname = nullptr;

char *cryptoconf_host = nullptr, *cryptoconf_ident = nullptr, *cryptoconf_rand = nullptr,
     *cryptoconf_pw = nullptr;
int cryptoconf_digest_nid = 0;

static void keep_copy(char **slot, const char *cp) {
    std::free(*slot);
    *slot = estrdup(cp);
}

void crypto_config(int item, const char *cp) {
    // The private-key password is a secret: its text is never printed.
    if (debug > 1)
        mprintf("crypto_config: item %d %s\n", item,
                item == CRYPTO_CONF_PW ? "(password not shown)" : cp);
    switch (item) {
    case CRYPTO_CONF_PRIV:
        keep_copy(&cryptoconf_host, cp);
        break;
    case CRYPTO_CONF_IDENT:
        keep_copy(&cryptoconf_ident, cp);
        break;
    case CRYPTO_CONF_RAND:
        keep_copy(&cryptoconf_rand, cp);
        break;
    case CRYPTO_CONF_PW:
        keep_copy(&cryptoconf_pw, cp);
        break;
    case CRYPTO_CONF_NID: {
        const EVP_MD *md = EVP_get_digestbyname(cp);
        if (md == nullptr) {
            msyslog(LOG_ERR, "crypto_config: invalid digest name %s", cp);
            break;
        }
        cryptoconf_digest_nid = EVP_MD_type(md);
        break;
    }
    default:
        break;
    }
}

int crypto_setup(void) {
    msyslog(LOG_ERR, "crypto_setup: Autokey is not available in this build");
    return FALSE;
}

void crypto_update(void) {}

keyid_t session_key(sockaddr_u *, sockaddr_u *, keyid_t, keyid_t, u_long) { return 0; }

int make_keylist(struct peer *, struct local_interface *) { return XEVNT_PER; }

int crypto_recv(struct peer *, struct recvbuf *) { return XEVNT_ERR; }

int crypto_xmit(struct peer *, void *, struct recvbuf *, int, void *, keyid_t) { return 0; }

u_int32 crypto_ident(struct peer *) { return 0; }

void *crypto_args(struct peer *, u_int, associd_t, const char *str) {
    size_t len = 24 + (str != nullptr ? std::strlen(str) : 0);
    return ereallocz(nullptr, len, 0, TRUE);
}

void value_free(autokey_value *vp) {
    std::free(vp->ptr);
    std::free(vp->sig);
    std::memset(vp, 0, sizeof(*vp));
}

void crypto_reset(void) {
    crypto_flags = 0;
    crypto_nid = 0;
    value_free(&hostval);
    cinfo = nullptr;
    sys_groupname = nullptr;
    for (char **slot : {&cryptoconf_host, &cryptoconf_ident, &cryptoconf_rand, &cryptoconf_pw}) {
        std::free(*slot);
        *slot = nullptr;
    }
    cryptoconf_digest_nid = 0;
}
