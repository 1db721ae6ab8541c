// Our AviSynth+ declarations against the host's binary layout where the compiler cannot check
// it (the vtable slots the host calls and the reference count it touches), and the guard that
// skips table entries a host does not have.
#include "hosts/avisynth/avisynth_api.h"

#include <gtest/gtest.h>

#include <cstring>

const AVS_Linkage *AVS_linkage = nullptr;

namespace {

// The vtable slot of a virtual member function (Itanium ABI: the pointer holds 1 + the
// byte offset in the vtable), or -1 for a non-virtual one.
template <typename M> int vtable_slot(M member)
{
    static_assert(sizeof(M) == 16, "a member-function pointer");
    uintptr_t word;
    memcpy(&word, &member, sizeof word);
    return (word & 1) ? static_cast<int>((word - 1) / sizeof(void *)) : -1;
}

struct probe_clip_t : IClip {
    PVideoFrame GetFrame(int, IScriptEnvironment *) override { return PVideoFrame(); }
    bool GetParity(int) override { return false; }
    void GetAudio(void *, int64_t, int64_t, IScriptEnvironment *) override {}
    int SetCacheHints(int, int) override { return 0; }
    const VideoInfo &GetVideoInfo() override { return vi; }
    VideoInfo vi = {};
};

} // namespace

TEST(AvisynthDeclarations, VirtualMethodsSitInTheHostsSlots)
{
    EXPECT_EQ(vtable_slot(&IClip::GetVersion), 0);
    EXPECT_EQ(vtable_slot(&IClip::GetFrame), 1);
    EXPECT_EQ(vtable_slot(&IClip::GetParity), 2);
    EXPECT_EQ(vtable_slot(&IClip::GetAudio), 3);
    EXPECT_EQ(vtable_slot(&IClip::SetCacheHints), 4);
    EXPECT_EQ(vtable_slot(&IClip::GetVideoInfo), 5); // the destructor pair follows: 6 and 7

    EXPECT_EQ(vtable_slot(&IScriptEnvironment::GetCPUFlags), 2); // after the destructor pair
    EXPECT_EQ(vtable_slot(&IScriptEnvironment::SaveString), 3);
    EXPECT_EQ(vtable_slot(&IScriptEnvironment::Sprintf), 4);
    EXPECT_EQ(vtable_slot(&IScriptEnvironment::VSprintf), 5);
    EXPECT_EQ(vtable_slot(&IScriptEnvironment::ThrowError), 6);
    EXPECT_EQ(vtable_slot(&IScriptEnvironment::AddFunction), 7);
    EXPECT_EQ(vtable_slot(&IScriptEnvironment::FunctionExists), 8);
    EXPECT_EQ(vtable_slot(&IScriptEnvironment::Invoke), 9);
    EXPECT_EQ(vtable_slot(&IScriptEnvironment::PopContext), 14);
    EXPECT_EQ(vtable_slot(&IScriptEnvironment::NewVideoFrame), 15);

    // The host counts references in the 8 bytes after the vtable pointer.
    probe_clip_t clip;
    clip.AddRef();
    clip.AddRef();
    long count;
    memcpy(&count, reinterpret_cast<const char *>(&clip) + 8, sizeof count);
    EXPECT_EQ(count, 2);
}

namespace {

int linkage_calls = 0;

struct test_frame_t : VideoFrame {
    // A call through a member pointer may read a vtable pointer from the object (the compiler
    // cannot rule out a virtual target), so the object must be at least that large.
    void *vtable_room = nullptr;
    int pitch(int plane) const
    {
        linkage_calls++;
        return 100 + plane;
    }
};

struct test_value_t : AVSValue {
    void construct_int(int) { linkage_calls++; }
    int as_int_or(int) const
    {
        linkage_calls++;
        return 42;
    }
};

} // namespace

TEST(AvisynthDeclarations, EntriesPastTheTableSizeOrNullAreSkippedWithZeroResults)
{
    AVS_Linkage table;
    memset(static_cast<void *>(&table), 0, sizeof table);
    table.GetPitch = static_cast<int (VideoFrame::*)(int) const>(&test_frame_t::pitch);
    table.AVSValue_CONSTRUCTOR4 = static_cast<void (AVSValue::*)(int)>(&test_value_t::construct_int);
    table.AsInt2 = static_cast<int (AVSValue::*)(int) const>(&test_value_t::as_int_or);
    test_frame_t frame;
    const int pitch_end = static_cast<int>(offsetof(AVS_Linkage, GetPitch) + sizeof table.GetPitch);
    struct {
        const AVS_Linkage *table;
        int size;
        int pitch; // expected results
        int as_int;
        int calls;
    } cases[] = {
        {nullptr, 0, 0, -1, 0},                                  // no table at all
        {&table, pitch_end - 1, 0, -1, 0},                       // one byte short of the entry
        {&table, pitch_end, 102, -1, 1},                         // covers GetPitch only
        {&table, static_cast<int>(sizeof table), 102, 42, 3},    // everything
        {&table, -1, 0, -1, 0},
    };
    for (auto &c : cases) {
        table.Size = c.size;
        AVS_linkage = c.table;
        linkage_calls = 0;
        EXPECT_EQ(frame.GetPitch(PLANAR_U), c.pitch) << c.size;
        AVSValue v(7);
        EXPECT_EQ(v.AsInt(-1), c.as_int) << c.size; // the default without the entry
        EXPECT_EQ(linkage_calls, c.calls) << c.size;
        EXPECT_EQ(v.IsString(), false); // an entry the table leaves null is skipped too
        EXPECT_EQ(&v[3], &v);           // so is the index: the value itself, as the host answers
    }
    AVS_linkage = nullptr;
}
