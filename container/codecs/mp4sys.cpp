/*
 * Reads, writes, prints and builds MPEG-4 descriptor trees, the content of an esds box, and
 * converts them to and from decoder parameters and audio summaries. Reading is recursive: one
 * function parses tag and size, hands the body to a reader for that tag, then checks that the body
 * stayed within its size. Each parsed or added node belongs to its parent's children list, while
 * typed pointers such as decConfigDescr only refer to nodes in it. Writing takes two passes,
 * because mp4sys_update_sizes must set the sizes bottom-up before mp4sys_write_descriptor emits
 * headers and bodies. Failures are null pointers or negative codes, with -2 for memory and -3 for
 * invalid data.
 */
#include "container/codecs/mp4sys.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "container/codecs/codec_types.h"
#include "container/codecs/mp4a.h"
#include "container/codecs/summary.h"
#include "container/common/bits.h"
#include "container/common/utils.h"

namespace {

// Stamped into each node that new_node makes. Nodes for unrecognised tags are allocated directly
// in read_descriptor and leave the class pointer null.
const velmor_class_t mp4sys_class = {"mp4sys", 0};

// An object descriptor holding an ES_Descriptor with its decoder configuration and
// DecoderSpecificInfo is the deepest tree the format has.
constexpr int max_descriptor_depth = 4;
// A size field carries 7 bits a byte in at most four bytes.
constexpr int max_size_bytes = 4;
// Four groups of 7 bits give 28 bits, so 0x0FFFFFFF is the largest body size a header can state.
// It caps mp4sys_update_sizes and limits the payload that mp4sys_build_esds accepts.
constexpr uint32_t max_descriptor_size = 0x0FFFFFFF;

// Indexed directly by tag, so the run of nulls is needed to put ES_ID_Inc at 0x0E and MP4_OD at
// 0x11. Entries past the initialisers are null as well, and with 256 slots an 8-bit tag needs no
// range check.
const char *const tag_names[256] = {
    "Forbidden", "ObjectDescriptor", "InitialObjectDescriptor", "ES_Descriptor",
    "DecoderConfigDescriptor", "DecoderSpecificInfo", "SLConfigDescriptor",
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    "ES_ID_Inc", "ES_ID_Ref", "MP4_IOD", "MP4_OD",
};

// Null for a value without a name tells the printer to show the bare number.
const char *object_type_name(uint32_t value)
{
    switch (value) {
    case 0x00: return "Forbidden";
    case 0x01: return "Systems ISO/IEC 14496-1 (a)";
    case 0x02: return "Systems ISO/IEC 14496-1 (b)";
    case 0x03: return "Interaction Stream";
    case 0x04: return "Systems ISO/IEC 14496-1 Extended BIFS Configuration";
    case 0x05: return "Systems ISO/IEC 14496-1 AFX";
    case 0x06: return "Font Data Stream";
    case 0x07: return "Synthesized Texture Stream";
    case 0x08: return "Streaming Text Stream";
    case 0x09: return "LASeR Stream";
    case 0x0A: return "Simple Aggregation Format (SAF) Stream";
    case 0x20: return "Visual ISO/IEC 14496-2";
    case 0x21: return "Visual ITU-T Recommendation H.264 | ISO/IEC 14496-10";
    case 0x22: return "Parameter Sets for ITU-T Recommendation H.264 | ISO/IEC 14496-10";
    case 0x40: return "Audio ISO/IEC 14496-3";
    case 0x60: return "Visual ISO/IEC 13818-2 Simple Profile";
    case 0x61: return "Visual ISO/IEC 13818-2 Main Profile";
    case 0x62: return "Visual ISO/IEC 13818-2 SNR Profile";
    case 0x63: return "Visual ISO/IEC 13818-2 Spatial Profile";
    case 0x64: return "Visual ISO/IEC 13818-2 High Profile";
    case 0x65: return "Visual ISO/IEC 13818-2 422 Profile";
    case 0x66: return "Audio ISO/IEC 13818-7 Main Profile";
    case 0x67: return "Audio ISO/IEC 13818-7 LowComplexity Profile";
    case 0x68: return "Audio ISO/IEC 13818-7 Scaleable Sampling Rate Profile";
    case 0x69: return "Audio ISO/IEC 13818-3";
    case 0x6A: return "Visual ISO/IEC 11172-2";
    case 0x6B: return "Audio ISO/IEC 11172-3";
    case 0x6C: return "Visual ISO/IEC 10918-1";
    case 0x6D: return "Portable Network Graphics";
    case 0x6E: return "Visual ISO/IEC 15444-1 (JPEG 2000)";
    case 0xA0: return "EVRC Voice";
    case 0xA1: return "SMV Voice";
    case 0xA2: return "3GPP2 Compact Multimedia Format (CMF)";
    case 0xA3: return "SMPTE VC-1 Video";
    case 0xA4: return "Dirac Video Coder";
    case 0xA5: return "AC-3 Audio";
    case 0xA6: return "Enhanced AC-3 audio";
    case 0xA7: return "DRA Audio";
    case 0xA8: return "ITU G.719 Audio";
    case 0xA9: return "DTS Coherent Acoustics audio";
    case 0xAA: return "DTS-HD High Resolution Audio";
    case 0xAB: return "DTS-HD Master Audio";
    case 0xAC: return "DTS Express low bit rate audio";
    case 0xE1: return "13K Voice";
    case 0xFF: return "no object type specified";
    default: return nullptr;
    }
}

// Indexed by the 6-bit stream type, hence 64 slots. Slots after the last name are null, which the
// printer treats as unnamed.
const char *const stream_type_names[64] = {
    "Forbidden", "ObjectDescriptorStream", "ClockReferenceStream", "SceneDescriptionStream",
    "VisualStream", "AudioStream", "MPEG7Stream", "IPMPStream", "ObjectContentInfoStream",
    "MPEGJStream", "Interaction Stream", "IPMPToolStream", "FontDataStream", "StreamingText",
};

// These four tags share the struct mp4sys_ObjectDescriptor_t, so this test must pass before a
// parent is cast to it to reach its es_list.
bool is_object_descriptor_tag(uint32_t tag)
{
    return tag == MP4SYS_OBJECT_DESCRIPTOR_TAG || tag == MP4SYS_INITIAL_OBJECT_DESCRIPTOR_TAG ||
           tag == MP4SYS_MP4_IOD_TAG || tag == MP4SYS_MP4_OD_TAG;
}

// Tells for which tags the reader takes five profile bytes after the first 16-bit word, and for
// which the printer shows them.
bool has_profile_levels(uint32_t tag)
{
    return tag == MP4SYS_INITIAL_OBJECT_DESCRIPTOR_TAG || tag == MP4SYS_MP4_IOD_TAG;
}

// Allocates a zeroed node, so optional fields that a reader skips stay 0, and attaches it to the
// parent when there is one. A null parent makes a root that the caller must release with
// mp4sys_remove_descriptor. T must derive from mp4sys_descriptor_t.
template <typename T> T *new_node(mp4sys_descriptor_t *parent, uint32_t tag,
                                  mp4sys_destruct_t destruct, mp4sys_write_t write)
{
    T *node = (T *)calloc(1, sizeof(T));
    if (!node)
        return nullptr;
    node->class_ = &mp4sys_class;
    node->parent = parent;
    node->destruct = destruct;
    node->write = write;
    node->tag = tag;
    // Set before the node can get children: removing an entry from this list, or clearing the
    // list, is what destroys the child nodes.
    node->children.eliminator = mp4sys_destroy_descriptor;
    // Once appended, the node is owned by the parent's list. If the append fails the node has no
    // children or payload yet, so a plain free is enough.
    if (parent && velmor_list_append(&parent->children, node) < 0) {
        free(node);
        return nullptr;
    }
    return node;
}

// Destructors: each clears its parent's reference to the node.

void destroy_decoder_specific_info(mp4sys_descriptor_t *descriptor)
{
    mp4sys_DecoderSpecificInfo_t *dsi = (mp4sys_DecoderSpecificInfo_t *)descriptor;
    // The payload is a separate allocation that mp4sys_destroy_descriptor knows nothing about, so
    // it has to go here.
    free(dsi->payload);
    dsi->payload = nullptr;
    mp4sys_descriptor_t *parent = dsi->parent;
    if (parent && parent->tag == MP4SYS_DECODER_CONFIG_DESCRIPTOR_TAG) {
        mp4sys_DecoderConfigDescriptor_t *dcd = (mp4sys_DecoderConfigDescriptor_t *)parent;
        // Compared first because a config may hold two of these nodes. The reference then names
        // the later one, and destroying the earlier must leave it alone.
        if (dcd->decSpecificInfo == dsi)
            dcd->decSpecificInfo = nullptr;
    }
}

// The node owns no separate memory, so only the reference in the ES_Descriptor needs care. It is
// cleared just when it points at this very node, as a later duplicate may have taken its place.
void destroy_decoder_config(mp4sys_descriptor_t *descriptor)
{
    mp4sys_descriptor_t *parent = descriptor->parent;
    if (parent && parent->tag == MP4SYS_ES_DESCRIPTOR_TAG) {
        mp4sys_ES_Descriptor_t *es = (mp4sys_ES_Descriptor_t *)parent;
        if (es->decConfigDescr == descriptor)
            es->decConfigDescr = nullptr;
    }
}

// Same rule as for the decoder configuration: the parent's slConfigDescr is reset only when it
// names this node.
void destroy_sl_config(mp4sys_descriptor_t *descriptor)
{
    mp4sys_descriptor_t *parent = descriptor->parent;
    if (parent && parent->tag == MP4SYS_ES_DESCRIPTOR_TAG) {
        mp4sys_ES_Descriptor_t *es = (mp4sys_ES_Descriptor_t *)parent;
        if (es->slConfigDescr == descriptor)
            es->slConfigDescr = nullptr;
    }
}

// Such a node sits in two lists of its parent. The children list is what destroys it, so the
// es_list entry has to be dropped here or it would point at freed memory.
void destroy_es_id_inc(mp4sys_descriptor_t *descriptor)
{
    mp4sys_unlink_descriptor(descriptor);
}

void destroy_es_descriptor(mp4sys_descriptor_t *descriptor)
{
    mp4sys_descriptor_t *parent = descriptor->parent;
    if (parent && parent->tag != MP4SYS_OBJECT_DESCRIPTOR_TAG &&
        parent->tag != MP4SYS_INITIAL_OBJECT_DESCRIPTOR_TAG)
        mp4sys_unlink_descriptor(descriptor);
}

void destroy_object_descriptor(mp4sys_descriptor_t *descriptor)
{
    // The list only refers to children; its entries go, the children stay for the list that
    // owns them.
    velmor_list_clear(&((mp4sys_ObjectDescriptor_t *)descriptor)->es_list);
}

// Reading.

struct read_context_t {
    // The stream belongs to the caller. Single reads are not checked for failure; read_descriptor
    // looks at the stream's eob and error marks once a whole body has been read.
    velmor_bs_t *bs;
    int error; // 0, or the code that fails the whole tree (-2 memory, -3 invalid data)
};

// Declared ahead because the body readers and this function call each other for nested
// descriptors.
mp4sys_descriptor_t *read_descriptor(read_context_t *ctx, mp4sys_descriptor_t *parent,
                                     uint64_t end, int depth);

// Position in bytes since the stream's count began. Each `end` bound is expressed in this same
// measure, so the two can be compared directly.
uint64_t consumed(const read_context_t *ctx)
{
    return ctx->bs->buffer.count;
}

// URLlength and the URL bytes, NUL-terminated.
void read_url(velmor_bs_t *bs, uint8_t *length, char *url)
{
    *length = velmor_bs_read_u8(bs);
    if (*length)
        velmor_bs_read_into(bs, *length, url);
    // The length is a single byte, so url needs room for up to 255 bytes plus the NUL, 256 in all.
    // A length of 0 gives an empty string.
    url[*length] = '\0';
}

// Children of `node` up to `end`; each becomes a reference through `keep` or is removed.
template <typename Keep>
void read_children(read_context_t *ctx, mp4sys_descriptor_t *node, uint64_t end, int depth,
                   Keep keep)
{
    // A descriptor needs a tag and a size byte; a lone byte left is skipped with the parent.
    while (!ctx->error && consumed(ctx) + 2 <= end) {
        // Each child is bounded by this node's end, not by the end of the whole data, so a child
        // cannot claim bytes of its parent's siblings.
        mp4sys_descriptor_t *child = read_descriptor(ctx, node, end, depth + 1);
        // Null without an error means a child that may not stand under this parent or that was
        // incomplete. The loop then stops, and read_descriptor skips whatever is left of this
        // node's body.
        if (!child)
            break;
        // A rejected child has been read in full, so the position is right for the next one and
        // the loop goes on.
        if (!keep(child))
            mp4sys_remove_descriptor(child);
    }
}

// Reads the fixed fields, the optional ones chosen by the flags, then the children. The result is
// a node with both a decoder configuration and an SL configuration, or null; in the null case the
// node has already been removed here, so read_descriptor has nothing to free.
mp4sys_descriptor_t *read_es_descriptor(read_context_t *ctx, mp4sys_descriptor_t *parent,
                                        uint32_t size, uint64_t end, int depth)
{
    mp4sys_ES_Descriptor_t *es = new_node<mp4sys_ES_Descriptor_t>(
        parent, MP4SYS_ES_DESCRIPTOR_TAG, destroy_es_descriptor, mp4sys_write_es_descriptor);
    if (!es) {
        ctx->error = -2;
        return nullptr;
    }
    es->size = size;
    velmor_bs_t *bs = ctx->bs;
    es->ES_ID = velmor_bs_read_be16(bs);
    // One byte holds three flags and a 5-bit priority. For example 0x9F gives streamDependenceFlag
    // 1, URL_Flag 0, OCRstreamFlag 0 and streamPriority 31.
    uint8_t flags = velmor_bs_read_u8(bs);
    es->streamDependenceFlag = (flags >> 7) & 1;
    es->URL_Flag = (flags >> 6) & 1;
    es->OCRstreamFlag = (flags >> 5) & 1;
    es->streamPriority = flags & 0x1F;
    // The three optional fields are present only when their flag is set and always in this order.
    // mp4sys_write_es_descriptor mirrors it, so the two must change together.
    if (es->streamDependenceFlag)
        es->dependsOn_ES_ID = velmor_bs_read_be16(bs);
    if (es->URL_Flag)
        read_url(bs, &es->URLlength, es->URLstring);
    if (es->OCRstreamFlag)
        es->OCR_ES_Id = velmor_bs_read_be16(bs);
    // The fields above are read without a bound and may have passed `end`. In that case no child
    // is read, and read_descriptor reports the overrun as invalid data.
    if (consumed(ctx) <= end)
        read_children(ctx, es, end, depth, [es](mp4sys_descriptor_t *child) {
            // With duplicates the last one read holds the reference, though the earlier stays in
            // the children list. Children of other tags return false and are dropped, so they are
            // not there when the tree is written again.
            if (child->tag == MP4SYS_DECODER_CONFIG_DESCRIPTOR_TAG)
                es->decConfigDescr = (mp4sys_DecoderConfigDescriptor_t *)child;
            else if (child->tag == MP4SYS_SL_CONFIG_DESCRIPTOR_TAG)
                es->slConfigDescr = (mp4sys_SLConfigDescriptor_t *)child;
            else
                return false;
            return true;
        });
    // A missing child is not recorded in ctx->error: the descriptor simply counts as absent. When
    // this is the outermost descriptor, the caller gets null just as for an error.
    if (ctx->error || !es->decConfigDescr || !es->slConfigDescr) {
        mp4sys_remove_descriptor(es);
        return nullptr;
    }
    return es;
}

// Reads 13 fixed bytes, then keeps DecoderSpecificInfo children and drops others. If a child sets
// ctx->error the node is still returned, because read_descriptor removes it in that case.
mp4sys_descriptor_t *read_decoder_config(read_context_t *ctx, mp4sys_descriptor_t *parent,
                                         uint32_t size, uint64_t end, int depth)
{
    // Null has two causes here, a parent of the wrong kind or a failed allocation. The parent's
    // tag tells them apart, and only the second fails the whole tree.
    mp4sys_DecoderConfigDescriptor_t *dcd = mp4sys_add_decoder_config(parent);
    if (!dcd) {
        // Only an ES_Descriptor holds one; elsewhere it is an unexpected child to skip.
        if (parent && parent->tag == MP4SYS_ES_DESCRIPTOR_TAG)
            ctx->error = -2;
        return nullptr;
    }
    dcd->size = size;
    velmor_bs_t *bs = ctx->bs;
    dcd->objectTypeIndication = velmor_bs_read_u8(bs);
    // Six bits of stream type, then upStream and the reserved bit. For example 0x15 is stream type
    // 5, upStream 0 and reserved 1.
    uint8_t byte = velmor_bs_read_u8(bs);
    dcd->streamType = byte >> 2;
    dcd->upStream = (byte >> 1) & 1;
    dcd->reserved = byte & 1;
    dcd->bufferSizeDB = (uint32_t)velmor_bs_read_be24(bs);
    dcd->maxBitrate = velmor_bs_read_be32(bs);
    dcd->avgBitrate = velmor_bs_read_be32(bs);
    if (consumed(ctx) <= end)
        read_children(ctx, dcd, end, depth, [dcd](mp4sys_descriptor_t *child) {
            if (child->tag != MP4SYS_DECODER_SPECIFIC_INFO_TAG)
                return false;
            dcd->decSpecificInfo = (mp4sys_DecoderSpecificInfo_t *)child;
            return true;
        });
    return dcd;
}

// Takes the whole body as opaque bytes, so no `end` is needed: the size was already checked
// against it. The node owns the payload, and its destructor frees it.
mp4sys_descriptor_t *read_decoder_specific_info(read_context_t *ctx, mp4sys_descriptor_t *parent,
                                                uint32_t size)
{
    mp4sys_DecoderSpecificInfo_t *dsi = mp4sys_add_decoder_specific_info(parent);
    if (!dsi) {
        if (parent && parent->tag == MP4SYS_DECODER_CONFIG_DESCRIPTOR_TAG)
            ctx->error = -2;
        return nullptr;
    }
    dsi->size = size;
    // An empty body is valid and leaves the payload null, which the writer, the printer and the
    // converters treat as no data.
    if (size) {
        // The size is within the bytes available, checked before the body.
        dsi->payload = velmor_bs_read_alloc(ctx->bs, size);
        if (!dsi->payload) {
            // The allocating read returns null both when the data ends early and when memory runs
            // out; the eob mark tells which. The node is removed here and null returned, so that
            // read_descriptor does not remove it a second time.
            ctx->error = ctx->bs->eob ? -3 : -2;
            mp4sys_remove_descriptor(dsi);
            return nullptr;
        }
    }
    return dsi;
}

// The first byte picks the form of the body: 0 means that every parameter is spelled out, while 1
// and 2 stand for presets that are filled in here. For other values the fields stay 0, since the
// node was zeroed.
mp4sys_descriptor_t *read_sl_config(read_context_t *ctx, mp4sys_descriptor_t *parent, uint32_t size)
{
    mp4sys_SLConfigDescriptor_t *sl = mp4sys_add_sl_config(parent);
    if (!sl) {
        if (parent && parent->tag == MP4SYS_ES_DESCRIPTOR_TAG)
            ctx->error = -2;
        return nullptr;
    }
    sl->size = size;
    velmor_bs_t *bs = ctx->bs;
    sl->predefined = velmor_bs_read_u8(bs);
    if (sl->predefined == 0) {
        uint8_t flags = velmor_bs_read_u8(bs);
        sl->useAccessUnitStartFlag = (flags >> 7) & 1;
        sl->useAccessUnitEndFlag = (flags >> 6) & 1;
        sl->useRandomAccessPointFlag = (flags >> 5) & 1;
        sl->hasRandomAccessUnitsOnlyFlag = (flags >> 4) & 1;
        sl->usePaddingFlag = (flags >> 3) & 1;
        sl->useTimeStampsFlag = (flags >> 2) & 1;
        sl->useIdleFlag = (flags >> 1) & 1;
        sl->durationFlag = flags & 1;
        sl->timeStampResolution = velmor_bs_read_be32(bs);
        sl->OCRResolution = velmor_bs_read_be32(bs);
        sl->timeStampLength = velmor_bs_read_u8(bs);
        sl->OCRLength = velmor_bs_read_u8(bs);
        sl->AU_Length = velmor_bs_read_u8(bs);
        sl->instantBitrateLength = velmor_bs_read_u8(bs);
        // Four fields of 4, 5, 5 and 2 bits share this word. For example 0x1084 gives 1 for each
        // of the first three and 0 for reserved.
        uint16_t lengths = velmor_bs_read_be16(bs);
        sl->degradationPriorityLength = (lengths >> 12) & 0xF;
        sl->AU_seqNumLength = (lengths >> 7) & 0x1F;
        sl->packetSeqNumLength = (lengths >> 2) & 0x1F;
        sl->reserved = lengths & 0x3;
    } else if (sl->predefined == 1) {
        // These values are not in the data. useTimeStampsFlag stays 0 in this preset, so two
        // 32-bit start stamps, 8 bytes in all, follow and are read below.
        sl->timeStampResolution = 1000;
        sl->timeStampLength = 32;
    } else if (sl->predefined == 2) {
        // Setting the flag is what stops the start stamps from being read below. This preset
        // therefore has a body of just one byte.
        sl->useTimeStampsFlag = 1;
    }
    // The flag can be set only by the spelled-out form; for the presets it is still 0 from the
    // allocation.
    if (sl->durationFlag) {
        sl->timeScale = velmor_bs_read_be32(bs);
        sl->accessUnitDuration = velmor_bs_read_be16(bs);
        sl->compositionUnitDuration = velmor_bs_read_be16(bs);
    }
    if (!sl->useTimeStampsFlag) {
        // One bit reader serves both stamps, because the second starts right after the last bit of
        // the first. With a length of 12 bits the pair takes 24 bits, or 3 bytes. With a length of
        // 0 nothing is read.
        velmor_bitstream_t bits = {bs, 0, 0};
        uint64_t *stamps[2] = {&sl->startDecodingTimeStamp, &sl->startCompositionTimeStamp};
        for (uint64_t *stamp : stamps) {
            // A length above 64 keeps the last 64 bits.
            for (uint32_t left = sl->timeStampLength; left;) {
                uint32_t n = left > 64 ? left - 64 : left;
                *stamp = velmor_bitstream_read(&bits, n);
                left -= n;
            }
        }
    }
    return sl;
}

// The node is entered in both the parent's children and its es_list by mp4sys_add_es_id_inc. Under
// a parent other than MP4_IOD or MP4_OD it returns null without an error.
mp4sys_descriptor_t *read_es_id_inc(read_context_t *ctx, mp4sys_descriptor_t *parent, uint32_t size)
{
    mp4sys_ES_ID_Inc_t *inc = mp4sys_add_es_id_inc(parent);
    if (!inc) {
        if (parent && (parent->tag == MP4SYS_MP4_IOD_TAG || parent->tag == MP4SYS_MP4_OD_TAG))
            ctx->error = -2;
        return nullptr;
    }
    inc->size = size;
    inc->Track_ID = velmor_bs_read_be32(ctx->bs);
    return inc;
}

// Serves all four object descriptor tags. The tag decides whether profile bytes follow and which
// kind of child is accepted.
mp4sys_descriptor_t *read_object_descriptor(read_context_t *ctx, mp4sys_descriptor_t *parent,
                                            uint32_t tag, uint32_t size, uint64_t end, int depth)
{
    mp4sys_ObjectDescriptor_t *od = new_node<mp4sys_ObjectDescriptor_t>(
        parent, tag, destroy_object_descriptor, mp4sys_write_object_descriptor);
    if (!od) {
        ctx->error = -2;
        return nullptr;
    }
    od->size = size;
    velmor_bs_t *bs = ctx->bs;
    // The word packs a 10-bit ID, two flags and 4 reserved bits. For example 0x004F is ID 1, both
    // flags 0 and reserved 0xF.
    uint16_t word = velmor_bs_read_be16(bs);
    od->ObjectDescriptorID = word >> 6;
    od->URL_Flag = (word >> 5) & 1;
    od->includeInlineProfileLevelFlag = (word >> 4) & 1;
    od->reserved = word & 0xF;
    // In the URL form the URL is the last thing read. Bytes after it are skipped by
    // read_descriptor.
    if (od->URL_Flag) {
        read_url(bs, &od->URLlength, od->URLstring);
        return od;
    }
    if (has_profile_levels(tag)) {
        od->ODProfileLevelIndication = velmor_bs_read_u8(bs);
        od->sceneProfileLevelIndication = velmor_bs_read_u8(bs);
        od->audioProfileLevelIndication = velmor_bs_read_u8(bs);
        od->visualProfileLevelIndication = velmor_bs_read_u8(bs);
        od->graphicsProfileLevelIndication = velmor_bs_read_u8(bs);
    }
    // The two MP4 tags refer to tracks through ES_ID_Inc nodes, the other two embed complete
    // ES_Descriptors.
    uint32_t expected = tag == MP4SYS_MP4_IOD_TAG || tag == MP4SYS_MP4_OD_TAG
                            ? MP4SYS_ES_ID_INC_TAG
                            : MP4SYS_ES_DESCRIPTOR_TAG;
    while (!ctx->error && consumed(ctx) + 2 <= end && od->es_list.entry_count < 255) {
        mp4sys_descriptor_t *child = read_descriptor(ctx, od, end, depth + 1);
        if (!child)
            break;
        // A child of another kind ends the list: it is removed and the rest of the body is left
        // for read_descriptor to skip. Children accepted before it are kept.
        if (child->tag != expected) {
            mp4sys_remove_descriptor(child);
            break;
        }
    }
    return od;
}

// Reads one descriptor whose every byte must lie below `end` (a position in consumed bytes)
// at nesting depth `depth` (1 for the outermost).
mp4sys_descriptor_t *read_descriptor(read_context_t *ctx, mp4sys_descriptor_t *parent,
                                     uint64_t end, int depth)
{
    velmor_bs_t *bs = ctx->bs;
    // Checked before any byte is read, so nested data cannot drive the recursion deeper. An object
    // descriptor, ES_Descriptor, decoder configuration and DecoderSpecificInfo use depths 1 to 4.
    if (depth > max_descriptor_depth) {
        ctx->error = -3;
        return nullptr;
    }
    uint32_t tag = velmor_bs_read_u8(bs);
    uint32_t size = 0;
    uint8_t byte = 0x80;
    int size_bytes = 0;
    // Each size byte adds 7 bits, and its top bit says that another follows. For example 0x82 0x2C
    // gives 2 * 128 + 44 = 300. A fourth byte that still has the top bit set makes the size
    // invalid.
    while (byte & 0x80) {
        if (size_bytes == max_size_bytes) {
            ctx->error = -3;
            return nullptr;
        }
        byte = velmor_bs_read_u8(bs);
        size = size << 7 | (byte & 0x7F);
        size_bytes++;
    }
    uint64_t start = consumed(ctx);
    // The comparison subtracts instead of adding, so a position close to UINT64_MAX cannot wrap.
    // `start > end` must come before the subtraction, which would otherwise go below zero. The eob
    // and error marks are tested as well, since a size built from failed reads means nothing.
    if (bs->eob || bs->error || start > end || size > end - start) {
        ctx->error = -3;
        return nullptr;
    }
    uint64_t body_end = start + size;
    mp4sys_descriptor_t *node = nullptr;
    switch (tag) {
    case MP4SYS_OBJECT_DESCRIPTOR_TAG:
    case MP4SYS_INITIAL_OBJECT_DESCRIPTOR_TAG:
    case MP4SYS_MP4_IOD_TAG:
    case MP4SYS_MP4_OD_TAG:
        node = read_object_descriptor(ctx, parent, tag, size, body_end, depth);
        break;
    case MP4SYS_ES_DESCRIPTOR_TAG:
        node = read_es_descriptor(ctx, parent, size, body_end, depth);
        break;
    case MP4SYS_DECODER_CONFIG_DESCRIPTOR_TAG:
        node = read_decoder_config(ctx, parent, size, body_end, depth);
        break;
    case MP4SYS_DECODER_SPECIFIC_INFO_TAG:
        node = read_decoder_specific_info(ctx, parent, size);
        break;
    case MP4SYS_SL_CONFIG_DESCRIPTOR_TAG:
        node = read_sl_config(ctx, parent, size);
        break;
    case MP4SYS_ES_ID_INC_TAG:
        node = read_es_id_inc(ctx, parent, size);
        break;
    default:
        // An unrecognised tag yields a bare node whose body is skipped below. It gets a parent
        // pointer but is not put in the parent's children, so mp4sys_remove_descriptor finds no
        // entry and destroys it directly. It has no write function either.
        node = (mp4sys_descriptor_t *)calloc(1, sizeof(mp4sys_descriptor_t));
        if (!node) {
            ctx->error = -2;
            return nullptr;
        }
        node->parent = parent;
        node->size = size;
        node->tag = tag;
        node->children.eliminator = mp4sys_destroy_descriptor;
        break;
    }
    // A body that ran past its declared size, or past the data, breaks the tree.
    uint64_t at = consumed(ctx);
    // An error already set by a nested read is kept, so a memory failure is not turned into
    // invalid data.
    if (!ctx->error && (bs->eob || bs->error || at > body_end))
        ctx->error = -3;
    // Readers that return a node leave its removal to this place. Removing it also destroys its
    // children and clears the parent's reference to it.
    if (ctx->error) {
        if (node)
            mp4sys_remove_descriptor(node);
        return nullptr;
    }
    // Surplus bytes are tolerated so that the next sibling starts at the declared end. For example
    // an SL configuration of size 3 that begins with 2 uses one byte, and the other two are
    // reported and skipped. This also moves past a body whose reader returned null without an
    // error.
    if (at < body_end) {
        fprintf(stderr, "[MPEG-4 Systems Descriptor Tag = 0x%02hhx] has more bytes than expected: %lld\n",
                (unsigned char)tag, (long long)(body_end - at));
        velmor_bs_skip_64(bs, body_end - at);
    }
    return node;
}

// Sets up the shared context for one tree. Callers see a failure only as null; the code in the
// context is not passed on.
mp4sys_descriptor_t *read_top_descriptor(velmor_bs_t *bs, mp4sys_descriptor_t *parent,
                                         uint64_t available)
{
    if (!bs)
        return nullptr;
    int depth = 1;
    // Counts the ancestors so that the depth limit applies to the whole tree. A parent that itself
    // has one parent puts the new descriptor at depth 3.
    for (mp4sys_descriptor_t *up = parent; up; up = up->parent)
        depth++;
    read_context_t ctx = {bs, 0};
    uint64_t start = consumed(&ctx);
    // Capped at UINT64_MAX, because the start position plus an unbounded `available` would wrap to
    // a small end and reject valid data.
    uint64_t end = available > UINT64_MAX - start ? UINT64_MAX : start + available;
    return read_descriptor(&ctx, parent, end, depth);
}

// Writing.

void write_url(velmor_bs_t *bs, uint8_t length, const char *url)
{
    velmor_bs_write_u8(bs, length);
    velmor_bs_write_bytes(bs, length, url);
}

} // namespace

