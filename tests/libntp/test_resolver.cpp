// Name resolver over the worker child: retries and time slots on a shared
// virtual clock with a scripted resolver, the answer format, and the real
// resolver against an oracle in private namespaces.
#include "test_worker_fakes.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include "logging.h"
#include "test_recvbuf_logcap.h"

namespace resolver_tests {

using namespace workerfakes;

// A plain value form of one addrinfo entry. The defaulted comparison lets whole lists be compared
// with EXPECT_EQ, order included.
struct record {
    int family;
    std::string addr;
    int port;
    std::string canon; // "" none
    bool operator==(const record &) const = default;
};

std::string addr_text(const struct sockaddr *sa)
{
    // Starts empty, so an address of another family gives "" instead of leftover bytes.
    char buf[64] = "";
    if (sa->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, buf, sizeof(buf));
    else if (sa->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, buf,
                  sizeof(buf));
    return buf;
}

std::vector<record> records_of(const struct addrinfo *res)
{
    // An entry without an address becomes "" and port -1, which no real entry can have. The port
    // is read through sockaddr_in for IPv6 too, because it lies at the same offset in both
    // structures.
    std::vector<record> out;
    for (const struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next)
        out.push_back({ai->ai_family, ai->ai_addr ? addr_text(ai->ai_addr) : "",
                       ai->ai_addr ? ntohs(reinterpret_cast<const sockaddr_in *>(ai->ai_addr)->sin_port) : -1,
                       ai->ai_canonname ? ai->ai_canonname : ""});
    return out;
}

// What one callback delivered. Strings and records are copied out, since the answer they come from
// need not outlast the callback.
struct completion {
    int code, err;
    std::string node, service;
    int hints_family;
    std::vector<record> records;
    struct addrinfo *copy; // copy_addrinfo_list_impl of the list
    time_t at;
};
// Filled by keep_result in the order the answers arrive, which may differ from the order of the
// requests.
std::vector<completion> done;
void clear_done()
{
    // Each copy is a single block with its addresses and names inside, so one free is enough. It
    // is null after a failed lookup without records, which free accepts.
    for (auto &c : done)
        free(c.copy);
    done.clear();
}

void keep_result(int rescode, int gai_errno, void *, const char *node, const char *service,
                 const struct addrinfo *hints, const struct addrinfo *res)
{
    // The values follow the member order of completion. A family of -1 records that no hints were
    // passed, which AF_UNSPEC could not tell apart.
    done.push_back({rescode, gai_errno, node, service, hints ? hints->ai_family : -1,
                    records_of(res), copy_addrinfo_list_impl(res), virtual_now()});
}

int lookup(const char *node, int retry, int family = AF_INET)
{
    // Fixing the socket type keeps the resolver from listing each address once per type.
    struct addrinfo hints {};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    return getaddrinfo_sometime(node, "ntp", &hints, retry, keep_result, nullptr);
}

class resolver : public WorkerTest {
protected:
    void SetUp() override
    {
        WorkerTest::SetUp();
        // The list is global, so answers of an earlier test must go before this one waits for done
        // to fill.
        clear_done();
        saved_mask_ = ntp_syslogmask;
    }
    void TearDown() override
    {
        clear_done();
        // The mask is process-wide and some tests change it. The base class is torn down last, in
        // the reverse of the set-up order.
        ntp_syslogmask = saved_mask_;
        WorkerTest::TearDown();
    }
    static std::vector<time_t> lookup_offsets()
    {
        std::vector<time_t> t;
        // The counter goes on past the 64 recorded times, so the index is limited separately.
        for (int i = 0; i < page->lookups.load() && i < 64; i++)
            t.push_back(page->lookup_time[i] - T0);
        return t;
    }
    u_int32 saved_mask_ = 0;
};

TEST_F(resolver, TemporaryFailuresBackOffAndSuccessResetsTheSlot)
{
    for (bool info : {true, false}) {
        SCOPED_TRACE(info);
        // The old worker goes first, so that it isn't still running while the page it shares is
        // rewritten for the next round.
        reset_worker();
        page->now.store(T0);
        script_clear();
        reset_resolver();
        clear_done();
        // Three temporary failures and then a success make four lookups in all.
        for (int i = 0; i < 3; i++)
            script_answer(EAI_AGAIN);
        script_success();
        add_record(AF_INET, "192.0.2.10", 123);
        // With the mask at 0, the retries must take place just the same but leave no line in the
        // log.
        ntp_syslogmask = info ? NLOG_SYSINFO : 0;
        recvtest::LogCapture log;

        ASSERT_EQ(lookup("timehost.test", 2), 0);
        ASSERT_TRUE(pump_until([] { return !done.empty(); }));
        // The wait starts at the retry value of 2 and doubles: 0, then 0 + 2 = 2, 2 + 4 = 6 and 6
        // + 8 = 14.
        EXPECT_EQ(lookup_offsets(), (std::vector<time_t>{0, 2, 6, 14}));
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].code, 0);
        EXPECT_EQ(done[0].node, "timehost.test");
        EXPECT_EQ(done[0].service, "ntp");
        // After the success, the slot is the time of the last lookup. Another doubling would have
        // put it at T0 + 30 and delayed later requests for nothing.
        EXPECT_EQ(dnschild_contexts[0]->next_dns_timeslot, T0 + 14);
        EXPECT_EQ(resolver_again_seen, 1);
        EXPECT_EQ(log.count("retrying DNS timehost.test (A): Temporary failure in name "
                            "resolution (-3)"),
                  info ? 1 : 0)
            << log.dump();
        // Three retries took place but only one line is logged for the request, so a long outage
        // doesn't fill the log.
        EXPECT_EQ(log.count("retrying DNS"), info ? 1 : 0);
    }
}

