// Box records of the container library: every box type's members after the common header
// (slots, typed lists, entry lists and the fields of its box syntax), the entry records of
// the table boxes, the track cache, the sentinel of each record type, and the destructors. The
// typed constructors are core/new/box_new.h's.
//
// Members of three kinds refer to children:
// - a slot points at one child of a given type, or at the sentinel of that type;
// - a typed list (embedded velmor_entry_list_t, no eliminator) refers to the children of one
//   type in order; the `children` list alone owns them;
// - an entry list (`list`, a pointer) is owned by the box and holds plain records, freed
//   through its eliminator.
// Field names follow ISO/IEC 14496-12 and the QuickTime File Format; 16.16 and 8.8 fixed-point
// numbers are kept as their raw integers; counted strings are byte arrays with a length and
// no terminating zero unless said otherwise.
#pragma once

#include <cstdint>

#include "container/core/box/box.h"

struct mp4sys_descriptor_t;
struct velmor_sample_property_t;

// ---------------------------------------------------------------------------------------
// Entry records of table boxes

// 'ctab' and QuickTime visual sample entries.
struct isom_color_table_entry_t {
    uint16_t value;
    uint16_t r;
    uint16_t g;
    uint16_t b;
};

struct isom_color_table_t {
    uint32_t ctSeed;
    uint16_t ctFlags;
    uint16_t ctSize;                 // number of entries minus one
    isom_color_table_entry_t *array; // ctSize + 1 entries; owned
};

struct isom_sidx_referenced_item_t {
    uint8_t reference_type;    // 1 bit
    uint32_t reference_size;   // 31 bits
    uint32_t subsegment_duration;
    uint8_t starts_with_SAP;   // 1 bit
    uint8_t SAP_type;          // 3 bits
    uint32_t SAP_delta_time;   // 28 bits
};

struct isom_elst_entry_t {
    uint64_t segment_duration;
    int64_t media_time; // -1: empty edit
    int32_t media_rate; // 16.16
};

struct isom_stts_entry_t {
    uint32_t sample_count;
    uint32_t sample_delta;
};

struct isom_ctts_entry_t {
    uint32_t sample_count;
    uint32_t sample_offset; // signed or not as the timeline decides
};

// 'stss' and 'stps'.
struct isom_stss_entry_t {
    uint32_t sample_number;
};

// One byte of four 2-bit values, in this order from the most significant bits.
struct isom_sdtp_entry_t {
    uint8_t is_leading;            // or the QuickTime "earlier display times allowed"
    uint8_t sample_depends_on;
    uint8_t sample_is_depended_on;
    uint8_t sample_has_redundancy;
};

struct isom_stsc_entry_t {
    uint32_t first_chunk;
    uint32_t samples_per_chunk;
    uint32_t sample_description_index;
};

// 'stsz' and 'stz2'.
struct isom_stsz_entry_t {
    uint32_t entry_size;
};

struct isom_stco_entry_t {
    uint32_t chunk_offset;
};

struct isom_co64_entry_t {
    uint64_t chunk_offset;
};

// 'sgpd' entries of grouping types 'roll' and 'prol'.
struct isom_roll_entry_t {
    uint32_t description_length; // version 1 with default_length 0
    int16_t roll_distance;
};

// 'sgpd' entries of grouping type 'rap '.
struct isom_rap_entry_t {
    uint32_t description_length; // version 1 with default_length 0
    uint8_t num_leading_samples_known; // 1 bit
    uint8_t num_leading_samples;       // 7 bits
};

// 'sbgp' entries.
struct isom_group_assignment_entry_t {
    uint32_t sample_count;
    uint32_t group_description_index;
};

// 'chan' channel descriptions.
struct isom_channel_description_t {
    uint32_t channelLabel;
    uint32_t channelFlags;
    uint32_t coordinates[3]; // 32-bit floats kept as their bits
};

// 'ftab' font records. The name is zero-terminated; the list's eliminator is
// isom_free_buffer_entry, which frees `font_name`.
struct isom_font_record_t {
    uint16_t font_ID;
    uint8_t font_name_length;
    char *font_name; // owned
};

// 'chpl' chapters; eliminator isom_free_chpl_entry.
struct isom_chpl_entry_t {
    uint64_t start_time; // 100 ns units (version 1) or the movie timescale (version 0)
    uint8_t chapter_name_length;
    char *chapter_name; // owned, zero-terminated
};

// QuickTime 'keys' entries; eliminator isom_free_buffer_entry, which frees `key_value`.
struct isom_keys_entry_t {
    uint32_t key_size;      // the whole entry's size
    uint32_t key_namespace; // four characters, such as 'mdta'
    uint8_t *key_value;     // key_size - 8 bytes, or null; owned
};

// The 32-bit sample-flags word of 'trex', 'tfhd' and 'trun'.
struct isom_sample_flags_t {
    uint8_t reserved;                 // 4 bits
    uint8_t is_leading;               // 2 bits
    uint8_t sample_depends_on;        // 2 bits
    uint8_t sample_is_depended_on;    // 2 bits
    uint8_t sample_has_redundancy;    // 2 bits
    uint8_t sample_padding_value;     // 3 bits
    uint8_t sample_is_non_sync_sample; // 1 bit
    uint16_t sample_degradation_priority;
};

