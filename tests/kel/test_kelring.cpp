// Tests of rings (kelnode) and rings of copied blocks (kellist): the relink
// primitive, node creation and removal, push/pop of blocks, and comb sort
// of a ring compared pass by pass with the same algorithm over an array.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <utility>
#include <vector>

#include "kel/kellist.h"
#include "kel/kelmem.h"
#include "kel/kelnode.h"

namespace {

// Exercises rings on heap nodes, on stack nodes and on copied blocks, using a fixture whose head
// is a plain member and never a heap node. Tests usually build a ring through append_item, act on
// it, and read it back with ring_values, which checks the links as it walks. After each test the
// fixture destroys what is still linked and compares the memory count with the one taken at the
// start. So stack nodes must be unlinked before a test ends, and loose heap nodes destroyed by
// hand. The sort tests also share seen_pairs, which has to be cleared before a recorded sort.
struct Item {
    RingNode ring;
    int value;
};

// Checks that every next/prev pair of the ring agrees and returns the
// values of its items, front to end.
std::vector<int> ring_values(RingNode* head) {
    // The head's own links are checked only through its neighbours, so in an empty ring nothing is
    // checked.
    std::vector<int> values;
    for (RingNode* node = head->next; node != head; node = node->next) {
        EXPECT_EQ(node->next->prev, node);
        EXPECT_EQ(node->prev->next, node);
        values.push_back(ring_record<Item>(node)->value);
    }
    return values;
}

Item* append_item(RingNode* head, int value) {
    // The node before the head is the last one, so creating after it appends at the back. In an
    // empty ring head->prev is the head itself.
    auto* item = ring_record<Item>(node_create(head->prev, sizeof(Item)));
    item->value = value;
    return item;
}

// Ends only because node_destroy also unlinks the node, which moves head->next on. Every node
// still linked must come from node_create or push_block.
void destroy_ring(RingNode* head) {
    while (!ring_empty(head))
        node_destroy(head->next);
}

class RingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The threadsafe style runs each death test in a freshly started copy of the program, so
        // the parent's ring is untouched by the failing call.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        used_before = mem_used();
        ring_init(&head);
    }
    void TearDown() override {
        destroy_ring(&head);
        EXPECT_EQ(mem_used(), used_before);
    }
    size_t used_before = 0;
    RingNode head{};
};

TEST_F(RingTest, RelinkInsertsASelfLinkedNodeAndRemovesALinkedOne) {
    Item left{{}, 1}, middle{{}, 2}, right{{}, 3};
    for (Item* item : {&left, &middle, &right})
        ring_init(&item->ring);
    link_after(&left.ring, &head);
    link_after(&right.ring, &left.ring);

    // The same call with the same arguments toggles: the values go from 1, 3 to 1, 2, 3, and the
    // second call takes 2 out again and leaves it linked to itself.
    relink(&left.ring, &middle.ring, &right.ring);
    EXPECT_EQ(ring_values(&head), (std::vector<int>{1, 2, 3}));

    relink(&left.ring, &middle.ring, &right.ring);
    EXPECT_EQ(ring_values(&head), (std::vector<int>{1, 3}));
    EXPECT_EQ(middle.ring.next, &middle.ring);
    EXPECT_EQ(middle.ring.prev, &middle.ring);

    unlink_node(&left.ring);
    unlink_node(&left.ring);  // a self-linked node stays self-linked
    EXPECT_EQ(left.ring.next, &left.ring);
    link_before(&left.ring, &right.ring);
    EXPECT_EQ(ring_values(&head), (std::vector<int>{1, 3}));
    unlink_node(&left.ring);
    unlink_node(&right.ring);
    EXPECT_TRUE(ring_empty(&head));
    // An empty walk does not look at head.prev, so it is checked here.
    EXPECT_EQ(head.prev, &head);
}

TEST_F(RingTest, CreateNodeClearsAndLinksAfterTheGivenNode) {
    append_item(&head, 2);
    append_item(&head, 3);
    // Passing the head itself inserts at the front, before 2 and 3. The value 0 shows that the
    // bytes after the links are cleared.
    auto* front = ring_record<Item>(node_create(&head, sizeof(Item)));
    EXPECT_EQ(front->value, 0);
    front->value = 1;
    EXPECT_EQ(ring_values(&head), (std::vector<int>{1, 2, 3}));

    // Without a predecessor the node belongs to no ring, so TearDown would not find it and it has
    // to be destroyed here.
    RingNode* loose = node_create(nullptr, sizeof(Item));
    EXPECT_EQ(loose->next, loose);
    EXPECT_EQ(loose->prev, loose);
    node_destroy(loose);

    node_destroy(head.next->next);
    EXPECT_EQ(ring_values(&head), (std::vector<int>{1, 3}));
}

TEST_F(RingTest, CreateNodeReturnsNoneWhenMemoryIsExhausted) {
    mem_fail_after(0);
    EXPECT_EQ(node_create(&head, sizeof(Item)), nullptr);
    EXPECT_EQ(push_block(&head, "x", 1), nullptr);
    mem_fail_after(-1);
    // A failed creation must leave the ring as it was, with nothing half linked.
    EXPECT_TRUE(ring_empty(&head));
}

TEST_F(RingTest, BadArgumentsAreAssertionFailures) {
    EXPECT_DEATH(node_create(&head, 0), "Assertion failed!");
    // One byte is too small for the two links that a node starts with.
    EXPECT_DEATH(node_create(&head, 1), "Assertion failed!");
    Item item{};
    ring_init(&item.ring);
    link_after(&item.ring, &head);
    // Linking a node that is still in a ring would tie two rings together.
    EXPECT_DEATH(link_after(&item.ring, &head), "Assertion failed!");
    EXPECT_DEATH(relink(&head, &item.ring, nullptr), "Assertion failed!");
    // The item lives on the stack, and TearDown would otherwise pass it to node_destroy.
    unlink_node(&item.ring);
}

