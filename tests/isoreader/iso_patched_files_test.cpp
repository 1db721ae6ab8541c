// Files written the way other muxers write them, made from ffmpeg's files with a few bytes
// changed or a table entry added: a zero where an ISO visual entry keeps -1 (QuickTime's colour
// table ID), negative composition offsets under plain 'isom' brands, table entries of count 0,
// a fragment of two runs whose samples' dependencies stand in the track fragment's 'sdtp', a
// track without its sync sample table. Every frame, asked for in any order and seek mode, is
// ffmpeg's frame of the same number.
#include "iso_fixture.h"

#include "reader/lavf_fixture.h"
#include "support/media.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>

using namespace velmo_test;

namespace {

using bytes_t = std::vector<unsigned char>;

uint32_t be32(const bytes_t &b, size_t at)
{
    return (uint32_t)b[at] << 24 | (uint32_t)b[at + 1] << 16 | (uint32_t)b[at + 2] << 8 | b[at + 3];
}

void put32(bytes_t &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + i] = (unsigned char)(v >> (24 - 8 * i));
}

// Positions of the boxes with 32-bit sizes laid end to end in [begin, end) whose code is `code`.
std::vector<size_t> boxes_of(const bytes_t &b, size_t begin, size_t end, const char *code)
{
    std::vector<size_t> found;
    for (size_t at = begin; at + 8 <= end;) {
        uint32_t size = be32(b, at);
        if (size < 8 || size > end - at)
            break;
        if (memcmp(&b[at + 4], code, 4) == 0)
            found.push_back(at);
        at += size;
    }
    return found;
}

// The path of boxes from the top level down to the video track's `leaf` (a box of its 'stbl').
std::vector<size_t> video_table_path(const bytes_t &b, const char *leaf)
{
    std::vector<size_t> moov = boxes_of(b, 0, b.size(), "moov");
    if (moov.empty())
        return {};
    for (size_t trak : boxes_of(b, moov[0] + 8, moov[0] + be32(b, moov[0]), "trak")) {
        std::vector<size_t> path = {moov[0], trak};
        for (const char *code : {"mdia", "minf", "stbl", leaf}) {
            size_t parent = path.back();
            std::vector<size_t> inner = boxes_of(b, parent + 8, parent + be32(b, parent), code);
            if (inner.empty())
                break;
            path.push_back(inner[0]);
        }
        const size_t mdia = path.size() > 2 ? path[2] : 0;
        std::vector<size_t> hdlr = mdia ? boxes_of(b, mdia + 8, mdia + be32(b, mdia), "hdlr")
                                        : std::vector<size_t>{};
        if (path.size() == 6 && !hdlr.empty() && memcmp(&b[hdlr[0] + 16], "vide", 4) == 0)
            return path;
    }
    return {};
}

// Puts `more` at `offset` of the last box on the path, growing every box on it. The movie must
// follow its media data, whose chunk offsets then stay as they are.
bool insert_into(bytes_t &b, const std::vector<size_t> &path, size_t offset, const bytes_t &more)
{
    if (path.empty() || boxes_of(b, 0, path[0], "mdat").empty())
        return false;
    for (size_t at : path)
        put32(b, at, be32(b, at) + (uint32_t)more.size());
    b.insert(b.begin() + (long)(path.back() + offset), more.begin(), more.end());
    return true;
}

bytes_t entry_pair(uint32_t first, uint32_t second)
{
    bytes_t e(8);
    put32(e, 0, first);
    put32(e, 4, second);
    return e;
}

// A table of (count, value) entries of the video track gets `pair` after its first entry.
bool add_table_entry(bytes_t &b, const char *table, const bytes_t &pair)
{
    std::vector<size_t> path = video_table_path(b, table);
    if (path.empty())
        return false;
    const size_t box = path.back();
    put32(b, box + 12, be32(b, box + 12) + 1); // entry count
    return insert_into(b, path, 16 + 8, pair);
}