// The fields packed as the 32-bit word, most significant first.
inline uint32_t isom_sample_flags_word(const isom_sample_flags_t &flags)
{
    return (uint32_t)(flags.reserved & 0xF) << 28 | (uint32_t)(flags.is_leading & 3) << 26 |
           (uint32_t)(flags.sample_depends_on & 3) << 24 |
           (uint32_t)(flags.sample_is_depended_on & 3) << 22 |
           (uint32_t)(flags.sample_has_redundancy & 3) << 20 |
           (uint32_t)(flags.sample_padding_value & 7) << 17 |
           (uint32_t)(flags.sample_is_non_sync_sample & 1) << 16 | flags.sample_degradation_priority;
}

// A 'trun' row: only the fields whose tr_flags bit is set carry a value.
struct isom_trun_row_t {
    uint32_t sample_duration;
    uint32_t sample_size;
    isom_sample_flags_t sample_flags;
    uint32_t sample_composition_time_offset;
};

struct isom_tfra_entry_t {
    uint64_t time;
    uint64_t moof_offset;
    uint32_t traf_number;
    uint32_t trun_number;
    uint32_t sample_number;
};

// ---------------------------------------------------------------------------------------
// Track cache of a 'trak'

// The fragment cache, made only when the file writes fragments: thirteen 64-bit members, of
// which the third and the sixth to the tenth start at all ones (not yet known).
struct isom_fragment_cache_t {
    uint64_t has_samples;
    uint64_t sample_count;
    uint64_t largest_cts;         // all ones at creation
    uint64_t subsegment_duration;
    uint64_t traf_number;
    uint64_t first_dts;           // all ones at creation
    uint64_t first_cts;           // all ones at creation
    uint64_t last_dts;            // all ones at creation
    uint64_t last_cts;            // all ones at creation
    uint64_t earliest_pts;        // all ones at creation
    uint64_t dts_offset;
    uint64_t sample_flags;
    uint64_t fragment_duration;
};

// The chunk being collected by the writer; it owns its data buffer.
struct isom_chunk_cache_t {
    uint64_t first_dts;
    uint64_t pool_size;
    uint32_t sample_description_index;
    uint8_t *data; // owned
};

// Zero-filled at creation. isom_destroy_trak releases, in this order, `chunk` with its buffer,
// the `roll` list (through its eliminator), `rap` and `fragment`; every other member belongs
// to the timeline and the box writer.
struct isom_cache_t {
    isom_chunk_cache_t *chunk;
    velmor_entry_list_t *roll;       // pending roll-recovery groups; allocated, owned
    void *rap;                       // random-access grouping state; owned
    isom_fragment_cache_t *fragment; // owned
};

// ---------------------------------------------------------------------------------------
// Box records

struct isom_ftyp_t;
struct isom_moov_t;
struct isom_mvhd_t;
struct isom_iods_t;
struct isom_ctab_t;
struct isom_trak_t;
struct isom_tkhd_t;
struct isom_tapt_t;
struct isom_clef_t;
struct isom_prof_t;
struct isom_enof_t;
struct isom_edts_t;
struct isom_elst_t;
struct isom_tref_t;
struct isom_mdia_t;
struct isom_mdhd_t;
struct isom_hdlr_t;
struct isom_minf_t;
struct isom_vmhd_t;
struct isom_smhd_t;
struct isom_hmhd_t;
struct isom_nmhd_t;
struct isom_gmhd_t;
struct isom_gmin_t;
struct isom_text_t;
struct isom_dinf_t;
struct isom_dref_t;
struct isom_stbl_t;
struct isom_stsd_t;
struct isom_stts_t;
struct isom_ctts_t;
struct isom_cslg_t;
struct isom_stss_t;
struct isom_stps_t;
struct isom_sdtp_t;
struct isom_stsc_t;
struct isom_stsz_t;
struct isom_stz2_t;
struct isom_stco_t;
struct isom_frma_t;
struct isom_enda_t;
struct isom_mp4a_t;
struct isom_terminator_t;
struct isom_ftab_t;
struct isom_udta_t;
struct isom_chpl_t;
struct isom_WLOC_t;
struct isom_LOOP_t;
struct isom_SelO_t;
struct isom_AllF_t;
struct isom_meta_t;
struct isom_keys_t;
struct isom_ilst_t;
struct isom_mean_t;
struct isom_name_t;
struct isom_data_t;
struct isom_mvex_t;
struct isom_mehd_t;
struct isom_mfhd_t;
struct isom_tfhd_t;
struct isom_tfdt_t;
struct isom_mfro_t;

// Boxes whose only owned member is one entry list; they share isom_destroy_entry_list_box.
struct isom_entry_list_box_t : isom_box_t {
    velmor_entry_list_t *list; // owned
};

// 'ftyp', and 'styp', which has the same syntax.
struct isom_ftyp_t : isom_box_t {
    uint32_t major_brand;
    uint32_t minor_version;
    uint32_t brand_count;
    uint32_t *compatible_brands; // brand_count codes; owned
};

