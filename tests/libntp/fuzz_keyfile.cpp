// Fuzz target: the input as a key file, read by authreadkeys; then a MAC
// made and checked with every key it left in the table (a secret of any
// length and digest the reader accepts).
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static fuzztest::InputFile file("keys");
    fuzztest::quiet();
    INIT_SSL();
    keys_reset();
    authreadkeys(file.hold(data, size));
    for (symkey *k = key_listhead.list_next; k != &key_listhead && k != nullptr;
         k = k->list_next) {
        keyid_t id = k->keyid;
        authtrust(id, 1);
        u_char pkt[48 + 4 + 64] = {0xe3};
        size_t mac = authencrypt(id, pkt, 48);
        if (mac > 4 && !authdecrypt(id, pkt, 48, mac)) fuzztest::broken("a MAC fails its own check");
    }
    keys_reset();
    return 0;
}
