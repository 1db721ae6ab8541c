// Raw audio streams made by ffmpeg, selected through the registry: the importer that
// recognises each, and its access units (count, sizes, durations, timestamps, sync flags)
// against ffprobe's packets of the same stream.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "container/codecs/summary.h"
#include "importer_fixture.h"
#include "support/media.h"

namespace {

struct oracle_case {
    const char *name;
    const char *args;     // ffmpeg output options
    const char *importer; // the importer that must accept it
    uint32_t frequency, channels, samples_per_frame;
    uint32_t header_bytes; // ffprobe's packets keep the frame header that the access unit drops
};

TEST(ElementaryStreamOracle, AccessUnitsEqualFfprobePackets)
{
    const oracle_case cases[] = {
        {"stereo.aac", "-c:a aac -b:a 64k -f adts", "adts", 44100, 2, 1024, 7},
        {"mono48k.aac", "-ac 1 -ar 48000 -c:a aac -b:a 48k -f adts", "adts", 48000, 1, 1024, 7},
        {"six.aac", "-af 'pan=5.1|c0=c0|c1=c1|c2=c0|c3=c1|c4=c0|c5=c1' -c:a aac -b:a 128k -f adts",
         "adts", 44100, 6, 1024, 7},
        // LAME writes an ID3v2 tag and a leading Info frame, which ffmpeg drops as well.
        {"cbr.mp3", "-c:a libmp3lame -b:a 64k -f mp3", "MPEG-1/2BC Audio Legacy", 44100, 2, 1152,
         0},
        {"vbr.mp3", "-c:a libmp3lame -q:a 4 -f mp3", "MPEG-1/2BC Audio Legacy", 44100, 2, 1152, 0},
        {"mpeg2_mono_id3v1.mp3", "-ar 22050 -ac 1 -c:a libmp3lame -b:a 32k -write_id3v1 1 -f mp3",
         "MPEG-1/2BC Audio Legacy", 22050, 1, 576, 0},
        {"layer2.mp2", "-ar 48000 -c:a mp2 -b:a 128k -f mp2", "MPEG-1/2BC Audio Legacy", 48000, 2,
         1152, 0},
        {"layer2_lsf.mp2", "-ar 24000 -ac 1 -c:a mp2 -b:a 64k -f mp2", "MPEG-1/2BC Audio Legacy",
         24000, 1, 1152, 0},
    };
    std::string dir = velmo_test::make_scratch_dir("es_oracle");
    for (const oracle_case &c : cases) {
        std::string path = dir + "/" + c.name;
        int status = 0;
        velmo_test::run_capture(
            "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
            "'aevalsrc=0.4*sin(2*PI*440*t)|0.3*sin(2*PI*660*t):s=44100:d=1' " +
                std::string(c.args) + " " + velmo_test::shell_quote(path) + " 2>&1",
            &status);
        ASSERT_EQ(0, status) << c.name;
        auto time_base = velmo_test::ffprobe_rows(path, "a:0", "stream", "time_base");
        ASSERT_EQ(1u, time_base.size()) << c.name;
        uint64_t tb_num = 0, tb_den = 0;
        ASSERT_EQ(2, sscanf(time_base[0][0].c_str(), "%lu/%lu", &tb_num, &tb_den)) << c.name;
        auto packets = velmo_test::ffprobe_rows(path, "a:0", "packet", "pts,dts,duration,size,flags");
        ASSERT_FALSE(packets.empty()) << c.name;

        attached_importer a(path);
        ASSERT_NE(nullptr, a.importer) << c.name;
        ASSERT_EQ(0, a.select()) << c.name;
        EXPECT_STREQ(c.importer, a.importer->funcs.name) << c.name;
        auto *s = (isom_audio_summary_t *)velmor_list_at(a.importer->summaries, 1)->data;
        EXPECT_EQ(c.frequency, s->frequency) << c.name;
        EXPECT_EQ(c.channels, s->channels) << c.name;
        EXPECT_EQ(c.samples_per_frame, s->samples_per_frame) << c.name;

        int end = 0;
        std::vector<delivered_unit> units = drain_units(a, &end);
        EXPECT_EQ(IMPORT_STATUS_END, end) << c.name;
        EXPECT_EQ(c.samples_per_frame, a.last_delta()) << c.name;
        ASSERT_EQ(packets.size(), units.size()) << c.name;
        for (size_t i = 0; i < units.size(); i++) {
            const auto &p = packets[i];
            ASSERT_GE(p.size(), 5u);
            uint64_t pts = std::stoull(p[0]), dts = std::stoull(p[1]);
            uint64_t duration = std::stoull(p[2]), size = std::stoull(p[3]);
            // Ours count in samples, ffprobe's in its time base.
            EXPECT_EQ(units[i].dts * tb_den, dts * tb_num * c.frequency) << c.name << " " << i;
            EXPECT_EQ(units[i].cts * tb_den, pts * tb_num * c.frequency) << c.name << " " << i;
            EXPECT_EQ((uint64_t)c.samples_per_frame * tb_den, duration * tb_num * c.frequency)
                << c.name << " " << i;
            EXPECT_EQ(size, units[i].length + c.header_bytes) << c.name << " " << i;
            EXPECT_EQ(p[4][0] == 'K', units[i].ra_flags == 1) << c.name << " " << i;
        }
    }
}

} // namespace
