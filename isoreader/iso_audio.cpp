// The audio path of the ISO-media reader: a track's length in output samples across sample-rate
// changes, the frame that holds an output position (with the frames decoding has to start
// before it), and requests decoded through the reader core's decode-and-resample step,
// continuing where the previous request ended instead of starting again.
#include "isoreader/iso_reader.h"

#include "container/core/timeline/timeline.h"
#include "reader/decode.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

const char reopen_advice[] = "It is recommended you reopen the file.";

// What the audio path needs of one sample: its length in decoded samples and the rate they
// are at. `entry_rate` is the description's own rate (0 or less when the decoder's is used).
struct frame_shape_t {
    uint64_t length;
    int rate;
    int entry_rate;
};

bool frame_shape(iso_audio_reader_t *reader, isom_timeline_t *timeline, uint32_t n,
                 frame_shape_t *shape)
{
    const iso_decoder_config_t &config = reader->config;
    velmor_sample_t info = {};
    if (!timeline || timeline->get_sample_info(timeline, n, &info) < 0)
        return false;
    if (!config.entries || info.index == 0 || info.index > config.entry_count)
        return false;
    const iso_description_entry_t &entry = config.entries[info.index - 1];
    shape->entry_rate = entry.sample_rate;
    shape->rate = entry.sample_rate > 0 ? entry.sample_rate
                                        : (config.ctx ? config.ctx->sample_rate : 0);
    if (entry.frame_length > 0) {
        shape->length = static_cast<uint64_t>(entry.frame_length);
        return true;
    }
    uint32_t duration = 0;
    if (timeline->get_sample_duration(timeline, n, &duration) < 0)
        return false;
    if (entry.sample_rate > 0 && reader->media_timescale > 0) {
        int64_t length = av_rescale(duration, entry.sample_rate, reader->media_timescale);
        shape->length = length > 0 ? static_cast<uint64_t>(length) : 0;
    } else {
        shape->length = duration;
    }
    if (n == reader->frame_count && reader->last_frame_length > shape->length)
        shape->length = reader->last_frame_length;
    return true;
}

// Samples at 48 kHz an Opus packet decodes to, from its table of contents; 0 when the packet
// is too short or claims more than 120 ms.
uint64_t opus_packet_samples(const uint8_t *data, uint32_t size)
{
    if (!data || size < 1)
        return 0;
    const unsigned config = data[0] >> 3;
    static const unsigned silk[4] = {480, 960, 1920, 2880};
    static const unsigned celt[4] = {120, 240, 480, 960};
    const unsigned frame = config < 12 ? silk[config & 3]
                           : config < 16 ? (config & 1 ? 960 : 480)
                                         : celt[config & 3];
    unsigned frames = 1;
    switch (data[0] & 3) {
    case 0:
        break;
    case 1:
    case 2:
        frames = 2;
        break;
    default:
        if (size < 2)
            return 0;
        frames = data[1] & 0x3F;
    }
    const uint64_t samples = static_cast<uint64_t>(frames) * frame;
    return samples <= 5760 ? samples : 0;
}

// What the track's last Opus sample decodes to: a muxer may give it a duration that ends with
// the stream, while its decoder (as ffmpeg's decode does) gives the whole frame. 0 for other
// codecs or when the sample cannot be read.
uint64_t opus_last_frame_length(iso_audio_reader_t *reader, isom_timeline_t *timeline)
{
    const AVCodecContext *ctx = reader->config.ctx;
    if (!timeline || !ctx || ctx->codec_id != AV_CODEC_ID_OPUS || reader->frame_count == 0)
        return 0;
    velmor_sample_t *sample = timeline->get_sample(timeline, reader->frame_count);
    if (!sample)
        return 0;
    const uint64_t samples = opus_packet_samples(sample->data, sample->length);
    free(sample->data);
    free(sample);
    // The decoder gives Opus at its own rate, whatever the description says.
    return ctx->sample_rate > 0 ? av_rescale(static_cast<int64_t>(samples), ctx->sample_rate, 48000)
                                : samples;
}

