// Tests of dialogs as data: the numbered tables built from a dialog text,
// fragments shared by several states, entries continued over lines, and the
// loud failures for names that do not exist or malformed texts.
#include <string>

#include "kernel/arklib.h"
#include "tests/kernel/kernel_support.h"

namespace {

using namespace kernel_test;

// No dialog is run in these tests. They read the tables that declare_dialog attaches to an agent,
// or the verdict and message of check_dialog, which takes the same definition without an agent.
// The texts use the events and modules of the shared kit, and the numbers expected below follow
// from the order of the states in the text and of the kit's event enum.
class ArkDialog : public KernelTest {};

// States are numbered in the order they appear: After-Init 0, Working 1, Defaults 2. Moving a
// block changes the numbers that the test below expects.
constexpr const char* kSample = R"(
! A sample dialog: comments and blank lines are ignored.
After-Init:
    (--) Ok-Event                -> Working
          + A
          + B
    (--) Error-Event             ->
          + Terminate-The-Thread

Working:
    Alpha-Event, Beta-Event      -> Working
          + C
          + Dialog-Call
    (--) Return-Event            -> After-Init

Defaults:
    (--) Shutdown-Event          ->
          + Terminate-The-Thread
    (--) Gamma-Event             ->
)";

// action and next_state are flat tables with one row of events per state. With the kit's 7 events,
// beta_event (3) in Working (1) is cell 1 * 7 + 3 = 10.
int cell(const Dialog* dialog, int state, int event) {
    return state * dialog->events + event;
}

// Follows a cell to its module names: action gives a list number, list_offset the start of that
// list in list_vector, and each number there an index into module_names, up to DIALOG_END_MARK. An
// event that is not accepted (list 0) and one accepted with an empty list both give an empty
// result, so a test that must tell them apart looks at action as well.
std::vector<std::string> modules_of(const Dialog* dialog, int state, int event) {
    std::vector<std::string> names;
    int list = dialog->action[cell(dialog, state, event)];
    if (list == 0) return names;
    for (uint32_t at = dialog->list_offset[list]; dialog->list_vector[at] != DIALOG_END_MARK; at++)
        names.emplace_back(dialog->module_names[dialog->list_vector[at]]);
    return names;
}

TEST_F(ArkDialog, TextBecomesNumberedTables) {
    Agent* agent = declare_agent("sample");
    ASSERT_EQ(declare_dialog(agent, kit_dialog(kSample)), 0);
    const Dialog* dialog = agent->dialog;
    ASSERT_NE(dialog, nullptr);
    // Defaults is counted and numbered like any other state; defaults_state only remembers which
    // one it is.
    EXPECT_EQ(agent->states, 3);
    EXPECT_EQ(agent->events, event_count);
    EXPECT_EQ(dialog_state_number(agent, "After-Init"), 0);
    EXPECT_EQ(dialog_state_number(agent, "Working"), 1);
    EXPECT_EQ(agent->defaults_state, 2);
    EXPECT_EQ(dialog->return_event, return_event);
    EXPECT_EQ(dialog_event_number(agent, "Beta-Event"), beta_event);
    // An unknown name gives -1, since 0 is a valid event number.
    EXPECT_EQ(dialog_event_number(agent, "Delta-Event"), -1);

    using Names = std::vector<std::string>;
    EXPECT_EQ(modules_of(dialog, 0, ok_event), (Names{"A", "B"}));
    EXPECT_EQ(dialog->next_state[cell(dialog, 0, ok_event)], 1);
    EXPECT_EQ(dialog->next_state[cell(dialog, 0, error_event)], 0) << "empty means same state";
    EXPECT_EQ(dialog->action[cell(dialog, 0, alpha_event)], 0) << "not accepted";
    // Events listed together share one action list.
    EXPECT_EQ(dialog->action[cell(dialog, 1, alpha_event)],
              dialog->action[cell(dialog, 1, beta_event)]);
    EXPECT_EQ(modules_of(dialog, 1, beta_event), (Names{"C", "Dialog-Call"}));
    // An empty next state in Defaults is stored as Defaults' own number, 2, by the same rule as in
    // other states.
    EXPECT_EQ(dialog->next_state[cell(dialog, 2, shutdown_event)], 2);
    EXPECT_NE(dialog->action[cell(dialog, 2, gamma_event)], 0) << "accepted, empty list";
    EXPECT_TRUE(modules_of(dialog, 2, gamma_event).empty());
    EXPECT_EQ(agent->stack_depth, DIALOG_STACK_DEPTH) << "Dialog-Call brings a stack";
}

