// Autokey's message exchange: the extension-field codec, the request and
// the response of every opcode, the checks of a received signed field and
// the processing of a received packet's fields (see crypto.h).
//
// Everything in a field comes from the network: a length or an offset is
// checked against the field (and the field against the datagram) before a
// word or an octet behind it is read, in 64-bit arithmetic so that no sum
// wraps. Names from the wire reach the statistics file and the log only as
// printable text (see wire_text).
#include <arpa/inet.h>
#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <openssl/crypto.h>
#include <openssl/dsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "alloc.h"
#include "crypto.h"
#include "crypto_int.h"
#include "events.h"
#include "leapsec.h"
#include "logging.h"
#include "names.h"
#include "ntp_packet.h"
#include "ossl_keys.h"
#include "peer.h"
#include "proto.h"
#include "recvbuf.h"
#include "stats.h"
#include "transmit.h"

namespace {

// --- the codec (offsets of crypto.h's layout)
constexpr size_t FIELD_MIN = 8;    // word 0 and the association id
constexpr size_t VALUE_OFS = 20;   // the value
constexpr size_t VALUE_LEN = 24;   // the shortest field with a value (and siglen)
constexpr u_int32 MAX_VALLEN = 512;  // longest host name or subject asked for

constexpr u_int32 OPCODE_MASK = 0xffff0000u;
constexpr u_int32 LENGTH_MASK = 0x0000ffffu;

u_int64 pad4(u_int64 n) { return (n + 3) & ~static_cast<u_int64>(3); }

u_int32 word_at(const void *ep, size_t offset) {
    return get_be32(static_cast<const u_char *>(ep) + offset);
}

// Whether a field of len octets holds its value whole, padding and the
// siglen word included (24 + padded vallen), and, with sig, its signature
// (24 + padded vallen + padded siglen).
bool value_fits(const u_char *ep, u_int64 len, bool sig) {
    if (len < VALUE_LEN) return false;
    const u_int64 end = VALUE_LEN + pad4(word_at(ep, 16));
    if (end > len) return false;
    return !sig || end + pad4(word_at(ep, end - 4)) <= len;
}

// Text from the wire as the statistics and the log show it: at most n
// octets, ended by a NUL, every octet outside printable ASCII written as
// '?', so that no name adds a line or a control sequence.
std::string wire_text(const void *text, size_t n) {
    const u_char *cp = static_cast<const u_char *>(text);
    std::string out;
    for (size_t i = 0; i < n && cp[i] != '\0'; i++)
        out.push_back(cp[i] >= 0x20 && cp[i] < 0x7f ? static_cast<char>(cp[i]) : '?');
    return out;
}
std::string wire_text(const char *text) {
    return text != nullptr ? wire_text(text, std::strlen(text)) : std::string();
}

std::string lib_text(const char *what) {
    std::string text = ossl_error_text();
    return text.empty() ? std::string(what) : text;
}

const char *nid_name(int nid) {
    const char *ln = OBJ_nid2ln(nid);
    return ln != nullptr ? ln : "unknown";
}

// One cryptostats line of the association (or of addr), also printed at
// debug level 1 as who's line.
void crypto_stats(const char *who, sockaddr_u *addr, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void crypto_stats(const char *who, sockaddr_u *addr, const char *fmt, ...) {
    char statstr[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(statstr, sizeof(statstr), fmt, ap);
    va_end(ap);
    record_crypto_stats(addr, statstr);
    DPRINTF(1, "%s: %s\n", who, statstr);
}

using pkey_ptr = std::unique_ptr<EVP_PKEY, ossl_deleter<EVP_PKEY_free>>;
using pkey_ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, ossl_deleter<EVP_PKEY_CTX_free>>;
using md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, ossl_deleter<EVP_MD_CTX_free>>;

// --- receive: the response handlers

// The host's RSA private key opens the cookie: exactly the key's size in,
// exactly 4 octets out (decrypted into a buffer of the key's size).
bool open_cookie(const u_char *value, size_t vallen, u_int32 *cookie) {
    if (host_pkey == nullptr) return false;
    const int size = EVP_PKEY_get_size(host_pkey);
    if (size <= 0 || vallen != static_cast<size_t>(size)) return false;
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new(host_pkey, nullptr));
    std::unique_ptr<u_char[]> plain(new u_char[static_cast<size_t>(size)]);
    size_t outlen = static_cast<size_t>(size);
    const bool ok = ctx && EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) == 1 &&
                    EVP_PKEY_decrypt(ctx.get(), plain.get(), &outlen, value, vallen) == 1 &&
                    outlen == 4;
    if (ok) *cookie = get_be32(plain.get());
    OPENSSL_cleanse(plain.get(), static_cast<size_t>(size));
    ERR_clear_error();
    return ok;
}

// An ASSOC request (after its copy was kept) or response: the partner's
// name, scheme and digest.
int recv_assoc(peer *p, const u_char *ep, size_t len, int hismode) {
    const u_int32 associd = word_at(ep, 4);
    if (p->crypto_status != 0) return associd == p->remote_assoc ? XEVNT_OK : XEVNT_PER;
    // a.
    const u_int32 vallen = len >= VALUE_LEN ? word_at(ep, 16) : 0;
    if (vallen == 0 || vallen > MAX_VALLEN || len < VALUE_LEN + static_cast<u_int64>(vallen))
        return XEVNT_LEN;
    // b. the schemes: a private certificate on both sides or none; two
    // symmetric peers both with an identity scheme or neither
    u_int32 fstamp = word_at(ep, 12);
    if (crypto_flags & CRYPTO_FLAG_PRIV) {
        if (!(fstamp & CRYPTO_FLAG_PRIV)) return XEVNT_KEY;
        fstamp |= CRYPTO_FLAG_CERT | CRYPTO_FLAG_VRFY | CRYPTO_FLAG_SIGN;
    } else if ((hismode == MODE_ACTIVE || hismode == MODE_PASSIVE) &&
               ((crypto_flags & CRYPTO_FLAG_MASK) != 0) != ((fstamp & CRYPTO_FLAG_MASK) != 0)) {
        return XEVNT_KEY;
    }
    // c. the partner's digest, by the NID of its signature
    const int nid = static_cast<int>(fstamp >> 16);
    const EVP_MD *md = ossl_digest_by_nid(nid);
    ERR_clear_error();
    if (md == nullptr) return XEVNT_MD;
    // d.
    u_int32 cookie = 0;
    if (RAND_bytes(reinterpret_cast<u_char *>(&cookie), sizeof(cookie)) != 1) {
        ERR_clear_error();
        return XEVNT_PER;
    }
    p->remote_assoc = static_cast<associd_t>(associd);
    if (hismode == MODE_SERVER) fstamp |= CRYPTO_FLAG_AUTO;
    if (!(fstamp & CRYPTO_FLAG_LEAP)) fstamp |= CRYPTO_FLAG_LEAPV;
    // e.
    p->host_cookie = cookie;
    p->crypto_status = fstamp;
    p->server_digest = md;
    std::free(p->subject_name);
    std::free(p->issuer_name);
    p->subject_name = estrdup(wire_text(ep + VALUE_OFS, vallen).c_str());
    p->issuer_name = estrdup(p->subject_name);
    // f.
    crypto_stats("crypto_recv", &p->srcadr, "assoc %d %d host %s %s", p->associd,
                 p->remote_assoc, p->subject_name, nid_name(nid));
    return XEVNT_OK;
}

// The line of a certificate installed from the field ep ("cert": the
// partner's, "sign": this host's, signed by the partner).
void cert_stats(peer *p, const char *what, const cert_info *xinfo, const u_char *ep) {
    crypto_stats("crypto_recv", &p->srcadr, "%s %s %s 0x%x %s (%u) fs %u", what,
                 wire_text(xinfo->subject).c_str(), wire_text(xinfo->issuer).c_str(),
                 xinfo->flags, nid_name(xinfo->nid), static_cast<u_int>(xinfo->nid),
                 word_at(ep, 12));
}

int recv_cert(peer *p, const u_char *ep, size_t len) {
    if (len < VALUE_LEN) return XEVNT_OK;  // no certificate of that subject held
    int rval = crypto_verify(ep, nullptr, p);
    if (rval != XEVNT_OK) return rval;
    cert_info *xinfo = cert_install(ep, p);
    if (xinfo == nullptr) return XEVNT_CRT;
    rval = cert_hike(p, xinfo);
    if (rval != XEVNT_OK) return rval;
    // the first certificate is the partner's own: its key checks the rest
    if (p->server_pkey == nullptr && xinfo->pkey != nullptr && EVP_PKEY_up_ref(xinfo->pkey) == 1)
        p->server_pkey = xinfo->pkey;
    p->flash &= ~pkt_autokey;
    cert_stats(p, "cert", xinfo, ep);
    return XEVNT_OK;
}

int recv_cook(peer *p, const u_char *ep, int hismode) {
    int rval = crypto_verify(ep, &p->cookie_value, p);
    if (rval != XEVNT_OK) return rval;
    u_int32 cookie = 0;
    if (!open_cookie(ep + VALUE_OFS, word_at(ep, 16), &cookie)) return XEVNT_CKY;
    // the old list was made with the old cookie
    key_expire(p);
    if (hismode == MODE_ACTIVE || hismode == MODE_PASSIVE)
        p->assoc_cookie = p->host_cookie ^ cookie;
    else
        p->assoc_cookie = cookie;
    cookie = 0;
    p->crypto_status |= CRYPTO_FLAG_COOK;
    p->flash &= ~pkt_autokey;
    // an older cookie than this one is refused from now on
    std::memcpy(&p->cookie_value.tstamp, ep + 8, 4);
    std::memcpy(&p->cookie_value.fstamp, ep + 12, 4);
    // the cookie is a secret: the line names its stamps only
    crypto_stats("crypto_recv", &p->srcadr, "cook ts %u fs %u", word_at(ep, 8), word_at(ep, 12));
    return XEVNT_OK;
}

int recv_auto(peer *p, const u_char *ep, size_t len) {
    // values of another broadcast server, or an unsynchronised partner's
    const u_int32 associd = word_at(ep, 4);
    if ((p->cast_flags & MDF_BCLNT) && associd != p->remote_assoc) return XEVNT_OK;
    if (len < VALUE_LEN || word_at(ep, 8) == 0) return XEVNT_OK;
    int rval = crypto_verify(ep, &p->autokey_recv, p);
    if (rval != XEVNT_OK) return rval;
    // key id and sequence; the sequence is a list index, and the chain
    // walk hashes that many times
    if (word_at(ep, 16) != 8) return XEVNT_LEN;
    const keyid_t keyid = word_at(ep, 20);
    const int32 seq = static_cast<int32>(word_at(ep, 24));
    if (seq < 0 || seq >= NTP_MAXSESSION) return XEVNT_LEN;
    autokey_value *vp = &p->autokey_recv;
    std::memcpy(&vp->tstamp, ep + 8, 4);
    std::memcpy(&vp->fstamp, ep + 12, 4);
    vp->vallen = htonl(8);
    if (vp->ptr == nullptr) vp->ptr = static_cast<u_char *>(emalloc(8));
    std::memcpy(vp->ptr, ep + VALUE_OFS, 8);  // big-endian, as receive reads it
    p->last_keyid = keyid;
    p->crypto_status |= CRYPTO_FLAG_AUTO;
    p->flash &= ~pkt_autokey;
    crypto_stats("crypto_recv", &p->srcadr, "auto seq %d key %x ts %u fs %u", seq, keyid,
                 word_at(ep, 8), word_at(ep, 12));
    return XEVNT_OK;
}

int recv_leap(peer *p, const u_char *ep) {
    int rval = crypto_verify(ep, nullptr, p);
    if (rval != XEVNT_OK) return rval;
    if (word_at(ep, 16) != 12) return XEVNT_LEN;
    const int32 tai = static_cast<int32>(word_at(ep, 20));
    const u_int32 ttime = word_at(ep, 24), etime = word_at(ep, 28);
    // the table keeps 16 bits of offset: a larger one is not offered
    if (tai >= -32768 && tai <= 32767 && leapsec_add_fix(tai, ttime, etime, nullptr)) {
        leap_signature_t lsig;
        leapsec_getsig(&lsig);
        std::memcpy(&tai_leap.tstamp, ep + 8, 4);
        std::memcpy(&tai_leap.fstamp, ep + 12, 4);
        std::memcpy(&tai_leap.vallen, ep + 16, 4);
        crypto_update();
        // two calls: fstostr's text lives in a ring of buffers
        std::string leap = fstostr(lsig.ttime);
        mprintf_event(EVNT_TAI, nullptr, "%d leap %s expire %s", lsig.taiof, leap.c_str(),
                      fstostr(lsig.etime));
    }
    p->crypto_status |= CRYPTO_FLAG_LEAPV;
    p->flash &= ~pkt_autokey;
    crypto_stats("crypto_recv", &p->srcadr, "leap TAI offset %d at %u expire %u fs %u", tai, ttime,
                 etime, word_at(ep, 12));
    return XEVNT_OK;
}

int recv_sign(peer *p, const u_char *ep) {
    int rval = crypto_verify(ep, nullptr, p);
    if (rval != XEVNT_OK) return rval;
    cert_info *xinfo = cert_install(ep, p);
    if (xinfo == nullptr) return XEVNT_CRT;
    p->crypto_status |= CRYPTO_FLAG_SIGN;
    p->flash &= ~pkt_autokey;
    cert_stats(p, "sign", xinfo, ep);
    return XEVNT_OK;
}

int recv_ident(peer *p, const u_char *ep, int (*check)(const void *, peer *), const char *name) {
    int rval = crypto_verify(ep, nullptr, p);
    if (rval != XEVNT_OK) return rval;
    rval = check(ep, p);
    if (rval != XEVNT_OK) return rval;
    p->crypto_status |= CRYPTO_FLAG_VRFY;
    p->flash &= ~pkt_autokey;
    crypto_stats("crypto_recv", &p->srcadr, "%s %s fs %u", name, wire_text(p->issuer_name).c_str(),
                 word_at(ep, 12));
    return XEVNT_OK;
}

// A request kept to be answered in the next packet (one at a time).
void keep_request(peer *p, const u_char *ep, size_t len) {
    if (p->pending_request != nullptr) return;
    p->pending_request = emalloc(len);
    std::memcpy(p->pending_request, ep, len);
}

// --- transmit

// A request's value for a response that reads it: the field at least 24
// octets, the value, its padding and the siglen word inside it.
bool request_value_ok(const u_char *req, size_t reqlen) { return value_fits(req, reqlen, false); }

}  // namespace