struct isom_styp_t : isom_ftyp_t {};

struct isom_sidx_t : isom_box_t {
    uint32_t reference_ID;
    uint32_t timescale;
    uint64_t earliest_presentation_time;
    uint64_t first_offset;
    uint16_t reserved;
    uint16_t reference_count;
    velmor_entry_list_t *list; // isom_sidx_referenced_item_t; owned
};

struct isom_moov_t : isom_box_t {
    isom_mvhd_t *mvhd;
    isom_iods_t *iods;
    velmor_entry_list_t trak_list; // isom_trak_t
    isom_udta_t *udta;
    isom_ctab_t *ctab;
    isom_meta_t *meta;
    isom_mvex_t *mvex;
};

struct isom_mvhd_t : isom_box_t {
    uint64_t creation_time;
    uint64_t modification_time;
    uint32_t timescale;
    uint64_t duration;
    int32_t rate;      // 16.16
    int16_t volume;    // 8.8
    uint16_t reserved;
    uint32_t preferredLong1;
    uint32_t preferredLong2;
    int32_t matrix[9];
    uint32_t previewTime; // this and the next five: pre_defined in ISO/IEC 14496-12
    uint32_t previewDuration;
    uint32_t posterTime;
    uint32_t selectionTime;
    uint32_t selectionDuration;
    uint32_t currentTime;
    uint32_t next_track_ID;
};

struct isom_iods_t : isom_box_t {
    mp4sys_descriptor_t *OD; // the initial object descriptor tree; owned
};

struct isom_ctab_t : isom_box_t {
    isom_color_table_t color_table;
};

struct isom_trak_t : isom_box_t {
    isom_tkhd_t *tkhd;
    isom_tapt_t *tapt;
    isom_edts_t *edts;
    isom_tref_t *tref;
    isom_mdia_t *mdia;
    isom_udta_t *udta;
    isom_meta_t *meta;
    isom_cache_t *cache; // owned
};

struct isom_tkhd_t : isom_box_t {
    uint64_t creation_time;
    uint64_t modification_time;
    uint32_t track_ID;
    uint32_t reserved1;
    uint64_t duration;
    uint32_t reserved2[2];
    int16_t layer;
    int16_t alternate_group;
    int16_t volume; // 8.8
    uint16_t reserved3;
    int32_t matrix[9];
    uint32_t width;  // 16.16
    uint32_t height; // 16.16
};

struct isom_tapt_t : isom_box_t {
    isom_clef_t *clef;
    isom_prof_t *prof;
    isom_enof_t *enof;
};

// QuickTime track aperture dimensions.
struct isom_clef_t : isom_box_t {
    uint32_t width;  // 16.16
    uint32_t height; // 16.16
};

struct isom_prof_t : isom_box_t {
    uint32_t width;
    uint32_t height;
};

struct isom_enof_t : isom_box_t {
    uint32_t width;
    uint32_t height;
};

struct isom_edts_t : isom_box_t {
    isom_elst_t *elst;
};

struct isom_elst_t : isom_entry_list_box_t {}; // isom_elst_entry_t

struct isom_tref_t : isom_box_t {
    velmor_entry_list_t ref_list; // isom_tref_type_t
};

// A track-reference type box under 'tref' ('hint', 'chap', 'sync', ...).
struct isom_tref_type_t : isom_box_t {
    uint32_t ref_count;
    uint32_t *track_ID; // ref_count IDs; owned
};

struct isom_mdia_t : isom_box_t {
    isom_mdhd_t *mdhd;
    isom_hdlr_t *hdlr;
    isom_minf_t *minf;
};

struct isom_mdhd_t : isom_box_t {
    uint64_t creation_time;
    uint64_t modification_time;
    uint32_t timescale;
    uint64_t duration;
    uint16_t language;    // packed ISO 639-2/T, or a Macintosh code below 0x800
    uint16_t pre_defined; // QuickTime: quality
};

struct isom_hdlr_t : isom_box_t {
    uint32_t pre_defined;  // QuickTime componentType
    uint32_t handler_type; // QuickTime componentSubtype
    uint32_t reserved[3];  // QuickTime componentManufacturer, componentFlags, componentFlagsMask
    uint32_t name_length;
    uint8_t *name;         // owned
};

struct isom_minf_t : isom_box_t {
    isom_vmhd_t *vmhd;
    isom_smhd_t *smhd;
    isom_hmhd_t *hmhd;
    isom_nmhd_t *nmhd;
    isom_gmhd_t *gmhd;
    isom_hdlr_t *hdlr; // QuickTime data handler
    isom_dinf_t *dinf;
    isom_stbl_t *stbl;
};

struct isom_vmhd_t : isom_box_t {
    uint16_t graphicsmode;
    uint16_t opcolor[3];
};

struct isom_smhd_t : isom_box_t {
    int16_t balance; // 8.8
    uint16_t reserved;
};

struct isom_hmhd_t : isom_box_t {
    uint16_t maxPDUsize;
    uint16_t avgPDUsize;
    uint32_t maxbitrate;
    uint32_t avgbitrate;
    uint32_t reserved;
};

