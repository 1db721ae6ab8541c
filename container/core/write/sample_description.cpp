// Writers of sample entries and of the extension boxes under them and under 'wave'.
#include <cassert>
#include <cstddef>
#include <vector>

#include "container/core/box/box_types.h"
#include "container/core/write/write.h"
#include "container/core/write/write_common.h"

namespace {

// Header, the 6 reserved bytes and the data reference index; false for no box.
bool write_entry_start(velmor_bs_t *bs, isom_box_t *box)
{
    // The check precedes the cast and any output, so the entry writers that call this can return
    // -1 with the stream untouched.
    if (!VELMOR_IS_EXISTING_BOX(box))
        return false;
    isom_sample_entry_t *entry = static_cast<isom_sample_entry_t *>(box);
    isom_write_box_header(bs, entry);
    // The reserved bytes come from the box rather than being written as zeros, so what the box
    // holds is what goes out.
    velmor_bs_write_bytes(bs, sizeof(entry->reserved), entry->reserved);
    velmor_bs_write_be16(bs, entry->data_reference_index);
    return true;
}

} // namespace

// Writes a color table without a box header, for use both as the body of a 'ctab' box and inline
// at the end of a visual sample entry. The first three fields take 8 bytes, and each color after
// them another 8.
void isom_write_color_table(velmor_bs_t *bs, const isom_color_table_t *table)
{
    velmor_bs_write_be32(bs, table->ctSeed);
    velmor_bs_write_be16(bs, table->ctFlags);
    // This field holds the number of entries less one: 0 stands for one color and 255 for 256
    // colors, which take 2048 bytes. The buffer size and the loop below both rely on that.
    velmor_bs_write_be16(bs, table->ctSize);
    // Without an array the table ends after its three leading fields.
    if (!table->array)
        return;
    // Up to 65536 entries of four 16-bit values: put as one block.
    std::vector<uint8_t> entries((std::size_t)(table->ctSize + 1) * 8);
    uint8_t *p = entries.data();
    // The bound is inclusive because ctSize is the last index. The 32-bit counter is needed as
    // well: with ctSize at 65535 it has to reach 65536 to leave the loop, which a 16-bit counter
    // never would.
    for (uint32_t i = 0; i <= table->ctSize; i++) {
        const isom_color_table_entry_t &color = table->array[i];
        // The high byte goes first, so 0x1234 is stored as 0x12, 0x34. The pointer advances 8
        // bytes per color and ends exactly at the end of the buffer.
        for (uint16_t value : {color.value, color.r, color.g, color.b}) {
            *p++ = (uint8_t)(value >> 8);
            *p++ = (uint8_t)value;
        }
    }
    velmor_bs_write_bytes(bs, (uint32_t)entries.size(), entries.data());
}

int32_t isom_write_ctab(velmor_bs_t *bs, isom_box_t *box)
{
    isom_ctab_t *ctab = static_cast<isom_ctab_t *>(box);
    isom_write_box_header(bs, ctab);
    isom_write_color_table(bs, &ctab->color_table);
    return 0;
}

// The two numbers form a ratio of pixel width to height, so they are meaningful only as a pair and
// in this order.
int32_t isom_write_pasp(velmor_bs_t *bs, isom_box_t *box)
{
    isom_pasp_t *pasp = static_cast<isom_pasp_t *>(box);
    isom_write_box_header(bs, pasp);
    velmor_bs_write_be32(bs, pasp->hSpacing);
    velmor_bs_write_be32(bs, pasp->vSpacing);
    return 0;
}

// Writes four fractions, numerator before denominator. Only the two offset numerators are cast, as
// they may be negative: an offset of -8/1 goes out as 0xFFFFFFF8 followed by 1.
int32_t isom_write_clap(velmor_bs_t *bs, isom_box_t *box)
{
    isom_clap_t *clap = static_cast<isom_clap_t *>(box);
    isom_write_box_header(bs, clap);
    velmor_bs_write_be32(bs, clap->cleanApertureWidthN);
    velmor_bs_write_be32(bs, clap->cleanApertureWidthD);
    velmor_bs_write_be32(bs, clap->cleanApertureHeightN);
    velmor_bs_write_be32(bs, clap->cleanApertureHeightD);
    velmor_bs_write_be32(bs, (uint32_t)clap->horizOffN);
    velmor_bs_write_be32(bs, clap->horizOffD);
    velmor_bs_write_be32(bs, (uint32_t)clap->vertOffN);
    velmor_bs_write_be32(bs, clap->vertOffD);
    return 0;
}

