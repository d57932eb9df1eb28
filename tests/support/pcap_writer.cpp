/*
 * Writes a capture file whose packets are built by hand. The constructor writes the file header,
 * and frame() adds a record header, an IPv4 header and a UDP header before each payload. put32 and
 * put16 write in host byte order, while the packet's own fields are stored high octet first.
 */
#include "pcap_writer.h"

#include <cstring>

namespace testsupport {

Pcap::Pcap(const std::string &path) : f_(std::fopen(path.c_str(), "wb")) {
    // little-endian like the rest: magic, version 2.4, zone, accuracy,
    // snapshot length, link type
    put32(0xa1b2c3d4u);
    put16(2);
    put16(4);
    put32(0);
    put32(0);
    put32(65535);
    put32(101);
}

Pcap::~Pcap() {
    if (f_) std::fclose(f_);
}

void Pcap::frame(const sockaddr_u &s, const sockaddr_u &d, const std::vector<u_char> &payload) {
    // 20 octets of IPv4 header and 8 of UDP. The UDP checksum stays zero, which over IPv4 means
    // that none was computed.
    std::vector<u_char> ip(28 + payload.size());
    size_t tot = ip.size();
    ip[0] = 0x45;
    ip[2] = static_cast<u_char>(tot >> 8);
    ip[3] = static_cast<u_char>(tot);
    ip[8] = 64;
    ip[9] = 17;
    std::memcpy(&ip[12], &s.sa4.sin_addr, 4);
    std::memcpy(&ip[16], &d.sa4.sin_addr, 4);
    // Summed while the checksum field is still zero; carries are folded back in, so 0x1fffe
    // becomes 0xffff.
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
    // The time stamp is a fixed base plus the frame number, so it needs no clock.
    put32(1766318400u + static_cast<u_int32>(++n_));
    put32(0);
    put32(static_cast<u_int32>(tot));
    put32(static_cast<u_int32>(tot));
    std::fwrite(ip.data(), 1, tot, f_);
    std::fflush(f_);
}

void Pcap::put32(u_int32 v) { std::fwrite(&v, 4, 1, f_); }
void Pcap::put16(u_short v) { std::fwrite(&v, 2, 1, f_); }

}  // namespace testsupport
