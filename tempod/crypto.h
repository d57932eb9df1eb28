// Autokey: the host's Autokey state and the calls the engine, the timer,
// the configuration and the mode 6 server make.
//
// Session keys (crypto.cpp): a session key id above 65535 whose secret is a
// digest over the two addresses, the key id and a cookie; an association's
// key list is a hash chain of such ids, used from the newest down. Signed
// values (autokey_value, peer.h): this host's name, public key, leap values
// and certificates, re-signed by crypto_update once the clock has a time.
// Key files, certificates and set-up (crypto_cert.cpp, crypto_setup.cpp):
// keymint's files under keysdir, the list of known certificates and the
// trail an association walks towards a trusted one.
//
// Autokey is in use when crypto_flags is not 0 (after crypto_setup). The
// message exchange (extension fields) is not built yet: crypto_recv,
// crypto_xmit, crypto_args and crypto_ident are stand-ins, so Autokey
// associations send MACs without fields and never get their partner's
// values (their replies fail the Autokey packet test).
//
// Byte order: the tstamp, fstamp and vallen words of every autokey_value
// are kept in network order in memory (see peer.h); siglen is host order.
// Secrets (private keys, the password, session keys) are never logged.
#pragma once

#include <openssl/types.h>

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

// Event codes of Autokey results (256 plus 0-15, texts in crypto_codes).
#define XEVNT_OK 256   // success
#define XEVNT_LEN 257  // bad field format or length
#define XEVNT_ERR XEVNT_LEN
#define XEVNT_TSP 258  // bad timestamp
#define XEVNT_FSP 259  // bad filestamp
#define XEVNT_PUB 260  // bad or missing public key
#define XEVNT_MD 261   // unsupported digest type
#define XEVNT_KEY 262  // unsupported identity type
#define XEVNT_SGL 263  // bad signature length
#define XEVNT_SIG 264  // signature not verified
#define XEVNT_VFY 265  // certificate not verified
#define XEVNT_EXP 266  // host certificate expired
#define XEVNT_CKY 267  // bad or missing cookie
#define XEVNT_DAT 268  // bad or missing leap seconds
#define XEVNT_CRT 269  // bad or missing certificate
#define XEVNT_ID 270   // bad or missing group key
#define XEVNT_PER 271  // protocol error

// crypto_flags (host) and peer::crypto_status (partner status, progress).
#define CRYPTO_FLAG_ENAB 0x0001  // Autokey enabled
#define CRYPTO_FLAG_LEAP 0x0002  // leap values available
#define CRYPTO_FLAG_PRIV 0x0010  // private certificate (PC scheme)
#define CRYPTO_FLAG_IFF 0x0020   // IFF server key loaded
#define CRYPTO_FLAG_GQ 0x0040    // GQ server key loaded
#define CRYPTO_FLAG_MV 0x0080    // MV server key loaded
#define CRYPTO_FLAG_MASK 0x00f0  // identity scheme bits
#define CRYPTO_FLAG_CERT 0x0100  // trail reached a trusted certificate
#define CRYPTO_FLAG_VRFY 0x0200  // identity verified
#define CRYPTO_FLAG_PROV 0x0400  // proventic
#define CRYPTO_FLAG_COOK 0x0800  // cookie received
#define CRYPTO_FLAG_AUTO 0x1000  // autokey values received
#define CRYPTO_FLAG_SIGN 0x2000  // host certificate signed by the partner
#define CRYPTO_FLAG_LEAPV 0x4000 // leap values received

// cert_info::flags
#define CERT_TRUST 0x01    // extended key usage "Trust Root"
#define CERT_SIGN 0x02     // signature checked by its issuer on a trail
#define CERT_VALID 0x04    // installed and valid
#define CERT_PRIV 0x08     // extended key usage "Private"
#define CERT_ERROR 0x80    // error found on a trail

// The value of an autokey message: key id, then sequence number, each a
// big-endian word in the value octets.
struct autokey_seq {
    keyid_t key;
    int32 seq;
};

// One certificate the host knows (its own, or received from a partner).
struct cert_info {
    cert_info *link;     // next on cinfo
    u_int32 flags;       // CERT_*
    EVP_PKEY *pkey;      // subject's public key (owned)
    long version;        // X.509 version number
    int nid;             // signature algorithm
    const EVP_MD *digest;  // digest of that algorithm, or none
    long serial;
    u_int32 first;       // validity, NTP seconds
    u_int32 last;
    char *subject;       // common name (text after "CN=")
    char *issuer;
    BIGNUM *grpkey;      // subject key identifier (GQ public key), or none
    autokey_value cert;  // fstamp = file stamp, value = DER (signed by the host)
};

// One loaded private key file.
struct key_info {
    key_info *link;   // next on pkinfo
    EVP_PKEY *pkey;   // RSA or DSA (owned)
    char *name;       // file name as requested (not the path)
    u_int32 fstamp;   // file stamp (host order)
};

