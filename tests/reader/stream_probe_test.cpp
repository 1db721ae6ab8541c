#include "reader/stream_probe.h"

#include "support/media.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using velmo_test::ffprobe_rows;
using velmo_test::media_path;

// What the probe of one stream said about each of its packets, in demuxing order.
struct probed_packet {
    int64_t pos;
    bool key_in, key_out;
    int pict_type;
    int field_order, picture_structure, repeat_pict;
    int extradata_index;
    int parser_duration;
    int frame_samples; // set when the probe took the length from its decoded frame
};

struct probe_run {
    bool opened = false;
    std::string bsf_name;
    bool has_parser = false;
    std::vector<probed_packet> packets;
    std::vector<std::vector<uint8_t>> variants;
    std::vector<uint8_t> codecpar_extradata;
};

// Runs the probes the way the indexing pass does, over the first stream of `type`.
probe_run run_probe(const std::string &path, AVMediaType type)
{
    probe_run run;
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
        return run;
    if (avformat_find_stream_info(fmt, nullptr) < 0) {
        avformat_close_input(&fmt);
        return run;
    }
    run.opened = true;
    int wanted = av_find_best_stream(fmt, type, -1, -1, nullptr, 0);
    stream_probe_table_t table{};
    table.format_name = fmt->iformat->name;
    AVPacket *pkt = av_packet_alloc();
    stream_probe_t *probe = nullptr;
    while (wanted >= 0 && av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index != wanted) {
            av_packet_unref(pkt);
            continue;
        }
        AVStream *st = fmt->streams[wanted];
        probe = get_stream_probe(&table, st);
        if (!probe || !probe->decoder_ctx) {
            ADD_FAILURE() << "no probe for " << path;
            av_packet_unref(pkt);
            break;
        }
        AVCodecContext *ctx = probe->decoder_ctx;
        probed_packet p{};
        p.pos = pkt->pos;
        p.key_in = pkt->flags & AV_PKT_FLAG_KEY;
        p.extradata_index = extradata_index_for_packet(probe, ctx, pkt);
        if (type == AVMEDIA_TYPE_VIDEO) {
            p.pict_type = parse_packet_picture_type(probe, ctx, pkt);
            if (probe->results) {
                p.field_order = probe->results->field_order;
                p.picture_structure = probe->results->picture_structure;
                p.repeat_pict = probe->results->repeat_pict;
            }
        } else {
            if (probe->length_from_frame)
                p.frame_samples = probe->frame->nb_samples;
            if (probe->parser) {
                uint8_t *out;
                int out_size;
                av_parser_parse2(probe->parser, ctx, &out, &out_size, pkt->data, pkt->size,
                                 pkt->pts, pkt->dts, pkt->pos);
                p.parser_duration = probe->parser->duration;
            }
        }
        p.key_out = pkt->flags & AV_PKT_FLAG_KEY;
        run.packets.push_back(p);
        av_packet_unref(pkt);
    }
    if (probe) {
        run.bsf_name = probe->bsf ? probe->bsf->name : "";
        run.has_parser = probe->parser != nullptr;
        for (int i = 0; i < probe->extradata.count; i++) {
            const extradata_entry_t &e = probe->extradata.entries[i];
            run.variants.emplace_back(e.data, e.data + e.size);
        }
    }
    if (wanted >= 0) {
        const AVCodecParameters *par = fmt->streams[wanted]->codecpar;
        run.codecpar_extradata.assign(par->extradata, par->extradata + par->extradata_size);
    }
    free_stream_probes(&table, fmt);
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return run;
}

// ffprobe's frames of the first stream, by packet position.
std::map<int64_t, std::vector<std::string>> ffprobe_frames_by_pos(const std::string &path,
                                                                   const std::string &stream,
                                                                   const std::string &entries)
{
    std::map<int64_t, std::vector<std::string>> by_pos;
    for (const auto &row : ffprobe_rows(path, stream, "frame", "pkt_pos," + entries))
        if (!row.empty() && !row[0].empty())
            by_pos[std::stoll(row[0])] = row;
    return by_pos;
}

TEST(StreamProbe, PictureTypesMatchFfprobe)
{
    for (const char *name : {"mpeg2.ts", "h264.mp4", "hevc.mp4", "h264_interlaced.mkv",
                             "param_change.ts"}) {
        std::string path = media_path(name);
        probe_run run = run_probe(path, AVMEDIA_TYPE_VIDEO);
        ASSERT_TRUE(run.opened) << name;
        auto frames = ffprobe_frames_by_pos(path, "v:0", "pict_type");
        ASSERT_EQ(run.packets.size(), frames.size()) << name;
        int b_frames = 0;
        for (const auto &p : run.packets) {
            auto it = frames.find(p.pos);
            ASSERT_NE(it, frames.end()) << name << " pos " << p.pos;
            EXPECT_EQ(std::string(1, av_get_picture_type_char((AVPictureType)p.pict_type)),
                      it->second[1])
                << name << " pos " << p.pos;
            b_frames += p.pict_type == AV_PICTURE_TYPE_B;
            // Key packets stay key exactly when ffprobe sees an I picture there.
            if (p.key_in) {
                EXPECT_EQ(p.key_out, it->second[1] == "I") << name << " pos " << p.pos;
            }
        }
        EXPECT_GT(b_frames, 0) << name; // the files have B-frames: the types are not all alike
    }
}

