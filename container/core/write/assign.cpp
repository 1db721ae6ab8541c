// Writer choice for new boxes and the three generic writers (raw bytes, unknown boxes,
// header-only containers).
#include <cassert>

#include "container/codecs/codec_types.h"
#include "container/core/box/box_types.h"
#include "container/core/box/file_record.h"
#include "container/core/write/write.h"

namespace {

// Picks the function that will serialise a box and stores it in the box's `write` member, to be
// called later with a stream and the same box. isom_assign_writer decides by the box's manager
// flags first, then by its place in the tree, then by the constant type table, and last by a
// fallback to the unknown-box layout. The place has to win over the table because the parent can
// decide the layout of a child. A box must therefore be linked to its parent, and a sample entry's
// track must have its handler, before a writer is assigned.
struct writer_row_t {
    isom_type_tag_t type;
    isom_write_t writer;
};

// A constant table: built before any box is made, and the same for every thread.
constexpr writer_row_t writer_by_box_type[] = {
    {VELMOR_BOX_TYPE_ISO_MOOV, write_box_header_only},
    {VELMOR_BOX_TYPE_ISO_TRAK, write_box_header_only},
    {VELMOR_BOX_TYPE_QT_TAPT, write_box_header_only},
    {VELMOR_BOX_TYPE_ISO_EDTS, write_box_header_only},
    {VELMOR_BOX_TYPE_ISO_TREF, write_box_header_only},
    {VELMOR_BOX_TYPE_ISO_MDIA, write_box_header_only},
    {VELMOR_BOX_TYPE_ISO_MINF, write_box_header_only},
    {VELMOR_BOX_TYPE_ISO_NMHD, write_box_header_only},
    {VELMOR_BOX_TYPE_QT_GMHD, write_box_header_only},
    {VELMOR_BOX_TYPE_ISO_DINF, write_box_header_only},
    {VELMOR_BOX_TYPE_ISO_STBL, write_box_header_only},
    {VELMOR_BOX_TYPE_QT_WAVE, write_box_header_only},
    {VELMOR_BOX_TYPE_ISO_UDTA, write_box_header_only},
    {VELMOR_BOX_TYPE_ISO_HNTI, write_box_header_only},
    {VELMOR_BOX_TYPE_ISO_MVEX, write_box_header_only},
    {VELMOR_BOX_TYPE_ISO_MOOF, write_box_header_only},
    {VELMOR_BOX_TYPE_ISO_TRAF, write_box_header_only},
    {VELMOR_BOX_TYPE_ISO_META, write_box_header_only},
    {VELMOR_BOX_TYPE_QT_META, write_box_header_only},
    {VELMOR_BOX_TYPE_ISO_ILST, write_box_header_only},
    {VELMOR_BOX_TYPE_QT_ILST, write_box_header_only},
    {VELMOR_BOX_TYPE_QT_GLBL, write_unknown_box},
    {VELMOR_BOX_TYPE_ISO_FREE, write_unknown_box},
    {VELMOR_BOX_TYPE_ISO_SKIP, write_unknown_box},
    {VELMOR_BOX_TYPE_ISO_FTYP, isom_write_ftyp},
    {VELMOR_BOX_TYPE_ISO_STYP, isom_write_ftyp},
    {VELMOR_BOX_TYPE_ISO_SIDX, isom_write_sidx},
    {VELMOR_BOX_TYPE_ISO_MVHD, isom_write_mvhd},
    {VELMOR_BOX_TYPE_ISO_IODS, isom_write_esds},
    {VELMOR_BOX_TYPE_ISO_ESDS, isom_write_esds},
    {VELMOR_BOX_TYPE_QT_CTAB, isom_write_ctab},
    {VELMOR_BOX_TYPE_ISO_TKHD, isom_write_tkhd},
    {VELMOR_BOX_TYPE_QT_CLEF, isom_write_clef},
    {VELMOR_BOX_TYPE_QT_PROF, isom_write_clef},
    {VELMOR_BOX_TYPE_QT_ENOF, isom_write_clef},
    {VELMOR_BOX_TYPE_ISO_ELST, isom_write_elst},
    {VELMOR_BOX_TYPE_ISO_MDHD, isom_write_mdhd},
    {VELMOR_BOX_TYPE_ISO_HDLR, isom_write_hdlr},
    {VELMOR_BOX_TYPE_ISO_VMHD, isom_write_vmhd},
    {VELMOR_BOX_TYPE_ISO_SMHD, isom_write_smhd},
    {VELMOR_BOX_TYPE_ISO_HMHD, isom_write_hmhd},
    {VELMOR_BOX_TYPE_QT_GMIN, isom_write_gmin},
    {VELMOR_BOX_TYPE_QT_TEXT, isom_write_text},
    {VELMOR_BOX_TYPE_ISO_DREF, isom_write_dref},
    {VELMOR_BOX_TYPE_ISO_STSD, isom_write_dref},
    {VELMOR_BOX_TYPE_ISO_URL, isom_write_url},
    {VELMOR_BOX_TYPE_ISO_BTRT, isom_write_btrt},
    {VELMOR_BOX_TYPE_ISO_TIMS, isom_write_u32_box},
    {VELMOR_BOX_TYPE_ISO_TSRO, isom_write_u32_box},
    {VELMOR_BOX_TYPE_QT_CSPC, isom_write_u32_box},
    {VELMOR_BOX_TYPE_QT_MP4A, isom_write_u32_box},
    {VELMOR_BOX_TYPE_ISO_TSSY, isom_write_tssy},
    {VELMOR_BOX_TYPE_ISO_COLR, isom_write_colr},
    {VELMOR_BOX_TYPE_QT_COLR, isom_write_colr},
    {VELMOR_BOX_TYPE_ISO_CLAP, isom_write_clap},
    {VELMOR_BOX_TYPE_ISO_PASP, isom_write_pasp},
    {VELMOR_BOX_TYPE_QT_GAMA, isom_write_gama},
    {VELMOR_BOX_TYPE_QT_FIEL, isom_write_fiel},
    {VELMOR_BOX_TYPE_QT_CLLI, isom_write_clli},
    {VELMOR_BOX_TYPE_QT_MDCV, isom_write_mdcv},
    {VELMOR_BOX_TYPE_QT_SGBT, isom_write_sgbt},
    {VELMOR_BOX_TYPE_ISO_STSL, isom_write_stsl},
    {VELMOR_BOX_TYPE_QT_CHAN, isom_write_chan},
    {VELMOR_BOX_TYPE_ISO_FTAB, isom_write_ftab},
    {VELMOR_BOX_TYPE_ISO_STTS, isom_write_stts},
    {VELMOR_BOX_TYPE_ISO_CTTS, isom_write_ctts},
    {VELMOR_BOX_TYPE_ISO_CSLG, isom_write_cslg},
    {VELMOR_BOX_TYPE_ISO_STSS, isom_write_stss},
    {VELMOR_BOX_TYPE_QT_STPS, isom_write_stps},
    {VELMOR_BOX_TYPE_ISO_SDTP, isom_write_sdtp},
    {VELMOR_BOX_TYPE_ISO_STSC, isom_write_stsc},
    {VELMOR_BOX_TYPE_ISO_STSZ, isom_write_stsz},
    {VELMOR_BOX_TYPE_ISO_STZ2, isom_write_stz2},
    {VELMOR_BOX_TYPE_ISO_STCO, isom_write_stco},
    {VELMOR_BOX_TYPE_ISO_CO64, isom_write_stco},
    {VELMOR_BOX_TYPE_ISO_SGPD, isom_write_sgpd},
    {VELMOR_BOX_TYPE_ISO_SBGP, isom_write_sbgp},
    {VELMOR_BOX_TYPE_ISO_RTP, isom_write_rtp},
    {VELMOR_BOX_TYPE_ISO_SDP, isom_write_sdp},
    {VELMOR_BOX_TYPE_ISO_CHPL, isom_write_chpl},
    {VELMOR_BOX_TYPE_ISO_MEHD, isom_write_mehd},
    {VELMOR_BOX_TYPE_ISO_TREX, isom_write_trex},
    {VELMOR_BOX_TYPE_ISO_MFHD, isom_write_mfhd},
    {VELMOR_BOX_TYPE_ISO_MFRO, isom_write_mfhd},
    {VELMOR_BOX_TYPE_ISO_TFHD, isom_write_tfhd},
    {VELMOR_BOX_TYPE_ISO_TFDT, isom_write_tfdt},
    {VELMOR_BOX_TYPE_ISO_TRUN, isom_write_trun},
    {VELMOR_BOX_TYPE_ISO_MDAT, write_media_data_box},
    {VELMOR_BOX_TYPE_ISO_MFRA, isom_write_mfra},
    {VELMOR_BOX_TYPE_ISO_TFRA, isom_write_tfra},
};
// Adding or removing a row means changing this number too, or the build stops.
static_assert(sizeof(writer_by_box_type) / sizeof(writer_by_box_type[0]) == 90, "90 rows");

// Null means the table has no row for the type, which sends isom_assign_writer on to its later
// rules; it is not an error.
isom_write_t writer_of_type(const isom_type_tag_t &type)
{
    const writer_row_t *row = isom_find_type_row(writer_by_box_type, type);
    return row ? row->writer : nullptr;
}

// A null box matches no type, so a caller can pass a link of the tree without testing it first.
bool has_type(const isom_box_t *box, const isom_type_tag_t &type)
{
    return box && isom_type_equal(box->type, type);
}

// The handler type of the track above a sample entry's 'stsd'; 0 when a link is missing.
bool entry_handler_type(const isom_box_t *stsd, uint32_t *handler_type)
{
    // Climbs stsd, stbl, minf, mdia by parent links alone. When the climb fails, the result is
    // false and *handler_type is left unwritten, so a caller may read it only after true.
    const isom_box_t *stbl = stsd->parent;
    const isom_box_t *minf = stbl ? stbl->parent : nullptr;
    const isom_box_t *mdia = minf ? minf->parent : nullptr;
    // The type has to be checked before the cast below, since the cast to isom_mdia_t is itself
    // unchecked and `hdlr` is read through it.
    if (!mdia || !has_type(mdia, VELMOR_BOX_TYPE_ISO_MDIA))
        return false;
    const isom_hdlr_t *hdlr = static_cast<const isom_mdia_t *>(mdia)->hdlr;
    if (!hdlr)
        return false;
    *handler_type = hdlr->handler_type;
    return true;
}

// The track's handler decides the layout of an entry, not the entry's own type, except under
// 'text'. Null means no dedicated writer is known, and the caller then looks further.
isom_write_t sample_entry_writer(const isom_box_t *box, uint32_t handler_type)
{
    switch (handler_type) {
    case VELMOR_4CC('v', 'i', 'd', 'e'):
        return isom_write_visual_entry;
    case VELMOR_4CC('s', 'o', 'u', 'n'):
        return isom_write_audio_entry;
    case VELMOR_4CC('h', 'i', 'n', 't'):
        return isom_write_hint_entry;
    // Two text entries with different layouts share this handler, so here the entry's type has to
    // settle it.
    case VELMOR_4CC('t', 'e', 'x', 't'):
        if (isom_type_equal(box->type, VELMOR_CODEC_TYPE_QT_TEXT))
            return isom_write_qt_text_entry;
        if (isom_type_equal(box->type, VELMOR_CODEC_TYPE_ISO_TX3G))
            return isom_write_tx3g_entry;
        return nullptr;
    default:
        return nullptr;
    }
}

// Matches children of 'wave', several of which ('frma', 'enda', the QuickTime 'esds' and the
// terminator) have no row in the table. The caller stores the result and stops, so a new kind of
// child needs a line here; a table row alone would not be reached.
isom_write_t wave_child_writer(const isom_box_t *box)
{
    if (has_type(box, VELMOR_BOX_TYPE_QT_FRMA) || has_type(box, VELMOR_BOX_TYPE_QT_MP4A))
        return isom_write_u32_box;
    if (has_type(box, VELMOR_BOX_TYPE_QT_ENDA))
        return isom_write_enda;
    if (has_type(box, VELMOR_BOX_TYPE_QT_ESDS))
        return isom_write_esds;
    if (has_type(box, VELMOR_BOX_TYPE_QT_CHAN))
        return isom_write_chan;
    // The terminator only marks the end of the list, so it has no payload to write.
    if (has_type(box, VELMOR_BOX_TYPE_QT_TERMINATOR))
        return write_box_header_only;
    return nullptr;
}

// Reads box->parent at once, so the box itself must not be null.
bool is_sample_entry(const isom_box_t *box)
{
    return box->parent && has_type(box->parent, VELMOR_BOX_TYPE_ISO_STSD);
}

} // namespace