int32_t isom_write_colr(velmor_bs_t *bs, isom_box_t *box)
{
    isom_colr_t *colr = static_cast<isom_colr_t *>(box);
    bool nclx = colr->color_parameter_type == VELMOR_4CC('n', 'c', 'l', 'x');
    // Any other parameter type makes the writer produce nothing and still report success, so the
    // boxes around it are written as usual. The test comes before the header because a header
    // alone would leave a box without its fields.
    if (!nclx && colr->color_parameter_type != VELMOR_4CC('n', 'c', 'l', 'c'))
        return 0;
    isom_write_box_header(bs, colr);
    velmor_bs_write_be32(bs, colr->color_parameter_type);
    velmor_bs_write_be16(bs, colr->primaries_index);
    velmor_bs_write_be16(bs, colr->transfer_function_index);
    velmor_bs_write_be16(bs, colr->matrix_index);
    // Only 'nclx' has this last byte, which makes its body 11 bytes against 10 for 'nclc'. The
    // flag takes the top bit and the reserved bits the lower seven: flag 1 with reserved 0 gives
    // 0x80.
    if (nclx)
        velmor_bs_write_u8(bs, (uint8_t)((colr->full_range_flag & 1) << 7 | (colr->reserved & 0x7F)));
    return 0;
}

int32_t isom_write_gama(velmor_bs_t *bs, isom_box_t *box)
{
    isom_gama_t *gama = static_cast<isom_gama_t *>(box);
    // The decision below depends on a sibling, which can be reached only through the parent. A
    // gamma box without one is left out, and that is not an error.
    if (!gama->parent)
        return 0;
    // Beside a QuickTime 'colr' that is written field by field, the gamma is implied by it.
    isom_box_t *colr =
        isom_find_parsed_child_by_type(&gama->parent->children, VELMOR_BOX_TYPE_QT_COLR);
    if (VELMOR_IS_EXISTING_BOX(colr))
        return 0;
    // The header is written only after both reasons to omit the box are ruled out, since neither
    // early return takes back output.
    isom_write_box_header(bs, gama);
    velmor_bs_write_be32(bs, gama->level);
    return 0;
}

int32_t isom_write_fiel(velmor_bs_t *bs, isom_box_t *box)
{
    isom_fiel_t *fiel = static_cast<isom_fiel_t *>(box);
    isom_write_box_header(bs, fiel);
    // Two single bytes, in this order: the field count and then the detail that qualifies it.
    velmor_bs_write_u8(bs, fiel->fields);
    velmor_bs_write_u8(bs, fiel->detail);
    return 0;
}

int32_t isom_write_clli(velmor_bs_t *bs, isom_box_t *box)
{
    isom_clli_t *clli = static_cast<isom_clli_t *>(box);
    isom_write_box_header(bs, clli);
    // The maximum content level precedes the picture average, both as 16-bit values.
    velmor_bs_write_be16(bs, clli->max_content_light_level);
    velmor_bs_write_be16(bs, clli->max_pic_average_light_level);
    return 0;
}

int32_t isom_write_mdcv(velmor_bs_t *bs, isom_box_t *box)
{
    isom_mdcv_t *mdcv = static_cast<isom_mdcv_t *>(box);
    isom_write_box_header(bs, mdcv);
    // The primaries go out in the order green, blue, red, with x before y in each pair. Sorting
    // them into red, green, blue would still give a box of the right size, but with the colors
    // exchanged.
    velmor_bs_write_be16(bs, mdcv->display_primaries_g_x);
    velmor_bs_write_be16(bs, mdcv->display_primaries_g_y);
    velmor_bs_write_be16(bs, mdcv->display_primaries_b_x);
    velmor_bs_write_be16(bs, mdcv->display_primaries_b_y);
    velmor_bs_write_be16(bs, mdcv->display_primaries_r_x);
    velmor_bs_write_be16(bs, mdcv->display_primaries_r_y);
    velmor_bs_write_be16(bs, mdcv->white_point_x);
    velmor_bs_write_be16(bs, mdcv->white_point_y);
    // From here on the values are 32 bits wide, and the maximum luminance comes before the
    // minimum.
    velmor_bs_write_be32(bs, mdcv->max_display_mastering_luminance);
    velmor_bs_write_be32(bs, mdcv->min_display_mastering_luminance);
    return 0;
}

