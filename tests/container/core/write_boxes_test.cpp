// The per-type writers on small hand-made files: boxes read and written back give the bytes
// they were read from; the writers' own choices (versions, clamps, boxes left out) and
// failures on the records they are given.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "container/codecs/codec_types.h"
#include "write_fixture.h"

namespace {

using namespace read_fixture;

// Every top-level box of the file through the tree driver, one after another.
bytes written_back(velmor_file_t *file, int *result)
{
    // The bytes of a box that fails are appended too, because the loop looks at the result only
    // after the insert. A caller therefore checks `result` before it makes anything of the bytes.
    bytes all;
    *result = 0;
    // The walk ends at the first box whose result is not 0, and that result is left for the
    // caller; going on would overwrite it with the result of the next box. A file without boxes
    // gives no bytes and a result of 0.
    for (velmor_entry_t *e = file->children.head; e && *result == 0; e = e->next) {
        // tree_bytes_of opens a new memory stream for each box, so no write position or stream
        // error carries over from one top-level box to the next.
        bytes one = tree_bytes_of((isom_box_t *)e->data, result);
        all.insert(all.end(), one.begin(), one.end());
    }
    return all;
}

bytes matrix()
{
    return bytes_builder().u32(0x10000).u32(0).u32(0).u32(0).u32(0x10000).u32(0).u32(0).u32(0)
        .u32(0x40000000).b;
}

// A file with one track of the given handler whose 'stsd' holds `entries`. The entries arrive as
// one run of bytes, so their number cannot be taken from them: `count` has to be kept equal to the
// boxes joined in `entries`, as with the 3 visual and 4 sound entries below.
bytes sample_entries_with(const char *handler, const bytes &entries, uint32_t count = 1)
{
    return track_with(handler, stsd_with(0, count, entries));
}

// One hand-made file that is both the input and the expected output, so a case needs no second
// copy of its bytes.
struct file_case {
    const char *name;
    // Holds nothing but whole boxes back to back. Bytes between top-level boxes would be missing
    // from what written_back returns, since it walks the boxes alone.
    bytes file;
};

} // namespace

