// Sample entries built from summaries: the forms and fields the builders choose, ffmpeg's own
// QuickTime PCM entries as the oracle, and summaries of the built entries equal to the
// summaries they were built from.
#include "container/codecs/a52.h"
#include "container/codecs/alac.h"
#include "container/codecs/codec_specific.h"
#include "container/codecs/codec_types.h"
#include "container/codecs/description/description.h"
#include "container/codecs/description/description_audio.h"
#include "container/codecs/description/description_visual.h"
#include "container/codecs/dts.h"
#include "container/codecs/mp4sys.h"

#include "../core/box_fixture.h"
#include "codec_fixture.h"
#include "container/codecs/summary.h"
#include "container/core/new/box_new.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>

using namespace codec_test;

namespace {

// A file with one track down to its 'stsd', branded as asked.
struct track_fixture {
    // The three flags open the fixture's file for writing box structures by hand, so each test can
    // build just the branch it needs without any media data.
    tree_fixture tree{VELMOR_FILE_WRITE | VELMOR_FILE_BOXES | VELMOR_FILE_INITIAL_MOVIE};
    isom_trak_t *trak;
    isom_mdia_t *mdia;
    isom_mdhd_t *mdhd;
    isom_stsd_t *stsd;

    // Builds the boxes from the top down, since each isom_new_ call hangs its box on the parent
    // passed to it. A zero major_brand leaves the file without an 'ftyp', and with_mdhd = false
    // leaves the 'mdia' without an 'mdhd', which one sample rate case needs.
    track_fixture(uint32_t major_brand, bool qt, bool iso, uint32_t timescale = 48000, bool with_mdhd = true)
    {
        velmor_file_t *file = tree.file;
        if (major_brand) {
            isom_ftyp_t *ftyp = isom_new_ftyp(file);
            ftyp->major_brand = major_brand;
        }
        // The two compatibility flags are set by hand and not worked out from the brand, so a
        // caller has to pass a brand and flags that agree, such as QT_BRAND with true, false.
        file->qt_compatible = qt;
        file->iso_compatible = iso;
        isom_moov_t *moov = isom_new_moov(file);
        trak = isom_new_trak(moov);
        mdia = isom_new_mdia(trak);
        mdhd = with_mdhd ? isom_new_mdhd(mdia) : nullptr;
        // The timescale matters to the entry builders: the ISO sample rate cases below expect
        // values that follow from it and not from the summary's frequency.
        if (mdhd)
            mdhd->timescale = timescale;
        isom_minf_t *minf = isom_new_minf(mdia);
        isom_stbl_t *stbl = isom_new_stbl(minf);
        stsd = isom_new_stsd(stbl);
    }

