// Autokey session keys, key lists and signed values; the host's Autokey
// state and its reset (see crypto.h).
#include "crypto.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include "alloc.h"
#include "crypto_int.h"
#include "interface.h"
#include "keys.h"
#include "leapsec.h"
#include "logging.h"
#include "ntp_random.h"
#include "packet.h"
#include "proto.h"
#include "recvbuf.h"
#include "socktoa.h"
#include "stats.h"
#include "stubs.h"
#include "systime.h"
#include "transmit.h"

// Derives session key ids by hashing two addresses, a key id and a private value, chains them into
// an association's key list, and signs the values this host sends. make_keylist feeds the result
// of one session_key call into the next and passes the chain's end to crypto_sign_value;
// crypto_update sends the public key, the certificates and the leap values through the same
// signer. A time of 0 from crypto_time means nothing gets signed. crypto_update has to run once
// the clock has a time, because the other values take their stamps from hostval.
u_int32 crypto_flags = 0;
int crypto_nid = NID_md5;
autokey_value hostval = {};
autokey_value pubkey = {};
autokey_value tai_leap = {};
u_int sign_siglen = 0;

static keylist_random_fn keylist_random = ntp_random;

keylist_random_fn set_keylist_random(keylist_random_fn fn) {
    keylist_random_fn old = keylist_random;
    keylist_random = fn != nullptr ? fn : ntp_random;
    return old;
}

u_int32 crypto_time(void) {
    // 0 doubles as the mark for no time: crypto_sign_value leaves a value with that stamp
    // unsigned, and make_keylist stops after one key.
    if (sys_leap == LEAP_NOTINSYNC) return 0;
    l_fp now;
    get_systime(&now);
    return now.l_ui;
}

keyid_t session_key(sockaddr_u *srcadr, sockaddr_u *dstadr, keyid_t keyno, keyid_t private_,
                    u_long lifetime) {
    if (dstadr == nullptr) return 0;
    // source, destination, key id, private value; addresses as carried
    u_char hdr[40];
    size_t hdlen = 0;
    const u_int32 words[2] = {htonl(keyno), htonl(private_)};
    switch (AF(srcadr)) {
    case AF_INET:
        std::memcpy(hdr, &srcadr->sa4.sin_addr, 4);
        std::memcpy(hdr + 4, &dstadr->sa4.sin_addr, 4);
        std::memcpy(hdr + 8, words, 8);
        hdlen = 16;
        break;
    case AF_INET6:
        std::memcpy(hdr, &srcadr->sa6.sin6_addr, 16);
        std::memcpy(hdr + 16, &dstadr->sa6.sin6_addr, 16);
        std::memcpy(hdr + 32, words, 8);
        hdlen = 40;
        break;
    default:
        break;  // an empty input
    }
    u_char dgst[EVP_MAX_MD_SIZE];
    u_int len = 0;
    const char *sn = OBJ_nid2sn(crypto_nid);
    const EVP_MD *md = sn != nullptr ? EVP_get_digestbyname(sn) : nullptr;
    if (md == nullptr || !EVP_Digest(hdr, hdlen, dgst, &len, md, nullptr) || len < 4) {
        OPENSSL_cleanse(dgst, sizeof(dgst));
        return 0;
    }
    // The whole digest is the secret of keyno, while its first four octets, read big-endian, are
    // the next id: 00 01 86 a0 gives 100000.
    u_int32 first;
    std::memcpy(&first, dgst, 4);
    keyid_t keyid = ntohl(first);
    if (lifetime != 0) {
        // The key goes in under keyno, not under the id returned; that id gets a key of its own
        // when it is passed in as keyno.
        MD5auth_setkey(keyno, crypto_nid, dgst, static_cast<int>(len));
        authtrust(keyno, lifetime);
    }
    OPENSSL_cleanse(dgst, sizeof(dgst));
    DPRINTF(2, "session_key: %s > %s %08x %08x hash %08x life %lu\n", socktoa(srcadr),
            socktoa(dstadr), keyno, private_, keyid, lifetime);
    return keyid;
}

