// The leap-second table: loading leap files, the query window, and the
// dynamic and Autokey insertions.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "calendar.h"
#include "leapsec.h"
#include "fixed_clock.h"
#include "test_paths.h"

namespace {

using testsupport::ntp_of;

// 2208988800 is the number of seconds from 1900 to 1970, which turns NTP time into Unix time. The
// pivots tell the 32-bit functions which NTP era a time belongs to.
const time_t PIVOT_2017 = static_cast<time_t>(ntp_of(2017, 1, 1) - 2208988800ULL);
const time_t PIVOT_2026 = static_cast<time_t>(ntp_of(2026, 6, 1) - 2208988800ULL);

const u_int32 T2017 = 3692217600u;   // 2017-01-01 00:00:00, the last leap in the fixture
const u_int32 EXPIRY = 3991593600u;  // fixture expiry, 2026-06-28
const u_int32 UPDATE = 3960835200u;  // fixture update time

// Feeds leapsec_load one character at a time from a string, in place of a file.
struct string_source {
    std::string text;
    size_t pos = 0;
    static int get(void *arg) {
        auto *s = static_cast<string_source *>(arg);
        if (s->pos >= s->text.size()) return EOF;
        // Without the cast a byte of 0xFF could come out negative and be taken for EOF.
        return static_cast<unsigned char>(s->text[s->pos++]);
    }
};

// Load a text into the other copy and make it current, as from a file.
int load_text(const std::string &text) {
    // The stream is opened for reading only, so the text is not written to in spite of the
    // const_cast. It has to outlive fp, which is closed before the return.
    FILE *fp = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    if (!fp) return -1;
    int rc = leapsec_load_file(fp, FALSE);
    fclose(fp);
    return rc;
}

bool load_fixture(int use_build_limit) {
    FILE *fp = fopen(testsupport::source_path("tests/tempod/data/leap-seconds.list").c_str(), "r");
    if (!fp) return false;
    int rc = leapsec_load_file(fp, use_build_limit);
    fclose(fp);
    return rc == TRUE;
}

// Takes a copy of the current table's signature, so that a later one can be compared with it.
leap_signature_t sig() {
    leap_signature_t s;
    leapsec_getsig(&s);
    return s;
}

// The tables are global state of the leap-second code, so each test starts from a reset and leaves
// one behind.
class LeapTable : public ::testing::Test {
protected:
    void SetUp() override { leapsec_reset(); }
    void TearDown() override { leapsec_reset(); }
};

TEST_F(LeapTable, OneDataLineLoadsOneEntryAndTheSignature) {
    string_source src{"#@ 3991593600\n#$\t3960835200\n# a comment\n\n3692217600 37\n"};
    // TRUE asks for the copy that is not in use. The checks below read this copy directly, without
    // making it current.
    leap_table_t *pt = leapsec_get_table(TRUE);
    ASSERT_TRUE(leapsec_load(pt, string_source::get, &src, FALSE));
    EXPECT_EQ(pt->head.size, 1);
    EXPECT_EQ(pt->info[0].ttime, T2017);
    EXPECT_EQ(pt->info[0].taiof, 37);
    // stime is a length, not a date: 31 days are 2678400 seconds, and 3692217600 less that is
    // 3689539200, the start of December 2016.
    EXPECT_EQ(pt->info[0].stime, 31u * 86400);  // December announces January
    EXPECT_EQ(pt->head.expire, EXPIRY);
    EXPECT_EQ(pt->head.update, UPDATE);
    EXPECT_EQ(pt->lsig.etime, EXPIRY);
    EXPECT_EQ(pt->lsig.ttime, T2017);
    EXPECT_EQ(pt->lsig.taiof, 37);
}

TEST_F(LeapTable, FixtureKeepsTheTenNewestEntries) {
    ASSERT_TRUE(load_fixture(FALSE));
    const leap_table_t *pt = leapsec_get_table(FALSE);
    ASSERT_EQ(pt->head.size, 10);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(pt->info[i].taiof, 37 - i);
    // Ten entries run from 37 down to 28. The offset that held before the oldest of them, 27, is
    // all that remains of the earlier lines.
    EXPECT_EQ(pt->head.base_tai, 27);
    EXPECT_EQ(pt->head.update, UPDATE);
    leap_signature_t s = sig();
    EXPECT_EQ(s.etime, EXPIRY);
    EXPECT_EQ(s.ttime, T2017);
    EXPECT_EQ(s.taiof, 37);

    // From 1 June to 28 June is 27 days. One second past the expiry already counts as -1, and the
    // table is expired from the exact second of expiry on.
    EXPECT_EQ(leapsec_daystolive(static_cast<u_int32>(ntp_of(2026, 6, 1)), &PIVOT_2026), 27);
    EXPECT_EQ(leapsec_daystolive(EXPIRY + 1, &PIVOT_2026), -1);
    EXPECT_FALSE(leapsec_expired(EXPIRY - 1, &PIVOT_2026));
    EXPECT_TRUE(leapsec_expired(EXPIRY, &PIVOT_2026));
}

TEST_F(LeapTable, BuildLimitKeepsOnlyTheBaseOffset) {
    struct calendar build;
    // The limit removes only transitions before the build date. With a build before 2017 the last
    // entry would stay and the checks below would not hold.
    if (!ntpcal_get_build_date(&build) || build.year < 2017)
        GTEST_SKIP() << "no build date after 2016";
    ASSERT_TRUE(load_fixture(TRUE));
    const leap_table_t *pt = leapsec_get_table(FALSE);
    EXPECT_EQ(pt->head.size, 0);
    EXPECT_EQ(pt->head.base_tai, 37);
    leap_signature_t s = sig();
    // The signature still names the last transition although no entry is left, so it cannot be
    // worked out from the entries.
    EXPECT_EQ(s.etime, EXPIRY);
    EXPECT_EQ(s.ttime, T2017);
    EXPECT_EQ(s.taiof, 37);
}

// Every second of the announcing month up to the transition.
TEST_F(LeapTable, QuerySweepOutsideElectricMode) {
    ASSERT_TRUE(load_fixture(FALSE));
    leapsec_reset_frame();
    const u_int32 stime = 3689539200u;  // 2016-12-01
    // A clock that counts on shows T2017 during the inserted second itself. The step therefore
    // comes one second later, and T2017 + 1 less 1 is T2017 again.
    const u_int32 due = T2017 + 1;
    leap_result_t qr;
    // The queries go forward in time because the table moves its window as they pass. The loop
    // starts 5 seconds early to catch the change from 0 to 1, and uses ASSERT so that a fault does
    // not print millions of lines.
    for (u_int32 t = stime - 5; t < due; ++t) {
        ASSERT_FALSE(leapsec_query(&qr, t, &PIVOT_2017)) << t;
        // The bounds belong to the higher level: due - 86401 gives 1, due - 86400 gives 2, due -
        // 11 still gives 2 and due - 10 gives 3.
        int want = t < stime ? 0 : t < due - 86400 ? 1 : t < due - 10 ? 2 : 3;
        ASSERT_EQ(qr.proximity, want) << t;
        ASSERT_EQ(qr.tai_offs, 36) << t;
        if (want > 0) {
            ASSERT_EQ(qr.ddist, due - t) << t;
            ASSERT_EQ(qr.tai_diff, 1);
            ASSERT_EQ(qr.ttime, T2017);
            ASSERT_EQ(qr.dynamic, 0);
        }
    }
    EXPECT_EQ(qr.proximity, 3);
    EXPECT_TRUE(leapsec_query(&qr, due, &PIVOT_2017));
    EXPECT_EQ(qr.warped, -1);
    EXPECT_EQ(qr.tai_offs, 37);
    EXPECT_EQ(qr.proximity, 0);  // nothing after the last transition
    // The transition is reported once. The next query keeps the new offset but asks for no further
    // step.
    EXPECT_FALSE(leapsec_query(&qr, due + 1, &PIVOT_2017));
    EXPECT_EQ(qr.warped, 0);
    EXPECT_EQ(qr.tai_offs, 37);
}

TEST_F(LeapTable, ElectricModeFiresAtTheTransitionWithoutStep) {
    ASSERT_TRUE(load_fixture(FALSE));
    EXPECT_EQ(leapsec_electric(1), 0);
    // A negative argument only reads the mode, so the 1 set by the line above comes back.
    EXPECT_EQ(leapsec_electric(-1), 1);
    leap_result_t qr;
    EXPECT_FALSE(leapsec_query(&qr, T2017 - 1, &PIVOT_2017));
    EXPECT_EQ(qr.proximity, 3);
    // The distance now runs to T2017 itself. Outside this mode the same second would be 2 away
    // from the transition.
    EXPECT_EQ(qr.ddist, 1u);
    EXPECT_TRUE(leapsec_query(&qr, T2017, &PIVOT_2017));
    EXPECT_EQ(qr.warped, 0);
    EXPECT_EQ(qr.tai_offs, 37);
}

TEST_F(LeapTable, FailedLoadsKeepTheCurrentTable) {
    // The line has 50 characters and is cut within "375". What is left could read as a valid
    // offset such as 37, so the load must fail instead of taking a wrong number.
    const std::string long_cut_in_number = "3692217600" + std::string(37, ' ') + "375\n";
    const std::string long_cut_in_comment = "3692217600 37 # " + std::string(60, 'x') + "\n";
    // Each text breaks one rule. 3692260800 is 43200 seconds past midnight. 185482660492800
    // seconds are 2146790052 days, and with 693596, the day number of 1 January 1900 counted from
    // year 1, that makes 2147483648, one more than a signed 32-bit number holds.
    const struct {
        const char *what;
        std::string text;
        int err;
    } cases[] = {
        {"out of order", "3692217600 37\n3644697600 36\n", ERANGE},
        {"12:00 on the first", "3692260800 37\n", EINVAL},
        {"second day of a month", "3692304000 37\n", EINVAL},
        {"offset is not a number", "3692217600 abc\n", EILSEQ},
        {"expiry is not a number", "#@ abc\n", EILSEQ},
        {"trailing text", "3692217600 37x\n", EILSEQ},
        {"number without digits", "#$ -\n", EILSEQ},
        {"offset above 32767", "3692217600 32768\n", EILSEQ},
        {"offset below -32768", "3692217600 -32769\n", EILSEQ},
        {"time beyond 64 bits", "18446744073709551616 37\n", EILSEQ},
        {"day number beyond 32 bits", "185482660492800 0\n", EILSEQ},
        {"year beyond the calendar", "2592000000000 0\n", EILSEQ},
        {"the last 64-bit time", "18446744073709551615 37\n", EILSEQ},
        {"cut inside a number", long_cut_in_number, EILSEQ},
    };
    ASSERT_TRUE(load_fixture(FALSE));
    const leap_signature_t before = sig();
    for (const auto &c : cases) {
        // Cleared for each case, so that an error code left by the one before cannot pass for this
        // one's.
        errno = 0;
        // The valid expiry line in front differs from the fixture's. If a failed load left
        // anything in the current table, the comparison of etime would show it.
        EXPECT_FALSE(load_text("#@ 4000000000\n" + c.text)) << c.what;
        EXPECT_EQ(errno, c.err) << c.what;
        leap_signature_t now = sig();
        EXPECT_EQ(now.etime, before.etime) << c.what;
        EXPECT_EQ(now.ttime, before.ttime) << c.what;
        EXPECT_EQ(now.taiof, before.taiof) << c.what;
        EXPECT_EQ(leapsec_get_table(FALSE)->head.size, 10) << c.what;
    }

    // A cut comment is harmless; the extreme offsets are accepted.
    ASSERT_TRUE(load_text(long_cut_in_comment));
    EXPECT_EQ(sig().taiof, 37);
    ASSERT_TRUE(load_text("3692217600 -32768\n"));
    EXPECT_EQ(sig().taiof, -32768);
}

TEST_F(LeapTable, EleventhEntryPushesTheOldestIntoTheBase) {
    std::string text = "#@ 4100000000\n";
    // Entries fall on the first of January to November 2030 with offsets 40 to 50. Ten fit, so
    // January's 40 becomes the base and February's 41 the oldest entry.
    for (int i = 0; i < 11; ++i)
        text += std::to_string(ntp_of(2030, static_cast<unsigned>(i + 1), 1)) + " " +
                std::to_string(40 + i) + "\n";
    ASSERT_TRUE(load_text(text));
    const leap_table_t *pt = leapsec_get_table(FALSE);
    EXPECT_EQ(pt->head.size, 10);
    EXPECT_EQ(pt->head.base_tai, 40);
    EXPECT_EQ(pt->info[9].taiof, 41);
    EXPECT_EQ(pt->info[0].taiof, 50);
    EXPECT_EQ(pt->info[0].ttime, ntp_of(2030, 11, 1));
}

TEST_F(LeapTable, DynamicEntriesOnlyExtendAnExpiredTable) {
    ASSERT_TRUE(load_fixture(FALSE));
    const time_t pivot = PIVOT_2026;

    errno = 0;
    // One second before the expiry the loaded table still has the say, so a dynamic entry is
    // refused as out of range.
    EXPECT_FALSE(leapsec_add_dyn(TRUE, EXPIRY - 1, &pivot));
    EXPECT_EQ(errno, ERANGE);
    errno = 0;
    // The table has expired by now, but the first hour of a month is refused too. The call below
    // succeeds at 01:00:00.
    EXPECT_FALSE(leapsec_add_dyn(TRUE, static_cast<u_int32>(ntp_of(2026, 7, 1, 0, 59, 59)), &pivot));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(leapsec_get_table(FALSE)->head.size, 10);

    ASSERT_TRUE(leapsec_add_dyn(TRUE, static_cast<u_int32>(ntp_of(2026, 7, 1, 1)), &pivot));
    const leap_table_t *pt = leapsec_get_table(FALSE);
    EXPECT_EQ(pt->head.size, 10);
    // The full table gives up its oldest entry, so the base goes from 27 to 28. An insertion
    // announced in July takes effect on 1 August and raises the offset from 37 to 38.
    EXPECT_EQ(pt->head.base_tai, 28);
    EXPECT_EQ(pt->info[0].ttime, ntp_of(2026, 8, 1));
    EXPECT_EQ(pt->info[0].stime, 31u * 86400);
    EXPECT_EQ(pt->info[0].taiof, 38);
    EXPECT_EQ(pt->info[0].dynls, 1);

    leap_result_t qr;
    // Twelve hours before 1 August lies within the last day but outside the last ten seconds,
    // hence level 2.
    leapsec_query(&qr, static_cast<u_int32>(ntp_of(2026, 7, 31, 12)), &pivot);
    EXPECT_EQ(qr.proximity, 2);
    EXPECT_EQ(qr.dynamic, 1);

    // A deletion in December ends at 1 January of the next year.
    ASSERT_TRUE(leapsec_add_dyn(FALSE, static_cast<u_int32>(ntp_of(2026, 12, 10)), &pivot));
    EXPECT_EQ(leapsec_get_table(FALSE)->info[0].ttime, ntp_of(2027, 1, 1));
    // The deletion takes one second off the 38 of the August entry.
    EXPECT_EQ(leapsec_get_table(FALSE)->info[0].taiof, 37);
}

TEST_F(LeapTable, AutokeyEntryNeedsALaterExpiry) {
    ASSERT_TRUE(load_fixture(FALSE));
    const u_int32 t2027 = static_cast<u_int32>(ntp_of(2027, 1, 1));
    const u_int32 later = EXPIRY + 86400 * 180;

    // Three refusals: an expiry no later than the current one, a transition at noon instead of
    // midnight, and a transition that the table already has.
    EXPECT_FALSE(leapsec_add_fix(38, t2027, EXPIRY, &PIVOT_2026));
    EXPECT_FALSE(leapsec_add_fix(38, t2027 + 43200, later, &PIVOT_2026));
    EXPECT_FALSE(leapsec_add_fix(38, T2017, later, &PIVOT_2026));
    // A refused entry must leave both the signature and the entries as they were.
    EXPECT_EQ(sig().etime, EXPIRY);
    EXPECT_EQ(leapsec_get_table(FALSE)->info[0].ttime, T2017);

    ASSERT_TRUE(leapsec_add_fix(38, t2027, later, &PIVOT_2026));
    leap_signature_t s = sig();
    EXPECT_EQ(s.etime, later);
    EXPECT_EQ(s.ttime, t2027);
    EXPECT_EQ(s.taiof, 38);
    // Although added while running, the entry is not marked dynamic, unlike those from
    // leapsec_add_dyn.
    EXPECT_EQ(leapsec_get_table(FALSE)->info[0].dynls, 0);
    EXPECT_EQ(leapsec_daystolive(EXPIRY, &PIVOT_2026), 180);
}

// Times after the NTP era wrap in 2036 unfold around the pivot.
TEST_F(LeapTable, TransitionAfter2036WrapUnfolds) {
    const u_int64 t = ntp_of(2037, 1, 1);
    // Makes sure that the date really lies past the 32-bit wrap, without which the test would
    // prove nothing.
    ASSERT_GT(t, 0xFFFFFFFFull);
    ASSERT_TRUE(load_text("#@ " + std::to_string(ntp_of(2038, 1, 1)) + "\n" +
                          std::to_string(ntp_of(2036, 1, 1)) + " 39\n" + std::to_string(t) +
                          " 40\n"));
    const time_t pivot = static_cast<time_t>(t - 2208988800ULL);
    leap_result_t qr;
    // The cast drops the era, as in a 32-bit NTP timestamp. Only the pivot, set to the transition
    // itself, lets the query find the right one again.
    const u_int32 t32 = static_cast<u_int32>(t);
    EXPECT_FALSE(leapsec_query(&qr, t32 - 1, &pivot));
    EXPECT_EQ(qr.proximity, 3);
    EXPECT_TRUE(leapsec_query(&qr, t32 + 1, &pivot));
    EXPECT_EQ(qr.warped, -1);
    EXPECT_EQ(qr.tai_offs, 40);
    // The expiry is 1 January 2038, and 2037 has 365 days. Both ends lie past the wrap.
    EXPECT_EQ(leapsec_daystolive(t32, &pivot), 365);
}

// A daemon that never loaded a leap file and never reset the window (the
// first query of a daemon that synchronised without a step) reports no
// leap second: the start-up table has its window unset.
TEST_F(LeapTable, TableNeverLoadedNeverFires) {
    const time_t pivot = PIVOT_2026;
    const u_int32 now = static_cast<u_int32>(ntp_of(2026, 12, 21, 23));
    leap_result_t qr;
    EXPECT_FALSE(leapsec_query(&qr, now, &pivot));
    EXPECT_EQ(qr.warped, 0);
    EXPECT_EQ(qr.proximity, 0);
    // A second query follows because the first one may have moved the window. It must not report a
    // transition either.
    EXPECT_FALSE(leapsec_query(&qr, now + 8, &pivot));
}

}  // namespace
