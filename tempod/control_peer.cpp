// Mode 6 variables of one association and of one reference clock: the
// tables, their writers, the reads of opcodes 2 (with an association id)
// and 4, and the refusal of opcode 5 (see control.h).
#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "control.h"
#include "control_handlers.h"
#include "events.h"
#include "interface.h"
#include "packet.h"
#include "peer.h"
#include "proto.h"
#include "refclock.h"
#include "timer.h"

// Rows must stand in code order, because ctl_putpeer takes the name straight from peer_var[code].
// The padding row exists to make code 1 fall on index 1.
const control_variable peer_var[] = {
    {0, PADDING, ""},
    {CP_CONFIG, RO, "config"},
    {CP_AUTHENABLE, RO, "authenable"},
    {CP_AUTHENTIC, RO, "authentic"},
    {CP_SRCADR, RO, "srcadr"},
    {CP_SRCPORT, RO, "srcport"},
    {CP_DSTADR, RO, "dstadr"},
    {CP_DSTPORT, RO, "dstport"},
    {CP_LEAP, RO, "leap"},
    {CP_HMODE, RO, "hmode"},
    {CP_STRATUM, RO, "stratum"},
    {CP_PPOLL, RO, "ppoll"},
    {CP_HPOLL, RO, "hpoll"},
    {CP_PRECISION, RO, "precision"},
    {CP_ROOTDELAY, RO, "rootdelay"},
    {CP_ROOTDISPERSION, RO, "rootdisp"},
    {CP_REFID, RO, "refid"},
    {CP_REFTIME, RO, "reftime"},
    {CP_ORG, RO, "org"},
    {CP_REC, RO, "rec"},
    {CP_XLEAVE, RO, "xleave"},
    {CP_REACH, RO, "reach"},
    {CP_UNREACH, RO, "unreach"},
    {CP_TIMER, RO, "timer"},
    {CP_DELAY, RO, "delay"},
    {CP_OFFSET, RO, "offset"},
    {CP_JITTER, RO, "jitter"},
    {CP_DISPERSION, RO, "dispersion"},
    {CP_KEYID, RO, "keyid"},
    {CP_FILTDELAY, RO, "filtdelay"},
    {CP_FILTOFFSET, RO, "filtoffset"},
    {CP_PMODE, RO, "pmode"},
    {CP_RECEIVED, RO, "received"},
    {CP_SENT, RO, "sent"},
    {CP_FILTDISP, RO, "filtdisp"},
    {CP_FLASH, RO, "flash"},
    {CP_TTL, RO, "ttl"},
    {CP_VARLIST, RO, "peer_var_list"},
    {CP_IN, RO, "in"},
    {CP_OUT, RO, "out"},
    {CP_HEADWAY, RO, "headway"},
    {CP_BIAS, RO, "bias"},
    {CP_SRCHOST, RO, "srchost"},
    {CP_TIMEREC, RO, "timerec"},
    {CP_TIMEREACH, RO, "timereach"},
    {CP_BADAUTH, RO, "badauth"},
    {CP_BOGUSORG, RO, "bogusorg"},
    {CP_OLDPKT, RO, "oldpkt"},
    {CP_SELDISP, RO, "seldisp"},
    {CP_SELBROKEN, RO, "selbroken"},
    {CP_CANDIDATE, RO, "candidate"},
    {CP_FLAGS, RO, "flags"},
    {CP_HOST, RO, "host"},
    {CP_VALID, RO, "valid"},
    {CP_INITSEQ, RO, "initsequence"},
    {CP_INITKEY, RO, "initkey"},
    {CP_INITTSP, RO, "timestamp"},
    {CP_SIGNATURE, RO, "signature"},
    {CP_IDENT, RO, "ident"},
    {0, EOV, nullptr},
};
// Compares the number of rows only. Two exchanged rows still compile, and each value would then go
// out under the other's name.
static_assert(sizeof(peer_var) / sizeof(peer_var[0]) == CP_MAXCODE + 2, "60 rows");

