// tvform - the form engine (see tvform.h).
//
// Rendering walks the item stream once, evaluating if and unless blocks and
// running repeat blocks once per pass; reading a submission walks the fields
// the same way so that a field inside a repeat is read for each pass shown.
// Values are texts; numbers and dates are converted with kelconv between
// their stored form (digit text, PackedDate as decimal text) and the text
// shown.  Nothing here trusts a value: every value is escaped on output, and
// a submission can only reach fields that the page offered as inputs and
// actions that it showed.
#include "admin/tvform.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>

#include "kel/kelassert.h"
#include "kel/kelconv.h"
#include "kel/kelhttp.h"
#include "kel/kelmem.h"

namespace {

// Longest page-symbol name inside "#(...)".
constexpr size_t kSymbolNameMax = 32;

// Tells the items that own an entry in the definition's field list, and so have modes and values,
// from text, blocks, labels and actions. Renderer::items and Reader::walk both branch on it, so a
// new field type has to be added here or it is neither drawn nor read.
bool is_field_type(FormItemType type) {
    switch (type) {
        case FormItemType::textual:
        case FormItemType::numeric:
        case FormItemType::date:
        case FormItemType::time:
        case FormItemType::textbox:
        case FormItemType::boolean:
        case FormItemType::select:
        case FormItemType::radio:
        case FormItemType::file:
            return true;
        default:
            return false;
    }
}

// These are the modes in which a field may be written as an HTML input; the rest are for output.
// Renderer::field and Reader::accepts both rely on it, which keeps what is drawn as an input and
// what is read back in step.
bool has_input_form(int mode) {
    return mode == MODE_INPUT || mode == MODE_ERROR || mode == MODE_PASSWORD || mode == MODE_HIDDEN;
}

// A value counts as zero when it is empty or made only of "0" characters.
bool value_is_zero(std::string_view value) {
    // find_first_not_of returns npos for an empty text as well as for "0" or "000". A value such
    // as "0.0" or a single space contains another character and so counts as not zero.
    return value.find_first_not_of('0') == std::string_view::npos;
}

// Lenient conversion: leading blanks and one plus sign are skipped and reading stops at the first
// character that is no digit, so " +12abc" gives 12. Empty text, text without a number and a
// number too large for long all give 0, because from_chars leaves value alone when it fails.
long decimal_value(std::string_view text) {
    size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) return 0;
    long value = 0;
    const char* first = text.data() + start;
    if (*first == '+') first++;
    std::from_chars(first, text.data() + text.size(), value);
    return value;
}

// A field number indexes the definition's field list, and that entry's item member gives the
// position in the item stream. The two numberings differ because the stream also holds text,
// blocks and actions.
const FormItem& field_item(const FormInstance* instance, int field) {
    const FormDefinition* definition = instance->definition;
    kel_assert(field >= 0 && static_cast<size_t>(field) < definition->fields.size());
    return definition->items[definition->fields[field].item];
}

// Guards the public field and list calls: both numbers must be in range before modes or values are
// indexed. The number of occurrences comes from the definition and is the length of the vectors
// that form_open builds.
void check_occurrence(const FormInstance* instance, int field, int occurrence) {
    kel_assert(field >= 0 && static_cast<size_t>(field) < instance->definition->fields.size());
    kel_assert(occurrence >= 0 && occurrence < instance->definition->fields[field].x);
}

// Occurrence 0 keeps the plain name and later ones get a suffix, so occurrence 2 of "size" is
// "size_2". Rendering, focus and reading all build names here; a change in one place alone would
// leave submitted values unmatched.
std::string html_name(const FormItem& item, int occurrence) {
    std::string name = item.name;
    if (occurrence > 0) name += "_" + std::to_string(occurrence);
    return name;
}

std::string upper_cased(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return out;
}

// ---- Conversions ------------------------------------------------------------------------------

int number_flags(const FormItem& item) {
    // Translates the item's layout settings to the converter's flags. Both display_text and
    // convert_number use the result, so a number is read back under the same rules it was shown
    // with. A sign setting of 0 or above 5 leaves the number unsigned.
    int flags = 0;
    if (item.sign >= 1 && item.sign <= 5) flags |= NUMBER_SIGNED;
    if (item.decimal_style == 1 || item.decimal_style == 2) flags |= NUMBER_DECIMALS;
    if (item.fill == 2) flags |= NUMBER_ZERO_FILL;
    if (item.blank) flags |= NUMBER_BLANK_ZERO;
    if (item.comma) flags |= NUMBER_THOUSANDS;
    return flags;
}

// The item's sign setting is an index into this table, so the order of the entries matters: 1
// gives a trailing minus and 5 gives parentheses. Settings above 5 fall back to 0, as in
// number_flags.
int sign_style(const FormItem& item) {
    static constexpr int kStyles[] = {
        0, SIGN_TRAILING_MINUS, SIGN_LEADING_MINUS, SIGN_TRAILING, SIGN_LEADING, SIGN_PARENTHESES};
    return item.sign <= 5 ? kStyles[item.sign] : 0;
}

int decimal_style(const FormItem& item) {
    return item.decimal_style == 1 || item.decimal_style == 2 ? item.decimal_style : 0;
}

// Month setting 3 needs two flags, the name and its upper case form, while 2 sets the name alone.
// Month and day settings not listed here add no flag.
int date_flags(const FormItem& item) {
    int flags = 0;
    if (item.year == 0) flags |= DATE_FULL_YEAR;
    if (item.month == 1) flags |= DATE_MONTH_NO_ZERO;
    if (item.month == 2) flags |= DATE_MONTH_NAME;
    if (item.month == 3) flags |= DATE_MONTH_NAME | DATE_MONTH_UPPER;
    if (item.day == 1) flags |= DATE_DAY_NO_ZERO;
    return flags;
}

// The formats are numbered in groups, starting at 0, 4 and 7 for show settings 0, 1 and 2. With
// show 1 and format 2 the result is 4 + 2 = 6; a format above 3 counts as 0 and gives the group's
// first number.
int date_format(const FormItem& item) {
    int base = item.show == 1 ? 4 : item.show == 2 ? 7 : 0;
    return base + (item.format <= 3 ? item.format : 0);
}

// The text a numeric, date or time value is shown as; a conversion that
// fails shows its message.
std::string display_text(const FormInstance* instance, const FormItem& item,
                         const std::string& value) {
    // Stays null when a formatter fails; the last line then returns the message for
    // conversion_error in place of the value.
    const char* text = nullptr;
    if (item.type == FormItemType::numeric) {
        if (value.empty()) return "";
        // A width is passed on just for fill settings 1 and 2; otherwise 0 is passed. It is capped
        // at NUMBER_MAX_WIDTH because the size comes from the definition, which may ask for more.
        int width = item.fill == 1 || item.fill == 2 ? item.size : 0;
        if (width > NUMBER_MAX_WIDTH) width = NUMBER_MAX_WIDTH;
        text = format_number(value.c_str(), number_flags(item), instance->decimal_point, item.decs,
                             decimal_style(item), width, sign_style(item));
    } else if (item.type == FormItemType::date) {
        // Dates are stored as the decimal text of a PackedDate, and 0 stands for no date, shown as
        // blank. The range test comes before formatting since a stored value can be arbitrary text
        // that merely starts with digits.
        PackedDate date = static_cast<PackedDate>(decimal_value(value));
        if (date == 0) return "";
        if (date < 0 || date_month(date) < 1 || date_month(date) > 12 || date_day(date) > 31)
            return conversion_message(CONV_OUT_OF_RANGE);
        // A picture in the definition overrides the flags, order and delimiter settings. Without
        // one, an item size of 0 is replaced by a width of 20.
        if (*item.picture)
            text = format_date_picture(date, item.picture);
        else
            text = format_date(date, date_flags(item), date_format(item), instance->date_order,
                               instance->date_delimiter, item.size ? item.size : 20);
    } else if (item.type == FormItemType::time) {
        // Works like the date branch: 0 shows as blank, parts out of range show the message, and
        // an item without a picture is shown as hours and minutes.
        PackedTime time = static_cast<PackedTime>(decimal_value(value));
        if (time == 0) return "";
        if (time < 0 || time_hour(time) > 23 || time_minute(time) > 59 || time_second(time) > 59)
            return conversion_message(CONV_OUT_OF_RANGE);
        text = format_time_picture(time, *item.picture ? item.picture : "hh:mm");
    } else {
        return value;
    }
    return text ? std::string(text) : std::string(conversion_message(conversion_error));
}

