// oneset's command line, start-up and main loop (see oneset.h).
#include "oneset.h"

#include <netdb.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "init_lib.h"
#include "keys.h"
#include "logging.h"
#include "ntp_getopt.h"
#include "parse.h"
#include "recvbuf.h"
#include "version.h"

// Turns the command line into global state, gathers samples from the servers and ends by handing
// over to clock_adjust(), whose result becomes the exit status. The globals below are shared with
// the exchange and adjustment code, so the switches are scanned before servers are added, keys are
// read or sockets are opened. One loop then drives everything: poll wakes it, receive() takes the
// replies, and timer() runs after SIGALRM has raised alarm_flag. It ends when complete_servers
// reaches sys_numservers.
const char *Version = TEMPOD_VERSION_TEXT("oneset");

server_record *sys_servers;
int sys_numservers;
int complete_servers;
volatile sig_atomic_t alarm_flag;
int sys_samples = DEFSAMPLES;
u_long sys_timeout = DEFTIMEOUT;
int sys_version = 4;
int sys_authenticate;
keyid_t sys_authkey;
u_int32 sys_authdelay;
const char *key_file = "/etc/tempod.keys";
int always_step;
int never_step;
int simple_query;
int verbose;
int unpriv_port;
int initializing = 1;
int ai_fam_templ = AF_UNSPEC;
int nbsock;
// The -1 marks a slot without a socket, so that oneset_reset() does not close descriptor 0 by
// mistake.
int sock_fd[MAX_AF] = {-1, -1};
int sock_family[MAX_AF];
struct pollfd fdmask[MAX_AF];

static int use_syslog;  // -s

static const char USAGE[] =
    "usage: %s [-46bBdqsuv] [-a key#] [-e delay] [-k file] [-p samples] [-o version#] "
    "[-t timeo] server ...\n";

s_fp lfp_to_sfp(const l_fp *v) {
    // C++20: >> of a negative value is arithmetic
    int64 fp = static_cast<int64>(lfp_to_u64(*v)) >> 16;
    // An l_fp has 32 integer bits but 16.16 has room for only 16, so large intervals must be
    // clamped: 40000 s becomes INT32_MAX instead of wrapping to a negative value.
    if (fp > INT32_MAX)
        return INT32_MAX;
    if (fp < INT32_MIN)
        return INT32_MIN;
    return static_cast<s_fp>(fp);
}

// The -t text as ticks: 16.16 seconds times 5, rounded, at least MINTIMEOUT.
// Signed 64-bit arithmetic: a negative time-out gives the minimum.
static u_long timeout_ticks(const l_fp *t) {
    // Adding 32768, half of 65536, rounds to the nearest tick: 1.5 s is 98304, times 5 is 491520,
    // and with the half added the division gives 8 ticks for 7.5.
    int64 ticks = (static_cast<int64>(lfp_to_sfp(t)) * TIMER_HZ + 32768) / 65536;
    return ticks < MINTIMEOUT ? MINTIMEOUT : static_cast<u_long>(ticks);
}

int scan_switches(int argc, char **argv) {
    const char *prog = argv[0];
    // Errors are counted, not returned at once, so one run reports each bad switch before the
    // usage line.
    int errflg = 0;
    int c;
    l_fp tmp;
    long value;
    unsigned long key;

    while ((c = ntp_getopt(argc, argv, "46a:bBde:k:o:p:qst:uv")) != -1) {
        switch (c) {
        case '4':
            ai_fam_templ = AF_INET;
            break;
        case '6':
            ai_fam_templ = AF_INET6;
            break;
        case 'a':
            if (!atouint(ntp_optarg, &key)) {
                errflg++;
                break;
            }
            sys_authkey = static_cast<keyid_t>(key);
            sys_authenticate = 1;
            break;
        case 'b':
            // -b and -B clear each other, so the last one given wins and the two are never both
            // set.
            always_step++;
            never_step = 0;
            break;
        case 'B':
            never_step++;
            always_step = 0;
            break;
        case 'd':
            ++debug;
            break;
        case 'e':
            // Only the fraction word is kept, so the whole seconds must be zero: 0.25 is stored as
            // 0x40000000, while 1.25 is refused.
            if (!atolfp(ntp_optarg, &tmp) || tmp.l_ui != 0) {
                fprintf(stderr, "%s: encryption delay %s is unlikely\n", prog, ntp_optarg);
                errflg++;
            } else {
                sys_authdelay = tmp.l_uf;
            }
            break;
        case 'k':
            key_file = ntp_optarg;
            break;
        case 'o':
            if (!atoint(ntp_optarg, &value)) {
                errflg++;
                break;
            }
            sys_version = static_cast<int>(value);
            break;
        case 'p':
            if (!atoint(ntp_optarg, &value))
                value = 0;
            // Text that is not a number has been turned into 0 and is reported here as well. The
            // upper limit protects the NTP_SHIFT-sized arrays that clock_filter() indexes up to
            // sys_samples.
            if (value <= 0 || value > NTP_SHIFT) {
                fprintf(stderr, "%s: number of samples (%d) is invalid\n", prog,
                        static_cast<int>(value));
                errflg++;
            } else {
                sys_samples = static_cast<int>(value);
            }
            break;
        case 'q':
            simple_query = 1;
            break;
        case 's':
            use_syslog = 1;
            break;
        case 't':
            if (!atolfp(ntp_optarg, &tmp)) {
                fprintf(stderr, "%s: timeout %s is undecodeable\n", prog, ntp_optarg);
                errflg++;
            } else {
                sys_timeout = timeout_ticks(&tmp);
            }
            break;
        case 'u':
            unpriv_port = 1;
            break;
        case 'v':
            verbose = 1;
            break;
        case '?':
        default:
            ++errflg;
            break;
        }
    }
    if (errflg) {
        fprintf(stderr, USAGE, prog);
        return 2;
    }
    return 0;
}

