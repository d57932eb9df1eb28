// Autokey, as the rest of the daemon sees it: the host's Autokey state and
// the calls the engine, the timer, the configuration and the mode 6 server
// make. This build has no Autokey: crypto_flags stays 0, so the engine
// never makes an Autokey association and the calls below do nothing.
#pragma once

#include "ntp_types.h"
#include "peer.h"
#include "sockaddr.h"

struct recvbuf;
struct local_interface;

// crypto_config item codes.
#define CRYPTO_CONF_PRIV 1   // host name
#define CRYPTO_CONF_IDENT 2  // group name (identity files)
#define CRYPTO_CONF_RAND 4   // random seed file
#define CRYPTO_CONF_PW 8     // private key password
#define CRYPTO_CONF_NID 9    // digest name

// Event codes of Autokey results (256 plus 0-15).
#define XEVNT_OK 256         // success
#define XEVNT_ERR 257        // failed (not available)
#define XEVNT_PER 271        // protocol error

// One certificate of the host.
struct cert_info {
    cert_info *link;
    char *subject;
    char *issuer;
    u_int32 flags;
    u_int32 last;        // end of validity, NTP seconds
};

// --- the host's Autokey state
extern u_int32 crypto_flags;   // 0: Autokey not in use
extern int crypto_nid;         // digest number of session keys
extern autokey_value hostval;  // value: host name text (none when unset)
extern cert_info *cinfo;       // certificates, list order
extern u_int32 sys_private;    // private value of cookies (defined and set by the engine)
extern char *sys_groupname;    // group name, or none

// The copies crypto_config keeps (none until configured).
extern char *cryptoconf_host, *cryptoconf_ident, *cryptoconf_rand, *cryptoconf_pw;
extern int cryptoconf_digest_nid;   // 0 until a valid digest name

// Keeps a copy of an Autokey setting (items above; others ignored).
void crypto_config(int item, const char *cp);
// Sets Autokey up: not available here; logs that and returns FALSE
// (crypto_flags stays 0). The startup file's caller ends the daemon with
// status 255; a remote requester is told of the failure.
int crypto_setup(void);
// Re-signs the host values: nothing to do here.
void crypto_update(void);
// Session key id of the four values; 0 here (no key is installed).
keyid_t session_key(sockaddr_u *srcadr, sockaddr_u *dstadr, keyid_t keyno, keyid_t private_,
                    u_long lifetime);
// The association's key list: none here; XEVNT_PER.
int make_keylist(struct peer *p, struct local_interface *dstadr);
// Extension fields of a received packet: XEVNT_ERR (receive drops it).
int crypto_recv(struct peer *p, struct recvbuf *rbufp);
// Appends an Autokey message: nothing here; 0 octets.
int crypto_xmit(struct peer *p, void *xpkt, struct recvbuf *rbufp, int start, void *ep,
                keyid_t cookie);
// Identity request of the association: 0 here.
u_int32 crypto_ident(struct peer *p);
// A zeroed extension field of 24 octets plus the text; owned by the caller.
void *crypto_args(struct peer *p, u_int opcode, associd_t associd, const char *str);
// Frees the value and signature of an Autokey value and zeroes it.
void value_free(autokey_value *vp);

// Tests: the state back to the start.
void crypto_reset(void);
