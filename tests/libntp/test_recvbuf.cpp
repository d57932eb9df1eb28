// Receive buffer pool and the generic FIFO.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "cmn_assert.h"
#include "gen_fifo.h"
#include "iosignal.h"
#include "recvbuf.h"
#include "test_recvbuf_logcap.h"

namespace recvbuf_tests {

// ---- gen_fifo

struct node {
    // The FIFO chains nodes through this member, so queueing a node needs no allocation. A node
    // that has been taken off has null here.
    node *link;
    int id;
};

// Checks the header against a model queue, independently of the FIFO code:
// pptail must address the link that holds the last element.
void expect_matches(const gen_fifo<node> &f, const std::deque<node *> &model)
{
    // Ids are compared instead of pointers so that a failure prints a readable order. They are
    // unique because each id is the node's index in the pool.
    std::vector<int> got, want;
    for (node *n = f.phead; n != nullptr; n = n->link)
        got.push_back(n->id);
    for (node *n : model)
        want.push_back(n->id);
    ASSERT_EQ(got, want);
    // The tail address has three cases: null for an empty queue, the header's own phead for one
    // element, and otherwise the link of the last but one. For nodes 1, 2, 3 that is the link of
    // node 2.
    if (model.empty())
        EXPECT_EQ(f.pptail, nullptr);
    else if (model.size() == 1)
        EXPECT_EQ(f.pptail, &f.phead);
    else
        EXPECT_EQ(f.pptail, &model[model.size() - 2]->link);
    // The FIFO's own check runs last, because it ends the process on a broken header and would
    // hide the more readable comparisons above.
    check_gen_fifo_consistency(&f);
}

// Each sequence: "a" appends the next node, "t" takes the head, "uN"
// unlinks node N (which may not be queued).
TEST(gen_fifo, OperationSequencesStayConsistent)
{
    // The cases aim at the tail address. In "a a a u3 a t u4 t", removing 3 must move the tail
    // back to the link that held it, or node 4 would be appended behind a removed node. Then t
    // takes 1, u4 removes the tail again and the last t takes 2.
    const std::vector<std::string> sequences = {
        "a t t",
        "a a a t t t t",
        "a a a u2 t t",
        "a a a u3 a t u4 t",
        "a u1 a a u3 u2",
        "a a u1 u2 a",
        "a a a a u4 u3 a u1 t t",
        "u1 a u9 t",
    };
    for (const auto &seq : sequences) {
        SCOPED_TRACE(seq);
        // The vector is never resized after this, as both the FIFO and the model hold addresses of
        // its elements.
        std::vector<node> pool(10);
        for (size_t i = 0; i < pool.size(); i++)
            pool[i] = node{nullptr, static_cast<int>(i)};
        gen_fifo<node> f;
        std::deque<node *> model;
        // Appending starts at index 1, so the N in "uN" is the node of the Nth append. Node 9 is
        // never appended in these sequences, which makes "u9" an unlink of an unqueued node.
        int next = 1;
        size_t pos = 0;
        while (pos < seq.size()) {
            size_t end = seq.find(' ', pos);
            // Without a further space, end is npos and substr takes the rest of the string. The
            // next line then sets pos to the size, which ends the loop.
            std::string op = seq.substr(pos, end == std::string::npos ? end : end - pos);
            pos = end == std::string::npos ? seq.size() : end + 1;
            if (op == "a") {
                gen_fifo_append(&f, &pool[next]);
                model.push_back(&pool[next]);
                next++;
            } else if (op == "t") {
                node *want = model.empty() ? nullptr : model.front();
                if (!model.empty())
                    model.pop_front();
                node *got = gen_fifo_take_head(&f);
                EXPECT_EQ(got, want);
                if (got) {
                    // A taken node must be detached, or its stale link would still lead into the
                    // queue when it is used again.
                    EXPECT_EQ(got->link, nullptr);
                }
            } else {
                node *target = &pool[std::stoi(op.substr(1))];
                // Stays null if the target isn't queued, and gen_fifo_unlink must then return null
                // too and leave the queue alone.
                node *want = nullptr;
                for (auto it = model.begin(); it != model.end(); ++it)
                    if (*it == target) {
                        model.erase(it);
                        want = target;
                        // The erase has invalidated the iterator, so the search must stop here.
                        break;
                    }
                EXPECT_EQ(gen_fifo_unlink(&f, target), want);
            }
            // Checked after each step, so a header that is wrong for a moment and put right by a
            // later operation is still caught.
            expect_matches(f, model);
        }
    }
}

// The patterns accept any line number after the file label, so moving code within the checked
// source does not break them.
TEST(gen_fifo_death, BrokenHeaderFailsRequire)
{
    node a{nullptr, 1}, b{nullptr, 2};
    gen_fifo<node> half;
    half.phead = &a; // pptail missing
    EXPECT_DEATH(check_gen_fifo_consistency(&half),
                 "recvbuff:[0-9]+: REQUIRE\\(\\(0L == pf->phead && 0L == pf->pptail\\)");
    a.link = &b;
    // The chain is a, then b, but the tail address is still the one that fits a queue holding a
    // alone. Walking the links ends at a different address than pptail.
    gen_fifo<node> stale;
    stale.phead = &a;
    stale.pptail = &stale.phead; // should be &a.link
    EXPECT_DEATH(check_gen_fifo_consistency(&stale),
                 "recvbuff:[0-9]+: REQUIRE\\(0L == pf->pptail \\|\\| pptail == pf->pptail\\)");
    // append and take-head check the ends in constant time, and still see it
    node c{nullptr, 3};
    // The statement dies in a child process, so stale is unchanged here and can be used for the
    // next check.
    EXPECT_DEATH(gen_fifo_append(&stale, &c),
                 "recvbuff:[0-9]+: REQUIRE\\(0L == pf->pptail \\|\\| pptail == pf->pptail\\)");
    EXPECT_DEATH(gen_fifo_take_head(&stale),
                 "recvbuff:[0-9]+: REQUIRE\\(0L == pf->pptail \\|\\| pptail == pf->pptail\\)");
}

// ---- the pool

class recvbuf_pool : public ::testing::Test {
protected:
    // The pool and the signal state are process-wide. Resetting them on both sides keeps a test
    // that stopped halfway from changing the counts of the next.
    void SetUp() override { reset_recvbuff(); reset_iosignal(); }
    void TearDown() override { reset_recvbuff(); reset_iosignal(); }