// Indexed by code like peer_var. The two fudge values appear to clients as "stratum" and "refid",
// the same names that peer_var uses for an association.
const control_variable clock_var[] = {
    {0, PADDING, ""},
    {CC_TYPE, RO, "type"},
    {CC_TIMECODE, RO, "timecode"},
    {CC_POLL, RO, "poll"},
    {CC_NOREPLY, RO, "noreply"},
    {CC_BADFORMAT, RO, "badformat"},
    {CC_BADDATA, RO, "baddata"},
    {CC_FUDGETIME1, RO, "fudgetime1"},
    {CC_FUDGETIME2, RO, "fudgetime2"},
    {CC_FUDGEVAL1, RO, "stratum"},
    {CC_FUDGEVAL2, RO, "refid"},
    {CC_FLAGS, RO, "flags"},
    {CC_DEVICE, RO, "device"},
    {CC_VARLIST, RO, "clock_var_list"},
    {0, EOV, nullptr},
};
static_assert(sizeof(clock_var) / sizeof(clock_var[0]) == CC_MAXCODE + 2, "15 rows");

namespace {

// The default lists: reads that name no variable.
const u_char def_peer_var[] = {
    CP_SRCADR,   CP_SRCPORT,   CP_SRCHOST,    CP_DSTADR,     CP_DSTPORT,   CP_OUT,
    CP_IN,       CP_LEAP,      CP_STRATUM,    CP_PRECISION,  CP_ROOTDELAY, CP_ROOTDISPERSION,
    CP_REFID,    CP_REFTIME,   CP_REC,        CP_REACH,      CP_UNREACH,   CP_HMODE,
    CP_PMODE,    CP_HPOLL,     CP_PPOLL,      CP_HEADWAY,    CP_FLASH,     CP_KEYID,
    CP_TTL,      CP_OFFSET,    CP_DELAY,      CP_DISPERSION, CP_JITTER,    CP_XLEAVE,
    CP_BIAS,     CP_FILTDELAY, CP_FILTOFFSET, CP_FILTDISP,   CP_HOST,      CP_FLAGS,
    CP_SIGNATURE, CP_VALID,    CP_INITSEQ,    CP_IDENT,
};
// Leaves out CC_VARLIST, so the list of names is sent only on request. The order here is the order
// in the reply.
const u_char def_clock_var[] = {
    CC_DEVICE,    CC_TYPE,       CC_TIMECODE,   CC_POLL,       CC_NOREPLY, CC_BADFORMAT,
    CC_BADDATA,   CC_FUDGETIME1, CC_FUDGETIME2, CC_FUDGEVAL1,  CC_FUDGEVAL2, CC_FLAGS,
};

constexpr int TRAP_PEER_CODES = CP_CANDIDATE;  // a peer event's message: codes 1 to 50

// Times are held in seconds and sent in milliseconds with three decimals: 0.0015 goes out as
// 1.500.
void put_ms(ctl_builder &b, const char *tag, double seconds) {
    ctl_putdblf(b, tag, "%.3f", seconds * 1e3);
}

// The driver variables of kv (as their whole texts): those with the
// default flag, or those marked in wanted.
void put_driver_vars(ctl_builder &b, const control_variable *kv, const u_char *wanted) {
    // Accepts a null list as empty; otherwise the list must end in an EOV row.
    for (int i = 0; kv != nullptr && !(kv[i].flags & EOV); i++) {
        const control_variable &k = kv[i];
        if (k.text == nullptr) continue;
        // A non-null wanted replaces the default flag altogether: a DEF row that was not marked is
        // skipped, and a marked row without DEF is sent. It needs one slot for each row before the
        // end row.
        if (wanted != nullptr ? wanted[i] == 0 : !(k.flags & DEF)) continue;
        ctl_putdata(b, k.text, static_cast<unsigned>(std::strlen(k.text)), 0);
    }
}

// The clock association a request names: the given id, or for id 0 the
// system peer if it is a clock, else the first clock association; none
// after error 4.
peer *request_clock(ctl_builder &b) {
    // Id 0 is not an association but a request to choose one, so it never reaches findpeerbyassoc.
    peer *p = nullptr;
    if (b.res_associd != 0) {
        p = findpeerbyassoc(b.res_associd);
    } else if (sys_peer != nullptr && (sys_peer->flags & FLAG_REFCLOCK)) {
        p = sys_peer;
    } else {
        // The condition does all the work: the loop stops at the first clock, or with p null when
        // the list has none.
        for (p = peer_list; p != nullptr && !(p->flags & FLAG_REFCLOCK); p = p->list_link) {
        }
    }
    // Catches three cases at once: an unknown id, an id that belongs to an association other than
    // a clock, and no clock found for id 0.
    if (p == nullptr || !(p->flags & FLAG_REFCLOCK)) {
        ctl_error(b, CERR_BADASSOC);
        return nullptr;
    }
    return p;
}

// The clock's record as refclock_control reports it; its driver list is
// the caller's to free.
clock_control_record clock_report(peer *p) {
    clock_control_record cs;
    // Fields that refclock_control leaves alone then read as 0 or null, which the writers below
    // take as unset.
    std::memset(&cs, 0, sizeof(cs));
    cs.variables = nullptr;
    control_calls.refclock_control(&p->srcadr, nullptr, &cs);
    return cs;
}

}  // namespace

