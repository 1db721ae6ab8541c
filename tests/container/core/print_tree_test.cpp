// The structure dump against ffprobe: files made by ffmpeg are dumped as text, and the boxes
// of the text (nesting, order, position, size) equal the atoms ffprobe's trace reports, and
// the values it prints (time scales, track IDs, entry and sample counts, edits, codec types)
// equal ffprobe's. A few blocks of one small file are checked line by line.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "container/core/print/print.h"
#include "container/core/dump.h"
#include "ffprobe_atoms.h"
#include "support/media.h"

namespace {

using namespace ffprobe_oracle;

std::string dump_file(const std::string &path, int *result)
{
    char *text = nullptr;
    size_t length = 0;
    FILE *fp = open_memstream(&text, &length);
    *result = isom_dump_file_structure(fp, path.c_str());
    fclose(fp);
    std::string dump(text, length);
    free(text);
    return dump;
}

// One block of the dump: its header line, position and size, and the lines below it.
struct dumped_box {
    std::string head; // the text between the brackets
    uint32_t code = 0;
    int level = 0;
    uint64_t pos = 0;
    uint64_t size = 0;
    // Parent and children are indices into the vector parse_dump returns rather than pointers,
    // since that vector still grows while blocks are being linked; -1 marks a block nothing
    // encloses.
    int parent = -1;
    std::vector<int> children;
    // Levels are relative to the block: 1 is a line directly below the header, 2 a line inside an
    // entry[n] group. The position and size lines are not kept here.
    std::vector<std::pair<int, std::string>> lines; // level and text of the lines below
};

int indent_of(const std::string &line)
{
    size_t n = line.find_first_not_of(' ');
    return n == std::string::npos ? 0 : (int)(n / 4);
}

// Recovers the box type from the header text. An item headed by key_index has that number as its
// type, and a leading 0x00000000: stands for type 0; otherwise the first four characters before
// the colon are packed big-endian, so "trak: Track Box" gives 'trak'. The rfind calls with
// position 0 are prefix tests.
uint32_t code_of(const std::string &head)
{
    if (head.rfind("key_index ", 0) == 0)
        return (uint32_t)std::stoul(head.substr(10));
    if (head.rfind("0x00000000:", 0) == 0)
        return 0;
    size_t end = head.find(": ");
    std::string text = head.substr(0, end == std::string::npos ? head.size() : end);
    uint32_t code = 0;
    // Missing characters become zero bytes, and the cast to uint8_t keeps a byte above 0x7F from
    // sign-extending over the characters already packed.
    for (size_t i = 0; i < 4; i++)
        code = code << 8 | (i < text.size() ? (uint8_t)text[i] : 0);
    return code;
}

// The blocks in dump order. A block starts with a bracketed line followed by its position.
std::vector<dumped_box> parse_dump(const std::string &dump)
{
    std::vector<std::string> lines;
    std::istringstream in(dump);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::vector<dumped_box> boxes;
    std::vector<int> open; // indices of the blocks enclosing the current one
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string &line = lines[i];
        int level = indent_of(line);
        std::string text = line.substr(std::min(line.size(), (size_t)level * 4));
        // Brackets alone are not enough, as a value line could have them too; the position line
        // one level deeper is what confirms a block.
        bool header = !text.empty() && text[0] == '[' && text.back() == ']' && i + 1 < lines.size() &&
                      lines[i + 1].find("position = ") != std::string::npos &&
                      indent_of(lines[i + 1]) == level + 1;
        if (!header) {
            // A plain line goes to the block started last, whatever its indentation, so a value
            // printed after a child block would be filed under the child. Lines ahead of the first
            // block are dropped.
            if (!boxes.empty())
                boxes.back().lines.push_back({level - boxes.back().level, text});
            continue;
        }
        dumped_box box;
        box.head = text.substr(1, text.size() - 2);
        box.code = code_of(box.head);
        box.level = level;
        // Both numbers start two characters after the equals sign. The size is expected right
        // after the position, so changing that order in the printer means changing it here.
        box.pos = std::stoull(lines[i + 1].substr(lines[i + 1].find('=') + 2));
        box.size = std::stoull(lines[i + 2].substr(lines[i + 2].find('=') + 2));
        // Closes the blocks at this level or deeper, which leaves the parent on top. A second trak
        // at level 2 pops the first trak and whatever is open inside it, and finds moov at level
        // 1.
        while (!open.empty() && boxes[open.back()].level >= level)
            open.pop_back();
        box.parent = open.empty() ? -1 : open.back();
        int index = (int)boxes.size();
        if (box.parent >= 0)
            boxes[box.parent].children.push_back(index);
        boxes.push_back(box);
        open.push_back(index);
        i += 2;
    }
    return boxes;
}

