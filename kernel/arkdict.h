// arkdict - the kernel dictionary: one hashed table naming every kernel
// object by a key that encodes its kind ("s~agent", "s~agent~thread",
// "m~agent~event", "x~semaphore").  Queues are found through the queue
// index instead, and unnamed threads of ordinary agents through their
// agent's queue ring.
//
// Keys are lower-cased, so every kernel name is case-insensitive.  Equal keys
// may coexist (threads created under one name); a look-up finds the newest.
// Look-up, insertion and removal cost the same however many objects exist:
// the table grows with its contents.  Entries come from kelmem.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/arklib.h"

struct DictEntry {
    DictEntry* next;  // bucket chain, newest first
    DictEntry* prev;
    void* object;
    uint32_t hash;
    char* key;  // lower case, stored behind the record
};

// A formatted, lower-cased key.  Building a key that would not fit in
// KERNEL_KEY_SIZE bytes is an assertion failure.
struct DictKey {
    char text[KERNEL_KEY_SIZE];
};
DictKey agent_key(const char* agent_name);
DictKey thread_key(const char* agent_name, const char* thread_name);
DictKey method_key(const char* agent_name, const char* event_name);
DictKey semaphore_key(const char* name);

// Creates the empty table; false when out of memory.
bool dict_create();
// Frees every entry and the table.
void dict_destroy();
// A new entry for the key (newest of its key), or none when out of memory
// or when the table does not exist.
DictEntry* dict_insert(const DictKey& key, void* object);
DictEntry* dict_lookup(const DictKey& key);
// Removes and frees the entry (none is ignored).
void dict_remove(DictEntry* entry);
size_t dict_size();
