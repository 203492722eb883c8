// tvform - the form engine: compiled page definitions, their instances,
// rendering to HTML and reading a browser's submission back.
//
// A FormDefinition is constant data made by tools/genforms.py from a readable
// definition file: a stream of items in page order (literal HTML, if, unless
// and repeat blocks, fields of eleven kinds, actions) and a table of its
// fields.  A FormInstance holds, per field and occurrence, a display mode and
// a value text, and per action a show state; the agent fills the values,
// renders the page, and reads the submission back into the same instance.
// Every value written into a page is HTML-escaped, whatever its mode.
// Instances come from kelmem and are used from the server's one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kel/kelsymb.h"

enum class FormItemType : uint8_t {
    plain = 0,
    compressed = 1,
    if_ = 2,
    unless = 3,
    repeat = 4,
    textual = 10,
    numeric = 11,
    date = 12,
    time = 13,
    textbox = 14,
    boolean = 15,
    select = 16,
    radio = 17,
    rlabel = 18,
    action = 20,
    file = 21,
};

// Kinds of action.
inline constexpr int ACTION_BUTTON = 0;
inline constexpr int ACTION_LINK = 1;
inline constexpr int ACTION_IMAGE = 2;

// Show states of an action.
inline constexpr int ACTION_SHOWN = 0;
inline constexpr int ACTION_INACTIVE = 1;
inline constexpr int ACTION_HIDDEN = 2;

// Display modes of a field occurrence.
enum FieldMode : uint8_t {
    MODE_INPUT = 0,     // input; output: the value
    MODE_ERROR = 1,     // input marked in error; output: the value
    MODE_PASSWORD = 2,  // password input, never carrying the value; output: nothing
    MODE_OUTPUT = 3,    // output: the value
    MODE_HIDDEN = 4,    // hidden input; output: nothing
    MODE_NOTHING = 5,   // nothing at all (condition and count fields)
    MODE_PLAIN = 6,     // output: the value
    MODE_EMPHASIS = 7,  // output: <EM>value</EM>
    MODE_STRONG = 8,    // output: <STRONG>value</STRONG>
    MODE_BIG = 9,       // output: <BIG>value</BIG>
    MODE_CLICK = 10,    // output: a link that reports a click on the field
};

// One item of a definition.  Which members matter depends on the type; the
// generator writes only those.  Numbers are item indexes, field numbers or
// counts as named.
struct FormItem {
    FormItemType type;
    const char* text = nullptr;  // plain: the HTML
    uint16_t number = 0;         // field: its field number
    uint16_t ref = 0;            // compressed: the plain item repeated; rlabel: its radio item
    uint16_t field = 0;          // if, unless, repeat: the field tested or counted
    uint16_t scope = 0;          // if, unless, repeat: the number of items that follow in it
    uint16_t occurs = 0;         // repeat: most passes
    uint8_t mode = 0;            // compressed: 0 the whole text, 1 its first `length` bytes
    uint16_t length = 0;         // compressed, mode 1
    uint8_t attr = 0;            // field: initial display mode
    uint8_t x = 1;               // field: occurrences
    uint8_t upper = 0;           // textual, textbox: upper-cased on input and output
    uint16_t size = 0;           // textual, numeric, date, time, select, file: width
    uint16_t max = 0;            // field: longest value
    uint8_t decs = 0;            // numeric: decimals
    uint8_t sign = 0;            // numeric: 0 unsigned, 1-5 signed in a style
    uint8_t decimal_style = 0;   // numeric: 0 none, 1 all, 2 without trailing zeros
    uint8_t fill = 0;            // numeric: 1 padded to size, 2 zero-filled
    uint8_t blank = 0;           // numeric: zero shows blank
    uint8_t comma = 0;           // numeric: thousands separators
    uint8_t show = 0;            // date: 0 full date, 1 year and month, 2 month and day
    uint8_t format = 0;          // date: format within the show (0-3)
    uint8_t year = 0;            // date: 0 four-digit year
    uint8_t month = 0;           // date: 1 without zero, 2 by name, 3 by name in capitals
    uint8_t day = 0;             // date: 1 without zero
    uint8_t rows = 0;            // textbox
    uint8_t cols = 0;            // textbox
    uint8_t opts = 0;            // select: option texts after the first
    uint8_t detail = 0;          // radio: output shows every button
    uint8_t column = 0;          // radio: buttons one below the other
    uint16_t index = 0;          // rlabel: the value of its button
    const char* name = "";       // field, action: HTML name
    const char* value = "";      // field: initial value
    const char* picture = "";    // date, time: display picture ("" none)
    const char* text2 = "";      // boolean: true text; select: first option; radio: no choice
    const char* text3 = "";      // boolean: false text
    const char* const* options = nullptr;  // select: the `opts` texts after the first
    uint8_t action_type = 0;               // action: ACTION_BUTTON, ACTION_LINK, ACTION_IMAGE
    uint16_t event = 0;                    // action: the dialog event it chooses
    uint16_t action = 0;                   // action: its number within the form
    uint8_t action_show = 0;               // action: initial show state
    uint16_t height = 0;                   // image: 0 = not written
    uint16_t width = 0;
    const char* label = "";  // rlabel, button, link: the text; image: its URL
};

