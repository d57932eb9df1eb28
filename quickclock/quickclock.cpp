// quickclock's start-up, end conditions, the event library glue and the
// hooks of the worker code (see quickclock.h).
#include "quickclock.h"

#include <event2/event.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <unistd.h>

#include "quickclock-opts.h"

#include "alloc.h"
#include "clock_seam.h"
#include "cmn_assert.h"
#include "exit_hook.h"
#include "init_lib.h"
#include "keys.h"
#include "kod_management.h"
#include "logging.h"
#include "ntp_libopts.h"
#include "qc_log.h"
#include "qc_trace.h"
#include "worker.h"

// Runs the client from its arguments to its exit status and holds the globals that the loop's
// callbacks share. quickclock_main sets up logging, options, the event base and the worker hooks,
// then opens the sockets, starts the lookups and stays in the dispatch. The pending counters and
// time_derived decide in check_exit_conditions when that dispatch is told to end. Worker responses
// come in through quickclock_addremove_fd, which ties a child's descriptor to worker_resp_cb. The
// events must be freed while their base still exists, so free_events precedes event_base_free.
int sock4 = -1, sock6 = -1;
struct event_base *base = nullptr;
struct event *ev_sock4 = nullptr, *ev_sock6 = nullptr;
struct event *ev_xmt_timer = nullptr;
struct event *ev_worker_timeout = nullptr;
int n_pending_dns = 0;
int n_pending_ntp = 0;
int time_derived = 0;
int time_adjusted = 0;
int shutting_down = 0;
int response_timeout = 0;
struct timeval response_tv = {0, 0};
struct timeval wakeup_tv = {0, 888888};
struct timeval gap = {0, 0};
struct timeval start_tv = {0, 0};
int ntpver = 4;
// The -1 stands until take_option_values stores the option's value divided by 1000, so 128 becomes
// 0.128.
double steplimit = -1;
int ai_fam_pref = AF_UNSPEC;
sent_pkt *fam_listheads[2] = {nullptr, nullptr};
xmt_ctx *xmt_q = nullptr;

// Used in the mismatch message alone; libevent_version_ok compares numbers and does not read this
// text.
static const char *const LIBEVENT_BUILT_WITH = "2.1.2-alpha-dev";

// Keeps the result below one second because tv_usec must stay under 1000000: 50 gives 50000, 999
// gives 999000, and 1000 or more gives 999999. Negative input counts as no gap.
long gap_usec(long milliseconds) {
    if (milliseconds < 0)
        return 0;
    if (milliseconds >= 1000)
        return 999999;
    long us = milliseconds * 1000;
    return us >= 999999 ? 999999 : us;
}

int libevent_version_ok(void) {
    ev_uint32_t v = event_get_version_number();
    // The upper 16 bits hold major and minor, so 0x02010c00 (2.1.12) gives 0x0201 and passes. The
    // patch level is ignored, while 2.0 and 2.2 fail.
    return (v >> 16) == 0x0201;
}

void gettimeofday_cached(struct event_base *b, struct timeval *tv) {
    if (b == nullptr || event_base_gettimeofday_cached(b, tv) != 0) {
        // Taken without a base or when libevent reports a failure. The division below drops what
        // is under a microsecond: 1999 ns becomes 1.
        struct timespec ts {};
        seam_clock_gettime(CLOCK_REALTIME, &ts);
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = ts.tv_nsec / 1000;
    }
}

void quickclock_libevent_log_cb(int severity, const char *msg) {
    int level;
    switch (severity) {
    case EVENT_LOG_MSG:
        level = LOG_NOTICE;
        break;
    case EVENT_LOG_WARN:
        level = LOG_WARNING;
        break;
    case EVENT_LOG_ERR:
        level = LOG_ERR;
        break;
    default:
        level = LOG_DEBUG;
        break;
    }
    // The text goes in as an argument, so a percent sign in it is not read as a format.
    msyslog(level, "%s", msg);
}

// The wait option counts only when given and enabled: `no-wait` ends the
// run at the first derived time, as no option does.
static bool waiting_for_all(void) { return HAVE_OPT(WAIT) && ENABLED_OPT(WAIT); }

void check_exit_conditions(void) {
    // Two independent reasons to stop: both counters are zero, or a time was derived and the run
    // need not wait for the rest, even with queries still pending.
    if ((n_pending_ntp == 0 && n_pending_dns == 0) || (time_derived && !waiting_for_all())) {
        // With a null time the loop still runs the callbacks already active in this round before
        // it returns, so these can run with shutting_down set.
        event_base_loopexit(base, nullptr);
        shutting_down = TRUE;
    } else {
        QC_TRACE(2, ("%d NTP and %d name queries pending\n", n_pending_ntp, n_pending_dns));
    }
}

void dec_pending_ntp(const char *name, const sockaddr_u *server) {
    (void)server;
    // The guard keeps the count from going negative, and the exit test is repeated only after a
    // real decrement.
    if (n_pending_ntp > 0) {
        --n_pending_ntp;
        check_exit_conditions();
    } else {
        QC_TRACE(1, ("n_pending_ntp was zero before decrement for %s\n", name));
    }
}

