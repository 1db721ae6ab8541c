// Frame headers of the DTS core and extension substreams, read straight from the importer's
// byte stream, and the 'ddts' record derived from them. Every parser counts the bits it reads
// or skips in a running position from the start of the substream; skips to a position already
// passed (sizes smaller than what was read) end the parse with -3.
#include "container/codecs/dts.h"

#include "container/common/bits.h"
#include "container/common/bytes.h"

#include <cstdlib>
#include <cstring>

// Walks one DTS substream frame bit by bit, gathers what its headers say in a dts_info_t and later
// condenses that into the 'ddts' record. A caller peeks at the sync word, then runs the core or
// the extension parser, which starts a position at zero and hands it down to the header,
// descriptor and component parsers. These share the bit reader, the component flags and the exss
// array, where descriptors store modes and sizes that the component parsers then rely on.
// dts_update_specific_record runs its derivation once, so the frames it is to describe have to be
// parsed before it.
static const uint32_t core_sampling_frequencies[16] = {0,     8000,  16000, 32000, 0,     0,
                                                       11025, 22050, 44100, 0,     0,     12000,
                                                       24000, 48000, 0,     0};
// A zero marks a code the core header parser rejects with -3, as in the frequency table above.
static const uint8_t core_pcm_resolutions[8] = {16, 16, 20, 20, 0, 24, 24, 0};
// Indexed by the channel arrangement, in ChannelLayout bits. The low-frequency bit 0x8 is not in
// these entries; the core header parser adds it from a field of its own.
static const uint16_t core_speaker_layouts[16] = {0x001, 0x002, 0x002, 0x002, 0x002, 0x003,
                                                  0x012, 0x013, 0x006, 0x007, 0x206, 0x143,
                                                  0x053, 0x207, 0x246, 0x217};
// Has no zero entry, and dts_parse_xll depends on that: it divides by a frequency taken from here.
static const uint32_t extension_sampling_frequencies[16] = {
    8000,  16000, 32000, 64000,  128000, 22050, 44100, 88200,
    176400, 352800, 12000, 24000, 48000, 96000, 192000, 384000};
static const uint32_t lbr_sampling_frequencies[16] = {8000,  16000, 32000, 0,     0, 11025,
                                                      22050, 44100, 0,     0,     12000, 24000,
                                                      48000, 0,     0,     0};
// Channels of the downmix per type code. The last entry is 0, so type 7, which dts_parse_xll also
// uses as its default, stands for no coefficient columns.
static const uint8_t xll_downmix_channels[8] = {1, 2, 2, 3, 3, 4, 4, 0};

// The first two open a substream. XCH, XXCH and X96 are searched for inside a core frame, while
// the components of an extension asset are expected exactly where the descriptor's sizes place
// them.
static const uint32_t SYNC_CORE = 0x7FFE8001;
static const uint32_t SYNC_EXTENSION = 0x64582025;
static const uint32_t SYNC_XCH = 0x5A5A5A5A;
static const uint32_t SYNC_XXCH = 0x47004A03;
static const uint32_t SYNC_X96 = 0x1D95F262;
static const uint32_t SYNC_EXSS_CORE = 0x02B09261;
static const uint32_t SYNC_XBR = 0x655E315E;
static const uint32_t SYNC_LBR = 0x0A801921;
static const uint32_t SYNC_XLL = 0x41A29547;

// The position advances by the requested width whether or not the stream still has data, so
// callers check stream_failed after a group of reads instead of after each one. Fields without a
// use are read the same way to keep position and stream in step.
static uint32_t get(velmor_bitstream_t *bits, uint64_t *position, uint32_t n)
{
    *position += n;
    return (uint32_t)velmor_bitstream_read(bits, n);
}

// With 3 cached bits and n = 20, three bits are read singly, two whole bytes are skipped in the
// byte stream and the last bit goes through the bit reader. Skipping bytes while bits are still
// cached would leave stale bits in front of the new read position.
static void skip(velmor_bitstream_t *bits, uint64_t *position, uint64_t n)
{
    *position += n;
    // Cached bits first, then whole bytes straight from the byte stream.
    while (n && bits->bit_count) {
        velmor_bitstream_read(bits, 1);
        n--;
    }
    if (n >= 8)
        velmor_bs_skip_64(bits->bs, n / 8);
    if (n % 8)
        velmor_bitstream_read(bits, (uint32_t)(n % 8));
}

// Skips forward to `target`; false when that lies behind the position.
static bool skip_to(velmor_bitstream_t *bits, uint64_t *position, uint64_t target)
{
    // A target equal to the position is fine and skips nothing. On failure neither the position
    // nor the stream has moved.
    if (target < *position)
        return false;
    skip(bits, position, target - *position);
    return true;
}

// Throws away what is left of a partly read byte, so that the next peek or parse, which looks at
// the byte stream directly, is not preceded by old bits.
static void drop_cached_bits(velmor_bitstream_t *bits)
{
    bits->bit_count = 0;
    bits->bits = 0;
}

// Nonzero once the byte stream has recorded an error; the parsers turn that into -1, which keeps
// it apart from the -3 of invalid data.
static int stream_failed(const dts_info_t *info)
{
    return info->bits->bs->error;
}

static uint32_t popcount(uint32_t value)
{
    return (uint32_t)__builtin_popcount(value);
}

// Bits inside 0xAE66 stand for speaker pairs and are counted a second time. For 0x000F, four bits
// are set and two of them (0x0006) are pairs, giving 6.
uint32_t dts_speaker_count(uint32_t mask)
{
    return popcount(mask) + popcount(mask & 0xAE66);
}

// Several mask bits can share one layout bit, and one of them is enough to set it: 0x1F becomes
// 0x0007. Bits 25 to 27 have no row here, which is why the callers keep them separately as
// extra_speakers.
uint16_t dts_speaker_mask_to_layout(uint32_t mask)
{
    static const struct {
        uint32_t mask;
        uint16_t layout;
    } map[] = {{0x000001, 0x0001}, {0x000006, 0x0002}, {0x000018, 0x0004}, {0x000020, 0x0008},
               {0x000040, 0x0010}, {0x00A000, 0x0020}, {0x000180, 0x0040}, {0x004000, 0x0080},
               {0x080000, 0x0100}, {0x001800, 0x0200}, {0x060000, 0x0400}, {0x000600, 0x0800},
               {0x010000, 0x1000}, {0x300000, 0x2000}, {0x400000, 0x4000}, {0x1800000, 0x8000}};
    uint16_t layout = 0;
    for (const auto &row : map)
        if (mask & row.mask)
            layout |= row.layout;
    return layout;
}

