// Readers of sample entries and of the boxes found inside them: the visual, audio, text and
// MPEG-4 systems entries, the picture and sound extension boxes, the QuickTime 'wave' tree,
// 'esds', the font table, and codec configuration boxes kept as whole raw box bytes.
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "container/codecs/codec_types.h"
#include "container/codecs/mp4sys.h"
#include "container/core/movie/isom.h"
#include "container/core/new/box_new.h"
#include "container/core/new/box_new_common.h"
#include "container/core/new/box_setup.h"
#include "container/core/print/print.h"
#include "container/core/read/readers.h"

namespace {

// A parent that fails the existence test gives false before its type is looked at, so the readers
// below can use this as their first check on a parent.
bool has_type(const isom_box_t *box, const isom_type_tag_t &type)
{
    return VELMOR_IS_EXISTING_BOX(box) && isom_type_equal(box->type, type);
}

// Bytes the input still holds after the read position; all ones when that is not known.
uint64_t stream_left(velmor_bs_t *bs)
{
    // With an unknown length the result is the largest 64-bit value, so the comparison in
    // isom_read_codec_binary_box cannot reject the box; a box cut short then shows up when its
    // payload is read.
    if (bs->unseekable)
        return UINT64_MAX;
    uint64_t position = velmor_bs_position(bs);
    // A position beyond the written length gives 0 instead of wrapping round: with 100 bytes
    // written and position 120, plain unsigned subtraction would give a huge remainder.
    return bs->written > position ? bs->written - position : 0;
}

// Reads the fields that begin every kind of entry handled here. The payload is consumed in order,
// so this has to be the first read, before the fields of the particular kind.
void read_common_entry_fields(box_payload_t &payload, isom_sample_entry_t *entry)
{
    payload.bytes(entry->reserved, sizeof(entry->reserved));
    entry->data_reference_index = payload.be16();
}

// Ends an entry reader: the header takes the entry's kind and the 'stsd' as parent, is copied
// into the entry, the entry is queued and its children are read.
int finish_entry(velmor_file_t *file, isom_box_t *hdr, isom_box_t *stsd, int level,
                 isom_sample_entry_t *entry, uint32_t kind)
{
    // The kind is added to the header although isom_alloc_sample_entry has already put it in the
    // entry, because the copy of the header is what the entry ends up with. Flags that a reader
    // added to the header earlier, such as VELMOR_QT_FORM, travel the same way. Text and systems
    // entries pass 0 and add nothing.
    hdr->manager |= kind;
    hdr->parent = stsd;
    return isom_finish_container(file, hdr, level, entry);
}

// A leaf extension box made by `make` under `parent`, with `read` filling its fields.
template <typename T, typename F>
int read_extension(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level,
                   T *(*make)(isom_box_t *), F read)
{
    // The box is made before any payload is read, and a box that cannot be made ends the read with
    // -1. The `make` function takes a plain box as parent, so these extensions are not tied to one
    // type of entry here.
    T *box = make(parent);
    if (!VELMOR_IS_EXISTING_BOX(box))
        return -1;
    box_payload_t payload(file->bs, hdr);
    read(box, payload);
    // A short payload is not an error at this point: the shortage travels in payload.missing to
    // the finishing call, and the box stays with the fields that were read.
    return isom_finish_leaf_box(file, hdr, level, box, payload.missing);
}

} // namespace

// Picks the record by the media handler of the 'stsd' first, and looks at the type only for text
// and for handlers not listed. The same four-character code can therefore give different records:
// 'tx3g' in a video track becomes a visual entry. The entry readers cast the result to their own
// record, so each relies on being used with the handler that selects it.
isom_sample_entry_t *isom_alloc_sample_entry(const isom_type_tag_t &type, isom_stsd_t *stsd)
{
    using namespace isom_new_detail;
    isom_sample_entry_t *entry = nullptr;
    uint32_t kind = 0;
    switch (isom_media_handler_type_from_stsd(stsd)) {
    case VELMOR_4CC('v', 'i', 'd', 'e'):
        entry = new_from_sentinel(isom_visual_sample_entry_sentinel);
        kind = VELMOR_VISUAL_ENTRY;
        break;
    case VELMOR_4CC('s', 'o', 'u', 'n'):
        entry = new_from_sentinel(isom_audio_sample_entry_sentinel);
        kind = VELMOR_AUDIO_ENTRY;
        break;
    case VELMOR_4CC('t', 'e', 'x', 't'):
        if (isom_type_equal(type, VELMOR_CODEC_TYPE_ISO_TX3G))
            entry = new_from_sentinel(isom_tx3g_sample_entry_sentinel);
        else if (isom_type_equal(type, VELMOR_CODEC_TYPE_QT_TEXT))
            entry = new_from_sentinel(isom_text_sample_entry_sentinel);
        break;
    default:
        if (isom_type_equal(type, VELMOR_CODEC_TYPE_ISO_MP4S))
            entry = new_from_sentinel(isom_mp4s_sample_entry_sentinel);
        break;
    }
    // Null also stands for an unsupported combination, such as a text track whose entry is neither
    // of the two text types. The entry readers report it as -2.
    if (!entry)
        return nullptr;
    entry->manager = 0;
    isom_box_setup(entry, stsd, type, VELMOR_PRECEDENCE_HEADER, isom_destroy_sample_entry);
    // The kind is known now, so that a failed read still releases what the kind owns.
    entry->manager = kind;
    return entry;
}