TEST_F(resolver, WhichFailuresAreRetried)
{
    // Whether NONAME is final depends on an earlier AGAIN: before one it may only mean that the
    // network isn't up yet, so it is tried again.
    struct {
        const char *what;
        bool again_seen;
        int retry;
        std::vector<int> script; // answers; 0 ends with success
        // Counts the first attempt too, so 2 means one retry and 1 means none.
        size_t lookups;
        int final_code;
    } cases[] = {
        {"NONAME before any AGAIN is retried", false, 2, {EAI_NONAME, 0}, 2, 0},
        {"NONAME after an AGAIN is final", true, 2, {EAI_NONAME, 0}, 1, EAI_NONAME},
        {"NODATA after an AGAIN is final", true, 2, {EAI_NODATA, 0}, 1, EAI_NODATA},
        {"FAIL is retried", true, 2, {EAI_FAIL, 0}, 2, 0},
        {"retry 0 delivers the first error", false, 0, {EAI_AGAIN, 0}, 1, EAI_AGAIN},
        {"other codes are final", false, 2, {EAI_SERVICE, 0}, 1, EAI_SERVICE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reset_worker();
        reset_resolver();
        clear_done();
        script_clear();
        page->now.store(T0);
        for (int code : c.script) {
            // 0 is no error code, so it can mark the success in the script.
            if (code == 0) {
                script_success();
                add_record(AF_INET, "192.0.2.10", 123);
            } else {
                script_answer(code);
            }
        }
        // Set directly instead of by an earlier failing lookup, so that the lookup count below
        // holds only this case's own attempts.
        resolver_again_seen = c.again_seen;
        ASSERT_EQ(lookup("name.test", c.retry), 0);
        ASSERT_TRUE(pump_until([] { return !done.empty(); }));
        EXPECT_EQ(static_cast<size_t>(page->lookups.load()), c.lookups);
        // A retry must not run the callback, so exactly one answer arrives however many attempts
        // were made.
        EXPECT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].code, c.final_code);
    }
}