// Returns one descriptor with its nested ones, or null. With a parent, a node of a known kind is
// attached to it and owned by it; without one, the caller owns the result.
mp4sys_descriptor_t *mp4sys_read_descriptor(velmor_bs_t *bs, mp4sys_descriptor_t *parent)
{
    // A memory stream holds all there is; a file stream is bounded by the sizes alone.
    uint64_t available = bs && !bs->stream ? velmor_bs_remaining(bs) : UINT64_MAX;
    return read_top_descriptor(bs, parent, available);
}

// For callers that know how many bytes belong to the descriptor, such as the rest of an enclosing
// structure. `available` counts from the current position, not from the start of the stream.
mp4sys_descriptor_t *mp4sys_read_descriptor_within(velmor_bs_t *bs, mp4sys_descriptor_t *parent,
                                                   uint64_t available)
{
    return read_top_descriptor(bs, parent, available);
}

// The size takes four bytes even when fewer would do, so a header is 5 bytes whatever the size.
// That lets mp4sys_update_sizes measure a node while its size field is still out of date. For
// example 300 is written as 0x80 0x80 0x82 0x2C.
void mp4sys_write_descriptor_header(velmor_bs_t *bs, const mp4sys_descriptor_t *descriptor)
{
    uint32_t size = descriptor->size;
    velmor_bs_write_u8(bs, (uint8_t)descriptor->tag);
    velmor_bs_write_u8(bs, (uint8_t)((size >> 21) | 0x80));
    velmor_bs_write_u8(bs, (uint8_t)((size >> 14) | 0x80));
    velmor_bs_write_u8(bs, (uint8_t)((size >> 7) | 0x80));
    velmor_bs_write_u8(bs, (uint8_t)(size & 0x7F));
}

