// Tests of symbol tables (kelsymb): shadowing of equal names, assume and
// delete rules, typed reads, iteration, sorting, export and import (plain
// and packed), and that a failed allocation leaves nothing behind.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "kel/kelmem.h"
#include "kel/kelstr.h"
#include "kel/kelsymb.h"

namespace {

// "ab" and "ba" have the same byte sum, so they share a bucket chain.
constexpr const char* kTwinA = "ab";
constexpr const char* kTwinB = "ba";

// A test has to free whatever it obtains besides the table itself, such as exported strings,
// packed blocks and imported tables. TearDown destroys only the shared table and then expects
// memory use to be back at the level SetUp recorded.
class SymbolTableTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // In this style a death test starts the test binary afresh for its child process, so the
        // child comes through SetUp again and builds its own table before the statement that must
        // die.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // Read before the table is created. Taken afterwards, the figure would include the table
        // and TearDown's comparison would fail.
        used_before = mem_used();
        table = sym_create_table();
        ASSERT_NE(table, nullptr);
    }
    void TearDown() override {
        // A budget still in force when a test ends would otherwise carry over into the next one.
        mem_fail_after(-1);
        destroy_symbol_table(table);
        EXPECT_EQ(mem_used(), used_before);
    }

    // Names in list order.
    std::vector<std::string> names() const {
        std::vector<std::string> result;
        for (const Symbol* symbol = table->symbols; symbol; symbol = symbol->next) {
            // Checks the back link of each neighbour while walking forward, so any test that
            // compares names() also tests that both directions of the list agree. The prev of the
            // first symbol is not covered here.
            if (symbol->next) {
                EXPECT_EQ(symbol->next->prev, symbol);
            }
            result.emplace_back(symbol_name(symbol));
        }
        return result;
    }

    size_t used_before = 0;
    SymbolTable* table = nullptr;
};

TEST_F(SymbolTableTest, NewestOfEqualNamesShadowsAndDeleteReturnsTheOlder) {
    Symbol* first = sym_create(table, "a", "1");
    // sym_create does not look for an existing symbol of the name, so this adds a second one and
    // the size becomes 2.
    Symbol* second = sym_create(table, "a", "2");
    ASSERT_NE(first, second);
    EXPECT_EQ(table->size, 2);
    EXPECT_EQ(lookup_symbol(table, "a"), second);

    // The result is the symbol that the deletion uncovers: the older "a" here, and null below once
    // no symbol of that name is left.
    EXPECT_EQ(delete_symbol(table, second), first);
    EXPECT_EQ(table->size, 1);
    EXPECT_EQ(lookup_symbol(table, "a"), first);
    EXPECT_EQ(delete_symbol(table, first), nullptr);
    EXPECT_EQ(table->size, 0);
    EXPECT_EQ(lookup_symbol(table, "a"), nullptr);
}

TEST_F(SymbolTableTest, NamesSharingABucketAreToldApartExactly) {
    Symbol* older_a = sym_create(table, kTwinA, "old");
    Symbol* twin_b = sym_create(table, kTwinB, "b");
    // Created in this order, "ba" lies between the two "ab" symbols in their common chain, so
    // finding the older "ab" means stepping over a different name.
    Symbol* newer_a = sym_create(table, kTwinA, "new");
    sym_create(table, "AB", "upper");
    EXPECT_EQ(lookup_symbol(table, kTwinB), twin_b);
    EXPECT_EQ(lookup_symbol(table, kTwinA), newer_a);
    // Names are compared with case: neither "ab" nor "AB" answers for "Ab".
    EXPECT_EQ(lookup_symbol(table, "Ab"), nullptr);
    // The older symbol of the name is found past the other name in the chain.
    EXPECT_EQ(delete_symbol(table, newer_a), older_a);
    EXPECT_EQ(lookup_symbol(table, kTwinA), older_a);
    EXPECT_STREQ(symbol_value(table, "AB", nullptr), "upper");
}

TEST_F(SymbolTableTest, ListRunsNewestFirstAndDeleteKeepsItLinked) {
    sym_create(table, "one", nullptr);
    Symbol* two = sym_create(table, "two", nullptr);
    sym_create(table, "three", nullptr);
    EXPECT_EQ(names(), (std::vector<std::string>{"three", "two", "one"}));
    // Takes out the middle symbol, which has a neighbour on both sides. The deletion after it
    // takes the head, where table->symbols itself has to move on.
    delete_symbol(table, two);
    EXPECT_EQ(names(), (std::vector<std::string>{"three", "one"}));
    delete_symbol(table, table->symbols);
    EXPECT_EQ(names(), (std::vector<std::string>{"one"}));
}