// Allocates and links in one step. The readers call it before they read a single field, so the
// entry already hangs on the 'stsd' when a later step fails, and they return the error without
// freeing it themselves.
isom_sample_entry_t *isom_new_sample_entry(const isom_type_tag_t &type, isom_stsd_t *stsd)
{
    isom_sample_entry_t *entry = isom_alloc_sample_entry(type, stsd);
    return entry ? isom_link_sample_entry(stsd, entry) : nullptr;
}

// Keeps a box as one block of bytes, header included, attached to the parent as a child. The
// header was already consumed from the stream, so it is rebuilt from `hdr` and the payload is
// appended. Results are -4 without a parent, -3 for a box cut short or a header that cannot be
// rebuilt, -2 for a size over 32 bits or a failed allocation, and -1 when the stream had already
// stopped.
int isom_read_codec_binary_box(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent,
                               int level)
{
    velmor_bs_t *bs = file->bs;
    // The bytes consumed so far are taken as the header length. This holds only while nothing of
    // the payload has been read, so callers that fall back to this function must do so before
    // their first payload read.
    uint64_t header_length = bs->buffer.count;
    uint64_t payload = hdr->size > header_length ? hdr->size - header_length : 0;
    // The payload reader and the attach call take 32-bit lengths; a larger size would be cut by
    // the casts below.
    if (payload > UINT32_MAX || hdr->size > UINT32_MAX)
        return -2;
    // Checked before allocation. With 50 bytes left in the input, a box that declares 4000 bytes
    // of payload stops here.
    if (payload > stream_left(bs))
        return -3; // runs past the end of the input
    if (!VELMOR_IS_EXISTING_BOX(parent))
        return -4;
    // This equals hdr->size when that covers the header: a header of 8 and a size of 20 give a
    // payload of 12 and a block of 20. A declared size of 4 gives a payload of 0 and a block of 8.
    uint64_t size = header_length + payload;
    // Rebuild the header as it was stored; a 64-bit size cannot be rebuilt in 32 bits.
    uint8_t header[32];
    // At most 28 bytes are written: 8 for size and type, 16 for a user type, 4 for version and
    // flags. A new header part must keep the total within the array.
    uint32_t n = 0;
    // Writes the highest byte first, as the file stores it: 20 becomes 00 00 00 14.
    auto put32 = [&](uint32_t value) {
        for (int i = 0; i < 4; i++)
            header[n++] = (uint8_t)(value >> (24 - 8 * i));
    };
    put32((uint32_t)size);
    put32(hdr->type.fourcc);
    // A user type needs 8 + 16 = 24 header bytes; a shorter 'uuid' header did not hold one, so
    // none is written.
    if (hdr->type.fourcc == VELMOR_4CC('u', 'u', 'i', 'd') && header_length >= 24) {
        put32(hdr->type.user.fourcc);
        memcpy(header + n, hdr->type.user.id, 12);
        n += 12;
    }
    // Version and flags share one word, the version in the top 8 bits: version 1 with flags 2
    // gives 0x01000002. The flag tells whether the header reader already consumed that word; if
    // not, it is still part of the payload and must not be written twice.
    if (hdr->manager & VELMOR_VERSION_FLAGS_READ)
        put32((uint32_t)hdr->version << 24 | (hdr->flags & 0xFFFFFF));
    // The rebuilt header must be as long as the one consumed, or the stored bytes would not match
    // the box. A header with a 64-bit size took 16 bytes but is rebuilt as 8, and is refused here
    // before anything is allocated.
    if (n != header_length)
        return -3;
    // Tested only when there is a payload, so that a box made of a header alone can still be kept
    // when it is the last thing in the input.
    if (payload && (bs->eob || bs->error))
        return -1;
    // The payload is read into a block that grows with the bytes the input really holds, so
    // that a size from a damaged file allocates no more than that; a box that the input ends
    // inside is not a whole box.
    uint8_t *body = payload ? velmor_bs_read_alloc(bs, (uint32_t)payload) : nullptr;
    // The end of the input is told apart from other failures, so that a truncated box gives -3 on
    // unseekable input as well, where the earlier size test has no effect.
    if (payload && !body)
        return bs->eob ? -3 : bs->error ? -2 : -1;
    // The size is at least 8 here, since it includes the header just rebuilt, so null can only
    // mean a failed allocation.
    uint8_t *data = (uint8_t *)malloc((size_t)size);
    if (!data) {
        free(body);
        return -2;
    }
    memcpy(data, header, n);
    if (payload)
        memcpy(data + n, body, (size_t)payload);
    free(body);
    // The block is freed here only when attaching fails. After success the child holds it, and no
    // later step in this function may free it.
    int result = isom_attach_raw_box(parent, &hdr->type, VELMOR_PRECEDENCE_DEFAULT, data,
                                     (uint32_t)size);
    if (result < 0) {
        free(data);
        return result;
    }
    // The attached box is found as the last child of the parent, so nothing may be added to the
    // parent between the attach call and this line.
    isom_box_t *child = (isom_box_t *)parent->children.tail->data;
    // The flags that the attached child came with are merged into the header first, because the
    // header's flags replace the child's a few lines below and would otherwise drop them.
    hdr->manager |= child->manager;
    // Runs before the header fields are copied, so that any change it makes to the header reaches
    // the child too.
    isom_check_box_size(bs, hdr);
    child->root = hdr->root;
    child->file = hdr->file;
    child->parent = hdr->parent;
    child->manager = hdr->manager;
    child->pos = hdr->pos;
    child->size = hdr->size;
    child->type = hdr->type;
    return isom_queue_print_entry(file, child, level);
}

