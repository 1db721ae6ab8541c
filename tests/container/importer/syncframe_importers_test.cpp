// The AC-3, Enhanced AC-3 and DTS importers: streams encoded by ffmpeg split into the access
// units ffprobe shows; byte fixtures for the substream layouts no encoder here makes, for
// configuration changes and for damaged streams.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "container/codecs/a52.h"
#include "container/codecs/codec_specific.h"
#include "container/codecs/codec_types.h"
#include "container/codecs/summary.h"
#include "importer_fixture.h"
#include "../codecs/codec_fixture.h"
#include "../codecs/dts_fixture.h"
#include "../codecs/vc1_fixture.h"
#include "../../isoreader/iso_fixture.h"

using namespace codec_test;

namespace {

// The reference side of the comparison with ffprobe: what it reports for one packet. `pts` and
// `duration` are in 1/90000 s, not in samples, and `md5` is the bare hex digest without ffprobe's
// "MD5:" prefix.
struct probe_packet {
    int64_t pts, duration;
    uint32_t size;
    bool key;
    std::string md5;
};

// ffprobe's packets of a raw stream, in its 1/90000 time base.
std::vector<probe_packet> ffprobe_packets(const std::string &path)
{
    // `csv=p=0` drops the section name from the start of each line, so a line begins with the pts.
    // The scan below relies on the columns arriving as pts, duration, size, flags, hash.
    std::string out = velmo_test::run_capture(
        "ffprobe -v error -show_data_hash md5 -show_entries packet=pts,duration,size,flags,data_hash"
        " -of csv=p=0 " + velmo_test::shell_quote(path));
    std::vector<probe_packet> packets;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        probe_packet p{};
        char flags[8] = {}, hash[64] = {};
        // The widths 7 and 63 leave room for the terminator in `flags` and `hash`. A line that
        // doesn't yield all five fields is skipped, so a packet without a numeric pts shows up
        // later as a packet count that differs from the unit count.
        if (sscanf(line.c_str(), "%ld,%ld,%u,%7[^,],MD5:%63s", &p.pts, &p.duration, &p.size, flags,
                   hash) == 5) {
            p.key = flags[0] == 'K';
            p.md5 = hash;
            packets.push_back(p);
        }
    }
    return packets;
}

// Gives a borrowed pointer into the importer's own list, or null when there is no summary. The
// cast is unchecked, which fits because only audio importers are used with it. Tests keep the
// pointer across calls that change the configuration and read the updated fields through it.
isom_audio_summary_t *first_summary(attached_importer &a)
{
    velmor_entry_t *entry = velmor_list_at(a.importer->summaries, 1);
    return entry ? (isom_audio_summary_t *)entry->data : nullptr;
}

// The box bytes of the summary's first record of `type`.
bytes_t record_bytes(isom_summary_t *summary, uint32_t type)
{
    // Records in another format are passed over even when the type matches, because only the
    // unstructured form holds plain bytes to copy.
    for (velmor_entry_t *e = summary->codec_specific->head; e; e = e->next) {
        isom_codec_specific_t *r = (isom_codec_specific_t *)e->data;
        if (r->type == type && r->format == VELMOR_CODEC_SPECIFIC_FORMAT_UNSTRUCTURED)
            return bytes_t(r->data.unstructured, r->data.unstructured + r->size);
    }
    // An empty result stands for "no such record". Callers compare or parse the bytes, so a
    // missing record fails there.
    return {};
}

// One encoding and the summary it must lead to. `args` go to the encoder along with the output
// format, `channels` counts the LFE channel (6 for 5.1), and `samples_per_frame` is also the
// expected DTS step between units.
struct oracle_case {
    const char *name;
    const char *input;
    const char *args;
    const importer_ops_t *ops;
    const isom_type_tag_t *codec_type;
    uint32_t frequency, channels, samples_per_frame;
};

