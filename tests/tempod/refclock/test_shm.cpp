// The shared-memory clock: its segments, the looks at them, the samples,
// the statistics line and the segments and records it refuses.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>

#include <csignal>
#include <map>

#include "refclock/shm.h"
#include "refclock_harness.h"
#include "test_paths.h"

namespace {

using namespace refclocktest;
using testsupport::shell;

class RefclockShm : public Refclock {
protected:
    peer *start(int unit) {
        std::string text = "127.127.28." + std::to_string(unit);
        return clock(text.c_str());
    }
    // The driver's private record, holding the pointer to the attached segment and the counters
    // that these tests read.
    static shm_unit *unit_of(peer *p) { return static_cast<shm_unit *>(state_of(p)->unit_record); }
    // The very memory that the driver looks at, so a test that writes here plays the outside
    // program. It is volatile because another process may change it between two reads.
    static volatile shm_segment *seg(peer *p) { return unit_of(p)->shm; }
    // A record in mode 0: receive and clock stamps (s, ns), usec from ns.
    static void record(volatile shm_segment *s, time_t rsec, u_int32 rns, time_t csec, u_int32 cns,
                       int leap = 0, int precision = -20) {
        // Mode 0 makes no use of the count. The microseconds are cut from the nanoseconds,
        // 500000999 giving 500000, so the two fields agree unless a test overwrites one. The valid
        // mark is set last, when the rest is complete.
        s->mode = 0;
        s->receive_sec = rsec;
        s->receive_usec = static_cast<int32>(rns / 1000);
        s->receive_nsec = rns;
        s->clock_sec = csec;
        s->clock_usec = static_cast<int32>(cns / 1000);
        s->clock_nsec = cns;
        s->leap = leap;
        s->precision = precision;
        s->valid = 1;
    }
    // The segment's fields as the ctypes reader of clockdev.py sees them.
    static std::map<std::string, long long> read_with_python(int unit) {
        // A reader in another language checks the layout: a field that moved within the C++
        // structure would come out with a wrong value here.
        std::string out = shell("/usr/bin/python3 " + testsupport::source_path("tests/e2e/clockdev.py") +
                                " shm-read " + std::to_string(unit));
        std::map<std::string, long long> fields;
        std::istringstream in(out);
        for (std::string name; in >> name;) in >> fields[name];
        return fields;
    }
};

const time_t T0 = 1704164645;  // 2024-01-02T03:04:05Z

TEST_F(RefclockShm, SegmentsCarryTheUnitsPermissionsAndStartValues) {
    peer *one = start(1);
    peer *two = start(2);
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    // The key is 0x4e545030 plus the unit number, so units 1 and 2 are looked up under the endings
    // 31 and 32.
    std::string ipcs = shell("ipcs -m");
    EXPECT_NE(ipcs.find("0x4e545031"), std::string::npos) << ipcs;
    std::istringstream in(ipcs);
    std::map<std::string, std::string> perms;
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string key, id, owner, perm;
        // Keyed by the segment's key. The heading lines of ipcs may land in the map too, under
        // words that are never looked up.
        if (f >> key >> id >> owner >> perm) perms[key] = perm;
    }
    // Unit 1 is private to its owner, while unit 2 is open to writers of other users.
    EXPECT_EQ(perms["0x4e545031"], "600") << ipcs;
    EXPECT_EQ(perms["0x4e545032"], "666") << ipcs;

    auto fields = read_with_python(2);
    EXPECT_EQ(fields["precision"], -1);  // offset 40
    EXPECT_EQ(fields["nsamples"], 3);    // offset 44
    EXPECT_EQ(fields["valid"], 0);
    EXPECT_EQ(two->precision, -1);
    EXPECT_EQ(std::memcmp(&two->refid, "SHM", 4), 0);
    EXPECT_STREQ(state_of(two)->description, "SHM/Shared memory interface");
    EXPECT_EQ(state_of(two)->io.fd, -1);
    EXPECT_EQ(refio, nullptr);  // never registered

    unpeer(one);  // the segment stays for its writer
    EXPECT_NE(shell("ipcs -m").find("0x4e545031"), std::string::npos);
}