// `size` doubles as payload length and descriptor size, so it must be set along with the payload
// before mp4sys_update_sizes runs. A size without a payload writes nothing, and the update then
// sets it to 0.
int mp4sys_write_decoder_specific_info(velmor_bs_t *bs, mp4sys_descriptor_t *descriptor)
{
    mp4sys_DecoderSpecificInfo_t *dsi = (mp4sys_DecoderSpecificInfo_t *)descriptor;
    if (dsi->size && dsi->payload)
        velmor_bs_write_bytes(bs, dsi->size, dsi->payload);
    return 0;
}

// Writes the 13 fixed bytes only. The DecoderSpecificInfo follows as a child, emitted by
// mp4sys_write_descriptor, as with the other write functions.
int mp4sys_write_decoder_config(velmor_bs_t *bs, mp4sys_descriptor_t *descriptor)
{
    mp4sys_DecoderConfigDescriptor_t *dcd = (mp4sys_DecoderConfigDescriptor_t *)descriptor;
    velmor_bs_write_u8(bs, (uint8_t)dcd->objectTypeIndication);
    velmor_bs_write_u8(bs, (uint8_t)((dcd->streamType << 2) | ((dcd->upStream & 1) << 1) |
                                     (dcd->reserved & 1)));
    velmor_bs_write_be24(bs, dcd->bufferSizeDB);
    velmor_bs_write_be32(bs, dcd->maxBitrate);
    velmor_bs_write_be32(bs, dcd->avgBitrate);
    return 0;
}

