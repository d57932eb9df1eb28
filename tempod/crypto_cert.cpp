// Autokey key files and certificates: loading keymint's files, the list of
// known certificates, an association's certificate trail and the signing
// of a partner's certificate (see crypto.h).
#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "alloc.h"
#include "calendar.h"
#include "crypto.h"
#include "crypto_int.h"
#include "logging.h"
#include "ossl_keys.h"
#include "peer.h"
#include "stats.h"
#include "timevals.h"

// Loads private keys and certificates from files, decodes and checks certificates, and keeps both
// on linked lists headed by pkinfo and cinfo. Files pass through open_ntpkey for their stamp; a
// certificate from a file or a partner then goes through cert_parse, which returns an unlinked
// record or nothing. cert_install puts a received record on cinfo and has it signed, cert_hike
// checks a trail's previous certificate against the one that follows, and cert_sign issues a
// partner's certificate anew without touching the lists. The key and certificate pointers below
// lead into the two lists, so crypto_reset_certs frees the lists and merely clears the pointers.
cert_info *cinfo = nullptr;
cert_info *cert_host = nullptr;
key_info *pkinfo = nullptr;
EVP_PKEY *host_pkey = nullptr;
EVP_PKEY *sign_pkey = nullptr;
const EVP_MD *sign_digest = nullptr;
key_info *iffkey_info = nullptr, *gqkey_info = nullptr, *mvkey_info = nullptr;