// Writes one variable into the reply, or nothing where the value is unset, such as a zero xleave
// or a missing hostname. A client that asks for such a variable by name gets no item and no error.
void ctl_putpeer(ctl_builder &b, int code, peer *p) {
    // The code is about to index peer_var, so anything outside the real rows is dropped here; this
    // also keeps out the padding and end rows.
    if (code < 1 || code > CP_MAXCODE) return;
    const char *const name = peer_var[code].text;
    switch (code) {
    case CP_CONFIG: ctl_putuint(b, name, !(p->flags & FLAG_PREEMPT)); break;
    case CP_AUTHENABLE: ctl_putuint(b, name, p->keyid == 0); break;
    case CP_AUTHENTIC: ctl_putuint(b, name, (p->flags & FLAG_AUTHENTIC) != 0); break;
    case CP_SRCADR: ctl_putadr(b, name, 0, &p->srcadr); break;
    case CP_SRCPORT: ctl_putuint(b, name, SRCPORT(&p->srcadr)); break;
    case CP_DSTADR:
        // An association may have no local interface yet; the variable is still sent, with a null
        // address here and port 0 under "dstport".
        if (p->dstadr != nullptr)
            ctl_putadr(b, name, 0, &p->dstadr->sin);
        else
            ctl_putadr(b, name, 0, nullptr);
        break;
    case CP_DSTPORT: ctl_putuint(b, name, p->dstadr != nullptr ? SRCPORT(&p->dstadr->sin) : 0); break;
    case CP_LEAP: ctl_putuint(b, name, p->leap); break;
    case CP_HMODE: ctl_putuint(b, name, p->hmode); break;
    case CP_STRATUM: ctl_putuint(b, name, p->stratum); break;
    case CP_PPOLL: ctl_putuint(b, name, p->ppoll); break;
    case CP_HPOLL: ctl_putuint(b, name, p->hpoll); break;
    case CP_PRECISION: ctl_putint(b, name, p->precision); break;
    case CP_ROOTDELAY: put_ms(b, name, p->rootdelay); break;
    case CP_ROOTDISPERSION: put_ms(b, name, p->rootdisp); break;
    // The same 32 bits mean different things. A clock, or a source at stratum 0, 1 or unspecified,
    // carries a short code; a source at stratum 2 or above names its own server, so the value is
    // written as an IPv4 address.
    case CP_REFID:
        if (p->flags & FLAG_REFCLOCK)
            ctl_putrefid(b, name, p->refid);
        else if (p->stratum > 1 && p->stratum < STRATUM_UNSPEC)
            ctl_putadr(b, name, p->refid, nullptr);
        else
            ctl_putrefid(b, name, p->refid);
        break;
    case CP_REFTIME: ctl_putts(b, name, &p->reftime); break;
    case CP_ORG: ctl_putts(b, name, &p->org_a); break;
    case CP_REC: ctl_putts(b, name, &p->echo_rec); break;
    case CP_XLEAVE:
        if (p->xleave != 0) put_ms(b, name, p->xleave);
        break;
    case CP_REACH: ctl_puthex(b, name, p->reach); break;
    case CP_UNREACH: ctl_putuint(b, name, static_cast<u_int64>(p->unreach)); break;
    case CP_TIMER: ctl_putuint(b, name, p->next_poll - current_time); break;
    case CP_DELAY: put_ms(b, name, p->delay); break;
    case CP_OFFSET: put_ms(b, name, p->offset); break;
    case CP_JITTER: put_ms(b, name, p->jitter); break;
    case CP_DISPERSION: put_ms(b, name, p->dispersion); break;
    case CP_KEYID:
        // Ids above NTP_MAXKEY are not configured key numbers, so they are shown in hexadecimal to
        // set them apart.
        if (p->keyid > NTP_MAXKEY)
            ctl_puthex(b, name, p->keyid);
        else
            ctl_putuint(b, name, p->keyid);
        break;
    // The three filter arrays are sent from the same filter_next, so that the n-th delay, offset
    // and dispersion belong to the same sample.
    case CP_FILTDELAY: ctl_putarray(b, name, p->filtdelay, p->filter_next); break;
    case CP_FILTOFFSET: ctl_putarray(b, name, p->filtoffset, p->filter_next); break;
    case CP_PMODE: ctl_putuint(b, name, p->pmode); break;
    case CP_RECEIVED: ctl_putuint(b, name, p->received); break;
    case CP_SENT: ctl_putuint(b, name, p->sent); break;
    case CP_FILTDISP: ctl_putarray(b, name, p->filtdisp, p->filter_next); break;
    case CP_FLASH: ctl_puthex(b, name, p->flash); break;
    case CP_TTL:
        // For a clock the field is sent as it is. Otherwise it is an index into sys_ttl, and the
        // range test both guards that access and leaves the variable out for index 0.
        if (p->flags & FLAG_REFCLOCK)
            ctl_putuint(b, name, p->ttl);
        else if (p->ttl > 0 && p->ttl < MAX_TTL)
            ctl_putint(b, name, sys_ttl[p->ttl]);
        break;
    case CP_VARLIST: ctl_putnamelist(b, name, peer_var, nullptr); break;
    case CP_IN:
        // Sent in thousandths of the stored rate, so 1500 becomes 1.500; a rate of 0 is left out.
        if (p->rate_in > 0) ctl_putdblf(b, name, "%.3f", p->rate_in / 1e3);
        break;
    case CP_OUT:
        if (p->rate_out > 0) ctl_putdblf(b, name, "%.3f", p->rate_out / 1e3);
        break;
    case CP_HEADWAY: ctl_putuint(b, name, static_cast<u_int64>(p->headway)); break;
    case CP_BIAS:
        if (p->bias != 0) put_ms(b, name, p->bias);
        break;
    case CP_SRCHOST:
        if (p->hostname != nullptr) ctl_putstr(b, name, p->hostname, std::strlen(p->hostname));
        break;
    case CP_TIMEREC: ctl_putuint(b, name, current_time - p->timerec); break;
    case CP_TIMEREACH: ctl_putuint(b, name, current_time - p->timereach); break;
    case CP_BADAUTH: ctl_putuint(b, name, p->badauth); break;
    case CP_BOGUSORG: ctl_putuint(b, name, p->bogusorg); break;
    case CP_OLDPKT: ctl_putuint(b, name, p->oldpkt); break;
    case CP_SELDISP: ctl_putuint(b, name, p->seldisp); break;
    case CP_SELBROKEN: ctl_putuint(b, name, p->selbroken); break;
    case CP_CANDIDATE: ctl_putuint(b, name, p->status); break;
    case CP_FLAGS:
        if (p->crypto_status != 0) ctl_puthex(b, name, p->crypto_status);
        break;
    case CP_HOST: ctl_puttext(b, name, p->subject_name); break;
    case CP_VALID: break;  // nothing
    case CP_INITSEQ: {
        // a received key list value: key id (u32), then sequence (int),
        // big-endian; Autokey keeps the stamps and the length in network
        // order too
        const autokey_value &ap = p->autokey_recv;
        // Both fields together take eight octets, so a shorter value is ignored. The null test
        // must come first, as it tells whether a value was received at all.
        if (ap.ptr == nullptr || ntohl(ap.vallen) < 8) break;
        // The octets 00 00 00 2a 00 00 00 05 give key id 42 and sequence 5.
        const keyid_t key = get_be32(ap.ptr);
        const int seq = static_cast<int>(get_be32(ap.ptr + 4));
        // One request for "initsequence" yields three items, which belong to the same received
        // value.
        ctl_putint(b, name, seq);
        ctl_puthex(b, peer_var[CP_INITKEY].text, key);
        ctl_putfs(b, peer_var[CP_INITTSP].text, ntohl(ap.tstamp));
        break;
    }
    case CP_INITKEY:
    case CP_INITTSP: break;  // only within "initsequence"
    case CP_SIGNATURE:
        // The upper 16 bits of the status hold the signature's number: 0x00040001 gives 4. A
        // status of 0 sends nothing.
        if (p->crypto_status != 0)
            ctl_puttext(b, name, ctl_signature_name(static_cast<int>(p->crypto_status >> 16)));
        break;
    case CP_IDENT: ctl_puttext(b, name, p->ident); break;
    default: break;
    }
}