TEST_F(RefclockShm, ARecordBecomesOneSample) {
    // Nanoseconds count only if both stamps, divided by 1000, equal their microsecond fields.
    // First case: 500000 and 123456 match, so the offset is 1 + 0.123456789 - 0.500000999 =
    // 0.623455790. Third case: 1000 ns is 1 us, not the 0 stored, and this one mismatch also costs
    // the clock stamp its last three digits.
    const struct {
        const char *what;
        u_int32 rns, cns;  // nanosecond fields as written
        int32 rus, cus;    // microsecond fields as written
        time_t ahead;      // whole seconds of clock - receive
        double rfrac;      // the receive stamp's fraction taken
        long nsec;         // the clock's nanoseconds taken
        double offset;     // the sample
        const char *code;  // a_lastcode
    } cases[] = {
        {"nanoseconds agree", 500000999, 123456789, 500000, 123456, 1, 0.500000999, 123456789,
         0.623455790, "2024-01-02T03:04:06.123456789Z"},
        {"nanoseconds zero: microseconds", 0, 0, 500000, 123456, 0, 0.5, 123456000, -0.376544,
         "2024-01-02T03:04:05.123456000Z"},
        {"receive ns stale: microseconds", 1000, 123456789, 0, 123456, 0, 0, 123456000, 0.123456,
         "2024-01-02T03:04:05.123456000Z"},
    };
    peer *p = start(2);
    ASSERT_NE(p, nullptr);
    refclock_state *pp = state_of(p);
    volatile shm_segment *s = seg(p);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        record(s, T0, c.rns, T0 + c.ahead, c.cns);
        // Overwrites what record() derived, which is what makes the nanosecond fields stale in the
        // second and third cases.
        s->receive_usec = c.rus;
        s->clock_usec = c.cus;
        ASSERT_EQ(shm_peek(2, p), 1);
        EXPECT_EQ(s->valid, 0);
        EXPECT_EQ(pp->nsec, c.nsec);
        EXPECT_STREQ(pp->a_lastcode, c.code);
        EXPECT_EQ(pp->lencode, static_cast<int>(std::strlen(c.code)));
        EXPECT_EQ(pp->last_receive.l_ui, static_cast<u_int32>(T0 + 2208988800));
        l_fp frac = pp->last_receive;
        // The seconds are removed before the conversion: a double near 3.9e9 resolves only about
        // 5e-7, far too coarse for the tolerance of 1e-9.
        frac.l_ui = 0;
        EXPECT_NEAR(lfptod(frac), c.rfrac, 1e-9);
        // Takes the sample out of the ring, so the offset checked next belongs to this case alone.
        EXPECT_EQ(refclock_sample(pp), 1);
        EXPECT_NEAR(pp->offset, c.offset, 1e-9);
    }
    EXPECT_EQ(unit_of(p)->good, 3);
    EXPECT_EQ(unit_of(p)->ticks, 3);
    EXPECT_EQ(pp->polls, 3u);
    EXPECT_EQ(pp->day, 2);
    EXPECT_EQ(pp->hour, 3);
    EXPECT_EQ(p->precision, -20);
}

TEST_F(RefclockShm, AClockAheadGivesAPositiveSampleAndAnIsoTimecode) {
    peer *p = start(2);
    refclock_state *pp = state_of(p);
    // From T0 - 2 + 0.623456789 to T0 + 0.123456789 is 2 - 0.5 = 1.5 s. The sample is clock minus
    // receive time, hence positive.
    record(seg(p), T0 - 2, 623456789, T0, 123456789, 1, -10);  // 1.5 s ahead
    ASSERT_EQ(shm_peek(2, p), 1);
    std::string oracle = shell(
        "/usr/bin/python3 -c 'import datetime; "
        "t = datetime.datetime.fromtimestamp(" + std::to_string(T0) +
        ", datetime.timezone.utc); print(t.strftime(\"%Y-%m-%dT%H:%M:%S\") + \".123456789Z\")'");
    EXPECT_EQ(pp->a_lastcode, oracle);
    EXPECT_EQ(pp->leap, 1);
    EXPECT_EQ(p->precision, -10);
    // the poll hands it over
    shm_poll(2, p);
    ASSERT_EQ(recorded().samples.size(), 1u);
    EXPECT_NEAR(recorded().samples[0].offset, 1.5, 1e-9);
    EXPECT_EQ(p->leap, 1);
    EXPECT_TRUE(L_ISEQU(&p->reftime, &pp->last_receive));
    // an empty ring at the next poll: no reply
    shm_poll(2, p);
    EXPECT_EQ(recorded().samples.size(), 1u);
    EXPECT_EQ(pp->noreply, 1u);
    EXPECT_EQ(pp->current_status, clk_no_reply);
}