// Each stream is encoded, listed by ffprobe and then read by the importer. Sizes, times, key flags
// and MD5 sums must agree packet by packet, so ffprobe's splitting serves as an independent
// reference for the access unit boundaries.
TEST(SyncframeImporters, AccessUnitsEqualFfprobePackets)
{
    // The table below stores `c_str()` pointers into these strings, so they must be named
    // variables that outlive it; a temporary would leave the pointers dangling.
    const std::string stereo = tone("stereo"), surround = tone("5.1"),
                      stereo44 = tone("stereo", 44100), surround44 = tone("5.1", 44100);
    const oracle_case cases[] = {
        {"ac3_48k.ac3", stereo.c_str(), "-c:a ac3 -b:a 96k -f ac3", &ac3_importer_ops,
         &VELMOR_CODEC_TYPE_ISO_AC_3, 48000, 2, 1536},
        // Frames of 834 and 836 bytes: an odd frmsizecod adds a word at 44.1 kHz.
        {"ac3_44k.ac3", stereo44.c_str(), "-c:a ac3 -b:a 192k -f ac3", &ac3_importer_ops,
         &VELMOR_CODEC_TYPE_ISO_AC_3, 44100, 2, 1536},
        {"ac3_51.ac3", surround.c_str(), "-c:a ac3 -b:a 384k -f ac3", &ac3_importer_ops,
         &VELMOR_CODEC_TYPE_ISO_AC_3, 48000, 6, 1536},
        {"eac3.eac3", stereo.c_str(), "-c:a eac3 -b:a 96k -f eac3", &eac3_importer_ops,
         &VELMOR_CODEC_TYPE_ISO_EC_3, 48000, 2, 1536},
        {"eac3_51.eac3", surround.c_str(), "-c:a eac3 -b:a 384k -f eac3", &eac3_importer_ops,
         &VELMOR_CODEC_TYPE_ISO_EC_3, 48000, 6, 1536},
        {"dts.dts", stereo.c_str(), "-c:a dca -strict -2 -f dts", &dts_importer_ops,
         &VELMOR_CODEC_TYPE_ISO_DTSC, 48000, 2, 512},
        {"dts_51_44k.dts", surround44.c_str(), "-c:a dca -strict -2 -f dts",
         &dts_importer_ops, &VELMOR_CODEC_TYPE_ISO_DTSC, 44100, 6, 512},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = encode("syncframe_oracle", c.name, c.input, c.args);
        ASSERT_FALSE(path.empty());
        std::vector<probe_packet> packets = ffprobe_packets(path);
        // Guards against an encoding that came out nearly empty, with which the per-unit loop
        // would prove very little.
        ASSERT_GT(packets.size(), 10u);

        attached_importer a(path);
        ASSERT_NE(a.importer, nullptr);
        // No importer is named here, unlike in the fixture tests that call `probe`. The name check
        // on the next line shows that the right one was picked for the stream.
        ASSERT_EQ(0, a.select());
        EXPECT_STREQ(c.ops->name, a.importer->funcs.name);
        isom_audio_summary_t *summary = first_summary(a);
        ASSERT_NE(summary, nullptr);
        EXPECT_EQ(1u, a.importer->summaries->entry_count);
        EXPECT_TRUE(isom_type_equal(*c.codec_type, summary->codec_type));
        EXPECT_EQ(c.frequency, summary->frequency);
        EXPECT_EQ(c.channels, summary->channels);
        EXPECT_EQ(c.samples_per_frame, summary->samples_per_frame);
        EXPECT_EQ(1u, summary->codec_specific->entry_count);

        int last = 0;
        std::vector<delivered_unit> units = drain_units(a, &last);
        EXPECT_EQ(IMPORT_STATUS_END, last);
        // Has to stop the test on a mismatch, since the loop indexes `packets` by unit number.
        ASSERT_EQ(packets.size(), units.size());
        // ffprobe adds up durations rounded down to its 1/90000 time base.
        uint32_t last_delta = a.last_delta();
        int64_t pts = 0;
        for (size_t i = 0; i < units.size(); i++) {
            const delivered_unit &u = units[i];
            // A unit lasts until the DTS of the next one. The last unit has no successor, so its
            // length comes from the importer's last delta.
            uint64_t duration = i + 1 < units.size() ? units[i + 1].dts - u.dts : last_delta;
            ASSERT_EQ(packets[i].size, u.length) << i;
            EXPECT_EQ(c.samples_per_frame * i, u.dts) << i;
            EXPECT_EQ(packets[i].pts, pts) << i;
            EXPECT_EQ(packets[i].duration, (int64_t)(duration * 90000 / c.frequency)) << i;
            // Rounding happens per packet and then accumulates, as in ffprobe. At 44100 Hz a
            // 512-sample frame is 1044.9 ticks and counts as 1044, so the tenth following packet
            // is at 10440, not 10448. Converting `u.dts` directly would drift away from the
            // expected values.
            pts += (int64_t)(duration * 90000 / c.frequency);
            EXPECT_EQ(u.dts, u.cts) << i;
            EXPECT_EQ(packets[i].key ? 1u : 0u, u.ra_flags) << i;
            EXPECT_EQ(packets[i].md5, velmo_test::md5_hex(u.data.data(), u.data.size())) << i;
            EXPECT_EQ(c.ops == &dts_importer_ops ? 0u : 1u, u.pre_roll) << i;
        }
        // The end stays the end.
        velmor_sample_t *s = nullptr;
        EXPECT_EQ(IMPORT_STATUS_END, a.next(&s));
        EXPECT_EQ(nullptr, s);
    }
}

