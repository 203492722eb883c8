// kelsymb - symbol tables (see kelsymb.h).
//
// The table keeps two null-terminated doubly linked lists per symbol: the
// table's symbol list (newest first unless sorted) and the symbol's bucket
// chain (always newest first, chosen by the FNV-1a hash of the name).
// Each symbol is one tracked block holding the record, its name and the
// value it was made with; a value set later is a separate tracked copy.  The data pointer belongs
// to the caller and is never freed here.
#include "kel/kelsymb.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kel/kelassert.h"
#include "kel/kelstr.h"

namespace {

// FNV-1a of the name: similar keys ("server:...", "mime:...") spread over
// the buckets, where a sum of the bytes would crowd them into a few.
uint32_t hash_of(const char* name) {
    uint32_t hash = 2166136261u;
    for (const unsigned char* byte = reinterpret_cast<const unsigned char*>(name); *byte; byte++)
        hash = (hash ^ *byte) * 16777619u;
    return hash;
}

unsigned char bucket_of(uint32_t hash) {
    return static_cast<unsigned char>(hash % kSymbolBuckets);
}

void link_first(SymbolTable* table, Symbol* symbol) {
    symbol->prev = nullptr;
    symbol->next = table->symbols;
    if (table->symbols) table->symbols->prev = symbol;
    table->symbols = symbol;

    Symbol*& bucket = table->buckets[symbol->hash];
    symbol->hash_prev = nullptr;
    symbol->hash_next = bucket;
    if (bucket) bucket->hash_prev = symbol;
    bucket = symbol;
}

void unlink_symbol(SymbolTable* table, Symbol* symbol) {
    if (symbol->prev)
        symbol->prev->next = symbol->next;
    else
        table->symbols = symbol->next;
    if (symbol->next) symbol->next->prev = symbol->prev;

    if (symbol->hash_prev)
        symbol->hash_prev->hash_next = symbol->hash_next;
    else
        table->buckets[symbol->hash] = symbol->hash_next;
    if (symbol->hash_next) symbol->hash_next->hash_prev = symbol->hash_prev;
}

void free_symbol(Symbol* symbol) {
    if (!symbol->inline_value) mem_strfree(&symbol->value);
    mem_free(symbol);
}

// The newest symbol of the name (whose hash is `hash`) at or after `from`
// in its bucket chain.
Symbol* find_in_chain(Symbol* from, const char* name, uint32_t hash) {
    for (Symbol* symbol = from; symbol; symbol = symbol->hash_next)
        if (symbol->name_hash == hash && strcmp(symbol->name, name) == 0) return symbol;
    return nullptr;
}

// Replaces the symbol's value by a copy of `value` (or none).  The old value
// is kept when the copy cannot be made; returns false then.
bool replace_value(Symbol* symbol, const char* value) {
    char* copy = nullptr;
    if (value) {
        copy = mem_strdup(value);
        if (!copy) return false;
    }
    if (!symbol->inline_value) mem_strfree(&symbol->value);
    symbol->value = copy;
    symbol->inline_value = false;
    return true;
}

// A symbol without a value reads as the empty text.
const char* value_text(const Symbol* symbol) {
    return symbol->value ? symbol->value : "";
}

int compare_names(const Symbol* left, const Symbol* right) {
    return strcmp(left->name, right->name);
}

int compare_entries(const void* left, const void* right, void* compare) {
    SymbolCompare function = *static_cast<SymbolCompare*>(compare);
    return function(*static_cast<Symbol* const*>(left), *static_cast<Symbol* const*>(right));
}

// Rebuilds the symbol list in the order of the array.
void relink_list(SymbolTable* table, Symbol** order, int count) {
    for (int index = 0; index < count; index++) {
        order[index]->prev = index > 0 ? order[index - 1] : nullptr;
        order[index]->next = index + 1 < count ? order[index + 1] : nullptr;
    }
    table->symbols = order[0];
}

}  // namespace

SymbolTable* create_symbol_table(const char* file, int line) {
    return static_cast<SymbolTable*>(tracked_zalloc(nullptr, sizeof(SymbolTable), file, line));
}

void destroy_symbol_table(SymbolTable* table) {
    if (!table) return;
    empty_symbol_table(table);
    mem_free(table);
}

void empty_symbol_table(SymbolTable* table) {
    if (!table) return;
    Symbol* symbol = table->symbols;
    while (symbol) {
        Symbol* next = symbol->next;
        free_symbol(symbol);
        symbol = next;
    }
    table->symbols = nullptr;
    for (Symbol*& bucket : table->buckets)
        bucket = nullptr;
    table->size = 0;
}

Symbol* lookup_symbol(const SymbolTable* table, const char* name) {
    kel_assert(table != nullptr);
    kel_assert(name != nullptr);
    uint32_t hash = hash_of(name);
    return find_in_chain(table->buckets[bucket_of(hash)], name, hash);
}

Symbol* create_symbol(SymbolTable* table, const char* name, const char* value, const char* file,
                      int line) {
    kel_assert(table != nullptr);
    kel_assert(name != nullptr);
    // One block holds the record, the name and the first value.
    size_t name_size = strlen(name) + 1;
    size_t value_size = value ? strlen(value) + 1 : 0;
    auto* symbol = static_cast<Symbol*>(
        tracked_alloc(nullptr, sizeof(Symbol) + name_size + value_size, file, line));
    if (!symbol) return nullptr;
    *symbol = Symbol{};
    symbol->name = reinterpret_cast<char*>(symbol + 1);
    memcpy(symbol->name, name, name_size);
    if (value) {
        symbol->value = symbol->name + name_size;
        memcpy(symbol->value, value, value_size);
        symbol->inline_value = true;
    }
    symbol->name_hash = hash_of(name);
    symbol->hash = bucket_of(symbol->name_hash);
    link_first(table, symbol);
    table->size++;
    return symbol;
}

