// Identity schemes: bighash, the IFF, GQ and MV round trips on keymint's
// files (tests/tempod/data/autokey/ident) and on parameters computed in
// Python alone (data/autokey/python), the cases of one exchange, keys and
// responses that are not usable, the challenge's release, the files as
// crypto_key reads them, and the group key of GQ certificates.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dsa.h>

#include "autokey_harness.h"
#include "log_capture.h"

namespace {

using namespace assoctest;
using namespace autokeytest;

// --- the random seam: a fixed sequence

// Each queued octet string serves one draw: cut or padded with zeros at
// the end to the draw's octets, the bits above the draw's size cleared and
// BN_rand's top and bottom flags applied. An empty queue draws from the
// library.
std::deque<std::vector<u_char>> &fixed_draws() {
    // Lives for the whole run, so a draw one test leaves behind would serve the next test that
    // installs fixed_rand. The tear-down of Identity empties the queue for that reason.
    static std::deque<std::vector<u_char>> q;
    return q;
}

// Takes the arguments of BN_priv_rand and returns 1 or 0 as it does, so set_ident_random can put
// it in the library's place. With nothing queued the call goes through unchanged, so a test queues
// just the draws it wants to fix.
int fixed_rand(BIGNUM *rnd, int bits, int top, int bottom) {
    if (fixed_draws().empty()) return BN_priv_rand(rnd, bits, top, bottom);
    std::vector<u_char> d = fixed_draws().front();
    fixed_draws().pop_front();
    // Rounds up to whole octets: 160 bits give 20, 513 bits give 65.
    const size_t n = static_cast<size_t>(bits + 7) / 8;
    // Padding goes behind the queued octets, which therefore stay the most significant ones. Ten
    // octets 00 00 3a ... queued for a 20 octet draw still begin 00 00 3a, with ten zeros after
    // them.
    d.resize(n, 0);
    if (BN_bin2bn(d.data(), static_cast<int>(n), rnd) == nullptr) return 0;
    // BN_mask_bits reports failure when the number is already shorter than bits. That is the usual
    // case for a draw with leading zeros and leaves the number as it was, so the result is not
    // looked at.
    BN_mask_bits(rnd, bits);
    // BN_RAND_TOP_ANY is -1, BN_RAND_TOP_ONE 0 and BN_RAND_TOP_TWO 1, so this covers the last two,
    // and the next line adds the second bit for TOP_TWO. Queued leading zeros survive only a draw
    // made with TOP_ANY.
    if (top >= BN_RAND_TOP_ONE) BN_set_bit(rnd, bits - 1);
    if (top == BN_RAND_TOP_TWO) BN_set_bit(rnd, bits - 2);
    if (bottom == BN_RAND_BOTTOM_ODD) BN_set_bit(rnd, 0);
    return 1;
}

// --- values and fields

std::vector<u_char> value_of(const autokey_value &v) {
    // The length is in network order. The octets are copied, so the caller may free the value
    // afterwards.
    const size_t n = ntohl(v.vallen);
    return std::vector<u_char>(v.ptr, v.ptr + n);
}

// BN_hex2bn allocates the number because b starts as null, and the handle returned owns it. It
// returns the count of digits read, 0 on failure. The expectation does not stop the test, so bad
// input gives an empty handle.
ossl_bn bn_hex(const std::string &hex) {
    BIGNUM *b = nullptr;
    EXPECT_GT(BN_hex2bn(&b, hex.c_str()), 0) << hex;
    return ossl_bn(b);
}

// BN_bn2hex writes upper case digits, so expected strings must be upper case too.
std::string hex_of(const BIGNUM *b) {
    char *h = BN_bn2hex(b);
    std::string s = h != nullptr ? h : "(null)";
    OPENSSL_free(h);
    return s;
}

// {y, h} and {P, Q, G} encodings for hand-made responses.
std::vector<u_char> der_pair(const BIGNUM *y, const BIGNUM *h) {
    // A DSA signature is encoded as a SEQUENCE of two INTEGERs, the form of an IFF or GQ response,
    // so the library's encoder can build one.
    DSA_SIG *sig = DSA_SIG_new();
    // DSA_SIG_set0 takes ownership of both numbers, and DSA_SIG_free releases them. Copies are
    // passed so that the caller's y and h stay valid and the same number may be given twice.
    DSA_SIG_set0(sig, BN_dup(y), BN_dup(h));
    u_char *der = nullptr;
    int len = i2d_DSA_SIG(sig, &der);
    // A failed encoding returns a length of zero or less and gives an empty vector.
    std::vector<u_char> v(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    DSA_SIG_free(sig);
    return v;
}

// Encodes each number on its own, joins the results and then puts the SEQUENCE header in front,
// since the length is known only at the end. The sign of a number is kept, and the count is free,
// which lets tests build responses with too few or too many numbers.
std::vector<u_char> der_integers(const std::vector<const BIGNUM *> &nums) {
    std::vector<u_char> body;
    for (const BIGNUM *b : nums) {
        ASN1_INTEGER *ai = BN_to_ASN1_INTEGER(b, nullptr);
        u_char *der = nullptr;
        int len = i2d_ASN1_INTEGER(ai, &der);
        body.insert(body.end(), der, der + len);
        OPENSSL_free(der);
        ASN1_INTEGER_free(ai);
    }
    const size_t n = body.size();
    // The header is tag and length in two octets for a body below 128 octets, else tag, 0x82 and a
    // length of two octets. Three numbers of 2001 bits take 254 octets each, 762 in all, and the
    // header is 30 82 02 fa. The body must stay below 65536 octets.
    std::vector<u_char> out(n < 128 ? 2 : 4);
    out[0] = 0x30;
    if (n < 128) {
        out[1] = static_cast<u_char>(n);
    } else {
        out[1] = 0x82;
        out[2] = static_cast<u_char>(n >> 8);
        out[3] = static_cast<u_char>(n);
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The numbers of a DER SEQUENCE of INTEGERs (a response).
std::vector<ossl_bn> integers_of(const std::vector<u_char> &der) {
    std::vector<ossl_bn> out;
    // d2i moves this pointer past what it reads, so it is a copy and not der.data() itself. Octets
    // after the SEQUENCE are not noticed here.
    const u_char *ptr = der.data();
    ASN1_SEQUENCE_ANY *seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &ptr, static_cast<long>(der.size()));
    EXPECT_NE(seq, nullptr);
    if (seq == nullptr) return out;
    for (int i = 0; i < sk_ASN1_TYPE_num(seq); i++) {
        const ASN1_TYPE *t = sk_ASN1_TYPE_value(seq, i);
        // Reads the element as an INTEGER without looking at its type, so the function is meant
        // for responses that bob or der_integers built. The new handle owns the converted number,
        // which outlives the freed sequence.
        out.emplace_back(ASN1_INTEGER_to_BN(t->value.integer, nullptr));
    }
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    return out;
}

// The response field of a built value, with the value replaced when given.
std::vector<u_char> response_field(u_int32 opcode, const autokey_value &v) {
    // The opcode is passed in, so requests are built here as well. Stamps are handed to field_of
    // in host order, as exact_field does. The value's octets are copied, and the caller frees the
    // value right after.
    return field_of(opcode, ntohl(v.tstamp), ntohl(v.fstamp), value_of(v));
}

// The layout the tests rely on: opcode word at octet 0, timestamp at 8, filestamp at 12, value
// length at 16, value from 20 on, all words in network order.
void set_fstamp(std::vector<u_char> &field, u_int32 fstamp) { put_be32(field.data() + 12, fstamp); }

// A field with a value of its own octets, nothing after (the sanitizer
// then sees any read past it).
std::vector<u_char> exact_field(u_int32 opcode, u_int32 fstamp, const std::vector<u_char> &value) {
    std::vector<u_char> f = field_of(opcode, STAMP + 3600, fstamp, value);
    // Cuts off whatever field_of puts behind the value. An empty value leaves just the 20 octets
    // of the header, so a check that reads even one octet of value is caught.
    f.resize(20 + value.size());
    return f;
}

// --- the schemes

struct Scheme {
    // One scheme as a row of functions, names and opcodes, which lets exchange and the test tables
    // run the same steps for the three schemes. The names are used to find the right log lines.
    const char *name;
    int (*alice)(peer *, autokey_value *);
    int (*bob)(const void *, autokey_value *);
    int (*check)(const void *, peer *);
    const char *alice_name, *bob_name, *check_name;
    // The address of the global pointer, not its value: set-up loads the keys after these
    // constants exist, and tests swap a key through it.
    key_info **server;
    // The response opcode is the request's with the top bit set: 0x02070000 becomes 0x82070000.
    u_int32 request, response;  // opcodes
    int numbers;                // of a response
};

const Scheme IFF{"IFF", crypto_alice, crypto_bob, crypto_iff, "crypto_alice", "crypto_bob",
                 "crypto_iff", &iffkey_info, 0x02070000u, 0x82070000u, 2};
const Scheme GQ{"GQ", crypto_alice2, crypto_bob2, crypto_gq, "crypto_alice2", "crypto_bob2",
                "crypto_gq", &gqkey_info, 0x02080000u, 0x82080000u, 2};
const Scheme MV{"MV", crypto_alice3, crypto_bob3, crypto_mv, "crypto_alice3", "crypto_bob3",
                "crypto_mv", &mvkey_info, 0x02090000u, 0x82090000u, 3};
// Tests tell the schemes apart by address (s == &GQ), so they must use these objects and not
// copies of them.
const Scheme *const SCHEMES[] = {&IFF, &GQ, &MV};

// Where an exchange stopped.
struct Outcome {
    const char *stage = "";  // "alice", "bob", "check", or "" when all passed
    int rc = XEVNT_OK;
    // Each is filled once its step has passed. An exchange that stops at alice leaves both empty,
    // one that stops at bob leaves the response empty.
    std::vector<u_char> challenge, response;
};

// A key made of members (ossl_from_members), held as a key_info of its own.
struct OwnKey {
    // ki.pkey only borrows the key. The OwnKey, or whatever else holds the key, must live as long
    // as ki is in use by the association or as a server key.
    key_info ki{};
    ossl_pkey key;
    // For a key that something else owns, such as an element of mv_file's result: the test then
    // sets ki.pkey itself and key stays empty.
    OwnKey() = default;
    OwnKey(ossl_pkey k, u_int32 fstamp) : key(std::move(k)) {
        ki.pkey = key.get();
        ki.fstamp = fstamp;
    }
};

// A key that cannot be built fails the test but still returns, with a null pkey, so a caller that
// goes on to use it checks the pointer first.
OwnKey own(const char *type, const std::vector<ossl_member> &members, u_int32 fstamp = STAMP) {
    ossl_pkey k = ossl_from_members(type, members.data(), members.size());
    EXPECT_TRUE(k) << type;
    return OwnKey(std::move(k), fstamp);
}

// Whether a log line went out at error level: with msyslog_term set, error
// lines go to standard error and notices to standard output.
struct LevelCapture {
    std::string err;
    // Capturing starts with the object. Standard output is captured too, though its text is thrown
    // away, so notices do not mix with the test's own output.
    LevelCapture() {
        msyslog_term = 1;
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
    }
    // Must be called before another LevelCapture starts, because gtest allows one capture of a
    // stream at a time. It also has to come before the expectations on the result, whose failure
    // text would otherwise be swallowed.
    void stop() {
        testing::internal::GetCapturedStdout();
        err = testing::internal::GetCapturedStderr();
        msyslog_term = 0;
    }
};

// The host set up from keymint's files ("ident": keymint -I -G -V 4 -e -q),
// one association whose parameters are the -e exports and whose group key
// comes from the host's certificate.
class Identity : public Host {
protected:
    local_interface *ep = nullptr;
    peer *p = nullptr;
    key_info *iffpar = nullptr, *gqpar = nullptr, *mvpar = nullptr;
    void SetUp() override {
        Host::SetUp();
        // Loads the host's own keys and certificate. The checks after it end the set-up early when
        // a server key is missing, instead of letting a test follow a null pointer.
        ASSERT_TRUE(setup("ident"));
        ASSERT_NE(iffkey_info, nullptr);
        ASSERT_NE(gqkey_info, nullptr);
        ASSERT_NE(mvkey_info, nullptr);
        // The exports carry no encryption, so they are read without a password.
        iffpar = crypto_key("ntpkey_iffpar_alpha", nullptr, nullptr);
        gqpar = crypto_key("ntpkey_gqpar_alpha", nullptr, nullptr);
        mvpar = crypto_key("ntpkey_mvpar_alpha", nullptr, nullptr);
        ASSERT_TRUE(iffpar && gqpar && mvpar);
        ASSERT_NE(cert_host->grpkey, nullptr);
        // The interface must exist before the association, since assoc hands ep to newpeer.
        ep = make_iface("192.0.2.10");
        p = assoc("198.51.100.1");
    }
    void TearDown() override {
        // Tests that install fixed_rand leave it in place. It is undone here, where it also
        // happens after a fatal assertion has ended the test early.
        set_ident_random(nullptr);
        fixed_draws().clear();
        Host::TearDown();
    }
    peer *assoc(const char *addr_text) {
        sockaddr_u srv = addr(addr_text);
        peer *a = newpeer(&srv, nullptr, ep, MODE_CLIENT, 4, 6, 6, FLAG_CONFIG, MDF_UCAST, 0,
                          70000, nullptr);
        EXPECT_NE(a, nullptr);
        return a;
    }
    key_info *params_of(const Scheme &s) {
        // Anything that is not the IFF or GQ object counts as MV.
        return &s == &IFF ? iffpar : &s == &GQ ? gqpar : mvpar;
    }
    // The association ready for the scheme: its parameters, and for GQ the
    // group key of the certificate.
    void ready(const Scheme &s) {
        // The parameters are borrowed, while the association owns its group key. So the old group
        // key is freed and a copy of the certificate's is stored; storing the certificate's own
        // number would let the next call free it. Calling this again for another scheme is fine.
        p->ident_params = params_of(s);
        BN_free(p->ident_group);
        p->ident_group = &s == &GQ ? BN_dup(cert_host->grpkey) : nullptr;
    }
    // Challenge, response, check; edit changes the response field first.
    Outcome exchange(const Scheme &s,
                     const std::function<void(std::vector<u_char> &)> &edit = {}) {
        // Runs the scheme's three steps with the wire in between. alice stores the challenge in
        // the association and gives its octets, bob answers from the request field alone, and
        // check compares the answer with the stored challenge. It stops at the first step that
        // does not return XEVNT_OK and names it. When bob is the one that fails, the stored
        // challenge stays in the association.
        Outcome o;
        autokey_value req{}, resp{};
        // The association must have been prepared by ready or by hand, since alice takes the
        // parameters from it.
        o.rc = s.alice(p, &req);
        if (o.rc != XEVNT_OK) {
            o.stage = "alice";
            return o;
        }
        o.challenge = value_of(req);
        std::vector<u_char> rq = response_field(s.request, req);
        // The field has its own copy of the octets, so the value can go before bob reads the
        // field.
        value_free(&req);
        o.rc = s.bob(rq.data(), &resp);
        if (o.rc != XEVNT_OK) {
            o.stage = "bob";
            return o;
        }
        o.response = value_of(resp);
        std::vector<u_char> rs = response_field(s.response, resp);
        value_free(&resp);
        // edit gets the whole field and may change it in place, replace it with one of another
        // size, or run the check on it first.
        if (edit) edit(rs);
        o.rc = s.check(rs.data(), p);
        if (o.rc != XEVNT_OK) o.stage = "check";
        return o;
    }
    // The octets of the scheme's modulus in the parameters (q, n, p).
    int modulus_octets(const Scheme &s) {
        // For the ident files this gives 20, 64 and 65 octets, the sizes the round trip test also
        // states as plain numbers.
        const char *name = &s == &IFF ? OSSL_PKEY_PARAM_FFC_Q
                           : &s == &GQ ? OSSL_PKEY_PARAM_RSA_N
                                       : OSSL_PKEY_PARAM_FFC_P;
        ossl_bn m = ossl_get_bn(params_of(s)->pkey, name);
        return BN_num_bytes(m.get());
    }
    // The keys of keymint's MV file: authority, server, clients 1-4.
    std::vector<ossl_pkey> mv_file() {
        std::vector<ossl_pkey> keys;
        FILE *f = std::fopen((fixture("ident") + "/ntpkey_mvta_alpha").c_str(), "r");
        EXPECT_NE(f, nullptr);
        // The failed expectation does not end the test, so an empty list is returned, and callers
        // assert that there are six keys.
        if (f == nullptr) return keys;
        ossl_key_reader reader(f, "pw");
        // The order in the file is kept: index 0 is the authority, 1 the server, and client j is
        // at j + 1, so client 4 is at 5. The handles own the keys and must outlive any key_info
        // that points into them.
        for (ossl_pkey k = reader.next(); k; k = reader.next()) keys.push_back(std::move(k));
        std::fclose(f);
        return keys;
    }
};

// --- bighash

TEST(IdentityBighash, Md5OfTheMagnitudeOctets) {
    // The eight octets 01 to ef go into the digest, and its 16 octets are read back as one number,
    // most significant first.
    ossl_bn a = bn_hex("0123456789abcdef"), r(BN_new());
    ASSERT_TRUE(bighash(a.get(), r.get()));
    EXPECT_EQ(hex_of(r.get()), "A1CD1D1FC6491068D91007283ED84489");  // hashlib.md5
    ASSERT_TRUE(bighash(a.get(), a.get()));  // in place
    // r still holds the first result, so this shows that source and destination may be the same
    // number.
    EXPECT_EQ(BN_cmp(a.get(), r.get()), 0);
    ossl_bn zero(BN_new());
    BN_zero(zero.get());
    ASSERT_TRUE(bighash(zero.get(), r.get()));  // no octets: MD5 of ""
    EXPECT_EQ(hex_of(r.get()), "D41D8CD98F00B204E9800998ECF8427E");
}

// --- round trips

// keymint's server keys (set-up) and -e exports (crypto_key), signed
// values, and responses as openssl reads them: each check is 256 and
// changes nothing but the challenge.
TEST_F(Identity, RoundTripsOnKeymintFiles) {
    for (const Scheme *s : SCHEMES) {
        ready(*s);
        // Saved before the exchange, so that any bit a successful check set or cleared in the
        // association shows up below.
        const u_int32 status = p->crypto_status, flags = p->flags;
        Outcome o = exchange(*s);
        EXPECT_EQ(o.rc, XEVNT_OK) << s->name << " " << o.stage;
        // A passing check uses the challenge up, which is why a second response to it must fail.
        EXPECT_EQ(p->ident_challenge, nullptr) << s->name;
        EXPECT_EQ(p->crypto_status, status) << s->name;
        EXPECT_EQ(p->flags, flags) << s->name;
        EXPECT_EQ(static_cast<int>(o.challenge.size()), modulus_octets(*s)) << s->name;
        // Plain numbers beside the computed size: the line above would still hold if
        // modulus_octets and alice went wrong together on other files.
        EXPECT_EQ(o.challenge.size(), &*s == &IFF ? 20u : &*s == &GQ ? 64u : 65u) << s->name;

        // a response is a SEQUENCE of two (IFF, GQ) or three (MV) INTEGERs
        write_file(statdir + "resp.der", o.response);
        std::string parsed =
            testsupport::shell("openssl asn1parse -inform DER -in " + statdir + "resp.der");
        std::istringstream lines(parsed);
        std::string line;
        // The first line of asn1parse is the outer element. The lines after it are its members, of
        // which the INTEGERs are counted.
        std::getline(lines, line);
        EXPECT_NE(line.find("cons: SEQUENCE"), std::string::npos) << parsed;
        int integers = 0;
        while (std::getline(lines, line)) integers += line.find("prim: INTEGER") != std::string::npos;
        EXPECT_EQ(integers, s->numbers) << s->name << "\n" << parsed;
    }
    // challenges and responses are signed values (the host is synchronised)
    autokey_value v{};
    ready(IFF);
    ASSERT_EQ(crypto_alice(p, &v), XEVNT_OK);
    EXPECT_EQ(v.siglen, sign_siglen);
    // A challenge carries the filestamp of the parameters, the response below that of the server
    // key. IFF and MV refuse a response whose filestamp differs from the parameters'.
    EXPECT_EQ(ntohl(v.fstamp), iffpar->fstamp);
    EXPECT_EQ(ntohl(v.tstamp), crypto_time());
    std::vector<u_char> rq = response_field(IFF.request, v);
    value_free(&v);
    ASSERT_EQ(crypto_bob(rq.data(), &v), XEVNT_OK);
    EXPECT_EQ(v.siglen, sign_siglen);
    EXPECT_EQ(ntohl(v.fstamp), iffkey_info->fstamp);
    value_free(&v);
}

// Parameters computed in Python alone, written through the key layer in
// keymint's file form and read by crypto_key.
class IdentityPython : public Identity {
protected:
    std::map<std::string, ossl_bn> num;
    std::string keys;
    void SetUp() override {
        Identity::SetUp();
        std::ifstream in(fixture("python/params.txt"));
        std::string name, hex;
        while (in >> name >> hex) num[name] = bn_hex(hex);
        // Five numbers for IFF, four for GQ, five for the MV server and two for each of four MV
        // clients: 5 + 4 + 5 + 8 = 22.
        ASSERT_EQ(num.size(), 22u);
        keys = statdir + "keys/";
        std::filesystem::create_directories(keys);
        // The switch has to follow Identity::SetUp, whose crypto_key calls still need keymint's
        // files. From here on crypto_key looks in the scratch directory.
        set_keysdir(keys);
    }
    const BIGNUM *n(const char *name) {
        // Looking up an unknown name would add an empty entry and return null, so a misspelt name
        // is reported here first.
        EXPECT_TRUE(num.count(name)) << name;
        return num[name].get();
    }
    // A key file "ntpkey_<kind>_py" of the members, encrypted when pw is
    // given, read back by crypto_key.
    key_info *file(const char *kind, const char *type, const std::vector<ossl_member> &members,
                   const char *pw) {
        ossl_pkey k = ossl_from_members(type, members.data(), members.size());
        EXPECT_TRUE(k) << kind;
        std::string name = std::string("ntpkey_") + kind + "_py";
        FILE *f = std::fopen((keys + name).c_str(), "w");
        // The header's first line ends in the filestamp. The files all get STAMP, so server key
        // and parameters agree, as the IFF and MV checks require.
        std::fprintf(f, "# %s.%u\n# Fri Jan  1 00:00:00 2027\n\n", name.c_str(), STAMP);
        std::string err;
        EXPECT_TRUE(ossl_write_key(f, k.get(),
                                   pw != nullptr ? EVP_get_cipherbyname("des-ede3-cbc") : nullptr,
                                   pw, &err))
            << err;
        // Closing writes out the buffered text; crypto_key opens the file by name and would
        // otherwise find it incomplete.
        std::fclose(f);
        key_info *ki = crypto_key(name.c_str(), pw, nullptr);
        EXPECT_NE(ki, nullptr) << name;
        return ki;
    }
};

TEST_F(IdentityPython, RoundTripsOnIndependentParameters) {
    ossl_bn one(BN_new());
    BN_one(one.get());
    // The server key holds the secret b as the private member. The parameters below have 1 in its
    // place, so the client side of the exchange runs without the secret.
    iffkey_info = file("iffkey", "DSA",
                       {{"p", n("iff_p")}, {"q", n("iff_q")}, {"g", n("iff_g")},
                        {"priv", n("iff_b")}, {"pub", n("iff_v")}},
                       "pw");
    iffpar = file("iffpar", "DSA",
                  {{"p", n("iff_p")}, {"q", n("iff_q")}, {"g", n("iff_g")}, {"priv", one.get()},
                   {"pub", n("iff_v")}},
                  nullptr);
    // GQ borrows the members of an RSA key: n and e carry n and b, the two factors carry u and v,
    // and the members that GQ has no number for are set to 1.
    const ossl_member gq[] = {{"n", n("gq_n")}, {"e", n("gq_b")}, {"d", one.get()},
                              {"rsa-factor1", n("gq_u")}, {"rsa-factor2", n("gq_v")},
                              {"rsa-exponent1", one.get()}, {"rsa-exponent2", one.get()},
                              {"rsa-coefficient1", one.get()}};
    gqkey_info = file("gqkey", "RSA", std::vector<ossl_member>(gq, gq + 8), "pw");
    std::vector<ossl_member> gqp(gq, gq + 8);
    // Entries 3 and 4 are the two factors, u and v. With both set to 1 the parameters keep only n
    // and b; the client gets v as the group key instead.
    gqp[3].value = gqp[4].value = one.get();
    gqpar = file("gqpar", "RSA", gqp, nullptr);
    // For the MV server the DSA members g, priv and pub hold gbar, ghat and G.
    mvkey_info = file("mvkey", "DSA",
                      {{"p", n("mv_p")}, {"q", n("mv_q")}, {"g", n("mv_gbar")},
                       {"priv", n("mv_ghat")}, {"pub", n("mv_G")}},
                      "pw");
    // Indexed by client number, so entry 0 stays null.
    key_info *clients[5] = {};
    for (int j = 1; j <= 4; j++) {
        std::string kind = "mvpar" + std::to_string(j);
        std::string xbar = "mv_xbar" + std::to_string(j), xhat = "mv_xhat" + std::to_string(j);
        // A client needs p and its own xbar and xhat. The members q and g are set to 1, as in
        // keymint's client keys.
        clients[j] = file(kind.c_str(), "DSA",
                          {{"p", n("mv_p")}, {"q", one.get()}, {"g", one.get()},
                           {"priv", n(xbar.c_str())}, {"pub", n(xhat.c_str())}},
                          nullptr);
    }
    ASSERT_TRUE(iffkey_info && iffpar && gqkey_info && gqpar && mvkey_info && clients[4]);

    for (const Scheme *s : SCHEMES) {
        ready(*s);
        if (s == &GQ) {
            // ready has just stored the group key of keymint's certificate, which belongs to
            // another u. The v from Python must replace it or the GQ check fails.
            BN_free(p->ident_group);
            p->ident_group = BN_dup(n("gq_v"));
        }
        // mvpar still points to keymint's client key, which does not fit the server key made here.
        if (s == &MV) p->ident_params = clients[1];
        Outcome o = exchange(*s);
        EXPECT_EQ(o.rc, XEVNT_OK) << s->name << " " << o.stage;
    }
    // MV: clients 1-3 verify, client 4 is revoked
    for (int j = 1; j <= 4; j++) {
        // A new capture for each client, so the failure line of one cannot count for another.
        testsupport::LogCapture log("identity", testsupport::LogCapture::kNoStamps);
        p->ident_params = clients[j];
        Outcome o = exchange(MV);
        EXPECT_EQ(o.rc, j < 4 ? XEVNT_OK : XEVNT_ID) << j;
        EXPECT_EQ(log.contains("crypto_mv: identity not verified"), j == 4) << j;
    }
}

// --- the cases of one exchange

// A challenge whose random number begins with zero octets is still len
// octets, and verifies.
TEST_F(Identity, ChallengeWithLeadingZeroOctets) {
    set_ident_random(fixed_rand);
    for (const Scheme *s : SCHEMES) {
        ready(*s);
        // One entry for each scheme serves alice's draw. bob's draws then find the queue empty and
        // come from the library.
        fixed_draws().push_back({0x00, 0x00, 0x3a, 0x5c, 0x77, 0x19, 0x20, 0x41, 0x08, 0x63});
        Outcome o = exchange(*s);
        EXPECT_EQ(o.rc, XEVNT_OK) << s->name << " " << o.stage;
        // Written at its natural length the number would lose its two leading zeros and IFF would
        // send 18 octets instead of 20. alice has to fill up to the size of the modulus.
        ASSERT_EQ(static_cast<int>(o.challenge.size()), modulus_octets(*s)) << s->name;
        EXPECT_EQ(o.challenge[0], 0) << s->name;
        EXPECT_EQ(o.challenge[1], 0) << s->name;
        EXPECT_EQ(o.challenge[2], 0x3a) << s->name;
        // The last octet is padding and would be 0; only the odd flag of the draw makes it 1.
        EXPECT_EQ(o.challenge.back() & 1, 1) << s->name;  // odd
    }
}

TEST_F(Identity, CasesOfOneExchange) {
    OwnKey client4;
    std::vector<ossl_pkey> mv = mv_file();
    ASSERT_EQ(mv.size(), 6u);
    // Index 5 is client 4, the revoked one. The key stays owned by mv, which lives to the end of
    // the test.
    client4.ki.pkey = mv[5].get();
    client4.ki.fstamp = STAMP;

    // the response's first number plus one
    auto tamper = [](std::vector<u_char> &f) {
        // Takes the length from octet 16 and the value from octet 20, leaving behind whatever
        // follows the value.
        std::vector<u_char> v(f.begin() + 20, f.begin() + 20 + get_be32(f.data() + 16));
        std::vector<ossl_bn> nums = integers_of(v);
        ASSERT_GE(nums.size(), 2u);
        // The result is still a well-formed response, so the refusal must come from the
        // verification and not from the decoder. The first number is y for IFF and GQ, and P for
        // MV.
        BN_add_word(nums[0].get(), 1);
        std::vector<const BIGNUM *> raw;
        for (const ossl_bn &b : nums) raw.push_back(b.get());
        std::vector<u_char> nv = der_integers(raw);
        // The low half of the first word is the field's length. It is cleared to leave the bare
        // opcode, because the rebuilt field may have another size.
        f = field_of(get_be32(f.data()) & 0xffff0000u, get_be32(f.data() + 8),
                     get_be32(f.data() + 12), nv);
    };
    auto fstamp_plus = [](int d) {
        return [d](std::vector<u_char> &f) {
            // A d of -1 becomes 4294967295 and the unsigned sum wraps around: 4007750400 turns
            // into 4007750399.
            set_fstamp(f, STAMP + static_cast<u_int32>(d));
        };
    };
    // The filestamp rows show two rules. IFF and MV want the very filestamp of the parameters,
    // while GQ refuses an older one and lets a newer one pass.
    const struct {
        const char *what;
        const Scheme *s;
        // Runs after ready, so it can undo part of what ready set up.
        std::function<void()> before;
        std::function<void(std::vector<u_char> &)> edit;
        bool twice;          // the same response checked again
        const char *stage;   // where it stops; "" passes
        int rc;
        // Null means that nothing at all may be logged.
        const char *line;    // logged, at notice level
    } rows[] = {
        {"IFF newer file", &IFF, {}, fstamp_plus(1), false, "check", XEVNT_FSP,
         "crypto_iff: invalid filestamp 4007750401"},
        {"IFF older file", &IFF, {}, fstamp_plus(-1), false, "check", XEVNT_FSP,
         "crypto_iff: invalid filestamp 4007750399"},
        {"MV newer file", &MV, {}, fstamp_plus(1), false, "check", XEVNT_FSP,
         "crypto_mv: invalid filestamp 4007750401"},
        {"MV older file", &MV, {}, fstamp_plus(-1), false, "check", XEVNT_FSP,
         "crypto_mv: invalid filestamp 4007750399"},
        {"GQ newer file", &GQ, {}, fstamp_plus(1), false, "", XEVNT_OK, nullptr},
        {"GQ older file", &GQ, {}, fstamp_plus(-1), false, "check", XEVNT_FSP,
         "crypto_gq: invalid filestamp 4007750399"},
        {"IFF second response", &IFF, {}, {}, true, "check", XEVNT_ID,
         "crypto_iff: missing challenge"},
        {"GQ second response", &GQ, {}, {}, true, "check", XEVNT_ID,
         "crypto_gq: missing challenge"},
        {"MV second response", &MV, {}, {}, true, "check", XEVNT_ID,
         "crypto_mv: missing challenge"},
        {"GQ without group key", &GQ,
         [&] {
             BN_free(p->ident_group);
             // The pointer must be cleared after the free, since the next ready frees it again.
             p->ident_group = nullptr;
         },
         {}, false, "check", XEVNT_ID, "crypto_gq: missing group key"},
        {"IFF tampered y", &IFF, {}, tamper, false, "check", XEVNT_ID,
         "crypto_iff: identity not verified"},
        {"GQ tampered y", &GQ, {}, tamper, false, "check", XEVNT_ID,
         "crypto_gq: identity not verified"},
        {"MV tampered P", &MV, {}, tamper, false, "check", XEVNT_ID,
         "crypto_mv: identity not verified"},
        {"MV revoked client 4", &MV, [&] { p->ident_params = &client4.ki; }, {}, false, "check",
         XEVNT_ID, "crypto_mv: identity not verified"},
        {"IFF no server key", &IFF, [] { iffkey_info = nullptr; }, {}, false, "bob", XEVNT_ID,
         "crypto_bob: scheme unavailable"},
        {"GQ no server key", &GQ, [] { gqkey_info = nullptr; }, {}, false, "bob", XEVNT_ID,
         "crypto_bob2: scheme unavailable"},
        {"MV no server key", &MV, [] { mvkey_info = nullptr; }, {}, false, "bob", XEVNT_ID,
         "crypto_bob3: scheme unavailable"},
        {"no parameters", &IFF, [&] { p->ident_params = nullptr; }, {}, false, "alice", XEVNT_ID,
         nullptr},
    };
    // Some rows clear a server key. The three are put back at the start of each round, and as the
    // last row clears none, they are also whole after the loop.
    key_info *const saved[3] = {iffkey_info, gqkey_info, mvkey_info};
    for (const auto &r : rows) {
        testsupport::LogCapture log("identity", testsupport::LogCapture::kNoStamps);
        iffkey_info = saved[0];
        gqkey_info = saved[1];
        mvkey_info = saved[2];
        ready(*r.s);
        if (r.before) r.before();
        std::function<void(std::vector<u_char> &)> edit = r.edit;
        // The edit step runs the check once itself and expects it to pass, which uses up the
        // challenge. The check in exchange is then the second one and finds none.
        if (r.twice)
            edit = [&](std::vector<u_char> &f) {
                EXPECT_EQ(r.s->check(f.data(), p), XEVNT_OK) << r.what;
            };
        LevelCapture level;
        Outcome o = exchange(*r.s, edit);
        level.stop();
        EXPECT_STREQ(o.stage, r.stage) << r.what;
        EXPECT_EQ(o.rc, r.rc) << r.what;
        if (r.line != nullptr) {
            EXPECT_TRUE(log.contains(r.line)) << r.what << ": " << log.dump();
            // Text on standard error would mean the line was logged as an error; these refusals
            // are expected to be notices.
            EXPECT_EQ(level.err.find(r.line), std::string::npos) << r.what << ": not a notice";
        } else {
            EXPECT_TRUE(log.lines().empty()) << r.what << ": " << log.dump();
        }
    }
    // the check of a fresh challenge in the clear association (no
    // parameters): unavailable
    p->ident_params = nullptr;
    // An empty SEQUENCE. Decoding it would give XEVNT_PER, so the XEVNT_ID below shows that the
    // missing parameters are noticed first.
    std::vector<u_char> f = exact_field(IFF.response, STAMP, {0x30, 0x00});
    testsupport::LogCapture log("identity", testsupport::LogCapture::kNoStamps);
    EXPECT_EQ(crypto_iff(f.data(), p), XEVNT_ID);
    EXPECT_EQ(crypto_gq(f.data(), p), XEVNT_ID);
    EXPECT_EQ(crypto_mv(f.data(), p), XEVNT_ID);
    EXPECT_TRUE(log.contains("crypto_iff: scheme unavailable"));
    EXPECT_TRUE(log.contains("crypto_gq: scheme unavailable"));
    EXPECT_TRUE(log.contains("crypto_mv: scheme unavailable"));
}

// --- keys that load but are not usable

TEST_F(Identity, DefectiveKeys) {
    ossl_bn zero(BN_new()), one(BN_new()), two(BN_new());
    BN_zero(zero.get());
    BN_one(one.get());
    BN_set_word(two.get(), 2);
    // Returns a number the test owns, so keys with one wrong member can be put together from good
    // ones.
    auto member = [](key_info *ki, const char *name) { return ossl_get_bn(ki->pkey, name); };
    ossl_bn ip = member(iffpar, "p"), iq = member(iffpar, "q"), ig = member(iffpar, "g"),
            iv = member(iffpar, "pub"), ib = member(iffkey_info, "priv");
    ossl_bn gn = member(gqpar, "n"), gb = member(gqpar, "e"), gu = member(gqkey_info, "rsa-factor1");
    ossl_bn mp = member(mvpar, "p"), mxb = member(mvpar, "priv"), mxh = member(mvpar, "pub");
    auto dsa = [](const BIGNUM *p_, const BIGNUM *q_, const BIGNUM *g_, const BIGNUM *priv,
                  const BIGNUM *pub) {
        return own("DSA", {{"p", p_}, {"q", q_}, {"g", g_}, {"priv", priv}, {"pub", pub}});
    };
    auto rsa = [&](const BIGNUM *n_, const BIGNUM *e_, const BIGNUM *u_) {
        return own("RSA", {{"n", n_}, {"e", e_}, {"d", one.get()}, {"rsa-factor1", u_},
                           {"rsa-factor2", one.get()}, {"rsa-exponent1", one.get()},
                           {"rsa-exponent2", one.get()}, {"rsa-coefficient1", one.get()}});
    };
    // Has neither pub nor priv, so it serves both as parameters without pub and as a server key
    // without priv.
    OwnKey domain_only = own("DSA", {{"p", ip.get()}, {"q", iq.get()}, {"g", ig.get()}});
    OwnKey rsa_key = rsa(gn.get(), gb.get(), gu.get());
    OwnKey dsa_key = dsa(ip.get(), iq.get(), ig.get(), ib.get(), iv.get());
    // The q, p and n keys are each wrong in one modulus. Modulo 1 everything is 0, and nothing can
    // be reduced modulo 0, so the schemes must refuse such keys before calculating.
    OwnKey iff_q1 = dsa(ip.get(), one.get(), ig.get(), one.get(), iv.get());
    OwnKey iff_q0 = dsa(ip.get(), zero.get(), ig.get(), one.get(), iv.get());
    OwnKey iff_p1 = dsa(one.get(), iq.get(), ig.get(), one.get(), iv.get());
    OwnKey gq_n1 = rsa(one.get(), gb.get(), gu.get());
    OwnKey gq_n0 = rsa(zero.get(), gb.get(), gu.get());
    // q and g are 1 in keymint's client keys as well, so p alone is at fault here.
    OwnKey mv_p1 = dsa(one.get(), one.get(), one.get(), mxb.get(), mxh.get());
    OwnKey mv_p0 = dsa(zero.get(), one.get(), one.get(), mxb.get(), mxh.get());

    const struct {
        const char *what;
        const Scheme *s;
        key_info *ki;
        // Chooses the path: a server key is tried through bob in a full exchange, parameters
        // through alice and check directly.
        bool server;  // as the server's key, else as the parameters
    } rows[] = {
        {"IFF parameters of RSA", &IFF, &rsa_key.ki, false},
        {"IFF parameters without pub", &IFF, &domain_only.ki, false},
        {"IFF parameters q 1", &IFF, &iff_q1.ki, false},
        {"IFF parameters q 0", &IFF, &iff_q0.ki, false},
        {"IFF parameters p 1", &IFF, &iff_p1.ki, false},
        {"GQ parameters of DSA", &GQ, &dsa_key.ki, false},
        {"GQ parameters n 1", &GQ, &gq_n1.ki, false},
        {"GQ parameters n 0", &GQ, &gq_n0.ki, false},
        {"MV parameters of RSA", &MV, &rsa_key.ki, false},
        {"MV parameters p 1", &MV, &mv_p1.ki, false},
        {"MV parameters p 0", &MV, &mv_p0.ki, false},
        {"IFF server key of RSA", &IFF, &rsa_key.ki, true},
        {"IFF server key without priv", &IFF, &domain_only.ki, true},
        {"IFF server key q 0", &IFF, &iff_q0.ki, true},
        {"GQ server key of DSA", &GQ, &dsa_key.ki, true},
        {"GQ server key n 0", &GQ, &gq_n0.ki, true},
        {"MV server key of RSA", &MV, &rsa_key.ki, true},
        {"MV server key p 1", &MV, &mv_p1.ki, true},
    };
    for (const auto &r : rows) {
        // The key has to load, or the row would show a failure to load instead of the refusal at
        // use.
        ASSERT_NE(r.ki->pkey, nullptr) << r.what;
        testsupport::LogCapture log("identity", testsupport::LogCapture::kNoStamps);
        ready(*r.s);
        if (r.server) {
            // The parameters from ready are good, so alice passes and the exchange reaches bob
            // with the bad key. The good key is put back before the expectations, and no global is
            // left pointing to a key that ends with this test.
            key_info *saved = *r.s->server;
            *r.s->server = r.ki;
            Outcome o = exchange(*r.s);
            *r.s->server = saved;
            EXPECT_STREQ(o.stage, "bob") << r.what;
            EXPECT_EQ(o.rc, XEVNT_PUB) << r.what;
            EXPECT_TRUE(log.contains(std::string(r.s->bob_name) + ": defective key"))
                << r.what << ": " << log.dump();
            continue;
        }
        // the challenge, and the check (which finds the key before the
        // missing challenge)
        p->ident_params = r.ki;
        autokey_value v{};
        EXPECT_EQ(r.s->alice(p, &v), XEVNT_PUB) << r.what;
        EXPECT_EQ(v.ptr, nullptr) << r.what;
        // Neither a challenge nor a decodable response is there, so XEVNT_PUB can only come from
        // looking at the key before both.
        std::vector<u_char> f = exact_field(r.s->response, STAMP, {0x30, 0x00});
        EXPECT_EQ(r.s->check(f.data(), p), XEVNT_PUB) << r.what;
        EXPECT_TRUE(log.contains(std::string(r.s->alice_name) + ": defective key"))
            << r.what << ": " << log.dump();
        EXPECT_TRUE(log.contains(std::string(r.s->check_name) + ": defective key"))
            << r.what << ": " << log.dump();
        // The server rows stop at bob and leave alice's challenge in the association. They stand
        // last in the table so that this still finds none.
        EXPECT_EQ(p->ident_challenge, nullptr) << r.what;
    }
}

// --- responses from the wire

TEST_F(Identity, ResponsesThatAreNotUsable) {
    ossl_bn zero(BN_new()), big(BN_new()), neg(BN_new()), small(BN_new());
    BN_zero(zero.get());
    // Bit 2000 makes a number of 2001 bits, or 251 octets, far above the moduli of 20, 64 and 65
    // octets. It is well formed, so it must be decoded and then fail to verify.
    BN_set_bit(big.get(), 2000);  // 2^2000
    BN_set_word(neg.get(), 5);
    BN_set_negative(neg.get(), 1);
    BN_set_word(small.get(), 7);
    std::vector<u_char> pair = der_pair(small.get(), small.get());
    // One octet more than the DER itself: the decoder has to account for the whole value, not just
    // find a response at its start.
    std::vector<u_char> trailing = pair;
    trailing.push_back(0);
    std::vector<u_char> triple = der_integers({small.get(), small.get(), small.get()});
    std::vector<u_char> triple_trailing = triple;
    triple_trailing.push_back(0);
    // The header announces 65535 octets, but two follow.
    const std::vector<u_char> garbage = {0x30, 0x82, 0xff, 0xff, 0x02, 0x01};
    // Three elements in nine octets, as many as MV expects, but the middle one is an OCTET STRING
    // (tag 04). The count alone is not enough to accept it.
    const std::vector<u_char> octet_string = {0x30, 0x09, 0x02, 0x01, 0x01, 0x04,
                                              0x01, 0x01, 0x02, 0x01, 0x01};
    const struct {
        const char *what;
        const Scheme *s;
        std::vector<u_char> value;
        // XEVNT_ID stands for a response that decodes but does not verify, which uses up the
        // challenge.
        int rc;  // XEVNT_PER: not decoded (error level, challenge kept)
    } rows[] = {
        {"IFF y and h 0", &IFF, der_pair(zero.get(), zero.get()), XEVNT_ID},
        {"IFF y of 2001 bits", &IFF, der_pair(big.get(), small.get()), XEVNT_ID},
        {"IFF h of 2001 bits", &IFF, der_pair(small.get(), big.get()), XEVNT_ID},
        {"IFF negative y", &IFF, der_pair(neg.get(), small.get()), XEVNT_PER},  // refused
        {"IFF garbage", &IFF, garbage, XEVNT_PER},
        {"IFF trailing octet", &IFF, trailing, XEVNT_PER},
        {"IFF three numbers", &IFF, triple, XEVNT_PER},
        {"IFF nothing", &IFF, {}, XEVNT_PER},
        {"GQ y and h 0", &GQ, der_pair(zero.get(), zero.get()), XEVNT_ID},
        {"GQ y of 2001 bits", &GQ, der_pair(big.get(), small.get()), XEVNT_ID},
        {"GQ negative y", &GQ, der_pair(neg.get(), small.get()), XEVNT_PER},
        {"GQ garbage", &GQ, garbage, XEVNT_PER},
        {"GQ trailing octet", &GQ, trailing, XEVNT_PER},
        {"MV zeros", &MV, der_integers({zero.get(), zero.get(), zero.get()}), XEVNT_ID},
        {"MV numbers of 2001 bits", &MV, der_integers({big.get(), big.get(), big.get()}),
         XEVNT_ID},
        {"MV negative numbers", &MV, der_integers({neg.get(), neg.get(), neg.get()}), XEVNT_ID},
        {"MV two numbers", &MV, pair, XEVNT_PER},
        {"MV four numbers", &MV, der_integers({small.get(), small.get(), small.get(), small.get()}),
         XEVNT_PER},
        {"MV not a number", &MV, octet_string, XEVNT_PER},
        {"MV trailing octet", &MV, triple_trailing, XEVNT_PER},
        {"MV garbage", &MV, garbage, XEVNT_PER},
        {"MV nothing", &MV, {}, XEVNT_PER},
    };
    for (const auto &r : rows) {
        testsupport::LogCapture log("identity", testsupport::LogCapture::kNoStamps);
        ready(*r.s);
        autokey_value v{};
        // Each row needs a challenge of its own, since a row that ends in XEVNT_ID consumes it.
        // The octets are not needed, as the responses are made by hand. A challenge left by an
        // XEVNT_PER row is replaced.
        ASSERT_EQ(r.s->alice(p, &v), XEVNT_OK) << r.what;
        value_free(&v);
        std::vector<u_char> f = exact_field(r.s->response, STAMP, r.value);
        LevelCapture level;
        int rc = r.s->check(f.data(), p);
        level.stop();
        EXPECT_EQ(rc, r.rc) << r.what << ": " << log.dump();
        const std::string prefix = std::string(r.s->check_name) + ": ";
        if (r.rc == XEVNT_PER) {
            // the library's text (or ours) at error level; the challenge
            // waits for a response that decodes
            EXPECT_EQ(log.count(prefix), 1) << r.what << ": " << log.dump();
            EXPECT_NE(level.err.find(prefix), std::string::npos) << r.what << ": not an error";
            EXPECT_NE(p->ident_challenge, nullptr) << r.what;
        } else {
            // The log line tells this refusal from the others that return XEVNT_ID, such as a
            // missing challenge.
            EXPECT_TRUE(log.contains(prefix + "identity not verified")) << r.what;
            EXPECT_EQ(p->ident_challenge, nullptr) << r.what;
        }
    }
}

// Requests a server answers whatever their size; one it cannot.
TEST_F(Identity, RequestsOfAnySize) {
    for (const Scheme *s : SCHEMES) {
        // Shorter and longer than each modulus (20, 64 and 65 octets), so bob may not assume the
        // size that alice uses.
        for (size_t len : {1u, 3u, 300u}) {
            std::vector<u_char> challenge(len, 0xa5);
            std::vector<u_char> f = exact_field(s->request, STAMP, challenge);
            autokey_value v{};
            EXPECT_EQ(s->bob(f.data(), &v), XEVNT_OK) << s->name << " " << len;
            EXPECT_EQ(integers_of(value_of(v)).size(), static_cast<size_t>(s->numbers));
            value_free(&v);
        }
    }
    // an empty challenge leaves IFF and GQ no odd k of 0 bits
    testsupport::LogCapture log("identity", testsupport::LogCapture::kNoStamps);
    // One request serves both calls, because each function is called directly and not chosen by
    // the opcode.
    std::vector<u_char> f = exact_field(IFF.request, STAMP, {});
    autokey_value v{};
    EXPECT_EQ(crypto_bob(f.data(), &v), XEVNT_PER);
    EXPECT_EQ(crypto_bob2(f.data(), &v), XEVNT_PER);
    EXPECT_EQ(v.ptr, nullptr);
    // The colon and space keep the two apart: "crypto_bob: " does not match a line that begins
    // with "crypto_bob2: ".
    EXPECT_EQ(log.count("crypto_bob: "), 1) << log.dump();
    EXPECT_EQ(log.count("crypto_bob2: "), 1) << log.dump();
}

// --- the challenge's owner

TEST_F(Identity, ResetAndRemovalFreeTheChallenge) {
    ready(IFF);
    autokey_value v{};
    ASSERT_EQ(crypto_alice(p, &v), XEVNT_OK);
    std::vector<u_char> rq = response_field(IFF.request, v);
    value_free(&v);
    ASSERT_NE(p->ident_challenge, nullptr);
    ASSERT_EQ(crypto_bob(rq.data(), &v), XEVNT_OK);
    // The response is kept as a field, so it can arrive after the challenge it answers has gone.
    std::vector<u_char> rs = response_field(IFF.response, v);
    value_free(&v);

    // a reset frees it: the response then finds none
    peer_clear(p, "TEST");
    EXPECT_EQ(p->ident_challenge, nullptr);
    EXPECT_EQ(p->ident_params, nullptr);
    // The reset has dropped the parameters too. Without them the check would stop at "scheme
    // unavailable" and never look for the challenge.
    p->ident_params = iffpar;
    testsupport::LogCapture log("identity", testsupport::LogCapture::kNoStamps);
    EXPECT_EQ(crypto_iff(rs.data(), p), XEVNT_ID);
    EXPECT_TRUE(log.contains("crypto_iff: missing challenge"));

    // a new challenge replaces an earlier one; a removal frees the last
    // (the leak checker sees any that is lost)
    ASSERT_EQ(crypto_alice(p, &v), XEVNT_OK);
    value_free(&v);
    ASSERT_EQ(crypto_alice(p, &v), XEVNT_OK);
    value_free(&v);
    // unpeer frees the association, so p must point to a new one before anything uses it, the
    // tear-down included.
    unpeer(p);
    p = assoc("198.51.100.2");
    // A new association starts without parameters, so it has to be prepared again before alice can
    // run.
    ready(MV);
    ASSERT_EQ(crypto_alice3(p, &v), XEVNT_OK);
    value_free(&v);
    peer_clear(p, "TEST");
    EXPECT_EQ(p->ident_challenge, nullptr);
}

// --- what crypto_key reads of keymint's files

TEST_F(Identity, KeymintFilesAsCryptoKeyReadsThem) {
    BN_CTX *ctx = BN_CTX_new();
    auto get = [](key_info *ki, const char *name) {
        ossl_bn b = ossl_get_bn(ki->pkey, name);
        // The keys taken straight from the MV file are wrapped in a key_info without a name.
        EXPECT_TRUE(b) << (ki->name != nullptr ? ki->name : "a key of the MV file") << " " << name;
        return b;
    };
    auto same = [&](key_info *a, key_info *b, const char *name) {
        return BN_cmp(get(a, name).get(), get(b, name).get()) == 0;
    };
    for (key_info *ki : {iffkey_info, gqkey_info, mvkey_info, iffpar, gqpar, mvpar})
        EXPECT_EQ(ki->fstamp, STAMP) << ki->name;
    EXPECT_EQ(EVP_PKEY_get_base_id(iffkey_info->pkey), EVP_PKEY_DSA);
    EXPECT_EQ(EVP_PKEY_get_base_id(gqkey_info->pkey), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_base_id(mvkey_info->pkey), EVP_PKEY_DSA);

    // IFF: v = g^(q - b) mod p; the parameters the same with priv 1
    ossl_bn p_ = get(iffkey_info, "p"), q = get(iffkey_info, "q"), g = get(iffkey_info, "g");
    ossl_bn b = get(iffkey_info, "priv"), v = get(iffkey_info, "pub"), t(BN_new());
    // With g of order q, g^(q - b) is the inverse of g^b. The difference is used as the exponent
    // and then overwritten by the result.
    BN_sub(t.get(), q.get(), b.get());
    BN_mod_exp(t.get(), g.get(), t.get(), p_.get(), ctx);
    EXPECT_EQ(BN_cmp(t.get(), v.get()), 0);
    for (const char *m : {"p", "q", "g", "pub"}) EXPECT_TRUE(same(iffkey_info, iffpar, m)) << m;
    EXPECT_TRUE(BN_is_one(get(iffpar, "priv").get()));

    // GQ: u^b v = 1 mod n, v the certificate's group key; the parameters
    // with u and v 1
    ossl_bn n = get(gqkey_info, "n"), e = get(gqkey_info, "e");
    ossl_bn u = get(gqkey_info, "rsa-factor1"), gv = get(gqkey_info, "rsa-factor2");
    BN_mod_exp(t.get(), u.get(), e.get(), n.get(), ctx);
    // v is the inverse of u^b modulo n, so the product is 1.
    BN_mod_mul(t.get(), t.get(), gv.get(), n.get(), ctx);
    EXPECT_TRUE(BN_is_one(t.get()));
    // The client never reads v from a key file. It comes with the certificate, so the two must be
    // the same number for GQ to verify.
    EXPECT_EQ(BN_cmp(gv.get(), cert_host->grpkey), 0);
    for (const char *m : {"d", "rsa-exponent1", "rsa-exponent2", "rsa-coefficient1"})
        EXPECT_TRUE(BN_is_one(get(gqkey_info, m).get())) << m;
    for (const char *m : {"n", "e", "d"}) EXPECT_TRUE(same(gqkey_info, gqpar, m)) << m;
    for (const char *m : {"rsa-factor1", "rsa-factor2"})
        EXPECT_TRUE(BN_is_one(get(gqpar, m).get())) << m;

    // MV: the server key is the file's second, the parameters its third;
    // ghat^xhat G^xbar gbar = 1 for clients 1-3, not for 4
    std::vector<ossl_pkey> mv = mv_file();
    ASSERT_EQ(mv.size(), 6u);
    // Only wrappers that let same and get read the file's keys; mv keeps owning them.
    OwnKey server, client;
    server.ki.pkey = mv[1].get();
    client.ki.pkey = mv[2].get();
    for (const char *m : {"p", "q", "g", "priv", "pub"}) {
        EXPECT_TRUE(same(mvkey_info, &server.ki, m)) << m;
        EXPECT_TRUE(same(mvpar, &client.ki, m)) << m;
    }
    EXPECT_TRUE(BN_is_one(get(mvpar, "q").get()));
    EXPECT_TRUE(BN_is_one(get(mvpar, "g").get()));
    // The members of the server key by their meaning in MV: g is gbar, priv is ghat and pub is G.
    ossl_bn mp = get(mvkey_info, "p"), gbar = get(mvkey_info, "g"), ghat = get(mvkey_info, "priv"),
            G = get(mvkey_info, "pub");
    for (int j = 1; j <= 4; j++) {
        // Client j is at j + 1: client 1 at index 2, client 4 at index 5.
        client.ki.pkey = mv[static_cast<size_t>(j) + 1].get();
        ossl_bn xbar = get(&client.ki, "priv"), xhat = get(&client.ki, "pub"), w(BN_new());
        BN_mod_exp(t.get(), ghat.get(), xhat.get(), mp.get(), ctx);
        BN_mod_exp(w.get(), G.get(), xbar.get(), mp.get(), ctx);
        BN_mod_mul(t.get(), t.get(), w.get(), mp.get(), ctx);
        // t now holds ghat^xhat G^xbar gbar. For a client that is still enabled the three factors
        // cancel to 1; for the revoked client 4 they do not, which is why its check fails.
        BN_mod_mul(t.get(), t.get(), gbar.get(), mp.get(), ctx);
        EXPECT_EQ(BN_is_one(t.get()), j < 4) << j;
    }
    BN_CTX_free(ctx);
}

// --- group keys of GQ certificates

class IdentityGroupKeys : public Host {};

TEST_F(IdentityGroupKeys, CertificateCarriesVOfAnySize) {
    const struct {
        const char *set;
        int octets;
    } rows[] = {{"ident", 64}, {"gq1024", 128}, {"gq2048", 256}};
    for (const auto &r : rows) {
        // Loads another host for each row, with moduli of different sizes. No association is
        // needed, as only the host's key and certificate are compared.
        ASSERT_TRUE(setup(r.set)) << r.set;
        ASSERT_NE(gqkey_info, nullptr) << r.set;
        ASSERT_NE(cert_host->grpkey, nullptr) << r.set;
        ossl_bn v = ossl_get_bn(gqkey_info->pkey, "rsa-factor2");
        EXPECT_EQ(BN_cmp(cert_host->grpkey, v.get()), 0) << r.set;
        // 64, 128 and 256 octets are 512, 1024 and 2048 bits. A certificate reader with a fixed
        // buffer or a short length would fail on the larger ones.
        EXPECT_EQ(BN_num_bytes(cert_host->grpkey), r.octets) << r.set;
        // Drops the loaded keys and certificate, so the next row cannot pass on what this one
        // left.
        crypto_reset();
    }
}

}  // namespace