TEST_F(SymbolTableTest, AssumeSymbolReplacesOnlyADifferentSetValue) {
    Symbol* older = sym_create(table, "x", "1");
    Symbol* keep = sym_create(table, "k", "same");
    sym_create(table, "y", "2");
    // Keeps the address, not the text, so the check below can tell that assuming an equal value
    // left the stored string where it was.
    const char* value_before = keep->value;

    EXPECT_EQ(sym_assume(table, "k", "same"), keep);
    EXPECT_EQ(keep->value, value_before);
    EXPECT_EQ(sym_assume(table, "k", "other"), keep);
    EXPECT_STREQ(keep->value, "other");
    // A null value asks only for the symbol to exist; a value already set stays.
    EXPECT_EQ(sym_assume(table, "k", nullptr), keep);
    EXPECT_STREQ(keep->value, "other");
    EXPECT_EQ(names(), (std::vector<std::string>{"y", "k", "x"}));
    EXPECT_EQ(lookup_symbol(table, "k"), keep);

    // The reverse case: a symbol whose value is null is found and returned, but sym_assume does
    // not fill in the value.
    set_symbol_value(older, nullptr);
    EXPECT_EQ(sym_assume(table, "x", "3"), older);
    EXPECT_EQ(older->value, nullptr);

    Symbol* created = sym_assume(table, "new", "v");
    ASSERT_NE(created, nullptr);
    EXPECT_STREQ(created->value, "v");
    // x, k, y and "new": the four calls that found an existing symbol added none.
    EXPECT_EQ(table->size, 4);
}

TEST_F(SymbolTableTest, SymbolValueGivesTheDefaultOnlyForAMissingName) {
    sym_create(table, "empty", "");
    sym_create(table, "name", "value");
    EXPECT_STREQ(symbol_value(table, "name", "dflt"), "value");
    // An empty value counts as present, so the default is not used.
    EXPECT_STREQ(symbol_value(table, "empty", "dflt"), "");
    EXPECT_STREQ(symbol_value(table, "missing", "dflt"), "dflt");
}

TEST_F(SymbolTableTest, SymbolBooleanReadsTheFirstCharacter) {
    struct Case {
        const char* value;
        bool expected;
    };
    // Only n, f and 0 as first character, in either case for the letters, give false here. "on"
    // and even the empty text give true.
    const Case cases[] = {{"Yes", true}, {"TRUE", true}, {"1", true},      {"on", true},
                          {"", true},    {"no", false},  {"False", false}, {"0", false},
                          {"N", false},  {"f", false}};
    for (const Case& c : cases) {
        // Each pass adds one more "flag" that shadows the earlier ones, so the read sees the value
        // of this pass. The shadowed symbols stay until TearDown.
        sym_create(table, "flag", c.value);
        // The default is the opposite of the expected result, so a read that wrongly fell back to
        // it would fail.
        EXPECT_EQ(symbol_boolean(table, "flag", !c.expected), c.expected) << c.value;
    }
    EXPECT_TRUE(symbol_boolean(table, "missing", true));
    EXPECT_FALSE(symbol_boolean(table, "missing", false));
}

TEST_F(SymbolTableTest, SymbolNumberReadsLeadingDecimalDigits) {
    struct Case {
        const char* value;
        int expected;
    };
    // Reading skips leading blanks, takes a sign and stops at the first character that is no
    // decimal digit, so "0x10" ends at the x and gives 0. Values beyond the range of int are
    // clamped to its nearest end instead of wrapping.
    const Case cases[] = {{"12abc", 12},
                          {"abc", 0},
                          {"-7", -7},
                          {" 42", 42},
                          {"", 0},
                          {"0x10", 0},
                          {"99999999999", INT_MAX},
                          {"-99999999999", INT_MIN}};
    for (const Case& c : cases) {
        sym_create(table, "n", c.value);
        // No case expects -1, so a result taken from the default would show up as a failure.
        EXPECT_EQ(symbol_number(table, "n", -1), c.expected) << c.value;
    }
    EXPECT_EQ(symbol_number(table, "missing", 17), 17);
}