// ---- The page being written -----------------------------------------------------------------

struct Page {
    // Output goes to a buffer of the caller's that never grows. The rule kept throughout is that
    // length stays below size, so there is room for the closing NUL, which form_render writes at
    // the end.
    char* buffer;
    size_t size;  // with the NUL
    size_t length;
    const SymbolTable* symbols;

    // Text that does not fit is cut without a report. With size 10 and length 7 the room is 10 - 1
    // - 7 = 2, so "abc" adds "ab"; from then on length + 1 equals size and further calls do
    // nothing.
    void add(std::string_view text) {
        if (length + 1 >= size) return;
        size_t room = size - 1 - length;
        size_t count = text.size() < room ? text.size() : room;
        memcpy(buffer + length, text.data(), count);
        length += count;
    }
    void add_escaped(std::string_view text) {
        std::string out;
        append_html_escaped(out, text);
        add(out);
    }
    // Text of the definition with "#(name)" replaced by the escaped value of
    // the symbol, "(?)" for a symbol that is not defined; a "#(" without a
    // ")" within kSymbolNameMax characters stays as it stands.
    void add_substituted(std::string_view text) {
        size_t start = 0;
        while (start < text.size()) {
            size_t mark = text.find("#(", start);
            if (mark == std::string_view::npos) break;
            size_t close = text.find(')', mark + 2);
            // The name's length is close - mark - 2: for "#(uri)" that is 5 - 0 - 2 = 3. When the
            // name is too long or unclosed, the text up to and including "#(" is written and the
            // search resumes behind it, so a later valid mark is still replaced.
            if (close == std::string_view::npos || close - mark - 2 > kSymbolNameMax) {
                add(text.substr(start, mark + 2 - start));
                start = mark + 2;
                continue;
            }
            add(text.substr(start, mark - start));
            std::string name(text.substr(mark + 2, close - mark - 2));
            // A null symbol table is allowed and makes each mark come out as "(?)", the same as an
            // undefined name.
            const char* value = symbols ? symbol_value(symbols, name.c_str(), nullptr) : nullptr;
            if (value)
                add_escaped(value);
            else
                add("(?)");
            start = close + 1;
        }
        add(text.substr(start));
    }
    // Formats into 512 bytes and cuts longer results to 511 characters, which is why the length is
    // tested against the buffer before the view is made. Nothing is escaped here, so callers pass
    // numbers, fixed words and names from the definition, and write values with add_escaped.
    void addf(const char* format, auto... arguments) {
        char text[512];
        int written = snprintf(text, sizeof text, format, arguments...);
        if (written > 0)
            add(std::string_view(text, static_cast<size_t>(written) < sizeof text
                                           ? static_cast<size_t>(written)
                                           : sizeof text - 1));
    }
};

// ---- Rendering fields ------------------------------------------------------------------------

struct Renderer {
    FormInstance* instance;
    Page page;
    // Number of the last field met in the stream, -1 before the first. Text and actions that
    // follow a field are hidden together with it, so this must be updated before the hidden test
    // in items.
    int last_field = -1;

    // A negative input_to means that the range has no upper end. Both ends are inclusive.
    bool in_input_range(int field) const {
        return field >= instance->input_from &&
               (instance->input_to < 0 || field <= instance->input_to);
    }
    // A negative hidden_from means that nothing is hidden; with hidden_from 4 and hidden_to -1,
    // field 4 and all after it are left out.
    bool in_hidden_range(int field) const {
        return instance->hidden_from >= 0 && field >= instance->hidden_from &&
               (instance->hidden_to < 0 || field <= instance->hidden_to);
    }
    const std::string& value(int field, int occurrence) const {
        return instance->values[field][occurrence];
    }

    // One-line inputs: textual, numeric, date, time and file fields.
    void line_input(const FormItem& item, const std::string& name, const std::string& text,
                    int mode) {
        // The mode is looked at before the item type, so a file field in password or hidden mode
        // gets that input type and not a file chooser.
        const char* type = mode == MODE_PASSWORD             ? "PASSWORD"
                           : mode == MODE_HIDDEN             ? "HIDDEN"
                           : item.type == FormItemType::file ? "FILE"
                                                             : "TEXT";
        page.addf("<INPUT TYPE=%s NAME=\"%s\" SIZE=%d MAXLENGTH=%d VALUE=\"", type, name.c_str(),
                  item.size, item.max);
        // In password mode the VALUE stays empty, so the stored text does not appear in the page
        // source.
        if (mode != MODE_PASSWORD) {
            // Texts go out as stored, while numbers, dates and times go out in their formatted
            // form. That also holds in hidden mode, because Reader::read converts what comes back
            // from the formatted form whatever the mode.
            bool as_stored = item.type == FormItemType::textual || item.type == FormItemType::file;
            std::string shown = as_stored ? text : display_text(instance, item, text);
            page.add_escaped(item.upper ? upper_cased(shown) : shown);
        }
        page.add("\">\n");
    }

    void hidden_input(const std::string& name, const std::string& text) {
        page.addf("<INPUT TYPE=HIDDEN NAME=\"%s\" VALUE=\"", name.c_str());
        page.add_escaped(text);
        page.add("\">\n");
    }

    void textbox_input(const FormItem& item, const std::string& name, const std::string& text,
                       int mode) {
        page.addf("<TEXTAREA NAME=\"%s\" ROWS=%d COLS=%d MAXLENGTH=%d WRAP=\"VIRTUAL\">",
                  name.c_str(), item.rows, item.cols, item.max);
        if (mode != MODE_PASSWORD) page.add_escaped(item.upper ? upper_cased(text) : text);
        page.add("</TEXTAREA>\n");
    }

    void input_field(const FormItem& item, int occurrence, int mode) {
        std::string name = html_name(item, occurrence);
        const std::string& text = value(item.number, occurrence);
        bool hidden = mode == MODE_HIDDEN;
        // An error wraps the input in a small table with a red cell and a ">" mark. The closing
        // TABLE tag at the end of the function ends the open cell and row too, as HTML allows.
        if (mode == MODE_ERROR) page.add("<TABLE><TR><TD BGCOLOR=\"#FF0000\">&gt;");
        switch (item.type) {
            case FormItemType::textbox:
                if (hidden)
                    hidden_input(name, text);
                else
                    textbox_input(item, name, text, mode);
                break;
            case FormItemType::boolean:
                // A hidden boolean sends an explicit "1" or "0". A visible checkbox sends nothing
                // when it is not ticked, which Reader::read has to treat differently.
                if (hidden)
                    hidden_input(name, text == "1" ? "1" : "0");
                else
                    page.addf("<INPUT TYPE=CHECKBOX %sNAME=\"%s\">\n",
                              text == "1" ? "CHECKED " : "", name.c_str());
                break;
            case FormItemType::select:
                // The choice is sent as a clean number, so a stored value that is empty or not
                // numeric goes out as "0".
                if (hidden)
                    hidden_input(name, std::to_string(decimal_value(text)));
                else
                    select_field(item, occurrence, name, text);
                break;
            case FormItemType::radio:  // the buttons are written by the rlabel items
                if (hidden) hidden_input(name, std::to_string(decimal_value(text)));
                break;
            default:
                line_input(item, name, text, mode);
                break;
        }
        if (mode == MODE_ERROR) page.add("</TABLE>");
    }

