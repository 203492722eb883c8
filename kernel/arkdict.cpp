// arkdict - the kernel dictionary (see arkdict.h).
//
// Separate chaining over a power-of-two bucket array with FNV-1a hashes;
// the array doubles when the table holds more entries than buckets, so
// chains stay short.  If the bigger array cannot be allocated the table
// keeps working with the old one.
#include "kernel/arkdict.h"

#include <cstring>
#include <initializer_list>

#include "kel/kelassert.h"
#include "kel/kelmem.h"
#include "kel/kelstr.h"

namespace {

constexpr size_t kInitialBuckets = 256;

struct Table {
    DictEntry** buckets = nullptr;
    size_t bucket_count = 0;
    size_t size = 0;
};
Table table;

uint32_t hash_key(const char* key) {
    uint32_t hash = 2166136261u;
    for (; *key; key++) {
        hash ^= static_cast<unsigned char>(*key);
        hash *= 16777619u;
    }
    return hash;
}

// Writes kind, "~" and the parts joined by "~", lower-cased.  The caller has
// checked that they fit.
DictKey compose_key(char kind, const char* first, const char* second) {
    DictKey key;
    char* cursor = key.text;
    *cursor++ = kind;
    for (const char* part : {first, second}) {
        if (!part) continue;
        *cursor++ = '~';
        while (*part)
            *cursor++ = ascii_lower(*part++);
    }
    *cursor = '\0';
    return key;
}

DictKey one_part_key(char kind, const char* name) {
    kel_assert(name != nullptr);
    kel_assert(strlen(name) + 2 < KERNEL_KEY_SIZE);
    return compose_key(kind, name, nullptr);
}

DictKey two_part_key(char kind, const char* first, const char* second) {
    kel_assert(first != nullptr && second != nullptr);
    kel_assert(strlen(first) + strlen(second) + 3 < KERNEL_KEY_SIZE);
    return compose_key(kind, first, second);
}

void link_entry(DictEntry** buckets, size_t bucket_count, DictEntry* entry) {
    DictEntry*& head = buckets[entry->hash & (bucket_count - 1)];
    entry->prev = nullptr;
    entry->next = head;
    if (head) head->prev = entry;
    head = entry;
}

// Doubles the bucket array; keeps the old one when memory is short.  Each
// chain is moved from its oldest entry on, so equal keys stay newest first.
void grow() {
    size_t count = table.bucket_count * 2;
    auto* buckets = static_cast<DictEntry**>(mem_zalloc(count * sizeof(DictEntry*)));
    if (!buckets) return;
    for (size_t index = 0; index < table.bucket_count; index++) {
        DictEntry* entry = table.buckets[index];
        while (entry && entry->next)
            entry = entry->next;
        while (entry) {
            DictEntry* newer = entry->prev;
            link_entry(buckets, count, entry);
            entry = newer;
        }
    }
    mem_free(table.buckets);
    table.buckets = buckets;
    table.bucket_count = count;
}

}  // namespace

DictKey agent_key(const char* agent_name) {
    return one_part_key('s', agent_name);
}
DictKey thread_key(const char* agent_name, const char* thread_name) {
    return two_part_key('s', agent_name, thread_name);
}
DictKey method_key(const char* agent_name, const char* event_name) {
    return two_part_key('m', agent_name, event_name);
}
DictKey semaphore_key(const char* name) {
    return one_part_key('x', name);
}

bool dict_create() {
    dict_destroy();
    table.buckets = static_cast<DictEntry**>(mem_zalloc(kInitialBuckets * sizeof(DictEntry*)));
    if (!table.buckets) return false;
    table.bucket_count = kInitialBuckets;
    return true;
}

void dict_destroy() {
    if (!table.buckets) return;
    for (size_t index = 0; index < table.bucket_count; index++) {
        DictEntry* entry = table.buckets[index];
        while (entry) {
            DictEntry* next = entry->next;
            mem_free(entry);
            entry = next;
        }
    }
    mem_free(table.buckets);
    table = Table{};
}

DictEntry* dict_insert(const DictKey& key, void* object) {
    if (!table.buckets) return nullptr;
    size_t length = strlen(key.text);
    auto* entry = static_cast<DictEntry*>(mem_alloc(sizeof(DictEntry) + length + 1));
    if (!entry) return nullptr;
    entry->key = reinterpret_cast<char*>(entry + 1);
    memcpy(entry->key, key.text, length + 1);
    entry->object = object;
    entry->hash = hash_key(entry->key);
    if (table.size >= table.bucket_count) grow();
    link_entry(table.buckets, table.bucket_count, entry);
    table.size++;
    return entry;
}

DictEntry* dict_lookup(const DictKey& key) {
    if (!table.buckets) return nullptr;
    uint32_t hash = hash_key(key.text);
    for (DictEntry* entry = table.buckets[hash & (table.bucket_count - 1)]; entry;
         entry = entry->next)
        if (entry->hash == hash && strcmp(entry->key, key.text) == 0) return entry;
    return nullptr;
}

void dict_remove(DictEntry* entry) {
    if (!entry) return;
    kel_assert(table.buckets != nullptr);
    if (entry->prev)
        entry->prev->next = entry->next;
    else
        table.buckets[entry->hash & (table.bucket_count - 1)] = entry->next;
    if (entry->next) entry->next->prev = entry->prev;
    table.size--;
    mem_free(entry);
}

size_t dict_size() {
    return table.size;
}
