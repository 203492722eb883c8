// kelsymb - symbol tables: hashed tables of named string values.
//
// Each Symbol has a name and the value it was made with (stored in the same
// allocation; a value set later is an own copy), or no value, and an untyped
// data pointer owned by the caller.  Names are compared exactly; callers that
// want case-insensitive names normalise their keys first.  Several symbols
// may share a name: a look-up finds the newest.
// The symbol list runs newest first unless sorted; sorting never touches the
// bucket chains, so look-ups stay valid.  All memory comes from kelmem.
#pragma once

#include <cstdint>

#include "kel/kelmem.h"

constexpr int kSymbolBuckets = 256;

struct Symbol {
    Symbol* next;  // symbol list of the table
    Symbol* prev;
    Symbol* hash_next;  // bucket chain, newest first
    Symbol* hash_prev;
    char* name;          // points behind the record
    char* value;         // own copy, or none (the first one lies in the record's block)
    void* data;          // owned by the caller
    unsigned char hash;  // the bucket
    bool inline_value;   // value lies behind the name, in the record's block
    uint32_t name_hash;  // of the whole name, compared before the names are
};

struct SymbolTable {
    Symbol* symbols;  // first of the symbol list
    Symbol* buckets[kSymbolBuckets];
    int size;  // number of symbols
};

SymbolTable* create_symbol_table(const char* file, int line);
void destroy_symbol_table(SymbolTable* table);  // none is allowed
void empty_symbol_table(SymbolTable* table);    // none is allowed
Symbol* lookup_symbol(const SymbolTable* table, const char* name);
// Always creates a new symbol (no duplicate check); none when out of memory.
Symbol* create_symbol(SymbolTable* table, const char* name, const char* value, const char* file,
                      int line);
// Creates the symbol when the name is new; replaces the value of an existing
// one only when both values are set and differ.
Symbol* assume_symbol(SymbolTable* table, const char* name, const char* value, const char* file,
                      int line);
// Removes and frees a symbol; returns the next older symbol of the same name.
Symbol* delete_symbol(SymbolTable* table, Symbol* symbol);
void set_symbol_value(Symbol* symbol, const char* value);
const char* symbol_value(const SymbolTable* table, const char* name, const char* default_value);
int symbol_number(const SymbolTable* table, const char* name, int default_value);
bool symbol_boolean(const SymbolTable* table, const char* name, bool default_value);
const char* symbol_name(const Symbol* symbol);

// Calls function(symbol, extra) for each symbol in list order until it
// returns false; returns the number of true results, negated if one was false.
using SymbolFunction = bool (*)(Symbol* symbol, void* extra);
int for_each_symbol(SymbolTable* table, SymbolFunction function, void* extra);

// Sorts the symbol list; compare is strcmp-like, none sorts by name.
using SymbolCompare = int (*)(const Symbol* left, const Symbol* right);
void sort_symbols(SymbolTable* table, SymbolCompare compare);

// "name=value" strings in list order, ending with none; free with
// free_strings (kelstr).  None for a missing table.
char** export_symbols(const SymbolTable* table, const char* file, int line);
// A new table from "name=value" strings (split at the first "="; strings
// without "=" are skipped).  None for a missing array.
SymbolTable* import_symbols(char** strings, const char* file, int line);
// The same through a string block (see kelstr: pack_strings).
Descriptor* export_symbols_packed(const SymbolTable* table, const char* file, int line);
SymbolTable* import_symbols_packed(const Descriptor* block, const char* file, int line);

#define sym_create_table() create_symbol_table(__FILE__, __LINE__)
#define sym_create(table, name, value) create_symbol((table), (name), (value), __FILE__, __LINE__)
#define sym_assume(table, name, value) assume_symbol((table), (name), (value), __FILE__, __LINE__)