    void select_field(const FormItem& item, int occurrence, const std::string& name,
                      const std::string& text) {
        // Options are numbered from 1 and the field stores the number of the chosen one. A
        // positive opts takes the texts from the definition, with option 0 showing text2 for no
        // choice; otherwise the options come from the list filled with list_add, and no option 0
        // is written.
        long chosen = decimal_value(text);
        page.addf("<SELECT NAME=\"%s\" SIZE=%d>\n", name.c_str(), item.size ? item.size : 1);
        if (item.opts > 0) {
            page.addf("<OPTION VALUE=\"0\"%s>", chosen == 0 ? " SELECTED" : "");
            page.add_escaped(item.text2);
            page.add("\n");
            for (int option = 1; option <= item.opts; option++) {
                page.addf("<OPTION VALUE=\"%d\"%s>", option, chosen == option ? " SELECTED" : "");
                page.add_escaped(item.options[option - 1]);
                page.add("\n");
            }
        } else {
            for (const auto& entry : instance->lists) {
                // Each list belongs to one field and occurrence, so two rows of a repeated select
                // can offer different options.
                if (entry.first != std::pair{static_cast<int>(item.number), occurrence}) continue;
                int option = 1;
                for (const auto& [key, option_text] : entry.second) {
                    page.addf("<OPTION VALUE=\"%d\"%s>", option,
                              chosen == option ? " SELECTED" : "");
                    page.add_escaped(option_text);
                    page.add("\n");
                    option++;
                }
            }
        }
        page.add("</SELECT>\n");
    }

    std::string output_text(const FormItem& item, int occurrence) {
        const std::string& text = value(item.number, occurrence);
        switch (item.type) {
            case FormItemType::boolean:
                return text == "1" ? item.text2 : item.text3;
            case FormItemType::select: {
                long chosen = decimal_value(text);
                // With no fixed options the text is looked up in the instance's list, which gives
                // "" when nothing valid is chosen. With fixed ones, opts 3 and a choice of 2 give
                // options[1], while a choice of 0 or 7 gives text2.
                if (item.opts == 0) return list_selected_text(instance, item.number, occurrence);
                if (chosen >= 1 && chosen <= item.opts) return item.options[chosen - 1];
                return item.text2;
            }
            case FormItemType::textual:
            case FormItemType::textbox:
                return item.upper ? upper_cased(text) : text;
            default:
                return display_text(instance, item, text);
        }
    }

    void output_field(const FormItem& item, int occurrence, int mode) {
        if (mode == MODE_PASSWORD || mode == MODE_HIDDEN || mode == MODE_NOTHING) return;
        if (item.type == FormItemType::radio) return;  // shown by its rlabel items
        std::string text = output_text(item, occurrence);
        if (mode == MODE_CLICK) {
            // The text for an empty value is passed already escaped, because click_link writes it
            // as it stands and closes the link itself. For other values the link is left open and
            // is closed after the escaped text.
            click_link(item.number, occurrence, text.empty() ? "&lt;Empty&gt;" : "");
            if (!text.empty()) {
                page.add_escaped(text);
                page.add("</A>\n");
            }
            return;
        }
        // A file field is shown as a link whose target is the first occurrence of the field
        // numbered just before it. Field 0 has no such neighbour, so it is excluded and falls
        // through to ordinary output. The visible text is the part after the last slash:
        // "docs/a/readme.txt" shows as "readme.txt".
        if (item.type == FormItemType::file && (mode == MODE_PLAIN || mode == MODE_STRONG) &&
            item.number > 0) {
            std::string target = value(item.number - 1, 0);
            page.add("<A HREF=\"/");
            page.add_escaped(target);
            page.add("\">");
            size_t slash = text.find_last_of('/');
            page.add_escaped(slash == std::string::npos ? text : text.substr(slash + 1));
            page.add("</A>");
            return;
        }
        const char* open = mode == MODE_EMPHASIS ? "<EM>"
                           : mode == MODE_STRONG ? "<STRONG>"
                           : mode == MODE_BIG    ? "<BIG>"
                                                 : "";
        const char* close = mode == MODE_EMPHASIS ? "</EM>"
                            : mode == MODE_STRONG ? "</STRONG>"
                            : mode == MODE_BIG    ? "</BIG>"
                                                  : "";
        page.add(open);
        // A non-breaking space stands in for an empty value, so the page still has something in
        // that place.
        if (text.empty()) {
            page.add("&nbsp;");
        } else if (item.type == FormItemType::textbox) {
            // Line feeds in a text box value become BR tags. Each line is escaped separately and
            // the tag is added outside the escaping, otherwise the tag itself would show as text;
            // "a\nb" gives "a<BR>b".
            size_t start = 0;
            while (true) {
                size_t line_end = text.find('\n', start);
                page.add_escaped(std::string_view(text).substr(
                    start, line_end == std::string::npos ? std::string::npos : line_end - start));
                if (line_end == std::string::npos) break;
                page.add("<BR>");
                start = line_end + 1;
            }
        } else {
            page.add_escaped(text);
        }
        page.add(close);
    }

    // Opens a link that reports a click on the field; `empty` is written as
    // its text and the link closed when not "".
    void click_link(int field, int occurrence, const char* empty) {
        // The choice travels in one of two ways: as the argument of the page's submit function, or
        // in the address after the uri symbol. The code, such as ~C3.1 for field 3, occurrence 1,
        // is the same in both and is decoded by read_link_choice.
        if (instance->javascript)
            page.addf("<A HREF=\"javascript:submit('~C%d.%d')\">", field, occurrence);
        else {
            page.add_substituted("<A HREF=\"#(uri)");
            page.addf("&amp;~C%d.%d=1\">", field, occurrence);
        }
        if (*empty) {
            page.add(empty);
            page.add("</A>\n");
        }
    }

    void field(const FormItem& item, int occurrence) {
        int field = item.number;
        int mode = instance->modes[field][occurrence];
        // Hidden inputs are written even outside the input range, so their values make the round
        // trip. Other input modes outside the range are handed to output_field, which shows the
        // value as text, or nothing for a password. Reader::accepts applies the same mode and
        // range test.
        bool as_input = has_input_form(mode) && (mode == MODE_HIDDEN || in_input_range(field));
        if (as_input)
            input_field(item, occurrence, mode);
        else
            output_field(item, occurrence, mode);
    }

