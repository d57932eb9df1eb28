// Mode 6 replies as independent decoders read them: every request and
// reply of a set of cases goes into a pcap, with the fields each reply
// must show; data/mode6/check_replies.py decodes them with tshark and
// scapy and checks the MACs with hashlib.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "config_harness.h"
#include "mode6_harness.h"
#include "pcap_writer.h"
#include "test_paths.h"

namespace {

using namespace m6test;

// Adds nothing to Mode6 but a suite name. Both tests here rest on that base for the endpoint ep,
// the sender address src and the keys.
class mode6_oracle : public Mode6 {};

TEST_F(mode6_oracle, TsharkAndScapyDecodeTheReplies) {
    // Leap 3 and the event below give the system status word fields that are not zero, so a
    // decoder that reads the wrong bits shows a different number.
    sys_leap = 3;
    report_event(14, nullptr, nullptr);  // system status: 1 event, code 14
    // Each association takes four bytes in the association list, so 118 of them need 472 bytes.
    // One fragment carries at most 468, which forces that reply into a second fragment with the
    // more bit set on the first.
    for (int i = 0; i < 118; i++) {
        sockaddr_u a = addr(("10.1.0." + std::to_string(1 + i)).c_str());
        ASSERT_NE(peer_config(&a, nullptr, ep, MODE_CLIENT, 4, 6, 10, FLAG_CONFIG, 0, 0, nullptr), nullptr);
    }
    // Each note is 208 characters long with its name and quotes, so the three together exceed one
    // fragment. DEF puts them into the default read, which is therefore fragmented too. The length
    // passed counts the terminating NUL.
    for (int i = 1; i <= 3; i++) {
        std::string note = "note" + std::to_string(i) + "=\"" + std::string(200, static_cast<char>('a' + i)) + "\"";
        set_sys_var(note.c_str(), note.size() + 1, DEF);
    }
    // A write of "leap=1" to association 0 as raw hex: the 12-byte header, 6 bytes of data and
    // zero padding up to 24 bytes. The rows append a key id and a digest computed over exactly
    // these bytes, so any edit here invalidates both digests.
    const std::string leap1 = "2603000500000000000000066c6561703d31000000000000";
    auto failed = with_mac(request(CTL_OP_READVAR, 40, 0, "stratum"), 1);
    // One flipped bit in the last digest byte leaves key id and length intact, so only the digest
    // comparison can fail. The row using this packet still expects a normal reply, marked id0
    // instead of md5.
    failed.back() ^= 1;
    struct row {
        const char *what;
        std::vector<u_char> d;
        const char *key;   // the replies' MAC: none, md5, sha1, id0
        // An error code of 0 is a real error here, as in the row for a write under the control
        // key; that is why "none" is -1.
        int err;           // -1 none
        bool text;
    };
    // Order matters, since all rows share one daemon state and an authenticated read clears the
    // event count that later rows then report. The sequence numbers differ from row to row, so a
    // reply matched to the wrong request shows up.
    const row rows[] = {
        {"status word", request(CTL_OP_UNSPEC, 33), "none", -1, false},
        {"association list", request(CTL_OP_READSTAT, 34), "none", -1, false},
        {"default read", request(CTL_OP_READVAR, 35), "none", -1, true},
        {"default read under MD5, every fragment signed", with_mac(request(CTL_OP_READVAR, 42), 1), "md5", -1, true},
        {"read under MD5", with_mac(request(CTL_OP_READVAR, 36, 0, "stratum, leap"), 1), "md5", -1, true},
        {"read under SHA1", with_mac(request(CTL_OP_READVAR, 37, 0, "stratum"), 2), "sha1", -1, true},
        {"unknown opcode", request(7, 38), "none", 3, false},
        {"write under the control key", from_hex(leap1 + "00000001875768c137934bfb8d8b1986b7cf32f4"), "md5", 0, false},
        {"write under another key", from_hex(leap1 + "0000000215a4931764bc4bb354cd169be8a20d29edd75299"), "sha1", 1, false},
        {"failed MAC", failed, "id0", -1, true},
        {"unknown association", request(CTL_OP_READVAR, 41, 999), "none", 4, false},
    };
    const std::string pcap_path = testsupport::binary_path("mode6_replies.pcap");
    const std::string expect_path = testsupport::binary_path("mode6_replies.expect");
    int replies = 0;
    {
        // The block ends the life of the writer and of the stream before the script runs. Without
        // it the last expect lines could still sit in the stream's buffer when the file is read.
        testsupport::Pcap pcap(pcap_path);
        std::ofstream expect(expect_path);
        // expect: frame request-frame key r more opcode sequence offset count li clksrc
        //         evcount evcode err
        for (const row &r : rows) {
            SCOPED_TRACE(r.what);
            const u_int st = ctlsysstatus();  // what the reply carries (a read under a MAC clears the count)
            auto rs = ask(r.d);
            pcap.frame(src, ep->sin, r.d);
            // frames() right after a write is the number of the frame just written, so req ties
            // every following reply line to its request.
            const int req = pcap.frames();
            const reply q = decode(r.d);
            ASSERT_FALSE(rs.empty());
            // The expected offset is the sum of the counts of the fragments before. For the
            // association list, a first fragment of 468 bytes makes the second one start at offset
            // 468.
            u_int offset = 0;
            for (size_t i = 0; i < rs.size(); i++) {
                pcap.frame(ep->sin, src, rs[i].raw);
                const bool last = i + 1 == rs.size();
                expect << pcap.frames() << " " << req << " " << r.key << " 1 " << (last ? 0 : 1)
                       << " " << q.op << " " << q.seq << " " << offset << " " << rs[i].count;
                // Only a normal reply for association 0 carries the system status word: leap in
                // bits 15-14, clock source in 13-8, event count in 7-4, event code in 3-0. A low
                // byte of 0x1e thus reads as 1 event with code 14. Other lines put dashes there
                // and give the error code.
                if (r.err < 0 && q.associd == 0)
                    expect << " " << (st >> 14) << " " << ((st >> 8) & 0x3f) << " "
                           << ((st >> 4) & 0xf) << " " << (st & 0xf) << " -1\n";
                else
                    expect << " - - - - " << r.err << "\n";
                offset += rs[i].count;
                replies++;
            }
            if (r.text) {
                EXPECT_EQ(joined(rs).substr(joined(rs).size() - 2), "\r\n");
            }
        }
    }
    // There are 11 rows, so at least five of the replies must be further fragments. This keeps the
    // test from passing on single-packet replies alone.
    EXPECT_GE(replies, 16);
    const std::string cmd = "/usr/bin/python3 " +
                            testsupport::source_path("tests/tempod/data/mode6/check_replies.py") +
                            " " + pcap_path + " " + expect_path;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// The output of a command, "" when it could not run.
std::string run(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    // The exit status is dropped; callers judge a command by its output alone.
    pclose(p);
    return out;
}

// Takes the place of the configuration code's socket opening, so applying a configure request
// opens no real sockets.
void no_sockets() {}

// Nonce, MRU, ordered-list and configure replies as tshark's dissector
// reads them: each in its own field, carrying the reply's text.
TEST_F(mode6_oracle, ListAndConfigurationRepliesDecode) {
    struct config_reset {
        // Resetting on both construction and destruction gives a clean start and also cleans up
        // when an ASSERT leaves the test early.
        config_reset() { reset(); }
        ~config_reset() { reset(); }
        static void reset() {
            cfgtest::reset_all();
            config_apply_reset();
        }
    } config_modules;
    // Key 1 is the key that signs the configure requests below, so they count as coming from the
    // control key.
    ctl_auth_keyid = 1;
    apply_calls.io_open_sockets = no_sockets;
    const l_fp now = lfp(static_cast<u_int32>(testsupport::ntp_of(2026, 12, 21, 12)));
    mon_start(MON_ON);
    // Six clients with distinct addresses and ports, last heard 59 to 54 seconds before now, give
    // the MRU list something to return.
    for (int i = 1; i <= 6; i++)
        monitor_packet(addr(("203.0.113." + std::to_string(i)).c_str(), static_cast<u_short>(40000 + i)),
                       ep, lfp(now.l_ui - 60 + static_cast<u_int32>(i)));
    // the replies, by the field that must carry their text
    std::vector<std::pair<std::string, std::vector<u_char>>> asked;
    auto ask_now = [&](const char *field, const std::vector<u_char> &d) {
        // Emptying the list first leaves only this request's replies to decode. Every request
        // arrives at the same now, so the nonce is used at the very time it was issued.
        sent_packets().clear();
        deliver(src, ep, now, d.data(), static_cast<int>(d.size()));
        std::vector<reply> out;
        for (const auto &s : sent_packets()) out.push_back(decode(s.data));
        asked.emplace_back(field, d);
        return out;
    };
    const std::string pcap_path = testsupport::binary_path("mode6_list_replies.pcap");
    struct shown {
        int frame;
        std::string field, text;
    };
    std::vector<shown> want;
    {
        testsupport::Pcap pcap(pcap_path);
        // Writes the request frame and then its replies, and notes each reply's frame number with
        // the text its field must show. Request frames get no entry in want; they are counted
        // through asked.
        auto record = [&](const char *field, const std::vector<u_char> &d) {
            auto rs = ask_now(field, d);
            pcap.frame(src, ep->sin, d);
            EXPECT_FALSE(rs.empty()) << field;
            for (const reply &r : rs) {
                pcap.frame(ep->sin, src, r.raw);
                EXPECT_FALSE(r.e) << field;
                want.push_back({pcap.frames(), field, r.data});
            }
            return rs;
        };
        auto rs = record("ntp.ctrl.nonce", request(CTL_OP_REQ_NONCE, 1));
        // The nonce must be taken from the first reply before the MRU request can be built, since
        // that request has to quote it. at() throws on an empty reply instead of reading past the
        // end.
        const std::string nonce = items(rs.at(0).data).at(0).second;
        record("ntp.ctrl.mru", request(CTL_OP_READ_MRU, 2, 0, "nonce=" + nonce + ", limit=10"));
        record("ntp.ctrl.ordlist", with_mac(request(CTL_OP_READ_ORDLIST_A, 3, 0, "ifstats"), 1));
        record("ntp.ctrl.ordlist", with_mac(request(CTL_OP_READ_ORDLIST_A, 4, 0, "addr_restrictions"), 1));
        record("ntp.ctrl.configuration", with_mac(request(CTL_OP_CONFIGURE, 5, 0, "server 192.0.2.5"), 1));
        // Each line is 9 characters, so the loop stops at 113 lines or 1017 bytes; one more would
        // exceed 1022. Every line draws error text, and the answer then spans three fragments.
        std::string errors;
        while (errors.size() + 9 <= 1022) errors += "unpeer 0\n";
        EXPECT_EQ(record("ntp.ctrl.configuration", with_mac(request(CTL_OP_CONFIGURE, 6, 0, errors), 1)).size(), 3u);
    }
    // The filter prints only frames that the dissector found malformed, so no output means none.
    EXPECT_EQ(run("tshark -r " + pcap_path + " -Y _ws.malformed 2>/dev/null"), "");
    const std::vector<std::string> fields = {"ntp.ctrl.nonce", "ntp.ctrl.mru", "ntp.ctrl.ordlist",
                                             "ntp.ctrl.configuration"};
    std::string cmd = "tshark -r " + pcap_path + " -T fields -E separator=/t -e frame.number";
    for (const auto &f : fields) cmd += " -e " + f;
    std::map<int, std::vector<std::string>> table;
    std::istringstream out(run(cmd + " 2>/dev/null"));
    for (std::string line; std::getline(out, line);) {
        std::vector<std::string> cols;
        std::istringstream ls(line);
        for (std::string c; std::getline(ls, c, '\t');) cols.push_back(c);
        // getline yields no column for an empty field after the last tab, so a row with an empty
        // last field comes out one short. Padding to five columns keeps the indexing below in
        // range.
        cols.resize(1 + fields.size());
        table[std::stoi(cols[0])] = std::vector<std::string>(cols.begin() + 1, cols.end());
    }
    // Every frame, request or reply, must have a row. This also fails when tshark produced no
    // output at all.
    ASSERT_EQ(table.size(), want.size() + asked.size());
    for (const shown &w : want) {
        SCOPED_TRACE(w.field + " in frame " + std::to_string(w.frame));
        const auto &cols = table[w.frame];
        for (size_t i = 0; i < fields.size(); i++) {
            // Text that shows up under another field means the dissector took the reply for a
            // different opcode.
            if (fields[i] != w.field) {
                EXPECT_EQ(cols[i], "") << fields[i];
                continue;
            }
            // tshark shows line ends as \r and \n
            std::string shown_text;
            for (size_t k = 0; k < cols[i].size(); k++) {
                const char c = cols[i][k];
                // Turns an escape pair back into one byte, so the four characters \r\n become CR
                // and LF. A backslash before any other character, or at the very end, is kept as
                // it is.
                if (c == '\\' && k + 1 < cols[i].size() && std::strchr("rn\\", cols[i][k + 1]) != nullptr) {
                    const char e = cols[i][++k];
                    shown_text += e == 'r' ? '\r' : e == 'n' ? '\n' : '\\';
                } else {
                    shown_text += c;
                }
            }
            EXPECT_EQ(shown_text, w.text);
        }
    }
}

}  // namespace
