// The VapourSynth frame maker: frames asked for on any thread are made on its one thread, each
// caller getting its own, and copies come back with planes of their own.
#include "hosts/vapoursynth/vs_frame_maker.cpp" // the plugin keeps these internal

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

// The threads the host calls ran on and the planes asked for writing.
std::mutex seen_lock;
// A set, so its size is the number of different threads that made host calls, however many calls
// there were.
std::set<std::thread::id> making_threads;
std::vector<int> written_planes;

// Takes seen_lock itself, and std::mutex is not recursive: call it before locking, as
// fake_write_ptr does.
void note_making_thread()
{
    std::lock_guard<std::mutex> hold(seen_lock);
    making_threads.insert(std::this_thread::get_id());
}

// A stand-in host whose frames are tokens: a new frame is its width, a copy its source + 1.
VSFrameRef *VS_CC fake_new_frame(const VSFormat *, int width, int, const VSFrameRef *, VSCore *)
{
    note_making_thread();
    // The token is not a real address and must not be dereferenced. Carrying the width lets a
    // caller recognise its own frame.
    return reinterpret_cast<VSFrameRef *>(static_cast<uintptr_t>(width));
}

VSFrameRef *VS_CC fake_copy_frame(const VSFrameRef *f, VSCore *)
{
    note_making_thread();
    return reinterpret_cast<VSFrameRef *>(reinterpret_cast<uintptr_t>(f) + 1);
}

// The last field is the plane count, which the copy test relies on when it expects planes 0, 1 and
// 2.
const VSFormat three_planes = {"YUV420P8", 0, cmYUV, stInteger, 8, 1, 1, 1, 3};

const VSFormat *VS_CC fake_frame_format(const VSFrameRef *)
{
    return &three_planes;
}

uint8_t *VS_CC fake_write_ptr(VSFrameRef *, int plane)
{
    note_making_thread();
    std::lock_guard<std::mutex> hold(seen_lock);
    written_planes.push_back(plane);
    return nullptr;
}

VSAPI fake_api()
{
    // Host functions not set below stay null, so a frame maker that starts calling another one
    // needs a fake for it here.
    VSAPI api = {};
    api.newVideoFrame = fake_new_frame;
    api.copyFrame = fake_copy_frame;
    api.getFrameFormat = fake_frame_format;
    api.getWritePtr = fake_write_ptr;
    return api;
}

// Clears without taking the lock, so call it before a maker or caller thread exists. The records
// are globals, and each test must start by emptying them.
void forget_seen()
{
    making_threads.clear();
    written_planes.clear();
}

TEST(VsFrameMaker, FramesOfEveryCallerAreMadeOnItsOneThread)
{
    forget_seen();
    const VSAPI api = fake_api();
    vs_frame_maker_t *maker = vs_frame_maker_create();
    ASSERT_NE(maker, nullptr);
    std::vector<std::thread> callers;
    // One slot per caller, each written by its own thread, so no lock is needed; they are read
    // after the joins.
    std::vector<int> wrong(4, 0);
    for (int c = 0; c < 4; c++)
        callers.emplace_back([&, c] {
            for (int k = 1; k <= 200; k++) {
                // Widths never overlap between callers: caller 0 asks for 1 to 200, caller 3 for
                // 3001 to 3200. A frame handed to the wrong caller therefore shows as a mismatch.
                const int width = c * 1000 + k;
                VSFrameRef *f = vs_frame_maker_new(maker, &three_planes, width, 2, nullptr, &api);
                wrong[c] += reinterpret_cast<uintptr_t>(f) != static_cast<uintptr_t>(width);
            }
        });
    std::set<std::thread::id> caller_ids;
    for (std::thread &t : callers) {
        // The id must be taken before join, after which the thread object no longer has one.
        caller_ids.insert(t.get_id());
        t.join();
    }
    vs_frame_maker_free(&maker);
    EXPECT_EQ(maker, nullptr);
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
    // Stops the test on an empty set, since the next lines dereference its first element.
    ASSERT_EQ(making_threads.size(), 1u);
    EXPECT_EQ(caller_ids.count(*making_threads.begin()), 0u);
    EXPECT_NE(*making_threads.begin(), std::this_thread::get_id());
}

TEST(VsFrameMaker, CopiesGetEveryPlaneOfTheirOwnOnTheMakersThread)
{
    forget_seen();
    const VSAPI api = fake_api();
    vs_frame_maker_t *maker = vs_frame_maker_create();
    ASSERT_NE(maker, nullptr);
    VSFrameRef *copy =
        vs_frame_maker_copy(maker, reinterpret_cast<const VSFrameRef *>(uintptr_t{40}), nullptr, &api);
    vs_frame_maker_free(&maker);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(copy), 41u);
    // Asking for a plane's write pointer is what makes VapourSynth give a copy its own plane data,
    // so each plane must be asked for once, in order.
    EXPECT_EQ(written_planes, (std::vector<int>{0, 1, 2}));
    ASSERT_EQ(making_threads.size(), 1u);
    EXPECT_NE(*making_threads.begin(), std::this_thread::get_id());
}

TEST(VsFrameMaker, WithoutAMakerTheCallerMakesItsFrames)
{
    forget_seen();
    const VSAPI api = fake_api();
    // With a null maker the call goes straight to the host functions: width 7 returns token 7, and
    // copying token 9 gives 10.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(vs_frame_maker_new(nullptr, &three_planes, 7, 2, nullptr, &api)), 7u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(
                  vs_frame_maker_copy(nullptr, reinterpret_cast<const VSFrameRef *>(uintptr_t{9}), nullptr, &api)),
              10u);
    EXPECT_EQ(making_threads, std::set<std::thread::id>{std::this_thread::get_id()});
    // Freeing a maker that was never created must be harmless.
    vs_frame_maker_t *none = nullptr;
    vs_frame_maker_free(&none);
}

} // namespace
