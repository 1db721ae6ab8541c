// Windows Media Audio: the structure printer of the 'wfex' box, the WAVEFORMATEX carrier of
// its sample entries.
#pragma once

#include <cstdio>

struct velmor_root_t;
struct isom_box_t;

// 0, or -3 when the box ends before the fields its format tag and cbSize call for.
int wma_print_wfex(FILE *fp, velmor_root_t *root, isom_box_t *box, int level);