// Peeks without consuming, so the parser called next still finds the sync word. The peek is at the
// byte stream itself and therefore expects no cached bits, a state both substream parsers leave
// behind.
int dts_detect_substream_type(dts_info_t *info)
{
    velmor_bs_t *bs = info->bits->bs;
    uint32_t sync = velmor_bs_peek_be32(bs, 0);
    // The peeked value counts only if four bytes really remain; a shorter tail gives 0.
    if (velmor_bs_remaining(bs) < 4)
        return 0;
    if (sync == SYNC_CORE)
        return 1;
    if (sync == SYNC_EXTENSION)
        return 2;
    return 0;
}

// Byte 5 comes after the four sync bytes and the user defined byte, and its top two bits are the
// index: 0x80 gives 2. Nothing is consumed, so the index is known before the parse overwrites that
// exss entry.
int dts_get_extension_index(dts_info_t *info, uint8_t *index)
{
    velmor_bs_t *bs = info->bits->bs;
    uint8_t byte = velmor_bs_peek_u8(bs, 5);
    if (velmor_bs_remaining(bs) < 6)
        return -3;
    *index = byte >> 6;
    return 0;
}

// Expects the sync word to have been read already, both from the core scan and from an extension
// asset. Layout bits are ORed into what xxch holds, so the record has to start out cleared.
int dts_parse_xxch(dts_info_t *info, uint64_t *position, dts_xxch_info_t *xxch)
{
    velmor_bitstream_t *bits = info->bits;
    // The header size counts from the sync word, which lies 32 bits back.
    uint64_t start = *position - 32;
    uint32_t header_size = get(bits, position, 6);
    get(bits, position, 1);
    uint32_t mask_bits = get(bits, position, 5) + 1;
    uint32_t channel_sets = get(bits, position, 2) + 1;
    for (uint32_t i = 0; i < channel_sets; i++)
        get(bits, position, 14);
    uint32_t mask = get(bits, position, mask_bits);
    xxch->speaker_layout |= dts_speaker_mask_to_layout(mask);
    xxch->extra_speakers = (uint8_t)((mask >> 25) & 7);
    // The coded size is one less than the byte count. Jumping to the end passes over header fields
    // that are not read here.
    if (!skip_to(bits, position, start + (uint64_t)(header_size + 1) * 8))
        return -3;
    for (uint32_t i = 0; i < channel_sets; i++) {
        uint64_t set_start = *position;
        uint32_t set_header_size = get(bits, position, 7);
        get(bits, position, 3);
        // A channel set leaves out the lowest six mask bits, so its value is shifted back into
        // place: with mask_bits = 28, 22 bits are read and land on bits 6 to 27. With six bits or
        // fewer there is nothing to read.
        if (mask_bits > 6) {
            uint32_t set_mask = get(bits, position, mask_bits - 6) << 6;
            xxch->speaker_layout |= dts_speaker_mask_to_layout(set_mask);
            xxch->extra_speakers |= (uint8_t)((set_mask >> 25) & 7);
        }
        // Each set header has its own size, counted from its first bit, so the next set is found
        // even when this one holds more fields.
        if (!skip_to(bits, position, set_start + (uint64_t)(set_header_size + 1) * 8))
            return -3;
    }
    return 0;
}

// Starts right behind a sync word, with the position at 32. It serves the core substream and the
// core component of an extension asset, and clears the record before filling it, so a caller has
// to rescue values it wants to keep.
int dts_parse_core_header(dts_info_t *info, uint64_t *position, dts_core_info_t *core)
{
    velmor_bitstream_t *bits = info->bits;
    velmor_bs_t *bs = bits->bs;
    memset(core, 0, sizeof(*core));
    uint32_t ftype = get(bits, position, 1);
    uint32_t deficit = get(bits, position, 5);
    // With frame type 1 the deficit field must have its full value 31; other values are legal only
    // for type 0.
    if (ftype == 1 && deficit != 31)
        return -3;
    uint32_t crc_present = get(bits, position, 1);
    uint32_t blocks = get(bits, position, 7) + 1;
    // At least six blocks of 32 samples are required, so the shortest accepted frame lasts 192
    // samples and the longest, with 128 blocks, 4096.
    if (blocks <= 5)
        return -3;
    core->frame_duration = blocks * 32;
    // Frames of type 1 must also have a power-of-two length from 256 to 4096 samples; 192 samples
    // pass only with type 0.
    if (ftype == 1) {
        uint32_t d = core->frame_duration;
        if (d != 256 && d != 512 && d != 1024 && d != 2048 && d != 4096)
            return -3;
    }
    // 14 bits plus one give 1 to 16384 bytes, which fits the 16-bit field. Sizes under 96 bytes
    // are refused.
    core->frame_size = (uint16_t)(get(bits, position, 14) + 1);
    if (core->frame_size < 96)
        return -3;
    // The field is 6 bits wide but the layout table has 16 entries; larger arrangements keep their
    // code and get an empty layout.
    core->channel_arrangement = (uint8_t)get(bits, position, 6);
    core->speaker_layout =
        core->channel_arrangement < 16 ? core_speaker_layouts[core->channel_arrangement] : 0;
    core->sampling_frequency = core_sampling_frequencies[get(bits, position, 4)];
    if (core->sampling_frequency == 0)
        return -3;
    get(bits, position, 10); // RATE, mix, dynamic range, time stamp, auxiliary, HDCD
    core->extension_audio_id = (uint8_t)get(bits, position, 3);
    uint32_t extension_audio = get(bits, position, 1);
    get(bits, position, 1); // ASPF
    uint32_t lfe = get(bits, position, 2);
    // Values 1 and 2 both mean that the low-frequency channel is present; 3 is invalid.
    if (lfe == 3)
        return -3;
    if (lfe)
        core->speaker_layout |= 0x8;
    get(bits, position, 8); // HFLAG, FILTS, VERNUM, CHIST
    if (crc_present)
        get(bits, position, 16); // header CRC
    core->pcm_resolution = core_pcm_resolutions[get(bits, position, 3)];
    if (core->pcm_resolution == 0)
        return -3;
    get(bits, position, 6); // SUMF, SUMS, DIALNORM
    if (extension_audio) {
        // The fields up to here fill 104 bits with the sync word, or 120 with the CRC, so the scan
        // starts on a byte boundary. That lets it advance by bytes and peek at the byte stream
        // directly.
        uint64_t frame_end = (uint64_t)core->frame_size * 8;
        // Three bytes are loaded first; each round shifts in a fourth, so a sync word is found at
        // whichever byte it starts.
        uint32_t window = get(bits, position, 24);
        while (*position + 24 < frame_end) {
            window = window << 8 | get(bits, position, 8);
            uint8_t id = core->extension_audio_id;
            // Audio data can imitate a sync word, so a match counts only when the size behind it
            // ends at the frame's end. With the position at bit 8000 the sync began at byte 996; a
            // coded size of 100 fits a frame of 1096 or 1097 bytes, since both readings of the
            // size are accepted.
            if (window == SYNC_XCH && (id == 0 || id == 3)) {
                uint32_t b0 = velmor_bs_peek_u8(bs, 0), b1 = velmor_bs_peek_u8(bs, 1);
                uint64_t s = b0 * 4 + (b1 >> 6);
                uint64_t end = *position + s * 8;
                if ((end - 24 == frame_end || end - 32 == frame_end) && ((b1 >> 2) & 0xF) == 1) {
                    get(bits, position, 16);
                    core->speaker_layout |= 0x10;
                    info->flags |= DTS_CORE_SUBSTREAM_XCH;
                    if (stream_failed(info))
                        return -1;
                }
            } else if (window == SYNC_XXCH) {
                if (id == 0 || id == 3)
                    return -3;
                int err = dts_parse_xxch(info, position, &core->xxch);
                if (err < 0)
                    return err;
                info->flags |= DTS_CORE_SUBSTREAM_XXCH;
                if (stream_failed(info))
                    return -1;
                // The XXCH parser moved the position, so the window is refilled; otherwise bytes
                // from before the jump would be joined with bytes from behind it.
                window = get(bits, position, 24);
            } else if (window == SYNC_X96 && (id == 2 || id == 3)) {
                uint32_t b0 = velmor_bs_peek_u8(bs, 0), b1 = velmor_bs_peek_u8(bs, 1);
                uint64_t f = b0 << 4 | b1 >> 4;
                // The 12-bit size is one less than the byte count from the sync word, which began
                // 32 bits before the position. The component therefore ends at the position plus f
                // * 8 - 24, and this must be the end of the frame.
                if (*position + f * 8 == frame_end + 24) {
                    get(bits, position, 16);
                    // Rate and sample count double together, so the frame's playing time stays the
                    // same: 512 samples at 48000 Hz become 1024 at 96000 Hz.
                    core->sampling_frequency *= 2;
                    core->frame_duration *= 2;
                    info->flags |= DTS_CORE_SUBSTREAM_X96;
                    if (stream_failed(info))
                        return -1;
                }
                window = get(bits, position, 24);
            }
        }
    }
    return stream_failed(info) ? -1 : 0;
}