// Reads the fixed picture fields, then a colour table if one is declared, and leaves the rest of
// the box to be read as children. Under a parent other than the ISO 'stsd' the box is kept as
// unknown, since the cast to the 'stsd' would not hold.
int isom_read_visual_entry(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    if (!has_type(parent, VELMOR_BOX_TYPE_ISO_STSD))
        return isom_read_unknown_box(file, hdr, parent, level);
    isom_stsd_t *stsd = static_cast<isom_stsd_t *>(parent);
    auto *entry = static_cast<isom_visual_sample_entry_t *>(isom_new_sample_entry(hdr->type, stsd));
    if (!entry)
        return -2;
    box_payload_t payload(file->bs, hdr);
    read_common_entry_fields(payload, entry);
    entry->version = (int16_t)payload.be16();
    entry->revision_level = (int16_t)payload.be16();
    entry->vendor = (int32_t)payload.be32();
    entry->temporalQuality = payload.be32();
    entry->spatialQuality = payload.be32();
    entry->width = payload.be16();
    entry->height = payload.be16();
    entry->horizresolution = payload.be32();
    entry->vertresolution = payload.be32();
    entry->dataSize = payload.be32();
    entry->frame_count = payload.be16();
    // The stored name takes 32 bytes and need not end in a zero. The byte added at index 32 makes
    // it usable as a C string.
    payload.bytes(entry->compressorname, 32);
    entry->compressorname[32] = '\0';
    entry->depth = payload.be16();
    entry->color_table_ID = (int16_t)payload.be16();
    // ISO entries keep a pre_defined -1 in this place; some writers leave 0 there, which
    // declares a colour table only in a QuickTime entry.
    bool quicktime = isom_type_equal(hdr->type, isom_qt_type(hdr->type.fourcc));
    // The table lies between the fixed fields and the children, so it has to be consumed before
    // finish_entry; otherwise its bytes would be taken for a child box. An ID of 0 with nothing
    // left in the box is accepted without a table.
    if (quicktime && entry->color_table_ID == 0 && payload.left() > 0) {
        int result = isom_read_color_table(payload, &entry->color_table);
        if (result < 0)
            return result;
    }
    return finish_entry(file, hdr, stsd, level, entry, VELMOR_VISUAL_ENTRY);
}

