// Worker child: forking, the idle rule, per-query children, lost children
// and the pipe fall-back, with scripted lookups in real forked workers.
#include "test_worker_fakes.h"

#include <climits>

#include "test_recvbuf_logcap.h"

namespace worker_tests {

using namespace workerfakes;

// What the callback saw. calls adds up over a test, while the other fields describe the latest
// answer only.
struct lookup_result {
    int calls = 0;
    int code = 0, err = 0;
    size_t records = 0;
    std::string first_canon;
    // Length of the timer log when the callback ran, which shows whether the idle timer was set
    // before or after it.
    size_t timeouts_at_callback = 0;
};
lookup_result result;

void record_lookup(int rescode, int gai_errno, void *, const char *, const char *,
                   const struct addrinfo *, const struct addrinfo *res)
{
    result.calls++;
    result.code = rescode;
    result.err = gai_errno;
    result.records = 0;
    for (const struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next)
        result.records++;
    // The name is copied, so the tests do not depend on the address list after the callback
    // returns.
    result.first_canon = res && res->ai_canonname ? res->ai_canonname : "";
    result.timeouts_at_callback = timeout_reqs.size();
}

// Queues a request from the parent and returns at once with 0 on success. The answer reaches
// record_lookup only when the test pumps the response channel.
int lookup(const char *node, int retry = 0)
{
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    return getaddrinfo_sometime(node, "ntp", &hints, retry, record_lookup, nullptr);
}

class worker_child : public WorkerTest {
protected:
    void SetUp() override
    {
        // The base class comes first: it maps the shared page and resets the worker, which every
        // test here builds on.
        WorkerTest::SetUp();
        result = lookup_result{};
    }
};

TEST_F(worker_child, FirstRequestForksAndArmsTheIdleTimerAfterItsAnswer)
{
    // The script is written before the request, since the child may read it as soon as it runs.
    // script_success must come before add_record, which adds to the latest step.
    script_success();
    add_record(AF_INET, "192.0.2.1", 123);
    ASSERT_EQ(lookup("a.test"), 0);
    EXPECT_EQ(intres_req_pending, 1);
    EXPECT_EQ(timeout_reqs, std::vector<u_int>{0}); // cancelled, nothing armed
    ASSERT_EQ(addremove_calls.size(), 1u);
    EXPECT_EQ(addremove_calls[0].remove, 0);
    EXPECT_EQ(addremove_calls[0].is_pipe, 0);
    EXPECT_EQ(addremove_calls[0].fd, blocking_children[0]->resp_read_pipe);
    EXPECT_GT(slot_pid(0), 0);
    EXPECT_EQ(shared_worker_slot, 0u);

    ASSERT_TRUE(pump_until([] { return result.calls == 1; }));
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.records, 1u);
    // Only the initial 0 had been logged by then, so the 180 was added after the callback
    // returned.
    EXPECT_EQ(result.timeouts_at_callback, 1u); // the callback came first
    EXPECT_EQ(timeout_reqs, (std::vector<u_int>{0, 180}));
    EXPECT_EQ(intres_req_pending, 0);
}

TEST_F(worker_child, RequestsShareOneChildAndTheTimerWaitsForAll)
{
    script_success();
    add_record(AF_INET, "192.0.2.1", 123);
    ASSERT_EQ(lookup("a.test"), 0);
    ASSERT_EQ(lookup("b.test"), 0);
    EXPECT_EQ(intres_req_pending, 2);
    EXPECT_EQ(addremove_calls.size(), 1u); // one child
    ASSERT_TRUE(pump_until([] { return result.calls == 2; }));
    EXPECT_EQ(timeout_reqs, (std::vector<u_int>{0, 180})); // armed once, after both
    // The child wrote these names. The parent can read them because the page is shared and not
    // copied by the fork.
    EXPECT_EQ(std::string(page->lookup_node[0]), "a.test");
    EXPECT_EQ(std::string(page->lookup_node[1]), "b.test");

    // A request while the timer runs cancels it, in the same child.
    pid_t pid = slot_pid(0);
    ASSERT_EQ(lookup("c.test"), 0);
    EXPECT_EQ(timeout_reqs.back(), 0u);
    EXPECT_EQ(slot_pid(0), pid);
    ASSERT_TRUE(pump_until([] { return result.calls == 3; }));
    EXPECT_EQ(timeout_reqs.back(), 180u);
}

int hups;
void count_hup(int) { hups++; }

