// Box model of the container library: the 20-byte type value, the common box header, state
// bits, sentinels, sibling precedence, attachment, the full-box rule, header serialisation and
// the tree operations. Setting up a new box (which chooses its writer) is core/new's.
//
// Box records derive from isom_box_t (`struct isom_moov_t : isom_box_t { ... }`), so a record
// pointer converts to an isom_box_t pointer without a cast and the header members come first.
// The ROOT (velmor_root_t) and the file record (velmor_file_t) do the same; both are defined
// in core/box/file_record.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "container/common/list.h"
#include "container/common/logger.h"

struct velmor_root_t;
struct velmor_file_t;
struct velmor_bs_t;

// Four characters as a number, first character in the most significant byte.
#define VELMOR_4CC(a, b, c, d)                                                           \
    ((uint32_t)(uint8_t)(a) << 24 | (uint32_t)(uint8_t)(b) << 16 |                       \
     (uint32_t)(uint8_t)(c) << 8 | (uint32_t)(uint8_t)(d))

// Box and codec type. Equal only when all 20 bytes are equal; all zero means unset.
struct isom_type_tag_t {
    uint32_t fourcc;
    struct {
        uint32_t fourcc; // first four bytes of the extended type, first byte most significant
        uint8_t id[12];  // the other twelve bytes
    } user;
};
static_assert(sizeof(isom_type_tag_t) == 20, "the type value is 20 bytes");

// The UUID tails that make a four-character code into an extended type.
#define VELMOR_ISO_TYPE_ID {0x00, 0x11, 0x00, 0x10, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}
#define VELMOR_QT_TYPE_ID {0x0F, 0x11, 0x4D, 0xA5, 0xBF, 0x4E, 0xF2, 0xC4, 0x8C, 0x6A, 0xA1, 0x1E}

constexpr isom_type_tag_t isom_iso_type(uint32_t code)
{
    return isom_type_tag_t{code, {code, VELMOR_ISO_TYPE_ID}};
}

constexpr isom_type_tag_t isom_qt_type(uint32_t code)
{
    return isom_type_tag_t{code, {code, VELMOR_QT_TYPE_ID}};
}

// 1 when all 20 bytes are equal, else 0. Defined in box.cpp, so that the fuzz build does not
// trace its comparisons, made in every walk over a type table.
int isom_type_equal(const isom_type_tag_t &a, const isom_type_tag_t &b);

// The index of the first of `count` rows whose type equals `type`, or `count` when none does.
// `first` is the first row's type, each next row's `stride` bytes further. Defined in box.cpp
// for the same reason as isom_type_equal: tables of box types are walked for every box.
size_t isom_find_type_row(const isom_type_tag_t *first, size_t count, size_t stride,
                          const isom_type_tag_t &type);

// The first row of `rows` (records with an isom_type_tag_t member `type`) whose type equals
// `type`; null when none does.
template <typename Row, size_t N>
const Row *isom_find_type_row(const Row (&rows)[N], const isom_type_tag_t &type)
{
    size_t i = isom_find_type_row(&rows[0].type, N, sizeof(Row), type);
    return i < N ? &rows[i] : nullptr;
}

// 1 when any byte is non-zero. `box_type` must not be null.
int isom_type_is_set(const isom_type_tag_t *box_type);

// Box types (the sample-entry types are the codec types of codecs/codec_types.h).
#define VELMOR_DEFINE_ISO_BOX(tag, a, b, c, d)                                           \
    inline constexpr isom_type_tag_t VELMOR_BOX_TYPE_ISO_##tag = isom_iso_type(VELMOR_4CC(a, b, c, d));
#define VELMOR_DEFINE_QT_BOX(tag, a, b, c, d)                                            \
    inline constexpr isom_type_tag_t VELMOR_BOX_TYPE_QT_##tag = isom_qt_type(VELMOR_4CC(a, b, c, d));

