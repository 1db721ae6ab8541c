// Doubly linked list of the container library, with an owner-supplied element destructor
// and a cache of the last entry reached by number.
#pragma once

#include <cstdint>

struct velmor_entry_t {
    velmor_entry_t *next; // null at the tail
    velmor_entry_t *prev; // null at the head
    void *data;           // owned by the list when it has an eliminator; may be null
};

struct velmor_entry_list_t {
    velmor_entry_t *head;
    velmor_entry_t *tail;
    velmor_entry_t *last_accessed_entry; // null when the cache is empty
    uint32_t last_accessed_number;       // 1-based; 0 when the cache is empty
    uint32_t entry_count;
    void (*eliminator)(void *data);      // null for lists that do not own their elements
};

// Adds an entry holding `data` at the tail. 0; -4 for a null list; -2 when the entry
// cannot be allocated (the list is unchanged).
int velmor_list_append(velmor_entry_list_t *list, void *data);

// Unlinks and frees `entry`, handing its data to the eliminator. 0; -4 for a null list or entry.
int velmor_list_remove(velmor_entry_list_t *list, velmor_entry_t *entry);

// Removes every entry, head first; the eliminator stays so the list can be filled again.
void velmor_list_clear(velmor_entry_list_t *list);

// Clears `*list`, frees the list record itself and sets `*list` to null; nothing when null.
void velmor_list_destroy(velmor_entry_list_t **list);

// Entry number `n` (from 1), or null when there is none.
velmor_entry_t *velmor_list_at(velmor_entry_list_t *list, uint32_t n);