TEST_F(worker_child, IdleTimerSendsTheChildHomeAndTheSlotIsReused)
{
    script_success();
    add_record(AF_INET, "192.0.2.1", 123);
    ASSERT_EQ(lookup("a.test"), 0);
    ASSERT_TRUE(pump_until([] { return result.calls == 1; }));
    pid_t first = slot_pid(0);
    // Kept now, because the slot no longer holds this descriptor once the child is released.
    int resp_fd = blocking_children[0]->resp_read_pipe;

    // Called directly instead of waiting for the idle time to pass. It closes the request channel,
    // which is how the child learns that it should exit.
    worker_idle_timer_fired();
    EXPECT_EQ(timeout_reqs.back(), 0u);
    EXPECT_EQ(blocking_children[0]->req_write_pipe, -1);
    // The release happens only while pumping, when the parent sees the end of file on the response
    // channel.
    ASSERT_TRUE(pump_until([] { return blocking_children[0]->reusable != 0; }));
    EXPECT_TRUE(wait_gone(first));
    ASSERT_EQ(addremove_calls.size(), 2u);
    EXPECT_EQ(addremove_calls[1].fd, resp_fd);
    EXPECT_EQ(addremove_calls[1].remove, 1);
    EXPECT_EQ(slot_pid(0), 0);

    // No process is signalled for a released slot (pid 0 would be our own
    // process group).
    hups = 0;
    // The default action of SIGHUP would end the test program, so a stray signal is counted
    // instead.
    signal(SIGHUP, count_hup);
    recvtest::LogCapture log;
    interrupt_worker_sleep();
    EXPECT_EQ(hups, 0);
    EXPECT_TRUE(log.lines().empty());
    signal(SIGHUP, SIG_DFL);

    ASSERT_EQ(lookup("b.test"), 0);
    EXPECT_EQ(shared_worker_slot, 0u);
    EXPECT_GT(slot_pid(0), 0);
    // Slot 0 is used again, but by a new process.
    EXPECT_NE(slot_pid(0), first);
    ASSERT_TRUE(pump_until([] { return result.calls == 2; }));
}

TEST_F(worker_child, RequestBeforeTheExitingChildIsReleasedGetsAFreshChild)
{
    script_success();
    add_record(AF_INET, "192.0.2.1", 123);
    ASSERT_EQ(lookup("a.test"), 0);
    ASSERT_TRUE(pump_until([] { return result.calls == 1; }));
    pid_t first = slot_pid(0);
    int old_fd = blocking_children[0]->resp_read_pipe;
    worker_idle_timer_fired();
    // Nothing is pumped between the timer and this request, so the parent has not yet noticed that
    // the old child is leaving. It must drop the old descriptor itself before it adds the new one,
    // hence the three calls in this order.
    ASSERT_EQ(lookup("b.test"), 0); // before the end of file is seen
    ASSERT_EQ(addremove_calls.size(), 3u);
    EXPECT_EQ(addremove_calls[1].fd, old_fd);
    EXPECT_EQ(addremove_calls[1].remove, 1);
    EXPECT_EQ(addremove_calls[2].remove, 0);
    EXPECT_NE(slot_pid(0), first);
    ASSERT_TRUE(pump_until([] { return result.calls == 2; }));
    EXPECT_EQ(result.code, 0);
    EXPECT_TRUE(wait_gone(first));
}

TEST_F(worker_child, PerQueryChildrenAreToldToExitAfterTheirAnswer)
{
    worker_per_query = 1;
    script_success();
    add_record(AF_INET, "192.0.2.1", 123);
    // Both requests are made before any pumping, so the first child is still busy and the second
    // needs a slot of its own.
    ASSERT_EQ(lookup("a.test"), 0);
    ASSERT_EQ(lookup("b.test"), 0);
    ASSERT_GE(blocking_children_alloc, 2u);
    pid_t a = slot_pid(0), b = slot_pid(1);
    EXPECT_GT(a, 0);
    EXPECT_GT(b, 0);
    EXPECT_NE(a, b);
    // UINT_MAX means that there is no shared worker.
    EXPECT_EQ(shared_worker_slot, UINT_MAX);
    ASSERT_TRUE(pump_until([] { return result.calls == 2; }));
    EXPECT_TRUE(timeout_reqs.empty()); // the idle timer is never used
    ASSERT_TRUE(pump_until(
        [] { return blocking_children[0]->reusable && blocking_children[1]->reusable; }));
    EXPECT_TRUE(wait_gone(a));
    EXPECT_TRUE(wait_gone(b));
}

TEST_F(worker_child, LostChildsRequestIsAnsweredByANewChild)
{
    // Steps are used in the order of lookups: the first child hangs in lookup 0, and the repeated
    // request gets lookup 1, which succeeds.
    script_action_step(HOLD);
    script_success();
    add_record(AF_INET, "192.0.2.1", 123);
    ASSERT_EQ(lookup("a.test"), 0);
    pid_t first = slot_pid(0);
    // The kill has to wait until the child has counted its lookup. If it died earlier, the new
    // child would get the HOLD step and hang as well. The wait ends after about 5 s.
    for (int i = 0; i < 500 && page->lookups.load() == 0; i++)
        usleep(10000);
    ASSERT_EQ(page->lookups.load(), 1);
    ASSERT_EQ(kill(first, SIGKILL), 0);

    ASSERT_TRUE(pump_until([] { return result.calls == 1; }));
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.records, 1u);
    // The count lives in the shared page, so it survives the killed child and includes both
    // attempts.
    EXPECT_EQ(page->lookups.load(), 2);
    EXPECT_NE(slot_pid(0), first);
    EXPECT_GT(slot_pid(0), 0);
    EXPECT_EQ(intres_req_pending, 0);
    EXPECT_EQ(timeout_reqs.back(), 180u);
    EXPECT_TRUE(wait_gone(first));
}

