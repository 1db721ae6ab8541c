// Helpers shared by the box writers.
#pragma once

#include <cstdint>

#include "container/common/bytes.h"
#include "container/core/box/box.h"

// 1 when the box's file allows 64-bit times (a live file without 32-bit-only brands).
int isom_times_allow_version1(const isom_box_t *box);

// Version 1 when the file allows it and a time does not fit 32 bits, else 0.
uint8_t isom_choose_time_version(const isom_box_t *box, uint64_t creation, uint64_t modification,
                                 uint64_t duration);

// A time in 64 bits for version 1, else in 32 bits clamped to 0xFFFFFFFF.
void isom_write_time(velmor_bs_t *bs, uint8_t version, uint64_t value);

// Stored bytes with their length; nothing for no bytes or a length of 0.
inline void isom_write_stored(velmor_bs_t *bs, uint32_t length, const void *bytes)
{
    if (length && bytes)
        velmor_bs_write_bytes(bs, length, bytes);
}
