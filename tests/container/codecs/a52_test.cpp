/*
 * Checks the AC-3 and E-AC-3 code on parameter structs, on hand-made syncframe headers and on
 * streams encoded by ffmpeg. The box tests build bytes from a struct, compare them with a literal
 * and pass them back through the parser or printer. The E-AC-3 header tests carry one parse state
 * across several frames, because a set of substreams counts as complete when substream 0 comes
 * round again. The ffmpeg tests read the parameters from a raw stream and expect the box built
 * from them to equal the one in ffmpeg's MP4.
 */
#include "container/codecs/a52.h"

#include "codec_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

using namespace codec_test;

namespace {

// Copies the box into a vector before freeing the builder's buffer, which belongs to the caller. A
// null result becomes an empty vector, so a refused build fails the byte comparison instead of
// crashing the test.
bytes_t built_dac3(const ac3_specific_params_t &params)
{
    uint32_t size = 0;
    uint8_t *data = ac3_build_dac3_box(&params, &size);
    bytes_t bytes = data ? bytes_t(data, data + size) : bytes_t();
    free(data);
    return bytes;
}

// Same ownership as built_dac3(). Here an empty vector is also an expected result, for parameters
// the builder refuses.
bytes_t built_dec3(const eac3_specific_params_t &params)
{
    uint32_t size = 0;
    uint8_t *data = eac3_build_dec3_box(&params, &size);
    bytes_t bytes = data ? bytes_t(data, data + size) : bytes_t();
    free(data);
    return bytes;
}

TEST(Ac3Record, BuildsParsesAndPrintsTheDac3Box)
{
    ac3_specific_params_t params = {0, 8, 0, 7, 1, 28};
    bytes_t bytes = built_dac3(params);
    // The payload packs 2 bits fscod 0, 5 bits bsid 8, 3 bits bsmod 0, 3 bits acmod 7, 1 bit
    // lfeon, 5 bits bit rate code 14 and 5 reserved bits: 00010000 00111101 11000000, or 10 3D C0.
    EXPECT_EQ(bytes_t({0, 0, 0, 0x0B, 'd', 'a', 'c', '3', 0x10, 0x3D, 0xC0}), bytes);

    ac3_specific_params_t parsed = {};
    ASSERT_EQ(0, ac3_parse_dac3_bytes(&parsed, bytes.data(), bytes.size()));
    // The box stores frmsizecod halved (28 becomes 14), so its lowest bit is lost. The struct
    // survives the round trip because 28 is even; 29 would give the same box bytes.
    EXPECT_EQ(0, memcmp(&params, &parsed, sizeof(params)));

    // The second argument is the box's file position, which the printer reports as 100.
    raw_box raw(bytes, 100);
    std::string text;
    ASSERT_EQ(0, capture_print(ac3_print_dac3_box, raw, &text));
    EXPECT_EQ("[dac3: AC3 Specific Box]\n"
              "    position = 100\n"
              "    size = 11\n"
              "    fscod = 0 (48000 Hz)\n"
              "    bsid = 8\n"
              "    bsmod = 0 (Main audio service: complete main (CM))\n"
              "    acmod = 7 (3/2: L, C, R, SL, SR)\n"
              "    lfeon = 1 (LFE)\n"
              "    bit_rate_code = 0x0e (384 kbit/s)\n" // frmsizecod 28 and 29: 384 kbit/s
              "    reserved = 0x00\n",
              text);
}

TEST(Ac3Record, PrintsServiceAndConfigurationNamesByBsmodAndAcmod)
{
    // The first two rows share bsmod 7, whose service name depends on acmod: voice over for 1,
    // karaoke for 2. A lookup by bsmod alone would fail one of them.
    struct row {
        uint8_t bsmod, acmod;
        const char *service, *configuration;
    } rows[] = {
        {7, 1, "Associated service: voice over (VO)", "Undefined audio coding mode"},
        {7, 2, "Main audio service: karaoke", "2/0: L, R"},
        {2, 2, "Associated service: visually impaired (VI)", "2/0: L, R"},
    };
    for (const auto &r : rows) {
        ac3_specific_params_t params = {1, 8, r.bsmod, r.acmod, 0, 10};
        raw_box raw(built_dac3(params));
        std::string text;
        ASSERT_EQ(0, capture_print(ac3_print_dac3_box, raw, &text));
        EXPECT_NE(std::string::npos, text.find(std::string("(") + r.service + ")\n")) << text;
        EXPECT_NE(std::string::npos, text.find(std::string("(") + r.configuration + ")\n")) << text;
        EXPECT_NE(std::string::npos, text.find("fscod = 1 (44100 Hz)\n")) << text;
    }
}

TEST(Ac3Record, SampleRateOfTheReservedCodeIsZero)
{
    ac3_specific_params_t params = {3, 8, 0, 2, 0, 0};
    EXPECT_EQ(0u, ac3_get_sample_rate(&params));
    params.fscod = 2;
    EXPECT_EQ(32000u, ac3_get_sample_rate(&params));
}

TEST(Eac3Record, BuildsAndParsesTheDec3Box)
{
    eac3_specific_params_t params = {};
    params.data_rate = 640;
    params.independent_substream[0] = {0, 16, 0, 7, 1, 0, 0};
    bytes_t bytes = built_dec3(params);
    // The first 16 bits hold the data rate in 13 bits and num_ind_sub in 3: 640 << 3 is 0x1400.
    // With no dependent substream the entry takes three bytes (20 0F 00) and has no chan_loc.
    EXPECT_EQ(bytes_t({0, 0, 0, 0x0D, 'd', 'e', 'c', '3', 0x14, 0x00, 0x20, 0x0F, 0x00}), bytes);

    // A non-zero num_dep_sub makes the entry one byte longer, as chan_loc needs 9 bits: its top
    // bit ends the third byte and the other eight follow. Count 1 and chan_loc 0x002 therefore
    // give 02 02, and the box grows from 13 to 14 bytes.
    params.independent_substream[0].num_dep_sub = 1;
    params.independent_substream[0].chan_loc = 0x002;
    bytes = built_dec3(params);
    EXPECT_EQ(bytes_t({0, 0, 0, 0x0E, 'd', 'e', 'c', '3', 0x14, 0x00, 0x20, 0x0F, 0x02, 0x02}),
              bytes);
    uint32_t channels = 0;
    eac3_get_channel_count(&channels, &params);
    // Five channels for acmod 7, one for the LFE and one for the Cvh position in chan_loc.
    EXPECT_EQ(7u, channels);

    eac3_specific_params_t parsed = {};
    ASSERT_EQ(0, eac3_parse_dec3_bytes(&parsed, bytes.data(), bytes.size()));
    // Rebuilding from the parsed struct compares the fields the box carries, so the two structs
    // need not match byte for byte.
    EXPECT_EQ(bytes, built_dec3(parsed));
    EXPECT_EQ(0x002, parsed.independent_substream[0].chan_loc);

    raw_box raw(bytes);
    std::string text;
    ASSERT_EQ(0, capture_print(eac3_print_dec3_box, raw, &text));
    EXPECT_EQ("[dec3: EC3 Specific Box]\n"
              "    position = 0\n"
              "    size = 14\n"
              "    data_rate = 640 kbit/s\n"
              "    num_ind_sub = 0\n"
              "    independent_substream[0]\n"
              "        fscod = 0 (48000 Hz)\n"
              "        bsid = 16\n"
              "        bsmod = 0 (Main audio service: complete main (CM))\n"
              "        acmod = 7 (3/2: L, C, R, SL, SR)\n"
              "        lfeon = 1 (LFE)\n"
              "        num_dep_sub = 1\n"
              "        chan_loc = 0x0002\n"
              "            Cvh\n",
              text);

    // num_ind_sub holds the number of independent substreams minus one in 3 bits, so 7 is the
    // largest value that fits and the builder must refuse 8.
    params.num_ind_sub = 8;
    EXPECT_TRUE(built_dec3(params).empty());
}

TEST(Eac3Record, SampleRateFallsBackOnFscod2)
{
    eac3_specific_params_t params = {};
    params.independent_substream[0].fscod = 3;
    // 7 is no real sample rate: it marks an output the function has left untouched.
    uint32_t rate = 7;
    uint8_t fscod2 = 1;
    eac3_get_sample_rate(&rate, &params, &fscod2);
    EXPECT_EQ(22050u, rate);
    rate = 7;
    // With fscod 3 the rate depends on fscod2 alone, so a null pointer leaves nothing to look up
    // and the output keeps its value. With fscod 1 the same null does no harm.
    eac3_get_sample_rate(&rate, &params, nullptr);
    EXPECT_EQ(7u, rate);
    params.independent_substream[0].fscod = 1;
    eac3_get_sample_rate(&rate, &params, nullptr);
    EXPECT_EQ(44100u, rate);
}

// An E-AC-3 syncframe header with the fields the parser reads and everything else zero.
bytes_t eac3_syncframe(uint8_t strmtyp, uint8_t substreamid, uint8_t bsid, uint8_t acmod,
                       uint8_t fscod = 0, uint8_t fscod2_or_numblkscod = 3)
{
    bit_writer w;
    w.put(16, 0x0B77);
    w.put(2, strmtyp);
    w.put(3, substreamid);
    // The field holds the frame length in 16-bit words minus one: (255 + 1) * 2 = 512.
    w.put(11, 255); // frmsiz: 512 bytes
    w.put(2, fscod);
    // These two bits mean fscod2 when fscod is 3, and the number of audio blocks otherwise.
    w.put(2, fscod2_or_numblkscod);
    w.put(3, acmod);
    w.put(1, 1); // lfeon
    w.put(5, bsid);
    w.pad_to(64);
    return w.bytes;
}

// Parses one frame while keeping the rest of the state, so that successive calls act like
// successive frames of a stream. The bit source lives only for this call, so the pointer to it is
// cleared before returning.
int parse_eac3(eac3_parse_state_t *state, const bytes_t &frame)
{
    bit_source source(frame);
    state->bits = source.bits;
    int result = eac3_parse_syncframe_header(state);
    state->bits = nullptr;
    return result;
}

TEST(Eac3Header, ChecksStreamTypeAndBsid)
{
    eac3_parse_state_t state = {};
    EXPECT_EQ(-3, parse_eac3(&state, eac3_syncframe(3, 0, 16, 2)));
    EXPECT_EQ(-3, parse_eac3(&state, eac3_syncframe(0, 0, 9, 2)));
    EXPECT_EQ(0, parse_eac3(&state, eac3_syncframe(0, 0, 16, 2)));
    EXPECT_EQ(512u, state.frame_size);
    // fscod 3 moves the rate to fscod2, where 3 is reserved too; the next call shows that 1 is
    // accepted.
    EXPECT_EQ(-3, parse_eac3(&state, eac3_syncframe(0, 0, 16, 2, 3, 3)));
    EXPECT_EQ(0, parse_eac3(&state, eac3_syncframe(0, 0, 16, 2, 3, 1)));
    EXPECT_EQ(1, state.fscod2);
}

TEST(Eac3Header, SubstreamZeroCommitsThePendingSet)
{
    eac3_parse_state_t state = {};
    ASSERT_EQ(0, parse_eac3(&state, eac3_syncframe(0, 0, 16, 7)));
    ASSERT_EQ(0, parse_eac3(&state, eac3_syncframe(2, 1, 16, 2)));
    // Both frames are only pending so far: nothing has yet shown that the set has no further
    // substream.
    EXPECT_FALSE(state.config_initialized);
    // The count of independent substreams comes from the caller. The commit turns this 2 into
    // num_ind_sub 1.
    state.number_of_independent_substreams = 2;
    ASSERT_EQ(0, parse_eac3(&state, eac3_syncframe(0, 0, 16, 7)));
    EXPECT_TRUE(state.config_initialized);
    EXPECT_EQ(1, state.config.num_ind_sub);
    EXPECT_EQ(7, state.config.independent_substream[0].acmod);
    EXPECT_EQ(2, state.config.independent_substream[1].acmod);
}

TEST(Eac3Header, DependentSubstreamAddsItsChannelMap)
{
    eac3_parse_state_t state = {};
    ASSERT_EQ(0, parse_eac3(&state, eac3_syncframe(0, 0, 16, 7)));
    bit_writer w;
    w.put(16, 0x0B77);
    w.put(2, 1); // dependent
    w.put(3, 0);
    w.put(11, 255);
    w.put(2, 0);
    w.put(2, 3);
    // A non-zero acmod matters here: acmod 0 (dual mono) would put a second dialnorm and compre
    // before chanmape and shift the bits that follow.
    w.put(3, 2); // acmod
    w.put(1, 0);
    w.put(5, 16);
    w.put(5, 0); // dialnorm
    w.put(1, 0); // compre
    w.put(1, 1); // chanmape
    w.put(16, 0x0400); // map bit 10 becomes chan_loc bit 8
    w.pad_to(64);
    ASSERT_EQ(0, parse_eac3(&state, w.bytes));
    // Looked up in the pending set, under the independent substream it extends, because no later
    // substream 0 has committed the set.
    EXPECT_EQ(0x0100, state.pending[0].chan_loc);
}

// ffmpeg's encoders as the oracle: one syncframe header parsed against ffprobe's reading.
struct a52_case {
    // Used as ffmpeg's encoder name and also as the raw output format.
    const char *codec;
    const char *layout;
    // ffprobe's name for the encoded layout, which can differ from the requested one: 5.1 comes
    // back as 5.1(side).
    const char *probe_layout;
};

class A52Oracle : public ::testing::TestWithParam<a52_case> {};

// ffmpeg's name of the layout an acmod and LFE flag stand for (the layouts encoded here).
std::string layout_name(uint8_t acmod, uint8_t lfeon)
{
    // Indexed by acmod. Empty names are modes that no case here encodes.
    static const char *const names[8] = {"", "mono", "stereo", "3.0", "", "", "quad(side)", "5.0(side)"};
    std::string name = names[acmod & 7];
    if (lfeon)
        name = acmod == 7 ? "5.1(side)" : name + "+LFE";
    return name;
}

TEST_P(A52Oracle, HeadersAndRecordsMatchFfmpeg)
{
    const a52_case &c = GetParam();
    std::string raw = encode("a52", std::string("tone.") + (std::string(c.codec) == "ac3" ? "ac3" : "eac3"),
                             tone(c.layout), std::string("-c:a ") + c.codec + " -f " + c.codec);
    ASSERT_FALSE(raw.empty());
    // A second encode of the same tone with the same codec, so the MP4's configuration box should
    // describe the raw stream parsed below.
    std::string mp4 = encode("a52mp4", "tone.mp4", tone(c.layout), std::string("-c:a ") + c.codec);
    ASSERT_FALSE(mp4.empty());
    bytes_t stream = velmo_test::read_file(raw);
    ASSERT_GT(stream.size(), 64u);
    uint32_t rate = (uint32_t)atoi(probe(raw, "sample_rate").c_str());
    uint32_t channels = (uint32_t)atoi(probe(raw, "channels").c_str());
    uint32_t bit_rate = (uint32_t)atoi(probe(raw, "bit_rate").c_str());
    EXPECT_EQ(c.probe_layout, probe(raw, "channel_layout"));
    bytes_t file = velmo_test::read_file(mp4);

    if (std::string(c.codec) == "ac3") {
        ac3_parse_state_t state = {};
        bit_source source(stream);
        state.bits = source.bits;
        ASSERT_EQ(0, ac3_parse_syncframe_header(&state));
        // Full-bandwidth channels by acmod, without the LFE; entry 0 is dual mono, hence 2.
        static const uint32_t acmod_channels[8] = {2, 1, 2, 3, 3, 4, 4, 5};
        static const uint32_t kbits[19] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                                           192, 224, 256, 320, 384, 448, 512, 576, 640};
        EXPECT_EQ(rate, ac3_get_sample_rate(&state.params));
        EXPECT_EQ(channels, acmod_channels[state.params.acmod] + state.params.lfeon);
        // Two neighbouring frmsizecod values share a bit rate, so the halved code is the index: 28
        // >> 1 = 14 gives 384.
        EXPECT_EQ(bit_rate, kbits[state.params.frmsizecod >> 1] * 1000);
        EXPECT_EQ(c.probe_layout, layout_name(state.params.acmod, state.params.lfeon));

        bytes_t dac3 = find_box(file, "dac3");
        ASSERT_EQ(11u, dac3.size());
        EXPECT_EQ(dac3, built_dac3(state.params));
        ac3_specific_params_t parsed = {};
        ASSERT_EQ(0, ac3_parse_dac3_bytes(&parsed, dac3.data(), dac3.size()));
        EXPECT_EQ(0, memcmp(&parsed, &state.params, sizeof(parsed)));
        return;
    }