VELMOR_DEFINE_ISO_BOX(FTYP, 'f', 't', 'y', 'p')
VELMOR_DEFINE_ISO_BOX(STYP, 's', 't', 'y', 'p')
VELMOR_DEFINE_ISO_BOX(MOOV, 'm', 'o', 'o', 'v')
VELMOR_DEFINE_ISO_BOX(MVHD, 'm', 'v', 'h', 'd')
VELMOR_DEFINE_ISO_BOX(IODS, 'i', 'o', 'd', 's')
VELMOR_DEFINE_ISO_BOX(TRAK, 't', 'r', 'a', 'k')
VELMOR_DEFINE_ISO_BOX(TKHD, 't', 'k', 'h', 'd')
VELMOR_DEFINE_ISO_BOX(TREF, 't', 'r', 'e', 'f')
VELMOR_DEFINE_ISO_BOX(EDTS, 'e', 'd', 't', 's')
VELMOR_DEFINE_ISO_BOX(ELST, 'e', 'l', 's', 't')
VELMOR_DEFINE_ISO_BOX(MDIA, 'm', 'd', 'i', 'a')
VELMOR_DEFINE_ISO_BOX(MDHD, 'm', 'd', 'h', 'd')
VELMOR_DEFINE_ISO_BOX(HDLR, 'h', 'd', 'l', 'r')
VELMOR_DEFINE_ISO_BOX(MINF, 'm', 'i', 'n', 'f')
VELMOR_DEFINE_ISO_BOX(VMHD, 'v', 'm', 'h', 'd')
VELMOR_DEFINE_ISO_BOX(SMHD, 's', 'm', 'h', 'd')
VELMOR_DEFINE_ISO_BOX(HMHD, 'h', 'm', 'h', 'd')
VELMOR_DEFINE_ISO_BOX(NMHD, 'n', 'm', 'h', 'd')
VELMOR_DEFINE_ISO_BOX(DINF, 'd', 'i', 'n', 'f')
VELMOR_DEFINE_ISO_BOX(DREF, 'd', 'r', 'e', 'f')
VELMOR_DEFINE_ISO_BOX(URL, 'u', 'r', 'l', ' ')
VELMOR_DEFINE_ISO_BOX(URN, 'u', 'r', 'n', ' ')
VELMOR_DEFINE_ISO_BOX(STBL, 's', 't', 'b', 'l')
VELMOR_DEFINE_ISO_BOX(STSD, 's', 't', 's', 'd')
VELMOR_DEFINE_ISO_BOX(STTS, 's', 't', 't', 's')
VELMOR_DEFINE_ISO_BOX(CTTS, 'c', 't', 't', 's')
VELMOR_DEFINE_ISO_BOX(CSLG, 'c', 's', 'l', 'g')
VELMOR_DEFINE_ISO_BOX(STSS, 's', 't', 's', 's')
VELMOR_DEFINE_ISO_BOX(SDTP, 's', 'd', 't', 'p')
VELMOR_DEFINE_ISO_BOX(STSC, 's', 't', 's', 'c')
VELMOR_DEFINE_ISO_BOX(STSZ, 's', 't', 's', 'z')
VELMOR_DEFINE_ISO_BOX(STZ2, 's', 't', 'z', '2')
VELMOR_DEFINE_ISO_BOX(STCO, 's', 't', 'c', 'o')
VELMOR_DEFINE_ISO_BOX(CO64, 'c', 'o', '6', '4')
VELMOR_DEFINE_ISO_BOX(STSL, 's', 't', 's', 'l')
VELMOR_DEFINE_ISO_BOX(SRAT, 's', 'r', 'a', 't')
VELMOR_DEFINE_ISO_BOX(SGPD, 's', 'g', 'p', 'd')
VELMOR_DEFINE_ISO_BOX(SBGP, 's', 'b', 'g', 'p')
VELMOR_DEFINE_ISO_BOX(UDTA, 'u', 'd', 't', 'a')
VELMOR_DEFINE_ISO_BOX(CHPL, 'c', 'h', 'p', 'l')
VELMOR_DEFINE_ISO_BOX(CPRT, 'c', 'p', 'r', 't')
VELMOR_DEFINE_ISO_BOX(META, 'm', 'e', 't', 'a')
VELMOR_DEFINE_ISO_BOX(ILST, 'i', 'l', 's', 't')
VELMOR_DEFINE_ISO_BOX(MEAN, 'm', 'e', 'a', 'n')
VELMOR_DEFINE_ISO_BOX(NAME, 'n', 'a', 'm', 'e')
VELMOR_DEFINE_ISO_BOX(DATA, 'd', 'a', 't', 'a')
VELMOR_DEFINE_ISO_BOX(MVEX, 'm', 'v', 'e', 'x')
VELMOR_DEFINE_ISO_BOX(MEHD, 'm', 'e', 'h', 'd')
VELMOR_DEFINE_ISO_BOX(TREX, 't', 'r', 'e', 'x')
VELMOR_DEFINE_ISO_BOX(MOOF, 'm', 'o', 'o', 'f')
VELMOR_DEFINE_ISO_BOX(MFHD, 'm', 'f', 'h', 'd')
VELMOR_DEFINE_ISO_BOX(TRAF, 't', 'r', 'a', 'f')
VELMOR_DEFINE_ISO_BOX(TFHD, 't', 'f', 'h', 'd')
VELMOR_DEFINE_ISO_BOX(TFDT, 't', 'f', 'd', 't')
VELMOR_DEFINE_ISO_BOX(TRUN, 't', 'r', 'u', 'n')
VELMOR_DEFINE_ISO_BOX(MFRA, 'm', 'f', 'r', 'a')
VELMOR_DEFINE_ISO_BOX(TFRA, 't', 'f', 'r', 'a')
VELMOR_DEFINE_ISO_BOX(MFRO, 'm', 'f', 'r', 'o')
VELMOR_DEFINE_ISO_BOX(SIDX, 's', 'i', 'd', 'x')
VELMOR_DEFINE_ISO_BOX(MDAT, 'm', 'd', 'a', 't')
VELMOR_DEFINE_ISO_BOX(FREE, 'f', 'r', 'e', 'e')
VELMOR_DEFINE_ISO_BOX(SKIP, 's', 'k', 'i', 'p')
VELMOR_DEFINE_ISO_BOX(UUID, 'u', 'u', 'i', 'd')
VELMOR_DEFINE_ISO_BOX(ESDS, 'e', 's', 'd', 's')
VELMOR_DEFINE_ISO_BOX(BTRT, 'b', 't', 'r', 't')
VELMOR_DEFINE_ISO_BOX(COLR, 'c', 'o', 'l', 'r')
VELMOR_DEFINE_ISO_BOX(CLAP, 'c', 'l', 'a', 'p')
VELMOR_DEFINE_ISO_BOX(PASP, 'p', 'a', 's', 'p')
VELMOR_DEFINE_ISO_BOX(FTAB, 'f', 't', 'a', 'b')
VELMOR_DEFINE_ISO_BOX(AVCC, 'a', 'v', 'c', 'C')
VELMOR_DEFINE_ISO_BOX(HVCC, 'h', 'v', 'c', 'C')
VELMOR_DEFINE_ISO_BOX(DVC1, 'd', 'v', 'c', '1')
VELMOR_DEFINE_ISO_BOX(DAC3, 'd', 'a', 'c', '3')
VELMOR_DEFINE_ISO_BOX(DEC3, 'd', 'e', 'c', '3')
VELMOR_DEFINE_ISO_BOX(DDTS, 'd', 'd', 't', 's')
VELMOR_DEFINE_ISO_BOX(DAMR, 'd', 'a', 'm', 'r')
VELMOR_DEFINE_ISO_BOX(ALAC, 'a', 'l', 'a', 'c')
VELMOR_DEFINE_ISO_BOX(ALIS, 'a', 'l', 'i', 's')
VELMOR_DEFINE_ISO_BOX(RSRC, 'r', 's', 'r', 'c')
VELMOR_DEFINE_ISO_BOX(TIMS, 't', 'i', 'm', 's')
VELMOR_DEFINE_ISO_BOX(TSRO, 't', 's', 'r', 'o')
VELMOR_DEFINE_ISO_BOX(TSSY, 't', 's', 's', 'y')
VELMOR_DEFINE_ISO_BOX(HNTI, 'h', 'n', 't', 'i')
VELMOR_DEFINE_ISO_BOX(RTP, 'r', 't', 'p', ' ')
VELMOR_DEFINE_ISO_BOX(SDP, 's', 'd', 'p', ' ')