// Follows the table's own order, which groups related variables, not the order of the codes.
void ctl_put_def_peer(ctl_builder &b, peer *p) {
    for (u_char code : def_peer_var) ctl_putpeer(b, code, p);
}

// Gathers the names first and writes afterwards. An unknown name therefore produces an error reply
// with no variables mixed in, a name given twice is sent once, and the variables go out in code
// order whatever order the client used.
void read_peervars(ctl_builder &b) {
    peer *p = ctl_request_peer(b);
    if (p == nullptr) return;
    // Must come before event_count is cleared, so that the status is computed from the count as it
    // stood when the request came.
    ctl_setstatus(b, ctlpeerstatus(p));
    // Reading the status acknowledges the events, but only for an authenticated request; others
    // leave the count as it is.
    if (b.res_authokay) p->event_count = 0;
    // Indexed by code, hence the extra slot for the unused 0.
    u_char wanted[CP_MAXCODE + 1] = {};
    bool gotvar = false;
    char *valuep;
    for (const control_variable *v; (v = ctl_getitem(b, peer_var, &valuep)) != nullptr;) {
        if (v->flags & EOV) {
            ctl_error(b, CERR_UNKNOWNVAR);
            return;
        }
        wanted[v->code] = 1;
        gotvar = true;
    }
    if (b.res_errsent) return;  // an over-long value: error 2 was the reply
    if (gotvar) {
        for (int i = 1; i <= CP_MAXCODE; i++)
            if (wanted[i]) ctl_putpeer(b, i, p);
    } else {
        ctl_put_def_peer(b, p);
    }
    ctl_flushpkt(b, 0);
}

