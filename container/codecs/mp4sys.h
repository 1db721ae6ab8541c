// MPEG-4 Systems descriptors: the trees that 'esds' and 'iods' carry (tag, size in 7-bit
// groups, body, nested descriptors), read, sized, written, printed and released; and the
// bridges to the rest of the library: the structured MPEG-4 decoder parameters (codec-specific
// type 1) to and from 'esds' bytes, and an audio summary filled from an ES_Descriptor.
//
// Reading is bounded: a descriptor never reads past its own declared size nor past its
// parent's end (or the bytes the caller allows), its size field has at most four bytes, and
// trees nest no deeper than an object descriptor holding an ES_Descriptor with its decoder
// configuration and DecoderSpecificInfo. Such damage makes the whole read fail.
#pragma once

#include <cstdint>
#include <cstdio>

#include "container/codecs/codec_specific.h"
#include "container/codecs/summary.h"
#include "container/common/bytes.h"
#include "container/common/list.h"
#include "container/common/logger.h"
#include "container/core/box/file_record.h"

enum : uint32_t {
    MP4SYS_OBJECT_DESCRIPTOR_TAG = 0x01,
    MP4SYS_INITIAL_OBJECT_DESCRIPTOR_TAG = 0x02,
    MP4SYS_ES_DESCRIPTOR_TAG = 0x03,
    MP4SYS_DECODER_CONFIG_DESCRIPTOR_TAG = 0x04,
    MP4SYS_DECODER_SPECIFIC_INFO_TAG = 0x05,
    MP4SYS_SL_CONFIG_DESCRIPTOR_TAG = 0x06,
    MP4SYS_ES_ID_INC_TAG = 0x0E,
    MP4SYS_ES_ID_REF_TAG = 0x0F,
    MP4SYS_MP4_IOD_TAG = 0x10,
    MP4SYS_MP4_OD_TAG = 0x11,
};

enum : uint32_t {
    MP4SYS_OBJECT_TYPE_AUDIO_ISO_14496_3 = 0x40,
    MP4SYS_STREAM_TYPE_VISUAL = 0x04,
    MP4SYS_STREAM_TYPE_AUDIO = 0x05,
};

struct mp4sys_descriptor_t;
typedef void (*mp4sys_destruct_t)(mp4sys_descriptor_t *descriptor);
typedef int (*mp4sys_write_t)(velmor_bs_t *bs, mp4sys_descriptor_t *descriptor);

// The head of every descriptor node. Nodes of unknown tags are this head alone, with no
// class, destructor or writer.
struct mp4sys_descriptor_t {
    const velmor_class_t *class_; // "mp4sys"; null for an unknown tag
    mp4sys_descriptor_t *parent;
    mp4sys_destruct_t destruct;   // what the node owns besides its children; clears the
                                  // parent's reference to it
    mp4sys_write_t write;         // the body; null: nothing behind the head is written
    uint32_t size;                // expandableClassSize: body and children, without tag and size
    uint32_t tag;
    velmor_entry_list_t children; // owned; eliminator mp4sys_destroy_descriptor
};

struct mp4sys_DecoderSpecificInfo_t : mp4sys_descriptor_t {
    uint8_t *payload; // `size` bytes; owned
};

struct mp4sys_DecoderConfigDescriptor_t : mp4sys_descriptor_t {
    uint32_t objectTypeIndication; // 8 bits
    uint32_t streamType;           // 6 bits
    uint8_t upStream;
    uint8_t reserved;
    uint32_t bufferSizeDB;         // 24 bits
    uint32_t maxBitrate;
    uint32_t avgBitrate;
    mp4sys_DecoderSpecificInfo_t *decSpecificInfo; // a child, or null
};

