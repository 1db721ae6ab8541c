/*
 * Checks how sample entries of MP4 and QuickTime files are turned into codec summaries and what
 * the summary check then accepts. Entries from small media files are first compared with ffprobe's
 * view of the same file. Other tests change a loaded entry in memory, or build boxes byte by byte,
 * to reach forms the media files lack, and then ask for a summary again. A summary reads the entry
 * as it stands at the call, so each edit has to come before the call that should see it. Codec
 * records are looked up by type or by a number that starts at 1.
 */
#include "container/codecs/description/description.h"

#include "container/codecs/codec_types.h"
#include "container/codecs/mp4sys.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "container/codecs/summary.h"
#include "container/core/new/box_new.h"
#include "container/core/new/box_setup.h"
#include "../core/read_fixture.h"
#include "entry_loader.h"
#include "mp4_walker.h"

namespace {

using bytes_t = std::vector<uint8_t>;
using entry_loader::loaded_entry;
using mp4_walker::codec_media;

// Summaries come from the library, so they go back through its own free function and not through
// delete. unique_ptr skips the deleter for null, which lets a failed build be held in summary_ptr
// too.
struct summary_deleter {
    void operator()(isom_summary_t *summary) const { velmor_free_summary(summary); }
};
using summary_ptr = std::unique_ptr<isom_summary_t, summary_deleter>;

// The first record of the type, or null.
isom_codec_specific_t *record_of(isom_summary_t *summary, uint32_t type)
{
    // Record numbers start at 1; number 0 gives null and would end the search at once. The
    // accessor also gives null past the last record, which is what stops the loop when the type is
    // absent.
    for (uint32_t n = 1;; n++) {
        isom_codec_specific_t *specific = isom_summary_codec_specific_at(summary, n);
        if (!specific || specific->type == type)
            return specific;
    }
}

// Meant for records kept as plain bytes, because it reads the unstructured pointer and takes size
// as its length. The result is a copy, so it stays valid after the summary is freed.
bytes_t bytes_of(const isom_codec_specific_t *specific)
{
    return bytes_t(specific->data.unstructured, specific->data.unstructured + specific->size);
}

// One media file and what its summary must hold. The raw_record flag picks which form of the
// record's data the test may read.
struct video_case {
    const char *file;
    bool qt;
    const isom_type_tag_t *codec_type;
    uint32_t record_type; // what the codec needs
    bool raw_record;      // kept as the box bytes, extradata behind the 8-byte header
};

// H.264 appears in both an MP4 and a QuickTime file to show that the container does not change the
// record. The MPEG-4 row is the one whose record is a parsed structure.
const video_case video_cases[] = {
    {"h264.mp4", false, &VELMOR_CODEC_TYPE_ISO_AVC1, VELMOR_CODEC_SPECIFIC_DATA_TYPE_H264, true},
    {"h264.mov", true, &VELMOR_CODEC_TYPE_ISO_AVC1, VELMOR_CODEC_SPECIFIC_DATA_TYPE_H264, true},
    {"hevc.mp4", false, &VELMOR_CODEC_TYPE_ISO_HVC1, VELMOR_CODEC_SPECIFIC_DATA_TYPE_HEVC, true},
    {"mpeg4.mp4", false, &VELMOR_CODEC_TYPE_ISO_MP4V, VELMOR_CODEC_SPECIFIC_DATA_TYPE_MP4SYS_DECODER_CONFIG, false},
};

TEST(VideoSummary, FfmpegEntriesMatchFfprobe)
{
    // A failed ASSERT leaves the whole test, so the files after it are not tried; a failed EXPECT
    // lets the loop go on.
    for (const video_case &c : video_cases) {
        SCOPED_TRACE(c.file);
        const std::string &path = codec_media(c.file);
        loaded_entry loaded(path, true, c.qt);
        ASSERT_NE(loaded.entry, nullptr);
        summary_ptr summary(isom_video_summary_of_entry(loaded.entry));
        ASSERT_TRUE(summary);
        // The cast only gives a view of the video fields. Ownership stays with summary, so the
        // pointer must not be used after that is reset.
        auto *video = (isom_video_summary_t *)summary.get();
        EXPECT_TRUE(isom_type_equal(video->codec_type, *c.codec_type));
        // ffprobe answers in text, so the number is turned into text rather than the text parsed;
        // a missing value then shows up as a plain mismatch.
        EXPECT_EQ(std::to_string(video->width), mp4_walker::ffprobe_value(path, "v:0", "width"));
        EXPECT_EQ(std::to_string(video->height), mp4_walker::ffprobe_value(path, "v:0", "height"));
        EXPECT_EQ(video->data_reference_index, 1u);
        EXPECT_EQ(video->depth, 24u);
        // 'pasp' as ffprobe's sample aspect ratio.
        EXPECT_EQ(std::to_string(video->aspect_h) + ":" + std::to_string(video->aspect_v),
                  mp4_walker::ffprobe_value(path, "v:0", "sample_aspect_ratio"));
        isom_codec_specific_t *record = record_of(summary.get(), c.record_type);
        ASSERT_NE(record, nullptr);
        bytes_t extradata = mp4_walker::ffprobe_extradata(path, "v:0");
        if (c.raw_record) {
            // The format is settled before bytes_of, which would otherwise read a structure's
            // pointer as raw bytes.
            ASSERT_EQ(record->format, VELMOR_CODEC_SPECIFIC_FORMAT_UNSTRUCTURED);
            bytes_t box = bytes_of(record);
            // The record holds the complete box while ffprobe reports the payload alone, so the 4
            // bytes of size and 4 bytes of type are skipped before comparing.
            EXPECT_EQ(bytes_t(box.begin() + 8, box.end()), extradata);
        } else {
            ASSERT_EQ(record->format, VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED);
            auto *params = (mp4sys_decoder_params_t *)record->data.structured;
            EXPECT_EQ(params->objectTypeIndication, 0x20u);
            ASSERT_NE(params->dsi, nullptr);
            // The decoder-specific info has already been taken out of its descriptor, so unlike
            // the raw boxes there is no header to skip here.
            EXPECT_EQ(bytes_t(params->dsi->payload, params->dsi->payload + params->dsi->payload_length),
                      extradata);
        }
        // QuickTime video types alone get the common QuickTime fields; 'avc1' is not one.
        EXPECT_EQ(record_of(summary.get(), VELMOR_CODEC_SPECIFIC_DATA_TYPE_QT_VIDEO_COMMON), nullptr);
        // Zero means the summary is accepted. The last test of the file shows the other side:
        // without its codec record the same check returns -3.
        EXPECT_EQ(isom_check_summary(summary.get()), 0);
    }
}

// Some extensions end up as plain fields of the video summary (clean aperture, colour), others as
// records of their own (light level, global header, gamma). Both ways are checked on one entry
// that carries them together.
TEST(VideoSummary, ExtensionsBecomeRecordsOrFields)
{
    loaded_entry loaded(codec_media("hevc.mp4"), true, false);
    ASSERT_NE(loaded.entry, nullptr);
    // Extensions the box reader parses, added to the loaded entry.
    isom_clap_t *clap = isom_new_clap(loaded.entry);
    clap->cleanApertureWidthN = 60;
    clap->cleanApertureWidthD = 1;
    clap->cleanApertureHeightN = 44;
    clap->cleanApertureHeightD = 1;
    // A negative offset, to show that the sign survives although the summary is compared as
    // unsigned words below.
    clap->horizOffN = -2;
    clap->horizOffD = 1;
    clap->vertOffN = 0;
    clap->vertOffD = 1;
    isom_colr_t *colr = isom_new_colr(loaded.entry);
    colr->primaries_index = 1;
    colr->transfer_function_index = 1;
    colr->matrix_index = 1;
    colr->full_range_flag = 1;
    isom_clli_t *clli = isom_new_clli(loaded.entry);
    clli->max_content_light_level = 1000;
    isom_glbl_t *glbl = isom_new_glbl(loaded.entry);
    // The header bytes sit in a heap block that is handed to the box; the test does not free it
    // itself.
    glbl->header_data = (uint8_t *)malloc(3);
    memcpy(glbl->header_data, "\x01\x02\x03", 3);
    glbl->header_size = 3;
    isom_new_gama(loaded.entry)->level = 0x00023333;

    summary_ptr summary(isom_video_summary_of_entry(loaded.entry));
    ASSERT_TRUE(summary);
    auto *video = (isom_video_summary_t *)summary.get();
    // Numerator and denominator in turn for width, height, horizontal and vertical offset. The -2
    // appears as 0xFFFFFFFE. Comparing with memcmp relies on clean_aperture being eight 32-bit
    // words in a row in just this order.
    const uint32_t clean[8] = {60, 1, 44, 1, (uint32_t)-2, 1, 0, 1};
    EXPECT_EQ(0, memcmp(video->clean_aperture, clean, sizeof clean));
    EXPECT_EQ(video->colour.primaries, 1);
    EXPECT_EQ(video->colour.full_range, 1);
    // 'fiel' from the file, then the extensions in their order.
    auto *fiel = record_of(summary.get(), VELMOR_CODEC_SPECIFIC_DATA_TYPE_FIELD_INFO);
    ASSERT_NE(fiel, nullptr);
    EXPECT_EQ(((field_info_params_t *)fiel->data.structured)->fields, 1u);
    auto *btrt = record_of(summary.get(), VELMOR_CODEC_SPECIFIC_DATA_TYPE_BITRATE);
    ASSERT_NE(btrt, nullptr);
    EXPECT_GT(((bitrate_params_t *)btrt->data.structured)->avgBitrate, 0u);
    auto *light = record_of(summary.get(), VELMOR_CODEC_SPECIFIC_DATA_TYPE_CONTENT_LIGHT_LEVEL);
    ASSERT_NE(light, nullptr);
    EXPECT_EQ(((content_light_level_params_t *)light->data.structured)->max_content_light_level, 1000);
    auto *header = record_of(summary.get(), VELMOR_CODEC_SPECIFIC_DATA_TYPE_GLOBAL_HEADER);
    ASSERT_NE(header, nullptr);
    auto *global = (global_header_params_t *)header->data.structured;
    ASSERT_EQ(global->header_size, 3u);
    // The pointers must differ: the summary keeps its own copy, so freeing the summary and freeing
    // the entry never release the same block.
    EXPECT_NE(global->header_data, glbl->header_data);
    auto *gamma = record_of(summary.get(), VELMOR_CODEC_SPECIFIC_DATA_TYPE_GAMMA_LEVEL);
    ASSERT_NE(gamma, nullptr);
    // The gamma value passes through as the same 32-bit word, with no scaling.
    EXPECT_EQ(((gamma_level_params_t *)gamma->data.structured)->level, 0x00023333u);

    // An empty 'glbl' fails the whole summary.
    isom_new_glbl(loaded.entry);
    // The entry still holds all the good extensions that worked above, so one bad box is enough to
    // lose the summary. Nothing is returned, so there is nothing to free.
    EXPECT_EQ(isom_video_summary_of_entry(loaded.entry), nullptr);
    EXPECT_EQ(isom_video_summary_of_entry(nullptr), nullptr);
    // The sentinel stands for a box that is absent. It is not a null pointer, so it needs its own
    // refusal beside the null one.
    EXPECT_EQ(isom_video_summary_of_entry(VELMOR_SENTINEL_PTR(isom_visual_sample_entry_sentinel)), nullptr);
}

// Covers the record that QuickTime video types get, which the first test showed to be missing for
// 'avc1'.
TEST(VideoSummary, QuickTimeColourTable)
{
    loaded_entry loaded(codec_media("h264.mov"), true, true, true);
    ASSERT_NE(loaded.entry, nullptr);
    // The same entry as a QuickTime 'jpeg' with a colour table announced.
    auto *entry = (isom_visual_sample_entry_t *)loaded.entry;
    // Only the type is changed in place; the dimensions and resolution are still those read from
    // the file.
    entry->type = VELMOR_CODEC_TYPE_QT_JPEG;
    // An ID of 0 says that a colour table follows in the entry. With no array behind it the
    // summary must fail.
    entry->color_table_ID = 0;
    EXPECT_EQ(isom_video_summary_of_entry(entry), nullptr); // announced but absent
    // ctSize is one less than the number of colours: 1 here means two entries, which is why two
    // are allocated and index 1 is valid.
    entry->color_table.ctSize = 1;
    entry->color_table.array = (isom_color_table_entry_t *)calloc(2, sizeof(isom_color_table_entry_t));
    entry->color_table.array[1] = {1, 0xFFFF, 0, 0};
    summary_ptr summary(isom_video_summary_of_entry(entry));
    ASSERT_TRUE(summary);
    auto *common = record_of(summary.get(), VELMOR_CODEC_SPECIFIC_DATA_TYPE_QT_VIDEO_COMMON);
    ASSERT_NE(common, nullptr);
    auto *params = (qt_video_common_params_t *)common->data.structured;
    EXPECT_EQ(params->ctSize, 1);
    // Looks at the last colour on purpose. A copy of ctSize entries instead of ctSize + 1 would
    // carry index 0 and lose this one.
    EXPECT_EQ(params->ctTable[1].r, 0xFFFF);
    EXPECT_EQ(params->horizresolution, 0x00480000u);
}

// The audio counterpart of video_case. It has no raw or structured flag, since the test picks its
// comparison from record_type.
struct audio_case {
    const char *file;
    bool qt;
    const isom_type_tag_t *codec_type;
    uint32_t record_type;
    uint32_t format_flags; // LPCM: the flags ffprobe's codec name implies; else unused
};

// Little-endian and unsigned have no flag of their own; they are expressed by leaving BE or SIGNED
// out. Signed little-endian is therefore SIGNED alone, and unsigned 8-bit samples give 0.
constexpr uint32_t FLOAT = QT_LPCM_FORMAT_FLAG_FLOAT, BE = QT_LPCM_FORMAT_FLAG_BIG_ENDIAN,
                   SIGNED = QT_LPCM_FORMAT_FLAG_SIGNED_INTEGER;

// The three PCM rows differ in one respect each from their neighbours: sample type and byte order
// have to be worked out from the codec type and the boxes, not from a stored flags field.
const audio_case audio_cases[] = {
    {"aac.m4a", false, &VELMOR_CODEC_TYPE_ISO_MP4A, VELMOR_CODEC_SPECIFIC_DATA_TYPE_MP4SYS_DECODER_CONFIG, 0},
    {"aac71.m4a", false, &VELMOR_CODEC_TYPE_ISO_MP4A, VELMOR_CODEC_SPECIFIC_DATA_TYPE_MP4SYS_DECODER_CONFIG, 0},
    {"aac.mov", true, &VELMOR_CODEC_TYPE_ISO_MP4A, VELMOR_CODEC_SPECIFIC_DATA_TYPE_MP4SYS_DECODER_CONFIG, 0},
    {"mp3.mp4", false, &VELMOR_CODEC_TYPE_ISO_MP4A, VELMOR_CODEC_SPECIFIC_DATA_TYPE_MP4SYS_DECODER_CONFIG, 0},
    {"alac.m4a", false, &VELMOR_CODEC_TYPE_ISO_ALAC, VELMOR_CODEC_SPECIFIC_DATA_TYPE_ALAC, 0},
    {"ac3.mp4", false, &VELMOR_CODEC_TYPE_ISO_AC_3, VELMOR_CODEC_SPECIFIC_DATA_TYPE_AC3, 0},
    {"pcm_s16.mov", true, &VELMOR_CODEC_TYPE_QT_SOWT, VELMOR_CODEC_SPECIFIC_DATA_TYPE_QT_AUDIO_FORMAT_FLAGS, SIGNED},
    {"pcm_s24be.mov", true, &VELMOR_CODEC_TYPE_QT_IN24, VELMOR_CODEC_SPECIFIC_DATA_TYPE_QT_AUDIO_FORMAT_FLAGS, SIGNED | BE},
    {"pcm_f32.mov", true, &VELMOR_CODEC_TYPE_QT_FL32, VELMOR_CODEC_SPECIFIC_DATA_TYPE_QT_AUDIO_FORMAT_FLAGS, FLOAT},
};

TEST(AudioSummary, FfmpegEntriesMatchFfprobe)
{
    for (const audio_case &c : audio_cases) {
        SCOPED_TRACE(c.file);
        const std::string &path = codec_media(c.file);
        loaded_entry loaded(path, false, c.qt);
        ASSERT_NE(loaded.entry, nullptr);
        summary_ptr summary(isom_audio_summary_of_entry(loaded.entry));
        ASSERT_TRUE(summary);
        auto *audio = (isom_audio_summary_t *)summary.get();
        EXPECT_TRUE(isom_type_equal(audio->codec_type, *c.codec_type));
        EXPECT_EQ(std::to_string(audio->frequency), mp4_walker::ffprobe_value(path, "a:0", "sample_rate"));
        EXPECT_EQ(std::to_string(audio->channels), mp4_walker::ffprobe_value(path, "a:0", "channels"));
        // An AC-3 frame is 6 blocks of 256 samples, 1536 in all.
        if (c.record_type == VELMOR_CODEC_SPECIFIC_DATA_TYPE_AC3) {
            EXPECT_EQ(audio->samples_per_frame, 1536u);
        }
        isom_codec_specific_t *record = record_of(summary.get(), c.record_type);
        ASSERT_NE(record, nullptr);
        if (c.record_type == VELMOR_CODEC_SPECIFIC_DATA_TYPE_QT_AUDIO_FORMAT_FLAGS) {
            EXPECT_EQ(((qt_format_flags_params_t *)record->data.structured)->format_flags, c.format_flags);
            // The sample size is compared for PCM alone, because ffprobe has no meaningful bits
            // per sample for the compressed codecs.
            EXPECT_EQ(std::to_string(audio->sample_size),
                      mp4_walker::ffprobe_value(path, "a:0", "bits_per_sample"));
            EXPECT_NE(record_of(summary.get(), VELMOR_CODEC_SPECIFIC_DATA_TYPE_QT_AUDIO_COMMON), nullptr);
        }
        if (c.record_type == VELMOR_CODEC_SPECIFIC_DATA_TYPE_ALAC) {
            // No header is skipped here, unlike for the raw video records: ffprobe's extradata for
            // ALAC includes the box header.
            EXPECT_EQ(bytes_of(record), mp4_walker::ffprobe_extradata(path, "a:0"));
        }
        if (c.record_type == VELMOR_CODEC_SPECIFIC_DATA_TYPE_MP4SYS_DECODER_CONFIG) {
            auto *params = (mp4sys_decoder_params_t *)record->data.structured;
            bytes_t extradata = mp4_walker::ffprobe_extradata(path, "a:0");
            // A stream may come without decoder-specific info. That counts as an empty byte
            // string, which must then equal an empty extradata from ffprobe.
            EXPECT_EQ(params->dsi ? bytes_t(params->dsi->payload, params->dsi->payload + params->dsi->payload_length)
                                  : bytes_t(),
                      extradata);
        }
        EXPECT_EQ(isom_check_summary(summary.get()), 0);
    }
}

// Inside a QuickTime 'wave' every child but the 'esds' becomes a record of its own bytes.
TEST(AudioSummary, QuickTimeWaveChildren)
{
    const std::string &path = codec_media("aac.mov");
    loaded_entry loaded(path, false, true);
    ASSERT_NE(loaded.entry, nullptr);
    summary_ptr summary(isom_audio_summary_of_entry(loaded.entry));
    ASSERT_TRUE(summary);
    // A second, separate walk over the file supplies the expected bytes, so the library's reader
    // is not checked against itself.
    mp4_walker::sample_entry_t entry = mp4_walker::first_entry(path, false);
    const mp4_walker::box_t *wave = mp4_walker::child(entry.children, "wave");
    ASSERT_NE(wave, nullptr);
    // The 'wave' payload is itself a run of boxes, so it is split once more to get at the inner
    // 'mp4a', a different box from the sample entry of that name.
    auto inside = mp4_walker::boxes_in(wave->payload(), wave->payload_size());
    const mp4_walker::box_t *mp4a_atom = mp4_walker::child(inside, "mp4a");
    ASSERT_NE(mp4a_atom, nullptr);
    // Type 13, then the 'wave' children in order ('frma' and the terminator are not written),
    // then the channel layout of the entry's own 'chan'.
    std::vector<uint32_t> types;
    // The condition relies on null after the last record, just as record_of does.
    for (uint32_t n = 1; isom_summary_codec_specific_at(summary.get(), n); n++)
        types.push_back(isom_summary_codec_specific_at(summary.get(), n)->type);
    // The expected list uses the numeric values of the record types, so renumbering the enum
    // breaks this test even if the order of the records is right.
    EXPECT_EQ(types, (std::vector<uint32_t>{13, 15, 1, 1, 22}));
    EXPECT_EQ(bytes_of(isom_summary_codec_specific_at(summary.get(), 2)), mp4a_atom->bytes);
    EXPECT_EQ(isom_summary_codec_specific_at(summary.get(), 0), nullptr);
    // Five records exist, so 6 is the first number past the end.
    EXPECT_EQ(isom_summary_codec_specific_at(summary.get(), 6), nullptr);
    EXPECT_EQ(isom_summary_codec_specific_at(nullptr, 1), nullptr);
}

TEST(AudioSummary, SoundDescriptionVersionsAndForms)
{
    // 'enda' decides the byte order of LPCM.
    {
        // The file is big-endian and would give SIGNED | BE, as in the table above. Changing
        // 'enda' alone must take BE away.
        loaded_entry loaded(codec_media("pcm_s24be.mov"), false, true);
        auto *wave = (isom_wave_t *)isom_find_child_by_type(&loaded.entry->children, VELMOR_BOX_TYPE_QT_WAVE);
        // Absent children may be sentinels rather than null, hence the macro. The order matters:
        // 'wave' has to be known to exist before its enda member is read.
        ASSERT_TRUE(VELMOR_IS_EXISTING_BOX(wave) && VELMOR_IS_EXISTING_BOX(wave->enda));
        wave->enda->littleEndian = 1;
        summary_ptr summary(isom_audio_summary_of_entry(loaded.entry));
        ASSERT_TRUE(summary);
        auto *flags = record_of(summary.get(), VELMOR_CODEC_SPECIFIC_DATA_TYPE_QT_AUDIO_FORMAT_FLAGS);
        EXPECT_EQ(((qt_format_flags_params_t *)flags->data.structured)->format_flags, SIGNED);
    }
    // Version 0 'twos' is signed big-endian at any size; 8-bit 'raw ' and 'NONE' samples are
    // unsigned (no flags), 16-bit ones signed big-endian.
    const struct {
        const isom_type_tag_t *type;
        uint16_t bits;
        uint32_t flags;
    } version0[] = {
        {&VELMOR_CODEC_TYPE_QT_TWOS, 8, SIGNED | BE},  {&VELMOR_CODEC_TYPE_QT_TWOS, 16, SIGNED | BE},
        {&VELMOR_CODEC_TYPE_QT_RAW, 8, 0},             {&VELMOR_CODEC_TYPE_QT_RAW, 16, SIGNED | BE},
        {&VELMOR_CODEC_TYPE_QT_NONE, 8, 0},            {&VELMOR_CODEC_TYPE_QT_NONE, 16, SIGNED | BE},
    };
    for (const auto &c : version0) {
        // The row number comes from pointer subtraction, which works because c is a reference into
        // version0; with a copy the difference would be meaningless.
        SCOPED_TRACE(std::to_string(&c - version0) + ": " + std::to_string(c.bits) + " bits");
        // The entry is loaded anew for each row, so a type or sample size set for one row cannot
        // leak into the next.
        loaded_entry loaded(codec_media("pcm_s16.mov"), false, true, true);
        auto *entry = (isom_audio_sample_entry_t *)loaded.entry;
        entry->type = *c.type;
        entry->samplesize = c.bits;
        summary_ptr summary(isom_audio_summary_of_entry(entry));
        ASSERT_TRUE(summary);
        auto *flags = record_of(summary.get(), VELMOR_CODEC_SPECIFIC_DATA_TYPE_QT_AUDIO_FORMAT_FLAGS);
        ASSERT_NE(flags, nullptr);
        EXPECT_EQ(((qt_format_flags_params_t *)flags->data.structured)->format_flags, c.flags);
    }
    // Version 1: channels from the frame and packet sizes; version 2: its own fields, the rate
    // truncated; a rate that is not a number gives 0 rather than an undefined conversion.
    {
        loaded_entry loaded(codec_media("pcm_s16.mov"), false, true, true);
        auto *entry = (isom_audio_sample_entry_t *)loaded.entry;
        entry->version = 1;
        // The plain channel count says 1, while 4 bytes per frame over 2 bytes per packet gives 2.
        // The result of 2 below thus shows which of them won.
        entry->channelcount = 1;
        entry->bytesPerPacket = 2;
        entry->bytesPerFrame = 4;
        summary_ptr v1(isom_audio_summary_of_entry(entry));
        ASSERT_TRUE(v1);
        EXPECT_EQ(((isom_audio_summary_t *)v1.get())->channels, 2u);
        EXPECT_EQ(((isom_audio_summary_t *)v1.get())->sample_size, 16u);
        entry->version = 2;
        double rate = 44100.9;
        // The field takes the bit pattern of a double, so the bytes are copied; an assignment
        // could convert the number instead. The .9 tells truncation, 44100, from rounding, 44101.
        memcpy(&entry->audioSampleRate, &rate, sizeof rate);
        entry->numAudioChannels = 6;
        entry->constBitsPerChannel = 24;
        entry->formatSpecificFlags = SIGNED;
        summary_ptr v2(isom_audio_summary_of_entry(entry));
        ASSERT_TRUE(v2);
        auto *audio = (isom_audio_summary_t *)v2.get();
        EXPECT_EQ(audio->frequency, 44100u);
        EXPECT_EQ(audio->channels, 6u);
        EXPECT_EQ(audio->sample_size, 24u);
        // Below zero, beyond any integer type, and not a number. NaN needs care because it
        // compares false with both limits, so a check written as "too small or too large" would
        // let it through.
        const double bad_rates[] = {-1.0, 1e300, std::nan("")};
        for (double bad : bad_rates) {
            memcpy(&entry->audioSampleRate, &bad, sizeof bad);
            summary_ptr odd(isom_audio_summary_of_entry(entry));
            // A bad rate spoils the frequency alone; the summary itself must still be built.
            ASSERT_TRUE(odd);
            EXPECT_EQ(((isom_audio_summary_t *)odd.get())->frequency, 0u);
        }
        // Not a QuickTime file, or an 'stsd' of version 1: the plain fields only.
        entry->version = 1;
        // With the QuickTime mark gone the version 1 sizes are ignored: the count is the plain 1
        // again and not 4 / 2.
        loaded.tree.file->qt_compatible = 0;
        summary_ptr plain(isom_audio_summary_of_entry(entry));
        ASSERT_TRUE(plain);
        EXPECT_EQ(((isom_audio_summary_t *)plain.get())->channels, 1u);
        EXPECT_EQ(record_of(plain.get(), VELMOR_CODEC_SPECIFIC_DATA_TYPE_QT_AUDIO_COMMON), nullptr);
        // Put back before the next step, so that the 'stsd' version is the sole reason for the
        // missing flags record.
        loaded.tree.file->qt_compatible = 1;
        loaded.stsd->version = 1;
        summary_ptr under_v1(isom_audio_summary_of_entry(entry));
        ASSERT_TRUE(under_v1);
        EXPECT_EQ(record_of(under_v1.get(), VELMOR_CODEC_SPECIFIC_DATA_TYPE_QT_AUDIO_FORMAT_FLAGS), nullptr);
    }
    // AMR: one channel at 8000 Hz whatever the entry says; a 'damr' kept as bytes has no type;
    // a raw child shorter than a header is passed over.
    {
        loaded_entry loaded(codec_media("pcm_s16.mov"), false, false, true);
        auto *entry = (isom_audio_sample_entry_t *)loaded.entry;
        entry->type = VELMOR_CODEC_TYPE_ISO_SAMR;
        entry->channelcount = 2;
        // The first four bytes are the box size, 17, in big-endian order, equal to the array
        // length. The elements not listed are zero.
        uint8_t damr[17] = {0, 0, 0, 17, 'd', 'a', 'm', 'r'};
        // The box is given a heap copy, not the array on the stack, since it lives on in the
        // entry's children after this call.
        uint8_t *copy = (uint8_t *)malloc(sizeof damr);
        memcpy(copy, damr, sizeof damr);
        ASSERT_EQ(isom_attach_raw_box(entry, &VELMOR_BOX_TYPE_ISO_DAMR, VELMOR_PRECEDENCE_DEFAULT, copy, 17), 0);
        uint8_t *tiny = (uint8_t *)calloc(1, 8);
        ASSERT_EQ(isom_attach_raw_box(entry, &VELMOR_BOX_TYPE_ISO_FREE, VELMOR_PRECEDENCE_DEFAULT, tiny, 8), 0);
        // The box just attached is the last child, so the tail of the list is the one to change.
        isom_box_t *tiny_box = (isom_box_t *)entry->children.tail->data;
        // Attached as a full 8-byte box and cut to 7 afterwards, so the summary code meets a size
        // that cannot hold even a header.
        tiny_box->size = 7;
        summary_ptr amr(isom_audio_summary_of_entry(entry));
        ASSERT_TRUE(amr);
        EXPECT_EQ(((isom_audio_summary_t *)amr.get())->channels, 1u);
        EXPECT_EQ(((isom_audio_summary_t *)amr.get())->frequency, 8000u);
        // One record from two attached boxes: 'damr' is kept, the short one leaves no trace.
        ASSERT_EQ(amr->codec_specific->entry_count, 1u);
        EXPECT_EQ(isom_summary_codec_specific_at(amr.get(), 1)->type, VELMOR_CODEC_SPECIFIC_DATA_TYPE_UNKNOWN);
    }
}

// Raw AC-3 and E-AC-3 records set the channel count and rate of the summary.
TEST(AudioSummary, A52RecordsSetChannelsAndRate)
{
    // Gives a loaded entry a new type and one raw box, then builds its summary. Both are needed,
    // as the type decides which box the codec expects.
    auto with_raw = [](loaded_entry &loaded, const isom_type_tag_t &type, const isom_type_tag_t &box_type,
                       std::vector<uint8_t> box) {
        auto *entry = (isom_audio_sample_entry_t *)loaded.entry;
        entry->type = type;
        uint8_t *copy = (uint8_t *)malloc(box.size());
        memcpy(copy, box.data(), box.size());
        // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
        // function that returns something.
        EXPECT_EQ(isom_attach_raw_box(entry, &box_type, VELMOR_PRECEDENCE_DEFAULT, copy, (uint32_t)box.size()), 0);
        return summary_ptr(isom_audio_summary_of_entry(entry));
    };
    // 'dac3': 48000 Hz, acmod 7 with the LFE channel.
    loaded_entry ac3(codec_media("ac3.mp4"), false, false, true);
    summary_ptr summary = with_raw(ac3, VELMOR_CODEC_TYPE_ISO_AC_3, VELMOR_BOX_TYPE_ISO_DAC3,
                                   {0, 0, 0, 11, 'd', 'a', 'c', '3', 0x10, 0x3C, 0x00});
    ASSERT_TRUE(summary);
    auto *audio = (isom_audio_summary_t *)summary.get();
    // acmod 7 means five full channels, and the LFE channel makes six.
    EXPECT_EQ(audio->channels, 6u);
    EXPECT_EQ(audio->frequency, 48000u);
    EXPECT_EQ(audio->samples_per_frame, 1536u);
    // 'dec3' whose first independent substream has the reserved fscod: a warning, and the
    // entry's rate stays.
    loaded_entry eac3(codec_media("ac3.mp4"), false, false, true);
    // Capturing starts right before the call, so that err holds what this summary printed.
    testing::internal::CaptureStderr();
    // The assignment frees the AC-3 summary, which leaves audio dangling until it is set again
    // below.
    summary = with_raw(eac3, VELMOR_CODEC_TYPE_ISO_EC_3, VELMOR_BOX_TYPE_ISO_DEC3,
                       {0, 0, 0, 13, 'd', 'e', 'c', '3', 0x00, 0x00, 0xE0, 0x04, 0x00});
    // Capturing ends before the ASSERT, which could otherwise leave the test with stderr still
    // redirected.
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(summary);
    EXPECT_NE(err.find("Unknown sampling rate is detected.\n"), std::string::npos) << err;
    audio = (isom_audio_summary_t *)summary.get();
    // This is the rate of the file's own entry. The same file gave 48000 above, so that number
    // came from the 'dac3' record.
    EXPECT_EQ(audio->frequency, 44100u);
    EXPECT_EQ(audio->channels, 2u);
    // A 'dac3' that does not parse fails the summary.
    loaded_entry bad(codec_media("ac3.mp4"), false, false, true);
    // The size field agrees with the length, 10, but the payload has two bytes where the working
    // 'dac3' above has three.
    EXPECT_FALSE(with_raw(bad, VELMOR_CODEC_TYPE_ISO_AC_3, VELMOR_BOX_TYPE_ISO_DAC3,
                          {0, 0, 0, 10, 'd', 'a', 'c', '3', 0x10, 0x3C}));
}

// An 'esds' read by the box reader keeps whatever descriptor comes first. Only an
// ES_Descriptor describes the stream; any other makes the entry unusable, under the entry
// and inside a QuickTime 'wave' alike, for audio and video.
TEST(EntrySummary, EsdsWithoutAnEsDescriptorGivesNoSummary)
{
    using namespace read_fixture;
    // DecoderConfigDescriptor of AAC with the DecoderSpecificInfo 12 10 (LC, 44100 Hz, stereo),
    // and an SLConfigDescriptor.
    const bytes config = bytes_builder().u8(4).u8(17).u8(0x40).u8(0x15).zeros(11)
                             .u8(5).u8(2).u8(0x12).u8(0x10).u8(6).u8(1).u8(2).b;
    // The sizes in config add up: 2 + 11 bytes of fields and 2 + 2 bytes of DecoderSpecificInfo
    // make the 17 announced. With the 3 bytes put in front here the body is 25 bytes, short enough
    // for a size of a single byte.
    const bytes es_body = cat({bytes_builder().u16(1).u8(0).b, config});
    const bytes es = cat({bytes_builder().u8(3).u8((uint32_t)es_body.size()).b, es_body});
    // The same body as es under another tag, so a different outcome can only be due to the tag.
    const bytes with_tag0 = cat({bytes_builder().u8(0).u8((uint32_t)es_body.size()).b, es_body});
    const bytes tag0_empty = cat({bytes_builder().u8(0).u8(0).b, es_body}); // the rest is left over
    // The announced size is the 2 bytes of the 16-bit field plus the complete ES_Descriptor. A
    // valid descriptor is present, but one level too deep to count.
    const bytes object_descriptor = cat({bytes_builder().u8(1).u8((uint32_t)es.size() + 2).u16(0x004F).b, es});
    auto iso_audio = [](const bytes &descriptors) {
        return box("mp4a", cat({sound_fields(0), full("esds", 0, 0, descriptors)}));
    };
    // Follows the QuickTime layout: 'frma' first, then the inner 'mp4a', the 'esds', and 8 zero
    // bytes as the terminator that ends the 'wave'.
    auto wave_audio = [](const bytes &descriptors) {
        return box("mp4a", cat({sound_fields(0),
            box("wave", cat({box("frma", bytes_builder().fourcc("mp4a").b), box("mp4a", bytes(4)),
                             full("esds", 0, 0, descriptors), bytes(8)}))}));
    };
    auto video = [](const bytes &descriptors) {
        return box("mp4v", cat({visual_fields(-1), full("esds", 0, 0, descriptors)}));
    };
    const struct {
        const char *name;
        // Selects both the handler type of the track and the summary function, which must agree
        // for the entry to be read as the right kind.
        bool visual;
        bytes entry;
        bool usable;
    } cases[] = {
        {"ES_Descriptor", false, iso_audio(es), true},
        {"ES_Descriptor in 'wave'", false, wave_audio(es), true},
        {"ES_Descriptor of 'mp4v'", true, video(es), true},
        {"tag 0", false, iso_audio(with_tag0), false},
        {"tag 0 of size 0", false, iso_audio(tag0_empty), false},
        {"ObjectDescriptor holding the ES_Descriptor", false, iso_audio(object_descriptor), false},
        {"tag 0 in 'wave'", false, wave_audio(with_tag0), false},
        {"tag 0 of 'mp4v'", true, video(with_tag0), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr(); // what the descriptor reader says of skipped bytes
        read_tree tree(track_with(c.visual ? "vide" : "soun", stsd_with(0, 1, c.entry)));
        testing::internal::GetCapturedStderr();
        // Reading succeeds for the unusable cases as well. The refusal has to come from the
        // summary, not from the box reader.
        ASSERT_EQ(tree.result, 1);
        isom_trak_t *trak = (isom_trak_t *)tree.file->moov->trak_list.head->data;
        // List positions start at 1, and the 'stsd' was built with a single entry. The entry
        // belongs to tree, which must stay alive while the summary is made.
        auto *entry = (isom_box_t *)velmor_list_at(&trak->mdia->minf->stbl->stsd->list, 1)->data;
        ASSERT_TRUE(VELMOR_IS_EXISTING_BOX(entry));
        summary_ptr summary(c.visual ? isom_video_summary_of_entry(entry) : isom_audio_summary_of_entry(entry));
        // The double negation turns the smart pointer into a bool that can be compared with
        // usable.
        EXPECT_EQ(!!summary, c.usable);
        if (summary && !c.visual) {
            // These agree with the DecoderSpecificInfo 12 10 put into config: 44100 Hz and two
            // channels.
            EXPECT_EQ(((isom_audio_summary_t *)summary.get())->frequency, 44100u);
            EXPECT_EQ(((isom_audio_summary_t *)summary.get())->channels, 2u);
        }
    }
}

// What the checks refuse: a summary without the record its codec needs.
TEST(AudioSummary, ChecksRefuseAMissingRecord)
{
    for (const char *file : {"aac.m4a", "alac.m4a", "ac3.mp4"}) {
        SCOPED_TRACE(file);
        loaded_entry loaded(codec_media(file), false, false, true);
        // Building still succeeds without the record. That keeps the two stages apart: making a
        // summary reports what the entry holds, and the check decides whether it is enough for the
        // codec.
        summary_ptr summary(isom_audio_summary_of_entry(loaded.entry));
        ASSERT_TRUE(summary);
        EXPECT_EQ(isom_check_summary(summary.get()), -3);
    }
    // The same rule on the video side, with the same return value.
    loaded_entry video(codec_media("h264.mp4"), true, false, true);
    summary_ptr summary(isom_video_summary_of_entry(video.entry));
    ASSERT_TRUE(summary);
    EXPECT_EQ(isom_check_summary(summary.get()), -3);
}

} // namespace