// The value of the first line `name = value` directly below the block (or at `depth`).
std::string field(const dumped_box &box, const std::string &name, int depth = 1)
{
    // Having " = " in the prefix keeps a name from matching a longer one that starts with it. An
    // absent field gives an empty string, on which std::stoul and its kin throw, so callers use
    // number_or where absence is allowed.
    for (const auto &[level, text] : box.lines)
        if (level == depth && text.rfind(name + " = ", 0) == 0)
            return text.substr(name.size() + 3);
    return "";
}

bool has_code(const std::vector<dumped_box> &boxes, int index, const char *code)
{
    // A negative index is no match, so a parent of -1 can be passed in unchecked. The code string
    // must hold at least four characters.
    return index >= 0 && boxes[index].code == VELMOR_4CC(code[0], code[1], code[2], code[3]);
}

// The blocks in the terms of ffmpeg's trace, as the box reader's own oracle test takes the
// tree: sample entries are not traced (their children count as children of 'stsd'), nor the
// children of boxes ffmpeg reads whole.
std::vector<atom_t> dumped_atoms(const std::vector<dumped_box> &boxes)
{
    std::vector<atom_t> atoms;
    for (size_t i = 0; i < boxes.size(); i++) {
        const dumped_box &box = boxes[i];
        int parent = box.parent;
        if (has_code(boxes, parent, "stsd"))
            continue;
        std::string parent_name = parent < 0 ? "root" : fourcc_text(boxes[parent].code);
        // Here the parent is a sample entry: the children of visual and audio ones are kept under
        // the name stsd, those of other kinds are left out. An avcC inside avc1 therefore becomes
        // an atom with parent stsd.
        if (parent >= 0 && has_code(boxes, boxes[parent].parent, "stsd")) {
            const std::string &head = boxes[parent].head;
            if (head.find("Visual Description") == std::string::npos &&
                head.find("Audio Description") == std::string::npos)
                continue;
            parent_name = "stsd";
        }
        // These tests look at the direct parent, or for ilst the grandparent, so the items in ilst
        // stay in the list while their contents go. Checking parent first keeps boxes[parent] from
        // being indexed with -1.
        if (has_code(boxes, parent, "dref") || has_code(boxes, parent, "gmhd") ||
            has_code(boxes, parent, "mfra") ||
            (parent >= 0 && has_code(boxes, boxes[parent].parent, "ilst")))
            continue;
        atoms.push_back({fourcc_text(box.code), parent_name, box.size, box.pos});
    }
    return atoms;
}

// Returns the first match in dump order, or null. The pointer refers into boxes and holds as long
// as that vector is not resized.
const dumped_box *child(const std::vector<dumped_box> &boxes, const dumped_box &box,
                        const char *code)
{
    for (int c : box.children)
        if (has_code(boxes, c, code))
            return &boxes[c];
    return nullptr;
}

// Follows the path one child at a time and gives null as soon as a step is missing, so {"mdia",
// "mdhd"} can be asked of a track without checking mdia first. A null start is accepted too.
const dumped_box *descend(const std::vector<dumped_box> &boxes, const dumped_box *box,
                          std::initializer_list<const char *> path)
{
    for (const char *code : path) {
        if (!box)
            return nullptr;
        box = child(boxes, *box, code);
    }
    return box;
}

int64_t number_or(const std::string &text, int64_t none)
{
    return text.empty() ? none : std::stoll(text);
}

