/*
 * Turns the brands of a file into the compatibility flags that the rest of the library tests
 * before it writes a field. Setting brands updates the brand box and the file record's own copy,
 * then derives the flags by reading the box back, so the box must be complete first. Deriving
 * starts from cleared flags and lets each brand add to them, which makes the order of the brands
 * irrelevant. When no brand is usable, the brand boxes are removed and the flags come from fixed
 * defaults or from the initializer file.
 */
#include "container/core/movie/brands.h"
#include "container/core/new/box_new.h"

#include <cstdlib>
#include <cstring>

#include "container/common/utils.h"
#include "container/core/box/box_types.h"

namespace {

constexpr uint32_t max_brand_count = 50;

void reset_compatibility_flags(velmor_file_t *file)
{
    file->qt_compatible = 0;
    file->iso_compatible = 0;
    file->avc_extensions = 0;
    file->mp4_v1_brand = 0;
    file->mp4_v2_brand = 0;
    file->itunes_brand = 0;
    file->max_3gpp_release = 0;
    file->max_isom_version = 0;
    // Starts at the top of the range so that the first version named lowers it. 255 together with
    // a maximum of 0 therefore means that no ISO version was named.
    file->min_isom_version = 255;
    file->times_32bit_only = 0;
    file->media_segment = 0;
}

void copy_compatibility_flags(velmor_file_t *to, const velmor_file_t *from)
{
    to->qt_compatible = from->qt_compatible;
    to->iso_compatible = from->iso_compatible;
    to->avc_extensions = from->avc_extensions;
    to->mp4_v1_brand = from->mp4_v1_brand;
    to->mp4_v2_brand = from->mp4_v2_brand;
    to->itunes_brand = from->itunes_brand;
    to->max_3gpp_release = from->max_3gpp_release;
    to->max_isom_version = from->max_isom_version;
    to->min_isom_version = from->min_isom_version;
    to->times_32bit_only = from->times_32bit_only;
    to->media_segment = from->media_segment;
}

void raise_3gpp_release(velmor_file_t *file, uint8_t release)
{
    if (file->max_3gpp_release < release)
        file->max_3gpp_release = release;
}

// Keeps the range of versions named so far. From the cleared state 'iso6' gives 6 to 6, and a
// following 'isom' widens it to 1 to 6.
void name_isom_version(velmor_file_t *file, uint8_t version)
{
    if (file->max_isom_version < version)
        file->max_isom_version = version;
    if (file->min_isom_version > version)
        file->min_isom_version = version;
}

void apply_brand(velmor_file_t *file, uint32_t brand)
{
    switch (brand) {
    case VELMOR_4CC('q', 't', ' ', ' '):
        file->qt_compatible = 1;
        break;
    case VELMOR_4CC('m', 'p', '4', '1'):
        file->mp4_v1_brand = 1;
        break;
    case VELMOR_4CC('m', 'p', '4', '2'):
        file->mp4_v2_brand = 1;
        break;
    case VELMOR_4CC('M', '4', 'A', ' '):
    case VELMOR_4CC('M', '4', 'B', ' '):
    case VELMOR_4CC('M', '4', 'P', ' '):
    case VELMOR_4CC('M', '4', 'V', ' '):
        file->itunes_brand = 1;
        break;
    case VELMOR_4CC('3', 'g', 'p', '4'):
        raise_3gpp_release(file, 4);
        break;
    case VELMOR_4CC('3', 'g', 'p', '5'):
        raise_3gpp_release(file, 5);
        break;
    case VELMOR_4CC('3', 'g', 'p', '6'):
    case VELMOR_4CC('3', 'g', 'e', '6'):
    case VELMOR_4CC('3', 'g', 'g', '6'):
    case VELMOR_4CC('3', 'g', 'r', '6'):
    case VELMOR_4CC('3', 'g', 's', '6'):
        raise_3gpp_release(file, 6);
        break;
    case VELMOR_4CC('3', 'g', 'p', '7'):
        raise_3gpp_release(file, 7);
        break;
    case VELMOR_4CC('3', 'g', 'p', '8'):
        raise_3gpp_release(file, 8);
        break;
    case VELMOR_4CC('3', 'g', 'p', '9'):
    case VELMOR_4CC('3', 'g', 'e', '9'):
    case VELMOR_4CC('3', 'g', 'f', '9'):
    case VELMOR_4CC('3', 'g', 'g', '9'):
    case VELMOR_4CC('3', 'g', 'r', '9'):
    case VELMOR_4CC('3', 'g', 's', '9'):
    case VELMOR_4CC('3', 'g', 't', '9'):
        raise_3gpp_release(file, 9);
        break;
    // These two count as release 9 like the group above, but also mark the file as a media
    // segment.
    case VELMOR_4CC('3', 'g', 'h', '9'):
    case VELMOR_4CC('3', 'g', 'm', '9'):
        raise_3gpp_release(file, 9);
        file->media_segment = 1;
        break;
    case VELMOR_4CC('i', 's', 'o', '2'):
    case VELMOR_4CC('i', 's', 'o', '3'):
    case VELMOR_4CC('i', 's', 'o', '4'):
    case VELMOR_4CC('i', 's', 'o', '5'):
    case VELMOR_4CC('i', 's', 'o', '6'):
        // The last character is the version digit: 'iso6' ends in '6', and '6' - '0' gives 6.
        name_isom_version(file, (uint8_t)((brand & 0xFF) - '0'));
        file->avc_extensions = 1;
        break;
    case VELMOR_4CC('i', 's', 'o', '7'):
        name_isom_version(file, 7);
        break;
    case VELMOR_4CC('i', 's', 'o', 'm'):
        name_isom_version(file, 1);
        break;
    case VELMOR_4CC('a', 'v', 'c', '1'):
        name_isom_version(file, 1);
        file->avc_extensions = 1;
        break;
    case VELMOR_4CC('d', 'a', 's', 'h'):
    case VELMOR_4CC('d', 's', 'm', 's'):
    case VELMOR_4CC('m', 's', 'd', 'h'):
    case VELMOR_4CC('m', 's', 'i', 'x'):
    case VELMOR_4CC('s', 'i', 'm', 's'):
    case VELMOR_4CC('l', 'm', 's', 'g'):
        file->media_segment = 1;
        break;
    // An unknown brand is no error; it stays in the stored list and changes no flag.
    default:
        break;
    }
}

// The box that carries the brands: 'ftyp', else the first 'styp'; null when there is none.
isom_ftyp_t *brand_box_of(velmor_file_t *file)
{
    if (VELMOR_IS_EXISTING_BOX(file->ftyp))
        return file->ftyp;
    if (file->styp_list.head) {
        isom_styp_t *styp = (isom_styp_t *)file->styp_list.head->data;
        if (VELMOR_IS_EXISTING_BOX(styp))
            return styp;
    }
    return nullptr;
}

} // namespace