// ---- worker hooks

void quickclock_addremove_fd(int fd, int is_pipe, int remove_it) {
    if (is_pipe) {
        msyslog(LOG_ERR, "fatal: pipes not supported on systems with socketpair()");
        lib_exit(1);
    }
    blocking_child *c = nullptr;
    // The hook is given just a descriptor, so the child is found by its response end. The table
    // may have empty slots, and a descriptor that belongs to no child is ignored.
    for (size_t idx = 0; idx < blocking_children_alloc; idx++) {
        blocking_child *ch = blocking_children[idx];
        if (ch != nullptr && ch->resp_read_pipe == fd) {
            c = ch;
            break;
        }
    }
    if (c == nullptr)
        return;
    if (remove_it) {
        auto *ev = static_cast<struct event *>(c->resp_read_ctx);
        if (ev != nullptr) {
            event_del(ev);
            event_free(ev);
        }
        // Cleared so that neither a second removal nor free_events frees the same event again.
        c->resp_read_ctx = nullptr;
        return;
    }
    // The worker code's reads wait for the rest of a response themselves;
    // the event library (in its debug mode) wants watched descriptors
    // non-blocking.
    evutil_make_socket_nonblocking(fd);
    // EV_PERSIST keeps the watch after each response, and the child travels as the context, so
    // worker_resp_cb needs no search.
    struct event *ev = event_new(base, fd, EV_READ | EV_PERSIST, worker_resp_cb, c);
    if (ev == nullptr) {
        msyslog(LOG_ERR, "quickclock_addremove_fd: event_new(base, fd) failed!");
        return;
    }
    // Stored in the child because the removal branch and free_events find the event there.
    c->resp_read_ctx = ev;
    event_add(ev, nullptr);
}

void worker_resp_cb(evutil_socket_t fd, short what, void *ctx) {
    REQUIRE(EV_READ & what);
    auto *c = static_cast<blocking_child *>(ctx);
    REQUIRE(fd == c->resp_read_pipe);
    process_blocking_resp(c);
}

// One timer event serves all requests: it is created on the first call and later taken off before
// it is armed again, so a new interval replaces the old one. Zero seconds leaves it disarmed.
// Being persistent, it fires again after each interval until the next request.
void intres_timeout_req(u_int seconds) {
    if (ev_worker_timeout == nullptr) {
        ev_worker_timeout = event_new(base, -1, EV_TIMEOUT | EV_PERSIST, worker_timeout, nullptr);
        INSIST(ev_worker_timeout != nullptr);
    } else {
        event_del(ev_worker_timeout);
    }
    if (seconds == 0)
        return;
    struct timeval tv = {static_cast<time_t>(seconds), 0};
    event_add(ev_worker_timeout, &tv);
}

void worker_timeout(evutil_socket_t fd, short what, void *ctx) {
    (void)fd;
    (void)ctx;
    REQUIRE(EV_TIMEOUT & what);
    worker_idle_timer_fired();
}

// Writing -1 after each close marks the socket as gone, so a second call closes nothing and a
// reused descriptor number is not hit. The argument has no influence.
void kill_asyncio(int startfd) {
    (void)startfd;
    if (sock4 != -1) {
        close(sock4);
        sock4 = -1;
    }
    if (sock6 != -1) {
        close(sock6);
        sock6 = -1;
    }
}

// ---- start-up

// Step 6 of the start-up: the values the engine takes from the options.
static void take_option_values(void) {
    ntpver = static_cast<int>(OPT_VALUE_NTPVERSION);
    steplimit = static_cast<double>(OPT_VALUE_STEPLIMIT) / 1000.0;
    gap.tv_sec = 0;
    gap.tv_usec = gap_usec(OPT_VALUE_GAP);
}

static void free_events(void) {
    for (struct event **ev : {&ev_sock4, &ev_sock6, &ev_xmt_timer, &ev_worker_timeout}) {
        if (*ev != nullptr) {
            event_free(*ev);
            *ev = nullptr;
        }
    }
    for (size_t idx = 0; idx < blocking_children_alloc; idx++) {
        blocking_child *c = blocking_children[idx];
        if (c != nullptr && c->resp_read_ctx != nullptr) {
            event_free(static_cast<struct event *>(c->resp_read_ctx));
            c->resp_read_ctx = nullptr;
        }
    }
}

