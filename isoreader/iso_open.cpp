// Opening a file through the container library and libavformat side by side, selecting a
// track and loading the summaries of its sample descriptions.
#include "isoreader/iso_reader.h"

#include "container/codecs/description/description.h"
#include "container/core/box/box.h"
#include "container/core/box/box_types.h"
#include "container/core/file.h"
#include "container/core/movie/isom.h"
#include "container/core/timeline/timeline.h"
#include "container/importer/importer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Sample descriptions of the track, or 0 when a box on the way is missing.
uint32_t description_count(velmor_root_t *root, uint32_t track_id)
{
    // Walks root, file, initializer, track and media down to the sample description box, testing
    // each level before the next is read. A track_id of 0 stands for no track here, as it does in
    // iso_select_track and iso_find_track_stream.
    if (!VELMOR_IS_EXISTING_BOX(root) || !VELMOR_IS_EXISTING_BOX(root->file) || track_id == 0)
        return 0;
    velmor_file_t *file = root->file->initializer;
    if (!VELMOR_IS_EXISTING_BOX(file))
        return 0;
    isom_trak_t *trak = isom_find_trak(file, track_id);
    if (!VELMOR_IS_EXISTING_BOX(trak) || !VELMOR_IS_EXISTING_BOX(trak->mdia))
        return 0;
    isom_mdia_t *mdia = trak->mdia;
    if (!VELMOR_IS_EXISTING_BOX(mdia->mdhd) || !VELMOR_IS_EXISTING_BOX(mdia->hdlr) ||
        !VELMOR_IS_EXISTING_BOX(mdia->minf) || !VELMOR_IS_EXISTING_BOX(mdia->minf->stbl) ||
        !VELMOR_IS_EXISTING_BOX(mdia->minf->stbl->stsd))
        return 0;
    return mdia->minf->stbl->stsd->list.entry_count;
}

// Sets the sticky error flag, so later requests on this configuration fail at once, and gives -1
// so that a caller can return its result directly.
int fail_loading(iso_decoder_config_t *config, const char *text)
{
    config->error = 1;
    log_message(&config->sink, LOG_LEVEL_FATAL, "%s", text);
    return -1;
}

} // namespace

// Counts the descriptions, allocates one entry for each and fills in their summaries. The
// configuration receives the array only at the end, so a failure leaves its entries and
// entry_count as they were. An earlier array is not released here, so the configuration should not
// hold one yet.
int iso_load_descriptions(velmor_root_t *root, uint32_t track_id, iso_decoder_config_t *config)
{
    uint32_t count = description_count(root, track_id);
    if (count == 0)
        return fail_loading(config, "Failed to find valid summaries.\n");
    // Zero-filling matters: only the summary is set here, so the sizes, layout and rates read as 0
    // until a decoder has been opened for the description.
    auto *entries = static_cast<iso_description_entry_t *>(calloc(count, sizeof(iso_description_entry_t)));
    if (!entries)
        return fail_loading(config, "Failed to alloc input summaries.\n");
    // A description no summary can be made of keeps an empty entry.
    for (uint32_t i = 1; i <= count; i++)
        entries[i - 1].summary = velmor_summary_of_entry(root, track_id, i);
    // Descriptions are 1-based and the array is 0-based: description 1 lies in entries[0],
    // description 3 in entries[2].
    config->entries = entries;
    config->entry_count = count;
    return 0;
}

