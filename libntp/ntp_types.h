// Basic integer types and truth values used across the common library and
// the programs. Wire and file layouts never rely on these for layout: they
// are serialised explicitly, in network byte order.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint8_t u_char;
typedef uint16_t u_short;
typedef uint32_t u_int32;
typedef int32_t int32;
typedef uint64_t u_int64;
typedef int64_t int64;
typedef uint16_t associd_t;
typedef uint32_t keyid_t;
typedef uint32_t tstamp_t;  // NTP seconds, no era

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#ifndef COUNTOF
#define COUNTOF(arr) (sizeof(arr) / sizeof((arr)[0]))
#endif
