// Box destructors: each frees what its box owns beyond the record and takes the box out of
// the parent member that refers to it (slot or typed list), while the parent is still whole.
// The record itself is freed by the tree walk (isom_box_destroy_tree, isom_box_remove).
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "container/common/bytes.h"
#include "container/common/list.h"
#include "container/core/box/box_types.h"
#include "container/core/box/file_record.h"

namespace {

// The cast is unchecked. Callers must know from the type code, the manager bits or their own
// contract which record the box really is, or the wrong member gets freed.
template <typename T> T *as(isom_box_t *box)
{
    return static_cast<T *>(box);
}

// The entry records freed by isom_free_buffer_entry keep their buffer as the second member,
// which lands at the same place in each of them.
struct buffer_entry_layout {
    // Not read here; it only puts the pointer at the right offset. With 8-byte pointers that is
    // offset 8, after four bytes of padding.
    uint32_t head;
    void *buffer;
};
// Turns a reordering of the record's members into a build error instead of a free of the wrong
// bytes. Another record handed to isom_free_buffer_entry needs the same check.
static_assert(offsetof(isom_font_record_t, font_name) == offsetof(buffer_entry_layout, buffer),
              "font records keep their name where isom_free_buffer_entry looks");
static_assert(offsetof(isom_keys_entry_t, key_value) == offsetof(buffer_entry_layout, buffer),
              "keys entries keep their value where isom_free_buffer_entry looks");

typedef void (*sample_entry_destructor_t)(isom_box_t *box);

// Keyed by the full type, not just the code, because both forms of one code can occur with
// different destructors: ISO 'text' is only unlinked, while QuickTime 'text' also frees a font
// name.
struct sample_entry_release_t {
    isom_type_tag_t type;
    sample_entry_destructor_t destruct;
};

constexpr sample_entry_release_t iso_entry(uint32_t code, sample_entry_destructor_t destruct)
{
    return {isom_iso_type(code), destruct};
}

constexpr sample_entry_release_t qt_entry(uint32_t code, sample_entry_destructor_t destruct)
{
    return {isom_qt_type(code), destruct};
}

// Each expands to two arguments, the code and the destructor, which works because iso_entry and
// qt_entry are functions and not macros. V marks entries released as visual records, U those that
// are only unlinked.
#define V(a, b, c, d) VELMOR_4CC(a, b, c, d), isom_destroy_visual_entry
#define U(a, b, c, d) VELMOR_4CC(a, b, c, d), isom_unlink_from_parent_list

// Release of the sample entries that the reader makes, by codec type; scanned in order.
constexpr sample_entry_release_t sample_entry_releases[] = {
    // Visual entries: their colour table.
    iso_entry(V('a', 'v', 'c', '1')), iso_entry(V('a', 'v', 'c', '2')),
    iso_entry(V('a', 'v', 'c', '3')), iso_entry(V('a', 'v', 'c', '4')),
    iso_entry(V('a', 'v', 'c', 'p')), iso_entry(V('h', 'v', 'c', '1')),
    iso_entry(V('h', 'e', 'v', '1')), iso_entry(V('s', 'v', 'c', '1')),
    iso_entry(V('m', 'v', 'c', '1')), iso_entry(V('m', 'v', 'c', '2')),
    iso_entry(V('m', 'p', '4', 'v')), iso_entry(V('d', 'r', 'a', 'c')),
    iso_entry(V('e', 'n', 'c', 'v')), iso_entry(V('m', 'j', 'p', '2')),
    iso_entry(V('s', '2', '6', '3')), iso_entry(V('v', 'c', '-', '1')),
    qt_entry(V('2', 'v', 'u', 'y')), qt_entry(V('C', 'F', 'H', 'D')),
    qt_entry(V('D', 'V', '1', '0')), qt_entry(V('D', 'V', 'O', 'O')),
    qt_entry(V('D', 'V', 'O', 'R')), qt_entry(V('D', 'V', 'T', 'V')),
    qt_entry(V('D', 'V', 'V', 'T')), qt_entry(V('H', 'D', '1', '0')),
    qt_entry(V('M', '1', '0', '5')), qt_entry(V('P', 'N', 'T', 'G')),
    qt_entry(V('S', 'V', 'Q', '1')), qt_entry(V('S', 'V', 'Q', '3')),
    qt_entry(V('S', 'h', 'r', '0')), qt_entry(V('S', 'h', 'r', '1')),
    qt_entry(V('S', 'h', 'r', '2')), qt_entry(V('S', 'h', 'r', '3')),
    qt_entry(V('S', 'h', 'r', '4')), qt_entry(V('W', 'R', 'L', 'E')),
    qt_entry(V('a', 'p', 'c', 'h')), qt_entry(V('a', 'p', 'c', 'n')),
    qt_entry(V('a', 'p', 'c', 's')), qt_entry(V('a', 'p', 'c', 'o')),
    qt_entry(V('a', 'p', '4', 'h')), qt_entry(V('a', 'p', '4', 'x')),
    qt_entry(V('c', 'i', 'v', 'd')), qt_entry(V('d', 'r', 'a', 'c')),
    qt_entry(V('d', 'v', 'c', ' ')), qt_entry(V('d', 'v', 'c', 'p')),
    qt_entry(V('d', 'v', 'p', 'p')), qt_entry(V('d', 'v', '5', 'n')),
    qt_entry(V('d', 'v', '5', 'p')), qt_entry(V('d', 'v', 'h', '2')),
    qt_entry(V('d', 'v', 'h', '3')), qt_entry(V('d', 'v', 'h', '5')),
    qt_entry(V('d', 'v', 'h', '6')), qt_entry(V('d', 'v', 'h', 'p')),
    qt_entry(V('d', 'v', 'h', 'q')), qt_entry(V('f', 'l', 'i', 'c')),
    qt_entry(V('g', 'i', 'f', ' ')), qt_entry(V('h', '2', '6', '1')),
    qt_entry(V('h', '2', '6', '3')), qt_entry(V('j', 'p', 'e', 'g')),
    qt_entry(V('m', 'j', 'p', 'a')), qt_entry(V('m', 'j', 'p', 'b')),
    qt_entry(V('p', 'n', 'g', ' ')), qt_entry(V('r', 'l', 'e', ' ')),
    qt_entry(V('r', 'p', 'z', 'a')), qt_entry(V('t', 'g', 'a', ' ')),
    qt_entry(V('t', 'i', 'f', 'f')), qt_entry(V('U', 'L', 'R', 'A')),
    qt_entry(V('U', 'L', 'R', 'G')), qt_entry(V('U', 'L', 'Y', '2')),
    qt_entry(V('U', 'L', 'Y', '0')), qt_entry(V('U', 'L', 'H', '2')),
    qt_entry(V('U', 'L', 'H', '0')), qt_entry(V('U', 'Q', 'Y', '2')),
    qt_entry(V('v', '2', '1', '0')), qt_entry(V('v', '2', '1', '6')),
    qt_entry(V('v', '3', '0', '8')), qt_entry(V('v', '4', '0', '8')),
    qt_entry(V('v', '4', '1', '0')), qt_entry(V('y', 'u', 'v', '2')),
    // Audio, hint, metadata and text entries: nothing owned beyond the record.
    iso_entry(U('m', 'p', '4', 'a')), iso_entry(U('a', 'c', '-', '3')),
    iso_entry(U('a', 'l', 'a', 'c')), iso_entry(U('d', 't', 's', '+')),
    iso_entry(U('d', 't', 's', '-')), iso_entry(U('d', 't', 's', 'c')),
    iso_entry(U('d', 't', 's', 'e')), iso_entry(U('d', 't', 's', 'h')),
    iso_entry(U('d', 't', 's', 'l')), iso_entry(U('d', 't', 's', 'x')),
    iso_entry(U('e', 'c', '-', '3')), iso_entry(U('s', 'a', 'm', 'r')),
    iso_entry(U('s', 'a', 'w', 'b')),
    qt_entry(U('m', 'p', '4', 'a')), qt_entry(U('2', '3', 'n', 'i')),
    qt_entry(U('N', 'O', 'N', 'E')), qt_entry(U('l', 'p', 'c', 'm')),
    qt_entry(U('s', 'o', 'w', 't')), qt_entry(U('t', 'w', 'o', 's')),
    qt_entry(U('f', 'l', '3', '2')), qt_entry(U('f', 'l', '6', '4')),
    qt_entry(U('i', 'n', '2', '4')), qt_entry(U('i', 'n', '3', '2')),
    qt_entry(0, isom_unlink_from_parent_list),
    iso_entry(U('d', 'r', 'a', '1')), iso_entry(U('e', 'n', 'c', 'a')),
    iso_entry(U('g', '7', '1', '9')), iso_entry(U('g', '7', '2', '6')),
    iso_entry(U('m', '4', 'a', 'e')), iso_entry(U('m', 'l', 'p', 'a')),
    iso_entry(U('s', 'a', 'w', 'p')), iso_entry(U('s', 'e', 'v', 'c')),
    iso_entry(U('s', 'q', 'c', 'p')), iso_entry(U('s', 's', 'm', 'v')),
    iso_entry(U('t', 'w', 'o', 's')),
    iso_entry(U('f', 'd', 'p', ' ')), iso_entry(U('m', '2', 't', 's')),
    iso_entry(U('p', 'm', '2', 't')), iso_entry(U('p', 'r', 't', 'p')),
    iso_entry(U('r', 'm', '2', 't')), iso_entry(U('r', 'r', 't', 'p')),
    iso_entry(U('r', 's', 'r', 'p')), iso_entry(U('r', 't', 'p', ' ')),
    iso_entry(U('s', 'm', '2', 't')), iso_entry(U('s', 'r', 't', 'p')),
    iso_entry(U('i', 'x', 's', 'e')), iso_entry(U('m', 'e', 't', 't')),
    iso_entry(U('m', 'e', 't', 'x')), iso_entry(U('m', 'l', 'i', 'x')),
    iso_entry(U('o', 'k', 's', 'd')), iso_entry(U('s', 'v', 'c', 'M')),
    iso_entry(U('t', 'e', 'x', 't')), iso_entry(U('u', 'r', 'i', 'm')),
    iso_entry(U('x', 'm', 'l', ' ')),
    iso_entry(U('t', 'x', '3', 'g')),
    iso_entry(U('m', 'p', '4', 's')),
    // QuickTime text: its font name.
    qt_entry(VELMOR_4CC('t', 'e', 'x', 't'), isom_destroy_qt_text_entry),
};

#undef V
#undef U

// Adding or removing a row means changing this count too.
static_assert(sizeof(sample_entry_releases) / sizeof(sample_entry_releases[0]) == 135,
              "one release per sample-entry codec type");

} // namespace

