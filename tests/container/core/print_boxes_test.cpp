// The printers on small hand-made files: the field names of ISO and QuickTime files, the
// value forms of each box family, the choice of a printer by parent and record, and damaged
// trees, which print what was read and say what was not.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "container/core/print/print.h"
#include "container/core/dump.h"
#include "read_fixture.h"

namespace {

using namespace read_fixture;

// The text goes with the result of the dump, since a damaged file still yields text: the cases
// below expect 1 when data was cut short and -3 when reading stopped or a box could not be
// printed.
struct dumped {
    std::string text;
    int result;
};

// The file's dump as velmodump prints it.
dumped dump_bytes(const bytes &file)
{
    // An array and not a literal, because mkstemp writes the name it chose over the six X's. The
    // dump takes a path, so the bytes have to pass through a real file.
    char path[] = "/tmp/velmo_print_XXXXXX";
    int fd = mkstemp(path);
    // EXPECT and not ASSERT here, as ASSERT returns without a value and so works only in void
    // functions.
    EXPECT_GE(fd, 0);
    // A short write would look like a damaged file to the reader, so the number of bytes written
    // is checked before the dump is judged.
    EXPECT_EQ(write(fd, file.data(), file.size()), (ssize_t)file.size());
    close(fd);
    char *text = nullptr;
    size_t length = 0;
    // The stream collects the output in memory that it allocates and grows itself; `text` and
    // `length` are filled in by the stream, not by the printer.
    FILE *fp = open_memstream(&text, &length);
    int result = isom_dump_file_structure(fp, path);
    // Must come before `text` and `length` are read: they are valid only after a flush or close.
    // The buffer outlives the stream and is freed below.
    fclose(fp);
    unlink(path);
    // Built with the length, so that a zero byte in the output would not cut the text short.
    dumped d{std::string(text, length), result};
    free(text);
    return d;
}

// The brand is both the major and the only compatible one, so it alone decides whether the file
// counts as QuickTime or ISO. The box takes 20 bytes: 8 of header, 4 for the brand, 4 for the
// minor version and 4 for the compatible brand. The positions expected in the dumps depend on that
// size.
bytes ftyp(const char *brand)
{
    return box("ftyp", bytes_builder().fourcc(brand).u32(0).fourcc(brand).b);
}

// Writes the values one after another as 32-bit words, so a run of fields reads as a list in file
// order. A negative field is given as its unsigned bit pattern, such as 0xFFFFFFFF for -1.
bytes u32s(std::initializer_list<uint32_t> values)
{
    bytes_builder b;
    for (uint32_t v : values)
        b.u32(v);
    return b.b;
}

// Version 0, so times take 32 bits and the box is 12 + 20 + 4 + 44 + 28 = 108 bytes long. After a
// 20-byte 'ftyp' and the 8-byte 'moov' header, the next box in 'moov' starts at 136; so does a box
// that follows a 'moov' holding nothing else. Many expected positions rest on this sum, so a field
// added here would shift them all.
bytes mvhd(uint32_t timescale, uint32_t duration, uint32_t matrix_a = 0x10000)
{
    // Fields that are reserved in ISO files get the values 1, 2 and 5 instead of 0, so that the
    // dump shows under which name each is printed: `reserved` and `pre_defined` in an ISO file,
    // `preferredLong1`, `preferredLong2` and `previewTime` in a QuickTime file. The last word, 2,
    // is the next track ID. In the matrix, 0x10000 is 1.0 in 16.16 and 0x40000000 is 1.0 in 2.30.
    return full("mvhd", 0, 0,
                bytes_builder()
                    .raw(u32s({0, 0, timescale, duration, 0x10000}))
                    .u16(0x100).u16(0)
                    .raw(u32s({1, 2, matrix_a, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000}))
                    .raw(u32s({5, 0, 0, 0, 0, 0, 2}))
                    .b);
}

// Track 1 with the unit matrix and a size of 160 x 120 in 16.16. The duration counts in the
// movie's timescale, not in one of the track's own, so the dump can give it as a time only if a
// movie header was read: 2000 at 1000 per second prints as 00:00:02.000, while 7 without 'mvhd'
// prints as the bare number.
bytes tkhd(uint32_t flags, uint32_t duration)
{
    return full("tkhd", 0, flags,
                bytes_builder()
                    .raw(u32s({0, 0, 1, 0, duration, 0, 0}))
                    .u16(0).u16(0).u16(0x100).u16(0)
                    .raw(u32s({0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000}))
                    .u32(160 << 16).u32(120 << 16)
                    .b);
}

// The language is passed as raw bits because its meaning depends on the file. In an ISO file it
// packs three letters of five bits, each counted from 0x60: 0x55C4 splits into 21, 14 and 4, which
// gives "und". In a QuickTime file the same field may be a plain number, such as 0. The last field
// is `quality` in QuickTime and `pre_defined` in ISO.
bytes mdhd(uint16_t language, uint16_t quality)
{
    return full("mdhd", 0, 0, bytes_builder().raw(u32s({0, 0, 600, 1200})).u16(language).u16(quality).b);
}

// `name` is written as it stands, with no terminator or length added, because the two families
// store it differently. QuickTime names start with a count byte; in an ISO file the same byte is
// printed as part of the name, hence the "\x04Name" expected below.
bytes hdlr(const char *type, const char *subtype, const bytes &name)
{
    // The 12 zero bytes between subtype and name are three words that no case below looks at.
    return full("hdlr", 0, 0, bytes_builder().fourcc(type).fourcc(subtype).u32(0).zeros(8).raw(name).b);
}

// One track with a movie header, track header, media header and handler; `minf` is the rest
// of the media information after the 'stbl' children.
bytes movie(const char *handler, const bytes &stbl_children, const bytes &more_minf = {})
{
    // The order matters: 'hdlr' comes before 'minf', so the handler is known by the time the
    // sample entries in 'stbl' are read. A case of the second test turns this round and gets
    // another kind of entry. `more_minf` is written in front of 'stbl'. Movie and track both last
    // 2000 units at 1000 per second, that is two seconds.
    return box("moov",
               cat({mvhd(1000, 2000),
                    box("trak", cat({tkhd(0x3, 2000),
                                     box("mdia", cat({mdhd(0x55C4, 0),
                                                      hdlr("mhlr", handler, {4, 'N', 'a', 'm', 'e'}),
                                                      box("minf", cat({more_minf, box("stbl", stbl_children)}))}))}))}));
}

// The version is that of 'stsd', not of the entry inside it. The ISO audio case sets both to 1,
// while the QuickTime one leaves 'stsd' at 0 and sets only the entry's version.
bytes one_entry(const bytes &entry, uint8_t stsd_version = 0)
{
    return stsd_with(stsd_version, 1, entry);
}

// Audio fields of a QuickTime version 2 description.
bytes lpcm_v2_fields(uint32_t channels, uint32_t flags, uint32_t bytes_per_packet)
{
    // The rate is stored as a 64-bit float. Its bits are copied into an integer, so that u64 can
    // write them in the file's byte order like any other number.
    uint64_t rate_bits;
    double rate = 48000.0;
    memcpy(&rate_bits, &rate, sizeof(rate));
    // Version 2 keeps the old audio fields but fills them with fixed values (3, 16, 0xFFFE, 0 and
    // 1 << 16); the real rate and channel count come later as wider fields. The 72 is the size of
    // the description without extension boxes: 8 bytes of box header and the 64 written here. A
    // change to the fields must keep that sum right.
    return bytes_builder().zeros(6).u16(1).u16(2).u16(0).u32(0).u16(3).u16(16).u16(0xFFFE).u16(0)
        .u32(1 << 16).u32(72).u64(rate_bits).u32(channels).u32(0x7F000000).u32(16).u32(flags)
        .u32(bytes_per_packet).u32(1).b;
}

uint32_t float_bits(float f)
{
    uint32_t bits;
    memcpy(&bits, &f, sizeof(bits));
    return bits;
}

// One file and what its dump must and must not hold. Cases are written as brace lists, so the
// order of the members is the order of the values there; `result` comes last, which lets cases
// that expect 0 leave it out.
struct print_case {
    const char *name;
    bytes file;
    // Matched with indentation and line ends included. A string of several lines therefore also
    // fixes their order and that nothing stands between them, and the leading spaces tell a box
    // from one of the same name at another depth.
    std::vector<std::string> present; // each appears in the dump, exactly
    // Mostly names or values that the other file family, or a wrong reading of the same bytes,
    // would print.
    std::vector<std::string> absent;  // none appears
    // 0 when everything was read, 1 when some box was incomplete and -3 when data was invalid or a
    // box could not be printed.
    int result = 0;                   // of the whole dump
};

// Uses EXPECT throughout, so one failing string stops neither the other strings of its case nor
// the cases after it.
void check_dumps(const std::vector<print_case> &cases)
{
    for (const print_case &c : cases) {
        // Adds the case's name to each failure reported in this round of the loop; without it,
        // failures would all point at the same few lines.
        SCOPED_TRACE(c.name);
        dumped d = dump_bytes(c.file);
        EXPECT_EQ(d.result, c.result);
        // Only presence is checked, not the order among separate strings. A case that cares about
        // order has to join the lines into one string. On failure the whole dump is shown, as the
        // cause is often a line close to the expected one.
        for (const std::string &text : c.present)
            EXPECT_NE(d.text.find(text), std::string::npos) << "missing:\n" << text << "\nin:\n" << d.text;
        for (const std::string &text : c.absent)
            EXPECT_EQ(d.text.find(text), std::string::npos) << "unexpected: " << text << "\nin:\n" << d.text;
    }
}

} // namespace