// --- the host's Autokey state
extern u_int32 crypto_flags;   // 0: Autokey not in use
extern int crypto_nid;         // digest of session keys (4, MD5)
extern autokey_value hostval;  // value: host name (certificate subject), never signed
extern autokey_value pubkey;   // value: DER RSA public key (PKCS#1)
extern autokey_value tai_leap; // value: TAI offset, last transition, expiry
extern cert_info *cinfo;       // certificates, newest first
extern cert_info *cert_host;   // this host's certificate (on cinfo)
extern key_info *pkinfo;       // loaded key files
extern EVP_PKEY *host_pkey;    // host key (RSA), in pkinfo
extern EVP_PKEY *sign_pkey;    // signing key (RSA or DSA), in pkinfo
extern const EVP_MD *sign_digest;
extern u_int sign_siglen;      // size of sign_pkey's signatures, octets
extern key_info *iffkey_info, *gqkey_info, *mvkey_info;  // identity server keys
extern u_int32 sys_private;    // private value of cookies (defined and set by the engine)
extern char *sys_hostname;     // host name of the certificate, or none
extern char *sys_groupname;    // text after its '@', or none
// The configured strings (none until configured; passwd is cleared when freed).
extern char *host_filename, *ident_filename, *rand_file, *passwd;

// --- configuration and set-up
// Keeps a copy of an Autokey setting (items above; others ignored).
void crypto_config(int item, const char *cp);
// Loads keys and certificate from keysdir and turns Autokey on. TRUE on
// success (and on a second call, which logs "spurious crypto command");
// FALSE after logging why, with the host state left as before the call.
int crypto_setup(void);

// --- session keys and signed values
// NTP seconds of the system time, 0 while unsynchronised (sys_leap 3).
u_int32 crypto_time(void);
// The next key id after keyno; with lifetime not 0 the key is installed
// and trusted for lifetime seconds. No destination: 0, nothing installed.
keyid_t session_key(sockaddr_u *srcadr, sockaddr_u *dstadr, keyid_t keyno, keyid_t private_,
                    u_long lifetime);
// A fresh key list and signed autokey_sent; XEVNT_PER without interface.
int make_keylist(struct peer *p, struct local_interface *dstadr);
// Stamps hostval with crypto_time() and re-signs pubkey, the certificates
// and tai_leap (nothing while unsynchronised).
void crypto_update(void);
// The signing rule for every value Autokey signs: siglen sign_siglen and
// the signature over the 12 header octets and the value when tstamp is not
// 0 and signing succeeds, else siglen 0. A DSA signature (DER) is padded
// with zeros to sign_siglen. True when signed.
bool crypto_sign_value(autokey_value *vp);
// Frees the value and signature (malloc family) and zeroes the record.
void value_free(autokey_value *vp);
// Frees what an association's Autokey block owns (key list and its
// session keys, values, pending request, names, server key, group key,
// challenge) and clears its pointers, the borrowed ones (identity
// parameters, trail certificate) too. Safe to call twice.
void crypto_peer_release(struct peer *p);

// --- key files and certificates
// A private key file by the file-name rule ('/' as is, else under
// keysdir), cached on pkinfo by name; password none: no password (never a
// prompt). None when missing (silently) or unusable (logged); addr names
// the source in the cryptostats line.
key_info *crypto_key(const char *cp, const char *passwd1, sockaddr_u *addr);
// A certificate file; none when missing or unusable.
cert_info *crypto_cert(const char *cp);
// Decodes and checks a DER certificate of len octets; none (logged) when
// it is unusable. fstamp in host order.
cert_info *cert_parse(const u_char *asn1cert, long len, u_int32 fstamp);
// A certificate time as NTP seconds: before 1900 0, from 2036-02-07
// 06:28:16 on 4294967295. FALSE when the text is not a valid time.
int asn2ntp(const ASN1_TIME *asn1time, u_int32 *ntp);
// The certificate of a received CERT or SIGN response (extension field:
// fstamp at octet 12, vallen at 16, value at 20, big-endian; the caller
// has checked that vallen octets follow), kept on cinfo.
cert_info *cert_install(const void *ep, struct peer *p);
// Moves the association's trail one step to y.
int cert_hike(struct peer *p, cert_info *yp);
// The SIGN response: the request's certificate (field as above) issued
// again by this host into *vp.
int cert_sign(const void *ep, autokey_value *vp);
// Frees a certificate record (clearing every association's trail_cert
// that points at it).
void cert_free(cert_info *cinf);

// --- stand-ins of the message exchange
// Extension fields of a received packet: XEVNT_OK when it has none (only a
// MAC follows the header), else XEVNT_LEN (receive drops it).
int crypto_recv(struct peer *p, struct recvbuf *rbufp);
// Appends an Autokey message: nothing here; 0 octets.
int crypto_xmit(struct peer *p, void *xpkt, struct recvbuf *rbufp, int start, void *ep,
                keyid_t cookie);
// Identity request of the association: 0 here.
u_int32 crypto_ident(struct peer *p);
// A zeroed extension field of 24 octets plus the text; owned by the caller.
void *crypto_args(struct peer *p, u_int opcode, associd_t associd, const char *str);

// --- tests
// The state back to the start (every key, certificate and value freed).
void crypto_reset(void);
// Where make_keylist draws its first key ids (ntp_random by default; null
// restores it). Returns the one replaced.
typedef long (*keylist_random_fn)(void);
keylist_random_fn set_keylist_random(keylist_random_fn fn);
// Whether the library's random generator is seeded (RAND_status by
// default; null restores it). Returns the one replaced.
typedef int (*rand_status_fn)(void);
rand_status_fn set_crypto_rand_status(rand_status_fn fn);