// Walks the samples as runs of one rate: a run is resampled as a whole, as by a resampler
// that runs through it, so that a rate change rounds once, not per frame. The first run starts
// after the priming, where the output starts.
struct run_walk_t {
    int output_rate;
    uint64_t priming;          // decoded samples of the first run before the output starts
    bool counted = false;
    bool first_run = true;
    uint64_t closed = 0;       // output samples of the closed runs
    uint64_t run = 0;          // samples of the open run at its rate, from its start
    int run_rate = 0;

    run_walk_t(int rate, uint64_t priming_samples) : output_rate(rate), priming(priming_samples) {}

    // Decoded samples of the open run that come before its output.
    uint64_t lead() const { return first_run ? priming : 0; }

    // Output samples of the open run so far.
    uint64_t run_output() const
    {
        const uint64_t kept = run > lead() ? run - lead() : 0;
        // A run without a known rate cannot be placed at the output rate.
        return run_rate > 0 && output_rate > 0 ? resampled_length(run_rate, output_rate, kept) : kept;
    }

    // Whether `f` starts a new run.
    bool starts_run(const frame_shape_t &f) const
    {
        return counted && f.entry_rate > 0 && f.entry_rate != run_rate;
    }

    // Takes one counted sample into its run; closes the run before it when it starts a new one.
    void add(const frame_shape_t &f)
    {
        if (!counted) {
            run_rate = f.rate;
        } else if (starts_run(f)) {
            closed += run_output();
            first_run = false;
            run = 0;
            run_rate = f.rate;
        }
        counted = true;
        run += f.length;
    }

    // Output position at the end of the samples taken so far.
    uint64_t end() const { return closed + run_output(); }
};

// The priming in decoded samples at `rate`.
uint64_t priming_at(const iso_audio_reader_t *reader, int rate)
{
    if (reader->media_timescale == 0 || rate <= 0)
        return 0;
    int64_t samples = av_rescale(static_cast<int64_t>(reader->priming_time), rate,
                                 reader->media_timescale);
    return samples > 0 ? static_cast<uint64_t>(samples) : 0;
}

// The rate of the first counted sample (the run the priming lies in).
int first_rate(iso_audio_reader_t *reader, isom_timeline_t *timeline)
{
    for (uint32_t i = 1; i <= reader->frame_count; i++) {
        frame_shape_t f;
        if (frame_shape(reader, timeline, i, &f))
            return f.rate;
    }
    return 0;
}

} // namespace

uint64_t iso_count_pcm_samples(iso_audio_reader_t *reader, int output_sample_rate,
                               uint64_t priming_skip)
{
    isom_timeline_t *timeline = isom_find_timeline(reader->root, reader->track_id);
    reader->priming_time = priming_skip;
    reader->last_frame_length = opus_last_frame_length(reader, timeline);
    run_walk_t walk(output_sample_rate, priming_at(reader, first_rate(reader, timeline)));
    for (uint32_t i = 1; i <= reader->frame_count; i++) {
        frame_shape_t f;
        if (frame_shape(reader, timeline, i, &f))
            walk.add(f);
    }
    // A priming longer than the track leaves nothing.
    const uint64_t count = walk.counted ? walk.end() : 0;
    reader->pcm_count = count;
    return count;
}

// The frames decoding starts before sample `*sample_number` so that the decoder has settled
// when that sample comes out: the sample's pre-roll distance, else (priming from gapless
// metadata) as many frames as the priming spans, else what the codec needs to warm up; for
// Opus at least a second. Moves the sample number back and returns the decoded samples of the
// frames stepped over.
uint64_t iso_apply_audio_preroll(iso_audio_reader_t *reader, uint64_t implicit_skip,
                                 uint32_t *sample_number)
{
    isom_timeline_t *timeline = isom_find_timeline(reader->root, reader->track_id);
    velmor_sample_property_t property = {};
    if (!timeline || timeline->get_sample_property(timeline, *sample_number, &property) < 0)
        return 0;
    uint32_t distance = property.pre_roll.distance;
    if (distance == 0 && (implicit_skip == 0 || !reader->implicit_preroll)) {
        // Without a distance in the file, a lossy decoder still needs the frames before the
        // sample to give what a decode from the start gives (MP3 and AC-3 in MP4 carry none).
        const AVCodecContext *ctx = reader->config.ctx;
        distance = ctx ? audio_warm_up_frames(ctx->codec_id) : 0;
    } else if (distance == 0) {
        for (uint32_t i = 1; i <= reader->frame_count && implicit_skip > 0; i++) {
            frame_shape_t f;
            if (!frame_shape(reader, timeline, i, &f))
                break;
            distance++;
            implicit_skip = implicit_skip > f.length ? implicit_skip - f.length : 0;
        }
    }
    // Opus's roll distance (80 ms) is where its output becomes usable, not where it equals a
    // decode from the start: its decoder's state comes onto that within a second.
    const AVCodecContext *ctx = reader->config.ctx;
    const uint64_t history =
        ctx && ctx->codec_id == AV_CODEC_ID_OPUS && ctx->sample_rate > 0 ? ctx->sample_rate : 0;
    uint64_t samples = 0;
    for (uint32_t stepped = 0; *sample_number > 1 && (stepped < distance || samples < history);
         stepped++) {
        --*sample_number;
        frame_shape_t f;
        if (!frame_shape(reader, timeline, *sample_number, &f))
            break;
        samples += f.length;
    }
    return samples;
}