// Several cases come in pairs that put like bytes under different brands, since the brand decides
// names and number forms. A composition offset of 0x80000000 is 2147483648 in an ISO file but
// -2^31 in a QuickTime file, where it marks a sample that is not output. In dependency words, the
// top two bits of 0x40 mean "undecodable leading" with AVC extensions and "early display times
// allowed" without them. When such a rule changes, look at both halves of the pair.
TEST(PrintBoxes, BlocksFollowFileKindAndBoxValues)
{
    // A counted string: the 5 is its length, and the dump shows only "Video" after
    // `componentName`.
    const bytes qt_hdlr_name = {5, 'V', 'i', 'd', 'e', 'o'};
    // How some expected numbers come about: the duration 90000 * 6 / 10 = 54000 at 600 per second
    // is 90 seconds, or 00:01:30. The matrix value 0xFFFF0000 is -1.0 in 16.16. `ctSize` holds the
    // last index and not a count, so 0 still means one colour. The group index 0x10001 is 65537,
    // and 65537 - 65536 = 1 is its number within the fragment. The chapter start 36000000000 times
    // 100 ns is one hour, and its name's length 8 covers three bytes of byte-order mark and
    // "Intro".
    std::vector<print_case> cases = {
        {"a QuickTime file prints the QuickTime field names",
         cat({ftyp("qt  "),
              box("moov", cat({mvhd(600, 90000 * 6 / 10, 0xFFFF0000),
                               box("trak", cat({tkhd(0xF, 600),
                                                box("mdia", cat({mdhd(0, 0xFFFF), hdlr("mhlr", "vide", qt_hdlr_name),
                                                                 box("minf", hdlr("dhlr", "alis", {}))}))}))}))}),
         {"        [mvhd: Movie Header Box]\n", "            duration = 54000 (00:01:30.000)\n",
          "            preferredLong1 = 0x00000001\n            preferredLong2 = 0x00000002\n",
          "                | a, b, u |   | -1.000000, 0.000000, 0.000000 |\n",
          "            previewTime = 5\n", "            next_track_ID = 2\n",
          "                flags = 0x00000f\n                    Track enabled\n"
          "                    Track in movie\n                    Track in preview\n"
          "                    Track in poster\n",
          "                    language = 0\n                    quality = -1\n",
          "                    componentType = mhlr\n                    componentSubtype = vide\n",
          "                    componentName = Video\n", "                        componentName = \n"},
         {"pre_defined"}},
        {"the same boxes in an ISO file print reserved and pre-defined fields",
         cat({ftyp("isom"), movie("vide", {})}),
         {"            reserved = 0x00000001\n            reserved = 0x00000002\n",
          "            pre_defined = 0x00000005\n",
          "                flags = 0x000003\n                    Track enabled\n"
          "                    Track in movie\n                creation_time",
          "                duration = 2000 (00:00:02.000)\n", "                    language = und\n",
          "                    pre_defined = 0x0000\n", "                    handler_type = vide\n",
          "                    name = \x04Name\n"},
         {"preferredLong", "quality", "componentName", "Track in poster"}},
        {"a track header without a movie header prints its plain duration",
         cat({ftyp("isom"), box("moov", box("trak", tkhd(1, 7)))}),
         {"                duration = 7\n"},
         {}},
        {"edit lists, colour tables, track references",
         cat({ftyp("qt  "),
              box("moov", cat({mvhd(1000, 1000),
                               box("ctab", bytes_builder().u32(9).u16(0x8000).u16(0).u16(0).u16(1).u16(2).u16(3).b),
                               box("trak", cat({box("edts", full("elst", 0, 0, u32s({1, 500, 0xFFFFFFFF, 0x10000}))),
                                                box("tref", box("chap", u32s({2, 3})))}))}))}),
         {"        [ctab: Color Table Box]\n            position = 136\n            size = 24\n"
          "            ctSeed = 9\n            ctFlags = 0x8000\n            ctSize = 0\n"
          "            ctTable\n                color[0] = { 0x0000, 0x0001, 0x0002, 0x0003 }\n",
          "                    entry_count = 1\n                    entry[0]\n"
          "                        segment_duration = 500\n                        media_time = -1\n"
          "                        media_rate = 1.000000\n",
          "                [chap: Track Reference Type Box]\n",
          "                    track_ID[0] = 2\n                    track_ID[1] = 3\n"},
         {"color[1]"}},
        {"composition offsets are unsigned in an ISO file",
         cat({ftyp("isom"), track_with("vide", cat({full("ctts", 0, 0, u32s({2, 1, 0x80000000, 1, 0xFFFFFFFF})),
                                                     full("cslg", 0, 0, u32s({1, 2, 3, 4, 5}))}))}),
         {"sample_offset = 2147483648\n", "sample_offset = 4294967295\n",
          "[cslg: Composition to Decode Box]\n", "compositionToDTSShift = 1\n", "compositionEndTime = 5\n"},
         {"-2^31"}},
        {"composition offsets are signed in a QuickTime file",
         cat({ftyp("qt  "), track_with("vide", cat({full("ctts", 0, 0, u32s({2, 1, 0x80000000, 1, 0xFFFFFFFF})),
                                                     full("cslg", 0, 0, u32s({1, 2, 3, 4, 5}))}))}),
         {"sample_offset = -2^31 (non-output sample)\n", "sample_offset = -1\n",
          "[cslg: Composition Shift Least Greatest Box]\n", "compositionOffsetToDTDDeltaShift = 1\n",
          "displayStartTime = 4\n", "displayEndTime = 5\n"},
         {}},
        {"dependency words with AVC extensions",
         cat({ftyp("avc1"), track_with("vide", full("sdtp", 0, 0, {0x00, 0x40, 0x2A}))}),
         {"                            entry[0]\n                                no description\n"
          "                            entry[1]\n                                undecodable leading\n"
          "                            entry[2]\n                                independent\n"
          "                                disposable\n                                non-redundant\n"},
         {"early display"}},
        {"dependency words without AVC extensions",
         cat({ftyp("qt  "), track_with("vide", full("sdtp", 0, 0, {0x40, 0x80}))}),
         {"entry[0]\n                                early display times allowed\n"
          "                            entry[1]\n"},
         {"undecodable", "non-leading"}},
        {"sample groups: variable description lengths, roll distances",
         cat({ftyp("isom"),
              track_with("vide", cat({full("sgpd", 1, 0, bytes_builder().fourcc("roll").u32(0).u32(1).u32(2).u16(0xFFFF).b),
                                      full("sgpd", 0, 0, bytes_builder().fourcc("roll").u32(1).u16(0xFFFE).b),
                                      full("sgpd", 2, 0, bytes_builder().fourcc("roll").u32(1).u32(1).u16(0xFFFD).b),
                                      full("sbgp", 1, 0, bytes_builder().fourcc("roll").fourcc("abcd").u32(1).u32(3).u32(0).b)}))}),
         {"grouping_type = roll\n                            default_length = 0 (variable)\n"
          "                            entry_count = 1\n                            description_length[0] = 2\n",
          "                            roll_distance[0] = -2\n",
          "                            default_group_description_index = 1\n"
          "                            entry_count = 1\n                            roll_distance[0] = -3\n",
          "grouping_type_parameter = abcd\n",
          "                                group_description_index = 0 (not in this grouping type)\n"},
         {"roll_distance[0] = -1"}},
        {"fragments: header words, fragment-local groups, runs",
         cat({ftyp("iso6"), box("moov", mvhd(1000, 0)),
              box("moof", cat({full("mfhd", 0, 0, u32s({7})),
                               box("traf", cat({full("tfhd", 0, 0x020000, u32s({1})),
                                                full("trun", 0, 0x000301, u32s({2, (uint32_t)-8, 10, 100, 20, 200})),
                                                full("sbgp", 0, 0, bytes_builder().fourcc("roll").u32(1).u32(4).u32(0x10001).b)}))}))}),
         {"                flags = 0x020000\n                    default-base-is-moof\n"
          "                track_ID = 1\n            [trun",
          "                flags = 0x000301\n                    data-offset-present\n"
          "                    sample-duration-present\n                    sample-size-present\n"
          "                sample_count = 2\n                data_offset = -8\n                sample[0]\n"
          "                    sample_duration = 10\n                    sample_size = 100\n"
          "                sample[1]\n                    sample_duration = 20\n",
          "group_description_index = 65537 (i.e. 1 for this fragment-local group)\n",
          "        sequence_number = 7\n"},
         {"base-data-offset-present"}},
        {"chapters in 100 ns units, a name with a byte-order mark",
         cat({ftyp("isom"),
              box("moov", cat({mvhd(1000, 0),
                               box("udta", full("chpl", 1, 0, bytes_builder().u8(0).u32(1).u64(36000000000ULL)
                                                                  .u8(8).raw({0xEF, 0xBB, 0xBF}).fourcc("Intr").u8('o').b))}))}),
         {"                unknown = 0x00\n                entry_count = 1\n                chapter[0]\n"
          "                    start_time = 01:00:00.000\n"
          "                    chapter_name = Intro ( it has BOM in it )\n"},
         {}},
        {"chapters in movie time without a movie header are not printed",
         cat({ftyp("isom"), box("moov", box("udta", full("chpl", 0, 0, bytes_builder().u8(0).b)))}),
         {"        [udta: User Data Box]\n", "(not printed in full: its table or a value it needs is missing)\n"},
         {"[chpl: Chapter List Box]"},
         -3},
        {"QuickTime metadata: keys, key indexes, well-known types",
         cat({ftyp("qt  "),
              box("moov", cat({mvhd(1000, 0),
                               box("meta", cat({hdlr("\0\0\0\0", "mdta", {}),
                                                full("keys", 0, 0, bytes_builder().u32(2).u32(8).fourcc("mdta")
                                                                       .u32(13).fourcc("mdta").fourcc("titl").u8('e').b),
                                                box("ilst", cat({bytes_builder().box("\0\0\0\1", box("data", bytes_builder().u32(1).u32(0).fourcc("Hell").u8('o').b)).b,
                                                                 bytes_builder().box("\0\0\0\2", box("data", bytes_builder().u32(22).u32(0).u32(0x01020304).u8(5).b)).b}))}))}))}),
         {"        [meta: Metadata Box]\n            position",
          "                [key 1]\n                    key_size = 8\n                    key_namespace = mdta\n"
          "                    key_value = \n                [key 2]\n                    key_size = 13\n"
          "                    key_namespace = mdta\n                    key_value = title\n",
          "                [key_index 1: Metadata Item Box]\n",
          "                        type_set_indicator = 0\n                        well_known_type = 1 (UTF-8)\n"
          "                        locale_indicator = 0\n                        value = Hello\n",
          "well_known_type = 22 (BE Unsigned Integer)\n", "value = 0x0102030405\n"},
         {}},
        {"iTunes metadata: item names, integers, dates, flags, custom items",
         cat({ftyp("M4A "),
              box("moov", cat({mvhd(1000, 0),
                               box("udta", full("meta", 0, 0,
                                                cat({hdlr("\0\0\0\0", "mdir", {}),
                                                     box("ilst", cat({bytes_builder().box("\xA9nam", box("data", bytes_builder().u32(1).u32(0).fourcc("Tune").b)).b,
                                                                      box("zzzz", box("data", bytes_builder().u32(21).u32(0).u16(0xFFFE).b)),
                                                                      box("rtng", box("data", bytes_builder().u32(24).u32(0).u8(255).b)),
                                                                      box("purd", box("data", bytes_builder().u32(17).u32(0).u64(86400).b)),
                                                                      box("----", cat({full("mean", 0, 0, bytes_builder().fourcc("com.").b),
                                                                                       full("name", 0, 0, bytes_builder().fourcc("Mood").b),
                                                                                       box("data", bytes_builder().u32(1).u32(0).fourcc("calm").b)}))}))})))}))}),
         {"[\xA9nam: Metadata Item Box (Title)]\n", "value = Tune\n",
          "[zzzz: Metadata Item Box (Unknown)]\n", "type_code = 21 (BE Signed Integer)\n", "value = -2\n",
          "value = 255 (no)\n", "value = UTC 1904/01/02, 00:00:00\n",
          "[----: Metadata Item Box (Custom Metadata Item)]\n", "[mean: Mean Box]\n",
          "meaning_string = com.\n", "[name: Name Box]\n", "                        name = Mood\n",
          "                            reserved = 0\n"
          "                            type_set_identifier = 0 (basic type set)\n"},
         {}},
        {"a segment type box is valid only as the first box",
         cat({box("styp", bytes_builder().fourcc("msdh").u32(0).fourcc("msdh").b), box("moov", mvhd(1000, 0)),
              box("styp", bytes_builder().fourcc("abcd").u32(0).u32(0).b)}),
         {"    [styp: Segment Type Box (valid)]\n", "    [styp: Segment Type Box]\n",
          "        major_brand = abcd\n        minor_version = 0\n        compatible_brands\n"
          "            brand[0] = (void)\n",
          "major_brand = msdh : Media Segment\n"},
         {}},
        {"visual entries: QuickTime and ISO names, depth notes",
         cat({ftyp("qt  "), track_with("vide", one_entry(box("avc1", visual_fields(-1))))}),
         {"                                version = 0\n                                revision_level = 0\n"
          "                                vendor = \n",
          "                                depth = 0x0018\n                                color_table_ID = -1\n"},
         {"(colour with no alpha)"}},
        {"visual entries in an ISO file",
         cat({ftyp("isom"), track_with("vide", one_entry(box("avc1", visual_fields(-1))))}),
         {"                            [avc1: Visual Description]\n                                position",
          "                                reserved = 0x000000000000\n"
          "                                data_reference_index = 1\n"
          "                                pre_defined = 0x0000\n                                reserved = 0x0000\n",
          "                                depth = 0x0018 (colour with no alpha)\n"
          "                                pre_defined = 0xffff\n"},
         {"vendor", "revision_level"}},
        {"extension boxes of a visual entry",
         cat({ftyp("qt  "),
              track_with("vide", one_entry(box("avc1", cat({visual_fields(-1),
                                                            box("colr", bytes_builder().fourcc("nclx").u16(1).u16(1).u16(1).b),
                                                            box("gama", u32s({0x23333})),
                                                            box("glbl", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}),
                                                            box("fiel", {2, 9}),
                                                            full("stsl", 0, 0, {1, 0, 0, 3, 0, 4}),
                                                            box("pasp", u32s({4, 3}))}))))}),
         {"[colr: Colour Information Box]\n",
          "color_parameter_type = nclx\n", "matrix_index = 1\n",
          "full_range_flag = N/A\n                                    reserved = N/A\n",
          "level = 2.2 (standard television video gamma)\n",
          "global_header[]\n"
          "                                        0x00 0x01 0x02 0x03 0x04 0x05 0x06 0x07\n"
          "                                        0x08 0x09\n",
          "fields = 2 (interlaced)\n                                    detail = 9 (spatial first line early)\n",
          "constraint_flag = on\n                                    scale_method = 0\n"
          "                                    display_center_x = 3\n",
          "[pasp: Pixel Aspect Ratio Box]\n", "hSpacing = 4\n"},
         {},
         1}, // the short 'nclx' is marked incomplete
        {"a named scale method",
         cat({ftyp("qt  "), track_with("vide", one_entry(box("avc1", cat({visual_fields(-1),
                                                                          full("stsl", 0, 0, {0, 3, 0, 1, 0, 2})}))))}),
         {"constraint_flag = off\n                                    scale_method = 'meet'\n"
          "                                    display_center_x = 1\n"},
         {}},
        {"audio entries: ISO version 1 prints no packet fields",
         cat({ftyp("isom"), track_with("soun", one_entry(box("mp4a", sound_fields(1)), 1))}),
         {"                                reserved = 0x0000\n", "samplerate = 48000.000000\n"},
         {"samplesPerPacket"}},
        {"audio entries: QuickTime version 1 with its decompression parameters",
         cat({ftyp("qt  "),
              track_with("soun", one_entry(box("mp4a", cat({sound_fields(1), u32s({1024, 0, 0, 2}),
                                                            box("wave", cat({box("frma", bytes_builder().fourcc("mp4a").b),
                                                                             box("enda", {0, 1}),
                                                                             box("abcd", {1, 2}),
                                                                             u32s({8, 0})})),
                                                            full("chan", 0, 0, u32s({0, 3, 2, 1, 0, float_bits(1.5f), 0, 0,
                                                                                     2, 0, 0, float_bits(-2.0f), 0}))}))))}),
         {"samplesPerPacket = 1024\n", "bytesPerSample = 2\n",
          "[wave: Sound Information Decompression Parameters Box]\n",
          "[frma: Format Box]\n", "data_format = mp4a\n", "littleEndian = yes\n",
          "                                    [abcd]\n",
          "[0x00000000: Terminator Box]\n",
          "channelBitmap = 0x00000003\n", "numberChannelDescriptions = 2\n",
          "ChannelDescriptions[1]\n", "channelLabel = 0x00000002\n", "coordinates[1] = -2.000000\n",
          "coordinates[0] = 1.500000\n"},
         {}},
        {"a sampling rate box in an audio entry",
         cat({ftyp("isom"), track_with("soun", one_entry(box("mp4a", cat({sound_fields(0),
                                                                         full("srat", 0, 0, u32s({96000}))}))))}),
         {"                                [srat: Sampling Rate Box]\n"
          "                                    position = 148\n"
          "                                    size = 16\n"
          "                                    version = 0\n"
          "                                    flags = 0x000000\n"
          "                                    sampling_rate = 96000\n"},
         {"(kept raw"}},
        {"LPCM of one channel and one-byte packets: no endianness or interleaving",
         cat({ftyp("qt  "), track_with("soun", one_entry(box("lpcm", lpcm_v2_fields(1, 0xC, 1))))}),
         {"audioSampleRate = 48000.000000\n", "formatSpecificFlags = 0x0000000c\n",
          "sample format: integer\n", "signedness: signed\n", "packed: yes\n", "alignment: low\n",
          "constBytesPerAudioPacket = 1\n"},
         {"endianness", "interleved"}},
        {"LPCM of two channels",
         cat({ftyp("qt  "), track_with("soun", one_entry(box("lpcm", lpcm_v2_fields(2, 0x23, 4))))}),
         {"sample format: floating point\n", "signedness: unsigned\n", "endianness: big\n",
          "interleved: no\n"},
         {}},
        {"a uuid box prints its extended type",
         cat({ftyp("isom"), box("moov", mvhd(1000, 0)),
              box("uuid", bytes_builder().fourcc("abcd").raw({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}).u8(0).b)}),
         {"    [uuid: UUID Box]\n        position = 136\n        size = 25\n        usertype\n"
          "            type = abcd\n            uuid = 0x61626364-0102-0304-0506-0708090a0b0c\n"
          "        (kept raw: its contents are not interpreted)\n"},
         {"name ="}},
    };
    // More numbers from the cases above: key 1 has size 8, just its size and namespace, so its
    // value is empty, while 13 leaves five bytes for "title". The 'purd' value 86400 is one day
    // after the start of 1904. The gamma 0x23333 is about 2.2 in 16.16. LPCM flags 0xC mean signed
    // and packed; 0x23 means float, big-endian and not interleaved. The 'nclx' box ends before its
    // range flag, so that field prints as N/A and the whole dump returns 1. The 'uuid' box is 8 +
    // 16 + 1 = 25 bytes long.
    check_dumps(cases);
}

