#include "container/core/write.h"

#include <cassert>

namespace {

// Stands in for the raw-bytes, unknown-box and per-type writers.
int32_t isom_write_unsupported(velmor_bs_t *, isom_box_t *)
{
    return -5;
}

} // namespace

void isom_assign_writer(isom_box_t *box)
{
    if (!box)
        return;
    if (!(box->manager & (VELMOR_BINARY_CODED_BOX | VELMOR_UNKNOWN_BOX)))
        assert(VELMOR_IS_EXISTING_BOX( box->parent ));
    box->write = isom_write_unsupported;
}