// An AC-3 syncframe of the given header fields, padded to its size with zeros.
bytes_t ac3_frame(uint8_t fscod, uint8_t frmsizecod, uint8_t acmod, uint8_t lfeon, uint32_t size)
{
    // Nothing ties `size` to the header codes: the caller has to pass the size that `fscod` and
    // `frmsizecod` stand for, such as 512 for codes 0 and 16. With another size the next syncword
    // would not be where the header says.
    bit_writer w;
    w.put(16, 0x0B77);
    w.put(16, 0); // crc1
    w.put(2, fscod);
    w.put(6, frmsizecod);
    w.put(5, 8); // bsid
    w.put(3, 0); // bsmod
    w.put(3, acmod);
    // The mix level and surround mode fields exist only for some layouts and come before `lfeon`.
    // For acmod 7 the first two conditions hold and four bits are written; for acmod 2 only the
    // third holds and two are written. A wrong count would make a parser read `lfeon` from the
    // wrong bit.
    if ((acmod & 1) && acmod != 1)
        w.put(2, 0);
    if (acmod & 4)
        w.put(2, 0);
    if (acmod == 2)
        w.put(2, 0);
    w.put(1, lfeon);
    w.pad_to(size);
    return w.bytes;
}

// An E-AC-3 syncframe at 48 kHz, padded to its size (even, at most 4096) with zeros.
bytes_t eac3_frame(uint8_t strmtyp, uint8_t substreamid, uint8_t numblkscod, uint8_t acmod,
                   uint8_t lfeon, uint32_t size, uint16_t chanmap = 0)
{
    bit_writer w;
    w.put(16, 0x0B77);
    w.put(2, strmtyp);
    w.put(3, substreamid);
    // The field holds the size in 16-bit words minus one: 256 bytes give 127, and 4096 bytes give
    // 2047, the largest value 11 bits can hold. An odd size would be rounded down here and no
    // longer match the padding.
    w.put(11, size / 2 - 1);
    w.put(2, 0); // fscod
    // Codes 0, 1, 2 and 3 mean 1, 2, 3 and 6 blocks of 256 samples. Code 3 is therefore a full
    // 1536-sample access unit by itself.
    w.put(2, numblkscod);
    w.put(3, acmod);
    w.put(1, lfeon);
    w.put(5, 16); // bsid
    w.put(5, 31); // dialnorm
    w.put(1, 0);  // compre
    // Dual mono carries a second dialnorm and compre pair for its other channel.
    if (acmod == 0) {
        w.put(5, 31);
        w.put(1, 0);
    }
    // Only a dependent substream has the channel map flag. A `chanmap` of 0 writes the flag as 0
    // and leaves the map out, so an all-zero map can't be produced with this helper.
    if (strmtyp == 1) {
        w.put(1, chanmap ? 1 : 0);
        if (chanmap)
            w.put(16, chanmap);
    }
    w.put(1, 0); // mixmdate
    w.put(1, 0); // infomdate
    // This bit is present only in an independent substream with fewer than six blocks. Writing it
    // in other cases would shift the `addbsie` flag after it.
    if (strmtyp == 0 && numblkscod != 3)
        w.put(1, 0); // convsync
    w.put(1, 0);     // addbsie
    w.pad_to(size);
    return w.bytes;
}

// Keeps the first `size` bytes. Callers pass less than the full length; a larger value would
// append zeros instead of cutting.
bytes_t head(bytes_t bytes, size_t size)
{
    bytes.resize(size);
    return bytes;
}