struct isom_nmhd_t : isom_box_t {};

struct isom_gmhd_t : isom_box_t {
    isom_gmin_t *gmin;
    isom_text_t *text;
};

struct isom_gmin_t : isom_box_t {
    uint16_t graphicsmode;
    uint16_t opcolor[3];
    int16_t balance;
    uint16_t reserved;
};

// QuickTime 'text' under 'gmhd' (not the text sample entry).
struct isom_text_t : isom_box_t {
    int32_t matrix[9];
};

struct isom_dinf_t : isom_box_t {
    isom_dref_t *dref;
};

struct isom_dref_t : isom_box_t {
    velmor_entry_list_t list; // isom_dref_entry_t
};

// A data-reference entry ('url ', 'urn ', 'alis', 'rsrc' or any other child of 'dref').
struct isom_dref_entry_t : isom_box_t {
    velmor_file_t *ref_file; // the file holding the media data; null when not in this file
    uint32_t name_length;
    char *name;              // owned
    uint32_t location_length;
    char *location;          // owned
};

struct isom_stbl_t : isom_box_t {
    isom_stsd_t *stsd;
    isom_stts_t *stts;
    isom_ctts_t *ctts;
    isom_cslg_t *cslg;
    isom_stss_t *stss;
    isom_stps_t *stps;
    isom_sdtp_t *sdtp;
    isom_stsc_t *stsc;
    isom_stsz_t *stsz;
    isom_stz2_t *stz2;
    isom_stco_t *stco;             // an 'stco' or a 'co64'
    velmor_entry_list_t sgpd_list; // isom_sgpd_t
    velmor_entry_list_t sbgp_list; // isom_sbgp_t
    // Sample-table hooks of the write side: the finishing step (the compaction of sample
    // sizes) and the per-sample step (the dependency table); null when not installed.
    int (*compact_sizes)(isom_stbl_t *stbl);
    int (*update_sdtp)(isom_stbl_t *stbl, velmor_file_t *file,
                       velmor_sample_property_t *property);
};

struct isom_stsd_t : isom_box_t {
    velmor_entry_list_t list; // the sample entries
};

struct isom_stts_t : isom_entry_list_box_t {}; // isom_stts_entry_t
struct isom_ctts_t : isom_entry_list_box_t {}; // isom_ctts_entry_t
struct isom_stss_t : isom_entry_list_box_t {}; // isom_stss_entry_t
struct isom_stps_t : isom_entry_list_box_t {}; // isom_stss_entry_t
struct isom_stsc_t : isom_entry_list_box_t {}; // isom_stsc_entry_t

struct isom_cslg_t : isom_box_t {
    int32_t compositionToDTSShift;
    int32_t leastDecodeToDisplayDelta;
    int32_t greatestDecodeToDisplayDelta;
    int32_t compositionStartTime;
    int32_t compositionEndTime;
};

struct isom_sdtp_t : isom_box_t {
    velmor_entry_list_t *list; // isom_sdtp_entry_t; owned
};

struct isom_stsz_t : isom_box_t {
    uint32_t sample_size; // non-zero: every sample has this size
    uint32_t sample_count;
    velmor_entry_list_t *list; // isom_stsz_entry_t, only when sizes are listed; owned
};

struct isom_stz2_t : isom_box_t {
    uint32_t reserved; // 24 bits
    uint8_t field_size;
    uint32_t sample_count;
    velmor_entry_list_t *list; // isom_stsz_entry_t; owned
};

// 'stco' and 'co64' share this record.
struct isom_stco_t : isom_entry_list_box_t { // isom_stco_entry_t or isom_co64_entry_t
    uint8_t large_offsets; // 1 for 'co64'
};

struct isom_sgpd_t : isom_box_t {
    uint32_t grouping_type;
    uint32_t default_length; // version 1
    uint32_t default_group_description_index; // version 2 and later
    velmor_entry_list_t *list; // isom_roll_entry_t or isom_rap_entry_t; owned
};

struct isom_sbgp_t : isom_box_t {
    uint32_t grouping_type;
    uint32_t grouping_type_parameter; // version 1
    velmor_entry_list_t *list; // isom_group_assignment_entry_t; owned
};

// Sample entries: children of 'stsd', held in its `list`.
struct isom_sample_entry_t : isom_box_t {
    uint8_t reserved[6];
    uint16_t data_reference_index;
};

struct isom_visual_sample_entry_t : isom_sample_entry_t {
    int16_t version;        // QuickTime version (pre_defined)
    int16_t revision_level; // reserved in the ISO form
    int32_t vendor;
    uint32_t temporalQuality;
    uint32_t spatialQuality;
    uint16_t width;
    uint16_t height;
    uint32_t horizresolution; // 16.16
    uint32_t vertresolution;  // 16.16
    uint32_t dataSize;
    uint16_t frame_count;
    char compressorname[33]; // a length byte, up to 31 characters, a zero byte
    uint16_t depth;
    int16_t color_table_ID;  // -1: no colour table; 0: `color_table` is in use
    isom_color_table_t color_table;
};