VELMOR_DEFINE_QT_BOX(TAPT, 't', 'a', 'p', 't')
VELMOR_DEFINE_QT_BOX(CLEF, 'c', 'l', 'e', 'f')
VELMOR_DEFINE_QT_BOX(PROF, 'p', 'r', 'o', 'f')
VELMOR_DEFINE_QT_BOX(ENOF, 'e', 'n', 'o', 'f')
VELMOR_DEFINE_QT_BOX(GMHD, 'g', 'm', 'h', 'd')
VELMOR_DEFINE_QT_BOX(GMIN, 'g', 'm', 'i', 'n')
VELMOR_DEFINE_QT_BOX(TEXT, 't', 'e', 'x', 't')
VELMOR_DEFINE_QT_BOX(CTAB, 'c', 't', 'a', 'b')
VELMOR_DEFINE_QT_BOX(STPS, 's', 't', 'p', 's')
VELMOR_DEFINE_QT_BOX(META, 'm', 'e', 't', 'a')
VELMOR_DEFINE_QT_BOX(ILST, 'i', 'l', 's', 't')
VELMOR_DEFINE_QT_BOX(KEYS, 'k', 'e', 'y', 's')
VELMOR_DEFINE_QT_BOX(WAVE, 'w', 'a', 'v', 'e')
VELMOR_DEFINE_QT_BOX(FRMA, 'f', 'r', 'm', 'a')
VELMOR_DEFINE_QT_BOX(ENDA, 'e', 'n', 'd', 'a')
VELMOR_DEFINE_QT_BOX(MP4A, 'm', 'p', '4', 'a')
VELMOR_DEFINE_QT_BOX(ESDS, 'e', 's', 'd', 's')
VELMOR_DEFINE_QT_BOX(ALAC, 'a', 'l', 'a', 'c')
VELMOR_DEFINE_QT_BOX(CHAN, 'c', 'h', 'a', 'n')
VELMOR_DEFINE_QT_BOX(GLBL, 'g', 'l', 'b', 'l')
VELMOR_DEFINE_QT_BOX(COLR, 'c', 'o', 'l', 'r')
VELMOR_DEFINE_QT_BOX(GAMA, 'g', 'a', 'm', 'a')
VELMOR_DEFINE_QT_BOX(FIEL, 'f', 'i', 'e', 'l')
VELMOR_DEFINE_QT_BOX(CLLI, 'c', 'l', 'l', 'i')
VELMOR_DEFINE_QT_BOX(MDCV, 'm', 'd', 'c', 'v')
VELMOR_DEFINE_QT_BOX(CSPC, 'c', 's', 'p', 'c')
VELMOR_DEFINE_QT_BOX(SGBT, 's', 'g', 'b', 't')
VELMOR_DEFINE_QT_BOX(WLOC, 'W', 'L', 'O', 'C')
VELMOR_DEFINE_QT_BOX(LOOP, 'L', 'O', 'O', 'P')
VELMOR_DEFINE_QT_BOX(SELO, 'S', 'e', 'l', 'O')
VELMOR_DEFINE_QT_BOX(ALLF, 'A', 'l', 'l', 'F')
// The terminator of a QuickTime 'wave': code 0 in QuickTime form, which counts as set.
inline constexpr isom_type_tag_t VELMOR_BOX_TYPE_QT_TERMINATOR = isom_qt_type(0);

