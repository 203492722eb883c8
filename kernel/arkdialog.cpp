// arkdialog - dialogs as data: from the text in an agent's source to the
// numbered tables the interpreter runs.
//
// A dialog text lists states ("Name:"), under each state its event entries
// ("(--) Event[, Event...] -> [Next-State]", an empty next state meaning the
// same state; a list ending in "," goes on on the next line) and under each
// entry the action modules in order ("+ Module-Name").  Lines starting with
// "!" or "#" are comments.  A fragment ("(name):" followed by entries) is a
// block of entries that any state takes by a line "(name)": the state gets
// each entry for the events it does not list itself, and an empty next state
// there means the state that took it.  Names are bound once, when the agent
// declares its dialog: every state, event, module and fragment must exist,
// or the declaration stops the program with a message naming the agent, the
// line and the name.  The tables of a dialog are one kelmem block owned by
// the agent.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kel/kelassert.h"
#include "kel/kelmem.h"
#include "kernel/arkstate.h"

namespace {

// State name that fill_tables looks up once the names are bound: its number goes to
// defaults_state, or -1 when the text has no such state. The match is exact, letter case included.
constexpr const char* kDefaultsState = "Defaults";
// An optional event, unless a text uses Dialog-Return: bind_text then refuses a dialog whose event
// table lacks it.
constexpr const char* kReturnEvent = "Return-Event";
// Modules a text may name although the definition does not list them. bind_module adds one on its
// first use, and bind_module_table refuses these names in an agent's table, so that each keeps one
// meaning.
constexpr DialogModule kKernelModules[] = {{"Dialog-Call", dialog_call},
                                           {"Dialog-Return", dialog_return}};

// A name with the line it was read on; binding happens after the whole text is read, and the line
// is still needed for its error messages.
struct NameAt {
    std::string name;
    int line;
};

// One "->" entry. Its events share one next state and one module list, so fill_tables writes the
// list once and points the cell of each event at it.
struct ParsedEntry {
    int line;
    std::vector<std::string> events;
    std::string next_state;  // empty: the same state
    std::vector<NameAt> modules;
};

// A state's use of a fragment: its entries go in at `at` (the number of the
// state's own entries read before the "(name)" line).
struct FragmentUse {
    std::string name;
    int line;
    // Counts only own entries, so it is an index into the entries as read, before any insertion.
    // For entry A, "(f)", entry B it is 1.
    size_t at;
};

// A state, or a fragment (then `uses` stays empty).
struct ParsedState {
    int line;
    std::string name;
    std::vector<ParsedEntry> entries;
    std::vector<FragmentUse> uses;
};

// The order of the states here becomes their numbering: the state at index 0 is state 0 in the
// tables. Fragments get no number, since expand_fragments copies their entries into the states
// before binding.
struct ParsedText {
    std::vector<ParsedState> states;
    std::vector<ParsedState> fragments;
};

// Collects the first error with the agent's name and the line it concerns.
struct Problem {
    const char* agent;
    std::string message;
    // Set when the table block cannot be allocated. It lets declare_dialog return an error for
    // that case, while a mistake in the dialog stops the program.
    bool out_of_memory = false;