TEST(StreamProbe, MpegFourLengthPrefixedH264GetsStartCodesFirst)
{
    EXPECT_EQ(run_probe(media_path("h264.mp4"), AVMEDIA_TYPE_VIDEO).bsf_name, "h264_mp4toannexb");
    EXPECT_EQ(run_probe(media_path("param_change.ts"), AVMEDIA_TYPE_VIDEO).bsf_name, "");
    EXPECT_EQ(run_probe(media_path("hevc.mp4"), AVMEDIA_TYPE_VIDEO).bsf_name, "");
}

// What the H.264 parser made of each packet of the first video stream, with the probe reading
// length-prefixed packets as they are or, as `through_filter` asks, through the start-code
// filter first.
struct parsed_picture {
    int result, poc, structure, field_order, repeat, width, height;
    bool operator==(const parsed_picture &o) const
    {
        return result == o.result && poc == o.poc && structure == o.structure &&
               field_order == o.field_order && repeat == o.repeat && width == o.width &&
               height == o.height;
    }
};

// `cut` (when given) is set when the parser was given a slice cut short: a packet whose first
// slice is longer than the parser reads of it; `followed` when the demuxer's own parser stood
// for the probe's from some packet on to the end. Damage done here after the demuxer read the
// packet is not seen by the demuxer's parser: a damaged run does not follow it.
std::vector<parsed_picture> parse_h264(const std::string &path, bool through_filter,
                                       bool damage = false, bool *cut = nullptr,
                                       bool *followed = nullptr)
{
    std::vector<parsed_picture> out;
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
        return out;
    if (avformat_find_stream_info(fmt, nullptr) >= 0) {
        int wanted = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        stream_probe_table_t table{};
        table.format_name = fmt->iformat->name;
        AVPacket *pkt = av_packet_alloc();
        while (wanted >= 0 && av_read_frame(fmt, pkt) >= 0) {
            if (pkt->stream_index == wanted) {
                stream_probe_t *probe = get_stream_probe(&table, fmt->streams[wanted]);
                if (!probe || !probe->parser || (out.empty() && !probe->length_prefixed)) {
                    ADD_FAILURE() << path << ": no length-prefixed H.264 probe";
                    av_packet_unref(pkt);
                    break;
                }
                if (through_filter)
                    probe->length_prefixed = 0;
                if (damage)
                    probe->follows_demuxer = -1;
                extradata_index_for_packet(probe, probe->decoder_ctx, pkt);
                // Damaged packets: a unit length past the end, a unit cut short, a length field
                // cut short, and none at all.
                const size_t k = out.size();
                if (damage && k % 5 == 3 && pkt->size > 8 && av_packet_make_writable(pkt) >= 0) {
                    if (k % 20 == 3) {
                        pkt->data[0] = 0x7F;
                    } else if (k % 20 == 8) {
                        pkt->size -= 3;
                    } else if (k % 20 == 13) {
                        pkt->size = 2;
                    } else {
                        pkt->size = 0;
                    }
                }
                if (damage && k == 4) { // no data at all
                    av_packet_unref(pkt);
                    pkt->stream_index = wanted;
                }
                int result = parse_packet_picture_type(probe, probe->decoder_ctx, pkt);
                const AVCodecParserContext *pc = probe->results;
                out.push_back({result, pc->output_picture_number, pc->picture_structure,
                               pc->field_order, pc->repeat_pict, pc->width, pc->height});
                if (cut && probe->parser_input)
                    *cut = true;
                if (followed)
                    *followed = probe->follows_demuxer == 1;
            }
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        free_stream_probes(&table, fmt);
    }
    avformat_close_input(&fmt);
    return out;
}

// The parser reads length-prefixed packets itself: it finds what it found in their start-code
// form, packet for packet, and the packets the filter refuses (cut short) are refused; so does
// the demuxer's own parser once it stands for the probe's (the whole files). Files
// with parameter sets in every key packet, several slices a picture, only key pictures, a
// size change, sample descriptions that change and interlacing, whole and with packets damaged;
// and one whose reference slices are longer than the parser reads of them (given to it cut),
// with weighted prediction, several references and reference B pictures.
TEST(StreamProbe, LengthPrefixedH264ParsesAsItsStartCodeForm)
{
    std::string dir = velmo_test::make_scratch_dir("probe_avcc");
    auto make = [&](const std::string &name, const std::string &args) {
        std::string path = dir + "/" + name;
        int status = -1;
        velmo_test::run_capture("ffmpeg -hide_banner -loglevel error -nostdin -y " + args + " " +
                                    velmo_test::shell_quote(path),
                                &status);
        EXPECT_EQ(status, 0) << name;
        return path;
    };
    const std::string src = "-f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -pix_fmt yuv420p ";
    std::vector<std::string> files = {
        media_path("h264.mp4"), media_path("iso_descriptions.mp4"), media_path("h264_opengop_cut.mp4"),
        make("inband.mp4", src + "-c:v libx264 -preset veryfast -x264-params "
                                 "keyint=10:bframes=2:repeat-headers=1:slices=4"),
        make("intra.mp4", src + "-c:v libx264 -preset veryfast -x264-params keyint=1"),
        make("interlaced.mp4", "-i " + velmo_test::shell_quote(media_path("h264_interlaced.mkv")) +
                                   " -map 0:v -c copy"),
        make("size_change.mp4", "-i " + velmo_test::shell_quote(media_path("param_change.ts")) +
                                    " -map 0:v -c copy")};
    const std::string long_slices =
        make("long_slices.mp4", "-f lavfi -i testsrc2=size=640x360:rate=25:duration=2 "
                                "-pix_fmt yuv420p -c:v libx264 -preset veryfast -crf 8 -x264-params "
                                "keyint=20:bframes=3:b-pyramid=normal:ref=4:weightp=2");
    files.push_back(long_slices);
    for (const std::string &path : files) {
        for (bool damage : {false, true}) {
            SCOPED_TRACE(path + (damage ? " damaged" : ""));
            bool cut = false, followed = false;
            auto direct = parse_h264(path, false, damage, &cut, &followed);
            if (path == long_slices) {
                EXPECT_TRUE(cut);
            }
            EXPECT_EQ(followed, !damage);
            auto filtered = parse_h264(path, true, damage);
            ASSERT_GT(direct.size(), 10u);
            ASSERT_EQ(direct.size(), filtered.size());
            if (damage) {
                EXPECT_LT(direct[3].result, 0); // units that do not fit are refused
                EXPECT_LT(direct[4].result, 0); // so is a packet without data
            }
            for (size_t i = 0; i < direct.size(); i++)
                EXPECT_TRUE(direct[i] == filtered[i])
                    << "packet " << i << ": " << direct[i].result << "/" << filtered[i].result
                    << " poc " << direct[i].poc << "/" << filtered[i].poc << " size "
                    << direct[i].width << "x" << direct[i].height << "/" << filtered[i].width
                    << "x" << filtered[i].height;
        }
    }
}

TEST(StreamProbe, FieldOrderAndRepeatMatchFfprobe)
{
    for (const char *name : {"h264_interlaced.mkv", "h264.mp4", "mpeg2.ts"}) {
        std::string path = media_path(name);
        probe_run run = run_probe(path, AVMEDIA_TYPE_VIDEO);
        auto frames =
            ffprobe_frames_by_pos(path, "v:0", "interlaced_frame,top_field_first,repeat_pict");
        ASSERT_EQ(run.packets.size(), frames.size()) << name;
        for (const auto &p : run.packets) {
            const auto &f = frames.at(p.pos);
            bool interlaced = f[1] == "1", top_first = f[2] == "1";
            int expected_order = !interlaced ? AV_FIELD_PROGRESSIVE
                                 : top_first ? AV_FIELD_TT
                                             : AV_FIELD_BB;
            int order = p.field_order == AV_FIELD_TB ? AV_FIELD_TT
                        : p.field_order == AV_FIELD_BT ? AV_FIELD_BB
                                                       : p.field_order;
            EXPECT_EQ(order, expected_order) << name << " pos " << p.pos;
            // Frame pictures, not single fields (the MPEG-2 parser leaves the structure unknown).
            EXPECT_TRUE(p.picture_structure == AV_PICTURE_STRUCTURE_FRAME ||
                        p.picture_structure == AV_PICTURE_STRUCTURE_UNKNOWN)
                << name;
            // The parser counts in fields beyond the first (one for a plain frame); the decoder
            // counts extra fields only.
            EXPECT_EQ(p.repeat_pict, std::stoi(f[3]) + 1) << name << " pos " << p.pos;
        }
    }
}

// Sample count of each packet of the first audio stream in ffprobe's view, in demuxing order:
// its duration at the stream's sample rate.
std::vector<int64_t> ffprobe_packet_samples(const std::string &path)
{
    auto stream = ffprobe_rows(path, "a:0", "stream", "sample_rate,time_base"); // a TS lists it twice
    int rate = 0;
    AVRational tb = {0, 1};
    for (const auto &field : stream.at(0)) {
        if (field.find('/') != std::string::npos)
            sscanf(field.c_str(), "%d/%d", &tb.num, &tb.den);
        else if (!field.empty())
            rate = std::stoi(field);
    }
    std::vector<int64_t> samples;
    for (const auto &row : ffprobe_rows(path, "a:0", "packet", "duration"))
        samples.push_back(av_rescale_q(std::stoll(row.at(0)), tb, {1, rate}));
    return samples;
}

TEST(StreamProbe, AudioFrameLengthsMatchFfprobe)
{
    for (const char *name : {"ac3.ac3", "mp3.mp3", "mpeg2.ts", "h264.mkv"}) {
        std::string path = media_path(name);
        probe_run run = run_probe(path, AVMEDIA_TYPE_AUDIO);
        ASSERT_TRUE(run.has_parser) << name;
        auto samples = ffprobe_packet_samples(path);
        ASSERT_EQ(run.packets.size(), samples.size()) << name;
        // This libavcodec's AC-3 parser answers one packet late: nothing for the first (the
        // pass then asks the decoder).
        if (run.packets[0].parser_duration == 0 && strcmp(name, "ac3.ac3") != 0 &&
            strcmp(name, "h264.mkv") != 0)
            ADD_FAILURE() << name << ": no length for the first packet";
        for (size_t i = run.packets[0].parser_duration == 0 ? 1 : 0; i < samples.size(); i++)
            EXPECT_EQ(run.packets[i].parser_duration, samples[i]) << name << " packet " << i;
    }
}

TEST(StreamProbe, AdtsAacTakesItsFirstLengthFromTheDecodedFrame)
{
    std::string dir = velmo_test::make_scratch_dir("probe_adts");
    std::string adts = dir + "/aac.aac";
    int status = -1;
    velmo_test::run_capture("ffmpeg -hide_banner -loglevel error -nostdin -y -i " +
                                velmo_test::shell_quote(media_path("aac.m4a")) +
                                " -c copy -f adts " + velmo_test::shell_quote(adts),
                            &status);
    ASSERT_EQ(status, 0);
    probe_run run = run_probe(adts, AVMEDIA_TYPE_AUDIO);
    ASSERT_TRUE(run.opened);
    EXPECT_EQ(run.bsf_name, "aac_adtstoasc"); // no frame count in a raw ADTS stream
    ASSERT_FALSE(run.packets.empty());
    auto frames = ffprobe_frames_by_pos(adts, "a:0", "nb_samples");
    EXPECT_EQ(run.packets[0].frame_samples, std::stoi(frames.at(run.packets[0].pos)[1]));
    for (size_t i = 1; i < run.packets.size(); i++)
        EXPECT_EQ(run.packets[i].frame_samples, 0) << i; // only the packet that set the filter up
    EXPECT_EQ(run.variants.size(), 1u);

    // The same audio in MP4 knows its frame count: no filter.
    probe_run m4a = run_probe(media_path("aac.m4a"), AVMEDIA_TYPE_AUDIO);
    EXPECT_EQ(m4a.bsf_name, "");
    ASSERT_EQ(m4a.variants.size(), 1u);
    EXPECT_EQ(m4a.variants[0], m4a.codecpar_extradata);
}

// The pass leaves the AAC parser out. That is safe only while libavcodec's AAC parser never
// reports a duration and changes nothing the index holds, whatever it is given: raw frames,
// ADTS frames, or bytes with ADTS-like headers in them.
TEST(StreamProbe, AacParserReportsNoDurationSoThePassSkipsIt)
{
    EXPECT_EQ(parser_reports_duration(AV_CODEC_ID_AAC), 0);
    for (AVCodecID id : {AV_CODEC_ID_AC3, AV_CODEC_ID_MP3, AV_CODEC_ID_H264})
        EXPECT_NE(parser_reports_duration(id), 0) << id;

    std::string dir = velmo_test::make_scratch_dir("probe_aac_parser");
    std::string adts = dir + "/aac.aac";
    int status = -1;
    velmo_test::run_capture("ffmpeg -hide_banner -loglevel error -nostdin -y -i " +
                                velmo_test::shell_quote(media_path("aac.m4a")) +
                                " -c copy -f adts " + velmo_test::shell_quote(adts),
                            &status);
    ASSERT_EQ(status, 0);
    auto check = [](const char *what, const std::vector<std::vector<uint8_t>> &packets) {
        AVCodecContext *ctx = avcodec_alloc_context3(nullptr);
        AVCodecParserContext *parser = av_parser_init(AV_CODEC_ID_AAC);
        ASSERT_TRUE(ctx && parser);
        ctx->codec_type = AVMEDIA_TYPE_AUDIO;
        ctx->codec_id = AV_CODEC_ID_AAC;
        ctx->sample_rate = 44100;
        av_channel_layout_default(&ctx->ch_layout, 2);
        ctx->frame_size = 1024;
        parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
        for (size_t i = 0; i < packets.size(); i++) {
            std::vector<uint8_t> padded = packets[i];
            padded.resize(padded.size() + AV_INPUT_BUFFER_PADDING_SIZE);
            uint8_t *out;
            int out_size;
            av_parser_parse2(parser, ctx, &out, &out_size, padded.data(), (int)packets[i].size(),
                             AV_NOPTS_VALUE, AV_NOPTS_VALUE, -1);
            if (parser->duration != 0) {
                ADD_FAILURE() << what << " packet " << i << ": duration " << parser->duration;
                break;
            }
        }
        EXPECT_EQ(ctx->codec_id, AV_CODEC_ID_AAC) << what;
        EXPECT_EQ(ctx->sample_rate, 44100) << what;
        EXPECT_EQ(ctx->ch_layout.nb_channels, 2) << what;
        EXPECT_EQ(ctx->frame_size, 1024) << what;
        av_parser_close(parser);
        avcodec_free_context(&ctx);
    };
    for (const std::string &path : {media_path("aac.m4a"), adts}) {
        std::vector<std::vector<uint8_t>> packets;
        AVFormatContext *fmt = nullptr;
        ASSERT_GE(avformat_open_input(&fmt, path.c_str(), nullptr, nullptr), 0) << path;
        AVPacket *pkt = av_packet_alloc();
        while (av_read_frame(fmt, pkt) >= 0) {
            packets.emplace_back(pkt->data, pkt->data + pkt->size);
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        avformat_close_input(&fmt);
        ASSERT_GT(packets.size(), 10u) << path;
        check(path.c_str(), packets);
    }
    // Random bytes in packets of random sizes, some starting with an ADTS header that gives
    // the packet's own size, 1 to 4 raw blocks.
    std::vector<std::vector<uint8_t>> noise;
    uint64_t state = 0x9E3779B97F4A7C15ULL;
    auto next = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (uint32_t)(state >> 33);
    };
    for (int k = 0; k < 20000; k++) {
        std::vector<uint8_t> p(8 + next() % 800);
        for (uint8_t &b : p)
            b = (uint8_t)next();
        if (k % 7 == 0) {
            const size_t n = p.size();
            const uint8_t header[7] = {0xFF, 0xF1, 0x50, (uint8_t)(0x80 | ((n >> 11) & 3)),
                                       (uint8_t)(n >> 3), (uint8_t)(((n & 7) << 5) | 0x1F),
                                       (uint8_t)(0xFC | (k % 4))};
            memcpy(p.data(), header, 7);
        }
        noise.push_back(p);
    }
    check("noise", noise);
}

bool holds_nal(const std::vector<uint8_t> &bytes, int nal_type)
{
    for (size_t i = 0; i + 3 < bytes.size(); i++)
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && (bytes[i + 3] & 0x1F) == nal_type)
            return true;
    return false;
}

