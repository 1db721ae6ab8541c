/*
 * Tests the MPEG-4 Systems descriptors in 'esds' and 'iods' boxes: reading bytes into a tree,
 * writing, printing and editing the tree, and converting codec-specific records between raw and
 * structured form. Input comes from files made by ffmpeg, whose boxes mp4_walker cuts out and
 * whose values ffprobe confirms, and from byte lists put together by hand with cat(), es_head()
 * and nested_es(). read_tree() and write_tree() work on bare descriptors, while parse_esds() takes
 * a whole box with its 12-byte head. Trees, records, streams and summaries are held by unique_ptr
 * types that call the library's own release functions.
 */
#include "container/codecs/mp4sys.h"

#include "container/codecs/codec_types.h"
#include "container/codecs/mp4a.h"
#include "container/codecs/summary.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mp4_walker.h"

namespace {

using bytes_t = std::vector<uint8_t>;
using mp4_walker::codec_media;

struct specific_deleter {
    void operator()(isom_codec_specific_t *specific) const { isom_codec_specific_destroy(specific); }
};
using specific_ptr = std::unique_ptr<isom_codec_specific_t, specific_deleter>;

// Holds the root of a tree. A child must not get a tree_ptr of its own while it is attached, or it
// would be released twice. unique_ptr skips the deleter for null, so a refused read needs no
// special care.
struct tree_deleter {
    void operator()(mp4sys_descriptor_t *descriptor) const { mp4sys_remove_descriptor(descriptor); }
};
using tree_ptr = std::unique_ptr<mp4sys_descriptor_t, tree_deleter>;

struct bs_deleter {
    void operator()(velmor_bs_t *bs) const { velmor_bs_destroy(bs); }
};
using bs_ptr = std::unique_ptr<velmor_bs_t, bs_deleter>;

struct summary_deleter {
    void operator()(isom_summary_t *summary) const { velmor_free_summary(summary); }
};
using summary_ptr = std::unique_ptr<isom_summary_t, summary_deleter>;

// Wraps raw box bytes in an unstructured record, the form a box reader would hand to the parser.
// The malloc'ed copy is left to the record, so nothing here frees it.
specific_ptr unstructured_esds(const bytes_t &box)
{
    specific_ptr record(isom_codec_specific_create(VELMOR_CODEC_SPECIFIC_DATA_TYPE_MP4SYS_DECODER_CONFIG,
                                                   VELMOR_CODEC_SPECIFIC_FORMAT_UNSTRUCTURED));
    // At least one byte is requested because malloc(0) may return null; `size` below still says 0
    // for an empty box.
    record->data.unstructured = (uint8_t *)malloc(box.size() ? box.size() : 1);
    if (!box.empty())
        memcpy(record->data.unstructured, box.data(), box.size());
    record->size = (uint32_t)box.size();
    return record;
}

// The result of parsing 'esds' box bytes, and the parsed record when it worked.
int parse_esds(const bytes_t &box, specific_ptr *parsed = nullptr)
{
    specific_ptr src = unstructured_esds(box);
    specific_ptr dst(isom_codec_specific_create(VELMOR_CODEC_SPECIFIC_DATA_TYPE_MP4SYS_DECODER_CONFIG,
                                                VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED));
    int result = mp4sys_parse_esds(dst.get(), src.get());
    // The record is handed over whatever the result was, so a caller checks the result before
    // using data.structured. Without `parsed` it is destroyed on return.
    if (parsed)
        *parsed = std::move(dst);
    return result;
}

// Reads one descriptor, with whatever is nested in it, as a root without a parent. The stream is
// destroyed on return while the tree lives on, so the tree cannot keep pointers into the stream's
// buffer. The result is null when the reader refuses the bytes.
tree_ptr read_tree(const bytes_t &bytes)
{
    bs_ptr bs(velmor_bs_create());
    if (!bytes.empty())
        velmor_bs_import(bs.get(), bytes.data(), (uint32_t)bytes.size());
    return tree_ptr(mp4sys_read_descriptor(bs.get(), nullptr));
}

bytes_t write_tree(mp4sys_descriptor_t *tree)
{
    bs_ptr bs(velmor_bs_create());
    // The sizes are brought up to date before writing because each one stands ahead of the body it
    // measures. This changes the size fields of the caller's tree.
    mp4sys_update_sizes(tree);
    EXPECT_EQ(mp4sys_write_descriptor(bs.get(), tree), 0);
    uint32_t size = 0;
    uint8_t *data = velmor_bs_export(bs.get(), &size);
    bytes_t out(data, data + size);
    free(data);
    return out;
}

std::string print_to_string(void (*print)(FILE *, const void *), const void *what)
{
    char *text = nullptr;
    size_t length = 0;
    FILE *fp = open_memstream(&text, &length);
    print(fp, what);
    // Closing flushes the last output and settles `text` and `length`; reading them earlier could
    // miss part of the text.
    fclose(fp);
    std::string out(text, length);
    free(text);
    return out;
}

// Joins the parts in order. A braced part is a list of byte values, so {0} adds one zero byte and
// is not a vector of length zero.
bytes_t cat(std::initializer_list<bytes_t> parts)
{
    bytes_t out;
    for (const auto &part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// An 'esds' box around descriptor bytes.
bytes_t esds_box(const bytes_t &descriptors)
{
    // The 12 bytes are the size (4), the type (4) and the version with flags (4). For 23
    // descriptor bytes the size is 35, written as 00 00 00 23.
    uint32_t size = (uint32_t)descriptors.size() + 12;
    return cat({{(uint8_t)(size >> 24), (uint8_t)(size >> 16), (uint8_t)(size >> 8), (uint8_t)size},
                {'e', 's', 'd', 's', 0, 0, 0, 0},
                descriptors});
}

// The 'esds' of the first sample entry, directly inside it or inside its QuickTime 'wave'.
bytes_t esds_of(const std::string &path, bool visual)
{
    mp4_walker::sample_entry_t entry = mp4_walker::first_entry(path, visual);
    // The pointer leads into entry.children, so the bytes are copied out while `entry` is still
    // alive.
    if (const mp4_walker::box_t *esds = mp4_walker::child(entry.children, "esds"))
        return esds->bytes;
    if (const mp4_walker::box_t *wave = mp4_walker::child(entry.children, "wave")) {
        auto inside = mp4_walker::boxes_in(wave->payload(), wave->payload_size());
        if (const mp4_walker::box_t *esds = mp4_walker::child(inside, "esds"))
            return esds->bytes;
    }
    return {};
}

// `visual` decides two things: how many bytes of fields are skipped to reach the child boxes, and
// whether ffprobe is asked for v:0 or a:0. The two numbers are what the decoder configuration must
// hold.
struct real_esds_case {
    const char *file;
    bool visual;
    uint32_t object_type;
    uint32_t stream_type;
};

// Object type 0x40 is MPEG-4 audio, 0x6B MPEG-1 audio and 0x20 MPEG-4 video; stream type 0x05 is
// audio and 0x04 visual.
const real_esds_case real_esds_cases[] = {
    {"aac.m4a", false, 0x40, 0x05},       {"aac48_mono.mp4", false, 0x40, 0x05},
    {"aac71.m4a", false, 0x40, 0x05},     {"aac.mov", false, 0x40, 0x05},
    {"mp3.mp4", false, 0x6B, 0x05},       {"mpeg4.mp4", true, 0x20, 0x04},
};

// Every field the library keeps agrees with the file's own bytes and with ffprobe; the tree
// writes back byte for byte; the structured record builds bytes that parse to the same.
TEST(Mp4sysRealRecords, EsdsFromFfmpegFiles)
{
    for (const real_esds_case &c : real_esds_cases) {
        SCOPED_TRACE(c.file);
        const std::string &path = codec_media(c.file);
        bytes_t box = esds_of(path, c.visual);
        // 35 bytes is the smallest 'esds' the parser takes. The check also stops the test when no
        // box was found, before offsets 12, 17 and 18 are used.
        ASSERT_GE(box.size(), 35u);
        bytes_t extradata = mp4_walker::ffprobe_extradata(path, c.visual ? "v:0" : "a:0");

        specific_ptr parsed;
        ASSERT_EQ(parse_esds(box, &parsed), 0);
        auto *params = (mp4sys_decoder_params_t *)parsed->data.structured;
        EXPECT_EQ(params->objectTypeIndication, c.object_type);
        EXPECT_EQ(params->streamType, c.stream_type);
        // ffprobe shows no extradata when the stream has no DecoderSpecificInfo, and the parsed
        // record must then hold null instead of an empty payload.
        if (extradata.empty()) {
            EXPECT_EQ(params->dsi, nullptr);
        } else {
            ASSERT_NE(params->dsi, nullptr);
            EXPECT_EQ(bytes_t(params->dsi->payload, params->dsi->payload + params->dsi->payload_length),
                      extradata);
        }

        // The descriptor tree writes back exactly (ffmpeg writes four-byte sizes too).
        bytes_t descriptors(box.begin() + 12, box.end());
        tree_ptr tree = read_tree(descriptors);
        ASSERT_TRUE(tree);
        EXPECT_EQ(write_tree(tree.get()), descriptors);

        // Structured to box bytes: ffmpeg's bytes but for the ES_ID, which is not kept.
        specific_ptr built(isom_codec_specific_convert(parsed.get(), VELMOR_CODEC_SPECIFIC_FORMAT_UNSTRUCTURED));
        ASSERT_TRUE(built);
        bytes_t expected = box;
        // After the 12-byte box head come the tag at offset 12 and a four-byte size at 13 to 16,
        // which puts the two ES_ID bytes at 17 and 18.
        expected[17] = expected[18] = 0;
        EXPECT_EQ(bytes_t(built->data.unstructured, built->data.unstructured + built->size), expected);
        // And back: every field equal.
        specific_ptr again(isom_codec_specific_convert(built.get(), VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED));
        ASSERT_TRUE(again);
        auto *back = (mp4sys_decoder_params_t *)again->data.structured;
        EXPECT_EQ(back->objectTypeIndication, params->objectTypeIndication);
        EXPECT_EQ(back->streamType, params->streamType);
        EXPECT_EQ(back->bufferSizeDB, params->bufferSizeDB);
        EXPECT_EQ(back->maxBitrate, params->maxBitrate);
        EXPECT_EQ(back->avgBitrate, params->avgBitrate);
        // Presence alone is compared here; the payload bytes were already compared as part of the
        // built box.
        EXPECT_EQ(back->dsi != nullptr, params->dsi != nullptr);
    }
}

// The audio summary filled from the ES_Descriptor agrees with ffprobe's view of the stream.
TEST(Mp4sysRealRecords, AudioSummaryMatchesFfprobe)
{
    for (const char *file : {"aac.m4a", "aac48_mono.mp4", "aac71.m4a", "aac.mov"}) {
        SCOPED_TRACE(file);
        const std::string &path = codec_media(file);
        bytes_t box = esds_of(path, false);
        tree_ptr tree = read_tree(bytes_t(box.begin() + 12, box.end()));
        ASSERT_TRUE(tree);
        // The cast to mp4sys_ES_Descriptor_t below is valid for this tag alone, so another tag has
        // to end the test here.
        ASSERT_EQ(tree->tag, MP4SYS_ES_DESCRIPTOR_TAG);
        summary_ptr summary(velmor_new_summary(VELMOR_SUMMARY_TYPE_AUDIO));
        auto *audio = (isom_audio_summary_t *)summary.get();
        ASSERT_EQ(mp4sys_setup_audio_summary(audio, (mp4sys_ES_Descriptor_t *)tree.get()), 0);
        EXPECT_TRUE(isom_type_equal(audio->codec_type, VELMOR_CODEC_TYPE_ISO_MP4A));
        EXPECT_EQ(std::to_string(audio->frequency), mp4_walker::ffprobe_value(path, "a:0", "sample_rate"));
        EXPECT_EQ(std::to_string(audio->channels), mp4_walker::ffprobe_value(path, "a:0", "channels"));
        EXPECT_EQ(mp4_walker::ffprobe_value(path, "a:0", "profile"), "LC");
        EXPECT_EQ(audio->audio_object_type, 2u);
        // frameLengthFlag 0: the packets ffprobe lists are 1024 samples long.
        EXPECT_EQ(std::to_string(audio->samples_per_frame),
                  mp4_walker::ffprobe_value(path, "a:0", "duration", "packet"));
        // The setup also leaves a codec-specific record in the summary, and that record is where
        // the next call finds the object type.
        ASSERT_EQ(summary->codec_specific->entry_count, 1u);
        EXPECT_EQ(mp4sys_get_object_type_indication(summary.get()), 0x40u);
    }
}

// MP3 in MP4 carries no DecoderSpecificInfo: the summary is left as it is, and that is no error.
TEST(Mp4sysRealRecords, EsdsWithoutDecoderSpecificInfo)
{
    bytes_t box = esds_of(codec_media("mp3.mp4"), false);
    tree_ptr tree = read_tree(bytes_t(box.begin() + 12, box.end()));
    ASSERT_TRUE(tree);
    summary_ptr summary(velmor_new_summary(VELMOR_SUMMARY_TYPE_AUDIO));
    EXPECT_EQ(mp4sys_setup_audio_summary((isom_audio_summary_t *)summary.get(),
                                         (mp4sys_ES_Descriptor_t *)tree.get()), 0);
    // No record is added either, unlike in the AAC case, which ends with one.
    EXPECT_EQ(summary->codec_specific->entry_count, 0u);
    EXPECT_EQ(mp4sys_setup_audio_summary((isom_audio_summary_t *)summary.get(), nullptr), -1);
}

TEST(Mp4sysRealRecords, InitialObjectDescriptorWritesBack)
{
    auto file = velmo_test::read_file(codec_media("aac_iods.mp4"));
    auto top = mp4_walker::boxes_in(file.data(), file.size());
    const mp4_walker::box_t *moov = mp4_walker::child(top, "moov");
    ASSERT_TRUE(moov);
    auto in_moov = mp4_walker::boxes_in(moov->payload(), moov->payload_size());
    const mp4_walker::box_t *iods = mp4_walker::child(in_moov, "iods");
    ASSERT_TRUE(iods);
    // 'iods' is a full box: its payload starts with four bytes of version and flags, and the
    // descriptor follows them.
    bytes_t descriptors(iods->payload() + 4, iods->payload() + iods->payload_size());
    tree_ptr tree = read_tree(descriptors);
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->tag, MP4SYS_MP4_IOD_TAG);
    auto *od = (mp4sys_ObjectDescriptor_t *)tree.get();
    // The ID is the top ten bits of a 16-bit word and URL_Flag the bit after it, so a word of
    // 0x004F gives ID 1 and flag 0.
    EXPECT_EQ(od->ObjectDescriptorID, 1);
    EXPECT_EQ(od->URL_Flag, 0);
    EXPECT_EQ(write_tree(tree.get()), descriptors);
}

TEST(Mp4sysBuild, EsdsOfAnAacConfiguration)
{
    // Object type 0x40 and stream type 0x05, with buffer size and both bitrates zero. The last
    // member starts as null and is filled by the call below.
    mp4sys_decoder_params_t params = {0x40, 0x05, 0, 0, 0, nullptr};
    const uint8_t asc[] = {0x12, 0x10};
    ASSERT_EQ(mp4sys_set_decoder_specific_info(&params, asc, 2), 0);
    uint32_t length = 0;
    uint8_t *bytes = mp4sys_build_esds(&params, &length);
    ASSERT_NE(bytes, nullptr);
    // Each size counts what follows it. DecoderConfigDescriptor: 13 + (5 + 2) = 20 = 0x14.
    // ES_Descriptor: 3 + (5 + 20) + (5 + 1) = 34 = 0x22. Box: 12 + 5 + 34 = 51 = 0x33. The byte
    // 0x15 is stream type 5 shifted left by two, with the lowest, reserved bit set.
    const bytes_t expected = {
        0x00, 0x00, 0x00, 0x33, 'e', 's', 'd', 's', 0x00, 0x00, 0x00, 0x00,
        0x03, 0x80, 0x80, 0x80, 0x22, 0x00, 0x00, 0x00,
        0x04, 0x80, 0x80, 0x80, 0x14, 0x40, 0x15, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00,
        0x05, 0x80, 0x80, 0x80, 0x02, 0x12, 0x10,
        0x06, 0x80, 0x80, 0x80, 0x01, 0x02};
    EXPECT_EQ(bytes_t(bytes, bytes + length), expected);
    free(bytes);
    // `params` lives on the stack and no record owns it, so its DecoderSpecificInfo is released by
    // hand, the payload before the struct that points to it.
    free(params.dsi->payload);
    free(params.dsi);

    // Sizes: the DecoderSpecificInfo holds 2, its DecoderConfigDescriptor 13 + 5 + 2.
    tree_ptr tree = read_tree(bytes_t(expected.begin() + 12, expected.end()));
    ASSERT_TRUE(tree);
    auto *es = (mp4sys_ES_Descriptor_t *)tree.get();
    ASSERT_TRUE(es->decConfigDescr && es->decConfigDescr->decSpecificInfo && es->slConfigDescr);
    // Clearing the sizes that were read shows that the update computes them again and does not
    // just keep them.
    es->decConfigDescr->size = es->slConfigDescr->size = tree->size = 0;
    // The returned total includes the tag and four size bytes, 5 + 34 = 39, while the stored
    // `size` fields checked below leave them out.
    EXPECT_EQ(mp4sys_update_sizes(tree.get()), 39u);
    EXPECT_EQ(es->decConfigDescr->decSpecificInfo->size, 2u);
    EXPECT_EQ(es->decConfigDescr->size, 20u);
    EXPECT_EQ(es->slConfigDescr->useTimeStampsFlag, 1); // predefined 2: no timestamps read
}

// Sizes of one byte read as well as four; an SL configuration of its own with timestamps
// round-trips.
TEST(Mp4sysRead, ShortSizesAndCustomSlConfig)
{
    // The outer size 0x33 is 3 + (2 + 17) + (2 + 27) = 51. Since useTimeStampsFlag is 0, the two
    // start timestamps are present at the end, 12 bits each: AB CD EF splits into 0xABC and 0xDEF.
    const bytes_t descriptors = {
        0x03, 0x33, 0x00, 0x07, 0x00,
        0x04, 0x11, 0x40, 0x15, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x05, 0x02, 0x12, 0x10,
        // predefined 0, useTimeStampsFlag 0, durationFlag 1, 12-bit timestamps.
        0x06, 0x1B, 0x00, 0x01, 0x00, 0x00, 0x03, 0xE8, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x19, 0x00, 0x01, 0x00, 0x01, 0xAB, 0xCD, 0xEF};
    tree_ptr tree = read_tree(descriptors);
    ASSERT_TRUE(tree);
    auto *es = (mp4sys_ES_Descriptor_t *)tree.get();
    EXPECT_EQ(es->ES_ID, 7);
    ASSERT_TRUE(es->decConfigDescr && es->slConfigDescr);
    EXPECT_EQ(es->decConfigDescr->decSpecificInfo->size, 2u);
    mp4sys_SLConfigDescriptor_t *sl = es->slConfigDescr;
    EXPECT_EQ(sl->timeStampResolution, 1000u);
    EXPECT_EQ(sl->timeScale, 25u);
    EXPECT_EQ(sl->startDecodingTimeStamp, 0xABCu);
    EXPECT_EQ(sl->startCompositionTimeStamp, 0xDEFu);
    // Written again with four-byte sizes, it reads back to the same fields.
    bytes_t written = write_tree(tree.get());
    // Four descriptors each grow by three bytes when a one-byte size becomes a four-byte one.
    EXPECT_EQ(written.size(), descriptors.size() + 3 * 4);
    tree_ptr again = read_tree(written);
    ASSERT_TRUE(again);
    auto *sl2 = ((mp4sys_ES_Descriptor_t *)again.get())->slConfigDescr;
    ASSERT_TRUE(sl2);
    EXPECT_EQ(sl2->startDecodingTimeStamp, 0xABCu);
    EXPECT_EQ(sl2->startCompositionTimeStamp, 0xDEFu);
    EXPECT_EQ(sl2->accessUnitDuration, 1);
}

// Hostile and damaged descriptor trees: each fixture either fails with the library's code or
// reads with its stray bytes skipped; none reads outside its bytes (the sanitizers watch).
struct hostile_case {
    const char *name;
    bytes_t descriptors;
    int result;
    const char *message; // what standard error must show, or null
};

// ES_Descriptor head (ES_ID 1, no flags) with the size given.
bytes_t es_head(uint8_t size) { return {0x03, size, 0x00, 0x01, 0x00}; }
// The 13 fixed bytes without tag and size, so that each case can put a true or a false size in
// front of them.
const bytes_t dcd_body = {0x40, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// A complete SL descriptor: tag, size 1, predefined 2.
const bytes_t sl2 = {0x06, 0x01, 0x02};

// What a box reader gets from the tree: 0 for an ES_Descriptor with its decoder configuration.
int read_result(const bytes_t &descriptors)
{
    // The tag is tested before the cast, and the && order keeps a null tree from being followed. A
    // missing SL configuration is not looked at here, so the -3 of that case has to come from the
    // reader.
    tree_ptr tree = read_tree(descriptors);
    return tree && tree->tag == MP4SYS_ES_DESCRIPTOR_TAG &&
                   ((mp4sys_ES_Descriptor_t *)tree.get())->decConfigDescr
               ? 0
               : -3;
}

// ES_Descriptors nested `depth` deep around a decoder and an SL configuration, every size
// consistent, four-byte sizes.
bytes_t nested_es(int depth)
{
    // Works from the inside out, since a head needs the size of everything within it. The inner
    // part is 15 + 3 = 18 bytes, so the innermost ES_Descriptor has size 18 + 3 = 21 and the next
    // one 21 + 5 + 3 = 29.
    const bytes_t inner = cat({{0x04, 13}, dcd_body, sl2});
    std::vector<bytes_t> heads;
    uint32_t size = (uint32_t)inner.size();
    for (int i = 0; i < depth; i++) {
        size += 3;
        // The size is split into four groups of seven bits, highest first, with the top bit set on
        // the first three to say that more follow: 21 becomes 80 80 80 15.
        heads.push_back({0x03, (uint8_t)(0x80 | (size >> 21)), (uint8_t)(0x80 | ((size >> 14) & 0x7F)),
                         (uint8_t)(0x80 | ((size >> 7) & 0x7F)), (uint8_t)(size & 0x7F), 0x00, 0x01, 0x00});
        size += 5;
    }
    bytes_t out;
    // Heads were collected from the innermost outwards, so they are written in reverse to put the
    // outermost first.
    for (auto head = heads.rbegin(); head != heads.rend(); ++head)
        out.insert(out.end(), head->begin(), head->end());
    out.insert(out.end(), inner.begin(), inner.end());
    return out;
}

TEST(Mp4sysRead, HostileTrees)
{
    // The sums passed to es_head() are 3 for ES_ID and flags, 15 for the decoder configuration
    // with its head, 4 for a DecoderSpecificInfo and 3 for the SL configuration. Where a row has a
    // wrong size, the sizes around it show which bound is being tested. The very deep row would
    // exhaust the stack of a reader that recursed once for every level.
    const hostile_case cases[] = {
        {"well formed", cat({es_head(3 + 15 + 3), {0x04, 13}, dcd_body, sl2}), 0, nullptr},
        {"DecoderSpecificInfo longer than its parent holds",
         cat({es_head(3 + 15 + 4 + 3), {0x04, 15}, dcd_body, {0x05, 0x7F, 0x12, 0x10}, sl2}), -3, nullptr},
        {"ES_Descriptor longer than the bytes", cat({es_head(0x40), {0x04, 13}, dcd_body, sl2}), -3, nullptr},
        {"size field of five bytes",
         cat({{0x03, 0x80, 0x80, 0x80, 0x80, 0x15, 0x00, 0x01, 0x00}, {0x04, 13}, dcd_body, sl2}), -3, nullptr},
        {"size field cut by the end", {0x03, 0x80, 0x80}, -3, nullptr},
        {"body longer than its declared size",
         cat({es_head(3 + 2 + 13 + 3), {0x04, 2}, dcd_body, sl2}), -3, nullptr},
        {"truncated decoder configuration", cat({es_head(3 + 15), {0x04, 13}, {0x40, 0x15, 0}}), -3, nullptr},
        {"ES_Descriptors nested deeper than the format allows", nested_es(5), -3, nullptr},
        {"a hundred thousand nested ES_Descriptors", nested_es(100000), -3, nullptr},
        {"unknown tag at the top", {0x42, 0x03, 0x01, 0x02, 0x03}, -3,
         "[MPEG-4 Systems Descriptor Tag = 0x42] has more bytes than expected: 3\n"},
        {"unknown tag inside the decoder configuration",
         cat({es_head(3 + 20 + 3), {0x04, 18}, dcd_body, {0x42, 0x03, 1, 2, 3}, sl2}), 0,
         "[MPEG-4 Systems Descriptor Tag = 0x42] has more bytes than expected: 3\n"},
        {"a padding byte inside the decoder configuration",
         cat({es_head(3 + 16 + 3), {0x04, 14}, dcd_body, {0}, sl2}), 0,
         "[MPEG-4 Systems Descriptor Tag = 0x04] has more bytes than expected: 1\n"},
        {"no SL configuration", cat({es_head(3 + 15), {0x04, 13}, dcd_body}), -3, nullptr},
    };
    for (const hostile_case &c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        int result = read_result(c.descriptors);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, c.result);
        // A null message means that standard error is not checked, not that it must be empty.
        if (c.message) {
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
        }
        // The same through the 'esds' parser, for boxes long enough to hold a tree.
        bytes_t box = esds_box(c.descriptors);
        // Some cases are too short for this route: the cut size field is 3 + 12 = 15 bytes as a
        // box. The length limit itself is tested after the loop.
        if (box.size() >= 35) {
            testing::internal::CaptureStderr();
            EXPECT_EQ(parse_esds(box), c.result);
            // The text is dropped, but the call is needed to end the capture; googletest allows
            // one capture of standard error at a time.
            testing::internal::GetCapturedStderr();
        }
    }
    // Shorter than the smallest tree, or a size that is not the byte count.
    bytes_t good = esds_box(cat({es_head(3 + 15 + 3), {0x04, 13}, dcd_body, sl2}));
    ASSERT_EQ(good.size(), 35u);
    EXPECT_EQ(parse_esds(good), 0);
    EXPECT_EQ(parse_esds(bytes_t(good.begin(), good.begin() + 34)), -3);
    bytes_t wrong = good;
    // The box now claims 36 bytes while 35 are given.
    wrong[3]++;
    EXPECT_EQ(parse_esds(wrong), -3);
    // Nesting the format allows: an object descriptor, its ES_Descriptor, the decoder
    // configuration and its DecoderSpecificInfo.
    bytes_t es = cat({es_head(3 + 15 + 4 + 3), {0x04, 17}, dcd_body, {0x05, 0x02, 0x12, 0x10}, sl2});
    // The word 0x005F holds ID 1 in ten bits, URL_Flag 0 and five set reserved bits. With 27 bytes
    // of ES_Descriptor the size is 2 + 27 = 29, which still fits one byte.
    tree_ptr od = read_tree(cat({{0x01, (uint8_t)(2 + es.size()), 0x00, 0x5F}, es}));
    ASSERT_TRUE(od);
    ASSERT_EQ(od->children.entry_count, 1u);
}

// A box reader hands over what is left of its box: nothing beyond it is read.
TEST(Mp4sysRead, BoundedByTheCallersLength)
{
    bytes_t descriptors = cat({es_head(3 + 15 + 3), {0x04, 13}, dcd_body, sl2});
    bs_ptr bs(velmor_bs_create());
    velmor_bs_import(bs.get(), descriptors.data(), (uint32_t)descriptors.size());
    // The stream holds all 23 bytes and the limit is 22, so the refusal comes from the limit and
    // not from the end of the data.
    EXPECT_EQ(mp4sys_read_descriptor_within(bs.get(), nullptr, descriptors.size() - 1), nullptr);
    // A second stream is used because the refused read may have moved the first one forward.
    bs_ptr again(velmor_bs_create());
    velmor_bs_import(again.get(), descriptors.data(), (uint32_t)descriptors.size());
    tree_ptr tree(mp4sys_read_descriptor_within(again.get(), nullptr, descriptors.size()));
    EXPECT_TRUE(tree);
}

TEST(Mp4sysTree, RemovingChildrenClearsTheirReferences)
{
    tree_ptr es = read_tree(cat({es_head(3 + 15 + 4 + 3), {0x04, 17}, dcd_body, {0x05, 0x02, 0x12, 0x10}, sl2}));
    ASSERT_TRUE(es);
    auto *node = (mp4sys_ES_Descriptor_t *)es.get();
    // Removing an attached child must also clear the parent's typed pointer, or that pointer would
    // be left on released memory and be met again when the root is released.
    mp4sys_remove_descriptor(node->decConfigDescr->decSpecificInfo);
    EXPECT_EQ(node->decConfigDescr->decSpecificInfo, nullptr);
    mp4sys_remove_descriptor(node->slConfigDescr);
    EXPECT_EQ(node->slConfigDescr, nullptr);
    // The decoder configuration is what remains; its DecoderSpecificInfo was a child of that node
    // and never counted here.
    EXPECT_EQ(es->children.entry_count, 1u);

    // An MP4_IOD with its ES_ID_Inc children listed in es_list.
    tree_ptr iod = read_tree({0x10, 0x13, 0x00, 0x4F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                              0x0E, 0x04, 0, 0, 0, 1, 0x0E, 0x04, 0, 0, 0, 2});
    ASSERT_TRUE(iod);
    auto *od = (mp4sys_ObjectDescriptor_t *)iod.get();
    ASSERT_EQ(od->es_list.entry_count, 2u);
    EXPECT_EQ(((mp4sys_ES_ID_Inc_t *)od->es_list.tail->data)->Track_ID, 2u);
    // An ES_ID_Inc is listed twice, in es_list and among the children, and its removal has to take
    // it out of both.
    mp4sys_remove_descriptor((mp4sys_descriptor_t *)od->es_list.head->data);
    EXPECT_EQ(od->es_list.entry_count, 1u);
    EXPECT_EQ(iod->children.entry_count, 1u);
    EXPECT_EQ(mp4sys_add_es_id_inc(nullptr), nullptr);
    // A decoder configuration is refused under an MP4_IOD parent, and null reports it.
    EXPECT_EQ(mp4sys_add_decoder_config(iod.get()), nullptr);
}

// Gives the descriptor printer the signature print_to_string() takes, starting at indent 0.
void print_tree(FILE *fp, const void *tree)
{
    mp4sys_print_descriptor(fp, (const mp4sys_descriptor_t *)tree, 0);
}

TEST(Mp4sysPrint, EsdsTreeOfAnAacFile)
{
    bytes_t box = esds_of(codec_media("aac.m4a"), false);
    tree_ptr tree = read_tree(bytes_t(box.begin() + 12, box.end()));
    ASSERT_TRUE(tree);
    std::string text = print_to_string(print_tree, tree.get());
    // Lines are looked up one by one, so their order is not checked, but the leading spaces are
    // part of the text: four more for each level of nesting. Bitrates are left out because they
    // depend on the encoder.
    for (const char *line : {"[tag = 0x03: ES_Descriptor]\n", "    ES_ID = 1\n",
                             "    [tag = 0x04: DecoderConfigDescriptor]\n",
                             "        objectTypeIndication = 0x40 (Audio ISO/IEC 14496-3)\n",
                             "        streamType = 0x05 (AudioStream)\n",
                             "        [tag = 0x05: DecoderSpecificInfo]\n",
                             "            [AudioSpecificConfig]\n",
                             "                audioObjectType = 2 (AAC LC (Low Complexity))\n",
                             "    [tag = 0x06: SLConfigDescriptor]\n", "        predefined = 2\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

TEST(Mp4sysSummary, ObjectTypeFromEitherForm)
{
    bytes_t box = esds_of(codec_media("mpeg4.mp4"), true);
    summary_ptr summary(velmor_new_summary(VELMOR_SUMMARY_TYPE_VIDEO));
    EXPECT_EQ(mp4sys_get_object_type_indication(summary.get()), 0u);
    // release() gives the record up to the summary's list; keeping it in the unique_ptr as well
    // would destroy it twice.
    velmor_list_append(summary->codec_specific, unstructured_esds(box).release());
    // The record is still raw box bytes here, so the object type has to be found without the
    // caller converting it first.
    EXPECT_EQ(mp4sys_get_object_type_indication(summary.get()), 0x20u);
    EXPECT_EQ(mp4sys_get_object_type_indication(nullptr), 0u);
}

} // namespace