    // Counts the list of sample entries, which is separate from the stsd's list of child boxes.
    // Tests of failing builds check both, because a half-built entry could stay behind in either.
    uint32_t entries() const { return stsd->list.entry_count; }
    // Entries are numbered from 1, so the default is the first one built. A number past the end
    // gives nullptr. The cast is unchecked: T has to fit the builder that made the entry, or be
    // isom_box_t when just the common box fields are read.
    template <typename T> T *entry(uint32_t n = 1)
    {
        velmor_entry_t *e = velmor_list_at(&stsd->list, n);
        return e ? (T *)e->data : nullptr;
    }
};

const uint32_t QT_BRAND = VELMOR_4CC('q', 't', ' ', ' ');
const uint32_t ISOM_BRAND = VELMOR_4CC('i', 's', 'o', 'm');

// Owns one summary and frees it when the test scope ends, also when an ASSERT returns early.
// Helpers take the holder by reference, because a copy would hold the same pointer and free the
// summary a second time.
struct summary_holder {
    isom_summary_t *summary;
    explicit summary_holder(uint32_t type) : summary(velmor_new_summary(type)) {}
    ~summary_holder() { velmor_free_summary(summary); }
    // These casts hold just for a holder made with the matching summary type; nothing here checks
    // it.
    isom_audio_summary_t *audio() { return (isom_audio_summary_t *)summary; }
    isom_video_summary_t *video() { return (isom_video_summary_t *)summary; }
    // Appends a structured record and returns its parameters for filling in. The record is already
    // in the list by then, so fields written through the returned pointer reach the builder as
    // long as they are set before the build call. T must be the structure that belongs to the
    // type, as the cast is unchecked.
    template <typename T> T *add(uint32_t type)
    {
        isom_codec_specific_t *record = isom_codec_specific_create(type, VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED);
        velmor_list_append(summary->codec_specific, record);
        return (T *)record->data.structured;
    }
    // Appends a record held as raw bytes. The bytes are a whole box, its size and four-character
    // type included: {0, 0, 0, 5, 'x'} is a record of five bytes, too short even for that header.
    void add_bytes(uint32_t type, const bytes_t &bytes)
    {
        isom_codec_specific_t *record = isom_codec_specific_create(type, VELMOR_CODEC_SPECIFIC_FORMAT_UNSTRUCTURED);
        // At least one byte is asked for, because malloc(0) may return null and an empty record
        // would then look like one without data.
        record->data.unstructured = (uint8_t *)malloc(bytes.size() ? bytes.size() : 1);
        memcpy(record->data.unstructured, bytes.data(), bytes.size());
        // The byte count is set by hand here, since the record was created before its data was
        // known.
        record->size = (uint32_t)bytes.size();
        velmor_list_append(summary->codec_specific, record);
    }
};

// Sets the four fields the audio cases vary and leaves the rest as velmor_new_summary made them.
// It returns the summary so that a caller can go on to set samples_per_frame or bytes_per_frame.
isom_audio_summary_t *audio_summary(summary_holder &h, const isom_type_tag_t &type, uint32_t frequency,
                                    uint32_t channels, uint32_t sample_size)
{
    isom_audio_summary_t *a = h.audio();
    a->codec_type = type;
    a->frequency = frequency;
    a->channels = channels;
    a->sample_size = sample_size;
    return a;
}

// Version 2 entries keep the sample rate as the bit pattern of a 64-bit float in an integer field.
// Copying the bytes reads it back without converting the number: 0x40E7700000000000 becomes
// 48000.0.
double rate_of(uint64_t bits)
{
    double value;
    memcpy(&value, &bits, sizeof(value));
    return value;
}

// Looks among the direct children only, so a box inside 'wave' has to be searched for from the
// 'wave' box. A failed search is told by VELMOR_IS_EXISTING_BOX and not by a null test; turning it
// into nullptr lets the tests compare with nullptr.
isom_box_t *child(isom_box_t *box, const isom_type_tag_t &type)
{
    isom_box_t *found = isom_find_child_by_type(&box->children, type);
    return VELMOR_IS_EXISTING_BOX(found) ? found : nullptr;
}

// The fields up to flags are the input for the summary. The version, the entry type and the
// presence of a 'wave' box are what the built entry has to show. The type pointers refer to the
// library's own constants, so results are compared by value with isom_type_equal.
struct lpcm_case {
    const char *what;
    const isom_type_tag_t *type;
    uint32_t sample_size, channels, frequency, flags;
    int16_t version;
    const isom_type_tag_t *entry_type;
    bool wave;
};

// The cases pin how the entry version is chosen. Plain 16-bit 'twos' gets version 0. Other types
// with one or two channels at up to 48 kHz keep their type in version 1. More than two channels,
// 96 kHz, 24-bit 'twos' or 'lpcm' itself lead to version 2, and the entry is then typed 'lpcm'
// whatever type was asked for.
TEST(QtLpcmEntry, VersionAndFieldsFollowTypeAndSummary)
{
    const lpcm_case cases[] = {
        {"sowt 16-bit stereo", &VELMOR_CODEC_TYPE_QT_SOWT, 16, 2, 44100, 0x4, 1, &VELMOR_CODEC_TYPE_QT_SOWT, false},
        {"twos 16-bit stereo", &VELMOR_CODEC_TYPE_QT_TWOS, 16, 2, 48000, 0x6, 0, &VELMOR_CODEC_TYPE_QT_TWOS, false},
        {"twos 24-bit", &VELMOR_CODEC_TYPE_QT_TWOS, 24, 2, 48000, 0x4, 2, &VELMOR_CODEC_TYPE_QT_LPCM, false},
        {"in24", &VELMOR_CODEC_TYPE_QT_IN24, 24, 2, 48000, 0x6, 1, &VELMOR_CODEC_TYPE_QT_IN24, true},
        {"six channels", &VELMOR_CODEC_TYPE_QT_SOWT, 16, 6, 48000, 0x4, 2, &VELMOR_CODEC_TYPE_QT_LPCM, false},
        {"96 kHz", &VELMOR_CODEC_TYPE_QT_IN32, 32, 2, 96000, 0x4, 2, &VELMOR_CODEC_TYPE_QT_LPCM, false},
        {"float in fl32", &VELMOR_CODEC_TYPE_QT_FL32, 32, 1, 48000, 0x9, 1, &VELMOR_CODEC_TYPE_QT_FL32, true},
        {"lpcm", &VELMOR_CODEC_TYPE_QT_LPCM, 16, 2, 48000, 0x4, 2, &VELMOR_CODEC_TYPE_QT_LPCM, false},
    };
    for (const auto &c : cases) {
        // A new file and summary for each case keeps the built entry at number 1 and keeps records
        // of the previous case out of the list.
        track_fixture t(QT_BRAND, true, false);
        summary_holder h(VELMOR_SUMMARY_TYPE_AUDIO);
        audio_summary(h, *c.type, c.frequency, c.channels, c.sample_size);
        // The flags record has to be there even where the type already implies the byte order;
        // without it the builder refuses the summary.
        h.add<qt_format_flags_params_t>(VELMOR_CODEC_SPECIFIC_DATA_TYPE_QT_AUDIO_FORMAT_FLAGS)->format_flags = c.flags;
        ASSERT_EQ(0, isom_make_audio_entry(t.stsd, h.summary)) << c.what;
        auto *e = t.entry<isom_audio_sample_entry_t>();
        ASSERT_NE(nullptr, e);
        EXPECT_TRUE(isom_type_equal(*c.entry_type, e->type)) << c.what;
        EXPECT_EQ(c.version, e->version) << c.what;
        EXPECT_TRUE(e->manager & VELMOR_QT_FORM) << c.what;
        // The packet size is set in each version, also in those that do not write it as a field of
        // their own. It covers one sample of all channels: 24-bit stereo gives 2 * 24 / 8 = 6
        // bytes, and six 16-bit channels give 12.
        EXPECT_EQ(c.channels * c.sample_size / 8, e->constBytesPerAudioPacket) << c.what;
        isom_wave_t *wave = (isom_wave_t *)child(e, VELMOR_BOX_TYPE_QT_WAVE);
        // Among these cases the 'wave' box comes with 'in24' and 'fl32' in version 1, where it
        // carries the byte order that the entry type leaves open.
        EXPECT_EQ(c.wave, wave != nullptr) << c.what;
        // The format flags were used by the set-up, not turned into a box.
        EXPECT_EQ(wave ? 1u : 0u, e->children.entry_count) << c.what;
        switch (e->version) {
        case 0:
            EXPECT_EQ(c.sample_size, e->samplesize);
            EXPECT_EQ(c.channels, e->channelcount);
            // The rate is 16.16 fixed point: 48000 << 16 is 0xBB800000 and still fits 32 bits. At
            // 96000 the shifted value would need 33 bits, so that rate cannot be held in this
            // field.
            EXPECT_EQ(c.frequency << 16, e->samplerate);
            EXPECT_EQ(0, e->compression_ID);
            break;
        case 1:
            // Version 1 reports 16 bits here whatever the real width is. The true width has to be
            // read from bytesPerPacket, which is 3 for 'in24' and 4 for 'fl32'.
            EXPECT_EQ(16, e->samplesize) << c.what;
            EXPECT_EQ(-1, e->compression_ID) << c.what;
            EXPECT_EQ(1u, e->samplesPerPacket);
            // For LPCM a packet is one sample of one channel and a frame is one sample of all
            // channels: 24-bit stereo gives 3 and 6 bytes. bytesPerSample stays at 2, in line with
            // the fixed 16-bit samplesize above.
            EXPECT_EQ(c.sample_size / 8, e->bytesPerPacket);
            EXPECT_EQ(c.sample_size / 8 * c.channels, e->bytesPerFrame);
            EXPECT_EQ(2u, e->bytesPerSample);
            if (wave) {
                // ASSERT is used before each child is read, because a missing box must end the
                // test here and not be followed as a pointer.
                ASSERT_TRUE(VELMOR_IS_EXISTING_BOX(wave->frma));
                EXPECT_EQ(c.type->fourcc, wave->frma->data_format);
                ASSERT_TRUE(VELMOR_IS_EXISTING_BOX(wave->enda));
                // Bit 0x2 of the flags means big-endian, and 'enda' holds the opposite sense.
                // 'in24' with 0x6 gives 0, and 'fl32' with 0x9, where the bit is clear, gives 1.
                EXPECT_EQ((c.flags & 2) ? 0 : 1, wave->enda->littleEndian);
                EXPECT_TRUE(VELMOR_IS_EXISTING_BOX(wave->terminator));
            }
            break;
        case 2:
            // In version 2 the old fields hold constants: 3 channels, compression -2 and a rate of
            // 1.0 in 16.16. A reader that takes the channel count or rate from them gets nonsense;
            // the real values are in the fields checked next.
            EXPECT_EQ(3, e->channelcount) << c.what;
            EXPECT_EQ(-2, e->compression_ID);
            EXPECT_EQ(0x00010000u, e->samplerate);
            EXPECT_EQ(c.channels, e->numAudioChannels);
            EXPECT_EQ((double)c.frequency, rate_of(e->audioSampleRate));
            EXPECT_EQ(c.sample_size, e->constBitsPerChannel);
            EXPECT_EQ(1u, e->constLPCMFramesPerAudioPacket);
            // 'twos' is big-endian by definition, but the version 2 entry is typed 'lpcm' and has
            // to say so in its flags. The 24-bit case passes 0x4 without the big-endian bit and
            // must come out as 0x6.
            if (isom_type_equal(*c.type, VELMOR_CODEC_TYPE_QT_TWOS)) {
                EXPECT_EQ(c.flags | 0x2, e->formatSpecificFlags) << c.what;
            }
            break;
        }
    }
}

// The summary is one that builds well in the test above, apart from the missing flags record. The
// builder has to return -3 and leave the stsd untouched, in the entry list as well as among its
// child boxes.
TEST(QtLpcmEntry, NeedsTheFormatFlags)
{
    track_fixture t(QT_BRAND, true, false);
    summary_holder h(VELMOR_SUMMARY_TYPE_AUDIO);
    audio_summary(h, VELMOR_CODEC_TYPE_QT_SOWT, 48000, 2, 16);
    EXPECT_EQ(-3, isom_make_audio_entry(t.stsd, h.summary));
    EXPECT_EQ(0u, t.entries());
    EXPECT_EQ(0u, t.stsd->children.entry_count);
}

// ffmpeg's MOV muxer as the oracle for the QuickTime PCM entries.
struct pcm_oracle_case {
    // The codec name goes to ffmpeg and fourcc is the entry type to look for in its output. The
    // last three fields describe the same format to our builder.
    const char *codec;
    const char *fourcc;
    const isom_type_tag_t *type;
    uint32_t sample_size;
    uint32_t flags;
};

// Reads n bytes as a big-endian number, so {0x00, 0x01} gives 1. With n above 4 the first bytes
// would be shifted out of the result. The index is not checked against the size, so callers must
// know that at + n lies within the box.
uint32_t be(const bytes_t &b, size_t at, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; i++)
        v = v << 8 | b[at + i];
    return v;
}

