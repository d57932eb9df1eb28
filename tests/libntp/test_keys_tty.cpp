// The password prompt of the query programs, driven through a
// pseudo-terminal that is the prompting child's controlling terminal.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "keys.h"

namespace {

// Read from fd until want appears or 5 s pass; everything read so far.
std::string read_until(int fd, const std::string &want)
{
    std::string got;
    char buf[256];
    // The search covers everything collected so far, so a text that arrives split over two reads
    // is still found. The 5 s apply to each wait, not to the whole loop.
    while (got.find(want) == std::string::npos) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0)
            break;
        ssize_t n = read(fd, buf, sizeof(buf));
        // End of file ends the loop, and so does the read error that Linux gives on a master whose
        // terminal side has been closed.
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

struct Answer {
    std::string terminal;  // what the terminal showed after the prompt
    std::string text;      // what getpass_keytype returned
    bool echo_before, echo_after, echo_while;
};

// The child asks for the password on the new terminal while the parent plays the user on the
// master side. The answer comes back through a separate pipe, so it cannot be confused with what
// the terminal shows.
Answer prompt_and_type(const std::string &typed)
{
    Answer a{};
    int result[2];
    EXPECT_EQ(pipe(result), 0);
    int master;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        close(result[0]);
        struct termios t;
        tcgetattr(STDIN_FILENO, &t);
        char before = (t.c_lflag & ECHO) ? '1' : '0';
        char *pass = getpass_keytype(4);
        tcgetattr(STDIN_FILENO, &t);
        char after = (t.c_lflag & ECHO) ? '1' : '0';
        // The two echo flags come first, so an empty password still sends two characters: "11"
        // when echo was on both times.
        std::string out = std::string(1, before) + after + pass;
        ssize_t n = write(result[1], out.data(), out.size());
        // Leaves without running exit handlers or flushing buffers copied from the test process.
        _exit(n == static_cast<ssize_t>(out.size()) ? 0 : 1);
    }
    // While the parent held this end open, the pipe would never report end of file and the last
    // read would wait out its 5 s.
    close(result[1]);
    EXPECT_GT(pid, 0);
    // Waiting for the prompt fixes the moment at which echo is examined: it must be off by the
    // time the user is invited to type.
    std::string shown = read_until(master, "Password: ");
    EXPECT_EQ(shown, "MD5 Password: ");
    struct termios t;
    tcgetattr(master, &t);  // the terminal's settings while the child reads
    a.echo_while = (t.c_lflag & ECHO) != 0;
    std::string line = typed + "\n";
    EXPECT_EQ(write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    a.terminal = read_until(master, "\n");
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The child never sends this text, so the read goes on to end of file and collects the whole
    // answer.
    std::string out = read_until(result[0], "\x01never");
    close(result[0]);
    close(master);
    if (out.size() >= 2) {
        a.echo_before = out[0] == '1';
        a.echo_after = out[1] == '1';
        a.text = out.substr(2);
    }
    return a;
}

TEST(GetpassKeytype, PromptsReadsWithoutEchoAndRestoresEcho)
{
    // The empty answer checks that a bare newline returns an empty text and that echo is restored
    // then too.
    const char *cases[] = {"s3cret pass", ""};
    for (const char *typed : cases) {
        Answer a = prompt_and_type(typed);
        EXPECT_EQ(a.text, typed);
        EXPECT_EQ(a.terminal.find("s3cret"), std::string::npos) << a.terminal;
        EXPECT_TRUE(a.echo_before);
        EXPECT_FALSE(a.echo_while);
        EXPECT_TRUE(a.echo_after);
    }
}

} // namespace