int32_t isom_write_u32_box(velmor_bs_t *bs, isom_box_t *box)
{
    // 'frma', 'cspc', 'tims', 'tsro' and the 'mp4a' of a 'wave': one 32-bit field.
    static_assert(sizeof(isom_cspc_t) == sizeof(isom_frma_t) &&
                      sizeof(isom_tims_t) == sizeof(isom_frma_t) &&
                      sizeof(isom_tsro_t) == sizeof(isom_frma_t) &&
                      sizeof(isom_mp4a_t) == sizeof(isom_frma_t),
                  "one-field boxes share their layout");
    // The header is made from the box as passed in, not from the type used for the cast below, so
    // each of the five kinds keeps its own identity.
    isom_write_box_header(bs, box);
    // The field is reached under its 'frma' name whatever the box is. The assertions above cover
    // size only, so the single value must sit at the same place in all five types.
    velmor_bs_write_be32(bs, static_cast<isom_frma_t *>(box)->data_format);
    return 0;
}

int32_t isom_write_sgbt(velmor_bs_t *bs, isom_box_t *box)
{
    isom_sgbt_t *sgbt = static_cast<isom_sgbt_t *>(box);
    isom_write_box_header(bs, sgbt);
    velmor_bs_write_u8(bs, sgbt->significantBits);
    return 0;
}

int32_t isom_write_stsl(velmor_bs_t *bs, isom_box_t *box)
{
    isom_stsl_t *stsl = static_cast<isom_stsl_t *>(box);
    isom_write_box_header(bs, stsl);
    velmor_bs_write_u8(bs, stsl->constraint_flag);
    velmor_bs_write_u8(bs, stsl->scale_method);
    // The center coordinates are signed; the cast carries a negative one over bit for bit, so -2
    // becomes 0xFFFE.
    velmor_bs_write_be16(bs, (uint16_t)stsl->display_center_x);
    velmor_bs_write_be16(bs, (uint16_t)stsl->display_center_y);
    return 0;
}

int32_t isom_write_btrt(velmor_bs_t *bs, isom_box_t *box)
{
    isom_btrt_t *btrt = static_cast<isom_btrt_t *>(box);
    isom_write_box_header(bs, btrt);
    // The buffer size leads, followed by the maximum and then the average bitrate.
    velmor_bs_write_be32(bs, btrt->bufferSizeDB);
    velmor_bs_write_be32(bs, btrt->maxBitrate);
    velmor_bs_write_be32(bs, btrt->avgBitrate);
    return 0;
}

int32_t isom_write_tssy(velmor_bs_t *bs, isom_box_t *box)
{
    isom_tssy_t *tssy = static_cast<isom_tssy_t *>(box);
    isom_write_box_header(bs, tssy);
    // Packs two fields into one byte: six reserved bits on top and the two sync bits below.
    // Reserved 0 with sync 1 gives 0x01, and reserved 0x3F with sync 2 gives 0xFE. The masks keep
    // an oversized value from spilling into its neighbor.
    velmor_bs_write_u8(bs, (uint8_t)((tssy->reserved & 0x3F) << 2 | (tssy->timestamp_sync & 0x3)));
    return 0;
}

int32_t isom_write_enda(velmor_bs_t *bs, isom_box_t *box)
{
    isom_enda_t *enda = static_cast<isom_enda_t *>(box);
    isom_write_box_header(bs, enda);
    velmor_bs_write_be16(bs, enda->littleEndian);
    return 0;
}

int32_t isom_write_chan(velmor_bs_t *bs, isom_box_t *box)
{
    isom_chan_t *chan = static_cast<isom_chan_t *>(box);
    isom_write_box_header(bs, chan);
    velmor_bs_write_be32(bs, chan->channelLayoutTag);
    velmor_bs_write_be32(bs, chan->channelBitmap);
    velmor_bs_write_be32(bs, chan->numberChannelDescriptions);
    // The count above is written from its field even when there is no array. In that case the body
    // ends after these three words, 12 bytes in all.
    if (!chan->channelDescriptions)
        return 0;
    for (uint32_t i = 0; i < chan->numberChannelDescriptions; i++) {
        const isom_channel_description_t &d = chan->channelDescriptions[i];
        velmor_bs_write_be32(bs, d.channelLabel);
        velmor_bs_write_be32(bs, d.channelFlags);
        // The coordinates are handled as raw 32-bit patterns, with no numeric conversion on the
        // way out.
        for (uint32_t coordinate : d.coordinates)
            velmor_bs_write_be32(bs, coordinate);
    }
    return 0;
}

