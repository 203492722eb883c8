// kelmem - the tracking allocator.
//
// Every block the program's own code allocates carries its origin (source
// file and line), a tag that catches foreign and double frees, and stays in a
// ring of live blocks until freed, so that the end of a run can prove that
// nothing leaked (assert_clean_memory, report in "memtrace.lst").  Blocks can
// be grouped in a transaction that is committed or rolled back as a whole.
// Single-threaded: used only from the server's one operating-system thread.
#pragma once

#include <cstddef>
#include <cstdio>

struct Transaction;

// A byte size and the bytes it describes; the bytes lie directly behind the
// record, in the same tracked allocation, so mem_free(descriptor) frees both.
struct Descriptor {
    size_t size;
    unsigned char* data;
};

// Allocates size bytes (0 is an assertion failure) in the transaction, or in
// the main ring when txn is none.  The bytes are not cleared.  Returns none
// when the heap is exhausted; nothing is recorded then.
void* tracked_alloc(Transaction* txn, size_t size, const char* file, int line);
// As tracked_alloc, with the bytes cleared.
void* tracked_zalloc(Transaction* txn, size_t size, const char* file, int line);
// A free zeroes the first MEM_CLEARED_ON_FREE bytes of the block (all of a
// smaller block): every record and string, and the head of a big buffer.
inline constexpr size_t MEM_CLEARED_ON_FREE = 1024;

// Frees a block (none is ignored).  A block that is not live here aborts with
// "Memory tag error".  The tag is marked freed and the block's first
// MEM_CLEARED_ON_FREE bytes are zeroed before release.
void tracked_free(void* block, const char* file, int line);
char* tracked_strdup(Transaction* txn, const char* text, const char* file, int line);
// Frees *text when set and sets it to none; text itself must be given.
void tracked_strfree(char** text, const char* file, int line);
// One allocation holding the record and size bytes, copied from data if given.
Descriptor* alloc_descriptor(Transaction* txn, const void* data, size_t size, const char* file,
                             int line);
size_t block_size(const void* block, const char* file, int line);
void check_block(const void* block, const char* file, int line);

Transaction* begin_transaction(const char* file, int line);
void commit_transaction(Transaction* txn, const char* file, int line);
void rollback_transaction(Transaction* txn, const char* file, int line);

// Returns when no block is live and no transaction open; otherwise reports on
// standard error, writes "memtrace.lst" and aborts.
void assert_clean_memory(const char* file, int line);
// Writes the memory report (the contents of "memtrace.lst") to a stream.
void write_memory_report(FILE* stream);

size_t mem_used();       // total bytes of live blocks
long mem_allocations();  // allocations made so far
long mem_frees();        // frees made so far
bool mem_transactions_open();

// Test hook: after `count` more successful allocations, every allocation
// fails until the hook is reset with a negative count.
void mem_fail_after(long count);

#define mem_alloc(size) tracked_alloc(nullptr, (size), __FILE__, __LINE__)
#define mem_zalloc(size) tracked_zalloc(nullptr, (size), __FILE__, __LINE__)
#define mem_alloc_in(txn, size) tracked_alloc((txn), (size), __FILE__, __LINE__)
#define mem_free(block) tracked_free((block), __FILE__, __LINE__)
#define mem_strdup(text) tracked_strdup(nullptr, (text), __FILE__, __LINE__)
#define mem_strdup_in(txn, text) tracked_strdup((txn), (text), __FILE__, __LINE__)
#define mem_strfree(text) tracked_strfree((text), __FILE__, __LINE__)
#define mem_descr(data, size) alloc_descriptor(nullptr, (data), (size), __FILE__, __LINE__)
#define mem_descr_in(txn, data, size) alloc_descriptor((txn), (data), (size), __FILE__, __LINE__)
#define mem_size(block) block_size((block), __FILE__, __LINE__)
#define mem_check(block) check_block((block), __FILE__, __LINE__)
#define mem_begin() begin_transaction(__FILE__, __LINE__)
#define mem_commit(txn) commit_transaction((txn), __FILE__, __LINE__)
#define mem_rollback(txn) rollback_transaction((txn), __FILE__, __LINE__)
#define mem_assert_clean() assert_clean_memory(__FILE__, __LINE__)

// A free list of records of one size, so that a record made and dropped for
// every request is made once.  A record given back stays a live tracked
// block (the report names where it was first made) until it is taken again
// or the pool is drained; at most `limit` records are kept, the rest are
// freed at once.  A pool is drained before the end of a run.
struct MemPool {
    void* head;    // the kept records, linked through their first bytes
    size_t count;  // records kept
    size_t limit;  // most records kept; 0 keeps none
};
// A cleared record of size bytes (at least a pointer's size): a kept one, or
// a new tracked block.  None when the heap is exhausted.
void* pool_take(MemPool* pool, size_t size, const char* file, int line);
// As pool_take, for records that are given back already reset: a kept one
// is handed out as it was given back, only the pointer the pool kept in its
// first bytes cleared (no pass over the whole record); a new one is cleared.
void* pool_take_as_given(MemPool* pool, size_t size, const char* file, int line);
// Keeps the record for the next take, or frees it when the pool is full.
void pool_give(MemPool* pool, void* block, const char* file, int line);
// Frees every kept record.
void pool_drain(MemPool* pool, const char* file, int line);
#define mem_pool_new(pool, T) static_cast<T*>(pool_take((pool), sizeof(T), __FILE__, __LINE__))
#define mem_pool_give(pool, block) pool_give((pool), (block), __FILE__, __LINE__)
#define mem_pool_drain(pool) pool_drain((pool), __FILE__, __LINE__)

// Typed conveniences: a cleared record of type T from the tracking allocator.
#define mem_new(T) static_cast<T*>(tracked_zalloc(nullptr, sizeof(T), __FILE__, __LINE__))
