/*
 * Drives the linked list through its C calls, then reads the struct's head, tail, count and cache
 * fields directly, so internal state is pinned as well as results. The fixture holds one list of
 * heap ints numbered from 1, so a value equals its entry number until something is removed.
 * Released elements pass through an eliminator that logs the value in a file-wide vector before
 * freeing it, which lets a test check both release and order. Setup empties that log and teardown
 * clears what is left in the list. The last test works on stack ints instead, with no eliminator.
 */
#include "container/common/list.h"
#include "container/common/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<int> g_eliminated;

// The value is copied out before the free, and the cast means that elements of a list using this
// eliminator must be malloc'd ints.
void record_elimination(void *data)
{
    g_eliminated.push_back(*(int *)data);
    free(data);
}

struct ListFixture : ::testing::Test {
    velmor_entry_list_t list{};
    void SetUp() override
    {
        g_eliminated.clear();
        // Without an eliminator the list would leave its elements alone and the ints from fill
        // would leak.
        list.eliminator = record_elimination;
    }
    void TearDown() override { velmor_list_clear(&list); }
    void fill(int count)
    {
        for (int i = 1; i <= count; i++) {
            int *value = (int *)malloc(sizeof(int));
            *value = i;
            // A failed ASSERT leaves only this helper, so the calling test would carry on with a
            // shorter list.
            ASSERT_EQ(velmor_list_append(&list, value), 0);
        }
    }
    int value_at(uint32_t n)
    {
        velmor_entry_t *entry = velmor_list_at(&list, n);
        // Filled values start at 1, so -1 cannot be mistaken for one and a null entry shows up as
        // a plain mismatch.
        return entry ? *(int *)entry->data : -1;
    }
    // Walks both directions and checks every link against the count.
    void expect_linked(const std::vector<int> &values)
    {
        std::vector<int> forward, backward;
        for (velmor_entry_t *e = list.head; e; e = e->next)
            forward.push_back(*(int *)e->data);
        // Inserting at the front turns the tail-to-head walk back into list order, so both vectors
        // compare against the same expected values.
        for (velmor_entry_t *e = list.tail; e; e = e->prev)
            backward.insert(backward.begin(), *(int *)e->data);
        EXPECT_EQ(forward, values);
        EXPECT_EQ(backward, values);
        EXPECT_EQ(list.entry_count, values.size());
    }
};

TEST_F(ListFixture, AccessByNumberInAnyOrderKeepsTheCacheOnTheEntryReached)
{
    fill(5);
    // Sequential, backwards, jumps from either end and repeats.
    const uint32_t order[] = {1, 2, 3, 4, 5, 5, 4, 3, 1, 5, 3, 2, 4, 1};
    // Each lookup runs with the cache left by the one before, so the order of the array matters: 3
    // to 1 and 1 to 5 are jumps, 5 to 5 is a repeat.
    for (uint32_t n : order) {
        EXPECT_EQ(value_at(n), (int)n) << "entry " << n;
        EXPECT_EQ(list.last_accessed_number, n);
        EXPECT_EQ(*(int *)list.last_accessed_entry->data, (int)n);
    }
}

TEST_F(ListFixture, LongWalksStartFromTheNearestOfEndsAndCache)
{
    fill(100);
    // Of 100 entries, 53 lies three steps from the cached 50, while 2 lies one step from the head
    // and 97 from the cached 99.
    for (uint32_t n : {50u, 53u, 47u, 60u, 99u, 2u, 30u, 70u, 71u, 45u, 100u, 1u, 52u})
        EXPECT_EQ(value_at(n), (int)n) << "entry " << n;
    EXPECT_EQ(list.last_accessed_number, 52u);
}

TEST_F(ListFixture, OutOfRangeAccessReturnsNullAndLeavesTheCache)
{
    fill(3);
    ASSERT_EQ(value_at(2), 2);
    // Valid numbers run from 1 to the entry count, so 0 and 4 are the nearest misses on either
    // side of three entries.
    EXPECT_EQ(velmor_list_at(&list, 0), nullptr);
    EXPECT_EQ(velmor_list_at(&list, 4), nullptr);
    EXPECT_EQ(list.last_accessed_number, 2u);
    EXPECT_EQ(*(int *)list.last_accessed_entry->data, 2);
    EXPECT_EQ(velmor_list_at(nullptr, 1), nullptr);
    velmor_entry_list_t empty{};
    EXPECT_EQ(velmor_list_at(&empty, 1), nullptr);
}