// Follows the layout that read_sl_config reads. For the presets the body starts with the single
// byte `predefined`, and the implied values are not written.
int mp4sys_write_sl_config(velmor_bs_t *bs, mp4sys_descriptor_t *descriptor)
{
    mp4sys_SLConfigDescriptor_t *sl = (mp4sys_SLConfigDescriptor_t *)descriptor;
    velmor_bs_write_u8(bs, sl->predefined);
    if (sl->predefined == 0) {
        // The flags are shifted without a mask, so each has to be 0 or 1, or it would spill into
        // its neighbours' bits.
        velmor_bs_write_u8(bs, (uint8_t)(sl->useAccessUnitStartFlag << 7 |
                                         sl->useAccessUnitEndFlag << 6 |
                                         sl->useRandomAccessPointFlag << 5 |
                                         sl->hasRandomAccessUnitsOnlyFlag << 4 |
                                         sl->usePaddingFlag << 3 | sl->useTimeStampsFlag << 2 |
                                         sl->useIdleFlag << 1 | sl->durationFlag));
        velmor_bs_write_be32(bs, sl->timeStampResolution);
        velmor_bs_write_be32(bs, sl->OCRResolution);
        velmor_bs_write_u8(bs, sl->timeStampLength);
        velmor_bs_write_u8(bs, sl->OCRLength);
        velmor_bs_write_u8(bs, sl->AU_Length);
        velmor_bs_write_u8(bs, sl->instantBitrateLength);
        velmor_bs_write_be16(bs, (uint16_t)((sl->degradationPriorityLength & 0xF) << 12 |
                                            (sl->AU_seqNumLength & 0x1F) << 7 |
                                            (sl->packetSeqNumLength & 0x1F) << 2 |
                                            (sl->reserved & 0x3)));
    }
    if (sl->durationFlag) {
        velmor_bs_write_be32(bs, sl->timeScale);
        velmor_bs_write_be16(bs, sl->accessUnitDuration);
        velmor_bs_write_be16(bs, sl->compositionUnitDuration);
    }
    // The stamps are packed without a gap through one bit writer, so the second may start inside a
    // byte.
    if (!sl->useTimeStampsFlag && sl->timeStampLength) {
        velmor_bitstream_t bits = {bs, 0, 0};
        const uint64_t stamps[2] = {sl->startDecodingTimeStamp, sl->startCompositionTimeStamp};
        for (uint64_t stamp : stamps) {
            uint32_t left = sl->timeStampLength;
            if (left > 64) {
                // A stamp holds 64 bits, so a longer field is filled with leading zeros, at most
                // 64 in one call. A length of 200 needs 136 of them, written as 64, 64 and 8, and
                // then the 64 bits of the value.
                for (uint32_t pad = left - 64; pad;) {
                    uint32_t n = pad > 64 ? 64 : pad;
                    velmor_bitstream_write(&bits, n, 0);
                    pad -= n;
                }
                left = 64;
            }
            velmor_bitstream_write(&bits, left, stamp);
        }
        // Bits that do not fill a whole byte are still held in the local bit writer and would be
        // lost without this.
        velmor_bitstream_flush(&bits);
    }
    return 0;
}

// Writes the fields that the flags select, in the order in which they are read back. Flags and
// priority are masked, so an oversized value cannot change its neighbours.
int mp4sys_write_es_descriptor(velmor_bs_t *bs, mp4sys_descriptor_t *descriptor)
{
    mp4sys_ES_Descriptor_t *es = (mp4sys_ES_Descriptor_t *)descriptor;
    velmor_bs_write_be16(bs, es->ES_ID);
    velmor_bs_write_u8(bs, (uint8_t)((es->streamDependenceFlag & 1) << 7 | (es->URL_Flag & 1) << 6 |
                                     (es->OCRstreamFlag & 1) << 5 | (es->streamPriority & 0x1F)));
    if (es->streamDependenceFlag)
        velmor_bs_write_be16(bs, es->dependsOn_ES_ID);
    if (es->URL_Flag)
        write_url(bs, es->URLlength, es->URLstring);
    if (es->OCRstreamFlag)
        velmor_bs_write_be16(bs, es->OCR_ES_Id);
    return 0;
}

int mp4sys_write_es_id_inc(velmor_bs_t *bs, mp4sys_descriptor_t *descriptor)
{
    velmor_bs_write_be32(bs, ((mp4sys_ES_ID_Inc_t *)descriptor)->Track_ID);
    return 0;
}