void isom_release_parent_slot(isom_box_t *box)
{
    if (!VELMOR_IS_EXISTING_BOX(box) || !VELMOR_IS_EXISTING_BOX(box->parent) ||
        box->offset_in_parent == 0)
        return;
    void *slot = isom_parent_member(box);
    if (!slot)
        return;
    // Slots are typed pointers to records whose header is at their start.
    isom_box_t *held;
    // Copied as bytes because the slot is declared as a pointer to a specific record type; reading
    // it through an isom_box_t ** would break the aliasing rules.
    memcpy(&held, slot, sizeof(held));
    // The slot may refer to a different box, for example when the parent has two children of one
    // type. Destroying the one it does not hold must leave it alone.
    if (held == box)
        memcpy(slot, &box->sentinel, sizeof(box->sentinel));
}

void isom_destroy_buffer_box(isom_box_t *box)
{
    // Sentinels are constant objects, so the writes below must not reach one. The destructors that
    // follow open with the same test for the same reason.
    if (!VELMOR_IS_EXISTING_BOX(box))
        return;
    // The form may differ (a QuickTime item's 'data'), the record does not.
    switch (box->type.fourcc) {
    case VELMOR_4CC('f', 't', 'y', 'p'):
        // Freed pointers are cleared here and in the other destructors, so the record, which
        // outlives this call, does not keep a stale address.
        free(as<isom_ftyp_t>(box)->compatible_brands);
        as<isom_ftyp_t>(box)->compatible_brands = nullptr;
        break;
    case VELMOR_4CC('c', 't', 'a', 'b'):
        free(as<isom_ctab_t>(box)->color_table.array);
        as<isom_ctab_t>(box)->color_table.array = nullptr;
        break;
    case VELMOR_4CC('m', 'e', 'a', 'n'):
        free(as<isom_mean_t>(box)->meaning_string);
        as<isom_mean_t>(box)->meaning_string = nullptr;
        break;
    case VELMOR_4CC('n', 'a', 'm', 'e'):
        free(as<isom_name_t>(box)->name);
        as<isom_name_t>(box)->name = nullptr;
        break;
    case VELMOR_4CC('d', 'a', 't', 'a'):
        free(as<isom_data_t>(box)->value);
        as<isom_data_t>(box)->value = nullptr;
        break;
    // Any other code has no buffer known here; only its parent slot is released.
    default:
        break;
    }
    isom_release_parent_slot(box);
}