    bool report(int line, const char* format, ...) __attribute__((format(printf, 3, 4))) {
        char text[512];
        // Both buffers have a fixed size and the bounded print calls cut what does not fit, so a
        // very long name shortens the message instead of overrunning the buffer.
        va_list arguments;
        va_start(arguments, format);
        vsnprintf(text, sizeof text, format, arguments);
        va_end(arguments);
        char prefix[160];
        if (line > 0)
            snprintf(prefix, sizeof prefix, "dialog of %s, line %d: ", agent, line);
        else
            snprintf(prefix, sizeof prefix, "dialog of %s: ", agent);
        message = std::string(prefix) + text;
        return false;
    }
};

// Returns a view into the same characters, with no copy, so the result lives only as long as the
// text behind it. The carriage return counts as blank, which lets texts with CRLF line ends read
// the same.
std::string_view trim(std::string_view text) {
    const char* blanks = " \t\r";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// Blanks, commas and colons are refused because the text uses them as separators. The event and
// module tables are held to the same rule, as a name that breaks it could not be written in a
// text.
bool valid_name(std::string_view name) {
    return !name.empty() && name.find_first_of(" \t,:") == std::string_view::npos;
}

// --- Reading the text ------------------------------------------------------------

bool read_entry(std::string_view text, int line, ParsedState* state, Problem& problem) {
    // The state pointer is null when no section has been started yet.
    if (!state) return problem.report(line, "event entry before the first state");
    // The caller has already found an arrow in the text, so the position is valid here; without
    // one, the substring taken from arrow + 2 would be wrong.
    size_t arrow = text.find("->");
    std::string_view events = trim(text.substr(0, arrow));
    std::string_view next = trim(text.substr(arrow + 2));
    // The "(--)" mark is optional: an entry without it is read the same way.
    if (events.substr(0, 4) == "(--)") events = trim(events.substr(4));
    ParsedEntry entry{line, {}, std::string(next), {}};
    // An empty next state is allowed and stays empty until fill_tables replaces it. The message
    // passes the length because a string view need not end in a null character.
    if (!next.empty() && !valid_name(next))
        return problem.report(line, "bad state name \"%.*s\"", static_cast<int>(next.size()),
                              next.data());
    // Takes one name per round and stops after the one with no comma behind it. "Open, Close"
    // gives "Open", then "Close". A doubled comma, or one right before the arrow, leaves an empty
    // name, which valid_name refuses.
    while (true) {
        size_t comma = events.find(',');
        std::string_view name = trim(events.substr(0, comma));
        if (!valid_name(name)) return problem.report(line, "missing or bad event name");
        entry.events.emplace_back(name);
        if (comma == std::string_view::npos) break;
        events = events.substr(comma + 1);
    }
    state->entries.push_back(std::move(entry));
    return true;
}

// "(name)" or "(name):" with a valid name inside; the name, or empty.
std::string_view fragment_name(std::string_view content) {
    // Works on its own copy of the view, so the caller can still look at the last character to
    // tell a heading "(common):" from a use "(common)"; both give "common" here.
    if (content.ends_with(':')) content.remove_suffix(1);
    if (content.size() < 3 || content.front() != '(' || content.back() != ')') return {};
    std::string_view name = content.substr(1, content.size() - 2);
    // "--" passes as a name but is the entry mark, so a lone "(--)" must not count as a fragment.
    return valid_name(name) && name != "--" ? name : std::string_view{};
}

// One line of the text (comments, blanks and continuations already handled).
// Entries and modules go to the state or fragment being read, the last one
// started; `in_fragment` tells which of the two that is.
bool read_line(std::string_view content, int line, ParsedText& text, bool& in_fragment,
               Problem& problem) {
    // The pointer is taken before anything is added, and the branches that start a new section do
    // not use it afterwards; adding to the vector may move its elements.
    std::vector<ParsedState>& sections = in_fragment ? text.fragments : text.states;
    ParsedState* section = sections.empty() ? nullptr : &sections.back();
    // This test comes first, so a line starting with "+" is a module line whatever follows. The
    // module joins the last entry read in the section.
    if (content[0] == '+') {
        std::string_view name = trim(content.substr(1));
        if (!section || section->entries.empty())
            return problem.report(line, "module before the first event entry");
        if (!valid_name(name)) return problem.report(line, "missing or bad module name");
        section->entries.back().modules.push_back({std::string(name), line});
        return true;
    }
    // Tested before the fragment and heading forms, since an entry can start with a parenthesis
    // too.
    if (content.find("->") != std::string_view::npos)
        return read_entry(content, line, section, problem);
    std::string_view fragment = fragment_name(content);
    if (!fragment.empty() && content.back() == ':') {
        in_fragment = true;
        text.fragments.push_back({line, std::string(fragment), {}, {}});
        return true;
    }
    // Only the name and place are kept, as the fragment may be defined further down in the text;
    // expand_fragments looks it up once everything is read.
    if (!fragment.empty()) {
        if (!section) return problem.report(line, "fragment used before the first state");
        if (in_fragment) return problem.report(line, "a fragment cannot take another fragment");
        section->uses.push_back({std::string(fragment), line, section->entries.size()});
        return true;
    }
    if (content.back() == ':') {
        std::string_view name = trim(content.substr(0, content.size() - 1));
        if (!valid_name(name)) return problem.report(line, "bad state name");
        // Leaves a fragment, so that the following entries go to the state added below.
        in_fragment = false;
        text.states.push_back({line, std::string(name), {}, {}});
        return true;
    }
    return problem.report(line, "cannot read \"%.*s\"", static_cast<int>(content.size()),
                          content.data());
}

// Cuts the text into lines, drops blank and comment lines, joins entries whose event list runs
// over several lines and hands each complete line to read_line. Stops at the first error. A text
// without any state is an error too.
bool read_text(const char* source, ParsedText& text, Problem& problem) {
    std::string_view rest(source);
    int line = 0;
    bool in_fragment = false;
    std::string continued;  // an entry whose event list ends in ","
    int continued_line = 0;
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view raw = rest.substr(0, end);
        // At the last line there is no newline and the rest becomes empty, which ends the loop.
        // Adding 1 to npos would wrap to 0 and read the same text again.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        line++;
        std::string_view content = trim(raw);
        // Skipped before the joining step, so blank lines and comments may stand between the parts
        // of a continued entry.
        if (content.empty() || content[0] == '!' || content[0] == '#') continue;
        // For a joined entry, errors name the line where it began and not the one where it ended.
        int at = line;
        if (!continued.empty()) {
            continued += ' ';
            continued += content;
            // The view now points into the joined string, so that string must stay unchanged until
            // read_line is done with it.
            content = continued;
            at = continued_line;
        }
        // A joined line can end in a comma again and is then held back once more. "(--) A," then
        // "B," then "C -> Next" reach read_line as one entry, "(--) A, B, C -> Next". A comma
        // after the arrow does not continue the line.
        if (content[0] != '+' && content.back() == ',' &&
            content.find("->") == std::string_view::npos) {
            continued = std::string(content);
            continued_line = at;
            continue;
        }
        bool read = read_line(content, at, text, in_fragment, problem);
        // Must come after read_line, whose argument may be a view into this string. The names it
        // keeps are copies, so clearing is harmless to them.
        continued.clear();
        if (!read) return false;
    }
    // The text ended while an event list was still waiting for its next line.
    if (!continued.empty()) return problem.report(continued_line, "entry without \"->\"");
    if (text.states.empty()) return problem.report(0, "no states");
    return true;
}

// --- Fragments --------------------------------------------------------------------

// The events a state's own entries list.
std::vector<std::string> own_events(const ParsedState& state) {
    std::vector<std::string> events;
    for (const ParsedEntry& entry : state.entries)
        events.insert(events.end(), entry.events.begin(), entry.events.end());
    return events;
}

// The fragment's entries without the state's own events (entries left with
// no event are dropped).
std::vector<ParsedEntry> entries_for(const ParsedState& fragment,
                                     const std::vector<std::string>& own) {
    std::vector<ParsedEntry> entries;
    for (const ParsedEntry& entry : fragment.entries) {
        ParsedEntry copy = entry;
        // If a fragment entry lists "Close, Help" and the state has its own entry for "Help", only
        // "Close" is left. The copy is changed and not the fragment, since other states may take
        // the same one.
        std::erase_if(copy.events, [&own](const std::string& event) {
            return std::find(own.begin(), own.end(), event) != own.end();
        });
        if (!copy.events.empty()) entries.push_back(std::move(copy));
    }
    return entries;
}

// Puts every fragment a state takes into the state, at the place of its
// "(name)" line.  Every fragment must exist, be taken at most once per
// state and be taken somewhere.
bool expand_fragments(ParsedText& text, Problem& problem) {
    // Marks the fragments some state takes. A use counts even if the state overrides all of its
    // events and no entry is inserted.
    std::vector<bool> used(text.fragments.size(), false);
    // Makes the names unique before any look-up, which would otherwise silently take the first
    // match. The line reported is that of the later definition.
    for (size_t one = 0; one < text.fragments.size(); one++)
        for (size_t other = 0; other < one; other++)
            if (text.fragments[one].name == text.fragments[other].name)
                return problem.report(text.fragments[one].line, "fragment (%s) twice",
                                      text.fragments[one].name.c_str());
    for (ParsedState& state : text.states) {
        // Collected once, before any insertion, so only the state's own entries override. If two
        // fragments taken by one state share an event, both entries go in and bind_text reports
        // the event as listed twice.
        std::vector<std::string> own = own_events(state);
        // From the last use back, so that earlier places stay where they were.
        for (auto use = state.uses.rbegin(); use != state.uses.rend(); ++use) {
            auto found = std::find_if(text.fragments.begin(), text.fragments.end(),
                                      [&use](const ParsedState& f) { return f.name == use->name; });
            if (found == text.fragments.end())
                return problem.report(use->line, "unknown fragment (%s)", use->name.c_str());
            // The uses are walked backwards, so the remaining ones stand earlier in the text and
            // the error names the later of the two.
            for (auto other = use + 1; other != state.uses.rend(); ++other)
                if (other->name == use->name)
                    return problem.report(use->line, "fragment (%s) twice in state \"%s\"",
                                          use->name.c_str(), state.name.c_str());
            used[found - text.fragments.begin()] = true;
            std::vector<ParsedEntry> entries = entries_for(*found, own);
            // For entry A, "(f)", entry B, "(g)" the places are 1 and 2: g goes in first and gives
            // A, B, g, then f gives A, f, B, g. Two uses at the same place also keep their text
            // order, as the earlier one is put in front.
            state.entries.insert(state.entries.begin() + static_cast<long>(use->at),
                                 entries.begin(), entries.end());
        }
    }
    for (size_t index = 0; index < used.size(); index++)
        if (!used[index])
            return problem.report(text.fragments[index].line, "fragment (%s) is never used",
                                  text.fragments[index].name.c_str());
    return true;
}

// --- Binding names ------------------------------------------------------------------

struct Bindings {
    // The maps turn names into the numbers the tables hold. A value in the modules map is an index
    // into module_table, so both must grow together.
    std::unordered_map<std::string, int> states;
    std::unordered_map<std::string, int> events;
    std::unordered_map<std::string, int> modules;
    std::vector<DialogModule> module_table;
    bool uses_call = false;
    bool uses_return = false;
};

bool bind_events(const DialogDefinition& definition, Bindings& bindings, Problem& problem) {
    int count = static_cast<int>(definition.events.size());
    if (count == 0) return problem.report(0, "no events");
    // With as many events as numbers, each in range and none repeated, every number from 0 to
    // count - 1 is taken. Three events must carry 0, 1 and 2, in any order. allocate_tables relies
    // on this to fill each event name.
    std::vector<bool> numbered(count, false);
    for (const DialogEvent& event : definition.events) {
        if (!event.name || !valid_name(event.name))
            return problem.report(0, "event table: missing or bad name");
        // The range is tested first, because the number is then used as an index.
        if (event.number < 0 || event.number >= count || numbered[event.number])
            return problem.report(0,
                                  "event table: \"%s\" has number %d (numbers run 0-%d, once each)",
                                  event.name, event.number, count - 1);
        numbered[event.number] = true;
        if (!bindings.events.emplace(event.name, event.number).second)
            return problem.report(0, "event table: \"%s\" twice", event.name);
    }
    return true;
}

bool bind_module_table(const DialogDefinition& definition, Bindings& bindings, Problem& problem) {
    for (const DialogModule& module : definition.modules) {
        if (!module.name || !valid_name(module.name) || !module.function)
            return problem.report(0, "module table: missing name or function");
        for (const DialogModule& own : kKernelModules)
            if (strcmp(module.name, own.name) == 0)
                return problem.report(0, "module table: \"%s\" is the kernel's", module.name);
        // The agent's modules are numbered in the order of its table, starting at 0. Kernel
        // modules used by the text get the numbers after them.
        int number = static_cast<int>(bindings.module_table.size());
        if (!bindings.modules.emplace(module.name, number).second)
            return problem.report(0, "module table: \"%s\" twice", module.name);
        bindings.module_table.push_back(module);
    }
    return true;
}

// Binds a module name of the text, adding the kernel's own modules on use.
bool bind_module(const NameAt& module, Bindings& bindings, Problem& problem) {
    if (bindings.modules.count(module.name)) return true;
    for (const DialogModule& own : kKernelModules) {
        if (module.name != own.name) continue;
        // The number is the size before the append, which is the index the module gets on the next
        // line.
        bindings.modules.emplace(own.name, static_cast<int>(bindings.module_table.size()));
        bindings.module_table.push_back(own);
        return true;
    }
    return problem.report(module.line, "unknown module \"%s\"", module.name.c_str());
}

bool bind_text(const std::vector<ParsedState>& states, Bindings& bindings, Problem& problem) {
    // All states are numbered before any entry is looked at, so an entry can name a state that
    // stands further down. The number is the map's size before the insertion, hence the state's
    // index.
    for (const ParsedState& state : states)
        if (!bindings.states.emplace(state.name, static_cast<int>(bindings.states.size())).second)
            return problem.report(state.line, "state \"%s\" twice", state.name.c_str());
    for (const ParsedState& state : states) {
        // Starts afresh for each state and is indexed by event number. An event listed twice in
        // one state would otherwise have its table cell overwritten by the later entry.
        std::vector<bool> seen(bindings.events.size(), false);
        for (const ParsedEntry& entry : state.entries) {
            for (const std::string& event : entry.events) {
                auto found = bindings.events.find(event);
                if (found == bindings.events.end())
                    return problem.report(entry.line, "unknown event \"%s\"", event.c_str());
                if (seen[found->second])
                    return problem.report(entry.line, "event \"%s\" twice in state \"%s\"",
                                          event.c_str(), state.name.c_str());
                seen[found->second] = true;
            }
            if (!entry.next_state.empty() && !bindings.states.count(entry.next_state))
                return problem.report(entry.line, "unknown state \"%s\"", entry.next_state.c_str());
            for (const NameAt& module : entry.modules) {
                if (!bind_module(module, bindings, problem)) return false;
                bindings.uses_call |= module.name == "Dialog-Call";
                if (module.name == "Dialog-Return" && !bindings.events.count(kReturnEvent))
                    return problem.report(module.line, "Dialog-Return needs an event \"%s\"",
                                          kReturnEvent);
                bindings.uses_return |= module.name == "Dialog-Return";
            }
        }
    }
    return true;
}

// --- Building the tables -------------------------------------------------------------

size_t align_up(size_t offset) {
    // Rounds up to a multiple of 8: 13 becomes 20 and then 16, while 16 becomes 23 and then 16
    // again.
    return (offset + 7) & ~size_t{7};
}

struct Layout {
    size_t state_names, event_names, module_names, functions, list_offset, next_state, action,
        list_vector, names, total;
};

// Computes where each table starts in the single block, without touching memory. Offsets count
// from the start of the Dialog record, and each table starts on a multiple of 8, so the pointer
// tables and the 16-bit tables can share the block.
Layout plan(int states, int events, int modules, int lists, size_t vector, size_t names) {
    Layout layout{};
    size_t offset = align_up(sizeof(Dialog));
    auto take = [&offset](size_t bytes) {
        size_t start = offset;
        offset = align_up(offset + bytes);
        return start;
    };
    layout.state_names = take(states * sizeof(char*));
    layout.event_names = take(events * sizeof(char*));
    layout.module_names = take(modules * sizeof(char*));
    layout.functions = take(modules * sizeof(DialogModuleFunction));
    // One more than the number of lists, because lists count from 1 and action 0 means no list.
    layout.list_offset = take((lists + 1) * sizeof(uint32_t));
    // One cell per state and event, row by row: 3 states and 4 events give 12 cells of 2 bytes.
    // The cast makes the product a size_t before it can grow beyond an int.
    layout.next_state = take(static_cast<size_t>(states) * events * sizeof(uint16_t));
    layout.action = take(static_cast<size_t>(states) * events * sizeof(uint16_t));
    layout.list_vector = take(vector * sizeof(uint16_t));
    layout.names = take(names);
    layout.total = offset;
    return layout;
}

template <class T>
T* at(Dialog* dialog, size_t offset) {
    return reinterpret_cast<T*>(reinterpret_cast<char*>(dialog) + offset);
}

// Moves the cursor past the copy and its null character, so repeated calls pack the names end to
// end. The caller must have counted the same lengths when sizing the block.
const char* copy_name(char*& cursor, const char* name) {
    size_t length = strlen(name) + 1;
    memcpy(cursor, name, length);
    const char* copy = cursor;
    cursor += length;
    return copy;
}

// Sizes the block in a first pass, then sets the pointers into it and copies names and functions.
// The names are copies, so the dialog does not depend on the parsed text or the definition's
// strings. The cells and lists are left to fill_tables.
Dialog* allocate_tables(const DialogDefinition& definition, const std::vector<ParsedState>& states,
                        const Bindings& bindings) {
    int state_count = static_cast<int>(states.size());
    int event_count = static_cast<int>(definition.events.size());
    int module_count = static_cast<int>(bindings.module_table.size());
    int lists = 0;
    size_t vector = 0, names = 0;
    for (const ParsedState& state : states) {
        names += state.name.size() + 1;
        for (const ParsedEntry& entry : state.entries) {
            lists++;
            // The modules of the entry plus its end mark.
            vector += entry.modules.size() + 1;
        }
    }
    for (const DialogEvent& event : definition.events)
        names += strlen(event.name) + 1;
    for (const DialogModule& module : bindings.module_table)
        names += strlen(module.name) + 1;
    Layout layout = plan(state_count, event_count, module_count, lists, vector, names);
    // The block must start zeroed: a cell fill_tables does not write keeps action 0, no list.
    auto* dialog = static_cast<Dialog*>(mem_zalloc(layout.total));
    if (!dialog) return nullptr;
    dialog->states = state_count;
    dialog->events = event_count;
    dialog->modules = module_count;
    dialog->lists = lists;
    dialog->state_names = at<const char*>(dialog, layout.state_names);
    dialog->event_names = at<const char*>(dialog, layout.event_names);
    dialog->module_names = at<const char*>(dialog, layout.module_names);
    dialog->functions = at<DialogModuleFunction>(dialog, layout.functions);
    dialog->list_offset = at<uint32_t>(dialog, layout.list_offset);
    dialog->next_state = at<uint16_t>(dialog, layout.next_state);
    dialog->action = at<uint16_t>(dialog, layout.action);
    dialog->list_vector = at<uint16_t>(dialog, layout.list_vector);
    char* cursor = at<char>(dialog, layout.names);
    for (int state = 0; state < state_count; state++)
        dialog->state_names[state] = copy_name(cursor, states[state].name.c_str());
    for (const DialogEvent& event : definition.events)
        dialog->event_names[event.number] = copy_name(cursor, event.name);
    for (int module = 0; module < module_count; module++) {
        dialog->module_names[module] = copy_name(cursor, bindings.module_table[module].name);
        dialog->functions[module] = bindings.module_table[module].function;
    }
    return dialog;
}

void fill_tables(Dialog* dialog, const std::vector<ParsedState>& states, const Bindings& bindings) {
    int events = dialog->events;
    // Every cell first leads back to its own state, so an event the state does not list causes no
    // change of state.
    for (int state = 0; state < dialog->states; state++)
        for (int event = 0; event < events; event++)
            dialog->next_state[state * events + event] = static_cast<uint16_t>(state);
    int list = 0;
    uint32_t position = 0;
    for (int state = 0; state < dialog->states; state++) {
        for (const ParsedEntry& entry : states[state].entries) {
            // Raised before use, so the first list is 1 and 0 stays free for cells without an
            // entry. If the first entry has two modules, list 1 starts at 0 and takes positions 0
            // to 2 with its end mark; list 2 then starts at 3.
            list++;
            dialog->list_offset[list] = position;
            for (const NameAt& module : entry.modules)
                dialog->list_vector[position++] =
                    static_cast<uint16_t>(bindings.modules.at(module.name));
            dialog->list_vector[position++] = DIALOG_END_MARK;
            // Entries from fragments are already part of the state here, so an empty next state
            // resolves to the state that took the fragment.
            int next = entry.next_state.empty() ? state : bindings.states.at(entry.next_state);
            for (const std::string& name : entry.events) {
                // With 4 events, event 2 of state 1 is cell 1 * 4 + 2 = 6.
                int cell = state * events + bindings.events.at(name);
                dialog->action[cell] = static_cast<uint16_t>(list);
                dialog->next_state[cell] = static_cast<uint16_t>(next);
            }
        }
    }
    auto defaults = bindings.states.find(kDefaultsState);
    dialog->defaults_state =
        static_cast<short>(defaults == bindings.states.end() ? -1 : defaults->second);
    auto return_event = bindings.events.find(kReturnEvent);
    dialog->return_event =
        static_cast<short>(return_event == bindings.events.end() ? -1 : return_event->second);
}

// Walks every (state, event) cell: its list, the list's modules and
// functions, and its next state must all be in range.
bool check_cells(const Dialog* dialog, Problem& problem) {
    size_t vector_size = 0;
    // Finds the used length of list_vector. The lists lie one after another in number order, so it
    // ends up one past the end mark of the last list. This depends on the mark fill_tables writes
    // after each list.
    for (int list = 1; list <= dialog->lists; list++) {
        size_t position = dialog->list_offset[list];
        while (dialog->list_vector[position] != DIALOG_END_MARK)
            position++;
        vector_size = position + 1;
    }
    for (int state = 0; state < dialog->states; state++) {
        for (int event = 0; event < dialog->events; event++) {
            int cell = state * dialog->events + event;
            const char* names[2] = {dialog->state_names[state], dialog->event_names[event]};
            int list = dialog->action[cell];
            if (dialog->next_state[cell] >= dialog->states || list > dialog->lists)
                return problem.report(0, "state %s, event %s: bad table entry", names[0], names[1]);
            if (list == 0) continue;
            for (size_t position = dialog->list_offset[list];; position++) {
                if (position >= vector_size)
                    return problem.report(0, "state %s, event %s: unterminated action list",
                                          names[0], names[1]);
                uint16_t module = dialog->list_vector[position];
                if (module == DIALOG_END_MARK) break;
                if (module >= dialog->modules || !dialog->functions[module])
                    return problem.report(0, "state %s, event %s: module %u has no function",
                                          names[0], names[1], module);
            }
        }
    }
    return true;
}

// Builds and checks a dialog; none with the reason in problem.
Dialog* build_dialog(const DialogDefinition& definition, Problem& problem, bool* uses_call) {
    kel_assert(definition.text != nullptr);
    ParsedText text;
    Bindings bindings;
    // The order matters: fragments must be in the states before bind_text checks them, and
    // bind_text looks up events and modules that the two table steps have registered. The first
    // failing step ends the chain, with its message in problem.
    if (!read_text(definition.text, text, problem) || !expand_fragments(text, problem) ||
        !bind_events(definition, bindings, problem) ||
        !bind_module_table(definition, bindings, problem) ||
        !bind_text(text.states, bindings, problem))
        return nullptr;
    const std::vector<ParsedState>& states = text.states;
    // Module numbers share list_vector with DIALOG_END_MARK, so they must stay below it or a
    // module would read as the end of a list. States get the same limit.
    if (states.size() >= DIALOG_END_MARK || bindings.module_table.size() >= DIALOG_END_MARK) {
        problem.report(0, "too many states or modules");
        return nullptr;
    }
    Dialog* dialog = allocate_tables(definition, states, bindings);
    if (!dialog) {
        problem.out_of_memory = true;
        problem.report(0, "not enough memory");
        return nullptr;
    }
    fill_tables(dialog, states, bindings);
    if (!check_cells(dialog, problem)) {
        mem_free(dialog);
        return nullptr;
    }
    *uses_call = bindings.uses_call;
    return dialog;
}

// A linear search with exact comparison; the index found is the number itself, and -1 means there
// is no such name.
short find_name(const char* const* names, int count, const char* name) {
    for (int index = 0; index < count; index++)
        if (strcmp(names[index], name) == 0) return static_cast<short>(index);
    return -1;
}

}  // namespace