// The reserved bits are written as ones, whatever value was read. ID 1 without the inline flag
// becomes 0x40 | 0x0F = 0x004F. The ID must fit in 10 bits.
int mp4sys_write_object_descriptor(velmor_bs_t *bs, mp4sys_descriptor_t *descriptor)
{
    mp4sys_ObjectDescriptor_t *od = (mp4sys_ObjectDescriptor_t *)descriptor;
    // URL_Flag is written as 0: no URL form is written.
    velmor_bs_write_be16(bs, (uint16_t)(od->ObjectDescriptorID << 6 |
                                        (od->includeInlineProfileLevelFlag ? 0x1F : 0x0F)));
    if (od->tag == MP4SYS_MP4_IOD_TAG) {
        velmor_bs_write_u8(bs, (uint8_t)od->ODProfileLevelIndication);
        velmor_bs_write_u8(bs, (uint8_t)od->sceneProfileLevelIndication);
        velmor_bs_write_u8(bs, (uint8_t)od->audioProfileLevelIndication);
        velmor_bs_write_u8(bs, (uint8_t)od->visualProfileLevelIndication);
        velmor_bs_write_u8(bs, (uint8_t)od->graphicsProfileLevelIndication);
    }
    return 0;
}

// Emits the header, the node's own fields, then its children in the order they were added. The
// headers use the stored sizes, so call mp4sys_update_sizes on the tree after the last change and
// before this.
int mp4sys_write_descriptor(velmor_bs_t *bs, mp4sys_descriptor_t *descriptor)
{
    if (!bs || !descriptor)
        return -1;
    mp4sys_write_descriptor_header(bs, descriptor);
    // A node without a write function is emitted as a header alone, and its children are not
    // visited.
    if (!descriptor->write)
        return 0;
    int err = descriptor->write(bs, descriptor);
    // Stops at the first failing node. What was written so far stays in the stream, so the caller
    // has to discard it.
    if (err < 0)
        return err;
    for (velmor_entry_t *entry = descriptor->children.head; entry; entry = entry->next) {
        if (!entry->data)
            continue;
        err = mp4sys_write_descriptor(bs, (mp4sys_descriptor_t *)entry->data);
        if (err < 0)
            return err;
    }
    return 0;
}

// Sets the size of the node and its descendants and returns the bytes the node takes, header
// included. Each body is measured by running its real write function, so sizes cannot drift from
// what is written. An SL configuration with predefined 2 counts 5 + 1 bytes: its size becomes 1
// and 6 is returned.
uint32_t mp4sys_update_sizes(mp4sys_descriptor_t *descriptor)
{
    assert(descriptor && "opaque_descriptor");
    // A counting stream: no buffer of its own, so bytes are only counted.
    velmor_bs_t counter = {};
    if (descriptor->write) {
        mp4sys_write_descriptor_header(&counter, descriptor);
        if (descriptor->write(&counter, descriptor) < 0)
            counter.buffer.store = 0;
    }
    // The header alone counts 5 bytes, so less means no write function or a failed one. Such a
    // node gets size 0 and adds nothing to its parent.
    if (counter.buffer.store < 5) {
        descriptor->size = 0;
        return 0;
    }
    // Kept in 64 bits so that adding up large children cannot wrap before the limit is applied.
    uint64_t total = counter.buffer.store;
    for (velmor_entry_t *entry = descriptor->children.head; entry; entry = entry->next)
        if (entry->data)
            total += mp4sys_update_sizes((mp4sys_descriptor_t *)entry->data);
    // Four size bytes hold 28 bits; larger trees are not representable and never built here.
    if (total - 5 > max_descriptor_size)
        total = max_descriptor_size + 5;
    // The size excludes the node's own 5 header bytes but includes the children's headers. An
    // ES_Descriptor with its 3 fixed bytes, an 18-byte decoder configuration and a 6-byte SL
    // configuration gets size 27 and returns 32.
    descriptor->size = (uint32_t)(total - 5);
    return (uint32_t)total;
}

// Takes a void pointer so that it can serve as the eliminator of the children lists. It does not
// take the node out of its parent's list, so for an attached node use mp4sys_remove_descriptor.
void mp4sys_destroy_descriptor(void *opaque)
{
    mp4sys_descriptor_t *descriptor = (mp4sys_descriptor_t *)opaque;
    if (!descriptor)
        return;
    // The order matters. The destructor runs while the node is intact, the children go next, and
    // the node's memory is freed last because the children's destructors still read its tag and
    // reference fields through their parent pointer.
    if (descriptor->destruct)
        descriptor->destruct(descriptor);
    velmor_list_clear(&descriptor->children);
    free(descriptor);
}

// The way to delete a node whether or not it is attached; null is ignored. The node and everything
// below it are gone afterwards.
void mp4sys_remove_descriptor(mp4sys_descriptor_t *descriptor)
{
    if (!descriptor)
        return;
    if (mp4sys_descriptor_t *parent = descriptor->parent) {
        for (velmor_entry_t *entry = parent->children.head; entry; entry = entry->next) {
            if (entry->data == descriptor) {
                // Removing the entry also destroys the node through the list's eliminator.
                // Returning here prevents a second destruction below.
                velmor_list_remove(&parent->children, entry);
                return;
            }
        }
    }
    // Reached for a root, and for a node that has a parent pointer but is not in the parent's
    // list, such as one with an unrecognised tag.
    mp4sys_destroy_descriptor(descriptor);
}

// Drops the parent's es_list reference to the node without destroying it, and leaves the children
// list as it is. Without a parent, or with one that is not an object descriptor, there is no such
// list and nothing happens.
void mp4sys_unlink_descriptor(mp4sys_descriptor_t *descriptor)
{
    assert(descriptor && "opaque_descriptor");
    mp4sys_descriptor_t *parent = descriptor->parent;
    if (!parent || !is_object_descriptor_tag(parent->tag))
        return;
    velmor_entry_list_t *list = &((mp4sys_ObjectDescriptor_t *)parent)->es_list;
    for (velmor_entry_t *entry = list->head; entry; entry = entry->next) {
        if (entry->data == descriptor) {
            entry->data = nullptr; // the list only refers: the node stays
            velmor_list_remove(list, entry);
            return;
        }
    }
}

// Creates an empty node under a decoder configuration and points decSpecificInfo at it. The caller
// fills in payload and size; the payload must come from the malloc family, since the destructor
// frees it.
mp4sys_DecoderSpecificInfo_t *mp4sys_add_decoder_specific_info(mp4sys_descriptor_t *decoder_config)
{
    if (!decoder_config || decoder_config->tag != MP4SYS_DECODER_CONFIG_DESCRIPTOR_TAG)
        return nullptr;
    mp4sys_DecoderSpecificInfo_t *dsi = new_node<mp4sys_DecoderSpecificInfo_t>(
        decoder_config, MP4SYS_DECODER_SPECIFIC_INFO_TAG, destroy_decoder_specific_info,
        mp4sys_write_decoder_specific_info);
    if (dsi)
        ((mp4sys_DecoderConfigDescriptor_t *)decoder_config)->decSpecificInfo = dsi;
    return dsi;
}

// Null means a wrong parent or no memory. On an ES_Descriptor that already has one, the reference
// moves to the new node while the old one remains a child and would still be written.
mp4sys_DecoderConfigDescriptor_t *mp4sys_add_decoder_config(mp4sys_descriptor_t *es)
{
    if (!es || es->tag != MP4SYS_ES_DESCRIPTOR_TAG)
        return nullptr;
    mp4sys_DecoderConfigDescriptor_t *dcd = new_node<mp4sys_DecoderConfigDescriptor_t>(
        es, MP4SYS_DECODER_CONFIG_DESCRIPTOR_TAG, destroy_decoder_config,
        mp4sys_write_decoder_config);
    if (dcd)
        ((mp4sys_ES_Descriptor_t *)es)->decConfigDescr = dcd;
    return dcd;
}

// The new node is zeroed, so its `predefined` is 0, the spelled-out form. A caller that wants a
// preset must set the number and the fields it implies.
mp4sys_SLConfigDescriptor_t *mp4sys_add_sl_config(mp4sys_descriptor_t *es)
{
    if (!es || es->tag != MP4SYS_ES_DESCRIPTOR_TAG)
        return nullptr;
    mp4sys_SLConfigDescriptor_t *sl = new_node<mp4sys_SLConfigDescriptor_t>(
        es, MP4SYS_SL_CONFIG_DESCRIPTOR_TAG, destroy_sl_config, mp4sys_write_sl_config);
    if (sl)
        ((mp4sys_ES_Descriptor_t *)es)->slConfigDescr = sl;
    return sl;
}

// Accepted only under the two MP4 tags. The node goes into two lists: the children, which own it,
// and es_list, which merely refers to it.
mp4sys_ES_ID_Inc_t *mp4sys_add_es_id_inc(mp4sys_descriptor_t *object_descriptor)
{
    if (!object_descriptor || (object_descriptor->tag != MP4SYS_MP4_IOD_TAG &&
                               object_descriptor->tag != MP4SYS_MP4_OD_TAG))
        return nullptr;
    mp4sys_ES_ID_Inc_t *inc = new_node<mp4sys_ES_ID_Inc_t>(
        object_descriptor, MP4SYS_ES_ID_INC_TAG, destroy_es_id_inc, mp4sys_write_es_id_inc);
    if (!inc)
        return nullptr;
    // When this second append fails the node is already owned by the parent, so it has to be
    // removed through the children list and not simply freed.
    if (velmor_list_append(&((mp4sys_ObjectDescriptor_t *)object_descriptor)->es_list, inc) < 0) {
        mp4sys_remove_descriptor(inc);
        return nullptr;
    }
    return inc;
}

// Printing.

