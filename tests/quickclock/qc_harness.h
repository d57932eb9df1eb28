// What quickclock's unit tests share: the program's version text, the
// option pass over a given command line, an event base for the engine, and
// a reply to a sent request built octet by octet.
#pragma once

#include <event2/event.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "quickclock-opts.h"

#include "kod_management.h"
#include "logging.h"
#include "ntp_packet.h"
#include "qc_crypto.h"
#include "quickclock.h"
#include "stringbuf.h"

const char *Version = "quickclock " TEMPOD_VERSION " (test build)";

namespace qctest {

// Runs the option table over args as quickclock's option pass does, but
// with no option file and no QUICKCLOCK variables; every call starts from
// the table's first state.
inline void options(const std::vector<std::string> &args) {
    static bool saved = false;
    if (!saved) {
        optionSaveState(&quickclockOptions);
        saved = true;
    } else {
        optionRestore(&quickclockOptions);
    }
    std::vector<std::string> names;
    for (char **e = environ; *e != nullptr; e++)
        if (std::strncmp(*e, "QUICKCLOCK", 10) == 0)
            names.emplace_back(*e, std::strcspn(*e, "="));
    for (auto &n : names)
        unsetenv(n.c_str());
    static std::vector<std::string> keep;
    keep = {"quickclock", "--no-load-opts"};
    keep.insert(keep.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : keep)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    optionProcess(&quickclockOptions, static_cast<int>(argv.size()) - 1, argv.data());
}

// An event base for the engine's globals while the object lives; every
// engine, key and KoD state is reset when it goes.
struct Engine {
    Engine() { base = event_base_new(); }
    ~Engine() {
        quickclock_reset();
        if (base != nullptr)
            event_base_free(base);
        base = nullptr;
        qc_crypto_reset();
        kod_reset();
        lib_stringbuf_reset();
        debug = 0;
    }
};

using Bytes = std::vector<u_char>;

// A server reply (48 octets) to the request in sent: mode 4, version 4,
// stratum 2, the request's transmit time as origin.
inline Bytes reply_to(const u_char *sent) {
    std::vector<u_char> r(LEN_PKT_NOMAC, 0);
    r[0] = PKT_LI_VN_MODE(LEAP_NOWARNING, 4, 4);
    r[1] = 2;
    r[2] = 8;
    r[3] = static_cast<u_char>(-20);
    std::memcpy(r.data() + 24, sent + 40, 8);
    std::memcpy(r.data() + 32, sent + 40, 8);
    std::memcpy(r.data() + 40, sent + 40, 8);
    return r;
}

// A reply to the request in sent, changed field by field.
struct Reply {
    Bytes b;
    explicit Reply(const Bytes &sent) : b(qctest::reply_to(sent.data())) {}
    Reply &lvm(int leap, int vn, int mode) {
        b[0] = PKT_LI_VN_MODE(leap, vn, mode);
        return *this;
    }
    Reply &stratum(int s) {
        b[1] = static_cast<u_char>(s);
        return *this;
    }
    Reply &refid(const char *code) {
        memcpy(b.data() + 12, code, 4);
        return *this;
    }
    Reply &kiss(const char *code) { return lvm(3, 4, 4).stratum(0).refid(code); }
    Reply &origin_off(u_int32 delta) {
        put_be32(b.data() + 28, get_be32(b.data() + 28) + delta);
        return *this;
    }
    Reply &origin_zero() {
        memset(b.data() + 24, 0, 8);
        return *this;
    }
    Reply &words(std::initializer_list<u_int32> ws) {
        for (u_int32 w : ws) {
            b.resize(b.size() + 4);
            put_be32(b.data() + b.size() - 4, w);
        }
        return *this;
    }
    // key id and the key's digest of everything so far, cut to `octets`
    Reply &mac(u_int32 keyid, const key_entry *key, int octets = -1, bool bad = false) {
        u_char d[20];
        int n = make_mac(b.data(), static_cast<int>(b.size()), 20, key, d);
        if (octets < 0)
            octets = n;
        if (bad)
            d[0] ^= 1;
        words({keyid});
        b.insert(b.end(), d, d + octets);
        return *this;
    }
    Reply &length(size_t n) {
        b.resize(n);
        return *this;
    }
};


// The replies that must give no result line, with their result codes and
// messages, and a few good ones; one table for process_pkt and sock_cb.
struct ReplyCase {
    const char *what;
    Reply r;
    int code;
    std::string message;
};
inline std::vector<ReplyCase> reply_table(const Bytes &sent, const std::string &from) {
    const std::string origin3 = from + " response org expected to match sent xmt";
    const std::string bad_len = "sock_cb: Incredible packet length: ";
    const std::string unsync = " not in sync, skipping this server";
    return {
        {"length 1", Reply(sent).length(1), -2, bad_len + "1.  Discarding."},
        {"length 47", Reply(sent).length(47), -2, bad_len + "47.  Discarding."},
        {"length 50", Reply(sent).length(50), -2, bad_len + "50.  Discarding."},
        {"two words", Reply(sent).words({0, 0}), -2, bad_len + "56.  Discarding."},
        {"a field of 4 words", Reply(sent).words({0x00020010, 0, 0, 0}), -2,
         bad_len + "64.  Discarding."},
        {"a field counted as 4 words", Reply(sent).words({0x0002000c, 0, 0, 0, 0, 0, 0}), -2,
         bad_len + "76.  Discarding."},
        {"a field longer than the rest", Reply(sent).words({0x00020064, 0, 0, 0, 0, 0, 0}), -2,
         bad_len + "76.  Discarding."},
        {"version 0", Reply(sent).lvm(0, 0, 4), -1, "sock_cb: Packet shows wrong version (0)"},
        {"version 5", Reply(sent).lvm(0, 5, 4), -1, "sock_cb: Packet shows wrong version (5)"},
        {"mode 1", Reply(sent).lvm(0, 4, 1), -1, "sock_cb: mode 1 stratum 2"},
        {"mode 5", Reply(sent).lvm(0, 4, 5).stratum(3), -1, "sock_cb: mode 5 stratum 3"},
        {"not in sync", Reply(sent).lvm(3, 4, 4), -1, "sock_cb: " + from + unsync},
        {"wrong origin", Reply(sent).origin_off(1), -2, origin3},
        {"zero origin", Reply(sent).origin_zero(), -2, origin3},
        {"DENY", Reply(sent).kiss("DENY"), -4, ""},
        {"RSTR", Reply(sent).kiss("RSTR"), -4, ""},
        {"RATE", Reply(sent).kiss("RATE"), -5, ""},
        {"XDNY is no kiss", Reply(sent).kiss("XDNY"), -1, "sock_cb: " + from + unsync},
        {"DENY with a wrong origin", Reply(sent).kiss("DENY").origin_off(1), -2, origin3},
        {"version 1", Reply(sent).lvm(0, 1, 4), 48, ""},
        {"mode 2", Reply(sent).lvm(0, 4, 2), 48, ""},
        {"a field of 5 words", Reply(sent).words({0x00020010, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 88,
         ""},
        {"crypto-NAK", Reply(sent).words({0}), 52, "Crypto NAK = 0x00000000"},
    };
}

}  // namespace qctest
