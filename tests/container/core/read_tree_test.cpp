// The box reader against ffprobe: files made by ffmpeg are read into a box tree, whose boxes
// (type, parent, size, position) equal the atoms ffprobe's trace reports, and whose times,
// track IDs, sample and entry counts equal ffprobe's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "container/codecs/mp4sys.h"
#include "ffprobe_atoms.h"
#include "read_fixture.h"
#include "support/media.h"

namespace {

using namespace ffprobe_oracle;

bool is_sample_entry(const isom_box_t *box)
{
    return VELMOR_IS_EXISTING_BOX(box->parent) &&
           isom_type_equal(box->parent->type, VELMOR_BOX_TYPE_ISO_STSD);
}

bool has_parent_of_code(const isom_box_t *box, uint32_t code)
{
    return VELMOR_IS_EXISTING_BOX(box->parent) && box->parent->type.fourcc == code;
}

// The boxes read, in the terms of ffmpeg's trace: sample entries are not traced (their
// children count as children of 'stsd'), nor the children of boxes that ffmpeg reads whole
// (data references, generic media headers, metadata items, the fragment index, the entries
// of tracks that are neither video nor sound).
std::vector<atom_t> read_atoms(velmor_file_t *file)
{
    std::vector<atom_t> atoms;
    for (velmor_entry_t *e = file->print->head; e; e = e->next) {
        const isom_box_t *box = ((isom_print_entry_t *)e->data)->box;
        if (is_sample_entry(box))
            continue;
        const isom_box_t *parent = box->parent;
        std::string parent_name = parent == file ? "root" : fourcc_text(parent->type.fourcc);
        if (is_sample_entry(parent)) {
            if (!(parent->manager & (VELMOR_VISUAL_ENTRY | VELMOR_AUDIO_ENTRY)))
                continue;
            parent_name = "stsd";
        }
        if (has_parent_of_code(box, VELMOR_4CC('d', 'r', 'e', 'f')) ||
            has_parent_of_code(box, VELMOR_4CC('g', 'm', 'h', 'd')) ||
            has_parent_of_code(box, VELMOR_4CC('m', 'f', 'r', 'a')) ||
            has_parent_of_code(parent, VELMOR_4CC('i', 'l', 's', 't')))
            continue;
        atoms.push_back({fourcc_text(box->type.fourcc), parent_name, box->size, box->pos});
    }
    return atoms;
}


template <typename T> int64_t entries_of(const T *box)
{
    return VELMOR_IS_EXISTING_BOX(box) && box->list ? (int64_t)box->list->entry_count : -1;
}

movie_facts read_facts(velmor_file_t *file)
{
    movie_facts facts;
    isom_moov_t *moov = file->moov;
    if (!VELMOR_IS_EXISTING_BOX(moov))
        return facts;
    facts.timescale = moov->mvhd->timescale;
    for (velmor_entry_t *e = moov->trak_list.head; e; e = e->next) {
        isom_trak_t *trak = (isom_trak_t *)e->data;
        track_facts t;
        char id[16];
        snprintf(id, sizeof(id), "0x%x", trak->tkhd->track_ID);
        t.id = id;
        t.timescale = trak->mdia->mdhd->timescale;
        isom_stbl_t *stbl = trak->mdia->minf->stbl;
        t.stts_entries = entries_of(stbl->stts);
        t.ctts_entries = entries_of(stbl->ctts);
        t.stsc_entries = entries_of(stbl->stsc);
        t.sample_size = stbl->stsz->sample_size;
        t.sample_count = stbl->stsz->sample_count;
        t.samples = stbl->stsz->sample_count;
        if (VELMOR_IS_EXISTING_BOX(trak->edts) && VELMOR_IS_EXISTING_BOX(trak->edts->elst)) {
            t.edit_count = trak->edts->elst->list->entry_count;
            for (velmor_entry_t *x = trak->edts->elst->list->head; x; x = x->next) {
                isom_elst_entry_t *edit = (isom_elst_entry_t *)x->data;
                facts.edits.push_back({edit->segment_duration, edit->media_time});
            }
        }
        // Fragments add their runs' samples to the track.
        for (velmor_entry_t *m = file->moof_list.head; m; m = m->next)
            for (velmor_entry_t *f = ((isom_moof_t *)m->data)->traf_list.head; f; f = f->next) {
                isom_traf_t *traf = (isom_traf_t *)f->data;
                if (traf->tfhd->track_ID != trak->tkhd->track_ID)
                    continue;
                for (velmor_entry_t *r = traf->trun_list.head; r; r = r->next)
                    t.samples += ((isom_trun_t *)r->data)->sample_count;
            }
        facts.tracks[t.id] = t;
    }
    return facts;
}

} // namespace

