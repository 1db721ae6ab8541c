// The choice of a box's form (ISO or QuickTime) and reader from its four-character code, its
// parent and its grandparent, and the reading of one box. The three tables are constant data,
// complete before any file is read.
#include <cassert>
#include <cstdio>

#include "container/codecs/codec_types.h"
#include "container/core/movie/isom.h"
#include "container/core/read/readers.h"

namespace {

// Reads one box. isom_dispatch_box_read stops if the parent has ended, reads the header, rejects
// or cuts bad sizes, asks choose_reader for a form and a reader, stamps the form into the type,
// and hands over to the reader. The form matters beyond the box itself, because its children are
// recognised by comparing their parent's full type. choose_reader tries the rules that depend on
// the parent before the general table, since the same code can mean different boxes in different
// places.
enum form_t : uint8_t { FORM_NONE, FORM_ISO, FORM_QT };

#define C4(s) VELMOR_4CC(s[0], s[1], s[2], s[3])

struct sample_type_form_t {
    uint32_t fourcc;
    form_t form;
};

// Couples the form to stamp on a box with the function that reads it, so that one lookup by code
// settles both.
struct box_type_reader_t {
    uint32_t fourcc;
    form_t form;
    isom_reader_t reader;
};

// Gives only the form of a sample entry; its reader depends on the media handler type and is
// chosen in choose_reader. The first matching row wins, so a second row for the same code would
// never be reached.
constexpr sample_type_form_t form_by_sample_type[] = {
    // ISO form.
    {C4("avc1"), FORM_ISO}, {C4("avc2"), FORM_ISO}, {C4("avc3"), FORM_ISO},
    {C4("avc4"), FORM_ISO}, {C4("avcp"), FORM_ISO}, {C4("drac"), FORM_ISO},
    {C4("encv"), FORM_ISO}, {C4("hvc1"), FORM_ISO}, {C4("hev1"), FORM_ISO},
    {C4("mjp2"), FORM_ISO}, {C4("mp4v"), FORM_ISO}, {C4("mvc1"), FORM_ISO},
    {C4("mvc2"), FORM_ISO}, {C4("s263"), FORM_ISO}, {C4("svc1"), FORM_ISO},
    {C4("vc-1"), FORM_ISO}, {C4("ac-3"), FORM_ISO}, {C4("alac"), FORM_ISO},
    {C4("dra1"), FORM_ISO}, {C4("dts+"), FORM_ISO}, {C4("dts-"), FORM_ISO},
    {C4("dtsc"), FORM_ISO}, {C4("dtse"), FORM_ISO}, {C4("dtsh"), FORM_ISO},
    {C4("dtsl"), FORM_ISO}, {C4("dtsx"), FORM_ISO}, {C4("ec-3"), FORM_ISO},
    {C4("enca"), FORM_ISO}, {C4("g719"), FORM_ISO}, {C4("g726"), FORM_ISO},
    {C4("m4ae"), FORM_ISO}, {C4("mlpa"), FORM_ISO}, {C4("mp4a"), FORM_ISO},
    {C4("samr"), FORM_ISO}, {C4("sawb"), FORM_ISO}, {C4("sawp"), FORM_ISO},
    {C4("sevc"), FORM_ISO}, {C4("sqcp"), FORM_ISO}, {C4("ssmv"), FORM_ISO},
    {C4("wma "), FORM_ISO}, {C4("tx3g"), FORM_ISO}, {C4("mp4s"), FORM_ISO},
    // QuickTime form.
    {C4("2vuy"), FORM_QT}, {C4("CFHD"), FORM_QT}, {C4("DV10"), FORM_QT},
    {C4("DVOO"), FORM_QT}, {C4("DVOR"), FORM_QT}, {C4("DVTV"), FORM_QT},
    {C4("DVVT"), FORM_QT}, {C4("HD10"), FORM_QT}, {C4("M105"), FORM_QT},
    {C4("PNTG"), FORM_QT}, {C4("SVQ1"), FORM_QT}, {C4("SVQ3"), FORM_QT},
    {C4("Shr0"), FORM_QT}, {C4("Shr1"), FORM_QT}, {C4("Shr2"), FORM_QT},
    {C4("Shr3"), FORM_QT}, {C4("Shr4"), FORM_QT}, {C4("WRLE"), FORM_QT},
    {C4("apch"), FORM_QT}, {C4("apcn"), FORM_QT}, {C4("apcs"), FORM_QT},
    {C4("apco"), FORM_QT}, {C4("ap4h"), FORM_QT}, {C4("ap4x"), FORM_QT},
    {C4("civd"), FORM_QT}, {C4("dvc "), FORM_QT}, {C4("dvcp"), FORM_QT},
    {C4("dvpp"), FORM_QT}, {C4("dv5n"), FORM_QT}, {C4("dv5p"), FORM_QT},
    {C4("dvh2"), FORM_QT}, {C4("dvh3"), FORM_QT}, {C4("dvh5"), FORM_QT},
    {C4("dvh6"), FORM_QT}, {C4("dvhp"), FORM_QT}, {C4("dvhq"), FORM_QT},
    {C4("flic"), FORM_QT}, {C4("gif "), FORM_QT}, {C4("h261"), FORM_QT},
    {C4("h263"), FORM_QT}, {C4("jpeg"), FORM_QT}, {C4("mjpa"), FORM_QT},
    {C4("mjpb"), FORM_QT}, {C4("png "), FORM_QT}, {C4("rle "), FORM_QT},
    {C4("rpza"), FORM_QT}, {C4("tga "), FORM_QT}, {C4("tiff"), FORM_QT},
    {C4("ULRA"), FORM_QT}, {C4("ULRG"), FORM_QT}, {C4("ULY2"), FORM_QT},
    {C4("ULY0"), FORM_QT}, {C4("ULH2"), FORM_QT}, {C4("ULH0"), FORM_QT},
    {C4("UQY2"), FORM_QT}, {C4("v210"), FORM_QT}, {C4("v216"), FORM_QT},
    {C4("v308"), FORM_QT}, {C4("v408"), FORM_QT}, {C4("v410"), FORM_QT},
    {C4("yuv2"), FORM_QT}, {C4("23ni"), FORM_QT}, {C4("MAC3"), FORM_QT},
    {C4("MAC6"), FORM_QT}, {C4("NONE"), FORM_QT}, {C4("QDM2"), FORM_QT},
    {C4("QDMC"), FORM_QT}, {C4("Qclp"), FORM_QT}, {C4("agsm"), FORM_QT},
    {C4("alaw"), FORM_QT}, {C4("cdx2"), FORM_QT}, {C4("cdx4"), FORM_QT},
    {C4("dvca"), FORM_QT}, {C4("dvi "), FORM_QT}, {C4("fl32"), FORM_QT},
    {C4("fl64"), FORM_QT}, {C4("ima4"), FORM_QT}, {C4("in24"), FORM_QT},
    {C4("in32"), FORM_QT}, {C4("lpcm"), FORM_QT}, {C4("sowt"), FORM_QT},
    {C4("twos"), FORM_QT}, {C4("ulaw"), FORM_QT}, {C4("vdva"), FORM_QT},
    {C4(".mp3"), FORM_QT}, {0x6D730055, FORM_QT}, {0x6D730002, FORM_QT},
    {0x6D730011, FORM_QT}, {0x6D730031, FORM_QT}, {0x00000000, FORM_QT},
    {C4("text"), FORM_QT}, {C4("raw "), FORM_QT},
};
// The count has to be changed along with the rows, or the build stops.
static_assert(sizeof(form_by_sample_type) / sizeof(form_by_sample_type[0]) == 134,
              "42 ISO and 92 QuickTime sample types");

// Consulted without regard to the parent, after the rules for metadata items, 'stsd', 'wave',
// 'tref' and 'dref' have had their turn. That is why 'text' can stand here and also among the
// sample types. 'meta', 'ilst' and 'cprt' are absent because their meaning depends on the payload
// or the place. A code added here takes effect in every place those earlier rules do not cover.
constexpr box_type_reader_t reader_by_box_type[] = {
    {C4("ftyp"), FORM_ISO, isom_read_ftyp},   {C4("styp"), FORM_ISO, isom_read_styp},
    {C4("sidx"), FORM_ISO, isom_read_sidx},   {C4("moov"), FORM_ISO, isom_read_moov},
    {C4("mvhd"), FORM_ISO, isom_read_mvhd},   {C4("iods"), FORM_ISO, isom_read_iods},
    {C4("ctab"), FORM_QT, isom_read_ctab},    {C4("trak"), FORM_ISO, isom_read_trak},
    {C4("tkhd"), FORM_ISO, isom_read_tkhd},   {C4("tapt"), FORM_QT, isom_read_tapt},
    {C4("clef"), FORM_QT, isom_read_clef},    {C4("prof"), FORM_QT, isom_read_prof},
    {C4("enof"), FORM_QT, isom_read_enof},    {C4("edts"), FORM_ISO, isom_read_edts},
    {C4("elst"), FORM_ISO, isom_read_elst},   {C4("tref"), FORM_ISO, isom_read_tref},
    {C4("mdia"), FORM_ISO, isom_read_mdia},   {C4("mdhd"), FORM_ISO, isom_read_mdhd},
    {C4("hdlr"), FORM_ISO, isom_read_hdlr},   {C4("minf"), FORM_ISO, isom_read_minf},
    {C4("vmhd"), FORM_ISO, isom_read_vmhd},   {C4("smhd"), FORM_ISO, isom_read_smhd},
    {C4("hmhd"), FORM_ISO, isom_read_hmhd},   {C4("nmhd"), FORM_ISO, isom_read_nmhd},
    {C4("gmhd"), FORM_QT, isom_read_gmhd},    {C4("gmin"), FORM_QT, isom_read_gmin},
    {C4("text"), FORM_QT, isom_read_text},    {C4("dinf"), FORM_ISO, isom_read_dinf},
    {C4("dref"), FORM_ISO, isom_read_dref},   {C4("stbl"), FORM_ISO, isom_read_stbl},
    {C4("stsd"), FORM_ISO, isom_read_stsd},   {C4("stts"), FORM_ISO, isom_read_stts},
    {C4("ctts"), FORM_ISO, isom_read_ctts},   {C4("cslg"), FORM_ISO, isom_read_cslg},
    {C4("stss"), FORM_ISO, isom_read_stss},   {C4("stps"), FORM_QT, isom_read_stps},
    {C4("sdtp"), FORM_ISO, isom_read_sdtp},   {C4("stsc"), FORM_ISO, isom_read_stsc},
    {C4("stsz"), FORM_ISO, isom_read_stsz},   {C4("stz2"), FORM_ISO, isom_read_stz2},
    {C4("stco"), FORM_ISO, isom_read_stco},   {C4("co64"), FORM_ISO, isom_read_stco},
    {C4("sgpd"), FORM_ISO, isom_read_sgpd},   {C4("sbgp"), FORM_ISO, isom_read_sbgp},
    {C4("udta"), FORM_ISO, isom_read_udta},   {C4("chpl"), FORM_ISO, isom_read_chpl},
    {C4("WLOC"), FORM_QT, isom_read_wloc},    {C4("LOOP"), FORM_QT, isom_read_loop},
    {C4("SelO"), FORM_QT, isom_read_selo},    {C4("AllF"), FORM_QT, isom_read_allf},
    {C4("mvex"), FORM_ISO, isom_read_mvex},   {C4("mehd"), FORM_ISO, isom_read_mehd},
    {C4("trex"), FORM_ISO, isom_read_trex},   {C4("moof"), FORM_ISO, isom_read_moof},
    {C4("mfhd"), FORM_ISO, isom_read_mfhd},   {C4("traf"), FORM_ISO, isom_read_traf},
    {C4("tfhd"), FORM_ISO, isom_read_tfhd},   {C4("tfdt"), FORM_ISO, isom_read_tfdt},
    {C4("trun"), FORM_ISO, isom_read_trun},   {C4("free"), FORM_ISO, isom_read_free},
    {C4("skip"), FORM_ISO, isom_read_free},   {C4("mdat"), FORM_ISO, isom_read_mdat},
    {C4("keys"), FORM_QT, isom_read_keys},    {C4("mfra"), FORM_ISO, isom_read_mfra},
    {C4("tfra"), FORM_ISO, isom_read_tfra},   {C4("mfro"), FORM_ISO, isom_read_mfro},
};
static_assert(sizeof(reader_by_box_type) / sizeof(reader_by_box_type[0]) == 66,
              "66 box types recognised by their code alone");

// Applies only when the grandparent is an 'stsd', so the parent is a sample entry. It is kept
// apart from the sample types because codes overlap: 'alac' directly in 'stsd' is a sample entry,
// while 'alac' inside one is codec data.
constexpr box_type_reader_t reader_by_extension_type[] = {
    {C4("alac"), FORM_ISO, isom_read_codec_binary_box},
    {C4("dac3"), FORM_ISO, isom_read_codec_binary_box},
    {C4("damr"), FORM_ISO, isom_read_codec_binary_box},
    {C4("ddts"), FORM_ISO, isom_read_codec_binary_box},
    {C4("dec3"), FORM_ISO, isom_read_codec_binary_box},
    {C4("srat"), FORM_ISO, isom_read_srat},
    {C4("wfex"), FORM_ISO, isom_read_codec_binary_box},
    {C4("chan"), FORM_QT, isom_read_chan},
    {C4("wave"), FORM_QT, isom_read_wave},
    {C4("avcC"), FORM_ISO, isom_read_codec_binary_box},
    {C4("btrt"), FORM_ISO, isom_read_btrt},
    {C4("colr"), FORM_ISO, isom_read_colr},
    {C4("clap"), FORM_ISO, isom_read_clap},
    {C4("dvc1"), FORM_ISO, isom_read_codec_binary_box},
    {C4("hvcC"), FORM_ISO, isom_read_codec_binary_box},
    {C4("pasp"), FORM_ISO, isom_read_pasp},
    {C4("stsl"), FORM_ISO, isom_read_stsl},
    {C4("clli"), FORM_QT, isom_read_clli},
    {C4("cspc"), FORM_QT, isom_read_cspc},
    {C4("mdcv"), FORM_QT, isom_read_mdcv},
    {C4("fiel"), FORM_QT, isom_read_fiel},
    {C4("gama"), FORM_QT, isom_read_gama},
    {C4("glbl"), FORM_QT, isom_read_glbl},
    {C4("sgbt"), FORM_QT, isom_read_sgbt},
    {C4("esds"), FORM_ISO, isom_read_esds},
    {C4("ftab"), FORM_ISO, isom_read_ftab},
};
static_assert(sizeof(reader_by_extension_type) / sizeof(reader_by_extension_type[0]) == 26,
              "26 boxes inside sample entries");

#undef C4

// Takes the table by reference to an array so that its length is deduced and no end row is needed;
// a plain pointer would lose the length. Gives null when the code is not listed.
template <size_t N>
const box_type_reader_t *find_row(const box_type_reader_t (&table)[N], uint32_t fourcc)
{
    for (const box_type_reader_t &row : table)
        if (row.fourcc == fourcc)
            return &row;
    return nullptr;
}

// An unlisted sample type gives FORM_NONE, which does not stop the entry from being read:
// choose_reader still picks a reader by handler type.
form_t sample_type_form(uint32_t fourcc)
{
    for (const sample_type_form_t &row : form_by_sample_type)
        if (row.fourcc == fourcc)
            return row.form;
    return FORM_NONE;
}

// Compares the whole type and not just the four characters, so the ISO and QuickTime forms of one
// code can be told apart. A missing box matches nothing.
bool has_type(const isom_box_t *box, const isom_type_tag_t &type)
{
    return VELMOR_IS_EXISTING_BOX(box) && isom_type_equal(box->type, type);
}

// The two parts are independent: FORM_NONE leaves the box's type as the header gave it, and a null
// reader sends the box to isom_read_unknown_box.
struct choice_t {
    form_t form;
    isom_reader_t reader;
};

// The order of the rules is part of the result, since the first one that applies returns. The
// stream must stand just after the box header, because the 'meta' rule peeks at the payload.
choice_t choose_reader(velmor_file_t *file, const isom_box_t *hdr, isom_box_t *parent)
{
    const uint32_t fourcc = hdr->type.fourcc;
    const isom_box_t *grandparent = VELMOR_IS_EXISTING_BOX(parent) ? parent->parent : nullptr;
    // The children of a metadata item come first: an item may carry any box type, so no rule
    // that looks at the parent's type may see it.
    if (isom_is_metadata_item(parent)) {
        // The default returns at once instead of falling through, so a 'free' inside an item is
        // treated as unknown although the general table has a reader for it.
        switch (fourcc) {
        case VELMOR_4CC('m', 'e', 'a', 'n'):
            return {FORM_ISO, isom_read_mean};
        case VELMOR_4CC('n', 'a', 'm', 'e'):
            return {FORM_ISO, isom_read_name};
        case VELMOR_4CC('d', 'a', 't', 'a'):
            return {FORM_ISO, isom_read_data};
        default:
            return {FORM_NONE, nullptr};
        }
    }
    if (has_type(parent, VELMOR_BOX_TYPE_ISO_STSD)) {
        isom_stsd_t *stsd = static_cast<isom_stsd_t *>(parent);
        // When this check fails, the entry is given neither a form nor a reader, and the handler
        // type is not asked for.
        if (!isom_check_media_hdlr_from_stsd(stsd))
            return {FORM_NONE, nullptr};
        form_t form = sample_type_form(fourcc);
        // The handler type picks the reader and the code picks the form: 'mp4a' under a 'soun'
        // handler becomes an ISO type read by isom_read_audio_entry. Handlers not named here share
        // isom_read_other_entry.
        switch (isom_media_handler_type_from_stsd(stsd)) {
        case VELMOR_4CC('v', 'i', 'd', 'e'):
            return {form, isom_read_visual_entry};
        case VELMOR_4CC('s', 'o', 'u', 'n'):
            return {form, isom_read_audio_entry};
        case VELMOR_4CC('t', 'e', 'x', 't'):
            return {form, isom_read_text_entry};
        default:
            return {form, isom_read_other_entry};
        }
    }
    // Everything inside 'wave' takes the QuickTime form, including 'esds' and 'chan', whose rows
    // in the extension table are not reached from here. A zero code is the terminator, and codes
    // without a case are kept as codec data.
    if (has_type(parent, VELMOR_BOX_TYPE_QT_WAVE)) {
        switch (fourcc) {
        case VELMOR_4CC('f', 'r', 'm', 'a'):
            return {FORM_QT, isom_read_frma};
        case VELMOR_4CC('e', 'n', 'd', 'a'):
            return {FORM_QT, isom_read_enda};
        case VELMOR_4CC('e', 's', 'd', 's'):
            return {FORM_QT, isom_read_esds};
        case VELMOR_4CC('c', 'h', 'a', 'n'):
            return {FORM_QT, isom_read_chan};
        case 0:
            return {FORM_QT, isom_read_terminator};
        default:
            return {FORM_QT, isom_read_codec_binary_box};
        }
    }
    // The code of a child here names a kind of reference, so whatever it is, the same reader takes
    // it. Placed after the general table, this rule would lose codes that happen to be listed
    // there.
    if (has_type(parent, VELMOR_BOX_TYPE_ISO_TREF))
        return {FORM_ISO, isom_read_tref_type};
    if (has_type(parent, VELMOR_BOX_TYPE_ISO_DREF)) {
        // An entry with another code is still read as a data reference, only without a form.
        form_t form = FORM_NONE;
        if (fourcc == VELMOR_4CC('u', 'r', 'l', ' ') || fourcc == VELMOR_4CC('u', 'r', 'n', ' '))
            form = FORM_ISO;
        else if (fourcc == VELMOR_4CC('a', 'l', 'i', 's') ||
                 fourcc == VELMOR_4CC('r', 's', 'r', 'c'))
            form = FORM_QT;
        return {form, isom_read_dref_entry};
    }
    if (const box_type_reader_t *row = find_row(reader_by_box_type, fourcc))
        return {row->form, row->reader};
    if (fourcc == VELMOR_4CC('m', 'e', 't', 'a')) {
        // An ISO 'meta' is a full box: its payload starts with a zero version and flags; a
        // QuickTime 'meta' starts with the size of its first child.
        velmor_bs_t *bs = file->bs;
        // The result is dropped on purpose: asking for the byte at offset 3 brings the first four
        // payload bytes into the buffer before the test below counts them. Peeking consumes
        // nothing, so the reader still starts at the payload.
        velmor_bs_peek_u8(bs, 3);
        // A payload starting 00 00 00 00 makes the box ISO; one starting 00 00 00 22, a first
        // child of 34 bytes, makes it QuickTime. With fewer than four bytes left it is taken as
        // QuickTime.
        bool iso = velmor_bs_remaining(bs) >= 4 && velmor_bs_peek_be32(bs, 0) == 0;
        return {iso ? FORM_ISO : FORM_QT, isom_read_meta};
    }
    // The list takes over the form of its 'meta'. Under any other parent no answer is given here
    // and the later rules are tried.
    if (fourcc == VELMOR_4CC('i', 'l', 's', 't')) {
        if (has_type(parent, VELMOR_BOX_TYPE_ISO_META))
            return {FORM_ISO, isom_read_ilst};
        if (has_type(parent, VELMOR_BOX_TYPE_QT_META))
            return {FORM_QT, isom_read_ilst};
    }
    if (has_type(parent, VELMOR_BOX_TYPE_ISO_ILST))
        return {FORM_ISO, isom_read_ilst_item};
    if (has_type(parent, isom_qt_type(VELMOR_4CC('i', 'l', 's', 't'))))
        return {FORM_QT, isom_read_ilst_item};
    if (fourcc == VELMOR_4CC('c', 'p', 'r', 't'))
        return {FORM_ISO, isom_read_cprt};
    // The parent is a sample entry here. A code missing from the extension table is kept as codec
    // data without a form, instead of being treated as an unknown box.
    if (has_type(grandparent, VELMOR_BOX_TYPE_ISO_STSD)) {
        if (const box_type_reader_t *row = find_row(reader_by_extension_type, fourcc))
            return {row->form, row->reader};
        return {FORM_NONE, isom_read_codec_binary_box};
    }
    return {FORM_NONE, nullptr};
}

// An item may itself carry the code 'ilst', so the type alone is not enough: a box counts as a
// list only if it is not an item of another list. For 'ilst' A holding an item B also coded
// 'ilst', A is the list and B is not. The test and isom_is_metadata_item call each other one
// parent higher each time, and stop at the first ancestor that is missing or has another type.
bool is_metadata_list(const isom_box_t *box)
{
    return VELMOR_IS_EXISTING_BOX(box) &&
           (isom_type_equal(box->type, VELMOR_BOX_TYPE_ISO_ILST) ||
            isom_type_equal(box->type, isom_qt_type(VELMOR_4CC('i', 'l', 's', 't')))) &&
           !isom_is_metadata_item(box);
}

} // namespace