int velmor_set_file_brands(velmor_file_t *file, uint32_t major_brand, uint32_t minor_version,
                           const uint32_t *brands, uint32_t brand_count)
{
    if (brand_count > max_brand_count)
        return -4;
    if (!VELMOR_IS_EXISTING_BOX(file))
        return -1;
    // A zero major brand is replaced only when the list starts with a real one. A list that starts
    // with 0 counts as having no brands.
    if (major_brand == 0 && brands && brand_count > 0 && brands[0] != 0) {
        velmor_log_message(nullptr, VELMOR_LOG_WARNING,
                           "major_brand is not specified. Use the first brand in the compatible "
                           "brand list as major_brand.\n");
        major_brand = brands[0];
    } else if (major_brand != 0 && !brands) {
        // A count without a list would make the copy below read from null. With 0 the major brand
        // becomes the single list entry.
        brand_count = 0;
    }
    if (major_brand == 0) {
        // Nothing usable: no brand box at all.
        if (file->mode & VELMOR_FILE_INITIAL_MOVIE) {
            isom_box_remove(file->ftyp);
            reset_compatibility_flags(file);
            // An initial movie without a brand box is treated as plain QuickTime.
            file->qt_compatible = 1;
            return 0;
        }
        for (velmor_entry_t *entry = file->styp_list.head; entry;) {
            // The next entry is fetched first because removing the box also takes its entry out of
            // this list.
            velmor_entry_t *next = entry->next;
            isom_box_remove((isom_box_t *)entry->data);
            entry = next;
        }
        velmor_file_t *initializer = file->initializer;
        // A segment file without brands takes over the flags of the file that holds its movie,
        // then is marked as a media segment. The version range is lifted to at least 5 and 6: an
        // initializer with 1 to 4 ends as 5 to 6.
        if (VELMOR_IS_EXISTING_BOX(initializer)) {
            copy_compatibility_flags(file, initializer);
            file->iso_compatible = 1;
            file->media_segment = 1;
            if (file->min_isom_version < 5)
                file->min_isom_version = 5;
            if (file->max_isom_version < 6)
                file->max_isom_version = 6;
        }
        return 0;
    }

    isom_ftyp_t *box;
    if (file->mode & VELMOR_FILE_INITIAL_MOVIE) {
        box = VELMOR_IS_EXISTING_BOX(file->ftyp) ? file->ftyp : isom_new_ftyp(file);
    } else {
        isom_styp_t *styp = file->styp_list.head ? (isom_styp_t *)file->styp_list.head->data
                                                 : nullptr;
        box = VELMOR_IS_EXISTING_BOX(styp) ? styp : isom_new_styp(file);
    }
    if (!VELMOR_IS_EXISTING_BOX(box))
        return -1;

    // At least one brand is stored, so an empty list still yields an array holding the major
    // brand.
    uint32_t stored_count = brand_count ? brand_count : 1;
    // The result goes into a separate pointer so that the old array stays owned by the file when
    // memory runs out.
    uint32_t *array = (uint32_t *)realloc(file->brands, stored_count * sizeof(uint32_t));
    if (!array)
        return -2;
    file->brands = array;
    if (brand_count == 0)
        array[0] = major_brand;
    else
        memcpy(array, brands, brand_count * sizeof(uint32_t));
    brand_count = stored_count;

    // The box and the file record each free their own array, so the box gets a second copy instead
    // of sharing the pointer.
    uint32_t *copy = (uint32_t *)velmor_copy_block(array, brand_count * sizeof(uint32_t));
    if (!copy) {
        free(file->brands);
        file->brands = nullptr;
        file->brand_count = 0;
        return -2;
    }
    free(box->compatible_brands);
    box->compatible_brands = copy;
    // Size and type, the major brand and the minor version take 16 bytes, and each listed brand
    // takes 4 more: three brands give 28.
    box->size = 16 + 4 * (uint64_t)brand_count;
    box->major_brand = major_brand;
    box->minor_version = minor_version;
    box->brand_count = brand_count;
    file->brand_count = brand_count;
    return isom_derive_brand_flags(file);
}

