// Box writers against the files they were read from: each ffmpeg-made file is read into a
// tree and written back over its own media data. Where every field is written as read the
// bytes are the original's; where the writers choose a field themselves, the differing boxes
// are the expected ones, and the written file reads back into the same tree, ffprobe takes it
// without complaint and ffmpeg decodes the same frames from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "support/media.h"
#include "write_fixture.h"

namespace {

std::string code_of(const isom_box_t *box)
{
    std::string s;
    for (int i = 3; i >= 0; i--)
        s += (char)(box->type.fourcc >> (8 * i));
    return s;
}

template <typename F> void each_box(isom_box_t *box, F f)
{
    f(box);
    for (velmor_entry_t *e = box->children.head; e; e = e->next)
        each_box((isom_box_t *)e->data, f);
}

std::vector<isom_box_t *> top_level(velmor_file_t *file)
{
    std::vector<isom_box_t *> boxes;
    for (velmor_entry_t *e = file->children.head; e; e = e->next)
        boxes.push_back((isom_box_t *)e->data);
    return boxes;
}

struct placed_t {
    uint64_t pos;
    uint64_t size;
};

// A read file written back: its top-level boxes by the tree driver, in their order, with the
// bytes between them (media data and free space, which the reader does not keep) copied from
// the original. Boxes whose size the writers change move what follows them, so the offsets
// that point across them (chunk offsets, fragment base and data offsets, the fragment index
// and the segment index) are moved along before the boxes are written: that is the writing
// driver's part, not the writers'.
struct rewritten_file {
    std::vector<uint8_t> bytes;
    std::set<std::string> changed; // codes of boxes whose bytes are not the original's
    int result = 0;

    rewritten_file(velmor_file_t *file, const std::vector<uint8_t> &original)
    {
        std::map<isom_box_t *, placed_t> old_place;
        for (isom_box_t *box : top_level(file))
            each_box(box, [&](isom_box_t *b) { old_place[b] = {b->pos, b->size}; });
        std::vector<std::pair<placed_t, uint64_t>> regions; // old place, new size
        for (isom_box_t *box : top_level(file)) {
            int64_t size = isom_measure_box(box);
            if (size < 0) {
                result = (int)size;
                return;
            }
            regions.push_back({old_place[box], (uint64_t)size});
        }
        // An old offset's new place: moved by the change of every box that ends before it.
        auto moved = [&](uint64_t offset) {
            int64_t shift = 0;
            for (auto &[place, size] : regions)
                if (place.pos + place.size <= offset)
                    shift += (int64_t)size - (int64_t)place.size;
            return (uint64_t)((int64_t)offset + shift);
        };
        relocate(file, old_place, moved);

        uint64_t copied_to = 0;
        for (isom_box_t *box : top_level(file)) {
            placed_t place = old_place[box];
            bytes.insert(bytes.end(), original.begin() + copied_to, original.begin() + place.pos);
            int r;
            std::vector<uint8_t> written = tree_bytes_of(box, &r);
            if (r < 0) {
                result = r;
                return;
            }
            bytes.insert(bytes.end(), written.begin(), written.end());
            copied_to = place.pos + place.size;
        }
        bytes.insert(bytes.end(), original.begin() + copied_to, original.end());

        for (auto &[box, place] : old_place) {
            std::vector<uint8_t> own = own_bytes_of(box);
            bool same = box->size == place.size && place.pos + own.size() <= original.size() &&
                        std::equal(own.begin(), own.end(), original.begin() + place.pos);
            if (!same)
                changed.insert(code_of(box));
        }
    }

