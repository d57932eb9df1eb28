// The plain command-line reader of the query programs.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ntp_readline.h"

namespace ntp_readline_test {

// Standard input replaced by a pipe holding the given text, for one test.
// With keep_writing the pipe stays open for more (write, end_input).
class StdinFrom {
public:
    explicit StdinFrom(const std::string &text, bool keep_writing = false)
    {
        int fds[2];
        EXPECT_EQ(0, pipe(fds));
        writer_ = fds[1];
        write(text);
        if (!keep_writing)
            end_input();
        saved_ = dup(0);
        dup2(fds[0], 0);
        close(fds[0]);
        clearerr(stdin);
    }
    ~StdinFrom()
    {
        end_input();
        dup2(saved_, 0);
        close(saved_);
        clearerr(stdin);
    }
    void write(const std::string &text)
    {
        EXPECT_EQ(static_cast<ssize_t>(text.size()), ::write(writer_, text.data(), text.size()));
    }
    void end_input()
    {
        if (writer_ >= 0)
            close(writer_);
        writer_ = -1;
    }

private:
    int saved_;
    int writer_;
};

// One ntp_readline call: the line (or "<none>") and the count.
std::string read_one(int *count)
{
    char *line = ntp_readline(count);
    if (line == nullptr)
        return "<none>";
    std::string s = line;
    free(line);
    return s;
}

TEST(NtpReadline, NothingBeforeInit)
{
    ntp_readline_uninit();
    int count = 77;
    EXPECT_EQ(nullptr, ntp_readline(&count));
    EXPECT_EQ(77, count);
}

TEST(NtpReadline, LinesPromptAndEndOfInput)
{
    const std::string longline(600, 'x');
    StdinFrom in("peers\nrv 0\n" + longline + "\n");
    ASSERT_EQ(1, ntp_readline_init("varquery> "));
    EXPECT_EQ(1, ntp_readline_initted);

    int count = -1;
    testing::internal::CaptureStderr();
    EXPECT_EQ("peers\n", read_one(&count));
    EXPECT_EQ(6, count);
    EXPECT_EQ("rv 0\n", read_one(&count));
    EXPECT_EQ(5, count);
    EXPECT_EQ(std::string(511, 'x'), read_one(&count));
    EXPECT_EQ(511, count);
    EXPECT_EQ(std::string(89, 'x') + "\n", read_one(&count));
    EXPECT_EQ(90, count);
    count = 5;
    EXPECT_EQ("<none>", read_one(&count));
    EXPECT_EQ(0, count);
    EXPECT_EQ("varquery> varquery> varquery> varquery> varquery> \n",
              testing::internal::GetCapturedStderr());

    ntp_readline_uninit();
    EXPECT_EQ(nullptr, lineedit_prompt);
    EXPECT_EQ(0, ntp_readline_initted);
}

TEST(NtpReadline, PromptIsOptionalAndReplaceable)
{
    ntp_readline_uninit();
    ASSERT_EQ(1, ntp_readline_init(nullptr));
    EXPECT_EQ(nullptr, lineedit_prompt);
    ASSERT_EQ(1, ntp_readline_init("first> "));
    ASSERT_EQ(1, ntp_readline_init("second> "));
    EXPECT_STREQ("second> ", lineedit_prompt);

    StdinFrom in("q\n");
    int count = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ("q\n", read_one(&count));
    EXPECT_EQ("second> ", testing::internal::GetCapturedStderr());
    ntp_readline_uninit();
}

static void note_signal(int) {}

TEST(NtpReadline, InterruptedReadIsNotEndOfInput)
{
    StdinFrom in("", true);
    struct sigaction sa {}, old {};
    sa.sa_handler = note_signal;  // no SA_RESTART: the read ends with EINTR
    sigaction(SIGUSR1, &sa, &old);

    ASSERT_EQ(1, ntp_readline_init("q> "));
    pthread_t reader = pthread_self();
    std::thread poke([reader] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pthread_kill(reader, SIGUSR1);
    });
    int count = 7;
    testing::internal::CaptureStderr();
    EXPECT_EQ("<none>", read_one(&count));
    poke.join();
    EXPECT_EQ(NTP_READLINE_INTERRUPTED, count);
    in.write("peers\n");
    in.end_input();
    EXPECT_EQ("peers\n", read_one(&count));
    EXPECT_EQ(6, count);
    EXPECT_EQ("<none>", read_one(&count));
    EXPECT_EQ(0, count);
    EXPECT_EQ("q> \nq> q> \n", testing::internal::GetCapturedStderr());

    ntp_readline_uninit();
    sigaction(SIGUSR1, &old, nullptr);
}

// An interrupt that came after the prompt was written but before the read
// began: the watched flag is already set, so the reader must not wait for
// input (the pipe stays empty and open), and once the flag is clear it reads.
TEST(NtpReadline, InterruptBeforeTheReadEndsTheWait)
{
    StdinFrom in("", true);
    static volatile sig_atomic_t flag;
    flag = 1;
    ASSERT_EQ(1, ntp_readline_init("q> "));
    ntp_readline_watch(&flag, SIGUSR1);
    int count = 7;
    testing::internal::CaptureStderr();
    EXPECT_EQ("<none>", read_one(&count));
    EXPECT_EQ(NTP_READLINE_INTERRUPTED, count);
    flag = 0;
    in.write("peers\n");
    EXPECT_EQ("peers\n", read_one(&count));
    EXPECT_EQ("q> \nq> ", testing::internal::GetCapturedStderr());

    ntp_readline_watch(nullptr, 0);
    ntp_readline_uninit();
}

} // namespace ntp_readline_test