void isom_destroy_entry_list_box(isom_box_t *box)
{
    if (!VELMOR_IS_EXISTING_BOX(box))
        return;
    // The box must be an isom_entry_list_box_t or derive from it, as no type code is checked.
    // Boxes whose list is reached through another record type have their own destructors below.
    velmor_list_destroy(&as<isom_entry_list_box_t>(box)->list);
    isom_release_parent_slot(box);
}

void isom_destroy_stsz(isom_box_t *box)
{
    if (!VELMOR_IS_EXISTING_BOX(box))
        return;
    // The two size tables are different records, so the code picks the cast. Anything other than
    // 'stz2' is treated as an isom_stsz_t.
    if (box->type.fourcc == VELMOR_4CC('s', 't', 'z', '2'))
        velmor_list_destroy(&as<isom_stz2_t>(box)->list);
    else
        velmor_list_destroy(&as<isom_stsz_t>(box)->list);
    isom_release_parent_slot(box);
}

void isom_destroy_sdtp(isom_box_t *box)
{
    if (!VELMOR_IS_EXISTING_BOX(box))
        return;
    // Reaches the list through the box's own record type, not the shared entry-list one.
    velmor_list_destroy(&as<isom_sdtp_t>(box)->list);
    isom_release_parent_slot(box);
}