// Reads the common sound fields, then an extra part whose layout depends on the entry version.
// That part must be consumed completely before finish_entry, because the children begin right
// after it. A version other than 0, 1 or 2 has no extra fields read.
int isom_read_audio_entry(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    if (!has_type(parent, VELMOR_BOX_TYPE_ISO_STSD))
        return isom_read_unknown_box(file, hdr, parent, level);
    isom_stsd_t *stsd = static_cast<isom_stsd_t *>(parent);
    auto *entry = static_cast<isom_audio_sample_entry_t *>(isom_new_sample_entry(hdr->type, stsd));
    if (!entry)
        return -2;
    velmor_bs_t *bs = file->bs;
    box_payload_t payload(bs, hdr);
    read_common_entry_fields(payload, entry);
    entry->version = (int16_t)payload.be16();
    entry->revision_level = (int16_t)payload.be16();
    entry->vendor = (int32_t)payload.be32();
    entry->channelcount = payload.be16();
    entry->samplesize = payload.be16();
    entry->compression_ID = (int16_t)payload.be16();
    entry->packet_size = payload.be16();
    // Kept as the raw 32-bit word, in which the rate is a 16.16 fixed-point number: 48000 Hz
    // arrives as 0xBB800000.
    entry->samplerate = payload.be32();
    if (entry->version == 0) {
        if (isom_is_qt_audio_type(hdr->type)) {
            // Stray bytes before the first child: step over them to the first plausible size.
            while (payload.left() >= 8 && !bs->eob) {
                // Peeking leaves the size in the stream for the child reader. Take 38 bytes left
                // that begin 00 00 00 00 00 24: the first two peeks give 0 and drop one byte each,
                // then the third gives 0x24 = 36, which fits the 36 bytes left, and the loop
                // stops. With fewer than 8 bytes left no box header fits, so the loop ends as
                // well.
                uint32_t size = velmor_bs_peek_be32(bs, 0);
                if (size != 0 && size <= payload.left())
                    break;
                payload.u8();
            }
        }
    } else if (entry->version == 1) {
        // The version of the 'stsd' decides what version 1 of the entry means. Under version 0 it
        // is the QuickTime form with 16 more bytes; under another version those fields are absent,
        // and reading them would swallow the start of the first child.
        if (stsd->version == 0) {
            entry->samplesPerPacket = payload.be32();
            entry->bytesPerPacket = payload.be32();
            entry->bytesPerFrame = payload.be32();
            entry->bytesPerSample = payload.be32();
            hdr->manager |= VELMOR_QT_FORM;
        }
    } else if (entry->version == 2) {
        // Version 2 adds 36 bytes whatever the version of the 'stsd' is, and marks the entry as
        // QuickTime form. The marking is put on the header, from where finish_entry passes it on.
        entry->sizeOfStructOnly = payload.be32();
        entry->audioSampleRate = payload.be64();
        entry->numAudioChannels = payload.be32();
        entry->always7F000000 = payload.be32();
        entry->constBitsPerChannel = payload.be32();
        entry->formatSpecificFlags = payload.be32();
        entry->constBytesPerAudioPacket = payload.be32();
        entry->constLPCMFramesPerAudioPacket = payload.be32();
        hdr->manager |= VELMOR_QT_FORM;
    }
    return finish_entry(file, hdr, stsd, level, entry, VELMOR_AUDIO_ENTRY);
}

// Reads the QuickTime text layout, which ends in a font name of variable length. Signed fields are
// converted explicitly, so that a stored 0xFFFF in a box edge becomes -1 and not 65535.
int isom_read_qt_text_entry(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    if (!has_type(parent, VELMOR_BOX_TYPE_ISO_STSD))
        return isom_read_unknown_box(file, hdr, parent, level);
    isom_stsd_t *stsd = static_cast<isom_stsd_t *>(parent);
    auto *entry = static_cast<isom_text_sample_entry_t *>(isom_new_sample_entry(hdr->type, stsd));
    if (!entry)
        return -2;
    box_payload_t payload(file->bs, hdr);
    read_common_entry_fields(payload, entry);
    entry->displayFlags = (int32_t)payload.be32();
    entry->textJustification = (int32_t)payload.be32();
    for (uint16_t &value : entry->bgColor)
        value = payload.be16();
    entry->top = (int16_t)payload.be16();
    entry->left = (int16_t)payload.be16();
    entry->bottom = (int16_t)payload.be16();
    entry->right = (int16_t)payload.be16();
    entry->scrpStartChar = (int32_t)payload.be32();
    entry->scrpHeight = (int16_t)payload.be16();
    entry->scrpAscent = (int16_t)payload.be16();
    entry->scrpFont = (int16_t)payload.be16();
    entry->scrpFace = payload.be16();
    entry->scrpSize = (int16_t)payload.be16();
    for (uint16_t &value : entry->scrpColor)
        value = payload.be16();
    entry->font_name_length = payload.u8();
    if (entry->font_name_length) {
        // One zeroed byte more than the length keeps the name terminated even if the box ends
        // inside it: a length of 5 allocates 6 bytes. A length of 0 allocates nothing and leaves
        // the pointer as the new entry had it.
        entry->font_name = (char *)calloc(1, (size_t)entry->font_name_length + 1);
        if (!entry->font_name)
            return -2;
        payload.bytes(entry->font_name, entry->font_name_length);
    }
    return finish_entry(file, hdr, stsd, level, entry, 0);
}