// One entry of a definition's field table, in field order.
struct FormField {
    uint16_t item;  // the field's item
    uint16_t max;   // longest value
    uint8_t x;      // occurrences
};

struct FormDefinition {
    const char* name;
    std::span<const FormItem> items;
    std::span<const FormField> fields;
    uint16_t actions;     // number of actions
    short default_event;  // chosen when a submission chooses none
};

// Largest value of a field, as the definitions can give it.
inline constexpr size_t FORM_VALUE_MAX = 65535;
// Longest link name recorded from "~L<name>".
inline constexpr size_t FORM_LINK_NAME_MAX = 8;

// A definition's values.  Owned by whoever opened it; form_close frees it.
struct FormInstance {
    const FormDefinition* definition;
    std::vector<std::vector<uint8_t>> modes;       // [field][occurrence]
    std::vector<std::vector<std::string>> values;  // [field][occurrence]
    std::vector<uint8_t> action_show;              // [action]
    short default_event;
    short chosen_event;
    int date_order = 2;  // 1 year-month-day, 2 day-month-year, 3 month-day-year
    char date_delimiter = '/';
    char decimal_point = '.';
    bool javascript = true;
    int focus_field = -1;  // the field the program asks to focus, -1 none
    int focus_occurrence = 0;
    int click_field = -1;  // set by form_parse: the field link clicked, -1 none
    int click_occurrence = 0;
    std::string link_name;  // set by form_parse: "~L<name>"
    int image_x = 0;        // set by form_parse: co-ordinates of an image click
    int image_y = 0;
    int input_from = 0;  // field numbers written as inputs (to -1: to the end)
    int input_to = -1;
    int hidden_from = -1;  // field numbers left out of the page (from -1: none)
    int hidden_to = -1;
    bool error = false;
    std::string message;  // the first input error of the last form_parse
    // Dynamic options of select fields without options of their own:
    // (field, occurrence) -> (key, text) in order.
    std::vector<std::pair<std::pair<int, int>, std::vector<std::pair<std::string, std::string>>>>
        lists;
};

// A new instance of the definition: every occurrence gets the field's attr as
// its mode and its initial value, every action its show state.  None when
// memory is exhausted.
FormInstance* form_open(const FormDefinition* definition);
// Frees the instance (none is allowed) and clears the pointer.
void form_close(FormInstance** instance);

// Writes the page into buffer (size bytes with the closing NUL; text beyond
// it is dropped) with #(name) replaced from symbols (none allowed) and returns
// the length written.  Sets the symbol "_focus" in symbols when given, and
// clears the focus request.
size_t form_render(FormInstance* instance, char* buffer, size_t size, SymbolTable* symbols);

// Reads a submission (URL-encoded name=value pairs; a text beginning with "&"
// or "~" is a link's choice) into the instance.  Returns the number of values
// converted, or -1 when one failed to convert (error set, message kept, the
// occurrence marked in error).  Names and numbers that the form does not
// have, and actions that are not shown, are ignored.
int form_parse(FormInstance* instance, std::string_view text);

// Stores a value: at most the field's max characters, trailing white space
// removed.  True when the stored value changed.  A field or occurrence out
// of range is an assertion failure, here and below.
bool field_put(FormInstance* instance, int field, int occurrence, std::string_view text);
const char* field_get(const FormInstance* instance, int field, int occurrence);
// The stored value read as a whole number (0 when it holds none), or as yes.
long field_get_number(const FormInstance* instance, int field, int occurrence);
bool field_get_yes(const FormInstance* instance, int field, int occurrence);
// Stores a number as "%ld".
void field_put_number(FormInstance* instance, int field, int occurrence, long number);
void field_set_mode(FormInstance* instance, int field, int occurrence, int mode);
int field_get_mode(const FormInstance* instance, int field, int occurrence);
FormItemType field_kind(const FormInstance* instance, int field);
// The number of a field by its HTML name, -1 when the form has none.
int form_field_number(const FormDefinition* definition, std::string_view name);

// Dynamic options of a select field whose definition has no options.
void list_clear(FormInstance* instance, int field, int occurrence);
// Appends an option and returns its number (1 for the first); 0 when the
// list holds 999 options already.
int list_add(FormInstance* instance, int field, int occurrence, std::string_view key,
             std::string_view text);
// Sets the field's value to the last option whose key is `key`, else 0.
void list_select(FormInstance* instance, int field, int occurrence, std::string_view key);
std::string list_selected_key(const FormInstance* instance, int field, int occurrence);
std::string list_selected_text(const FormInstance* instance, int field, int occurrence);

// Sets the show state of every action that chooses the event (-1: every
// action).
void action_show(FormInstance* instance, int event);
void action_grey(FormInstance* instance, int event);
void action_hide(FormInstance* instance, int event);

// A listing of the definition's items, one line each, for diagnostics.
std::string form_dump(const FormDefinition* definition);

// Appends text to out with &, <, >, " and ' written as entities.
void append_html_escaped(std::string& out, std::string_view text);
