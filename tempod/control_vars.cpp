// Mode 6 variables: the system variable table and its writer, the reads and
// writes of system variables, and the extension variable lists (see
// control.h).
#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <sys/timex.h>
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "alloc.h"
#include "clock_seam.h"
#include "cmdline.h"
#include "cmn_assert.h"
#include "control.h"
#include "control_handlers.h"
#include "crypto.h"
#include "events.h"
#include "keys.h"
#include "leapsec.h"
#include "logging.h"
#include "loopfilter.h"
#include "monitor.h"
#include "names.h"
#include "ntp_io.h"
#include "packet.h"
#include "parse.h"
#include "peer.h"
#include "proto.h"
#include "receive.h"
#include "recvbuf.h"
#include "request.h"
#include "socktoa.h"
#include "stubs.h"
#include "systime.h"
#include "timer.h"
#include "transmit.h"

// Answers reads and writes of system variables and stores extension variables as "name=value"
// texts. Two tables serve the requests: the fixed sys_var, indexed by code, and ext_sys_var, a
// growing heap list that ends in an EOV row and is null until its first row is added. read_sysvars
// and write_variables take their items from next_sys_item, which tries sys_var first; ctl_putsys
// then formats a fixed variable from the daemon's current state, while an extension text is sent
// as stored. Kernel variables share one record per second through kernel_state. Once an error has
// been sent, a handler returns without flushing.
control_variable *ext_sys_var;

// The position of a row must equal its code, because name_of and ctl_putsys index the table
// directly. Row 0 is padding that keeps code 1 at index 1, and the EOV row ends a search by name.
const control_variable sys_var[] = {
    {0, PADDING, ""},
    {CS_LEAP, RW, "leap"},
    {CS_STRATUM, RO, "stratum"},
    {CS_PRECISION, RO, "precision"},
    {CS_ROOTDELAY, RO, "rootdelay"},
    {CS_ROOTDISPERSION, RO, "rootdisp"},
    {CS_REFID, RO, "refid"},
    {CS_REFTIME, RO, "reftime"},
    {CS_POLL, RO, "tc"},
    {CS_PEERID, RO, "peer"},
    {CS_OFFSET, RO, "offset"},
    {CS_DRIFT, RO, "frequency"},
    {CS_JITTER, RO, "sys_jitter"},
    {CS_ERROR, RO, "clk_jitter"},
    {CS_CLOCK, RO, "clock"},
    {CS_PROCESSOR, RO, "processor"},
    {CS_SYSTEM, RO, "system"},
    {CS_VERSION, RO, "version"},
    {CS_STABIL, RO, "clk_wander"},
    {CS_VARLIST, RO, "sys_var_list"},
    {CS_TAI, RO, "tai"},
    {CS_LEAPTAB, RO, "leapsec"},
    {CS_LEAPEND, RO, "expire"},
    {CS_RATE, RO, "mintc"},
    {CS_MRU_ENABLED, RO, "mru_enabled"},
    {CS_MRU_DEPTH, RO, "mru_depth"},
    {CS_MRU_DEEPEST, RO, "mru_deepest"},
    {CS_MRU_MINDEPTH, RO, "mru_mindepth"},
    {CS_MRU_MAXAGE, RO, "mru_maxage"},
    {CS_MRU_MAXDEPTH, RO, "mru_maxdepth"},
    {CS_MRU_MEM, RO, "mru_mem"},
    {CS_MRU_MAXMEM, RO, "mru_maxmem"},
    {CS_SS_UPTIME, RO, "ss_uptime"},
    {CS_SS_RESET, RO, "ss_reset"},
    {CS_SS_RECEIVED, RO, "ss_received"},
    {CS_SS_THISVER, RO, "ss_thisver"},
    {CS_SS_OLDVER, RO, "ss_oldver"},
    {CS_SS_BADFORMAT, RO, "ss_badformat"},
    {CS_SS_BADAUTH, RO, "ss_badauth"},
    {CS_SS_DECLINED, RO, "ss_declined"},
    {CS_SS_RESTRICTED, RO, "ss_restricted"},
    {CS_SS_LIMITED, RO, "ss_limited"},
    {CS_SS_KODSENT, RO, "ss_kodsent"},
    {CS_SS_PROCESSED, RO, "ss_processed"},
    {CS_PEERADR, RO, "peeradr"},
    {CS_PEERMODE, RO, "peermode"},
    {CS_BCASTDELAY, RO, "bcastdelay"},
    {CS_AUTHDELAY, RO, "authdelay"},
    {CS_AUTHKEYS, RO, "authkeys"},
    {CS_AUTHFREEK, RO, "authfreek"},
    {CS_AUTHKLOOKUPS, RO, "authklookups"},
    {CS_AUTHKNOTFOUND, RO, "authknotfound"},
    {CS_AUTHKUNCACHED, RO, "authkuncached"},
    {CS_AUTHKEXPIRED, RO, "authkexpired"},
    {CS_AUTHENCRYPTS, RO, "authencrypts"},
    {CS_AUTHDECRYPTS, RO, "authdecrypts"},
    {CS_AUTHRESET, RO, "authreset"},
    {CS_K_OFFSET, RO, "koffset"},
    {CS_K_FREQ, RO, "kfreq"},
    {CS_K_MAXERR, RO, "kmaxerr"},
    {CS_K_ESTERR, RO, "kesterr"},
    {CS_K_STFLAGS, RO, "kstflags"},
    {CS_K_TIMECONST, RO, "ktimeconst"},
    {CS_K_PRECISION, RO, "kprecis"},
    {CS_K_FREQTOL, RO, "kfreqtol"},
    {CS_K_PPS_FREQ, RO, "kppsfreq"},
    {CS_K_PPS_STABIL, RO, "kppsstab"},
    {CS_K_PPS_JITTER, RO, "kppsjitter"},
    {CS_K_PPS_CALIBDUR, RO, "kppscalibdur"},
    {CS_K_PPS_CALIBS, RO, "kppscalibs"},
    {CS_K_PPS_CALIBERRS, RO, "kppscaliberrs"},
    {CS_K_PPS_JITEXC, RO, "kppsjitexc"},
    {CS_K_PPS_STBEXC, RO, "kppsstbexc"},
    {CS_IOSTATS_RESET, RO, "iostats_reset"},
    {CS_TOTAL_RBUF, RO, "total_rbuf"},
    {CS_FREE_RBUF, RO, "free_rbuf"},
    {CS_USED_RBUF, RO, "used_rbuf"},
    {CS_RBUF_LOWATER, RO, "rbuf_lowater"},
    {CS_IO_DROPPED, RO, "io_dropped"},
    {CS_IO_IGNORED, RO, "io_ignored"},
    {CS_IO_RECEIVED, RO, "io_received"},
    {CS_IO_SENT, RO, "io_sent"},
    {CS_IO_SENDFAILED, RO, "io_sendfailed"},
    {CS_IO_WAKEUPS, RO, "io_wakeups"},
    {CS_IO_GOODWAKEUPS, RO, "io_goodwakeups"},
    {CS_TIMERSTATS_RESET, RO, "timerstats_reset"},
    {CS_TIMER_OVERRUNS, RO, "timer_overruns"},
    {CS_TIMER_XMTS, RO, "timer_xmts"},
    {CS_FUZZ, RO, "fuzz"},
    {CS_FLAGS, RO, "flags"},
    {CS_HOST, RO, "host"},
    {CS_PUBLIC, RO, "update"},
    {CS_CERTIF, RO, "cert"},
    {CS_SIGNATURE, RO, "signature"},
    {CS_REVTIME, RO, "until"},
    {CS_IDENT, RO, "ident"},
    {CS_DIGEST, RO, "digest"},
    {0, EOV, nullptr},
};
// Checks the number of rows only: the padding, the codes 1 to CS_MAXCODE and the EOV row. Two
// swapped rows would pass, so their order has to be kept by hand.
static_assert(sizeof(sys_var) / sizeof(sys_var[0]) == CS_MAXCODE + 2, "98 rows");