TEST_F(SymbolTableTest, TypedReadsTakeAMissingValueAsEmptyText) {
    sym_create(table, "bare", nullptr);
    // The name exists, so its null value is returned and not the default. Callers of symbol_value
    // must therefore allow for null even when they pass a default.
    EXPECT_EQ(symbol_value(table, "bare", "dflt"), nullptr);
    // Null reads like "": 0 as a number and true as a boolean, matching the empty cases of the two
    // tests above.
    EXPECT_EQ(symbol_number(table, "bare", 5), 0);
    EXPECT_TRUE(symbol_boolean(table, "bare", false));
}

// State that visit() gets through the untyped extra pointer. It records the names seen and decides
// whether to stop early or to delete along the way.
struct Visit {
    std::vector<std::string> names;
    // The largest size_t is never reached by names.size(), so by default the walk isn't cut short.
    size_t stop_after = SIZE_MAX;
    SymbolTable* table = nullptr;  // when set, each visited symbol is deleted
};

bool visit(Symbol* symbol, void* extra) {
    auto* state = static_cast<Visit*>(extra);
    // Tested before the name is recorded, so names holds exactly the calls that returned true.
    // With stop_after 2 the third call returns false and adds nothing.
    if (state->names.size() == state->stop_after) return false;
    state->names.emplace_back(symbol_name(symbol));
    // The name has been copied into the vector by now; the symbol must not be touched after this
    // call.
    if (state->table) delete_symbol(state->table, symbol);
    return true;
}

TEST_F(SymbolTableTest, ForEachSymbolCountsTrueCallsAndNegatesOnFalse) {
    // Created in reverse because the list runs newest first, which makes the visiting order a, b,
    // c.
    for (const char* name : {"c", "b", "a"})
        sym_create(table, name, nullptr);
    Visit all;
    EXPECT_EQ(for_each_symbol(table, visit, &all), 3);
    EXPECT_EQ(all.names, (std::vector<std::string>{"a", "b", "c"}));

    Visit two;
    two.stop_after = 2;
    // Two calls returned true before the third returned false, hence -2. The sign tells a stopped
    // walk from a complete one.
    EXPECT_EQ(for_each_symbol(table, visit, &two), -2);
    EXPECT_EQ(two.names, (std::vector<std::string>{"a", "b"}));

    Visit deleting;
    deleting.table = table;
    // The callback may delete the symbol it is given, so for_each_symbol cannot rely on that
    // symbol once the callback has returned.
    EXPECT_EQ(for_each_symbol(table, visit, &deleting), 3);
    EXPECT_EQ(table->size, 0);
    EXPECT_EQ(table->symbols, nullptr);
}

// Swapping the operands reverses the order. strcmp compares bytes as unsigned, so "\xe9" ranks
// above the ASCII letters and comes first.
int by_name_descending(const Symbol* left, const Symbol* right) {
    return strcmp(right->name, left->name);
}

TEST_F(SymbolTableTest, SortSymbolsOrdersTheListAndKeepsLookups) {
    // Sorting an empty table must be harmless and leave the list empty.
    sort_symbols(table, nullptr);
    EXPECT_EQ(table->symbols, nullptr);

    // Has the same name as a symbol from the loop below but the value "old", which lets the later
    // checks tell the two "b" symbols apart.
    Symbol* older_b = sym_create(table, "b", "old");
    for (const char* name : {"b", "a", "c", "\xe9", "B"})
        sym_create(table, name, name);
    sort_symbols(table, nullptr);
    // The default order goes by byte value: "B" (0x42) before "a" (0x61), and 0xe9 last because
    // bytes count as unsigned.
    EXPECT_EQ(names(), (std::vector<std::string>{"B", "a", "b", "b", "c", "\xe9"}));
    // Sorting moves symbols in the list but must not change which of two equal names shadows the
    // other: the newer "b" is still the one found, and deleting it uncovers older_b.
    EXPECT_STREQ(symbol_value(table, "b", nullptr), "b");
    for (const char* name : {"a", "c", "B", "\xe9"})
        EXPECT_STREQ(symbol_value(table, name, nullptr), name);
    EXPECT_EQ(delete_symbol(table, lookup_symbol(table, "b")), older_b);

    sort_symbols(table, by_name_descending);
    EXPECT_EQ(names(), (std::vector<std::string>{"\xe9", "c", "b", "a", "B"}));
    // names() does not look at the prev of the first symbol, so it is checked separately.
    EXPECT_EQ(table->symbols->prev, nullptr);
    // A sort is done once and not kept up: a new symbol goes to the front whatever its name.
    sym_create(table, "new", nullptr);
    EXPECT_EQ(names().front(), "new");
}