int quickclock_main(int argc, char **argv, const char *sntpVersion) {
    quickclock_init_logging(argv[0]);

    if (!libevent_version_ok()) {
        fprintf(stderr, "Incompatible libevent versions: have %s, built with %s\n",
                event_get_version(), LIBEVENT_BUILT_WITH);
        lib_exit(QC_EXIT_SOFTWARE);
    }

    init_lib();
    init_auth();

    // The result is the number of arguments used up by options; after the shift argv[0] is the
    // first host name, not the program.
    int optct = ntpOptionProcess(&quickclockOptions, argc, argv);
    argc -= optct;
    argv += optct;

    debug = static_cast<int>(OPT_VALUE_SET_DEBUG_LEVEL);
    QC_TRACE(2, ("init_lib() done, %s%s\n", ipv4_works ? "ipv4_works " : "",
                 ipv6_works ? "ipv6_works " : ""));
    take_option_values();

    if (HAVE_OPT(LOGFILE))
        open_logfile(OPT_ARG(LOGFILE));

    msyslog(LOG_INFO, "%s", sntpVersion);

    // The operand count is tested after the shift above, so a run with only -b or -c names is
    // valid.
    if (argc < 1 && !HAVE_OPT(BROADCAST) && !HAVE_OPT(CONCURRENT)) {
        printf("%s: Must supply at least one of -b hostname, -c hostname, or hostname.\n",
               progname);
        lib_exit(QC_EXIT_USAGE);
    }

    response_timeout = static_cast<int>(OPT_VALUE_TIMEOUT);
    response_tv.tv_sec = response_timeout;
    response_tv.tv_usec = 0;

    // Missing IPv6 support outranks the options, even -6. With support and neither option the
    // preference stays AF_UNSPEC.
    if (!ipv6_works) {
        QC_TRACE(1, ("No ipv6 support available, forcing ipv4\n"));
        ai_fam_pref = AF_INET;
    } else if (HAVE_OPT(IPV4)) {
        ai_fam_pref = AF_INET;
    } else if (HAVE_OPT(IPV6)) {
        ai_fam_pref = AF_INET6;
    }

    kod_init_kod_db(OPT_ARG(KOD), FALSE);

    if (HAVE_OPT(KEYFILE)) {
        key_entry *keys = nullptr;
        auth_init(OPT_ARG(KEYFILE), &keys);
    }

    // Set before the base exists, so messages from its creation are logged too. Debug mode must
    // also be enabled before any event or base is created.
    event_set_log_callback(quickclock_libevent_log_cb);
    if (debug > 0)
        event_enable_debug_mode();

    struct event_config *evcfg = event_config_new();
    if (evcfg == nullptr) {
        printf("%s: event_config_new() failed!\n", progname);
        return -1;
    }
    // Receive times are the loop's cached time: read from the precise
    // monotonic clock, not the coarse one (a few milliseconds a tick).
    event_config_set_flag(evcfg, EVENT_BASE_FLAG_PRECISE_TIMER);
    base = event_base_new_with_config(evcfg);
    event_config_free(evcfg);
    if (base == nullptr) {
        printf("%s: event_base_new() failed!\n", progname);
        return -1;
    }

    // Both settings must be in place before the first handle_lookup, since lookups run in worker
    // children whose responses are watched through this hook.
    worker_per_query = TRUE;
    addremove_io_fd = &quickclock_addremove_fd;

    open_sockets();

    if (HAVE_OPT(BROADCAST)) {
        int cn = STACKCT_OPT(BROADCAST);
        const char **cp = STACKLST_OPT(BROADCAST);
        for (int i = 0; i < cn; i++)
            handle_lookup(cp[i], CTX_BCST);
    }
    if (HAVE_OPT(CONCURRENT)) {
        int cn = STACKCT_OPT(CONCURRENT);
        const char **cp = STACKLST_OPT(CONCURRENT);
        for (int i = 0; i < cn; i++)
            handle_lookup(cp[i], CTX_UCST | CTX_CONC);
    }
    for (int i = 0; i < argc; ++i)
        handle_lookup(argv[i], CTX_UCST);

    // Outside the loop this yields the current time; it is taken after the lookups were started
    // and just before the dispatch.
    gettimeofday_cached(base, &start_tv);
    event_base_dispatch(base);
    free_events();
    event_base_free(base);
    base = nullptr;

    // Status 1 means that a step or slew was enabled but no adjustment was recorded. A run that
    // only queries returns 0, whether or not a time was derived.
    if (!time_adjusted && (ENABLED_OPT(STEP) || ENABLED_OPT(SLEW)))
        return 1;
    return 0;
}

// Must run while the base still exists, because freeing an event refers to its base. The values
// set at the end repeat the initial ones at the top, so a changed start value has to be changed in
// both places.
void quickclock_reset(void) {
    for (sent_pkt *&head : fam_listheads) {
        while (head != nullptr) {
            // The link is read before the record is freed; head is a reference, so the list head
            // itself ends up null.
            sent_pkt *next = head->link;
            free(head);
            head = next;
        }
    }
    while (xmt_q != nullptr) {
        xmt_ctx *next = xmt_q->link;
        free(xmt_q);
        xmt_q = next;
    }
    if (ev_sock4 != nullptr || ev_sock6 != nullptr || ev_xmt_timer != nullptr ||
        ev_worker_timeout != nullptr)
        free_events();
    for (int *s : {&sock4, &sock6}) {
        if (*s != -1) {
            close(*s);
            *s = -1;
        }
    }
    n_pending_dns = n_pending_ntp = 0;
    time_derived = time_adjusted = shutting_down = 0;
    response_timeout = 0;
    response_tv = {0, 0};
    wakeup_tv = {0, 888888};
    gap = {0, 0};
    start_tv = {0, 0};
    ntpver = 4;
    steplimit = -1;
    ai_fam_pref = AF_UNSPEC;
}
