// kelmem - the tracking allocator (see kelmem.h).
//
// Each block is a BlockHeader followed by the caller's bytes.  Live blocks sit
// in the main ring or in the ring of the transaction that allocated them;
// transaction records come from the C heap directly and are not tracked.
// A free clears at most MEM_CLEARED_ON_FREE bytes: records, strings and the
// heads of buffers read as zeros after a free, while big buffers (request
// and file buffers of tens of kilobytes, freed on every request) do not cost
// a full pass over their bytes.
#include "kel/kelmem.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kel/kelassert.h"

namespace {

// Every entry point that is handed a block compares its header's tag with this value before using
// the rest of the header, and ends the program through tag_error when it differs.
constexpr uint16_t kTagLive = 0xA55A;
constexpr uint16_t kTagFreed = 0x5AA5;

// The links make a block removable from whichever ring holds it without knowing which ring that
// is. The size is the caller's byte count, without the header.
struct BlockHeader {
    BlockHeader* next;
    BlockHeader* prev;
    uint16_t tag;
    size_t size;
    const char* file;
    uint16_t line;
};

// Keeps the caller's bytes aligned for any type.
constexpr size_t kHeaderSize =
    (sizeof(BlockHeader) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);

}  // namespace

struct Transaction {
    Transaction* next;
    Transaction* prev;
    const char* file;
    int line;
    // Only next and prev of this head are used; begin_transaction leaves its other fields unset,
    // so nothing may read a tag or size from it.
    BlockHeader blocks;  // ring head
};

namespace {

BlockHeader main_ring = {&main_ring, &main_ring, 0, 0, nullptr, 0};
// Sentinel of the ring of open transactions. It links to itself from its initializer, so the list
// is usable without a set-up call, and next pointing back here means none is open.
Transaction open_transactions = {
    &open_transactions,
    &open_transactions,
    nullptr,
    0,
    {&open_transactions.blocks, &open_transactions.blocks, 0, 0, nullptr, 0}};
// Sum of the caller sizes of all tracked blocks, headers excluded. Blocks parked in a MemPool
// still count, because they have not been freed.
size_t total_size = 0;
long allocation_count = 0;
long free_count = 0;
// Negative means no forced failures. A positive count is the number of allocations that still
// succeed; at 0 each one fails until mem_fail_after sets another value.
long fail_countdown = -1;

// Inverse of bytes_of. It is plain pointer arithmetic, so it holds only for the exact pointer
// tracked_alloc returned, not for one into the middle of a block.
BlockHeader* header_of(const void* block) {
    return reinterpret_cast<BlockHeader*>(const_cast<char*>(static_cast<const char*>(block)) -
                                          kHeaderSize);
}

void* bytes_of(BlockHeader* header) {
    return reinterpret_cast<char*>(header) + kHeaderSize;
}

const char* origin_text(const char* file) {
    return file ? file : "<Unknown>";
}

[[noreturn]] void tag_error(const BlockHeader* header, const char* file, int line) {
    printf("Memory tag error - %p - %s (%d)\n", static_cast<const void*>(header), origin_text(file),
           line);
    fflush(stdout);
    abort();
}

void unlink_block(BlockHeader* header) {
    header->prev->next = header->next;
    header->next->prev = header->prev;
    header->next = header->prev = header;
}

// Adds at the tail, so walking a ring from its head meets the blocks in the order they were added.
void append_block(BlockHeader* ring, BlockHeader* header) {
    header->prev = ring->prev;
    header->next = ring;
    ring->prev->next = header;
    ring->prev = header;
}

void release_block(BlockHeader* header) {
    // The clearing and the freed tag must survive the free() below, which an
    // optimiser would otherwise treat as making both stores dead.
    explicit_bzero(bytes_of(header), std::min(header->size, MEM_CLEARED_ON_FREE));
    *static_cast<volatile uint16_t*>(&header->tag) = kTagFreed;
    // The header is still needed here: its size corrects the total and its links take it out of
    // the ring, so both steps come before free.
    total_size -= header->size;
    free_count++;
    unlink_block(header);
    free(header);
}

// The ring must be empty by now, since the remaining blocks would link to a head that lies inside
// the record freed here.
void close_transaction(Transaction* txn) {
    kel_assert(txn->blocks.next == &txn->blocks);
    txn->prev->next = txn->next;
    txn->next->prev = txn->prev;
    free(txn);
}

void report_ring(FILE* stream, const BlockHeader* ring) {
    int index = 0;
    for (const BlockHeader* header = ring->next; header != ring; header = header->next) {
        fprintf(stream, "%-5d %6ld", index++, static_cast<long>(header->size));
        fprintf(stream, "  %s (%d)", origin_text(header->file), header->line);
        // A bad tag is only marked, not passed to tag_error, so the report can go on to the blocks
        // after it.
        if (header->tag != kTagLive) fprintf(stream, " INVALID");
        fprintf(stream, " [%p]\n", static_cast<const void*>(header));
    }
}

}  // namespace

