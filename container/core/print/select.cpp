// The choice of a box's printer: by its kind, its parent and grandparent, then by its type
// through the table of printers by box type. The table is constant data. The boxes that
// stand inside sample entries or a 'wave' have no rows: the reader builds them only there,
// and the extension printer takes them.
#include "container/codecs/codec_types.h"
#include "container/core/movie/isom.h"
#include "container/core/print/printers.h"
#include "container/core/movie/isom.h"

namespace {

struct printer_row_t {
    isom_type_tag_t type;
    isom_printer_t printer;
};

// The argument must be a literal of four characters, padding included, as in "url ". Both macros
// are undefined again after the table.
#define ISO(code) isom_iso_type(VELMOR_4CC(code[0], code[1], code[2], code[3]))
#define QT(code) isom_qt_type(VELMOR_4CC(code[0], code[1], code[2], code[3]))

// ISO and QT types are separate keys, so 'meta' and 'ilst' need a row for each. Types with the
// same record can share a printer, as 'stco' and 'co64' do, or 'free' and 'skip'.
constexpr printer_row_t printer_by_box_type[] = {
    {ISO("ftyp"), isom_print_ftyp}, {ISO("styp"), isom_print_styp},
    {ISO("sidx"), isom_print_sidx}, {ISO("moov"), isom_print_moov},
    {ISO("mvhd"), isom_print_mvhd}, {ISO("iods"), isom_print_iods},
    {QT("ctab"), isom_print_ctab},  {ISO("trak"), isom_print_trak},
    {ISO("tkhd"), isom_print_tkhd}, {QT("tapt"), isom_print_tapt},
    {QT("clef"), isom_print_clef},  {QT("prof"), isom_print_prof},
    {QT("enof"), isom_print_enof},  {ISO("edts"), isom_print_edts},
    {ISO("elst"), isom_print_elst}, {ISO("tref"), isom_print_tref},
    {ISO("mdia"), isom_print_mdia}, {ISO("mdhd"), isom_print_mdhd},
    {ISO("hdlr"), isom_print_hdlr}, {ISO("minf"), isom_print_minf},
    {ISO("vmhd"), isom_print_vmhd}, {ISO("smhd"), isom_print_smhd},
    {ISO("hmhd"), isom_print_hmhd}, {ISO("nmhd"), isom_print_nmhd},
    {QT("gmhd"), isom_print_gmhd},  {QT("gmin"), isom_print_gmin},
    {QT("text"), isom_print_text},  {ISO("dinf"), isom_print_dinf},
    {ISO("dref"), isom_print_dref}, {ISO("url "), isom_print_url},
    {ISO("stbl"), isom_print_stbl}, {ISO("stsd"), isom_print_stsd},
    {ISO("stts"), isom_print_stts}, {ISO("ctts"), isom_print_ctts},
    {ISO("cslg"), isom_print_cslg}, {ISO("stss"), isom_print_stss},
    {QT("stps"), isom_print_stps},  {ISO("sdtp"), isom_print_sdtp},
    {ISO("stsc"), isom_print_stsc}, {ISO("stsz"), isom_print_stsz},
    {ISO("stz2"), isom_print_stz2}, {ISO("stco"), isom_print_stco},
    {ISO("co64"), isom_print_stco}, {ISO("sgpd"), isom_print_sgpd},
    {ISO("sbgp"), isom_print_sbgp}, {ISO("udta"), isom_print_udta},
    {ISO("chpl"), isom_print_chpl}, {QT("WLOC"), isom_print_wloc},
    {QT("LOOP"), isom_print_loop},  {QT("SelO"), isom_print_selo},
    {QT("AllF"), isom_print_allf},  {ISO("cprt"), isom_print_cprt},
    {ISO("mvex"), isom_print_mvex}, {ISO("mehd"), isom_print_mehd},
    {ISO("trex"), isom_print_trex}, {ISO("moof"), isom_print_moof},
    {ISO("mfhd"), isom_print_mfhd}, {ISO("traf"), isom_print_traf},
    {ISO("tfhd"), isom_print_tfhd}, {ISO("tfdt"), isom_print_tfdt},
    {ISO("trun"), isom_print_trun}, {ISO("free"), isom_print_free},
    {ISO("skip"), isom_print_free}, {ISO("mdat"), isom_print_mdat},
    {QT("keys"), isom_print_keys},  {ISO("meta"), isom_print_meta},
    {QT("meta"), isom_print_meta},  {ISO("ilst"), isom_print_ilst},
    {QT("ilst"), isom_print_ilst},  {ISO("mfra"), isom_print_mfra},
    {ISO("tfra"), isom_print_tfra}, {ISO("mfro"), isom_print_mfro},
};
// Adding or removing a row breaks the build until this number is changed with it.
static_assert(sizeof(printer_by_box_type) / sizeof(printer_by_box_type[0]) == 72, "72 box types");

#undef ISO
#undef QT

bool has_type(const isom_box_t *box, const isom_type_tag_t &type)
{
    return isom_print_has_type(box, type);
}

// Accepts the list in its ISO and its QT form, so the item rules in isom_choose_printer cover
// both.
bool is_metadata_list(const isom_box_t *box)
{
    return has_type(box, VELMOR_BOX_TYPE_ISO_ILST) ||
           has_type(box, isom_qt_type(VELMOR_4CC('i', 'l', 's', 't')));
}

// Sample entries. The record of an entry is fixed by the handler the track had when the
// entry was read; a handler read after its sample table makes the two differ, so each
// printer is taken only for the record it reads.
isom_printer_t sample_entry_printer(const isom_box_t *box)
{
    // The cast holds only because the caller has already found the parent to be an 'stsd'; the
    // function must not be called for other boxes.
    const isom_stsd_t *stsd = static_cast<const isom_stsd_t *>(box->parent);
    // The handler is read only after this check has passed. An entry kept as raw bytes has no
    // record for the printers below, so it gets the plain header printer.
    if (!isom_check_media_hdlr_from_stsd(stsd) || (box->manager & VELMOR_BINARY_CODED_BOX))
        return isom_print_box_header;
    uint32_t handler = isom_media_handler_type_from_stsd(stsd);
    // The two flags tell which record was built. An entry with neither gives 0, and one with both
    // would match neither the video nor the sound case.
    uint32_t kind = box->manager & (VELMOR_VISUAL_ENTRY | VELMOR_AUDIO_ENTRY);
    switch (handler) {
    case VELMOR_4CC('v', 'i', 'd', 'e'):
        return kind == VELMOR_VISUAL_ENTRY ? isom_print_visual_entry : isom_print_box_header;
    case VELMOR_4CC('s', 'o', 'u', 'n'):
        return kind == VELMOR_AUDIO_ENTRY ? isom_print_audio_entry : isom_print_box_header;
    case VELMOR_4CC('t', 'e', 'x', 't'):
        // Text entries must carry neither flag. A visual entry in a track whose handler now says
        // 'text' would otherwise be read as a text record.
        if (kind)
            return isom_print_box_header;
        if (isom_type_equal(box->type, VELMOR_CODEC_TYPE_QT_TEXT))
            return isom_print_qt_text_entry;
        if (isom_type_equal(box->type, VELMOR_CODEC_TYPE_ISO_TX3G))
            return isom_print_tx3g_entry;
        return isom_print_box_header;
    default:
        // Under any other handler only 'mp4s' has a printer of its own, again only if the entry is
        // neither visual nor audio.
        if (!kind && isom_type_equal(box->type, VELMOR_CODEC_TYPE_ISO_MP4S))
            return isom_print_mp4s_entry;
        return isom_print_box_header;
    }
}

} // namespace