// The result is stored as asset 0 of extension entry 0 and marked as the core of presentation 0,
// so that code working on exss finds the core there. A wrong sync word keeps the initial -3.
int dts_parse_core_substream(dts_info_t *info)
{
    velmor_bitstream_t *bits = info->bits;
    uint64_t position = 0;
    int err = -3;
    if (get(bits, &position, 32) == SYNC_CORE) {
        dts_exss_info_t *exss = &info->exss[0];
        dts_core_info_t *core = &exss->assets[0].core;
        err = dts_parse_core_header(info, &position, core);
        if (err == 0) {
            exss->bc_core_present[0] = 1;
            exss->bc_core_exss_index[0] = 0;
            exss->bc_core_asset_index[0] = 0;
            info->flags |= DTS_CORE_SUBSTREAM_CORE;
            // A core frame begins a new group of substreams, so counting of its extensions starts
            // over.
            info->exss_count = 0;
            // This copy outlives the one in exss[0], which is wiped as soon as an extension
            // substream with index 0 is parsed. The record's core fields are taken from here.
            info->core = *core;
            info->frame_size = core->frame_size;
        }
    }
    // Runs on failure too, so the caller finds the byte stream without leftover bits in either
    // case.
    drop_cached_bits(bits);
    return err;
}

// Shared by coding modes 0 and 1. size_bits is the substream's asset size width, 16 or 20, and is
// used for both the size and the sync offset; the width of the delay field is itself coded, from 1
// to 32 bits.
void dts_parse_asset_xll(velmor_bitstream_t *bits, uint32_t *size, uint32_t size_bits,
                         uint64_t *position)
{
    *size = get(bits, position, size_bits) + 1;
    if (get(bits, position, 1)) { // sync word present
        get(bits, position, 4);   // peak bit-rate buffer size
        uint32_t delay_bits = get(bits, position, 5) + 1;
        get(bits, position, delay_bits);
        get(bits, position, size_bits); // sync offset
    }
}