    eac3_parse_state_t state = {};
    size_t offset = 0;
    // Syncframes up to the second one of substream 0, which commits the first set.
    for (int frame = 0; frame < 16 && !state.config_initialized && offset + 8 < stream.size(); frame++) {
        // The source starts at the current frame and is rebuilt for each one, while the state
        // carries the pending substreams along.
        bit_source source(stream.data() + offset, stream.size() - offset);
        state.bits = source.bits;
        ASSERT_EQ(0, eac3_parse_syncframe_header(&state));
        state.bits = nullptr;
        // Counts independent substreams until the set is committed. With a single one, frame 0
        // makes the count 1, frame 1 commits the set with it, and the second condition keeps frame
        // 1 from being counted again.
        if (state.strmtyp != 1 && !state.config_initialized)
            state.number_of_independent_substreams++;
        offset += state.frame_size;
    }
    ASSERT_TRUE(state.config_initialized);
    uint32_t parsed_rate = 0, parsed_channels = 0;
    eac3_get_sample_rate(&parsed_rate, &state.config, &state.fscod2);
    eac3_get_channel_count(&parsed_channels, &state.config);
    EXPECT_EQ(rate, parsed_rate);
    EXPECT_EQ(channels, parsed_channels);
    const eac3_substream_t &first = state.config.independent_substream[0];
    EXPECT_EQ(c.probe_layout, layout_name(first.acmod, first.lfeon));

    bytes_t dec3 = find_box(file, "dec3");
    // An 8-byte box header, 2 bytes of data rate and count, and 3 bytes for one independent
    // substream without dependents.
    ASSERT_GE(dec3.size(), 13u);
    eac3_specific_params_t parsed = {};
    ASSERT_EQ(0, eac3_parse_dec3_bytes(&parsed, dec3.data(), dec3.size()));
    EXPECT_EQ(bit_rate / 1000, parsed.data_rate);
    eac3_specific_params_t collected = state.config;
    // Copied from the box, so the last comparison tests the substream fields only; the data rate
    // has already been checked against ffprobe.
    collected.data_rate = parsed.data_rate;
    EXPECT_EQ(dec3, built_dec3(parsed));
    EXPECT_EQ(dec3, built_dec3(collected));
}

// For each codec, one case without an LFE channel (acmod 2) and one with it (acmod 7).
INSTANTIATE_TEST_SUITE_P(Encoders, A52Oracle,
                         ::testing::Values(a52_case{"ac3", "stereo", "stereo"},
                                           a52_case{"ac3", "5.1", "5.1(side)"},
                                           a52_case{"eac3", "stereo", "stereo"},
                                           a52_case{"eac3", "5.1", "5.1(side)"}));

} // namespace