// Encodes a short tone with ffmpeg, builds our entry for the same format and compares the two
// field by field. The expected values come from ffmpeg's file and not from this test, so a
// misreading of the format shared by builder and test would still show up.
TEST(QtLpcmEntry, MatchesFfmpegsMovEntries)
{
    const pcm_oracle_case cases[] = {
        {"pcm_s16be", "twos", &VELMOR_CODEC_TYPE_QT_TWOS, 16, 0x6},
        {"pcm_s24le", "in24", &VELMOR_CODEC_TYPE_QT_IN24, 24, 0x4},
        {"pcm_f32le", "fl32", &VELMOR_CODEC_TYPE_QT_FL32, 32, 0x1},
    };
    for (const auto &c : cases) {
        std::string path = encode("pcmmov", "tone.mov", tone("stereo"), std::string("-c:a ") + c.codec);
        ASSERT_FALSE(path.empty()) << c.codec;
        bytes_t file = velmo_test::read_file(path);
        bytes_t theirs = find_box(file, c.fourcc);
        // The bytes up to 36 hold the box header and the fields common to all versions, ending
        // with the sample rate at 32. The shorter reads below depend on this check.
        ASSERT_GE(theirs.size(), 36u) << c.codec;
        track_fixture t(QT_BRAND, true, false);
        summary_holder h(VELMOR_SUMMARY_TYPE_AUDIO);
        // Rate and channel count are probed from the encoded file, so the summary describes what
        // ffmpeg really wrote and stays right if the tone changes.
        audio_summary(h, *c.type, (uint32_t)atoi(probe(path, "sample_rate").c_str()),
                      (uint32_t)atoi(probe(path, "channels").c_str()), c.sample_size);
        h.add<qt_format_flags_params_t>(VELMOR_CODEC_SPECIFIC_DATA_TYPE_QT_AUDIO_FORMAT_FLAGS)->format_flags = c.flags;
        ASSERT_EQ(0, isom_make_audio_entry(t.stsd, h.summary)) << c.codec;
        auto *e = t.entry<isom_audio_sample_entry_t>();
        // Offsets count from the start of the box: 8 bytes of size and type, 6 reserved and 2 for
        // the data reference index put the version at 16. Revision and vendor follow, then the
        // channel count at 24 and the sample size at 26.
        EXPECT_EQ(be(theirs, 16, 2), (uint32_t)e->version) << c.codec;
        EXPECT_EQ(be(theirs, 24, 2), e->channelcount) << c.codec;
        EXPECT_EQ(be(theirs, 26, 2), e->samplesize) << c.codec;
        EXPECT_EQ(be(theirs, 32, 4), e->samplerate) << c.codec;
        if (e->version == 1) {
            // The four version 1 fields follow directly on the sample rate, each 4 bytes wide.
            EXPECT_EQ(be(theirs, 36, 4), e->samplesPerPacket) << c.codec;
            EXPECT_EQ(be(theirs, 40, 4), e->bytesPerPacket) << c.codec;
            EXPECT_EQ(be(theirs, 44, 4), e->bytesPerFrame) << c.codec;
            EXPECT_EQ(be(theirs, 48, 4), e->bytesPerSample) << c.codec;
        }
        // The search runs over ffmpeg's entry alone, so an 'enda' elsewhere in the file cannot
        // match. Its presence stands for ffmpeg having written a 'wave' box, which our entry then
        // needs too, and its absence for the opposite.
        bytes_t their_enda = find_box(theirs, "enda");
        isom_wave_t *wave = (isom_wave_t *)child(e, VELMOR_BOX_TYPE_QT_WAVE);
        EXPECT_EQ(!their_enda.empty(), wave != nullptr) << c.codec;
        // An 'enda' box is 8 bytes of header and a 2-byte value, so 10 bytes are needed before the
        // value at offset 8 can be read.
        if (wave && their_enda.size() >= 10) {
            EXPECT_EQ(be(their_enda, 8, 2), wave->enda->littleEndian) << c.codec;
            EXPECT_EQ(be(find_box(theirs, "frma"), 8, 4), wave->frma->data_format) << c.codec;
        }
    }
}

// An 'esds' record of AAC-LC at 44100 Hz, stereo, as the MPEG-4 code builds it.
void add_aac_config(summary_holder &h, uint32_t object_type = 0x40)
{
    mp4sys_decoder_params_t *p = h.add<mp4sys_decoder_params_t>(VELMOR_CODEC_SPECIFIC_DATA_TYPE_MP4SYS_DECODER_CONFIG);
    p->objectTypeIndication = object_type;
    p->streamType = 0x05;
    p->bufferSizeDB = 768;
    p->maxBitrate = 128000;
    p->avgBitrate = 128000;
    const uint8_t asc[2] = {0x12, 0x10};
    mp4sys_set_decoder_specific_info(p, asc, 2);
}

// The same summary type and record give two layouts. An ISO file gets a plain entry with 'esds' as
// its direct child. A QuickTime file gets a versioned entry with 'esds' inside 'wave', and the
// type becomes the QuickTime one although the summary names the ISO one.
TEST(AudioEntry, Mp4aTakesTheFormOfTheBrand)
{
    {
        track_fixture t(ISOM_BRAND, false, true);
        summary_holder h(VELMOR_SUMMARY_TYPE_AUDIO);
        audio_summary(h, VELMOR_CODEC_TYPE_ISO_MP4A, 48000, 2, 16)->samples_per_frame = 1024;
        add_aac_config(h);
        ASSERT_EQ(0, isom_make_audio_entry(t.stsd, h.summary));
        auto *e = t.entry<isom_audio_sample_entry_t>();
        EXPECT_TRUE(isom_type_equal(VELMOR_CODEC_TYPE_ISO_MP4A, e->type));
        EXPECT_EQ(2, e->channelcount);
        EXPECT_EQ(16, e->samplesize);
        // The summary's 48000 is expected here, not the 44100 of the decoder configuration.
        EXPECT_EQ(48000u << 16, e->samplerate);
        EXPECT_EQ(1u, e->children.entry_count);
        EXPECT_NE(nullptr, child(e, VELMOR_BOX_TYPE_ISO_ESDS));
    }
    {
        track_fixture t(ISOM_BRAND, false, true);
        summary_holder h(VELMOR_SUMMARY_TYPE_AUDIO);
        audio_summary(h, VELMOR_CODEC_TYPE_ISO_MP4A, 48000, 2, 16);
        // An object type that does not go with 'mp4a' is refused with -1 and no entry is added. A
        // summary with no decoder record at all gets -3 instead, as a later test checks.
        add_aac_config(h, 0x6A);
        EXPECT_EQ(-1, isom_make_audio_entry(t.stsd, h.summary));
        EXPECT_EQ(0u, t.entries());
    }
    // Two channels fit a version 1 entry and six need version 2, so the two passes cover both
    // QuickTime forms of 'mp4a'.
    for (uint32_t channels : {2u, 6u}) {
        track_fixture t(QT_BRAND, true, false);
        summary_holder h(VELMOR_SUMMARY_TYPE_AUDIO);
        audio_summary(h, VELMOR_CODEC_TYPE_ISO_MP4A, 44100, channels, 16)->samples_per_frame = 1024;
        add_aac_config(h);
        ASSERT_EQ(0, isom_make_audio_entry(t.stsd, h.summary));
        auto *e = t.entry<isom_audio_sample_entry_t>();
        EXPECT_TRUE(isom_type_equal(VELMOR_CODEC_TYPE_QT_MP4A, e->type));
        isom_wave_t *wave = (isom_wave_t *)child(e, VELMOR_BOX_TYPE_QT_WAVE);
        ASSERT_NE(nullptr, wave);
        EXPECT_EQ(VELMOR_4CC('m', 'p', '4', 'a'), wave->frma->data_format);
        // QuickTime readers expect an 'mp4a' box next to the 'esds' in 'wave', after 'frma' has
        // repeated the format, and a terminator box to end the list.
        EXPECT_TRUE(VELMOR_IS_EXISTING_BOX(wave->mp4a));
        EXPECT_NE(nullptr, child(wave, VELMOR_BOX_TYPE_QT_ESDS));
        EXPECT_TRUE(VELMOR_IS_EXISTING_BOX(wave->terminator));
        // Compressed audio uses -2 in version 1 as well, where the LPCM entries above have -1.
        EXPECT_EQ(-2, e->compression_ID);
        if (channels == 2) {
            EXPECT_EQ(1, e->version);
            EXPECT_EQ(44100u << 16, e->samplerate);
            // A packet is one AAC frame, so samplesPerPacket is the summary's samples_per_frame.
            // bytesPerPacket is 1 and bytesPerFrame 2, where 16-bit stereo LPCM would have 2 and
            // 4.
            EXPECT_EQ(1024u, e->samplesPerPacket);
            EXPECT_EQ(1u, e->bytesPerPacket);
            EXPECT_EQ(2u, e->bytesPerFrame);
            EXPECT_EQ(2u, e->bytesPerSample);
        } else {
            EXPECT_EQ(2, e->version);
            EXPECT_EQ(3, e->channelcount);
            EXPECT_EQ(0x00010000u, e->samplerate);
            EXPECT_EQ(6u, e->numAudioChannels);
            EXPECT_EQ(44100.0, rate_of(e->audioSampleRate));
            EXPECT_EQ(1024u, e->constLPCMFramesPerAudioPacket);
        }
    }
}

// A small DTS record, enough for the builder to accept the summary. Its sampling frequency stays
// at 48000 in each row below, so the expected entry rates cannot come from it.
void add_ddts(summary_holder &h)
{
    dts_specific_params_t *d = h.add<dts_specific_params_t>(VELMOR_CODEC_SPECIFIC_DATA_TYPE_DTS);
    d->DTSSamplingFrequency = 48000;
    d->pcmSampleDepth = 24;
    d->StreamConstruction = 1;
}