int isom_derive_brand_flags(velmor_file_t *file)
{
    if (!VELMOR_IS_EXISTING_BOX(file))
        return -4;
    // Flags are only ever raised while brands are applied, so stale ones have to go first.
    reset_compatibility_flags(file);
    isom_ftyp_t *box = brand_box_of(file);
    if (!box) {
        // Without any brand box an 'iods' in the movie marks the file as MP4 version 1. Otherwise
        // it is taken as QuickTime, limited to 32-bit times.
        if (VELMOR_IS_EXISTING_BOX(file->moov) && VELMOR_IS_EXISTING_BOX(file->moov->iods)) {
            file->mp4_v1_brand = 1;
            file->iso_compatible = 1;
        } else {
            file->qt_compatible = 1;
            file->times_32bit_only = 1;
        }
        return 0;
    }
    if (box->compatible_brands)
        for (uint32_t i = 0; i < box->brand_count; i++)
            apply_brand(file, box->compatible_brands[i]);
    // The major brand need not appear in the compatible list, so it is applied separately;
    // applying it twice changes nothing.
    apply_brand(file, box->major_brand);
    // Only 'qt  ' can switch ISO compatibility off, and an MP4, iTunes or 3GPP brand switches it
    // back on. 'qt  ' alone gives QuickTime only, 'qt  ' with 'mp42' gives both, and 'qt  ' with
    // 'isom' stays QuickTime only.
    file->iso_compatible = !file->qt_compatible || file->mp4_v1_brand || file->mp4_v2_brand ||
                           file->itunes_brand || file->max_3gpp_release != 0;
    file->times_32bit_only = file->qt_compatible || file->itunes_brand;
    if ((file->mode & VELMOR_FILE_WRITE) && file->media_segment) {
        // A segment being written may not name a version below 5, and must reach 6 if it names
        // one. 'iso5' alone fails the second test, 'iso5' with 'iso6' passes, and naming none
        // passes with 255 and 0.
        if (file->min_isom_version < 5)
            return -3;
        if (file->max_isom_version >= 1 && file->max_isom_version <= 5)
            return -3;
    }
    return 0;
}
