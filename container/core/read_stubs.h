// Releases that the box destructors call into the box reader, the timeline and the importer.
// Until those parts exist the calls are stand-ins (read_stubs.cpp): no importer, timeline or
// pool entry can be made yet, so each frees only the record it is given (a timeline with its
// edit list).
#pragma once

struct importer_t;

// Destroys an importer (its release operation, its summary list, the record) and clears the
// `importer` member of the file it belongs to. Null is ignored.
void importer_destroy(importer_t *importer);

// Eliminator of a file's `timeline` list: clears the timeline's lists and frees it. Null is
// ignored.
void isom_free_timeline(void *timeline);

// Eliminator of the fragment-writing pool list: frees the entry's buffer, then the entry. Null
// is ignored.
void isom_free_pool_entry(void *entry);