void mp4sys_print_sl_config(FILE *fp, const mp4sys_SLConfigDescriptor_t *sl, int indent)
{
    velmor_print_indented(fp, indent, "predefined = %hhu\n", sl->predefined);
    // The detailed fields are shown only for the spelled-out form. For the presets they were not
    // in the data.
    if (sl->predefined == 0) {
        velmor_print_indented(fp, indent, "useAccessUnitStartFlag = %hhu\n", sl->useAccessUnitStartFlag);
        velmor_print_indented(fp, indent, "useAccessUnitEndFlag = %hhu\n", sl->useAccessUnitEndFlag);
        velmor_print_indented(fp, indent, "useRandomAccessPointFlag = %hhu\n", sl->useRandomAccessPointFlag);
        velmor_print_indented(fp, indent, "hasRandomAccessUnitsOnlyFlag = %hhu\n", sl->hasRandomAccessUnitsOnlyFlag);
        velmor_print_indented(fp, indent, "usePaddingFlag = %hhu\n", sl->usePaddingFlag);
        velmor_print_indented(fp, indent, "useTimeStampsFlag = %hhu\n", sl->useTimeStampsFlag);
        velmor_print_indented(fp, indent, "useIdleFlag = %hhu\n", sl->useIdleFlag);
        velmor_print_indented(fp, indent, "durationFlag = %hhu\n", sl->durationFlag);
        velmor_print_indented(fp, indent, "timeStampResolution = %u\n", sl->timeStampResolution);
        velmor_print_indented(fp, indent, "OCRResolution = %u\n", sl->OCRResolution);
        velmor_print_indented(fp, indent, "timeStampLength = %hhu\n", sl->timeStampLength);
        velmor_print_indented(fp, indent, "OCRLength = %hhu\n", sl->OCRLength);
        velmor_print_indented(fp, indent, "AU_Length = %hhu\n", sl->AU_Length);
        velmor_print_indented(fp, indent, "instantBitrateLength = %hhu\n", sl->instantBitrateLength);
        velmor_print_indented(fp, indent, "degradationPriorityLength = %hhu\n", sl->degradationPriorityLength);
        velmor_print_indented(fp, indent, "AU_seqNumLength = %hhu\n", sl->AU_seqNumLength);
        velmor_print_indented(fp, indent, "packetSeqNumLength = %hhu\n", sl->packetSeqNumLength);
        velmor_print_indented(fp, indent, "reserved = 0x%01hhx\n", sl->reserved);
    }
    if (sl->durationFlag) {
        velmor_print_indented(fp, indent, "timeScale = %u\n", sl->timeScale);
        velmor_print_indented(fp, indent, "accessUnitDuration = %hu\n", sl->accessUnitDuration);
        velmor_print_indented(fp, indent, "compositionUnitDuration = %hu\n", sl->compositionUnitDuration);
    }
    // The same condition under which read_sl_config reads the start stamps. They show as 0 when
    // the stamp length is 0.
    if (!sl->useTimeStampsFlag) {
        velmor_print_indented(fp, indent, "startDecodingTimeStamp = %llu\n",
                              (unsigned long long)sl->startDecodingTimeStamp);
        velmor_print_indented(fp, indent, "startCompositionTimeStamp = %llu\n",
                              (unsigned long long)sl->startCompositionTimeStamp);
    }
}

// Interprets the first word by tag and shows either the URL or the profile levels, as the reader
// does. The children are printed by mp4sys_print_descriptor.
void mp4sys_print_object_descriptor(FILE *fp, const mp4sys_ObjectDescriptor_t *od, int indent)
{
    velmor_print_indented(fp, indent, "ObjectDescriptorID = %hu\n", od->ObjectDescriptorID);
    velmor_print_indented(fp, indent, "URL_Flag = %hhu\n", od->URL_Flag);
    bool profiles = has_profile_levels(od->tag);
    if (profiles) {
        velmor_print_indented(fp, indent, "includeInlineProfileLevelFlag = %hhu\n",
                              od->includeInlineProfileLevelFlag);
        velmor_print_indented(fp, indent, "reserved = 0x%01hhx\n", od->reserved);
    } else {
        // Without profile levels the inline flag's bit counts as a fifth reserved bit. Flag 1 with
        // reserved 0xF is shown as 0x1F.
        velmor_print_indented(fp, indent, "reserved = 0x%02hhx\n",
                              (uint8_t)(od->includeInlineProfileLevelFlag << 4 | od->reserved));
    }
    if (od->URL_Flag) {
        velmor_print_indented(fp, indent, "URLlength = %hhu\n", od->URLlength);
        velmor_print_indented(fp, indent, "URLstring = %s\n", od->URLstring);
        return;
    }
    if (profiles) {
        velmor_print_indented(fp, indent, "ODProfileLevelIndication = 0x%02hhx\n", (uint8_t)od->ODProfileLevelIndication);
        velmor_print_indented(fp, indent, "sceneProfileLevelIndication = 0x%02hhx\n", (uint8_t)od->sceneProfileLevelIndication);
        velmor_print_indented(fp, indent, "audioProfileLevelIndication = 0x%02hhx\n", (uint8_t)od->audioProfileLevelIndication);
        velmor_print_indented(fp, indent, "visualProfileLevelIndication = 0x%02hhx\n", (uint8_t)od->visualProfileLevelIndication);
        velmor_print_indented(fp, indent, "graphicsProfileLevelIndication = 0x%02hhx\n", (uint8_t)od->graphicsProfileLevelIndication);
    }
}

// Prints the tag, the size and the fields of a known kind, then the children one level deeper.
// Null is accepted, so an empty esds box or list entry prints nothing.
void mp4sys_print_descriptor(FILE *fp, const mp4sys_descriptor_t *descriptor, int indent)
{
    if (!descriptor)
        return;
    uint8_t tag = (uint8_t)descriptor->tag;
    if (tag_names[tag])
        velmor_print_indented(fp, indent, "[tag = 0x%02hhx: %s]\n", tag, tag_names[tag]);
    else
        velmor_print_indented(fp, indent, "[tag = 0x%02hhx]\n", tag);
    int inner = indent + 1;
    velmor_print_indented(fp, inner, "expandableClassSize = %u\n", descriptor->size);
    switch (descriptor->tag) {
    case MP4SYS_ES_DESCRIPTOR_TAG: {
        const mp4sys_ES_Descriptor_t *es = (const mp4sys_ES_Descriptor_t *)descriptor;
        velmor_print_indented(fp, inner, "ES_ID = %hu\n", es->ES_ID);
        velmor_print_indented(fp, inner, "streamDependenceFlag = %hhu\n", es->streamDependenceFlag);
        velmor_print_indented(fp, inner, "URL_Flag = %hhu\n", es->URL_Flag);
        velmor_print_indented(fp, inner, "OCRstreamFlag = %hhu\n", es->OCRstreamFlag);
        velmor_print_indented(fp, inner, "streamPriority = %hhu\n", es->streamPriority);
        if (es->streamDependenceFlag)
            velmor_print_indented(fp, inner, "dependsOn_ES_ID = %hu\n", es->dependsOn_ES_ID);
        if (es->URL_Flag) {
            velmor_print_indented(fp, inner, "URLlength = %hhu\n", es->URLlength);
            velmor_print_indented(fp, inner, "URLstring = %s\n", es->URLstring);
        }
        if (es->OCRstreamFlag)
            velmor_print_indented(fp, inner, "OCR_ES_Id = %hu\n", es->OCR_ES_Id);
        break;
    }
    case MP4SYS_DECODER_CONFIG_DESCRIPTOR_TAG: {
        const mp4sys_DecoderConfigDescriptor_t *dcd =
            (const mp4sys_DecoderConfigDescriptor_t *)descriptor;
        uint8_t object_type = (uint8_t)dcd->objectTypeIndication;
        // The mask keeps the index within the 64 names.
        uint8_t stream_type = (uint8_t)(dcd->streamType & 0x3F);
        if (const char *name = object_type_name(object_type))
            velmor_print_indented(fp, inner, "objectTypeIndication = 0x%02hhx (%s)\n", object_type, name);
        else
            velmor_print_indented(fp, inner, "objectTypeIndication = 0x%02hhx\n", object_type);
        if (const char *name = stream_type_names[stream_type])
            velmor_print_indented(fp, inner, "streamType = 0x%02hhx (%s)\n", stream_type, name);
        else
            velmor_print_indented(fp, inner, "streamType = 0x%02hhx\n", stream_type);
        velmor_print_indented(fp, inner, "upStream = %hhu\n", dcd->upStream);
        velmor_print_indented(fp, inner, "reserved = %hhu\n", dcd->reserved);
        velmor_print_indented(fp, inner, "bufferSizeDB = %u\n", dcd->bufferSizeDB);
        velmor_print_indented(fp, inner, "maxBitrate = %u\n", dcd->maxBitrate);
        // An average of 0 is shown as a variable bitrate.
        velmor_print_indented(fp, inner, "avgBitrate = %u%s\n", dcd->avgBitrate,
                              dcd->avgBitrate ? "" : " (variable bitrate)");
        break;
    }
    case MP4SYS_DECODER_SPECIFIC_INFO_TAG: {
        const mp4sys_DecoderSpecificInfo_t *dsi = (const mp4sys_DecoderSpecificInfo_t *)descriptor;
        const mp4sys_descriptor_t *parent = descriptor->parent;
        // The payload can be decoded only with the parent's help, as it does not say what it
        // holds. For an MPEG-4 audio stream it is printed as an AudioSpecificConfig; for other
        // streams just tag and size appear.
        if (parent && parent->tag == MP4SYS_DECODER_CONFIG_DESCRIPTOR_TAG) {
            const mp4sys_DecoderConfigDescriptor_t *dcd =
                (const mp4sys_DecoderConfigDescriptor_t *)parent;
            if (dcd->streamType == MP4SYS_STREAM_TYPE_AUDIO &&
                dcd->objectTypeIndication == MP4SYS_OBJECT_TYPE_AUDIO_ISO_14496_3 && dsi->payload &&
                dsi->size)
                print_audio_specific_config(fp, dsi->payload, dsi->size, inner);
        }
        break;
    }
    case MP4SYS_SL_CONFIG_DESCRIPTOR_TAG:
        mp4sys_print_sl_config(fp, (const mp4sys_SLConfigDescriptor_t *)descriptor, inner);
        break;
    case MP4SYS_ES_ID_INC_TAG:
        velmor_print_indented(fp, inner, "Track_ID = %u\n",
                              ((const mp4sys_ES_ID_Inc_t *)descriptor)->Track_ID);
        break;
    case MP4SYS_OBJECT_DESCRIPTOR_TAG:
    case MP4SYS_INITIAL_OBJECT_DESCRIPTOR_TAG:
    case MP4SYS_MP4_IOD_TAG:
    case MP4SYS_MP4_OD_TAG:
        mp4sys_print_object_descriptor(fp, (const mp4sys_ObjectDescriptor_t *)descriptor, inner);
        break;
    default:
        break;
    }
    for (velmor_entry_t *entry = descriptor->children.head; entry; entry = entry->next)
        mp4sys_print_descriptor(fp, (const mp4sys_descriptor_t *)entry->data, inner);
}

