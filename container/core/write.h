// Writer choice for new boxes. The per-type writers are not built yet: every box gets a
// placeholder that writes nothing and reports the box as unsupported.
#pragma once

#include "container/core/box.h"

// Sets the box's `write` member and nothing else.
void isom_assign_writer(isom_box_t *box);