void isom_assign_writer(isom_box_t *box)
{
    if (!box)
        return;
    // Both flag tests come before the parent is touched, so a raw or unknown box gets its writer
    // even when it has no parent. Raw wins if both flags are set.
    if (box->manager & VELMOR_BINARY_CODED_BOX) {
        box->write = write_raw_box_bytes;
        return;
    }
    if (box->manager & VELMOR_UNKNOWN_BOX) {
        box->write = write_unknown_box;
        return;
    }
    // Every rule from here on reads the parent. The assert vanishes in builds with NDEBUG, so the
    // caller has to guarantee the link.
    assert(VELMOR_IS_EXISTING_BOX( box->parent ) && "core/write");
    isom_box_t *parent = box->parent;
    if (has_type(parent, VELMOR_BOX_TYPE_ISO_STSD)) {
        uint32_t handler_type;
        // Without a handler the choice is put off: `write` keeps whatever it held before the call.
        if (!entry_handler_type(parent, &handler_type))
            return;
        if (isom_write_t writer = sample_entry_writer(box, handler_type))
            box->write = writer;
        // An entry that already had a writer keeps it when the handler offers none. Otherwise it
        // falls through: an entry under a 'meta' handler whose type has no table row ends at the
        // last line with write_unknown_box, which can still write its common fields.
        if (box->write)
            return;
    }
    if (has_type(parent, VELMOR_BOX_TYPE_QT_WAVE)) {
        box->write = wave_child_writer(box);
        return;
    }
    // Each child of 'tref' has the same layout whatever its type, so this must stay ahead of the
    // type lookup.
    if (has_type(parent, VELMOR_BOX_TYPE_ISO_TREF)) {
        box->write = isom_write_tref_type;
        return;
    }
    if (isom_write_t writer = writer_of_type(box->type)) {
        box->write = writer;
        return;
    }
    // The items of an 'ilst' have open-ended types that no table could list, so the parent
    // identifies them. They are containers and need only a header.
    if (has_type(parent, VELMOR_BOX_TYPE_ISO_ILST) || has_type(parent, VELMOR_BOX_TYPE_QT_ILST)) {
        box->write = write_box_header_only;
        return;
    }
    // Two levels below an ISO 'ilst' sit the parts of an item. A part other than 'mean', 'name' or
    // 'data' keeps a writer it already has, and only otherwise becomes an unknown box.
    if (parent->parent && has_type(parent->parent, VELMOR_BOX_TYPE_ISO_ILST)) {
        if (has_type(box, VELMOR_BOX_TYPE_ISO_MEAN) || has_type(box, VELMOR_BOX_TYPE_ISO_NAME))
            box->write = isom_write_mean;
        else if (has_type(box, VELMOR_BOX_TYPE_ISO_DATA))
            box->write = isom_write_data;
        else if (!box->write)
            box->write = write_unknown_box;
        return;
    }
    // Unlike the branch above, this replaces a writer set earlier.
    box->write = has_type(box, VELMOR_BOX_TYPE_ISO_CPRT) ? isom_write_cprt : write_unknown_box;
}

