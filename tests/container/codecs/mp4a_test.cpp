/*
 * Tests MPEG-4 audio configurations in both directions: fields to bytes through build(), bytes to
 * fields through the parser, and bytes to printed text. Expected values come from fixed bit
 * strings, from files ffmpeg made and ffprobe described, and, for ALS, from the bytes given to the
 * builder. build() turns a refusal into an empty vector, so refused and accepted input are
 * compared the same way.
 */
#include "container/codecs/mp4a.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "mp4_walker.h"

namespace {

using bytes_t = std::vector<uint8_t>;

// The bytes `build_decoder_specific_info` gives; empty when it refuses.
bytes_t build(uint32_t type, uint32_t frequency, uint32_t channels, uint32_t sbr,
              const bytes_t &als = {})
{
    uint32_t length = 0;
    // An empty `als` goes in as null with size 0; the table's ALS row relies on this to ask for
    // type 36 without its configuration.
    uint8_t *bytes = build_decoder_specific_info(type, frequency, channels, sbr,
                                                 als.empty() ? nullptr : als.data(),
                                                 (uint32_t)als.size(), &length);
    bytes_t out;
    // A refusal is null, which leaves `out` empty and which free() accepts.
    if (bytes)
        out.assign(bytes, bytes + length);
    free(bytes);
    return out;
}

struct build_case {
    const char *name;
    uint32_t type, frequency, channels, sbr;
    bytes_t expected; // empty: refused
};

TEST(AudioSpecificConfig, BuildsTheKnownBitStrings)
{
    // Fields are packed from the top bit without gaps. 0x12 0x10 is 00010 0100 0010 000: type 2,
    // frequency index 4 (44100), 2 channels, three zero flags. Type 34 does not fit five bits, so
    // 0xF8 0x48 starts with 11111 and then six bits holding 34 - 32 = 2. At 44000 Hz the index is
    // 1111 and 24 bits of frequency follow.
    const build_case cases[] = {
        {"AAC LC 44100 Hz stereo", 2, 44100, 2, MP4A_SBR_NONE, {0x12, 0x10}},
        {"AAC LC 48000 Hz stereo, SBR signalled compatibly", 2, 48000, 2,
         MP4A_SBR_BACKWARD_COMPATIBLE_PRESENT, {0x11, 0x90, 0x56, 0xE5, 0x80}},
        {"AAC LC 24000 Hz stereo, SBR first", 2, 24000, 2, MP4A_SBR_HIERARCHICAL, {0x2B, 0x11, 0x88, 0x00}},
        {"AAC LC 44000 Hz mono, explicit frequency", 2, 44000, 1, MP4A_SBR_NONE, {0x17, 0x80, 0x55, 0xF0, 0x08}},
        {"MPEG-1 layer 3 44100 Hz stereo", 34, 44100, 2, MP4A_SBR_NONE, {0xF8, 0x48, 0x40}},
        {"AAC with 8 channels", 2, 48000, 8, MP4A_SBR_NONE, {}},
        {"AAC with 7 channels", 2, 48000, 7, MP4A_SBR_NONE, {}},
        {"SBR at 64000 Hz", 2, 64000, 2, MP4A_SBR_BACKWARD_COMPATIBLE_PRESENT, {}},
        {"no frequency", 2, 0, 2, MP4A_SBR_NONE, {}},
        {"TwinVQ", 7, 44100, 2, MP4A_SBR_NONE, {}},
        {"ALS without its configuration", 36, 44100, 2, MP4A_SBR_NONE, {}},
    };
    for (const build_case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(build(c.type, c.frequency, c.channels, c.sbr), c.expected);
    }
}

// ffmpeg's own AAC configurations parse to what ffprobe reports, and building the same values
// gives ffmpeg's leading bytes (ffmpeg adds an SBR-absent extension behind them).
TEST(AudioSpecificConfig, ParsesFfmpegConfigurations)
{
    for (const char *file : {"aac.m4a", "aac48_mono.mp4", "aac71.m4a"}) {
        SCOPED_TRACE(file);
        const std::string &path = mp4_walker::codec_media(file);
        bytes_t extradata = mp4_walker::ffprobe_extradata(path, "a:0");
        ASSERT_GE(extradata.size(), 2u);
        audio_specific_config_t *asc = audio_specific_config_parse(extradata.data(), (uint32_t)extradata.size());
        ASSERT_NE(asc, nullptr);
        EXPECT_EQ(asc->audioObjectType, 2u);
        uint32_t index = mp4a_sampling_frequency_index(asc->frequency_word);
        // Stops the test before an index outside the 13 rows, such as the escape value 15, is used
        // on the table below.
        ASSERT_LT(index, 13u);
        EXPECT_EQ(std::to_string(mp4a_sampling_frequency_table[index].frequency),
                  mp4_walker::ffprobe_value(path, "a:0", "sample_rate"));
        uint32_t configuration = mp4a_channel_configuration(asc->frequency_word);
        // Configuration 7 stands for 7.1, which is 8 channels; the values 1 to 6 equal their
        // channel count.
        uint32_t channels = configuration == 7 ? 8 : configuration;
        EXPECT_EQ(std::to_string(channels), mp4_walker::ffprobe_value(path, "a:0", "channels"));
        ASSERT_NE(asc->specific, nullptr);
        EXPECT_EQ(ga_frame_length_flag((ga_specific_config_t *)asc->specific), 0u);
        audio_specific_config_free(asc);
        // The builder refuses 8 channels, as the table above expects, so aac71.m4a is parsed but
        // not rebuilt.
        if (channels != 8) {
            bytes_t built = build(2, mp4a_sampling_frequency_table[index].frequency, channels, MP4A_SBR_NONE);
            ASSERT_EQ(built.size(), 2u);
            EXPECT_EQ(bytes_t(extradata.begin(), extradata.begin() + 2), built);
        }
    }
}

TEST(AudioSpecificConfig, PrintsAnAacConfiguration)
{
    const uint8_t bytes[] = {0x12, 0x10};
    char *text = nullptr;
    size_t length = 0;
    FILE *fp = open_memstream(&text, &length);
    print_audio_specific_config(fp, bytes, 2, 0);
    // `text` and `length` are valid once the stream is flushed or closed, so the close comes
    // before the comparison and the free after it.
    fclose(fp);
    EXPECT_EQ(std::string(text, length),
              "[AudioSpecificConfig]\n"
              "    audioObjectType = 2 (AAC LC (Low Complexity))\n"
              "    samplingFrequencyIndex = 4\n"
              "    channelConfiguration = 2\n"
              "    [GASpecificConfig]\n"
              "        frameLengthFlag = 0\n"
              "        dependsOnCoreCoder = 0\n"
              "        extensionFlag = 0\n");
    free(text);
}

// An ALS configuration: built with its ALSSpecificConfig bytes behind whole bytes, parsed back
// to its fields.
TEST(AudioSpecificConfig, AlsRoundTrip)
{
    // als_id 'ALS\0', 48000 Hz, 1000 samples, channels 1 (two), file_type 1, resolution 1
    // (16-bit), frame_length 2047, random_access 10, ra_flag 1, max_order 20.
    const bytes_t als = {0x41, 0x4C, 0x53, 0x00, 0x00, 0x00, 0xBB, 0x80, 0x00, 0x00, 0x03, 0xE8,
                         0x00, 0x01, 0x24, 0x07, 0xFF, 0x0A, 0x40, 0x14, 0x00, 0x00};
    bytes_t built = build(36, 48000, 2, MP4A_SBR_NONE, als);
    // The head takes 5 + 6 bits for type 36, 4 for the frequency index and 4 for the channels: 19
    // bits, padded to 3 bytes.
    ASSERT_EQ(built.size(), 3 + als.size());
    EXPECT_EQ(bytes_t(built.begin() + 3, built.end()), als);
    audio_specific_config_t *asc = audio_specific_config_parse(built.data(), (uint32_t)built.size());
    ASSERT_NE(asc, nullptr);
    EXPECT_EQ(asc->audioObjectType, 36u);
    auto *parsed = (als_specific_config_t *)asc->specific;
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(parsed->als_id, 0x414C5300u);
    EXPECT_EQ(parsed->samp_freq, 48000u);
    EXPECT_EQ(parsed->samples, 1000u);
    EXPECT_EQ(parsed->channels, 1);
    // The byte 0x24 is 001 001 00, with file_type in its top three bits, yet the parsed word keeps
    // the first field lowest.
    EXPECT_EQ(parsed->format_bits & 7, 1);
    EXPECT_EQ(als_resolution(parsed), 1u);
    EXPECT_EQ(parsed->frame_length, 2047);
    EXPECT_EQ(parsed->random_access, 10);
    EXPECT_EQ(parsed->coding_bits & 3, 1u);             // ra_flag
    // ra_flag (2 bits), two single flags and a 2-bit field come first, so max_order starts at bit
    // 6.
    EXPECT_EQ((parsed->coding_bits >> 6) & 0x3FF, 20u); // max_order
    audio_specific_config_free(asc);
}

} // namespace