struct mp4sys_SLConfigDescriptor_t : mp4sys_descriptor_t {
    uint8_t predefined;
    uint8_t useAccessUnitStartFlag;
    uint8_t useAccessUnitEndFlag;
    uint8_t useRandomAccessPointFlag;
    uint8_t hasRandomAccessUnitsOnlyFlag;
    uint8_t usePaddingFlag;
    uint8_t useTimeStampsFlag;
    uint8_t useIdleFlag;
    uint8_t durationFlag;
    uint32_t timeStampResolution;
    uint32_t OCRResolution;
    uint8_t timeStampLength;
    uint8_t OCRLength;
    uint8_t AU_Length;
    uint8_t instantBitrateLength;
    uint8_t degradationPriorityLength; // 4 bits
    uint8_t AU_seqNumLength;           // 5 bits
    uint8_t packetSeqNumLength;        // 5 bits
    uint8_t reserved;                  // 2 bits
    uint32_t timeScale;
    uint16_t accessUnitDuration;
    uint16_t compositionUnitDuration;
    uint64_t startDecodingTimeStamp;
    uint64_t startCompositionTimeStamp;
};

struct mp4sys_ES_Descriptor_t : mp4sys_descriptor_t {
    uint16_t ES_ID;
    uint8_t streamDependenceFlag;
    uint8_t URL_Flag;
    uint8_t OCRstreamFlag;
    uint8_t streamPriority; // 5 bits
    uint16_t dependsOn_ES_ID;
    uint8_t URLlength;
    char URLstring[256];
    uint16_t OCR_ES_Id;
    mp4sys_DecoderConfigDescriptor_t *decConfigDescr; // a child, or null
    mp4sys_SLConfigDescriptor_t *slConfigDescr;       // a child, or null
};

struct mp4sys_ES_ID_Inc_t : mp4sys_descriptor_t {
    uint32_t Track_ID;
};

// Tags 0x01, 0x02, 0x10 and 0x11.
struct mp4sys_ObjectDescriptor_t : mp4sys_descriptor_t {
    uint16_t ObjectDescriptorID; // 10 bits
    uint8_t URL_Flag;
    uint8_t includeInlineProfileLevelFlag;
    uint8_t reserved; // 4 bits
    uint8_t URLlength;
    char URLstring[256];
    uint32_t ODProfileLevelIndication;
    uint32_t sceneProfileLevelIndication;
    uint32_t audioProfileLevelIndication;
    uint32_t visualProfileLevelIndication;
    uint32_t graphicsProfileLevelIndication;
    velmor_entry_list_t es_list; // the ES_ID_Inc children; refers, does not own
};

// DecoderSpecificInfo bytes of the decoder parameters.
struct mp4sys_decoder_specific_info_t {
    uint8_t *payload; // owned
    uint32_t payload_length;
};

// The structured record of codec-specific type 1.
struct mp4sys_decoder_params_t {
    uint32_t objectTypeIndication;
    uint32_t streamType;
    uint32_t bufferSizeDB;
    uint32_t maxBitrate;
    uint32_t avgBitrate;
    mp4sys_decoder_specific_info_t *dsi; // owned, or null
};

// Reading. One descriptor with everything nested in it, appended to `parent` when given (an
// unknown tag gives a bare node that is not appended). Null on invalid data (see the top of
// this file) or exhausted memory. A descriptor whose body leaves bytes of its declared size
// unread reports them on standard error and is skipped to its declared end.
// Over a memory stream the read stays within the bytes held; over a file it is bounded by the
// descriptor's own size.
mp4sys_descriptor_t *mp4sys_read_descriptor(velmor_bs_t *bs, mp4sys_descriptor_t *parent);
// The same, with the whole descriptor held within the next `available` bytes (a box reader
// passes what is left of its box).
mp4sys_descriptor_t *mp4sys_read_descriptor_within(velmor_bs_t *bs, mp4sys_descriptor_t *parent,
                                                   uint64_t available);

// Writing. The node and its children; 0, -1 for a null stream or node, or the first negative
// result of a body writer. Sizes are always written in four bytes.
int mp4sys_write_descriptor(velmor_bs_t *bs, mp4sys_descriptor_t *descriptor);
// Tag and the four size bytes.
void mp4sys_write_descriptor_header(velmor_bs_t *bs, const mp4sys_descriptor_t *descriptor);
int mp4sys_write_decoder_specific_info(velmor_bs_t *bs, mp4sys_descriptor_t *descriptor);
int mp4sys_write_decoder_config(velmor_bs_t *bs, mp4sys_descriptor_t *descriptor);
int mp4sys_write_sl_config(velmor_bs_t *bs, mp4sys_descriptor_t *descriptor);
int mp4sys_write_es_descriptor(velmor_bs_t *bs, mp4sys_descriptor_t *descriptor);
int mp4sys_write_es_id_inc(velmor_bs_t *bs, mp4sys_descriptor_t *descriptor);
int mp4sys_write_object_descriptor(velmor_bs_t *bs, mp4sys_descriptor_t *descriptor);
// Recomputes `size` of the node and its children; the node's total bytes with tag and four
// size bytes (0 for a node without writer). The node must not be null.
uint32_t mp4sys_update_sizes(mp4sys_descriptor_t *descriptor);

