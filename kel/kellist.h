// kellist - rings of copied data blocks, and sorting a ring by comb sort.
#pragma once

#include <cstddef>

#include "kel/kelnode.h"

// A ring node followed by `size` bytes of copied data.
struct ListNode {
    RingNode ring;
    size_t size;
    unsigned char* data;  // points behind the record
};

// Links a new node holding a copy of the data at the front of the ring.
ListNode* push_block(RingNode* head, const void* data, size_t size);
// Copies the front node's data out (its size must equal size; an empty ring
// is an assertion failure), then unlinks and frees the node.
void pop_block(RingNode* head, void* data, size_t size);

// Sorts a ring in place by comb sort; swap(earlier, later) returns true when
// the two nodes must change places.
using RingSwap = bool (*)(const RingNode* earlier, const RingNode* later);
void sort_ring(RingNode* head, RingSwap swap);