namespace {

// The default list: a read that names no variable.
const u_char def_sys_var[] = {
    CS_VERSION,  CS_PROCESSOR, CS_SYSTEM,    CS_LEAP,     CS_STRATUM, CS_PRECISION,
    CS_ROOTDELAY, CS_ROOTDISPERSION, CS_REFID, CS_REFTIME, CS_CLOCK,  CS_PEERID,
    CS_POLL,     CS_RATE,      CS_OFFSET,    CS_DRIFT,    CS_JITTER,  CS_ERROR,
    CS_STABIL,   CS_TAI,       CS_LEAPTAB,   CS_LEAPEND,  CS_HOST,    CS_IDENT,
    CS_FLAGS,    CS_DIGEST,    CS_SIGNATURE, CS_PUBLIC,   CS_CERTIF,
};

// The kernel's record for the variables 57-72: one query per second of
// current_time. A failed query leaves the record and its time as they were
// and is not repeated within the same second (one log line per second, not
// one per variable).
struct timex ntx;
bool ntx_cached;        // ntx holds the answer of the query at ntx_time
// Means something only while ntx_cached is set; the flag tells a query made at second 0 from no
// query at all.
u_long ntx_time;
bool ntx_failed;        // the query at ntx_failed_time failed
u_long ntx_failed_time;

// Returns a reference to the shared record, not a copy. If no query has succeeded yet the record
// is all zeros, and after a later failure it still holds the last good answer.
const struct timex &kernel_state(void) {
    if (ntx_cached && ntx_time == current_time) return ntx;
    if (ntx_failed && ntx_failed_time == current_time) return ntx;
    struct timex tx;
    // Zeroed modes make the call a pure read; a stray bit there would ask the kernel to change its
    // clock settings.
    std::memset(&tx, 0, sizeof(tx));
    // Just -1 is a failure. Other results report the clock state, and the record is filled in for
    // them too.
    if (seam_ntp_adjtime(&tx) == -1) {
        msyslog(LOG_ERR, "ntp_adjtime() for mode 6 query failed: %m");
        ntx_failed = true;
        ntx_failed_time = current_time;
        return ntx;
    }
    // The query fills a local record that is copied over on success, which is how a failed call
    // leaves ntx intact.
    ntx = tx;
    ntx_cached = true;
    ntx_time = current_time;
    ntx_failed = false;
    return ntx;
}

// Kernel times in ms: microseconds, or nanoseconds under STA_NANO.
double kernel_ms(long v, const struct timex &tx) {
    // Example: an offset of 2500 is 2.5 ms when counted in microseconds and 0.0025 ms under
    // STA_NANO.
    return static_cast<double>(v) * ((tx.status & STA_NANO) ? 1e-6 : 1e-3);
}

// KiB of 96-octet MRU entries, rounded half up.
u_int64 mru_kib(u_int64 entries) { return (entries * 96 + 512) / 1024; }

void put_kernel(ctl_builder &b, int code, const char *name) {
    const struct timex &tx = kernel_state();
    // A zero shift is taken to mean that there is no PPS data, and all PPS variables then read 0.
    // The comparison relies on the PPS codes being the last of the kernel codes.
    if (code >= CS_K_PPS_FREQ && tx.shift == 0) {
        ctl_putint(b, name, 0);
        return;
    }
    switch (code) {
    case CS_K_OFFSET: ctl_putdblf(b, name, "%g", kernel_ms(tx.offset, tx)); break;
    // The kernel keeps frequencies in ppm with 16 fraction bits, so 98304 is sent as 1.5. The
    // tolerance and the PPS frequency and stability below use the same scale.
    case CS_K_FREQ: ctl_putdblf(b, name, "%g", static_cast<double>(tx.freq) / 65536.0); break;
    // The error bounds and the precision are in microseconds whatever STA_NANO says, hence the
    // fixed factor instead of kernel_ms.
    case CS_K_MAXERR: ctl_putdblf(b, name, "%.6g", static_cast<double>(tx.maxerror) * 1e-3); break;
    case CS_K_ESTERR: ctl_putdblf(b, name, "%.6g", static_cast<double>(tx.esterror) * 1e-3); break;
    case CS_K_STFLAGS: {
        const char *ss = k_st_flags(static_cast<u_int32>(tx.status));
        ctl_putstr(b, name, ss, std::strlen(ss));
        break;
    }
    case CS_K_TIMECONST: ctl_putint(b, name, tx.constant); break;
    case CS_K_PRECISION: ctl_putdblf(b, name, "%.6g", static_cast<double>(tx.precision) * 1e-3); break;
    case CS_K_FREQTOL: ctl_putdblf(b, name, "%g", static_cast<double>(tx.tolerance) / 65536.0); break;
    case CS_K_PPS_FREQ: ctl_putdblf(b, name, "%g", static_cast<double>(tx.ppsfreq) / 65536.0); break;
    case CS_K_PPS_STABIL: ctl_putdblf(b, name, "%g", static_cast<double>(tx.stabil) / 65536.0); break;
    case CS_K_PPS_JITTER: ctl_putdblf(b, name, "%.3f", kernel_ms(tx.jitter, tx)); break;
    // The shift is the base 2 logarithm of the calibration interval in seconds: 4 gives 16.
    case CS_K_PPS_CALIBDUR: ctl_putint(b, name, 1L << tx.shift); break;
    case CS_K_PPS_CALIBS: ctl_putint(b, name, tx.calcnt); break;
    case CS_K_PPS_CALIBERRS: ctl_putint(b, name, tx.errcnt); break;
    case CS_K_PPS_JITEXC: ctl_putint(b, name, tx.jitcnt); break;
    case CS_K_PPS_STBEXC: ctl_putint(b, name, tx.stbcnt); break;
    default: break;
    }
}

// Does no range check; ctl_putsys rejects codes outside 1 to CS_MAXCODE before calling it.
const char *name_of(int code) { return sys_var[code].text; }

}  // namespace

