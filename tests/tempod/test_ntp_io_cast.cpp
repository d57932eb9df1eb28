// Multicast groups and broadcast reception on the records of a real scan,
// in a private network namespace (and, for broadcasts, a peer namespace
// behind a veth pair), with ip(8), ss(8) and scapy as witnesses.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "init_lib.h"
#include "interface.h"
#include "io_testing.h"
#include "logging.h"
#include "nic_rules.h"
#include "ntp_io.h"
#include "recvbuf.h"
#include "socktoa.h"
#include "watched_fds.h"

namespace {

using iotest::addr;

// True only when poll reports one ready descriptor; a timeout (0) and an error (-1) both come back
// as false. The tests call it before input_handler so that the datagram is already queued on the
// socket.
bool wait_readable(int fd, int ms = 3000)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

class Cast : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        // GTEST_SKIP leaves SetUp at once and the test body is not run, but TearDown still is, so
        // TearDown has to cope with none of the resets below having been done.
        if (!iotest::enter_private_netns(&why))
            GTEST_SKIP() << why;
        // The default action of SIGIO would end the test process.
        std::signal(SIGIO, SIG_IGN); // the handler is called by hand here
        ipv4_works = ipv6_works = 1;
        interface_reset();
        nic_rules_reset();
        watched_fds_reset();
        io_reset();
        reset_recvbuff();
        init_recvbuff(10);
    }
    void TearDown() override
    {
        // The loop ends only because remove_interface takes the head off ep_list. The pointer is
        // saved first, since the head changes before the record is deleted.
        while (ep_list != nullptr) {
            local_interface *ep = ep_list;
            remove_interface(ep);
            delete_interface(ep);
        }
        interface_reset();
        nic_rules_reset();
        watched_fds_reset();
        reset_recvbuff();
        io_reset();
    }
    // Returns the first record with this address that has every bit of flags set; with the default
    // of 0 the address alone decides. Null means no match.
    static local_interface *find(const char *text, u_int32 flags = 0)
    {
        sockaddr_u a = addr(text);
        for (local_interface *ep = ep_list; ep != nullptr; ep = ep->link)
            if (ADDR_EQ(&ep->sin, &a) && (ep->flags & flags) == flags)
                return ep;
        return nullptr;
    }
    static int group_records()
    {
        int n = 0;
        for (local_interface *ep = ep_list; ep != nullptr; ep = ep->link)
            n += (ep->flags & INT_MCASTIF) != 0;
        return n;
    }
};