// Reads the 30 fixed bytes that follow the common fields, after which children such as 'ftab' are
// read. No kind flag is set, and isom_read_ftab depends on that to tell this record from a visual
// or audio entry with the same code.
int isom_read_tx3g_entry(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    if (!has_type(parent, VELMOR_BOX_TYPE_ISO_STSD))
        return isom_read_unknown_box(file, hdr, parent, level);
    isom_stsd_t *stsd = static_cast<isom_stsd_t *>(parent);
    auto *entry = static_cast<isom_tx3g_sample_entry_t *>(isom_new_sample_entry(hdr->type, stsd));
    if (!entry)
        return -2;
    box_payload_t payload(file->bs, hdr);
    read_common_entry_fields(payload, entry);
    entry->displayFlags = payload.be32();
    // Justification is signed: a stored byte 0xFF becomes -1.
    entry->horizontal_justification = (int8_t)payload.u8();
    entry->vertical_justification = (int8_t)payload.u8();
    payload.bytes(entry->background_color_rgba, 4);
    entry->top = (int16_t)payload.be16();
    entry->left = (int16_t)payload.be16();
    entry->bottom = (int16_t)payload.be16();
    entry->right = (int16_t)payload.be16();
    entry->startChar = payload.be16();
    entry->endChar = payload.be16();
    entry->font_ID = payload.be16();
    entry->face_style_flags = payload.u8();
    entry->font_size = payload.u8();
    payload.bytes(entry->text_color_rgba, 4);
    return finish_entry(file, hdr, stsd, level, entry, 0);
}

// Uses the same two type tests as the text case of isom_alloc_sample_entry, so a type accepted
// here has a matching record there. A new text type has to be added in both places.
int isom_read_text_entry(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    if (isom_type_equal(hdr->type, VELMOR_CODEC_TYPE_QT_TEXT))
        return isom_read_qt_text_entry(file, hdr, parent, level);
    if (isom_type_equal(hdr->type, VELMOR_CODEC_TYPE_ISO_TX3G))
        return isom_read_tx3g_entry(file, hdr, parent, level);
    return isom_read_unknown_box(file, hdr, parent, level);
}

// This entry has no fields beyond the common ones, so the base record is used without a cast and
// whatever follows is read as children, the 'esds' among them.
int isom_read_mp4s_entry(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    if (!has_type(parent, VELMOR_BOX_TYPE_ISO_STSD))
        return isom_read_unknown_box(file, hdr, parent, level);
    isom_stsd_t *stsd = static_cast<isom_stsd_t *>(parent);
    isom_sample_entry_t *entry = isom_new_sample_entry(hdr->type, stsd);
    if (!entry)
        return -2;
    box_payload_t payload(file->bs, hdr);
    read_common_entry_fields(payload, entry);
    return finish_entry(file, hdr, stsd, level, entry, 0);
}

// The counterpart of the default case in isom_alloc_sample_entry: 'mp4s' is the one type accepted
// for handlers other than video, sound and text, and the rest are kept as unknown boxes.
int isom_read_other_entry(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    if (isom_type_equal(hdr->type, VELMOR_CODEC_TYPE_ISO_MP4S))
        return isom_read_mp4s_entry(file, hdr, parent, level);
    return isom_read_unknown_box(file, hdr, parent, level);
}

int isom_read_btrt(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    return read_extension(file, hdr, parent, level, isom_new_btrt,
                          [](isom_btrt_t *box, box_payload_t &p) {
                              box->bufferSizeDB = p.be32();
                              box->maxBitrate = p.be32();
                              box->avgBitrate = p.be32();
                          });
}