// Needs the substream fields read before it: exss_index, asset_size_bits, the static field flag
// and the mixing setup. It stores the coding mode and component sizes with which the asset data is
// later walked.
int dts_parse_asset_descriptor(dts_info_t *info, uint64_t *position)
{
    velmor_bitstream_t *bits = info->bits;
    dts_exss_info_t *exss = &info->exss[info->exss_index & 3];
    uint64_t start = *position;
    uint32_t descriptor_size = get(bits, position, 9) + 1;
    // The 3-bit index selects one of the eight records, so it cannot leave the array.
    dts_asset_info_t *asset = &exss->assets[get(bits, position, 3)];
    uint32_t total_channels = 0;
    uint32_t embedded_stereo = 0, embedded_six = 0;
    if (exss->static_fields_present) {
        if (get(bits, position, 1))
            get(bits, position, 4); // asset type
        if (get(bits, position, 1))
            get(bits, position, 24); // language
        if (get(bits, position, 1))
            skip(bits, position, (uint64_t)(get(bits, position, 10) + 1) * 8); // info text
        uint8_t bit_resolution = (uint8_t)(get(bits, position, 5) + 1);
        // Resolution and rate are kept as the largest over the substream's assets, because the
        // record describes the stream as a whole.
        if (exss->bit_resolution < bit_resolution)
            exss->bit_resolution = bit_resolution;
        uint32_t max_rate = extension_sampling_frequencies[get(bits, position, 4)];
        if (exss->max_sample_rate < max_rate)
            exss->max_sample_rate = max_rate;
        total_channels = get(bits, position, 8) + 1;
        asset->one_to_one = (uint8_t)get(bits, position, 1);
        if (asset->one_to_one) {
            // The embedded downmix flags exist only when there are more channels than the downmix
            // would have: over 2 for stereo, over 6 for six channels. Both flags decide later
            // which further fields follow.
            if (total_channels > 2) {
                embedded_stereo = get(bits, position, 1);
                exss->stereo_downmix |= (uint8_t)embedded_stereo;
            }
            if (total_channels > 6)
                embedded_six = get(bits, position, 1);
            // The remapping layouts below use the width of the speaker mask; without a mask they
            // are 16 bits wide.
            uint32_t mask_bits = 16;
            if (get(bits, position, 1)) { // speaker mask enabled
                mask_bits = (get(bits, position, 2) + 1) * 4;
                asset->speaker_mask |= (uint16_t)get(bits, position, mask_bits);
            }
            uint32_t remap_sets = get(bits, position, 3);
            uint32_t set_layouts[8];
            // The layouts of all sets come before the remapping data of the first one, so they
            // have to be stored. The count is a 3-bit field, at most 7, and fits the array of 8.
            for (uint32_t i = 0; i < remap_sets; i++)
                set_layouts[i] = get(bits, position, mask_bits);
            for (uint32_t i = 0; i < remap_sets; i++) {
                uint32_t decoder_channels = get(bits, position, 5) + 1;
                uint32_t speakers = dts_speaker_count(set_layouts[i]);
                // Each speaker has a channel mask followed by a 5-bit code per set bit. A layout
                // of 0x0F has 6 speakers; with 6 decoder channels and one bit set in each mask
                // that is 6 * (6 + 5) = 66 bits.
                for (uint32_t s = 0; s < speakers; s++) {
                    uint32_t channel_mask = get(bits, position, decoder_channels);
                    skip(bits, position, (uint64_t)popcount(channel_mask) * 5);
                }
            }
        } else {
            asset->representation_type = (uint8_t)get(bits, position, 3);
            // These two types count as two channels in the mixing data below, whatever channel
            // total was coded.
            if (asset->representation_type == 2 || asset->representation_type == 3)
                total_channels = 2;
        }
    }
    uint32_t drc = get(bits, position, 1);
    if (drc)
        get(bits, position, 8);
    if (get(bits, position, 1))
        get(bits, position, 5); // dialogue normalisation
    // A second range value follows only if there is range control and an embedded stereo downmix.
    if (drc && embedded_stereo)
        get(bits, position, 8);
    // Mixing is enabled only by the static fields, so total_channels has been set whenever this
    // block is entered.
    if (exss->mix_metadata_enabled && get(bits, position, 1)) {
        get(bits, position, 7); // external mix flag, post-mix gain
        uint32_t control_mixer_drc = get(bits, position, 2);
        get(bits, position, control_mixer_drc < 3 ? 3 : 8);
        uint32_t per_channel_scale = get(bits, position, 1);
        // Scale codes take 6 bits, either one per output channel of a configuration or one for the
        // configuration as a whole.
        for (uint32_t c = 0; c < exss->num_mix_out_configs; c++) {
            if (per_channel_scale)
                skip(bits, position, (uint64_t)exss->mix_out_channels[c] * 6);
            else
                get(bits, position, 6);
        }
        // The full mix comes first, followed by the embedded downmixes that exist, six channels
        // before two. The loops below have to follow this order because the widths read depend on
        // the masks met on the way.
        uint32_t downmix_channels[3] = {total_channels, 0, 0};
        uint32_t downmixes = 1;
        if (embedded_six)
            downmix_channels[downmixes++] = 6;
        if (embedded_stereo)
            downmix_channels[downmixes++] = 2;
        for (uint32_t c = 0; c < exss->num_mix_out_configs; c++)
            for (uint32_t d = 0; d < downmixes; d++)
                for (uint32_t ch = 0; ch < downmix_channels[d]; ch++) {
                    // For every input channel a mask over the configuration's output channels is
                    // read, then 6 bits for each bit set in it. A mask of 0b11 is thus followed by
                    // 12 bits.
                    uint32_t mix_mask = get(bits, position, exss->mix_out_channels[c]);
                    skip(bits, position, (uint64_t)popcount(mix_mask) * 6);
                }
    }
    asset->coding_mode = (uint8_t)get(bits, position, 2);
    // Mode 0 lists its components in a mask, modes 1 and 2 carry a lone XLL or LBR component, and
    // mode 3 auxiliary data. The mask stays zero outside mode 0.
    switch (asset->coding_mode) {
    case 0:
        asset->extension_mask = get(bits, position, 12);
        // The size fields follow in this fixed order and are present only for components in the
        // mask, so the order of these tests is the order of the bitstream.
        if (asset->extension_mask & DTS_EXT_SUBSTREAM_CORE) {
            asset->core.frame_size = (uint16_t)(get(bits, position, 14) + 1);
            if (get(bits, position, 1))
                get(bits, position, 2); // sync distance
        }
        if (asset->extension_mask & DTS_EXT_SUBSTREAM_XBR)
            asset->xbr_size = (uint16_t)(get(bits, position, 14) + 1);
        if (asset->extension_mask & DTS_EXT_SUBSTREAM_XXCH)
            asset->core.xxch.size = (uint16_t)(get(bits, position, 14) + 1);
        if (asset->extension_mask & DTS_EXT_SUBSTREAM_X96)
            asset->x96_size = (uint16_t)(get(bits, position, 12) + 1);
        if (asset->extension_mask & DTS_EXT_SUBSTREAM_LBR) {
            asset->lbr.size = (uint16_t)get(bits, position, 14);
            if (get(bits, position, 1))
                get(bits, position, 2);
        }
        if (asset->extension_mask & DTS_EXT_SUBSTREAM_XLL)
            dts_parse_asset_xll(bits, &asset->xll.size, exss->asset_size_bits, position);
        break;
    case 1:
        dts_parse_asset_xll(bits, &asset->xll.size, exss->asset_size_bits, position);
        break;
    case 2:
        asset->lbr.size = (uint16_t)get(bits, position, 14);
        if (get(bits, position, 1))
            get(bits, position, 2);
        break;
    default:
        asset->aux_size = (uint16_t)(get(bits, position, 14) + 1);
        break;
    }
    // The descriptor size includes its own 9-bit field. Going to its end passes over trailing
    // fields and puts the next descriptor at the right bit.
    if (!skip_to(bits, position, start + (uint64_t)descriptor_size * 8))
        return -3;
    return stream_failed(info) ? -1 : 0;
}

// Reads its own sync word, so the position must be at the start of the component. Format 2 carries
// the decoder setup, format 1 has none and only raises the flag, and other formats give -1.
int dts_parse_lbr(dts_info_t *info, uint64_t *position, dts_asset_info_t *asset)
{
    velmor_bitstream_t *bits = info->bits;
    if (get(bits, position, 32) != SYNC_LBR)
        return -3;
    uint32_t format = get(bits, position, 8);
    if (format == 2) {
        uint32_t rate_code = get(bits, position, 8);
        uint32_t mask = get(bits, position, 16);
        // The mask is stored with its low byte first: bytes 0F 00 are read as 0x0F00 and become
        // layout 0x000F.
        asset->lbr.speaker_layout = (uint16_t)((mask & 0xFF) << 8 | mask >> 8);
        get(bits, position, 16);
        uint32_t flags = get(bits, position, 8);
        skip(bits, position, 40);
        // The code is 8 bits wide; those beyond the table have no frequency.
        uint32_t rate = rate_code < 16 ? lbr_sampling_frequencies[rate_code] : 0;
        asset->lbr.sampling_frequency = rate;
        // The frame length grows with the rate: 24000 Hz gives 2048 samples and 48000 Hz gives
        // 4096. An unknown rate of 0 falls into the shortest class.
        asset->lbr.frame_duration = rate < 16000 ? 1024 : rate < 32000 ? 2048 : 4096;
        asset->lbr.stereo_downmix |= (uint8_t)((flags >> 5) & 1);
        uint32_t modifier = (flags >> 2) & 7;
        asset->lbr.duration_modifier |= (uint8_t)(modifier == 1 || modifier == 3);
        asset->lbr.pcm_resolution = (flags & 1) ? 24 : 16;
    } else if (format != 1) {
        return -1;
    }
    info->flags |= DTS_EXT_SUBSTREAM_LBR;
    return stream_failed(info) ? -1 : 0;
}