TEST(StreamProbe, ParameterChangeGivesTwoVariantsAtTheSizeChange)
{
    std::string path = media_path("param_change.ts");
    probe_run run = run_probe(path, AVMEDIA_TYPE_VIDEO);
    auto frames = ffprobe_frames_by_pos(path, "v:0", "width");
    ASSERT_EQ(run.variants.size(), 2u);
    for (const auto &v : run.variants) {
        ASSERT_GE(v.size(), 5u);
        EXPECT_EQ(v[0], 0); // a four-byte start code, then the SPS
        EXPECT_EQ(v[1], 0);
        EXPECT_EQ(v[2], 0);
        EXPECT_EQ(v[3], 1);
        EXPECT_EQ(v[4] & 0x1F, 7);
        EXPECT_TRUE(holds_nal(v, 8));
        EXPECT_FALSE(holds_nal(v, 5) || holds_nal(v, 1) || holds_nal(v, 6)); // no slice, no SEI
    }
    EXPECT_NE(run.variants[0], run.variants[1]);
    for (const auto &p : run.packets) {
        int expected = frames.at(p.pos)[1] == "176" ? 1 : 0;
        EXPECT_EQ(p.extradata_index, expected) << "pos " << p.pos;
    }

    // Streams whose packets never change their parameters keep one variant.
    probe_run mpeg2 = run_probe(media_path("mpeg2.ts"), AVMEDIA_TYPE_VIDEO);
    ASSERT_EQ(mpeg2.variants.size(), 1u);
    ASSERT_GE(mpeg2.variants[0].size(), 4u);
    EXPECT_EQ(mpeg2.variants[0][3], 0xB3); // the sequence header
    probe_run mp4 = run_probe(media_path("h264.mp4"), AVMEDIA_TYPE_VIDEO);
    ASSERT_EQ(mp4.variants.size(), 1u);
    EXPECT_EQ(mp4.variants[0], mp4.codecpar_extradata);
    EXPECT_EQ(std::to_string(mp4.codecpar_extradata.size()),
              ffprobe_rows(media_path("h264.mp4"), "v:0", "stream", "extradata_size").at(0).at(0));
}