// ---- the codec

int crypto_send(void *ep, autokey_value *vp, int start) {
    u_char *fp = static_cast<u_char *>(ep);
    // 1.
    const u_int32 vallen = ntohl(vp->vallen);
    const u_int64 len = VALUE_LEN + pad4(vallen) + pad4(vp->siglen);
    // 2.
    if (start < 0 || static_cast<u_int64>(start) + len > CRYPTO_MAXLEN) return 0;
    // 3. the three words as they are kept (network order)
    std::memcpy(fp + 8, &vp->tstamp, 4);
    std::memcpy(fp + 12, &vp->fstamp, 4);
    std::memcpy(fp + 16, &vp->vallen, 4);
    size_t i = VALUE_OFS;
    if (vallen != 0 && vp->ptr != nullptr) {
        std::memset(fp + i + pad4(vallen) - 4, 0, 4);
        std::memcpy(fp + i, vp->ptr, vallen);
    } else if (vallen != 0) {
        std::memset(fp + i, 0, pad4(vallen));
    }
    i += pad4(vallen);
    put_be32(fp + i, vp->siglen);
    i += 4;
    if (vp->siglen != 0 && vp->sig != nullptr) {
        std::memset(fp + i + pad4(vp->siglen) - 4, 0, 4);
        std::memcpy(fp + i, vp->sig, vp->siglen);
    } else if (vp->siglen != 0) {
        std::memset(fp + i, 0, pad4(vp->siglen));
    }
    // 4.
    put_be32(fp, (get_be32(fp) & OPCODE_MASK) | static_cast<u_int32>(len));
    return static_cast<int>(len);
}

