// arkindex - queue and method indexes of the kernel (see arkindex.h).
//
// Separate chaining over power-of-two bucket arrays, one singly linked chain
// per bucket through the record's index_next link.  Queue numbers come from
// a counter, so the number itself spreads queues evenly; method names are
// hashed case-folded (FNV-1a) and mixed with the agent's declaration number.
#include "kernel/arkindex.h"

#include <cstddef>

#include "kel/kelmem.h"
#include "kel/kelstr.h"

namespace {

constexpr size_t kInitialBuckets = 64;

template <class Record>
struct ChainIndex {
    Record** buckets = nullptr;
    size_t bucket_count = 0;
    size_t size = 0;
};

ChainIndex<EventQueue> queues;
ChainIndex<Method> methods;

uint32_t hash_of(const EventQueue* queue) {
    return queue->qid.number;
}
uint32_t hash_of(const Method* method) {
    return method->index_hash;
}

// A method's place: its name's hash mixed with its agent's declaration number.
uint32_t method_hash(const Agent* agent, uint32_t name_hash) {
    return name_hash ^ (static_cast<uint32_t>(agent->order) * 0x9E3779B1u);
}

bool same_name(const char* left, const char* right) {
    for (; *left && ascii_lower(*left) == ascii_lower(*right); left++, right++) {
    }
    return ascii_lower(*left) == ascii_lower(*right);
}

template <class Record>
void destroy(ChainIndex<Record>& index) {
    mem_free(index.buckets);
    index = ChainIndex<Record>{};
}

template <class Record>
bool create(ChainIndex<Record>& index) {
    destroy(index);
    index.buckets = static_cast<Record**>(mem_zalloc(kInitialBuckets * sizeof(Record*)));
    if (!index.buckets) return false;
    index.bucket_count = kInitialBuckets;
    return true;
}

template <class Record>
void link(Record** buckets, size_t bucket_count, Record* record) {
    Record*& head = buckets[hash_of(record) & (bucket_count - 1)];
    record->index_next = head;
    head = record;
}

// Doubles the bucket array; keeps the old one when memory is short.  Keys
// are unique in both indexes, so the order within a chain does not matter.
template <class Record>
void grow(ChainIndex<Record>& index) {
    size_t count = index.bucket_count * 2;
    auto* buckets = static_cast<Record**>(mem_zalloc(count * sizeof(Record*)));
    if (!buckets) return;
    for (size_t slot = 0; slot < index.bucket_count; slot++) {
        Record* record = index.buckets[slot];
        while (record) {
            Record* next = record->index_next;
            link(buckets, count, record);
            record = next;
        }
    }
    mem_free(index.buckets);
    index.buckets = buckets;
    index.bucket_count = count;
}

template <class Record>
bool add(ChainIndex<Record>& index, Record* record) {
    if (!index.buckets) return false;
    if (index.size >= index.bucket_count) grow(index);
    link(index.buckets, index.bucket_count, record);
    index.size++;
    return true;
}

template <class Record>
void remove(ChainIndex<Record>& index, Record* record) {
    if (!index.buckets) return;
    Record** slot = &index.buckets[hash_of(record) & (index.bucket_count - 1)];
    while (*slot && *slot != record)
        slot = &(*slot)->index_next;
    if (!*slot) return;
    *slot = record->index_next;
    record->index_next = nullptr;
    index.size--;
}

}  // namespace

bool index_create() {
    bool made = create(queues) && create(methods);
    if (!made) index_destroy();
    return made;
}

void index_destroy() {
    destroy(queues);
    destroy(methods);
}

bool index_add_queue(EventQueue* queue) {
    return add(queues, queue);
}

void index_remove_queue(EventQueue* queue) {
    remove(queues, queue);
}

EventQueue* index_find_queue(uint32_t number) {
    if (!queues.buckets) return nullptr;
    EventQueue* queue = queues.buckets[number & (queues.bucket_count - 1)];
    while (queue && queue->qid.number != number)
        queue = queue->index_next;
    return queue;
}

uint32_t method_name_hash(const char* event_name) {
    uint32_t hash = 2166136261u;
    for (; *event_name; event_name++) {
        hash ^= static_cast<unsigned char>(ascii_lower(*event_name));
        hash *= 16777619u;
    }
    return hash;
}

bool index_add_method(Method* method) {
    method->index_hash = method_hash(method->agent, method_name_hash(method->name));
    return add(methods, method);
}

void index_remove_method(Method* method) {
    remove(methods, method);
}

Method* index_find_method(const Agent* agent, const char* event_name, uint32_t name_hash) {
    if (!methods.buckets) return nullptr;
    uint32_t hash = method_hash(agent, name_hash);
    for (Method* method = methods.buckets[hash & (methods.bucket_count - 1)]; method;
         method = method->index_next)
        if (method->index_hash == hash && method->agent == agent &&
            same_name(method->name, event_name))
            return method;
    return nullptr;
}
