// VC-1 advanced profile: the parse state of the elementary-stream importer, the search for
// encapsulated data units (EBDUs), the sequence, entry-point and frame header parsers, and the
// 'dvc1' configuration record with its box bytes and structure printer.
#pragma once

#include <cstdint>
#include <cstdio>

struct velmor_bs_t;
struct velmor_bitstream_t;
struct velmor_buffer_bank_t;
struct velmor_root_t;
struct isom_box_t;
struct isom_codec_specific_t;

// Scratch buffers of the parse state: the RBDU and the importer's two access-unit buffers; the
// parsers take at most this many payload bytes of a unit.
#define VC1_BUFFER_SIZE 65536u

// BDU types of the units the parsers handle.
enum : uint8_t {
    VC1_BDU_SLICE = 0x0B,
    VC1_BDU_FIELD = 0x0C,
    VC1_BDU_FRAME = 0x0D,
    VC1_BDU_ENTRY_POINT = 0x0E,
    VC1_BDU_SEQUENCE = 0x0F,
};

// One stored header: the whole EBDU from its start code on, emulation prevention included.
struct vc1_header_t {
    uint8_t *data; // owned
    uint32_t length;
};

struct vc1_specific_params_t {
    uint8_t profile; // 12: advanced
    uint8_t level;   // the highest seen
    uint8_t cbr;
    uint8_t interlaced;
    uint8_t multiple_sequence; // sequence headers differ
    uint8_t multiple_entry;    // entry-point headers differ
    uint8_t slice_present;
    uint8_t bframe_present;
    uint32_t framerate;   // rounded; 0 until known; 0xFFFFFFFF when absent or varying
    vc1_header_t *seqhdr; // owned, may be null: the first sequence header
    vc1_header_t *ephdr;  // owned, may be null: the first entry-point header
};

struct vc1_sequence_header_t {
    uint8_t present;
    uint8_t profile;
    uint8_t level;
    uint8_t colordiff_format;
    uint8_t interlace;
    uint8_t color_prim;
    uint8_t transfer_char;
    uint8_t matrix_coef;
    uint8_t hrd_param_flag;
    uint8_t aspect_width;
    uint8_t aspect_height;
    uint8_t framerate_flag;
    uint32_t framerate_numerator;
    uint32_t framerate_denominator;
    uint16_t max_coded_width;  // as coded: half the width less one
    uint16_t max_coded_height; // as coded: half the height less one
    uint16_t disp_horiz_size;
    uint16_t disp_vert_size;
    uint8_t hrd_num_leaky_buckets;
};

struct vc1_entry_point_t {
    uint8_t present;
    uint8_t closed_entry_point;
};

struct vc1_picture_info_t {
    uint8_t present;
    uint8_t frame_coding_mode; // 0 progressive, 2 frame-interlace, 3 field-interlace
    uint8_t type;              // PTYPE code: 0 P, 2 B, 6 I, 14 BI, 15 skipped (FPTYPE for FCM 3)
    uint8_t closed_gop;        // the rest is kept by the importer
    uint8_t start_of_sequence;
    uint8_t random_accessible;
};

// The importer's access unit under construction.
struct vc1_access_unit_t {
    uint8_t *data;            // buffer 1 of the bank
    uint8_t *incomplete_data; // buffer 2 of the bank
    uint32_t data_length;
    uint32_t incomplete_data_length;
};

struct vc1_parse_state_t {
    vc1_specific_params_t config; // the 'dvc1' record being collected
    vc1_sequence_header_t sequence;
    vc1_entry_point_t entry_point;
    vc1_picture_info_t picture;
    vc1_access_unit_t access_unit;
    uint8_t previous_bdu_type; // 0xFF after initialisation
    uint64_t ebdu_head_pos;    // kept by the importer
    velmor_bitstream_t *bits;  // over its own memory byte stream
    velmor_buffer_bank_t *bank;
    uint8_t *rbdu; // buffer 0 of the bank
};

// 0, or -2 when memory runs out. `buffer_size` below VC1_BUFFER_SIZE suits a caller that makes
// room for each unit before parsing it (importer_reserve_nal_buffers).
int vc1_parse_state_init(vc1_parse_state_t *state, uint32_t buffer_size = VC1_BUFFER_SIZE);
// Releases everything the state holds but the record itself; null is ignored.
void vc1_release_parser(vc1_parse_state_t *state);

// Length of the EBDU at the read cursor (start code and type included, trailing zero bytes
// excluded), its BDU type and the zero bytes before the next start code; consumes nothing.
// 0 with type 0xFF and no zeros when there is none.
uint32_t vc1_find_next_ebdu(velmor_bs_t *bs, uint8_t *bdu_type, uint64_t *trailing_zero_bytes);
// Emulation prevention removed from the payload into `rbdu` (at least `length` bytes), the
// result appended to the bit stream's byte stream. The import's result.
int vc1_ebdu_to_rbdu(velmor_bitstream_t *bits, uint8_t *rbdu, const uint8_t *payload,
                     uint32_t length);

// The headers, from the whole EBDU. With `update` set `config` collects them. 0; -1 for an
// unsupported value or a stream error; -3 for a forbidden value; -2 for memory.
int vc1_parse_sequence_header(vc1_parse_state_t *state, const uint8_t *ebdu, uint32_t length,
                              int update);
int vc1_parse_entry_point_header(vc1_parse_state_t *state, const uint8_t *ebdu,
                                 uint32_t length, int update);
// Frame coding mode and picture type. `rbdu` holds the payload, or VC1_BUFFER_SIZE bytes of it.
int vc1_parse_frame_header(velmor_bitstream_t *bits, const vc1_sequence_header_t *sequence,
                           vc1_picture_info_t *picture, uint8_t *rbdu, const uint8_t *ebdu,
                           uint32_t length);
// A code of 1 bits ended by a 0 bit, at most `n` bits, as the number the bits spell.
uint32_t vc1_read_unary_code(velmor_bitstream_t *bits, uint32_t n);

// New 'dvc1' box bytes and their count; null without both headers or on failure.
uint8_t *vc1_build_dvc1_box(const vc1_specific_params_t *params, uint32_t *size);
// 'dvc1' box bytes into the record. 0; -3 for a short or mis-sized box, -5 for a profile
// other than advanced, -2 for memory.
int vc1_parse_dvc1_bytes(vc1_specific_params_t *params, const uint8_t *data, uint64_t size);
// Deep copy of the values and headers; 0, or -2 with the destination left without headers.
int vc1_copy_params(vc1_specific_params_t *dst, const vc1_specific_params_t *src);
void vc1_clear_specific_params(vc1_specific_params_t *params);
// Clears and frees the record: the release of a structured 'dvc1' record.
void vc1_free_specific_params(vc1_specific_params_t *params);
// The record conversions' entries for type-4 records: box bytes into the structured record,
// and the deep copy between two structured records.
int vc1_dvc1_box_to_record(isom_codec_specific_t *dst, isom_codec_specific_t *src);
int vc1_copy_record(isom_codec_specific_t *dst, isom_codec_specific_t *src);
int vc1_print_dvc1_box(FILE *fp, velmor_root_t *root, isom_box_t *box, int level);

// 1 when the three bytes at `position` are 00 00 01 and the third lies before `end`.
int is_start_code_at(const uint8_t *position, const uint8_t *end);
