// sigio_input [SECONDS]: datagrams per second through the daemon's input
// path (SIGIO, input_handler, the full-buffer queue, the main loop, a null
// receiver) against a plain blocking recvfrom loop on an equal socket in
// the same run, with 4 and with 200 watched descriptors. A child process
// sends 48-octet datagrams over loopback as fast as it can, for SECONDS
// (default 2) per measurement. Runs in a private network namespace when
// it can (as root), else on the loopback of the current one; the port is
// an ephemeral one, never 123.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "interface.h"
#include "io_handler.h"
#include "iosignal.h"
#include "logging.h"
#include "ntp_io.h"
#include "recvbuf.h"
#include "systime.h"
#include "watched_fds.h"

static unsigned long received; // by the null receiver

// The null receiver, run in place of each buffer's own.
static void null_receiver(recvbuf *) { received++; }

static double now_s()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static sockaddr_u loopback(u_short port)
{
    sockaddr_u a;
    SET_ANYADDR(&a, AF_INET);
    SET_ADDR4(&a, 0x7f000001);
    SET_PORT(&a, port);
    return a;
}

// A child sending to `to` until killed.
static pid_t start_sender(const sockaddr_u *to)
{
    pid_t pid = fork();
    if (pid == 0) {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        char pkt[48] = {0x23};
        for (;;)
            (void)sendto(s, pkt, sizeof(pkt), 0, &to->sa, SOCKLEN(to));
    }
    return pid;
}

static void stop(pid_t pid)
{
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// The daemon's path: the main loop of the daemon around the handler.
static double run_sigio(local_interface *ep, double seconds)
{
    received = 0;
    pid_t sender = start_sender(&ep->sin);
    block_io_and_alarm();
    double t0 = now_s(), t1 = t0;
    unsigned long start = 0;
    bool counting = false;
    while (t1 - t0 < seconds + 0.2) {
        if (!has_full_recv_buffer())
            io_handler();
        unblock_io_and_alarm();
        io_run_deferred();
        block_io_and_alarm();
        while (recvbuf *rb = get_full_recv_buffer()) {
            unblock_io_and_alarm();
            null_receiver(rb);
            block_io_and_alarm();
            freerecvbuf(rb);
        }
        t1 = now_s();
        if (!counting && t1 - t0 >= 0.2) { // warmed up
            counting = true;
            start = received;
            t0 = t1 - 0.2;
        }
    }
    unblock_io_and_alarm();
    stop(sender);
    return (received - start) / seconds;
}

// A plain loop on an equal socket.
static double run_plain(double seconds)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_u at = loopback(0);
    bind(s, &at.sa, SOCKLEN(&at));
    socklen_t len = sizeof(at);
    getsockname(s, &at.sa, &len);
    struct timeval tv = {0, 100000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    pid_t sender = start_sender(&at);
    unsigned long n = 0, start = 0;
    double t0 = now_s(), t1 = t0;
    bool counting = false;
    char buf[RX_BUFF_SIZE];
    while (t1 - t0 < seconds + 0.2) {
        sockaddr_u from;
        socklen_t fl = sizeof(from);
        if (recvfrom(s, buf, sizeof(buf), 0, &from.sa, &fl) > 0)
            n++;
        t1 = now_s();
        if (!counting && t1 - t0 >= 0.2) {
            counting = true;
            start = n;
            t0 = t1 - 0.2;
        }
    }
    stop(sender);
    close(s);
    return (n - start) / seconds;
}

int main(int argc, char **argv)
{
    double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    if (seconds <= 0)
        seconds = 2.0;
    bool private_ns = unshare(CLONE_NEWNET) == 0 &&
                      system("ip link set lo up 2>/dev/null") == 0;
    std::printf("sigio_input: %s, %.1f s per run\n",
                private_ns ? "private network namespace" : "current network namespace",
                seconds);

    init_systime();
    init_io();
    static local_interface ep{}; // listed in ep_list for the whole run
    ep.fd = ep.bfd = -1;
    ep.sin = loopback(0);
    ep.family = AF_INET;
    std::snprintf(ep.name, sizeof(ep.name), "lo");
    ep.fd = open_socket(&ep.sin, 0, 0, &ep);
    if (ep.fd == -1) {
        std::fprintf(stderr, "sigio_input: no socket\n");
        return 1;
    }
    socklen_t len = sizeof(ep.sin);
    getsockname(ep.fd, &ep.sin.sa, &len);
    ep_list = &ep;

    int have = 1; // the socket; idle pipes fill the watched set
    for (int watched : {4, 200}) {
        while (have < watched) {
            int p[2];
            if (pipe(p) != 0)
                break;
            maintain_activefds(p[0], 0);
            have++;
        }
        int n = 0;
        for (int fd = 0; fd <= maxactivefd; fd++)
            n += fd_isset(&activefds, fd);
        io_clr_stats();
        double sig = run_sigio(&ep, seconds);
        double plain = run_plain(seconds);
        std::printf("watched %3d: input handler %10.0f/s  recvfrom loop %10.0f/s  ratio %.2f"
                    "  (dropped %lu)\n",
                    n, sig, plain, plain > 0 ? sig / plain : 0.0, packets_dropped);
    }
    return 0;
}