// Joins `times` copies end to end; zero copies give an empty stream.
bytes_t repeat(const bytes_t &part, int times)
{
    bytes_t all;
    for (int i = 0; i < times; i++)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Six frames run through three configurations: 44.1 kHz stereo, 48 kHz stereo and 48 kHz 5.1. The
// one summary is checked as it changes, and at the end the decoder record has to describe the last
// configuration.
TEST(Ac3Importer, FrameSizesAndConfigurationChanges)
{
    // frmsizecod 9 at 44.1 kHz is the odd code of row 4: one word more than frmsizecod 8.
    bytes_t odd = ac3_frame(1, 9, 2, 0, 280), even = ac3_frame(1, 8, 2, 0, 278);
    bytes_t surround = ac3_frame(0, 16, 7, 1, 512);
    bytes_t stream = concat({odd, even, odd, ac3_frame(0, 16, 2, 0, 512), surround, surround});
    attached_importer a(stream);
    ASSERT_EQ(0, a.probe(ac3_importer_ops));
    isom_audio_summary_t *summary = first_summary(a);
    ASSERT_NE(summary, nullptr);
    EXPECT_EQ(44100u, summary->frequency);
    // This limit isn't measured from the stream, whose largest frame has 512 bytes.
    EXPECT_EQ(3840u, summary->max_au_length);
    const uint32_t expected_lengths[] = {280, 278, 280, 512, 512, 512};
    // The bit rate alternating within a pair of codes keeps the status; the rate and then the
    // channel layout changing give 1 with the first unit of each new configuration.
    const int expected_results[] = {0, 0, 0, 1, 1, 0};
    // DTS counts samples and not seconds, so it keeps rising by 1536 across the change of rate:
    // unit 3, the first at 48 kHz, is at 4608.
    for (int i = 0; i < 6; i++) {
        velmor_sample_t *s = nullptr;
        EXPECT_EQ(expected_results[i], a.next(&s)) << i;
        ASSERT_NE(s, nullptr) << i;
        EXPECT_EQ(expected_lengths[i], s->length) << i;
        EXPECT_EQ(1536u * i, s->dts) << i;
        free_sample(s);
        // The summary must already describe the new configuration when the call returning 1 comes
        // back. At this point only the rate has changed; the layout follows with unit 4.
        if (i == 3) {
            EXPECT_EQ(48000u, summary->frequency);
            EXPECT_EQ(2u, summary->channels);
        }
    }
    EXPECT_EQ(6u, summary->channels);
    ac3_specific_params_t params{};
    // `record_bytes` returns the first record of the type, so an old stereo record left ahead of
    // the new one would fail the acmod check.
    bytes_t dac3 = record_bytes(summary, VELMOR_CODEC_SPECIFIC_DATA_TYPE_AC3);
    ASSERT_EQ(0, ac3_parse_dac3_bytes(&params, dac3.data(), dac3.size()));
    EXPECT_EQ(7, params.acmod);
    EXPECT_EQ(1, params.lfeon);
    EXPECT_EQ(1u, a.importer->summaries->entry_count);
    velmor_sample_t *s = nullptr;
    EXPECT_EQ(IMPORT_STATUS_END, a.next(&s));
    EXPECT_EQ(1536u, a.last_delta());
}

// Expectations for one stream. When `probe` is not 0 the fields after it are unused, because the
// test goes on to the next case.
struct eac3_case {
    const char *what;
    bytes_t stream;
    int probe;
    std::vector<uint32_t> syncframes_per_unit; // of the delivered units, each of `frame_size`
    int last_result;
    uint32_t last_delta;
    uint32_t channels;
    bytes_t dec3_payload; // after the box header, when checked
};

// Checks how syncframes are grouped: independent ones are gathered until they hold six blocks, and
// a dependent one joins the unit of the independent one before it. Each unit must be an unbroken
// slice of the input.
TEST(Eac3Importer, AssemblesSubstreamsIntoAccessUnits)
{
    const uint32_t F = 256; // every fixture syncframe's size
    bytes_t one_block = eac3_frame(0, 0, 0, 2, 0, F), three_blocks = eac3_frame(0, 0, 2, 2, 0, F),
            six_blocks = eac3_frame(0, 0, 3, 2, 0, F);
    // A 5.1 core with a dependent substream carrying the Lc/Rc pair (chanmap 0x0400, chan_loc
    // 0x100).
    bytes_t core = eac3_frame(0, 0, 3, 7, 1, F), dependent = eac3_frame(1, 0, 3, 2, 0, F, 0x0400);
    // In the mixed case the first six-block syncframe is a whole unit. The next unit starts with
    // three blocks, and adding six makes nine, so the read fails with -1 and a last delta of 0. In
    // the dependent case, eight channels are the six of the 5.1 core plus the Lc/Rc pair.
    const eac3_case cases[] = {
        {"six 1-block syncframes a unit, the last unit short", repeat(one_block, 15), 0,
         {6, 6, 3}, IMPORT_STATUS_END, 3 * 256, 2, {}},
        {"one 6-block syncframe a unit", repeat(six_blocks, 4), 0, {1, 1, 1, 1},
         IMPORT_STATUS_END, 6 * 256, 2, {}},
        {"an independent and a dependent substream", repeat(concat({core, dependent}), 3), 0,
         {2, 2, 2}, IMPORT_STATUS_END, 6 * 256, 8,
         // data_rate 0, num_ind_sub 0; fscod 0, bsid 16, bsmod 0, acmod 7, lfeon 1;
         // num_dep_sub 1, chan_loc 0x100.
         {0x00, 0x00, 0x20, 0x0F, 0x03, 0x00}},
        {"3-block and 6-block syncframes pass six blocks",
         concat({six_blocks, three_blocks, six_blocks, six_blocks}), 0, {1}, -1, 0, 2, {}},
        {"a dependent substream first", concat({dependent, core}), -3, {}, 0, 0, 0, {}},
        {"no bytes", {}, -3, {}, 0, 0, 0, {}},
        {"four bytes", {0x0B, 0x77, 0, 0}, -3, {}, 0, 0, 0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        attached_importer a(c.stream);
        ASSERT_TRUE(a.probes_as(eac3_importer_ops, c.probe));
        if (c.probe != 0)
            continue;
        isom_audio_summary_t *summary = first_summary(a);
        ASSERT_NE(summary, nullptr);
        EXPECT_EQ(48000u, summary->frequency);
        EXPECT_EQ(c.channels, summary->channels);
        // The limit allows the largest syncframe, 4096 bytes, for each syncframe of the first
        // unit: 6 * 4096 = 24576 for one-block syncframes, although the fixtures use 256 bytes
        // each.
        EXPECT_EQ(4096u * c.syncframes_per_unit[0], summary->max_au_length);
        if (!c.dec3_payload.empty()) {
            bytes_t dec3 = record_bytes(summary, VELMOR_CODEC_SPECIFIC_DATA_TYPE_EAC3);
            EXPECT_EQ(make_box("dec3", c.dec3_payload), dec3);
        }
        int last = 0;
        std::vector<delivered_unit> units = drain_units(a, &last);
        EXPECT_EQ(c.last_result, last);
        ASSERT_EQ(c.syncframes_per_unit.size(), units.size());
        // Tracks where the next unit starts in the input. Comparing against that slice shows that
        // no byte is dropped, repeated or reordered between units.
        uint32_t offset = 0;
        for (size_t i = 0; i < units.size(); i++) {
            uint32_t length = F * c.syncframes_per_unit[i];
            ASSERT_EQ(length, units[i].length) << i;
            EXPECT_EQ(bytes_t(c.stream.begin() + offset, c.stream.begin() + offset + length),
                      units[i].data) << i;
            EXPECT_EQ(1536u * i, units[i].dts) << i;
            EXPECT_EQ(1u, units[i].pre_roll) << i;
            offset += length;
        }
        // A short last unit shows only here: three one-block syncframes give 3 * 256 = 768, while
        // the DTS steps before it are all 1536.
        EXPECT_EQ(c.last_delta, a.last_delta());
    }
}

// A changed set of substreams must be announced by a result of 1 on the very unit that brings it,
// with the existing summary rewritten and no second one added.
TEST(Eac3Importer, ASubstreamSetThatChangesUpdatesTheSummaryInPlace)
{
    bytes_t stereo = eac3_frame(0, 0, 3, 2, 0, 256), surround = eac3_frame(0, 0, 3, 7, 1, 256);
    bytes_t dependent = eac3_frame(1, 0, 3, 2, 0, 256, 0x0400);
    // The three vectors run in parallel, one entry per delivered unit; `channels` is what the
    // summary must say right after that unit was returned.
    struct row {
        const char *what;
        bytes_t stream;
        std::vector<int> results; // of the calls that deliver a unit
        std::vector<uint32_t> lengths, channels;
    } rows[] = {
        {"a dependent substream joins", concat({stereo, stereo, surround, dependent, surround, dependent}),
         {0, 0, 1, 0}, {256, 256, 512, 512}, {2, 2, 8, 8}},
        // The last unit brings the change: delivered once, under 1, and the end follows.
        {"the last unit changes", concat({stereo, stereo, surround}), {0, 0, 1}, {256, 256, 256},
         {2, 2, 6}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        attached_importer a(r.stream);
        ASSERT_EQ(0, a.probe(eac3_importer_ops));
        isom_audio_summary_t *summary = first_summary(a);
        ASSERT_NE(summary, nullptr);
        for (size_t i = 0; i < r.results.size(); i++) {
            velmor_sample_t *s = nullptr;
            EXPECT_EQ(r.results[i], a.next(&s)) << i;
            ASSERT_NE(s, nullptr) << i;
            EXPECT_EQ(r.lengths[i], s->length) << i;
            EXPECT_EQ(1536u * i, s->dts) << i;
            free_sample(s);
            EXPECT_EQ(r.channels[i], summary->channels) << i;
        }
        // Follows the latest substream set: two 256-byte syncframes in the last unit give 8192,
        // one gives 4096.
        EXPECT_EQ(4096u * (r.lengths.back() / 256), summary->max_au_length);
        EXPECT_EQ(1u, a.importer->summaries->entry_count);
        velmor_sample_t *s = nullptr;
        EXPECT_EQ(IMPORT_STATUS_END, a.next(&s));
        EXPECT_EQ(nullptr, s);
        EXPECT_EQ(6u * 256, a.last_delta());
    }
}

// A core frame of (`blocks` + 1) * 32 samples: 15 gives 512 and 127 gives 4096. The default
// `sfreq` 13 is 48 kHz, and 6 is 11025 Hz.
bytes_t dts_core(uint32_t blocks = 15, uint32_t sfreq = 13)
{
    core_fields f;
    f.blocks = blocks;
    f.sfreq = sfreq;
    f.fsize = 255;
    return core_frame(f);
}

// An extension substream with one asset. Coding mode 2 needs a real LBR header as its data; for
// the other mode used here 20 zero bytes are enough.
bytes_t dts_extension(uint32_t index, uint32_t coding_mode = 3)
{
    asset_spec asset;
    asset.coding_mode = coding_mode;
    asset.speaker_mask = 0x0003;
    asset.data = coding_mode == 2 ? lbr_header(12, 0x0003, 0x20 | 0x04 | 0x01) : bytes_t(20, 0);
    return extension_substream({asset}, 0x01, 0, index);
}

// `frame` lists the substreams that together make one access unit. The length of `pre_roll`
// doubles as the expected number of units.
struct dts_case {
    const char *what;
    std::vector<bytes_t> frame; // one frame's substreams, repeated
    int frames;
    int probe;
    uint32_t frequency, samples_per_frame;
    std::vector<uint32_t> pre_roll; // of the delivered units; their count
};

TEST(DtsImporter, AssemblesSubstreamsIntoAccessUnits)
{
    // X96 behind the core: 96 kHz in the record, the 48 kHz family in the summary.
    bytes_t x96 = core_with_extension(2, 0x1D95F262, 2013 - 40, 39);
    // At 11025 Hz the summary uses 44100 Hz, so the 512 samples of the core count as 512 * 4 =
    // 2048. The two extension-only cases show where units end: index 1 joins the unit of index 0,
    // and another index 0 starts the next one.
    const dts_case cases[] = {
        {"core only", {dts_core()}, 3, 0, 48000, 512, {0, 0, 0}},
        // 4096 samples in both.
        {"core and an extension substream", {dts_core(127), dts_extension(0)}, 3, 0, 48000, 4096,
         {0, 0, 0}},
        {"extension substreams only", {dts_extension(0)}, 3, 0, 48000, 4096, {0, 0, 0}},
        {"extension substreams 0 and 1", {dts_extension(0), dts_extension(1)}, 3, 0, 48000, 4096,
         {0, 0, 0}},
        {"an LBR component", {dts_extension(0, 2)}, 3, 0, 48000, 4096, {1, 1, 1}},
        {"core with X96", {x96}, 2, 0, 48000, 512, {0, 0}},
        {"core at 11025 Hz", {dts_core(15, 6)}, 2, 0, 44100, 2048, {0, 0}},
        {"a single frame", {dts_core()}, 1, 0, 48000, 512, {0}},
        {"seven bytes", {bytes_t{0x7F, 0xFE, 0x80, 0x01, 0, 0, 0}}, 1, -3, 0, 0, {}},
        {"no bytes", {}, 1, -3, 0, 0, {}},
        {"not DTS", {bytes_t(64, 0x55)}, 1, -1, 0, 0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        bytes_t unit;
        for (const auto &part : c.frame)
            unit.insert(unit.end(), part.begin(), part.end());
        bytes_t stream = repeat(unit, c.frames);
        attached_importer a(stream);
        ASSERT_TRUE(a.probes_as(dts_importer_ops, c.probe));
        if (c.probe != 0)
            continue;
        isom_audio_summary_t *summary = first_summary(a);
        ASSERT_NE(summary, nullptr);
        EXPECT_EQ(c.frequency, summary->frequency);
        EXPECT_EQ(c.samples_per_frame, summary->samples_per_frame);
        // The same limit is expected in every case that probes, whatever the size of its units.
        EXPECT_EQ(0x24000u, summary->max_au_length);
        // Probing reads ahead. With a single frame it has already met the end of the stream, yet
        // that frame is still waiting and must come out of the drain below.
        EXPECT_EQ(c.frames == 1 ? IMPORT_STATUS_END : IMPORT_STATUS_OK, a.importer->status);
        int last = 0;
        std::vector<delivered_unit> units = drain_units(a, &last);
        EXPECT_EQ(IMPORT_STATUS_END, last);
        ASSERT_EQ(c.pre_roll.size(), units.size());
        for (size_t i = 0; i < units.size(); i++) {
            EXPECT_EQ(unit, units[i].data) << i;
            EXPECT_EQ(c.samples_per_frame * i, units[i].dts) << i;
            EXPECT_EQ(c.pre_roll[i], units[i].pre_roll) << i;
        }
        EXPECT_EQ(c.samples_per_frame, a.last_delta());
    }
}

// One damaged stream. When `probe` is not 0 the stream is refused at the start, and the last two
// fields are unused.
struct hostile_case {
    const char *what;
    const importer_ops_t *ops;
    bytes_t stream;
    int probe;
    size_t units;    // delivered before the last call
    int last_result; // of the call after them
};

// Damage after two good frames costs the formats differently. AC-3 delivers both, while E-AC-3 and
// DTS have to look at what follows to know that a unit is complete, so the second is lost with the
// error and only one comes out.
TEST(SyncframeImporters, DamagedStreamsEndWithAnErrorOrTheFramesPresent)
{
    bytes_t ac3 = ac3_frame(0, 16, 2, 0, 512);
    bytes_t eac3 = eac3_frame(0, 0, 3, 2, 0, 256);
    bytes_t dts = dts_core();
    bytes_t garbage(37, 0xA5);
    bytes_t zero_length_eac3 = eac3_frame(0, 0, 3, 2, 0, 256);
    // Byte 2 holds strmtyp, substreamid and the top three bits of frmsiz. The mask clears only
    // those three, so the syncframe keeps its type and id, and the size becomes (0 + 1) * 2 = 2.
    zero_length_eac3[2] &= 0xF8; // frmsiz 0: a syncframe of 2 bytes
    zero_length_eac3[3] = 0;
    bytes_t long_eac3 = eac3_frame(0, 0, 3, 2, 0, 256);
    long_eac3[2] |= 0x07; // frmsiz 2047: 4096 bytes, past the end
    long_eac3[3] = 0xFF;
    // One whole frame and 100 bytes of the second. DTS still counts the cut frame as a unit,
    // whereas the cut E-AC-3 stream in the table ends in an error.
    bytes_t cut_dts = head(concat({dts, dts}), dts.size() + 100);
    bytes_t tiny_exss = extension_substream({asset_spec{3, true, 3, 0, bytes_t(4, 0)}}, 1, 9);
    const hostile_case cases[] = {
        {"AC-3: garbage between syncframes", &ac3_importer_ops, concat({ac3, ac3, garbage, ac3}), 0, 2, -1},
        {"AC-3: then E-AC-3", &ac3_importer_ops, concat({ac3, ac3, eac3, eac3}), 0, 2, -1},
        {"AC-3: one byte of garbage first", &ac3_importer_ops, concat({bytes_t{0}, ac3}), -3, 0, 0},
        // The last frame's missing bytes are zeros, not bytes of the frame before.
        {"AC-3: cut inside the last frame", &ac3_importer_ops,
         head(concat({ac3, ac3}), 700), 0, 2, 2},
        {"E-AC-3: garbage between syncframes", &eac3_importer_ops,
         concat({eac3, eac3, garbage, eac3}), 0, 1, -1},
        {"E-AC-3: then AC-3", &eac3_importer_ops, concat({eac3, eac3, ac3}), 0, 1, -1},
        {"E-AC-3: a syncframe of 2 bytes", &eac3_importer_ops, concat({eac3, zero_length_eac3, eac3}), 0, 1, -1},
        {"E-AC-3: a frame size past the end", &eac3_importer_ops, long_eac3, -3, 0, 0},
        {"E-AC-3: cut inside the last frame", &eac3_importer_ops,
         head(concat({eac3, eac3, eac3}), 600), 0, 1, -1},
        {"E-AC-3: trailing bytes shorter than a header", &eac3_importer_ops,
         concat({eac3, eac3, bytes_t{1, 2, 3}}), 0, 2, 2},
        {"DTS: garbage between frames", &dts_importer_ops, concat({dts, dts, garbage, dts}), 0, 1, -1},
        {"DTS: then AC-3", &dts_importer_ops, concat({dts, dts, ac3}), 0, 1, -1},
        {"DTS: an extension substream under 10 bytes", &dts_importer_ops, concat({dts, dts, tiny_exss, dts}), 0, 1, -1},
        {"DTS: cut inside the last frame", &dts_importer_ops, cut_dts, 0, 2, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        attached_importer a(c.stream);
        ASSERT_EQ(c.probe, a.probe(*c.ops));
        if (c.probe != 0)
            continue;
        int last = 0;
        std::vector<delivered_unit> units = drain_units(a, &last);
        EXPECT_EQ(c.units, units.size());
        EXPECT_EQ(c.last_result, last);
        // Once the stream ended or failed, it stays so.
        velmor_sample_t *s = nullptr;
        // `s` starts as null and must stay null, so a repeated call may neither hand out a
        // leftover unit nor turn an error into a normal end.
        EXPECT_EQ(c.last_result, a.next(&s));
        EXPECT_EQ(nullptr, s);
    }
}

TEST(SyncframeImporters, AFrameCutShortEndsInZeros)
{
    bytes_t ac3 = ac3_frame(0, 16, 2, 0, 512);
    // The rest of the frame is zeros, so stale data would go unnoticed. This marker lies beyond
    // the 100 bytes kept of the second frame: if the buffer still held the first frame, unit 1
    // would have 0x77 at offset 300.
    ac3[300] = 0x77;
    bytes_t stream = concat({ac3, ac3});
    stream.resize(512 + 100);
    attached_importer a(stream);
    ASSERT_EQ(0, a.probe(ac3_importer_ops));
    int last = 0;
    std::vector<delivered_unit> units = drain_units(a, &last);
    ASSERT_EQ(2u, units.size());
    EXPECT_EQ(IMPORT_STATUS_END, last);
    // The length comes from the frame header and stays 512, although only 100 bytes were there;
    // the other 412 are checked to be zeros.
    ASSERT_EQ(512u, units[1].length);
    EXPECT_EQ(bytes_t(stream.begin() + 512, stream.end()),
              bytes_t(units[1].data.begin(), units[1].data.begin() + 100));
    EXPECT_EQ(bytes_t(412, 0), bytes_t(units[1].data.begin() + 100, units[1].data.end()));
}

// The ISO-media sources probe every importer: a raw stream is recognised as what it is, which
// leaves a movie without tracks, and the open fails with the reason.
TEST(ElementaryStreams, AnIsoSourceOfARawStreamHasNoTrack)
{
    std::string dir = velmo_test::make_scratch_dir("raw_streams");
    bit_writer picture;
    picture.put(3, 6); // an I frame
    picture.put(32, 0x12345678);
    // The smallest VC-1 stream used here: a sequence header, an entry point and one picture. It is
    // built by hand, while the other inputs are a media file and two encodings.
    bytes_t vc1 = concat({sequence_header(sequence_fields()), entry_point_header(0, 1, 0, false),
                          ebdu(0x0D, picture)});
    velmo_test::write_file(dir + "/stream.vc1", vc1.data(), vc1.size());
    const std::string paths[] = {
        velmo_test::media_path("ac3.ac3"),
        encode("raw_streams", "stream.eac3", tone("stereo"), "-c:a eac3 -f eac3"),
        encode("raw_streams", "stream.dts", tone("stereo"), "-c:a dca -strict -2 -f dts"),
        dir + "/stream.vc1",
    };
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        ASSERT_FALSE(path.empty());
        velmo_test::iso_source_t source;
        EXPECT_FALSE(source.open(path));
        // Checking the logged reason keeps the test from passing when the open fails for some
        // other cause, such as an unreadable path.
        EXPECT_NE(std::string::npos, source.log.text.find("The number of tracks equals 0.\n"))
            << source.log.text;
    }
}

} // namespace
