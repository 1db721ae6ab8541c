// Destructors of the boxes that own an MPEG-4 Systems descriptor tree ('esds', 'iods'). The
// tree is the codecs' record, so these sit above them, with the constructors that name them.
#include "container/codecs/mp4sys.h"
#include "container/core/box/box_types.h"
#include "container/core/new/box_new.h"

namespace {

template <typename T> T *as(isom_box_t *box)
{
    return static_cast<T *>(box);
}

} // namespace

void isom_destroy_iods(isom_box_t *box)
{
    if (!VELMOR_IS_EXISTING_BOX(box))
        return;
    isom_iods_t *iods = as<isom_iods_t>(box);
    if (iods->OD)
        mp4sys_remove_descriptor(iods->OD);
    iods->OD = nullptr;
    isom_release_parent_slot(box);
}

void isom_destroy_esds(isom_box_t *box)
{
    if (!VELMOR_IS_EXISTING_BOX(box))
        return;
    isom_esds_t *esds = as<isom_esds_t>(box);
    if (esds->ES)
        mp4sys_remove_descriptor(esds->ES);
    esds->ES = nullptr;
}
