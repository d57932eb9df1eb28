// The message exchange between two hosts (tests/tempod/autokey_pair.h).
#include <gtest/gtest.h>

#include "autokey_pair.h"

namespace {

using autokeypair::HostSpec;
using autokeypair::Pair;

class AutokeyExchangePair : public autokeytest::Host {
protected:
    std::string dir;
    void SetUp() override {
        Host::SetUp();
        char tmpl[] = "/tmp/autokey-pair.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::filesystem::remove_all(dir);
        Host::TearDown();
    }
};

TEST_F(AutokeyExchangePair, Explore) {
    HostSpec srv{"srv", "192.0.2.1", "", "", true, true, "", nullptr};
    HostSpec cli{"cli", "192.0.2.2", "", "", false, false, "", [](local_interface *ep) {
                     sockaddr_u s = assoctest::addr("192.0.2.1");
                     peer_config(&s, nullptr, ep, MODE_CLIENT, 4, 4, 4,
                                 FLAG_CONFIG | FLAG_SKEY | FLAG_IBURST, 0, 0, "grp");
                 }};
    Pair pair(dir, &clock, srv, cli);
    pair.run(300, 1, [](const std::string &r) {
        return (Pair::value(r, "status") & 0x7f00) == 0x7f00;
    });
    std::printf("%s\n%s\n", pair.report(1).c_str(), pair.cryptostats(1).c_str());
    std::printf("%s\n", pair.report(0).c_str());
    for (const auto &d : pair.trace()) {
        std::printf("%lu %d len %zu key %08x:", d.tick, d.from, d.data.size(), autokeypair::keyid_of(d.data));
        for (auto f : autokeypair::fields_of(d.data)) std::printf(" %08x/%u", f.first, f.second);
        std::printf("\n");
    }
}

}  // namespace
