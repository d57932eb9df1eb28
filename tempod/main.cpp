// The time daemon.
#include "tempodmain.h"

int main(int argc, char **argv) { return tempodmain(argc, argv); }
