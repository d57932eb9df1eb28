// The TZ variable set for the lifetime of a ScopedTz and put back as it was
// (or unset) when it goes, with tzset() after every change.
#pragma once

#include <string>

namespace testsupport {

class ScopedTz {
public:
    explicit ScopedTz(const char *tz = "UTC");
    ~ScopedTz();
    ScopedTz(const ScopedTz &) = delete;
    ScopedTz &operator=(const ScopedTz &) = delete;
    // Another zone for the rest of the scope.
    static void set(const char *tz);

private:
    bool had_ = false;
    std::string saved_;
};

}  // namespace testsupport
