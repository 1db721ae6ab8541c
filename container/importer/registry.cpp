// The importer object and its selection among the registered importers.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "container/common/logger.h"
#include "container/codecs/summary.h"
#include "container/core/box/box.h"
#include "container/core/box/file_record.h"
#include "container/importer/importer.h"

// Probe order: "adts", "MPEG-1/2BC Audio Legacy", "AMR", "AC-3", "Enhanced AC-3",
// "MPEG-4 ALS", "DTS Coherent Acoustics", "WAVE", "H.264", "HEVC", "VC-1", "ISOBMFF/QTFF".
// Each importer adds its row at its place.
const importer_ops_t *const importer_registry[] = {
    &adts_importer_ops,
    &mpa_importer_ops,
    &amr_importer_ops,
    &ac3_importer_ops,
    &eac3_importer_ops,
    &als_importer_ops,
    &dts_importer_ops,
    &wave_importer_ops,
    &h264_importer_ops,
    &hevc_importer_ops,
    &vc1_importer_ops,
    &isobmff_importer_ops,
    nullptr,
};

namespace {

// The class of an importer with no importer selected.
const importer_ops_t importer_default_class = {
    "importer", offsetof(importer_t, log_level), 0, nullptr, nullptr, nullptr, nullptr, nullptr};

// Gives the typed summary destructor the void pointer signature that the list's eliminator needs.
void free_summary(void *summary)
{
    velmor_free_summary((isom_summary_t *)summary);
}

} // namespace

// Returns null for a root that is not an existing box or when memory runs out; nothing stays
// allocated then. The caller owns the result and ends it with importer_destroy.
importer_t *importer_create(velmor_root_t *root)
{
    if (!VELMOR_IS_EXISTING_BOX(root))
        return nullptr;
    // Zeroed memory leaves funcs.release null, so importer_destroy also works on an importer that
    // never selected anything.
    importer_t *importer = (importer_t *)calloc(1, sizeof(importer_t));
    if (!importer)
        return nullptr;
    importer->summaries = (velmor_entry_list_t *)calloc(1, sizeof(velmor_entry_list_t));
    if (!importer->summaries) {
        free(importer);
        return nullptr;
    }
    importer->summaries->eliminator = free_summary;
    importer->root = root;
    return importer;
}

// Links importer and file both ways; importer_destroy later clears the file's side. Call it before
// importer_select, whose search stops after the first row when there is no byte stream.
int importer_attach_file(importer_t *importer, velmor_file_t *file)
{
    if (!importer || !VELMOR_IS_EXISTING_BOX(importer->root) || !VELMOR_IS_EXISTING_BOX(file) ||
        file->root != importer->root)
        return -1;
    importer->root->file = file;
    if (!file->bs)
        return -1;
    importer->file = file;
    importer->bs = file->bs;
    file->importer = importer;
    return 0;
}

// Returns the last probe's code, or -1 when none ran. Automatic detection accepts only 0, while
// the direct choice of the ISOBMFF row accepts any non-negative result.
int importer_select(importer_t *importer, int auto_detect)
{
    if (!importer)
        return -1;
    importer->log_level = 0;
    int result = -1;
    const importer_ops_t *selected = nullptr;
    if (auto_detect) {
        for (const importer_ops_t *const *entry = importer_registry; *entry; entry++) {
            const importer_ops_t *ops = *entry;
            // Set before the probe so that the importer carries the candidate's class while it
            // runs.
            importer->class_ = ops;
            // A row that is not detectable is passed over, and result keeps the code of the probe
            // before it.
            if (ops->detectable)
                result = ops->probe(importer);
            if (result == 0) {
                selected = ops;
                break;
            }
            // Every probe reads from the start of the input; a stream that cannot go back
            // ends the search here.
            if (!importer->bs || velmor_bs_seek(importer->bs, 0, 0) != 0) {
                // The negative result is still returned, but this row's functions are installed,
                // so its release runs in importer_destroy.
                selected = ops;
                break;
            }
        }
    } else {
        for (const importer_ops_t *const *entry = importer_registry; *entry; entry++) {
            if (strcmp((*entry)->name, "ISOBMFF/QTFF") != 0)
                continue;
            importer->class_ = *entry;
            result = (*entry)->probe(importer);
            if (result >= 0)
                selected = *entry;
            break;
        }
    }
    // Restored before the failure message below, which would otherwise be logged at level 0.
    importer->log_level = VELMOR_LOG_INFO;
    if (selected) {
        importer->funcs = *selected;
    } else {
        importer->class_ = &importer_default_class;
        velmor_log_message(importer, VELMOR_LOG_ERROR, "failed to find the matched importer.\n");
    }
    return result;
}

void importer_destroy(importer_t *importer)
{
    if (!importer)
        return;
    // Runs first, while the summaries and the file link are still in place for it.
    if (importer->funcs.release)
        importer->funcs.release(importer);
    if (importer->summaries) {
        velmor_list_clear(importer->summaries);
        free(importer->summaries);
    }
    // Saved because the importer is freed before the file's back pointer is cleared.
    velmor_file_t *file = importer->file;
    free(importer);
    if (file && file->importer)
        file->importer = nullptr;
}

// Frees only the state block itself, so whatever it owns must be freed beforehand. Clearing the
// pointer makes a second call harmless.
void importer_release_state(importer_t *importer)
{
    if (!importer)
        return;
    free(importer->info);
    importer->info = nullptr;
}