// The movie's values as the dump prints them, and the sample-entry code of each track.
movie_facts dumped_facts(const std::vector<dumped_box> &boxes,
                         std::map<std::string, std::string> *codes)
{
    movie_facts facts;
    for (const dumped_box &top : boxes) {
        // Top-level blocks are indented one level in the dump, so the missing parent, not level 0,
        // identifies them.
        if (top.parent != -1 || top.code != VELMOR_4CC('m', 'o', 'o', 'v'))
            continue;
        if (const dumped_box *mvhd = child(boxes, top, "mvhd"))
            facts.timescale = (uint32_t)std::stoul(field(*mvhd, "timescale"));
        for (int t : top.children) {
            if (!has_code(boxes, t, "trak"))
                continue;
            const dumped_box *trak = &boxes[t];
            track_facts track;
            const dumped_box *tkhd = child(boxes, *trak, "tkhd");
            uint32_t id = tkhd ? (uint32_t)std::stoul(field(*tkhd, "track_ID")) : 0;
            char hex[16];
            // The track map is keyed by this spelling, so track 1 must become 0x1 to meet the ids
            // from ffprobe_facts.
            snprintf(hex, sizeof(hex), "0x%x", id);
            track.id = hex;
            if (const dumped_box *mdhd = descend(boxes, trak, {"mdia", "mdhd"}))
                track.timescale = (uint32_t)std::stoul(field(*mdhd, "timescale"));
            const dumped_box *stbl = descend(boxes, trak, {"mdia", "minf", "stbl"});
            // -1 stands for a table that is absent, which keeps it apart from one present with 0
            // entries.
            auto entries = [&](const char *code) -> int64_t {
                const dumped_box *table = stbl ? child(boxes, *stbl, code) : nullptr;
                return table ? number_or(field(*table, "entry_count"), -1) : -1;
            };
            track.stts_entries = entries("stts");
            track.ctts_entries = entries("ctts");
            track.stsc_entries = entries("stsc");
            if (const dumped_box *stsz = stbl ? child(boxes, *stbl, "stsz") : nullptr) {
                // Cutting at the first space turns "4 (constant)" into 4; a value with no space is
                // kept whole, since find then returns npos.
                std::string size = field(*stsz, "sample_size"); // "N (constant)"
                track.sample_size = number_or(size.substr(0, size.find(' ')), -1);
                track.sample_count = number_or(field(*stsz, "sample_count"), -1);
                track.samples = (uint64_t)track.sample_count;
            }
            if (const dumped_box *stsd = stbl ? child(boxes, *stbl, "stsd") : nullptr)
                if (!stsd->children.empty())
                    (*codes)[track.id] = fourcc_text(boxes[stsd->children[0]].code);
            if (const dumped_box *elst = descend(boxes, trak, {"edts", "elst"})) {
                track.edit_count = number_or(field(*elst, "entry_count"), -1);
                std::string duration;
                // The values of an edit sit at level 2, below entry[n]. segment_duration is held
                // back until the media_time line completes the pair, so the dump must print them
                // in that order. The offsets 19 and 13 are the lengths of the two prefixes, and
                // media_time is parsed as signed because -1 marks an empty edit.
                for (const auto &[level, text] : elst->lines) {
                    if (level != 2)
                        continue;
                    if (text.rfind("segment_duration = ", 0) == 0)
                        duration = text.substr(19);
                    else if (text.rfind("media_time = ", 0) == 0)
                        facts.edits.push_back({std::stoull(duration), std::stoll(text.substr(13))});
                }
            }
            // Fragments add their runs' samples to the track.
            for (const dumped_box &traf : boxes) {
                // Fragments lie outside moov, so the whole list is searched for each track and the
                // match is made on the track_ID in tfhd. A table count of 0 with runs of 25 and 10
                // samples gives 35.
                if (traf.code != VELMOR_4CC('t', 'r', 'a', 'f'))
                    continue;
                const dumped_box *tfhd = child(boxes, traf, "tfhd");
                if (!tfhd || (uint32_t)std::stoul(field(*tfhd, "track_ID")) != id)
                    continue;
                for (int r : traf.children)
                    if (has_code(boxes, r, "trun"))
                        track.samples += std::stoull(field(boxes[r], "sample_count"));
            }
            facts.tracks[track.id] = track;
        }
    }
    return facts;
}