// Prints the box header fields and then the descriptor tree. The file argument goes unused and has
// no name; it keeps the signature in line with the other arguments a box printer receives.
int mp4sys_print_esds(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    assert(!(box->manager & VELMOR_BINARY_CODED_BOX));
    isom_esds_t *esds = static_cast<isom_esds_t *>(box);
    char name[5];
    // Unpacks the type from its highest byte down, so the four characters come out in reading
    // order.
    for (int i = 0; i < 4; i++)
        name[i] = (char)(box->type.fourcc >> (24 - 8 * i));
    name[4] = '\0';
    velmor_print_indented(fp, level, "[%s: Elemental Stream Descriptor Box]\n", name);
    int inner = level + 1;
    velmor_print_indented(fp, inner, "position = %llu\n", (unsigned long long)box->pos);
    velmor_print_indented(fp, inner, "size = %llu\n", (unsigned long long)box->size);
    velmor_print_indented(fp, inner, "version = %hhu\n", box->version);
    velmor_print_indented(fp, inner, "flags = 0x%06x\n", box->flags & 0xFFFFFF);
    mp4sys_print_descriptor(fp, esds->ES, inner);
    return 0;
}

// Bridges to summaries and codec-specific records.

namespace {

// Frees the payload before the record that points to it, then resets the pointer, so calling it
// again does no harm.
void free_decoder_specific_info(mp4sys_decoder_params_t *params)
{
    if (params->dsi) {
        free(params->dsi->payload);
        free(params->dsi);
        params->dsi = nullptr;
    }
}

// Deep copy between two structured records. If copying the payload fails, dst keeps the copied
// plain values and has no dsi.
int copy_decoder_params(isom_codec_specific_t *dst, isom_codec_specific_t *src)
{
    assert(src && src->format == VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED && src->data.structured);
    assert(dst && dst->format == VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED && dst->data.structured);
    mp4sys_decoder_params_t *to = (mp4sys_decoder_params_t *)dst->data.structured;
    const mp4sys_decoder_params_t *from = (const mp4sys_decoder_params_t *)src->data.structured;
    // The old record has to go before the assignment below overwrites the only pointer to it.
    free_decoder_specific_info(to);
    *to = *from;
    // After the plain assignment both sides share one dsi. Without this reset,
    // mp4sys_set_decoder_specific_info would free the source's payload as the old one.
    to->dsi = nullptr;
    if (from->dsi && from->dsi->payload && from->dsi->payload_length)
        return mp4sys_set_decoder_specific_info(to, from->dsi->payload,
                                                from->dsi->payload_length);
    return 0;
}

// Adapts mp4sys_build_esds to the untyped signature that the hook table needs.
uint8_t *build_esds_hook(void *structured, uint32_t *size)
{
    return mp4sys_build_esds((const mp4sys_decoder_params_t *)structured, size);
}

// Frequency of a samplingFrequencyIndex 0..11 (the 7350 row carries 11 as well and is not
// reached); 0 for 12 to 14.
uint32_t frequency_of_index(uint32_t index)
{
    for (int row = 0; row < 12; row++)
        if (mp4a_sampling_frequency_table[row].index_0_11 == index)
            return mp4a_sampling_frequency_table[row].frequency;
    return 0;
}

} // namespace

// Filled by position, so the order must match the fields of the hook struct: record size, free,
// copy, parse from bytes, build bytes.
const isom_codec_specific_hooks_t isom_mp4sys_specific_hooks = {
    sizeof(mp4sys_decoder_params_t), mp4sys_free_decoder_params, copy_decoder_params,
    mp4sys_parse_esds, build_esds_hook};

// Stores its own copy of the payload, so the caller keeps ownership of the one passed in. Null
// arguments and a zero length give -4 and change nothing.
int mp4sys_set_decoder_specific_info(mp4sys_decoder_params_t *params, const uint8_t *payload,
                                     uint32_t length)
{
    if (!params || !payload || length == 0)
        return -4;
    mp4sys_decoder_specific_info_t *dsi =
        (mp4sys_decoder_specific_info_t *)calloc(1, sizeof(*dsi));
    if (!dsi)
        return -2;
    dsi->payload = (uint8_t *)velmor_copy_block(payload, length);
    if (!dsi->payload) {
        free(dsi);
        return -2;
    }
    dsi->payload_length = length;
    // The old data is released only after the new copy exists. A failed allocation thus leaves
    // params as they were, and the payload passed in may even be the one currently stored.
    free_decoder_specific_info(params);
    params->dsi = dsi;
    return 0;
}

// Takes a void pointer to fit the hook table. It frees the record itself too, so it must not be
// used on one that lives on the stack.
void mp4sys_free_decoder_params(void *params)
{
    if (!params)
        return;
    free_decoder_specific_info((mp4sys_decoder_params_t *)params);
    free(params);
}

// Fills the summary from the AudioSpecificConfig in the tree and appends a structured copy of the
// decoder parameters to it. The tree is only read. On a negative result some summary fields may
// already be changed, so the summary should not be used.
int mp4sys_setup_audio_summary(isom_audio_summary_t *summary, const mp4sys_ES_Descriptor_t *es)
{
    // A box's tree may start with any descriptor: only the tags tell what the nodes are.
    if (!summary || !es || es->tag != MP4SYS_ES_DESCRIPTOR_TAG || !es->decConfigDescr ||
        es->decConfigDescr->tag != MP4SYS_DECODER_CONFIG_DESCRIPTOR_TAG)
        return -1;
    const mp4sys_DecoderConfigDescriptor_t *dcd = es->decConfigDescr;
    const mp4sys_DecoderSpecificInfo_t *dsi = dcd->decSpecificInfo;
    if (dsi && dsi->tag != MP4SYS_DECODER_SPECIFIC_INFO_TAG)
        return -1;
    // Streams such as MP3 carry no DecoderSpecificInfo: nothing to learn, and no error.
    if (!dsi || dsi->size == 0 || !dsi->payload)
        return 0;
    // Built first and handed to the summary's list last, so until then each failure has to destroy
    // it here. Before isom_codec_specific_alloc succeeds a plain free is enough.
    isom_codec_specific_t *specific = (isom_codec_specific_t *)calloc(1, sizeof(*specific));
    if (!specific)
        return -2;
    specific->type = VELMOR_CODEC_SPECIFIC_DATA_TYPE_MP4SYS_DECODER_CONFIG;
    specific->format = VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED;
    if (isom_codec_specific_alloc(specific) < 0) {
        free(specific);
        return -2;
    }
    mp4sys_decoder_params_t *params = (mp4sys_decoder_params_t *)specific->data.structured;
    params->objectTypeIndication = dcd->objectTypeIndication;
    params->streamType = dcd->streamType;
    params->bufferSizeDB = dcd->bufferSizeDB;
    params->maxBitrate = dcd->maxBitrate;
    params->avgBitrate = dcd->avgBitrate;
    audio_specific_config_t *asc = audio_specific_config_parse(dsi->payload, dsi->size);
    if (!asc) {
        isom_codec_specific_destroy(specific);
        return -1;
    }
    summary->summary_type = VELMOR_SUMMARY_TYPE_AUDIO;
    summary->codec_type = VELMOR_CODEC_TYPE_ISO_MP4A;
    summary->audio_object_type = asc->audioObjectType;
    int err = 0;
    // Object types not listed keep the frequency, channels, sample size and frame length that the
    // summary already had, and this is no error.
    switch (asc->audioObjectType) {
    case 1: case 2: case 3: case 4: case 6: case 7: case 17:
    case 19: case 20: case 21: case 22: case 23: case 32: case 33: case 34: {
        uint32_t index = mp4a_sampling_frequency_index(asc->frequency_word);
        // Index 0xF means that the frequency is given explicitly in the configuration and not
        // through the table.
        if (index == 0xF) {
            summary->frequency = mp4a_sampling_frequency(asc->frequency_word);
        } else {
            summary->frequency = frequency_of_index(index);
            // Indexes 12 to 14 have no frequency and make the configuration invalid. The break
            // leaves the switch, so the clean-up below still runs.
            if (summary->frequency == 0) {
                err = -3;
                break;
            }
        }
        uint32_t configuration = mp4a_channel_configuration(asc->frequency_word);
        // Values up to 6 are the channel count itself, 7 stands for 8 channels, and larger ones
        // give 0, meaning not known from this field.
        summary->channels = configuration <= 6 ? configuration : configuration == 7 ? 8 : 0;
        summary->sample_size = 16;
        // The codec-specific part is read as this struct only for object types up to 23; for 32 to
        // 34 it is left alone. The pointer leads into asc and must not be used after asc is freed.
        const ga_specific_config_t *ga = asc->audioObjectType <= 23
                                             ? (const ga_specific_config_t *)asc->specific
                                             : nullptr;
        // The frame length depends on the object type. Only the types that reach the last branch
        // look at the frame length flag, which selects 960 over 1024; a missing record counts as
        // 1024.
        if (asc->audioObjectType == 3)
            summary->samples_per_frame = 1024;
        else if (asc->audioObjectType == 32)
            summary->samples_per_frame = 384;
        else if (asc->audioObjectType == 33 || asc->audioObjectType == 34)
            summary->samples_per_frame = 1152;
        else
            summary->samples_per_frame = ga && ga_frame_length_flag(ga) ? 960 : 1024;
        break;
    }
    case MP4A_AUDIO_OBJECT_TYPE_ALS: {
        const als_specific_config_t *als = (const als_specific_config_t *)asc->specific;
        if (!als) {
            err = -1;
            break;
        }
        summary->frequency = als->samp_freq;
        // Channels and frame length are stored less one, so 1 stands for two channels. The
        // resolution is likewise in bytes less one: 1 gives 8 * (1 + 1) = 16 bits.
        summary->channels = (uint32_t)als->channels + 1;
        summary->sample_size = 8 * (als_resolution(als) + 1);
        summary->samples_per_frame = (uint32_t)als->frame_length + 1;
        break;
    }
    default:
        break;
    }
    audio_specific_config_free(asc);
    // Each step runs only if those before it succeeded, so err keeps the first failure. The append
    // comes last because the summary owns the record from then on.
    if (err == 0)
        err = mp4sys_set_decoder_specific_info(params, dsi->payload, dsi->size);
    if (err == 0 && velmor_list_append(summary->codec_specific, specific) < 0)
        err = -2;
    if (err < 0)
        isom_codec_specific_destroy(specific);
    return err;
}