// Reads the common header, then the header of each channel set, then the table of segment sizes,
// by which it jumps over the audio to look for the signature behind it. It needs one_to_one from
// the asset descriptor, since that changes the layout of the set headers.
int dts_parse_xll(dts_info_t *info, uint64_t *position, dts_asset_info_t *asset)
{
    velmor_bitstream_t *bits = info->bits;
    dts_xll_info_t *xll = &asset->xll;
    uint64_t start = *position;
    if (get(bits, position, 32) != SYNC_XLL)
        return -3;
    get(bits, position, 4); // version
    uint32_t header_size = get(bits, position, 8);
    uint32_t frame_size_bits = get(bits, position, 5) + 1;
    get(bits, position, frame_size_bits);
    // One to 16 sets, which matches the size of the bands array below.
    uint32_t channel_sets = get(bits, position, 4) + 1;
    uint32_t segments = 1u << get(bits, position, 4);
    uint32_t samples_per_segment = 1u << get(bits, position, 4);
    uint32_t segment_size_bits = get(bits, position, 5) + 1;
    get(bits, position, 3);
    uint32_t mask_bits = get(bits, position, 5) + 1;
    if (!skip_to(bits, position, start + (uint64_t)(header_size + 1) * 8))
        return -3;
    xll->speaker_layout = 0;
    uint32_t bands[16];
    uint32_t max_bands = 1;
    uint32_t first_bands = 1, first_frequency = 1;
    // Channels of the hierarchical sets met so far; the downmix of a later set has one coefficient
    // column for each of them.
    uint32_t hierarchical_channels = 0;
    for (uint32_t set = 0; set < channel_sets; set++) {
        uint64_t set_start = *position;
        uint32_t set_header_size = get(bits, position, 10) + 1;
        uint32_t n = get(bits, position, 4) + 1;
        get(bits, position, n);
        uint8_t resolution = (uint8_t)(get(bits, position, 5) + 1);
        // The deepest resolution among the sets is kept.
        if (xll->pcm_resolution < resolution)
            xll->pcm_resolution = resolution;
        get(bits, position, 5);
        uint32_t frequency = extension_sampling_frequencies[get(bits, position, 4)];
        get(bits, position, 2);
        if (get(bits, position, 2))
            get(bits, position, 1);
        uint32_t primary = get(bits, position, 1);
        if (asset->one_to_one) {
            uint32_t embedded = get(bits, position, 1);
            uint32_t downmix_type = 7;
            if (embedded) {
                get(bits, position, 1);
                if (primary)
                    downmix_type = get(bits, position, 3);
            }
            uint32_t hierarchical = get(bits, position, 1);
            if (embedded) {
                // Every coefficient takes 9 bits. A primary set of 6 channels mixed to 2 skips 6 *
                // 2 * 9 = 108 bits; a following set of 2 channels on 6 hierarchical ones has an
                // extra row, so 3 * 6 * 9 = 162.
                uint64_t rows = primary ? n : n + 1;
                uint64_t columns = primary ? xll_downmix_channels[downmix_type] : hierarchical_channels;
                skip(bits, position, rows * columns * 9);
                if (primary && xll_downmix_channels[downmix_type] == 2)
                    xll->stereo_downmix = 1;
            }
            // Added after the coefficients are skipped, because a set's own channels are not among
            // its columns.
            if (hierarchical)
                hierarchical_channels += n;
            if (get(bits, position, 1)) {
                uint32_t mask = get(bits, position, mask_bits);
                xll->speaker_layout |= dts_speaker_mask_to_layout(mask);
                xll->extra_speakers |= (uint8_t)((mask >> 25) & 7);
            } else {
                // Without a mask each channel has a 25-bit position instead, which gives no layout
                // bits.
                skip(bits, position, (uint64_t)n * 25);
            }
        } else if (primary) {
            // Without a one-to-one mapping only the primary set describes speakers, in one to four
            // configurations.
            uint32_t coefficient_bits = get(bits, position, 3);
            uint32_t configurations = get(bits, position, 2) + 1;
            for (uint32_t c = 0; c < configurations; c++) {
                uint32_t active = get(bits, position, n);
                uint32_t speakers = get(bits, position, 6) + 1;
                uint32_t mask_present = get(bits, position, 1);
                if (mask_present) {
                    uint32_t mask = get(bits, position, mask_bits);
                    xll->speaker_layout |= dts_speaker_mask_to_layout(mask);
                    xll->extra_speakers |= (uint8_t)((mask >> 25) & 7);
                }
                // A coefficient is 6 to 20 bits wide. With code 5 it has 16 bits, so two active
                // channels, a mask and 6 speakers make 2 * 16 * 6 = 192 bits.
                uint64_t per_speaker = (mask_present ? 0 : 25) +
                                       (uint64_t)(coefficient_bits * 2 + 6) * popcount(active);
                skip(bits, position, per_speaker * speakers);
            }
        }
        uint32_t band_count = 1;
        uint32_t band_bit = 1; // counts as 1 when not read
        // Up to 96000 Hz there is one band and no bit to read. Above that the bit selects 1 or 2
        // bands, and above 192000 Hz 2 or 4.
        if (frequency > 96000) {
            band_bit = get(bits, position, 1);
            band_count = frequency > 192000 ? (band_bit + 1) * 2 : band_bit + 1;
        }
        uint64_t set_samples = samples_per_segment;
        if (set == 0) {
            first_bands = band_count;
            first_frequency = frequency;
        } else {
            // Scales the segment length by the rate per band relative to the first set. With 512
            // samples at 96000 Hz in one band, a 48000 Hz set has 256, and a 192000 Hz set split
            // in two bands has 512 again.
            set_samples = (uint64_t)samples_per_segment * frequency * first_bands /
                          ((uint64_t)band_count * first_frequency);
        }
        // Rate and duration are replaced together, so the duration belongs to the first set that
        // has the highest rate.
        if (xll->sampling_frequency < frequency) {
            xll->sampling_frequency = frequency;
            // The first factor makes up for bands that are not split: at 192000 Hz one band gives
            // 2 * 1 and two bands give 1 * 2. The product can reach 4 * 32768 * 32768 = 2^32, just
            // above the field's range, hence the limit.
            uint64_t duration = (uint64_t)(2 - band_bit) * band_count * segments * set_samples;
            xll->frame_duration = duration > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)duration;
        }
        bands[set] = band_count;
        if (max_bands < band_count)
            max_bands = band_count;
        if (!skip_to(bits, position, set_start + (uint64_t)set_header_size * 8))
            return -3;
    }
    // A size is stored for each band, segment and set, but sets with fewer bands have no entry in
    // the higher ones. Reading entries for them would shift the rest of the table.
    uint64_t total = 0;
    for (uint32_t band = 0; band < max_bands; band++)
        for (uint32_t segment = 0; segment < segments; segment++)
            for (uint32_t set = 0; set < channel_sets; set++)
                if (band < bands[set])
                    total += get(bits, position, segment_size_bits) + 1;
    skip(bits, position, 8 - *position % 8);
    skip(bits, position, 16);
    // The sizes are in bytes, so all segments are passed in a single skip.
    skip(bits, position, total * 8);
    skip(bits, position, 32 - *position % 32);
    velmor_bs_t *bs = bits->bs;
    // The signature is only peeked at, so the position stays valid for the caller's jump to the
    // end of the asset. The match counts only if four bytes remain.
    if (velmor_bs_peek_be32(bs, 0) == 0x02000850 && velmor_bs_remaining(bs) >= 4)
        xll->dxpb = 1;
    info->flags |= DTS_EXT_SUBSTREAM_XLL;
    return stream_failed(info) ? -1 : 0;
}