std::map<std::string, std::string> ffprobe_codec_tags(const std::string &path)
{
    std::map<std::string, std::string> tags;
    std::string rows = velmo_test::run_capture(
        "ffprobe -v error -show_entries stream=id,codec_tag_string -of csv=p=0 " +
        velmo_test::shell_quote(path));
    std::istringstream lines(rows);
    for (std::string row; std::getline(lines, row);) {
        size_t comma = row.find(',');
        if (comma != std::string::npos)
            tags[row.substr(0, comma)] = row.substr(comma + 1);
    }
    return tags;
}

} // namespace

// The files of every family of the box reader's own oracle test.
TEST(PrintTree, DumpListsFfprobeBoxesAndValues)
{
    const char *files[] = {
        "iso_faststart.mp4", "iso_frag.mp4", "iso_dash.mp4", "iso.ismv",
        "iso.mov",           "iso.3gp",      "iso.m4a",      "iso_text.mp4",
    };
    for (const char *name : files) {
        SCOPED_TRACE(name);
        std::string path = velmo_test::media_path(name);
        int result;
        std::string dump = dump_file(path, &result);
        EXPECT_EQ(result, 0);
        std::vector<dumped_box> boxes = parse_dump(dump);
        ASSERT_FALSE(boxes.empty());

        std::string trace = ffprobe_trace(path);
        std::vector<atom_t> got = dumped_atoms(boxes);
        bool resumed;
        std::vector<atom_t> expected = traced_atoms(trace, got, &resumed);
        // An empty list would let the loop in the resumed case pass without comparing anything.
        ASSERT_FALSE(expected.empty());
        if (!resumed) {
            // Reading order is file order, and the nesting is ffprobe's.
            sort_by_position(expected);
            EXPECT_EQ(got, expected);
        } else {
            // In this case std::unique drops neighbouring repeats and each traced atom must occur
            // exactly once in the dump. Order is not compared, and blocks the trace lacks do not
            // fail the test.
            expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
            for (const atom_t &a : expected)
                EXPECT_EQ(std::count(got.begin(), got.end(), a), 1) << a;
        }

        std::map<std::string, std::string> codes;
        movie_facts have = dumped_facts(boxes, &codes);
        movie_facts want = ffprobe_facts(path, trace);
        EXPECT_EQ(have.timescale, want.timescale);
        EXPECT_EQ(have.edits, want.edits);
        EXPECT_FALSE(codes.empty());
        std::map<std::string, std::string> tags = ffprobe_codec_tags(path);
        for (const auto &[id, t] : want.tracks) {
            SCOPED_TRACE("track " + id);
            // Checked first because operator[] on the next line would insert an empty track for a
            // missing id.
            ASSERT_TRUE(have.tracks.count(id));
            EXPECT_EQ(have.tracks[id], t);
            if (tags.count(id) && tags[id].find('[') == std::string::npos) {
                EXPECT_EQ(codes[id], tags[id]);
            }
        }
    }
}