// Writes the fixed part of a visual sample entry: 8 bytes from write_entry_start and 70 from the
// fields here, 78 after the box header. A color table may follow. Extension boxes are not handled
// in this function.
int32_t isom_write_visual_entry(velmor_bs_t *bs, isom_box_t *box)
{
    if (!write_entry_start(bs, box))
        return -1;
    isom_visual_sample_entry_t *v = static_cast<isom_visual_sample_entry_t *>(box);
    velmor_bs_write_be16(bs, (uint16_t)v->version);
    velmor_bs_write_be16(bs, (uint16_t)v->revision_level);
    velmor_bs_write_be32(bs, (uint32_t)v->vendor);
    velmor_bs_write_be32(bs, v->temporalQuality);
    velmor_bs_write_be32(bs, v->spatialQuality);
    velmor_bs_write_be16(bs, v->width);
    velmor_bs_write_be16(bs, v->height);
    velmor_bs_write_be32(bs, v->horizresolution);
    velmor_bs_write_be32(bs, v->vertresolution);
    velmor_bs_write_be32(bs, v->dataSize);
    velmor_bs_write_be16(bs, v->frame_count);
    // The name field has a fixed width of 32 bytes, so the whole array is written however short
    // the name is. Writing less would shift the depth and all that follows.
    velmor_bs_write_bytes(bs, 32, v->compressorname);
    velmor_bs_write_be16(bs, v->depth);
    velmor_bs_write_be16(bs, (uint16_t)v->color_table_ID);
    // An ID of 0 means that the table itself is stored in the entry, directly behind the ID. With
    // any other value, such as -1 written as 0xFFFF, the fixed part ends here.
    if (v->color_table_ID == 0)
        isom_write_color_table(bs, &v->color_table);
    return 0;
}

// Writes 20 bytes common to all audio entries and then an extension that depends on the version:
// 16 bytes for version 1, 36 for version 2 and none for other values. The version field must
// therefore agree with the extension members that have been filled in.
int32_t isom_write_audio_entry(velmor_bs_t *bs, isom_box_t *box)
{
    if (!write_entry_start(bs, box))
        return -1;
    isom_audio_sample_entry_t *a = static_cast<isom_audio_sample_entry_t *>(box);
    velmor_bs_write_be16(bs, (uint16_t)a->version);
    velmor_bs_write_be16(bs, (uint16_t)a->revision_level);
    velmor_bs_write_be32(bs, (uint32_t)a->vendor);
    velmor_bs_write_be16(bs, a->channelcount);
    velmor_bs_write_be16(bs, a->samplesize);
    velmor_bs_write_be16(bs, (uint16_t)a->compression_ID);
    velmor_bs_write_be16(bs, a->packet_size);
    velmor_bs_write_be32(bs, a->samplerate);
    // The version was written above as the first field, so a reader knows which of these
    // extensions to expect before reaching it.
    if (a->version == 1) {
        velmor_bs_write_be32(bs, a->samplesPerPacket);
        velmor_bs_write_be32(bs, a->bytesPerPacket);
        velmor_bs_write_be32(bs, a->bytesPerFrame);
        velmor_bs_write_be32(bs, a->bytesPerSample);
    } else if (a->version == 2) {
        velmor_bs_write_be32(bs, a->sizeOfStructOnly);
        // The only eight-byte field of the extension; the remaining seven take four bytes each.
        velmor_bs_write_be64(bs, a->audioSampleRate);
        velmor_bs_write_be32(bs, a->numAudioChannels);
        velmor_bs_write_be32(bs, a->always7F000000);
        velmor_bs_write_be32(bs, a->constBitsPerChannel);
        velmor_bs_write_be32(bs, a->formatSpecificFlags);
        velmor_bs_write_be32(bs, a->constBytesPerAudioPacket);
        velmor_bs_write_be32(bs, a->constLPCMFramesPerAudioPacket);
    }
    return 0;
}

int32_t isom_write_hint_entry(velmor_bs_t *bs, isom_box_t *box)
{
    // As in the other entry writers, a box that does not exist ends the call with -1 before any
    // output.
    if (!write_entry_start(bs, box))
        return -1;
    isom_hint_sample_entry_t *h = static_cast<isom_hint_sample_entry_t *>(box);
    velmor_bs_write_be16(bs, h->hinttrackversion);
    velmor_bs_write_be16(bs, h->highestcompatibleversion);
    velmor_bs_write_be32(bs, h->maxpacketsize);
    return 0;
}

