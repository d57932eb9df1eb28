// The audio device of the audio time code decoders (IRIG, WWV/WWVH, CHU):
// one codec shared by every decoder of the daemon, read as 8000 mu-law
// samples per second from a data device, preset and adjusted through its
// control device ("/dev/audioctl", emulated by lib/cmn/cmn_audio.h). The
// module state (the control descriptor, the information and device
// records, the last monitor gain and port asked for) is module-wide and not
// locked: main loop only.
#pragma once

// Opens the data device (read-write, non-blocking, never created) and the
// control device, presets play gain 255, play port 1 and a record buffer of
// bufsize samples: the data descriptor, or a negative value (logged; no
// descriptor left open). The unit is not used.
int audio_init(const char *dname, int bufsize, int unit);
// Record encoding mu-law, record gain gain, the error flag cleared; monitor
// gain and record port only when they differ from the last ones asked for
// (the first call sets both): the record error flag as the codec reports
// it, or a negative value (logged).
int audio_gain(int gain, int mongain, int port);
// Prints the device, the record settings and the record counters to
// standard output.
void audio_show(void);

// The sample values of the 256 codec octets the decoders use: entries 0, 1
// and 3, then steps of 2 that double after every multiple of 16, entry 128 +
// i = -entry i. An octet b decodes as entry (~b & 0xff).
void audio_ulaw_table(double table[256]);

// Tests: closes the control descriptor and forgets the last monitor gain
// and port (both -1 again).
void audio_reset(void);
