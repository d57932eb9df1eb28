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
// trail an association walks towards a trusted one. Identity schemes
// (crypto_schemes.cpp): IFF, GQ and MV challenges, responses and checks.
//
// The message exchange (crypto_msg.cpp): extension fields between the
// header and the MAC, one request per packet of an association in a fixed
// order (association, certificate, identity, cookie, autokey values, then
// the signed certificate and the leap values), each answered in the
// partner's next packet; the checks of every signed response.
//
// Autokey is in use when crypto_flags is not 0 (after crypto_setup).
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

// --- identity schemes
// The association's identity parameters are ident_params (a key_info of
// pkinfo, borrowed); the challenge last sent is ident_challenge (owned:
// replaced by each challenge, freed by each check that gets as far as
// the computation); GQ's group key is ident_group (from the trusted
// certificate). Fields (ep) are extension fields: fstamp at octet 12,
// vallen at 16, the value at 20, big-endian; the caller has checked that
// vallen octets follow.
//
// The challenge of an IFF (crypto_alice), GQ (crypto_alice2) or MV
// (crypto_alice3) request into *vp (overwritten; the caller frees it with
// value_free): XEVNT_OK, XEVNT_ID without parameters, XEVNT_PUB when they
// are not the scheme's.
int crypto_alice(struct peer *p, autokey_value *vp);
int crypto_alice2(struct peer *p, autokey_value *vp);
int crypto_alice3(struct peer *p, autokey_value *vp);
// The response to the request field ep with this host's server key
// (iffkey_info, gqkey_info, mvkey_info) into *vp: XEVNT_OK, XEVNT_ID
// without the key, XEVNT_PUB when it is not the scheme's, XEVNT_PER when
// the library fails.
int crypto_bob(const void *ep, autokey_value *vp);
int crypto_bob2(const void *ep, autokey_value *vp);
int crypto_bob3(const void *ep, autokey_value *vp);
// The check of the response field ep against the pending challenge:
// XEVNT_OK when the identity is verified (the caller sets the identity
// bit; nothing else changes here), else XEVNT_ID, XEVNT_FSP, XEVNT_PUB or
// XEVNT_PER (an undecodable response) with its log line.
int crypto_iff(const void *ep, struct peer *p);
int crypto_gq(const void *ep, struct peer *p);
int crypto_mv(const void *ep, struct peer *p);
// The MD5 digest of bn's big-endian magnitude as a number in bk (bn and bk
// may be the same); false when the library fails.
bool bighash(const BIGNUM *bn, BIGNUM *bk);

// --- the message exchange
// Extension field, every word big-endian (encoded and decoded word by
// word, never through a struct):
//    0  word 0: 0x80000000 response, 0x40000000 error, version (2) in bits
//       29-24, opcode in bits 23-16, the field's length in octets (a
//       multiple of 4) in bits 15-0
//    4  association id (low 16 bits)
//    8  tstamp; 12 fstamp (ASSOC: the sender's status word); 16 vallen
//   20  the value, padded with zeros to 4 octets
//       siglen, then the signature, padded to 4
// A field without a value is 8 octets: word 0 and the association id.
//
// The version is the first octet and the opcode the second, so an ASSOC
// request starts 0x0201. RFC 5906 numbers the field types the other way
// round (its ASSOC request is 0x0102), and tshark follows the RFC: it
// names 0x0102 "Association Message Request" and shows this system's
// 0x0201 as an unknown field type (only CERT, 0x0202, reads the same both
// ways). The order here is what this system's peers speak; keep it.
#define CRYPTO_VN 2
#define CRYPTO_CMD(x) ((static_cast<u_int32>(CRYPTO_VN) << 24) | (static_cast<u_int32>(x) << 16))
#define CRYPTO_NULL CRYPTO_CMD(0)   // no operation
#define CRYPTO_ASSOC CRYPTO_CMD(1)  // association
#define CRYPTO_CERT CRYPTO_CMD(2)   // certificate
#define CRYPTO_COOK CRYPTO_CMD(3)   // cookie
#define CRYPTO_AUTO CRYPTO_CMD(4)   // autokey values
#define CRYPTO_LEAP CRYPTO_CMD(5)   // leap values
#define CRYPTO_SIGN CRYPTO_CMD(6)   // certificate signed by the partner
#define CRYPTO_IFF CRYPTO_CMD(7)    // identity schemes
#define CRYPTO_GQ CRYPTO_CMD(8)
#define CRYPTO_MV CRYPTO_CMD(9)
#define CRYPTO_RESP 0x80000000u     // response
#define CRYPTO_ERROR 0x40000000u    // error
// No field ends past this octet of a packet (the MAC follows, and the
// packet stays within NTP_MAXPKT).
#define CRYPTO_MAXLEN 2096

// Every extension field of a received packet, in order, until the first
// that fails: XEVNT_OK when all succeeded, else that field's code (the
// engine restarts the association on XEVNT_PER and drops the packet on any
// other failure).
int crypto_recv(struct peer *p, struct recvbuf *rbufp);
// Writes the message for the request or response ep at octet start of
// the packet xpkt and returns its length: 0 when a request cannot be built
// or the field would end past CRYPTO_MAXLEN; a failed response is the
// 8-octet error field. p none: a server's answer without association
// (rbufp holds the request; cookie is the cookie to encrypt). The request's
// lengths are checked against the field, and against the datagram when
// the field lies in rbufp, before any value octet is read.
int crypto_xmit(struct peer *p, void *xpkt, struct recvbuf *rbufp, int start, void *ep,
                keyid_t cookie);
// The association's identity request by the partner's scheme (its
// parameters "ntpkey_<scheme>par_<ident>" loaded into ident_params), or
// CRYPTO_NULL when there are none.
u_int32 crypto_ident(struct peer *p);
// A request argument record (malloc'd, owned by the caller): word 0 =
// opcode plus 24 plus the text's length, associd, tstamp crypto_time(),
// fstamp hostval's tstamp, vallen, the text without NUL. Opcode 0: all
// zero.
void *crypto_args(struct peer *p, u_int opcode, associd_t associd, const char *str);
// Copies a value into the field ep (whose word 0 holds the opcode) at
// octet start of the packet; its length, or 0 with nothing written when
// it would end past CRYPTO_MAXLEN.
int crypto_send(void *ep, autokey_value *vp, int start);
// The COOK response to request ep (the client's public key, which the
// caller has checked lies inside the field) into *vp: the cookie encrypted
// (RSA OAEP) and signed. XEVNT_PUB, XEVNT_CKY on failure.
int crypto_encrypt(const void *ep, autokey_value *vp, keyid_t cookie);
// The checks of a received signed field (vp: the value stored from an
// earlier one, or none); XEVNT_OK sets the proventic bit once the
// identity is verified.
int crypto_verify(const void *ep, autokey_value *vp, struct peer *p);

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
// Where the identity schemes draw their random numbers (BN_rand's form;
// the library's private generator by default; null restores it). Returns
// the one replaced.
typedef int (*ident_random_fn)(BIGNUM *rnd, int bits, int top, int bottom);
ident_random_fn set_ident_random(ident_random_fn fn);