void isom_destroy_ftab(isom_box_t *box)
{
    if (!VELMOR_IS_EXISTING_BOX(box))
        return;
    velmor_list_destroy(&as<isom_ftab_t>(box)->list);
    isom_release_parent_slot(box);
}

void isom_destroy_hdlr(isom_box_t *box)
{
    if (!VELMOR_IS_EXISTING_BOX(box))
        return;
    isom_hdlr_t *hdlr = as<isom_hdlr_t>(box);
    free(hdlr->name);
    hdlr->name = nullptr;
    // Length and name go together: a length left standing would describe a null name.
    hdlr->name_length = 0;
    isom_release_parent_slot(box);
}

// Releases the track's working cache, then takes the track out of the parent's list of tracks. The
// cache is not a box, so the tree walk would not reach it.
void isom_destroy_trak(isom_box_t *box)
{
    if (!VELMOR_IS_EXISTING_BOX(box))
        return;
    isom_trak_t *trak = as<isom_trak_t>(box);
    if (isom_cache_t *cache = trak->cache) {
        // The chunk needs its own test because its data pointer is read; rap and fragment may be
        // null, as free accepts that.
        if (cache->chunk) {
            free(cache->chunk->data);
            free(cache->chunk);
        }
        // The roll list is part of the cache record itself, so its entries must go before the
        // cache is freed.
        velmor_list_destroy(&cache->roll);
        free(cache->rap);
        free(cache->fragment);
        free(cache);
        trak->cache = nullptr;
    }
    isom_unlink_from_parent_list(box);
}