// The aperture is held as fractions, numerator before denominator. The offset numerators are
// signed because the aperture can move either way from the picture centre; the fractions are not
// reduced or checked for a zero denominator here.
int isom_read_clap(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    return read_extension(file, hdr, parent, level, isom_new_clap,
                          [](isom_clap_t *box, box_payload_t &p) {
                              box->cleanApertureWidthN = p.be32();
                              box->cleanApertureWidthD = p.be32();
                              box->cleanApertureHeightN = p.be32();
                              box->cleanApertureHeightD = p.be32();
                              box->horizOffN = (int32_t)p.be32();
                              box->horizOffD = p.be32();
                              box->vertOffN = (int32_t)p.be32();
                              box->vertOffD = p.be32();
                          });
}

// The two numbers matter as a ratio: 4 and 3 describe pixels a third wider than they are high.
// They are stored as read, without reduction.
int isom_read_pasp(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    return read_extension(file, hdr, parent, level, isom_new_pasp,
                          [](isom_pasp_t *box, box_payload_t &p) {
                              box->hSpacing = p.be32();
                              box->vSpacing = p.be32();
                          });
}

int isom_read_gama(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    return read_extension(file, hdr, parent, level, isom_new_gama,
                          [](isom_gama_t *box, box_payload_t &p) { box->level = p.be32(); });
}

int isom_read_fiel(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    return read_extension(file, hdr, parent, level, isom_new_fiel,
                          [](isom_fiel_t *box, box_payload_t &p) {
                              box->fields = p.u8();
                              box->detail = p.u8();
                          });
}

int isom_read_clli(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    return read_extension(file, hdr, parent, level, isom_new_clli,
                          [](isom_clli_t *box, box_payload_t &p) {
                              box->max_content_light_level = p.be16();
                              box->max_pic_average_light_level = p.be16();
                          });
}

// The primaries are stored in the order green, blue, red, not red first. The reads follow that
// order, and rearranging them would silently swap colours. The two luminance values are 32 bits
// wide while the chromaticities are 16, giving 24 bytes in all.
int isom_read_mdcv(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    return read_extension(file, hdr, parent, level, isom_new_mdcv,
                          [](isom_mdcv_t *box, box_payload_t &p) {
                              box->display_primaries_g_x = p.be16();
                              box->display_primaries_g_y = p.be16();
                              box->display_primaries_b_x = p.be16();
                              box->display_primaries_b_y = p.be16();
                              box->display_primaries_r_x = p.be16();
                              box->display_primaries_r_y = p.be16();
                              box->white_point_x = p.be16();
                              box->white_point_y = p.be16();
                              box->max_display_mastering_luminance = p.be32();
                              box->min_display_mastering_luminance = p.be32();
                          });
}

int isom_read_cspc(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    return read_extension(file, hdr, parent, level, isom_new_cspc,
                          [](isom_cspc_t *box, box_payload_t &p) { box->pixel_format = p.be32(); });
}

int isom_read_sgbt(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    return read_extension(file, hdr, parent, level, isom_new_sgbt,
                          [](isom_sgbt_t *box, box_payload_t &p) { box->significantBits = p.u8(); });
}

// The display centre is signed, so each half-word is converted to a signed value: 0xFFFE becomes
// -2.
int isom_read_stsl(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    return read_extension(file, hdr, parent, level, isom_new_stsl,
                          [](isom_stsl_t *box, box_payload_t &p) {
                              box->constraint_flag = p.u8();
                              box->scale_method = p.u8();
                              box->display_center_x = (int16_t)p.be16();
                              box->display_center_y = (int16_t)p.be16();
                          });
}

int isom_read_glbl(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    isom_glbl_t *box = isom_new_glbl(parent);
    if (!VELMOR_IS_EXISTING_BOX(box))
        return -1;
    box_payload_t payload(file->bs, hdr);
    // The remaining bytes are kept as they are, with their length. Only -2 ends the read; after
    // another result the box is finished with what was obtained, and payload.missing reports the
    // shortage.
    if (payload.rest(&box->header_data, &box->header_size) == -2)
        return -2;
    return isom_finish_leaf_box(file, hdr, level, box, payload.missing);
}