// The entry's rate field holds 16 bits before the point, so nothing above 65535 Hz fits. DTS at
// 88200 is stored as 44100 (0xAC44) and at 96000 as 48000 (0xBB80), while 11025 gives 0. For
// E-AC-3 a rate that fits is used as it is, as with 44100 against a timescale of 90000. One that
// does not fit is replaced by a fraction of the timescale: 96000 gives 48000. Without an 'mdhd',
// or with the prime 65537, which has no such fraction, the field is 0.
TEST(AudioEntry, SampleRatesOfDtsAndFittedIsoEntries)
{
    struct row {
        const isom_type_tag_t *type;
        uint32_t frequency, timescale;
        bool mdhd;
        uint32_t samplerate;
    } rows[] = {
        {&VELMOR_CODEC_TYPE_ISO_DTSC, 88200, 88200, true, 0xAC440000},
        {&VELMOR_CODEC_TYPE_ISO_DTSC, 11025, 11025, true, 0},
        {&VELMOR_CODEC_TYPE_ISO_DTSC, 96000, 96000, true, 0xBB800000},
        {&VELMOR_CODEC_TYPE_ISO_EC_3, 96000, 96000, true, 48000u << 16},
        {&VELMOR_CODEC_TYPE_ISO_EC_3, 96000, 96000, false, 0},
        {&VELMOR_CODEC_TYPE_ISO_EC_3, 44100, 90000, true, 44100u << 16},
        {&VELMOR_CODEC_TYPE_ISO_EC_3, 192000, 65537, true, 0},
        {&VELMOR_CODEC_TYPE_ISO_EC_3, 88200, 88200, true, 44100u << 16},
    };
    for (const auto &r : rows) {
        track_fixture t(ISOM_BRAND, false, true, r.timescale, r.mdhd);
        summary_holder h(VELMOR_SUMMARY_TYPE_AUDIO);
        audio_summary(h, *r.type, r.frequency, 6, 16);
        // Each codec needs its own record, or the build would stop at -3 before any rate is set.
        // DTS gets a structured one and E-AC-3 the bytes of a 'dec3' box.
        if (isom_is_dts_type(*r.type))
            add_ddts(h);
        else
            h.add_bytes(VELMOR_CODEC_SPECIFIC_DATA_TYPE_EAC3,
                        {0, 0, 0, 13, 'd', 'e', 'c', '3', 0x14, 0x00, 0x20, 0x0F, 0x00});
        ASSERT_EQ(0, isom_make_audio_entry(t.stsd, h.summary)) << r.frequency;
        auto *e = t.entry<isom_audio_sample_entry_t>();
        EXPECT_EQ(r.samplerate, e->samplerate) << r.frequency << " " << r.timescale;
        // The DTS entry repeats the summary's six channels. The E-AC-3 entry has 2 whatever the
        // summary says, so its real channel count has to be read from the 'dec3' box.
        EXPECT_EQ(isom_is_dts_type(*r.type) ? 6 : 2, e->channelcount);
    }
}

// The tag alone does not decide whether a 'chan' box is written: tag 0x00010000 gives none with
// bitmap 0x40000 but one with bitmap 0x3. A tag and bitmap of 0 give none either.
TEST(AudioEntry, ChannelLayoutsAndShortRecords)
{
    struct row {
        uint32_t tag, bitmap;
        bool chan;
    } rows[] = {{0x00010000, 0x40000, false}, {0, 0, false}, {0x00650006, 0, true}, {0x00010000, 0x3, true}};
    for (const auto &r : rows) {
        track_fixture t(QT_BRAND, true, false);
        summary_holder h(VELMOR_SUMMARY_TYPE_AUDIO);
        audio_summary(h, VELMOR_CODEC_TYPE_QT_SOWT, 48000, 2, 16);
        h.add<qt_format_flags_params_t>(VELMOR_CODEC_SPECIFIC_DATA_TYPE_QT_AUDIO_FORMAT_FLAGS)->format_flags = 0x4;
        channel_layout_params_t *layout = h.add<channel_layout_params_t>(VELMOR_CODEC_SPECIFIC_DATA_TYPE_CHANNEL_LAYOUT);
        layout->channelLayoutTag = r.tag;
        layout->channelBitmap = r.bitmap;
        // Five bytes cannot hold a box header. The audio builder passes over such a record and
        // still succeeds, whereas the visual builder returns -3 for a record that is too short.
        h.add_bytes(VELMOR_CODEC_SPECIFIC_DATA_TYPE_UNKNOWN, {0, 0, 0, 5, 'x'});
        ASSERT_EQ(0, isom_make_audio_entry(t.stsd, h.summary)) << r.tag;
        auto *e = t.entry<isom_audio_sample_entry_t>();
        isom_chan_t *chan = (isom_chan_t *)child(e, VELMOR_BOX_TYPE_QT_CHAN);
        EXPECT_EQ(r.chan, chan != nullptr) << r.tag;
        if (chan) {
            EXPECT_EQ(r.tag, chan->channelLayoutTag);
            EXPECT_EQ(r.bitmap, chan->channelBitmap);
        }
        // With 'chan' accounted for, the count shows that neither the flags record nor the short
        // record left a child box behind.
        EXPECT_EQ(r.chan ? 1u : 0u, e->children.entry_count);
    }
}

// Four QuickTime cases whose version, packet size or 'wave' content follows rules of its own:
// ALAC, ADPCM, u-law and AC-3 with an 'enda' record.
TEST(AudioEntry, QuickTimeAlacAdpcmAndEnda)
{
    {
        track_fixture t(QT_BRAND, true, false);
        summary_holder h(VELMOR_SUMMARY_TYPE_AUDIO);
        audio_summary(h, VELMOR_CODEC_TYPE_QT_ALAC, 48000, 6, 24);
        // The 'wave' box takes box bytes only, as the summaries of entries hold them.
        alac_specific_params_t alac = {4096, 24, 6, 0, 0, 48000};
        uint32_t size = 0;
        // The builder of the ALAC box returns allocated memory that the caller frees. The bytes
        // are copied into the record first, so it can be freed straight away.
        uint8_t *box = alac_build_alac_box(&alac, &size);
        h.add_bytes(VELMOR_CODEC_SPECIFIC_DATA_TYPE_ALAC, bytes_t(box, box + size));
        free(box);
        ASSERT_EQ(0, isom_make_audio_entry(t.stsd, h.summary));
        auto *e = t.entry<isom_audio_sample_entry_t>();
        // Six channels make this a version 2 entry. The flag value 3 goes with the 24-bit samples
        // of the summary.
        EXPECT_EQ(2, e->version);
        EXPECT_EQ(3u, e->formatSpecificFlags);
        // In a QuickTime file the ALAC box sits in the 'wave' box.
        isom_wave_t *wave = (isom_wave_t *)child(e, VELMOR_BOX_TYPE_QT_WAVE);
        ASSERT_NE(nullptr, wave);
        EXPECT_EQ(nullptr, child(e, VELMOR_BOX_TYPE_ISO_ALAC));
        EXPECT_NE(nullptr, child(wave, VELMOR_BOX_TYPE_QT_ALAC));
    }
    {
        track_fixture t(QT_BRAND, true, false);
        summary_holder h(VELMOR_SUMMARY_TYPE_AUDIO);
        // No format flags record is added: ADPCM is described by bytes_per_frame and
        // samples_per_frame, which the builder needs in its place.
        isom_audio_summary_t *a = audio_summary(h, VELMOR_CODEC_TYPE_QT_MS0002, 22050, 2, 4);
        a->bytes_per_frame = 2048;
        a->samples_per_frame = 2041;
        ASSERT_EQ(0, isom_make_audio_entry(t.stsd, h.summary));
        auto *e = t.entry<isom_audio_sample_entry_t>();
        EXPECT_EQ(1, e->version);
        // The frame of 2048 bytes covers both channels, so the packet size per channel is 2048 / 2
        // = 1024.
        EXPECT_EQ(1024u, e->bytesPerPacket);
        isom_wave_t *wave = (isom_wave_t *)child(e, VELMOR_BOX_TYPE_QT_WAVE);
        ASSERT_NE(nullptr, wave);
        isom_box_t *wfx = child(wave, VELMOR_CODEC_TYPE_QT_MS0002);
        ASSERT_NE(nullptr, wfx);
        // The box carries a WAVE format structure: 8 bytes of box header, 18 of base structure and
        // 32 of extra data make 58.
        ASSERT_EQ(58u, wfx->size);
        const uint8_t *b = wfx->binary;
        // binary starts at the box header, so the structure begins at 8. Its fields are
        // little-endian, unlike the rest of the file, which is why the low byte comes first. In
        // order the checks read the format tag, the block size, the bits per sample, the size of
        // the extra data and the samples per block.
        EXPECT_EQ(2, b[8] | b[9] << 8);
        EXPECT_EQ(2048, b[20] | b[21] << 8);
        EXPECT_EQ(4, b[22] | b[23] << 8);
        EXPECT_EQ(32, b[24] | b[25] << 8);
        EXPECT_EQ(2041, b[26] | b[27] << 8);
        // 'frma' first, the waveform box next.
        EXPECT_EQ((isom_box_t *)wave->frma, (isom_box_t *)wave->children.head->data);
        EXPECT_EQ(wfx, (isom_box_t *)wave->children.head->next->data);
    }
    {
        track_fixture t(QT_BRAND, true, false);
        summary_holder h(VELMOR_SUMMARY_TYPE_AUDIO);
        // u-law stores one byte per sample whatever the summary says: six channels give 6 bytes
        // per packet and not the 12 that sample_size 16 would give. It also needs no 'wave' box in
        // version 2.
        audio_summary(h, VELMOR_CODEC_TYPE_QT_ULAW, 48000, 6, 16);
        h.add<qt_format_flags_params_t>(VELMOR_CODEC_SPECIFIC_DATA_TYPE_QT_AUDIO_FORMAT_FLAGS)->format_flags = 0x6;
        ASSERT_EQ(0, isom_make_audio_entry(t.stsd, h.summary));
        auto *e = t.entry<isom_audio_sample_entry_t>();
        EXPECT_EQ(2, e->version);
        EXPECT_EQ(6u, e->constBytesPerAudioPacket);
        EXPECT_EQ(nullptr, child(e, VELMOR_BOX_TYPE_QT_WAVE));
    }
    {
        track_fixture t(QT_BRAND, true, false);
        summary_holder h(VELMOR_SUMMARY_TYPE_AUDIO);
        audio_summary(h, VELMOR_CODEC_TYPE_QT_AC_3, 48000, 6, 16);
        h.add<qt_format_flags_params_t>(VELMOR_CODEC_SPECIFIC_DATA_TYPE_QT_AUDIO_FORMAT_FLAGS)->format_flags = 0x6;
        // A well-formed 'enda' box of 10 bytes, so it is not passed over for its length. It still
        // must not reach 'wave', as the last check of this block shows.
        h.add_bytes(VELMOR_CODEC_SPECIFIC_DATA_TYPE_UNKNOWN, {0, 0, 0, 10, 'e', 'n', 'd', 'a', 0, 1});
        ASSERT_EQ(0, isom_make_audio_entry(t.stsd, h.summary));
        auto *e = t.entry<isom_audio_sample_entry_t>();
        EXPECT_EQ(2, e->version);
        // The summary's 0x6 loses the big-endian bit 0x2 on the way into the entry.
        EXPECT_EQ(0x4u, e->formatSpecificFlags);
        isom_wave_t *wave = (isom_wave_t *)child(e, VELMOR_BOX_TYPE_QT_WAVE);
        ASSERT_NE(nullptr, wave);
        EXPECT_EQ(nullptr, child(wave, VELMOR_BOX_TYPE_QT_ENDA));
    }
}

