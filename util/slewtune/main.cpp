// slewtune: reports and sets the kernel tick and tick adjustment.
#include <cstdio>

#include "slewtune/slewtune.h"
#include "version.h"

const char *Version = TEMPOD_VERSION_TEXT("slewtune");

int main(int argc, char **argv) { return slewtune::slewtune_main(argc, argv, stdout, stderr); }
