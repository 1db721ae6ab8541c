// Builds the sample entry of an ffmpeg-made file as a box record under a minimal movie, the
// way the box reader leaves it: the entry's fields, the extension boxes the reader parses
// ('esds' with its descriptor tree, 'btrt', 'pasp', 'colr', 'fiel', 'chan', 'wave' with
// 'frma', 'enda', 'esds' and the terminator) and every other child kept as raw bytes.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include "../core/box_fixture.h"
#include "container/codecs/codec_types.h"
#include "container/codecs/mp4sys.h"
#include "container/core/box/box_types.h"
#include "container/core/new/box_new.h"
#include "container/core/new/box_setup.h"
#include "mp4_walker.h"

namespace entry_loader {

using mp4_walker::be16;
using mp4_walker::be32;
using mp4_walker::box_t;
using mp4_walker::fourcc;

// Skips the four bytes of version and flags, which payload() still includes, and reads the
// descriptor tree behind them. The payload must hold at least those four bytes, or the unsigned
// length wraps. The bitstream is temporary; the tree goes to the caller, which stores it in the ES
// field of its 'esds' record.
inline mp4sys_descriptor_t *read_descriptors(const box_t &esds)
{
    velmor_bs_t *bs = velmor_bs_create();
    velmor_bs_import(bs, esds.payload() + 4, (uint32_t)esds.payload_size() - 4);
    mp4sys_descriptor_t *tree = mp4sys_read_descriptor(bs, nullptr);
    velmor_bs_destroy(bs);
    return tree;
}

// Keeps a child as its complete bytes, header included. ASSERT_EQ returns from the function on
// failure, so this has to stay void, and a failure here does not stop the caller's loop.
inline void attach_raw(isom_box_t *parent, const box_t &box)
{
    // The record is given this heap copy because `box` belongs to the caller's list of children.
    // Nothing frees it here after the attach.
    uint8_t *copy = (uint8_t *)malloc(box.bytes.size());
    memcpy(copy, box.bytes.data(), box.bytes.size());
    isom_type_tag_t type = isom_iso_type(box.type);
    ASSERT_EQ(isom_attach_raw_box(parent, &type, VELMOR_PRECEDENCE_DEFAULT, copy,
                                  (uint32_t)box.bytes.size()), 0);
}

// Works on a record that already has its type, since that type decides whether version and flags
// are read. For a full box the payload bytes 01 00 00 02 give version 1 and flags 2. The size is
// that of the whole box in the file.
inline void set_header(isom_box_t *box, const box_t &from)
{
    box->size = from.bytes.size();
    const uint8_t *p = from.payload();
    if (isom_type_is_full_box(box)) {
        box->version = p[0];
        box->flags = (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
    }
}

inline void load_chan(isom_chan_t *chan, const box_t &box)
{
    set_header(chan, box);
    // The four bytes skipped are the version and flags that set_header has just read.
    const uint8_t *p = box.payload() + 4;
    chan->channelLayoutTag = be32(p);
    chan->channelBitmap = be32(p + 4);
    chan->numberChannelDescriptions = 0; // descriptions are not needed here
}

// The payload of 'wave' starts directly with its children, so it is walked from the first byte.
// Records are created in file order.
inline void load_wave(isom_wave_t *wave, const box_t &box)
{
    set_header(wave, box);
    for (const box_t &child : mp4_walker::boxes_in(box.payload(), box.payload_size())) {
        if (child.type == fourcc("frma")) {
            isom_frma_t *frma = isom_new_frma(wave);
            set_header(frma, child);
            frma->data_format = be32(child.payload());
        } else if (child.type == fourcc("enda")) {
            isom_enda_t *enda = isom_new_enda(wave);
            set_header(enda, child);
            enda->littleEndian = be16(child.payload());
        } else if (child.type == fourcc("esds")) {
            isom_esds_t *esds = isom_new_esds(wave);
            set_header(esds, child);
            esds->ES = read_descriptors(child);
        } else if (child.type == 0) {
            // The terminator has type 0 and carries no fields, so its header is all there is to
            // fill.
            set_header(isom_new_terminator(wave), child);
        } else if (child.type == fourcc("chan")) {
            load_chan(isom_new_chan(wave), child);
        } else {
            attach_raw(wave, child); // such as the 'mp4a' atom
        }
    }
}

// Fields are read at fixed offsets, so each known child must be as long as its fields. Boxes with
// version and flags start theirs four bytes in, while 'btrt', 'pasp', 'colr' and 'fiel' start at
// the first payload byte.
inline void load_children(isom_box_t *entry, const mp4_walker::sample_entry_t &from)
{
    for (const box_t &child : from.children) {
        const uint8_t *p = child.payload();
        if (child.type == fourcc("esds")) {
            isom_esds_t *esds = isom_new_esds(entry);
            set_header(esds, child);
            esds->ES = read_descriptors(child);
        } else if (child.type == fourcc("btrt")) {
            isom_btrt_t *btrt = isom_new_btrt(entry);
            set_header(btrt, child);
            btrt->bufferSizeDB = be32(p);
            btrt->maxBitrate = be32(p + 4);
            btrt->avgBitrate = be32(p + 8);
        } else if (child.type == fourcc("pasp")) {
            isom_pasp_t *pasp = isom_new_pasp(entry);
            set_header(pasp, child);
            pasp->hSpacing = be32(p);
            pasp->vSpacing = be32(p + 4);
        } else if (child.type == fourcc("colr")) {
            isom_colr_t *colr = isom_new_colr(entry);
            set_header(colr, child);
            colr->color_parameter_type = be32(p);
            colr->primaries_index = be16(p + 4);
            colr->transfer_function_index = be16(p + 6);
            colr->matrix_index = be16(p + 8);
            // The range flag is the top bit of the eleventh byte, so 0x80 gives 1. The 'nclc' form
            // ends after ten bytes, and reading on would leave its payload.
            if (colr->color_parameter_type == fourcc("nclx"))
                colr->full_range_flag = p[10] >> 7;
        } else if (child.type == fourcc("fiel")) {
            isom_fiel_t *fiel = isom_new_fiel(entry);
            set_header(fiel, child);
            fiel->fields = p[0];
            fiel->detail = p[1];
        } else if (child.type == fourcc("chan")) {
            load_chan(isom_new_chan(entry), child);
        } else if (child.type == fourcc("wave")) {
            load_wave(isom_new_wave(entry), child);
        } else {
            attach_raw(entry, child);
        }
    }
}

// A movie with one track whose 'stsd' holds the loaded entry.
struct loaded_entry {
    tree_fixture tree{VELMOR_FILE_READ | VELMOR_FILE_BOXES};
    isom_stsd_t *stsd = nullptr;
    // Points to a record under `tree`, as stsd does, so both are of use only while this object
    // lives.
    isom_box_t *entry = nullptr;

    // `qt` marks the file QuickTime-compatible and gives QuickTime audio types their form.
    loaded_entry(const std::string &path, bool visual, bool qt, bool skip_children = false)
    {
        tree.file->qt_compatible = qt;
        isom_moov_t *moov = isom_new_moov(tree.file);
        isom_trak_t *trak = isom_new_trak(moov);
        isom_mdia_t *mdia = isom_new_mdia(trak);
        isom_minf_t *minf = isom_new_minf(mdia);
        isom_stbl_t *stbl = isom_new_stbl(minf);
        stsd = isom_new_stsd(stbl);
        mp4_walker::sample_entry_t from = mp4_walker::first_entry(path, visual);
        // When the file has no such entry, the tree is built but `entry` stays null, which the
        // user of this struct has to check.
        if (from.box.bytes.empty())
            return;
        const uint8_t *p = from.box.payload();
        isom_type_tag_t type = isom_iso_type(from.box.type);
        isom_type_tag_t qt_type = isom_qt_type(from.box.type);
        if (visual) {
            // The QuickTime form is used only for types known as QuickTime video; others keep the
            // ISO form even in a `qt` file.
            if (qt && isom_is_qt_video_type(qt_type))
                type = qt_type;
            auto *v = add_entry(stsd, isom_visual_sample_entry_sentinel, type, VELMOR_VISUAL_ENTRY);
            v->data_reference_index = be16(p + 6);
            v->version = (int16_t)be16(p + 8);
            v->revision_level = (int16_t)be16(p + 10);
            v->vendor = (int32_t)be32(p + 12);
            v->temporalQuality = be32(p + 16);
            v->spatialQuality = be32(p + 20);
            v->width = be16(p + 24);
            v->height = be16(p + 26);
            v->horizresolution = be32(p + 28);
            v->vertresolution = be32(p + 32);
            v->dataSize = be32(p + 36);
            v->frame_count = be16(p + 40);
            // The name is a fixed field of 32 bytes, copied with its length byte and padding, so
            // depth follows at 42 + 32 = 74.
            memcpy(v->compressorname, p + 42, 32);
            v->depth = be16(p + 74);
            v->color_table_ID = (int16_t)be16(p + 76);
            entry = v;
        } else {
            // 'mp4a' exists in both ISO and QuickTime files, so the type alone does not decide. A
            // 'wave' child marks the QuickTime form, and without one the entry stays ISO.
            bool in_wave = mp4_walker::child(from.children, "wave") != nullptr;
            if (qt && (isom_is_qt_audio_type(qt_type) &&
                       (from.box.type != fourcc("mp4a") || in_wave)))
                type = qt_type;
            auto *a = add_entry(stsd, isom_audio_sample_entry_sentinel, type, VELMOR_AUDIO_ENTRY);
            a->data_reference_index = be16(p + 6);
            a->version = (int16_t)be16(p + 8);
            a->revision_level = (int16_t)be16(p + 10);
            a->vendor = (int32_t)be32(p + 12);
            a->channelcount = be16(p + 16);
            a->samplesize = be16(p + 18);
            a->compression_ID = (int16_t)be16(p + 20);
            a->packet_size = be16(p + 22);
            a->samplerate = be32(p + 24);
            // Versions 1 and 2 put extra fields behind the first 28 bytes: 16 bytes for version 1,
            // 36 for version 2. Reading them in a version 0 entry would take its child boxes for
            // fields.
            if (a->version == 1) {
                a->samplesPerPacket = be32(p + 28);
                a->bytesPerPacket = be32(p + 32);
                a->bytesPerFrame = be32(p + 36);
                a->bytesPerSample = be32(p + 40);
            } else if (a->version == 2) {
                a->sizeOfStructOnly = be32(p + 28);
                // The rate is a 64-bit float kept as its bit pattern: 48000 Hz is
                // 0x40E7700000000000. The upper half is widened before the shift, as a 32-bit
                // value cannot be shifted by 32.
                a->audioSampleRate = (uint64_t)be32(p + 32) << 32 | be32(p + 36);
                a->numAudioChannels = be32(p + 40);
                a->always7F000000 = be32(p + 44);
                a->constBitsPerChannel = be32(p + 48);
                a->formatSpecificFlags = be32(p + 52);
                a->constBytesPerAudioPacket = be32(p + 56);
                a->constLPCMFramesPerAudioPacket = be32(p + 60);
            }
            entry = a;
        }
        // This is the size in the file, children included, even when skip_children leaves them out
        // of the tree.
        entry->size = from.box.bytes.size();
        if (!skip_children)
            load_children(entry, from);
    }
};

} // namespace entry_loader
