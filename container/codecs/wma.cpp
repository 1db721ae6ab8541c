/*
 * Prints the fields of a 'wfex' box kept as raw bytes and leaves the box unchanged. The payload is
 * located behind the box header, the 18 fixed bytes are printed first, and the format tag then
 * picks the layout of the extra bytes. A size check comes before each of these groups, so a short
 * box returns -3 with the lines printed so far left in the output.
 */
#include "container/codecs/wma.h"

#include "container/codecs/box_bytes.h"
#include "container/common/utils.h"
#include "container/core/box/box.h"

#include <cassert>
#include <cstdint>

// WAVEFORMATEX values are little-endian.
static uint32_t le16(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8;
}

// Bytes 44 AC 00 00 give 0xAC44 as the low half and 0 as the high half: 44100.
static uint32_t le32(const uint8_t *p)
{
    return le16(p) | le16(p + 2) << 16;
}

int wma_print_wfex(FILE *fp, velmor_root_t *, isom_box_t *box, int level)
{
    assert(box->manager & VELMOR_BINARY_CODED_BOX);
    box_bytes_print_title(fp, box, level, "General Extended Waveform Format Box");
    const uint8_t *data = box->binary;
    uint64_t size = box->size;
    // 26 is the smallest case: an 8-byte box header and the 18 fixed bytes.
    if (!data || size < 26)
        return -3;
    // A 32-bit size field of 1 announces a 64-bit size after the type, which moves the payload to
    // 16 and raises the minimum to 34 bytes.
    uint64_t payload = box_bytes_be32(data) == 1 ? 16 : 8;
    if (payload + 18 > size)
        return -3;
    const uint8_t *p = data + payload;
    int indent = level + 1;
    uint16_t tag = (uint16_t)le16(p);
    if (tag == 0x0161)
        velmor_print_indented(fp, indent, "wFormatTag = 0x%04hx (%s)\n", tag, "Windows Media Audio V2");
    else if (tag == 0x0162)
        velmor_print_indented(fp, indent, "wFormatTag = 0x%04hx (%s)\n", tag, "Windows Media Audio V3");
    else
        velmor_print_indented(fp, indent, "wFormatTag = 0x%04hx\n", tag);
    velmor_print_indented(fp, indent, "nChannels = %hu\n", (uint16_t)le16(p + 2));
    velmor_print_indented(fp, indent, "nSamplesPerSec = %u\n", le32(p + 4));
    velmor_print_indented(fp, indent, "nAvgBytesPerSec = %u\n", le32(p + 8));
    velmor_print_indented(fp, indent, "nBlockAlign = %hu\n", (uint16_t)le16(p + 12));
    velmor_print_indented(fp, indent, "wBitsPerSample = %hu\n", (uint16_t)le16(p + 14));
    uint16_t cb_size = (uint16_t)le16(p + 16);
    velmor_print_indented(fp, indent, "cbSize = %hu\n", cb_size);
    const uint8_t *extra = p + 18;
    uint64_t available = size - (payload + 18);
    // Both the declared cbSize and the bytes really present must cover the 10 bytes read (4 + 2 +
    // 4). Tags without a branch here print no extra bytes and still return 0.
    if (tag == 0x0161) {
        if (cb_size < 10 || available < 10)
            return -3;
        velmor_print_indented(fp, indent, "dwSamplesPerBlock = %u\n", le32(extra));
        velmor_print_indented(fp, indent, "wEncodeOptions = 0x%04x\n", le16(extra + 4));
        velmor_print_indented(fp, indent, "dwSuperBlockAlign = %u\n", le32(extra + 6));
    } else if (tag == 0x0162) {
        if (cb_size < 18 || available < 18)
            return -3;
        velmor_print_indented(fp, indent, "wValidBitsPerSample = %hu\n", (uint16_t)le16(extra));
        velmor_print_indented(fp, indent, "dwChannelMask = 0x%08x\n", le32(extra + 2));
        velmor_print_indented(fp, indent, "dwReserved1 = 0x%08x\n", le32(extra + 6));
        velmor_print_indented(fp, indent, "dwReserved2 = 0x%08x\n", le32(extra + 10));
        velmor_print_indented(fp, indent, "wEncodeOptions = 0x%04x\n", le16(extra + 14));
        velmor_print_indented(fp, indent, "wReserved3 = 0x%04x\n", le16(extra + 16));
    }
    return 0;
}