// Goes from the NID of a signature algorithm to its short name, then to its digest, and from there
// to the long name of the signature type tied to that digest. Returns null when OpenSSL knows no
// such digest, which ctl_puttext accepts.
const char *ctl_signature_name(int nid) {
    const char *sn = OBJ_nid2sn(nid);
    const EVP_MD *md = sn != nullptr ? EVP_get_digestbyname(sn) : nullptr;
    return md != nullptr ? OBJ_nid2ln(EVP_MD_get_pkey_type(md)) : nullptr;
}

// Sends nothing for a null text, so callers can pass a failed name lookup straight in. Longer
// texts are cut to 255 characters by the buffer.
void ctl_puttext(ctl_builder &b, const char *tag, const char *text) {
    if (text == nullptr) return;
    char buf[256];
    std::snprintf(buf, sizeof(buf), "%s", text);
    ctl_putstr(b, tag, buf, std::strlen(buf));
}

// Writes one variable under its name from sys_var. A code out of range is ignored, and several
// cases send nothing at all when they have no value, so a caller cannot count on one item per
// call.
void ctl_putsys(ctl_builder &b, int code) {
    if (code < 1 || code > CS_MAXCODE) return;
    const char *const name = name_of(code);
    char str[256];
    switch (code) {
    case CS_LEAP: ctl_putuint(b, name, sys_leap); break;
    case CS_STRATUM: ctl_putuint(b, name, sys_stratum); break;
    case CS_PRECISION: ctl_putint(b, name, sys_precision); break;
    // Times are held in seconds and sent in milliseconds: 0.0125 becomes 12.500. The other factors
    // of 1e3 in this switch do the same.
    case CS_ROOTDELAY: ctl_putdblf(b, name, "%.3f", sys_rootdelay * 1e3); break;
    case CS_ROOTDISPERSION: ctl_putdblf(b, name, "%.3f", sys_rootdisp * 1e3); break;
    case CS_REFID:
        // From stratum 2 up to just below STRATUM_UNSPEC the reference id stands for an upstream
        // server and is written as an address. At other strata it is a code such as "GPS" and goes
        // out as a refid.
        if (sys_stratum > 1 && sys_stratum < STRATUM_UNSPEC)
            ctl_putadr(b, name, sys_refid, nullptr);
        else
            ctl_putrefid(b, name, sys_refid);
        break;
    case CS_REFTIME: ctl_putts(b, name, &sys_reftime); break;
    case CS_POLL: ctl_putuint(b, name, sys_poll); break;
    // Association 0 is the system itself, so it can stand for having no system peer.
    case CS_PEERID: ctl_putuint(b, name, sys_peer != nullptr ? sys_peer->associd : 0); break;
    case CS_OFFSET: ctl_putdblf(b, name, "%.6f", last_offset * 1e3); break;
    // Frequency is held as a plain ratio and sent in ppm: 0.000012 becomes 12.000.
    case CS_DRIFT: ctl_putdblf(b, name, "%.3f", drift_comp * 1e6); break;
    case CS_JITTER: ctl_putdblf(b, name, "%.6f", sys_jitter * 1e3); break;
    case CS_ERROR: ctl_putdblf(b, name, "%.3f", clock_jitter * 1e3); break;
    case CS_CLOCK: {
        l_fp now;
        get_systime(&now);
        ctl_putts(b, name, &now);
        break;
    }
    case CS_PROCESSOR:
        ctl_putstr(b, name, utsnamebuf.machine, strnlen(utsnamebuf.machine, sizeof(utsnamebuf.machine)));
        break;
    case CS_SYSTEM:
        // The precisions bound the reads to the utsname arrays, so a field without a terminating
        // NUL is not overrun. The result has the form "Linux/6.1.0".
        std::snprintf(str, sizeof(str), "%.*s/%.*s", static_cast<int>(sizeof(utsnamebuf.sysname)),
                      utsnamebuf.sysname, static_cast<int>(sizeof(utsnamebuf.release)),
                      utsnamebuf.release);
        ctl_putstr(b, name, str, std::strlen(str));
        break;
    case CS_VERSION: ctl_putstr(b, name, Version, std::strlen(Version)); break;
    case CS_STABIL: ctl_putdblf(b, name, "%.3f", clock_stability * 1e6); break;
    case CS_VARLIST: ctl_putnamelist(b, name, sys_var, ext_sys_var); break;
    case CS_TAI:
        // An offset of 0 counts as unknown and the variable is left out instead of being sent as
        // 0.
        if (sys_tai != 0) ctl_putuint(b, name, sys_tai);
        break;
    case CS_LEAPTAB:
    case CS_LEAPEND: {
        // Both variables come from the signature of the leap second table: ttime for "leapsec",
        // etime for "expire". A zero stamp is left out.
        leap_signature_t lsig;
        leapsec_getsig(&lsig);
        const u_int32 t = code == CS_LEAPTAB ? lsig.ttime : lsig.etime;
        if (t != 0) ctl_putfs(b, name, t);
        break;
    }
    case CS_RATE: ctl_putuint(b, name, ntp_minpoll); break;
    case CS_MRU_ENABLED: ctl_puthex(b, name, static_cast<u_int64>(mon_enabled)); break;
    case CS_MRU_DEPTH: ctl_putuint(b, name, mru_entries); break;
    case CS_MRU_DEEPEST: ctl_putuint(b, name, mru_peakentries); break;
    case CS_MRU_MINDEPTH: ctl_putuint(b, name, mru_mindepth); break;
    case CS_MRU_MAXAGE: ctl_putint(b, name, mru_maxage); break;
    case CS_MRU_MAXDEPTH: ctl_putuint(b, name, mru_maxdepth); break;
    // Example: 5 entries take 480 octets and give 0, 6 take 576 and give 1. The same rounding
    // applies to the maximum below.
    case CS_MRU_MEM: ctl_putuint(b, name, mru_kib(mru_entries)); break;
    case CS_MRU_MAXMEM: ctl_putuint(b, name, mru_kib(mru_maxdepth)); break;
    case CS_SS_UPTIME: ctl_putuint(b, name, current_time); break;
    // Counters are reported with the seconds since they were last cleared, so a client can work
    // out rates. The other reset variables subtract their own start time in the same way.
    case CS_SS_RESET: ctl_putuint(b, name, current_time - sys_stattime); break;
    case CS_SS_RECEIVED: ctl_putuint(b, name, sys_received); break;
    case CS_SS_THISVER: ctl_putuint(b, name, sys_newversion); break;
    case CS_SS_OLDVER: ctl_putuint(b, name, sys_oldversion); break;
    case CS_SS_BADFORMAT: ctl_putuint(b, name, sys_badlength); break;
    case CS_SS_BADAUTH: ctl_putuint(b, name, sys_badauth); break;
    case CS_SS_DECLINED: ctl_putuint(b, name, sys_declined); break;
    case CS_SS_RESTRICTED: ctl_putuint(b, name, sys_restricted); break;
    case CS_SS_LIMITED: ctl_putuint(b, name, sys_limitrejected); break;
    case CS_SS_KODSENT: ctl_putuint(b, name, sys_kodsent); break;
    case CS_SS_PROCESSED: ctl_putuint(b, name, sys_processed); break;
    case CS_PEERADR: {
        // A peer without a local interface is treated like no peer, and the placeholder address
        // keeps the item present in the reply.
        const char *ss = sys_peer != nullptr && sys_peer->dstadr != nullptr
                             ? sockporttoa(&sys_peer->srcadr)
                             : "0.0.0.0:0";
        ctl_putunqstr(b, name, ss, std::strlen(ss));
        break;
    }
    case CS_PEERMODE: ctl_putuint(b, name, sys_peer != nullptr ? sys_peer->hmode : 0); break;
    case CS_BCASTDELAY: ctl_putdblf(b, name, "%.3f", sys_bdelay * 1e3); break;
    case CS_AUTHDELAY: {
        // The delay is held as an l_fp, so it is turned into seconds as a double before scaling to
        // milliseconds.
        double d;
        LFPTOD(&sys_authdelay, d);
        ctl_putdblf(b, name, "%.3f", d * 1e3);
        break;
    }
    case CS_AUTHKEYS: ctl_putuint(b, name, authnumkeys); break;
    case CS_AUTHFREEK: ctl_putuint(b, name, static_cast<u_int64>(authnumfreekeys)); break;
    case CS_AUTHKLOOKUPS: ctl_putuint(b, name, authkeylookups); break;
    case CS_AUTHKNOTFOUND: ctl_putuint(b, name, authkeynotfound); break;
    case CS_AUTHKUNCACHED: ctl_putuint(b, name, authkeyuncached); break;
    case CS_AUTHKEXPIRED: ctl_putuint(b, name, authkeyexpired); break;
    case CS_AUTHENCRYPTS: ctl_putuint(b, name, authencryptions); break;
    case CS_AUTHDECRYPTS: ctl_putuint(b, name, authdecryptions); break;
    case CS_AUTHRESET: ctl_putuint(b, name, current_time - auth_timereset); break;
    case CS_K_OFFSET:
    case CS_K_FREQ:
    case CS_K_MAXERR:
    case CS_K_ESTERR:
    case CS_K_STFLAGS:
    case CS_K_TIMECONST:
    case CS_K_PRECISION:
    case CS_K_FREQTOL:
    case CS_K_PPS_FREQ:
    case CS_K_PPS_STABIL:
    case CS_K_PPS_JITTER:
    case CS_K_PPS_CALIBDUR:
    case CS_K_PPS_CALIBS:
    case CS_K_PPS_CALIBERRS:
    case CS_K_PPS_JITEXC:
    case CS_K_PPS_STBEXC: put_kernel(b, code, name); break;
    case CS_IOSTATS_RESET: ctl_putuint(b, name, current_time - io_timereset); break;
    case CS_TOTAL_RBUF: ctl_putuint(b, name, total_recvbufs); break;
    case CS_FREE_RBUF: ctl_putuint(b, name, free_recvbufs); break;
    case CS_USED_RBUF: ctl_putuint(b, name, full_recvbufs); break;
    case CS_RBUF_LOWATER: ctl_putuint(b, name, lowater_adds); break;
    case CS_IO_DROPPED: ctl_putuint(b, name, packets_dropped); break;
    case CS_IO_IGNORED: ctl_putuint(b, name, packets_ignored); break;
    case CS_IO_RECEIVED: ctl_putuint(b, name, packets_received); break;
    case CS_IO_SENT: ctl_putuint(b, name, packets_sent); break;
    case CS_IO_SENDFAILED: ctl_putuint(b, name, packets_notsent); break;
    case CS_IO_WAKEUPS: ctl_putuint(b, name, handler_calls); break;
    case CS_IO_GOODWAKEUPS: ctl_putuint(b, name, handler_pkts); break;
    case CS_TIMERSTATS_RESET: ctl_putuint(b, name, current_time - timer_timereset); break;
    case CS_TIMER_OVERRUNS: ctl_putuint(b, name, alarm_overflow); break;
    case CS_TIMER_XMTS: ctl_putuint(b, name, timer_xmtcalls); break;
    case CS_FUZZ: ctl_putdblf(b, name, "%.3f", sys_fuzz * 1e3); break;
    case CS_FLAGS:
        if (crypto_flags != 0) ctl_puthex(b, name, crypto_flags);
        break;
    case CS_HOST:
        // vallen is in network order and has to be swapped before it can serve as a length. The
        // name ends there or at an earlier NUL, so the data needs no terminator.
        if (hostval.ptr != nullptr)
            ctl_putstr(b, name, reinterpret_cast<const char *>(hostval.ptr),
                       strnlen(reinterpret_cast<const char *>(hostval.ptr), ntohl(hostval.vallen)));
        break;
    case CS_PUBLIC:
        // Autokey keeps its stamps in network order
        if (hostval.tstamp != 0) ctl_putfs(b, name, ntohl(hostval.tstamp));
        break;
    case CS_CERTIF:
        // Each certificate yields two items in a row, "cert" and then "until". The names repeat in
        // the reply, so a client has to pair them by position.
        for (const cert_info *cp = cinfo; cp != nullptr; cp = cp->link) {
            std::snprintf(str, sizeof(str), "%s %s 0x%x", cp->subject != nullptr ? cp->subject : "",
                          cp->issuer != nullptr ? cp->issuer : "", cp->flags);
            ctl_putstr(b, name, str, std::strlen(str));
            ctl_putfs(b, sys_var[CS_REVTIME].text, cp->last);
        }
        break;
    case CS_SIGNATURE:
        // The upper 16 bits of crypto_flags hold the NID of the signature algorithm: 0x02a00001
        // gives 672.
        if (crypto_flags != 0) ctl_puttext(b, name, ctl_signature_name(static_cast<int>(crypto_flags >> 16)));
        break;
    case CS_REVTIME: break;  // only within "cert"
    case CS_IDENT:
        if (sys_ident != nullptr) ctl_putstr(b, name, sys_ident, std::strlen(sys_ident));
        break;
    case CS_DIGEST:
        if (crypto_flags != 0) ctl_puttext(b, name, OBJ_nid2ln(crypto_nid));
        break;
    default: break;
    }
}