    void radio_label(const FormItem& item) {
        // A label refers to its radio item by position in the stream, and mode and choice are
        // taken from occurrence 0 of that field. The hidden test uses the radio's own number, not
        // the last field met, because labels need not follow their field directly.
        const FormItem& radio = instance->definition->items[item.ref];
        int field = radio.number;
        if (in_hidden_range(field)) return;
        int mode = instance->modes[field][0];
        long chosen = decimal_value(value(field, 0));
        bool as_input = has_input_form(mode) && mode != MODE_HIDDEN && in_input_range(field);
        if (as_input) {
            // In column layout the break goes before every button but the first, so no empty line
            // is written at the top.
            if (radio.column && item.index > 1) page.add("<BR>");
            page.addf("<INPUT TYPE=RADIO VALUE=\"%d\" NAME=\"%s\"%s>", item.index, radio.name,
                      chosen == item.index ? " CHECKED" : "");
            page.add_escaped(item.label);
            page.add("\n");
            return;
        }
        if (mode == MODE_PASSWORD || mode == MODE_HIDDEN || mode == MODE_NOTHING) return;
        // With detail set every label is shown and the chosen one is marked. Without it only the
        // chosen label appears; when nothing is chosen, text2 is written by label 1 alone, so that
        // it appears once and not once per label.
        if (radio.detail) {
            if (radio.column && item.index > 1) page.add("<BR>");
            page.add(chosen == item.index ? " (*) " : " (&nbsp;) ");
            page.add_escaped(item.label);
            page.add("\n");
        } else if (chosen == item.index) {
            page.add_escaped(item.label);
        } else if (chosen == 0 && item.index == 1 && *radio.text2) {
            page.add_escaped(radio.text2);
        }
    }

    static std::string title_of(const char* name) {
        std::string title = name;
        if (!title.empty())
            title[0] = static_cast<char>(toupper(static_cast<unsigned char>(title[0])));
        return title;
    }

    void action(const FormItem& item, int occurrence) {
        int show = instance->action_show[item.action];
        // Hidden actions write nothing. Inactive ones keep their place on the page, but without a
        // button or link to press.
        if (show == ACTION_HIDDEN) return;
        bool shown = show == ACTION_SHOWN;
        switch (item.action_type) {
            case ACTION_BUTTON:
                if (shown) {
                    page.add("<INPUT TYPE=SUBMIT VALUE=\"");
                    page.add_escaped(item.label);
                    page.add("\" NAME=\"");
                    page.add_escaped(item.name);
                    page.add("\">\n");
                } else {
                    page.add("&nbsp;[ ");
                    page.add_escaped(item.label);
                    page.add(" ]&nbsp;\n");
                }
                break;
            case ACTION_LINK:
                // The anchor tag is written only for a shown action, and the closing tag two lines
                // below depends on the same flag; the two must stay paired.
                if (shown) event_link_open(item.event, occurrence);
                page.add_escaped(item.label);
                page.add(shown ? "</A>\n" : "\n");
                break;
            default:
                image_action(item, occurrence, shown);
                break;
        }
    }

    // Writes the opening tag only; the caller adds the label and closes the link. The event code,
    // for example ~A5.0, is accepted by read_link_choice only while a shown action carries that
    // event.
    void event_link_open(int event, int occurrence) {
        if (instance->javascript) {
            page.addf("<A HREF=\"javascript:submit('~A%d.%d')\">", event, occurrence);
        } else {
            page.add_substituted("<A HREF=\"#(uri)");
            page.addf("&amp;~A%d.%d=1\">", event, occurrence);
        }
    }

    void image_size(const FormItem& item) {
        // Height decides for both: when it is 0 neither attribute is written and the browser uses
        // the picture's own size.
        if (item.height) page.addf(" HEIGHT=%d WIDTH=%d", item.height, item.width);
    }

    void image_action(const FormItem& item, int occurrence, bool shown) {
        std::string title = title_of(item.name);
        // Without scripts the picture is an image input, for which browsers send the click
        // position as name.x and name.y; Reader::actions looks for those names. With scripts it is
        // a link that sends the event code, so no position arrives.
        if (shown && !instance->javascript) {
            page.add("<INPUT TYPE=IMAGE BORDER=0 SRC=\"");
            page.add_escaped(item.label);
            page.add("\" NAME=\"");
            page.add_escaped(item.name);
            page.add("\" ALT=\"");
            page.add_escaped(title);
            page.add("\"");
            image_size(item);
            page.add(">");
            return;
        }
        if (shown) {
            page.addf("<A HREF=\"javascript:submit('~A%d.%d')\"", item.event, occurrence);
            page.add(" TITLE=\"");
            page.add_escaped(title);
            page.add("\">");
        }
        page.add("<IMG BORDER=0 SRC=\"");
        page.add_escaped(item.label);
        page.add("\" ALT=\"");
        page.add_escaped(title);
        page.add("\" ALIGN=MIDDLE");
        image_size(item);
        page.add(">");
        if (shown) page.add("</A>");
    }

    // Writes items [begin, end); inside a repeat's scope (`in_repeat`)
    // every item is written on each pass and if/unless are not evaluated.
    void items(size_t begin, size_t end, int occurrence, bool in_repeat) {
        const auto& stream = instance->definition->items;
        for (size_t index = begin; index < end; index++) {
            const FormItem& item = stream[index];
            // The field number is noted before the hidden test, so a field and the text behind it
            // share one result. Text in front of a field therefore goes with the field before it,
            // and text ahead of the first field is not hidden.
            if (is_field_type(item.type)) last_field = item.number;
            bool hidden = last_field >= 0 && in_hidden_range(last_field);
            switch (item.type) {
                case FormItemType::plain:
                    if (!hidden) page.add_substituted(item.text);
                    break;
                case FormItemType::compressed: {
                    // Reuses the text of an earlier or later item, given by its position in the
                    // stream, instead of holding a copy. In mode 1 only the first length
                    // characters are taken: length 5 of a text of 20 gives its first 5.
                    std::string_view text = stream[item.ref].text;
                    if (item.mode == 1 && item.length < text.size())
                        text = text.substr(0, item.length);
                    if (!hidden) page.add_substituted(text);
                    break;
                }
                case FormItemType::if_:
                case FormItemType::unless: {
                    if (in_repeat) break;
                    bool zero = value_is_zero(value(item.field, 0));
                    bool show = item.type == FormItemType::if_ ? !zero : zero;
                    // The loop's own increment completes the skip. An if at index 10 with scope 3
                    // sets index to 13, so the next item is 14 and items 11 to 13 are passed over.
                    if (!show) index += item.scope;
                    break;
                }
                case FormItemType::repeat: {
                    // The field's value says how many passes to write, limited by the occurrences
                    // the definition allows. An empty, zero or negative value writes none.
                    long passes = decimal_value(value(item.field, 0));
                    if (passes > item.occurs) passes = item.occurs;
                    // One past the last item of the block. A repeat at index 10 with scope 3
                    // covers items 11 to 13, scope_end is 14, and index is set to 13 afterwards so
                    // that the loop goes on at 14 and does not write the block again.
                    size_t scope_end = index + 1 + item.scope;
                    for (int pass = 0; pass < passes; pass++)
                        items(index + 1, scope_end, pass, true);
                    index = scope_end - 1;
                    break;
                }
                case FormItemType::rlabel:
                    radio_label(item);
                    break;
                case FormItemType::action:
                    if (!hidden) action(item, occurrence);
                    break;
                default:
                    if (is_field_type(item.type) && !hidden)
                        field(item, occurrence < item.x ? occurrence : 0);
                    break;
            }
        }
    }
};

// The HTML name that the page's focus goes to.
std::string focus_name(const FormInstance* instance) {
    // The choice goes in steps: the first field marked as an error, then the one the program asked
    // for, then the first field open for input, and finally the "jsaction" name. Fields in the
    // hidden range are passed over in the first and third step, since they are not on the page.
    const FormDefinition* definition = instance->definition;
    auto hidden = [&](int field) {
        return instance->hidden_from >= 0 && field >= instance->hidden_from &&
               (instance->hidden_to < 0 || field <= instance->hidden_to);
    };
    for (size_t field = 0; field < definition->fields.size(); field++)
        for (int occurrence = 0; occurrence < definition->fields[field].x; occurrence++)
            if (instance->modes[field][occurrence] == MODE_ERROR &&
                !hidden(static_cast<int>(field)))
                return html_name(field_item(instance, static_cast<int>(field)), occurrence);
    if (instance->focus_field >= 0)
        return html_name(field_item(instance, instance->focus_field), instance->focus_occurrence);
    for (size_t field = 0; field < definition->fields.size(); field++) {
        int mode = instance->modes[field][0];
        int number = static_cast<int>(field);
        bool input = (mode == MODE_INPUT || mode == MODE_ERROR || mode == MODE_PASSWORD) &&
                     number >= instance->input_from &&
                     (instance->input_to < 0 || number <= instance->input_to);
        if (input && !hidden(number)) return html_name(field_item(instance, number), 0);
    }
    return "jsaction";
}