TEST_F(RefclockShm, NoRecordAndBadModes) {
    peer *p = start(2);
    refclock_state *pp = state_of(p);
    shm_unit *up = unit_of(p);
    current_time = 2000;
    refclock_timer(p);  // the one-second look: nothing written
    EXPECT_EQ(up->notready, 1);
    EXPECT_EQ(pp->noreply, 1u);

    // record() sets mode 0 itself, so the bad mode has to be written after it.
    record(seg(p), T0, 0, T0, 0);
    seg(p)->mode = 2;
    log.clear();
    for (int k = 0; k < 3; k++) refclock_timer(p);
    EXPECT_EQ(log.count("SHM: bad mode found in shared memory: 2"), 3) << log.dump();
    EXPECT_EQ(seg(p)->valid, 1);  // left for the writer to mend
    EXPECT_EQ(up->ticks, 4);
    // Looks that meet a bad mode add to the ticks and to none of these four. The 1 is the first
    // look, which found nothing written; the ticks are that look plus three.
    EXPECT_EQ(up->notready + up->bad + up->clash + up->good, 1);
    // Mending the mode is enough, because the valid mark was left set and the record is still
    // waiting.
    seg(p)->mode = 0;
    refclock_timer(p);
    EXPECT_EQ(up->good, 1);
}

TEST_F(RefclockShm, ACountThatMovesDuringTheReadIsAClash) {
    peer *p = start(2);
    refclock_state *pp = state_of(p);
    volatile shm_segment *s = seg(p);
    record(s, T0, 0, T0, 0);
    // In mode 1 the count is compared before and after the fields are read, and a change means
    // that a writer was at work in between.
    s->mode = 1;
    // another process keeps writing: the count moves all the time
    pid_t writer = fork();
    // The child inherits the attached segment, so its increments are seen here. It never leaves
    // this loop and ends only by the signal below.
    if (writer == 0) {
        for (;;) s->count = s->count + 1;
    }
    shm_unit *up = unit_of(p);
    log.clear();
    int32 before = s->count;
    // Waits up to 2000 times 1 ms for the first increment; looks made before the writer runs could
    // not clash.
    for (int wait = 0; wait < 2000 && s->count == before; wait++) usleep(1000);
    ASSERT_NE(s->count, before) << "the writer did not start";
    // a clash needs the writer to run between the two reads of the count:
    // try for at most 5 s
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (int tries = 1; up->clash == 0; tries++) {
        // Each look clears the valid mark, so it has to be set again or the next one would find no
        // record.
        s->valid = 1;
        shm_peek(2, p);
        // The time is read only once in a thousand tries, which keeps the loop dense and a clash
        // more likely.
        if (tries % 1000 == 0) {
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec - start.tv_sec > 5) break;
        }
    }
    // The writer is stopped and reaped before the checks, so a failing one leaves no process
    // behind, and the count stands still for the last read.
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    ASSERT_GE(up->clash, 1);
    EXPECT_EQ(s->valid, 0);
    EXPECT_EQ(pp->current_status, clk_fault);
    EXPECT_TRUE(log.contains("SHM: access clash in shared memory"));
    // with the count still, mode 1 reads
    int32 clashes = up->clash;
    s->valid = 1;
    EXPECT_EQ(shm_peek(2, p), 1);
    EXPECT_EQ(up->clash, clashes);
}

TEST_F(RefclockShm, UnusableRecordsCountBadAndGiveNoSample) {
    const struct {
        const char *what;
        int leap, precision;
        time_t clock_sec;
        int status;
    } cases[] = {
        {"leap 7", 7, -20, T0, clk_bad_format},
        {"leap -1", -1, -20, T0, clk_bad_format},
        {"precision 5", 0, 5, T0, clk_bad_format},
        {"precision -31", 0, -31, T0, clk_bad_format},
        {"clock 2^62 s", 0, -20, static_cast<time_t>(1) << 62, clk_bad_time},
        {"clock a day off", 0, -20, T0 + 86400, clk_bad_time},
    };
    peer *p = start(2);
    refclock_state *pp = state_of(p);
    shm_unit *up = unit_of(p);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int32 bad = up->bad;
        // Precision -7 and leap 2 occur in none of the cases, so a value copied from a refused
        // record would be noticed.
        p->precision = -7;
        pp->leap = 2;
        pp->current_status = clk_unspec;
        record(seg(p), T0, 0, c.clock_sec, 0, c.leap, c.precision);
        EXPECT_EQ(shm_peek(2, p), 0);
        EXPECT_EQ(up->bad, bad + 1);
        EXPECT_EQ(seg(p)->valid, 0);
        EXPECT_EQ(pp->current_status, c.status);
        // Equal indices mean an empty ring: the refused record left no sample behind.
        EXPECT_EQ(pp->ring_put, pp->ring_get);
        if (c.status == clk_bad_format) {  // the association keeps its values
            EXPECT_EQ(p->precision, -7);
            EXPECT_EQ(pp->leap, 2);
        }
    }
    EXPECT_EQ(up->good, 0);
}

