// slewtune: reports and sets the kernel tick and tick adjustment.
#include <cstdio>

#include "slewtune/slewtune.h"
#include "version.h"

const char *Version = TEMPOD_VERSION_TEXT("slewtune");

int main(int argc, char **argv) {
    if (show_version_if_asked(argc, argv, Version))
        return 0;
    return slewtune::slewtune_main(argc, argv, stdout, stderr);
}
