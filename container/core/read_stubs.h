// Releases that the box destructors call into the box reader, the timeline, the importer and
// the descriptor code. Until those parts exist the calls are stand-ins (read_stubs.cpp): no
// importer, timeline, pool entry or descriptor tree can be made yet, so each frees only the
// record it is given (a timeline with its edit list).
#pragma once

struct importer_t;
struct mp4sys_descriptor_t;

// Destroys an importer (its release operation, its summary list, the record) and clears the
// `importer` member of the file it belongs to. Null is ignored.
void importer_destroy(importer_t *importer);

// Eliminator of a file's `timeline` list: clears the timeline's lists and frees it. Null is
// ignored.
void isom_free_timeline(void *timeline);

// Eliminator of the fragment-writing pool list: frees the entry's buffer, then the entry. Null
// is ignored.
void isom_free_pool_entry(void *entry);

// Removes a descriptor node from its parent's children, or destroys it directly when it has
// no parent: its destructor, its children, the node.
void mp4sys_remove_descriptor(mp4sys_descriptor_t *descriptor);