void *crypto_args(struct peer *, u_int opcode, associd_t associd, const char *str) {
    const size_t len = str != nullptr ? std::strlen(str) : 0;
    const size_t total = VALUE_LEN + len;
    u_char *ep = static_cast<u_char *>(emalloc_zero(total));
    if (opcode == 0) return ep;
    put_be32(ep, static_cast<u_int32>(opcode) + static_cast<u_int32>(total));
    put_be32(ep + 4, associd);
    put_be32(ep + 8, crypto_time());
    std::memcpy(ep + 12, &hostval.tstamp, 4);
    put_be32(ep + 16, static_cast<u_int32>(len));
    if (len > 0) std::memcpy(ep + VALUE_OFS, str, len);
    return ep;
}

// ---- the checks of a received field

int crypto_verify(const void *field, autokey_value *vp, struct peer *p) {
    const u_char *ep = static_cast<const u_char *>(field);
    const u_int32 code = word_at(ep, 0) & OPCODE_MASK;
    const u_int32 len = word_at(ep, 0) & LENGTH_MASK;
    // 1.
    if (code & CRYPTO_ERROR) return XEVNT_PER;
    // 2.
    if (len < VALUE_LEN) return XEVNT_LEN;
    // 3. broadcast autokey values name the server's association
    const u_int32 associd = word_at(ep, 4);
    if (code == (CRYPTO_AUTO | CRYPTO_RESP) &&
        (p->pmode == MODE_BROADCAST || (p->cast_flags & MDF_BCLNT))) {
        if (associd != p->remote_assoc) return XEVNT_PER;
    } else if (associd != p->associd) {
        return XEVNT_PER;
    }
    // 4. the value, then the signature, inside the field
    const u_int32 vallen = word_at(ep, 16);
    if (vallen == 0) return XEVNT_LEN;
    const u_int64 sigofs = VALUE_LEN + pad4(vallen);
    if (sigofs > len) return XEVNT_LEN;
    const u_int32 siglen = word_at(ep, sigofs - 4);
    if (sigofs + pad4(siglen) > len) return XEVNT_LEN;
    // 5.
    const u_int32 tstamp = word_at(ep, 8), fstamp = word_at(ep, 12);
    if (tstamp == 0 || tstamp < fstamp) return XEVNT_TSP;
    // 6. never older than what was accepted before
    if (vp != nullptr && vp->tstamp != 0 && vp->fstamp != 0) {
        if (tstamp < ntohl(vp->tstamp)) return XEVNT_TSP;
        if (tstamp < ntohl(vp->fstamp) || fstamp < ntohl(vp->fstamp)) return XEVNT_FSP;
    }
    // 7. a certificate carries its own signature
    if (code == (CRYPTO_CERT | CRYPTO_RESP)) return XEVNT_OK;
    // 8.
    EVP_PKEY *pkey = (crypto_flags & p->crypto_status & CRYPTO_FLAG_PRIV) ? sign_pkey
                                                                            : p->server_pkey;
    if (siglen == 0 || pkey == nullptr || p->server_digest == nullptr) return XEVNT_PER;
    const int keysize = EVP_PKEY_get_size(pkey);
    if (keysize <= 0 || siglen != static_cast<u_int32>(keysize)) return XEVNT_SGL;
    // 9. a DSA signature is DER padded with zeros to the key's size
    const u_char *sig = ep + sigofs;
    size_t used = siglen;
    if (EVP_PKEY_get_base_id(pkey) == EVP_PKEY_DSA) {
        const u_char *end = sig;
        DSA_SIG *ds = d2i_DSA_SIG(nullptr, &end, static_cast<long>(siglen));
        ERR_clear_error();
        if (ds == nullptr) return XEVNT_SIG;
        DSA_SIG_free(ds);
        used = static_cast<size_t>(end - sig);
        for (size_t i = used; i < siglen; i++)
            if (sig[i] != 0) return XEVNT_SIG;
    }
    md_ctx_ptr ctx(EVP_MD_CTX_new());
    const bool ok = ctx && EVP_VerifyInit_ex(ctx.get(), p->server_digest, nullptr) == 1 &&
                    EVP_VerifyUpdate(ctx.get(), ep + 8, 12 + static_cast<size_t>(vallen)) == 1 &&
                    EVP_VerifyFinal(ctx.get(), sig, static_cast<u_int>(used), pkey) == 1;
    ERR_clear_error();
    if (!ok) return XEVNT_SIG;
    // 10.
    if (p->crypto_status & CRYPTO_FLAG_VRFY) p->crypto_status |= CRYPTO_FLAG_PROV;
    return XEVNT_OK;
}