uint32_t iso_find_audio_start_frame(iso_audio_reader_t *reader, int output_sample_rate,
                                    uint64_t priming_skip, uint64_t position, uint64_t *discard,
                                    uint64_t *output_discard)
{
    isom_timeline_t *timeline = isom_find_timeline(reader->root, reader->track_id);
    run_walk_t walk(output_sample_rate, priming_at(reader, first_rate(reader, timeline)));
    const uint64_t wanted = position > priming_skip ? position - priming_skip : 0;
    if (output_discard)
        *output_discard = 0;
    // The run holding the position: the last sample whose run's output reaches past it.
    uint32_t run_first = 0, last_counted = 0;
    uint64_t run_start = 0; // output position where that run starts
    for (uint32_t i = 1; i <= reader->frame_count; i++) {
        frame_shape_t f;
        if (!frame_shape(reader, timeline, i, &f))
            continue;
        if (!walk.counted || walk.starts_run(f)) {
            if (walk.counted && walk.end() > wanted)
                break;
            run_first = i;
        }
        walk.add(f);
        if (run_first == i)
            run_start = walk.closed;
        last_counted = i;
    }
    if (run_first == 0 || walk.end() <= wanted) {
        *discard = 0;
        return reader->frame_count + 1;
    }
    // The resampler restarts on the run's sample grid, some way before the position.
    const int rate = walk.run_rate;
    const resample_start_t start = rate > 0 && output_sample_rate > 0
                                       ? resample_start(rate, output_sample_rate, wanted - run_start)
                                       : resample_start_t{wanted - run_start, 0};
    if (output_discard)
        *output_discard = start.discard;
    const uint64_t input = start.input + walk.lead();
    uint32_t found = run_first;
    uint64_t into = 0;
    for (uint32_t i = run_first; i <= last_counted; i++) {
        frame_shape_t f;
        if (!frame_shape(reader, timeline, i, &f))
            continue;
        found = i;
        if (into + f.length > input)
            break;
        into += f.length;
    }
    uint64_t offset = input > into ? input - into : 0;
    uint64_t implicit = rate > 0 && output_sample_rate > 0
                            ? static_cast<uint64_t>(av_rescale(static_cast<int64_t>(priming_skip),
                                                               rate, output_sample_rate))
                            : priming_skip;
    *discard = offset + iso_apply_audio_preroll(reader, implicit, &found);
    return found;
}

