// The summaries of a track's sample descriptions, from box trees read off ffmpeg-made files,
// and the decoder configuration made from them.
#include "isoreader/iso_codec_ids.h"
#include "isoreader/iso_config.h"

#include <gtest/gtest.h>

#include <string>

#include "../container/codecs/mp4_walker.h"
#include "../container/core/read_fixture.h"

namespace {

// The sink holds a pointer to this object, and the configuration takes a copy of the sink. The
// object must therefore outlive the configuration and stay where it is; the tests declare it
// before the guard for that reason.
struct captured_sink_t {
    std::string text;
    log_sink_t sink{nullptr, LOG_LEVEL_FATAL, this, show};
    static void show(const log_sink_t *sink, int32_t, const char *line)
    {
        static_cast<captured_sink_t *>(sink->priv)->text += line;
    }
};

// Releases the configuration also when an ASSERT leaves the test early.
struct config_guard_t {
    iso_decoder_config_t config{};
    ~config_guard_t() { iso_cleanup_config(&config); }
};

// Here the summaries come from the loader and not from hand-built records, so the fields that the
// mapping depends on, such as the audio object type of 'mp4a', must come out of the box tree.
TEST(IsoOpen, DescriptionsOfFfmpegFilesConfigureTheirDecoders)
{
    struct case_t {
        const char *file;
        const char *stream;
        enum AVCodecID codec_id;
    } cases[] = {
        {"h264.mp4", "v:0", AV_CODEC_ID_H264},
        {"h264.mov", "v:0", AV_CODEC_ID_H264},
        {"hevc.mp4", "v:0", AV_CODEC_ID_HEVC},
        {"aac.m4a", "a:0", AV_CODEC_ID_AAC},
        {"aac.mov", "a:0", AV_CODEC_ID_AAC},
        {"alac.m4a", "a:0", AV_CODEC_ID_ALAC},
    };
    for (const case_t &c : cases) {
        const std::string path = mp4_walker::codec_media(c.file);
        read_tree tree(path, false);
        ASSERT_GE(tree.result, 0) << c.file;
        captured_sink_t log;
        config_guard_t guard;
        iso_decoder_config_t &config = guard.config;
        config.sink = log.sink;
        ASSERT_EQ(iso_load_descriptions(tree.root, 1, &config), 0) << c.file << log.text;
        ASSERT_EQ(config.entry_count, 1u) << c.file;
        ASSERT_NE(config.entries[0].summary, nullptr) << c.file;
        // The mapping is asked directly first and then through the prepared configuration, which
        // tells a wrong summary from a wrong preparation.
        EXPECT_EQ(codec_id_for_sample_type(config.entries[0].summary), c.codec_id) << c.file;
        ASSERT_EQ(iso_prepare_config(&config, 1), 0) << c.file;
        EXPECT_EQ(config.queued_codec_id, c.codec_id) << c.file;
        const mp4_walker::bytes_t extradata(config.queued_extradata,
                                            config.queued_extradata + config.queued_extradata_size);
        EXPECT_EQ(extradata, mp4_walker::ffprobe_extradata(path, c.stream)) << c.file;
        EXPECT_TRUE(log.text.empty()) << log.text;
    }
}

TEST(IsoOpen, TrackWithoutDescriptionsFails)
{
    using namespace read_fixture;
    captured_sink_t log;
    config_guard_t guard;
    iso_decoder_config_t &config = guard.config;
    config.sink = log.sink;
    read_tree tree(mp4_walker::codec_media("h264.mp4"), false);
    ASSERT_GE(tree.result, 0);
    // The file has neither a track 0 nor a track 9.
    for (uint32_t track_id : {0u, 9u}) {
        // Text and error flag are cleared so that each round has to produce its own.
        log.text.clear();
        config.error = 0;
        EXPECT_EQ(iso_load_descriptions(tree.root, track_id, &config), -1);
        EXPECT_EQ(config.error, 1);
        EXPECT_EQ(log.text, "[Fatal]: Failed to find valid summaries.\n");
    }
    // The failed loads have left no entries allocated.
    EXPECT_EQ(config.entries, nullptr);

    // A track whose sample description box lists no entry.
    const bytes stsd = full("stsd", 0, 0, bytes_builder().u32(0).b);
    const bytes stbl = box("stbl", stsd);
    const bytes minf = box("minf", cat({full("vmhd", 0, 1, bytes(8, 0)), stbl}));
    // Four zero bytes, the handler type, then 12 reserved bytes and an empty name's terminator: 13
    // in all.
    const bytes hdlr = full("hdlr", 0, 0, cat({bytes(4, 0), {'v', 'i', 'd', 'e'}, bytes(13, 0)}));
    const bytes mdhd = full("mdhd", 0, 0, cat({bytes(8, 0), bytes_builder().u32(25).u32(0).b, bytes(4, 0)}));
    // Two 4-byte times, track ID 1 and 68 zero bytes make up the 80 bytes of a version 0 'tkhd'
    // after its version and flags.
    const bytes tkhd = full("tkhd", 0, 3, cat({bytes(8, 0), bytes_builder().u32(1).b, bytes(68, 0)}));
    const bytes moov = box("moov", box("trak", cat({tkhd, box("mdia", cat({mdhd, hdlr, minf}))})));
    read_tree empty(cat({box("ftyp", cat({{'i', 's', 'o', 'm'}, bytes(4, 0)})), moov}));
    // The tree itself must read without error, so that the failure below belongs to the empty
    // description list.
    ASSERT_GE(empty.result, 0);
    log.text.clear();
    EXPECT_EQ(iso_load_descriptions(empty.root, 1, &config), -1);
    EXPECT_EQ(log.text, "[Fatal]: Failed to find valid summaries.\n");
}

} // namespace