// The comparison is byte for byte, so optional fields have to agree with the flags that announce
// them. In 'tfhd' the flags 0x03003B name a base offset, a description index and a default
// duration, size and flags, and just those five follow the track ID. In 'trun' 0x000F05 names a
// data offset, first-sample flags and all four fields of each row. In 'tfra' the byte 0x1B holds
// the 2-bit values 1, 2 and 3, each one less than a length, so the three numbers take 2, 3 and 4
// bytes.
TEST(WriteBoxes, ReadBoxesAreWrittenBackAsRead)
{
    // Descriptor lengths are spelled in the four-byte form, 0x80 0x80 0x80 and then the value,
    // because that is the form the writer puts; a one-byte length would be read but come back
    // longer. The outer length 27 is 3 bytes of ID and flags, 5 + 13 for the decoder configuration
    // and 5 + 1 for the last descriptor. Change a field here and the lengths around it have to
    // follow.
    const bytes esds = full("esds", 0, 0, bytes_builder().u8(3).u8(0x80).u8(0x80).u8(0x80).u8(27)
        .u16(1).u8(0).u8(4).u8(0x80).u8(0x80).u8(0x80).u8(13).u8(0x40).u8(0x15).zeros(11)
        .u8(6).u8(0x80).u8(0x80).u8(0x80).u8(1).u8(2).b);
    // Where a writer chooses a field itself, the input already holds that choice, or correct
    // output would differ from it. The times fit 32 bits, so the movie, track and media headers,
    // 'elst', 'tfdt' and 'sidx' stand in version 0. The 4-bit sizes 1, 2 and 3 in 'stz2' are the
    // bytes 0x12 0x30, the spare half byte zero. The length in 'mfro' is that of the whole 'mfra':
    // 8 for its header, 49 for 'tfra' (24 and one entry of 25) and 16 for 'mfro', 73 in all.
    const file_case cases[] = {
        {"movie, track and media headers, edits, references, data references",
         cat({box("ftyp", bytes_builder().fourcc("isom").u32(512).fourcc("isom").fourcc("avc1").b),
              box("moov", cat({
                  full("mvhd", 0, 0, cat({bytes_builder().u32(1).u32(2).u32(1000).u32(5000).u32(0x10000)
                                              .u16(0x100).u16(0).u32(0).u32(0).b,
                                          matrix(), bytes_builder().zeros(24).u32(3).b})),
                  box("trak", cat({
                      full("tkhd", 0, 7, cat({bytes_builder().u32(1).u32(2).u32(1).u32(0).u32(5000)
                                                  .u32(0).u32(0).u16(0).u16(1).u16(0x100).u16(0).b,
                                              matrix(), bytes_builder().u32(64 << 16).u32(48 << 16).b})),
                      box("edts", full("elst", 0, 0, bytes_builder().u32(2).u32(100).u32(0xFFFFFFFF)
                                                         .u32(0x10000).u32(4900).u32(0).u32(0x10000).b)),
                      box("tref", box("chap", bytes_builder().u32(2).u32(3).b)),
                      box("mdia", cat({
                          full("mdhd", 0, 0, bytes_builder().u32(1).u32(2).u32(25).u32(125).u16(0x55C4).u16(0).b),
                          full("hdlr", 0, 0, bytes_builder().u32(0).fourcc("vide").zeros(12).fourcc("Vide").u8(0).b),
                          box("minf", cat({
                              full("vmhd", 0, 1, bytes_builder().u16(0).u16(1).u16(2).u16(3).b),
                              box("dinf", full("dref", 0, 0, cat({bytes_builder().u32(2).b, full("url ", 0, 1, {}),
                                                                  full("url ", 0, 0, bytes_builder().fourcc("a.mp").u8(0).b)}))),
                              box("stbl", stsd_with(0, 1, box("avc1", visual_fields(-1))))}))}))}))}))})},
        {"sample tables",
         track_with("vide", cat({
             full("stts", 0, 0, bytes_builder().u32(2).u32(3).u32(512).u32(1).u32(256).b),
             full("ctts", 1, 0, bytes_builder().u32(1).u32(4).u32(0xFFFFFE00).b),
             full("cslg", 0, 0, bytes_builder().u32(1).u32(0xFFFFFFFF).u32(2).u32(3).u32(4).b),
             full("stss", 0, 0, bytes_builder().u32(2).u32(1).u32(4).b),
             full("sdtp", 0, 0, bytes_builder().u8(0x24).u8(0x18).u8(0xFF).b),
             full("stsc", 0, 0, bytes_builder().u32(1).u32(1).u32(4).u32(1).b),
             full("stsz", 0, 0, bytes_builder().u32(0).u32(3).u32(10).u32(20).u32(30).b),
             full("stco", 0, 0, bytes_builder().u32(2).u32(48).u32(4096).b),
             full("sgpd", 1, 0, bytes_builder().fourcc("roll").u32(2).u32(1).u16(0xFFFE).b),
             full("sgpd", 0, 0, bytes_builder().fourcc("rap ").u32(1).u8(0x85).b),
             full("sbgp", 1, 0, bytes_builder().fourcc("roll").u32(9).u32(1).u32(5).u32(1).b)}))},
        {"compact sizes of 4, 8 and 16 bits; 64-bit chunk offsets; a constant size",
         cat({track_with("vide", cat({full("stz2", 0, 0, bytes_builder().u32(4).u32(3).u8(0x12).u8(0x30).b),
                                      full("co64", 0, 0, bytes_builder().u32(1).u64(1ULL << 33).b)})),
              track_with("vide", full("stz2", 0, 0, bytes_builder().u32(8).u32(2).u8(200).u8(7).b)),
              track_with("vide", full("stz2", 0, 0, bytes_builder().u32(16).u32(1).u16(60000).b)),
              track_with("soun", full("stsz", 0, 0, bytes_builder().u32(512).u32(1000).b))})},
        {"visual entries with their extensions and colour tables",
         sample_entries_with("vide", cat({
             box("avc1", cat({visual_fields(-1),
                              box("avcC", bytes_builder().u32(0x01640028).u8(0xFF).u8(0xE0).u8(0).b),
                              box("colr", bytes_builder().fourcc("nclx").u16(9).u16(16).u16(9).u8(0x80).b),
                              box("clap", bytes_builder().u32(60).u32(1).u32(40).u32(1).u32(0xFFFFFFFE).u32(1).u32(2).u32(1).b),
                              box("pasp", bytes_builder().u32(4).u32(3).b),
                              box("btrt", bytes_builder().u32(1).u32(2).u32(3).b),
                              full("stsl", 0, 0, bytes_builder().u8(1).u8(2).u16(3).u16(4).b)})),
             box("apch", cat({visual_fields(-1),
                              box("colr", bytes_builder().fourcc("nclc").u16(1).u16(1).u16(1).b),
                              box("fiel", bytes_builder().u8(2).u8(9).b),
                              box("clli", bytes_builder().u16(1000).u16(400).b),
                              box("mdcv", bytes_builder().u16(1).u16(2).u16(3).u16(4).u16(5).u16(6).u16(7).u16(8).u32(9).u32(10).b),
                              box("cspc", bytes_builder().fourcc("2vuy").b),
                              box("sgbt", bytes_builder().u8(10).b)})),
             box("rle ", cat({visual_fields(0), bytes_builder().u32(9).u16(0).u16(1).u64(0x0001000200030004ULL).u64(5).b,
                              box("gama", bytes_builder().u32(0x23333).b)}))}), 3)},
        {"sound entries of versions 0, 1 and 2, 'wave', channel layouts",
         sample_entries_with("soun", cat({
             box("mp4a", cat({sound_fields(0),
                              box("wave", cat({box("frma", bytes_builder().fourcc("mp4a").b),
                                               box("mp4a", bytes(4)), esds,
                                               bytes_builder().u32(8).u32(0).b})),
                              full("chan", 0, 0, bytes_builder().u32(0).u32(0).u32(1).u32(1).u32(0).u32(1).u32(2).u32(3).b)})),
             box("twos", cat({sound_fields(1), bytes_builder().u32(1).u32(2).u32(2).u32(2).b})),
             box("lpcm", cat({sound_fields(2), bytes_builder().u32(72).u64(0x40E7700000000000ULL).u32(2)
                                                  .u32(0x7F000000).u32(16).u32(12).u32(4).u32(1).b})),
             box("mp4a", cat({sound_fields(0), esds}))}), 4)},
        {"an entry of another kind of track keeps the fields every entry has",
         track_with("sdsm", stsd_with(0, 1, box("mp4s", cat({bytes_builder().zeros(6).u16(1).b, esds}))))},
        {"timed text with fonts, QuickTime text",
         cat({sample_entries_with("text", box("tx3g", cat({bytes_builder().zeros(6).u16(1).u32(0x20).u8(1).u8(0xFF)
                                                               .u32(0x11223344).u16(1).u16(2).u16(3).u16(4)
                                                               .u16(0).u16(0).u16(1).u8(1).u8(18).u32(0xFFFFFFFF).b,
                                                           box("ftab", bytes_builder().u16(2).u16(1).u8(4).fourcc("Sans")
                                                                           .u16(2).u8(1).u8('M').b)}))),
              sample_entries_with("text", box("text", bytes_builder().zeros(6).u16(1).u32(1).u32(2).u16(3).u16(4).u16(5)
                                                     .u16(6).u16(7).u16(8).u16(9).u32(10).u16(11).u16(12).u16(13)
                                                     .u16(14).u16(15).u16(16).u16(17).u16(18).u8(5).fourcc("Helv").u8('a').b))})},
        {"generic, hint and null media headers",
         box("moov", cat({box("trak", box("mdia", box("minf", box("gmhd", cat({
                              full("gmin", 0, 0, bytes_builder().u16(64).u16(1).u16(2).u16(3).u16(0).u16(0).b),
                              box("text", matrix())}))))),
                          box("trak", box("mdia", box("minf", full("hmhd", 0, 0, bytes_builder().u16(1).u16(2).u32(3).u32(4).u32(0).b)))),
                          box("trak", box("mdia", box("minf", full("nmhd", 0, 0, {}))))}))},
        {"user data, metadata, an unknown box",
         box("moov", cat({box("udta", cat({full("chpl", 1, 0, bytes_builder().u8(0).u32(2).u64(0).u8(3).u8('O').u8('n').u8('e').u64(10).u8(0).b),
                                           full("cprt", 0, 0, bytes_builder().u16(0x55C4).fourcc("(c)x").b),
                                           full("meta", 0, 0, cat({full("hdlr", 0, 0, bytes_builder().u32(0).fourcc("mdir").fourcc("appl").zeros(9).b),
                                                                   box("ilst", cat({box("\xA9nam", box("data", bytes_builder().u32(1).u32(0).fourcc("Name").b)),
                                                                                    box("----", cat({full("mean", 0, 0, bytes_builder().fourcc("com.").b),
                                                                                                     full("name", 0, 0, bytes_builder().fourcc("iTun").b),
                                                                                                     box("data", bytes_builder().u32(1).u32(0).u8('x').b)}))}))}))})),
                          box("abcd", bytes_builder().u32(1).u8(2).b)}))},
        {"QuickTime user data, keys and a sampling rate, which have no writer of their own",
         cat({box("moov", cat({box("udta", cat({box("WLOC", bytes_builder().u16(3).u16(4).b),
                                                box("LOOP", bytes_builder().u32(1).b),
                                                box("SelO", bytes_builder().u8(1).b),
                                                box("AllF", bytes_builder().u8(0).b)})),
                               box("meta", cat({full("keys", 0, 0, bytes_builder().u32(2).u32(8).fourcc("mdta")
                                                                    .u32(12).fourcc("mdta").fourcc("key1").b),
                                                box("ilst", box("\0\0\0\1", box("data", bytes_builder().u32(1).u32(0).u8('x').b)))}))})),
              sample_entries_with("soun", box("mp4a", cat({sound_fields(1), full("srat", 0, 0, bytes_builder().u32(96000).b)})))})},
        {"a chapter list of version 0",
         box("moov", box("udta", full("chpl", 0, 0, bytes_builder().u8(1).u64(0).u8(2).u8('H').u8('i').b)))},
        {"fragments, fragment index, segment type and index",
         cat({box("moov", box("mvex", cat({full("mehd", 0, 0, bytes_builder().u32(1000).b),
                                           full("trex", 0, 0, bytes_builder().u32(1).u32(1).u32(512).u32(0).u32(0x01010000).b)}))),
              box("styp", bytes_builder().fourcc("msdh").u32(0).fourcc("msdh").fourcc("msix").b),
              full("sidx", 0, 0, bytes_builder().u32(1).u32(90000).u32(0).u32(0).u16(0).u16(2)
                                     .u32(0x80001000).u32(900).u32(0x90000000).u32(500).u32(900).u32(0x10000002).b),
              box("moof", cat({full("mfhd", 0, 0, bytes_builder().u32(7).b),
                               box("traf", cat({full("tfhd", 0, 0x03003B, bytes_builder().u32(1).u64(4096).u32(1).u32(512).u32(100).u32(0x01010000).b),
                                                full("tfdt", 0, 0, bytes_builder().u32(1024).b),
                                                full("trun", 1, 0x000F05, bytes_builder().u32(2).u32(8).u32(0x02000000)
                                                                            .u32(512).u32(100).u32(0x01010000).u32(0xFFFFFE00)
                                                                            .u32(512).u32(90).u32(0x01010000).u32(0).b)}))})),
              box("mfra", cat({full("tfra", 1, 0, bytes_builder().u32(1).u32(0x1B).u32(1).u64(9).u64(10).u16(1).u24(1).u32(1).b),
                               full("mfro", 0, 0, bytes_builder().u32(8 + 49 + 16).b)}))})},
    };
    // The cases share no state, so one can be added, moved or taken out without touching the
    // others.
    for (const file_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The tree has to outlive the writing, because written_back walks the records it holds.
        read_tree tree(c.file);
        // A fatal check: without a file that was read there is nothing to walk, and the comparison
        // below would only blame the writers for a reader's failure.
        ASSERT_GE(tree.result, 0);
        // Needs no initial value, since written_back sets it to 0 before its first box.
        int result;
        bytes written = written_back(tree.file, &result);
        // Checked apart from the bytes, so that a writer that reports a failure after putting the
        // right bytes is still noticed.
        EXPECT_EQ(result, 0);
        // Comparing whole vectors covers the order of the boxes and the total length as well as
        // each field, so a box that is dropped, doubled or moved fails the case too.
        EXPECT_EQ(written, c.file);
    }
}
