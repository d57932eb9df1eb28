// oneset: sets the clock once from a few NTP servers.
#include "oneset.h"
#include "version.h"

int main(int argc, char **argv) {
    if (show_version_if_asked(argc, argv, Version))
        return 0;
    return onesetmain(argc, argv);
}
