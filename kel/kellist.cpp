// kellist - rings of copied data blocks, and comb sort of a ring.
//
// A ListNode is one tracked block: the ring links, the data size, and the
// data itself right behind the record.  pop_block insists on the size the
// caller expects, so a ring used as a stack of one record type cannot hand
// back a block of another size unnoticed.
#include "kel/kellist.h"

#include <cstring>
#include <utility>

#include "kel/kelassert.h"
#include "kel/kelmem.h"

namespace {

// Exchanges the positions of two distinct nodes of one ring.
void exchange_nodes(RingNode* first, RingNode* second) {
    if (first->next == second) {
        unlink_node(first);
        link_after(first, second);
    } else if (second->next == first) {
        unlink_node(second);
        link_after(second, first);
    } else {
        RingNode* before_first = first->prev;
        RingNode* before_second = second->prev;
        unlink_node(first);
        unlink_node(second);
        link_after(second, before_first);
        link_after(first, before_second);
    }
}

int count_nodes(const RingNode* head) {
    int count = 0;
    for (const RingNode* node = head->next; node != head; node = node->next)
        count++;
    return count;
}

RingNode* advance(RingNode* node, int steps) {
    while (steps-- > 0)
        node = node->next;
    return node;
}

// One comb pass at the given gap; returns whether any pair was exchanged.
bool comb_pass(RingNode* head, int gap, RingSwap swap) {
    bool swapped = false;
    RingNode* earlier = head->next;
    RingNode* later = advance(earlier, gap);
    while (later != head) {
        if (swap(earlier, later)) {
            exchange_nodes(earlier, later);
            // Carry on from the positions, which now hold the other node.
            std::swap(earlier, later);
            swapped = true;
        }
        earlier = earlier->next;
        later = later->next;
    }
    return swapped;
}

}  // namespace

ListNode* push_block(RingNode* head, const void* data, size_t size) {
    kel_assert(head != nullptr);
    kel_assert(data != nullptr || size == 0);
    auto* node =
        reinterpret_cast<ListNode*>(create_node(head, sizeof(ListNode) + size, __FILE__, __LINE__));
    if (!node) return nullptr;
    node->size = size;
    node->data = reinterpret_cast<unsigned char*>(node + 1);
    if (size) memcpy(node->data, data, size);
    return node;
}

void pop_block(RingNode* head, void* data, size_t size) {
    kel_assert(head != nullptr);
    kel_assert(!ring_empty(head));
    auto* node = reinterpret_cast<ListNode*>(head->next);
    kel_assert(node->size == size);
    kel_assert(data != nullptr || size == 0);
    if (size) memcpy(data, node->data, size);
    destroy_node(&node->ring, __FILE__, __LINE__);
}

void sort_ring(RingNode* head, RingSwap swap) {
    kel_assert(head != nullptr);
    kel_assert(swap != nullptr);
    int gap = count_nodes(head);
    bool swapped = false;
    while (gap > 1 || swapped) {
        gap = (gap * 10 + 3) / 13;
        swapped = comb_pass(head, gap, swap);
    }
}