TEST_F(worker_child, RequestLostTwiceCompletesOnceWithChildError)
{
    // The last step repeats, so the replacement child dies in the same way as the first.
    script_action_step(DIE);
    ASSERT_EQ(lookup("a.test", 0), 0);
    ASSERT_TRUE(pump_until([] { return result.calls == 1; }));
    // A second callback for the same request would show up during this extra wait.
    pump(300); // nothing more arrives
    EXPECT_EQ(result.calls, 1);
    EXPECT_EQ(result.code, EAI_SYSTEM);
    // There is no resolver error to report, so the result is EAI_SYSTEM with ECHILD as the errno
    // value.
    EXPECT_EQ(result.err, ECHILD);
    EXPECT_EQ(page->lookups.load(), 2); // sent once more, then given up
    EXPECT_EQ(intres_req_pending, 0);
    EXPECT_EQ(timeout_reqs.back(), 180u);
}

TEST_F(worker_child, PipesWhenNoSocketPairAndLongAnswersArriveWhole)
{
    // Must be set before the first lookup, because the channel is created when the child is
    // started.
    worker_seam.socketpair = failing_socketpair;
    // 24 + 199 x (48 + 32) + 16 = 15960 octets of body: 16000 with the header.
    script_success();
    add_record(AF_INET, "192.0.2.1", 123, "longer-name.tst"); // 16 octets with zero
    for (int i = 1; i < 199; i++) {
        char addr[32];
        snprintf(addr, sizeof(addr), "10.0.%d.%d", i / 250, i % 250);
        add_record(AF_INET, addr, 123);
    }
    ASSERT_EQ(lookup("many.test"), 0);
    ASSERT_EQ(addremove_calls.size(), 1u);
    EXPECT_EQ(addremove_calls[0].is_pipe, 1);
    EXPECT_EQ(blocking_children[0]->ispipe, 1);
    // 16000 octets are more than Linux writes to a pipe in one piece, so the parent may have to
    // put the answer together from several reads.
    ASSERT_TRUE(pump_until([] { return result.calls == 1; }));
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.records, 199u);
    EXPECT_EQ(result.first_canon, "longer-name.tst");
}

TEST(worker_header, FieldsSitAtTheirOffsets)
{
    blocking_pipe_header h{};
    // Each octet is different, so a swapped or shifted field cannot pass by chance.
    h.octets = 0x0102030405060708ULL;
    h.magic_sig = BLOCKING_REQ_MAGIC;
    h.rtype = BLOCKING_GETADDRINFO;
    h.child_idx = 7;
    // These pointers are made up. They are only carried through the header and compared, never
    // called or followed.
    h.done_func = reinterpret_cast<blocking_work_callback>(0x1111222233334444ULL);
    h.context = reinterpret_cast<void *>(0x5555666677778888ULL);
    u_char raw[40];
    blocking_pipe_header_put(&h, raw);
    u_int64 o;
    u_int32 w;
    // memcpy is used because raw has no guaranteed alignment. Comparing without swapping also
    // shows that the header is in host order, which suffices between a parent and its forked
    // child.
    memcpy(&o, raw, 8);
    EXPECT_EQ(o, 0x0102030405060708ULL);
    memcpy(&w, raw + 8, 4);
    EXPECT_EQ(w, 0x510c7ecfu);
    memcpy(&w, raw + 12, 4);
    EXPECT_EQ(w, 1u);
    memcpy(&w, raw + 16, 4);
    EXPECT_EQ(w, 7u);
    // The pointers start at 24, a multiple of eight. The four octets after child_idx are not
    // compared.
    memcpy(&o, raw + 24, 8);
    EXPECT_EQ(o, 0x1111222233334444ULL);
    memcpy(&o, raw + 32, 8);
    EXPECT_EQ(o, 0x5555666677778888ULL);
    blocking_pipe_header back{};
    blocking_pipe_header_get(raw, &back);
    EXPECT_EQ(back.octets, h.octets);
    EXPECT_EQ(back.done_func, h.done_func);
    EXPECT_EQ(back.context, h.context);
    EXPECT_EQ(BLOCKING_RESP_MAGIC, 0x510c7e54u);
}

} // namespace worker_tests
