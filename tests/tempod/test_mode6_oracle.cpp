// Mode 6 replies as independent decoders read them: every request and
// reply of a set of cases goes into a pcap, with the fields each reply
// must show; data/mode6/check_replies.py decodes them with tshark and
// scapy and checks the MACs with hashlib.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "mode6_harness.h"
#include "pcap_writer.h"
#include "test_paths.h"

namespace {

using namespace m6test;

class mode6_oracle : public Mode6 {};

TEST_F(mode6_oracle, TsharkAndScapyDecodeTheReplies) {
    sys_leap = 3;
    report_event(14, nullptr, nullptr);  // system status: 1 event, code 14
    for (int i = 0; i < 118; i++) {
        sockaddr_u a = addr(("10.1.0." + std::to_string(1 + i)).c_str());
        ASSERT_NE(peer_config(&a, nullptr, ep, MODE_CLIENT, 4, 6, 10, FLAG_CONFIG, 0, 0, nullptr), nullptr);
    }
    for (int i = 1; i <= 3; i++) {
        std::string note = "note" + std::to_string(i) + "=\"" + std::string(200, static_cast<char>('a' + i)) + "\"";
        set_sys_var(note.c_str(), note.size() + 1, DEF);
    }
    const std::string leap1 = "2603000500000000000000066c6561703d31000000000000";
    auto failed = with_mac(request(CTL_OP_READVAR, 40, 0, "stratum"), 1);
    failed.back() ^= 1;
    struct row {
        const char *what;
        std::vector<u_char> d;
        const char *key;   // the replies' MAC: none, md5, sha1, id0
        int err;           // -1 none
        bool text;
    };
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
        testsupport::Pcap pcap(pcap_path);
        std::ofstream expect(expect_path);
        // expect: frame request-frame key r more opcode sequence offset count li clksrc
        //         evcount evcode err
        for (const row &r : rows) {
            SCOPED_TRACE(r.what);
            const u_int st = ctlsysstatus();  // what the reply carries (a read under a MAC clears the count)
            auto rs = ask(r.d);
            pcap.frame(src, ep->sin, r.d);
            const int req = pcap.frames();
            const reply q = decode(r.d);
            ASSERT_FALSE(rs.empty());
            u_int offset = 0;
            for (size_t i = 0; i < rs.size(); i++) {
                pcap.frame(ep->sin, src, rs[i].raw);
                const bool last = i + 1 == rs.size();
                expect << pcap.frames() << " " << req << " " << r.key << " 1 " << (last ? 0 : 1)
                       << " " << q.op << " " << q.seq << " " << offset << " " << rs[i].count;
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
    EXPECT_GE(replies, 16);
    const std::string cmd = "/usr/bin/python3 " +
                            testsupport::source_path("tests/tempod/data/mode6/check_replies.py") +
                            " " + pcap_path + " " + expect_path;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

}  // namespace