// Damaged trees: each box read is printed, and what was not read is said.
TEST(PrintBoxes, DamagedTreesSayWhatWasNotRead)
{
    // Two kinds of damage are kept apart. Data that ends too early gives 1, and the dump goes on
    // with what is there: 'stts' announces five entries but holds two, so `entry_count` prints as
    // 2, while 'mdat' still prints its stated size of 1000. Data that cannot be a box, such as a
    // size of 4 where a header alone needs 8, stops the reading with -3, though boxes read before
    // it are still printed. A box that is merely repeated or out of place is printed as raw, and
    // the result stays 0.
    std::vector<print_case> cases = {
        {"a second movie header is kept raw",
         cat({ftyp("isom"), box("moov", cat({mvhd(1000, 0), mvhd(1000, 0)}))}),
         {"        [mvhd]\n            position = 136\n            size = 108\n"
          "            (kept raw: its contents are not interpreted)\n"},
         {}},
        {"a table cut short prints the entries it holds",
         cat({ftyp("isom"), track_with("vide", full("stts", 0, 0, u32s({5, 1, 10, 2, 20})))}),
         {"                            entry_count = 2\n", "entry[1]\n                                sample_count = 2\n"
          "                                sample_delta = 20\n"
          "                            (incomplete: what lies past the end of the data was not read)\n"},
         {"entry[2]"},
         1},
        {"media data reaching past the end of the file",
         cat({ftyp("isom"), box("moov", mvhd(1000, 0)), u32s({1000}), bytes_builder().fourcc("mdat").u32(0).b}),
         {"    [mdat: Media Data Box]\n        position = 136\n        size = 1000\n"
          "        (incomplete: what lies past the end of the data was not read)\n"},
         {},
         1},
        {"a uuid box whose 64-bit size wraps around the offset range",
         cat({ftyp("isom"), box("moov", mvhd(1000, 0)),
              bytes_builder().u32(1).fourcc("uuid").u64(0xFFFFFFFFFFFFFFF0ULL).raw(bytes(16)).b}),
         {"    [uuid: UUID Box]\n        position = 136\n",
          "(incomplete: what lies past the end of the data was not read)\n"},
         {},
         1},
        {"reading stops at a box smaller than its header",
         cat({ftyp("isom"), box("moov", mvhd(1000, 0)), u32s({4})}),
         {"    [moov: Movie Box]\n", "[reading stopped: invalid data; the boxes after this point were not read]\n"},
         {},
         -3},
        {"boxes that belong in sample entries are kept raw elsewhere",
         cat({ftyp("isom"), box("moov", cat({mvhd(1000, 0), box("pasp", u32s({4, 3})),
                                             full("srat", 0, 0, u32s({48000}))}))}),
         {"        [pasp]\n            position = 136\n            size = 16\n"
          "            (kept raw: its contents are not interpreted)\n",
          "        [srat]\n"},
         {"hSpacing", "sampling_rate"}},
        {"an 'esds' where no parsed one belongs is printed from its header",
         cat({ftyp("isom"), track_with("vide", one_entry(box("avc1", cat({visual_fields(-1), full("esds", 0, 0, {3, 1, 0})}))))}),
         {"                                [esds]\n"},
         {"Elemental"}},
        {"a font table inside a visual entry coded 'tx3g' is printed from its header",
         cat({ftyp("isom"), track_with("vide", one_entry(box("tx3g", cat({visual_fields(-1), box("ftab", {0, 0})}))))}),
         {"[tx3g: Visual Description]\n", "                                [ftab]\n"},
         {"Font Table"}},
        {"an entry read before its track's handler is printed as what it was read as",
         cat({ftyp("isom"),
              box("moov", box("trak", box("mdia", cat({box("minf", box("stbl", one_entry(box("mp4s", bytes_builder().zeros(6).u16(1).b)))),
                                                       hdlr("mhlr", "vide", {})}))))}),
         {"                            [mp4s: MPEG-4 Systems Description]\n"},
         {"Visual Description"}},
        {"not a box file",
         bytes_builder().fourcc("Hell").fourcc("o wo").fourcc("rld!").b,
         {"[reading stopped: invalid data"},
         {},
         -3},
    };
    // The 64-bit size of the 'uuid' case is chosen for its sum: the box starts at 136, and 136 +
    // 0xFFFFFFFFFFFFFFF0 wraps round to 120, an end that lies before the start. Comparing that end
    // with the file's length would find nothing wrong, yet the case must be reported as
    // incomplete. In the 'mp4s' case 'minf' stands before 'hdlr', so the entry is read with no
    // handler known; it must keep the form it was read in, even though the track turns out to be
    // video by the time it is printed.
    check_dumps(cases);
}
