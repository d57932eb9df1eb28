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
extern const refclock_driver refclock_leitch; // 13: Leitch CSD 5300 master clock (leitch.cpp)
extern const refclock_driver refclock_acts;   // 18: dial-up time services (acts.cpp)
extern const refclock_driver refclock_nmea;   // 20: NMEA GPS receivers (nmea.cpp)
extern const refclock_driver refclock_atom;   // 22: PPS clock discipline (atom.cpp)
extern const refclock_driver refclock_arc;    // 27: Arcron MSF/DCF/WWVB receivers (arc.cpp)
extern const refclock_driver refclock_shm;    // 28: shared memory (shm.cpp)
extern const refclock_driver refclock_palisade; // 29: Trimble TSIP receivers (palisade.cpp)
extern const refclock_driver refclock_oncore; // 30: Motorola Oncore GPS (oncore.cpp)
extern const refclock_driver refclock_jupiter; // 31: Rockwell Jupiter GPS (jupiter.cpp)
extern const refclock_driver refclock_pcf;    // 35: Conrad parallel-port clock (pcf.cpp)
extern const refclock_driver refclock_wwv;    // 36: WWV/WWVH audio decoder (wwv.cpp)
extern const refclock_driver refclock_hopfpci; // 39: hopf PCI board (hopfpci.cpp)
// serial timecode receivers
extern const refclock_driver refclock_pst;       // 3: PSTI/Traconex WWV/WWVH (pst.cpp)
extern const refclock_driver refclock_wwvb;      // 4: Spectracom (wwvb.cpp)
extern const refclock_driver refclock_true;      // 5: TrueTime (true.cpp)
extern const refclock_driver refclock_as2201;    // 10: Austron 2201A (as2201.cpp)
extern const refclock_driver refclock_arbiter;   // 11: Arbiter 1088A/B (arbiter.cpp)
extern const refclock_driver refclock_datum;     // 17: Datum PTS (datum.cpp)
extern const refclock_driver refclock_heath;     // 19: Heath GC-1000 (heath.cpp)
extern const refclock_driver refclock_hpgps;     // 26: HP 58503A (hpgps.cpp)
extern const refclock_driver refclock_chronolog; // 32: Chrono-log K (chronolog.cpp)
extern const refclock_driver refclock_dumbclock; // 33: dumb hh:mm:ss clock (dumbclock.cpp)
extern const refclock_driver refclock_ulink;     // 34: Ultralink (ulink.cpp)
extern const refclock_driver refclock_fg;        // 37: Forum Graphic (fg.cpp)
extern const refclock_driver refclock_hopfser;   // 38: hopf serial (hopfser.cpp)
extern const refclock_driver refclock_jjy;       // 40: JJY receivers (jjy.cpp)
extern const refclock_driver refclock_zyfer;     // 42: Zyfer GPStarplus (zyfer.cpp)
extern const refclock_driver refclock_neoclock4x; // 44: NeoClock4X DCF77 receiver (neoclock4x.cpp)