// --- opcodes 2 and 3

void read_variables(ctl_builder &b, recvbuf *, int) {
    if (b.res_associd != 0)
        read_peervars(b);
    else
        read_sysvars(b);
}

namespace {

// The next item of a system variable request: its row of sys_var, or of
// ext_sys_var (*ext set); none at the end of the text, after an over-long
// value (error 2 sent) or after an unknown name (error 5 sent).
const control_variable *next_sys_item(ctl_builder &b, char **valuep, bool *ext) {
    *ext = false;
    // Three outcomes matter here: null ends the loop of the caller, an ordinary row is a match,
    // and the EOV row means that the name is not in this table.
    const control_variable *v = ctl_getitem(b, sys_var, valuep);
    if (v == nullptr || !(v->flags & EOV)) return v;
    // Asks for the same item a second time, so it relies on ctl_getitem keeping its place in the
    // request after a miss. Since sys_var is tried first, an extension variable with the name of a
    // fixed one cannot be reached here.
    v = ctl_getitem(b, ext_sys_var, valuep);
    if (v == nullptr) return nullptr;
    if (v->flags & EOV) {
        ctl_error(b, CERR_UNKNOWNVAR);
        return nullptr;
    }
    *ext = true;
    return v;
}

}  // namespace

// Marks the requested variables first and writes them afterwards, so nothing is written if a later
// item turns out to be bad. With no names in the request the default list is sent, followed by the
// extension variables flagged DEF.
void read_sysvars(ctl_builder &b) {
    ctl_setstatus(b, ctlsysstatus());
    // The status word is computed before the counter is cleared, so this reply is not affected by
    // the reset. Unauthenticated readers must not clear it, or they could hide events from others.
    if (b.res_authokay) ctl_sys_num_events = 0;
    const int ext_count = count_var(ext_sys_var);
    // One mark per variable: indexes up to CS_MAXCODE are system codes, and extension code n sits
    // at CS_MAXCODE + 1 + n.
    std::vector<u_char> wanted(CS_MAXCODE + 1 + static_cast<size_t>(ext_count));
    bool gotvar = false;
    char *valuep;
    bool ext;
    for (const control_variable *v; (v = next_sys_item(b, &valuep, &ext)) != nullptr;) {
        if (!ext)
            wanted[v->code] = 1;
        else if (v->code < ext_count)
            wanted[CS_MAXCODE + 1 + v->code] = 1;
        gotvar = true;
    }
    // A null item can mean the end of the text or an error already sent; without this test the
    // error would be followed by a normal reply.
    if (b.res_errsent) return;  // error 2 or 5 was the reply
    if (gotvar) {
        // The reply follows code order and names each variable once, whatever the request looked
        // like: "offset,stratum,offset" gives stratum, then offset.
        for (int i = 1; i <= CS_MAXCODE; i++)
            if (wanted[static_cast<size_t>(i)]) ctl_putsys(b, i);
        for (int i = 0; i < ext_count; i++) {
            const control_variable &k = ext_sys_var[i];
            // An extension text already holds "name=value", so it is sent whole, without a
            // separate tag.
            if (k.text != nullptr && k.code < ext_count && wanted[CS_MAXCODE + 1 + k.code])
                ctl_putdata(b, k.text, static_cast<unsigned>(std::strlen(k.text)), 0);
        }
    } else {
        for (u_char code : def_sys_var) ctl_putsys(b, code);
        for (int i = 0; i < ext_count; i++) {
            const control_variable &k = ext_sys_var[i];
            if (k.text != nullptr && (k.flags & DEF))
                ctl_putdata(b, k.text, static_cast<unsigned>(std::strlen(k.text)), 0);
        }
    }
    ctl_flushpkt(b, 0);
}