TEST(StreamProbe, SideDataVariantsAreSharedOrAppended)
{
    // A probe without parser over side data only, as a demuxer announcing new parameters.
    stream_probe_t probe{};
    AVCodecContext *ctx = avcodec_alloc_context3(nullptr);
    ASSERT_NE(ctx, nullptr);
    struct {
        const char *bytes; // null: no side data
        bool key;
        int expected;
    } steps[] = {
        {"AAAA", true, 0}, {"AAAA", true, 0}, {"BBBBBB", true, 1}, {"CC", false, 1},
        {"AAAA", true, 0}, {"CC", true, 2},   {"BBBBBB", true, 1},
    };
    for (const auto &s : steps) {
        AVPacket *pkt = av_packet_alloc();
        pkt->flags = s.key ? AV_PKT_FLAG_KEY : 0;
        size_t n = strlen(s.bytes);
        uint8_t *side = av_packet_new_side_data(pkt, AV_PKT_DATA_NEW_EXTRADATA, n);
        memcpy(side, s.bytes, n);
        EXPECT_EQ(extradata_index_for_packet(&probe, ctx, pkt), s.expected) << s.bytes;
        EXPECT_EQ(probe.extradata.current, s.expected);
        av_packet_free(&pkt);
    }
    ASSERT_EQ(probe.extradata.count, 3);
    EXPECT_EQ(probe.extradata.entries[2].size, 2);
    EXPECT_EQ(memcmp(probe.extradata.entries[2].data, "CC\0\0", 4), 0); // padded with zeros
    free_extradata_list(&probe.extradata);
    avcodec_free_context(&ctx);
}