void* tracked_alloc(Transaction* txn, size_t size, const char* file, int line) {
    kel_assert(size > 0);
    if (size > SIZE_MAX - kHeaderSize) return nullptr;  // the sum would wrap
    if (fail_countdown == 0) return nullptr;
    auto* header = static_cast<BlockHeader*>(malloc(kHeaderSize + size));
    if (!header) return nullptr;
    // Counted down only after malloc has succeeded. After mem_fail_after(2), two allocations
    // succeed, taking the count to 1 and then 0, and the third returns null.
    if (fail_countdown > 0) fail_countdown--;
    header->tag = kTagLive;
    header->size = size;
    header->file = file;
    header->line = static_cast<uint16_t>(line);
    append_block(txn ? &txn->blocks : &main_ring, header);
    total_size += size;
    allocation_count++;
    return bytes_of(header);
}

void* tracked_zalloc(Transaction* txn, size_t size, const char* file, int line) {
    void* block = tracked_alloc(txn, size, file, line);
    if (block) memset(block, 0, size);
    return block;
}

void tracked_free(void* block, const char* file, int line) {
    if (!block) return;
    BlockHeader* header = header_of(block);
    if (header->tag != kTagLive) tag_error(header, file, line);
    release_block(header);
}

// The length includes the NUL, so an empty string asks for one byte and meets tracked_alloc's size
// > 0 rule.
char* tracked_strdup(Transaction* txn, const char* text, const char* file, int line) {
    if (!text) return nullptr;
    size_t length = strlen(text) + 1;
    auto* copy = static_cast<char*>(tracked_alloc(txn, length, file, line));
    if (copy) memcpy(copy, text, length);
    return copy;
}

// Clears the caller's pointer as well, so a second call on the same variable does nothing.
void tracked_strfree(char** text, const char* file, int line) {
    kel_assert(text != nullptr);
    if (*text) {
        tracked_free(*text, file, line);
        *text = nullptr;
    }
}

// Record and data share one block, so a single free releases both, and a size of 0 is allowed.
// With null data the bytes are left uninitialised for the caller to fill.
Descriptor* alloc_descriptor(Transaction* txn, const void* data, size_t size, const char* file,
                             int line) {
    if (size > SIZE_MAX - sizeof(Descriptor)) return nullptr;
    auto* descr =
        static_cast<Descriptor*>(tracked_alloc(txn, sizeof(Descriptor) + size, file, line));
    if (!descr) return nullptr;
    descr->size = size;
    descr->data = reinterpret_cast<unsigned char*>(descr + 1);
    if (data && size) memcpy(descr->data, data, size);
    return descr;
}

size_t block_size(const void* block, const char* file, int line) {
    if (!block) return 0;
    BlockHeader* header = header_of(block);
    if (header->tag != kTagLive) tag_error(header, file, line);
    return header->size;
}

void check_block(const void* block, const char* file, int line) {
    if (!block) return;
    BlockHeader* header = header_of(block);
    if (header->tag != kTagLive) tag_error(header, file, line);
}

// Transactions do not nest: each has its own ring, and a commit hands its blocks to the main ring
// even when other transactions are open.
Transaction* begin_transaction(const char* file, int line) {
    auto* txn = static_cast<Transaction*>(malloc(sizeof(Transaction)));
    if (!txn) return nullptr;
    txn->file = file;
    txn->line = line;
    txn->blocks.next = txn->blocks.prev = &txn->blocks;
    txn->prev = open_transactions.prev;
    txn->next = &open_transactions;
    open_transactions.prev->next = txn;
    open_transactions.prev = txn;
    return txn;
}

