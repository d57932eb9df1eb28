// mac [N]: MACs per second over a 48-octet packet for MD5 and SHA1, in one
// run: authencrypt with one cached key, authencrypt alternating among 65535
// keys (a cache miss every time), and a raw EVP digest of secret || packet
// as the baseline; then each authencrypt figure's time as a ratio to it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/evp.h>

#include "keys.h"

namespace {

double seconds_now()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

const u_char secret[] = "0123456789abcdef";  // 16 octets
constexpr int secret_len = 16;

template <typename F> double rate(long n, F body)
{
    for (long i = 0; i < n / 10; i++)
        body(i);  // warm up
    double t0 = seconds_now();
    for (long i = 0; i < n; i++)
        body(i);
    return n / (seconds_now() - t0);
}

} // namespace

int main(int argc, char **argv)
{
    long n = argc > 1 ? std::atol(argv[1]) : 1000000;
    if (n <= 0)
        n = 1000000;
    init_auth();
    auth_prealloc_symkeys(65535);
    static u_char pkt[48 + 64];
    pkt[0] = 0xE3;
    volatile size_t sink = 0;

    std::printf("%-6s %14s %14s %14s %8s %8s\n", "digest", "cached/s", "alternating/s", "raw/s",
                "cached", "altern.");
    for (const char *name : {"MD5", "SHA1"}) {
        int type = keytype_from_text(name, nullptr);
        for (keyid_t id = 1; id <= NTP_MAXKEY; id++) {
            MD5auth_setkey(id, type, secret, secret_len);
            authtrust(id, 1);
        }
        double cached = rate(n, [&](long) { sink = sink + authencrypt(1, pkt, 48); });
        double alternating = rate(n, [&](long i) {
            sink = sink + authencrypt(static_cast<keyid_t>(i % NTP_MAXKEY + 1), pkt, 48);
        });
        EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        double raw = rate(n, [&](long) {
            unsigned char out[EVP_MAX_MD_SIZE];
            unsigned len = 0;
            EVP_DigestInit_ex(ctx, md, nullptr);
            EVP_DigestUpdate(ctx, secret, secret_len);
            EVP_DigestUpdate(ctx, pkt, 48);
            EVP_DigestFinal_ex(ctx, out, &len);
            sink = sink + len;
        });
        EVP_MD_CTX_free(ctx);
        EVP_MD_free(md);
        std::printf("%-6s %14.0f %14.0f %14.0f %7.2fx %7.2fx\n", name, cached, alternating, raw,
                    raw / cached, raw / alternating);
    }
    std::printf("(ratios: time per MAC relative to the raw digest; targets 1.25x cached, 2x alternating)\n");
    free_auth_mem();
    return 0;
}