// Returns 0 on success, -1 when the kernel is not ready and the result of kernel_fail when memory
// runs out. An agent can declare again: the new dialog then replaces the old one.
int declare_dialog(Agent* agent, const DialogDefinition& definition) {
    kel_assert(agent != nullptr);
    if (!kernel_ready()) return -1;
    // Threads in the middle of the old tables would lose their place.
    kel_assert(agent->cur_threads == 0);
    Problem problem{agent->name, {}};
    bool uses_call = false;
    Dialog* dialog = build_dialog(definition, problem, &uses_call);
    if (!dialog) {
        if (problem.out_of_memory) return kernel_fail(ARK_NO_MEMORY);
        // Pending normal output is written out first, since abort need not flush it.
        fflush(stdout);
        fprintf(stderr, "arklib: %s\n", problem.message.c_str());
        fflush(stderr);
        abort();
    }
    // The old tables are freed only after the new ones are complete, so running out of memory
    // leaves the agent with its former dialog. The counts copied below must change together with
    // the pointer.
    mem_free(agent->dialog);
    agent->dialog = dialog;
    agent->defaults_state = dialog->defaults_state;
    agent->events = dialog->events;
    agent->modules = dialog->modules;
    agent->states = dialog->states;
    // A depth the agent already has is kept; the default is for an agent that uses Dialog-Call
    // without one.
    if (uses_call && agent->stack_depth == 0) agent->stack_depth = DIALOG_STACK_DEPTH;
    return 0;
}

// Runs the same build as declare_dialog but changes no agent and reports a mistake instead of
// stopping the program. The error string may be null; on success it is set to empty.
bool check_dialog(const char* agent_name, const DialogDefinition& definition, std::string* error) {
    kel_assert(agent_name != nullptr);
    Problem problem{agent_name, {}};
    bool uses_call = false;
    Dialog* dialog = build_dialog(definition, problem, &uses_call);
    if (error) *error = problem.message;
    if (!dialog) return false;
    mem_free(dialog);
    return true;
}

// Gives -1 when the agent has no dialog or the name is unknown. The number is an index into the
// current tables, so a later declaration can change it.
short dialog_state_number(const Agent* agent, const char* name) {
    kel_assert(agent != nullptr && name != nullptr);
    const Dialog* dialog = agent->dialog;
    return dialog ? find_name(dialog->state_names, dialog->states, name) : -1;
}

short dialog_event_number(const Agent* agent, const char* name) {
    kel_assert(agent != nullptr && name != nullptr);
    const Dialog* dialog = agent->dialog;
    return dialog ? find_name(dialog->event_names, dialog->events, name) : -1;
}