// Tests run from the most specific to the most general: unknown boxes, then position in the tree,
// then raw bytes, then the type table. Each path returns a printer, so the caller never gets null.
isom_printer_t isom_choose_printer(const isom_box_t *box)
{
    if (box->manager & VELMOR_UNKNOWN_BOX)
        return isom_print_box_header;
    const isom_box_t *parent = box->parent;
    // The parent's type and its own parent may be read only once the parent is known to exist. A
    // box without one goes straight to the raw-bytes test and the table.
    if (VELMOR_IS_EXISTING_BOX(parent)) {
        if (isom_type_equal(parent->type, VELMOR_BOX_TYPE_ISO_STSD))
            return sample_entry_printer(box);
        // Three kinds of child have printers of their own; the rest go to the extension printer.
        // The 'wave' box itself, when directly inside a sample entry, is caught further down by
        // the grandparent test.
        if (isom_type_equal(parent->type, VELMOR_BOX_TYPE_QT_WAVE)) {
            if (isom_type_equal(box->type, VELMOR_BOX_TYPE_QT_FRMA))
                return isom_print_frma;
            if (isom_type_equal(box->type, VELMOR_BOX_TYPE_QT_ENDA))
                return isom_print_enda;
            if (isom_type_equal(box->type, VELMOR_BOX_TYPE_QT_TERMINATOR))
                return isom_print_terminator;
            return isom_print_extension_box;
        }
        // Inside a 'tref' the position alone decides, since the child's type names the kind of
        // reference and not a different layout.
        if (isom_type_equal(parent->type, VELMOR_BOX_TYPE_ISO_TREF))
            return isom_print_tref_type;
        const isom_box_t *grandparent = parent->parent;
        if (VELMOR_IS_EXISTING_BOX(grandparent)) {
            // With 'stsd' as grandparent the parent is a sample entry, so this box is one of its
            // extensions. It must return before the raw-bytes test, because the extension printer
            // can handle such boxes.
            if (isom_type_equal(grandparent->type, VELMOR_BOX_TYPE_ISO_STSD))
                return isom_print_extension_box;
            // Here the parent is an item of the metadata list and the box is a part of that item.
            // A part that matches none of the tests falls through to the type table.
            if (is_metadata_list(grandparent)) {
                // Only the four-character code is compared, so the item matches in either type
                // family. 'mean' and 'name' are recognised in these items alone, while 'data' is
                // accepted in any item.
                if (parent->type.fourcc == VELMOR_4CC('-', '-', '-', '-')) {
                    if (isom_type_equal(box->type, VELMOR_BOX_TYPE_ISO_MEAN))
                        return isom_print_mean;
                    if (isom_type_equal(box->type, VELMOR_BOX_TYPE_ISO_NAME))
                        return isom_print_name;
                }
                if (isom_type_equal(box->type, VELMOR_BOX_TYPE_ISO_DATA))
                    return isom_print_data;
            }
        }
        // A direct child of the list is an item whatever its type is, so it is chosen by position
        // and never looked up in the table.
        if (is_metadata_list(parent))
            return isom_print_ilst_item;
    }
    // Raw bytes have no fields to print; only the extension dispatcher knows the printers
    // that read them.
    if (box->manager & VELMOR_BINARY_CODED_BOX)
        return isom_print_box_header;
    // A type without a row yields null, which becomes the plain header printer.
    const printer_row_t *row = isom_find_type_row(printer_by_box_type, box->type);
    return row ? row->printer : isom_print_box_header;
}