// The coding components of one mode-0 asset, from the start of its data.
static int parse_asset_components(dts_info_t *info, uint64_t *position, dts_asset_info_t *asset)
{
    velmor_bitstream_t *bits = info->bits;
    uint32_t mask = asset->extension_mask;
    // Components lie one after another in the order of these tests. Each has to start with its
    // sync word and is left by its size from its own first bit, so data the parsers do not read
    // cannot displace the next one.
    if (mask & DTS_EXT_SUBSTREAM_CORE) {
        uint64_t component = *position;
        if (get(bits, position, 32) != SYNC_EXSS_CORE)
            return -3;
        // The core frame's own positions count from its sync word; the XXCH size of the
        // asset descriptor survives the header's fresh record.
        uint16_t xxch_size = asset->core.xxch.size;
        uint64_t local = 32;
        int err = dts_parse_core_header(info, &local, &asset->core);
        *position += local - 32;
        asset->core.xxch.size = xxch_size;
        if (err < 0)
            return err;
        info->flags |= DTS_EXT_SUBSTREAM_CORE;
        // This is the frame size from the core header just parsed, which replaced the one from the
        // asset descriptor.
        if (!skip_to(bits, position, component + (uint64_t)asset->core.frame_size * 8))
            return -3;
        if (stream_failed(info))
            return -1;
    }
    if (mask & DTS_EXT_SUBSTREAM_XBR) {
        uint64_t component = *position;
        if (get(bits, position, 32) != SYNC_XBR)
            return -3;
        get(bits, position, 6);
        if (!skip_to(bits, position, component + (uint64_t)asset->xbr_size * 8))
            return -3;
        info->flags |= DTS_EXT_SUBSTREAM_XBR;
        if (stream_failed(info))
            return -1;
    }
    if (mask & DTS_EXT_SUBSTREAM_XXCH) {
        uint64_t component = *position;
        if (get(bits, position, 32) != SYNC_XXCH)
            return -3;
        int err = dts_parse_xxch(info, position, &asset->core.xxch);
        if (err < 0)
            return err;
        info->flags |= DTS_EXT_SUBSTREAM_XXCH;
        if (!skip_to(bits, position, component + (uint64_t)asset->core.xxch.size * 8))
            return -3;
        if (stream_failed(info))
            return -1;
    }
    if (mask & DTS_EXT_SUBSTREAM_X96) {
        uint64_t component = *position;
        if (get(bits, position, 32) != SYNC_X96)
            return -3;
        get(bits, position, 6);
        // Builds on the core component parsed above in the same asset; without one both values are
        // zero and remain so.
        asset->core.sampling_frequency *= 2;
        asset->core.frame_duration *= 2;
        info->flags |= DTS_EXT_SUBSTREAM_X96;
        if (!skip_to(bits, position, component + (uint64_t)asset->x96_size * 8))
            return -3;
        if (stream_failed(info))
            return -1;
    }
    if (mask & DTS_EXT_SUBSTREAM_LBR) {
        uint64_t component = *position;
        int err = dts_parse_lbr(info, position, asset);
        if (err < 0)
            return err;
        if (!skip_to(bits, position, component + (uint64_t)asset->lbr.size * 8))
            return -3;
        if (stream_failed(info))
            return -1;
    }
    if (mask & DTS_EXT_SUBSTREAM_XLL) {
        uint64_t component = *position;
        int err = dts_parse_xll(info, position, asset);
        if (err < 0)
            return err;
        if (!skip_to(bits, position, component + (uint64_t)asset->xll.size * 8))
            return -3;
        if (stream_failed(info))
            return -1;
    }
    return 0;
}

