/*
 * Checks the ALAC configuration box and the printer of the wfex box against literal bytes and
 * text, and the ALAC box also against ffmpeg's. The ALAC tests go from struct to bytes and back,
 * or from ffmpeg's bytes to a struct and back. The wfex tests assemble a box by hand, then shorten
 * it or change its cbSize to see where printing stops and that -3 is returned.
 */
#include "container/codecs/alac.h"
#include "container/codecs/wma.h"

#include "codec_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace codec_test;

namespace {

// Copies the box and frees the builder's buffer; a null result becomes an empty vector.
bytes_t built_alac(const alac_specific_params_t &params)
{
    uint32_t size = 0;
    uint8_t *data = alac_build_alac_box(&params, &size);
    bytes_t bytes = data ? bytes_t(data, data + size) : bytes_t();
    free(data);
    return bytes;
}

// Compares field by field, so that padding bytes in the struct cannot matter and a failure names
// the field.
void expect_same(const alac_specific_params_t &a, const alac_specific_params_t &b)
{
    EXPECT_EQ(a.frameLength, b.frameLength);
    EXPECT_EQ(a.bitDepth, b.bitDepth);
    EXPECT_EQ(a.numChannels, b.numChannels);
    EXPECT_EQ(a.maxFrameBytes, b.maxFrameBytes);
    EXPECT_EQ(a.avgBitrate, b.avgBitrate);
    EXPECT_EQ(a.sampleRate, b.sampleRate);
}

TEST(AlacRecord, BuildsParsesAndPrintsTheBox)
{
    alac_specific_params_t params = {4096, 16, 2, 0, 0, 44100};
    bytes_t bytes = built_alac(params);
    // An 8-byte header, 4 bytes of version and flags, and 24 bytes of configuration make 36
    // (0x24). The struct has no fields for 28 0A 0E (pb, mb, kb) and 00 FF (maxRun): the builder
    // supplies them.
    EXPECT_EQ(bytes_t({0x00, 0x00, 0x00, 0x24, 0x61, 0x6C, 0x61, 0x63, 0x00, 0x00, 0x00, 0x00,
                       0x00, 0x00, 0x10, 0x00, 0x00, 0x10, 0x28, 0x0A, 0x0E, 0x02, 0x00, 0xFF,
                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xAC, 0x44}),
              bytes);
    alac_specific_params_t parsed = {};
    ASSERT_EQ(0, alac_parse_alac_bytes(&parsed, bytes.data(), bytes.size()));
    expect_same(params, parsed);

    // The same payload behind a 16-byte header: a size of 1 says that a 64-bit size follows the
    // type, here 36 + 8 = 44. The parser must find the payload 8 bytes later.
    bytes_t large = concat({{0, 0, 0, 1, 'a', 'l', 'a', 'c', 0, 0, 0, 0, 0, 0, 0, 44},
                            bytes_t(bytes.begin() + 8, bytes.end())});
    parsed = {};
    ASSERT_EQ(0, alac_parse_alac_bytes(&parsed, large.data(), large.size()));
    expect_same(params, parsed);

    raw_box raw(bytes);
    std::string text;
    ASSERT_EQ(0, capture_print(alac_print_alac_box, raw, &text));
    EXPECT_EQ("[alac: ALAC Specific Box]\n    position = 0\n    size = 36\n    version = 0\n"
              "    flags = 0x000000\n    frameLength = 4096\n    compatibleVersion = 0\n"
              "    bitDepth = 16\n    pb = 40\n    mb = 10\n    kb = 14\n    numChannels = 2\n"
              "    maxRun = 255\n    maxFrameBytes = 0\n    avgBitrate = 0\n    sampleRate = 44100\n",
              text);
}

// ffmpeg's ALAC encoder writes the box into the M4A entry; ours rebuilds it from the record.
TEST(AlacRecord, MatchesFfmpegsBox)
{
    // The two sample formats make the encoder write different bit depths, which are checked
    // against ffprobe below.
    for (const char *format : {"s16p", "s32p"}) {
        std::string path = encode("alac", "tone.m4a", tone("5.1", 44100) + ",aformat=sample_fmts=" + format,
                                  "-c:a alac");
        ASSERT_FALSE(path.empty());
        bytes_t file = velmo_test::read_file(path);
        // The configuration box follows the 'alac' sample entry of the same name.
        bytes_t entry = find_box(file, "alac");
        // The sample entry's own header and fields take 36 bytes, and the configuration box inside
        // it another 36.
        ASSERT_GE(entry.size(), 36u + 36u);
        // Skipping the entry's 8-byte header keeps the search from finding the entry itself again.
        bytes_t box = find_box(bytes_t(entry.begin() + 8, entry.end()), "alac");
        ASSERT_EQ(36u, box.size());
        alac_specific_params_t parsed = {};
        ASSERT_EQ(0, alac_parse_alac_bytes(&parsed, box.data(), box.size()));
        EXPECT_EQ((uint32_t)atoi(probe(path, "sample_rate").c_str()), parsed.sampleRate);
        EXPECT_EQ(atoi(probe(path, "channels").c_str()), parsed.numChannels);
        EXPECT_EQ(atoi(probe(path, "bits_per_raw_sample").c_str()), parsed.bitDepth);
        EXPECT_EQ(4096u, parsed.frameLength);
        // ffmpeg leaves maxRun 0 where the builder writes its usual 255.
        bytes_t built = built_alac(parsed);
        ASSERT_EQ(36u, built.size());
        // Bytes 22 and 23 hold maxRun, high byte first. The low one is checked before both are
        // overwritten with ffmpeg's, so that the final comparison covers all the other bytes.
        EXPECT_EQ(255, built[23]);
        built[22] = box[22];
        built[23] = box[23];
        EXPECT_EQ(box, built);
    }
}

// The waveform fields are little-endian, unlike the box header: 0x44, 0xAC is 44100. cb_size is
// passed separately from the extra bytes so that a test can make the two disagree.
bytes_t wfex(uint16_t tag, uint16_t cb_size, const bytes_t &extra)
{
    bytes_t payload = {(uint8_t)tag, (uint8_t)(tag >> 8), 2, 0, 0x44, 0xAC, 0, 0, 0x10, 0x27, 0, 0,
                       0x00, 0x10, 16, 0, (uint8_t)cb_size, (uint8_t)(cb_size >> 8)};
    return make_box("wfex", concat({payload, extra}));
}

TEST(WfexPrinter, PrintsTheWaveformFormats)
{
    // WMA V2: dwSamplesPerBlock 8192, wEncodeOptions 1, dwSuperBlockAlign 0.
    bytes_t v2_extra = {0x00, 0x20, 0, 0, 0x01, 0, 0, 0, 0, 0};
    raw_box v2(wfex(0x0161, 10, v2_extra));
    ASSERT_EQ(36u, v2.data.size());
    std::string text;
    ASSERT_EQ(0, capture_print(wma_print_wfex, v2, &text));
    EXPECT_EQ("[wfex: General Extended Waveform Format Box]\n    position = 0\n    size = 36\n"
              "    wFormatTag = 0x0161 (Windows Media Audio V2)\n    nChannels = 2\n"
              "    nSamplesPerSec = 44100\n    nAvgBytesPerSec = 10000\n    nBlockAlign = 4096\n"
              "    wBitsPerSample = 16\n    cbSize = 10\n    dwSamplesPerBlock = 8192\n"
              "    wEncodeOptions = 0x0001\n    dwSuperBlockAlign = 0\n",
              text);

    // All 10 extra bytes are present, but cbSize admits only 8, too few for the V2 fields.
    raw_box v2_short(wfex(0x0161, 8, v2_extra));
    EXPECT_EQ(-3, capture_print(wma_print_wfex, v2_short, &text));
    // The cbSize line is 15 characters long, so finding it 15 from the end proves that nothing was
    // printed after it.
    EXPECT_EQ(text.size() - 15, text.rfind("    cbSize = 8\n"));

    bytes_t v3_extra = {16, 0, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0F, 0, 0, 0};
    raw_box v3(wfex(0x0162, 18, v3_extra));
    ASSERT_EQ(0, capture_print(wma_print_wfex, v3, &text));
    EXPECT_NE(std::string::npos, text.find("(Windows Media Audio V3)\n"));
    EXPECT_NE(std::string::npos, text.find("    wValidBitsPerSample = 16\n    dwChannelMask = 0x0000003f\n"
                                           "    dwReserved1 = 0x00000000\n    dwReserved2 = 0x00000000\n"
                                           "    wEncodeOptions = 0x000f\n    wReserved3 = 0x0000\n"));
    // cbSize promises more than the box holds.
    raw_box v3_cut(bytes_t(v3.data.begin(), v3.data.end() - 4));
    // Lowers the box size from 44 to 40 to match the remaining bytes. That leaves cbSize as the
    // only wrong length: it says 18 where 14 bytes follow.
    v3_cut.data[3] -= 4;
    EXPECT_EQ(-3, capture_print(wma_print_wfex, v3_cut, &text));

    // A format tag without a known name is printed as a bare number and is no error.
    raw_box pcm(wfex(0x0001, 0, {}));
    ASSERT_EQ(0, capture_print(wma_print_wfex, pcm, &text));
    EXPECT_NE(std::string::npos, text.find("    wFormatTag = 0x0001\n"));

    bytes_t header_only = wfex(0x0161, 0, {});
    // 8 header bytes and 17 of the 18 fixed waveform bytes: one byte short, so printing ends
    // before the first field. The stored size still says 26, while the printed 25 is the length of
    // the data given.
    raw_box tiny(bytes_t(header_only.begin(), header_only.begin() + 25));
    EXPECT_EQ(-3, capture_print(wma_print_wfex, tiny, &text));
    EXPECT_EQ("[wfex: General Extended Waveform Format Box]\n    position = 0\n    size = 25\n", text);
}

} // namespace