namespace {

using x509_ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using bio_ptr = std::unique_ptr<BIO, decltype(&BIO_free)>;

struct file_closer {
    void operator()(FILE *fp) const { std::fclose(fp); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// The library's text of the earliest error, or what when it left none.
std::string lib_text(const char *what) {
    std::string text = ossl_error_text();
    return text.empty() ? std::string(what) : text;
}

// The stamp after the last '.' of a file's first line: digits only (a line
// end may follow), at most 2^32 - 1.
bool parse_stamp(const char *text, u_int32 *stamp) {
    // The bound is tested after each digit, so v stays within about ten times the limit and cannot
    // wrap: 4294967295 is accepted, 4294967296 fails at its last digit.
    u_int64 v = 0;
    const char *cp = text;
    for (; *cp >= '0' && *cp <= '9'; cp++) {
        v = v * 10 + static_cast<u_int64>(*cp - '0');
        if (v > 0xffffffffULL) return false;
    }
    if (cp == text) return false;
    for (; *cp != '\0'; cp++)
        if (*cp != '\n' && *cp != '\r') return false;
    *stamp = static_cast<u_int32>(v);
    return true;
}

// Opens a key or certificate file by the file-name rule and reads its
// first line and file stamp. None when the file cannot be opened (said
// nothing) or its first line is unusable (said why, as who).
file_ptr open_ntpkey(const char *who, const char *name, char *line, size_t linesize,
                     u_int32 *fstamp) {
    char path[MAXFILENAME + 1];
    if (!crypto_path(name, path, sizeof(path))) {
        msyslog(LOG_ERR, "%s: file name too long %s", who, name);
        return nullptr;
    }
    file_ptr fp(std::fopen(path, "r"));
    if (!fp) return nullptr;
    if (std::fgets(line, static_cast<int>(linesize), fp.get()) == nullptr) {
        msyslog(LOG_ERR, "%s: empty file %s", who, path);
        return nullptr;
    }
    // The last dot counts because names may hold dots themselves: "# ntpkey_cert_a.b.3900000000"
    // gives the stamp 3900000000.
    const char *dot = std::strrchr(line, '.');
    if (dot == nullptr) {
        msyslog(LOG_ERR, "%s: no filestamp %s", who, path);
        return nullptr;
    }
    if (!parse_stamp(dot + 1, fstamp)) {
        msyslog(LOG_ERR, "%s: invalid filestamp %s", who, path);
        return nullptr;
    }
    return fp;
}

// The first line as the statistics show it: without "# " and the line end.
std::string header_text(const char *line) {
    std::string text = std::strlen(line) >= 2 ? line + 2 : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// The text after "CN=" of a name's one-line form, or none.
char *common_name(X509_NAME *name, char *oneline, int size) {
    if (name == nullptr || X509_NAME_oneline(name, oneline, size) == nullptr) {
        oneline[0] = '\0';
        return nullptr;
    }
    const char *cn = std::strstr(oneline, "CN=");
    // Everything to the end of the line belongs to the result, so "/C=US/CN=alpha/O=x" gives
    // "alpha/O=x". The copy is the caller's to free.
    return cn != nullptr ? estrdup(cn + 3) : nullptr;
}

// Compares names, not signatures, and needs both set; cert_parse rejects a record lacking either
// before it calls this.
bool is_self_signed(const cert_info *cp) { return std::strcmp(cp->subject, cp->issuer) == 0; }

// The first line of an extension's value as the library prints it.
bool extension_text(X509_EXTENSION *ext, std::string *text) {
    bio_ptr mem(BIO_new(BIO_s_mem()), BIO_free);
    if (!mem || X509V3_EXT_print(mem.get(), ext, 0, 0) != 1) {
        ERR_clear_error();
        return false;
    }
    char *data = nullptr;
    // The buffer belongs to the BIO and has no terminating NUL, so the text is copied by length
    // before mem goes away.
    long len = BIO_get_mem_data(mem.get(), &data);
    text->assign(data, len > 0 ? static_cast<size_t>(len) : 0);
    size_t nl = text->find('\n');
    if (nl != std::string::npos) text->erase(nl);
    return true;
}

// Unix seconds of 32-bit NTP seconds, unfolded into 1968..2104.
time_t ntp_to_unix(u_int32 ntp) {
    // 2208988800 gives 0. Smaller values are taken as the era that began in 2036, so 0 gives
    // 2085978496, and results run from 0 to 4294967295.
    int64 s = static_cast<int64>(ntp) - JAN_1970;
    if (ntp < JAN_1970) s += 0x100000000LL;
    return static_cast<time_t>(s);
}

u_int32 field_word(const void *ep, size_t offset) {
    u_int32 w;
    std::memcpy(&w, static_cast<const u_char *>(ep) + offset, 4);
    return ntohl(w);
}

}  // namespace

// ---- key files

key_info *crypto_key_load(const char *cp, const char *passwd1, sockaddr_u *addr, bool *corrupt) {
    // Set before the cache search, so a cached key, a missing file and a bad first line leave it
    // false; a body that yields no key sets it. The search goes by name alone: a key already
    // loaded is returned without reading the file or trying passwd1.
    if (corrupt != nullptr) *corrupt = false;
    // 1.
    for (key_info *pk = pkinfo; pk != nullptr; pk = pk->link)
        if (std::strcmp(cp, pk->name) == 0) return pk;
    // 2. - 3.
    char line[MAXFILENAME + 1];
    u_int32 fstamp = 0;
    file_ptr fp = open_ntpkey("crypto_key", cp, line, sizeof(line), &fstamp);
    if (!fp) return nullptr;
    // 4. the password always explicit: none never prompts
    ossl_key_reader reader(fp.get(), passwd1);
    ossl_pkey key = reader.next();
    if (!key) {
        msyslog(LOG_ERR, "crypto_key: %s", reader.error().c_str());
        if (corrupt != nullptr) *corrupt = true;
        return nullptr;
    }
    // 5.
    auto *pk = static_cast<key_info *>(emalloc_zero(sizeof(key_info)));
    pk->pkey = key.release();
    pk->name = estrdup(cp);
    pk->fstamp = fstamp;
    pk->link = pkinfo;
    pkinfo = pk;
    // 6.
    std::string statstr = header_text(line) + " mod " + std::to_string(EVP_PKEY_get_bits(pk->pkey));
    record_crypto_stats(addr, statstr.c_str());
    DPRINTF(1, "crypto_key: %s\n", statstr.c_str());
    return pk;
}

key_info *crypto_key(const char *cp, const char *passwd1, sockaddr_u *addr) {
    return crypto_key_load(cp, passwd1, addr, nullptr);
}

// ---- certificates

cert_info *crypto_cert(const char *cp) {
    // 1. - 2.
    char line[MAXFILENAME + 1];
    u_int32 fstamp = 0;
    file_ptr fp = open_ntpkey("crypto_cert", cp, line, sizeof(line), &fstamp);
    if (!fp) return nullptr;
    // 3.
    std::string name, err;
    std::vector<unsigned char> der;
    if (!ossl_read_pem(fp.get(), &name, &der, &err)) {
        msyslog(LOG_ERR, "crypto_cert: %s", err.c_str());
        return nullptr;
    }
    if (name != PEM_STRING_X509) {
        msyslog(LOG_NOTICE, "crypto_cert: wrong PEM type %s", name.c_str());
        return nullptr;
    }
    // 4.
    cert_info *ret = cert_parse(der.data(), static_cast<long>(der.size()), fstamp);
    // cert_parse has logged the reason. On success the record is not yet on cinfo: linking it, or
    // freeing it with cert_free, is up to the caller.
    if (ret == nullptr) return nullptr;
    // 5.
    char statstr[MAXFILENAME + 64];
    std::snprintf(statstr, sizeof(statstr), "%s 0x%x len %lu", header_text(line).c_str(),
                  ret->flags, static_cast<u_long>(der.size()));
    record_crypto_stats(nullptr, statstr);
    DPRINTF(1, "crypto_cert: %s\n", statstr);
    return ret;
}

int asn2ntp(const ASN1_TIME *asn1time, u_int32 *ntp) {
    // UTCTime (1950-2049) and GeneralizedTime; the library checks the digits
    struct tm tm;
    std::memset(&tm, 0, sizeof(tm));
    // The null test matters: ASN1_TIME_to_tm given null fills in the current time and reports
    // success.
    if (asn1time == nullptr || ASN1_TIME_to_tm(asn1time, &tm) != 1) {
        ERR_clear_error();
        return FALSE;
    }
    static const calendar epoch = {1900, 0, 1, 1, 0, 0, 0, 0};
    const int64 days = static_cast<int64>(ntpcal_tm_to_rd(&tm)) - ntpcal_date_to_rd(&epoch);
    // Whole days since 1900-01-01 plus the time of day, in 64 bits so that both ends of the era
    // can be tested: 1970-01-01 is day 25567, or 2208988800 seconds.
    const int64 secs = days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
    // outside the first NTP era: the nearest end, never a wrapped time
    if (secs < 0) {
        *ntp = 0;
    } else if (secs > 0xffffffffLL) {
        *ntp = 0xffffffffu;
    } else {
        calendar jt;
        std::memset(&jt, 0, sizeof(jt));
        jt.year = static_cast<u_short>(tm.tm_year + 1900);
        jt.month = static_cast<u_char>(tm.tm_mon + 1);
        jt.monthday = static_cast<u_char>(tm.tm_mday);
        jt.hour = static_cast<u_char>(tm.tm_hour);
        jt.minute = static_cast<u_char>(tm.tm_min);
        jt.second = static_cast<u_char>(tm.tm_sec);
        *ntp = caltontp(&jt);
    }
    return TRUE;
}

// The caller takes the record off cinfo first, since neither that list nor cert_host is adjusted
// here. A half-filled record is accepted: cert_parse hands over such records when it fails, and
// the frees below take null pointers.
void cert_free(cert_info *cinf) {
    if (cinf == nullptr) return;
    // no association keeps a pointer to it
    for (peer *p = peer_list; p != nullptr; p = p->list_link)
        if (p->trail_cert == cinf) p->trail_cert = nullptr;
    EVP_PKEY_free(cinf->pkey);
    std::free(cinf->subject);
    std::free(cinf->issuer);
    BN_free(cinf->grpkey);
    value_free(&cinf->cert);
    std::free(cinf);
}

cert_info *cert_parse(const u_char *asn1cert, long len, u_int32 fstamp) {
    // 1.
    ERR_clear_error();
    // d2i_X509 moves the pointer it is given, so it gets a copy; asn1cert is needed again for the
    // stored value.
    const u_char *ptr = asn1cert;
    x509_ptr cert(len > 0 ? d2i_X509(nullptr, &ptr, len) : nullptr, X509_free);
    if (!cert) {
        msyslog(LOG_ERR, "cert_parse: %s", lib_text("no certificate").c_str());
        return nullptr;
    }
    if (debug > 1) X509_print_fp(stdout, cert.get());
    auto *ret = static_cast<cert_info *>(emalloc_zero(sizeof(cert_info)));
    // Holds a reference to ret, not a copy: a return on any failure below frees the record, and
    // setting ret to null at the end stops that.
    struct free_on_exit {
        cert_info *&r;
        ~free_on_exit() {
            if (r != nullptr) cert_free(r);
        }
    } guard{ret};
    // 2.
    ret->pkey = X509_get_pubkey(cert.get());
    // X509_get_pubkey hands out a reference of its own, so the key outlives cert and is released
    // by cert_free.
    if (ret->pkey == nullptr) {
        msyslog(LOG_ERR, "cert_parse: %s", lib_text("no public key").c_str());
        return nullptr;
    }
    // 3.
    ret->version = X509_get_version(cert.get());
    ret->serial = ASN1_INTEGER_get(X509_get0_serialNumber(cert.get()));
    ret->nid = X509_get_signature_nid(cert.get());
    ret->digest = ossl_digest_by_nid(ret->nid);
    ERR_clear_error();
    // 4.
    char oneline[MAXFILENAME + 1];
    ret->subject = common_name(X509_get_subject_name(cert.get()), oneline, sizeof(oneline));
    if (ret->subject == nullptr) {
        msyslog(LOG_NOTICE, "cert_parse: invalid subject %s", oneline);
        return nullptr;
    }
    ret->issuer = common_name(X509_get_issuer_name(cert.get()), oneline, sizeof(oneline));
    if (ret->issuer == nullptr) {
        msyslog(LOG_NOTICE, "cert_parse: invalid issuer %s", oneline);
        return nullptr;
    }
    // 5.
    const bool times_ok = asn2ntp(X509_get0_notBefore(cert.get()), &ret->first) &&
                          asn2ntp(X509_get0_notAfter(cert.get()), &ret->last);
    // 6.
    const int count = X509_get_ext_count(cert.get());
    for (int i = 0; i < count; i++) {
        X509_EXTENSION *ext = X509_get_ext(cert.get(), i);
        const int nid = OBJ_obj2nid(X509_EXTENSION_get_object(ext));
        std::string text;
        const bool printed = extension_text(ext, &text);
        if (nid == NID_subject_key_identifier) {
            // the group key: the identifier's content, any length
            const ASN1_OCTET_STRING *id = X509_get0_subject_key_id(cert.get());
            if (id != nullptr && ASN1_STRING_length(id) > 0) {
                // Drops an earlier group key, should the extension occur twice. The identifier is
                // read as a big-endian number: octets 01 00 give 256.
                BN_free(ret->grpkey);
                ret->grpkey = BN_bin2bn(ASN1_STRING_get0_data(id), ASN1_STRING_length(id), nullptr);
            }
            DPRINTF(1, "cert_parse: %s\n", OBJ_nid2ln(nid));
        } else if (nid == NID_ext_key_usage && printed) {
            // The whole printed line has to match, so a usage listing several purposes, which the
            // library joins with commas, sets neither flag.
            if (text == "Trust Root")
                ret->flags |= CERT_TRUST;
            else if (text == "Private")
                ret->flags |= CERT_PRIV;
            DPRINTF(1, "cert_parse: %s: %s\n", OBJ_nid2ln(nid), text.c_str());
        } else if (printed) {
            DPRINTF(1, "cert_parse: %s: %s\n", nid != NID_undef ? OBJ_nid2ln(nid) : "unknown",
                    text.c_str());
        } else {
            DPRINTF(1, "cert_parse: %s\n", nid != NID_undef ? OBJ_nid2ln(nid) : "unknown");
        }
    }
    ERR_clear_error();
    // 7.
    if (!is_self_signed(ret)) {
        // The host name is compared by its counted length, without relying on a NUL in hostval. A
        // certificate this host issued to another is refused as a loop, while the host's own
        // self-signed one goes to the branch below. For other issuers the signature is not checked
        // yet; cert_hike does that once the issuer's certificate is known.
        const size_t hlen = hostval.ptr != nullptr ? ntohl(hostval.vallen) : 0;
        if (hostval.ptr != nullptr && std::strlen(ret->issuer) == hlen &&
            std::memcmp(ret->issuer, hostval.ptr, hlen) == 0) {
            msyslog(LOG_NOTICE, "cert_parse: certificate trail loop %s", ret->subject);
            return nullptr;
        }
    } else if (X509_verify(cert.get(), ret->pkey) != 1) {
        ERR_clear_error();
        msyslog(LOG_NOTICE, "cert_parse: signature not verified %s", ret->subject);
        return nullptr;
    }
    // 8.
    if (!times_ok || ret->last < ret->first || ret->first < fstamp) {
        // A start equal to the file stamp passes, one second earlier does not: stamp 3900000000
        // with first 3899999999 is refused. An unreadable time also ends here and prints as 0.
        msyslog(LOG_NOTICE, "cert_parse: invalid times %s first %u last %u fstamp %u",
                ret->subject, ret->first, ret->last, fstamp);
        return nullptr;
    }
    // 9.
    ret->cert.fstamp = htonl(fstamp);
    ret->cert.vallen = htonl(static_cast<u_int32>(len));
    ret->cert.ptr = static_cast<u_char *>(emalloc(static_cast<size_t>(len)));
    std::memcpy(ret->cert.ptr, asn1cert, static_cast<size_t>(len));
    cert_info *done = ret;
    ret = nullptr;  // kept
    return done;
}

cert_info *cert_install(const void *ep, struct peer *) {
    // 1.
    const u_int32 fstamp = field_word(ep, 12);
    const u_int32 vallen = field_word(ep, 16);
    cert_info *cp = cert_parse(static_cast<const u_char *>(ep) + 20, static_cast<long>(vallen),
                               fstamp);
    if (cp == nullptr) return nullptr;
    // 2. one record per subject and issuer: the newer file stamp stays,
    // except that nothing replaces this host's own certificate
    cert_info **zp = &cinfo;
    // zp trails xp and holds the address of the link that leads to it, so the first record is
    // unlinked like the others.
    cert_info *xp = cinfo;
    for (; xp != nullptr; zp = &xp->link, xp = xp->link)
        if (std::strcmp(cp->subject, xp->subject) == 0 && std::strcmp(cp->issuer, xp->issuer) == 0)
            break;
    if (xp != nullptr && xp != cert_host && ntohl(xp->cert.fstamp) < fstamp) {
        *zp = xp->link;
        // Associations whose trail stood on the old record lose it here, and their next cert_hike
        // starts without a previous certificate.
        cert_free(xp);
        xp = nullptr;
    }
    if (xp != nullptr) {
        // The held record wins and the received one is dropped: a held stamp of 200 stays against
        // 200 or 100, while 300 replaces it unless it is cert_host. Either way the caller gets a
        // record owned by cinfo.
        cert_free(cp);
        cp = xp;
    } else {
        // 3.
        cp->link = cinfo;
        cinfo = cp;
    }
    // 4.
    cp->flags |= CERT_VALID;
    // A new record has no signature yet and must be linked by now, because crypto_update signs
    // what it finds on the list. With the clock unsynchronised it stays unsigned.
    crypto_update();
    return cp;
}

int cert_hike(struct peer *p, cert_info *yp) {
    // 1.
    std::free(p->issuer_name);
    p->issuer_name = estrdup(yp->issuer);
    // xp is the certificate that preceded yp on the trail. The trail moves to yp before xp is
    // checked, so a failing return leaves the association standing on yp.
    cert_info *xp = p->trail_cert;
    p->trail_cert = yp;
    // 2.
    if (is_self_signed(yp)) {
        // Self-signed but without the trust mark: the trail has reached no trusted end, so no
        // status bit is set, and xp is not checked on this call.
        if (!(yp->flags & CERT_TRUST)) return XEVNT_OK;
        p->crypto_status |= CRYPTO_FLAG_CERT;
        // The association keeps its own copy, since yp can be replaced and freed by a later
        // cert_install.
        BN_free(p->ident_group);
        p->ident_group = yp->grpkey != nullptr ? BN_dup(yp->grpkey) : nullptr;
        // When no identity is configured for the association, or the partner's status shows no
        // scheme, the trusted certificate alone counts as verification.
        if (p->ident == nullptr || !(p->crypto_status & CRYPTO_FLAG_MASK))
            p->crypto_status |= CRYPTO_FLAG_VRFY;
    }
    // 3.
    if (xp == nullptr) return XEVNT_OK;
    // 4. x is signed by y, and begins within y's validity
    const u_char *ptr = xp->cert.ptr;
    x509_ptr cert(ptr != nullptr ? d2i_X509(nullptr, &ptr, ntohl(xp->cert.vallen)) : nullptr,
                  X509_free);
    // For the time test, with yp valid from 100 to 200, an xp starting at 100 or 200 passes, and
    // 99 or 201 gives XEVNT_EXP; xp may end later than yp.
    int rval = XEVNT_OK;
    if (!cert)
        rval = XEVNT_CRT;
    else if (X509_verify(cert.get(), yp->pkey) != 1)
        rval = XEVNT_VFY;
    else if (xp->first < yp->first || xp->first > yp->last)
        rval = XEVNT_EXP;
    ERR_clear_error();
    if (rval != XEVNT_OK) {
        xp->flags |= CERT_ERROR;
        return rval;
    }
    xp->flags |= CERT_SIGN;
    return XEVNT_OK;
}

int cert_sign(const void *ep, autokey_value *vp) {
    // 1.
    const u_int32 tstamp = crypto_time();
    // The serial number, validity and stamps below come from this time, so nothing can be issued
    // without it.
    if (tstamp == 0) return XEVNT_TSP;
    // 2.
    ERR_clear_error();
    const u_int32 vallen = field_word(ep, 16);
    const u_char *ptr = static_cast<const u_char *>(ep) + 20;
    x509_ptr req(vallen > 0 ? d2i_X509(nullptr, &ptr, static_cast<long>(vallen))
                                                 : nullptr,
                 X509_free);
    if (!req) {
        msyslog(LOG_ERR, "cert_sign: %s", lib_text("no certificate").c_str());
        return XEVNT_CRT;
    }
    EVP_PKEY *pkey = X509_get0_pubkey(req.get());
    if (pkey == nullptr) {
        msyslog(LOG_ERR, "cert_sign: %s", lib_text("no public key").c_str());
        return XEVNT_PUB;
    }
    // the sender holds the key it asks to have certified
    if (X509_verify(req.get(), pkey) != 1) {
        msyslog(LOG_ERR, "cert_sign: %s", lib_text("request signature not verified").c_str());
        return XEVNT_VFY;
    }
    // 3.
    x509_ptr cert(X509_new(), X509_free);
    time_t now = ntp_to_unix(tstamp);
    X509_NAME *issuer = X509_NAME_new();
    // The chain stops at the first call that fails. Validity runs from now for 31536000 seconds,
    // which is 365 days; the serial number is the time of issue; version, subject and key come
    // from the request, the issuer from hostval.
    bool built = cert && issuer != nullptr && X509_set_version(cert.get(), X509_get_version(req.get())) &&
                 ASN1_INTEGER_set_int64(X509_get_serialNumber(cert.get()), tstamp) &&
                 X509_time_adj(X509_getm_notBefore(cert.get()), 0, &now) &&
                 X509_time_adj(X509_getm_notAfter(cert.get()), 31536000L,
                               &now) &&
                 X509_NAME_add_entry_by_txt(issuer, "commonName", MBSTRING_ASC, hostval.ptr,
                                            hostval.ptr != nullptr ? static_cast<int>(ntohl(hostval.vallen)) : 0,
                                            -1, 0) &&
                 X509_set_issuer_name(cert.get(), issuer) &&
                 X509_set_subject_name(cert.get(), X509_get_subject_name(req.get())) &&
                 X509_set_pubkey(cert.get(), pkey);
    // X509_set_issuer_name stores a copy, so this one is freed whether or not the build succeeded.
    X509_NAME_free(issuer);
    for (int i = 0; built && i < X509_get_ext_count(req.get()); i++)
        built = X509_add_ext(cert.get(), X509_get_ext(req.get(), i), -1) == 1;
    if (!built) {
        msyslog(LOG_ERR, "cert_sign: %s", lib_text("cannot build the certificate").c_str());
        return XEVNT_CRT;
    }
    // 4.
    if (cert_host == nullptr || tstamp < cert_host->first || tstamp > cert_host->last)
        return XEVNT_EXP;
    // 5.
    if (X509_sign(cert.get(), sign_pkey, sign_digest) <= 0 ||
        X509_verify(cert.get(), sign_pkey) != 1) {
        msyslog(LOG_ERR, "cert_sign: %s", lib_text("signature not verified").c_str());
        return XEVNT_VFY;
    }
    // 6.
    u_char *der = nullptr;
    // With der null the library allocates the buffer itself. The octets are then copied into
    // emalloc memory, because value_free releases ptr with std::free while der needs OPENSSL_free.
    const int len = i2d_X509(cert.get(), &der);
    if (len <= 0) {
        msyslog(LOG_ERR, "cert_sign: %s", lib_text("cannot encode the certificate").c_str());
        return XEVNT_CRT;
    }
    // Overwrites vp without freeing, so it must not own a value or signature on entry.
    std::memset(vp, 0, sizeof(*vp));
    vp->tstamp = htonl(tstamp);
    // Copied as it stands, already in network order: the new certificate keeps the request's file
    // stamp.
    std::memcpy(&vp->fstamp, static_cast<const u_char *>(ep) + 12, 4);
    vp->vallen = htonl(static_cast<u_int32>(len));
    vp->ptr = static_cast<u_char *>(emalloc(static_cast<size_t>(len)));
    std::memcpy(vp->ptr, der, static_cast<size_t>(len));
    OPENSSL_free(der);
    crypto_sign_value(vp);
    if (debug > 1) X509_print_fp(stdout, cert.get());
    return XEVNT_OK;
}

void crypto_reset_certs(void) {
    while (cinfo != nullptr) {
        cert_info *next = cinfo->link;
        cert_free(cinfo);
        cinfo = next;
    }
    cert_host = nullptr;
    while (pkinfo != nullptr) {
        key_info *next = pkinfo->link;
        EVP_PKEY_free(pkinfo->pkey);
        std::free(pkinfo->name);
        std::free(pkinfo);
        pkinfo = next;
    }
    // These pointed at keys the loop has just freed through pkinfo, so they are cleared without a
    // free of their own.
    host_pkey = sign_pkey = nullptr;
    sign_digest = nullptr;
    iffkey_info = gqkey_info = mvkey_info = nullptr;
}
