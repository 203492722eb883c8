// arkindex - direct look-ups for the kernel's two hottest searches: the
// queue of a queue number (every send_event and find_queue) and the method
// of an event name within an agent (every event delivered).
//
// The dictionary still names every object; these indexes only answer the
// same questions without composing and lower-casing a text key each time.
// Both are hash chains threaded through a link in the record itself, so
// adding a record allocates nothing unless the bucket array doubles (a
// doubling that fails keeps the old array).  The bucket arrays come from
// kelmem; index_create makes them and index_destroy frees them.
#pragma once

#include <cstdint>

#include "kernel/arklib.h"

// Makes both empty indexes (dropping any old ones); false when out of memory.
bool index_create();
void index_destroy();

// Adds a queue under its queue number; false when no index exists.
bool index_add_queue(EventQueue* queue);
void index_remove_queue(EventQueue* queue);
// The queue of the number, or none.
EventQueue* index_find_queue(uint32_t number);

// The hash of an event name by which methods are indexed; equal for every
// spelling of the name in upper or lower case.
uint32_t method_name_hash(const char* event_name);
// Adds a method under its agent and its name (compared without regard to
// case); false when no index exists.
bool index_add_method(Method* method);
void index_remove_method(Method* method);
// The agent's method of that event name (any case), whose method_name_hash
// is name_hash; none when there is no such method.
Method* index_find_method(const Agent* agent, const char* event_name, uint32_t name_hash);