TEST_F(Cast, MulticastGroupsAreJoinedAndLeftWithoutTrace)
{
    // This must precede create_sockets, whose scan has to find 10.9.0.1. The multicast flag and
    // the route let group traffic use lo.
    ASSERT_EQ(iotest::sh("ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo && "
                         "ip addr add 10.9.0.1/24 dev lo"),
              0);
    create_sockets(123);
    local_interface *unicast = find("10.9.0.1");
    ASSERT_NE(unicast, nullptr);
    EXPECT_EQ(mc4_list, unicast); // the loopback records never enter it
    EXPECT_EQ(unicast->mc_link, nullptr);

    iotest::LogCapture log;
    sockaddr_u group = addr("224.0.1.1");
    const std::string maddr = "ip maddr show dev lo";
    const std::string sockets = "ss -ulpn";
    // The second round shows that leaving a group frees its address and port well enough to join
    // again.
    for (int round = 0; round < 2; round++) { // add, del, add, del
        io_multicast_add(&group);
        local_interface *g = find("224.0.1.1", INT_MCASTIF);
        ASSERT_NE(g, nullptr) << round;
        EXPECT_EQ(group_records(), 1);
        EXPECT_EQ(g->num_mcast, 1);
        EXPECT_NE(iotest::sh_out(maddr).find("224.0.1.1"), std::string::npos);
        EXPECT_NE(iotest::sh_out(sockets).find("224.0.1.1:123"), std::string::npos);

        // the group's datagrams arrive on its record
        if (round == 0) {
            int s = socket(AF_INET, SOCK_DGRAM, 0);
            struct in_addr ifa = unicast->sin.sa4.sin_addr;
            // Selects the outgoing interface by its address, so the datagram leaves through lo and
            // is looped back to the group's member on this host.
            setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof(ifa));
            ASSERT_EQ(sendto(s, "m", 1, 0, &group.sa, SOCKLEN(&group)), 1);
            ASSERT_TRUE(wait_readable(g->fd));
            l_fp ts{};
            input_handler(&ts);
            EXPECT_EQ(g->received, 1);
            recvbuf *rb;
            bool seen = false;
            // Empties the whole queue and gives back each buffer, including those of other
            // records; seen stays true once the group's record has turned up.
            while ((rb = get_full_recv_buffer()) != nullptr) {
                seen = seen || rb->dstadr == g;
                freerecvbuf(rb);
            }
            EXPECT_TRUE(seen);
            close(s);
            // Adding a group that is already joined must leave the single record alone. It is also
            // not logged as a join, so the two rounds give exactly two "Joined" lines at the end.
            io_multicast_add(&group);
            EXPECT_EQ(log.count("Duplicate request found for multicast address 224.0.1.1"), 1);
            EXPECT_EQ(group_records(), 1);
        }

        io_multicast_del(&group);
        EXPECT_EQ(group_records(), 0) << round;
        EXPECT_EQ(iotest::sh_out(maddr).find("224.0.1.1"), std::string::npos) << round;
        EXPECT_EQ(iotest::sh_out(sockets).find("224.0.1.1"), std::string::npos) << round;
    }
    EXPECT_EQ(log.count("Joined 224.0.1.1 socket to multicast group 224.0.1.1"), 2);
    EXPECT_EQ(log.count("IP_DROP_MEMBERSHIP failed"), 0);

    sockaddr_u plain = addr("10.9.0.1");
    io_multicast_add(&plain); // not a group: nothing
    EXPECT_EQ(group_records(), 0);
    io_multicast_del(&plain);
    EXPECT_EQ(log.count("invalid multicast address 10.9.0.1"), 1);
}