// Applies the items one after another, unlike read_sysvars: extension variables set before a
// failing item keep their new values. Writing is limited to association 0.
void write_variables(ctl_builder &b, recvbuf *, int) {
    if (b.res_associd != 0) {
        ctl_error(b, CERR_PERMISSION);
        return;
    }
    ctl_setstatus(b, ctlsysstatus());
    char *valuep;
    bool ext;
    for (const control_variable *v; (v = next_sys_item(b, &valuep, &ext)) != nullptr;) {
        if (!(v->flags & CAN_WRITE)) {
            ctl_error(b, CERR_PERMISSION);
            return;
        }
        if (!ext) {
            // only "leap" is writable: a valid value changes nothing
            long val;
            // An empty value is refused here as well as one that is not a number.
            if (*valuep == '\0' || !atoint(valuep, &val)) {
                ctl_error(b, CERR_BADFMT);
                return;
            }
            // A bit outside LEAP_NOTINSYNC is out of range, which also catches negative numbers
            // through their sign bits.
            if (val & ~static_cast<long>(LEAP_NOTINSYNC)) {
                ctl_error(b, CERR_BADVALUE);
                return;
            }
            // Even an acceptable value ends the request with an error, so items after it are not
            // looked at.
            ctl_error(b, CERR_UNSPEC);
            return;
        }
        // Builds the new text in its own string, because set_var frees the text that v points to.
        // Example: a row "foo=1" with the value "2" becomes "foo=2".
        std::string text(v->text, std::strcspn(v->text, "="));
        text += '=';
        text += valuep;
        // Passing the row's own flags on keeps the variable writable and in or out of the default
        // list as before.
        set_sys_var(text.c_str(), text.size() + 1, v->flags);
    }
    if (b.res_errsent) return;  // error 2 or 5 was the reply
    ctl_flushpkt(b, 0);
}

