#include "reader/index_load.h"
#include "reader/demuxer_prefetch.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "reader/index_build.h"
#include "reader/index_file.h"
#include "reader/media_input.h"
#include "reader/stream_probe.h"
#include "reader/timestamps.h"
#include "reader/utils.h"

namespace {

const int64_t AUDIO_TOTAL_LIMIT = INT32_MAX;

char *copy_string(const char *s, size_t len)
{
    char *copy = static_cast<char *>(malloc(len + 1));
    if (copy) {
        memcpy(copy, s, len);
        copy[len] = '\0';
    }
    return copy;
}

// The same file by name or, spelled differently, by device and inode.
bool same_file(const char *a, const char *b)
{
    if (strcmp(a, b) == 0)
        return true;
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// libavformat's own copy of a demuxer name read from the file (it outlives the load); null
// when no demuxer has that name.
const char *known_demuxer_name(const char *name)
{
    void *opaque = nullptr;
    const AVInputFormat *fmt;
    while ((fmt = av_demuxer_iterate(&opaque)))
        if (strcmp(fmt->name, name) == 0)
            return fmt->name;
    return nullptr;
}

// What a load sets in the readers beyond their lists, restored when it fails so that the pass
// that follows starts from the state the caller gave.
struct reader_snapshot_t {
    int32_t codec_id;
    AVRational time_base;
    int32_t dv_in_avi;
    lavf_video_tail_t video;
};

reader_snapshot_t take_snapshot(const lavf_stream_reader_t *r)
{
    reader_snapshot_t s;
    s.codec_id = r->codec_id;
    s.time_base = r->time_base;
    s.dv_in_avi = r->dv_in_avi;
    s.video = r->video;
    return s;
}

void restore_snapshot(lavf_stream_reader_t *r, const reader_snapshot_t *s)
{
    r->codec_id = s->codec_id;
    r->time_base = s->time_base;
    r->dv_in_avi = s->dv_in_avi;
    // The lists of the tail were released before; every other field goes back as it was.
    uint32_t *order_converter = r->video.order_converter;
    uint8_t *keyframe_list = r->video.keyframe_list;
    r->video = s->video;
    r->video.order_converter = order_converter;
    r->video.keyframe_list = keyframe_list;
}

// Working state of one load.
struct index_load_t {
    int32_t stored_video;
    int32_t stored_audio;
    int32_t video_stream;
    int32_t audio_stream;
    video_frame_entry_t *video_list;
    uint32_t video_capacity;
    uint32_t video_count;
    audio_frame_entry_t *audio_list;
    uint32_t audio_capacity;
    uint32_t audio_count;
    bool video_record_seen;
    bool audio_record_seen;
    int64_t last_keyframe_pts;
    uint32_t delay_count;
    uint32_t drain_count;
    int64_t audio_total;
    int32_t first_sample_rate;
    uint32_t hidden_count;
    int64_t video_duration;
    // A video-only open passes over the audio stream's lines and only counts its records; a
    // record head beginning with `audio_head` (the bytes of its first one up to POS) is one.
    bool skip_audio;
    uint32_t audio_records;
    char audio_head[96];
    int32_t audio_head_length;
    index_line_memo_t lines;
    // The sample format of the last audio record's name: the records of a stream repeat it.
    char sample_format_name[INDEX_FORMAT_NAME_MAX + 1];
    enum AVSampleFormat sample_format;
};

enum AVSampleFormat sample_format_named(index_load_t *ld, const char *name)
{
    if (strcmp(name, ld->sample_format_name) != 0) {
        snprintf(ld->sample_format_name, sizeof ld->sample_format_name, "%s", name);
        ld->sample_format = av_get_sample_fmt(name);
    }
    return ld->sample_format;
}

// A pass writes every stream's own time base, always positive.
bool valid_time_base(AVRational tb)
{
    return tb.num > 0 && tb.den > 0;
}

int ensure_video_list(index_load_t *ld)
{
    if (ld->video_list)
        return 0;
    // A load starts small and the lists double as the records come: a short index needs no
    // full-size list.
    ld->video_list = static_cast<video_frame_entry_t *>(
        alloc_frame_list(sizeof(video_frame_entry_t), FRAME_LIST_LOAD_CAPACITY));
    ld->video_capacity = FRAME_LIST_LOAD_CAPACITY;
    return ld->video_list ? 0 : -1;
}

int load_video_record(index_load_t *ld, lavf_stream_reader_t *vr, const index_record_head_t *head,
                      const char *line, int32_t length)
{
    index_video_line_t v{};
    char format[INDEX_FORMAT_NAME_MAX + 1];
    // Picture sizes are those libavcodec would take: the largest one sizes every host frame.
    if (parse_index_video_line_memo(&ld->lines, line, length, &v, format) < 0 ||
        !valid_time_base(head->time_base) ||
        v.width < 0 || v.height < 0 ||
        (v.width > 0 && v.height > 0 && av_image_check_size(v.width, v.height, 0, nullptr) < 0))
        return -1;
    if (!ld->video_record_seen) {
        vr->codec_id = head->codec_id;
        ld->video_record_seen = true;
    }
    if (v.width > 0 && v.height > 0) {
        if (vr->video.initial_width == 0 || vr->video.initial_height == 0) {
            vr->video.initial_width = vr->video.max_width = v.width;
            vr->video.initial_height = vr->video.max_height = v.height;
        } else {
            if (v.width > vr->video.max_width)
                vr->video.max_width = v.width;
            if (v.height > vr->video.max_height)
                vr->video.max_height = v.height;
        }
    }
    if (vr->video.pix_fmt == AV_PIX_FMT_NONE)
        vr->video.pix_fmt = av_get_pix_fmt(format);
    if (vr->video.colorspace == AVCOL_SPC_NB)
        vr->video.colorspace = v.colorspace;
    if (vr->time_base.num == 0)
        vr->time_base = head->time_base;

    video_frame_entry_t *e = &ld->video_list[++ld->video_count];
    e->pts = head->pts;
    e->dts = head->dts;
    e->pos = head->pos;
    e->number = ld->video_count;
    e->extradata_index = head->extradata_index;
    if (head->extradata_index == -1 && (head->codec_id == AV_CODEC_ID_MPEG1VIDEO ||
                                        head->codec_id == AV_CODEC_ID_MPEG2VIDEO)) {
        // A picture the decoder drops at a sequence change: hidden, with the variant of the
        // frame before it.
        e->extradata_index = ld->video_count > 1 ? e[-1].extradata_index : 0;
        e->flags |= VFRAME_HIDDEN;
        ld->hidden_count++;
    }
    e->pict_type = v.pict_type;
    e->poc = v.poc;
    e->repeat = v.repeat;
    e->field = v.field;
    if (head->pts != AV_NOPTS_VALUE && ld->last_keyframe_pts != AV_NOPTS_VALUE &&
        head->pts < ld->last_keyframe_pts)
        e->flags |= VFRAME_BEFORE_KEY;
    if (v.key) {
        e->flags |= VFRAME_KEY;
        ld->last_keyframe_pts = head->pts;
    }
    if ((head->codec_id == AV_CODEC_ID_VP8 || head->codec_id == AV_CODEC_ID_VP9) &&
        head->pts == AV_NOPTS_VALUE && head->dts == AV_NOPTS_VALUE && head->pos == -1) {
        // Indexes written before superframes were looked into list a VP9 superframe that
        // shows a frame as hidden: such a file is indexed again. (Muxers merge a hidden VP9
        // frame with the next shown one, so packets that are really hidden are rare.)
        if (head->codec_id == AV_CODEC_ID_VP9)
            return -1;
        e->flags |= VFRAME_HIDDEN;
        ld->hidden_count++;
    }
    return grow_frame_list(reinterpret_cast<void **>(&ld->video_list), &ld->video_capacity,
                           ld->video_count, sizeof(video_frame_entry_t));
}

int load_audio_record(index_load_t *ld, lavf_stream_reader_t *ar, audio_output_t *ao,
                      const index_record_head_t *head, const char *line, int32_t length)
{
    index_audio_line_t a{};
    char format[INDEX_FORMAT_NAME_MAX + 1];
    if (parse_index_audio_line_memo(&ld->lines, line, length, &a, format) < 0 || a.length < -1 ||
        !valid_time_base(head->time_base))
        return -1;
    if (!ld->audio_record_seen) {
        ar->codec_id = head->codec_id;
        ld->audio_record_seen = true;
    }
    bool drain = a.channels == 0 && a.layout == 0 && a.sample_rate == 0 && a.bits_per_sample == 0;
    // As the pass counts (a later open must see the clip the first one saw): a known length
    // adds to the total first, and only packets while the total stays within the limit get
    // an entry; drain lengths count while it does.
    if (drain) {
        ld->drain_count++;
        int64_t slot = (int64_t)ld->audio_count - ld->delay_count + ld->drain_count;
        if (ld->audio_total <= AUDIO_TOTAL_LIMIT) {
            if (a.length > 0)
                ld->audio_total += a.length;
            if (slot >= 1 && slot <= (int64_t)ld->audio_count && a.length >= 0)
                ld->audio_list[slot].length = a.length;
            else if (slot > (int64_t)ld->audio_count && ld->audio_count >= 1 && a.length > 0 &&
                     ld->audio_list[ld->audio_count].length <= INT32_MAX - a.length)
                ld->audio_list[ld->audio_count].length += a.length; // held past the last packet
        }
        return 0;
    }
    if (a.length == -1)
        ld->delay_count++;
    else if (a.length > 0)
        ld->audio_total += a.length;
    if (ld->audio_total <= AUDIO_TOTAL_LIMIT) {
        audio_frame_entry_t *e = &ld->audio_list[++ld->audio_count];
        e->pts = head->pts;
        e->dts = head->dts;
        e->pos = head->pos;
        e->number = ld->audio_count;
        e->extradata_index = head->extradata_index;
        e->sample_rate = a.sample_rate;
        if (a.length > 0 && ld->audio_count > ld->delay_count)
            ld->audio_list[ld->audio_count - ld->delay_count].length = a.length;
        if (ld->first_sample_rate == 0)
            ld->first_sample_rate = a.sample_rate;
        if (grow_frame_list(reinterpret_cast<void **>(&ld->audio_list), &ld->audio_capacity,
                            ld->audio_count, sizeof(audio_frame_entry_t)) < 0)
            return -1;
    }
    uint64_t layout = a.layout ? a.layout : compat_default_channel_layout(a.channels);
    if (ao) {
        if (compat_layout_channels(layout) > compat_layout_channels(ao->output_channel_layout))
            ao->output_channel_layout = layout;
        ao->output_sample_format =
            better_sample_format(ao->output_sample_format, sample_format_named(ld, format));
        if (ld->first_sample_rate > ao->output_sample_rate)
            ao->output_sample_rate = ld->first_sample_rate;
        ao->output_bits_per_sample = a.bits_per_sample;
    }
    if (ar->time_base.num == 0)
        ar->time_base = head->time_base;
    return 0;
}

// Every frame must name an extradata variant the list holds (the readers index by it).
template <typename Entry>
bool extradata_indexes_valid(const Entry *list, uint32_t count, const extradata_list_t *x)
{
    for (uint32_t i = 1; i <= count; i++) {
        int32_t edi = list[i].extradata_index;
        if (x->count > 0 ? (edi < 0 || edi >= x->count) : edi != 0)
            return false;
    }
    return true;
}

// The reader a block of stream `index` and `type` belongs to, or null for a stream not chosen.
lavf_stream_reader_t *block_owner(const index_load_t *ld, lavf_stream_reader_t *vr,
                                  lavf_stream_reader_t *ar, int32_t index, int32_t type)
{
    if (type == INDEX_TYPE_VIDEO && index == ld->video_stream)
        return vr;
    if (type == INDEX_TYPE_AUDIO && index == ld->audio_stream && !ld->skip_audio)
        return ar;
    return nullptr;
}

// Sections after the records: stream durations, index-entry blocks, extradata blocks and the
// end tag. The cursor starts on the line after the records' end tag.
int load_trailing_sections(index_load_t *ld, lavf_stream_reader_t *vr, lavf_stream_reader_t *ar,
                           index_cursor_t *cur)
{
    while (index_cursor_at(cur, INDEX_TAG_STREAM_DURATION)) {
        int32_t index, type;
        int64_t duration;
        if (parse_stream_duration_line(cur->line, &index, &type, &duration) < 0)
            return -1;
        if (type == INDEX_TYPE_VIDEO && index == ld->video_stream)
            ld->video_duration = duration;
        index_cursor_next(cur);
    }
    while (index_cursor_at(cur, INDEX_TAG_INDEX_ENTRIES)) {
        int32_t index, type, count;
        if (parse_stream_index_entries_header(cur->line, &index, &type, &count) < 0 || count < 0)
            return -1;
        lavf_stream_reader_t *owner = block_owner(ld, vr, ar, index, type);
        if (owner) {
            av_freep(&owner->index_entries);
            owner->index_entries_count = 0;
            if (read_stream_index_entries(cur, count, &owner->index_entries,
                                          &owner->index_entries_count) < 0)
                return -1;
        } else if (skip_stream_index_entries(cur, count) < 0) {
            return -1;
        }
        if (!index_cursor_at(cur, INDEX_TAG_INDEX_ENTRIES_END))
            return -1;
        index_cursor_next(cur);
    }
    while (index_cursor_at(cur, INDEX_TAG_EXTRADATA)) {
        int32_t index, type, count;
        if (parse_extradata_list_header(cur->line, &index, &type, &count) < 0 || count < 0)
            return -1;
        lavf_stream_reader_t *owner = block_owner(ld, vr, ar, index, type);
        if (owner) {
            free_extradata_list(&owner->extradata);
            if (read_extradata_list(cur, type, count, &owner->extradata) < 0)
                return -1;
        } else if (skip_extradata_list(cur, count) < 0) {
            return -1;
        }
        if (!index_cursor_at(cur, INDEX_TAG_EXTRADATA_END))
            return -1;
        index_cursor_next(cur);
    }
    return index_cursor_at(cur, INDEX_TAG_FILE_END) ? 0 : -1;
}

// The records section; the cursor ends on the first line that is not a record.
int load_records(index_load_t *ld, lavf_stream_reader_t *vr, lavf_stream_reader_t *ar,
                 audio_output_t *ao, const lavf_index_options_t *opt, index_cursor_t *cur)
{
    index_cursor_next(cur);
    while (cur->state == 1) {
        if (ld->audio_head_length > 0 && cur->length > ld->audio_head_length &&
            memcmp(cur->line, ld->audio_head, (size_t)ld->audio_head_length) == 0) {
            ld->audio_records++;
            if (index_cursor_skip(cur) != 1)
                return -1;
            index_cursor_next(cur);
            continue;
        }
        index_record_head_t head{};
        if (parse_index_record_head_memo(&ld->lines, cur->line, cur->length, &head) < 0 ||
            (head.type != INDEX_TYPE_VIDEO && head.type != INDEX_TYPE_AUDIO))
            break;
        // A pass writes libavformat's stream numbers; a negative one (which would match an
        // unchosen stream's -1) is damage.
        if (head.stream_index < 0)
            return -1;
        if (ld->skip_audio && ld->audio_head_length == 0 && head.type == INDEX_TYPE_AUDIO &&
            head.stream_index == ld->audio_stream) {
            const char *pos = strstr(cur->line, ",POS=");
            const size_t n = pos ? (size_t)(pos - cur->line) + 5 : 0;
            if (n > 0 && n <= sizeof(ld->audio_head)) {
                memcpy(ld->audio_head, cur->line, n);
                ld->audio_head_length = (int32_t)n;
            }
        }
        if (index_cursor_next(cur) != 1)
            return -1;
        if (head.type == INDEX_TYPE_VIDEO) {
            if (ar->dv_in_avi == -1 && head.codec_id == AV_CODEC_ID_DVVIDEO && !opt->audio_forced) {
                ar->dv_in_avi = 1;
                if (ld->video_stream < 0) {
                    ld->video_stream = head.stream_index;
                    if (ensure_video_list(ld) < 0)
                        return -1;
                }
            }
            if (head.stream_index == ld->video_stream &&
                load_video_record(ld, vr, &head, cur->line, cur->length) < 0)
                return -1;
        } else if (head.stream_index == ld->audio_stream && ld->skip_audio) {
            ld->audio_records++;
        } else if (head.stream_index == ld->audio_stream &&
                   load_audio_record(ld, ar, ao, &head, cur->line, cur->length) < 0) {
            return -1;
        }
        index_cursor_next(cur);
    }
    return cur->state == 1 ? 0 : -1;
}

void release_load(index_load_t *ld, lavf_stream_reader_t *vr, lavf_stream_reader_t *ar)
{
    free(ld->video_list);
    free(ld->audio_list);
    ld->video_list = nullptr;
    ld->audio_list = nullptr;
    lavf_reset_stream_index(vr);
    lavf_reset_stream_index(ar);
    free_extradata_list(&vr->extradata);
    free_extradata_list(&ar->extradata);
}

} // namespace

int load_index_file(lavf_source_t *src, lavf_stream_reader_t *vr, video_output_t *vo,
                    lavf_stream_reader_t *ar, audio_output_t *ao, lavf_index_options_t *opt,
                    FILE *index)
{
    char path[INDEX_PATH_MAX + 1];
    if (read_index_source_line(index, path) < 0)
        return -1;
    // Reached by the media path, the index must be that file's; a ".tqi" path takes the
    // media path from the index itself.
    if (!path_names_index_file(opt->path) && !same_file(path, opt->path))
        return -1;
    FILE *media = open_utf8_path(path, "rb");
    if (!media)
        return -1;
    fclose(media);
    char *path_copy = copy_string(path, strlen(path));
    if (!path_copy)
        return -1;
    free(src->path);
    src->path = path_copy;
    if (opt->keep_pass_demuxer && !vr->format_ctx && !vr->video.demuxer_prefetch)
        vr->video.demuxer_prefetch = demuxer_prefetch_start(path_copy);

    uint32_t format_flags = 0;
    int32_t raw_demuxer = 0;
    char demuxer[INDEX_DEMUXER_NAME_MAX + 1];
    if (read_index_demuxer_line(index, &format_flags, &raw_demuxer, demuxer) < 0)
        return -1;
    src->format_flags = (int32_t)format_flags;
    src->raw_demuxer = raw_demuxer;
    const char *static_name = known_demuxer_name(demuxer);
    src->format_name = static_name ? static_name : demuxer;
    long active_lines_pos = ftell(index);
    index_load_t ld{};
    if (active_lines_pos < 0 ||
        read_index_active_stream_lines(index, &ld.stored_video, &ld.stored_audio) < 0) {
        src->format_name = static_name;
        return -1;
    }

    // Callers without an output state of their own still get the timing set-up run.
    video_output_t local_vo{};
    if (!vo)
        vo = &local_vo;
    reader_snapshot_t vs = take_snapshot(vr), as = take_snapshot(ar);
    audio_output_t ao_saved{};
    if (ao)
        ao_saved = *ao;
    ar->dv_in_avi = strcmp(demuxer, "avi") == 0 ? -1 : 0;
    ld.video_stream = opt->video_forced ? opt->video_stream : ld.stored_video;
    ld.audio_stream = opt->audio_forced ? opt->audio_stream : ld.stored_audio;
    ld.last_keyframe_pts = AV_NOPTS_VALUE;
    ld.video_duration = AV_NOPTS_VALUE;
    // DV audio in AVI can decide the video stream, and the gap needs the audio frames.
    ld.skip_audio = opt->video_only && !opt->audio_forced && !opt->av_sync && ar->dv_in_avi == 0;
    vr->codec_id = 0;
    ar->codec_id = 0;
    vr->video.pix_fmt = AV_PIX_FMT_NONE;
    vr->video.colorspace = AVCOL_SPC_NB;
    if (ao)
        ao->output_sample_format = AV_SAMPLE_FMT_NONE;

    index_cursor_t cur;
    index_cursor_init(&cur, index);
    int ok = 0;
    if (ld.video_stream >= 0 && ensure_video_list(&ld) < 0)
        ok = -1;
    if (ok == 0 && ld.audio_stream >= 0 && !ld.skip_audio) {
        ld.audio_list = static_cast<audio_frame_entry_t *>(
            alloc_frame_list(sizeof(audio_frame_entry_t), FRAME_LIST_LOAD_CAPACITY));
        ld.audio_capacity = FRAME_LIST_LOAD_CAPACITY;
        if (!ld.audio_list)
            ok = -1;
    }
    if (ok == 0)
        ok = load_records(&ld, vr, ar, ao, opt, &cur);
    if (ok == 0) {
        // A forced stream must have what decoding it needs; any chosen stream must have frames
        // (an index whose active stream has none is damaged: a fresh pass settles it).
        if (ld.stored_video >= 0 && opt->video_forced && opt->video_stream != -1 &&
            (ld.video_count == 0 || vr->video.pix_fmt == AV_PIX_FMT_NONE ||
             vr->video.initial_width == 0 || vr->video.initial_height == 0))
            ok = -1;
        if (ld.stored_audio >= 0 && opt->audio_forced && opt->audio_stream != -1 &&
            (ld.audio_count == 0 || ld.audio_total == 0))
            ok = -1;
        if ((ld.video_stream >= 0 && ld.video_count == 0) ||
            (ld.audio_stream >= 0 && (ld.skip_audio ? ld.audio_records : ld.audio_count) == 0))
            ok = -1;
        if (!index_cursor_at(&cur, INDEX_TAG_RECORDS_END))
            ok = -1;
    }
    if (ok == 0) {
        index_cursor_next(&cur);
        ok = load_trailing_sections(&ld, vr, ar, &cur);
    }
    if (ok == 0 && ((ld.video_list && !extradata_indexes_valid(ld.video_list, ld.video_count,
                                                                &vr->extradata)) ||
                    (ld.audio_list && !extradata_indexes_valid(ld.audio_list, ld.audio_count,
                                                                &ar->extradata))))
        ok = -1;

    if (ok == 0 && ld.video_stream >= 0) {
        vr->video.keyframe_list = static_cast<uint8_t *>(malloc_zeroed(ld.video_count + 1));
        if (!vr->video.keyframe_list) {
            ok = -1;
        } else {
            vr->stream_index = ld.video_stream;
            vr->frame_list.video = ld.video_list;
            vr->frame_count = ld.video_count;
            ld.video_list = nullptr;
            vr->extradata.current = vr->frame_list.video[1].extradata_index;
            mark_field_pictures_whole(vr);
            ld.hidden_count += mark_discarded_frames(vr);
            if (choose_video_seek_base(src, vr, vr->frame_count) != 0)
                ok = -1;
        }
        if (ok == 0) {
            measure_video_timing(src, vr, ld.video_duration);
            setup_repeat_control(vr, vo, opt);
            setup_invisible_frame_control(vr, vo, ld.hidden_count);
        }
    }
    index_cursor_release(&cur);
    if (ok < 0) {
        release_load(&ld, vr, ar);
        restore_snapshot(vr, &vs);
        restore_snapshot(ar, &as);
        if (ao)
            *ao = ao_saved;
        src->format_name = static_name;
        cleanup_video_output(&local_vo);
        return -1;
    }

    if (ld.audio_stream >= 0 && !ld.skip_audio) {
        if (ar->dv_in_avi == 1 && !ar->index_entries) {
            // DV audio inside AVI follows the video frames.
            uint32_t n = ld.video_count < ld.audio_count ? ld.video_count : ld.audio_count;
            const video_frame_entry_t *vl = vr->frame_list.video;
            for (uint32_t k = 0; vl && k <= n; k++) {
                audio_frame_entry_t *a = &ld.audio_list[k];
                a->keyframe = (vl[k].flags & VFRAME_KEY) ? 1 : 0;
                a->number = vl[k].number;
                a->pts = vl[k].pts;
                a->dts = vl[k].dts;
                a->pos = vl[k].pos;
                a->extradata_index = vl[k].extradata_index;
            }
            ld.audio_count = n;
        } else if (ar->dv_in_avi == 1) {
            if ((opt->video_forced && opt->video_stream == -1) ||
                (!opt->video_forced && ld.stored_video == -1)) {
                lavf_reset_stream_index(vr);
                ld.video_stream = -1;
            }
            ar->dv_in_avi = 0;
        } else {
            ar->dv_in_avi = 0;
        }
        ar->stream_index = ld.audio_stream;
        ar->frame_list.audio = ld.audio_list;
        ar->frame_count = ld.audio_count;
        ld.audio_list = nullptr;
        ar->extradata.current = ar->frame_count > 0 ? ar->frame_list.audio[1].extradata_index : 0;
        choose_audio_seek_base(src, ar, ar->frame_count);
        if (opt->av_sync && vr->stream_index >= 0)
            src->av_gap = compute_av_start_gap(vr, vo, ar, ld.first_sample_rate);
    } else {
        ar->dv_in_avi = 0;
    }
    free(ld.video_list);
    free(ld.audio_list);

    if (ld.video_stream != ld.stored_video || ld.audio_stream != ld.stored_audio)
        rewrite_active_stream_lines(index, active_lines_pos, ld.video_stream, ld.audio_stream);
    src->format_name = static_name;
    cleanup_video_output(&local_vo);
    return 0;
}

// Whether the demuxer that ran the pass can serve the decoding that follows just as a fresh
// one would, saving a second open and stream-information read. The first-frame search seeks
// before it reads when there is more than one frame, which rewinds this one. Raw streams are
// left out (their timestamps are guessed from parser state that the pass moved on), and so is
// ASF, whose demuxer keeps index entries of its own that a fresh open would not have.
static bool pass_demuxer_reusable(const lavf_source_t *src, const lavf_stream_reader_t *vr,
                                  const AVFormatContext *fmt)
{
    return vr->stream_index >= 0 && vr->frame_count > 1 && vr->frame_list.video &&
           !src->raw_demuxer && src->format_name && index_entries_are_demuxers(src) &&
           fmt->pb && (fmt->pb->seekable & AVIO_SEEKABLE_NORMAL);
}

int open_or_build_index(lavf_source_t *src, lavf_stream_reader_t *vr, video_output_t *vo,
                        lavf_stream_reader_t *ar, audio_output_t *ao, const log_sink_t *sink,
                        lavf_index_options_t *opt, const index_progress_t *progress)
{
    if (!opt->path)
        return -1;
    bool names_index = path_names_index_file(opt->path) != 0;
    char *index_name = names_index ? copy_string(opt->path, strlen(opt->path))
                                   : index_file_path_for(opt->path);
    if (!index_name)
        return -1;
    // Forced streams may rewrite the active-stream lines; an index that cannot be updated is
    // still read.
    FILE *index = nullptr;
    if (opt->video_forced || opt->audio_forced)
        index = open_utf8_path(index_name, "r+b");
    if (!index)
        index = open_utf8_path(index_name, "rb");
    free(index_name);
    if (index) {
        // An hour of video is tens of megabytes of text: read it in large blocks.
        setvbuf(index, nullptr, _IOFBF, 1 << 20);
        int loaded = read_index_version(index) == 0 &&
                     load_index_file(src, vr, vo, ar, ao, opt, index) == 0;
        fclose(index);
        if (loaded) {
            av_register_all();
            avcodec_register_all();
            src->threads = opt->threads;
            return 0;
        }
        demuxer_prefetch_cancel(&vr->video.demuxer_prefetch); // the pass opens its own
    }

    if (!src->path) {
        size_t len = strlen(opt->path);
        src->path = copy_string(opt->path, names_index ? len - 4 : len);
        if (!src->path)
            return -1;
    }
    av_register_all();
    avcodec_register_all();
    AVFormatContext *fmt = nullptr;
    // A Fatal line may not return (the host raises its error from the sink): everything is
    // released before it is shown.
    if (open_media_input(&fmt, src->path) != 0) {
        free(src->path);
        src->path = nullptr;
        log_message(sink, LOG_LEVEL_FATAL, "%s", "Failed to avformat_open_input.");
        return -1;
    }
    if (avformat_find_stream_info(fmt, nullptr) < 0) {
        close_media_input(&fmt);
        free(src->path);
        src->path = nullptr;
        log_message(sink, LOG_LEVEL_FATAL, "%s", "Failed to avformat_find_stream_info.");
        return -1;
    }
    src->threads = opt->threads;
    vr->stream_index = -1;
    ar->stream_index = -1;
    build_index_file(src, vr, vo, ar, ao, fmt, opt, progress);
    if (src->index_write_error) {
        char *name = index_file_path_for(src->path);
        log_message(sink, LOG_LEVEL_WARNING,
                    "Failed to write the index file \"%s\": %s. The index is kept in memory only.",
                    name ? name : "", strerror(src->index_write_error));
        free(name);
    }
    vr->codec_ctx = nullptr;
    ar->codec_ctx = nullptr;
    if (opt->keep_pass_demuxer && pass_demuxer_reusable(src, vr, fmt))
        vr->format_ctx = fmt;
    else
        close_media_input(&fmt);
    return 0;
}

int install_index_entries(lavf_stream_reader_t *r)
{
    if (!r->index_entries || !r->format_ctx || r->stream_index < 0 ||
        r->stream_index >= (int)r->format_ctx->nb_streams)
        return 0;
    AVStream *st = r->format_ctx->streams[r->stream_index];
    // A demuxer that built the same index itself (from the container's tables) keeps it.
    if (compat_index_holds_entries(st, r->index_entries, r->index_entries_count)) {
        av_freep(&r->index_entries);
        r->index_entries_count = 0;
        return 0;
    }
    // In timestamp order each entry lands at the end of the demuxer's sorted array; out of
    // order (a damaged index) every insertion would move the whole array.
    const auto earlier = [](const AVIndexEntry &a, const AVIndexEntry &b) {
        return a.timestamp < b.timestamp;
    };
    AVIndexEntry *end = r->index_entries + r->index_entries_count;
    if (!std::is_sorted(r->index_entries, end, earlier))
        std::stable_sort(r->index_entries, end, earlier);
    compat_install_index_entries(st, r->index_entries, r->index_entries_count);
    av_freep(&r->index_entries);
    r->index_entries_count = 0;
    return 0;
}
