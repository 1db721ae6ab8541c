// Audio sample entries made from summaries: the choice between the ISO and QuickTime forms,
// the ISO forms, the two forms of an MPEG-4 audio entry, QuickTime LPCM and version 1 and 2
// entries with their 'wave' decompression parameters, and the codec-specific records turned
// into child boxes. The inverse of the audio summaries of sample entries.
#pragma once

#include <cstdint>

#include "container/core/box/box_types.h"
#include "container/codecs/summary.h"

struct velmor_bs_t;

// A new audio sample entry for the summary under the 'stsd', linked into its children and
// its entry list. 0, or a negative code (nothing is left in the 'stsd' then).
int isom_make_audio_entry(isom_stsd_t *stsd, const isom_summary_t *summary);

// The generic ISO form of the entry's fields. 0.
int isom_setup_iso_audio_entry(isom_audio_sample_entry_t *entry, const isom_audio_summary_t *summary);
// The samplerate from the media timescale, reduced below 65536 by its smallest factors
// (with a warning when `warn` is set); 0 without a usable timescale.
void isom_fit_samplerate(isom_audio_sample_entry_t *entry, int warn);
// An 'esds' child of `parent` holding the summary's MPEG-4 decoder configuration. 0, -1, -2.
int isom_add_esds_from_summary(isom_box_t *parent, const isom_summary_t *summary);
// The QuickTime form of an 'mp4a' entry: 'wave' with 'frma', 'mp4a', 'esds' and terminator.
int isom_add_mp4a_wave_tree(isom_audio_sample_entry_t *entry, const isom_audio_summary_t *summary);

// QuickTime set-ups (description_qt_audio.cpp). 0 or a negative code; the caller removes the
// entry on failure.
int isom_setup_qt_lpcm_entry(isom_audio_sample_entry_t *entry, const isom_audio_summary_t *summary);
int isom_setup_qt_audio_entry(isom_audio_sample_entry_t *entry, const isom_audio_summary_t *summary);
// The 'wave' box of a QuickTime entry from the summary's records; may change the LPCM format
// flags (an 'enda' record of a version-2 entry).
int isom_build_wave_from_summary(isom_audio_sample_entry_t *entry, const isom_audio_summary_t *summary,
                                 uint32_t *format_flags, uint32_t samples_per_frame,
                                 uint32_t bytes_per_frame, uint32_t sample_size);
// The WAVEFORMATEX box of a Windows waveform entry, attached to the 'wave' box. 0; -4 without
// a 'wave' box; -2 (memory); -1; or the attach's code.
int isom_add_waveformatex_box(isom_wave_t *wave, isom_audio_sample_entry_t *entry,
                              const isom_audio_summary_t *summary, uint32_t samples_per_frame,
                              uint32_t bytes_per_frame, uint32_t sample_size);

struct isom_waveformatex_t {
    uint16_t wFormatTag;
    uint16_t nChannels;
    uint32_t nSamplesPerSec;
    uint32_t nAvgBytesPerSec;
    uint16_t nBlockAlign;
    uint16_t wBitsPerSample;
    uint16_t cbSize;
};
// A memory byte stream holding the first 26 bytes of the box (its size counting cbSize), or
// null when memory runs out.
velmor_bs_t *isom_begin_waveformatex_box(const isom_waveformatex_t *wfx, const isom_type_tag_t &type);