TEST_F(ArkDialog, CheckDialogAcceptsASoundDialog) {
    // Starts with some text so that the test can see a successful check clear it.
    std::string error = "unchanged";
    EXPECT_TRUE(check_dialog("sample", kit_dialog(kSample), &error));
    EXPECT_EQ(error, "");
}

// A fragment defined after its first use and taken by two states; the
// second lists Error-Event itself, so only the rest of the block goes in.
constexpr const char* kFragments = R"(
After-Init:
    (--) Ok-Event                -> Working
    (shared)

! Entries shared by the states that name them.
(shared):
    (--) Error-Event             ->
          + Terminate-The-Thread
    (--) Alpha-Event,
         Beta-Event              -> After-Init
          + A

Working:
    (--) Error-Event             -> After-Init
          + B
    (shared)
    (--) Gamma-Event             ->
)";

TEST_F(ArkDialog, FragmentsGoIntoEveryStateThatTakesThem) {
    std::string error;
    // Checked first because a fault in the text then shows up as a message, whereas declare_dialog
    // would stop the whole test program.
    ASSERT_TRUE(check_dialog("fragments", kit_dialog(kFragments), &error)) << error;
    Agent* agent = declare_agent("fragments");
    ASSERT_EQ(declare_dialog(agent, kit_dialog(kFragments)), 0);
    const Dialog* dialog = agent->dialog;
    EXPECT_EQ(agent->states, 2) << "a fragment is not a state";
    using Names = std::vector<std::string>;
    // In After-Init the whole block; an empty next state is the taking state.
    EXPECT_EQ(modules_of(dialog, 0, error_event), (Names{"Terminate-The-Thread"}));
    // The fragment's Error-Event names no next state, so it resolves to the state that takes the
    // fragment, here After-Init (0).
    EXPECT_EQ(dialog->next_state[cell(dialog, 0, error_event)], 0);
    EXPECT_EQ(modules_of(dialog, 0, beta_event), (Names{"A"})) << "continued entry";
    // This 0 comes from the "-> After-Init" written in the fragment, not from the rule for an
    // empty next state.
    EXPECT_EQ(dialog->next_state[cell(dialog, 0, alpha_event)], 0);
    // Working keeps its own Error-Event and takes the rest.
    EXPECT_EQ(modules_of(dialog, 1, error_event), (Names{"B"}));
    EXPECT_EQ(modules_of(dialog, 1, alpha_event), (Names{"A"}));
    // Events listed together still share one action list when their entry comes from a fragment.
    EXPECT_EQ(dialog->action[cell(dialog, 1, alpha_event)],
              dialog->action[cell(dialog, 1, beta_event)]);
    EXPECT_NE(dialog->action[cell(dialog, 1, gamma_event)], 0) << "entries after the use stay";
    // Gamma-Event stands in Working after the use of the fragment. It belongs to Working alone and
    // must not reach After-Init.
    EXPECT_EQ(dialog->action[cell(dialog, 0, gamma_event)], 0);
}

// message is only a part of the expected error text, so an entry can leave out the "dialog of
// agent-x" prefix where it is not the point of the case.
struct BadText {
    const char* text;
    const char* message;
};