// The parameter type at the front decides which fields follow. For types other than 'nclc' and
// 'nclx' only that type is stored here.
int isom_read_colr(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    isom_colr_t *box = isom_new_colr(parent);
    if (!VELMOR_IS_EXISTING_BOX(box))
        return -1;
    box_payload_t payload(file->bs, hdr);
    box->color_parameter_type = payload.be32();
    bool nclc = box->color_parameter_type == VELMOR_4CC('n', 'c', 'l', 'c');
    bool nclx = box->color_parameter_type == VELMOR_4CC('n', 'c', 'l', 'x');
    if (nclc || nclx) {
        box->primaries_index = payload.be16();
        box->transfer_function_index = payload.be16();
        box->matrix_index = payload.be16();
    }
    if (nclx) {
        // The range byte is what 'nclx' has beyond 'nclc'. If it is absent, the box is marked
        // incomplete and kept with its three indexes. When present, the top bit is the flag: 0x80
        // gives flag 1 and reserved 0.
        if (payload.left() >= 1 && payload.missing == 0) {
            uint8_t byte = payload.u8();
            box->full_range_flag = byte >> 7;
            box->reserved = byte & 0x7F;
        } else {
            hdr->manager |= VELMOR_INCOMPLETE_BOX;
        }
    }
    if (nclc)
        hdr->manager |= VELMOR_QT_FORM;
    // The type follows the form flag and not the parameter type alone: 'nclc' sets the flag just
    // above, but a header that already carried it also gives the QuickTime type. This has to be
    // settled before the finishing call receives the header.
    hdr->type = (hdr->manager & VELMOR_QT_FORM) ? VELMOR_BOX_TYPE_QT_COLR : VELMOR_BOX_TYPE_ISO_COLR;
    return isom_finish_leaf_box(file, hdr, level, box, payload.missing);
}

int isom_read_chan(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    isom_chan_t *box = isom_new_chan(parent);
    if (!VELMOR_IS_EXISTING_BOX(box))
        return -1;
    box_payload_t payload(file->bs, hdr);
    box->channelLayoutTag = payload.be32();
    box->channelBitmap = payload.be32();
    uint32_t declared = payload.be32();
    // Only the descriptions that the box holds are read; the count says how many there are.
    uint64_t count = payload.entries_that_fit(declared, 20);
    // Each description takes 20 bytes: label, flags and the coordinates. The array reader also
    // sets numberChannelDescriptions, so that field holds the number really read and not the
    // declared one.
    int result = isom_read_array(payload, count, &box->channelDescriptions,
                                 &box->numberChannelDescriptions,
                                 [&](isom_channel_description_t *d) {
                                     d->channelLabel = payload.be32();
                                     d->channelFlags = payload.be32();
                                     for (uint32_t &c : d->coordinates)
                                         c = payload.be32();
                                 });
    if (result < 0)
        return result;
    // Descriptions that were declared but not held are counted as missing bytes: 6 declared and 2
    // read add 4 * 20 = 80. The product is formed in 64 bits because a large declared count would
    // overflow 32.
    if (box->numberChannelDescriptions < declared)
        payload.missing += (uint64_t)(declared - box->numberChannelDescriptions) * 20;
    return isom_finish_leaf_box(file, hdr, level, box, payload.missing);
}

int isom_read_srat(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    isom_srat_t *box = isom_make_read_box(parent, isom_srat_sentinel, VELMOR_BOX_TYPE_ISO_SRAT,
                                          0x000FFEFF00000000ULL, nullptr);
    if (!box)
        return -1;
    box_payload_t payload(file->bs, hdr);
    box->sampling_rate = payload.be32();
    return isom_finish_leaf_box(file, hdr, level, box, payload.missing);
}

// Parses the descriptor only under a 'wave' or one of the listed ISO sample entries; elsewhere the
// box is kept as raw bytes. That choice is made before any payload is read, as
// isom_read_codec_binary_box requires.
int isom_read_esds(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    bool under_wave = has_type(parent, VELMOR_BOX_TYPE_QT_WAVE);
    if (!under_wave && !has_type(parent, VELMOR_CODEC_TYPE_ISO_MP4V) &&
        !has_type(parent, VELMOR_CODEC_TYPE_ISO_MP4A) &&
        !has_type(parent, VELMOR_CODEC_TYPE_ISO_ENCA) &&
        !has_type(parent, VELMOR_CODEC_TYPE_ISO_M4AE) &&
        !has_type(parent, VELMOR_CODEC_TYPE_ISO_MP4S))
        return isom_read_codec_binary_box(file, hdr, parent, level);
    if (under_wave) {
        hdr->type = VELMOR_BOX_TYPE_QT_ESDS;
        // The parent of the 'wave' is the sample entry. An 'esds' inside a 'wave' is the QuickTime
        // arrangement, so an entry typed as ISO 'mp4a' is retyped to the QuickTime one, and later
        // comparisons with the ISO type no longer match it. The assert disappears in builds with
        // NDEBUG, where has_type still tests the entry.
        isom_box_t *entry = parent->parent;
        assert(VELMOR_IS_EXISTING_BOX( parent->parent ));
        if (has_type(entry, VELMOR_CODEC_TYPE_ISO_MP4A))
            entry->type = VELMOR_CODEC_TYPE_QT_MP4A;
    } else {
        hdr->type = VELMOR_BOX_TYPE_ISO_ESDS;
    }
    isom_esds_t *box = isom_new_esds(parent);
    if (!VELMOR_IS_EXISTING_BOX(box))
        return -1;
    box_payload_t payload(file->bs, hdr);
    // The descriptor is given the bytes left in this box as its limit. It reads from the stream
    // directly and not through `payload`, so no missing count is passed on below; a descriptor
    // that cannot be read fails the box with -3.
    box->ES = mp4sys_read_descriptor_within(file->bs, nullptr, payload.left());
    if (!box->ES)
        return -3;
    return isom_finish_leaf_box(file, hdr, level, box);
}