bool crypto_sign_value(autokey_value *vp) {
    // Cleared first, so an early return leaves the value marked unsigned even if an older
    // signature is still in the buffer.
    vp->siglen = 0;
    if (vp->tstamp == 0 || sign_pkey == nullptr || sign_digest == nullptr || sign_siglen == 0)
        return false;
    // a buffer of the key's size; a DSA signature is mostly shorter, and
    // the rest stays zero
    vp->sig = static_cast<u_char *>(ereallocz(vp->sig, sign_siglen, 0, FALSE));
    std::memset(vp->sig, 0, sign_siglen);
    u_char header[12];
    // The three words are already in network order, so the signature covers the octets as they are
    // sent.
    std::memcpy(header, &vp->tstamp, 4);
    std::memcpy(header + 4, &vp->fstamp, 4);
    std::memcpy(header + 8, &vp->vallen, 4);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                 EVP_MD_CTX_free);
    u_int len = 0;
    bool ok = ctx && EVP_SignInit_ex(ctx.get(), sign_digest, nullptr) &&
              EVP_SignUpdate(ctx.get(), header, sizeof(header)) &&
              EVP_SignUpdate(ctx.get(), vp->ptr, vp->ptr != nullptr ? ntohl(vp->vallen) : 0) &&
              EVP_SignFinal(ctx.get(), vp->sig, &len, sign_pkey) && len <= sign_siglen;
    if (!ok) {
        ERR_clear_error();
        std::memset(vp->sig, 0, sign_siglen);
        return false;
    }
    // The padded size is recorded, not len: with sign_siglen 72 and a DSA signature of 70 octets,
    // siglen is 72 and the last two octets are zero.
    vp->siglen = sign_siglen;
    return true;
}

void value_free(autokey_value *vp) {
    std::free(vp->ptr);
    std::free(vp->sig);
    std::memset(vp, 0, sizeof(*vp));
}

int make_keylist(struct peer *p, struct local_interface *dstadr) {
    // 1.
    if (dstadr == nullptr) return XEVNT_PER;
    // 2.
    const u_int32 tstamp = crypto_time();
    // 3.
    if (p->key_list == nullptr)
        p->key_list = static_cast<keyid_t *>(emalloc(NTP_MAXSESSION * sizeof(keyid_t)));
    // 4. the first id: random, above the symmetric range, not a usable key
    keyid_t keyid;
    do {
        keyid = static_cast<keyid_t>(keylist_random());
    } while (keyid <= NTP_MAXKEY || authhavekey(keyid));
    // 5.
    const int e = p->ppoll < p->hpoll ? p->ppoll : p->hpoll;
    // For ppoll 10 and hpoll 6 the interval is 64 seconds; with sys_automax 12 the lifetime starts
    // at 4096, unless NTP_MAXSESSION polls take less time.
    const u_long mpoll = 1UL << e;
    u_long lifetime = 1UL << sys_automax;
    if (lifetime > NTP_MAXSESSION * mpoll) lifetime = NTP_MAXSESSION * mpoll;
    // 6.
    const keyid_t cookie = p->hmode == MODE_BROADCAST ? 0 : p->assoc_cookie;
    // 7. the chain: each id's key lives one poll less than the one before
    long ltemp = static_cast<long>(lifetime);
    keyid_t next = 0;
    for (int i = 0; i < NTP_MAXSESSION; i++) {
        p->key_list[i] = keyid;
        p->key_index = i;
        // Continuing with 4096 and 64: the first key lives 4160 seconds, the second 4096 and the
        // 65th 64, after which ltemp is -64 and the loop ends, if the array is not full before.
        // Adding mpoll keeps the last lifetime above 0, which session_key would take as a request
        // not to install the key.
        next = session_key(&dstadr->sin, &p->srcadr, keyid, cookie,
                           static_cast<u_long>(ltemp) + mpoll);
        ltemp -= static_cast<long>(mpoll);
        // Stopping before next is stored keeps ids that collide or fall in the symmetric range out
        // of the list; next still goes into the autokey values as the chain's end. With tstamp 0
        // the list has one entry.
        if (auth_havekey(next) || next <= NTP_MAXKEY || ltemp < 0 || tstamp == 0) break;
        keyid = next;
    }
    // 8. the autokey values: the next id and the index, signed
    autokey_value *ap = &p->autokey_sent;
    if (ap->ptr == nullptr) ap->ptr = static_cast<u_char *>(emalloc(8));
    const u_int32 seq[2] = {htonl(next), htonl(static_cast<u_int32>(p->key_index))};
    std::memcpy(ap->ptr, seq, sizeof(seq));
    ap->tstamp = htonl(tstamp);
    ap->fstamp = hostval.tstamp;
    ap->vallen = htonl(8);
    if (crypto_sign_value(ap)) p->flags |= FLAG_ASSOC;
    // 9.
    DPRINTF(1, "make_keys: %d %08x %08x ts %u fs %u poll %d\n", p->key_index, next, cookie,
            tstamp, ntohl(ap->fstamp), p->hpoll);
    // 10.
    return XEVNT_OK;
}