TEST_F(ArkDialog, BadTextsNameTheAgentLineAndName) {
    const BadText cases[] = {
        {"After-Init:\n  (--) Ok-Event -> \n     + Open-Conection\n",
         "dialog of agent-x, line 3: unknown module \"Open-Conection\""},
        {"After-Init:\n  (--) Okay-Event -> \n", "line 2: unknown event \"Okay-Event\""},
        {"After-Init:\n  (--) Ok-Event -> Nowhere\n", "line 2: unknown state \"Nowhere\""},
        {"After-Init:\n  (--) Ok-Event ->\nAfter-Init:\n", "line 3: state \"After-Init\" twice"},
        {"After-Init:\n  Ok-Event ->\n  Error-Event, Ok-Event ->\n",
         "line 3: event \"Ok-Event\" twice in state \"After-Init\""},
        {"After-Init:\n  + A\n", "line 2: module before the first event entry"},
        {"  Ok-Event -> After-Init\n", "line 1: event entry before the first state"},
        {"After-Init:\n  what is this\n", "line 2: cannot read \"what is this\""},
        {"After-Init:\n  Ok-Event, -> \n", "line 2: missing or bad event name"},
        {"! nothing but a comment\n", "dialog of agent-x: no states"},
        {"After-Init:\n  Ok-Event ->\n  (missing)\n", "line 3: unknown fragment (missing)"},
        {"After-Init:\n  (f)\n(f):\n  Ok-Event ->\n(f):\n  Error-Event ->\n",
         "line 5: fragment (f) twice"},
        {"After-Init:\n  (f)\n  (f)\n(f):\n  Ok-Event ->\n",
         "line 3: fragment (f) twice in state \"After-Init\""},
        {"After-Init:\n  Ok-Event ->\n(f):\n  Error-Event ->\n",
         "line 3: fragment (f) is never used"},
        {"After-Init:\n  (g)\n(f):\n  (g)\n(g):\n  Ok-Event ->\n",
         "line 4: a fragment cannot take another fragment"},
        {"(f):\n  Ok-Event ->\n", "no states"},
        {"After-Init:\n  (f)\n(f):\n  Ok-Event -> Nowhere\n", "line 4: unknown state \"Nowhere\""},
        {"After-Init:\n  Ok-Event ->\n  (f)\n(f):\n  Error-Event,\n",
         "line 5: entry without \"->\""},
    };
    for (const BadText& bad : cases) {
        std::string error;
        // check_dialog reports a bad text through its result and does not stop the program, so one
        // loop can go through all cases.
        EXPECT_FALSE(check_dialog("agent-x", kit_dialog(bad.text), &error)) << bad.text;
        EXPECT_NE(error.find(bad.message), std::string::npos) << error;
    }
}

TEST_F(ArkDialog, BadTablesAreRefused) {
    const char* text = "After-Init:\n  Ok-Event -> \n";
    // Event numbers must run without a gap: 2 directly after 0 is refused.
    const DialogEvent gap[] = {{"Ok-Event", 0}, {"Error-Event", 2}};
    // Here the numbers are in order but the name appears twice, so a dialog text could not say
    // which event it means.
    const DialogEvent twice[] = {{"Ok-Event", 0}, {"Ok-Event", 1}};
    // Dialog-Call is supplied by the kernel, which is why the sample text can use it although the
    // kit's table does not list it. A module table may not define it again.
    const DialogModule kernel_name[] = {{"Dialog-Call", module_a}};
    const DialogModule no_function[] = {{"A", nullptr}};
    // Valid as an event table, but the text that goes with it below uses Dialog-Return, which
    // needs a Return-Event.
    const DialogEvent no_return[] = {{"Ok-Event", 0}};
    struct Case {
        DialogDefinition definition;
        const char* message;
    } cases[] = {
        {{text, kit_modules, gap}, "\"Error-Event\" has number 2"},
        {{text, kit_modules, twice}, "\"Ok-Event\" twice"},
        {{text, kernel_name, kit_events}, "\"Dialog-Call\" is the kernel's"},
        {{text, no_function, kit_events}, "missing name or function"},
        {{"After-Init:\n  Ok-Event -> \n    + Dialog-Return\n", kit_modules, no_return},
         "line 3: Dialog-Return needs an event \"Return-Event\""},
    };
    for (const Case& bad : cases) {
        std::string error;
        EXPECT_FALSE(check_dialog("agent-y", bad.definition, &error));
        EXPECT_NE(error.find(bad.message), std::string::npos) << error;
    }
}

TEST_F(ArkDialog, DeclaringABadDialogStopsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Agent* agent = declare_agent("arktime");
    const char* text = "After-Init:\n  (--) Ok-Event -> \n     + Flush-Requests\n";
    EXPECT_DEATH(declare_dialog(agent, kit_dialog(text)),
                 "arklib: dialog of arktime, line 3: unknown module \"Flush-Requests\"");
    // The declaration ran in the child process only, so the agent in this process still has no
    // dialog.
    EXPECT_EQ(agent->dialog, nullptr);
}

TEST_F(ArkDialog, OutOfMemoryIsAnErrorReturn) {
    Agent* agent = declare_agent("sample");
    // With no allocation allowed, a sound dialog fails to be declared. Unlike a bad text this does
    // not stop the program: the caller gets -1 and the reason from kernel_error().
    mem_fail_after(0);
    EXPECT_EQ(declare_dialog(agent, kit_dialog(kSample)), -1);
    // Has to be lifted here, because the TearDown of KernelTest does not reset the budget.
    mem_fail_after(-1);
    EXPECT_EQ(kernel_error(), ARK_NO_MEMORY);
    // A failed declaration must not leave a half-built dialog attached to the agent.
    EXPECT_EQ(agent->dialog, nullptr);
}

}  // namespace