// A 'wave' has no fields of its own, so its payload is read as children right away. Those children
// see this box as their parent, which the readers of 'frma', 'enda', the terminator and 'esds'
// test for.
int isom_read_wave(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    isom_wave_t *box = isom_new_wave(parent);
    if (!VELMOR_IS_EXISTING_BOX(box))
        return -1;
    return isom_finish_container(file, hdr, level, box);
}

// The parent type and the slot pointer tell the shared helper where the box belongs, and the
// lambda reads its one field. The next two readers work the same way with their own slots.
int isom_read_frma(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    return isom_read_leaf_in_slot(file, hdr, parent, level, VELMOR_BOX_TYPE_QT_WAVE,
                                  &isom_wave_t::frma, isom_new_frma,
                           [](isom_frma_t *box, box_payload_t &p) { box->data_format = p.be32(); });
}

int isom_read_enda(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    return isom_read_leaf_in_slot(file, hdr, parent, level, VELMOR_BOX_TYPE_QT_WAVE,
                                  &isom_wave_t::enda, isom_new_enda,
                           [](isom_enda_t *box, box_payload_t &p) { box->littleEndian = p.be16(); });
}

// The lambda is empty because the terminator has no fields to read; what counts is that the box is
// present in its slot.
int isom_read_terminator(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    return isom_read_leaf_in_slot(file, hdr, parent, level, VELMOR_BOX_TYPE_QT_WAVE,
                                  &isom_wave_t::terminator,
                           isom_new_terminator, [](isom_terminator_t *, box_payload_t &) {});
}

// The cast in the last test is valid only because the tests before it have established the record,
// so their order matters. A second 'ftab' finds the slot taken and is kept as raw bytes, leaving
// the first table in place.
int isom_read_ftab(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    // Only a timed-text record has a font-table slot; a visual or audio record may carry the
    // code 'tx3g' too.
    if (!has_type(parent, VELMOR_CODEC_TYPE_ISO_TX3G) ||
        (parent->manager & (VELMOR_VISUAL_ENTRY | VELMOR_AUDIO_ENTRY)) ||
        !isom_slot_is_empty(static_cast<isom_tx3g_sample_entry_t *>(parent)->ftab))
        return isom_read_codec_binary_box(file, hdr, parent, level);
    isom_ftab_t *box = isom_new_ftab(static_cast<isom_tx3g_sample_entry_t *>(parent));
    if (!VELMOR_IS_EXISTING_BOX(box))
        return -1;
    box_payload_t payload(file->bs, hdr);
    uint16_t entry_count = payload.be16();
    // Both limits are needed: the count stops the loop before bytes that follow the table, and the
    // payload test stops a count larger than the box can hold, keeping the records read up to
    // then.
    while (payload.more() && box->list->entry_count < entry_count) {
        isom_font_record_t *record = (isom_font_record_t *)calloc(1, sizeof(isom_font_record_t));
        if (!record)
            return -2;
        // The record joins the list before it is filled. From then on the list holds it, so a
        // failed name allocation below returns without freeing it; only a failed append has to
        // free it here.
        if (velmor_list_append(box->list, record) < 0) {
            free(record);
            return -2;
        }
        record->font_ID = payload.be16();
        record->font_name_length = payload.u8();
        if (record->font_name_length) {
            // The length is one byte, so a name has at most 255 characters, and the extra zeroed
            // byte terminates it.
            record->font_name = (char *)calloc(1, (size_t)record->font_name_length + 1);
            if (!record->font_name)
                return -2;
            payload.bytes(record->font_name, record->font_name_length);
        }
    }
    return isom_finish_leaf_box(file, hdr, level, box, payload.missing);
}
