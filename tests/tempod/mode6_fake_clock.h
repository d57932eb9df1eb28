// A fake reference clock for the mode 6 tests: installed as the server's
// refclock_control, it fills the output record from a template and attaches
// a fresh driver variable list (made with add_var and set_var) that the
// server must free. No driver exists in this build, so the tests mark an
// ordinary association FLAG_REFCLOCK to stand for a clock.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "control.h"
#include "mode6_harness.h"
#include "refclock.h"

namespace m6test {

struct FakeClock {
    // What the clock reports, in the tests' own terms; control() alone
    // knows the record's fields.
    u_char type = 0;
    const char *description = nullptr;
    const char *timecode = nullptr;
    u_int32 polls = 0, noreply = 0, badformat = 0, baddata = 0;
    u_char have = 0;  // CLK_HAVE* bits
    double fudgetime1 = 0, fudgetime2 = 0;
    int32 stratum = 0;
    u_int32 refid = 0;  // network order
    u_char fudge_flags = 0;
    u_char status = 0, events = 0;
    std::vector<std::pair<std::string, u_short>> vars;  // driver variables: text, flags
    int calls = 0;
    bool list_started_absent = true;  // every call found the output's list absent
    sockaddr_u last_addr{};

    static FakeClock *&current() {
        static FakeClock *c = nullptr;
        return c;
    }
    static void control(sockaddr_u *addr, const clock_control_record *, clock_control_record *out) {
        FakeClock &c = *current();
        c.calls++;
        c.last_addr = *addr;
        if (out == nullptr) return;
        if (out->variables != nullptr) c.list_started_absent = false;
        std::memset(out, 0, sizeof(*out));
        out->type = c.type;
        out->description = c.description;
        out->lastcode = c.timecode;
        out->lencode = static_cast<u_short>(c.timecode != nullptr ? std::strlen(c.timecode) : 0);
        out->polls = c.polls;
        out->noreply = c.noreply;
        out->badformat = c.badformat;
        out->baddata = c.baddata;
        out->have_flags = c.have;
        out->fudgetime1 = c.fudgetime1;
        out->fudgetime2 = c.fudgetime2;
        out->fudgeval1 = c.stratum;
        out->fudgeval2 = c.refid;
        out->fudge_flags = c.fudge_flags;
        out->current_status = c.status;
        out->event_count = c.events;
        control_variable *kv = nullptr;
        for (size_t i = 0; i < c.vars.size(); i++) {
            const std::string &t = c.vars[i].first;
            if (i == 0) {  // the first through add_var, as a driver fills its buffer
                char *buf = add_var(&kv, t.size() + 1, c.vars[i].second);
                std::memcpy(buf, t.c_str(), t.size() + 1);
            } else {
                set_var(&kv, t.c_str(), t.size() + 1, c.vars[i].second);
            }
        }
        out->variables = kv;
    }
    void install() {
        current() = this;
        control_calls.refclock_control = control;
    }
};

// An association that stands for a reference clock.
inline peer *make_clock(local_interface *ep, const char *address) {
    sockaddr_u a = addr(address);
    peer *p = peer_config(&a, nullptr, ep, MODE_CLIENT, 4, 6, 10, FLAG_CONFIG, 0, 0, nullptr);
    if (p != nullptr) p->flags |= FLAG_REFCLOCK;
    return p;
}

}  // namespace m6test
