// The one-second timer and the leap-second state.
#include "timer.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "clock_seam.h"
#include "crypto.h"
#include "events.h"
#include "exit_hook.h"
#include "interface.h"
#include "iosignal.h"
#include "keys.h"
#include "leapsec.h"
#include "logging.h"
#include "loopfilter.h"
#include "packet.h"
#include "peer.h"
#include "proto.h"
#include "refclock.h"
#include "stats.h"
#include "stubs.h"
#include "systime.h"
#include "tempodmain.h"
#include "transmit.h"
#include "worker.h"

// System event codes reported here.
static constexpr int TIMER_EVNT_ARMED = 9;
static constexpr int TIMER_EVNT_DISARMED = 10;
static constexpr int TIMER_EVNT_LEAP = 11;
static constexpr int TIMER_EVNT_LEAPVAL = 15;

static timer_t timer_id;
static struct itimerspec itimer;

const timer_calls_t timer_calls_default = {
    adj_host_clock,  refclock_timer,   transmit,          refclock_transmit,
    crypto_update,   huffpuff,         auth_agekeys,      interface_update,
    worker_idle_timer_fired, write_stats, check_leap_file, step_systime,
    report_event,
};
// A writable copy of the default table: an entry can be replaced at run time and restored from
// timer_calls_default.
timer_calls_t timer_calls = timer_calls_default;

// Shared by init_timer() and timer_reset(). keys_timer, leapsec and leapdif are not touched here,
// so init_timer() leaves them as they stand.
static void set_timer_vars(void) {
    alarm_flag = 0;
    alarm_overflow = 0;
    // The first tick makes current_time 1, so a due time of 0 or 1 falls on that tick, while the
    // statistics wait for tick 3600. For worker_idle_timer 0 means off instead.
    adjust_timer = 1;
    stats_timer = 3600;
    check_leapfile = 0;
    huffpuff_timer = 0;
    interface_timer = 0;
    worker_idle_timer = 0;
    timer_xmtcalls = 0;
    timer_timereset = 0;
    current_time = 0;
}

void timer_reset(void) {
    set_timer_vars();
    keys_timer = 0;
    leapsec = 0;
    leapdif = 0;
}

// Flags of 0 make it_value a time from now and not an absolute time. A failure is fatal, since
// without the alarm no periodic duty would run.
static void arm_timer(void) {
    if (interval_timer_calls.timer_settime(timer_id, 0, &itimer, nullptr) == -1) {
        msyslog(LOG_ERR, "interval timer %s failed, %m", "timer_settime");
        lib_exit(1);
    }
}

void init_timer(void) {
    set_timer_vars();
    if (interval_timer_calls.timer_create(CLOCK_REALTIME, nullptr, &timer_id) == -1) {
        msyslog(LOG_ERR, "timer_create failed, %m");
        lib_exit(1);
    }
    // The handler is installed before the timer is armed: the default action of SIGALRM would end
    // the process.
    signal_no_reset(SIGALRM, alarming);
    itimer.it_interval.tv_sec = itimer.it_value.tv_sec = 1;
    itimer.it_interval.tv_nsec = itimer.it_value.tv_nsec = 0;
    arm_timer();
}

void reinit_timer(void) {
    // Zeroed first, so that a failed timer_gettime leaves zeros, which the checks below turn into
    // a full second.
    std::memset(&itimer, 0, sizeof(itimer));
    interval_timer_calls.timer_gettime(timer_id, &itimer);
    if (itimer.it_value.tv_sec < 0 || itimer.it_value.tv_sec > 1)
        itimer.it_value.tv_sec = 1;
    if (itimer.it_value.tv_nsec < 0)
        itimer.it_value.tv_nsec = 0;
    // timer_settime disarms a timer whose it_value is all zero, so a remainder of exactly 0
    // becomes 1 s. A remainder of 0.4 s is kept, and the next tick comes on its old schedule.
    if (itimer.it_value.tv_sec == 0 && itimer.it_value.tv_nsec == 0)
        itimer.it_value.tv_sec = 1;
    itimer.it_interval.tv_sec = 1;
    itimer.it_interval.tv_nsec = 0;
    arm_timer();
}

// Called from the signal handler, hence plain write(), which is async-signal-safe, where stdio is
// not.
static void note_to_stdout(const char *text) {
    ssize_t rc = write(1, text, std::strlen(text));
    (void)rc;
}

// Alarms are not queued: if three arrive before the main loop clears alarm_flag, the first sets
// the flag and the other two raise alarm_overflow to 2. While initializing is set, neither
// variable changes.
void alarming(int sig) {
    (void)sig;
    // the write below may fail (a standard output whose reader has gone):
    // the interrupted code must not find its errno changed
    const int saved_errno = errno;
    const char *msg;
    if (initializing) {
        msg = "alarming: initializing TRUE\n";
    } else if (alarm_flag) {
        alarm_overflow = alarm_overflow + 1;
        msg = "alarming: overflow\n";
    } else {
        alarm_flag = 1;
        msg = "alarming: normal\n";
    }
    if (debug > 3)
        note_to_stdout(msg);
    errno = saved_errno;
}

