// The watched descriptor set, the descriptor list, the asynchronous
// readers and their text form.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "io_testing.h"
#include "recvbuf.h"
#include "watched_fds.h"

namespace {

class WatchedFds : public ::testing::Test {
protected:
    void SetUp() override { watched_fds_reset(); }
    void TearDown() override { watched_fds_reset(); }
};

// The rows build on each other: each one starts from the set the row before has left. 70 lies in
// the second 64-bit word, so removing it makes the search for the next highest go back into the
// first word, where it finds 2.
TEST_F(WatchedFds, HighestMemberFollowsAddsAndRemoves)
{
    struct step {
        int fd;
        int remove;
        int max_after;
    };
    const step steps[] = {
        {5, 0, 5}, {3, 0, 5}, // 5 then 3: 5
        {5, 1, 3},            // removing the highest moves down
        {7, 0, 7}, {3, 1, 7}, // removing a lower one changes nothing
        {7, 1, 0},            // nothing left: 0
        {70, 0, 70}, {2, 0, 70}, {70, 1, 2}, // the search crosses words
    };
    for (const step &s : steps) {
        maintain_activefds(s.fd, s.remove);
        EXPECT_EQ(maxactivefd, s.max_after) << "fd " << s.fd << " remove " << s.remove;
        EXPECT_EQ(fd_isset(&activefds, s.fd), !s.remove);
    }
}

TEST_F(WatchedFds, DescriptorBeyondTheSetOrOfNoKnownTypeEndsTheDaemon)
{
    iotest::LogCapture log;
    // EXPECT_EXIT runs its statement in a child process, so the set here is unchanged by the
    // failed call. Descriptors run from 0 to 65535.
    EXPECT_EXIT(maintain_activefds(65536, 0), ::testing::ExitedWithCode(1), "");
    EXPECT_TRUE(log.contains("Too many sockets in use, FD_SETSIZE 65536 exceeded by fd 65536"));
    maintain_activefds(65535, 0); // the last one fits
    EXPECT_EQ(maxactivefd, 65535);

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    add_fd_to_list(p[0], 7);
    EXPECT_EXIT(close_and_delete_fd_from_list(p[0]), ::testing::ExitedWithCode(1), "");
    EXPECT_TRUE(log.contains("internal error - illegal descriptor type 7 - EXITING"));
    // For the same reason the entry of type 7 is still at the head of the list here.
    fd_list->type = FD_TYPE_FILE; // mend it, so that it goes
    close_and_delete_fd_from_list(p[0]);
    close(p[1]);
}

// Asking for a descriptor that isn't listed must do nothing. fcntl with F_GETFD answers -1 only
// for a closed descriptor, which tells the two cases apart.
TEST_F(WatchedFds, ListClosesOnlyItsOwnDescriptors)
{
    int a[2];
    ASSERT_EQ(pipe(a), 0);
    add_fd_to_list(a[0], FD_TYPE_FILE);
    EXPECT_TRUE(fd_isset(&activefds, a[0]));

    close_and_delete_fd_from_list(a[1]); // not on the list: left open
    EXPECT_NE(fcntl(a[1], F_GETFD), -1);

    close_and_delete_fd_from_list(a[0]);
    EXPECT_EQ(fcntl(a[0], F_GETFD), -1);
    EXPECT_FALSE(fd_isset(&activefds, a[0]));
    EXPECT_EQ(fd_list, nullptr);
    close(a[1]);
}

TEST_F(WatchedFds, ClosingReturnsTheBuffersReadFromTheDescriptor)
{
    // An interface record is freed right after its socket is closed: a
    // buffer still queued from that socket would reach receive() with a
    // dangling arrival interface.
    reset_recvbuff();
    init_recvbuff(4);
    int a[2];
    ASSERT_EQ(pipe(a), 0);
    add_fd_to_list(a[0], FD_TYPE_SOCKET);
    // Buffers of the closed descriptor stand on both sides of the other one, so the removal has to
    // work at the head and at the tail of the queue.
    for (int fd : {a[0], a[1], a[0]}) {
        recvbuf *rb = get_free_recv_buffer();
        ASSERT_NE(rb, nullptr);
        rb->fd = fd;
        add_full_recv_buffer(rb);
    }
    close_and_delete_fd_from_list(a[0]);
    recvbuf *left = get_full_recv_buffer();
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(left->fd, a[1]);
    EXPECT_FALSE(has_full_recv_buffer());
    // Of four buffers three were queued. One was free all along and two came back with the close;
    // the fourth is in `left`.
    EXPECT_EQ(free_recvbuffs(), 3u);
    freerecvbuf(left);
    close(a[1]);
    reset_recvbuff();
}

// A new reader goes to the front of the list. Removing it closes its descriptor, unless that has
// been marked as gone already.
TEST_F(WatchedFds, ReadersJoinAndLeaveTheList)
{
    int a[2], b[2];
    ASSERT_EQ(pipe(a), 0);
    ASSERT_EQ(pipe(b), 0);
    asyncio_reader *r1 = new_asyncio_reader();
    asyncio_reader *r2 = new_asyncio_reader();
    EXPECT_EQ(r1->fd, -1);
    r1->fd = a[0];
    r2->fd = b[0];
    add_asyncio_reader(r1, FD_TYPE_SOCKET);
    add_asyncio_reader(r2, FD_TYPE_SOCKET);
    EXPECT_EQ(asyncio_reader_list, r2);
    EXPECT_EQ(r2->link, r1);
    EXPECT_TRUE(fd_isset(&activefds, a[0]) && fd_isset(&activefds, b[0]));

    close_and_delete_fd_from_list(b[0]); // closed elsewhere first
    // -1 tells remove_asyncio_reader that there is nothing left to close.
    r2->fd = -1;
    remove_asyncio_reader(r2); // only unlinked
    EXPECT_EQ(asyncio_reader_list, r1);
    EXPECT_EQ(fd_list->fd, a[0]);
    remove_asyncio_reader(r1); // its descriptor closed
    EXPECT_EQ(r1->fd, -1);
    EXPECT_EQ(asyncio_reader_list, nullptr);
    EXPECT_EQ(fd_list, nullptr);
    EXPECT_EQ(fcntl(a[0], F_GETFD), -1);
    EXPECT_FALSE(fd_isset(&activefds, a[0]));
    delete_asyncio_reader(r1);
    delete_asyncio_reader(r2);
    close(a[1]);
    close(b[1]);
}

// The text runs from the highest bit to the lowest: 5, 3 and 0 are set, so "#-#--#". A count of
// 300 is cut to 256 characters, even though bit 300 (word 4, bit 44) is set.
TEST_F(WatchedFds, BitsAsText)
{
    fd_bitmap set{};
    set.words[0] = (1u << 0) | (1u << 3) | (1u << 5);
    EXPECT_STREQ(fdbits(5, &set), "#-#--#");
    set.words[300 / 64] |= 1ULL << (300 % 64);
    EXPECT_EQ(std::string(fdbits(300, &set)).size(), 256u); // 255 down to 0
}

TEST_F(WatchedFds, PollDropsADescriptorClosedBehindItsBack)
{
    int a[2], b[2];
    ASSERT_EQ(pipe(a), 0);
    ASSERT_EQ(pipe(b), 0);
    maintain_activefds(a[0], 0);
    maintain_activefds(b[0], 0);
    int high = a[0] > b[0] ? a[0] : b[0];
    int low = a[0] > b[0] ? b[0] : a[0];
    // Gives the lower descriptor something to read, so that it is ready while the higher one is
    // bad.
    ASSERT_EQ(write(low == a[0] ? a[1] : b[1], "x", 1), 1);
    close(high); // behind the set's back

    // Static because the captureless callback has to reach them.
    static int bad_calls, bad_fd;
    bad_calls = 0;
    auto bad = [](int fd) {
        bad_calls++;
        bad_fd = fd;
    };
    // A single call must drop the closed descriptor, tell the callback about it once and still
    // report the good one. The ready state lasts only until watched_poll_done.
    EXPECT_GE(watched_poll(bad), 1);
    EXPECT_TRUE(watched_ready(low));
    EXPECT_FALSE(watched_ready(high));
    watched_poll_done();
    EXPECT_FALSE(watched_ready(low));
    EXPECT_EQ(bad_calls, 1);
    EXPECT_EQ(bad_fd, high);
    EXPECT_FALSE(fd_isset(&activefds, high));
    EXPECT_EQ(maxactivefd, low);

    watched_poll(bad); // dropped once only
    watched_poll_done();
    EXPECT_EQ(bad_calls, 1);
    close(low);
    close(a[1]);
    close(b[1]);
}

} // namespace