struct isom_audio_sample_entry_t : isom_sample_entry_t {
    int16_t version;
    int16_t revision_level;
    int32_t vendor;
    uint16_t channelcount;
    uint16_t samplesize;
    int16_t compression_ID;
    uint16_t packet_size;
    uint32_t samplerate; // 16.16
    // QuickTime version 1
    uint32_t samplesPerPacket;
    uint32_t bytesPerPacket;
    uint32_t bytesPerFrame;
    uint32_t bytesPerSample;
    // QuickTime version 2
    uint32_t sizeOfStructOnly;
    uint64_t audioSampleRate; // the bits of an IEEE 754 double
    uint32_t numAudioChannels;
    uint32_t always7F000000;
    uint32_t constBitsPerChannel;
    uint32_t formatSpecificFlags;
    uint32_t constBytesPerAudioPacket;
    uint32_t constLPCMFramesPerAudioPacket;
};

// 3GPP timed text ('tx3g').
struct isom_tx3g_sample_entry_t : isom_sample_entry_t {
    uint32_t displayFlags;
    int8_t horizontal_justification;
    int8_t vertical_justification;
    uint8_t background_color_rgba[4];
    int16_t top;
    int16_t left;
    int16_t bottom;
    int16_t right;
    uint16_t startChar;
    uint16_t endChar;
    uint16_t font_ID;
    uint8_t face_style_flags;
    uint8_t font_size;
    uint8_t text_color_rgba[4];
    isom_ftab_t *ftab;
};

// QuickTime text ('text').
struct isom_text_sample_entry_t : isom_sample_entry_t {
    int32_t displayFlags;
    int32_t textJustification;
    uint16_t bgColor[3];
    int16_t top;
    int16_t left;
    int16_t bottom;
    int16_t right;
    int32_t scrpStartChar;
    int16_t scrpHeight;
    int16_t scrpAscent;
    int16_t scrpFont;
    uint16_t scrpFace;
    int16_t scrpSize;
    uint16_t scrpColor[3];
    uint8_t font_name_length;
    char *font_name; // owned, zero-terminated
};

struct isom_hint_sample_entry_t : isom_sample_entry_t {
    uint16_t hinttrackversion;
    uint16_t highestcompatibleversion;
    uint32_t maxpacketsize;
};

// MPEG-4 systems ('mp4s'): the common fields only; its 'esds' follows as a child.
struct isom_mp4s_sample_entry_t : isom_sample_entry_t {};

// RTP hint entry children.
struct isom_tims_t : isom_box_t {
    uint32_t timescale;
};

struct isom_tsro_t : isom_box_t {
    int32_t offset;
};

struct isom_tssy_t : isom_box_t {
    uint8_t reserved;       // 6 bits
    uint8_t timestamp_sync; // 2 bits
};

// Hint information under 'hnti': the movie's SDP ('rtp ') and a track's SDP ('sdp ').
struct isom_rtp_t : isom_box_t {
    uint32_t description_format; // 'sdp '
    uint32_t sdp_length;
    uint8_t *sdptext; // owned
};

struct isom_sdp_t : isom_box_t {
    uint32_t sdp_length;
    uint8_t *sdptext; // owned
};

// Extension boxes of sample entries.

// 'esds' in both forms.
struct isom_esds_t : isom_box_t {
    mp4sys_descriptor_t *ES; // the ES_Descriptor tree; owned
};

// 'glbl'; the same layout as isom_unknown_box_t, so that one destructor frees either payload.
struct isom_glbl_t : isom_box_t {
    uint32_t header_size;
    uint8_t *header_data; // owned
};

struct isom_clap_t : isom_box_t {
    uint32_t cleanApertureWidthN;
    uint32_t cleanApertureWidthD;
    uint32_t cleanApertureHeightN;
    uint32_t cleanApertureHeightD;
    int32_t horizOffN;
    uint32_t horizOffD;
    int32_t vertOffN;
    uint32_t vertOffD;
};

struct isom_pasp_t : isom_box_t {
    uint32_t hSpacing;
    uint32_t vSpacing;
};

// 'colr' in both forms ('nclc' is QuickTime, 'nclx' ISO).
struct isom_colr_t : isom_box_t {
    uint32_t color_parameter_type;
    uint16_t primaries_index;
    uint16_t transfer_function_index;
    uint16_t matrix_index;
    uint8_t full_range_flag; // 1 bit
    uint8_t reserved;        // 7 bits
};

struct isom_gama_t : isom_box_t {
    uint32_t level; // 16.16
};

struct isom_fiel_t : isom_box_t {
    uint8_t fields;
    uint8_t detail;
};

struct isom_clli_t : isom_box_t {
    uint16_t max_content_light_level;
    uint16_t max_pic_average_light_level;
};

struct isom_mdcv_t : isom_box_t {
    uint16_t display_primaries_g_x;
    uint16_t display_primaries_g_y;
    uint16_t display_primaries_b_x;
    uint16_t display_primaries_b_y;
    uint16_t display_primaries_r_x;
    uint16_t display_primaries_r_y;
    uint16_t white_point_x;
    uint16_t white_point_y;
    uint32_t max_display_mastering_luminance;
    uint32_t min_display_mastering_luminance;
};