    template <typename Moved>
    static void relocate(velmor_file_t *file, std::map<isom_box_t *, placed_t> &old_place,
                         Moved moved)
    {
        for (isom_box_t *top : top_level(file)) {
            uint64_t new_top = moved(old_place[top].pos);
            each_box(top, [&](isom_box_t *box) {
                if (isom_type_equal(box->type, VELMOR_BOX_TYPE_ISO_STCO) ||
                    isom_type_equal(box->type, VELMOR_BOX_TYPE_ISO_CO64)) {
                    isom_stco_t *stco = static_cast<isom_stco_t *>(box);
                    for (velmor_entry_t *e = stco->list->head; e; e = e->next)
                        if (stco->large_offsets)
                            ((isom_co64_entry_t *)e->data)->chunk_offset =
                                moved(((isom_co64_entry_t *)e->data)->chunk_offset);
                        else
                            ((isom_stco_entry_t *)e->data)->chunk_offset =
                                (uint32_t)moved(((isom_stco_entry_t *)e->data)->chunk_offset);
                } else if (isom_type_equal(box->type, VELMOR_BOX_TYPE_ISO_TRAF)) {
                    isom_traf_t *traf = static_cast<isom_traf_t *>(box);
                    isom_tfhd_t *tfhd = traf->tfhd;
                    bool explicit_base = tfhd->flags & 0x000001;
                    uint64_t old_base = explicit_base ? tfhd->base_data_offset : old_place[top].pos;
                    uint64_t new_base = explicit_base ? moved(old_base) : new_top;
                    tfhd->base_data_offset = new_base;
                    for (velmor_entry_t *e = traf->trun_list.head; e; e = e->next) {
                        isom_trun_t *trun = (isom_trun_t *)e->data;
                        if (trun->flags & 0x000001)
                            trun->data_offset = (int32_t)(
                                moved(old_base + (int64_t)trun->data_offset) - new_base);
                    }
                } else if (isom_type_equal(box->type, VELMOR_BOX_TYPE_ISO_TFRA)) {
                    isom_tfra_t *tfra = static_cast<isom_tfra_t *>(box);
                    for (velmor_entry_t *e = tfra->list->head; e; e = e->next)
                        ((isom_tfra_entry_t *)e->data)->moof_offset =
                            moved(((isom_tfra_entry_t *)e->data)->moof_offset);
                } else if (isom_type_equal(box->type, VELMOR_BOX_TYPE_ISO_SIDX)) {
                    isom_sidx_t *sidx = static_cast<isom_sidx_t *>(box);
                    uint64_t old_anchor = old_place[box].pos + old_place[box].size;
                    uint64_t new_anchor = new_top + sidx->size;
                    uint64_t old_start = old_anchor + sidx->first_offset;
                    sidx->first_offset = moved(old_start) - new_anchor;
                    for (velmor_entry_t *e = sidx->list->head; e; e = e->next) {
                        isom_sidx_referenced_item_t *item = (isom_sidx_referenced_item_t *)e->data;
                        uint64_t old_end = old_start + item->reference_size;
                        item->reference_size = (uint32_t)(moved(old_end) - moved(old_start));
                        old_start = old_end;
                    }
                }
            });
        }
    }
};

// Type, size and own bytes of every box, in pre-order.
std::vector<std::pair<std::string, std::vector<uint8_t>>> tree_summary(velmor_file_t *file)
{
    std::vector<std::pair<std::string, std::vector<uint8_t>>> all;
    for (isom_box_t *top : top_level(file))
        each_box(top, [&](isom_box_t *box) {
            all.push_back({code_of(box) + " " + std::to_string(box->size), own_bytes_of(box)});
        });
    return all;
}

std::string framemd5(const std::string &path)
{
    std::string out = velmo_test::run_capture("ffmpeg -v error -i " + velmo_test::shell_quote(path) +
                                              " -map 0:v? -map 0:a? -f framemd5 - 2>&1");
    // Comment lines name the input.
    std::string kept;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos)
            end = out.size();
        if (out[start] != '#')
            kept += out.substr(start, end - start + 1);
        start = end + 1;
    }
    return kept;
}

} // namespace

TEST(WriteRoundTrip, FilesWrittenBackAsRead)
{
    struct round_trip_case {
        const char *file;
        // Boxes whose bytes the writers change, and why.
        std::set<std::string> changed;
    };
    const round_trip_case cases[] = {
        {"iso_faststart.mp4", {}},
        {"iso.mov", {}},
        {"iso.3gp", {}},
        {"iso.m4a", {}},       // metadata items, cover art
        {"iso_text.mp4", {}},  // chapters, timed text, a chapter track's untyped text entry
        {"iso.ismv", {}},
        // 'tfdt' is written in version 0 when its time fits 32 bits (ffmpeg writes version 1),
        // which shortens 'traf' and 'moof'; the fragments after a shorter one move, and with
        // them the base offsets in 'tfhd', the data offsets in 'trun' and the fragment index.
        {"iso_frag.mp4", {"moof", "traf", "tfdt", "tfhd", "trun", "tfra"}},
        // The same, and 'sidx' is written in version 0 too, its references shortened.
        {"iso_dash.mp4", {"moof", "traf", "tfdt", "trun", "tfra", "sidx"}},
    };
    for (const round_trip_case &c : cases) {
        SCOPED_TRACE(c.file);
        std::string path = velmo_test::media_path(c.file);
        std::vector<uint8_t> original = velmo_test::read_file(path);
        ASSERT_FALSE(original.empty());
        read_tree tree(original);
        ASSERT_GE(tree.result, 0);
        rewritten_file written(tree.file, original);
        ASSERT_EQ(written.result, 0);
        EXPECT_EQ(written.changed, c.changed);
        if (c.changed.empty()) {
            EXPECT_TRUE(written.bytes == original);
            continue;
        }
        EXPECT_NE(written.bytes.size(), original.size());

        std::string dir = velmo_test::make_scratch_dir("write_round_trip");
        std::string copy = dir + "/" + c.file;
        velmo_test::write_file(copy, written.bytes.data(), written.bytes.size());
        read_tree again(written.bytes);
        ASSERT_GE(again.result, 0);
        EXPECT_EQ(tree_summary(again.file), tree_summary(tree.file));
        int status = 0;
        std::string complaints = velmo_test::run_capture(
            "ffprobe -v error -show_streams " + velmo_test::shell_quote(copy) + " 2>&1 >/dev/null",
            &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(complaints, "");
        std::string want = framemd5(path);
        EXPECT_FALSE(want.empty());
        EXPECT_EQ(framemd5(copy), want);
    }
}