// The argument is a due time on the current_time scale, not a duration; timer() passes
// current_time + interface_interval.
void timer_interfacetimeout(u_long timeout) { interface_timer = timeout; }

void intres_timeout_req(u_int seconds) {
    worker_idle_timer = seconds > 0 ? current_time + seconds : 0;
}

void timer_clr_stats(void) {
    sigset_t alrm, old;
    sigemptyset(&alrm);
    sigaddset(&alrm, SIGALRM);
    // The handler reads, adds and stores alarm_overflow, so it must not run in the middle of the
    // clearing. The old mask is put back instead of unblocking SIGALRM, which keeps it blocked for
    // a caller that had it blocked already.
    sigprocmask(SIG_BLOCK, &alrm, &old);
    alarm_overflow = 0;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    timer_xmtcalls = 0;
    timer_timereset = current_time;
}

// current_time advances first, and every due time below is compared with the new value. Duties
// that add a fixed period to their old due time keep their phase even when a tick runs late.
void timer(void) {
    struct peer *p, *next_peer;

    // 1.
    current_time++;

    // 2. the once-a-second adjustment and the clocks' timers
    if (adjust_timer <= current_time) {
        adjust_timer += 1;
        timer_calls.adj_host_clock();
        for (p = peer_list; p != nullptr; p = next_peer) {
            next_peer = p->list_link;
            if (p->flags & FLAG_REFCLOCK)
                timer_calls.refclock_timer(p);
        }
    }

    // 3. polls due
    for (p = peer_list; p != nullptr; p = next_peer) {
        // The link is read before the calls because transmit() can remove p through unpeer().
        next_peer = p->list_link;
        // Drains one second of the sending allowance per tick. A packet sent with minpoll 6 adds
        // 62, which is gone after 62 ticks.
        if (p->headway > 0)
            p->headway--;
        if (p->next_poll <= current_time) {
            timer_xmtcalls++;
            if (p->flags & FLAG_REFCLOCK)
                timer_calls.refclock_transmit(p);
            else
                timer_calls.transmit(p);
        }
    }

    // 4. orphan mode
    if (sys_orphan < STRATUM_UNSPEC && sys_peer == nullptr && current_time > orphwait) {
        // Only the change out of the unsynchronised state calls crypto_update, and sys_leap is
        // already new by then. The stratum, reference id and zeroed offsets below are written
        // again on each orphan tick.
        if (sys_leap == LEAP_NOTINSYNC) {
            sys_leap = LEAP_NOWARNING;
            if (crypto_flags)
                timer_calls.crypto_update();
        }
        sys_stratum = static_cast<u_char>(sys_orphan);
        if (sys_stratum > 1)
            sys_refid = htonl(0x7f000001);
        else
            std::memcpy(&sys_refid, "LOOP", 4);
        sys_offset = 0;
        sys_rootdelay = 0;
        sys_rootdisp = 0;
    }

    // 5. the clock and the Unix time (the era pivot)
    l_fp now;
    get_systime(&now);
    struct timespec ts;
    seam_clock_gettime(CLOCK_REALTIME, &ts);
    // now.l_ui has just 32 bits of seconds and wraps, so the Unix time goes along to settle which
    // era it belongs to.
    time_t tnow = ts.tv_sec;

    // 6.-7. leap-second state and the leap indicator
    if (leapsec > LSPROX_NOWARN || (current_time & 7) == 0)
        check_leapsec(now.l_ui, &tnow, sys_leap == LEAP_NOTINSYNC);
    // The indicator is derived anew each tick, so it falls back to no warning once the leap is
    // over. An unsynchronised clock keeps its state.
    if (sys_leap != LEAP_NOTINSYNC) {
        if (leapsec >= LSPROX_ANNOUNCE && leapdif > 0)
            sys_leap = LEAP_ADDSECOND;
        else if (leapsec >= LSPROX_ANNOUNCE && leapdif < 0)
            sys_leap = LEAP_DELSECOND;
        else
            sys_leap = LEAP_NOWARNING;
    }

    // 8. huff-puff filter
    if (huffpuff_timer <= current_time) {
        // From 0 the filter runs at tick 1, then at 900, 1800 and so on.
        huffpuff_timer += 900;
        timer_calls.huffpuff();
    }

    // 9. key ageing
    if (keys_timer <= current_time) {
        // sys_automax is a power of two in seconds: 12 would give 4096 s between runs.
        keys_timer += 1UL << sys_automax;
        timer_calls.auth_agekeys();
    }

    // 10. interface rescan
    if (interface_interval && interface_timer <= current_time) {
        // Set before the rescan is called, so a due time chosen during the rescan is not
        // overwritten. It counts from now, not from the old due time.
        timer_interfacetimeout(current_time + interface_interval);
        if (debug > 1)
            mprintf("timer: interface update\n");
        timer_calls.interface_update(nullptr, nullptr);
    }

    // 11. idle worker
    if (worker_idle_timer && worker_idle_timer <= current_time)
        timer_calls.worker_idle_timer_fired();

    // 12. hourly statistics, drift file and leap-file checks
    if (stats_timer <= current_time) {
        stats_timer += 3600;
        timer_calls.write_stats();
        if (sys_tai != 0 && leapsec_expired(now.l_ui, &tnow)) {
            int clf = timer_calls.check_leap_file();
            // Limits the messages, not the hourly file check, to about one a day. With a first
            // message at 3600 the mark becomes 86400; the check at 86400 is not past it, so the
            // next message can come at 90000.
            if (check_leapfile < current_time) {
                check_leapfile += 86400;
                const char *name = leapseconds_file != nullptr ? leapseconds_file : "";
                // A result of 0 counts as expired and 1 to 30 as days left. Negative results and
                // 31 or more log nothing, yet have moved the mark on by a day.
                if (clf == 0) {
                    timer_calls.report_event(TIMER_EVNT_LEAPVAL, nullptr, nullptr);
                    msyslog(LOG_WARNING, "timer: leapseconds data file <%s> has expired!", name);
                } else if (clf > 0 && clf < 31) {
                    msyslog(LOG_WARNING,
                            "timer: leapseconds data file <%s> will expire in less than %d "
                            "days' time.",
                            name, clf);
                }
            }
        }
    }
}