    // Lends a buffer, tags it with fd and queues it as full.
    recvbuf *queue_full(int fd)
    {
        // The pool must still hold a free buffer, as this call does not allocate one and the
        // result is used at once.
        recvbuf *rb = get_free_recv_buffer();
        EXPECT_NE(rb, nullptr);
        rb->fd = fd;
        add_full_recv_buffer(rb);
        return rb;
    }

    // Walks the global queue without taking anything from it, so a test can check the order and go
    // on with the queue as it was.
    static std::vector<int> queued_fds()
    {
        std::vector<int> fds;
        for (recvbuf *rb = full_recv_fifo.phead; rb != nullptr; rb = rb->link)
            fds.push_back(rb->fd);
        return fds;
    }
};

TEST_F(recvbuf_pool, ShortfallIsMadeGoodByTheNextFullBufferRequest)
{
    init_recvbuff(10);
    EXPECT_EQ(total_recvbuffs(), 10u);
    // The initial fill counts as the first addition, which is why the later growth brings the
    // count to 2.
    EXPECT_EQ(lowater_additions(), 1u);
    std::vector<recvbuf *> lent;
    for (int i = 0; i < 10; i++) {
        recvbuf *rb = get_free_recv_buffer();
        ASSERT_NE(rb, nullptr);
        EXPECT_EQ(rb->used, 1);
        lent.push_back(rb);
    }
    EXPECT_EQ(get_free_recv_buffer(), nullptr);
    EXPECT_EQ(buffer_shortfall, 1u);
    EXPECT_EQ(total_recvbuffs(), 10u); // never allocates

    // There is nothing to return, but this call is where the pool grows: one buffer for the
    // shortfall plus the regular five gives 10 + 6 = 16, with six of them free.
    EXPECT_EQ(get_full_recv_buffer(), nullptr);
    EXPECT_EQ(total_recvbuffs(), 16u);
    EXPECT_EQ(free_recvbuffs(), 6u);
    EXPECT_EQ(lowater_additions(), 2u);
    EXPECT_EQ(buffer_shortfall, 0u);
    for (recvbuf *rb : lent)
        freerecvbuf(rb);
    EXPECT_EQ(free_recvbuffs(), 16u);
}

TEST_F(recvbuf_pool, EmptyQueueAndFreeListStillGrowByFive)
{
    // Even a fill of zero buffers counts as an addition, so the growth by five below is the second
    // one.
    init_recvbuff(0);
    EXPECT_EQ(get_full_recv_buffer(), nullptr);
    EXPECT_EQ(total_recvbuffs(), 5u);
    EXPECT_EQ(free_recvbuffs(), 5u);
    EXPECT_EQ(lowater_additions(), 2u);
    // With free buffers and no shortfall nothing more is allocated.
    EXPECT_EQ(get_full_recv_buffer(), nullptr);
    EXPECT_EQ(total_recvbuffs(), 5u);
}

TEST_F(recvbuf_pool, FullBuffersComeOutOldestFirstAndFreeListIsLastInFirstOut)
{
    init_recvbuff(4);
    recvbuf *a = queue_full(1);
    recvbuf *b = queue_full(2);
    EXPECT_TRUE(has_full_recv_buffer());
    EXPECT_EQ(full_recvbuffs(), 2u);
    EXPECT_EQ(get_full_recv_buffer(), a);
    EXPECT_EQ(get_full_recv_buffer(), b);
    EXPECT_FALSE(has_full_recv_buffer());
    EXPECT_EQ(full_recvbuffs(), 0u);
    // Freed in the order a, b, so b is on top of the free list and is the next one lent.
    freerecvbuf(a);
    freerecvbuf(b);
    recvbuf *again = get_free_recv_buffer();
    EXPECT_EQ(again, b);
    EXPECT_EQ(again->fd, 0); // cleared when lent
    freerecvbuf(again);
}

TEST_F(recvbuf_pool, PurgeRemovesOnlyThatDescriptorAndKeepsTheTail)
{
    init_recvbuff(10);
    // Descriptor 1 sits at the head, in the middle and at the tail, so one purge covers the three
    // unlink positions.
    for (int fd : {1, 2, 1, 3, 1})
        queue_full(fd);
    // Five of ten buffers are queued, so five are free here and eight after the purge.
    unsigned long free_before = free_recvbuffs();
    purge_recv_buffers_for_fd(1);
    EXPECT_EQ(queued_fds(), (std::vector<int>{2, 3}));
    EXPECT_EQ(full_recvbuffs(), 2u);
    EXPECT_EQ(free_recvbuffs(), free_before + 3);
    // With 2 and 3 left, the tail address must be the link of the first. The purged tail buffer is
    // back on the free list and must not be addressed any more.
    EXPECT_EQ(full_recv_fifo.pptail, &full_recv_fifo.phead->link);

    purge_recv_buffers_for_fd(7); // no buffers of its own: nothing changes
    EXPECT_EQ(queued_fds(), (std::vector<int>{2, 3}));

    purge_recv_buffers_for_fd(3); // the last element
    EXPECT_EQ(queued_fds(), (std::vector<int>{2}));
    EXPECT_EQ(full_recv_fifo.pptail, &full_recv_fifo.phead);
    recvbuf *n = queue_full(4); // appends behind the right element
    EXPECT_EQ(queued_fds(), (std::vector<int>{2, 4}));
    (void)n;

    purge_recv_buffers_for_fd(2);
    purge_recv_buffers_for_fd(4); // the only element
    EXPECT_EQ(full_recv_fifo.phead, nullptr);
    EXPECT_EQ(full_recv_fifo.pptail, nullptr);
    EXPECT_EQ(full_recvbuffs(), 0u);
    EXPECT_EQ(free_recvbuffs(), 10u);
}

TEST_F(recvbuf_pool, PurgeAlsoTakesBackTheMainLoopsBatch)
{
    init_recvbuff(10);
    for (int fd : {1, 2, 1})
        queue_full(fd);
    // Stands for the array into which the main loop takes full buffers before it runs them.
    recvbuf *batch[3];
    for (recvbuf *&slot : batch)
        slot = get_full_recv_buffer();
    batch[1] = nullptr; // already run: the loop owns it, purge leaves it
    queue_full(1);      // still queued behind the batch
    // Purge clears entries in this very array, so it has to stay alive until it is unregistered
    // below.
    set_recv_batch(batch, 3);
    unsigned long free_before = free_recvbuffs();
    purge_recv_buffers_for_fd(1);
    EXPECT_EQ(batch[0], nullptr);
    EXPECT_EQ(batch[1], nullptr);
    EXPECT_EQ(batch[2], nullptr);
    // Four buffers were lent, so six were free, and three come back. The buffer of descriptor 2
    // stays out because its slot was cleared before the purge.
    EXPECT_EQ(free_recvbuffs(), free_before + 3); // two in the batch, one queued
    EXPECT_FALSE(has_full_recv_buffer());
    set_recv_batch(nullptr, 0);
    purge_recv_buffers_for_fd(1); // nothing registered: nothing else changes
    EXPECT_EQ(free_recvbuffs(), free_before + 3);
}

TEST_F(recvbuf_pool, NullBuffersAreReportedAndIgnored)
{
    init_recvbuff(2);
    recvtest::LogCapture log;
    freerecvbuf(nullptr);
    add_full_recv_buffer(nullptr);
    EXPECT_TRUE(log.contains("freerecvbuff received NULL buffer"));
    EXPECT_TRUE(log.contains("add_full_recv_buffer received NULL buffer"));
    EXPECT_EQ(free_recvbuffs(), 2u);
    EXPECT_EQ(full_recvbuffs(), 0u);

    // Inside the handler the messages are only counted, and logged with
    // their counts by the main loop.
    log.clear();
    // Set by hand to put the calls below on the path taken inside the signal handler.
    sigio_handler_active = 1;
    freerecvbuf(nullptr);
    freerecvbuf(nullptr);
    add_full_recv_buffer(nullptr);
    sigio_handler_active = 0;
    EXPECT_TRUE(log.lines().empty());
    drain_sigio_messages();
    EXPECT_TRUE(log.contains("freerecvbuff received NULL buffer (2 times)"));
    EXPECT_TRUE(log.contains("add_full_recv_buffer received NULL buffer (1 times)"));
    log.clear();
    // The first drain must also have cleared the counts, or the same messages would be logged
    // again here.
    drain_sigio_messages();
    EXPECT_TRUE(log.lines().empty());
}

// Counts how often a buffer sits on the free list.
int times_on_free_list(const recvbuf *rb)
{
    int n = 0;
    for (recvbuf *p = free_recv_list; p != nullptr; p = p->link)
        n += p == rb;
    return n;
}

// The assertion callback has a fixed signature without a context argument, so what it reports on
// is passed through these globals.
const recvbuf *watched_buffer;
recvtest::LogCapture *watched_log;
void report_free_list_and_abort(const char *file, int line, cmn_assertiontype_t kind,
                                const char *cond)
{
    // Written to stderr because that is the stream a death test matches its pattern against.
    fprintf(stderr, "%s:%d: %s(%s) failed; on free list %d times; logged %d\n", file, line,
            cmn_assertion_typetotext(kind), cond, times_on_free_list(watched_buffer),
            watched_log->count("******** freerecvbuff non-zero usage: -1 *******"));
}

TEST_F(recvbuf_pool, DoubleFreeFailsInsistWithoutPushingTwice)
{
    init_recvbuff(3);
    recvbuf *rb = get_free_recv_buffer();
    freerecvbuf(rb);
    ASSERT_EQ(times_on_free_list(rb), 1);
    watched_buffer = rb;
    recvtest::LogCapture log;
    watched_log = &log;
    // The callback is installed inside the statement, so it is replaced only in the child that
    // dies. The pattern pins that the INSIST failed, that the buffer was still listed once, and
    // that the usage message had already been logged.
    EXPECT_DEATH(
        {
            cmn_assertion_setcallback(report_free_list_and_abort);
            freerecvbuf(rb);
        },
        "INSIST\\(rb->used == 1\\) failed; on free list 1 times; logged 1");
}

} // namespace recvbuf_tests