namespace {

constexpr uint32_t HANDLER_VIDE = VELMOR_4CC('v', 'i', 'd', 'e');
// The code has four characters, so both trailing spaces are part of the value.
constexpr uint32_t BRAND_QT = VELMOR_4CC('q', 't', ' ', ' ');
constexpr uint32_t BRAND_MP41 = VELMOR_4CC('m', 'p', '4', '1');

const char *handler_word(uint32_t handler)
{
    // Serves the messages only; any handler other than video is worded as audio.
    return handler == HANDLER_VIDE ? "video" : "audio";
}

// The brand box of the file: 'ftyp', else the first 'styp'.
const isom_ftyp_t *brand_box(velmor_file_t *file)
{
    if (VELMOR_IS_EXISTING_BOX(file->ftyp))
        return file->ftyp;
    // List positions start at 1, so this is the first entry; an empty list gives no entry and the
    // result is null.
    velmor_entry_t *entry = velmor_list_at(&file->styp_list, 1);
    const auto *styp = entry ? static_cast<const isom_styp_t *>(entry->data) : nullptr;
    return VELMOR_IS_EXISTING_BOX(styp) ? styp : nullptr;
}

// Fills the brand fields from the brand box, or with substitutes when the file has none. It needs
// the file's boxes to be read already, which is why iso_open_source calls it after the importer
// has run.
void report_brands(velmor_file_t *file, velmor_file_param_t *file_params)
{
    const isom_ftyp_t *box = brand_box(file);
    if (box) {
        // A major brand of 0 counts as unset and is reported as QuickTime.
        file_params->major_brand = box->major_brand ? box->major_brand : BRAND_QT;
        file_params->minor_version = box->minor_version;
        // Only the reference is handed over, so the brand list is good only for as long as the
        // file keeps it.
        file_params->brands = file->brands;
        file_params->brand_count = file->brand_count;
    } else {
        // Without a brand box, the file's own mp4_v1_brand flag decides between the two
        // substitutes, and the brand list is left empty.
        file_params->major_brand = file->mp4_v1_brand ? BRAND_MP41 : BRAND_QT;
        file_params->minor_version = 0;
        file_params->brands = nullptr;
        file_params->brand_count = 0;
    }
}

// Everything of a failed open goes; the message is shown last.
velmor_root_t *fail_open(velmor_root_t *root, AVFormatContext **format_ctx,
                         velmor_file_param_t *file_params, bool file_opened,
                         const log_sink_t *sink, const char *text)
{
    // Runs for every failure after the ROOT exists, including those before libavformat is tried,
    // so `*format_ctx` has to be null or an open context at all times.
    if (*format_ctx)
        avformat_close_input(format_ctx);
    // The flag is false only when opening the input file itself failed and there is nothing to
    // close.
    if (file_opened)
        velmor_close_input_file(file_params);
    isom_box_remove(root);
    log_message(sink, LOG_LEVEL_FATAL, "%s", text);
    return nullptr;
}

isom_moov_t *movie_of(velmor_root_t *root)
{
    if (!VELMOR_IS_EXISTING_BOX(root) || !VELMOR_IS_EXISTING_BOX(root->file))
        return nullptr;
    velmor_file_t *initializer = root->file->initializer;
    if (!VELMOR_IS_EXISTING_BOX(initializer) || !VELMOR_IS_EXISTING_BOX(initializer->moov))
        return nullptr;
    return initializer->moov;
}

// `position` is 1-based and counts every listed track, with or without a header. Null when the
// entry or its box is missing.
isom_trak_t *track_at(isom_moov_t *moov, uint32_t position)
{
    velmor_entry_t *entry = velmor_list_at(&moov->trak_list, position);
    auto *trak = entry ? static_cast<isom_trak_t *>(entry->data) : nullptr;
    return VELMOR_IS_EXISTING_BOX(trak) ? trak : nullptr;
}

uint32_t track_id_of(isom_trak_t *trak)
{
    return trak && VELMOR_IS_EXISTING_BOX(trak->tkhd) ? trak->tkhd->track_ID : 0;
}

// The handler type of the track's media, or -1 when its media parameters cannot be had.
int64_t handler_of(velmor_root_t *root, uint32_t track_id)
{
    // The 64-bit result keeps -1 apart from every 32-bit handler code, so callers test for a
    // negative value before comparing.
    if (!movie_of(root))
        return -1;
    velmor_media_params_t media{};
    media.timescale = 1;
    if (velmor_get_media_params(root, track_id, &media) < 0)
        return -1;
    return media.handler_type;
}

// Position of the track among the movie's tracks that have a header, which is what the
// importer numbers its timelines by; 0 when no such track is listed.
uint32_t track_ordinal(isom_moov_t *moov, uint32_t track_id)
{
    // Tracks without a header are passed over and not counted: if the second of three tracks has
    // none, the third gets ordinal 2, although its list position is 3.
    uint32_t ordinal = 0;
    for (velmor_entry_t *entry = moov->trak_list.head; entry; entry = entry->next) {
        auto *trak = static_cast<isom_trak_t *>(entry->data);
        if (!VELMOR_IS_EXISTING_BOX(trak) || !VELMOR_IS_EXISTING_BOX(trak->tkhd))
            continue;
        ordinal++;
        if (trak->tkhd->track_ID == track_id)
            return ordinal;
    }
    return 0;
}

uint32_t fail_select(const log_sink_t *sink, const char *text)
{
    log_message(sink, LOG_LEVEL_FATAL, "%s", text);
    return 0;
}

} // namespace