int onesetmain(int argc, char **argv) {
    // Static because stdio still uses the buffer after this function returns, when stdout is
    // flushed at exit.
    static char stdout_buf[1024];

    // 1: the library, the lookup family, the program name; no syslog yet
    init_lib();
    if (!ipv6_works)
        ai_fam_templ = AF_INET;
    progname = argv[0];
    syslogit = FALSE;

    if (scan_switches(argc, argv) != 0)
        return 2;

    // 2
    if (debug || simple_query)
        setvbuf(stdout, stdout_buf, _IOLBF, sizeof(stdout_buf));

    // 3
    if (use_syslog) {
        syslogit = TRUE;
        openlog("oneset", LOG_PID | LOG_NDELAY, LOG_DAEMON);
        setlogmask(debug ? LOG_UPTO(LOG_DEBUG) : LOG_UPTO(LOG_INFO));
    }

    // 4
    if (debug || verbose)
        msyslog(LOG_NOTICE, "%s", Version);

    // 5, 6
    for (int i = ntp_optind; i < argc; i++)
        addserver(argv[i]);
    if (sys_numservers == 0) {
        msyslog(LOG_ERR, "no servers can be used, exiting");
        return 1;
    }

    // 7: a key id the file lacks becomes a trusted key without a secret,
    // so requests then go out without a MAC
    if (sys_authenticate) {
        init_auth();
        if (!authreadkeys(key_file)) {
            msyslog(LOG_ERR, "no key file <%s>, exiting", key_file);
            return 1;
        }
        authtrust(sys_authkey, 1);
    }

    // 8: a failed nice is no reason to stop
    init_io();
    init_alarm();
    // A successful nice() may return -1 too, so only errno, cleared beforehand, tells a failure
    // apart. It is cleared again afterwards so that no later %m shows the stale error.
    errno = 0;
    if (nice(-12) == -1 && errno != 0)
        errno = 0;
    initializing = 0;

    // 9
    while (complete_servers < sys_numservers) {
        int was_alarmed = 0;
        if (alarm_flag) {
            was_alarmed = 1;
            // Cleared before the work starts, so an alarm arriving during receive() or timer()
            // stays raised for the next pass. Several alarms within one pass count as one tick.
            alarm_flag = 0;
        }
        // Waiting is skipped when a tick or a filled buffer is already at hand, as poll could
        // otherwise delay it.
        if (!was_alarmed && !has_full_recv_buffer()) {
            errno = 0;
            // SIGALRM normally ends this wait long before 60 s with EINTR, which is why that error
            // is not logged.
            int nfound = poll(fdmask, static_cast<nfds_t>(nbsock), 60000);
            if (nfound > 0)
                input_handler();
            else if (nfound == -1 && errno != EINTR)
                msyslog(LOG_ERR, "poll() error: %m");
            else if (nfound == 0 && errno != 0)
                msyslog(LOG_DEBUG, "poll(): nfound = %d, error: %m", nfound);
            // Looks again, because the alarm that interrupted poll should be served in this pass.
            if (alarm_flag) {
                was_alarmed = 1;
                alarm_flag = 0;
            }
        }
        // Replies are taken before timer() runs, so samples that have already arrived count when a
        // due server gets its next transmit(). Each buffer is released right after receive(),
        // which must therefore not keep the pointer.
        while (has_full_recv_buffer()) {
            recvbuf *rbuf = get_full_recv_buffer();
            if (rbuf == nullptr)
                break;
            receive(rbuf);
            freerecvbuf(rbuf);
        }
        if (was_alarmed)
            timer();
    }

    // 10
    return clock_adjust();
}

void oneset_reset(void) {
    while (sys_servers != nullptr) {
        // The link is read before the record that holds it is freed.
        server_record *next = sys_servers->link;
        free(sys_servers);
        sys_servers = next;
    }
    // Needs the old nbsock, so the count is zeroed only after the sockets are closed.
    for (int i = 0; i < nbsock; i++)
        if (sock_fd[i] >= 0)
            close(sock_fd[i]);
    sys_numservers = 0;
    complete_servers = 0;
    alarm_flag = 0;
    sys_samples = DEFSAMPLES;
    sys_timeout = DEFTIMEOUT;
    sys_version = 4;
    sys_authenticate = 0;
    sys_authkey = 0;
    sys_authdelay = 0;
    key_file = "/etc/tempod.keys";
    always_step = never_step = simple_query = verbose = unpriv_port = 0;
    use_syslog = 0;
    initializing = 1;
    ai_fam_templ = AF_UNSPEC;
    nbsock = 0;
    for (int i = 0; i < MAX_AF; i++) {
        sock_fd[i] = -1;
        sock_family[i] = 0;
        fdmask[i] = {};
    }
    current_time = 0;
    debug = 0;
    set_xmit_sendpkt(nullptr);
    reset_recvbuff();
    ntp_getopt_reset();
}