int crypto_recv(struct peer *p, struct recvbuf *rbufp) {
    const u_char *pkt = rbufp->recv_buffer;
    int pktlen = rbufp->recv_length;
    if (pktlen > RX_BUFF_SIZE) pktlen = RX_BUFF_SIZE;
    if (pktlen < LEN_PKT_NOMAC) return XEVNT_OK;
    const int hismode = PKT_MODE(pkt[0]);
    int authlen = LEN_PKT_NOMAC;
    int rval = XEVNT_OK;
    // fields while more than a MAC remains
    while (pktlen - authlen > MAX_MAC_LEN) {
        // 1.
        const u_char *ep = pkt + authlen;
        const size_t avail = static_cast<size_t>(pktlen - authlen);
        const u_int32 word0 = word_at(ep, 0);
        u_int32 code = word0 & OPCODE_MASK;
        const size_t len = word0 & LENGTH_MASK;
        const u_int32 associd = word_at(ep, 4);
        rval = XEVNT_OK;
        DPRINTF(1, "crypto_recv: flags 0x%x ext offset %d len %u code 0x%x associd %d\n",
                p->crypto_status, authlen, static_cast<u_int>(len), (code >> 16) & 0x3fff,
                static_cast<int>(associd & 0xffff));
        // 2. (a field beyond the datagram cannot come from the engine's
        // walk; it is refused the same way)
        if (((word0 >> 24) & 0x3f) != CRYPTO_VN || len < FIELD_MIN || len > avail) {
            sys_badlength++;
            code |= CRYPTO_ERROR;
        }
        // 3. (read by the handlers from the field, after their checks)
        const u_int32 vallen = len >= VALUE_LEN ? word_at(ep, 16) : 0;
        // 4.
        switch (code) {
        case CRYPTO_ASSOC:
            if (p->crypto_status & CRYPTO_FLAG_CERT) {
                rval = XEVNT_PER;
                break;
            }
            if (p->pending_request != nullptr && associd != p->remote_assoc) {
                rval = XEVNT_PER;
                break;
            }
            // answered with this association's own id
            std::free(p->pending_request);
            p->pending_request = nullptr;
            keep_request(p, ep, len);
            put_be32(static_cast<u_char *>(p->pending_request) + 4, p->associd);
            rval = recv_assoc(p, ep, len, hismode);
            break;
        case CRYPTO_ASSOC | CRYPTO_RESP:
            rval = recv_assoc(p, ep, len, hismode);
            break;
        case CRYPTO_CERT | CRYPTO_RESP:
            rval = recv_cert(p, ep, len);
            break;
        case CRYPTO_COOK | CRYPTO_RESP:
            rval = recv_cook(p, ep, hismode);
            break;
        case CRYPTO_AUTO | CRYPTO_RESP:
            rval = recv_auto(p, ep, len);
            break;
        case CRYPTO_LEAP | CRYPTO_RESP:
            rval = recv_leap(p, ep);
            break;
        case CRYPTO_SIGN | CRYPTO_RESP:
            rval = recv_sign(p, ep);
            break;
        case CRYPTO_IFF | CRYPTO_RESP:
            rval = recv_ident(p, ep, crypto_iff, "iff");
            break;
        case CRYPTO_GQ | CRYPTO_RESP:
            rval = recv_ident(p, ep, crypto_gq, "gq");
            break;
        case CRYPTO_MV | CRYPTO_RESP:
            rval = recv_ident(p, ep, crypto_mv, "mv");
            break;
        case CRYPTO_CERT:
        case CRYPTO_COOK:
        case CRYPTO_SIGN:
        case CRYPTO_IFF:
        case CRYPTO_GQ:
        case CRYPTO_MV:
            // requests that carry a value: it must lie inside the field
            if (len < VALUE_LEN || VALUE_LEN + static_cast<u_int64>(vallen) > len) {
                rval = XEVNT_LEN;
                break;
            }
            keep_request(p, ep, len);
            break;
        default:
            if (code & (CRYPTO_RESP | CRYPTO_ERROR))
                rval = XEVNT_PER;
            else
                keep_request(p, ep, len);
            break;
        }
        // 5.
        if (rval != XEVNT_OK) {
            crypto_stats("crypto_recv", &p->srcadr, "%04x %d %02x %s",
                         code | static_cast<u_int32>(len), static_cast<int>(associd & 0xffff),
                         static_cast<u_int>(rval), eventstr(rval));
            return rval;
        }
        authlen += static_cast<int>(pad4(len));
    }
    return rval;
}

