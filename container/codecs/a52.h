// AC-3 and Enhanced AC-3: the 'dac3' and 'dec3' configuration records, their box bytes and
// structure printers, and the syncframe header parsers that the elementary-stream importers
// fill the records with.
#pragma once

#include <cstdint>
#include <cstdio>

struct velmor_bitstream_t;
struct velmor_root_t;
struct isom_box_t;
struct isom_codec_specific_t;

struct ac3_specific_params_t {
    uint8_t fscod;
    uint8_t bsid;
    uint8_t bsmod;
    uint8_t acmod;
    uint8_t lfeon;
    uint8_t frmsizecod; // the box carries frmsizecod >> 1 (bit_rate_code)
};

// The AC-3 importer's state begins with this.
struct ac3_parse_state_t {
    ac3_specific_params_t params;
    velmor_bitstream_t *bits; // where the syncframe header is read from
};

struct eac3_substream_t {
    uint8_t fscod;
    uint8_t bsid;
    uint8_t bsmod; // 5 bits used
    uint8_t acmod;
    uint8_t lfeon;
    uint8_t num_dep_sub;
    uint16_t chan_loc; // 9 bits used
};

struct eac3_specific_params_t {
    uint16_t data_rate;  // kbit/s, 13 bits used
    uint8_t num_ind_sub; // independent substreams less one, 0 to 7
    eac3_substream_t independent_substream[8];
};

// The E-AC-3 importer's state begins with this.
struct eac3_parse_state_t {
    eac3_specific_params_t config;  // the substream set of the current access unit
    eac3_substream_t pending[8];    // independent substreams being collected, by substreamid
    eac3_substream_t dependent;     // scratch record of a dependent substream's header
    uint8_t config_initialized;
    uint8_t strmtyp;
    uint8_t substreamid;
    uint8_t current_independent_substream_id;
    uint8_t fscod2;
    uint8_t numblkscod; // 3 when fscod is 3
    uint8_t number_of_audio_blocks;           // kept by the importer
    uint8_t number_of_independent_substreams; // kept by the importer
    uint32_t frame_size; // bytes of the last syncframe
    velmor_bitstream_t *bits;
};

// Sample rate of `fscod`; 0 for the reserved code 3, after a warning.
uint32_t ac3_get_sample_rate(const ac3_specific_params_t *params);
// The 11 'dac3' box bytes in a new allocation (size stored when `size` is given); null on
// failure.
uint8_t *ac3_build_dac3_box(const ac3_specific_params_t *params, uint32_t *size);
// Synchronisation and bit stream information of one syncframe into the record. 0, or -3
// for fscod 3, frmsizecod above 37 or bsid 10 or more.
int ac3_parse_syncframe_header(ac3_parse_state_t *state);
// 'dac3' box bytes (`size` of them) into the record; 0 or -3.
int ac3_parse_dac3_bytes(ac3_specific_params_t *params, const uint8_t *data, uint64_t size);
// The record conversion's parser of type-5 records.
int ac3_dac3_box_to_record(isom_codec_specific_t *dst, isom_codec_specific_t *src);
int ac3_print_dac3_box(FILE *fp, velmor_root_t *root, isom_box_t *box, int level);

// New 'dec3' box bytes and their count; null when num_ind_sub is above 7 or on failure.
uint8_t *eac3_build_dec3_box(const eac3_specific_params_t *params, uint32_t *size);
// One syncframe's header into the state; 0 or -3.
int eac3_parse_syncframe_header(eac3_parse_state_t *state);
// Makes the pending substream set the record.
void eac3_commit_substreams(eac3_parse_state_t *state);
// 'dec3' box bytes into the record; 0 or -3.
int eac3_parse_dec3_bytes(eac3_specific_params_t *params, const uint8_t *data, uint64_t size);
// Rate of independent substream 0 (half the fscod2 rate for fscod 3 when `fscod2` is
// given); a reserved code logs a warning and leaves `rate` unchanged.
void eac3_get_sample_rate(uint32_t *rate, const eac3_specific_params_t *params,
                          const uint8_t *fscod2);
// Channels of independent substream 0, its LFE and its dependent substreams' locations.
void eac3_get_channel_count(uint32_t *count, const eac3_specific_params_t *params);
// The record conversion's parser of type-6 records.
int eac3_dec3_box_to_record(isom_codec_specific_t *dst, isom_codec_specific_t *src);
int eac3_print_dec3_box(FILE *fp, velmor_root_t *root, isom_box_t *box, int level);