int32_t isom_write_qt_text_entry(velmor_bs_t *bs, isom_box_t *box)
{
    if (!write_entry_start(bs, box))
        return -1;
    isom_text_sample_entry_t *t = static_cast<isom_text_sample_entry_t *>(box);
    velmor_bs_write_be32(bs, (uint32_t)t->displayFlags);
    velmor_bs_write_be32(bs, (uint32_t)t->textJustification);
    // The background color is a run of 16-bit components, as is the text color further down,
    // whereas the 'tx3g' entry stores its colors as four single bytes.
    for (uint16_t value : t->bgColor)
        velmor_bs_write_be16(bs, value);
    // The box is given as top, left, bottom, right, not as a position with a size. The signed
    // values keep their bits through the casts.
    velmor_bs_write_be16(bs, (uint16_t)t->top);
    velmor_bs_write_be16(bs, (uint16_t)t->left);
    velmor_bs_write_be16(bs, (uint16_t)t->bottom);
    velmor_bs_write_be16(bs, (uint16_t)t->right);
    velmor_bs_write_be32(bs, (uint32_t)t->scrpStartChar);
    velmor_bs_write_be16(bs, (uint16_t)t->scrpHeight);
    velmor_bs_write_be16(bs, (uint16_t)t->scrpAscent);
    velmor_bs_write_be16(bs, (uint16_t)t->scrpFont);
    velmor_bs_write_be16(bs, t->scrpFace);
    velmor_bs_write_be16(bs, (uint16_t)t->scrpSize);
    for (uint16_t value : t->scrpColor)
        velmor_bs_write_be16(bs, value);
    // The font name is stored with its length in a single byte in front and no count elsewhere, so
    // a name can have at most 255 bytes. The same length is passed to the call below, which keeps
    // prefix and text in step.
    velmor_bs_write_u8(bs, t->font_name_length);
    isom_write_stored(bs, t->font_name_length, t->font_name);
    return 0;
}

int32_t isom_write_tx3g_entry(velmor_bs_t *bs, isom_box_t *box)
{
    if (!write_entry_start(bs, box))
        return -1;
    isom_tx3g_sample_entry_t *t = static_cast<isom_tx3g_sample_entry_t *>(box);
    velmor_bs_write_be32(bs, t->displayFlags);
    velmor_bs_write_u8(bs, (uint8_t)t->horizontal_justification);
    velmor_bs_write_u8(bs, (uint8_t)t->vertical_justification);
    // The four color bytes are copied in memory order, so byte order plays no part here.
    velmor_bs_write_bytes(bs, 4, t->background_color_rgba);
    velmor_bs_write_be16(bs, (uint16_t)t->top);
    velmor_bs_write_be16(bs, (uint16_t)t->left);
    velmor_bs_write_be16(bs, (uint16_t)t->bottom);
    velmor_bs_write_be16(bs, (uint16_t)t->right);
    // The style record starts here: character range, font ID, face flags, size and text color, 12
    // bytes in total. The font ID refers to a record of the font table written by isom_write_ftab.
    velmor_bs_write_be16(bs, t->startChar);
    velmor_bs_write_be16(bs, t->endChar);
    velmor_bs_write_be16(bs, t->font_ID);
    velmor_bs_write_u8(bs, t->face_style_flags);
    velmor_bs_write_u8(bs, t->font_size);
    velmor_bs_write_bytes(bs, 4, t->text_color_rgba);
    return 0;
}

int32_t isom_write_ftab(velmor_bs_t *bs, isom_box_t *box)
{
    isom_ftab_t *ftab = static_cast<isom_ftab_t *>(box);
    assert(ftab->list && "ftab->list");
    // The count has 16 bits: more fonts would be written under a wrong count.
    if (ftab->list->entry_count > UINT16_MAX)
        return -1;
    // Both the list and its count are checked before this point, so a table with too many fonts
    // fails without leaving a partial box.
    isom_write_box_header(bs, ftab);
    velmor_bs_write_be16(bs, (uint16_t)ftab->list->entry_count);
    for (velmor_entry_t *e = ftab->list->head; e; e = e->next) {
        isom_font_record_t *font = (isom_font_record_t *)e->data;
        // This failure comes later than the count check: the header, the count and the preceding
        // fonts have already been passed to the stream when -1 is returned.
        if (!font)
            return -1;
        velmor_bs_write_be16(bs, font->font_ID);
        // Each record has its own length, given by this byte, so a reader has to walk the fonts
        // one after another.
        velmor_bs_write_u8(bs, font->font_name_length);
        isom_write_stored(bs, font->font_name_length, font->font_name);
    }
    return 0;
}