// The sync word is consumed but not compared, so the caller must have recognised it beforehand.
// Component flags raised before a failure are kept in info->flags.
static int parse_extension_substream(dts_info_t *info, uint64_t *position)
{
    velmor_bitstream_t *bits = info->bits;
    get(bits, position, 32); // sync
    get(bits, position, 8);  // user defined bits
    uint32_t index = get(bits, position, 2);
    info->exss_index = (uint8_t)index;
    dts_exss_info_t *exss = &info->exss[index];
    // Clears what an earlier frame with this index left behind. The parsers below OR and take
    // maxima, so old values would otherwise mix with the new ones.
    memset(exss, 0, sizeof(*exss));
    uint32_t wide = get(bits, position, 1);
    // The wide form widens two kinds of field together: the header size from 8 to 12 bits, and the
    // frame and asset sizes from 16 to 20.
    uint32_t header_size = get(bits, position, wide ? 12 : 8);
    exss->asset_size_bits = wide ? 20 : 16;
    info->frame_size = get(bits, position, exss->asset_size_bits) + 1;
    if (info->frame_size < 10)
        return -3;
    exss->static_fields_present = (uint8_t)get(bits, position, 1);
    if (exss->static_fields_present) {
        get(bits, position, 2); // reference clock
        exss->frame_duration = 512 * (get(bits, position, 3) + 1);
        if (get(bits, position, 1))
            skip(bits, position, 36); // time stamp
        exss->num_presentations = (uint8_t)(get(bits, position, 3) + 1);
        exss->num_assets = (uint8_t)(get(bits, position, 3) + 1);
        // A substream can refer to itself and those with a lower index, so its mask has index + 1
        // bits: 3 bits for index 2.
        for (uint32_t p = 0; p < exss->num_presentations; p++)
            exss->active_exss_mask[p] = (uint8_t)get(bits, position, index + 1);
        // All substream masks come first, then an asset byte for each bit set in them. For a clear
        // bit no byte is in the stream, so nothing may be read.
        for (uint32_t p = 0; p < exss->num_presentations; p++)
            for (uint32_t j = 0; j <= index; j++)
                exss->active_asset_mask[p][j] =
                    (exss->active_exss_mask[p] >> j & 1) ? (uint8_t)get(bits, position, 8) : 0;
        exss->mix_metadata_enabled = (uint8_t)get(bits, position, 1);
        if (exss->mix_metadata_enabled) {
            get(bits, position, 2);
            uint32_t mask_bits = (get(bits, position, 2) + 1) * 4;
            exss->num_mix_out_configs = (uint8_t)(get(bits, position, 2) + 1);
            for (uint32_t c = 0; c < exss->num_mix_out_configs; c++)
                exss->mix_out_channels[c] =
                    (uint8_t)dts_speaker_count(get(bits, position, mask_bits));
        }
    } else {
        exss->num_presentations = 1;
        exss->num_assets = 1;
    }
    // The stream holds the sizes of all assets before the first descriptor, so the two loops
    // cannot be merged.
    for (uint32_t a = 0; a < exss->num_assets; a++)
        exss->assets[a].size = get(bits, position, exss->asset_size_bits) + 1;
    for (uint32_t a = 0; a < exss->num_assets; a++) {
        int err = dts_parse_asset_descriptor(info, position);
        if (err < 0)
            return err;
    }
    // As above, the flags of all presentations precede the indexes, which exist only where a flag
    // is set.
    for (uint32_t p = 0; p < exss->num_presentations; p++)
        exss->bc_core_present[p] = (uint8_t)get(bits, position, 1);
    for (uint32_t p = 0; p < exss->num_presentations; p++)
        if (exss->bc_core_present[p]) {
            exss->bc_core_exss_index[p] = (uint8_t)get(bits, position, 2);
            exss->bc_core_asset_index[p] = (uint8_t)get(bits, position, 3);
        }
    // The header size counts from the substream's sync word, and the first asset's data begins
    // right behind the header.
    if (!skip_to(bits, position, (uint64_t)(header_size + 1) * 8))
        return -3;
    for (uint32_t a = 0; a < exss->num_assets; a++) {
        dts_asset_info_t *asset = &exss->assets[a];
        uint64_t asset_start = *position;
        int err = 0;
        switch (asset->coding_mode) {
        case 0:
            err = parse_asset_components(info, position, asset);
            break;
        case 1:
            err = dts_parse_xll(info, position, asset);
            break;
        case 2:
            err = dts_parse_lbr(info, position, asset);
            break;
        default:
            skip(bits, position, (uint64_t)asset->aux_size * 8);
            break;
        }
        if (err < 0)
            return err;
        // The asset size from the header has the last word on where the next asset starts. A
        // component that read beyond it makes the frame invalid.
        if (!skip_to(bits, position, asset_start + (uint64_t)asset->size * 8))
            return -3;
    }
    if (!skip_to(bits, position, (uint64_t)info->frame_size * 8))
        return -3;
    // The count stays at 4, the number of extension entries, even if more substreams follow
    // without a core frame between them.
    if (info->exss_count < 4)
        info->exss_count++;
    return stream_failed(info) ? -1 : 0;
}

// Wraps the parse so that the cached bits are dropped on each of its many exits.
int dts_parse_extension_substream(dts_info_t *info)
{
    uint64_t position = 0;
    int err = parse_extension_substream(info, &position);
    drop_cached_bits(info->bits);
    return err;
}

uint32_t dts_max_channel_count(dts_info_t *info)
{
    uint32_t result = 0;
    for (int i = 0; i < 4; i++) {
        const dts_exss_info_t *exss = &info->exss[i];
        for (uint32_t p = 0; p < exss->num_presentations && p < 8; p++) {
            uint32_t core_count = 0;
            if (exss->bc_core_present[p] && exss->bc_core_asset_index[p] < exss->num_assets) {
                const dts_core_info_t *core = &info->exss[exss->bc_core_exss_index[p] & 3]
                                                   .assets[exss->bc_core_asset_index[p] & 7]
                                                   .core;
                // An XXCH layout replaces the plain core layout, and the speakers outside
                // ChannelLayout are added one by one from extra_speakers.
                if (core->xxch.speaker_layout || core->xxch.extra_speakers)
                    core_count = dts_speaker_count(core->xxch.speaker_layout) +
                                 popcount(core->xxch.extra_speakers);
                else
                    core_count = dts_speaker_count(core->speaker_layout);
            }
            uint32_t speaker_mask = 0, lbr_layout = 0, xll_layout = 0, xll_extra = 0;
            for (int k = 0; k <= i; k++) {
                if (!(exss->active_exss_mask[p] >> k & 1))
                    continue;
                for (uint32_t l = 0; l < exss->num_assets && l < 8; l++) {
                    if (!(exss->active_asset_mask[p][k] >> l & 1))
                        continue;
                    const dts_asset_info_t *asset = &exss->assets[l];
                    speaker_mask |= asset->speaker_mask;
                    lbr_layout |= asset->lbr.speaker_layout;
                    xll_layout |= asset->xll.speaker_layout;
                    xll_extra |= asset->xll.extra_speakers;
                }
            }
            // The four ways of describing the speakers are compared, not added, since they can
            // describe the same channels: 6 from the core and 8 from XLL give 8.
            uint32_t counts[4] = {core_count, dts_speaker_count(speaker_mask),
                                  dts_speaker_count(lbr_layout),
                                  dts_speaker_count(xll_layout) + popcount(xll_extra)};
            for (uint32_t count : counts)
                if (result < count)
                    result = count;
        }
    }
    return result;
}

// Entries that were never filled are all zero and count as inactive.
static bool is_active(const dts_exss_info_t *exss)
{
    return exss->num_presentations && exss->num_assets;
}

static uint32_t significant_bits(uint32_t value)
{
    uint32_t bits = 0;
    for (; value; value >>= 1)
        bits++;
    return bits;
}