// --- extension variables

int count_var(const control_variable *k) {
    // Counts the rows before the EOV row; a null list has none. The list must be terminated, or
    // the scan runs past its end.
    int c = 0;
    if (k == nullptr) return 0;
    while (!(k++->flags & EOV)) c++;
    // Row indexes are stored as u_short codes, so a longer list could not number its rows.
    INSIST(c <= 65535);
    return c;
}

namespace {

// Appends a row owning text; its code is its index.
void append_row(control_variable **kv, char *text, u_short def) {
    const int c = count_var(*kv);
    // The old block holds rows + 1 entries with its terminator, the new one rows + 2. With 3
    // variables it grows from 4 entries to 5. The block may move, so pointers to rows do not
    // survive an append.
    const size_t rows = static_cast<size_t>(c);
    *kv = static_cast<control_variable *>(
        ereallocz(*kv, (rows + 2) * sizeof(control_variable),
                  *kv != nullptr ? (rows + 1) * sizeof(control_variable) : 0, FALSE));
    (*kv)[c] = control_variable{static_cast<u_short>(c), def, text};
    (*kv)[c + 1] = control_variable{0, EOV, nullptr};
}

// A NUL-terminated copy of size octets of data.
char *copy_text(const char *data, u_long size) {
    // Stops at the first NUL or after size octets, whichever comes first, so data may lack a
    // terminator or include one in its size.
    const size_t n = strnlen(data, size);
    char *t = static_cast<char *>(emalloc(n + 1));
    std::memcpy(t, data, n);
    t[n] = '\0';
    return t;
}

// data (size octets) names the variable whose text is t: the names agree
// up to "=" or the end in both.
bool same_name(const char *t, const char *data, u_long size) {
    u_long i = 0;
    for (; i < size && t[i] != '\0' && t[i] != '=' && data[i] == t[i]; i++) {
    }
    // Running out of data counts as a NUL. Against "foo=1", the text "foo=2" matches at "=", while
    // "foobar=2" fails on "b" and a bare "foo" fails because its end is not "=".
    const char d = i < size ? data[i] : '\0';
    return d == t[i] && (t[i] == '=' || t[i] == '\0');
}

}  // namespace

