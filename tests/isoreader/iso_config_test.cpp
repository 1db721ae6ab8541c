// Decoder identities and decoder configuration of sample descriptions, on records taken from
// ffmpeg-made files (extradata compared with ffprobe's) and on hand-made summaries.
#include "isoreader/iso_codec_ids.h"
#include "container/codecs/summary.h"
#include "isoreader/iso_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../container/codecs/mp4_walker.h"
#include "container/codecs/a52.h"
#include "container/codecs/codec_specific.h"
#include "container/codecs/codec_types.h"

namespace {

using mp4_walker::bytes_t;

// A summary that owns its records; released by the configuration or by the test.
isom_summary_t *new_summary(uint32_t summary_type, const isom_type_tag_t &type)
{
    isom_summary_t *summary = velmor_new_summary(summary_type);
    summary->codec_type = type;
    return summary;
}

// The box goes in whole, with its 8-byte size and type header, and the record gets its own heap
// copy, so the caller's vector may go away afterwards.
void add_box_record(isom_summary_t *summary, uint32_t data_type, const bytes_t &box)
{
    isom_codec_specific_t *record =
        isom_codec_specific_create(data_type, VELMOR_CODEC_SPECIFIC_FORMAT_UNSTRUCTURED);
    record->data.unstructured = static_cast<uint8_t *>(malloc(box.size()));
    memcpy(record->data.unstructured, box.data(), box.size());
    record->size = (uint32_t)box.size();
    velmor_list_append(summary->codec_specific, record);
}

// Unlike a box record, this one is structured: the creator supplies the parameter block and only
// its flags field is filled in here.
void add_format_flags(isom_summary_t *summary, uint32_t flags)
{
    isom_codec_specific_t *record = isom_codec_specific_create(
        VELMOR_CODEC_SPECIFIC_DATA_TYPE_QT_AUDIO_FORMAT_FLAGS, VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED);
    static_cast<qt_format_flags_params_t *>(record->data.structured)->format_flags = flags;
    velmor_list_append(summary->codec_specific, record);
}

// A configuration holding the given summaries as its descriptions.
struct config_fixture_t {
    // Value-initialised, so whatever a test does not set (decoder context, queued packet,
    // extradata, preferred names) starts out null or zero.
    iso_decoder_config_t config{};
    // Takes over the summaries: once passed in, they are released with the configuration and a
    // test must not free them itself. Their order matters, because descriptions are asked for by a
    // one-based index: summaries[0] is description 1.
    explicit config_fixture_t(std::vector<isom_summary_t *> summaries)
    {
        config.entry_count = (uint32_t)summaries.size();
        // Zeroed memory leaves every other field of an entry empty, so only the summary pointer
        // has to be set.
        config.entries =
            static_cast<iso_description_entry_t *>(calloc(summaries.size(), sizeof(iso_description_entry_t)));
        for (size_t i = 0; i < summaries.size(); i++)
            config.entries[i].summary = summaries[i];
    }
    // Runs on a failed ASSERT too, since that returns from the test body, so the summaries are
    // released on every path.
    ~config_fixture_t() { iso_cleanup_config(&config); }
    // With no extradata the pointer is null and the size 0, which gives an empty vector.
    bytes_t extradata() const
    {
        return bytes_t(config.queued_extradata, config.queued_extradata + config.queued_extradata_size);
    }
    // Reads past the counted size on purpose: libavcodec's bit readers may run over the end of the
    // extradata, so the buffer must carry AV_INPUT_BUFFER_PADDING_SIZE zero bytes more than
    // queued_extradata_size says. Call it only when extradata is present.
    bool padded() const
    {
        for (int i = 0; i < AV_INPUT_BUFFER_PADDING_SIZE; i++)
            if (config.queued_extradata[config.queued_extradata_size + i])
                return false;
        return true;
    }
};

// The summary of the first sample entry of an ffmpeg-made file, with its configuration box.
isom_summary_t *summary_from_file(const std::string &name, bool visual, const isom_type_tag_t &type,
                                  const char *config_box, uint32_t data_type)
{
    mp4_walker::sample_entry_t entry = mp4_walker::first_entry(mp4_walker::codec_media(name), visual);
    isom_summary_t *summary =
        new_summary(visual ? VELMOR_SUMMARY_TYPE_VIDEO : VELMOR_SUMMARY_TYPE_AUDIO, type);
    // A file without the wanted box yields a summary with no record, so the fault shows up in the
    // caller's expectations and not here.
    const mp4_walker::box_t *box = mp4_walker::child(entry.children, config_box);
    if (box)
        add_box_record(summary, data_type, box->bytes);
    return summary;
}

// Each row builds one summary by hand and asks for its codec id. The result depends on the summary
// type, on whether the code is in ISO or QuickTime form, and for PCM on the sample size and format
// flags together.
TEST(IsoCodecIds, SampleTypesMapByTypeFormAndFields)
{
    struct case_t {
        const char *what;
        uint32_t summary_type;
        isom_type_tag_t type;
        uint32_t depth_or_bits;
        int flags; // LPCM format flags, -1 for none
        enum AVCodecID expected;
    };
    // In the flags column 0x1 stands for float, 0x2 for big-endian and 0x4 for signed integer. So
    // 0x6 at 16 bits is signed big-endian, PCM_S16BE, even under 'sowt', and 0x3 at 32 bits is
    // PCM_F32BE. The 'in24' row with 0x5 stays the integer format S24LE, whereas 'lpcm' and 'fl64'
    // follow the float bit.
    const case_t cases[] = {
        {"raw depth 25", 1, VELMOR_CODEC_TYPE_QT_RAW, 25, -1, AV_CODEC_ID_NONE},
        {"raw depth 33", 1, VELMOR_CODEC_TYPE_QT_RAW, 33, -1, AV_CODEC_ID_RAWVIDEO},
        {"ISO avc1", 1, VELMOR_CODEC_TYPE_ISO_AVC1, 24, -1, AV_CODEC_ID_H264},
        {"QuickTime-form avc1", 1, isom_qt_type(VELMOR_4CC('a', 'v', 'c', '1')), 24, -1, AV_CODEC_ID_NONE},
        {"mp4v", 1, VELMOR_CODEC_TYPE_ISO_MP4V, 24, -1, AV_CODEC_ID_NONE},
        {"avc2", 1, VELMOR_CODEC_TYPE_ISO_AVC2, 24, -1, AV_CODEC_ID_NONE},
        {"ProRes 4444", 1, VELMOR_CODEC_TYPE_QT_AP4H, 24, -1, AV_CODEC_ID_PRORES},
        {"video type on an audio summary", 2, VELMOR_CODEC_TYPE_ISO_AVC1, 16, -1, AV_CODEC_ID_NONE},
        {"hint summary", 3, VELMOR_CODEC_TYPE_ISO_AVC1, 0, -1, AV_CODEC_ID_NONE},
        {"sowt saying big-endian s16", 2, VELMOR_CODEC_TYPE_QT_SOWT, 16, 0x6, AV_CODEC_ID_PCM_S16BE},
        {"twos u8", 2, VELMOR_CODEC_TYPE_QT_TWOS, 8, 0x2, AV_CODEC_ID_PCM_U8},
        {"in24 float bit ignored", 2, VELMOR_CODEC_TYPE_QT_IN24, 24, 0x5, AV_CODEC_ID_PCM_S24LE},
        {"lpcm f32 be", 2, VELMOR_CODEC_TYPE_QT_LPCM, 32, 0x3, AV_CODEC_ID_PCM_F32BE},
        {"lpcm u32", 2, VELMOR_CODEC_TYPE_QT_LPCM, 32, 0x0, AV_CODEC_ID_PCM_U32LE},
        {"lpcm s64", 2, VELMOR_CODEC_TYPE_QT_LPCM, 64, 0x4, AV_CODEC_ID_NONE},
        {"fl64", 2, VELMOR_CODEC_TYPE_QT_FL64, 64, 0x1, AV_CODEC_ID_PCM_F64LE},
        {"lpcm 12 bits", 2, VELMOR_CODEC_TYPE_QT_LPCM, 12, 0x4, AV_CODEC_ID_NONE},
        {"lpcm without flags", 2, VELMOR_CODEC_TYPE_QT_LPCM, 16, -1, AV_CODEC_ID_NONE},
        {"all-zero code", 2, VELMOR_CODEC_TYPE_QT_ZERO, 16, 0x4, AV_CODEC_ID_PCM_S16LE},
        {"ISO alac", 2, VELMOR_CODEC_TYPE_ISO_ALAC, 16, -1, AV_CODEC_ID_ALAC},
        {"QuickTime alac", 2, VELMOR_CODEC_TYPE_QT_ALAC, 16, -1, AV_CODEC_ID_ALAC},
        {"ISO ima4", 2, isom_iso_type(VELMOR_4CC('i', 'm', 'a', '4')), 16, -1, AV_CODEC_ID_NONE},
        {"QuickTime ima4", 2, VELMOR_CODEC_TYPE_QT_IMA4, 16, -1, AV_CODEC_ID_ADPCM_IMA_QT},
        {"ms 0x11", 2, VELMOR_CODEC_TYPE_QT_MS0011, 4, -1, AV_CODEC_ID_ADPCM_IMA_WAV},
        {"ec-3", 2, VELMOR_CODEC_TYPE_ISO_EC_3, 16, -1, AV_CODEC_ID_EAC3},
        {"mp4a without decoder configuration", 2, VELMOR_CODEC_TYPE_ISO_MP4A, 16, -1, AV_CODEC_ID_NONE},
    };
    for (const case_t &c : cases) {
        isom_summary_t *summary = new_summary(c.summary_type, c.type);
        // The number goes to the field of the matching derived summary, because the cast is valid
        // only for that type. A hint summary has neither field, so its row's value is not used.
        if (c.summary_type == VELMOR_SUMMARY_TYPE_VIDEO)
            static_cast<isom_video_summary_t *>(summary)->depth = c.depth_or_bits;
        else if (c.summary_type == VELMOR_SUMMARY_TYPE_AUDIO)
            static_cast<isom_audio_summary_t *>(summary)->sample_size = c.depth_or_bits;
        // Zero flags and no flags are different cases: 0x0 still adds a record and makes 32-bit
        // 'lpcm' unsigned little-endian, while -1 adds none and 'lpcm' then maps to nothing.
        if (c.flags >= 0)
            add_format_flags(summary, (uint32_t)c.flags);
        // EXPECT and not ASSERT, so that a failing row still reaches the release below and the
        // remaining rows run.
        EXPECT_EQ(codec_id_for_sample_type(summary), c.expected) << c.what;
        velmor_free_summary(summary);
    }
    // A missing summary is an accepted input and maps to no codec.
    EXPECT_EQ(codec_id_for_sample_type(nullptr), AV_CODEC_ID_NONE);
}

TEST(IsoCodecIds, Mp4aMapsThroughItsDecoderConfiguration)
{
    // The 'esds' held only as box bytes still maps, through a structured copy.
    isom_summary_t *aac = summary_from_file("aac.m4a", false, VELMOR_CODEC_TYPE_ISO_MP4A, "esds",
                                            VELMOR_CODEC_SPECIFIC_DATA_TYPE_MP4SYS_DECODER_CONFIG);
    // A second view of the same object, not a copy: changing the object type through it changes
    // what the lookup on aac sees.
    auto *audio = static_cast<isom_audio_summary_t *>(aac);
    // MPEG-4 audio object types: 2 is AAC LC, 1 AAC Main, 5 SBR and 36 ALS. Only the field changes
    // between rounds while the 'esds' stays the same, so any difference in the result comes from
    // the object type.
    const std::pair<uint32_t, enum AVCodecID> object_types[] = {
        {2, AV_CODEC_ID_AAC}, {1, AV_CODEC_ID_AAC}, {5, AV_CODEC_ID_NONE}, {36, AV_CODEC_ID_MP4ALS}};
    for (const auto &[aot, expected] : object_types) {
        audio->audio_object_type = aot;
        EXPECT_EQ(codec_id_for_sample_type(aac), expected) << "audio object type " << aot;
    }
    // Four lookups have run on this summary by now. Had any of them left its structured copy in
    // the list, the count would be above 1.
    EXPECT_EQ(aac->codec_specific->entry_count, 1u) << "the converted copy is not kept";
    velmor_free_summary(aac);

    isom_summary_t *mp3 = summary_from_file("mp3.mp4", false, VELMOR_CODEC_TYPE_ISO_MP4A, "esds",
                                            VELMOR_CODEC_SPECIFIC_DATA_TYPE_MP4SYS_DECODER_CONFIG);
    // No audio object type is set here: the 'esds' itself has to name MPEG audio.
    EXPECT_EQ(codec_id_for_sample_type(mp3), AV_CODEC_ID_MP3);
    velmor_free_summary(mp3);
    isom_summary_t *mpeg4 = summary_from_file("mpeg4.mp4", true, VELMOR_CODEC_TYPE_ISO_MP4V, "esds",
                                              VELMOR_CODEC_SPECIFIC_DATA_TYPE_MP4SYS_DECODER_CONFIG);
    // The summary does carry its 'esds', so the result comes from the sample type and not from a
    // missing record.
    EXPECT_EQ(codec_id_for_sample_type(mpeg4), AV_CODEC_ID_NONE) << "mp4v is left to libavformat";
    velmor_free_summary(mpeg4);
}

// Checks which record type a sample type keeps its configuration in, and in which form that record
// is needed: once for the extradata and once for the stream parameters. A -1 means that there is
// none.
TEST(IsoCodecIds, CodecSpecificKinds)
{
    struct case_t {
        isom_type_tag_t type;
        int kind, extradata, parameters;
    };
    const int s = VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED, u = VELMOR_CODEC_SPECIFIC_FORMAT_UNSTRUCTURED;
    // ALAC needs both forms, the raw box for the extradata and the parsed one for rate, channels
    // and bits. AC-3 needs only the parsed form, because its decoder gets no extradata. EC-3 and
    // AMR have codec ids but no record type here, and 'avc1' in QuickTime form is not recognised
    // at all.
    const case_t cases[] = {
        {VELMOR_CODEC_TYPE_ISO_AVC3, VELMOR_CODEC_SPECIFIC_DATA_TYPE_H264, u, -1},
        {VELMOR_CODEC_TYPE_ISO_HEV1, VELMOR_CODEC_SPECIFIC_DATA_TYPE_HEVC, u, -1},
        {VELMOR_CODEC_TYPE_QT_MP4A, VELMOR_CODEC_SPECIFIC_DATA_TYPE_MP4SYS_DECODER_CONFIG, s, -1},
        {VELMOR_CODEC_TYPE_ISO_MP4V, VELMOR_CODEC_SPECIFIC_DATA_TYPE_MP4SYS_DECODER_CONFIG, s, -1},
        {VELMOR_CODEC_TYPE_ISO_AC_3, VELMOR_CODEC_SPECIFIC_DATA_TYPE_AC3, -1, s},
        {VELMOR_CODEC_TYPE_QT_ALAC, VELMOR_CODEC_SPECIFIC_DATA_TYPE_ALAC, u, s},
        {VELMOR_CODEC_TYPE_ISO_DTSL, VELMOR_CODEC_SPECIFIC_DATA_TYPE_DTS, -1, s},
        {VELMOR_CODEC_TYPE_QT_UQY2, VELMOR_CODEC_SPECIFIC_DATA_TYPE_GLOBAL_HEADER, s, -1},
        {VELMOR_CODEC_TYPE_ISO_EC_3, -1, -1, -1},
        {VELMOR_CODEC_TYPE_ISO_SAMR, -1, -1, -1},
        {VELMOR_CODEC_TYPE_QT_SOWT, -1, -1, -1},
        {isom_qt_type(VELMOR_4CC('a', 'v', 'c', '1')), -1, -1, -1},
    };
    for (const case_t &c : cases) {
        // Neither -1 nor a record form is expected to be 7, so an output that the function leaves
        // unwritten fails the comparison, also for types without a record.
        int extradata = 7, parameters = 7;
        EXPECT_EQ(iso_codec_specific_kind(c.type, &extradata, &parameters), c.kind) << std::hex << c.type.fourcc;
        EXPECT_EQ(extradata, c.extradata) << std::hex << c.type.fourcc;
        EXPECT_EQ(parameters, c.parameters) << std::hex << c.type.fourcc;
    }
}

// The extradata prepared from the file's configuration box is ffmpeg's own, padded.
TEST(IsoConfig, ExtradataFromFileRecordsEqualsFfprobes)
{
    struct case_t {
        const char *file;
        bool visual;
        isom_type_tag_t type;
        const char *box;
        uint32_t data_type;
        // The summary is put together from a box alone, so the object type that 'mp4a' needs for
        // its mapping has to be given by hand; 0 where it plays no part.
        uint32_t audio_object_type;
        enum AVCodecID codec_id;
    };
    const case_t cases[] = {
        {"h264.mp4", true, VELMOR_CODEC_TYPE_ISO_AVC1, "avcC", VELMOR_CODEC_SPECIFIC_DATA_TYPE_H264, 0, AV_CODEC_ID_H264},
        {"hevc.mp4", true, VELMOR_CODEC_TYPE_ISO_HVC1, "hvcC", VELMOR_CODEC_SPECIFIC_DATA_TYPE_HEVC, 0, AV_CODEC_ID_HEVC},
        {"aac.m4a", false, VELMOR_CODEC_TYPE_ISO_MP4A, "esds", VELMOR_CODEC_SPECIFIC_DATA_TYPE_MP4SYS_DECODER_CONFIG, 2, AV_CODEC_ID_AAC},
        {"aac71.m4a", false, VELMOR_CODEC_TYPE_ISO_MP4A, "esds", VELMOR_CODEC_SPECIFIC_DATA_TYPE_MP4SYS_DECODER_CONFIG, 2, AV_CODEC_ID_AAC},
        {"alac.m4a", false, VELMOR_CODEC_TYPE_ISO_ALAC, "alac", VELMOR_CODEC_SPECIFIC_DATA_TYPE_ALAC, 0, AV_CODEC_ID_ALAC},
    };
    for (const case_t &c : cases) {
        isom_summary_t *summary = summary_from_file(c.file, c.visual, c.type, c.box, c.data_type);
        // Must happen before the configuration is prepared, because the codec id is worked out
        // from this field. The cast is valid for audio summaries only.
        if (!c.visual)
            static_cast<isom_audio_summary_t *>(summary)->audio_object_type = c.audio_object_type;
        config_fixture_t f({summary});
        // Later checks read the queued values, which mean nothing if the preparation failed, hence
        // the ASSERT.
        ASSERT_EQ(iso_prepare_config(&f.config, 1), 0) << c.file;
        EXPECT_EQ(f.config.queued_codec_id, c.codec_id) << c.file;
        EXPECT_EQ(f.config.queued_index, 1u);
        const std::string path = mp4_walker::codec_media(c.file);
        const bytes_t expected = mp4_walker::ffprobe_extradata(path, c.visual ? "v:0" : "a:0");
        // Without this, an ffprobe run that printed nothing would equal an empty extradata and the
        // comparison would pass for the wrong reason.
        ASSERT_FALSE(expected.empty()) << c.file;
        EXPECT_EQ(f.extradata(), expected) << c.file;
        EXPECT_TRUE(f.padded()) << c.file;
        // ALAC is the one type in this table whose record also supplies stream parameters. Rate
        // and channels are compared as text because ffprobe prints them that way.
        if (c.codec_id == AV_CODEC_ID_ALAC) {
            EXPECT_EQ(std::to_string(f.config.queued_sample_rate), mp4_walker::ffprobe_value(path, "a:0", "sample_rate"));
            EXPECT_EQ(std::to_string(f.config.queued_channels), mp4_walker::ffprobe_value(path, "a:0", "channels"));
            EXPECT_EQ(f.config.queued_bits_per_sample, 16);
        }
    }
}

// AC-3 takes its rate and channel count from the 'dac3' box and hands no extradata to the decoder.
// The file gives one real case; the hand-made boxes reach values that the file does not have.
TEST(IsoConfig, Ac3ParametersFromDac3)
{
    const std::string path = mp4_walker::codec_media("ac3.mp4");
    isom_summary_t *summary = summary_from_file("ac3.mp4", false, VELMOR_CODEC_TYPE_ISO_AC_3, "dac3",
                                                VELMOR_CODEC_SPECIFIC_DATA_TYPE_AC3);
    config_fixture_t f({summary});
    ASSERT_EQ(iso_prepare_config(&f.config, 0), 0) << "index 0 is taken as 1";
    EXPECT_EQ(f.config.queued_index, 1u);
    EXPECT_EQ(f.config.queued_codec_id, AV_CODEC_ID_AC3);
    EXPECT_EQ(std::to_string(f.config.queued_sample_rate), mp4_walker::ffprobe_value(path, "a:0", "sample_rate"));
    EXPECT_EQ(std::to_string(f.config.queued_channels), mp4_walker::ffprobe_value(path, "a:0", "channels"));
    EXPECT_EQ(f.config.queued_extradata, nullptr);

    // Hand-made 'dac3' payloads: fscod(2) bsid(5) bsmod(3) acmod(3) lfeon(1) bit_rate_code(5).
    auto dac3 = [](unsigned fscod, unsigned acmod, unsigned lfeon) {
        // The fields are packed from the top of a 24-bit word: fscod at bit 22, bsid (always 8) at
        // 17, acmod at 11, lfeon at 10; bsmod and bit_rate_code stay 0. For fscod 0, acmod 7 and
        // lfeon 1 this gives 0x100000 + 0x3800 + 0x400 = 0x103C00, stored as the bytes 10 3C 00.
        uint32_t bits = fscod << 22 | 8u << 17 | acmod << 11 | lfeon << 10;
        // The box size 11 is the 8-byte header plus the 3 payload bytes.
        return bytes_t{0, 0, 0, 11, 'd', 'a', 'c', '3', (uint8_t)(bits >> 16), (uint8_t)(bits >> 8), (uint8_t)bits};
    };
    // Channels are those of acmod plus one for the LFE: acmod 7 has five, so 6 with it; acmod 1 is
    // mono, so 1; acmod 2 is stereo, so 3 with it. An fscod of 0 means 48000 and 1 means 44100,
    // while the reserved 3 gives a rate of 0 without failing the preparation.
    struct case_t {
        unsigned fscod, acmod, lfeon;
        uint32_t rate;
        int channels;
    } cases[] = {{0, 7, 1, 48000, 6}, {3, 1, 0, 0, 1}, {1, 2, 1, 44100, 3}};
    for (const case_t &c : cases) {
        isom_summary_t *s = new_summary(VELMOR_SUMMARY_TYPE_AUDIO, VELMOR_CODEC_TYPE_ISO_AC_3);
        add_box_record(s, VELMOR_CODEC_SPECIFIC_DATA_TYPE_AC3, dac3(c.fscod, c.acmod, c.lfeon));
        config_fixture_t g({s});
        ASSERT_EQ(iso_prepare_config(&g.config, 1), 0) << c.acmod;
        EXPECT_EQ(g.config.queued_sample_rate, c.rate);
        EXPECT_EQ(g.config.queued_channels, c.channels);
        EXPECT_EQ(g.config.queued_bits_per_sample, 0);
    }
    // A structured record beyond the tables is refused.
    isom_summary_t *bad = new_summary(VELMOR_SUMMARY_TYPE_AUDIO, VELMOR_CODEC_TYPE_ISO_AC_3);
    // An acmod of 8 cannot come from a box, where the field has three bits and ends at 7, so the
    // record is made in structured form to get the value in.
    isom_codec_specific_t *record =
        isom_codec_specific_create(VELMOR_CODEC_SPECIFIC_DATA_TYPE_AC3, VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED);
    static_cast<ac3_specific_params_t *>(record->data.structured)->acmod = 8;
    velmor_list_append(bad->codec_specific, record);
    config_fixture_t h({bad});
    EXPECT_EQ(iso_prepare_config(&h.config, 1), -1);
}

// One configuration is prepared again and again, so the checks depend on their order: each looks
// at what the previous preparation left behind as well as at what the new one changed.
TEST(IsoConfig, DescriptionsWithoutRecords)
{
    // AMR: fixed mono rates, no extradata (an earlier one is dropped).
    isom_summary_t *samr = new_summary(VELMOR_SUMMARY_TYPE_AUDIO, VELMOR_CODEC_TYPE_ISO_SAMR);
    isom_summary_t *sawb = new_summary(VELMOR_SUMMARY_TYPE_AUDIO, VELMOR_CODEC_TYPE_ISO_SAWB);
    isom_summary_t *unmapped = new_summary(VELMOR_SUMMARY_TYPE_AUDIO, VELMOR_CODEC_TYPE_QT_QDM2);
    isom_summary_t *bare_avc1 = new_summary(VELMOR_SUMMARY_TYPE_AUDIO, VELMOR_CODEC_TYPE_ISO_AVC1);
    bare_avc1->summary_type = VELMOR_SUMMARY_TYPE_VIDEO; // 'avc1' without its 'avcC'
    // By one-based index: 1 is 'samr', 2 'sawb', 3 the type without a codec, 4 the 'avc1' that
    // lacks its record.
    config_fixture_t f({samr, sawb, unmapped, bare_avc1});
    const uint8_t old[3] = {1, 2, 3};
    // Gives the preparation something to drop; otherwise the null check below would hold even if
    // the old extradata were never touched.
    ASSERT_EQ(iso_set_extradata(&f.config, old, 3), 0);
    ASSERT_EQ(iso_prepare_config(&f.config, 1), 0);
    EXPECT_EQ(f.config.queued_codec_id, AV_CODEC_ID_AMR_NB);
    EXPECT_EQ(f.config.queued_sample_rate, 8000u);
    EXPECT_EQ(f.config.queued_channels, 1);
    EXPECT_EQ(f.config.queued_extradata, nullptr);
    // AMR wideband runs at 16000 Hz, twice the narrowband rate, so this shows that the rate
    // follows the description.
    ASSERT_EQ(iso_prepare_config(&f.config, 2), 0);
    EXPECT_EQ(f.config.queued_sample_rate, 16000u);

    // A type that maps to nothing records only its index.
    ASSERT_EQ(iso_set_extradata(&f.config, old, 3), 0);
    // A non-zero delay makes the hand-over visible: preparing a configuration sets flush_count
    // from delay_count, and does so for an unmapped type too.
    f.config.delay_count = 4;
    ASSERT_EQ(iso_prepare_config(&f.config, 3), 0);
    EXPECT_EQ(f.config.queued_codec_id, AV_CODEC_ID_NONE);
    EXPECT_EQ(f.config.queued_index, 3u);
    EXPECT_EQ(f.config.flush_count, 4u);
    // Extradata and sample rate are left as they were, the rate still being that of description 2.
    // Only a type with a codec replaces them.
    EXPECT_EQ(f.extradata(), bytes_t(old, old + 3));
    EXPECT_EQ(f.config.queued_sample_rate, 16000u);

    // A decoder configuration it needs but does not have fails; so does an index past the end
    // (no summary: nothing to prepare, recorded like an unmapped type).
    EXPECT_EQ(iso_prepare_config(&f.config, 4), -1);
    // The failed call for description 4 has not moved the index on from 3.
    EXPECT_EQ(f.config.queued_index, 3u);
    EXPECT_EQ(iso_prepare_config(&f.config, 9), 0);
    EXPECT_EQ(f.config.queued_codec_id, AV_CODEC_ID_NONE);
}

TEST(IsoConfig, Mp4aWithoutDecoderSpecificInfoHasNoExtradata)
{
    // MP3 in MP4 carries an 'esds' without DecoderSpecificInfo; with no packet queued yet, the
    // layer stays what the object type says.
    isom_summary_t *mp3 = summary_from_file("mp3.mp4", false, VELMOR_CODEC_TYPE_ISO_MP4A, "esds",
                                            VELMOR_CODEC_SPECIFIC_DATA_TYPE_MP4SYS_DECODER_CONFIG);
    config_fixture_t f({mp3});
    // The fixture leaves the decoder context null and the queued packet empty, so there is no
    // audio data to find a layer in.
    ASSERT_EQ(iso_prepare_config(&f.config, 1), 0);
    EXPECT_EQ(f.config.queued_codec_id, AV_CODEC_ID_MP3);
    EXPECT_EQ(f.config.queued_extradata, nullptr);
}

TEST(IsoConfig, MpegAudioLayerComesFromTheQueuedPacket)
{
    // Layer II audio under an object type that names MPEG-1 audio: the parser finds the layer.
    const std::string dir = velmo_test::make_scratch_dir("iso_config_mp2");
    const std::string path = dir + "/a.mp2";
    // A raw Layer II stream without a container, so the file's bytes can serve directly as packet
    // data.
    velmo_test::run_capture("ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
                            "sine=sample_rate=44100:duration=0.2 -c:a mp2 -f mp2 " +
                            velmo_test::shell_quote(path));
    std::vector<unsigned char> frames = velmo_test::read_file(path);
    // Stops here if ffmpeg is missing or wrote next to nothing, before an empty buffer is queued.
    ASSERT_GT(frames.size(), 1000u);
    isom_summary_t *mp3 = summary_from_file("mp3.mp4", false, VELMOR_CODEC_TYPE_ISO_MP4A, "esds",
                                            VELMOR_CODEC_SPECIFIC_DATA_TYPE_MP4SYS_DECODER_CONFIG);
    config_fixture_t f({mp3});
    // libavcodec's parsers work on a codec context, which the zeroed configuration lacks. No codec
    // needs to be chosen for it.
    f.config.ctx = avcodec_alloc_context3(nullptr);
    // The packet only borrows the vector's bytes. The vector is declared before the fixture, so it
    // is destroyed after it and the pointer stays valid throughout.
    f.config.queued_packet.data = frames.data();
    f.config.queued_packet.size = (int)frames.size();
    ASSERT_EQ(iso_prepare_config(&f.config, 1), 0);
    // The same summary without a packet gives MP3, as the test above shows, so the change to MP2
    // comes from the packet.
    EXPECT_EQ(f.config.queued_codec_id, AV_CODEC_ID_MP2);
    EXPECT_EQ(f.config.queued_extradata, nullptr);
}

TEST(IsoConfig, FirstDecoderHonoursPreferredNames)
{
    AVCodecParameters *par = avcodec_parameters_alloc();
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    // With no codec id in the parameters, the lookup has to turn to the descriptions.
    par->codec_id = AV_CODEC_ID_NONE;
    par->sample_rate = 8000;
    // libavcodec's PCM decoders refuse to open without a positive channel count.
    par->ch_layout.nb_channels = 1;
    par->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
    // The codec id comes from the first description that maps when libavformat gave none.
    isom_summary_t *unmapped = new_summary(VELMOR_SUMMARY_TYPE_AUDIO, VELMOR_CODEC_TYPE_QT_QDM2);
    isom_summary_t *pcm = new_summary(VELMOR_SUMMARY_TYPE_AUDIO, VELMOR_CODEC_TYPE_QT_SOWT);
    static_cast<isom_audio_summary_t *>(pcm)->sample_size = 16;
    // 16 bits, signed and without the big-endian flag: this maps to PCM_S16LE.
    add_format_flags(pcm, QT_LPCM_FORMAT_FLAG_SIGNED_INTEGER);
    config_fixture_t f({unmapped, pcm});
    // Neither name can be used: the first is no decoder, and the second exists but decodes another
    // codec. Both must be passed over in favour of libavcodec's own decoder for the id. The null
    // ends the list.
    const char *names[] = {"no_such_decoder", "h264", nullptr};
    f.config.preferred_decoders = const_cast<char **>(names);
    ASSERT_GE(iso_find_and_open_decoder(&f.config, par, 1, 0), 0);
    ASSERT_NE(f.config.ctx, nullptr);
    EXPECT_EQ(f.config.ctx->codec_id, AV_CODEC_ID_PCM_S16LE);
    EXPECT_STREQ(f.config.ctx->codec->name, "pcm_s16le");

    // Neither the parameters nor the only description gives a codec id, so the call fails and
    // leaves no context behind.
    config_fixture_t none({new_summary(VELMOR_SUMMARY_TYPE_AUDIO, VELMOR_CODEC_TYPE_QT_QDM2)});
    EXPECT_EQ(iso_find_and_open_decoder(&none.config, par, 1, 0), -1);
    EXPECT_EQ(none.config.ctx, nullptr);
    avcodec_parameters_free(&par);
}

} // namespace