struct isom_cspc_t : isom_box_t {
    uint32_t pixel_format;
};

struct isom_sgbt_t : isom_box_t {
    uint8_t significantBits;
};

struct isom_stsl_t : isom_box_t {
    uint8_t constraint_flag;
    uint8_t scale_method;
    int16_t display_center_x;
    int16_t display_center_y;
};

struct isom_btrt_t : isom_box_t {
    uint32_t bufferSizeDB;
    uint32_t maxBitrate;
    uint32_t avgBitrate;
};

struct isom_srat_t : isom_box_t {
    uint32_t sampling_rate;
};

// QuickTime decompression parameters of an audio entry. `terminator` starts null.
struct isom_wave_t : isom_box_t {
    isom_frma_t *frma;
    isom_enda_t *enda;
    isom_mp4a_t *mp4a;
    isom_terminator_t *terminator;
};

struct isom_frma_t : isom_box_t {
    uint32_t data_format;
};

struct isom_enda_t : isom_box_t {
    uint16_t littleEndian;
};

// The 'mp4a' atom inside a QuickTime 'wave'.
struct isom_mp4a_t : isom_box_t {
    uint32_t unknown;
};

struct isom_terminator_t : isom_box_t {};

struct isom_chan_t : isom_box_t {
    uint32_t channelLayoutTag;
    uint32_t channelBitmap;
    uint32_t numberChannelDescriptions;
    isom_channel_description_t *channelDescriptions; // owned
};

struct isom_ftab_t : isom_box_t {
    velmor_entry_list_t *list; // isom_font_record_t; owned
};

// User data.

struct isom_udta_t : isom_box_t {
    isom_chpl_t *chpl;
    isom_meta_t *meta;
    isom_WLOC_t *WLOC;
    isom_LOOP_t *LOOP;
    isom_SelO_t *SelO;
    isom_AllF_t *AllF;
    velmor_entry_list_t cprt_list; // isom_cprt_t
};

struct isom_chpl_t : isom_entry_list_box_t { // isom_chpl_entry_t
    uint8_t unknown; // version 1
};

struct isom_cprt_t : isom_box_t {
    uint16_t language; // packed ISO 639-2/T, as stored
    uint32_t notice_length;
    uint8_t *notice;   // owned
};

struct isom_WLOC_t : isom_box_t {
    uint16_t x;
    uint16_t y;
};

struct isom_LOOP_t : isom_box_t {
    uint32_t looping_mode;
};

struct isom_SelO_t : isom_box_t {
    uint8_t selection_only;
};

struct isom_AllF_t : isom_box_t {
    uint8_t play_all_frames;
};

// Metadata.

// 'meta' in ISO form (a full box) or QuickTime form (VELMOR_QT_FORM).
struct isom_meta_t : isom_box_t {
    isom_hdlr_t *hdlr;
    isom_dinf_t *dinf;
    isom_keys_t *keys;
    isom_ilst_t *ilst;
};

struct isom_keys_t : isom_entry_list_box_t {}; // isom_keys_entry_t

struct isom_ilst_t : isom_box_t {
    velmor_entry_list_t item_list; // isom_metaitem_t
};

// A metadata item: any child of 'ilst', typed by its own code.
struct isom_metaitem_t : isom_box_t {
    isom_mean_t *mean;
    isom_name_t *name;
    isom_data_t *data;
};

struct isom_mean_t : isom_box_t {
    uint32_t meaning_string_length;
    uint8_t *meaning_string; // owned
};

struct isom_name_t : isom_box_t {
    uint32_t name_length;
    uint8_t *name; // owned
};

struct isom_data_t : isom_box_t {
    uint16_t reserved;
    uint8_t type_set_identifier;
    uint8_t type_code;
    uint32_t the_locale;
    uint32_t value_length;
    uint8_t *value; // owned
};

// Movie fragments.

struct isom_mvex_t : isom_box_t {
    isom_mehd_t *mehd;
    velmor_entry_list_t trex_list; // isom_trex_t
};

struct isom_mehd_t : isom_box_t {
    uint64_t fragment_duration;
};

struct isom_trex_t : isom_box_t {
    uint32_t track_ID;
    uint32_t default_sample_description_index;
    uint32_t default_sample_duration;
    uint32_t default_sample_size;
    isom_sample_flags_t default_sample_flags;
};

struct isom_moof_t : isom_box_t {
    isom_mfhd_t *mfhd;
    velmor_entry_list_t traf_list; // isom_traf_t
};

struct isom_mfhd_t : isom_box_t {
    uint32_t sequence_number;
};

struct isom_traf_t : isom_box_t {
    isom_tfhd_t *tfhd;
    isom_tfdt_t *tfdt;
    velmor_entry_list_t trun_list; // isom_trun_t
    isom_sdtp_t *sdtp;
    velmor_entry_list_t sgpd_list; // isom_sgpd_t
    velmor_entry_list_t sbgp_list; // isom_sbgp_t
};

