// The encoder-priming lookup of the ISO-media audio clip.
#include "hosts/avisynth/avs_priming.h"

#include "container/core/box/box_types.h"
#include "container/core/box/file_record.h"
#include "container/core/movie/isom.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The reverse-domain namespace iTunes writes into the 'mean' box of its free-form items.
const char itunes_meaning[] = "com.apple.iTunes";
const char itunsmpb_name[] = "iTunSMPB";
const uint32_t free_form_type = 0x2D2D2D2D; // '----'
const size_t itunsmpb_min_length = 116;

// The length test rejects a text longer than the whole: "iTun" is a prefix of "iTunSMPB",
// "iTunSMPB2" is not. An empty text passes, as comparing 0 characters finds no difference.
bool is_prefix_of(const char *text, const char *whole)
{
    size_t length = strlen(text);
    return length <= strlen(whole) && !strncmp(text, whole, length);
}

// The initializer of the ROOT's first file; null when the ROOT, that file or its initializer
// is missing or a sentinel.
velmor_file_t *first_file_initializer(velmor_root_t *root)
{
    // Tested from the outside in, since each test reads through the pointer the one before has
    // checked.
    if (!VELMOR_IS_EXISTING_BOX(root) || !VELMOR_IS_EXISTING_BOX(root->file) ||
        !VELMOR_IS_EXISTING_BOX(root->file->initializer))
        return nullptr;
    return root->file->initializer;
}

// Items of the 'ilst' under moov/udta/meta of the ROOT's first file's initializer; 0 when any
// of them is missing.
uint32_t metadata_item_count(velmor_root_t *root)
{
    velmor_file_t *initializer = first_file_initializer(root);
    if (!initializer)
        return 0;
    isom_moov_t *moov = initializer->moov;
    if (!VELMOR_IS_EXISTING_BOX(moov) || !VELMOR_IS_EXISTING_BOX(moov->udta))
        return 0;
    isom_meta_t *meta = moov->udta->meta;
    if (!VELMOR_IS_EXISTING_BOX(meta) || !VELMOR_IS_EXISTING_BOX(meta->ilst))
        return 0;
    // Items are numbered from 1, so this count is also the last valid number in the loop of
    // find_itunsmpb_delay.
    return meta->ilst->item_list.entry_count;
}

// Frees the copies held by the record, not the record, which is a local of the caller. The kind is
// tested first because it tells which value member, if either, holds a buffer to free.
void free_metadata_item(velmor_metadata_item_t *item)
{
    free(item->meaning);
    free(item->name);
    if (item->value_kind == VELMOR_METADATA_KIND_STRING)
        free(item->value.string);
    else if (item->value_kind == VELMOR_METADATA_KIND_BINARY)
        free(item->value.binary.data);
}

} // namespace

char *duplicate_bytes(const void *data, size_t size)
{
    // The extra byte holds the terminator, so a size of 0 still gives a valid empty string.
    char *copy = static_cast<char *>(malloc(size + 1));
    if (!copy)
        return nullptr;
    // memcpy must not be given a null pointer even for 0 bytes; with this test `data` may be null
    // when `size` is 0.
    if (size)
        memcpy(copy, data, size);
    copy[size] = '\0';
    return copy;
}

bool itunsmpb_item_qualifies(const velmor_metadata_item_t *item)
{
    // The pointers are tested before is_prefix_of, which runs strlen on them.
    return item->type == free_form_type &&
           (item->value_kind == VELMOR_METADATA_KIND_STRING ||
            item->value_kind == VELMOR_METADATA_KIND_BINARY) &&
           item->meaning && item->name && is_prefix_of(item->meaning, itunes_meaning) &&
           is_prefix_of(item->name, itunsmpb_name);
}

bool itunsmpb_encoder_delay(const char *value, size_t length, uint32_t *delay)
{
    if (!value || length < itunsmpb_min_length)
        return false;
    // A raw-bytes value need not end in a zero, which sscanf relies on, so it reads a terminated
    // copy.
    char *text = duplicate_bytes(value, length);
    if (!text)
        return false;
    uint32_t f[11];
    uint64_t duration;
    // The fourth field is read as 64 bits into its own variable, so f[] skips it: fields one to
    // three are f[0] to f[2], fields five to twelve f[3] to f[10]. A value starting " 00000000
    // 00000840" gives f[1] = 0x840, a delay of 2112.
    int fields = sscanf(text,
                        " %" SCNx32 " %" SCNx32 " %" SCNx32 " %" SCNx64 " %" SCNx32 " %" SCNx32
                        " %" SCNx32 " %" SCNx32 " %" SCNx32 " %" SCNx32 " %" SCNx32 " %" SCNx32,
                        &f[0], &f[1], &f[2], &duration, &f[3], &f[4], &f[5], &f[6], &f[7], &f[8],
                        &f[9], &f[10]);
    free(text);
    // sscanf returns how many fields it converted; a value that breaks off after five gives 5, and
    // *delay is left untouched.
    if (fields != 12)
        return false;
    *delay = f[1];
    return true;
}

bool find_itunsmpb_delay(velmor_root_t *root, uint32_t *delay)
{
    uint32_t n = metadata_item_count(root);
    for (uint32_t i = 1; i <= n; i++) {
        // A fresh zero-filled record for each item, so that freeing it never meets pointers left
        // from the item before.
        velmor_metadata_item_t item = {};
        if (velmor_get_metadata_item(root, i, &item) < 0)
            continue;
        bool found = false;
        if (itunsmpb_item_qualifies(&item)) {
            if (item.value_kind == VELMOR_METADATA_KIND_STRING)
                found = item.value.string &&
                        itunsmpb_encoder_delay(item.value.string, strlen(item.value.string), delay);
            else
                found = item.value.binary.data &&
                        itunsmpb_encoder_delay(reinterpret_cast<const char *>(item.value.binary.data),
                                               item.value.binary.size, delay);
        }
        // Freed before the result is looked at, so both ways out of this step release the copies;
        // the delay is already a plain number by then.
        free_metadata_item(&item);
        // An item that qualifies but does not parse does not end the search; the next one is
        // tried.
        if (found)
            return true;
    }
    return false;
}

int64_t first_media_time_of_edits(velmor_entry_list_t *edits)
{
    if (!edits)
        return 0;
    // For {500, -1}, {9000, 1024} the first edit is empty and the result is 1024. For {0, 1024}
    // the duration of 0 ends the search with 0.
    for (uint32_t i = 1; i <= edits->entry_count; i++) {
        velmor_entry_t *entry = velmor_list_at(edits, i);
        const isom_elst_entry_t *edit =
            entry ? static_cast<const isom_elst_entry_t *>(entry->data) : nullptr;
        if (!edit || edit->segment_duration == 0)
            return 0;
        if (edit->media_time >= 0)
            return edit->media_time;
    }
    return 0;
}

int64_t get_first_media_time(velmor_root_t *root, uint32_t track_ID,
                             velmor_entry_list_t *timeline_edits)
{
    velmor_file_t *initializer = first_file_initializer(root);
    if (!initializer)
        return 0;
    isom_trak_t *trak = isom_find_trak(initializer, track_ID);
    if (!VELMOR_IS_EXISTING_BOX(trak))
        return first_media_time_of_edits(timeline_edits);
    // A track box without an edit list gives 0; the timeline's edits are not consulted here, as
    // they stand in only for a track box that is absent.
    if (!VELMOR_IS_EXISTING_BOX(trak->edts) || !VELMOR_IS_EXISTING_BOX(trak->edts->elst))
        return 0;
    return first_media_time_of_edits(trak->edts->elst->list);
}
