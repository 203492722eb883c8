// arkheap - indexed min-heap of event queues (see arkheap.h).
#include "kernel/arkheap.h"

#include <cstring>
#include <utility>

#include "kel/kelassert.h"
#include "kel/kelmem.h"

namespace {

// Keeps event queues in a binary min-heap held in one array, where each queue also stores its own
// index through the member that heap->slot names. Items change place through place, which writes
// the array cell and that index together, so removal and re-keying can start from the queue
// without a search. Pushing makes room first and then sifts up; taking out and re-keying sift both
// ways. heap_init must come before the other calls, since it sets slot.
void place(QueueHeap* heap, int index, const QueueHeap::Item& item) {
    heap->items[index] = item;
    item.queue->*heap->slot = index;
}

void sift_up(QueueHeap* heap, int index) {
    QueueHeap::Item item = heap->items[index];
    while (index > 0) {
        int parent = (index - 1) / 2;
        if (heap->items[parent].key <= item.key) break;
        place(heap, index, heap->items[parent]);
        index = parent;
    }
    place(heap, index, item);
}

void sift_down(QueueHeap* heap, int index) {
    QueueHeap::Item item = heap->items[index];
    for (;;) {
        int child = 2 * index + 1;
        if (child >= heap->count) break;
        if (child + 1 < heap->count && heap->items[child + 1].key < heap->items[child].key) child++;
        if (item.key <= heap->items[child].key) break;
        place(heap, index, heap->items[child]);
        index = child;
    }
    place(heap, index, item);
}

bool reserve(QueueHeap* heap) {
    if (heap->count < heap->capacity) return true;
    int capacity = heap->capacity ? heap->capacity * 2 : 64;
    auto* items = static_cast<QueueHeap::Item*>(mem_alloc(capacity * sizeof(QueueHeap::Item)));
    // The old array is still in place here, so a failed push leaves the heap as it was.
    if (!items) return false;
    if (heap->count) memcpy(items, heap->items, heap->count * sizeof(QueueHeap::Item));
    mem_free(heap->items);
    heap->items = items;
    heap->capacity = capacity;
    return true;
}

// Takes the item at index out, filling the hole with the last item.
void remove_at(QueueHeap* heap, int index) {
    heap->items[index].queue->*heap->slot = -1;
    heap->count--;
    if (index == heap->count) return;
    place(heap, index, heap->items[heap->count]);
    // The last item may come from another subtree, so it can belong lower or higher. With keys 1,
    // 10, 2, 11, 12, 3, removing 11 puts 3 under 10, and only sift_up repairs that.
    sift_down(heap, index);
    sift_up(heap, heap->items[index].queue->*heap->slot);
}

}  // namespace

void heap_init(QueueHeap* heap, int EventQueue::*slot) {
    *heap = QueueHeap{nullptr, 0, 0, slot};
}

void heap_free(QueueHeap* heap) {
    mem_free(heap->items);
    heap_init(heap, heap->slot);
}

bool heap_push(QueueHeap* heap, EventQueue* queue, uint64_t key) {
    kel_assert(queue->*heap->slot == -1);
    if (!reserve(heap)) return false;
    place(heap, heap->count++, {key, queue});
    sift_up(heap, heap->count - 1);
    return true;
}

void heap_rekey(QueueHeap* heap, EventQueue* queue, uint64_t key) {
    int index = queue->*heap->slot;
    kel_assert(index >= 0 && index < heap->count);
    heap->items[index].key = key;
    // At most one of the sifts moves the queue; its slot is read again because sift_down may have
    // changed it.
    sift_down(heap, index);
    sift_up(heap, queue->*heap->slot);
}

void heap_remove(QueueHeap* heap, EventQueue* queue) {
    int index = queue->*heap->slot;
    if (index < 0) return;
    kel_assert(index < heap->count && heap->items[index].queue == queue);
    remove_at(heap, index);
}

EventQueue* heap_pop(QueueHeap* heap) {
    kel_assert(heap->count > 0);
    EventQueue* queue = heap->items[0].queue;
    remove_at(heap, 0);
    return queue;
}