// Mustput is nonzero when the client asked for the variable by name. Then unset values are sent
// too; otherwise the fudge values need their have_flags bit, and an empty description is left out.
void ctl_putclock(ctl_builder &b, int code, const clock_control_record *cs, int mustput) {
    if (code < 1 || code > CC_MAXCODE) return;
    const char *const name = clock_var[code].text;
    // A null and an empty description are treated alike throughout.
    const bool has_desc = cs->description != nullptr && cs->description[0] != '\0';
    switch (code) {
    case CC_TYPE:
        // In a default reply the type number stands in for a missing description; a clock with a
        // description is shown by "device" instead.
        if (mustput || !has_desc) ctl_putuint(b, name, cs->type);
        break;
    case CC_TIMECODE:
        // A clock without a time code still gets the variable, as an empty string, and lencode is
        // then not used.
        ctl_putstr(b, name, cs->lastcode != nullptr ? cs->lastcode : "",
                   cs->lastcode != nullptr ? cs->lencode : 0);
        break;
    case CC_POLL: ctl_putuint(b, name, cs->polls); break;
    case CC_NOREPLY: ctl_putuint(b, name, cs->noreply); break;
    case CC_BADFORMAT: ctl_putuint(b, name, cs->badformat); break;
    case CC_BADDATA: ctl_putuint(b, name, cs->baddata); break;
    case CC_FUDGETIME1:
        if (mustput || (cs->have_flags & CLK_HAVETIME1)) put_ms(b, name, cs->fudgetime1);
        break;
    case CC_FUDGETIME2:
        if (mustput || (cs->have_flags & CLK_HAVETIME2)) put_ms(b, name, cs->fudgetime2);
        break;
    case CC_FUDGEVAL1:
        if (mustput || (cs->have_flags & CLK_HAVEVAL1)) ctl_putint(b, name, cs->fudgeval1);
        break;
    case CC_FUDGEVAL2:
        if (mustput || (cs->have_flags & CLK_HAVEVAL2)) {
            // Here fudgeval1 is the stratum: 0 or 1 means the refid is a short code, and a higher
            // one that it is an address.
            if (cs->fudgeval1 > 1)
                ctl_putadr(b, name, cs->fudgeval2, nullptr);
            else
                ctl_putrefid(b, name, cs->fudgeval2);
        }
        break;
    case CC_FLAGS: ctl_putuint(b, name, cs->fudge_flags); break;
    case CC_DEVICE:
        if (has_desc)
            ctl_putstr(b, name, cs->description, std::strlen(cs->description));
        else if (mustput)
            ctl_putstr(b, name, "", 0);
        break;
    case CC_VARLIST: ctl_putnamelist(b, name, clock_var, cs->variables); break;
    default: break;
    }
}