TEST(StartCodePacket, WrapsAndEscapes)
{
    struct {
        const char *what;
        std::vector<uint8_t> payload;
        int raw;
        std::vector<uint8_t> expected;
    } cases[] = {
        {"payload beginning 00 00 01", {0, 0, 1, 0x42}, 0, {0, 0, 1, 0x0D, 0, 0, 3, 1, 0x42}},
        {"run of zeros", {0, 0, 0, 0, 1}, 0, {0, 0, 1, 0x0D, 0, 0, 3, 0, 0, 3, 1}},
        {"byte above 3 after zeros", {0, 0, 4}, 0, {0, 0, 1, 0x0D, 0, 0, 4}},
        {"first two bytes never escaped", {1, 0, 0, 2}, 0, {0, 0, 1, 0x0D, 1, 0, 0, 3, 2}},
        {"raw copies unchanged", {0, 0, 1, 0, 0, 0}, 1, {0, 0, 1, 0x0D, 0, 0, 1, 0, 0, 0}},
        {"empty payload", {}, 0, {0, 0, 1, 0x0D}},
    };
    stream_probe_t probe{};
    for (const auto &c : cases) {
        AVPacket *in = av_packet_alloc();
        ASSERT_EQ(av_new_packet(in, (int)c.payload.size()), 0);
        if (!c.payload.empty())
            memcpy(in->data, c.payload.data(), c.payload.size());
        in->pts = 1234;
        in->dts = 1000;
        in->pos = 77;
        in->flags = AV_PKT_FLAG_KEY;
        uint8_t *side = av_packet_new_side_data(in, AV_PKT_DATA_NEW_EXTRADATA, 4);
        memset(side, 9, 4);
        AVPacket *out = av_packet_alloc();
        ASSERT_EQ(make_start_code_packet(&probe, in, out, 0x0D, c.raw), 0) << c.what;
        EXPECT_EQ(std::vector<uint8_t>(out->data, out->data + out->size), c.expected) << c.what;
        for (int i = 0; i < AV_INPUT_BUFFER_PADDING_SIZE; i++)
            ASSERT_EQ(out->data[out->size + i], 0) << c.what;
        EXPECT_EQ(out->pts, 1234);
        EXPECT_EQ(out->dts, 1000);
        EXPECT_EQ(out->pos, 77);
        EXPECT_EQ(out->flags, AV_PKT_FLAG_KEY);
        EXPECT_EQ(out->side_data_elems, 0) << c.what;
        av_packet_free(&out); // the probe's packet is reused for the next case
        av_packet_free(&in);
    }
    av_packet_free(&probe.packet);
}

