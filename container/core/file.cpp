// Opening an input by path or standard input, the ROOT, and the file record under it with its
// destructor (which releases the file's importer, so it sits above the importers).
#include "container/core/file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "container/common/list.h"
#include "container/common/logger.h"
#include "container/common/utils.h"
#include "container/core/movie/brands.h"
#include "container/core/movie/isom.h"
#include "container/core/new/box_new_common.h"
#include "container/core/new/box_setup.h"
#include "container/core/timeline/timeline.h"
#include "container/importer/importer.h"

namespace {

// The cast is unchecked, so the caller must already know the box's real type. isom_destroy_file
// can rely on it because velmor_add_file_to_root installs that destructor on a file record.
template <typename T> T *as(isom_box_t *box)
{
    return static_cast<T *>(box);
}

// What the stream callbacks receive as their handle.
struct velmor_input_stream_t {
    FILE *stream;
    // Set for "-". The open then hands out no seek callback, and the close leaves the C stream
    // open.
    int32_t is_stdin;
    int32_t mode; // always VELMOR_FILE_READ
};

// Fragment-writing state with its (empty) pool list; null when memory runs out.
isom_fragment_manager_t *new_fragment_state(void)
{
    isom_fragment_manager_t *fragment =
        (isom_fragment_manager_t *)calloc(1, sizeof(isom_fragment_manager_t));
    if (!fragment)
        return nullptr;
    fragment->segment_start = UINT64_MAX;
    fragment->pool = (velmor_entry_list_t *)calloc(1, sizeof(velmor_entry_list_t));
    if (!fragment->pool) {
        free(fragment);
        return nullptr;
    }
    // The list releases its entries through this function, so isom_destroy_file needs only to
    // destroy the list and then free the state.
    fragment->pool->eliminator = isom_free_pool_entry;
    return fragment;
}

// The write-mode preparation of a box-structured output. 0, or -1 on any failure.
int prepare_box_output(velmor_file_t *file, const velmor_file_param_t *param)
{
    // A segment index demands a seekable stream even when the output is fragmented, so this is
    // tested before the fragment state is allocated.
    if ((file->mode & VELMOR_FILE_SEGMENT_INDEX) && file->bs->unseekable)
        return -1;
    // Fragmented output is the one form accepted on an unseekable stream. Without the fragment
    // flag, a stream that has no seek callback is refused.
    if (file->mode & VELMOR_FILE_FRAGMENTED) {
        file->fragment = new_fragment_state();
        if (!file->fragment)
            return -1;
    } else if (file->bs->unseekable) {
        return -1;
    }
    // The brands come before the movie and its tracks because they set the compatibility flags,
    // and isom_create_track reads qt_compatible to decide which boxes and which language a track
    // gets.
    if (velmor_set_file_brands(file, param->major_brand, param->minor_version, param->brands,
                               param->brand_count) < 0)
        return -1;
    if (file->mode & VELMOR_FILE_INITIAL_MOVIE) {
        isom_moov_t *moov = isom_create_movie(file);
        if (!VELMOR_IS_EXISTING_BOX(moov))
            return -1;
    }
    return 0;
}

} // namespace

velmor_root_t *velmor_create_root(void)
{
    velmor_root_t *root = isom_new_detail::new_from_sentinel(velmor_root_sentinel);
    // The template cannot hold the address of the new object, so the ROOT's pointer to itself is
    // set here.
    if (root)
        root->root = root;
    return root;
}

int32_t velmor_file_read(void *handle, uint8_t *destination, int32_t size)
{
    velmor_input_stream_t *input = (velmor_input_stream_t *)handle;
    if (size <= 0)
        return 0;
    size_t count = fread(destination, 1, (size_t)size, input->stream);
    // A short count at the end of the stream is no error: with 10 bytes left and a size of 64 the
    // call returns 10, and the next one returns 0. The error flag of a C stream stays set, so
    // after a read error further calls also return -1.
    if (ferror(input->stream))
        return -1;
    return (int32_t)count;
}

int32_t velmor_file_write(void *handle, const uint8_t *source, int32_t size)
{
    velmor_input_stream_t *input = (velmor_input_stream_t *)handle;
    if (size <= 0)
        return 0;
    return (int32_t)fwrite(source, 1, (size_t)size, input->stream);
}

int64_t velmor_file_seek(void *handle, int64_t offset, int32_t origin)
{
    velmor_input_stream_t *input = (velmor_input_stream_t *)handle;
    // Origins 0, 1 and 2 are mapped by hand to the C constants, and any other value is refused
    // before the stream is touched.
    int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : -1;
    if (whence < 0 || fseeko(input->stream, (off_t)offset, whence) != 0)
        return -1;
    // Success returns the new absolute position, not 0 as fseeko does.
    return (int64_t)ftello(input->stream);
}

