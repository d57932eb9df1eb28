// The driver records of refclock_conf (refclock.cpp), one per source file
// of this directory. Types without a driver of their own point at
// refclock_none, whose entries are all empty, so that a server line for
// them is refused.
#pragma once

#include "refclock.h"

extern const refclock_driver refclock_none;   // no driver
extern const refclock_driver refclock_local;  // 1: undisciplined local clock (local.cpp)
extern const refclock_driver refclock_irig;   // 6: IRIG audio decoder (irig.cpp)
extern const refclock_driver refclock_chu;    // 7: CHU audio or modem (chu.cpp)
extern const refclock_driver refclock_nmea;   // 20: NMEA GPS receivers (nmea.cpp)
extern const refclock_driver refclock_atom;   // 22: PPS clock discipline (atom.cpp)
extern const refclock_driver refclock_shm;    // 28: shared memory (shm.cpp)
extern const refclock_driver refclock_pcf;    // 35: Conrad parallel-port clock (pcf.cpp)
extern const refclock_driver refclock_wwv;    // 36: WWV/WWVH audio decoder (wwv.cpp)
extern const refclock_driver refclock_hopfpci; // 39: hopf PCI board (hopfpci.cpp)
