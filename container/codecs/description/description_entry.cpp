/*
 * Holds the steps that sample-entry builders share: turning a codec-specific record into a raw
 * child box, adding a child with copied header bytes, and reading out the bits of a double. Both
 * box helpers pass a memory block to the box they make and clean up when a step fails.
 */
#include "container/codecs/description/description_entry.h"

#include "container/codecs/box_bytes.h"
#include "container/codecs/description/description.h"
#include "container/common/utils.h"
#include "container/core/new/box_new.h"
#include "container/core/new/box_setup.h"

#include <cstring>

int isom_attach_record_bytes(isom_box_t *entry, const isom_codec_specific_t *record, bool audio,
                             int short_result)
{
    isom_codec_specific_t *bytes = isom_codec_specific_convert(
        const_cast<isom_codec_specific_t *>(record), VELMOR_CODEC_SPECIFIC_FORMAT_UNSTRUCTURED);
    if (!bytes)
        return -1;
    // Eight bytes hold the box size and the fourcc, which is read from offset 4 below.
    if (bytes->size < 8) {
        isom_codec_specific_destroy(bytes);
        return short_result;
    }
    uint32_t fourcc = box_bytes_be32(bytes->data.unstructured + 4);
    isom_type_tag_t type;
    if (audio)
        isom_audio_extension_type(&type, entry->type, fourcc);
    else
        isom_video_extension_type(&type, entry->type, fourcc);
    if (audio && isom_type_equal(type, VELMOR_BOX_TYPE_QT_WAVE)) {
        isom_codec_specific_destroy(bytes);
        return 0;
    }
    int err = isom_attach_raw_box(entry, &type, VELMOR_PRECEDENCE_HEADER, bytes->data.unstructured,
                                  bytes->size);
    if (err == 0)
        bytes->data.unstructured = nullptr; // the new box owns them
    isom_codec_specific_destroy(bytes);
    return err;
}

int isom_add_global_header_box(isom_box_t *entry, const global_header_params_t *header)
{
    isom_glbl_t *glbl = isom_new_glbl(entry);
    if (!VELMOR_IS_EXISTING_BOX(glbl))
        return -1;
    glbl->header_size = header->header_size;
    glbl->header_data = (uint8_t *)velmor_copy_block(header->header_data, header->header_size);
    if (!glbl->header_data) {
        // Removing the box keeps a header without bytes out of the entry.
        isom_box_remove(glbl);
        return -2;
    }
    return 0;
}

uint64_t isom_double_bits(double value)
{
    uint64_t bits;
    // Copying avoids reading the double through an integer pointer; 48000.0 gives
    // 0x40E7700000000000.
    memcpy(&bits, &value, sizeof(bits));
    return bits;
}