// Opens the container side first, checks that it has tracks, and only then opens libavformat.
// `*format_ctx` must be null on entry, since an early failure closes whatever it points to. On
// success the ROOT, the open input file and the format context are all left to the caller.
velmor_root_t *iso_open_source(AVFormatContext **format_ctx, const char *path,
                               velmor_file_param_t *file_params,
                               velmor_movie_params_t *movie_params, const log_sink_t *sink)
{
    velmor_root_t *root = velmor_create_root();
    if (!root)
        return nullptr;
    // The source is a file for both readers: libavformat opens a file named "-", and so does
    // the container library here (it would take "-" for standard input), so that they never
    // read different inputs.
    const char *container_path = strcmp(path, "-") == 0 ? "./-" : path;
    if (velmor_open_input_file(container_path, file_params) != 0)
        return fail_open(root, format_ctx, file_params, false, sink,
                         "Failed to open an input file.\n");
    velmor_file_t *file = velmor_add_file_to_root(root, file_params);
    if (!VELMOR_IS_EXISTING_BOX(file))
        return fail_open(root, format_ctx, file_params, true, sink,
                         "Failed to add an input file into a ROOT.\n");

    // Stays negative when the file is not readable, when no importer could be created or attached,
    // and when the selection fails, so one test below covers them all.
    int selected = -1;
    if (file->bs && (file->mode & (VELMOR_FILE_READ | VELMOR_FILE_DUMP))) {
        importer_t *importer = importer_create(root);
        if (importer && importer_attach_file(importer, file) != 0) {
            // Not linked to the file, so removing the ROOT would not release it.
            importer_destroy(importer);
            importer = nullptr;
        }
        if (importer)
            selected = importer_select(importer, file->bs->unseekable ? 0 : 1);
    }
    if (selected < 0)
        return fail_open(root, format_ctx, file_params, true, sink,
                         "Failed to read an input file\n");
    report_brands(file, file_params);

    *movie_params = velmor_movie_params_t{};
    movie_params->timescale = 600;
    movie_params->rate = 0x10000;
    movie_params->volume = 256;
    // number_of_tracks starts at 0, so a file for which this query is skipped is turned away by
    // the test that follows.
    if (VELMOR_IS_EXISTING_BOX(root->file) && VELMOR_IS_EXISTING_BOX(root->file->initializer))
        velmor_get_movie_params(root, movie_params);
    if (movie_params->number_of_tracks == 0)
        return fail_open(root, format_ctx, file_params, true, sink,
                         "The number of tracks equals 0.\n");

    av_register_all();
    avcodec_register_all();
    if (avformat_open_input(format_ctx, path, nullptr, nullptr) != 0) {
        *format_ctx = nullptr; // freed by libavformat on failure
        return fail_open(root, format_ctx, file_params, true, sink,
                         "Failed to avformat_open_input.\n");
    }
    // Probes the streams so that codec parameters the file header does not give are filled in;
    // iso_find_track_stream relies on codecpar. The context is open by now, so a failure here has
    // fail_open close it.
    if (avformat_find_stream_info(*format_ctx, nullptr) < 0)
        return fail_open(root, format_ctx, file_params, true, sink,
                         "Failed to avformat_find_stream_info.\n");
    return root;
}