int velmor_open_input_file(const char *path, velmor_file_param_t *param)
{
    if (!path || !param)
        return -4;
    // The standard streams need no binary mode here: POSIX streams never translate bytes.
    velmor_input_stream_t *input = (velmor_input_stream_t *)calloc(1, sizeof(*input));
    if (!input)
        return -1;
    input->mode = VELMOR_FILE_READ;
    if (strcmp(path, "-") == 0) {
        input->stream = stdin;
        input->is_stdin = 1;
    } else {
        input->stream = velmor_fopen_utf8(path, "rb");
    }
    if (!input->stream) {
        free(input);
        return -1;
    }
    // Clearing comes only after the open has succeeded. It leaves the major brand at 0 and the
    // brand list null.
    memset(param, 0, sizeof(*param));
    param->mode = VELMOR_FILE_READ;
    param->handle = input;
    param->read = velmor_file_read;
    param->write = velmor_file_write;
    // A null seek callback is how velmor_add_file_to_root learns that the byte stream is
    // unseekable.
    param->seek = input->is_stdin ? nullptr : velmor_file_seek;
    param->read_size_limit = 0x400000;
    param->chunk_size_limit = 0x400000;
    param->chunk_duration_limit = 0.5;
    param->interleave_tolerance = 2.0;
    return 0;
}

int velmor_close_input_file(velmor_file_param_t *param)
{
    if (!param)
        return -1;
    velmor_input_stream_t *input = (velmor_input_stream_t *)param->handle;
    if (!input)
        return 0;
    int failed = 0;
    // Standard input belongs to the process and stays open; only its handle record is freed.
    if (!input->is_stdin && input->stream)
        failed = fclose(input->stream) != 0;
    free(input);
    // With the handle cleared, a second close finds nothing open and returns 0 instead of freeing
    // the record twice.
    param->handle = nullptr;
    return failed ? -6 : 0;
}

velmor_file_t *velmor_add_file_to_root(velmor_root_t *root, velmor_file_param_t *param)
{
    if (!VELMOR_IS_EXISTING_BOX(root) || !param)
        return nullptr;
    velmor_file_t *file = isom_new_detail::new_from_sentinel(velmor_file_sentinel);
    if (!file)
        return nullptr;
    isom_box_setup(file, root, isom_type_tag_t{}, 0, isom_destroy_file);
    // When attaching fails nothing else refers to the record, so a plain free is enough. From here
    // on a failure has to remove the box through the tree, so that its destructor runs and the
    // ROOT drops its links.
    if (isom_box_attach(root, file) < 0) {
        free(file);
        return nullptr;
    }
    if (velmor_list_append(&root->file_list, file) < 0) {
        // The file is the ROOT's last child: removing that entry destroys it.
        velmor_list_remove(&root->children, root->children.tail);
        return nullptr;
    }
    // Records which list member of the ROOT holds this file.
    file->offset_in_parent = VELMOR_MEMBER_OFFSET(root, file_list);
    file->file = file;

    velmor_bs_t *bs = velmor_bs_create();
    if (!bs) {
        isom_box_remove(file);
        return nullptr;
    }
    file->bs = bs;
    file->mode = param->mode;
    // The handle is only borrowed: whoever owns `param` must keep it open while the file is in use
    // and close it afterwards.
    bs->stream = param->handle;
    bs->read = param->read;
    bs->write = param->write;
    bs->seek = param->seek;
    bs->unseekable = param->seek ? 0 : 1;
    bs->buffer.max_size = param->read_size_limit;

    file->chunk_duration_limit = param->chunk_duration_limit;
    file->chunk_size_limit = param->chunk_size_limit;
    double twice_chunk = 2.0 * param->chunk_duration_limit;
    // The tolerance is at least twice the chunk duration. With the defaults of
    // velmor_open_input_file, 2 x 0.5 = 1.0 is below 2.0, so 2.0 stays; a chunk limit of 3.0 would
    // raise it to 6.0.
    file->interleave_tolerance =
        param->interleave_tolerance > twice_chunk ? param->interleave_tolerance : twice_chunk;

    // Both flags are required: reading, or writing without boxes, needs neither brands nor a
    // movie.
    if ((file->mode & VELMOR_FILE_WRITE) && (file->mode & VELMOR_FILE_BOXES) &&
        prepare_box_output(file, param) < 0) {
        isom_box_remove(file);
        return nullptr;
    }
    // The first file added becomes the ROOT's current file; later ones only join the list.
    if (!VELMOR_IS_EXISTING_BOX(root->file))
        root->file = file;
    return file;
}

void isom_destroy_file(isom_box_t *box)
{
    if (!VELMOR_IS_EXISTING_BOX(box))
        return;
    velmor_file_t *file = as<velmor_file_t>(box);
    // The print queue goes first: its eliminator removes print-only boxes.
    velmor_list_destroy(&file->print);
    velmor_list_destroy(&file->timeline);
    free(file->brands);
    file->brands = nullptr;
    file->brand_count = 0;
    // The stream's handle is closed by the parameter record's owner, never here.
    velmor_bs_destroy(file->bs);
    file->bs = nullptr;
    if (file->importer) {
        importer_destroy(file->importer);
        file->importer = nullptr;
    }
    if (file->fragment) {
        velmor_list_destroy(&file->fragment->pool);
        free(file->fragment);
        file->fragment = nullptr;
    }
    isom_unlink_from_parent_list(box);
    // A ROOT that named this file as its first moves on to the next one, or to the sentinel.
    velmor_root_t *root = file->root;
    // This runs after the unlinking above, so the head of the list can no longer be the file being
    // destroyed.
    if (VELMOR_IS_EXISTING_BOX(root) && root->file == file) {
        velmor_entry_t *next = root->file_list.head;
        root->file = next && next->data ? (velmor_file_t *)next->data
                                        : VELMOR_SENTINEL_PTR(velmor_file_sentinel);
    }
}
