// Small utilities shared by the readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// malloc() of `size` bytes filled with zero; null when allocation fails. Released with free().
void *malloc_zeroed(size_t size);

// Finds a short fraction num/den for a measured `rate`, preferring a denominator that is a
// multiple of `base_den`, then of 1001, then of 1 (error below 5e-5 on the rate's decimal
// mantissa, numerator at most 2^31-1). Returns 1 and writes the reduced fraction when found;
// returns 0 and leaves the outputs untouched otherwise.
int approximate_rate(double rate, uint64_t *num, uint64_t *den, uint64_t base_den);

// Timestamps rounded to a coarse clock (Matroska's or a millisecond timescale's) step by two
// neighbouring multiples of their grid around a constant frame duration. `times` holds `count`
// timestamps in presentation order, in units of tb_num/tb_den seconds. Returns 1 and writes the
// reduced rate when exactly one integer or NTSC (n x 1000/1001) rate puts every timestamp
// within one grid step of its frame; 0 otherwise, the outputs untouched.
int rounded_standard_rate(const int64_t *times, size_t count, int64_t tb_num, int64_t tb_den,
                          uint64_t *num, uint64_t *den);

// Splits a writable comma-separated text in place: every comma becomes a NUL and the
// returned malloc'ed, null-terminated array points into `text` (a trailing comma adds no
// entry). Released with free(); the strings stay owned by the caller. Null when `text` is
// null or allocation fails.
char **split_list(char *text);

// fopen() by a UTF-8 path.
FILE *open_utf8_path(const char *path, const char *mode);
