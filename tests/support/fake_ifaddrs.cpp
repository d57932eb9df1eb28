// A hand-built getifaddrs() list (see fake_ifaddrs.h).
#include "fake_ifaddrs.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <string>

#include <gtest/gtest.h>

#include "cmn_interface.h"

namespace testsupport {

FakeIfaddrs *FakeIfaddrs::current_ = nullptr;

// The source is a set of static functions with no object argument, so they find their data through
// current_, which holds the latest object constructed.
FakeIfaddrs::FakeIfaddrs()
{
    current_ = this;
    cmn_interfaceiter_setsource(get, release, nametoindex);
}

FakeIfaddrs::~FakeIfaddrs()
{
    cmn_interfaceiter_setsource(nullptr, nullptr, nullptr);
    current_ = nullptr;
    clear();
}

void FakeIfaddrs::clear()
{
    // The entries are owned through raw pointers. After this, pointers handed out earlier by sa()
    // or get() dangle.
    for (ifaddrs *e : entries_)
        delete e;
    entries_.clear();
    addrs_.clear();
    names_.clear();
}

sockaddr *FakeIfaddrs::sa(const char *text, u_int32 scope)
{
    sockaddr_storage ss;
    std::memset(&ss, 0, sizeof(ss));
    if (std::strchr(text, ':') != nullptr) {
        auto *s6 = reinterpret_cast<sockaddr_in6 *>(&ss);
        s6->sin6_family = AF_INET6;
        EXPECT_EQ(1, inet_pton(AF_INET6, text, &s6->sin6_addr)) << text;
        s6->sin6_scope_id = scope;
    } else {
        auto *s4 = reinterpret_cast<sockaddr_in *>(&ss);
        s4->sin_family = AF_INET;
        EXPECT_EQ(1, inet_pton(AF_INET, text, &s4->sin_addr)) << text;
    }
    // A std::list keeps its elements in place as it grows, so addresses returned earlier stay
    // valid until clear().
    addrs_.push_back(ss);
    return reinterpret_cast<sockaddr *>(&addrs_.back());
}

void FakeIfaddrs::add(const char *name, unsigned flags, sockaddr *addr, sockaddr *mask,
                      sockaddr *brd_or_dst)
{
    names_.emplace_back(name);
    // Value-initialized, so ifa_next is null and the newest entry ends the list.
    auto *e = new ifaddrs();
    e->ifa_name = const_cast<char *>(names_.back().c_str());
    e->ifa_flags = flags;
    e->ifa_addr = addr;
    e->ifa_netmask = mask;
    // On Linux ifa_broadaddr and ifa_dstaddr share a union, so this one assignment serves both.
    e->ifa_broadaddr = brd_or_dst;
    if (!entries_.empty())
        entries_.back()->ifa_next = e;
    entries_.push_back(e);
}

void FakeIfaddrs::add(const char *name, unsigned flags, const char *addr_prefix, const char *brd,
                      u_int32 scope)
{
    std::string text(addr_prefix);
    const size_t slash = text.find('/');
    const std::string address = text.substr(0, slash);
    const bool v6 = address.find(':') != std::string::npos;
    const int bits = v6 ? 128 : 32;
    // Without a slash the prefix covers the whole address, 32 or 128 bits.
    const int plen = slash == std::string::npos ? bits : std::stoi(text.substr(slash + 1));
    u_char octets[16] = {0};
    // Sets the leading plen bits, high bit first: /20 fills two octets with 0xff and gives the
    // third 0xf0, which prints as 255.255.240.0.
    for (int i = 0; i < plen; i++)
        octets[i / 8] |= static_cast<u_char>(0x80u >> (i % 8));
    char masktext[INET6_ADDRSTRLEN];
    inet_ntop(v6 ? AF_INET6 : AF_INET, octets, masktext, sizeof(masktext));
    add(name, flags, sa(address.c_str(), scope), sa(masktext),
        brd != nullptr ? sa(brd) : nullptr);
}

int FakeIfaddrs::get(ifaddrs **ifap)
{
    if (current_->fail_errno != 0) {
        errno = current_->fail_errno;
        return -1;
    }
    *ifap = current_->entries_.empty() ? nullptr : current_->entries_.front();
    return 0;
}

// Frees nothing: the object keeps the entries, so the same list can be fetched again.
void FakeIfaddrs::release(ifaddrs *) { current_->frees++; }

unsigned FakeIfaddrs::nametoindex(const char *name)
{
    for (const auto &p : current_->indexes)
        if (p.first == name)
            return p.second;
    return 0;
}

} // namespace testsupport
