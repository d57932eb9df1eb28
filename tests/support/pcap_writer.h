// A minimal pcap writer for tests: raw IPv4 frames (link type 101) carrying
// UDP datagrams, so that tshark and scapy can decode what a test sent and
// received.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "ntp_types.h"
#include "sockaddr.h"

namespace testsupport {

class Pcap {
public:
    explicit Pcap(const std::string &path);
    ~Pcap();
    Pcap(const Pcap &) = delete;
    Pcap &operator=(const Pcap &) = delete;
    // One datagram from s to d (IPv4 addresses and ports).
    void frame(const sockaddr_u &s, const sockaddr_u &d, const std::vector<u_char> &payload);
    // Frames written so far (the last one's number).
    int frames() const { return n_; }

private:
    void put32(u_int32 v);
    void put16(u_short v);
    std::FILE *f_;
    int n_ = 0;
};

}  // namespace testsupport