#undef VELMOR_DEFINE_ISO_BOX
#undef VELMOR_DEFINE_QT_BOX

// `manager` bits.
enum : uint32_t {
    VELMOR_UNKNOWN_BOX = 0x001,        // type unknown to the reader, kept with its payload
    VELMOR_PRINT_ONLY_BOX = 0x002,     // made only to be printed; the print queue removes it
    VELMOR_QT_FORM = 0x004,            // stored in its QuickTime form
    VELMOR_VISUAL_ENTRY = 0x008,       // a visual sample entry
    VELMOR_AUDIO_ENTRY = 0x010,        // an audio sample entry
    VELMOR_VERSION_FLAGS_READ = 0x020, // version and flags came from the file
    VELMOR_SIZE_TO_END = 0x040,        // size field 0: extends to the end of its container
    VELMOR_INCOMPLETE_BOX = 0x080,     // ends beyond the available data, or size not final
    VELMOR_BINARY_CODED_BOX = 0x100,   // held as raw bytes in `binary`
    VELMOR_PLACEHOLDER = 0x200,        // an 'mdat' written before its size is known
    VELMOR_SENTINEL_BOX = 0x800,       // the record is a sentinel
};

// Sibling precedence: greater values come first; equal values keep attachment order.
enum : uint64_t {
    VELMOR_PRECEDENCE_FIRST = 0xFFFFFFFF00800000ULL,        // 'ftyp', 'styp'
    VELMOR_PRECEDENCE_FRMA = 0xFFEEEFEE00000000ULL,         // first child of a QuickTime 'wave'
    VELMOR_PRECEDENCE_HEADER = 0xFFEEEEEE00000000ULL,       // header boxes, sample entries
    VELMOR_PRECEDENCE_AFTER_HEADER = 0xFFEEEDEE00000000ULL, // 'btrt', 'tfdt', QuickTime 'esds'
    VELMOR_PRECEDENCE_IODS = 0xFFEEECEE00000000ULL,
    VELMOR_PRECEDENCE_SIDX = 0x0080010000000000ULL,
    VELMOR_PRECEDENCE_DEFAULT = 0x0080000000000000ULL,
    VELMOR_PRECEDENCE_STEP = 0x0000010000000000ULL,         // the usual order below the default
    VELMOR_PRECEDENCE_COLR = 0x001001FF00000000ULL,
    VELMOR_PRECEDENCE_CLAP = 0x001000FF00000000ULL,
    VELMOR_PRECEDENCE_PASP = 0x000FFFFF00000000ULL,         // 'pasp', 'chan'
    VELMOR_PRECEDENCE_LAST = 0x0000000000800000ULL,         // 'wave' terminator, 'mfra', 'mfro'
};

