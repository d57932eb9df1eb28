// Lengths from the wire on the server's path without association: every
// request whose answer reads its value, in a 24-octet field that claims a
// value of 0xfffffff0 octets (and other lengths past the field), gets the
// 8-octet error response, and its cryptostats line, before anything reads
// or allocates by that length. This program's allocator refuses any
// allocation above 16 MiB in the sanitizer build (a failed check would
// end it there), and the octets after the datagram are poisoned.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "autokey_exchange.h"

extern "C" const char *__asan_default_options() { return "max_allocation_size_mb=16"; }

namespace {

using namespace exchangetest;

// alpha with its IFF, GQ and MV server keys loaded (fixture set ident).
class AutokeyExchangeLengths : public Exchange {
protected:
    const char *set() const override { return "ident"; }
};

TEST_F(AutokeyExchangeLengths, ValuesPastTheFieldGetErrorResponses) {
    ASSERT_EQ(crypto_flags & CRYPTO_FLAG_MASK, static_cast<u_int32>(CRYPTO_FLAG_IFF | CRYPTO_FLAG_GQ |
                                                                    CRYPTO_FLAG_MV));
    for (const u_int32 op : {CRYPTO_COOK, CRYPTO_SIGN, CRYPTO_IFF, CRYPTO_GQ, CRYPTO_MV, CRYPTO_CERT}) {
        for (const u_int32 vallen : {0xfffffff0u, 0x7ffffffcu, 0xfffffffdu, 25u, 5u}) {
            std::vector<u_char> req = bare(op, 9, 24);
            put_be32(req.data() + 16, vallen);
            const std::vector<u_char> reply = ask(req);
            ASSERT_EQ(reply.size(), static_cast<size_t>(LEN_PKT_NOMAC + 8 + 20))
                << std::hex << op << " " << vallen;
            EXPECT_EQ(get_be32(reply.data() + LEN_PKT_NOMAC), op | CRYPTO_RESP | CRYPTO_ERROR | 8)
                << std::hex << op << " " << vallen;
            char line[64];
            std::snprintf(line, sizeof(line), "192.0.2.77 %x 9 101 bad_field_format_or_length",
                          op | CRYPTO_RESP | CRYPTO_ERROR | 8);
            EXPECT_TRUE(stats_has(line)) << line;
        }
    }
}

// A field inside the datagram whose value fits is read, and only that:
// the last octet of the field is the last octet before the MAC.
TEST_F(AutokeyExchangeLengths, ValueToTheLastOctetIsRead) {
    for (const u_int32 op : {CRYPTO_COOK, CRYPTO_SIGN, CRYPTO_IFF, CRYPTO_GQ, CRYPTO_MV, CRYPTO_CERT}) {
        std::vector<u_char> req = field(op, 9, 0, 0, std::vector<u_char>(64, 0x5c));
        const std::vector<u_char> reply = ask(req);
        ASSERT_GE(reply.size(), static_cast<size_t>(LEN_PKT_NOMAC + 8 + 20)) << std::hex << op;
        const u_int32 w = get_be32(reply.data() + LEN_PKT_NOMAC);
        EXPECT_EQ(w & 0xbfff0000u, op | CRYPTO_RESP) << std::hex << op;
        if (op == CRYPTO_IFF || op == CRYPTO_GQ || op == CRYPTO_MV) {
            EXPECT_FALSE(w & CRYPTO_ERROR) << std::hex << op;  // answered
        }
    }
}

}  // namespace
