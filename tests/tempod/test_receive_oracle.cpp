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
#include "test_paths.h"

namespace {

using namespace assoctest;

class receive_oracle : public Engine {};

std::vector<u_char> from_hex(const std::string &h) {
    std::vector<u_char> v;
    for (size_t i = 0; i + 1 < h.size(); i += 2) v.push_back(static_cast<u_char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return v;
}

// A minimal pcap writer: raw IPv4 frames (link type 101) with UDP.
class Pcap {
public:
    explicit Pcap(const std::string &path) : f_(std::fopen(path.c_str(), "wb")) {
        const u_int32 hdr[] = {0xa1b2c3d4u, 0x00040002u, 0, 0, 65535, 101};
        // version 2.4 as two 16-bit fields, little-endian like the rest
        put32(hdr[0]);
        put16(2);
        put16(4);
        put32(0);
        put32(0);
        put32(hdr[4]);
        put32(hdr[5]);
    }
    ~Pcap() {
        if (f_) std::fclose(f_);
    }
    void frame(const sockaddr_u &s, const sockaddr_u &d, const std::vector<u_char> &payload) {
        std::vector<u_char> ip(28 + payload.size());
        size_t tot = ip.size();
        ip[0] = 0x45;
        ip[2] = static_cast<u_char>(tot >> 8);
        ip[3] = static_cast<u_char>(tot);
        ip[8] = 64;
        ip[9] = 17;
        std::memcpy(&ip[12], &s.sa4.sin_addr, 4);
        std::memcpy(&ip[16], &d.sa4.sin_addr, 4);
        u_int32 sum = 0;
        for (int i = 0; i < 20; i += 2) sum += (ip[i] << 8) | ip[i + 1];
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        ip[10] = static_cast<u_char>(~sum >> 8);
        ip[11] = static_cast<u_char>(~sum);
        u_short sp = SRCPORT(&s), dp = SRCPORT(&d), ul = static_cast<u_short>(8 + payload.size());
        ip[20] = static_cast<u_char>(sp >> 8);
        ip[21] = static_cast<u_char>(sp);
        ip[22] = static_cast<u_char>(dp >> 8);
        ip[23] = static_cast<u_char>(dp);
        ip[24] = static_cast<u_char>(ul >> 8);
        ip[25] = static_cast<u_char>(ul);
        std::memcpy(&ip[28], payload.data(), payload.size());
        put32(1766318400u + static_cast<u_int32>(++n_));
        put32(0);
        put32(static_cast<u_int32>(tot));
        put32(static_cast<u_int32>(tot));
        std::fwrite(ip.data(), 1, tot, f_);
        std::fflush(f_);
    }
    int frames() const { return n_; }

private:
    void put32(u_int32 v) { std::fwrite(&v, 4, 1, f_); }
    void put16(u_short v) { std::fwrite(&v, 2, 1, f_); }
    std::FILE *f_;
    int n_ = 0;
};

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
        Pcap pcap(pcap_path);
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
            if (reply_len == 0) {
                EXPECT_TRUE(sent_packets().empty()) << name;
                continue;
            }
            ASSERT_EQ(sent_packets().size(), 1u) << name;
            const sent_pkt &s = sent_packets()[0];
            EXPECT_EQ(static_cast<int>(s.data.size()), reply_len) << name;
            pcap.frame(ep->sin, s.dest, s.data);
            expect << pcap.frames() << " " << req_frame << " " << s.data.size() << "\n";
            checked++;
        }
    }
    EXPECT_EQ(checked, 6);
    std::string cmd = "/usr/bin/python3 " +
                      testsupport::source_path("tests/tempod/data/assoc/check_replies.py") + " " +
                      pcap_path + " " + expect_path;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

}  // namespace