void isom_destroy_sample_group_box(isom_box_t *box)
{
    if (!VELMOR_IS_EXISTING_BOX(box))
        return;
    // Two record types share this destructor; any code other than 'sbgp' is taken for an
    // isom_sgpd_t. Both are held in typed lists, hence the unlink and not a slot release.
    if (box->type.fourcc == VELMOR_4CC('s', 'b', 'g', 'p'))
        velmor_list_destroy(&as<isom_sbgp_t>(box)->list);
    else
        velmor_list_destroy(&as<isom_sgpd_t>(box)->list);
    isom_unlink_from_parent_list(box);
}

void isom_destroy_dref_entry(isom_box_t *box)
{
    if (!VELMOR_IS_EXISTING_BOX(box))
        return;
    isom_dref_entry_t *entry = as<isom_dref_entry_t>(box);
    // Either string may be null, since an entry need not carry both.
    free(entry->name);
    free(entry->location);
    entry->name = nullptr;
    entry->location = nullptr;
    isom_unlink_from_parent_list(box);
}

// Serves 'styp' as well as 'cprt': both own one buffer and sit in a typed list of their parent.
// 'ftyp' also owns a brand array but is held in a slot, so isom_destroy_buffer_box handles it.
void isom_destroy_cprt(isom_box_t *box)
{
    if (!VELMOR_IS_EXISTING_BOX(box))
        return;
    if (box->type.fourcc == VELMOR_4CC('s', 't', 'y', 'p')) {
        free(as<isom_styp_t>(box)->compatible_brands);
        as<isom_styp_t>(box)->compatible_brands = nullptr;
    } else {
        free(as<isom_cprt_t>(box)->notice);
        as<isom_cprt_t>(box)->notice = nullptr;
    }
    isom_unlink_from_parent_list(box);
}

void isom_destroy_trun(isom_box_t *box)
{
    if (!VELMOR_IS_EXISTING_BOX(box))
        return;
    // Only the optional rows are held outside the record.
    velmor_list_destroy(&as<isom_trun_t>(box)->optional_rows);
    isom_unlink_from_parent_list(box);
}

void isom_destroy_tfra(isom_box_t *box)
{
    if (!VELMOR_IS_EXISTING_BOX(box))
        return;
    velmor_list_destroy(&as<isom_tfra_t>(box)->list);
    isom_unlink_from_parent_list(box);
}

void isom_destroy_sidx(isom_box_t *box)
{
    if (!VELMOR_IS_EXISTING_BOX(box))
        return;
    velmor_list_destroy(&as<isom_sidx_t>(box)->list);
    isom_unlink_from_parent_list(box);
}

void isom_destroy_tref_type(isom_box_t *box)
{
    if (!VELMOR_IS_EXISTING_BOX(box))
        return;
    isom_tref_type_t *ref = as<isom_tref_type_t>(box);
    // The array and its count are reset together, so the count cannot outlive the IDs it
    // describes.
    free(ref->track_ID);
    ref->track_ID = nullptr;
    ref->ref_count = 0;
    isom_unlink_from_parent_list(box);
}

// Reached in two ways from isom_destroy_sample_entry: by the visual bit, whatever the codec type,
// and by a table row when neither kind bit is set. In both cases the record must be an
// isom_visual_sample_entry_t.
void isom_destroy_visual_entry(isom_box_t *box)
{
    if (!VELMOR_IS_EXISTING_BOX(box))
        return;
    isom_visual_sample_entry_t *entry = as<isom_visual_sample_entry_t>(box);
    free(entry->color_table.array);
    entry->color_table.array = nullptr;
    isom_unlink_from_parent_list(box);
}

