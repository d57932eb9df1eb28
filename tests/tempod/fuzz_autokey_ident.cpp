// Fuzz target: arbitrary octets as an identity request to the three
// servers (crypto_bob, crypto_bob2, crypto_bob3) or as the response to a
// pending challenge of the three checks (crypto_iff, crypto_gq,
// crypto_mv), on keymint's keys and parameters (tests/tempod/data/
// autokey/ident); nothing may trip an assertion, leak or read past the
// value. The first octet picks the function, the rest is the value.
//
// Built by clang with -fsanitize=fuzzer this is a libFuzzer target; built
// otherwise it replays the files named on its command line
// (tests/tools/fuzz_replay_main.cpp).
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>

#include "alloc.h"
#include "config_apply.h"
#include "crypto.h"
#include "logging.h"
#include "ntp_packet.h"
#include "ossl_keys.h"
#include "peer.h"
#include "proto.h"
#include "systime.h"

namespace {

struct keys {
    key_info *par[3] = {};  // IFF, GQ, MV client parameters
    BIGNUM *group = nullptr;
};

keys load(void) {
    syslogit = 0;
    change_logfile("/dev/null", 0);
    init_systime();  // the statistics lines of crypto_key read the time
    sys_leap = LEAP_NOTINSYNC;  // unsynchronised: the values go unsigned
    config_apply_access_reset();
    keysdir = estrdup(TEMPOD_SOURCE_DIR "/tests/tempod/data/autokey/ident");
    keys k;
    iffkey_info = crypto_key("ntpkey_iffkey_alpha", "pw", nullptr);
    gqkey_info = crypto_key("ntpkey_gqkey_alpha", "pw", nullptr);
    mvkey_info = crypto_key("ntpkey_mvkey_alpha", "pw", nullptr);
    k.par[0] = crypto_key("ntpkey_iffpar_alpha", nullptr, nullptr);
    k.par[1] = crypto_key("ntpkey_gqpar_alpha", nullptr, nullptr);
    k.par[2] = crypto_key("ntpkey_mvpar_alpha", nullptr, nullptr);
    if (gqkey_info != nullptr)
        k.group = ossl_get_bn(gqkey_info->pkey, OSSL_PKEY_PARAM_RSA_FACTOR2).release();
    if (!iffkey_info || !gqkey_info || !mvkey_info || !k.par[0] || !k.par[1] || !k.par[2] ||
        !k.group)
        std::abort();
    return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static keys k = load();
    if (size == 0) return 0;
    const int which = data[0] % 6;
    const size_t len = size - 1;
    static int (*const bobs[3])(const void *, autokey_value *) = {crypto_bob, crypto_bob2,
                                                                   crypto_bob3};
    static int (*const alices[3])(peer *, autokey_value *) = {crypto_alice, crypto_alice2,
                                                              crypto_alice3};
    static int (*const checks[3])(const void *, peer *) = {crypto_iff, crypto_gq, crypto_mv};
    const int scheme = which % 3;
    // the field: header words, then exactly the value's octets
    std::vector<u_char> field(20 + len);
    const u_int32 words[] = {htonl(0x02070000u + (static_cast<u_int32>(scheme) << 16)), htonl(1),
                             0, htonl(k.par[scheme]->fstamp), htonl(static_cast<u_int32>(len))};
    std::memcpy(field.data(), words, sizeof(words));
    if (len > 0) std::memcpy(field.data() + 20, data + 1, len);
    autokey_value v{};
    if (which < 3) {
        if (bobs[scheme](field.data(), &v) == XEVNT_OK) value_free(&v);
        return 0;
    }
    peer p{};
    p.ident_params = k.par[scheme];
    p.ident_group = BN_dup(k.group);
    if (alices[scheme](&p, &v) == XEVNT_OK) value_free(&v);
    checks[scheme](field.data(), &p);
    checks[scheme](field.data(), &p);  // a second response finds no challenge
    crypto_peer_release(&p);
    return 0;
}