// ---- the builders

int crypto_encrypt(const void *field, autokey_value *vp, keyid_t cookie) {
    const u_char *ep = static_cast<const u_char *>(field);
    // 1. the client's public key
    const u_int32 vallen = word_at(ep, 16);
    const u_char *ptr = ep + VALUE_OFS;
    pkey_ptr pkey(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &ptr, static_cast<long>(vallen)));
    if (!pkey) {
        msyslog(LOG_ERR, "crypto_encrypt: %s", lib_text("no public key").c_str());
        return XEVNT_PUB;
    }
    // 2.
    std::memset(vp, 0, sizeof(*vp));
    vp->tstamp = htonl(crypto_time());
    vp->fstamp = hostval.tstamp;
    const int size = EVP_PKEY_get_size(pkey.get());
    u_char plain[4];
    put_be32(plain, cookie);
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
    size_t outlen = size > 0 ? static_cast<size_t>(size) : 0;
    vp->ptr = static_cast<u_char *>(emalloc(outlen > 0 ? outlen : 1));
    const bool ok = size > 0 && ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) == 1 &&
                    EVP_PKEY_encrypt(ctx.get(), vp->ptr, &outlen, plain, sizeof(plain)) == 1 &&
                    outlen == static_cast<size_t>(size);
    OPENSSL_cleanse(plain, sizeof(plain));
    if (!ok) {
        msyslog(LOG_ERR, "crypto_encrypt: %s", lib_text("cannot encrypt the cookie").c_str());
        value_free(vp);
        return XEVNT_CKY;
    }
    vp->vallen = htonl(static_cast<u_int32>(outlen));
    // 3.
    crypto_sign_value(vp);
    return XEVNT_OK;
}