// ---- Reading a submission ---------------------------------------------------------------------

struct Pair {
    std::string name;
    std::string value;
};

// Decodes one URL-encoded part; a decoded NUL ends the text there.
std::string decode_part(std::string_view part) {
    std::string source(part);
    // Decoding does not lengthen a text, so the source length plus one byte is enough for the
    // result and its NUL.
    std::vector<char> out(source.size() + 1);
    url_decode_bytes(source.c_str(), out.data(), true);
    return std::string(out.data());
}

std::vector<Pair> split_pairs(std::string_view text) {
    std::vector<Pair> pairs;
    size_t start = 0;
    // Splitting happens before decoding, so an encoded "&" or "=" inside a value stays part of it.
    // Empty parts are dropped: "a=1&&b" gives a with "1" and b with an empty value. The loop ends
    // because the last part sets start to one past the size.
    while (start <= text.size()) {
        size_t end = text.find('&', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view part = text.substr(start, end - start);
        if (!part.empty()) {
            // Only the first "=" separates name from value, so "a=b=c" gives the value "b=c".
            size_t equals = part.find('=');
            pairs.push_back(
                {decode_part(part.substr(0, equals)), equals == std::string_view::npos
                                                          ? std::string()
                                                          : decode_part(part.substr(equals + 1))});
        }
        start = end + 1;
    }
    return pairs;
}

// Reads "<number>.<number>" at the front of text; false unless both are there.
bool read_pair_of_numbers(std::string_view text, long* first, long* second) {
    // Both numbers must fill their side of the dot completely and must not be negative: "3.0" is
    // accepted, while "3.", ".0" and "3.0x" are not. The outputs may have been written even when
    // the result is false, so callers test the result first.
    size_t dot = text.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 >= text.size()) return false;
    auto one = std::from_chars(text.data(), text.data() + dot, *first);
    auto two = std::from_chars(text.data() + dot + 1, text.data() + text.size(), *second);
    return one.ec == std::errc() && one.ptr == text.data() + dot && two.ec == std::errc() &&
           two.ptr == text.data() + text.size() && *first >= 0 && *second >= 0;
}

// Several actions may share one event, for example a button and a picture; it is enough that one
// of them is shown. Inactive and hidden actions do not count.
bool action_shown_for_event(const FormInstance* instance, long event) {
    for (const FormItem& item : instance->definition->items)
        if (item.type == FormItemType::action && item.event == event &&
            instance->action_show[item.action] == ACTION_SHOWN)
            return true;
    return false;
}

// "~C<field>.<occurrence>", "~A<event>.<occurrence>" or "~L<name>".
void read_link_choice(FormInstance* instance, std::string_view name) {
    if (name.size() < 2 || name[0] != '~') return;
    std::string_view rest = name.substr(2);
    long first = 0, second = 0;
    switch (name[1]) {
        case 'C': {
            const auto& fields = instance->definition->fields;
            // The numbers come from the browser, so both are checked against the definition before
            // they are stored. A choice that fails leaves click_field at the -1 set by form_parse.
            if (read_pair_of_numbers(rest, &first, &second) &&
                static_cast<size_t>(first) < fields.size() && second < fields[first].x) {
                instance->click_field = static_cast<int>(first);
                instance->click_occurrence = static_cast<int>(second);
            }
            break;
        }
        case 'A':
            // When no shown action has this event, chosen_event keeps the default that form_parse
            // gave it.
            if (read_pair_of_numbers(rest, &first, &second) &&
                action_shown_for_event(instance, first))
                instance->chosen_event = static_cast<short>(first);
            break;
        case 'L':
            instance->link_name = std::string(rest.substr(0, FORM_LINK_NAME_MAX));
            break;
        default:
            break;
    }
}

// A one-line value loses every control character (a line end in a value
// would start a new line in the configuration file it is saved to); a text
// box keeps its line ends and tabs, as line feeds.
std::string without_controls(const std::string& text, bool multi_line) {
    std::string out;
    for (size_t index = 0; index < text.size(); index++) {
        // Made unsigned first: bytes from 0x80 up, as in UTF-8 text, would otherwise be negative
        // where char is signed and be dropped as control characters.
        unsigned char c = static_cast<unsigned char>(text[index]);
        if (c >= 0x20 && c != 0x7f) {
            out += static_cast<char>(c);
        } else if (multi_line && (c == '\n' || c == '\t')) {
            out += static_cast<char>(c);
        } else if (multi_line && c == '\r') {
            // A carriage return followed by a line feed is dropped, since the line feed is copied
            // next; one standing alone becomes a line feed. Both "a\r\nb" and "a\rb" end up as
            // "a\nb".
            if (index + 1 >= text.size() || text[index + 1] != '\n') out += '\n';
        }
    }
    return out;
}

// Returns the first pair with the name, or null when the name was not sent, which callers treat
// differently from an empty value. The pointer refers into pairs and lasts as long as that vector
// is unchanged.
const std::string* sent_value(const std::vector<Pair>& pairs, const std::string& name) {
    for (const Pair& pair : pairs)
        if (pair.name == name) return &pair.value;
    return nullptr;
}

struct Reader {
    // Writes one submission into the instance. The pairs are held by reference, so they must
    // outlive the reader, and converted counts the values taken, which becomes the result of
    // form_parse.
    FormInstance* instance;
    const std::vector<Pair>& pairs;
    int converted = 0;

    void fail(int field, int occurrence, const char* what, const std::string& text) {
        // Only a plain input field is switched to the error mode; a hidden or password field keeps
        // its mode. The stored value is not touched.
        if (instance->modes[field][occurrence] == MODE_INPUT)
            instance->modes[field][occurrence] = MODE_ERROR;
        // The message describes the first failure only, while later ones still mark their fields.
        // The callers' texts end in an open bracket, so a sent "12x" reads "Invalid number (12x):
        // " and then the reason. At most 80 bytes of the sent text are quoted.
        if (!instance->error) {
            std::string shown = text.substr(0, 80);
            instance->message =
                std::string(what) + shown + "): " +
                conversion_message(conversion_error ? conversion_error : CONV_BAD_CHARACTER);
        }
        instance->error = true;
    }

    // Applies the same mode and input range test as Renderer::field: a hidden field is taken
    // wherever it stands, other input modes only within the range. A value sent for a field in an
    // output mode is ignored.
    bool accepts(int field, int occurrence) const {
        int mode = instance->modes[field][occurrence];
        if (!has_input_form(mode)) return false;
        return mode == MODE_HIDDEN || (field >= instance->input_from &&
                                       (instance->input_to < 0 || field <= instance->input_to));
    }

    void store_choice(int field, int occurrence, const FormItem& item, const std::string& text) {
        // A select filled at run time may hold up to 999 options, the limit list_add enforces, and
        // radio fields use the same figure. A select with fixed texts accepts 0 to opts. The whole
        // text must be a number, so "2x" is refused.
        long limit = item.type == FormItemType::select && item.opts == 0 ? 999 : item.opts;
        if (item.type == FormItemType::radio) limit = 999;
        long chosen = -1;
        auto result = std::from_chars(text.data(), text.data() + text.size(), chosen);
        if (result.ec != std::errc() || result.ptr != text.data() + text.size() || chosen < 0 ||
            chosen > limit)
            return;  // not one of the options offered: the value stays
        field_put(instance, field, occurrence, std::to_string(chosen));
        converted++;
    }

