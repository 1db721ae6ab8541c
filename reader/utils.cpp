#include "reader/utils.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>

#ifdef _WIN32
#include <windows.h>
#endif

void *malloc_zeroed(size_t size)
{
    void *p = malloc(size);
    if (p)
        memset(p, 0, size);
    return p;
}

static const double RATE_TOLERANCE = 5e-5;
static const uint64_t RATE_PART_MAX = 2147483647; // both parts must fit a host rational

struct rate_candidate {
    uint64_t base;
    double error;
    uint64_t num;
    uint64_t den;
};

// Tries the multiples of one base denominator until one is within the tolerance or the
// fraction outgrows a 32-bit rational.
static void search_rate_candidate(rate_candidate *c, double x, double s)
{
    uint64_t k = 1;
    if (s < 1) {
        // Below 1 fps every denominator under 1 / (s * (x + tolerance)) gives a numerator of
        // 0 or an error above the tolerance: start near that bound (the margin absorbs
        // rounding) instead of walking up to it one multiple at a time.
        double first = (1 - 1e-6) / (s * (x + RATE_TOLERANCE)) / (double)c->base;
        if (first >= (double)RATE_PART_MAX) {
            c->error = RATE_TOLERANCE;
            return;
        }
        if (first >= 2)
            k = (uint64_t)first;
    }
    for (;; k++) {
        uint64_t d = k * c->base;
        if (d / k != c->base || d > RATE_PART_MAX) {
            // Only absurdly small rates get here: it bounds the search.
            c->error = RATE_TOLERANCE;
            return;
        }
        double product = (double)d * x;
        double h = product > 0 ? std::floor(product + 0.5) : std::ceil(product - 0.5);
        double scaled = h * s;
        if (!(scaled < (double)RATE_PART_MAX + 1)) { // truncates above 2^31-1
            c->error = RATE_TOLERANCE;
            return;
        }
        uint64_t n = (uint64_t)scaled;
        c->error = std::fabs((double)n / (double)d / s - x);
        c->num = n;
        c->den = d;
        if (c->error < RATE_TOLERANCE)
            return;
    }
}

int approximate_rate(double rate, uint64_t *num, uint64_t *den, uint64_t base_den)
{
    if (rate == 0)
        return 0;
    // The search is only meaningful for positive finite rates; others would never normalise.
    if (!(rate > 0) || !std::isfinite(rate) || base_den < 1)
        return 0;
    double x = rate;
    double s = 1;
    while (x < 1) {
        x *= 10;
        s /= 10;
    }
    while (x >= 10) {
        x /= 10;
        s *= 10;
    }
    rate_candidate candidates[3] = {
        {base_den, RATE_TOLERANCE, 0, 0},
        {1001, RATE_TOLERANCE, 0, 0},
        {1, RATE_TOLERANCE, 0, 0},
    };
    search_rate_candidate(&candidates[0], x, s);
    if (base_den != 1001)
        search_rate_candidate(&candidates[1], x, s);
    if (base_den != 1 && !(candidates[0].error < RATE_TOLERANCE) &&
        !(candidates[1].error < RATE_TOLERANCE))
        search_rate_candidate(&candidates[2], x, s);

    double best = RATE_TOLERANCE;
    for (const rate_candidate &c : candidates) {
        if (c.error < best) {
            best = c.error;
            uint64_t g = std::gcd(c.num, c.den);
            *num = c.num / g;
            *den = c.den / g;
        }
    }
    return best < RATE_TOLERANCE ? 1 : 0;
}

int rounded_standard_rate(const int64_t *times, size_t count, int64_t tb_num, int64_t tb_den,
                          uint64_t *num, uint64_t *den)
{
    if (!times || count < 3 || tb_num <= 0 || tb_den <= 0)
        return 0;
    uint64_t grid = 0, shortest = UINT64_MAX, longest = 0;
    for (size_t k = 1; k < count; k++) {
        if (times[k] <= times[k - 1])
            return 0;
        const uint64_t d = static_cast<uint64_t>(times[k]) - static_cast<uint64_t>(times[k - 1]);
        grid = std::gcd(grid, d);
        shortest = std::min(shortest, d);
        longest = std::max(longest, d);
    }
    // Rounding gives the two multiples of the grid on either side of the frame duration; a
    // grid as coarse as a frame measures nothing.
    if (longest - shortest != grid || shortest < 2 * grid)
        return 0;
    const double ticks_per_second = static_cast<double>(tb_den) / static_cast<double>(tb_num);
    const double span = static_cast<double>(static_cast<uint64_t>(times[count - 1]) -
                                            static_cast<uint64_t>(times[0]));
    const double rate = ticks_per_second * static_cast<double>(count - 1) / span;
    const double ntsc = std::floor(rate * 1.001 + 0.5) * 1000;
    const double whole = std::floor(rate + 0.5);
    const double candidates[2][2] = {{ntsc, 1001}, {whole, 1}};
    int found = 0;
    uint64_t fit_num = 0, fit_den = 0;
    for (const auto &c : candidates) {
        if (!(c[0] >= 1) || c[0] > 2147483647.0)
            continue;
        const double frame = ticks_per_second * c[1] / c[0];
        bool fits = true;
        for (size_t k = 1; k < count && fits; k++) {
            const double offset = static_cast<double>(static_cast<uint64_t>(times[k]) -
                                                      static_cast<uint64_t>(times[0]));
            fits = std::fabs(offset - static_cast<double>(k) * frame) <= static_cast<double>(grid);
        }
        if (fits) {
            const uint64_t n = static_cast<uint64_t>(c[0]), d = static_cast<uint64_t>(c[1]);
            const uint64_t g = std::gcd(n, d);
            fit_num = n / g;
            fit_den = d / g;
            found++;
        }
    }
    if (found != 1)
        return 0;
    *num = fit_num;
    *den = fit_den;
    return 1;
}

char **split_list(char *text)
{
    if (!text)
        return nullptr;
    char **list = (char **)malloc(2 * sizeof(char *));
    if (!list)
        return nullptr;
    size_t count = 1;
    list[0] = text;
    list[1] = nullptr;
    for (char *p = text; *p; p++) {
        if (*p != ',')
            continue;
        *p = '\0';
        if (p[1] == '\0')
            break;
        char **grown = (char **)realloc(list, (count + 2) * sizeof(char *));
        if (!grown)
            break;
        list = grown;
        list[count++] = p + 1;
        list[count] = nullptr;
    }
    return list;
}

#ifdef _WIN32
// A wide copy of a UTF-8 text, or null when it is not valid UTF-8 or allocation fails.
static wchar_t *utf8_to_wide(const char *text)
{
    int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (length == 0)
        return nullptr;
    wchar_t *wide = (wchar_t *)malloc_zeroed((size_t)length * sizeof(wchar_t));
    if (wide)
        MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, length);
    return wide;
}

FILE *open_utf8_path(const char *path, const char *mode)
{
    FILE *fp = nullptr;
    wchar_t *wide_path = utf8_to_wide(path);
    wchar_t *wide_mode = wide_path ? utf8_to_wide(mode) : nullptr;
    if (wide_path && wide_mode)
        fp = _wfopen(wide_path, wide_mode);
    free(wide_path);
    free(wide_mode);
    return fp ? fp : fopen(path, mode);
}
#else
// File names are byte strings here: the narrow open is the whole operation.
FILE *open_utf8_path(const char *path, const char *mode)
{
    return fopen(path, mode);
}
#endif
