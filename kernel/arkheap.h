// arkheap - an indexed min-heap of event queues, used by the scheduler for
// the queues to visit in a delivery pass (keyed by walk order) and for the
// queues holding deadlines (keyed by their earliest deadline).
//
// Each queue records its own place in the heap through a member named by
// the heap (-1 when absent), so a queue can be removed or re-keyed in
// O(log n).  The item array comes from kelmem and grows by doubling.
#pragma once

#include <cstdint>

#include "kernel/arklib.h"

struct QueueHeap {
    struct Item {
        uint64_t key;
        EventQueue* queue;
    };
    Item* items;
    int count;
    int capacity;
    int EventQueue::*slot;  // the queue's place in this heap
};

void heap_init(QueueHeap* heap, int EventQueue::*slot);
void heap_free(QueueHeap* heap);
// Adds the queue (which must be absent); false when out of memory.
bool heap_push(QueueHeap* heap, EventQueue* queue, uint64_t key);
// Changes the key of a queue that is in the heap.
void heap_rekey(QueueHeap* heap, EventQueue* queue, uint64_t key);
// Removes the queue when it is in the heap.
void heap_remove(QueueHeap* heap, EventQueue* queue);
inline bool heap_empty(const QueueHeap* heap) {
    return heap->count == 0;
}
inline const QueueHeap::Item& heap_top(const QueueHeap* heap) {
    return heap->items[0];
}
// Removes and returns the queue with the smallest key.
EventQueue* heap_pop(QueueHeap* heap);
