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
#include "read_fixture.h"
#include "support/media.h"

namespace {

struct atom_t {
    std::string type;
    std::string parent;
    uint64_t size;
    uint64_t pos;
    bool operator==(const atom_t &o) const
    {
        return type == o.type && parent == o.parent && size == o.size && pos == o.pos;
    }
};

std::ostream &operator<<(std::ostream &out, const atom_t &a)
{
    return out << a.type << " in " << a.parent << " at " << a.pos << " size " << a.size;
}

// The four characters as ffmpeg prints them: letters, digits and " .-_" as they are, any
// other byte as its decimal value in brackets.
std::string fourcc_text(uint32_t code)
{
    std::string text;
    for (int i = 0; i < 4; i++) {
        unsigned c = (code >> (24 - 8 * i)) & 0xFF;
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
            c == '.' || c == ' ' || c == '-' || c == '_')
            text += (char)c;
        else
            text += "[" + std::to_string(c) + "]";
    }
    return text;
}

std::string ffprobe_trace(const std::string &path)
{
    return velmo_test::run_capture("ffprobe -v trace -count_packets -show_streams " +
                                   velmo_test::shell_quote(path) + " 2>&1 >/dev/null");
}

// The atoms of the trace with their file positions. Each line names the atom, its parent,
// its size, the bytes of the parent consumed after the atom's header, and the size of the
// parent's payload, which ends where the parent ends. A fragmented file may be read in
// several passes; a later pass counts from where it starts (its top level has an unbounded
// size), and starts at the first box of `boxes` after the previous pass that has the same
// code and size. `*resumed` tells whether there was such a pass.
std::vector<atom_t> traced_atoms(const std::string &trace, const std::vector<atom_t> &boxes,
                                 bool *resumed)
{
    struct open_atom {
        std::string type;
        uint64_t end;
    };
    std::vector<atom_t> atoms;
    std::vector<open_atom> stack;
    std::regex line("type:'(.*)' parent:'(.*)' sz: (-?[0-9]+) ([0-9]+) ([0-9]+)");
    std::istringstream in(trace);
    uint64_t pass_base = 0;
    uint64_t last_end = 0;
    *resumed = false;
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (!std::regex_search(text, m, line))
            continue;
        atom_t a{m[1], m[2], std::stoull(m[3]), 0};
        uint64_t consumed = std::stoull(m[4]);
        uint64_t payload = std::stoull(m[5]);
        if (a.parent == "root") {
            stack.clear();
            if (payload == (uint64_t)INT64_MAX && consumed == 8) {
                *resumed = true;
                pass_base = UINT64_MAX;
                for (const atom_t &b : boxes)
                    if (b.parent == "root" && b.type == a.type && b.size == a.size &&
                        b.pos >= last_end) {
                        pass_base = b.pos;
                        break;
                    }
                if (pass_base == UINT64_MAX)
                    pass_base = 0;
            } else if (payload != (uint64_t)INT64_MAX) {
                pass_base = 0;
            }
            a.pos = pass_base + consumed - 8;
            last_end = a.pos + a.size;
        } else {
            while (!stack.empty() && stack.back().type != a.parent)
                stack.pop_back();
            if (stack.empty())
                continue;
            a.pos = stack.back().end - payload + consumed - 8;
        }
        stack.push_back({a.type, a.pos + a.size});
        atoms.push_back(a);
    }
    return atoms;
}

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

void sort_by_position(std::vector<atom_t> &atoms)
{
    std::stable_sort(atoms.begin(), atoms.end(), [](const atom_t &a, const atom_t &b) {
        return a.pos != b.pos ? a.pos < b.pos : a.size > b.size;
    });
}