TEST_F(resolver, LookupsShareTheTimeSlotAndWaitForAReschedule)
{
    script_answer(EAI_AGAIN); // first lookup fails once
    script_success();         // everything after succeeds
    add_record(AF_INET, "192.0.2.10", 123);
    page->hold_sleep.store(1); // the clock stands while the worker waits
    ASSERT_EQ(lookup("a.test", 2), 0);
    ASSERT_EQ(lookup("b.test", 2), 0);
    EXPECT_EQ(dnschild_contexts[0]->next_dns_timeslot, T0); // b's earliest is a's
    // Both answers (a's failure, b's success) at T0; a is rescheduled 2 s on.
    ASSERT_TRUE(pump_until([] { return !done.empty() && page->sleeping.load(); }));
    // b was asked second but answers first, because a's failure is kept back for a retry instead
    // of being delivered.
    EXPECT_EQ(done[0].node, "b.test");
    EXPECT_EQ(dnschild_contexts[0]->next_dns_timeslot, T0 + 2);
    // Started now, c waits for the slot a's retry took.
    ASSERT_EQ(lookup("c.test", 2), 0);
    EXPECT_EQ(dnschild_contexts[0]->next_dns_timeslot, T0 + 2);
    page->hold_sleep.store(0);
    ASSERT_TRUE(pump_until([] { return done.size() == 3; }));
    // In order: a fails at 0, b succeeds at 0, then a's retry and c both run at 2.
    EXPECT_EQ(lookup_offsets(), (std::vector<time_t>{0, 0, 2, 2}));
    // Index 3 is the fourth lookup, so c ran after a's retry although both were due at the same
    // time.
    EXPECT_EQ(std::string(page->lookup_node[3]), "c.test");
    EXPECT_EQ(done[2].node, "c.test");
}

TEST_F(resolver, SighupEndsASlotWaitAndEarlierRequestsRunAtOnce)
{
    script_answer(EAI_AGAIN);
    script_success();
    add_record(AF_INET, "192.0.2.10", 123);
    page->hold_sleep.store(1);
    ASSERT_EQ(lookup("a.test", 2), 0);
    // Waiting for the sleep makes sure that a's failure has already moved the slot before b is
    // queued.
    ASSERT_TRUE(pump_until([] { return page->sleeping.load() == 1; })); // a waits for T0+2
    ASSERT_EQ(lookup("b.test", 2), 0); // scheduled at T0, earliest T0+2
    // The clock is moved before the interrupt, so the woken worker reads T0 + 1. That is still
    // short of the slot at T0 + 2, so only the interrupt can explain the lookups that follow.
    page->now.store(T0 + 1);
    interrupt_worker_sleep();
    ASSERT_TRUE(pump_until([] { return done.size() == 2; }));
    // a's retry runs at 1 instead of 2, and b, which was held by the same slot, runs along with
    // it.
    EXPECT_EQ(lookup_offsets(), (std::vector<time_t>{0, 1, 1}));
    EXPECT_EQ(page->res_inits.load(), 1); // on the SIGHUP, never for the first lookup
    page->hold_sleep.store(0);

    // A minute later the resolver configuration is read again.
    page->now.store(T0 + 62);
    ASSERT_EQ(lookup("c.test", 2), 0);
    ASSERT_TRUE(pump_until([] { return done.size() == 3; }));
    EXPECT_EQ(page->res_inits.load(), 2);
}

