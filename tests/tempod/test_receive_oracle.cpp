// Requests built by scapy's NTP layer (data/assoc/datagrams.txt, made by
// gen_datagrams.py) go through receive; every request and every reply is
// written to a pcap, which scapy and tshark decode (check_replies.py).
#include <gtest/gtest.h>

#include <openssl/obj_mac.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "assoc_harness.h"
#include "pcap_writer.h"
#include "test_paths.h"
#include "text_io.h"

namespace {

using namespace assoctest;

// Feeds the datagrams listed in a fixture file to the engine, checks that a reply of the listed
// length comes out, or none, and records both directions in a capture file. A second file pairs
// reply frames with their request frames, and a Python script then judges the two together. The
// inner block has to end before the script starts, so that both files are closed by then.
class receive_oracle : public Engine {};

using testsupport::from_hex;

TEST_F(receive_oracle, ScapyRequestsGetRepliesThatScapyAndTsharkDecode) {
    MD5auth_setkey(1, NID_md5, reinterpret_cast<const u_char *>("sekrit"), 6);
    authtrust(1, 1);
    local_interface *ep = make_iface("192.0.2.10");
    sockaddr_u client = addr("198.51.100.1");
    std::ifstream in(testsupport::source_path("tests/tempod/data/assoc/datagrams.txt"));
    ASSERT_TRUE(in.good());
    std::string pcap_path = testsupport::binary_path("assoc_replies.pcap");
    std::string expect_path = testsupport::binary_path("assoc_replies.expect");
    int checked = 0;
    {
        testsupport::Pcap pcap(pcap_path);
        std::ofstream expect(expect_path);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream ls(line);
            std::string name, hex;
            int reply_len;
            ls >> name >> reply_len >> hex;
            auto d = from_hex(hex);
            sent_packets().clear();
            deliver(client, ep, lfp(0xeaf00000u, 0x40000000u), d.data(), static_cast<int>(d.size()));
            pcap.frame(client, ep->sin, d);
            int req_frame = pcap.frames();
            // A listed length of 0 means the request must stay unanswered. Its frame is already in
            // the capture, so the numbering still moves on.
            if (reply_len == 0) {
                EXPECT_TRUE(sent_packets().empty()) << name;
                continue;
            }
            ASSERT_EQ(sent_packets().size(), 1u) << name;
            const sent_pkt &s = sent_packets()[0];
            EXPECT_EQ(static_cast<int>(s.data.size()), reply_len) << name;
            pcap.frame(ep->sin, s.dest, s.data);
            // Read after the reply was written, so frames() now stands at the reply, while
            // req_frame kept the request's position.
            expect << pcap.frames() << " " << req_frame << " " << s.data.size() << "\n";
            checked++;
        }
    }
    // Catches an empty or shortened fixture, with which the loop would pass without checking
    // anything.
    EXPECT_EQ(checked, 6);
    std::string cmd = "/usr/bin/python3 " +
                      testsupport::source_path("tests/tempod/data/assoc/check_replies.py") + " " +
                      pcap_path + " " + expect_path;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

}  // namespace