TEST_F(RingTest, PushAndPopBlocksAreLastInFirstOut) {
    struct Record {
        int number;
        char text[12];
    };
    const Record first{7, "seven"}, second{8, "eight"};
    ListNode* node = push_block(&head, &first, sizeof first);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->size, sizeof first);
    push_block(&head, &second, sizeof second);

    // Each pop must name the size that was pushed; both records have the same size, so one buffer
    // serves for both.
    Record out{};
    pop_block(&head, &out, sizeof out);
    EXPECT_EQ(out.number, 8);
    EXPECT_STREQ(out.text, "eight");
    pop_block(&head, &out, sizeof out);
    EXPECT_EQ(out.number, 7);
    EXPECT_STREQ(out.text, "seven");
    EXPECT_TRUE(ring_empty(&head));
}

TEST_F(RingTest, PopWithAnotherSizeOrFromAnEmptyRingIsAnAssertionFailure) {
    char out[8];
    EXPECT_DEATH(pop_block(&head, out, 4), "Assertion failed!");
    push_block(&head, "abcd", 4);
    EXPECT_DEATH(pop_block(&head, out, 5), "Assertion failed!");
    // The block is still there, because the failed pop of 5 bytes ran in the child process only.
    pop_block(&head, out, 4);
    EXPECT_EQ(memcmp(out, "abcd", 4), 0);
}

// The casts hold only while ring is the first member of Item. The comparison is strict, so equal
// values are never reported as out of order and cannot keep a sort swapping forever.
bool earlier_is_greater(const RingNode* earlier, const RingNode* later) {
    return reinterpret_cast<const Item*>(earlier)->value >
           reinterpret_cast<const Item*>(later)->value;
}

// The order in which the predicate saw pairs, as (earlier, later) values.
std::vector<std::pair<int, int>> seen_pairs;

bool recording_greater(const RingNode* earlier, const RingNode* later) {
    seen_pairs.emplace_back(reinterpret_cast<const Item*>(earlier)->value,
                            reinterpret_cast<const Item*>(later)->value);
    return earlier_is_greater(earlier, later);
}

// Comb sort over an array: the gap sequence and pass rule a ring sort must
// follow, with the pairs it compares recorded the same way.
std::vector<std::pair<int, int>> array_comb_pairs(std::vector<int> values) {
    std::vector<std::pair<int, int>> pairs;
    size_t gap = values.size();
    bool swapped = false;
    // Stops after a pass at gap 1 without a swap. For 3, 3, 1 the pairs are (3, 1) at gap 2, then
    // (1, 3) and (3, 3) at gap 1. With fewer than two values no pass runs.
    while (gap > 1 || swapped) {
        // Ten values give the gaps 7, 5, 4, 3, 2, 1. Adding 3 keeps a gap of 1 at 13 / 13 = 1;
        // without it the gap would fall to 0 and compare values with themselves.
        gap = (gap * 10 + 3) / 13;
        swapped = false;
        for (size_t index = 0; index + gap < values.size(); index++) {
            pairs.emplace_back(values[index], values[index + gap]);
            if (values[index] > values[index + gap]) {
                std::swap(values[index], values[index + gap]);
                swapped = true;
            }
        }
    }
    return pairs;
}

TEST_F(RingTest, SortRingLeavesAnEmptyAndASingleNodeRingUnchanged) {
    seen_pairs.clear();
    sort_ring(&head, recording_greater);
    EXPECT_TRUE(ring_empty(&head));
    append_item(&head, 5);
    sort_ring(&head, recording_greater);
    EXPECT_EQ(ring_values(&head), (std::vector<int>{5}));
    // The predicate must not be called at all when there is no pair to compare.
    EXPECT_TRUE(seen_pairs.empty());
}

TEST_F(RingTest, SortRingOrdersFiveNodesAscending) {
    for (int value : {4, 1, 5, 3, 2})
        append_item(&head, value);
    sort_ring(&head, earlier_is_greater);
    EXPECT_EQ(ring_values(&head), (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST_F(RingTest, SortRingComparesTheSamePairsAsCombSortOverAnArray) {
    const std::vector<std::vector<int>> inputs = {
        {2, 1},
        {3, 3, 1},
        {9, 8, 7, 6, 5, 4, 3, 2, 1, 0},
        {5, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3, 2, 3, 8, 4, 6, 2, 6, 4},
    };
    for (const auto& input : inputs) {
        for (int value : input)
            append_item(&head, value);
        // Pairs left from the previous input would make the comparison with the array fail.
        seen_pairs.clear();
        sort_ring(&head, recording_greater);
        std::vector<int> sorted = input;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(ring_values(&head), sorted);
        // Vector equality covers order and number too, so a ring sort that gives the right result
        // by other steps still fails.
        EXPECT_EQ(seen_pairs, array_comb_pairs(input));
        destroy_ring(&head);
    }
}

TEST_F(RingTest, SortRingSortsEveryPermutationOfSixNodes) {
    std::vector<int> values(6);
    // Starting from ascending order makes next_permutation visit all 720 arrangements before it
    // returns false.
    std::iota(values.begin(), values.end(), 1);
    const std::vector<int> sorted = values;
    do {
        for (int value : values)
            append_item(&head, value);
        sort_ring(&head, earlier_is_greater);
        ASSERT_EQ(ring_values(&head), sorted);
        destroy_ring(&head);
    } while (std::next_permutation(values.begin(), values.end()));
}

}  // namespace