Symbol* assume_symbol(SymbolTable* table, const char* name, const char* value, const char* file,
                      int line) {
    Symbol* symbol = lookup_symbol(table, name);
    if (!symbol) return create_symbol(table, name, value, file, line);
    if (symbol->value && value && strcmp(symbol->value, value) != 0) {
        if (!replace_value(symbol, value)) return nullptr;
    }
    return symbol;
}

Symbol* delete_symbol(SymbolTable* table, Symbol* symbol) {
    kel_assert(table != nullptr);
    kel_assert(symbol != nullptr);
    Symbol* older = find_in_chain(symbol->hash_next, symbol->name, symbol->name_hash);
    unlink_symbol(table, symbol);
    free_symbol(symbol);
    table->size--;
    return older;
}

void set_symbol_value(Symbol* symbol, const char* value) {
    kel_assert(symbol != nullptr);
    replace_value(symbol, value);
}

const char* symbol_value(const SymbolTable* table, const char* name, const char* default_value) {
    const Symbol* symbol = lookup_symbol(table, name);
    return symbol ? symbol->value : default_value;
}

int symbol_number(const SymbolTable* table, const char* name, int default_value) {
    const Symbol* symbol = lookup_symbol(table, name);
    if (!symbol) return default_value;
    long number = strtol(value_text(symbol), nullptr, 10);
    // Out-of-range text is clamped rather than wrapped.
    if (number > INT_MAX) return INT_MAX;
    if (number < INT_MIN) return INT_MIN;
    return static_cast<int>(number);
}

bool symbol_boolean(const SymbolTable* table, const char* name, bool default_value) {
    const Symbol* symbol = lookup_symbol(table, name);
    if (!symbol) return default_value;
    switch (value_text(symbol)[0]) {
        case 'n':
        case 'N':
        case 'f':
        case 'F':
        case '0':
            return false;
        default:
            return true;
    }
}

const char* symbol_name(const Symbol* symbol) {
    kel_assert(symbol != nullptr);
    return symbol->name;
}

int for_each_symbol(SymbolTable* table, SymbolFunction function, void* extra) {
    kel_assert(table != nullptr);
    kel_assert(function != nullptr);
    int count = 0;
    // The next symbol is taken first, so the function may delete the current one.
    for (Symbol* symbol = table->symbols; symbol;) {
        Symbol* next = symbol->next;
        if (!function(symbol, extra)) return -count;
        count++;
        symbol = next;
    }
    return count;
}

void sort_symbols(SymbolTable* table, SymbolCompare compare) {
    kel_assert(table != nullptr);
    if (table->size <= 0) return;
    auto* order = static_cast<Symbol**>(mem_alloc(sizeof(Symbol*) * table->size));
    if (!order) return;
    int count = 0;
    for (Symbol* symbol = table->symbols; symbol && count < table->size; symbol = symbol->next)
        order[count++] = symbol;
    SymbolCompare function = compare ? compare : compare_names;
    qsort_r(order, count, sizeof(Symbol*), compare_entries, &function);
    relink_list(table, order, count);
    mem_free(order);
}

char** export_symbols(const SymbolTable* table, const char* file, int line) {
    if (!table) return nullptr;
    // All blocks or none: a failed allocation rolls back the strings made so far.
    Transaction* txn = begin_transaction(file, line);
    if (!txn) return nullptr;
    auto* strings = static_cast<char**>(
        tracked_alloc(txn, sizeof(char*) * (static_cast<size_t>(table->size) + 1), file, line));
    if (!strings) {
        rollback_transaction(txn, file, line);
        return nullptr;
    }
    int count = 0;
    for (const Symbol* symbol = table->symbols; symbol; symbol = symbol->next) {
        const char* value = value_text(symbol);
        size_t size = strlen(symbol->name) + 1 + strlen(value) + 1;
        auto* text = static_cast<char*>(tracked_alloc(txn, size, file, line));
        if (!text) {
            rollback_transaction(txn, file, line);
            return nullptr;
        }
        snprintf(text, size, "%s=%s", symbol->name, value);
        strings[count++] = text;
    }
    strings[count] = nullptr;
    commit_transaction(txn, file, line);
    return strings;
}

SymbolTable* import_symbols(char** strings, const char* file, int line) {
    if (!strings) return nullptr;
    SymbolTable* table = create_symbol_table(file, line);
    if (!table) return nullptr;
    for (char** entry = strings; *entry; entry++) {
        const char* equals = strchr(*entry, '=');
        if (!equals) continue;
        std::string name(*entry, static_cast<size_t>(equals - *entry));
        if (!assume_symbol(table, name.c_str(), equals + 1, file, line)) {
            destroy_symbol_table(table);
            return nullptr;
        }
    }
    return table;
}

Descriptor* export_symbols_packed(const SymbolTable* table, const char* file, int line) {
    char** strings = export_symbols(table, file, line);
    if (!strings) return nullptr;
    Descriptor* block = pack_strings(strings, file, line);
    free_strings(strings);
    return block;
}

SymbolTable* import_symbols_packed(const Descriptor* block, const char* file, int line) {
    if (!block) return nullptr;
    char** strings = unpack_strings(block, file, line);
    if (!strings) return nullptr;
    SymbolTable* table = import_symbols(strings, file, line);
    free_strings(strings);
    return table;
}