// Separates two kinds of refusal: -3 when the codec's own record is missing, -1 when the argument
// is no audio summary at all.
TEST(AudioEntry, RefusesSummariesWithoutTheirRecord)
{
    struct row {
        const isom_type_tag_t *type;
    } rows[] = {{&VELMOR_CODEC_TYPE_ISO_AC_3}, {&VELMOR_CODEC_TYPE_ISO_EC_3}, {&VELMOR_CODEC_TYPE_ISO_DTSC},
                {&VELMOR_CODEC_TYPE_ISO_ALAC}, {&VELMOR_CODEC_TYPE_ISO_MP4A}};
    for (const auto &r : rows) {
        track_fixture t(ISOM_BRAND, false, true);
        summary_holder h(VELMOR_SUMMARY_TYPE_AUDIO);
        audio_summary(h, *r.type, 48000, 2, 16);
        EXPECT_EQ(-3, isom_make_audio_entry(t.stsd, h.summary)) << r.type->fourcc;
        EXPECT_EQ(0u, t.entries());
    }
    track_fixture t(ISOM_BRAND, false, true);
    summary_holder video(VELMOR_SUMMARY_TYPE_VIDEO);
    // The codec type is a valid audio type, so it is the kind of the summary that gets this call
    // refused.
    video.summary->codec_type = VELMOR_CODEC_TYPE_ISO_AC_3;
    EXPECT_EQ(-1, isom_make_audio_entry(t.stsd, video.summary));
    EXPECT_EQ(-1, isom_make_audio_entry(t.stsd, nullptr));
}

// The bytes of every record in the list, as box bytes, in order.
std::vector<bytes_t> record_bytes(const isom_summary_t *summary, uint32_t type)
{
    std::vector<bytes_t> all;
    for (velmor_entry_t *e = summary->codec_specific->head; e; e = e->next) {
        isom_codec_specific_t *record = (isom_codec_specific_t *)e->data;
        if (record->type != type)
            continue;
        isom_codec_specific_t *bytes = isom_codec_specific_convert(record, VELMOR_CODEC_SPECIFIC_FORMAT_UNSTRUCTURED);
        // A record that cannot be converted still adds an empty element. The counts stay in step
        // and the failure shows up as a difference in the bytes.
        all.push_back(bytes ? bytes_t(bytes->data.unstructured, bytes->data.unstructured + bytes->size) : bytes_t());
        // The conversion result is separate from the record in the list and is released here; the
        // record itself stays with the summary.
        isom_codec_specific_destroy(bytes);
    }
    return all;
}

// One set of values serves as both input and expectation: the summary is filled from them, and the
// summary made of the built entry must show them again.
struct round_trip_case {
    const char *what;
    uint32_t brand;
    bool qt, iso;
    const isom_type_tag_t *type;
    uint32_t frequency, channels, sample_size, samples_per_frame;
    uint32_t record_type;
    bytes_t record;
};