TEST_F(ListFixture, RemovingTheCachedEntryMovesTheCacheToItsNeighbour)
{
    fill(5);
    // Middle: the successor takes the number.
    ASSERT_EQ(value_at(3), 3);
    // With 1 2 3 4 5 and entry 3 cached, removal gives value 4 the number 3, so the cached number
    // stays and the pointer moves on.
    ASSERT_EQ(velmor_list_remove(&list, list.last_accessed_entry), 0);
    EXPECT_EQ(list.last_accessed_number, 3u);
    EXPECT_EQ(*(int *)list.last_accessed_entry->data, 4);
    EXPECT_EQ(value_at(3), 4);
    expect_linked({1, 2, 4, 5});

    // Tail: the new tail with the number one lower.
    ASSERT_EQ(value_at(4), 5);
    // The tail has no successor, so the cache steps back from number 4 (value 5) to number 3
    // (value 4).
    ASSERT_EQ(velmor_list_remove(&list, list.last_accessed_entry), 0);
    EXPECT_EQ(list.last_accessed_number, 3u);
    EXPECT_EQ(list.last_accessed_entry, list.tail);
    expect_linked({1, 2, 4});

    // Head.
    ASSERT_EQ(value_at(1), 1);
    ASSERT_EQ(velmor_list_remove(&list, list.head), 0);
    EXPECT_EQ(list.last_accessed_number, 1u);
    EXPECT_EQ(list.last_accessed_entry, list.head);
    expect_linked({2, 4});
    EXPECT_EQ(g_eliminated, (std::vector<int>{3, 5, 1}));
}

TEST_F(ListFixture, RemovingTheOnlyCachedEntryEmptiesListAndCache)
{
    fill(1);
    ASSERT_EQ(value_at(1), 1);
    // No neighbour is left to take over, so the cached number becomes 0, which is not a valid
    // entry number.
    ASSERT_EQ(velmor_list_remove(&list, list.head), 0);
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(list.tail, nullptr);
    EXPECT_EQ(list.last_accessed_entry, nullptr);
    EXPECT_EQ(list.last_accessed_number, 0u);
    EXPECT_EQ(list.entry_count, 0u);
}

TEST_F(ListFixture, RemovingAnotherEntryEmptiesTheCache)
{
    fill(4);
    ASSERT_EQ(value_at(2), 2);
    // Removing an entry other than the cached one resets the cache, even here, where number 2
    // would still be right after the tail has gone.
    ASSERT_EQ(velmor_list_remove(&list, list.tail), 0);
    EXPECT_EQ(list.last_accessed_entry, nullptr);
    EXPECT_EQ(list.last_accessed_number, 0u);
    // Numbers shifted; access still right afterwards.
    ASSERT_EQ(velmor_list_remove(&list, list.head), 0);
    EXPECT_EQ(value_at(1), 2);
    EXPECT_EQ(value_at(2), 3);
    expect_linked({2, 3});
}

TEST_F(ListFixture, NullArgumentsAreRefused)
{
    int dummy = 0;
    // The list is null, so the stack int is never stored and never reaches a free.
    EXPECT_EQ(velmor_list_append(nullptr, &dummy), -4);
    EXPECT_EQ(velmor_list_remove(nullptr, nullptr), -4);
    EXPECT_EQ(velmor_list_remove(&list, nullptr), -4);
    velmor_list_clear(nullptr);
}

TEST_F(ListFixture, ClearEliminatesHeadFirstAndKeepsTheEliminator)
{
    fill(3);
    ASSERT_EQ(velmor_list_append(&list, nullptr), 0); // null data is not handed over
    ASSERT_EQ(value_at(2), 2);
    velmor_list_clear(&list);
    // Four entries were listed but three values are logged, because the null element never reached
    // the eliminator.
    EXPECT_EQ(g_eliminated, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(list.tail, nullptr);
    EXPECT_EQ(list.last_accessed_entry, nullptr);
    EXPECT_EQ(list.last_accessed_number, 0u);
    EXPECT_EQ(list.entry_count, 0u);
    // The kept eliminator is what makes the list usable again: the two ints added next are
    // released through it at teardown.
    EXPECT_EQ(list.eliminator, record_elimination);
    fill(2);
    expect_linked({1, 2});
}

TEST(ListView, AListWithoutEliminatorLeavesItsElementsAlone)
{
    int values[2] = {7, 8};
    velmor_entry_list_t view{};
    ASSERT_EQ(velmor_list_append(&view, &values[0]), 0);
    ASSERT_EQ(velmor_list_append(&view, &values[1]), 0);
    // A view drops its reference before removing the entry.
    view.head->data = nullptr;
    ASSERT_EQ(velmor_list_remove(&view, view.head), 0);
    // Value 8 was entry 2 and takes number 1 once the old head is gone.
    EXPECT_EQ(*(int *)velmor_list_at(&view, 1)->data, 8);
    velmor_list_clear(&view);
    EXPECT_EQ(view.entry_count, 0u);
}

} // namespace
