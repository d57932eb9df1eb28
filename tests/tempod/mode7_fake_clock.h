// A fake reference clock for the mode 7 tests, installed in request_calls:
// one association record at 127.127.1.0 that the clock check finds, a
// refclock_control that records the settings handed to it and fills each
// report from a template (attaching driver variables the server must
// free), and a refclock_buginfo that fills the debug record from another.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control.h"
#include "mode7_harness.h"
#include "refclock.h"

namespace m7test {

// A clock address item (requests 36 and 39; the first word of request
// 37's item).
inline std::vector<u_char> clock_item(const char *text) {
    std::vector<u_char> it(4);
    sockaddr_u a = addr(text);
    std::memcpy(it.data(), &a.sa4.sin_addr, 4);
    return it;
}

struct FakeClock {
    peer rec{};                     // the association the clock check finds
    clock_control_record report{};  // what each report says
    int variables = 2;              // driver variables attached to each report
    clock_debug_record bug{};       // what the debug record gets
    std::vector<clock_control_record> settings;  // handed in, in order
    std::vector<std::string> lookups;            // "address port" of each check
    int reports = 0;

    FakeClock() {
        rec.srcadr = addr("127.127.1.0");
        clock_control_record &r = report;
        r.type = 1;
        r.fudge_flags = CLK_FLAG1 | CLK_FLAG4;
        r.event_count = 3;
        r.current_status = clk_bad_format;
        r.polls = 0x10000001u;
        r.noreply = 2;
        r.badformat = 3;
        r.baddata = 4;
        r.time_reset = 3600;
        r.fudgetime1 = 0.5;
        r.fudgetime2 = -0.25;
        r.fudgeval1 = -1;
        std::memcpy(&r.fudgeval2, "LOCL", 4);
        r.description = "a clock";
        r.lastcode = "code";
        r.lencode = 4;
    }
    static FakeClock *&current() {
        static FakeClock *c = nullptr;
        return c;
    }
    static peer *find(sockaddr_u *a, const char *hostname, peer *start, int mode, u_char cast_flags) {
        FakeClock &c = *current();
        const bool plain = hostname == nullptr && start == nullptr && mode == -1 && cast_flags == 0;
        c.lookups.push_back(std::string(socktoa(a)) + " " + std::to_string(SRCPORT(a)) +
                            (plain ? "" : " ?"));
        return SOCK_EQ(a, &c.rec.srcadr) ? &c.rec : nullptr;
    }
    static void control(sockaddr_u *, const clock_control_record *in, clock_control_record *out) {
        FakeClock &c = *current();
        if (in != nullptr) c.settings.push_back(*in);
        if (out == nullptr) return;
        EXPECT_EQ(out->variables, nullptr) << "the report's list starts absent";
        c.reports++;
        *out = c.report;
        out->variables = nullptr;
        for (int i = 0; i < c.variables; i++) {
            const std::string v = "var" + std::to_string(i) + "=\"" + std::string(100, 'x') + "\"";
            set_var(&out->variables, v.c_str(), v.size() + 1, 0);
        }
    }
    static void buginfo(sockaddr_u *, clock_debug_record *bug) {
        clock_debug_record zero{};
        EXPECT_EQ(std::memcmp(bug, &zero, sizeof(zero)), 0) << "a zeroed record";
        *bug = current()->bug;
    }
    void install() {
        current() = this;
        request_calls.findexistingpeer = find;
        request_calls.refclock_control = control;
        request_calls.refclock_buginfo = buginfo;
    }
};

}  // namespace m7test