TEST(ParamSets, OffsetOfTheFirstParameterSet)
{
    struct {
        const char *what;
        AVCodecID codec;
        std::vector<uint8_t> data;
        int expected;
    } cases[] = {
        {"H.264 AUD then SPS (four-byte codes)", AV_CODEC_ID_H264,
         {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x67, 0x64, 0, 0}, 6},
        {"H.264 PPS after a three-byte code", AV_CODEC_ID_H264, {0xAA, 0, 0, 1, 0x68, 0xCE, 0, 0}, 1},
        {"H.264 without parameter sets", AV_CODEC_ID_H264, {0, 0, 1, 0x65, 0x88, 0x84, 0, 0}, 0},
        {"H.264 SPS in the last four bytes is out of reach", AV_CODEC_ID_H264, {1, 2, 0, 0, 1, 0x67}, 0},
        {"HEVC VPS", AV_CODEC_ID_HEVC, {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0, 0}, 0},
        {"HEVC AUD passed, then SPS", AV_CODEC_ID_HEVC,
         {0, 0, 1, 0x46, 0x01, 0x50, 0, 0, 0, 1, 0x42, 0x01, 0x01, 0, 0}, 6},
        {"HEVC PPS", AV_CODEC_ID_HEVC, {0x11, 0x22, 0, 0, 1, 0x44, 0x01, 0xC1, 0, 0}, 2},
        {"MPEG-2 has none", AV_CODEC_ID_MPEG2VIDEO, {0, 0, 1, 0xB3, 0, 0, 1, 0x67, 0}, 0},
    };
    for (const auto &c : cases) {
        AVCodecContext *ctx = avcodec_alloc_context3(nullptr);
        ctx->codec_id = c.codec;
        AVPacket pkt{};
        pkt.data = const_cast<uint8_t *>(c.data.data());
        pkt.size = (int)c.data.size();
        EXPECT_EQ(find_param_set_offset(ctx, &pkt), c.expected) << c.what;
        avcodec_free_context(&ctx);
    }
}