struct isom_box_t;
typedef void (*isom_destruct_t)(isom_box_t *box);
typedef int32_t (*isom_write_t)(velmor_bs_t *bs, isom_box_t *box);

// The common header of every box record, of the ROOT and of the file record.
struct isom_box_t {
    const velmor_class_t *class_; // "box", or "box_default" in a sentinel
    velmor_root_t *root;
    velmor_file_t *file;          // a file record points to itself
    isom_box_t *parent;           // the file record for top-level boxes
    isom_box_t *sentinel;         // the sentinel of this type; null in a binary-coded box
    uint8_t *binary;              // the whole box as raw bytes (binary-coded boxes); owned
    isom_destruct_t destruct;     // type-specific part of destruction; may be null
    isom_write_t write;           // chosen at creation
    uint64_t offset_in_parent;    // byte distance of the parent member referring to this box; 0: none
    uint32_t manager;
    uint64_t precedence;
    uint64_t pos;                 // file position of the first byte
    velmor_entry_list_t children; // owns the child boxes, in precedence order
    uint64_t size;                // whole box, header included
    isom_type_tag_t type;
    uint8_t version;              // full boxes only
    uint32_t flags;               // full boxes only; 24 bits
};

// True for a live box: not null and not a sentinel.
#define VELMOR_IS_EXISTING_BOX(box_ptr)                                                  \
    ((box_ptr) != nullptr && !((box_ptr)->manager & VELMOR_SENTINEL_BOX))

// A box of a type the reader does not know: its payload after the header.
struct isom_unknown_box_t : isom_box_t {
    uint32_t unknown_size;
    uint8_t *unknown_field; // owned
};