TEST_F(RefclockShm, FlagFourWritesTheCountersEachPoll) {
    peer *p = start(3);
    shm_unit *up = unit_of(p);
    sockaddr_u a = p->srcadr;
    // Two looks without a record and one with a good one make 3 ticks. The poll without flag 4
    // neither writes nor clears them, so they reappear in the first line below.
    for (int k = 0; k < 2; k++) refclock_timer(p);  // two looks, nothing there
    record(seg(p), T0, 0, T0, 0);
    refclock_timer(p);
    shm_poll(3, p);  // flag 4 not set: no line, the counters go on
    EXPECT_TRUE(clockstats_lines().empty());
    EXPECT_EQ(up->ticks, 3);

    clock_control_record in{};
    // have_flags says which flags the request is to change, and fudge_flags gives their new
    // values.
    in.have_flags = CLK_HAVEFLAG4;
    in.fudge_flags = CLK_FLAG4;
    refclock_control(&a, &in, nullptr);
    // The clock stamp is five hours ahead of the receive stamp, so this look counts as bad.
    record(seg(p), T0, 0, T0 + 3600 * 5, 0);  // a bad one
    refclock_timer(p);
    shm_poll(3, p);
    refclock_timer(p);
    shm_poll(3, p);
    // The columns are ticks, good, not ready, bad and clash. The first line sums four looks: two
    // empty, one good, one bad. Writing it zeroes the counters, so the second line has just the
    // one empty look after it.
    std::vector<std::string> want = {"127.127.28.3   4   1   2   1   0",
                                     "127.127.28.3   1   0   1   0   0"};
    EXPECT_EQ(clockstats_lines(), want);
    EXPECT_EQ(up->ticks + up->good + up->notready + up->bad + up->clash, 0);
}

// Segments made before the clock starts: a stranger's, or with other
// permissions than the unit's, are not used; the daemon's own or root's with
// the right permissions are.
TEST_F(RefclockShm, ExistingSegmentsAreUsedOnlyWhenTheyAreTrusted) {
    // Owner and mode both have to fit the unit, and the mode exactly: unit 2 refuses 0600 just as
    // unit 0 refuses 0666. The 48-octet segment fails earlier, as shmget gives EINVAL when more is
    // asked for than an existing segment holds.
    const struct {
        const char *what;
        int unit;
        int mode;
        uid_t owner;
        size_t size;
        bool started;
        std::string message;
    } cases[] = {
        {"unit 0 world-writable", 0, 0666, 0, 96, false,
         "SHM: unit 0 segment owned by uid 0 with mode 666, not used"},
        {"unit 1 made by nobody", 1, 0600, 65534, 96, false,
         "SHM: unit 1 segment owned by uid 65534 with mode 600, not used"},
        {"unit 2 private", 2, 0600, 0, 96, false,
         "SHM: unit 2 segment owned by uid 0 with mode 600, not used"},
        {"unit 3 too small", 3, 0666, 0, 48, false, "SHM shmget (unit 3): Invalid argument"},
        {"unit 0 root's, 0600", 0, 0600, 0, 96, true, ""},
        {"unit 2 root's, 0666", 2, 0666, 0, 96, true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Cases share keys, and shmget would return a segment left by an earlier case with its old
        // owner and mode.
        remove_segments();
        // the segment is made by a child, which gives up root first when asked
        pid_t child = fork();
        if (child == 0) {
            // The creator's user id becomes the segment's owner, and giving up root cannot be
            // undone, so a child does it. It leaves by _exit, which skips the exit handlers and
            // the test framework's state copied from the parent.
            if (c.owner != 0 && setresuid(c.owner, c.owner, c.owner) != 0) _exit(2);
            _exit(shmget(0x4e545030 + c.unit, c.size, IPC_CREAT | c.mode) == -1 ? 1 : 0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        log.clear();
        peer *p = start(c.unit);
        EXPECT_EQ(p != nullptr, c.started);
        if (!c.message.empty()) {
            EXPECT_TRUE(log.contains(c.message)) << log.dump();
        }
        if (p != nullptr) {
            // Removing the association detaches the segment, which the attach count of 0 below
            // confirms for the cases that started.
            unpeer(p);
        } else {
            EXPECT_EQ(peer_list, nullptr);
        }
        // a refused segment is left as it was, unattached
        struct shmid_ds ds;
        // Size 0 without IPC_CREAT only looks up the existing segment, so a missing one is an
        // error and is not made anew.
        int id = shmget(0x4e545030 + c.unit, 0, 0);
        ASSERT_NE(id, -1);
        ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
        EXPECT_EQ(ds.shm_nattch, 0u);
        // The mode word can carry status bits above the permissions, so only the lower nine are
        // compared.
        EXPECT_EQ(ds.shm_perm.mode & 0777, static_cast<unsigned>(c.mode));
    }
}

}  // namespace