// Release. Removes the node from its parent's children (which destroys it), or destroys it
// directly when it has no parent or is not among its children. Null is ignored.
void mp4sys_remove_descriptor(mp4sys_descriptor_t *descriptor);
// The `children` eliminator: destructor, children, node.
void mp4sys_destroy_descriptor(void *descriptor);
// Drops the node from its parent's `es_list` without destroying it. Not null.
void mp4sys_unlink_descriptor(mp4sys_descriptor_t *descriptor);

// Constructors: a new node appended to the parent's children, with the parent's reference set.
// Null for a null parent, a parent of another tag, or exhausted memory.
mp4sys_DecoderSpecificInfo_t *mp4sys_add_decoder_specific_info(mp4sys_descriptor_t *decoder_config);
mp4sys_DecoderConfigDescriptor_t *mp4sys_add_decoder_config(mp4sys_descriptor_t *es);
mp4sys_SLConfigDescriptor_t *mp4sys_add_sl_config(mp4sys_descriptor_t *es);
// Parent of tag 0x10 or 0x11 only; the node is also listed in the parent's es_list.
mp4sys_ES_ID_Inc_t *mp4sys_add_es_id_inc(mp4sys_descriptor_t *object_descriptor);

// Structure dump through the indented printer: the node at `indent`, its fields one level
// deeper, its children deeper still. Null prints nothing.
void mp4sys_print_descriptor(FILE *fp, const mp4sys_descriptor_t *descriptor, int indent);
void mp4sys_print_sl_config(FILE *fp, const mp4sys_SLConfigDescriptor_t *sl, int indent);
void mp4sys_print_object_descriptor(FILE *fp, const mp4sys_ObjectDescriptor_t *od, int indent);
// Printer of an 'esds' box (not one kept as raw bytes); 0.
int mp4sys_print_esds(FILE *fp, velmor_file_t *file, isom_box_t *box, int level);

// Fills an audio summary from the ES_Descriptor's decoder configuration and appends a type-1
// record holding it. 0 (also without DecoderSpecificInfo bytes, as for MP3: nothing changed);
// -1 (no ES or decoder configuration, or an AudioSpecificConfig that does not parse); -2
// (memory); -3 (a sampling-frequency index the table does not hold).
int mp4sys_setup_audio_summary(isom_audio_summary_t *summary, const mp4sys_ES_Descriptor_t *es);

// Replaces the parameters' DecoderSpecificInfo by a copy of `length` bytes. 0; -4 (null
// parameters or bytes, or length 0); -2 (memory; the old bytes stay).
int mp4sys_set_decoder_specific_info(mp4sys_decoder_params_t *params, const uint8_t *payload,
                                     uint32_t length);
// Frees the DecoderSpecificInfo and the record; the type-1 destructor. Null is ignored.
void mp4sys_free_decoder_params(void *params);
// The bytes of a complete 'esds' box (one ES_Descriptor with the decoder configuration and a
// predefined SL configuration), their count in `length`; null on failure.
uint8_t *mp4sys_build_esds(const mp4sys_decoder_params_t *params, uint32_t *length);
// The complete bytes of an 'esds' box holding the tree (sizes brought up to date first), their
// count in `length`; null on failure.
uint8_t *mp4sys_esds_box_bytes(mp4sys_descriptor_t *es, uint32_t *length);
// 'esds' box bytes (unstructured `src`) into the structured `dst`. 0, -2, -3.
int mp4sys_parse_esds(isom_codec_specific_t *dst, isom_codec_specific_t *src);
// objectTypeIndication of the summary's first type-1 record (either form); 0 when none.
uint32_t mp4sys_get_object_type_indication(const isom_summary_t *summary);