// Builds a temporary tree from the parameters, turns it into a complete esds box and discards the
// tree. The caller owns the returned bytes; null covers null params, lack of memory and an
// oversized payload.
uint8_t *mp4sys_build_esds(const mp4sys_decoder_params_t *params, uint32_t *length)
{
    if (!params)
        return nullptr;
    mp4sys_ES_Descriptor_t *es = new_node<mp4sys_ES_Descriptor_t>(
        nullptr, MP4SYS_ES_DESCRIPTOR_TAG, destroy_es_descriptor, mp4sys_write_es_descriptor);
    if (!es)
        return nullptr;
    uint8_t *bytes = nullptr;
    mp4sys_DecoderConfigDescriptor_t *dcd = mp4sys_add_decoder_config(es);
    // Declared before the first goto, since C++ does not allow a jump past an initialised variable
    // in the same scope.
    mp4sys_SLConfigDescriptor_t *sl = nullptr;
    if (!dcd)
        goto done;
    dcd->objectTypeIndication = params->objectTypeIndication;
    dcd->streamType = params->streamType;
    dcd->upStream = 0;
    dcd->reserved = 1;
    dcd->bufferSizeDB = params->bufferSizeDB;
    dcd->maxBitrate = params->maxBitrate;
    dcd->avgBitrate = params->avgBitrate;
    if (params->dsi && params->dsi->payload && params->dsi->payload_length) {
        // The 64 bytes leave room for what surrounds the payload. The outer size is the payload
        // plus 32: 3 for the ES_Descriptor, 18 for the decoder configuration, 5 for the payload's
        // own header and 6 for the SL configuration.
        if (params->dsi->payload_length > max_descriptor_size - 64)
            goto done;
        mp4sys_DecoderSpecificInfo_t *dsi = mp4sys_add_decoder_specific_info(dcd);
        if (!dsi)
            goto done;
        dsi->payload = (uint8_t *)velmor_copy_block(params->dsi->payload, params->dsi->payload_length);
        if (!dsi->payload)
            goto done;
        // Set only once the payload is in place. mp4sys_update_sizes relies on it to count the
        // payload bytes.
        dsi->size = params->dsi->payload_length;
    }
    // Added after the decoder configuration because children are written in the order they were
    // added.
    sl = mp4sys_add_sl_config(es);
    if (!sl)
        goto done;
    sl->predefined = 2;
    // The preset implies this flag, just as read_sl_config sets it. Left at 0, it would describe a
    // node with start stamps.
    sl->useTimeStampsFlag = 1;
    bytes = mp4sys_esds_box_bytes(es, length);
done:
    // Reached on success and failure alike. It frees the nodes and their payload copy; the
    // exported bytes do not depend on the tree.
    mp4sys_remove_descriptor(es);
    return bytes;
}

// Wraps a descriptor tree in a box with a 12-byte header: size, type, version and flags. It
// updates the sizes in the tree but does not take it over. With the smallest tree from
// mp4sys_build_esds, 32 bytes, the box has 44. `length` may be null.
uint8_t *mp4sys_esds_box_bytes(mp4sys_descriptor_t *es, uint32_t *length)
{
    if (!es)
        return nullptr;
    velmor_bs_t *bs = velmor_bs_create();
    if (!bs)
        return nullptr;
    velmor_bs_write_be32(bs, 0); // the size, patched once known
    velmor_bs_write_be32(bs, VELMOR_4CC('e', 's', 'd', 's'));
    velmor_bs_write_be32(bs, 0); // version and flags
    mp4sys_update_sizes(es);
    uint32_t size = 0;
    // The size is known only after everything has been written, hence the patching of the exported
    // bytes below. The stream is destroyed on both outcomes.
    uint8_t *bytes = mp4sys_write_descriptor(bs, es) < 0 ? nullptr : velmor_bs_export(bs, &size);
    velmor_bs_destroy(bs);
    if (!bytes)
        return nullptr;
    bytes[0] = (uint8_t)(size >> 24);
    bytes[1] = (uint8_t)(size >> 16);
    bytes[2] = (uint8_t)(size >> 8);
    bytes[3] = (uint8_t)size;
    if (length)
        *length = size;
    return bytes;
}

// Hook that turns the bytes of an esds box into structured decoder parameters. dst must already
// have its structured record. The parameters are copied out of a temporary tree, which is freed
// before returning.
int mp4sys_parse_esds(isom_codec_specific_t *dst, isom_codec_specific_t *src)
{
    assert(dst && dst->data.structured && src && src->data.unstructured);
    // Header, version and flags, and the smallest ES_Descriptor with its two children.
    if (src->size < 35)
        return -3;
    const uint8_t *box = src->data.unstructured;
    uint64_t box_size = (uint64_t)box[0] << 24 | box[1] << 16 | box[2] << 8 | box[3];
    uint32_t body = 8;
    // A 32-bit size of 1 announces a 64-bit size after the type, which moves the body from offset
    // 8 to 16. The minimum of 35 bytes checked above makes these reads and the later offset of 20
    // valid.
    if (box_size == 1) {
        box_size = 0;
        for (int i = 8; i < 16; i++)
            box_size = box_size << 8 | box[i];
        body = 16;
    }
    // The box has to fill the source exactly; both trailing bytes and a truncated box are refused.
    if (box_size != src->size)
        return -3;
    uint32_t descriptors = body + 4; // behind version and flags
    velmor_bs_t *bs = velmor_bs_create();
    if (!bs)
        return -2;
    int err = velmor_bs_import(bs, box + descriptors, src->size - descriptors);
    if (err < 0) {
        velmor_bs_destroy(bs);
        return err;
    }
    mp4sys_descriptor_t *tree = mp4sys_read_descriptor(bs, nullptr);
    // The stream can go at once, since the tree holds its own copies of what it read.
    velmor_bs_destroy(bs);
    // The tag is checked before the cast, because the box may begin with any descriptor. A failed
    // read and a wrong kind both end up as a null dcd.
    const mp4sys_DecoderConfigDescriptor_t *dcd =
        tree && tree->tag == MP4SYS_ES_DESCRIPTOR_TAG ? ((mp4sys_ES_Descriptor_t *)tree)->decConfigDescr
                                                      : nullptr;
    if (!dcd || dcd->tag != MP4SYS_DECODER_CONFIG_DESCRIPTOR_TAG ||
        (dcd->decSpecificInfo && dcd->decSpecificInfo->tag != MP4SYS_DECODER_SPECIFIC_INFO_TAG)) {
        mp4sys_remove_descriptor(tree);
        return -3;
    }
    mp4sys_decoder_params_t *params = (mp4sys_decoder_params_t *)dst->data.structured;
    params->objectTypeIndication = dcd->objectTypeIndication;
    params->streamType = dcd->streamType;
    params->bufferSizeDB = dcd->bufferSizeDB;
    params->maxBitrate = dcd->maxBitrate;
    params->avgBitrate = dcd->avgBitrate;
    const mp4sys_DecoderSpecificInfo_t *dsi = dcd->decSpecificInfo;
    // The payload is copied because the tree that owns it is removed next. A failure here becomes
    // the result, after the tree has been freed.
    if (dsi && dsi->payload && dsi->size)
        err = mp4sys_set_decoder_specific_info(params, dsi->payload, dsi->size);
    mp4sys_remove_descriptor(tree);
    return err;
}

// The first decoder configuration record in the summary decides, and later ones are not looked at.
// The result is 0 when there is none or it cannot be converted.
uint32_t mp4sys_get_object_type_indication(const isom_summary_t *summary)
{
    if (!summary || !summary->codec_specific)
        return 0;
    for (velmor_entry_t *entry = summary->codec_specific->head; entry; entry = entry->next) {
        isom_codec_specific_t *specific = (isom_codec_specific_t *)entry->data;
        if (!specific || specific->type != VELMOR_CODEC_SPECIFIC_DATA_TYPE_MP4SYS_DECODER_CONFIG)
            continue;
        if (specific->format == VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED)
            return specific->data.structured
                       ? ((mp4sys_decoder_params_t *)specific->data.structured)->objectTypeIndication
                       : 0;
        // A record still in byte form is converted to a temporary structured copy. The value is
        // taken out before that copy is destroyed, and the summary's own record stays in the list.
        isom_codec_specific_t *parsed =
            isom_codec_specific_convert(specific, VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED);
        if (!parsed)
            return 0;
        uint32_t object_type = ((mp4sys_decoder_params_t *)parsed->data.structured)->objectTypeIndication;
        isom_codec_specific_destroy(parsed);
        return object_type;
    }
    return 0;
}