// Builds an entry, makes a summary of it and compares that with the first one. The ISO codecs come
// first, with their record compared byte by byte, then the QuickTime and MPEG-4 forms, where some
// fields are allowed to differ.
TEST(AudioEntry, SummariesOfBuiltEntriesMatch)
{
    uint32_t size = 0;
    alac_specific_params_t alac = {4096, 16, 2, 0, 0, 44100};
    uint8_t *alac_box = alac_build_alac_box(&alac, &size);
    bytes_t alac_bytes(alac_box, alac_box + size);
    free(alac_box);
    // Cleared first, so that the fields not set below are zero when the structure is written out.
    dts_specific_params_t dts = {};
    dts.DTSSamplingFrequency = 48000;
    dts.pcmSampleDepth = 24;
    dts.StreamConstruction = 1;
    dts.CoreLayout = 9;
    dts.ChannelLayout = 0xF;
    uint8_t *ddts = dts_export_ddts(&dts, &size);
    bytes_t ddts_bytes(ddts, ddts + size);
    free(ddts);
    const round_trip_case cases[] = {
        {"AC-3", ISOM_BRAND, false, true, &VELMOR_CODEC_TYPE_ISO_AC_3, 48000, 6, 16, 1536,
         VELMOR_CODEC_SPECIFIC_DATA_TYPE_AC3, {0, 0, 0, 11, 'd', 'a', 'c', '3', 0x10, 0x3D, 0xC0}},
        {"E-AC-3", ISOM_BRAND, false, true, &VELMOR_CODEC_TYPE_ISO_EC_3, 48000, 6, 16, 1536,
         VELMOR_CODEC_SPECIFIC_DATA_TYPE_EAC3, {0, 0, 0, 13, 'd', 'e', 'c', '3', 0x14, 0x00, 0x20, 0x0F, 0x00}},
        {"ALAC", ISOM_BRAND, false, true, &VELMOR_CODEC_TYPE_ISO_ALAC, 44100, 2, 16, 0,
         VELMOR_CODEC_SPECIFIC_DATA_TYPE_ALAC, alac_bytes},
        {"DTS", ISOM_BRAND, false, true, &VELMOR_CODEC_TYPE_ISO_DTSC, 48000, 6, 24, 512,
         VELMOR_CODEC_SPECIFIC_DATA_TYPE_DTS, ddts_bytes},
    };
    for (const auto &c : cases) {
        track_fixture t(c.brand, c.qt, c.iso);
        summary_holder h(VELMOR_SUMMARY_TYPE_AUDIO);
        isom_audio_summary_t *a = audio_summary(h, *c.type, c.frequency, c.channels, c.sample_size);
        a->samples_per_frame = c.samples_per_frame;
        h.add_bytes(c.record_type, c.record);
        ASSERT_EQ(0, isom_make_audio_entry(t.stsd, h.summary)) << c.what;
        // The summary made from the entry belongs to the caller. The smart pointer frees it also
        // when one of the ASSERT checks leaves the test early.
        std::unique_ptr<isom_summary_t, void (*)(isom_summary_t *)> back(
            isom_audio_summary_of_entry(t.entry<isom_box_t>()), velmor_free_summary);
        ASSERT_NE(nullptr, back) << c.what;
        const isom_audio_summary_t *b = (const isom_audio_summary_t *)back.get();
        EXPECT_TRUE(isom_type_equal(*c.type, b->codec_type)) << c.what;
        EXPECT_EQ(c.frequency, b->frequency) << c.what;
        // The E-AC-3 entry itself says 2 channels, so the 6 expected here can return only through
        // the codec record.
        EXPECT_EQ(c.channels, b->channels) << c.what;
        EXPECT_EQ(c.sample_size, b->sample_size) << c.what;
        // The ALAC row expects 0 back, although its record begins with a frame length of 4096:
        // that number stays in the record and is not copied to the summary.
        EXPECT_EQ(c.samples_per_frame, b->samples_per_frame) << c.what;
        EXPECT_EQ(record_bytes(h.summary, c.record_type), record_bytes(b, c.record_type)) << c.what;
    }

    // QuickTime LPCM and 'mp4a' in both forms.
    struct qt_case {
        const char *what;
        uint32_t brand;
        bool qt, iso;
        const isom_type_tag_t *type;
        uint32_t channels, sample_size;
    } qt_cases[] = {
        {"twos", QT_BRAND, true, false, &VELMOR_CODEC_TYPE_QT_TWOS, 2, 16},
        {"in24", QT_BRAND, true, false, &VELMOR_CODEC_TYPE_QT_IN24, 2, 24},
        {"lpcm 6 channels", QT_BRAND, true, false, &VELMOR_CODEC_TYPE_QT_LPCM, 6, 24},
        {"ISO mp4a", ISOM_BRAND, false, true, &VELMOR_CODEC_TYPE_ISO_MP4A, 2, 16},
        {"QuickTime mp4a", QT_BRAND, true, false, &VELMOR_CODEC_TYPE_QT_MP4A, 2, 16},
    };
    for (const auto &c : qt_cases) {
        track_fixture t(c.brand, c.qt, c.iso);
        summary_holder h(VELMOR_SUMMARY_TYPE_AUDIO);
        isom_audio_summary_t *a = audio_summary(h, *c.type, 44100, c.channels, c.sample_size);
        // The ISO and QuickTime types share this four-character code, so one test covers both
        // rows.
        bool mp4a = c.type->fourcc == VELMOR_4CC('m', 'p', '4', 'a');
        if (mp4a) {
            a->samples_per_frame = 1024;
            add_aac_config(h);
        } else {
            // The byte order has to suit the type: 'twos' is big-endian and takes 0x6, the other
            // LPCM rows are little-endian with 0x4.
            h.add<qt_format_flags_params_t>(VELMOR_CODEC_SPECIFIC_DATA_TYPE_QT_AUDIO_FORMAT_FLAGS)->format_flags =
                c.type->fourcc == VELMOR_4CC('t', 'w', 'o', 's') ? 0x6 : 0x4;
        }
        ASSERT_EQ(0, isom_make_audio_entry(t.stsd, h.summary)) << c.what;
        std::unique_ptr<isom_summary_t, void (*)(isom_summary_t *)> back(
            isom_audio_summary_of_entry(t.entry<isom_box_t>()), velmor_free_summary);
        ASSERT_NE(nullptr, back) << c.what;
        const isom_audio_summary_t *b = (const isom_audio_summary_t *)back.get();
        // The MPEG-4 audio summary names the codec by its ISO type in either form; an entry built
        // from it in the same file takes the same form again.
        EXPECT_TRUE(isom_type_equal(mp4a ? VELMOR_CODEC_TYPE_ISO_MP4A : *c.type, b->codec_type)) << c.what;
        if (mp4a) {
            // Adds a second entry to the same stsd, so the first stays available as entry 1 for
            // comparing the types.
            ASSERT_EQ(0, isom_make_audio_entry(t.stsd, back.get())) << c.what;
            EXPECT_TRUE(isom_type_equal(t.entry<isom_box_t>(1)->type, t.entry<isom_box_t>(2)->type)) << c.what;
        }
        EXPECT_EQ(44100u, b->frequency) << c.what;
        EXPECT_EQ(c.channels, b->channels) << c.what;
        // The sample size is compared for LPCM alone, where it describes the stored samples.
        if (!mp4a) {
            EXPECT_EQ(c.sample_size, b->sample_size) << c.what;
        }
        uint32_t kept = mp4a ? VELMOR_CODEC_SPECIFIC_DATA_TYPE_MP4SYS_DECODER_CONFIG
                             : VELMOR_CODEC_SPECIFIC_DATA_TYPE_QT_AUDIO_FORMAT_FLAGS;
        if (mp4a) {
            // The first record on each side is compared. ours has one for certain from
            // add_aac_config, while theirs is checked before it is indexed.
            std::vector<bytes_t> ours = record_bytes(h.summary, kept), theirs = record_bytes(b, kept);
            ASSERT_FALSE(theirs.empty()) << c.what;
            EXPECT_EQ(ours[0], theirs[0]) << c.what;
        } else {
            isom_codec_specific_t *flags = nullptr;
            // The flags are looked up by type and not by position, as the summary of an entry may
            // hold other records too.
            for (velmor_entry_t *e = b->codec_specific->head; e; e = e->next)
                if (((isom_codec_specific_t *)e->data)->type == kept)
                    flags = (isom_codec_specific_t *)e->data;
            ASSERT_NE(nullptr, flags) << c.what;
            uint32_t expected = c.type->fourcc == VELMOR_4CC('t', 'w', 'o', 's') ? 0x6 : 0x4;
            // The mask keeps the three low bits, those the input used. Higher bits that the
            // entry's summary adds do not make the test fail.
            EXPECT_EQ(expected, ((qt_format_flags_params_t *)flags->data.structured)->format_flags & 0x7)
                << c.what;
        }
    }
}

// The depth of 0x18 is 24 bits, which the plain entry test reads back. Clean aperture, aspect and
// colour stay unset, so each test adds just what it is about.
isom_video_summary_t *video_summary(summary_holder &h, const isom_type_tag_t &type, uint32_t width, uint32_t height)
{
    isom_video_summary_t *v = h.video();
    v->codec_type = type;
    v->width = width;
    v->height = height;
    v->depth = 0x18;
    return v;
}

// A summary with nothing but a size and a codec record gives the default fields and none of the
// optional boxes. The track aperture box made beforehand has to be gone afterwards, since the file
// is not a QuickTime one.
TEST(VisualEntry, PlainIsoEntry)
{
    track_fixture t(ISOM_BRAND, false, true);
    isom_tapt_t *tapt = isom_new_tapt(t.trak);
    ASSERT_TRUE(VELMOR_IS_EXISTING_BOX(tapt));
    summary_holder h(VELMOR_SUMMARY_TYPE_VIDEO);
    video_summary(h, VELMOR_CODEC_TYPE_ISO_MP4V, 320, 240);
    h.add<mp4sys_decoder_params_t>(VELMOR_CODEC_SPECIFIC_DATA_TYPE_MP4SYS_DECODER_CONFIG)->objectTypeIndication = 0x20;
    ASSERT_EQ(0, isom_make_visual_entry(t.stsd, h.summary));
    auto *e = t.entry<isom_visual_sample_entry_t>();
    EXPECT_TRUE(e->manager & VELMOR_VISUAL_ENTRY);
    EXPECT_EQ(24, e->depth);
    // The resolution is 16.16 fixed point: 0x0048 before the point is 72 dots per inch. The colour
    // table ID of -1 means that the entry carries no table.
    EXPECT_EQ(0x00480000u, e->horizresolution);
    EXPECT_EQ(1, e->frame_count);
    EXPECT_EQ(-1, e->color_table_ID);
    EXPECT_EQ(320, e->width);
    EXPECT_EQ(nullptr, child(e, VELMOR_BOX_TYPE_ISO_CLAP));
    EXPECT_EQ(nullptr, child(e, VELMOR_BOX_TYPE_ISO_PASP));
    EXPECT_EQ(nullptr, child(e, VELMOR_BOX_TYPE_ISO_COLR));
    EXPECT_FALSE(VELMOR_IS_EXISTING_BOX(t.trak->tapt));
}