    void convert_number(const FormItem& item, int field, int occurrence, const std::string& sent) {
        int digits = item.size >= 1 && item.size <= NUMBER_MAX_WIDTH ? item.size : 1;
        // Parsed with the flags, decimal point and decimals that display_text formats with, and
        // stored as the digit text that parse_number returns.
        const char* number = parse_number(sent.c_str(), number_flags(item), instance->decimal_point,
                                          item.decs, decimal_style(item), digits);
        if (!number) return fail(field, occurrence, "Invalid number (", sent);
        field_put(instance, field, occurrence, number);
        converted++;
    }

    void convert_date(const FormItem& item, int field, int occurrence, const std::string& sent) {
        // One entry per show setting, equal to what date_format gives for format 1: 0 + 1, 4 + 1
        // and 7 + 1. A show setting above 2 uses the first entry.
        static constexpr int kFormats[] = {1, 5, 8};
        PackedDate date =
            parse_date(sent.c_str(), date_flags(item), kFormats[item.show <= 2 ? item.show : 0],
                       instance->date_order);
        if (date < 0) return fail(field, occurrence, "Invalid date (", sent);
        field_put(instance, field, occurrence, std::to_string(date));
        converted++;
    }

    // "hh:mm" or "hh:mm:ss"; blank is no time.
    void convert_time(int field, int occurrence, const std::string& sent) {
        int hour = 0, minute = 0, second = 0;
        // Catches a character after the seconds: "10:30:15" converts 3 items, but "10:30:15x"
        // converts 4 and is refused. With "10:30" the count is 2 and second stays 0.
        char extra = 0;
        int count = sscanf(sent.c_str(), "%d:%d:%d%c", &hour, &minute, &second, &extra);
        // Tested before the count, because a blank text converts nothing and would otherwise be
        // refused as an invalid time.
        if (sent.find_first_not_of(' ') == std::string::npos) {
            field_put(instance, field, occurrence, "0");
        } else if (count < 2 || count > 3 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
                   second < 0 || second > 59) {
            // No kelconv call has failed here, so the code is set by hand; without it fail could
            // report the reason of an earlier conversion.
            conversion_error = CONV_BAD_CHARACTER;
            return fail(field, occurrence, "Invalid time (", sent);
        } else {
            field_put(instance, field, occurrence,
                      std::to_string(make_time(hour, minute, second, 0)));
        }
        converted++;
    }

    void read(const FormItem& item, int occurrence) {
        int field = item.number;
        if (occurrence >= item.x || !accepts(field, occurrence)) return;
        // Browsers send nothing for an unticked checkbox, so the value is cleared first and set
        // again below if the name was sent. A hidden boolean always carries its own "0" or "1" and
        // needs no clearing.
        if (item.type == FormItemType::boolean && instance->modes[field][occurrence] != MODE_HIDDEN)
            field_put(instance, field, occurrence, "0");
        // Takes away the mark of an earlier failed submission before this one is judged. It must
        // come before the conversion, because fail switches only a field in input mode back to the
        // error mode.
        if (instance->modes[field][occurrence] == MODE_ERROR)
            instance->modes[field][occurrence] = MODE_INPUT;
        const std::string* sent = sent_value(pairs, html_name(item, occurrence));
        // A name that was not sent leaves the value as it was, apart from the checkbox cleared
        // above.
        if (!sent) return;
        switch (item.type) {
            case FormItemType::textual:
            case FormItemType::textbox:
            case FormItemType::file: {
                std::string text = without_controls(*sent, item.type == FormItemType::textbox);
                field_put(instance, field, occurrence, item.upper ? upper_cased(text) : text);
                converted++;
                break;
            }
            case FormItemType::numeric:
                return convert_number(item, field, occurrence, *sent);
            case FormItemType::date:
                return convert_date(item, field, occurrence, *sent);
            case FormItemType::time:
                return convert_time(field, occurrence, *sent);
            case FormItemType::boolean:
                // The checkbox is written without a VALUE, for which browsers send "on", so
                // everything except "0" counts as ticked.
                field_put(instance, field, occurrence, *sent == "0" ? "0" : "1");
                converted++;
                break;
            case FormItemType::select:
            case FormItemType::radio:
                store_choice(field, occurrence, item, *sent);
                break;
            default:
                break;
        }
    }

    void actions(const FormItem& item) {
        // An inactive or hidden action is ignored even if its name arrives, and an action without
        // a name cannot be recognised at all.
        if (instance->action_show[item.action] != ACTION_SHOWN || !*item.name) return;
        std::string name = item.name;
        if (item.action_type == ACTION_IMAGE) {
            const std::string* x = sent_value(pairs, name + ".x");
            const std::string* y = sent_value(pairs, name + ".y");
            // The x position proves that the picture was pressed; a missing y is taken as 0.
            if (!x) return;
            instance->chosen_event = static_cast<short>(item.event);
            instance->image_x = static_cast<int>(decimal_value(*x));
            instance->image_y = y ? static_cast<int>(decimal_value(*y)) : 0;
        } else if (item.action_type == ACTION_BUTTON && sent_value(pairs, name)) {
            instance->chosen_event = static_cast<short>(item.event);
        }
    }

    void walk() {
        const auto& stream = instance->definition->items;
        for (size_t index = 0; index < stream.size(); index++) {
            const FormItem& item = stream[index];
            if (item.type == FormItemType::repeat) {
                // The number of passes is worked out as in Renderer::items, so fields are read for
                // the rows that were counted there and never beyond the occurrences allowed.
                long passes = decimal_value(instance->values[item.field][0]);
                if (passes > item.occurs) passes = item.occurs;
                size_t scope_end = index + 1 + item.scope;
                // Fields are read one at a time with all their passes, not row by row as the page
                // is written. Values are found by name, so the order has no effect on which value
                // a field receives. Actions inside the block are not looked at here.
                for (size_t inner = index + 1; inner < scope_end && inner < stream.size(); inner++)
                    if (is_field_type(stream[inner].type))
                        for (int pass = 0; pass < passes; pass++)
                            read(stream[inner], pass);
                index = scope_end - 1;
            } else if (is_field_type(item.type)) {
                read(item, 0);
            } else if (item.type == FormItemType::action) {
                actions(item);
            }
        }
    }
};

// The names are padded to 11 characters so that the dump's columns line up. A value outside the
// enumeration falls out of the switch and gives null, which form_dump reports as an error.
const char* type_name(FormItemType type) {
    switch (type) {
        case FormItemType::plain:
            return "plain      ";
        case FormItemType::compressed:
            return "compressed ";
        case FormItemType::if_:
            return "if         ";
        case FormItemType::unless:
            return "unless     ";
        case FormItemType::repeat:
            return "repeat     ";
        case FormItemType::textual:
            return "textual    ";
        case FormItemType::numeric:
            return "numeric    ";
        case FormItemType::date:
            return "date       ";
        case FormItemType::time:
            return "time       ";
        case FormItemType::textbox:
            return "textbox    ";
        case FormItemType::boolean:
            return "boolean    ";
        case FormItemType::select:
            return "select     ";
        case FormItemType::radio:
            return "radio      ";
        case FormItemType::rlabel:
            return "rlabel     ";
        case FormItemType::action:
            return "action     ";
        case FormItemType::file:
            return "file       ";
    }
    return nullptr;
}