TEST(ParamSets, SplitWhereTheLeadingParameterSetsEnd)
{
    struct {
        const char *what;
        AVCodecID codec;
        std::vector<uint8_t> data;
        int expected;
    } cases[] = {
        {"H.264 SPS PPS IDR", AV_CODEC_ID_H264,
         {0, 0, 0, 1, 0x67, 0x64, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88}, 12},
        {"H.264 AUD SPS PPS SEI IDR: SEI ends the sets", AV_CODEC_ID_H264,
         {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x67, 0x64, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x06, 5,
          0, 0, 1, 0x65},
         16},
        {"H.264 slice only", AV_CODEC_ID_H264, {0, 0, 0, 1, 0x41, 0x9A, 0x00}, 0},
        {"H.264 PPS without SPS", AV_CODEC_ID_H264, {0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88}, 0},
        {"H.264 length-prefixed", AV_CODEC_ID_H264, {0, 0, 0, 5, 0x65, 0x88, 0x84, 0x21, 0xA0}, 0},
        {"HEVC VPS SPS PPS IDR", AV_CODEC_ID_HEVC,
         {0, 0, 0, 1, 0x40, 1, 0, 0, 0, 1, 0x42, 1, 0, 0, 0, 1, 0x44, 1, 0, 0, 0, 1, 0x26, 1}, 18},
        {"HEVC SPS without VPS", AV_CODEC_ID_HEVC,
         {0, 0, 1, 0x42, 1, 0, 0, 1, 0x44, 1, 0, 0, 1, 0x26, 1}, 0},
        {"MPEG-2 sequence header and extension", AV_CODEC_ID_MPEG2VIDEO,
         {0, 0, 1, 0xB3, 0x0A, 0, 0, 1, 0xB5, 0x14, 0, 0, 1, 0xB8, 0, 0, 1, 0x00}, 10},
        {"MPEG-2 picture only", AV_CODEC_ID_MPEG2VIDEO, {0, 0, 1, 0x00, 0x0F, 0xFF}, 0},
        {"MPEG-4 headers before the VOP", AV_CODEC_ID_MPEG4,
         {0, 0, 1, 0xB0, 1, 0, 0, 1, 0xB5, 9, 0, 0, 1, 0x20, 8, 0, 0, 1, 0xB6, 0x10}, 15},
        {"VC-1 sequence header and entry point", AV_CODEC_ID_VC1,
         {0, 0, 1, 0x0F, 0xC8, 0, 0, 1, 0x0E, 0x48, 0, 0, 1, 0x0D, 0x3F}, 10},
        {"WMV3 split as VC-1", AV_CODEC_ID_WMV3, {0, 0, 1, 0x0F, 0xC8, 0, 0, 1, 0x0D, 0x3F}, 5},
        {"AAC has no split", AV_CODEC_ID_AAC, {0, 0, 1, 0x67, 0, 0, 1, 0x65}, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(split_param_sets(c.codec, c.data.data(), (int)c.data.size()), c.expected) << c.what;
    EXPECT_EQ(split_param_sets(AV_CODEC_ID_H264, nullptr, 0), 0);
    EXPECT_TRUE(codec_has_param_set_split(AV_CODEC_ID_H264));
    EXPECT_TRUE(codec_has_param_set_split(AV_CODEC_ID_VC1IMAGE));
    EXPECT_FALSE(codec_has_param_set_split(AV_CODEC_ID_AAC));
    EXPECT_FALSE(codec_has_param_set_split(AV_CODEC_ID_VP9));
}

TEST(BetterSampleFormat, RanksFormatsAndTheirPlanarForms)
{
    struct {
        AVSampleFormat current, candidate, kept;
    } cases[] = {
        {AV_SAMPLE_FMT_FLT, AV_SAMPLE_FMT_S32, AV_SAMPLE_FMT_FLT},
        {AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_FLT, AV_SAMPLE_FMT_FLT},
        {AV_SAMPLE_FMT_NONE, AV_SAMPLE_FMT_U8, AV_SAMPLE_FMT_U8},
        {AV_SAMPLE_FMT_NONE, AV_SAMPLE_FMT_NONE, AV_SAMPLE_FMT_NONE},
        {AV_SAMPLE_FMT_U8, AV_SAMPLE_FMT_U8P, AV_SAMPLE_FMT_U8},
        // A record whose format is unknown never replaces a known one.
        {AV_SAMPLE_FMT_U8, AV_SAMPLE_FMT_NONE, AV_SAMPLE_FMT_U8},
        {AV_SAMPLE_FMT_S16P, AV_SAMPLE_FMT_NONE, AV_SAMPLE_FMT_S16P},
        {AV_SAMPLE_FMT_S16P, AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_S16P},
        {AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_U8, AV_SAMPLE_FMT_S16},
        {AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_S32P, AV_SAMPLE_FMT_S32P},
        {AV_SAMPLE_FMT_S32, AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_S32},
        {AV_SAMPLE_FMT_S32, AV_SAMPLE_FMT_S64, AV_SAMPLE_FMT_S64},
        {AV_SAMPLE_FMT_S32, AV_SAMPLE_FMT_NONE, AV_SAMPLE_FMT_S32},
        {AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_DBLP, AV_SAMPLE_FMT_DBLP},
        {AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_S64, AV_SAMPLE_FMT_FLTP},
        {AV_SAMPLE_FMT_FLT, AV_SAMPLE_FMT_NONE, AV_SAMPLE_FMT_FLT},
        {AV_SAMPLE_FMT_DBL, AV_SAMPLE_FMT_S64, AV_SAMPLE_FMT_DBL},
        {AV_SAMPLE_FMT_S64P, AV_SAMPLE_FMT_DBL, AV_SAMPLE_FMT_S64P},
    };
    for (const auto &c : cases)
        EXPECT_EQ(better_sample_format(c.current, c.candidate), c.kept)
            << av_get_sample_fmt_name(c.current) << " vs " << av_get_sample_fmt_name(c.candidate);
}

TEST(ExtradataList, GrowsWithUnsetFormats)
{
    extradata_list_t list{};
    extradata_entry_t *first = grow_extradata_list(&list, 2);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(list.count, 2);
    first->size = 3; // a value that must survive the next growth
    extradata_entry_t *third = grow_extradata_list(&list, 3);
    ASSERT_EQ(third, &list.entries[2]);
    EXPECT_EQ(list.entries[0].size, 3);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(list.entries[i].pix_fmt, AV_PIX_FMT_NONE);
        EXPECT_EQ(list.entries[i].sample_fmt, AV_SAMPLE_FMT_NONE);
        EXPECT_EQ(list.entries[i].data, nullptr);
    }
    EXPECT_EQ(grow_extradata_list(&list, 3), nullptr); // not above the count: unchanged
    EXPECT_EQ(grow_extradata_list(&list, -1), nullptr);
    EXPECT_EQ(list.count, 3);
    free_extradata_list(&list);
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.entries, nullptr);
}