// Adds a row without looking for an existing name and returns its zeroed buffer for the caller to
// fill with "name=value". The list keeps ownership: the caller must not free the buffer, and
// set_var frees it when it replaces that variable. A size of 0 still gets one octet, so the text
// is a valid empty string.
char *add_var(control_variable **kv, u_long size, u_short def) {
    char *buf = static_cast<char *>(emalloc_zero(size != 0 ? size : 1));
    append_row(kv, buf, def);
    return buf;
}

// Stores a private copy of data, replacing the variable of the same name or appending a row. Null
// or empty data is ignored.
void set_var(control_variable **kv, const char *data, u_long size, u_short def) {
    if (data == nullptr || size == 0) return;
    if (*kv != nullptr) {
        for (control_variable *k = *kv; !(k->flags & EOV); k++) {
            // A row without text is reused, keeping its code, so the list does not grow.
            if (k->text == nullptr) {
                k->text = copy_text(data, size);
                k->flags = def;
                return;
            }
            if (same_name(k->text, data, size)) {
                // The old text is freed before data is copied, so data must not point into it.
                // Pointers handed out earlier by get_ext_sys_var for this variable become invalid
                // too.
                std::free(const_cast<char *>(k->text));
                k->text = copy_text(data, size);
                k->flags = def;
                return;
            }
        }
    }
    append_row(kv, copy_text(data, size), def);
}

