// Allocation: sizes, zero fill, and the exit with status 1 when memory runs
// out (the allocator underneath is replaced to fail on demand).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "alloc.h"
#include "logging.h"

namespace {

size_t last_size;

// Moves every block and fills the new space with 0xEE, so that zeroes in
// it can only come from the zero fill.
void *poisoning_realloc(void *ptr, size_t size) {
    last_size = size;
    void *mem = malloc(size);
    if (mem == nullptr) return nullptr;
    memset(mem, 0xEE, size);
    if (ptr != nullptr) {
        memcpy(mem, ptr, 10);  // the tests grow blocks of 10 octets
        free(ptr);
    }
    return mem;
}

void *failing_realloc(void *, size_t size) {
    last_size = size;
    return nullptr;
}

class Alloc : public ::testing::Test {
protected:
    void TearDown() override {
        set_alloc_realloc(nullptr);
        set_exit_hook(nullptr);
        logging_reset();
    }
};

TEST_F(Alloc, GrowingWithZeroFillClearsOnlyTheNewOctets) {
    set_alloc_realloc(poisoning_realloc);
    auto *p = static_cast<unsigned char *>(emalloc(10));
    memset(p, 0x5A, 10);
    p = static_cast<unsigned char *>(ereallocz(p, 20, 10, TRUE));
    for (int i = 0; i < 10; i++) EXPECT_EQ(p[i], 0x5A) << i;
    for (int i = 10; i < 20; i++) EXPECT_EQ(p[i], 0) << i;

    // Without the flag the new octets are left as they come.
    p = static_cast<unsigned char *>(ereallocz(p, 30, 20, FALSE));
    EXPECT_EQ(p[25], 0xEE);
    free(p);

    auto *z = static_cast<unsigned char *>(emalloc_zero(16));
    for (int i = 0; i < 16; i++) EXPECT_EQ(z[i], 0) << i;
    free(z);
}

TEST_F(Alloc, ZeroOctetsGiveAValidBlockAndStrdupCopies) {
    set_alloc_realloc(poisoning_realloc);
    void *p = emalloc(0);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(last_size, 1u);
    free(p);

    set_alloc_realloc(nullptr);
    const char *text = "server 192.0.2.1 iburst";
    char *copy = estrdup(text);
    EXPECT_NE(copy, text);
    EXPECT_STREQ(copy, text);
    free(copy);
}

TEST_F(Alloc, OutOfMemoryLogsAndExitsWithStatus1) {
    EXPECT_EXIT(
        {
            init_logging("tempod", 0, FALSE);
            syslogit = FALSE;
            set_alloc_realloc(failing_realloc);
            emalloc(12345);
        },
        testing::ExitedWithCode(1), "tempod\\[[0-9]+\\]: fatal out of memory \\(12345 bytes\\)\n");
}

struct exit_caught {
    int status;
};
void throwing_exit(int status) {
    throw exit_caught{status};
}

TEST_F(Alloc, OutOfMemoryGoesThroughTheExitHookAndTheTerminal) {
    char path[] = "/tmp/alloc-log.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    init_logging("tempod", 0, FALSE);
    ASSERT_EQ(change_logfile(path, FALSE), 0);
    msyslog_include_timestamp = FALSE;
    set_alloc_realloc(failing_realloc);
    set_exit_hook(throwing_exit);

    char *old = static_cast<char *>(malloc(8));
    int status = -1;
    testing::internal::CaptureStderr();
    try {
        ereallocz(old, 4096, 8, TRUE);
    } catch (const exit_caught &e) {
        status = e.status;
    }
    std::string term = testing::internal::GetCapturedStderr();
    free(old);
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(msyslog_term);
    std::string line = "tempod[" + std::to_string(getpid()) + "]: fatal out of memory (4096 bytes)\n";
    EXPECT_EQ(term, line);
    fflush(syslog_file);
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), line);
    unlink(path);
}

}  // namespace