// The 25-frame 'stts' run of one entry becomes two runs with an entry of count 0 between them.
bool split_time_table(bytes_t &b)
{
    std::vector<size_t> path = video_table_path(b, "stts");
    if (path.empty() || be32(b, path.back() + 12) != 1)
        return false;
    const size_t entry = path.back() + 16;
    const uint32_t count = be32(b, entry), delta = be32(b, entry + 4);
    put32(b, entry, count / 2);
    put32(b, path.back() + 12, 3);
    bytes_t more = entry_pair(0, 1000);
    bytes_t rest = entry_pair(count - count / 2, delta);
    more.insert(more.end(), rest.begin(), rest.end());
    return insert_into(b, path, 24, more);
}

// Every ISO visual entry of the video track takes 0 in place of its pre_defined -1.
bool zero_colour_table_ids(bytes_t &b)
{
    std::vector<size_t> path = video_table_path(b, "stsd");
    if (path.empty())
        return false;
    const size_t stsd = path.back();
    int patched = 0;
    for (size_t entry : boxes_of(b, stsd + 16, stsd + be32(b, stsd), "avc1")) {
        if (b[entry + 84] != 0xFF || b[entry + 85] != 0xFF)
            return false;
        b[entry + 84] = b[entry + 85] = 0;
        patched++;
    }
    return patched > 0;
}

// Brands of ISO version 4 and later become 'isom', so no brand allows negative offsets.
bool plain_brands(bytes_t &b)
{
    std::vector<size_t> ftyp = boxes_of(b, 0, b.size(), "ftyp");
    if (ftyp.empty())
        return false;
    int patched = 0;
    for (size_t at = ftyp[0] + 8; at + 4 <= ftyp[0] + be32(b, ftyp[0]); at += 4) {
        if (memcmp(&b[at], "iso", 3) == 0 && b[at + 3] >= '4' && b[at + 3] <= '9') {
            memcpy(&b[at], "isom", 4);
            patched++;
        }
    }
    return patched > 0;
}

// The video track's sync sample table becomes free space: every sample claims to be a sync
// sample, as with muxers that leave the table out.
bool drop_sync_table(bytes_t &b)
{
    std::vector<size_t> path = video_table_path(b, "stss");
    if (path.empty())
        return false;
    memcpy(&b[path.back() + 4], "free", 4);
    return true;
}

void append32(bytes_t &b, uint32_t v)
{
    b.resize(b.size() + 4);
    put32(b, b.size() - 4, v);
}