// iso_faststart.mp4 is one second of 25 frames at 160x120 (time scale 12800) with AAC audio,
// written by ffmpeg's mp4 muxer: its brands, its movie header and its video decoding times
// are known, and these blocks pin the header, value and indentation forms. Where the boxes
// sit depends on the encoder's headers, so positions and sizes come from ffprobe's trace.
TEST(PrintTree, SmallFileBlocksReadAsWritten)
{
    std::string path = velmo_test::media_path("iso_faststart.mp4");
    int result;
    std::string dump = dump_file(path, &result);
    ASSERT_EQ(result, 0);
    bool resumed;
    // No dump atoms are passed, since here the trace serves just to look up positions and sizes.
    std::vector<atom_t> traced = traced_atoms(ffprobe_trace(path), {}, &resumed);
    // ASSERT macros return without a value and cannot be used in a lambda that returns an atom, so
    // a missing type is recorded with ADD_FAILURE and an empty atom lets the test run on.
    auto first = [&](const char *type) -> atom_t {
        for (const atom_t &a : traced)
            if (a.type == type)
                return a;
        ADD_FAILURE() << "ffprobe traced no " << type;
        return {};
    };
    // The video track comes first, so the first 'stts' is its own.
    const atom_t ftyp_atom = first("ftyp"), moov = first("moov"), mvhd_atom = first("mvhd"),
                 stts_atom = first("stts");
    auto at = [](const char *indent, const atom_t &a) {
        return std::string(indent) + "position = " + std::to_string(a.pos) + "\n" + indent +
               "size = " + std::to_string(a.size) + "\n";
    };
    // The text runs on into the moov header, so a fifth brand or a box between ftyp and moov would
    // break the match.
    const std::string ftyp = "    [ftyp: File Type Box]\n" + at("        ", ftyp_atom) +
                             "        major_brand = isom : ISO Base Media file format version 1\n"
                             "        minor_version = 512\n"
                             "        compatible_brands\n"
                             "            brand[0] = isom : ISO Base Media file format version 1\n"
                             "            brand[1] = iso2 : ISO Base Media file format version 2\n"
                             "            brand[2] = avc1 : Advanced Video Coding extensions\n"
                             "            brand[3] = mp41 : MP4 version 1\n"
                             "    [moov: Movie Box]\n" + at("        ", moov);
    EXPECT_EQ(dump.rfind(ftyp, 0), 0u) << dump.substr(0, 600);
    // The header holds time 0 for both dates, which prints as the 1904 epoch. 1000 ticks at a time
    // scale of 1000 make the one second, and next_track_ID is 3 after a video and an audio track.
    const std::string mvhd = "        [mvhd: Movie Header Box]\n" + at("            ", mvhd_atom) +
                             "            version = 0\n"
                             "            flags = 0x000000\n"
                             "            creation_time = UTC 1904/01/01, 00:00:00\n"
                             "            modification_time = UTC 1904/01/01, 00:00:00\n"
                             "            timescale = 1000\n"
                             "            duration = 1000 (00:00:01.000)\n"
                             "            rate = 1.000000\n"
                             "            volume = 1.000000\n"
                             "            reserved = 0x0000\n"
                             "            reserved = 0x00000000\n"
                             "            reserved = 0x00000000\n"
                             "            transformation matrix\n"
                             "                | a, b, u |   | 1.000000, 0.000000, 0.000000 |\n"
                             "                | c, d, v | = | 0.000000, 1.000000, 0.000000 |\n"
                             "                | x, y, w |   | 0.000000, 0.000000, 1.000000 |\n"
                             "            pre_defined = 0x00000000\n"
                             "            pre_defined = 0x00000000\n"
                             "            pre_defined = 0x00000000\n"
                             "            pre_defined = 0x00000000\n"
                             "            pre_defined = 0x00000000\n"
                             "            pre_defined = 0x00000000\n"
                             "            next_track_ID = 3\n"
                             "        [trak: Track Box]\n";
    EXPECT_NE(dump.find(mvhd), std::string::npos);
    // The video track's decoding times: 25 samples of 512 ticks.
    const std::string stts = "\n                        [stts: Decoding Time to Sample Box]\n" +
                             at("                            ", stts_atom) +
                             "                            version = 0\n"
                             "                            flags = 0x000000\n"
                             "                            entry_count = 1\n"
                             "                            entry[0]\n"
                             "                                sample_count = 25\n"
                             "                                sample_delta = 512\n"
                             "                        [stss: Sync Sample Box]\n";
    // The leading newline ties the match to the start of a line, so extra indentation would fail.
    // Six levels of four spaces lead to stts through moov, trak, mdia, minf and stbl. 25 samples
    // of 512 ticks make 12800, one second at the track's time scale, and the closing stss header
    // rules out a second entry.
    EXPECT_NE(dump.find(stts), std::string::npos);
}
