// Internal to the structure printer: the shared line forms (header blocks, durations, dates,
// matrices, sample flags, brands, fixed-point values, four-character codes and texts copied
// from a box) and every per-type printer that the selection tables name.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "container/common/utils.h"
#include "container/core/box/box_types.h"
#include "container/core/box/file_record.h"
#include "container/core/print/print.h"

// The four characters of a code as a C string, most significant byte first; a zero byte
// ends them.
struct isom_fourcc_text_t {
    char text[5];
    explicit isom_fourcc_text_t(uint32_t code)
    {
        for (int i = 0; i < 4; i++)
            text[i] = (char)(code >> (24 - 8 * i));
        text[4] = '\0';
    }
    const char *c_str() const { return text; }
};
#define ISOM_4CC(code) (isom_fourcc_text_t(code).c_str())

// A zero-terminated copy of `length` bytes of `source` (an empty text for none); null when
// memory runs out. Released with free().
char *isom_copy_print_text(const void *source, uint64_t length);

// The length of the text in `source` up to its first zero byte, at most `length`.
inline int isom_text_length(const void *source, uint64_t length)
{
    if (!source)
        return 0;
    const void *zero = memchr(source, 0, (size_t)length);
    uint64_t n = zero ? (uint64_t)((const char *)zero - (const char *)source) : length;
    return n > INT32_MAX ? INT32_MAX : (int)n;
}

// Fixed-point values as doubles.
inline double isom_fixed_16_16(int32_t value) { return value / 65536.0; }
inline double isom_ufixed_16_16(uint32_t value) { return value / 65536.0; }
inline double isom_fixed_8_8(int16_t value) { return value / 256.0; }
inline double isom_fixed_2_30(int32_t value) { return value / 1073741824.0; }

// Header blocks.
int isom_print_named_box_header(FILE *fp, const isom_box_t *box, int level, const char *name);
void isom_print_fullbox_header(FILE *fp, int level, const isom_box_t *box, const char *name);

// Values shared by several printers.
// The three letters of a packed ISO 639-2/T code (5 bits each, plus 0x60) and a zero byte.
void isom_language_letters(uint16_t language, char letters[4]);
// "HH:MM:SS.mmm" of `value` in `timescale` units (not 0); hours are not reduced.
void isom_format_time(char *text, size_t size, uint64_t value, uint32_t timescale);
void print_duration(FILE *fp, int level, const char *label, uint64_t duration,
                    uint32_t timescale);
const char *format_utc_1904(uint64_t seconds);
void print_matrix(FILE *fp, int level, int32_t a, int32_t b, int32_t u, int32_t c, int32_t d,
                  int32_t v, int32_t x, int32_t y, int32_t w);
inline void print_matrix(FILE *fp, int level, const int32_t m[9])
{
    print_matrix(fp, level, m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]);
}
// The words for a sample's dependency values ('sdtp' entries and sample-flags words alike).
void print_sample_dependency(FILE *fp, int level, uint8_t depends_on, uint8_t is_depended_on,
                             uint8_t has_redundancy);
void print_sample_flags(FILE *fp, int level, const char *label,
                        const isom_sample_flags_t *flags);
void print_brands(FILE *fp, int level, uint32_t major_brand, uint32_t minor_version,
                  uint32_t brand_count, const uint32_t *brands);
void isom_print_color_table(FILE *fp, int level, const isom_color_table_t *table);

// The movie header of the file's movie, or null.
const isom_mvhd_t *isom_print_movie_header(const velmor_file_t *file);

// True for a live box of exactly that 20-byte type.
inline bool isom_print_has_type(const isom_box_t *box, const isom_type_tag_t &type)
{
    return VELMOR_IS_EXISTING_BOX(box) && isom_type_equal(box->type, type);
}

#define ISOM_PRINTER(name) int name(FILE *fp, velmor_file_t *file, isom_box_t *box, int level)