int64_t iso_read_pcm(iso_audio_reader_t *reader, audio_output_t *ao, void *buffer, int64_t start,
                     int64_t count)
{
    iso_decoder_config_t *config = &reader->config;
    if (config->error || count <= 0 || !buffer)
        return 0;
    ao->request_remaining = static_cast<uint64_t>(count);
    uint8_t *cursor = static_cast<uint8_t *>(buffer);
    AVPacket *packet = &reader->packet;
    int64_t written = 0;
    uint32_t i;

    if (start > 0 && static_cast<uint64_t>(start) == reader->next_position) {
        i = reader->last_frame;
        if (reader->frame && reader->frame->data[0]) {
            const int most = count > INT_MAX ? INT_MAX : static_cast<int>(count);
            int held = resample_audio(ao, reader->frame, 0, most, &cursor, 0);
            written += held;
            ao->request_remaining -= static_cast<uint64_t>(held);
            if (ao->request_remaining == 0)
                goto done;
        }
        ao->skip_remaining = 0;
        // A partly decoded packet is finished first.
        if (packet->size <= 0)
            i++;
    } else {
        if (!ao->resampler) {
            config->error = 1;
            log_message(&config->sink, LOG_LEVEL_FATAL, "Failed to flush resampler buffers.\n%s",
                        reopen_advice);
            return 0;
        }
        swr_close(ao->resampler);
        if (swr_init(ao->resampler) < 0) {
            config->error = 1;
            log_message(&config->sink, LOG_LEVEL_FATAL, "Failed to flush resampler buffers.\n%s",
                        reopen_advice);
            return 0;
        }
        iso_reset_decoder(config);
        if (config->error)
            return 0;
        // The rest of a packet the old decoder was fed belongs to another position.
        packet->data = nullptr;
        packet->size = 0;
        reader->next_position = 0;
        reader->last_frame = 0;
        uint64_t position = static_cast<uint64_t>(start > 0 ? start : 0);
        if (start < 0) {
            const int64_t silence = -start < count ? -start : count;
            memset(cursor, ao->output_bits_per_sample == 8 ? 0x80 : 0x00,
                   static_cast<size_t>(silence) * static_cast<size_t>(ao->output_block_align));
            cursor += static_cast<size_t>(silence) * static_cast<size_t>(ao->output_block_align);
            ao->request_remaining -= static_cast<uint64_t>(silence);
            written += silence;
            if (silence == count) {
                i = 0;
                goto done;
            }
        }
        i = iso_find_audio_start_frame(reader, ao->output_sample_rate, ao->priming_samples,
                                       ao->priming_samples + position, &ao->skip_remaining,
                                       &ao->output_skip_remaining);
    }

    for (int previous = 0;;) {
        if (i > reader->frame_count) {
            if (config->delay_count == 0 && (previous & AUDIO_STATUS_DONE))
                break;
            packet->data = nullptr;
            packet->size = 0;
            if (config->delay_count > 0)
                config->delay_count--;
        } else if (packet->size <= 0) {
            int result = iso_read_sample(reader->root, reader->track_id, i, config, packet);
            while (result == 2) {
                if (config->update_pending)
                    iso_apply_config(reader->root, reader->track_id, config);
                if (config->error)
                    goto done;
                result = iso_read_sample(reader->root, reader->track_id, i, config, packet);
            }
            if (packet->flags)
                packet->flags = AV_PKT_FLAG_KEY;
        }
        if (config->error || !config->ctx)
            break;
        int status = 0;
        written += decode_and_output_audio(ao, config->ctx, packet, reader->frame, &cursor, &status);
        if (status & AUDIO_STATUS_NO_FRAME) {
            config->delay_count++;
            // A packet the decoder neither takes nor decodes would be offered again forever.
            if (!(status & (AUDIO_STATUS_CONSUMED | AUDIO_STATUS_DECODE_ERROR)) && packet->size > 0) {
                packet->size = 0;
                status |= AUDIO_STATUS_DECODE_ERROR;
            }
        }
        if (status & AUDIO_STATUS_RESAMPLER_ERROR) {
            config->error = 1;
            log_message(&config->sink, LOG_LEVEL_FATAL, "Failed to reconfigure resampler.\n%s",
                        reopen_advice);
            break;
        }
        if (status & AUDIO_STATUS_DONE) {
            // The decoder has given everything: so does the resampler.
            if (!packet->data && ao->request_remaining > 0) {
                const int most = ao->request_remaining > INT_MAX
                                     ? INT_MAX
                                     : static_cast<int>(ao->request_remaining);
                written += flush_resampler(ao, most, &cursor);
            }
            break;
        }
        if (status & (AUDIO_STATUS_DECODE_ERROR | AUDIO_STATUS_CONSUMED))
            i++;
        previous = status;
    }

done:
    reader->last_frame = i;
    reader->next_position = static_cast<uint64_t>(start + written);
    return written;
}

void iso_free_audio_reader(iso_audio_reader_t *reader)
{
    if (!reader)
        return;
    av_frame_free(&reader->frame);
    iso_cleanup_config(&reader->config);
    free(reader);
}