// The tf_flags are the box's flags.
struct isom_tfhd_t : isom_box_t {
    uint32_t track_ID;
    uint64_t base_data_offset;
    uint32_t sample_description_index;
    uint32_t default_sample_duration;
    uint32_t default_sample_size;
    isom_sample_flags_t default_sample_flags;
};

struct isom_tfdt_t : isom_box_t {
    uint64_t baseMediaDecodeTime;
};

// The tr_flags are the box's flags.
struct isom_trun_t : isom_box_t {
    uint32_t sample_count;
    int32_t data_offset;
    isom_sample_flags_t first_sample_flags;
    velmor_entry_list_t *optional_rows; // isom_trun_row_t, made by the reader; owned
};

struct isom_mfra_t : isom_box_t {
    velmor_entry_list_t tfra_list; // isom_tfra_t
    isom_mfro_t *mfro;
};

struct isom_tfra_t : isom_box_t {
    uint32_t track_ID;
    uint32_t reserved; // 26 bits
    uint8_t length_size_of_traf_num;
    uint8_t length_size_of_trun_num;
    uint8_t length_size_of_sample_num;
    uint32_t number_of_entry;
    velmor_entry_list_t *list; // isom_tfra_entry_t, made by the reader; owned
};

// 'mfro': its size field is `length`, as `size` is the header's.
struct isom_mfro_t : isom_box_t {
    uint32_t length;
};

// Media data and free space: the reader keeps only their headers. A written 'mdat' counts the
// media bytes after its 16-byte header region and the payload its placeholder announced.
struct isom_mdat_t : isom_box_t {
    uint64_t media_size;
    uint64_t reserved_size;
};
struct isom_free_t : isom_box_t {};

// ---------------------------------------------------------------------------------------
// Sentinels, one per record type (box_sentinels.cpp). 'stco' and 'co64' share one, so do the
// two forms of 'esds' and of 'colr'.

extern const isom_ftyp_t isom_ftyp_sentinel;
extern const isom_styp_t isom_styp_sentinel;
extern const isom_sidx_t isom_sidx_sentinel;
extern const isom_moov_t isom_moov_sentinel;
extern const isom_mvhd_t isom_mvhd_sentinel;
extern const isom_iods_t isom_iods_sentinel;
extern const isom_ctab_t isom_ctab_sentinel;
extern const isom_trak_t isom_trak_sentinel;
extern const isom_tkhd_t isom_tkhd_sentinel;
extern const isom_tapt_t isom_tapt_sentinel;
extern const isom_clef_t isom_clef_sentinel;
extern const isom_prof_t isom_prof_sentinel;
extern const isom_enof_t isom_enof_sentinel;
extern const isom_edts_t isom_edts_sentinel;
extern const isom_elst_t isom_elst_sentinel;
extern const isom_tref_t isom_tref_sentinel;
extern const isom_tref_type_t isom_tref_type_sentinel;
extern const isom_mdia_t isom_mdia_sentinel;
extern const isom_mdhd_t isom_mdhd_sentinel;
extern const isom_hdlr_t isom_hdlr_sentinel;
extern const isom_minf_t isom_minf_sentinel;
extern const isom_vmhd_t isom_vmhd_sentinel;
extern const isom_smhd_t isom_smhd_sentinel;
extern const isom_hmhd_t isom_hmhd_sentinel;
extern const isom_nmhd_t isom_nmhd_sentinel;
extern const isom_gmhd_t isom_gmhd_sentinel;
extern const isom_gmin_t isom_gmin_sentinel;
extern const isom_text_t isom_text_sentinel;
extern const isom_dinf_t isom_dinf_sentinel;
extern const isom_dref_t isom_dref_sentinel;
extern const isom_dref_entry_t isom_dref_entry_sentinel;
extern const isom_stbl_t isom_stbl_sentinel;
extern const isom_stsd_t isom_stsd_sentinel;
extern const isom_stts_t isom_stts_sentinel;
extern const isom_ctts_t isom_ctts_sentinel;
extern const isom_cslg_t isom_cslg_sentinel;
extern const isom_stss_t isom_stss_sentinel;
extern const isom_stps_t isom_stps_sentinel;
extern const isom_sdtp_t isom_sdtp_sentinel;
extern const isom_stsc_t isom_stsc_sentinel;
extern const isom_stsz_t isom_stsz_sentinel;
extern const isom_stz2_t isom_stz2_sentinel;
extern const isom_stco_t isom_stco_sentinel;
extern const isom_sgpd_t isom_sgpd_sentinel;
extern const isom_sbgp_t isom_sbgp_sentinel;
extern const isom_visual_sample_entry_t isom_visual_sample_entry_sentinel;
extern const isom_audio_sample_entry_t isom_audio_sample_entry_sentinel;
extern const isom_tx3g_sample_entry_t isom_tx3g_sample_entry_sentinel;
extern const isom_text_sample_entry_t isom_text_sample_entry_sentinel;
extern const isom_hint_sample_entry_t isom_hint_sample_entry_sentinel;
extern const isom_mp4s_sample_entry_t isom_mp4s_sample_entry_sentinel;
extern const isom_tims_t isom_tims_sentinel;
extern const isom_tsro_t isom_tsro_sentinel;
extern const isom_tssy_t isom_tssy_sentinel;
extern const isom_esds_t isom_esds_sentinel;
extern const isom_glbl_t isom_glbl_sentinel;
extern const isom_clap_t isom_clap_sentinel;
extern const isom_pasp_t isom_pasp_sentinel;
extern const isom_colr_t isom_colr_sentinel;
extern const isom_gama_t isom_gama_sentinel;
extern const isom_fiel_t isom_fiel_sentinel;
extern const isom_clli_t isom_clli_sentinel;
extern const isom_mdcv_t isom_mdcv_sentinel;
extern const isom_cspc_t isom_cspc_sentinel;
extern const isom_sgbt_t isom_sgbt_sentinel;
extern const isom_stsl_t isom_stsl_sentinel;
extern const isom_btrt_t isom_btrt_sentinel;
extern const isom_srat_t isom_srat_sentinel;
extern const isom_wave_t isom_wave_sentinel;
extern const isom_frma_t isom_frma_sentinel;
extern const isom_enda_t isom_enda_sentinel;
extern const isom_mp4a_t isom_mp4a_sentinel;
extern const isom_terminator_t isom_terminator_sentinel;
extern const isom_chan_t isom_chan_sentinel;
extern const isom_ftab_t isom_ftab_sentinel;
extern const isom_udta_t isom_udta_sentinel;
extern const isom_chpl_t isom_chpl_sentinel;
extern const isom_cprt_t isom_cprt_sentinel;
extern const isom_WLOC_t isom_WLOC_sentinel;
extern const isom_LOOP_t isom_LOOP_sentinel;
extern const isom_SelO_t isom_SelO_sentinel;
extern const isom_AllF_t isom_AllF_sentinel;
extern const isom_meta_t isom_meta_sentinel;
extern const isom_keys_t isom_keys_sentinel;
extern const isom_ilst_t isom_ilst_sentinel;
extern const isom_metaitem_t isom_metaitem_sentinel;
extern const isom_mean_t isom_mean_sentinel;
extern const isom_name_t isom_name_sentinel;
extern const isom_data_t isom_data_sentinel;
extern const isom_mvex_t isom_mvex_sentinel;
extern const isom_mehd_t isom_mehd_sentinel;
extern const isom_trex_t isom_trex_sentinel;
extern const isom_moof_t isom_moof_sentinel;
extern const isom_mfhd_t isom_mfhd_sentinel;
extern const isom_traf_t isom_traf_sentinel;
extern const isom_tfhd_t isom_tfhd_sentinel;
extern const isom_tfdt_t isom_tfdt_sentinel;
extern const isom_trun_t isom_trun_sentinel;
extern const isom_mfra_t isom_mfra_sentinel;
extern const isom_tfra_t isom_tfra_sentinel;
extern const isom_mfro_t isom_mfro_sentinel;
extern const isom_mdat_t isom_mdat_sentinel;
extern const isom_free_t isom_free_sentinel;