// Class records of live boxes ("box") and of sentinels ("box_default").
extern const velmor_class_t velmor_box_class;
extern const velmor_class_t velmor_box_default_class;

// Sentinels: constant, read-only records that stand for absent boxes. Each box record type
// has one, named after its record (`isom_moov_sentinel` for isom_moov_t).
extern const isom_box_t isom_box_sentinel;                 // the bare header; its own parent
extern const isom_unknown_box_t isom_unknown_box_sentinel; // what the finders return
// The ROOT template and the file template (box_sentinels.cpp).
extern const velmor_root_t velmor_root_sentinel;
extern const velmor_file_t velmor_file_sentinel;

// The header part of a sentinel's initialiser; `self` is the sentinel being defined:
//   extern const isom_moov_t isom_moov_sentinel;                       (header)
//   const isom_moov_t isom_moov_sentinel = {
//       VELMOR_SENTINEL_HEADER(isom_moov_sentinel),
//       VELMOR_SENTINEL_PTR(isom_mvhd_sentinel), ... };                  (source)
// Slots point at their child type's sentinels; lists are `{}`; everything else is zero.
#define VELMOR_SENTINEL_HEADER(self)                                                     \
    {&velmor_box_default_class,                                                          \
     const_cast<velmor_root_t *>(&velmor_root_sentinel),                                 \
     const_cast<velmor_file_t *>(&velmor_file_sentinel),                                 \
     const_cast<isom_box_t *>(&isom_box_sentinel),                                       \
     const_cast<isom_box_t *>(static_cast<const isom_box_t *>(&(self))),                 \
     nullptr, nullptr, nullptr, 0, VELMOR_SENTINEL_BOX, 0, 0, {}, 0, {}, 0, 0}

// A sentinel as the mutable pointer that slots and results carry. Nothing writes through it.
#define VELMOR_SENTINEL_PTR(sentinel_object)                                            \
    (const_cast<std::remove_const_t<std::remove_reference_t<decltype(sentinel_object)>> *>( \
        &(sentinel_object)))

// Byte distance of `member` from the start of the record `record` points to; this is what
// `offset_in_parent` holds (offsetof does not apply to records with a base).
#define VELMOR_MEMBER_OFFSET(record, member)                                             \
    ((uint64_t)((const char *)&(record)->member - (const char *)(record)))

// The parent member that `offset_in_parent` designates, or null when there is none.
void *isom_parent_member(const isom_box_t *box);

// Least common multiple; 0 when either is 0; wraps modulo 2^64.
uint64_t isom_lcm(uint64_t a, uint64_t b);

// Appends `child` to `parent`'s children, sorted into place unless the file is being read.
// 0, or -2 when the list entry cannot be allocated (the child is then not in the list).
int isom_box_attach(isom_box_t *parent, isom_box_t *child);

// Moves the last child before every sibling of smaller precedence.
void isom_box_sort_last_child(isom_box_t *parent);

// 1 when the box carries version and flags.
int isom_type_is_full_box(const isom_box_t *box);

// Size, type and extended type, big-endian. Failures stay in the stream's error flag.
void isom_write_base_header(velmor_bs_t *bs, const isom_box_t *box);

// The base header, then version and flags for full boxes. A null box sets the error flag.
void isom_write_box_header(velmor_bs_t *bs, const isom_box_t *box);

// Tree operations (box_tree.cpp).

// The eliminator of every `children` list: destroys one box and everything under it.
void isom_box_destroy_tree(void *box);

// First existing box of the list with that type, or the unknown-box sentinel.
isom_box_t *isom_find_child_by_type(const velmor_entry_list_t *list, const isom_type_tag_t &type);

// The same, skipping binary-coded boxes.
isom_box_t *isom_find_parsed_child_by_type(const velmor_entry_list_t *list,
                                           const isom_type_tag_t &type);

// Takes the box out of the parent's typed list that `offset_in_parent` designates.
void isom_unlink_from_parent_list(isom_box_t *box);

// Removes the box from its parent and destroys it with everything under it. Null and
// sentinels are ignored.
void isom_box_remove(isom_box_t *box);
