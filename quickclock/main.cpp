/*
 * Passes the arguments and version text to quickclock_main and returns its result.
 */
#include "ntp_libopts.h"
#include "quickclock.h"
#include "version.h"

const char *Version = TEMPOD_VERSION_TEXT("quickclock");

int main(int argc, char **argv) { return quickclock_main(argc, argv, Version); }