std::string dump_item(const FormItem& item) {
    // Filled by whichever case matches, so the type must be a known one; form_dump makes sure by
    // calling this only after type_name has found a name. Details longer than the buffer are cut
    // by snprintf.
    char line[1024];
    switch (item.type) {
        case FormItemType::plain:
            snprintf(line, sizeof line, "%.50s\n", item.text);
            break;
        case FormItemType::compressed:
            snprintf(line, sizeof line, "item=%d mode=%d length=%d\n", item.ref, item.mode,
                     item.length);
            break;
        case FormItemType::if_:
        case FormItemType::unless:
            snprintf(line, sizeof line, "field=%d scope=%d\n", item.field, item.scope);
            break;
        case FormItemType::repeat:
            snprintf(line, sizeof line, "field=%d scope=%d occurs=%d\n", item.field, item.scope,
                     item.occurs);
            break;
        case FormItemType::textual:
        case FormItemType::file:
            snprintf(line, sizeof line, "x%d attr=%d size=%d max=%d name=%s value=%s\n", item.x,
                     item.attr, item.size, item.max, item.name, item.value);
            break;
        case FormItemType::numeric:
            snprintf(line, sizeof line,
                     "x%d attr=%d size=%d max=%d sign=%d decs=%d fill=%d blank=%d comma=%d "
                     "name=%s value=%s\n",
                     item.x, item.attr, item.size, item.max, item.sign, item.decs, item.fill,
                     item.blank, item.comma, item.name, item.value);
            break;
        case FormItemType::date:
            snprintf(line, sizeof line,
                     "x%d attr=%d size=%d show=%d format=%d year=%d month=%d day=%d name=%s "
                     "value=%s picture=%s\n",
                     item.x, item.attr, item.size, item.show, item.format, item.year, item.month,
                     item.day, item.name, item.value, item.picture);
            break;
        case FormItemType::time:
            snprintf(line, sizeof line, "x%d attr=%d size=%d name=%s value=%s picture=%s\n", item.x,
                     item.attr, item.size, item.name, item.value, item.picture);
            break;
        case FormItemType::textbox:
            snprintf(line, sizeof line, "x%d attr=%d rows=%d cols=%d max=%d name=%s value=%s\n",
                     item.x, item.attr, item.rows, item.cols, item.max, item.name, item.value);
            break;
        case FormItemType::boolean:
            snprintf(line, sizeof line, "x%d attr=%d name=%s value=%s\n", item.x, item.attr,
                     item.name, item.value);
            break;
        case FormItemType::select:
            snprintf(line, sizeof line, "x%d attr=%d size=%d opts=%d name=%s value=%s first=%s\n",
                     item.x, item.attr, item.size, item.opts, item.name, item.value, item.text2);
            break;
        case FormItemType::radio:
            snprintf(line, sizeof line, "x%d attr=%d detail=%d column=%d name=%s value=%s\n",
                     item.x, item.attr, item.detail, item.column, item.name, item.value);
            break;
        case FormItemType::rlabel:
            snprintf(line, sizeof line, "data=%d index=%d value=%s\n", item.ref, item.index,
                     item.label);
            break;
        case FormItemType::action:
            snprintf(line, sizeof line, "type=%d event=%d show=%d height=%d width=%d label=%s\n",
                     item.action_type, item.event, item.action_show, item.height, item.width,
                     item.label);
            break;
    }
    return line;
}

}  // namespace

// Appends to out without clearing it. Both kinds of quote are replaced as well as the markup
// characters, so the result can stand inside a quoted attribute as well as between tags.
void append_html_escaped(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
}

FormInstance* form_open(const FormDefinition* definition) {
    kel_assert(definition != nullptr);
    // The record is built by placement new in a kelmem block, so it has to be released with
    // form_close, not with delete. Null is returned when the block cannot be had. The definition
    // is only pointed to and must outlive the instance.
    void* block = mem_alloc(sizeof(FormInstance));
    if (!block) return nullptr;
    auto* instance = new (block) FormInstance{};
    instance->definition = definition;
    instance->default_event = definition->default_event;
    instance->chosen_event = definition->default_event;
    // Adds one row of modes and one of values per field, in field order, so that both can be
    // indexed by field number and then occurrence. Each occurrence starts with the item's
    // attribute as its mode and its initial value, cut to the field's maximum.
    for (const FormField& entry : definition->fields) {
        const FormItem& item = definition->items[entry.item];
        kel_assert(entry.x >= 1);
        instance->modes.emplace_back(entry.x, item.attr);
        std::string initial(item.value);
        if (initial.size() > entry.max) initial.resize(entry.max);
        instance->values.emplace_back(entry.x, initial);
    }
    // Sized by the definition's action count before the loop below stores each action's own
    // starting state at its action number.
    instance->action_show.assign(definition->actions, ACTION_SHOWN);
    for (const FormItem& item : definition->items)
        if (item.type == FormItemType::action)
            instance->action_show[item.action] = item.action_show;
    return instance;
}

// Accepts a null pointer or an already closed form. The destructor runs first to release the
// strings and vectors, then the block is freed; clearing the caller's pointer makes a second call
// do nothing.
void form_close(FormInstance** instance) {
    if (!instance || !*instance) return;
    (*instance)->~FormInstance();
    mem_free(*instance);
    *instance = nullptr;
}

size_t form_render(FormInstance* instance, char* buffer, size_t size, SymbolTable* symbols) {
    kel_assert(instance != nullptr && buffer != nullptr && size > 0);
    // The focus name must be in the table before the items are written, because the page's text
    // can refer to it as "#(_focus)". An existing symbol is changed in place, so repeated
    // renderings share one entry.
    if (symbols) {
        std::string focus = focus_name(instance);
        if (Symbol* symbol = lookup_symbol(symbols, "_focus"))
            set_symbol_value(symbol, focus.c_str());
        else
            create_symbol(symbols, "_focus", focus.c_str(), __FILE__, __LINE__);
    }
    // A focus request lasts for one rendering. It is cleared after focus_name has used it, and
    // also when no symbol table was given.
    instance->focus_field = -1;
    instance->focus_occurrence = 0;
    Renderer renderer{instance, {buffer, size, 0, symbols}};
    renderer.items(0, instance->definition->items.size(), 0, false);
    // Page::add keeps length at size - 1 or less, so the NUL fits. A returned length of size - 1
    // means the buffer is full and the page may have been cut.
    buffer[renderer.page.length] = '\0';
    return renderer.page.length;
}

int form_parse(FormInstance* instance, std::string_view text) {
    kel_assert(instance != nullptr);
    // Clears the outcome of the previous submission but not the values. Starting from the default
    // event means that a form sent without pressing a known action still yields an event.
    instance->error = false;
    instance->message.clear();
    instance->click_field = -1;
    instance->click_occurrence = 0;
    instance->link_name.clear();
    instance->image_x = instance->image_y = 0;
    instance->chosen_event = instance->default_event;
    std::vector<Pair> pairs = split_pairs(text);
    // A text that begins this way comes from a link such as "&~C3.0=1", not from a sent form. No
    // field is read then: reading would clear every visible checkbox, since none is in the text.
    if (!text.empty() && (text[0] == '&' || text[0] == '~')) {
        for (const Pair& pair : pairs)
            read_link_choice(instance, pair.name);
        return 0;
    }
    Reader reader{instance, pairs};
    reader.walk();
    // Looked at after the walk, so a choice made by script replaces an event found from a button.
    // The field values sent along have been stored by then.
    if (const std::string* choice = sent_value(pairs, "jsaction"))
        if (!choice->empty() && (*choice)[0] == '~') read_link_choice(instance, *choice);
    // An error gives -1 whatever was converted; the fields that did convert keep their new values.
    return instance->error ? -1 : reader.converted;
}