void set_sys_var(const char *data, u_long size, u_short def) { set_var(&ext_sys_var, data, size, def); }

// Returns a pointer to the value inside the stored text, not a copy; it lasts until the variable
// is set again or the list is freed. A name stored without "=" gives an empty string, an unknown
// one null.
const char *get_ext_sys_var(const char *tag) {
    if (ext_sys_var == nullptr || tag == nullptr) return nullptr;
    const size_t n = std::strlen(tag);
    for (const control_variable *k = ext_sys_var; !(k->flags & EOV); k++) {
        // This compares just a prefix, so the character after it decides: for the tag "foo", the
        // row "foobar=1" passes here but has "b" at that place and is skipped.
        if (k->text == nullptr || std::strncmp(k->text, tag, n) != 0) continue;
        if (k->text[n] == '\0') return k->text + n;
        if (k->text[n] == '=') return k->text + n + 1;
    }
    return nullptr;
}

// Frees the texts and then the rows, so the texts must come from malloc, as those from add_var and
// set_var do. The caller has to drop its own pointer.
void free_varlist(control_variable *kv) {
    if (kv == nullptr) return;
    for (control_variable *k = kv; !(k->flags & EOV); k++) std::free(const_cast<char *>(k->text));
    std::free(kv);
}

void control_vars_reset(void) {
    free_varlist(ext_sys_var);
    // Cleared after the free so that the next set_sys_var starts a new list instead of reading
    // released rows.
    ext_sys_var = nullptr;
    std::memset(&ntx, 0, sizeof(ntx));
    // With both flags down, the next kernel variable triggers a query even within the same second.
    ntx_cached = ntx_failed = false;
    ntx_time = ntx_failed_time = 0;
}