void crypto_update(void) {
    // 1.
    const u_int32 tstamp = crypto_time();
    hostval.tstamp = htonl(tstamp);
    // hostval now holds 0 as well; earlier signatures on the other values stay as they were.
    if (tstamp == 0) return;
    // 2.
    if (pubkey.ptr != nullptr) {
        pubkey.tstamp = hostval.tstamp;
        crypto_sign_value(&pubkey);
    }
    // 3.
    for (cert_info *cp = cinfo; cp != nullptr; cp = cp->link) {
        cp->cert.tstamp = hostval.tstamp;
        crypto_sign_value(&cp->cert);
    }
    // 4. TAI offset (sign-extended), last transition, expiry
    leap_signature_t lsig;
    leapsec_getsig(&lsig);
    tai_leap.tstamp = hostval.tstamp;
    tai_leap.fstamp = hostval.fstamp;
    tai_leap.vallen = htonl(12);
    if (tai_leap.ptr == nullptr) tai_leap.ptr = static_cast<u_char *>(emalloc(12));
    // Widening through int32 keeps a negative offset: -1 goes out as ffffffff, 37 as 00000025.
    const u_int32 leap[3] = {htonl(static_cast<u_int32>(static_cast<int32>(lsig.taiof))),
                             htonl(lsig.ttime), htonl(lsig.etime)};
    std::memcpy(tai_leap.ptr, leap, sizeof(leap));
    crypto_sign_value(&tai_leap);
    if (lsig.ttime != 0) crypto_flags |= CRYPTO_FLAG_LEAP;
    // 5.
    char statstr[64];
    std::snprintf(statstr, sizeof(statstr), "signature update ts %u", tstamp);
    record_crypto_stats(nullptr, statstr);
    DPRINTF(1, "crypto_update: %s\n", statstr);
}

void crypto_peer_release(struct peer *p) {
    // the session keys leave the key table
    if (p->key_list != nullptr || p->autokey_sent.ptr != nullptr) key_expire(p);
    p->key_index = 0;
    p->flags &= ~FLAG_ASSOC;
    value_free(&p->cookie_value);
    value_free(&p->autokey_recv);
    value_free(&p->leap_value);
    value_free(&p->autokey_sent);
    std::free(p->pending_request);
    p->pending_request = nullptr;
    std::free(p->subject_name);
    p->subject_name = nullptr;
    std::free(p->issuer_name);
    p->issuer_name = nullptr;
    EVP_PKEY_free(p->server_pkey);
    p->server_pkey = nullptr;
    p->server_digest = nullptr;
    BN_free(p->ident_group);
    p->ident_group = nullptr;
    // The pending challenge is wiped before it is freed, unlike the group key above, which comes
    // from a certificate and is no secret.
    BN_clear_free(p->ident_challenge);
    p->ident_challenge = nullptr;
    p->ident_params = nullptr;
    p->trail_cert = nullptr;
}

// --- reset

void crypto_reset(void) {
    crypto_reset_certs();
    crypto_reset_setup();
    crypto_reset_schemes();
    crypto_flags = 0;
    crypto_nid = NID_md5;
    value_free(&hostval);
    value_free(&pubkey);
    value_free(&tai_leap);
    sign_siglen = 0;
    keylist_random = ntp_random;
}