// Files of every family the reader serves, made by tests/media/generate.sh.
TEST(ReadTree, BoxesAndValuesEqualFfprobe)
{
    const char *files[] = {
        "iso_faststart.mp4", // moov first, metadata tags, sample groups
        "iso_frag.mp4",      // empty moov, moof/traf/trun, mfra
        "iso_dash.mp4",      // segment indexes
        "iso.ismv",          // Smooth Streaming: uuid boxes in traf, mfra
        "iso.mov",           // QuickTime: wave, chan, LPCM, wide, user data
        "iso.3gp",
        "iso.m4a",           // cover art and tags
        "iso_text.mp4",      // timed text, chapters (tref, chpl)
    };
    for (const char *name : files) {
        SCOPED_TRACE(name);
        std::string path = velmo_test::media_path(name);
        read_tree tree(path, true);
        ASSERT_TRUE(tree.opened);
        // The stream ends in a header (1) after the last box, or exactly at a box end (0).
        EXPECT_GE(tree.result, 0);
        std::string trace = ffprobe_trace(path);
        std::vector<atom_t> got = read_atoms(tree.file);
        bool resumed;
        std::vector<atom_t> expected = traced_atoms(trace, got, &resumed);
        ASSERT_FALSE(expected.empty());
        sort_by_position(expected);
        sort_by_position(got);
        if (!resumed) {
            EXPECT_EQ(got, expected);
        } else {
            // Read in passes, ffprobe skips fragments it does not need: each atom it traced
            // is read, once.
            expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
            for (const atom_t &a : expected)
                EXPECT_EQ(std::count(got.begin(), got.end(), a), 1) << a;
        }

        // Every 'esds' holds its ES_Descriptor with the decoder configuration.
        for (velmor_entry_t *e = tree.file->print->head; e; e = e->next) {
            isom_box_t *box = ((isom_print_entry_t *)e->data)->box;
            if (box->type.fourcc != VELMOR_4CC('e', 's', 'd', 's'))
                continue;
            mp4sys_ES_Descriptor_t *es = (mp4sys_ES_Descriptor_t *)((isom_esds_t *)box)->ES;
            ASSERT_NE(es, nullptr);
            EXPECT_EQ(es->tag, (uint32_t)MP4SYS_ES_DESCRIPTOR_TAG);
            EXPECT_NE(es->decConfigDescr, nullptr);
        }

        // Without a seek callback the same boxes are read.
        read_tree piped(velmo_test::read_file(path), true, false);
        EXPECT_EQ(piped.result, tree.result);
        std::vector<atom_t> piped_atoms = read_atoms(piped.file);
        sort_by_position(piped_atoms);
        EXPECT_EQ(piped_atoms, got);

        movie_facts want = ffprobe_facts(path, trace);
        movie_facts have = read_facts(tree.file);
        EXPECT_EQ(have.timescale, want.timescale);
        EXPECT_EQ(have.edits, want.edits);
        for (const auto &[id, t] : want.tracks) {
            SCOPED_TRACE("track " + id);
            ASSERT_TRUE(have.tracks.count(id));
            EXPECT_EQ(have.tracks[id], t);
        }
    }
}