// No header is written separately: `binary` has to supply all `size` bytes of the box, header
// included. With a zero size or no buffer, nothing is written and the result is still 0.
int32_t write_raw_box_bytes(velmor_bs_t *bs, isom_box_t *box)
{
    uint32_t size = (uint32_t)box->size;
    if (size && box->binary)
        velmor_bs_write_bytes(bs, size, box->binary);
    return 0;
}

int32_t write_unknown_box(velmor_bs_t *bs, isom_box_t *box)
{
    isom_write_box_header(bs, box);
    if (!box)
        return 0;
    // Only unknown boxes and 'glbl' hold a payload (both with the unknown-box layout); a known
    // box that has no writer of its own must not be read as one.
    if ((box->manager & VELMOR_UNKNOWN_BOX) || has_type(box, VELMOR_BOX_TYPE_QT_GLBL)) {
        // Both `unknown_size` and `unknown_field` must be set for a payload to go out; otherwise
        // the box is a bare header.
        isom_unknown_box_t *unknown = static_cast<isom_unknown_box_t *>(box);
        if (unknown->unknown_size && unknown->unknown_field)
            velmor_bs_write_bytes(bs, unknown->unknown_size, unknown->unknown_field);
    } else if (isom_write_other_known_fields(bs, box)) {
        return 0;
    } else if (is_sample_entry(box)) {
        // A sample entry of another handler keeps the fields every entry has.
        isom_sample_entry_t *entry = static_cast<isom_sample_entry_t *>(box);
        // Six reserved bytes and a 16-bit index make the 8 bytes that open a sample entry of any
        // kind. Fields of the specific type that come after them are not written.
        velmor_bs_write_bytes(bs, 6, entry->reserved);
        velmor_bs_write_be16(bs, entry->data_reference_index);
    }
    // Known types such as 'free' and 'skip' get here through their table rows, and end as a header
    // alone if no branch above applied.
    return 0;
}

// Writes none of the children; each child has a `write` member of its own.
int32_t write_box_header_only(velmor_bs_t *bs, isom_box_t *box)
{
    isom_write_box_header(bs, box);
    return 0;
}