TEST_F(SymbolTableTest, SortSymbolsLeavesTheListAloneWhenMemoryIsExhausted) {
    for (const char* name : {"b", "a", "c"})
        sym_create(table, name, nullptr);
    // With a budget of 0 the first allocation fails. The sort must then give up before relinking
    // anything, so the list keeps its newest-first order c, a, b.
    mem_fail_after(0);
    sort_symbols(table, nullptr);
    mem_fail_after(-1);
    EXPECT_EQ(names(), (std::vector<std::string>{"c", "a", "b"}));
}

TEST_F(SymbolTableTest, EmptyTableFreesSymbolsAndStaysUsable) {
    for (const char* name : {"a", "b", kTwinA, kTwinB})
        sym_create(table, name, "v");
    empty_symbol_table(table);
    EXPECT_EQ(table->size, 0);
    EXPECT_EQ(table->symbols, nullptr);
    // Lookup has to be reset together with the list, or it would still reach symbols that have
    // been freed.
    EXPECT_EQ(lookup_symbol(table, kTwinA), nullptr);
    sym_create(table, "a", "again");
    EXPECT_STREQ(symbol_value(table, "a", nullptr), "again");
    // Emptying and destroying accept a null table, unlike lookup_symbol and sym_create, which
    // assert.
    empty_symbol_table(nullptr);
    destroy_symbol_table(nullptr);
}

TEST_F(SymbolTableTest, ExportWritesNameEqualsValueInListOrder) {
    sym_create(table, "a", "1");
    sym_create(table, "bare", nullptr);
    sym_create(table, "c", "x=y");
    char** strings = export_symbols(table, __FILE__, __LINE__);
    ASSERT_NE(strings, nullptr);
    std::vector<std::string> exported;
    // A null pointer ends the exported array; no count is returned.
    for (char** entry = strings; *entry; entry++)
        exported.emplace_back(*entry);
    // A null value is written as "bare=", just as an empty one would be, so an export cannot tell
    // the two apart.
    EXPECT_EQ(exported, (std::vector<std::string>{"c=x=y", "bare=", "a=1"}));
    free_strings(strings);
    EXPECT_EQ(export_symbols(nullptr, __FILE__, __LINE__), nullptr);
}

TEST_F(SymbolTableTest, ImportSplitsAtTheFirstEqualsAndSkipsTheRest) {
    // import_symbols takes char pointers, so the entries are writable arrays and not string
    // literals.
    char a[] = "a=1", b[] = "b", c[] = "c=x=y", again[] = "a=2", empty[] = "=e";
    char* strings[] = {a, b, c, again, empty, nullptr};
    SymbolTable* imported = import_symbols(strings, __FILE__, __LINE__);
    ASSERT_NE(imported, nullptr);
    // Five entries give three symbols: "b" has no equals sign and is skipped, "a=2" replaces the
    // value of "a" without adding a symbol, and "=e" makes one with an empty name.
    EXPECT_EQ(imported->size, 3);
    EXPECT_STREQ(symbol_value(imported, "a", nullptr), "2");
    EXPECT_STREQ(symbol_value(imported, "c", nullptr), "x=y");
    EXPECT_STREQ(symbol_value(imported, "", nullptr), "e");
    EXPECT_EQ(lookup_symbol(imported, "b"), nullptr);
    destroy_symbol_table(imported);
    EXPECT_EQ(import_symbols(nullptr, __FILE__, __LINE__), nullptr);
}