// timer() calls this on every eighth tick while leapsec is 0 and on each tick once it is higher,
// so that a leap is met in its own second. The new proximity is found first, then compared with
// leapsec to report the changes.
void check_leapsec(u_int32 now, const time_t *tpiv, int reset) {
    leap_result_t lsdata;
    u_int32 lsprox;

    leapsec_electric((pll_control && kern_enable) ? TRUE : FALSE);
    std::memset(&lsdata, 0, sizeof(lsdata));
    // A reset drops the proximity to none and keeps sys_tai. If a leap was scheduled, the lowering
    // step below reports it as disarmed.
    if (reset) {
        lsprox = LSPROX_NOWARN;
        leapsec_reset_frame();
    } else if (leapsec_query(&lsdata, now, tpiv)) {
        // A negative step sets the clock back, which repeats a second; a positive one skips a
        // second.
        if (lsdata.warped < 0) {
            timer_calls.step_systime(lsdata.warped);
            msyslog(LOG_NOTICE, "Inserting positive leap second.");
        } else if (lsdata.warped > 0) {
            timer_calls.step_systime(lsdata.warped);
            msyslog(LOG_NOTICE, "Inserting negative leap second.");
        }
        timer_calls.report_event(TIMER_EVNT_LEAP, nullptr, nullptr);
        lsprox = LSPROX_NOWARN;
        // leapsec is lowered here already, so the lowering step below finds nothing to do and a
        // completed leap is not also reported as disarmed.
        leapsec = LSPROX_NOWARN;
        sys_tai = static_cast<u_int32>(lsdata.tai_offs);
    } else {
        lsprox = lsdata.proximity;
        sys_tai = static_cast<u_int32>(lsdata.tai_offs);
    }

    // Raise the proximity; never straight from 0 to 3.
    if ((leapsec > 0 || lsprox < LSPROX_ALERT) && leapsec < lsprox) {
        // Reported only when the schedule level is crossed from below; a further rise towards
        // alert is silent. A dynamic leap is reported with the system peer.
        if (leapsec < LSPROX_SCHEDULE && lsprox >= LSPROX_SCHEDULE) {
            if (lsdata.dynamic)
                timer_calls.report_event(PEVNT_ARMED, sys_peer, nullptr);
            else
                timer_calls.report_event(TIMER_EVNT_ARMED, nullptr, nullptr);
        }
        leapsec = lsprox;
    }
    // Lower it.
    if (leapsec > lsprox) {
        if (leapsec >= LSPROX_SCHEDULE && lsprox < LSPROX_SCHEDULE)
            timer_calls.report_event(TIMER_EVNT_DISARMED, nullptr, nullptr);
        leapsec = lsprox;
    }
    // tai_diff counts from the schedule level on, while timer() sets the leap indicator only from
    // the announce level.
    leapdif = leapsec >= LSPROX_SCHEDULE ? lsdata.tai_diff : 0;
}
