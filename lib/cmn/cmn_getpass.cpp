// getpassphrase on Linux: /dev/tty with termios.
#include "cmn_getpass.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#define PASSPHRASE_MAX 256

namespace {

// Closes the terminal and puts its settings back when the read ends.
class tty_session {
public:
    // A failed open leaves fd_ at -1, which getpassphrase tests before it uses the session.
    // O_NOCTTY keeps the open from changing the process's controlling terminal.
    tty_session() : fd_(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)) {}
    ~tty_session()
    {
        // Runs only after echo_off changed the terminal, and before the close because tcsetattr
        // still needs the descriptor.
        if (restore_)
            while (tcsetattr(fd_, TCSAFLUSH, &saved_) == -1 && errno == EINTR) {
            }
        if (fd_ != -1)
            close(fd_);
    }
    tty_session(const tty_session &) = delete;
    tty_session &operator=(const tty_session &) = delete;

    int fd() const { return fd_; }
    bool echo_off()
    {
        if (tcgetattr(fd_, &saved_) == -1)
            return false;
        struct termios quiet = saved_;
        quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHOE | ECHOK | ECHONL));
        // TCSAFLUSH also discards input typed before the change, so only keys pressed after it
        // reach the read.
        if (tcsetattr(fd_, TCSAFLUSH, &quiet) == -1)
            return false;
        // Set only once the change took effect, so the destructor never writes back settings that
        // were not changed.
        restore_ = true;
        return true;
    }
    void write_all(const char *text) const
    {
        size_t left = std::strlen(text);
        while (left > 0) {
            // write may take only part of the text; text and left then move on by n and the loop
            // sends the rest.
            ssize_t n = write(fd_, text, left);
            if (n == -1 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            text += n;
            left -= static_cast<size_t>(n);
        }
    }

private:
    int fd_;
    bool restore_ = false;
    struct termios saved_ {};
};

} // namespace

char *getpassphrase(const char *prompt)
{
    static char buf[PASSPHRASE_MAX + 1];
    std::memset(buf, 0, sizeof(buf));

    tty_session tty;
    if (tty.fd() == -1)
        return nullptr;
    bool quiet = tty.echo_off();
    tty.write_all(prompt);

    size_t used = 0;
    for (;;) {
        char c;
        ssize_t n = read(tty.fd(), &c, 1);
        if (n == -1 && errno == EINTR)
            continue;
        // End of file or an error ends the line just as a newline does, and what was read so far
        // is returned. n is tested first because c holds nothing when no octet came.
        if (n <= 0 || c == '\n' || c == '\r')
            break;
        // Further characters are still read but dropped: a line of 300 keeps its first 256, and
        // buf has one more octet for the terminator.
        if (used < PASSPHRASE_MAX)
            buf[used++] = c;
    }
    buf[used] = '\0';
    if (quiet)
        tty.write_all("\n");  // the typed newline was not echoed
    return buf;
}