// The probe's findings for one packet, comparable between two runs.
bool same_findings(const probed_packet &a, const probed_packet &b)
{
    return a.pos == b.pos && a.key_in == b.key_in && a.key_out == b.key_out &&
           a.pict_type == b.pict_type && a.field_order == b.field_order &&
           a.picture_structure == b.picture_structure && a.repeat_pict == b.repeat_pict &&
           a.extradata_index == b.extradata_index && a.parser_duration == b.parser_duration &&
           a.frame_samples == b.frame_samples;
}

// The picture type of each video frame ffprobe decodes, by the position of its packet.
std::map<int64_t, int> ffprobe_picture_types(const std::string &path)
{
    std::map<int64_t, int> types;
    std::istringstream rows(velmo_test::run_capture(
        "ffprobe -v quiet -select_streams v:0 -show_entries frame=pkt_pos,pict_type -of csv=p=0 " +
        velmo_test::shell_quote(path)));
    for (std::string row; std::getline(rows, row);) {
        size_t comma = row.find(',');
        if (comma == std::string::npos || comma + 1 >= row.size() || row[0] < '0' || row[0] > '9')
            continue;
        int type = AV_PICTURE_TYPE_NONE;
        for (int t = AV_PICTURE_TYPE_I; t <= AV_PICTURE_TYPE_BI; t++)
            if (av_get_picture_type_char((AVPictureType)t) == row[comma + 1])
                type = t;
        types[std::stoll(row.substr(0, comma))] = type;
    }
    return types;
}

TEST(StreamProbe, TruncatedFilesAreProbedWithoutFault)
{
    // Whatever packets a cut-short file yields are probed like any others: each packet before
    // the cut gets what the whole file's probe found for it (the last may be cut itself), and
    // the picture type of the frame ffmpeg decodes from it.
    std::string dir = velmo_test::make_scratch_dir("probe_cut");
    for (const char *name : {"mpeg2.ts", "h264.mkv", "param_change.ts"}) {
        auto bytes = velmo_test::read_file(media_path(name));
        ASSERT_GT(bytes.size(), 4000u) << name;
        std::string cut = dir + "/" + name;
        velmo_test::write_file(cut, bytes.data(), bytes.size() / 3 + 1001); // mid-packet
        for (AVMediaType type : {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO}) {
            SCOPED_TRACE(std::string(name) + (type == AVMEDIA_TYPE_VIDEO ? " video" : " audio"));
            probe_run whole = run_probe(media_path(name), type);
            probe_run part = run_probe(cut, type);
            ASSERT_TRUE(part.opened);
            if (whole.packets.empty()) { // a file without this kind of stream
                EXPECT_TRUE(part.packets.empty());
                continue;
            }
            ASSERT_GE(part.packets.size(), 2u);
            ASSERT_LT(part.packets.size(), whole.packets.size());
            for (size_t i = 0; i + 1 < part.packets.size(); i++)
                EXPECT_TRUE(same_findings(part.packets[i], whole.packets[i])) << "packet " << i;
            if (type == AVMEDIA_TYPE_VIDEO) {
                std::map<int64_t, int> decoded = ffprobe_picture_types(cut);
                for (const auto &p : part.packets) {
                    if (decoded.count(p.pos) || &p != &part.packets.back()) { // the cut one may not decode
                        EXPECT_EQ(p.pict_type, decoded[p.pos]) << "packet at " << p.pos;
                    }
                }
            }
        }
    }
    // The shared truncated MP4 lost its movie box: libavformat refuses it before any probe.
    for (const char *name : {"truncated.mp4", "empty.mp4", "no_such_file.mp4"})
        EXPECT_FALSE(run_probe(media_path(name), AVMEDIA_TYPE_VIDEO).opened) << name;
    // Plain text opens as a text-art video stream of key pictures; probing it is as harmless.
    probe_run text = run_probe(media_path("not_media.txt"), AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(text.opened);
    EXPECT_FALSE(text.packets.empty());
    EXPECT_FALSE(text.has_parser); // so no picture types
    for (const auto &p : text.packets) {
        EXPECT_TRUE(p.key_out);
        EXPECT_EQ(p.pict_type, AV_PICTURE_TYPE_NONE);
        EXPECT_EQ(p.extradata_index, 0);
    }
}

} // namespace