// Later calls return at once, so the record keeps describing the frames seen before the first
// call. It starts from the zero-filled ddts_param.
void dts_update_specific_record(dts_info_t *info)
{
    if (info->ddts_param_initialized)
        return;
    dts_specific_params_t *param = &info->ddts_param;
    int first = 0;
    while (first < 4 && !is_active(&info->exss[first]))
        first++;
    // Without an active entry the search ends at 4, one past the array, so index 0 is used in its
    // place.
    if (first == 4)
        first = 0;
    bool active[4] = {};
    for (int i = first; i < 4; i++)
        active[i] = i == first || is_active(&info->exss[i]);

    // Keeps the highest rate along with its duration. Because equal rates also replace, the later
    // candidate decides the duration: at 48000 Hz, XLL with 4096 samples wins over a core with
    // 512.
    auto candidate = [&](uint32_t rate, uint32_t duration) {
        if (rate >= param->DTSSamplingFrequency) {
            param->DTSSamplingFrequency = rate;
            info->frame_duration = duration;
        }
    };
    uint32_t depth = 0;
    for (int i = 0; i < 4; i++) {
        if (!active[i])
            continue;
        const dts_exss_info_t *exss = &info->exss[i];
        candidate(exss->max_sample_rate, exss->frame_duration);
        if (depth < exss->bit_resolution)
            depth = exss->bit_resolution;
        for (uint32_t a = 0; a < exss->num_assets && a < 8; a++) {
            const dts_asset_info_t *asset = &exss->assets[a];
            candidate(asset->core.sampling_frequency, asset->core.frame_duration);
            candidate(asset->lbr.sampling_frequency, asset->lbr.frame_duration);
            candidate(asset->xll.sampling_frequency, asset->xll.frame_duration);
            uint32_t resolutions[3] = {asset->core.pcm_resolution, asset->lbr.pcm_resolution,
                                       asset->xll.pcm_resolution};
            for (uint32_t r : resolutions)
                if (depth < r)
                    depth = r;
        }
    }
    // Turns samples into the exponent of 512 << code: 512 gives 0, 1024 gives 1, 2048 gives 2 and
    // 4096 gives 3.
    param->FrameDuration =
        info->frame_duration >= 1024 ? (uint8_t)significant_bits(info->frame_duration / 1024) : 0;
    // The record knows two depths, so 20 bits are stored as 24.
    param->pcmSampleDepth = depth > 16 ? 24 : 16;
    param->StreamConstruction = 0;
    // The set of components must match a table row exactly. If none does, the value stays 0.
    for (uint8_t sc = 1; sc <= DTS_MAX_STREAM_CONSTRUCTION; sc++)
        if (dts_stream_construction_components(sc) == info->flags) {
            param->StreamConstruction = sc;
            break;
        }
    param->CoreLFEPresent = (info->core.speaker_layout & 0x8) ? 1 : 0;
    uint8_t arrangement = info->core.channel_arrangement;
    bool named_arrangement = arrangement == 0 || arrangement == 2 ||
                             (arrangement >= 4 && arrangement <= 9);
    // Depends on StreamConstruction set above. Outside values 1 to 16, or for an arrangement not
    // in the list, 31 refers readers to ChannelLayout.
    param->CoreLayout = param->StreamConstruction >= 1 && param->StreamConstruction <= 16 &&
                                named_arrangement
                            ? arrangement
                            : 31;
    param->CoreSize = 0;
    // Without a core the size is 0, and subtracting one would store a huge value instead of 0.
    if (info->core.frame_size)
        param->CoreSize =
            (uint16_t)(info->core.frame_size - 1 < 0x3FFF ? info->core.frame_size - 1 : 0x3FFF);
    param->StereoDownmix = 0;
    for (int i = first; i < 4; i++) {
        const dts_exss_info_t *exss = &info->exss[i];
        param->StereoDownmix |= exss->stereo_downmix;
        for (uint32_t a = 0; a < exss->num_assets && a < 8; a++)
            param->StereoDownmix |= exss->assets[a].lbr.stereo_downmix |
                                    exss->assets[a].xll.stereo_downmix;
    }
    param->StereoDownmix = param->StereoDownmix ? 1 : 0;

    uint8_t representation = 0;
    // The type of the first asset is the yardstick; one asset in use with another type makes the
    // result 0.
    uint8_t reference = info->exss[first].assets[0].representation_type;
    bool done = false;
    for (int h = 0; h < 4 && !done; h++) {
        if (!active[h])
            continue;
        const dts_exss_info_t *exss = &info->exss[h];
        for (uint32_t p = 0; p < exss->num_presentations && p < 8 && !done; p++) {
            uint32_t used = 0;
            for (int k = 0; k <= h; k++)
                if (exss->active_exss_mask[p] >> k & 1)
                    used += popcount(exss->active_asset_mask[p][k]);
            // A presentation built from several assets has no single representation, so the search
            // ends with 0 at once.
            if (used > 1) {
                representation = 0;
                done = true;
                break;
            }
            for (int k = 0; k <= h && !done; k++) {
                if (!(exss->active_exss_mask[p] >> k & 1))
                    continue;
                for (int u = 0; u < 8; u++) {
                    if (!(exss->active_asset_mask[p][k] >> u & 1))
                        continue;
                    if (exss->assets[u].representation_type == reference) {
                        representation = reference;
                    } else {
                        representation = 0;
                        done = true;
                        break;
                    }
                }
            }
        }
    }
    param->RepresentationType = representation;
    param->ChannelLayout = 0;
    // The speaker mask is gathered only for type 0; other representation types leave it at 0.
    if (representation == 0)
        for (int i = 0; i < 4; i++) {
            if (!active[i])
                continue;
            const dts_exss_info_t *exss = &info->exss[i];
            for (uint32_t a = 0; a < exss->num_assets && a < 8; a++) {
                const dts_asset_info_t *asset = &exss->assets[a];
                param->ChannelLayout |= asset->speaker_mask | asset->core.speaker_layout |
                                        asset->core.xxch.speaker_layout |
                                        asset->lbr.speaker_layout | asset->xll.speaker_layout;
            }
        }
    uint32_t assets = 0;
    for (int i = 0; i < 4; i++)
        assets += info->exss[i].num_assets;
    param->MultiAssetFlag = assets > 1;
    param->LBRDurationMod = info->exss[first].assets[0].lbr.duration_modifier ? 1 : 0;
    bool dxpb = false;
    for (int i = first; i < 4 && !dxpb; i++)
        for (uint32_t a = 0; a < info->exss[i].num_assets && a < 8; a++)
            if (info->exss[i].assets[a].xll.dxpb) {
                dxpb = true;
                break;
            }
    if (dxpb) {
        static const uint8_t dxpb_box[12] = {0, 0, 0, 12, 'd', 'x', 'p', 'b', 0, 0, 0, 0};
        // The append adds to existing bytes, so earlier reserved bytes are released first and the
        // 12-byte box becomes the sole content.
        if (param->reserved_box) {
            free(param->reserved_box->data);
            free(param->reserved_box);
            param->reserved_box = nullptr;
        }
        dts_append_extension_bytes(param, dxpb_box, sizeof(dxpb_box));
    }
    info->ddts_param_initialized = 1;
}