TEST_F(SymbolTableTest, PackedExportAndImportRoundTrip) {
    sym_create(table, "path", "/usr/bin");
    sym_create(table, "empty", "");
    sym_create(table, "eq", "a=b");
    Descriptor* block = export_symbols_packed(table, __FILE__, __LINE__);
    ASSERT_NE(block, nullptr);
    // Each entry ends in a zero byte, and the literal's own terminator adds one more as the end of
    // the block: 7 + 7 + 14 + 1 = 29 bytes. That is why sizeof, and not strlen, gives the expected
    // size.
    const char expected[] = "eq=a=b\0empty=\0path=/usr/bin\0";
    ASSERT_EQ(block->size, sizeof expected);
    EXPECT_EQ(memcmp(block->data, expected, sizeof expected), 0);

    SymbolTable* copy = import_symbols_packed(block, __FILE__, __LINE__);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->size, 3);
    EXPECT_STREQ(symbol_value(copy, "path", nullptr), "/usr/bin");
    EXPECT_STREQ(symbol_value(copy, "empty", nullptr), "");
    EXPECT_STREQ(symbol_value(copy, "eq", nullptr), "a=b");
    destroy_symbol_table(copy);
    mem_free(block);
    EXPECT_EQ(export_symbols_packed(nullptr, __FILE__, __LINE__), nullptr);
    EXPECT_EQ(import_symbols_packed(nullptr, __FILE__, __LINE__), nullptr);
}

// Runs `make` with an allocation budget of 0, 1, 2 ... until it succeeds.
// Every failing run must return none and leave no block behind; returns the
// number of allocations the operation needed.
template <class Make, class Release>
long budget_needed(Make make, Release release) {
    // The limit ends the loop for an operation that never succeeds; 64 is well above the counts
    // expected below.
    for (long budget = 0; budget < 64; budget++) {
        size_t used = mem_used();
        // The budget covers make() alone. It is lifted before release and the checks, which must
        // not run under it.
        mem_fail_after(budget);
        auto* result = make();
        mem_fail_after(-1);
        if (result) {
            release(result);
            // release has to undo all that make did, or the successful run would look like a leak.
            EXPECT_EQ(mem_used(), used);
            // All smaller budgets failed, so the first that succeeds equals the number of
            // allocations: if 0, 1 and 2 fail and 3 works, the operation needs 3.
            return budget;
        }
        EXPECT_EQ(mem_used(), used) << "after a failure with budget " << budget;
    }
    ADD_FAILURE() << "never succeeded";
    return -1;
}

TEST_F(SymbolTableTest, FailedAllocationsLeaveNothingBehind) {
    for (const char* name : {"a", "b", "c"})
        sym_create(table, name, "value");
    char a[] = "a=1", b[] = "b=2";
    char* strings[] = {a, b, nullptr};

    EXPECT_EQ(budget_needed([&] { return sym_create(table, "new", "value"); },
                            [&](Symbol* symbol) { delete_symbol(table, symbol); }),
              1);
    // Neither the failed creation nor the one that was created and deleted may change the count.
    EXPECT_EQ(table->size, 3);
    EXPECT_EQ(
        budget_needed([&] { return export_symbols(table, __FILE__, __LINE__); }, free_strings), 4);
    // Three fits one allocation for the table and one for each of the two symbols, as sym_create
    // needs one.
    EXPECT_EQ(budget_needed([&] { return import_symbols(strings, __FILE__, __LINE__); },
                            destroy_symbol_table),
              3);
    // Only a lower bound is fixed: a result above 4 means that budgets 0 to 4 each failed and were
    // checked for leftovers. The -1 of a run that never succeeds fails this test too.
    EXPECT_GT(budget_needed([&] { return export_symbols_packed(table, __FILE__, __LINE__); },
                            [](Descriptor* block) { mem_free(block); }),
              4);
    // Made without a budget, since the import below needs a valid block as input; the blocks made
    // above were released by budget_needed.
    Descriptor* block = export_symbols_packed(table, __FILE__, __LINE__);
    ASSERT_NE(block, nullptr);
    EXPECT_GT(budget_needed([&] { return import_symbols_packed(block, __FILE__, __LINE__); },
                            destroy_symbol_table),
              7);
    mem_free(block);
}

TEST_F(SymbolTableTest, MissingTableOrNameIsAnAssertionFailure) {
    // Each statement runs in a child process, so the table of this process is untouched and
    // TearDown can destroy it as usual.
    EXPECT_DEATH(lookup_symbol(nullptr, "a"), "Assertion failed!");
    EXPECT_DEATH(sym_create(nullptr, "a", "1"), "Assertion failed!");
    EXPECT_DEATH(sym_create(table, nullptr, "1"), "Assertion failed!");
    EXPECT_DEATH(delete_symbol(table, nullptr), "Assertion failed!");
}

}  // namespace