// Track number 0 asks for the first track with this handler; any other number is a 1-based place
// among all tracks, not a track_ID. With an audio track of ID 10 followed by a video track of ID
// 20, a video request gives 20 for numbers 0 and 2 and fails for 1. Both ways end by building the
// track's timeline; 0 means failure.
uint32_t iso_select_track(velmor_root_t *root, uint32_t handler, uint32_t track_number,
                          const log_sink_t *sink)
{
    char text[128];
    const char *word = handler_word(handler);
    isom_moov_t *moov = movie_of(root);
    uint32_t track_id = 0;
    if (track_number == 0) {
        if (!moov || !VELMOR_IS_EXISTING_BOX(moov->mvhd))
            return fail_select(sink, "Failed to get movie paramters.\n");
        // Stops at the first match. A track without a usable ID or media parameters that comes
        // before the match ends the search with an error instead of being skipped.
        for (uint32_t i = 1; i <= moov->trak_list.entry_count && track_id == 0; i++) {
            uint32_t id = track_id_of(track_at(moov, i));
            if (id == 0) {
                snprintf(text, sizeof text, "Failed to find %s track.\n", word);
                return fail_select(sink, text);
            }
            int64_t type = handler_of(root, id);
            if (type < 0)
                return fail_select(sink, "Failed to get media parameters.\n");
            if (type == handler)
                track_id = id;
        }
        if (track_id == 0) {
            snprintf(text, sizeof text, "Failed to find the first %s track.\n", word);
            return fail_select(sink, text);
        }
    } else {
        // A number past the last track yields no track and so ID 0, the same as a track without a
        // header.
        track_id = moov ? track_id_of(track_at(moov, track_number)) : 0;
        if (track_id == 0) {
            snprintf(text, sizeof text, "Failed to find %s track %u.\n", word, track_number);
            return fail_select(sink, text);
        }
        int64_t type = handler_of(root, track_id);
        if (type < 0)
            return fail_select(sink, "Failed to get media parameters.\n");
        if (type != handler) {
            snprintf(text, sizeof text, "the track you specified is not %s track.\n", word);
            return fail_select(sink, text);
        }
    }

    // The importer numbers timelines by the track's place in the movie; a file without a
    // movie of its own passes the track_ID.
    velmor_file_t *file = root->file;
    importer_t *importer = file->importer;
    // Any track_id that gets here was reached through movie_of, which has already checked root and
    // root->file. The ordinal may be smaller than track_number, because only tracks with a header
    // are counted.
    uint32_t ordinal = VELMOR_IS_EXISTING_BOX(file->initializer) ? track_ordinal(moov, track_id)
                                                                   : track_id;
    // The order of the tests matters: the importer and its callback are checked before the call,
    // and an ordinal of 0 never reaches it.
    if (!importer || !importer->funcs.build_timeline || ordinal == 0 ||
        importer->funcs.build_timeline(importer, ordinal) < 0) {
        snprintf(text, sizeof text, "Failed to get construct timeline of %s track.\n", word);
        return fail_select(sink, text);
    }
    return track_id;
}

const AVStream *iso_find_track_stream(const AVFormatContext *format_ctx, velmor_root_t *root,
                                      uint32_t track_id, enum AVMediaType type)
{
    if (!format_ctx || track_id == 0)
        return nullptr;
    // The ISO base media demuxer numbers its streams by track_ID.
    for (unsigned i = 0; i < format_ctx->nb_streams; i++) {
        // The media type has to match as well as the ID, so a stream of another kind that happens
        // to carry the same number is not taken.
        const AVStream *stream = format_ctx->streams[i];
        if (stream->codecpar->codec_type == type && stream->id == (int)track_id)
            return stream;
    }
    // Other demuxers (WAVE) count their streams of a kind in the order the tracks come.
    isom_moov_t *moov = movie_of(root);
    int64_t handler = handler_of(root, track_id);
    if (!moov || handler < 0)
        return nullptr;
    uint32_t place = 0;
    bool listed = false;
    // Counts the tracks that share the selected track's handler, up to and including that track,
    // so `place` is at least 1 once `listed` is true.
    for (velmor_entry_t *entry = moov->trak_list.head; entry && !listed; entry = entry->next) {
        auto *trak = static_cast<isom_trak_t *>(entry->data);
        uint32_t id = VELMOR_IS_EXISTING_BOX(trak) ? track_id_of(trak) : 0;
        if (id == 0 || handler_of(root, id) != handler)
            continue;
        place++;
        listed = id == track_id;
    }
    // Counts `place` down on streams of the wanted type only, as the type test comes first. With
    // place 2 and streams audio, video, audio, the first audio stream lowers it to 1, the video
    // stream leaves it alone and the last one brings it to 0 and is returned.
    for (unsigned i = 0; listed && i < format_ctx->nb_streams; i++) {
        const AVStream *stream = format_ctx->streams[i];
        if (stream->codecpar->codec_type == type && --place == 0)
            return stream;
    }
    return nullptr;
}

// Needs the reader's root and message sink to be set. The track is selected first because that
// builds the timeline looked up next.
int iso_open_video_track(iso_video_reader_t *reader, uint32_t track_number)
{
    velmor_root_t *root = reader->root;
    uint32_t track_id = iso_select_track(root, HANDLER_VIDE, track_number, &reader->config.sink);
    if (track_id == 0)
        return -1;
    reader->track_id = track_id;
    isom_timeline_t *timeline = isom_find_timeline(root, track_id);
    // A missing timeline is not an error here: the track opens with a sample count of 0.
    reader->sample_count = timeline ? timeline->sample_count : 0;
    if (movie_of(root)) {
        velmor_media_params_t media{};
        media.timescale = 1;
        // When the query fails, media_timescale keeps its earlier value and the call still
        // succeeds.
        if (velmor_get_media_params(root, track_id, &media) == 0)
            reader->media_timescale = media.timescale;
    }
    return 0;
}