bool isom_is_metadata_item(const isom_box_t *box)
{
    return VELMOR_IS_EXISTING_BOX(box) && is_metadata_list(box->parent);
}

int isom_dispatch_box_read(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent,
                           uint64_t read_so_far, int level)
{
    // These are duties of the caller, and the check vanishes in builds with NDEBUG. Top-level
    // boxes need a parent as well: the file record.
    assert(parent && parent->root && parent->file);
    // A negative result is an error and is passed on; a positive one means there is no further
    // child to read, which is reported as 0.
    int ended = isom_parent_has_ended(file, hdr, parent, read_so_far);
    if (ended < 0)
        return ended;
    if (ended)
        return 0;
    velmor_bs_t *bs = file->bs;
    *hdr = isom_box_t{};
    // The reset above wiped the links, so they are set again before choose_reader and the readers
    // need them.
    hdr->root = parent->root;
    hdr->file = parent->file;
    hdr->parent = parent;
    int result = isom_read_box_header(bs, hdr);
    if (result != 0)
        return result;
    // A size that does not cover the header read (a 64-bit size below 16), or a 64-bit size
    // that wraps around the offset range, is not a box. One that merely reaches past the end
    // of the input is a box cut short, whatever the width of its size field.
    if (!(hdr->manager & VELMOR_SIZE_TO_END)) {
        if (hdr->size < bs->buffer.count)
            return -3;
        // The sum is unsigned and wraps: position 16 with size 0xFFFFFFFFFFFFFFF8 gives 8, which
        // is below 16, so the box is refused. A header of 16 bytes or more points to a 64-bit
        // size, except in 'uuid', whose 16-byte extended type makes the header long by itself.
        if (bs->buffer.count >= 16 && hdr->type.fourcc != VELMOR_4CC('u', 'u', 'i', 'd') &&
            !bs->unseekable && hdr->pos + hdr->size < hdr->pos)
            return -3;
    }
    // The file record is left out, so top-level boxes are not cut by this rule.
    if (!isom_is_file_record(parent)) {
        // A child never reaches past its parent: the header must lie inside it, and a child
        // declared larger than the parent's rest is cut to it.
        uint64_t rest = parent->size - read_so_far;
        if (bs->buffer.count > rest)
            return -3;
        // With a parent of 100 bytes of which 80 are read, 20 remain: a child that declares 50 is
        // cut to 20. With only 4 left, an 8-byte header would already have been refused above.
        if (hdr->size > rest)
            hdr->size = rest;
    }
    // The child lies one level below its parent, and this same level goes on to its reader.
    // Readers may come back here for their own children, so the limit also bounds the recursion on
    // deeply nested input.
    if (++level > VELMOR_MAX_BOX_DEPTH)
        return -3;
    // Must run while the stream stands at the start of the payload, before the version and flags
    // are read, because the 'meta' rule tests those very bytes.
    choice_t choice = choose_reader(file, hdr, parent);
    // The form has to be in place before the reader runs, since rules for the children compare
    // this type. With FORM_NONE the type stays as isom_read_box_header left it.
    if (choice.form == FORM_ISO)
        hdr->type = isom_iso_type(hdr->type.fourcc);
    else if (choice.form == FORM_QT)
        hdr->type = isom_qt_type(hdr->type.fourcc);
    isom_read_fullbox_header(bs, hdr);
    // No reader is not an error: the box goes to the generic reader with the same arguments.
    if (!choice.reader)
        return isom_read_unknown_box(file, hdr, parent, level);
    return choice.reader(file, hdr, parent, level);
}