// File, movie, track, media and sample-table containers.
ISOM_PRINTER(isom_print_ftyp);
ISOM_PRINTER(isom_print_styp);
ISOM_PRINTER(isom_print_sidx);
ISOM_PRINTER(isom_print_moov);
ISOM_PRINTER(isom_print_mvhd);
ISOM_PRINTER(isom_print_iods);
ISOM_PRINTER(isom_print_ctab);
ISOM_PRINTER(isom_print_trak);
ISOM_PRINTER(isom_print_tkhd);
ISOM_PRINTER(isom_print_tapt);
ISOM_PRINTER(isom_print_clef);
ISOM_PRINTER(isom_print_prof);
ISOM_PRINTER(isom_print_enof);
ISOM_PRINTER(isom_print_edts);
ISOM_PRINTER(isom_print_elst);
ISOM_PRINTER(isom_print_tref);
ISOM_PRINTER(isom_print_tref_type);
ISOM_PRINTER(isom_print_mdia);
ISOM_PRINTER(isom_print_mdhd);
ISOM_PRINTER(isom_print_hdlr);
ISOM_PRINTER(isom_print_minf);
ISOM_PRINTER(isom_print_vmhd);
ISOM_PRINTER(isom_print_smhd);
ISOM_PRINTER(isom_print_hmhd);
ISOM_PRINTER(isom_print_nmhd);
ISOM_PRINTER(isom_print_gmhd);
ISOM_PRINTER(isom_print_gmin);
ISOM_PRINTER(isom_print_text);
ISOM_PRINTER(isom_print_dinf);
ISOM_PRINTER(isom_print_dref);
ISOM_PRINTER(isom_print_url);
ISOM_PRINTER(isom_print_stbl);
ISOM_PRINTER(isom_print_stsd);

// Sample descriptions and extension boxes.
ISOM_PRINTER(isom_print_visual_entry);
ISOM_PRINTER(isom_print_audio_entry);
ISOM_PRINTER(isom_print_qt_text_entry);
ISOM_PRINTER(isom_print_tx3g_entry);
ISOM_PRINTER(isom_print_mp4s_entry);
ISOM_PRINTER(isom_print_glbl);
ISOM_PRINTER(isom_print_clap);
ISOM_PRINTER(isom_print_pasp);
ISOM_PRINTER(isom_print_colr);
ISOM_PRINTER(isom_print_gama);
ISOM_PRINTER(isom_print_fiel);
ISOM_PRINTER(isom_print_clli);
ISOM_PRINTER(isom_print_mdcv);
ISOM_PRINTER(isom_print_cspc);
ISOM_PRINTER(isom_print_sgbt);
ISOM_PRINTER(isom_print_stsl);
ISOM_PRINTER(isom_print_wave);
ISOM_PRINTER(isom_print_frma);
ISOM_PRINTER(isom_print_enda);
ISOM_PRINTER(isom_print_terminator);
ISOM_PRINTER(isom_print_chan);
ISOM_PRINTER(isom_print_srat);
ISOM_PRINTER(isom_print_ftab);
ISOM_PRINTER(isom_print_extension_box);

// Sample tables, user data, metadata, fragments, free space and media data.
ISOM_PRINTER(isom_print_stts);
ISOM_PRINTER(isom_print_ctts);
ISOM_PRINTER(isom_print_cslg);
ISOM_PRINTER(isom_print_stss);
ISOM_PRINTER(isom_print_stps);
ISOM_PRINTER(isom_print_sdtp);
ISOM_PRINTER(isom_print_stsc);
ISOM_PRINTER(isom_print_stsz);
ISOM_PRINTER(isom_print_stz2);
ISOM_PRINTER(isom_print_stco);
ISOM_PRINTER(isom_print_sgpd);
ISOM_PRINTER(isom_print_sbgp);
ISOM_PRINTER(isom_print_udta);
ISOM_PRINTER(isom_print_chpl);
ISOM_PRINTER(isom_print_meta);
ISOM_PRINTER(isom_print_keys);
ISOM_PRINTER(isom_print_ilst);
ISOM_PRINTER(isom_print_ilst_item);
ISOM_PRINTER(isom_print_mean);
ISOM_PRINTER(isom_print_name);
ISOM_PRINTER(isom_print_data);
ISOM_PRINTER(isom_print_wloc);
ISOM_PRINTER(isom_print_loop);
ISOM_PRINTER(isom_print_selo);
ISOM_PRINTER(isom_print_allf);
ISOM_PRINTER(isom_print_cprt);
ISOM_PRINTER(isom_print_mvex);
ISOM_PRINTER(isom_print_mehd);
ISOM_PRINTER(isom_print_trex);
ISOM_PRINTER(isom_print_moof);
ISOM_PRINTER(isom_print_mfhd);
ISOM_PRINTER(isom_print_traf);
ISOM_PRINTER(isom_print_tfhd);
ISOM_PRINTER(isom_print_tfdt);
ISOM_PRINTER(isom_print_trun);
ISOM_PRINTER(isom_print_mfra);
ISOM_PRINTER(isom_print_tfra);
ISOM_PRINTER(isom_print_mfro);
ISOM_PRINTER(isom_print_free);
ISOM_PRINTER(isom_print_mdat);