u_int32 crypto_ident(struct peer *p) {
    const char *scheme = nullptr;
    u_int32 opcode = CRYPTO_NULL;
    if (p->crypto_status & CRYPTO_FLAG_IFF) {
        scheme = "iff";
        opcode = CRYPTO_IFF;
    } else if (p->crypto_status & CRYPTO_FLAG_GQ) {
        scheme = "gq";
        opcode = CRYPTO_GQ;
    } else if (p->crypto_status & CRYPTO_FLAG_MV) {
        scheme = "mv";
        opcode = CRYPTO_MV;
    }
    // the client parameters, by the association's group name; no password
    char filename[MAXFILENAME + 1];
    if (scheme != nullptr && p->ident != nullptr &&
        std::snprintf(filename, sizeof(filename), "ntpkey_%spar_%s", scheme, p->ident) <
            static_cast<int>(sizeof(filename))) {
        p->ident_params = crypto_key(filename, nullptr, &p->srcadr);
        if (p->ident_params != nullptr) return opcode;
    }
    msyslog(LOG_NOTICE, "crypto_ident: no identity parameters found for group %s",
            p->ident != nullptr ? p->ident : "(none)");
    return CRYPTO_NULL;
}

int crypto_xmit(struct peer *p, void *xpkt, struct recvbuf *rbufp, int start, void *ep,
                keyid_t cookie) {
    u_char *req = static_cast<u_char *>(ep);
    const u_int32 opcode = word_at(req, 0);
    sockaddr_u *addr = p != nullptr ? &p->srcadr : rbufp != nullptr ? &rbufp->recv_srcadr : nullptr;
    // 1.
    if (p != nullptr && !(opcode & CRYPTO_RESP)) p->crypto_request = opcode;
    if (start < 0 || static_cast<u_int64>(start) + FIELD_MIN > CRYPTO_MAXLEN) return 0;
    // the request's length: its own, and inside the datagram it came in
    size_t reqlen = opcode & LENGTH_MASK;
    if (rbufp != nullptr && req >= rbufp->recv_buffer &&
        req < rbufp->recv_buffer + RX_BUFF_SIZE) {
        const long avail = rbufp->recv_length - (req - rbufp->recv_buffer);
        if (avail < static_cast<long>(reqlen)) reqlen = 0;
    }
    const u_int32 associd = reqlen >= FIELD_MIN ? word_at(req, 4) : 0;
    // 2.
    u_char *fp = static_cast<u_char *>(xpkt) + start;
    put_be32(fp, (opcode & OPCODE_MASK) | FIELD_MIN);
    put_be32(fp + 4, associd);
    int len = FIELD_MIN;
    int rval = XEVNT_OK;
    const u_int32 tstamp = crypto_time();
    autokey_value vtemp{};
    // A value this host made for the response: sent, then freed.
    auto send_made = [&](int made) {
        rval = made;
        if (made == XEVNT_OK) len = crypto_send(fp, &vtemp, start);
        value_free(&vtemp);
    };
    const bool has_value = request_value_ok(req, reqlen);
    // 3.
    switch (opcode & OPCODE_MASK) {
    case CRYPTO_ASSOC:
    case CRYPTO_ASSOC | CRYPTO_RESP:
        len = crypto_send(fp, &hostval, start);
        if (len != 0) put_be32(fp + 12, crypto_flags);
        break;
    case CRYPTO_CERT: {
        // the subject asked for, as this host's record holds it
        const u_int32 vallen = reqlen >= VALUE_LEN ? word_at(req, 16) : 0;
        if (reqlen < VALUE_LEN || VALUE_OFS + static_cast<u_int64>(vallen) > reqlen) {
            rval = XEVNT_LEN;
            break;
        }
        autokey_value v{};
        std::memcpy(&v.tstamp, req + 8, 4);
        std::memcpy(&v.fstamp, req + 12, 4);
        std::memcpy(&v.vallen, req + 16, 4);
        v.ptr = req + VALUE_OFS;
        len = crypto_send(fp, &v, start);
        break;
    }
    case CRYPTO_COOK:
        len = crypto_send(fp, &pubkey, start);
        break;
    case CRYPTO_SIGN:
        if (cert_host == nullptr || tstamp < cert_host->first || tstamp > cert_host->last)
            rval = XEVNT_EXP;
        else
            len = crypto_send(fp, &cert_host->cert, start);
        break;
    case CRYPTO_IFF:
    case CRYPTO_GQ:
    case CRYPTO_MV: {
        if (p == nullptr) {
            rval = XEVNT_PER;
            break;
        }
        const u_int32 code = opcode & OPCODE_MASK;
        send_made(code == CRYPTO_IFF  ? crypto_alice(p, &vtemp)
                  : code == CRYPTO_GQ ? crypto_alice2(p, &vtemp)
                                      : crypto_alice3(p, &vtemp));
        break;
    }
    case CRYPTO_CERT | CRYPTO_RESP: {
        const u_int32 vallen = has_value ? word_at(req, 16) : 0;
        if (!has_value || vallen == 0 || vallen > MAX_VALLEN) {
            rval = XEVNT_LEN;
            break;
        }
        // a certificate of that subject that is not private and has no
        // error: one issued by another host, or better a trusted root
        const std::string name(reinterpret_cast<const char *>(req + VALUE_OFS),
                               strnlen(reinterpret_cast<const char *>(req + VALUE_OFS), vallen));
        cert_info *xp = nullptr, *yp = nullptr;
        for (cert_info *cp = cinfo; cp != nullptr; cp = cp->link) {
            if (cp->flags & (CERT_PRIV | CERT_ERROR)) continue;
            if (name != cp->subject) continue;
            if (std::strcmp(cp->subject, cp->issuer) != 0)
                xp = cp;
            else if (cp->flags & CERT_TRUST)
                yp = cp;
        }
        if (yp != nullptr) xp = yp;
        if (xp != nullptr && tstamp != 0) len = crypto_send(fp, &xp->cert, start);
        break;
    }
    case CRYPTO_COOK | CRYPTO_RESP:
        if (!has_value) {
            rval = XEVNT_LEN;
            break;
        }
        send_made(crypto_encrypt(req, &vtemp, p != nullptr ? p->host_cookie : cookie));
        break;
    case CRYPTO_AUTO | CRYPTO_RESP: {
        peer *q = p != nullptr ? p : associd <= 0xffff ? findpeerbyassoc(static_cast<associd_t>(associd))
                                                        : nullptr;
        if (q == nullptr) {
            rval = XEVNT_PER;
            break;
        }
        q->flags &= ~FLAG_ASSOC;
        len = crypto_send(fp, &q->autokey_sent, start);
        break;
    }
    case CRYPTO_LEAP | CRYPTO_RESP:
        len = crypto_send(fp, &tai_leap, start);
        break;
    case CRYPTO_SIGN | CRYPTO_RESP:
        if (!has_value) {
            rval = XEVNT_LEN;
            break;
        }
        send_made(cert_sign(req, &vtemp));
        break;
    case CRYPTO_IFF | CRYPTO_RESP:
    case CRYPTO_GQ | CRYPTO_RESP:
    case CRYPTO_MV | CRYPTO_RESP: {
        if (!has_value) {
            rval = XEVNT_LEN;
            break;
        }
        const u_int32 code = opcode & OPCODE_MASK & ~CRYPTO_RESP;
        send_made(code == CRYPTO_IFF  ? crypto_bob(req, &vtemp)
                  : code == CRYPTO_GQ ? crypto_bob2(req, &vtemp)
                                      : crypto_bob3(req, &vtemp));
        break;
    }
    default:
        // an unknown or no-operation response is an error; other requests
        // (AUTO, LEAP, no operation) go out as the empty field
        if (opcode & CRYPTO_RESP) rval = XEVNT_PER;
        break;
    }
    // 4.
    if (rval != XEVNT_OK) {
        len = FIELD_MIN;
        put_be32(fp, (opcode & OPCODE_MASK) | CRYPTO_ERROR | FIELD_MIN);
        crypto_stats("crypto_xmit", addr, "%04x %d %02x %s", get_be32(fp),
                     static_cast<int>(associd & 0xffff), static_cast<u_int>(rval),
                     eventstr(rval));
        if (!(opcode & CRYPTO_RESP)) len = 0;
    }
    // 5.
    DPRINTF(1, "crypto_xmit: flags 0x%x offset %d len %d code 0x%x associd %d\n",
            p != nullptr ? p->crypto_status : crypto_flags, start, len,
            (opcode >> 16) & 0xffff, static_cast<int>(associd & 0xffff));
    return len;
}