// The aspect ratio is applied by stretching one side and never shrinking the other. For 40:33 the
// width grows, 704 * 40 / 33 = 853.33, and the height stays 480. For 8:9 the width stays 704 and
// the height grows, 480 * 9 / 8 = 540. 'clef' starts from the clean aperture and 'prof' from the
// full 720 by 480.
TEST(VisualEntry, TrackApertureOfAQuickTimeMovie)
{
    struct row {
        uint32_t clean[8];
        uint32_t aspect_h, aspect_v;
        double clef_w, clef_h, prof_w, prof_h;
    } rows[] = {
        {{704, 1, 480, 1, 0, 1, 0, 1}, 40, 33, 704.0 * 40 / 33, 480, 720.0 * 40 / 33, 480},
        {{704, 1, 480, 1, 0, 1, 0, 1}, 8, 9, 704, 480.0 * 9 / 8, 720, 480.0 * 9 / 8},
        {{0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 720, 480, 720, 480},
    };
    for (const auto &r : rows) {
        track_fixture t(QT_BRAND, true, false);
        isom_tapt_t *tapt = isom_new_tapt(t.trak);
        // The three child boxes must be there before the build, which fills in their sizes.
        isom_new_clef(tapt);
        isom_new_prof(tapt);
        isom_new_enof(tapt);
        summary_holder h(VELMOR_SUMMARY_TYPE_VIDEO);
        isom_video_summary_t *v = video_summary(h, VELMOR_CODEC_TYPE_QT_APCN, 720, 480);
        // The eight numbers are four fractions: width, height, horizontal offset and vertical
        // offset, each with its denominator second.
        memcpy(v->clean_aperture, r.clean, sizeof(r.clean));
        v->aspect_h = r.aspect_h;
        v->aspect_v = r.aspect_v;
        ASSERT_EQ(0, isom_make_visual_entry(t.stsd, h.summary));
        ASSERT_TRUE(VELMOR_IS_EXISTING_BOX(t.trak->tapt));
        // Cuts off what is below 1/65536 without rounding, so the builder has to do the same: 704
        // * 40 / 33 becomes 55924053, the whole part of 55924053.33.
        auto fixed = [](double v) { return (uint32_t)(v * 65536); };
        EXPECT_EQ(fixed(r.clef_w), tapt->clef->width);
        EXPECT_EQ(fixed(r.clef_h), tapt->clef->height);
        EXPECT_EQ(fixed(r.prof_w), tapt->prof->width);
        EXPECT_EQ(fixed(r.prof_h), tapt->prof->height);
        // 'enof' is the size of the coded picture. Neither the aperture nor the aspect ratio
        // changes it.
        EXPECT_EQ(720u << 16, tapt->enof->width);
        EXPECT_EQ(480u << 16, tapt->enof->height);
        auto *e = t.entry<isom_visual_sample_entry_t>();
        isom_clap_t *clap = (isom_clap_t *)child(e, VELMOR_BOX_TYPE_ISO_CLAP);
        isom_pasp_t *pasp = (isom_pasp_t *)child(e, VELMOR_BOX_TYPE_ISO_PASP);
        ASSERT_NE(nullptr, clap);
        ASSERT_NE(nullptr, pasp);
        // With nothing set in the summary, a QuickTime entry still gets both boxes, filled with
        // the full picture size, denominators of 1 and square pixels. The zero denominators of the
        // summary must not be copied.
        if (!r.aspect_h) {
            EXPECT_EQ(720u, clap->cleanApertureWidthN);
            EXPECT_EQ(1u, clap->vertOffD);
            EXPECT_EQ(1u, pasp->hSpacing);
            EXPECT_EQ(1u, pasp->vSpacing);
        }
        // A second entry gives up the track aperture.
        ASSERT_EQ(0, isom_make_visual_entry(t.stsd, h.summary));
        EXPECT_FALSE(VELMOR_IS_EXISTING_BOX(t.trak->tapt));
    }
}

// The two forms of the 'colr' box: 'nclx' with a range flag for ISO files and 'nclc' without one
// for QuickTime files.
TEST(VisualEntry, ColourBoxes)
{
    {
        track_fixture t(ISOM_BRAND, false, true);
        summary_holder h(VELMOR_SUMMARY_TYPE_VIDEO);
        isom_video_summary_t *v = video_summary(h, VELMOR_CODEC_TYPE_QT_APCN, 64, 64);
        // The codes 9, 16 and 9 are each expected to come out as 2, the code for unspecified,
        // while the range flag of 1 is kept.
        v->colour = {9, 16, 9, 1};
        ASSERT_EQ(0, isom_make_visual_entry(t.stsd, h.summary));
        isom_colr_t *colr = (isom_colr_t *)child(t.entry<isom_box_t>(), VELMOR_BOX_TYPE_ISO_COLR);
        ASSERT_NE(nullptr, colr);
        EXPECT_EQ(VELMOR_4CC('n', 'c', 'l', 'x'), colr->color_parameter_type);
        EXPECT_EQ(2, colr->primaries_index);
        EXPECT_EQ(2, colr->transfer_function_index);
        EXPECT_EQ(2, colr->matrix_index);
        EXPECT_EQ(1, colr->full_range_flag);
    }
    {
        track_fixture t(QT_BRAND, true, false);
        summary_holder h(VELMOR_SUMMARY_TYPE_VIDEO);
        // No colour is set here, yet this QuickTime codec type gets a 'colr' box with unspecified
        // codes, and a 'clap' box as well.
        video_summary(h, VELMOR_CODEC_TYPE_QT_2VUY, 64, 64);
        h.add<field_info_params_t>(VELMOR_CODEC_SPECIFIC_DATA_TYPE_FIELD_INFO)->fields = 1;
        ASSERT_EQ(0, isom_make_visual_entry(t.stsd, h.summary));
        isom_box_t *e = t.entry<isom_box_t>();
        isom_colr_t *colr = (isom_colr_t *)child(e, VELMOR_BOX_TYPE_QT_COLR);
        ASSERT_NE(nullptr, colr);
        EXPECT_TRUE(colr->manager & VELMOR_QT_FORM);
        EXPECT_EQ(VELMOR_4CC('n', 'c', 'l', 'c'), colr->color_parameter_type);
        EXPECT_EQ(2, colr->primaries_index);
        EXPECT_EQ(2, colr->matrix_index);
        EXPECT_NE(nullptr, child(e, VELMOR_BOX_TYPE_ISO_CLAP));
    }
}

// Records of known types become fields or child boxes of the entry. A record that cannot be turned
// into a box, or one that is missing, makes the whole build fail and leaves nothing behind.
TEST(VisualEntry, RecordsBecomeChildBoxesOrFail)
{
    {
        track_fixture t(QT_BRAND, true, false);
        summary_holder h(VELMOR_SUMMARY_TYPE_VIDEO);
        video_summary(h, VELMOR_CODEC_TYPE_QT_PNG, 16, 16);
        qt_video_common_params_t *common = h.add<qt_video_common_params_t>(VELMOR_CODEC_SPECIFIC_DATA_TYPE_QT_VIDEO_COMMON);
        common->color_table_ID = 0;
        // ctSize is the index of the last colour, not the count. 0xFFFF asks for more than the 256
        // colours of the table and has to be cut to 255; the marked colour at index 255 shows that
        // the last one is still copied.
        common->ctSize = 0xFFFF;
        common->ctTable[255].r = 77;
        h.add<bitrate_params_t>(VELMOR_CODEC_SPECIFIC_DATA_TYPE_BITRATE)->maxBitrate = 1000;
        ASSERT_EQ(0, isom_make_visual_entry(t.stsd, h.summary));
        auto *e = t.entry<isom_visual_sample_entry_t>();
        EXPECT_EQ(0, e->color_table_ID);
        ASSERT_NE(nullptr, e->color_table.array);
        EXPECT_EQ(255, e->color_table.ctSize);
        EXPECT_EQ(77, e->color_table.array[255].r);
        isom_btrt_t *btrt = (isom_btrt_t *)child(e, VELMOR_BOX_TYPE_ISO_BTRT);
        ASSERT_NE(nullptr, btrt);
        EXPECT_EQ(1000u, btrt->maxBitrate);
    }
    // fill is a plain function pointer, so the lambdas in the rows cannot capture anything and
    // work on the holder they are given.
    struct row {
        const char *what;
        int expected;
        void (*fill)(summary_holder &);
    } rows[] = {
        {"empty global header", -2,
         [](summary_holder &h) { h.add<global_header_params_t>(VELMOR_CODEC_SPECIFIC_DATA_TYPE_GLOBAL_HEADER); }},
        {"seven box bytes", -3,
         [](summary_holder &h) { h.add_bytes(VELMOR_CODEC_SPECIFIC_DATA_TYPE_UNKNOWN, {0, 0, 0, 7, 'a', 'b', 'c'}); }},
        {"no avcC", -3, [](summary_holder &h) { h.summary->codec_type = VELMOR_CODEC_TYPE_ISO_AVC1; }},
    };
    for (const auto &r : rows) {
        track_fixture t(ISOM_BRAND, false, true);
        summary_holder h(VELMOR_SUMMARY_TYPE_VIDEO);
        video_summary(h, VELMOR_CODEC_TYPE_QT_PNG, 16, 16);
        // Runs after video_summary on purpose: the row without an avcC replaces the codec type
        // that was set there.
        r.fill(h);
        // The codes tell the failures apart: -2 for a record whose box cannot be made, -3 for one
        // shorter than the 8 bytes of a box header and for a required record that is absent.
        EXPECT_EQ(r.expected, isom_make_visual_entry(t.stsd, h.summary)) << r.what;
        EXPECT_EQ(0u, t.entries()) << r.what;
        EXPECT_EQ(0u, t.stsd->children.entry_count) << r.what;
    }
}

// The visual counterpart of the audio round trip: size, aperture, aspect, colour and both codec
// records have to survive the way into the entry and back.
TEST(VisualEntry, SummaryOfTheBuiltEntryMatches)
{
    track_fixture t(ISOM_BRAND, false, true);
    summary_holder h(VELMOR_SUMMARY_TYPE_VIDEO);
    isom_video_summary_t *v = video_summary(h, VELMOR_CODEC_TYPE_ISO_AVC1, 1920, 1080);
    const uint32_t clean[8] = {1888, 1, 1072, 1, 0, 1, 0, 1};
    memcpy(v->clean_aperture, clean, sizeof(clean));
    v->aspect_h = 4;
    v->aspect_v = 3;
    v->colour = {1, 1, 1, 0};
    // A made-up avcC: its bytes travel unparsed to the entry and back.
    h.add_bytes(VELMOR_CODEC_SPECIFIC_DATA_TYPE_UNKNOWN,
                make_box("avcC", {1, 0x64, 0, 0x28, 0xFF, 0xE1, 0, 4, 0x67, 0x64, 0, 0x28, 1, 0, 2, 0x68, 0xEE}));
    // Added after the avcC on purpose: the next statement reaches the avcC record through the head
    // of the list, so that record has to stay first.
    h.add<bitrate_params_t>(VELMOR_CODEC_SPECIFIC_DATA_TYPE_BITRATE)->avgBitrate = 5000000;
    // The summary's own type for the record: as the summary of an entry names it.
    ((isom_codec_specific_t *)h.summary->codec_specific->head->data)->type = VELMOR_CODEC_SPECIFIC_DATA_TYPE_H264;
    ASSERT_EQ(0, isom_make_visual_entry(t.stsd, h.summary));
    std::unique_ptr<isom_summary_t, void (*)(isom_summary_t *)> back(
        isom_video_summary_of_entry(t.entry<isom_box_t>()), velmor_free_summary);
    ASSERT_NE(nullptr, back);
    const isom_video_summary_t *b = (const isom_video_summary_t *)back.get();
    EXPECT_TRUE(isom_type_equal(VELMOR_CODEC_TYPE_ISO_AVC1, b->codec_type));
    EXPECT_EQ(1920u, b->width);
    EXPECT_EQ(1080u, b->height);
    // Compares all eight numbers at once, denominators included, so a fraction that was reduced or
    // rewritten would count as a difference.
    EXPECT_EQ(0, memcmp(clean, b->clean_aperture, sizeof(clean)));
    EXPECT_EQ(4u, b->aspect_h);
    EXPECT_EQ(3u, b->aspect_v);
    // Code 1 passes through the 'colr' box unchanged, unlike the codes in the ISO case of the
    // colour test, which come out as 2.
    EXPECT_EQ(1, b->colour.primaries);
    EXPECT_EQ(1, b->colour.matrix);
    EXPECT_EQ(record_bytes(h.summary, VELMOR_CODEC_SPECIFIC_DATA_TYPE_H264),
              record_bytes(b, VELMOR_CODEC_SPECIFIC_DATA_TYPE_H264));
    EXPECT_EQ(record_bytes(h.summary, VELMOR_CODEC_SPECIFIC_DATA_TYPE_BITRATE),
              record_bytes(b, VELMOR_CODEC_SPECIFIC_DATA_TYPE_BITRATE));
}

// Text entries are built from a summary of the video kind with a text codec type. Hint entries
// take a hint summary and, unlike the audio and visual builders, leave their entry in the list
// when they fail.
TEST(TextAndHintEntries, BuildTheirChildren)
{
    {
        track_fixture t(QT_BRAND, true, false);
        summary_holder h(VELMOR_SUMMARY_TYPE_VIDEO);
        h.summary->codec_type = VELMOR_CODEC_TYPE_ISO_TX3G;
        ASSERT_EQ(0, isom_make_qt_text_entry(t.stsd, h.summary));
        auto *e = t.entry<isom_tx3g_sample_entry_t>();
        EXPECT_TRUE(isom_type_equal(VELMOR_CODEC_TYPE_ISO_TX3G, e->type));
        EXPECT_EQ(1, e->font_ID);
        ASSERT_TRUE(VELMOR_IS_EXISTING_BOX(e->ftab));
        ASSERT_EQ(1u, e->ftab->list->entry_count);
        isom_font_record_t *font = (isom_font_record_t *)e->ftab->list->head->data;
        // The name has 26 characters; the length of 27 includes the closing zero byte.
        EXPECT_EQ(27, font->font_name_length);
        EXPECT_STREQ("Serif,Sans-serif,Monospace", font->font_name);
        h.summary->codec_type = VELMOR_CODEC_TYPE_QT_TEXT;
        ASSERT_EQ(0, isom_make_qt_text_entry(t.stsd, h.summary));
        EXPECT_TRUE(isom_type_equal(VELMOR_CODEC_TYPE_QT_TEXT, t.entry<isom_box_t>(2)->type));
        // The same summary with a codec type that is not text is refused with -1, and the count
        // stays at the two entries built before.
        h.summary->codec_type = VELMOR_CODEC_TYPE_ISO_AVC1;
        EXPECT_EQ(-1, isom_make_qt_text_entry(t.stsd, h.summary));
        EXPECT_EQ(2u, t.entries());
    }
    for (uint32_t timescale : {0u, 90000u}) {
        track_fixture t(ISOM_BRAND, false, true);
        summary_holder h(VELMOR_SUMMARY_TYPE_HINT);
        h.summary->codec_type = VELMOR_CODEC_TYPE_ISO_RRTP;
        ((isom_hint_summary_t *)h.summary)->maxpacketsize = 1450;
        rtp_hint_common_params_t *hint = h.add<rtp_hint_common_params_t>(VELMOR_CODEC_SPECIFIC_DATA_TYPE_RTP_HINT);
        hint->timescale = timescale;
        hint->timestamp_sync = 0x01;
        int result = isom_make_rtp_hint_entry(t.stsd, h.summary);
        // Checked before the result, because it holds for both passes: with a timescale of 0 the
        // call returns -3, but the entry is already in the list. A caller cannot take an error to
        // mean that the stsd is unchanged.
        ASSERT_EQ(1u, t.entries());
        if (timescale == 0) {
            EXPECT_EQ(-3, result);
            continue;
        }
        ASSERT_EQ(0, result);
        auto *e = t.entry<isom_hint_sample_entry_t>();
        EXPECT_EQ(1450u, e->maxpacketsize);
        // One RTP record gives three child boxes: 'tims' for the timescale, 'tsro' for the offset,
        // which is 0 as the record sets none, and 'tssy' for the sync mode.
        isom_tims_t *tims = (isom_tims_t *)child(e, VELMOR_BOX_TYPE_ISO_TIMS);
        isom_tsro_t *tsro = (isom_tsro_t *)child(e, VELMOR_BOX_TYPE_ISO_TSRO);
        isom_tssy_t *tssy = (isom_tssy_t *)child(e, VELMOR_BOX_TYPE_ISO_TSSY);
        ASSERT_TRUE(tims && tsro && tssy);
        EXPECT_EQ(90000u, tims->timescale);
        EXPECT_EQ(0, tsro->offset);
        EXPECT_EQ(0, tssy->reserved);
        EXPECT_EQ(1, tssy->timestamp_sync);
    }
    track_fixture t(ISOM_BRAND, false, true);
    summary_holder h(VELMOR_SUMMARY_TYPE_HINT);
    // The 'srtp' hint type gets a code of its own, -5, and here too the entry stays in the list
    // after the failure.
    h.summary->codec_type = isom_iso_type(VELMOR_4CC('s', 'r', 't', 'p'));
    EXPECT_EQ(-5, isom_make_rtp_hint_entry(t.stsd, h.summary));
    EXPECT_EQ(1u, t.entries());
}

} // namespace
