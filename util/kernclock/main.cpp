// kernclock: shows and changes the kernel clock discipline state.
#include <cstdio>

#include "kernclock/kernclock.h"
#include "version.h"

const char *Version = TEMPOD_VERSION_TEXT("kernclock");

int main(int argc, char **argv) {
    if (show_version_if_asked(argc, argv, Version))
        return 0;
    return kernclock::kernclock_main(argc, argv, stdout, stderr);
}