// ---------------------------------------------------------------------------------------
// Destructors (box_destroy.cpp). Each frees what the box owns beyond its record and takes it
// out of the parent member that refers to it; the record itself is freed by the caller.

// Puts the box's sentinel back into the parent slot that `offset_in_parent` designates, when
// that slot still holds this box.
void isom_release_parent_slot(isom_box_t *box);
// 'ftyp', 'ctab', 'mean', 'name', 'data': the one owned buffer, then the slot.
void isom_destroy_buffer_box(isom_box_t *box);
// Boxes deriving from isom_entry_list_box_t: the entry list, then the slot.
void isom_destroy_entry_list_box(isom_box_t *box);
void isom_destroy_stsz(isom_box_t *box);           // 'stsz' and 'stz2'
void isom_destroy_sdtp(isom_box_t *box);
void isom_destroy_ftab(isom_box_t *box);
void isom_destroy_hdlr(isom_box_t *box);
void isom_destroy_trak(isom_box_t *box);           // the track cache, then the 'moov' list
void isom_destroy_sample_group_box(isom_box_t *box); // 'sgpd' and 'sbgp'
void isom_destroy_dref_entry(isom_box_t *box);
void isom_destroy_cprt(isom_box_t *box);           // 'cprt' and 'styp'
void isom_destroy_trun(isom_box_t *box);
void isom_destroy_tfra(isom_box_t *box);
void isom_destroy_sidx(isom_box_t *box);
void isom_destroy_tref_type(isom_box_t *box);
void isom_destroy_visual_entry(isom_box_t *box);
void isom_destroy_qt_text_entry(isom_box_t *box);
// Every sample entry the reader makes: chosen by codec type.
void isom_destroy_sample_entry(isom_box_t *box);
void isom_destroy_chan(isom_box_t *box);
void isom_destroy_glbl(isom_box_t *box);           // 'glbl' and unknown boxes
void isom_destroy_binary_coded_box(isom_box_t *box);

// List eliminators: the entry's second member (an owned buffer) and the entry; the chapter
// name and the entry. Null is ignored.
void isom_free_buffer_entry(void *entry);
void isom_free_chpl_entry(void *entry);