void ctl_putclockevent(ctl_builder &b, peer *p) {
    // The status and the variables come from one report, so they agree with each other.
    clock_control_record cs = clock_report(p);
    ctl_puthex(b, "refclockstatus", ctlclkstatus(&cs));
    // Runs through the codes in order with mustput 0, so unset fudge values are skipped; unlike
    // the default list, it includes the list of names.
    for (int i = 1; i <= CC_MAXCODE; i++) ctl_putclock(b, i, &cs, 0);
    put_driver_vars(b, cs.variables, nullptr);
    free_varlist(cs.variables);
}

// Resolves the clock, takes one report, marks the names asked for and then writes. From the report
// on, each path must reach free_varlist at the end, so errors leave the loop with break and not
// with return.
void read_clockstatus(ctl_builder &b, recvbuf *, int) {
    peer *p = request_clock(b);
    if (p == nullptr) return;
    clock_control_record cs = clock_report(p);
    ctl_setstatus(b, ctlclkstatus(&cs));
    const int nvars = count_var(cs.variables);
    // clock codes 1-13 at their index, driver variable i at 14 + i
    std::vector<u_char> wanted(CC_MAXCODE + 1 + static_cast<size_t>(nvars));
    bool gotvar = false;
    char *valuep;
    for (const control_variable *v; (v = ctl_getitem(b, clock_var, &valuep)) != nullptr;) {
        if (v->flags & EOV) {
            // A name that clock_var lacks is tried against the driver's own list. This depends on
            // ctl_getitem not moving past an item it could not match, so the second call sees the
            // same name.
            v = ctl_getitem(b, cs.variables, &valuep);
            // Null here means there is nothing left to match or an error has been sent;
            // res_errsent below tells which.
            if (v == nullptr) break;
            if (v->flags & EOV) {
                ctl_error(b, CERR_UNKNOWNVAR);
                break;
            }
            // The row's distance from the start of the list is its index: with 13 clock codes,
            // driver row 2 is marked in slot 16.
            wanted[CC_MAXCODE + 1 + static_cast<size_t>(v - cs.variables)] = 1;
        } else {
            wanted[v->code] = 1;
        }
        gotvar = true;
    }
    if (!b.res_errsent) {  // else error 2 or 5 was the reply
        if (gotvar) {
            // Names asked for are sent with mustput 1, in code order, followed by the marked
            // driver variables.
            for (int i = 1; i <= CC_MAXCODE; i++)
                if (wanted[static_cast<size_t>(i)]) ctl_putclock(b, i, &cs, 1);
            // Skipping the 14 clock slots makes wanted[i] inside put_driver_vars line up with
            // driver row i.
            put_driver_vars(b, cs.variables, wanted.data() + CC_MAXCODE + 1);
        } else {
            for (u_char code : def_clock_var) ctl_putclock(b, code, &cs, 0);
            put_driver_vars(b, cs.variables, nullptr);
        }
        ctl_flushpkt(b, 0);
    }
    // Must stay last: put_driver_vars reads its texts from this list.
    free_varlist(cs.variables);
}

// Refuses without looking at the request or at any clock, so the answer is the same for a valid
// id, an unknown one and an authenticated client.
void write_clockstatus(ctl_builder &b, recvbuf *, int) { ctl_error(b, CERR_PERMISSION); }
