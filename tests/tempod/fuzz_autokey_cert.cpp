// Fuzz target: arbitrary octets as the certificate of a received CERT or
// SIGN response, through cert_install (cert_parse, asn2ntp) and, when it
// is kept, one step of an association's trail (cert_hike); nothing may trip
// an assertion, leak or read past the value.
//
// Built by clang with -fsanitize=fuzzer this is a libFuzzer target; built
// otherwise it replays the files named on its command line
// (tests/tools/fuzz_replay_main.cpp).
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/bn.h>

#include "crypto.h"
#include "logging.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = [] {
        syslogit = 0;
        return change_logfile("/dev/null", 0) == 0;
    }();
    (void)quiet;
    // this host is "alpha" (a certificate it issued is a trail loop)
    hostval.ptr = static_cast<u_char *>(std::malloc(5));
    std::memcpy(hostval.ptr, "alpha", 5);
    hostval.vallen = htonl(5);
    // the field: header words, then exactly the value's octets
    std::vector<u_char> field(20 + size);
    const u_int32 words[] = {htonl(0x82020000u), htonl(1), 0, 0, htonl(static_cast<u_int32>(size))};
    std::memcpy(field.data(), words, sizeof(words));
    if (size > 0) std::memcpy(field.data() + 20, data, size);
    peer p{};
    for (int i = 0; i < 2; i++) {  // twice: the second finds the first on the list
        cert_info *c = cert_install(field.data(), &p);
        if (c != nullptr) cert_hike(&p, c);
    }
    std::free(p.issuer_name);
    BN_free(p.ident_group);
    crypto_reset();
    return 0;
}
