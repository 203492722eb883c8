// kelnode - rings (see kelnode.h).
//
// Every ring operation is built on relink(), which swaps two pairs of links;
// inserting and removing a node are the same exchange.  A node taken out of
// a ring is always left self-linked, so it can be linked again or freed.
#include "kel/kelnode.h"

#include <utility>

#include "kel/kelassert.h"
#include "kel/kelmem.h"

RingNode* create_node(RingNode* after, size_t size, const char* file, int line) {
    kel_assert(size > 0);
    // The record must at least hold its own links.
    kel_assert(size >= sizeof(RingNode));
    auto* node = static_cast<RingNode*>(tracked_zalloc(nullptr, size, file, line));
    if (!node) return nullptr;
    ring_init(node);
    if (after) link_after(node, after);
    return node;
}

void destroy_node(RingNode* node, const char* file, int line) {
    kel_assert(node != nullptr);
    unlink_node(node);
    tracked_free(node, file, line);
}

void link_after(RingNode* node, RingNode* position) {
    kel_assert(node != nullptr && position != nullptr);
    kel_assert(node->next == node);
    relink(position, node, position->next);
}

void link_before(RingNode* node, RingNode* position) {
    kel_assert(node != nullptr && position != nullptr);
    kel_assert(node->next == node);
    relink(position->prev, node, position);
}

void unlink_node(RingNode* node) {
    kel_assert(node != nullptr);
    relink(node->prev, node, node->next);
}

void relink(RingNode* left, RingNode* node, RingNode* right) {
    kel_assert(left != nullptr && node != nullptr && right != nullptr);
    std::swap(left->next, node->next);
    std::swap(right->prev, node->prev);
}