// Blocks change rings without moving in memory, so pointers to them stay valid and total_size is
// unchanged. Taking from the front and appending keeps their order. The txn pointer is dead
// afterwards.
void commit_transaction(Transaction* txn, const char*, int) {
    kel_assert(txn != nullptr);
    while (txn->blocks.next != &txn->blocks) {
        BlockHeader* header = txn->blocks.next;
        unlink_block(header);
        append_block(&main_ring, header);
    }
    close_transaction(txn);
}

void rollback_transaction(Transaction* txn, const char*, int) {
    kel_assert(txn != nullptr);
    // release_block unlinks what it frees, so the front is a new block each time round. Blocks the
    // caller freed earlier have already left this ring.
    while (txn->blocks.next != &txn->blocks)
        release_block(txn->blocks.next);
    close_transaction(txn);
}

void write_memory_report(FILE* stream) {
    fprintf(stream, "Index   Size  File(Line) - total size %lu\n",
            static_cast<unsigned long>(total_size));
    report_ring(stream, &main_ring);
    for (Transaction* txn = open_transactions.next; txn != &open_transactions; txn = txn->next) {
        fprintf(stream, "* Transaction %s (%d)", origin_text(txn->file), txn->line);
        fprintf(stream, "\n");
        report_ring(stream, &txn->blocks);
    }
    fflush(stream);
}

void assert_clean_memory(const char* file, int line) {
    // An open transaction fails the check even when it holds no blocks. Pools must be drained
    // first, as their parked blocks keep total_size above 0.
    if (total_size == 0 && !mem_transactions_open()) return;
    fflush(stdout);
    fprintf(stderr, "Clean-memory assertion failed - %s (%d)\n", origin_text(file), line);
    fprintf(stderr, "Details are in memtrace.lst\n");
    if (FILE* report = fopen("memtrace.lst", "w")) {
        write_memory_report(report);
        fclose(report);
    }
    abort();
}

size_t mem_used() {
    return total_size;
}
long mem_allocations() {
    return allocation_count;
}
long mem_frees() {
    return free_count;
}
bool mem_transactions_open() {
    return open_transactions.next != &open_transactions;
}
void mem_fail_after(long count) {
    fail_countdown = count;
}

// --- Pools --------------------------------------------------------------------------------

void* pool_take(MemPool* pool, size_t size, const char* file, int line) {
    // A parked block stores the pointer to the next one in its own first bytes, so it must have
    // room for a pointer. The size is not compared with that of the parked block, so one pool must
    // serve a single size.
    kel_assert(size >= sizeof(void*));
    if (!pool->head) return tracked_zalloc(nullptr, size, file, line);
    void* block = pool->head;
    pool->head = *static_cast<void**>(block);
    pool->count--;
    // Wipes the link and the previous contents, so a reused block looks the same as one from
    // tracked_zalloc.
    memset(block, 0, size);
    return block;
}

// Skips the full clearing of pool_take: only the link bytes are reset, and the rest of a reused
// block is as it was when given back. A new block is all zeros, so callers cannot tell from the
// contents which they got.
void* pool_take_as_given(MemPool* pool, size_t size, const char* file, int line) {
    kel_assert(size >= sizeof(void*));
    if (!pool->head) return tracked_zalloc(nullptr, size, file, line);
    void* block = pool->head;
    pool->head = *static_cast<void**>(block);
    pool->count--;
    *static_cast<void**>(block) = nullptr;
    return block;
}

void pool_give(MemPool* pool, void* block, const char* file, int line) {
    if (!block) return;
    // With a limit of 2, a third block given back while two are parked is freed instead; a limit
    // of 0 parks nothing.
    if (pool->count >= pool->limit) {
        tracked_free(block, file, line);
        return;
    }
    *static_cast<void**>(block) = pool->head;
    // The last block given is the first taken again. It keeps its live tag and its place in its
    // ring while parked.
    pool->head = block;
    pool->count++;
}

void pool_drain(MemPool* pool, const char* file, int line) {
    while (void* block = pool->head) {
        // The link must be read before the free, which clears the start of the block.
        pool->head = *static_cast<void**>(block);
        tracked_free(block, file, line);
    }
    pool->count = 0;
}