bool field_put(FormInstance* instance, int field, int occurrence, std::string_view text) {
    check_occurrence(instance, field, occurrence);
    size_t max = instance->definition->fields[field].max;
    // The text is cut before trailing blanks are removed, so a cut that ends in blanks leaves none
    // behind: "ab   cd" with a maximum of 4 becomes "ab  " and then "ab". The result tells whether
    // the stored value changed.
    if (text.size() > max) text = text.substr(0, max);
    size_t end = text.find_last_not_of(" \t\r\n");
    text = end == std::string_view::npos ? std::string_view{} : text.substr(0, end + 1);
    std::string& value = instance->values[field][occurrence];
    if (value == text) return false;
    value.assign(text);
    return true;
}

const char* field_get(const FormInstance* instance, int field, int occurrence) {
    check_occurrence(instance, field, occurrence);
    // Points into the instance's own string, so it is good only until the value is next changed or
    // the form is closed.
    return instance->values[field][occurrence].c_str();
}

long field_get_number(const FormInstance* instance, int field, int occurrence) {
    return decimal_value(field_get(instance, field, occurrence));
}

bool field_get_yes(const FormInstance* instance, int field, int occurrence) {
    const char* value = field_get(instance, field, occurrence);
    // The first character decides: "1", "y" and "Yes" are yes, and an empty value is no because
    // its first character is the NUL.
    return *value == '1' || *value == 'y' || *value == 'Y';
}

void field_put_number(FormInstance* instance, int field, int occurrence, long number) {
    // Passes through field_put, so the digits are cut at the field's maximum: 12345 in a field of
    // 3 is stored as "123".
    field_put(instance, field, occurrence, std::to_string(number));
}

void field_set_mode(FormInstance* instance, int field, int occurrence, int mode) {
    check_occurrence(instance, field, occurrence);
    // MODE_CLICK is the highest mode accepted. The check comes before the value is narrowed to a
    // byte, where a large number would turn into a different mode.
    kel_assert(mode >= 0 && mode <= MODE_CLICK);
    instance->modes[field][occurrence] = static_cast<uint8_t>(mode);
}

int field_get_mode(const FormInstance* instance, int field, int occurrence) {
    check_occurrence(instance, field, occurrence);
    return instance->modes[field][occurrence];
}

FormItemType field_kind(const FormInstance* instance, int field) {
    return field_item(instance, field).type;
}

// Searches in field order for an exact match of the name, case included, and returns the first.
// Callers must test for -1, because the field functions assert that the number is not negative.
int form_field_number(const FormDefinition* definition, std::string_view name) {
    for (size_t field = 0; field < definition->fields.size(); field++)
        if (name == definition->items[definition->fields[field].item].name)
            return static_cast<int>(field);
    return -1;
}

namespace {

std::vector<std::pair<std::string, std::string>>* option_list(FormInstance* instance, int field,
                                                              int occurrence, bool create) {
    // Finds the list of one field and occurrence, adding an empty one if create is set. The
    // pointer refers into instance->lists, so it must not be kept across a call that may add
    // another list.
    for (auto& entry : instance->lists)
        if (entry.first == std::pair{field, occurrence}) return &entry.second;
    if (!create) return nullptr;
    instance->lists.push_back({{field, occurrence}, {}});
    return &instance->lists.back().second;
}

const std::pair<std::string, std::string>* selected_option(const FormInstance* instance, int field,
                                                           int occurrence) {
    long chosen = field_get_number(instance, field, occurrence);
    // With create false option_list only searches, which is what makes the const_cast acceptable
    // on an instance that must not change.
    auto* list = option_list(const_cast<FormInstance*>(instance), field, occurrence, false);
    // Choices count from 1, so 2 means the element at index 1. Null covers no list, no choice and
    // a number beyond the end, as can happen after the list has been refilled with fewer options.
    if (!list || chosen < 1 || static_cast<size_t>(chosen) > list->size()) return nullptr;
    return &(*list)[chosen - 1];
}

}  // namespace

void list_clear(FormInstance* instance, int field, int occurrence) {
    check_occurrence(instance, field, occurrence);
    // Creates the list if there is none yet. The field's stored choice is left alone, so callers
    // that refill a list should choose again with list_select.
    option_list(instance, field, occurrence, true)->clear();
}

int list_add(FormInstance* instance, int field, int occurrence, std::string_view key,
             std::string_view text) {
    check_occurrence(instance, field, occurrence);
    auto* list = option_list(instance, field, occurrence, true);
    // The limit matches the highest choice that Reader::store_choice accepts for such a list. The
    // result is the new option's number, counted from 1, or 0 when the list is full and nothing
    // was added.
    if (list->size() >= 999) return 0;
    list->emplace_back(std::string(key), std::string(text));
    return static_cast<int>(list->size());
}

void list_select(FormInstance* instance, int field, int occurrence, std::string_view key) {
    check_occurrence(instance, field, occurrence);
    auto* list = option_list(instance, field, occurrence, true);
    // Stays 0, meaning no choice, when the key is not in the list, so the options have to be added
    // first. If a key occurs twice the later option is chosen, because the loop does not stop at a
    // match.
    int chosen = 0;
    for (size_t option = 0; option < list->size(); option++)
        if ((*list)[option].first == key) chosen = static_cast<int>(option + 1);
    field_put_number(instance, field, occurrence, chosen);
}

std::string list_selected_key(const FormInstance* instance, int field, int occurrence) {
    const auto* option = selected_option(instance, field, occurrence);
    // An empty result means that nothing valid is chosen; an option added with an empty key cannot
    // be told apart from that.
    return option ? option->first : std::string();
}

std::string list_selected_text(const FormInstance* instance, int field, int occurrence) {
    const auto* option = selected_option(instance, field, occurrence);
    return option ? option->second : std::string();
}

namespace {

void set_action_state(FormInstance* instance, int event, uint8_t show) {
    // A negative event applies the state to every action of the form; otherwise all actions that
    // share the event change together. The state belongs to this instance, and the definition
    // keeps the starting one.
    for (const FormItem& item : instance->definition->items)
        if (item.type == FormItemType::action && (event < 0 || item.event == event))
            instance->action_show[item.action] = show;
}

}  // namespace

void action_show(FormInstance* instance, int event) {
    set_action_state(instance, event, ACTION_SHOWN);
}
// A greyed action stays visible without being usable: rendering leaves out its button or link, and
// both Reader::actions and action_shown_for_event refuse it.
void action_grey(FormInstance* instance, int event) {
    set_action_state(instance, event, ACTION_INACTIVE);
}
// A hidden action is left out of the page altogether and is refused on submission like a greyed
// one.
void action_hide(FormInstance* instance, int event) {
    set_action_state(instance, event, ACTION_HIDDEN);
}

std::string form_dump(const FormDefinition* definition) {
    std::string out = "Dumping contents of form " + std::string(definition->name) + "\n";
    out += "Block: Size:  Type:      Details:\n";
    int number = 0;
    for (const FormItem& item : definition->items) {
        char head[64];
        // Plain items report the size of their text with its NUL, the others the size of the item
        // record.
        size_t length = item.type == FormItemType::plain ? strlen(item.text) + 1 : sizeof item;
        snprintf(head, sizeof head, "%p %-6d %-6zu ", static_cast<const void*>(&item), number++,
                 length);
        out += head;
        // Looked up before dump_item is called, since that function has no branch for an unknown
        // type.
        const char* name = type_name(item.type);
        out += name ? name : "";
        out += name ? dump_item(item) : "ERROR!\n";
    }
    return out;
}