// A process in a network namespace of its own, stopped by its pid.
struct PeerNamespace {
    // Stays -1 if start was never called or fork failed. The destructor tests for a positive value
    // because kill with -1 would signal every process it may reach.
    pid_t pid = -1;
    bool start()
    {
        pid = fork();
        if (pid == 0) {
            // unshare replaces itself with sleep, so pid remains that of the process holding the
            // namespace. The 60 seconds also bound how long a test can use it.
            execlp("unshare", "unshare", "-n", "sleep", "60", static_cast<char *>(nullptr));
            // _exit keeps the child from running the parent's exit handlers or flushing its copied
            // output buffers.
            _exit(127);
        }
        // Up to 100 tries with 20 ms pauses, so about two seconds plus the time of the commands.
        // An empty link means the process could not be read and counts as not ready.
        for (int i = 0; i < 100; i++) { // until sleep runs in the new namespace
            std::string mine = iotest::sh_out("readlink /proc/self/ns/net");
            std::string its = iotest::sh_out("readlink /proc/" + std::to_string(pid) + "/ns/net");
            if (!its.empty() && its != mine)
                return true;
            usleep(20000);
        }
        return false;
    }
    // Only the first simple command of cmd enters the peer's network; a chain with && must be
    // wrapped in sh -c '...', or its later parts would run on this side.
    int run(const std::string &cmd) const
    {
        return iotest::sh("nsenter -t " + std::to_string(pid) + " -n " + cmd);
    }
    ~PeerNamespace()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

TEST_F(Cast, BroadcastsAreHeardOnceOnTheirRecord)
{
    if (iotest::sh("/usr/bin/python3 -c 'import scapy' 2>/dev/null") != 0)
        GTEST_SKIP() << "no scapy";
    PeerNamespace peer;
    ASSERT_TRUE(peer.start());
    std::string pid = std::to_string(peer.pid);
    ASSERT_EQ(iotest::sh("ip link add veth0 type veth peer name veth1 && "
                         "ip link set veth1 netns " + pid + " && "
                         "ip addr add 10.99.0.1/24 brd + dev veth0 && ip link set veth0 up"),
              0);
    ASSERT_EQ(peer.run("sh -c 'ip link set lo up && ip addr add 10.99.0.2/24 brd + dev veth1 && "
                       "ip link set veth1 up'"),
              0);
    create_sockets(123);
    local_interface *v = find("10.99.0.1");
    ASSERT_NE(v, nullptr);

    iotest::LogCapture log;
    io_setbclient();
    EXPECT_TRUE(broadcast_client_enabled);
    EXPECT_EQ(log.count("Listen for broadcasts to 10.99.0.255 on interface #" +
                        std::to_string(v->ifnum) + " veth0"),
              1);
    ASSERT_NE(v->bfd, -1);
    EXPECT_TRUE(v->flags & INT_BCASTOPEN);
    EXPECT_TRUE(fd_isset(&activefds, v->bfd));

    // sendp writes a complete Ethernet frame, so the peer needs no socket on port 123. The default
    // NTP() layer is 48 bytes, the recv_length expected below.
    ASSERT_EQ(peer.run("/usr/bin/python3 -c \"from scapy.all import *; "
                       "sendp(Ether(dst='ff:ff:ff:ff:ff:ff')/IP(src='10.99.0.2',"
                       "dst='10.99.0.255')/UDP(sport=123,dport=123)/NTP(), iface='veth1', "
                       "verbose=0)\""),
              0);
    ASSERT_TRUE(wait_readable(v->bfd));
    l_fp ts{};
    input_handler(&ts);
    int from_bfd = 0;
    while (recvbuf *rb = get_full_recv_buffer()) {
        // Buffers that came through other sockets are released uncounted; exactly one must come
        // from the broadcast socket.
        if (rb->fd == v->bfd) {
            from_bfd++;
            EXPECT_EQ(rb->dstadr, v);
            EXPECT_EQ(rb->recv_length, 48);
        }
        freerecvbuf(rb);
    }
    EXPECT_EQ(from_bfd, 1);

    // A second address of the network: Linux would let it bind the same
    // broadcast address too (both with SO_REUSEADDR); it is not opened twice.
    ASSERT_EQ(iotest::sh("ip addr add 10.99.0.3/24 brd + dev veth0"), 0);
    update_interfaces(123, nullptr, nullptr); // reopens broadcast reception
    local_interface *w = find("10.99.0.3");
    ASSERT_NE(w, nullptr);
    // No descriptor together with no logged failure shows that the open was skipped rather than
    // tried and refused. The count from ss confirms one socket on the address.
    EXPECT_EQ(w->bfd, -1);
    EXPECT_EQ(log.count("failed to listen for broadcasts"), 0);
    EXPECT_EQ(iotest::sh_out("ss -uan | grep -c '10.99.0.255:123'"), "1\n");

    // Saved because io_unsetbclient sets the field to -1, and the old number is needed to check
    // that it has left activefds.
    int bfd = v->bfd;
    io_unsetbclient();
    EXPECT_EQ(log.count("stop listening for broadcasts to 10.99.0.255 on interface #" +
                        std::to_string(v->ifnum) + " veth0"),
              1);
    EXPECT_EQ(v->bfd, -1);
    EXPECT_FALSE(v->flags & INT_BCASTOPEN);
    EXPECT_FALSE(fd_isset(&activefds, bfd));
    EXPECT_FALSE(broadcast_client_enabled);
}

} // namespace
