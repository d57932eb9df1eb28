// MACs of NTP, mode 6 and mode 7 messages, and the IPv6 reference id.
#include <arpa/inet.h>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "exit_hook.h"
#include "keys.h"
#include "keys_digest.h"
#include "logging.h"

namespace {

struct ctx_free {
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};

// One context serves every MAC; each digest starts it afresh.
EVP_MD_CTX *mac_ctx()
{
    // Created on first use and released by the static destructor. A failed allocation is tried
    // again on the next call.
    static std::unique_ptr<EVP_MD_CTX, ctx_free> ctx;
    if (!ctx) {
        ctx.reset(EVP_MD_CTX_new());
        // Asks the library to permit digests such as MD5 that FIPS rules exclude.
        if (ctx)
            EVP_MD_CTX_set_flags(ctx.get(), EVP_MD_CTX_FLAG_NON_FIPS_ALLOW);
    }
    return ctx.get();
}

// digest(key || first length octets of pkt) into out; false when the
// digest cannot be started.
bool mac_digest(int type, const u_char *key, size_t keylen, const void *pkt, size_t length,
                unsigned char *out, unsigned *outlen, unsigned *size)
{
    const EVP_MD *md = keys_digest(type, size);
    EVP_MD_CTX *ctx = mac_ctx();
    if (md == nullptr || ctx == nullptr || !EVP_DigestInit_ex(ctx, md, nullptr))
        return false;
    // Nothing has been written to out or outlen here, so the caller must test size before it uses
    // them.
    if (*size > KEYS_MAX_DIGEST)
        return true;  // the caller refuses it
    EVP_DigestUpdate(ctx, key, keylen);
    EVP_DigestUpdate(ctx, pkt, length);
    EVP_DigestFinal_ex(ctx, out, outlen);
    return true;
}

} // namespace

// Writes only the digest, 4 octets past length; authencrypt fills that gap with the key id. For
// length 48 and MD5 the digest takes octets 52 to 67 and the result is 20. The buffer needs room
// for up to 24 octets after length.
size_t MD5authencrypt(int type, const u_char *key, void *pkt, size_t length)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0, size = 0;
    if (!mac_digest(type, key, cache_secretsize, pkt, length, digest, &len, &size)) {
        msyslog(LOG_ERR, "MAC encrypt: digest init failed");
        return 0;
    }
    if (size > KEYS_MAX_DIGEST) {
        msyslog(LOG_ERR, "MAC encrypt: %s digest too long", keytype_name(type));
        return 0;
    }
    std::memcpy(static_cast<u_char *>(pkt) + length + sizeof(u_int32), digest, len);
    return len + sizeof(u_int32);
}

bool MD5authdecrypt(int type, const u_char *key, const void *pkt, size_t length, size_t size)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0, mdsize = 0;
    if (!mac_digest(type, key, cache_secretsize, pkt, length, digest, &len, &mdsize)) {
        msyslog(LOG_ERR, "MAC decrypt: digest init failed");
        return false;
    }
    // The exact length is settled before the comparison, so no octet beyond the received MAC is
    // read: 20 for MD5, 24 for SHA1.
    if (mdsize > KEYS_MAX_DIGEST || size != mdsize + sizeof(u_int32)) {
        msyslog(LOG_ERR, "MAC decrypt: MAC length error");
        return false;
    }
    // The key id field is skipped here and not compared.
    const u_char *mac = static_cast<const u_char *>(pkt) + length + sizeof(u_int32);
    // Takes the same time wherever the octets differ, so timing does not show how much of a forged
    // MAC matched.
    return CRYPTO_memcmp(digest, mac, len) == 0;
}

size_t authencrypt(keyid_t keyno, void *pkt, size_t length)
{
    authencryptions++;
    u_int32 netid = htonl(keyno);
    // The key id is written before the key is looked up, so it is in the packet even when 0 is
    // returned.
    std::memcpy(static_cast<u_char *>(pkt) + length, &netid, sizeof(netid));
    if (keyno == 0)
        return sizeof(u_int32);  // crypto-NAK
    if (!authhavekey(keyno))
        return 0;
    // The authhavekey call above loaded these cache values; another lookup in between could
    // replace them.
    return MD5authencrypt(cache_type, cache_secret, pkt, length);
}

bool authdecrypt(keyid_t keyno, const void *pkt, size_t length, size_t size)
{
    authdecryptions++;
    // Id 0 is refused first because authhavekey would accept it without loading a secret.
    if (keyno == 0 || !authhavekey(keyno) || size < sizeof(u_int32))
        return false;
    return MD5authdecrypt(cache_type, cache_secret, pkt, length, size);
}

u_int32 addr2refid(const sockaddr_u *addr)
{
    if (IS_IPV4(addr))
        return NSRCADR(addr);

    INIT_SSL();
    std::unique_ptr<EVP_MD_CTX, ctx_free> ctx(EVP_MD_CTX_new());
    if (ctx)
        EVP_MD_CTX_set_flags(ctx.get(), EVP_MD_CTX_FLAG_NON_FIPS_ALLOW);
    if (!ctx || !EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr)) {
        msyslog(LOG_ERR, "MD5 init failed");
        // Without MD5 no reference id can be formed, so the program ends.
        lib_exit(1);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestUpdate(ctx.get(), &SOCK_ADDR6(addr), sizeof(struct in6_addr));
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    u_int32 refid;
    // The first four octets are copied as they stand, without a byte swap.
    std::memcpy(&refid, digest, sizeof(refid));
    return refid;
}
