// Reads a symmetric key file with the library's key table and prints the
// number of keys, then for each key id given the MAC (digest octets, in
// hexadecimal) that authencrypt makes over the packet.
//
// Usage: keyfile_mac KEYFILE PACKET_HEX KEYID...
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "keys.h"

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: keyfile_mac KEYFILE PACKET_HEX KEYID...\n");
        return 2;
    }
    init_auth();
    if (!authreadkeys(argv[1])) {
        std::fprintf(stderr, "keyfile_mac: cannot read %s\n", argv[1]);
        return 1;
    }
    std::printf("keys %lu\n", authnumkeys);
    std::string hex = argv[2];
    std::vector<unsigned char> packet;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        packet.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    for (int i = 3; i < argc; i++) {
        keyid_t id = static_cast<keyid_t>(std::strtoul(argv[i], nullptr, 10));
        authtrust(id, 1);
        std::vector<unsigned char> buf(packet);
        buf.resize(packet.size() + 4 + 64);
        size_t len = authencrypt(id, buf.data(), packet.size());
        std::printf("%u ", id);
        for (size_t j = 4; j < len; j++)
            std::printf("%02x", buf[packet.size() + j]);
        std::printf("\n");
    }
    return 0;
}
