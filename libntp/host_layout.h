// Values at fixed offsets of a record in host byte order: the records the
// daemon and its worker child pass over their pipes (never the wire).
#pragma once

#include <cstddef>
#include <cstring>

#include "ntp_types.h"

// Writes v at offset off of p.
template <typename V>
inline void put_at(u_char *p, size_t off, V v)
{
    std::memcpy(p + off, &v, sizeof(v));
}

// The value of type V at offset off of p.
template <typename V>
inline V get_at(const u_char *p, size_t off)
{
    V v;
    std::memcpy(&v, p + off, sizeof(v));
    return v;
}