bytes_t full_box(const char *code, uint32_t version_flags, const bytes_t &payload)
{
    bytes_t b;
    append32(b, (uint32_t)(12 + payload.size()));
    b.insert(b.end(), code, code + 4);
    append32(b, version_flags);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// The one run of a fragment becomes two, its first `first_run` samples and the rest, and the
// sample flags give way to a traf 'sdtp': every sample's flags say sync, and the 'sdtp' says
// which samples depend on others. The fragment's sole traf must hold 'tfhd', 'tfdt' and 'trun'
// with sizes and flags for every sample, its data counted from the 'moof'.
bool runs_with_dependency_table(bytes_t &b, uint32_t first_run)
{
    std::vector<size_t> moofs = boxes_of(b, 0, b.size(), "moof");
    if (moofs.size() != 1)
        return false;
    const size_t moof = moofs[0], moof_end = moof + be32(b, moof);
    std::vector<size_t> trafs = boxes_of(b, moof + 8, moof_end, "traf");
    if (trafs.size() != 1)
        return false;
    const size_t traf = trafs[0], traf_end = traf + be32(b, traf);
    std::vector<size_t> tfhd = boxes_of(b, traf + 8, traf_end, "tfhd");
    std::vector<size_t> tfdt = boxes_of(b, traf + 8, traf_end, "tfdt");
    std::vector<size_t> trun = boxes_of(b, traf + 8, traf_end, "trun");
    std::vector<size_t> mfhd = boxes_of(b, moof + 8, moof_end, "mfhd");
    if (tfhd.size() != 1 || tfdt.size() != 1 || trun.size() != 1 || mfhd.size() != 1)
        return false;
    const size_t run = trun[0];
    const uint32_t version_flags = be32(b, run + 8), flags = version_flags & 0xFFFFFF;
    if ((flags & 0x000601) != 0x000601 || (flags & 0x000004))
        return false;
    const uint32_t count = be32(b, run + 12);
    const int32_t data_offset = (int32_t)be32(b, run + 16);
    if (count <= first_run || !(be32(b, tfhd[0] + 8) & 0x020000))
        return false;
    // Rows of the new runs: every field but the flags.
    std::vector<bytes_t> rows;
    std::vector<uint32_t> sizes;
    bytes_t sdtp;
    size_t at = run + 20;
    for (uint32_t i = 0; i < count; i++) {
        bytes_t row;
        for (uint32_t bit : {0x100u, 0x200u, 0x400u, 0x800u}) {
            if (!(flags & bit))
                continue;
            uint32_t value = be32(b, at);
            at += 4;
            if (bit == 0x200)
                sizes.push_back(value);
            if (bit == 0x400)
                sdtp.push_back(value & 0x00010000 ? 0x10 : 0x20); // depends on others, or not
            else
                append32(row, value);
        }
        rows.push_back(row);
    }
    auto make_run = [&](uint32_t from, uint32_t to, int32_t offset) {
        bytes_t payload;
        append32(payload, to - from);
        append32(payload, (uint32_t)offset);
        for (uint32_t i = from; i < to; i++)
            payload.insert(payload.end(), rows[i].begin(), rows[i].end());
        return full_box("trun", (version_flags & 0xFF000000) | (flags & ~0x000400u), payload);
    };
    // Default flags of the track fragment: sync (0), whatever the 'trex' says.
    bytes_t header(b.begin() + (long)tfhd[0], b.begin() + (long)(tfhd[0] + be32(b, tfhd[0])));
    if (be32(b, tfhd[0] + 8) & 0x000020) {
        put32(header, header.size() - 4, 0);
    } else {
        put32(header, 8, be32(header, 8) | 0x000020);
        append32(header, 0);
        put32(header, 0, (uint32_t)header.size());
    }
    uint32_t first_bytes = 0;
    for (uint32_t i = 0; i < first_run; i++)
        first_bytes += sizes[i];
    bytes_t inner = header;
    inner.insert(inner.end(), b.begin() + (long)tfdt[0], b.begin() + (long)(tfdt[0] + be32(b, tfdt[0])));
    bytes_t dependencies = full_box("sdtp", 0, sdtp);
    inner.insert(inner.end(), dependencies.begin(), dependencies.end());
    // The fragment's size is known once both runs are laid out; their offsets grow with it.
    const size_t runs_size = make_run(0, first_run, 0).size() + make_run(first_run, count, 0).size();
    const size_t new_moof_size = 8 + be32(b, mfhd[0]) + 8 + inner.size() + runs_size;
    const int32_t shift = (int32_t)new_moof_size - (int32_t)be32(b, moof);
    bytes_t one = make_run(0, first_run, data_offset + shift);
    bytes_t two = make_run(first_run, count, data_offset + shift + (int32_t)first_bytes);
    inner.insert(inner.end(), one.begin(), one.end());
    inner.insert(inner.end(), two.begin(), two.end());
    bytes_t new_traf;
    append32(new_traf, (uint32_t)(8 + inner.size()));
    new_traf.insert(new_traf.end(), {'t', 'r', 'a', 'f'});
    new_traf.insert(new_traf.end(), inner.begin(), inner.end());
    bytes_t new_moof;
    append32(new_moof, (uint32_t)new_moof_size);
    new_moof.insert(new_moof.end(), {'m', 'o', 'o', 'f'});
    new_moof.insert(new_moof.end(), b.begin() + (long)mfhd[0], b.begin() + (long)(mfhd[0] + be32(b, mfhd[0])));
    new_moof.insert(new_moof.end(), new_traf.begin(), new_traf.end());
    if (new_moof.size() != new_moof_size)
        return false;
    b.erase(b.begin() + (long)moof, b.begin() + (long)moof_end);
    b.insert(b.begin() + (long)moof, new_moof.begin(), new_moof.end());
    return true;
}

struct patched_case_t {
    const char *name;
    const char *source;
    std::function<bool(bytes_t &)> patch;
    // ffmpeg's frames, given the patched file and the source.
    std::function<std::vector<std::string>(const std::string &, const std::string &)> reference;
    bool source_rate; // the clip keeps the source's frame rate
    // Samples that claim to be random access points but are not: seek mode 2, which never
    // starts again from an earlier point, may refuse their frames.
    bool false_sync = false;
};

std::vector<std::string> of_patched(const std::string &patched, const std::string &)
{
    return ffmpeg_video_md5s(patched, "yuv420p");
}

// ffmpeg takes the entry of count 0 for a sample and loses frames; the file is still the
// source's, frame for frame.
std::vector<std::string> of_source(const std::string &, const std::string &source)
{
    return ffmpeg_video_md5s(source, "yuv420p");
}

// ffmpeg decodes only a track's first description: each half from the file it was cut from.
std::vector<std::string> both_descriptions(const std::string &, const std::string &)
{
    std::vector<std::string> md5s = ffmpeg_video_md5s(media_path("desc_a.mp4"), "yuv420p");
    std::vector<std::string> second = ffmpeg_video_md5s(media_path("desc_b.mp4"), "yuv444p");
    md5s.insert(md5s.end(), second.begin(), second.end());
    return md5s;
}

void PrintTo(const patched_case_t &c, std::ostream *os)
{
    *os << c.name;
}

class IsoPatchedFiles : public ::testing::TestWithParam<patched_case_t> {};

TEST_P(IsoPatchedFiles, FramesEqualFfmpegsInEveryOrder)
{
    const patched_case_t &c = GetParam();
    bytes_t bytes = read_file(media_path(c.source));
    ASSERT_TRUE(c.patch(bytes)) << "the fixture's bytes are not where ffmpeg puts them";
    const std::string path = make_scratch_dir("iso_patched") + "/" + c.name + ".mp4";
    write_file(path, bytes.data(), bytes.size());
    const std::vector<std::string> reference = c.reference(path, media_path(c.source));
    ASSERT_GE(reference.size(), 25u);
    auto rate = ffprobe_rows(media_path(c.source), "v:0", "stream", "r_frame_rate");
    ASSERT_FALSE(rate.empty());
    const uint32_t count = (uint32_t)reference.size();
    std::vector<uint32_t> descending;
    for (uint32_t n = count; n >= 1; n--)
        descending.push_back(n);
    for (uint32_t seek_mode : {0u, 1u, 2u}) {
        if (c.false_sync && seek_mode == 2)
            continue;
        SCOPED_TRACE("seek mode " + std::to_string(seek_mode));
        iso_video_source_t src;
        ASSERT_EQ(src.open_frames(path), 0) << src.log.text;
        ASSERT_EQ(src.reader->sample_count, count);
        if (c.source_rate) {
            EXPECT_EQ(std::to_string(src.rate_num) + "/" + std::to_string(src.rate_den), rate[0][0]);
        }
        src.reader->seek_mode = seek_mode;
        std::vector<uint32_t> order = seek_mode == 1 ? descending : shuffled_frames(count, 36 + seek_mode);
        for (uint32_t n : order) {
            ASSERT_GE(iso_read_video_frame(src.reader, src.vo, n), 0) << n << src.log.text;
            EXPECT_EQ(picture_md5(src.reader->frame), reference[n - 1]) << "frame " << n;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, IsoPatchedFiles,
    ::testing::Values(
        patched_case_t{"colour_table_id_zero", "iso_descriptions.mp4", zero_colour_table_ids,
                       both_descriptions, false},
        patched_case_t{"negative_offsets_isom", "iso_negcts.mp4", plain_brands, of_patched, true},
        patched_case_t{"fragment_negative_offsets_isom", "iso_frag_negcts.mp4", plain_brands,
                       of_patched, true},
        patched_case_t{"composition_entry_of_count_zero", "iso_negcts.mp4",
                       [](bytes_t &b) { return add_table_entry(b, "ctts", entry_pair(0, 999)); },
                       of_patched, true},
        patched_case_t{"time_entry_of_count_zero", "iso_negcts.mp4", split_time_table, of_source,
                       true},
        patched_case_t{"fragment_runs_with_dependency_table", "iso_frag_one.mp4",
                       [](bytes_t &b) { return runs_with_dependency_table(b, 6); }, of_patched,
                       true},
        patched_case_t{"every_sample_claimed_sync", "h264.mp4", drop_sync_table, of_patched, true,
                       true}),
    [](const ::testing::TestParamInfo<patched_case_t> &info) { return std::string(info.param.name); });

} // namespace
