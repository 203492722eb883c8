// kelnode - rings: intrusive circular doubly linked lists.
//
// A record kept in a ring begins with a RingNode member (its first member, so
// the record and its node share one address).  An empty ring is a head whose
// links point to itself; a node in no ring also points to itself.
#pragma once

#include <cstddef>

struct RingNode {
    RingNode* next;
    RingNode* prev;
};

inline void ring_init(RingNode* head) {
    head->next = head->prev = head;
}
inline bool ring_empty(const RingNode* head) {
    return head->next == head;
}

// The record that begins with this node.
template <class Record>
Record* ring_record(RingNode* node) {
    return reinterpret_cast<Record*>(node);
}

// Allocates size bytes (0 is an assertion failure), cleared and self-linked,
// and links it right after `after` when given.  None when out of memory.
RingNode* create_node(RingNode* after, size_t size, const char* file, int line);
// Unlinks the node and frees it.
void destroy_node(RingNode* node, const char* file, int line);
void link_after(RingNode* node, RingNode* position);
void link_before(RingNode* node, RingNode* position);
void unlink_node(RingNode* node);
// Exchanges the next links of left and node and the previous links of right
// and node: inserts a self-linked node between left and right, or removes a
// linked node given its own neighbours.
void relink(RingNode* left, RingNode* node, RingNode* right);

#define node_create(after, size) create_node((after), (size), __FILE__, __LINE__)
#define node_destroy(node) destroy_node((node), __FILE__, __LINE__)