TEST_F(resolver, AnswersKeepRecordsAddressesAndCanonicalNames)
{
    // The cases cover an empty list, a single entry, and mixed families with different ports,
    // where only the first entry carries a canonical name.
    struct {
        const char *what;
        std::vector<record> records;
    } cases[] = {
        {"none", {}},
        {"one", {{AF_INET, "192.0.2.10", 123, "timehost.test"}}},
        {"several",
         {{AF_INET6, "2001:db8::10", 123, "canonical.timehost.test"},
          {AF_INET, "192.0.2.10", 123, ""},
          {AF_INET6, "2001:db8::11", 4123, ""}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        clear_done();
        script_clear();
        // A lookup without records is a failure for the resolver, so the empty case is scripted as
        // NONAME.
        if (c.records.empty()) {
            script_answer(EAI_NONAME);
        } else {
            script_success();
            for (const auto &r : c.records)
                add_record(r.family, r.addr.c_str(), static_cast<u_short>(r.port),
                           r.canon.c_str());
        }
        // Retry 0 makes the NONAME of the empty case final. With a retry value it would be tried
        // again, as no AGAIN has been seen.
        ASSERT_EQ(lookup("timehost.test", 0, AF_UNSPEC), 0);
        ASSERT_TRUE(pump_until([] { return !done.empty(); }));
        EXPECT_EQ(done[0].records, c.records);
        EXPECT_EQ(done[0].hints_family, AF_UNSPEC);
        // The copy outlives the callback and the answer buffer.
        EXPECT_EQ(records_of(done[0].copy), c.records);
    }
}

TEST_F(resolver, AddressToNameAnswers)
{
    struct gni_result {
        int code = -1;
        std::string host, serv;
    };
    // The callback is a plain function pointer, so the lambdas can't capture. A static is
    // reachable without a capture.
    static gni_result got;
    // The static is initialised only once per process, so it is reset by hand in case the test is
    // repeated.
    got = gni_result{};
    sockaddr_u sa{};
    sa.sa4.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.7", &sa.sa4.sin_addr);
    auto cb = [](int code, int, sockaddr_u *, int, const char *host, const char *serv,
                 void *) {
        got.code = code;
        // A null name is stored as text, since a std::string can't be built from a null pointer.
        got.host = host ? host : "(none)";
        got.serv = serv ? serv : "(none)";
    };
    ASSERT_EQ(getnameinfo_sometime(&sa, 64, 16, 0, cb, nullptr), 0);
    ASSERT_TRUE(pump_until([] { return got.code != -1; }));
    EXPECT_EQ(got.code, 0);
    // The scripted resolver builds the host name from the address, so this text shows that the
    // address reached the worker unchanged.
    EXPECT_EQ(got.host, "host-192.0.2.7.test");
    EXPECT_EQ(got.serv, "ntp");
}

TEST_F(resolver, OverlongNamesAreRefusedWithoutAWorker)
{
    recvtest::LogCapture log;
    std::string name(4000, 'a');
    // Cleared so that the EFAULT below must come from the refused request.
    errno = 0;
    EXPECT_EQ(lookup(name.c_str(), 2), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_TRUE(log.contains("unable to queue getaddrinfo request"));
    // The refusal comes before a worker is started, and it leaves no request counted as pending.
    EXPECT_EQ(blocking_children_alloc, 0u);
    EXPECT_EQ(intres_req_pending, 0);
}

TEST(resolver_copy, CopyIsOneBlockWithItsOwnPointers)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(123);
    inet_pton(AF_INET, "192.0.2.1", &a.sin_addr);
    sockaddr_in6 b{};
    b.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8::1", &b.sin6_addr);
    char canon[] = "first.test";
    // The source list lives in separate locals, with the entries, addresses and name apart, so the
    // copy can only pass if it redirects its pointers.
    struct addrinfo second {};
    second.ai_family = AF_INET6;
    second.ai_addrlen = sizeof(b);
    second.ai_addr = reinterpret_cast<sockaddr *>(&b);
    struct addrinfo first {};
    first.ai_family = AF_INET;
    first.ai_addrlen = sizeof(a);
    first.ai_addr = reinterpret_cast<sockaddr *>(&a);
    first.ai_canonname = canon;
    first.ai_next = &second;

    struct addrinfo *copy = copy_addrinfo_list_impl(&first);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(records_of(copy), records_of(&first));
    auto *lo = reinterpret_cast<char *>(copy);
    // The upper end of the block: two entries, two full-size addresses and the name. sizeof(canon)
    // is 11, the ten characters of "first.test" and the final NUL.
    auto *hi = lo + 2 * (sizeof(struct addrinfo) + sizeof(sockaddr_u)) + sizeof(canon);
    // Equal records alone would also result from a copy that still points at a, b and canon. The
    // range check rules that out.
    for (const struct addrinfo *ai = copy; ai; ai = ai->ai_next) {
        EXPECT_TRUE(reinterpret_cast<char *>(ai->ai_addr) >= lo &&
                    reinterpret_cast<char *>(ai->ai_addr) < hi);
        if (ai->ai_canonname) {
            EXPECT_TRUE(ai->ai_canonname >= lo && ai->ai_canonname < hi);
        }
    }
    EXPECT_EQ(copy->ai_next->ai_next, nullptr);
    EXPECT_EQ(copy->ai_next->ai_canonname, nullptr);
    free(copy);
    // An empty list is no error. keep_result depends on it when a failed lookup delivers no
    // records.
    EXPECT_EQ(copy_addrinfo_list_impl(nullptr), nullptr);
}

// ---- the real resolver against Python's, in private namespaces

std::vector<record> oracle(std::string *err)
{
    // The script prints the family as a number, the address and the port, one entry per line. The
    // port is the service name already resolved.
    FILE *p = popen("/usr/bin/python3 -c 'import socket\n"
                    "for f,t,pr,c,sa in socket.getaddrinfo(\"timehost.test\", \"ntp\", "
                    "type=socket.SOCK_DGRAM):\n"
                    "    print(int(f), sa[0], sa[1])'",
                    "r");
    std::vector<record> out;
    if (p == nullptr) {
        *err = "popen";
        return out;
    }
    char fam[16], addr[64];
    int port;
    // The widths leave room for the final NUL in fam and addr. Canonical names aren't printed, so
    // that member stays empty.
    while (fscanf(p, "%15s %63s %d", fam, addr, &port) == 3)
        out.push_back({atoi(fam), addr, port, ""});
    // pclose waits for the interpreter and returns its exit status, so a script that broke off is
    // not taken for a short answer.
    if (pclose(p) != 0)
        *err = "python failed";
    return out;
}

// In the child: a private mount and network namespace with our hosts file.
int real_lookup_matches_oracle()
{
    // The mount namespace keeps the replaced hosts file from the rest of the system, and the empty
    // network namespace keeps real name servers out. Each failing step returns its own number,
    // which becomes the exit code and shows how far the run got.
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
        return 20;
    // Mounts may be shared with the parent namespace, and without this step the bind mount below
    // could spread back to it.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return 21;
    char hosts[] = "/tmp/recvtest-hosts-XXXXXX";
    int fd = mkstemp(hosts);
    const char text[] = "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n"
                        "192.0.2.10 timehost.test\n2001:db8::10 timehost.test\n";
    // One less than the size leaves out the NUL that ends the literal.
    if (fd == -1 || write(fd, text, sizeof(text) - 1) != static_cast<ssize_t>(sizeof(text) - 1))
        return 22;
    close(fd);
    if (mount(hosts, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
        return 23;
    unlink(hosts); // the mount keeps it

    std::string err;
    // Python is started after the mount and inherits the namespaces, so both resolvers read the
    // same hosts file.
    std::vector<record> want = oracle(&err);
    // The hosts file gives two addresses for the name. Fewer would make the comparison nearly
    // empty, so that counts as a failure of the set-up.
    if (!err.empty() || want.size() < 2)
        return 24;

    // The family stays 0, which is AF_UNSPEC, so both the IPv4 and the IPv6 address are wanted.
    struct addrinfo hints {};
    hints.ai_socktype = SOCK_DGRAM;
    if (getaddrinfo_sometime("timehost.test", "ntp", &hints, 2, keep_result, nullptr) != 0)
        return 25;
    if (!pump_until([] { return !done.empty(); }))
        return 26;
    std::vector<record> got = done[0].records;
    // The oracle has no canonical names, so they are dropped here before the lists are compared.
    for (auto &r : got)
        r.canon.clear();
    if (done[0].code != 0)
        return 27;
    // Order matters as well, so the worker must pass the entries on as the system resolver sorted
    // them.
    if (got != want) {
        for (const auto &r : got)
            fprintf(stderr, "got %d %s %d\n", r.family, r.addr.c_str(), r.port);
        for (const auto &r : want)
            fprintf(stderr, "want %d %s %d\n", r.family, r.addr.c_str(), r.port);
        return 28;
    }
    // The comparison only shows that both sides agree. This pins that "ntp" became port 123 in
    // host byte order.
    for (const auto &r : got)
        if (r.port != 123)
            return 29;
    // The process id is read before the reset, as the worker's entry can't be relied on
    // afterwards. The run counts as good only once that process has gone.
    pid_t pid = blocking_children[0]->pid;
    reset_worker();
    return wait_gone(pid) ? 0 : 30;
}

TEST_F(resolver, RealLookupMatchesThePythonResolver)
{
    reset_resolver_seams(); // the system's getaddrinfo in the worker
    reset_worker_seams();
    // The statement runs in a child process, so the new namespaces and the mount end with it.
    // _exit skips the exit handlers that the child inherited from the test program.
    EXPECT_EXIT(_exit(real_lookup_matches_oracle()), ::testing::ExitedWithCode(0), "");
}

} // namespace resolver_tests
