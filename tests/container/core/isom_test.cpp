/*
 * Checks movies, tracks and media parameters by setting them through the public calls and then
 * reading them back, either through the getters or straight from the boxes. The brands given to a
 * movie_fixture decide the family, ISO or QuickTime, and with it how languages, handler names and
 * sample dependencies are stored, so many tests repeat one operation under several brand lists.
 * Tracks are addressed by ID, which a test may itself change partway through. Sample tables are
 * driven by hand: a test fills in counts or sizes first and then calls the functions that normally
 * run as hooks on 'stbl'.
 */
#include "container/core/movie/isom.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "box_fixture.h"
#include "container/codecs/codec_types.h"
#include "container/core/new/box_new.h"

namespace {

// Packs three lowercase letters into 15 bits, five for each, with a = 1 and z = 26. For "eng" that
// is 5 << 10 | 14 << 5 | 7 = 0x15C7, a value used directly in the language test.
constexpr uint16_t packed(const char (&code)[4])
{
    return (uint16_t)((code[0] - 0x60) << 10 | (code[1] - 0x60) << 5 | (code[2] - 0x60));
}

const uint32_t SOUN = fourcc("soun");

// Copies by name_length because the stored name may start with a length byte and may have no NUL,
// so it cannot be read as a C string.
std::vector<uint8_t> name_bytes(const isom_hdlr_t *hdlr)
{
    return std::vector<uint8_t>(hdlr->name, hdlr->name + hdlr->name_length);
}

TEST(MovieApi, BuildAMovieAndReadEveryParameterBack)
{
    movie_fixture m({fourcc("isom"), fourcc("iso6"), fourcc("avc1")});
    ASSERT_NE(m.file, nullptr);
    ASSERT_EQ(m.file->initializer, m.file);
    isom_trak_t *first = m.track();
    isom_trak_t *second = m.track();
    EXPECT_EQ(first->tkhd->track_ID, 1u);
    EXPECT_EQ(second->tkhd->track_ID, 2u);
    isom_mvhd_t *mvhd = m.file->moov->mvhd;
    // Each new track takes the current value as its ID and moves it on, so two tracks leave it at
    // 3.
    EXPECT_EQ(mvhd->next_track_ID, 3u);
    mvhd->timescale = 1000;
    mvhd->duration = 5000;

    velmor_movie_params_t movie;
    // Filled with ones, so that a field reading 0 below was really written by the getter. The same
    // is done for the media parameters.
    memset(&movie, 0xFF, sizeof(movie));
    ASSERT_EQ(velmor_get_movie_params(m.root, &movie), 0);
    EXPECT_EQ(movie.timescale, 1000u);
    EXPECT_EQ(movie.duration, 5000u);
    EXPECT_EQ(movie.number_of_tracks, 2u);
    // Rate is 16.16 fixed point and volume 8.8, so 0x10000 and 0x100 both mean 1.0.
    EXPECT_EQ(movie.rate, 0x10000);
    EXPECT_EQ(movie.volume, 0x100);
    EXPECT_EQ(movie.preview_time, 0u);
    EXPECT_EQ(movie.preview_duration, 0u);
    EXPECT_EQ(movie.poster_time, 0u);
    // Positions count from 1. Position 0 and one past the last track both give 0, which is no
    // valid track ID.
    EXPECT_EQ(velmor_track_id_at(m.root, 1), 1u);
    EXPECT_EQ(velmor_track_id_at(m.root, 2), 2u);
    EXPECT_EQ(velmor_track_id_at(m.root, 3), 0u);
    EXPECT_EQ(velmor_track_id_at(m.root, 0), 0u);

    velmor_track_params_t track{};
    track.mode = 3;
    track.track_ID = 7;
    track.duration = 1234;
    // Layer, volume, matrix and size are given values that differ from the defaults, so that the
    // resets checked below can be seen.
    track.layer = 5;
    track.volume = 0x80;
    track.matrix[0] = 0x20000;
    track.width = 640u << 16;
    track.height = 480u << 16;
    // The argument is the track's current ID, 2. The record carries a new one, so from here on the
    // track answers to 7.
    ASSERT_EQ(velmor_set_track_params(m.root, 2, &track), 0);
    isom_tkhd_t *tkhd = second->tkhd;
    EXPECT_EQ(tkhd->flags, 3u);
    EXPECT_EQ(tkhd->track_ID, 7u);
    EXPECT_EQ(tkhd->duration, 1234u);
    // An ISO sound track: no layer, full volume, the identity matrix, no size.
    EXPECT_EQ(tkhd->layer, 0);
    EXPECT_EQ(tkhd->volume, 0x100);
    EXPECT_EQ(tkhd->matrix[0], 0x10000);
    // The last matrix element is 2.30 fixed point, so 1.0 is 0x40000000 there and 0x10000 on the
    // rest of the diagonal.
    EXPECT_EQ(tkhd->matrix[8], 0x40000000);
    EXPECT_EQ(tkhd->width, 0u);
    // Raised to one above the new ID, 7 + 1 = 8, so the next track created cannot collide with it.
    EXPECT_EQ(mvhd->next_track_ID, 8u);
    EXPECT_EQ(velmor_track_id_at(m.root, 2), 7u);

    velmor_media_params_t media{};
    media.timescale = 48000;
    media.iso_language = packed("jpn");
    media.media_handler_name = (char *)"My Sound";
    media.roll_grouping = 1;
    media.rap_grouping = 1;
    media.compact_sizes = 1;
    ASSERT_EQ(velmor_set_media_params(m.root, 7, &media), 0);
    isom_stbl_t *stbl = second->mdia->minf->stbl;
    // Asking for compact sizes only installs this function on 'stbl'. Nothing is converted yet,
    // which is why the flag reads back as 0 below.
    EXPECT_EQ(stbl->compact_sizes, isom_compact_sizes);
    EXPECT_EQ(stbl->update_sdtp, isom_update_sdtp_for_sample);

    velmor_media_params_t got;
    memset(&got, 0xFF, sizeof(got));
    ASSERT_EQ(velmor_get_media_params(m.root, 7, &got), 0);
    EXPECT_EQ(got.handler_type, SOUN);
    EXPECT_EQ(got.timescale, 48000u);
    EXPECT_EQ(got.duration, 0u);
    EXPECT_EQ(got.roll_grouping, 1);
    EXPECT_EQ(got.rap_grouping, 1);
    // For an ISO file only iso_language is filled in; mac_language stays 0.
    EXPECT_EQ(got.mac_language, 0);
    EXPECT_EQ(got.iso_language, packed("jpn"));
    // The pointer refers to the buffer inside the same record. A plain copy of the record would
    // still point into the original, so copies need the pointer set again.
    ASSERT_EQ(got.media_handler_name, got.media_handler_name_buffer);
    EXPECT_STREQ(got.media_handler_name, "My Sound");
    EXPECT_EQ(got.data_handler_name, nullptr);
    EXPECT_EQ(got.data_handler_name_buffer[0], 0);
    EXPECT_EQ(got.compact_sizes, 0) << "sizes stay in 'stsz' until the table is finished";
    // The setter was given 0 here and installed the 'sdtp' hook, yet this reads back 1: no sample
    // has been added, so no such table exists.
    EXPECT_EQ(got.no_dependency_table, 1);
    EXPECT_EQ(got.reserved, 0);
    EXPECT_EQ(velmor_media_timescale_of(m.root, 7), 48000u);
    // The old ID 2 no longer finds a track, and the answer is 0 rather than an error code.
    EXPECT_EQ(velmor_media_timescale_of(m.root, 2), 0u);

    // The other track was left alone.
    ASSERT_EQ(velmor_get_media_params(m.root, 1, &got), 0);
    EXPECT_EQ(got.iso_language, VELMOR_ISO_LANGUAGE_UNDEFINED);
    EXPECT_STREQ(got.media_handler_name, "Velmor Sound Media Handler");
    EXPECT_EQ(got.roll_grouping, 0);
    EXPECT_EQ(got.rap_grouping, 0);
}

TEST(MovieApi, QuickTimeTrackParametersAndApertureModes)
{
    movie_fixture m({fourcc("qt  ")});
    isom_trak_t *trak = m.track();
    ASSERT_TRUE(VELMOR_IS_EXISTING_BOX(trak->mdia->minf->hdlr)) << "QuickTime data handler";
    EXPECT_EQ(trak->mdia->mdhd->language, 0) << "Macintosh English";
    EXPECT_EQ(trak->mdia->hdlr->pre_defined, fourcc("mhlr"));

    velmor_track_params_t track{};
    track.volume = 0x80;
    track.layer = 2;
    track.matrix[0] = 0x10000;
    track.aperture_modes = 1;
    track.alternate_group = 3;
    // track_ID is 0 in this record, and the track is still found as 1 in the calls that follow: 0
    // keeps the current ID.
    ASSERT_EQ(velmor_set_track_params(m.root, 1, &track), 0);
    isom_tkhd_t *tkhd = trak->tkhd;
    // QuickTime keeps the volume it is given, here one half, where the ISO track above was forced
    // to full volume.
    EXPECT_EQ(tkhd->volume, 0x80);
    EXPECT_EQ(tkhd->layer, 0);
    EXPECT_EQ(tkhd->matrix[0], 0) << "QuickTime sound tracks carry no matrix";
    EXPECT_EQ(tkhd->alternate_group, 3);
    // Aperture modes create 'tapt' together with its three children; setting the flag back to 0
    // removes the box again.
    ASSERT_TRUE(VELMOR_IS_EXISTING_BOX(trak->tapt));
    EXPECT_TRUE(VELMOR_IS_EXISTING_BOX(trak->tapt->clef));
    EXPECT_TRUE(VELMOR_IS_EXISTING_BOX(trak->tapt->prof));
    EXPECT_TRUE(VELMOR_IS_EXISTING_BOX(trak->tapt->enof));

    track.aperture_modes = 0;
    ASSERT_EQ(velmor_set_track_params(m.root, 1, &track), 0);
    EXPECT_FALSE(VELMOR_IS_EXISTING_BOX(trak->tapt));

    velmor_media_params_t media{};
    media.timescale = 44100;
    media.iso_language = packed("msa");
    media.data_handler_name = (char *)"Alias";
    ASSERT_EQ(velmor_set_media_params(m.root, 1, &media), 0);
    // 'mdhd' has a single language field. In a QuickTime file it holds a Macintosh code, so the
    // ISO code is converted on the way in and is not recovered: iso_language reads 0 below.
    EXPECT_EQ(trak->mdia->mdhd->language, 83);
    velmor_media_params_t got;
    ASSERT_EQ(velmor_get_media_params(m.root, 1, &got), 0);
    EXPECT_EQ(got.mac_language, 83);
    EXPECT_EQ(got.iso_language, 0);
    // No media handler name was given, so the default one stands, while the data handler takes the
    // name passed in.
    EXPECT_STREQ(got.media_handler_name, "Velmor Sound Media Handler");
    EXPECT_STREQ(got.data_handler_name, "Alias");
}

TEST(MovieApi, TrackParametersByBrand)
{
    // An edit list keeps the track duration; a next track ID above the new one stays.
    movie_fixture m({fourcc("mp42")});
    isom_trak_t *trak = m.track();
    isom_elst_t *elst = isom_new_elst(isom_new_edts(trak));
    ASSERT_TRUE(VELMOR_IS_EXISTING_BOX(elst));
    // Already above 7 + 1, so the new track ID must not pull it down.
    m.file->moov->mvhd->next_track_ID = 20;
    trak->tkhd->duration = 99;
    velmor_track_params_t track{};
    track.track_ID = 7;
    track.duration = 5;
    track.alternate_group = 4; // no brand allows it: cleared with a warning
    ASSERT_EQ(velmor_set_track_params(m.root, 1, &track), 0);
    // The duration of 5 in the record is ignored because the track has an edit list; without one,
    // in the 3GPP movie below, it is stored.
    EXPECT_EQ(trak->tkhd->duration, 99u);
    EXPECT_EQ(trak->tkhd->alternate_group, 0);
    EXPECT_EQ(m.file->moov->mvhd->next_track_ID, 20u);

    movie_fixture gpp({fourcc("3gp4")});
    isom_trak_t *t = gpp.track();
    // The same record is used again and alternate_group 4 arrives intact, so the earlier call
    // cleared only its stored value and not the caller's record.
    ASSERT_EQ(velmor_set_track_params(gpp.root, 1, &track), 0);
    EXPECT_EQ(t->tkhd->alternate_group, 4);
    EXPECT_EQ(t->tkhd->duration, 5u);
    EXPECT_EQ(gpp.file->moov->mvhd->next_track_ID, 8u);
}

TEST(FindTrak, IdsInitializerAndAbsentTracks)
{
    movie_fixture m({fourcc("isom")});
    isom_trak_t *a = m.track();
    isom_trak_t *b = m.track();
    b->tkhd->track_ID = 1; // two tracks with the same ID: the first wins
    EXPECT_EQ(isom_find_trak(m.file, 1), a);
    EXPECT_FALSE(VELMOR_IS_EXISTING_BOX(isom_find_trak(m.file, 0)));
    // ID 2 disappeared when the second track was renumbered to 1.
    EXPECT_FALSE(VELMOR_IS_EXISTING_BOX(isom_find_trak(m.file, 2)));
    EXPECT_FALSE(VELMOR_IS_EXISTING_BOX(isom_find_trak(nullptr, 1)));

    velmor_movie_params_t movie;
    velmor_media_params_t media{};
    velmor_track_params_t track{};
    // Calls that fill or apply a record report failure as -1; the two that return a value directly
    // report it as 0.
    EXPECT_EQ(velmor_get_movie_params(nullptr, &movie), -1);
    EXPECT_EQ(velmor_get_movie_params(m.root, nullptr), -1);
    EXPECT_EQ(velmor_get_media_params(m.root, 9, &media), -1);
    EXPECT_EQ(velmor_get_media_params(m.root, 1, nullptr), -1);
    EXPECT_EQ(velmor_get_media_params(nullptr, 1, &media), -1);
    EXPECT_EQ(velmor_set_media_params(m.root, 9, &media), -1);
    EXPECT_EQ(velmor_set_track_params(m.root, 9, &track), -1);
    EXPECT_EQ(velmor_set_track_params(m.root, 1, nullptr), -1);
    EXPECT_EQ(velmor_media_timescale_of(nullptr, 1), 0u);
    EXPECT_EQ(velmor_track_id_at(nullptr, 1), 0u);

    // A file whose initializer is another file holds no tracks.
    movie_fixture other({fourcc("isom")});
    // Tracks are looked up only in a file that is its own initializer. The link is put back right
    // after the check, since the calls below need it.
    m.file->initializer = other.file;
    EXPECT_FALSE(VELMOR_IS_EXISTING_BOX(isom_find_trak(m.file, 1)));
    m.file->initializer = m.file;

    // A track without 'stbl' has no media parameters.
    isom_box_remove(a->mdia->minf->stbl);
    EXPECT_EQ(velmor_get_media_params(m.root, 1, &media), -1);

    isom_mvex_t *mvex = isom_new_mvex(m.file->moov);
    isom_trex_t *t2 = isom_new_trex(mvex);
    isom_trex_t *t5 = isom_new_trex(mvex);
    t2->track_ID = 2;
    t5->track_ID = 5;
    // The 'trex' and 'tfra' lookups follow the same contract as the track lookup: a match by ID,
    // otherwise a result that is not an existing box, also for a null parent or ID 0 where tried.
    EXPECT_EQ(isom_find_trex(mvex, 5), t5);
    EXPECT_FALSE(VELMOR_IS_EXISTING_BOX(isom_find_trex(mvex, 0)));
    EXPECT_FALSE(VELMOR_IS_EXISTING_BOX(isom_find_trex(nullptr, 2)));
    isom_mfra_t *mfra = isom_new_mfra(m.file);
    isom_tfra_t *tfra = isom_new_tfra(mfra);
    tfra->track_ID = 3;
    EXPECT_EQ(isom_find_tfra(mfra, 3), tfra);
    EXPECT_FALSE(VELMOR_IS_EXISTING_BOX(isom_find_tfra(mfra, 4)));
}

TEST(Languages, StoredByFamilyAndReadBack)
{
    // The major brand selects the family and so which of the two codes gets stored. A code from
    // the other family is converted: Macintosh 19 becomes "zho" in an ISO file, and "zho" becomes
    // 19 in a QuickTime one.
    struct {
        const char *what;
        const char *major;
        // Three letters of 1 to 26 fill bits 0 to 14. A set bit 15 or a letter value such as 0x1F
        // = 31 is therefore refused.
        uint16_t iso;
        uint16_t mac;
        // -3 marks a code that is malformed for the file, -1 a well-formed ISO code that has no
        // Macintosh counterpart.
        int result;
        // 0x3FF still counts as a Macintosh code. The smallest packed ISO code, "aaa", is 1 << 10
        // | 1 << 5 | 1 = 0x421, so the two ranges do not overlap and one field can hold either.
        uint16_t stored;
    } cases[] = {
        {"ISO: a Macintosh code becomes its ISO code", "isom", 0, 19, 0, packed("zho")},
        {"ISO: an absent Macintosh code is und", "isom", 0, 31, 0, packed("und")},
        {"ISO: nothing given is und", "isom", 0, 0, 0, packed("und")},
        {"ISO: an ISO code is kept", "isom", packed("eng"), 5, 0, packed("eng")},
        {"ISO: the pad bit set", "isom", 0x8000 | packed("eng"), 0, -3, 0},
        {"ISO: a letter outside a..z", "isom", 0x0001 << 10 | 0x1F << 5 | 1, 0, -3, 0},
        {"QuickTime: zho is its first Macintosh code", "qt  ", packed("zho"), 0, 0, 19},
        {"QuickTime: msa is 83", "qt  ", packed("msa"), 0, 0, 83},
        {"QuickTime: an ISO code without Macintosh code", "qt  ", packed("xyz"), 0, -1, 0},
        {"QuickTime: a Macintosh code is kept", "qt  ", 0, 138, 0, 138},
        {"QuickTime: a Macintosh code read back as ISO", "qt  ", 0, 0x421, -3, 0},
        {"QuickTime: the largest Macintosh code", "qt  ", 0, 0x3FF, 0, 0x3FF},
        {"ISO: a code beginning with a", "isom", packed("ara"), 0, 0, packed("ara")},
    };
    for (const auto &c : cases) {
        movie_fixture m({VELMOR_4CC(c.major[0], c.major[1], c.major[2], c.major[3])});
        isom_trak_t *trak = m.track();
        // A new ISO track already stores "und". Clearing the field makes the rows that expect
        // "und" depend on the setter.
        trak->mdia->mdhd->language = 0;
        velmor_media_params_t media{};
        media.iso_language = c.iso;
        media.mac_language = c.mac;
        EXPECT_EQ(velmor_set_media_params(m.root, 1, &media), c.result) << c.what;
        // After a failure the stored value is left unchecked, so the 0 in those rows is only a
        // filler.
        if (c.result == 0) {
            EXPECT_EQ(trak->mdia->mdhd->language, c.stored) << c.what;
        }
    }

    movie_fixture m({fourcc("isom")});
    isom_trak_t *trak = m.track();
    velmor_media_params_t got;
    // A stored 0 means no language in an ISO file, and both codes read back as 0.
    trak->mdia->mdhd->language = 0;
    ASSERT_EQ(velmor_get_media_params(m.root, 1, &got), 0);
    EXPECT_EQ(got.mac_language, 0);
    EXPECT_EQ(got.iso_language, 0);
    trak->mdia->mdhd->language = 0x15C7;
    ASSERT_EQ(velmor_get_media_params(m.root, 1, &got), 0);
    EXPECT_EQ(got.mac_language, 0);
    EXPECT_EQ(got.iso_language, 0x15C7);
    trak->mdia->mdhd->language = packed("aze"); // below 0x800, still an ISO code
    ASSERT_EQ(velmor_get_media_params(m.root, 1, &got), 0);
    EXPECT_EQ(got.mac_language, 0);
    EXPECT_EQ(got.iso_language, packed("aze"));

    // A file of neither family can hold no language.
    m.file->iso_compatible = 0;
    velmor_media_params_t media{};
    // The 'isom' brand already leaves qt_compatible at 0, so with the ISO flag cleared neither
    // family applies, and even a record without any language is refused.
    EXPECT_EQ(velmor_set_media_params(m.root, 1, &media), -3);
}

TEST(HandlerNames, DefaultNamesByFamilyAndParent)
{
    const std::string text = "Velmor Sound Media Handler";
    // The expected bytes are left empty here because they depend on the length of the text and are
    // filled in below.
    struct {
        const char *what;
        std::vector<uint32_t> brands;
        std::vector<uint8_t> expected;
    } cases[] = {
        {"ISO only: the text and a NUL", {fourcc("isom")}, {}},
        {"QuickTime only: a length byte and the text", {fourcc("qt  ")}, {}},
        {"both: a length byte, the text and a NUL", {fourcc("qt  "), fourcc("M4A ")}, {}},
    };
    cases[0].expected.assign(text.begin(), text.end());
    cases[0].expected.push_back(0);
    // The length byte counts itself. The text has 26 characters, so it is 27 for QuickTime alone
    // and 28 when a NUL is counted too.
    cases[1].expected.push_back((uint8_t)(text.size() + 1));
    cases[1].expected.insert(cases[1].expected.end(), text.begin(), text.end());
    cases[2].expected.push_back((uint8_t)(text.size() + 2));
    cases[2].expected.insert(cases[2].expected.end(), text.begin(), text.end());
    cases[2].expected.push_back(0);
    for (const auto &c : cases) {
        movie_fixture m(c.brands);
        isom_hdlr_t *hdlr = m.track()->mdia->hdlr;
        EXPECT_EQ(name_bytes(hdlr), c.expected) << c.what;
        // The length reported is that of the bare text, 26 in all three layouts, without length
        // byte or NUL.
        EXPECT_EQ(isom_handler_name_length(hdlr, m.file), text.size()) << c.what;
    }

    movie_fixture m({fourcc("isom")});
    isom_trak_t *trak = m.track();
    isom_hdlr_t *hdlr = trak->mdia->hdlr;
    struct {
        uint32_t type;
        const char *name;
    } words[] = {
        {0, "Velmor Media Handler"},
        {fourcc("abcd"), "Velmor Unknown Media Handler"},
        {fourcc("vide"), "Velmor Video Media Handler"},
        {fourcc("rsrc"), "Velmor Resource Media Handler"},
    };
    // One handler box is reused, so each call has to replace both the type and the name left by
    // the one before.
    for (const auto &w : words) {
        ASSERT_EQ(isom_default_handler_name(hdlr, w.type), 0);
        EXPECT_EQ(hdlr->handler_type, w.type);
        EXPECT_EQ(std::string((const char *)hdlr->name), w.name);
    }
    // The parent box matters as well as the type: under 'minf' the handler is a data handler with
    // 'dhlr', even in an ISO file, while under 'meta' pre_defined stays 0.
    isom_hdlr_t *data = isom_new_hdlr(trak->mdia->minf);
    ASSERT_EQ(isom_default_handler_name(data, fourcc("url ")), 0);
    EXPECT_STREQ((const char *)data->name, "Velmor URL Data Handler");
    EXPECT_EQ(data->pre_defined, fourcc("dhlr"));
    isom_meta_t *meta = isom_new_meta(trak);
    isom_hdlr_t *meta_hdlr = isom_new_hdlr(meta);
    ASSERT_EQ(isom_default_handler_name(meta_hdlr, fourcc("mdir")), 0);
    EXPECT_STREQ((const char *)meta_hdlr->name, "Velmor iTunes Metadata Handler");
    EXPECT_EQ(meta_hdlr->pre_defined, 0u);
}

TEST(HandlerNames, LongNamesAreCutToTheLengthByte)
{
    movie_fixture m({fourcc("qt  "), fourcc("M4A ")});
    isom_trak_t *trak = m.track();
    std::string long_name(300, 'n');
    velmor_media_params_t media{};
    media.media_handler_name = (char *)long_name.c_str();
    ASSERT_EQ(velmor_set_media_params(m.root, 1, &media), 0);
    isom_hdlr_t *hdlr = trak->mdia->hdlr;
    // The length byte can hold at most 255 and counts itself and the NUL, so 255 - 1 - 1 = 253
    // characters of the 300 are kept.
    EXPECT_EQ(hdlr->name_length, 255u);
    EXPECT_EQ(hdlr->name[0], 255);
    EXPECT_EQ(hdlr->name[254], 0);
    velmor_media_params_t got;
    ASSERT_EQ(velmor_get_media_params(m.root, 1, &got), 0);
    EXPECT_EQ(std::string(got.media_handler_name), std::string(253, 'n'));

    // A stored length byte larger than the buffer is not trusted.
    hdlr->name[0] = 200;
    hdlr->name_length = 10;
    // Ten stored bytes minus the length byte leave at most 9, whatever the length byte claims.
    // Following the claimed 200 would read past the end of the name.
    EXPECT_EQ(isom_handler_name_length(hdlr, m.file), 9u);
    // Puts back the real size of the name, so the box is consistent again when the fixture removes
    // it.
    hdlr->name_length = 255;
}

// Sample sizes listed in 'stsz', as the write side leaves them.
isom_stsz_t *listed_sizes(isom_stbl_t *stbl, const std::vector<uint32_t> &sizes)
{
    isom_stsz_t *stsz = stbl->stsz;
    // Zeroed, so it starts as an empty list. Its eliminator is free, which means the list owns its
    // entries and each of them must come from malloc.
    stsz->list = (velmor_entry_list_t *)calloc(1, sizeof(velmor_entry_list_t));
    stsz->list->eliminator = free;
    for (uint32_t size : sizes) {
        isom_stsz_entry_t *entry = (isom_stsz_entry_t *)malloc(sizeof(isom_stsz_entry_t));
        entry->entry_size = size;
        velmor_list_append(stsz->list, entry);
    }
    // The count in the box is kept apart from the list's own entry_count, so it has to be set by
    // hand here.
    stsz->sample_count = (uint32_t)sizes.size();
    return stsz;
}

TEST(CompactSizes, FieldSizeFromTheWidestSample)
{
    // The widest sample decides: up to 15 fits in 4 bits, up to 255 in 8 and up to 65535 in 16.
    // 70000 fits none of them, so 'stsz' remains. A single sample also keeps 'stsz', although 5
    // would fit in 4 bits.
    struct {
        std::vector<uint32_t> sizes;
        uint8_t field_size; // 0: 'stsz' kept
    } cases[] = {
        {{3, 15, 9}, 4}, {{3, 16}, 8}, {{255, 1}, 8}, {{256, 1}, 16},
        {{65535, 2}, 16}, {{70000, 3}, 0}, {{5}, 0},
    };
    for (const auto &c : cases) {
        movie_fixture m({fourcc("isom")});
        isom_stbl_t *stbl = m.track()->mdia->minf->stbl;
        listed_sizes(stbl, c.sizes);
        // Returns 0 whether or not anything was converted; which box exists afterwards tells the
        // two outcomes apart.
        EXPECT_EQ(isom_compact_sizes(stbl), 0);
        if (c.field_size == 0) {
            EXPECT_TRUE(VELMOR_IS_EXISTING_BOX(stbl->stsz));
            EXPECT_FALSE(VELMOR_IS_EXISTING_BOX(stbl->stz2));
            continue;
        }
        ASSERT_FALSE(VELMOR_IS_EXISTING_BOX(stbl->stsz));
        ASSERT_TRUE(VELMOR_IS_EXISTING_BOX(stbl->stz2));
        EXPECT_EQ(stbl->stz2->field_size, c.field_size);
        EXPECT_EQ(stbl->stz2->sample_count, c.sizes.size());
        ASSERT_EQ(stbl->stz2->list->entry_count, c.sizes.size());
        // The last entry still holds the last size, so 'stz2' lists the samples in their original
        // order.
        EXPECT_EQ(((isom_stsz_entry_t *)stbl->stz2->list->tail->data)->entry_size,
                  c.sizes.back());
    }

    // 3GPP keeps 'stsz' for an 'mp4a' description.
    movie_fixture gpp({fourcc("3gp6")});
    isom_stbl_t *stbl = gpp.track()->mdia->minf->stbl;
    // The sizes 3 and 15 would otherwise give 4-bit fields, as the first row above shows, so it is
    // the sample description that prevents the conversion.
    listed_sizes(stbl, {3, 15});
    ASSERT_NE(add_entry(stbl->stsd, isom_audio_sample_entry_sentinel, VELMOR_CODEC_TYPE_ISO_MP4A,
                        VELMOR_AUDIO_ENTRY),
              nullptr);
    EXPECT_EQ(isom_compact_sizes(stbl), 0);
    EXPECT_TRUE(VELMOR_IS_EXISTING_BOX(stbl->stsz));
}

TEST(DependencyTable, EntriesByBrandFamily)
{
    velmor_sample_property_t prop{};
    // allow_earlier and leading differ on purpose: both compete for the first field of an entry,
    // and the value found there shows which one was used.
    prop.allow_earlier = 2;
    prop.leading = 3;
    prop.independent = 2;
    prop.disposable = 1;
    prop.redundant = 2;
    struct {
        const char *what;
        std::vector<uint32_t> brands;
        // In this one field AVC files store is_leading and QuickTime files whether earlier display
        // is allowed. A file of both families gets 0, since its readers would disagree on the
        // meaning.
        uint8_t first_field; // 0xFF: no table at all
    } cases[] = {
        {"AVC extensions: is_leading", {fourcc("avc1")}, 3},
        {"QuickTime: earlier display allowed", {fourcc("qt  ")}, 2},
        {"both: zero", {fourcc("qt  "), fourcc("iso4")}, 0},
        {"neither: no table", {fourcc("mp42")}, 0xFF},
    };
    for (const auto &c : cases) {
        movie_fixture m(c.brands);
        isom_stbl_t *stbl = m.track()->mdia->minf->stbl;
        stbl->stsz->sample_count = 3; // this sample is the third
        velmor_sample_property_t unknown{};
        EXPECT_EQ(isom_update_sdtp_for_sample(stbl, m.file, &unknown), 0) << c.what;
        // A sample with all properties zero does not start a table. The first sample that says
        // something does, and the table then has to catch up.
        EXPECT_FALSE(VELMOR_IS_EXISTING_BOX(stbl->sdtp)) << "no dependency, no table";
        EXPECT_EQ(isom_update_sdtp_for_sample(stbl, m.file, &prop), 0) << c.what;
        if (c.first_field == 0xFF) {
            EXPECT_FALSE(VELMOR_IS_EXISTING_BOX(stbl->sdtp)) << c.what;
            continue;
        }
        ASSERT_TRUE(VELMOR_IS_EXISTING_BOX(stbl->sdtp)) << c.what;
        velmor_entry_list_t *list = stbl->sdtp->list;
        ASSERT_EQ(list->entry_count, 3u) << c.what;
        // The two samples before this one were never described, so the new table is first filled
        // with zero entries for them. Without these, the third sample's entry would be read as the
        // first's.
        const isom_sdtp_entry_t *earlier = (const isom_sdtp_entry_t *)list->head->data;
        EXPECT_EQ(earlier->sample_depends_on, 0);
        const isom_sdtp_entry_t *last = (const isom_sdtp_entry_t *)list->tail->data;
        EXPECT_EQ(last->is_leading, c.first_field) << c.what;
        EXPECT_EQ(last->sample_depends_on, 2);
        EXPECT_EQ(last->sample_is_depended_on, 1);
        EXPECT_EQ(last->sample_has_redundancy, 2);
        // Missing properties are an error, even though the table already exists.
        EXPECT_EQ(isom_update_sdtp_for_sample(stbl, m.file, nullptr), -1);
    }
}

TEST(SampleGroups, RollBeforeProlAndSelfContainedUrl)
{
    movie_fixture m({fourcc("avc1")});
    isom_trak_t *trak = m.track();
    isom_stbl_t *stbl = trak->mdia->minf->stbl;
    // With no groups yet the lookup yields something that is not an existing box, so its result
    // must be tested before use.
    EXPECT_FALSE(VELMOR_IS_EXISTING_BOX(isom_find_roll_sgpd(&stbl->sgpd_list)));
    // 'prol' is added before 'roll' on purpose: a lookup that took the first of the two would
    // return the wrong group below.
    ASSERT_EQ(isom_set_grouping_type(stbl, fourcc("prol")), 0);
    ASSERT_EQ(isom_add_sample_grouping(trak, fourcc("roll")), 0);
    isom_sgpd_t *sgpd = isom_find_roll_sgpd(&stbl->sgpd_list);
    isom_sbgp_t *sbgp = isom_find_roll_sbgp(&stbl->sbgp_list);
    ASSERT_TRUE(VELMOR_IS_EXISTING_BOX(sgpd));
    EXPECT_EQ(sgpd->grouping_type, fourcc("roll"));
    EXPECT_EQ(sgpd->version, 1);
    // Version 1 states the entry length once for the whole group: 2 bytes, the size of one roll
    // distance.
    EXPECT_EQ(sgpd->default_length, 2u);
    EXPECT_EQ(sbgp->grouping_type, fourcc("roll"));
    EXPECT_EQ(isom_set_grouping_type(VELMOR_SENTINEL_PTR(isom_stbl_sentinel), fourcc("roll")),
              -1);

    isom_minf_t *minf = trak->mdia->minf;
    ASSERT_EQ(isom_add_self_contained_url(minf), 0);
    // The second call succeeds but adds nothing, so the reference list stays at one entry.
    ASSERT_EQ(isom_add_self_contained_url(minf), 0);
    isom_dref_t *dref = minf->dinf->dref;
    ASSERT_EQ(dref->list.entry_count, 1u);
    isom_dref_entry_t *url = (isom_dref_entry_t *)dref->list.head->data;
    EXPECT_EQ(url->type.fourcc, fourcc("url "));
    // Flag 1 means that the media data is in the same file, so the entry needs no location.
    EXPECT_EQ(url->flags, 1u);
    EXPECT_EQ(isom_add_self_contained_url(VELMOR_SENTINEL_PTR(isom_minf_sentinel)), -3);
}

TEST(CreateMovie, TrackNeedsAMovieHeader)
{
    movie_fixture m({fourcc("isom")});
    // The movie header holds next_track_ID, from which a new track takes its ID, so no track can
    // be created without it.
    isom_box_remove(m.file->moov->mvhd);
    EXPECT_FALSE(VELMOR_IS_EXISTING_BOX(isom_create_track(m.file)));
    // The failed call leaves no half-built track in the movie's list.
    EXPECT_EQ(m.file->moov->trak_list.entry_count, 0u);
    EXPECT_FALSE(VELMOR_IS_EXISTING_BOX(isom_create_movie(nullptr)));
    EXPECT_FALSE(VELMOR_IS_EXISTING_BOX(isom_create_track(nullptr)));
}

} // namespace