// Values of one track as the trace and ffprobe's stream list give them.
struct track_facts {
    std::string id;        // "0x1"
    uint32_t timescale;    // from the time base
    uint64_t samples;      // packets read
    int64_t stts_entries = -1;
    int64_t ctts_entries = -1;
    int64_t stsc_entries = -1;
    int64_t sample_size = -1;
    int64_t sample_count = -1;
    int64_t edit_count = -1;
    bool operator==(const track_facts &o) const
    {
        return id == o.id && timescale == o.timescale && samples == o.samples &&
               stts_entries == o.stts_entries && ctts_entries == o.ctts_entries &&
               stsc_entries == o.stsc_entries && sample_size == o.sample_size &&
               sample_count == o.sample_count && edit_count == o.edit_count;
    }
};

std::ostream &operator<<(std::ostream &out, const track_facts &t)
{
    return out << "{id " << t.id << " timescale " << t.timescale << " samples " << t.samples
               << " stts " << t.stts_entries << " ctts " << t.ctts_entries << " stsc "
               << t.stsc_entries << " stsz " << t.sample_size << "/" << t.sample_count
               << " edits " << t.edit_count << "}";
}

struct movie_facts {
    uint32_t timescale = 0;
    std::vector<std::pair<uint64_t, int64_t>> edits; // segment duration, media time
    std::map<std::string, track_facts> tracks;        // by ID
};

movie_facts ffprobe_facts(const std::string &path, const std::string &trace)
{
    movie_facts facts;
    std::vector<track_facts> by_index;
    std::regex track_value("track\\[([0-9]+)\\]\\.(stts|ctts|stsc)\\.entries = ([0-9]+)");
    std::regex edits("track\\[([0-9]+)\\]\\.edit_count = ([0-9]+)");
    std::regex sizes("sample_size = ([0-9]+) sample_count = ([0-9]+)");
    std::regex edit("duration=([0-9]+) time=(-?[0-9]+) rate=");
    std::regex movie_timescale("\\] time scale = ([0-9]+)");
    auto track = [&](size_t i) -> track_facts & {
        if (by_index.size() <= i)
            by_index.resize(i + 1);
        return by_index[i];
    };
    std::istringstream in(trace);
    size_t last_track = 0;
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (std::regex_search(text, m, track_value)) {
            last_track = std::stoul(m[1]);
            int64_t n = std::stoll(m[3]);
            if (m[2] == "stts")
                track(last_track).stts_entries = n;
            else if (m[2] == "ctts")
                track(last_track).ctts_entries = n;
            else
                track(last_track).stsc_entries = n;
        } else if (std::regex_search(text, m, edits)) {
            last_track = std::stoul(m[1]);
            track(last_track).edit_count = std::stoll(m[2]);
        } else if (std::regex_search(text, m, sizes)) {
            track(last_track).sample_size = std::stoll(m[1]);
            track(last_track).sample_count = std::stoll(m[2]);
        } else if (std::regex_search(text, m, edit)) {
            facts.edits.push_back({std::stoull(m[1]), std::stoll(m[2])});
        } else if (facts.timescale == 0 && std::regex_search(text, m, movie_timescale)) {
            facts.timescale = (uint32_t)std::stoul(m[1]);
        }
    }
    auto rows = velmo_test::run_capture("ffprobe -v error -show_entries "
                                        "stream=index,id,time_base,nb_frames,nb_read_packets "
                                        "-of csv=p=0 " +
                                        velmo_test::shell_quote(path) + " -count_packets");
    std::istringstream lines(rows);
    for (std::string row; std::getline(lines, row);) {
        std::vector<std::string> f;
        std::stringstream ss(row);
        for (std::string field; std::getline(ss, field, ',');)
            f.push_back(field);
        if (f.size() < 5 || f[1] == "0x0") // a picture from the tags, not a track
            continue;
        size_t index = std::stoul(f[0]);
        track_facts t = index < by_index.size() ? by_index[index] : track_facts{};
        t.id = f[1];
        t.timescale = (uint32_t)std::stoul(f[2].substr(f[2].find('/') + 1));
        // Sample count as the container gives it; packets read when it gives none.
        t.samples = std::stoull(f[3] != "N/A" ? f[3] : f[4]);
        facts.tracks[t.id] = t;
    }
    return facts;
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
