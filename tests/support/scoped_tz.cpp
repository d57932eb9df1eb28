/*
 * Keeps the old TZ in the object and restores it at the end, telling an unset variable from an
 * empty one.
 */
#include "scoped_tz.h"

#include <cstdlib>
#include <ctime>

namespace testsupport {

ScopedTz::ScopedTz(const char *tz) {
    const char *old = std::getenv("TZ");
    had_ = old != nullptr;
    // Copied, because setenv may invalidate the text getenv returned.
    if (had_) saved_ = old;
    set(tz);
}

ScopedTz::~ScopedTz() {
    if (had_)
        setenv("TZ", saved_.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

void ScopedTz::set(const char *tz) {
    setenv("TZ", tz, 1);
    tzset();
}

}  // namespace testsupport