// Applies only to text records. The dispatcher tests the visual and audio bits first, so a record
// of those kinds with the QuickTime 'text' code does not get here and have some other member freed
// as a font name.
void isom_destroy_qt_text_entry(isom_box_t *box)
{
    if (!VELMOR_IS_EXISTING_BOX(box))
        return;
    isom_text_sample_entry_t *entry = as<isom_text_sample_entry_t>(box);
    free(entry->font_name);
    entry->font_name = nullptr;
    isom_unlink_from_parent_list(box);
}

// Picks the release for a sample entry in three steps: the kind bits in manager, then the codec
// type table, then a plain unlink. Each path ends in exactly one unlink, so a new branch must
// return after its destructor, or the box would be unlinked twice.
void isom_destroy_sample_entry(isom_box_t *box)
{
    if (!VELMOR_IS_EXISTING_BOX(box))
        return;
    // The record kind decides before the codec type: the reader makes the record that the
    // track's handler calls for, so a visual record may carry any code ('raw ', a text or an
    // audio code) and must not be released as another kind.
    if (box->manager & VELMOR_VISUAL_ENTRY) {
        isom_destroy_visual_entry(box);
        return;
    }
    // An audio record owns nothing beyond itself that needs freeing here, so the table is bypassed
    // even if the code has a row with another destructor.
    if (box->manager & VELMOR_AUDIO_ENTRY) {
        isom_unlink_from_parent_list(box);
        return;
    }
    // Compares all 20 bytes. An ISO 'text' entry passes over the QuickTime row and is only
    // unlinked, whereas the QuickTime one matches the last row and loses its font name first.
    for (const sample_entry_release_t &release : sample_entry_releases)
        if (isom_type_equal(box->type, release.type)) {
            release.destruct(box);
            return;
        }
    // A type without a row gets the part that needs only the common header.
    isom_unlink_from_parent_list(box);
}

// Frees the channel descriptions and resets their count. It does not touch any member of the
// parent.
void isom_destroy_chan(isom_box_t *box)
{
    if (!VELMOR_IS_EXISTING_BOX(box))
        return;
    isom_chan_t *chan = as<isom_chan_t>(box);
    free(chan->channelDescriptions);
    chan->channelDescriptions = nullptr;
    chan->numberChannelDescriptions = 0;
}

void isom_destroy_glbl(isom_box_t *box)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof" // single inheritance: offsets are exact
    // Lets one destructor serve both records: the cast below names isom_glbl_t, yet for an unknown
    // box the freed pointer is its unknown_field. Moving either member stops the build here.
    static_assert(offsetof(isom_glbl_t, header_data) == offsetof(isom_unknown_box_t, unknown_field),
                  "a 'glbl' and an unknown box keep their payload in the same place");
#pragma GCC diagnostic pop
    if (!VELMOR_IS_EXISTING_BOX(box))
        return;
    isom_glbl_t *glbl = as<isom_glbl_t>(box);
    free(glbl->header_data);
    glbl->header_data = nullptr;
    glbl->header_size = 0;
}

// Works from the common header alone and ignores the type code. A binary-coded box keeps its
// contents as raw bytes whatever its type, so a type-specific destructor would look for members
// that were not filled in.
void isom_destroy_binary_coded_box(isom_box_t *box)
{
    if (!VELMOR_IS_EXISTING_BOX(box))
        return;
    free(box->binary);
    box->binary = nullptr;
}

// Takes a void pointer so that it can serve lists of different entry records. The buffer is read
// out of the entry and freed first, because the entry's memory is gone after the second free.
void isom_free_buffer_entry(void *entry)
{
    if (!entry)
        return;
    free(((buffer_entry_layout *)entry)->buffer);
    free(entry);
}

// Uses the entry's real type, so the place of chapter_name does not have to match
// buffer_entry_layout. The name goes before the entry that points to it.
void isom_free_chpl_entry(void *entry)
{
    if (!entry)
        return;
    free(((isom_chpl_entry_t *)entry)->chapter_name);
    free(entry);
}
