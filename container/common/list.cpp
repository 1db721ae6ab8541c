/*
 * Keeps a doubly linked list together with its entry count and a cached pair, an entry and its
 * 1-based number, that must stay in step. Lookup by number sets the pair and starts from it when
 * that is the shortest way. Appending leaves it valid, since no existing number changes, while
 * removal repairs or drops it. Where an eliminator is set, non-null data passes through it before
 * its entry is freed.
 */
#include "container/common/list.h"

#include <cassert>
#include <cstdlib>

int velmor_list_append(velmor_entry_list_t *list, void *data)
{
    if (!list)
        return -4;
    velmor_entry_t *entry = (velmor_entry_t *)malloc(sizeof(velmor_entry_t));
    if (!entry)
        return -2;
    entry->next = nullptr;
    entry->prev = list->tail;
    entry->data = data;
    if (list->tail)
        list->tail->next = entry;
    else
        list->head = entry;
    list->tail = entry;
    list->entry_count++;
    return 0;
}

int velmor_list_remove(velmor_entry_list_t *list, velmor_entry_t *entry)
{
    if (!list || !entry)
        return -4;
    assert(!entry->data || list->eliminator);
    if (entry == list->head)
        list->head = entry->next;
    else
        entry->prev->next = entry->next;
    if (entry == list->tail)
        list->tail = entry->prev;
    else
        entry->next->prev = entry->prev;
    if (entry->data && list->eliminator)
        list->eliminator(entry->data);
    if (entry == list->last_accessed_entry) {
        // The following entry takes the removed one's number.
        if (entry->next)
            list->last_accessed_entry = entry->next;
        else if (entry->prev) {
            // The tail was removed: with 5 entries and the cache on number 5, it moves to entry 4.
            list->last_accessed_entry = entry->prev;
            list->last_accessed_number--;
        } else {
            list->last_accessed_entry = nullptr;
            list->last_accessed_number = 0;
        }
    } else {
        // The removed entry may have stood before the cached one, whose number would then be one
        // too high, so the cache is dropped.
        list->last_accessed_entry = nullptr;
        list->last_accessed_number = 0;
    }
    free(entry);
    list->entry_count--;
    return 0;
}

void velmor_list_clear(velmor_entry_list_t *list)
{
    if (!list)
        return;
    for (velmor_entry_t *entry = list->head; entry;) {
        // Read before the free, after which the entry can't be touched.
        velmor_entry_t *next = entry->next;
        if (entry->data && list->eliminator)
            list->eliminator(entry->data);
        free(entry);
        entry = next;
    }
    list->head = nullptr;
    list->tail = nullptr;
    list->last_accessed_entry = nullptr;
    list->last_accessed_number = 0;
    list->entry_count = 0;
}

void velmor_list_destroy(velmor_entry_list_t **list)
{
    if (!list || !*list)
        return;
    velmor_list_clear(*list);
    free(*list);
    *list = nullptr;
}

velmor_entry_t *velmor_list_at(velmor_entry_list_t *list, uint32_t n)
{
    if (!list || n == 0 || n > list->entry_count)
        return nullptr;
    // Walk from the nearest of the head, the tail and the last entry reached: lookups move
    // mostly by small steps, in either direction.
    velmor_entry_t *entry = list->head;
    uint32_t i = 1;
    uint32_t distance = n - 1;
    // With 10 entries and n = 8, the head is 7 steps away and the tail 2; a cached entry 7, 1 step
    // away, then beats both.
    if (list->entry_count - n < distance) {
        entry = list->tail;
        i = list->entry_count;
        distance = list->entry_count - n;
    }
    if (list->last_accessed_entry) {
        const uint32_t last = list->last_accessed_number;
        // The larger number comes first because an unsigned difference would wrap.
        const uint32_t from_last = n > last ? n - last : last - n;
        if (from_last < distance) {
            entry = list->last_accessed_entry;
            i = last;
        }
    }
    for (; entry && i < n; i++)
        entry = entry->next;
    for (; entry && i > n; i--)
        entry = entry->prev;
    if (!entry)
        return nullptr;
    list->last_accessed_entry = entry;
    list->last_accessed_number = n;
    return entry;
}
