// Tests of the form engine on the small forms of testforms.def: rendering
// (repeats, symbols, conditions, modes, actions, escaping) and reading a
// submission back (conversions, checkboxes, links, refused input).
#include "admin/tvform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kel/kelmem.h"
#include "kel/kelsymb.h"
#include "tests/admin/testforms.h"

namespace {

// An instance with a page symbol table, freed at the end of each test.
class FormTest : public ::testing::Test {
  protected:
    // Replaces the fixture's instance, so a test can call this again to start from fresh field
    // values and modes. On the first call `instance` is still null, and `form_close` is relied on
    // to accept that.
    FormInstance* open(const FormDefinition& definition) {
        form_close(&instance);
        instance = form_open(&definition);
        EXPECT_NE(nullptr, instance);
        return instance;
    }
    // Renders the current instance and returns the page without its terminator. The buffer is
    // filled with 0x7f first, so a NUL at `buffer[length]` can only have been written by
    // `form_render`. A smaller `size` makes the page be cut.
    std::string render(size_t size = 20000) {
        std::string buffer(size, '\x7f');
        size_t length = form_render(instance, buffer.data(), size, symbols);
        EXPECT_EQ('\0', buffer[length]);
        return buffer.substr(0, length);
    }
    void TearDown() override {
        form_close(&instance);
        destroy_symbol_table(symbols);
        symbols = nullptr;
    }
    FormInstance* instance = nullptr;
    // googletest builds a new fixture object for each test, so symbols set in one test, `_focus`
    // included, cannot reach the next.
    SymbolTable* symbols = create_symbol_table(__FILE__, __LINE__);
};

size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    // The search goes on one character after each match, not after its end, so overlapping matches
    // count too: "aa" is found twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        count++;
    return count;
}

TEST_F(FormTest, RepeatWritesItsScopeOncePerPassNamedByOccurrence) {
    open(rows_form);
    // An empty count and one made only of zeros both give no rows, and "9" is held to 3, the
    // number of occurrences the field has. The first occurrence uses the bare name f68; later ones
    // add their index, so the third is f68_2.
    struct Case {
        const char* count;
        int rows;
    } cases[] = {{"0", 0}, {"", 0}, {"000", 0}, {"1", 1}, {"3", 3}, {"9", 3}};
    for (const Case& c : cases) {
        field_put(instance, rows_field::row_count, 0, c.count);
        std::string page = render();
        EXPECT_EQ(static_cast<size_t>(c.rows), count_of(page, "<TR><TD>")) << c.count;
        EXPECT_EQ(c.rows >= 1, page.find("NAME=\"f68\"") != std::string::npos) << c.count;
        EXPECT_EQ(c.rows >= 2, page.find("NAME=\"f68_1\"") != std::string::npos) << c.count;
        EXPECT_EQ(c.rows >= 3, page.find("NAME=\"f68_2\"") != std::string::npos) << c.count;
        EXPECT_EQ(std::string::npos, page.find("f68_3")) << c.count;
    }
}

TEST_F(FormTest, SubmissionReadsEachRepeatedOccurrenceShown) {
    open(rows_form);
    field_put(instance, rows_field::row_count, 0, "2");
    // The result is the number of values taken: f68 and f68_1 make 2. The names passed over do not
    // turn the submission into an error.
    EXPECT_EQ(2, form_parse(instance, "f68=zero&f68_1=one&f68_2=two&row_count=3&message=x"));
    EXPECT_STREQ("zero", field_get(instance, rows_field::f68, 0));
    EXPECT_STREQ("one", field_get(instance, rows_field::f68, 1));
    EXPECT_STREQ("", field_get(instance, rows_field::f68, 2));         // row not on the page
    EXPECT_STREQ("2", field_get(instance, rows_field::row_count, 0));  // not an input
    EXPECT_STREQ("", field_get(instance, rows_field::message, 0));     // output only
}

TEST_F(FormTest, PageSymbolsAreSubstitutedEscapedOrMarkedMissing) {
    open(kinds_form);
    create_symbol(symbols, "title", "<b>Tom & \"Jerry\"</b>", __FILE__, __LINE__);
    std::string page = render();
    // The line shows three outcomes: a known symbol is written escaped, one without a value
    // becomes "(?)", and text that forms no usable symbol reference stays on the page as it
    // stands.
    EXPECT_NE(std::string::npos,
              page.find("<H1>&lt;b&gt;Tom &amp; &quot;Jerry&quot;&lt;/b&gt; (?) #(a "
                        "#(this_name_is_far_too_long_to_be_a_symbol_name)</H1>"))
        << page.substr(0, 200);
}

TEST_F(FormTest, ConditionsFollowTheFieldValue) {
    open(kinds_form);
    // A condition holds when the value contains something other than zeros, so "00" counts as
    // clear and "10" as set. Both texts are looked for in each pass, which proves that exactly one
    // branch is written.
    struct Case {
        const char* value;
        bool set;
    } cases[] = {{"", false}, {"0", false}, {"00", false}, {"1", true}, {"10", true}};
    for (const Case& c : cases) {
        field_put(instance, kinds_field::flag, 0, c.value);
        std::string page = render();
        EXPECT_EQ(c.set, page.find("flag is set") != std::string::npos) << c.value;
        EXPECT_EQ(!c.set, page.find("flag is clear") != std::string::npos) << c.value;
    }
}

TEST_F(FormTest, UncheckedCheckboxIsStoredAsZero) {
    open(kinds_form);
    field_put(instance, kinds_field::enabled, 0, "1");
    EXPECT_NE(std::string::npos, render().find("<INPUT TYPE=CHECKBOX CHECKED NAME=\"enabled\">"));
    // Browsers send nothing for an unchecked box. A submission that lacks the name must therefore
    // store "0", or a box could never be switched off.
    form_parse(instance, "name=a");
    EXPECT_STREQ("0", field_get(instance, kinds_field::enabled, 0));
    EXPECT_NE(std::string::npos, render().find("<INPUT TYPE=CHECKBOX NAME=\"enabled\">"));
    form_parse(instance, "enabled=on");
    EXPECT_STREQ("1", field_get(instance, kinds_field::enabled, 0));
    // In output mode the box is replaced by a word for its state.
    field_set_mode(instance, kinds_field::enabled, 0, MODE_OUTPUT);
    EXPECT_NE(std::string::npos, render().find("On"));
}

TEST_F(FormTest, NumbersAreCheckedAgainstTheirSize) {
    // The port field holds four digits. "0080" just fits and is the number 80, while "12345" has
    // one digit too many. A sign is refused as well, since the field is unsigned.
    struct Case {
        const char* typed;
        int result;
        const char* message;
    } cases[] = {
        {"80", 1, ""},
        {"0080", 1, ""},
        {"12345", -1, "Invalid number (12345): Too many digits for number"},
        {"8x", -1, "Invalid number (8x): "},
        {"-5", -1, "Invalid number (-5): "},
    };
    for (const Case& c : cases) {
        // Every case gets a fresh instance, so neither the error mark nor the message of one row
        // can decide the next.
        open(kinds_form);
        std::string text = std::string("port=") + c.typed;
        EXPECT_EQ(c.result, form_parse(instance, text)) << c.typed;
        // The position must be 0, so the message has to begin with the given text. The rows that
        // end in a colon leave the wording of the reason open.
        EXPECT_EQ(0u, instance->message.find(c.message)) << instance->message;
        if (c.result < 0) {
            EXPECT_EQ(MODE_ERROR, field_get_mode(instance, kinds_field::port, 0));
            // Rendering is what puts the red cell and the ">" around a field in error and also
            // sets the `_focus` symbol, so the page must be written before that symbol is read.
            std::string page = render();
            EXPECT_NE(std::string::npos,
                      page.find("<TABLE><TR><TD BGCOLOR=\"#FF0000\">&gt;<INPUT TYPE=TEXT "
                                "NAME=\"port\""));
            EXPECT_EQ("port", std::string(symbol_value(symbols, "_focus", "")));
            // The next good submission clears the mark.
            EXPECT_EQ(1, form_parse(instance, "port=81"));
            EXPECT_EQ(MODE_INPUT, field_get_mode(instance, kinds_field::port, 0));
        } else {
            EXPECT_EQ(80, field_get_number(instance, kinds_field::port, 0));
            // The page shows the stored number and not what was typed: "0080" comes back as "80".
            EXPECT_NE(std::string::npos,
                      render().find("NAME=\"port\" SIZE=4 MAXLENGTH=4 VALUE=\"80\""));
        }
    }
}

TEST_F(FormTest, DecimalsAndDatesAreShownAndReadBack) {
    open(kinds_form);
    // This order and delimiter put the year first and separate the parts with "-". They govern
    // both reading and showing, so they are set before the first submission; the field itself
    // holds the date as yyyymmdd digits.
    instance->date_order = 1;
    instance->date_delimiter = '-';
    EXPECT_EQ(2, form_parse(instance, "amount=12.5&when=2024-03-14"));
    EXPECT_STREQ("20240314", field_get(instance, kinds_field::when, 0));
    std::string page = render();
    // Two decimals are filled in, and the value keeps a leading blank on the page.
    EXPECT_NE(std::string::npos, page.find("NAME=\"amount\" SIZE=8 MAXLENGTH=10 VALUE=\" 12.50\""));
    EXPECT_NE(std::string::npos, page.find("VALUE=\"2024-03-14\""));
    // Month 13 and day 45 have valid digits but make no date. The whole submission then returns
    // -1, and the message quotes the text as typed.
    EXPECT_EQ(-1, form_parse(instance, "when=2024-13-45"));
    EXPECT_EQ(0u, instance->message.find("Invalid date (2024-13-45): "));
}

TEST_F(FormTest, LinkChoicesPickShownActionsAndClickedFields) {
    open(kinds_form);
    // In a link, "~A" and a number choose an action, "~C" with field and occurrence reports a
    // clicked field, and "~L" carries a link name, cut to 8 characters. Whatever names no shown
    // action falls back to the form's default event, REFRESH_EVENT here; -1 means that no field
    // was clicked.
    struct Case {
        const char* text;
        short event;
        int field;
        int occurrence;
        const char* link;
    } cases[] = {
        {"&~A1.0=1", SAVE_EVENT, -1, 0, ""},
        {"~A0.0=1", BACK_EVENT, -1, 0, ""},
        {"&~C4.0=1", REFRESH_EVENT, 4, 0, ""},
        {"&~A4.0=1", REFRESH_EVENT, -1, 0, ""},   // Select-Event: the action is hidden
        {"&~A40.0=1", REFRESH_EVENT, -1, 0, ""},  // no such action
        {"&~A-1.0=1", REFRESH_EVENT, -1, 0, ""},
        {"&~Ax.y=1", REFRESH_EVENT, -1, 0, ""},
        {"&~C99.0=1", REFRESH_EVENT, -1, 0, ""},  // no such field
        {"&~C4.1=1", REFRESH_EVENT, -1, 0, ""},   // occurrence beyond the field's
        {"&~Lconsole=1", REFRESH_EVENT, -1, 0, "console"},
        {"&~Lmuch-too-long=1", REFRESH_EVENT, -1, 0, "much-too"},
    };
    // One instance serves all rows, so each submission also has to clear the choice before it: the
    // row after "~C4.0" expects -1 again. The result is 0 because a link stores no field value.
    for (const Case& c : cases) {
        EXPECT_EQ(0, form_parse(instance, c.text)) << c.text;
        EXPECT_EQ(c.event, instance->chosen_event) << c.text;
        EXPECT_EQ(c.field, instance->click_field) << c.text;
        EXPECT_EQ(c.occurrence, instance->click_occurrence) << c.text;
        EXPECT_EQ(c.link, instance->link_name) << c.text;
    }
    open(rows_form);
    field_put(instance, rows_field::row_count, 0, "3");
    // With three rows shown, occurrence 2 is the last one. The event is RESHOW_FORM_EVENT this
    // time, so the fallback belongs to the form and is not fixed.
    EXPECT_EQ(0, form_parse(instance, "&~C3.2=1"));
    EXPECT_EQ(3, instance->click_field);
    EXPECT_EQ(2, instance->click_occurrence);
    EXPECT_EQ(RESHOW_FORM_EVENT, instance->chosen_event);
}

TEST_F(FormTest, JavascriptModeChoosesThroughJsaction) {
    open(kinds_form);
    // The value is percent-decoded before it is read, so "%7EA1.0" is "~A1.0", the same notation
    // that links use. The result is 1 because only `name` counts as a value; `jsaction` does not.
    EXPECT_EQ(1, form_parse(instance, "name=x&jsaction=%7EA1.0"));
    EXPECT_EQ(SAVE_EVENT, instance->chosen_event);
    // Field 0 is a valid click, which is why "none" is -1 and not 0.
    form_parse(instance, "jsaction=~C0.0");
    EXPECT_EQ(0, instance->click_field);
    EXPECT_EQ(REFRESH_EVENT, instance->chosen_event);
    form_parse(instance, "jsaction=");
    EXPECT_EQ(REFRESH_EVENT, instance->chosen_event);
    std::string page = render();
    // The text handed to submit() is exactly what the parser accepts in `jsaction`; the two sides
    // have to change together.
    EXPECT_NE(std::string::npos, page.find("<A HREF=\"javascript:submit('~A0.0')\">Back</A>"));
    EXPECT_NE(std::string::npos,
              page.find("<A HREF=\"javascript:submit('~A2.0')\" TITLE=\"Refresh\"><IMG BORDER=0 "
                        "SRC=\"/images/refresh.gif\" ALT=\"Refresh\" ALIGN=MIDDLE HEIGHT=23 "
                        "WIDTH=24></A>"));
    EXPECT_EQ(std::string::npos, page.find("Hidden choice"));
}

TEST_F(FormTest, PlainModeLinksCarryTheUriAndImagesAreInputs) {
    open(kinds_form);
    // Without scripts a link has to carry the choice itself, so it is built from the `uri` symbol
    // with the choice added to the query. The joining "&" is written as "&amp;" because it stands
    // in an attribute.
    instance->javascript = false;
    create_symbol(symbols, "uri", "/admin?0A0B0C0D", __FILE__, __LINE__);
    std::string page = render();
    EXPECT_NE(std::string::npos, page.find("<A HREF=\"/admin?0A0B0C0D&amp;~A0.0=1\">Back</A>"));
    EXPECT_NE(std::string::npos,
              page.find("<INPUT TYPE=IMAGE BORDER=0 SRC=\"/images/refresh.gif\" NAME=\"refresh\""));
    // A browser sends an image button as two names, the button's own with ".x" and ".y" added.
    // These choose the action and also give the position of the click.
    form_parse(instance, "refresh.x=3&refresh.y=4");
    EXPECT_EQ(REFRESH_EVENT, instance->chosen_event);
    EXPECT_EQ(3, instance->image_x);
    EXPECT_EQ(4, instance->image_y);
    form_parse(instance, "save=Save");
    EXPECT_EQ(SAVE_EVENT, instance->chosen_event);
    // Greying changes both the page and the reading: the button becomes plain text in brackets,
    // and its name is no longer accepted, since a client can still send it.
    action_grey(instance, SAVE_EVENT);
    EXPECT_NE(std::string::npos, render().find("&nbsp;[ Save ]&nbsp;"));
    form_parse(instance, "save=Save");
    EXPECT_EQ(REFRESH_EVENT, instance->chosen_event);  // an inactive button chooses nothing
}

TEST_F(FormTest, EveryValueIsEscapedOnThePage) {
    open(kinds_form);
    // The text already ends in an entity. Its "&" must be escaped again, giving "&amp;amp;", or
    // the user would see a different text from the one stored.
    const std::string hostile = "\"><script>alert('x')</script>&amp;";
    const std::string escaped =
        "&quot;&gt;&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;amp;";
    // `name` holds 20 characters, so the test cuts the value itself. Those 20 end at the bracket
    // after 'x'; the first 36 characters of `escaped` reach just as far as that x, which is why
    // the check below uses 36.
    field_put(instance, kinds_field::name, 0, hostile.substr(0, 20));
    field_put(instance, kinds_field::notes, 0, hostile);
    field_put(instance, kinds_field::shown, 0, hostile.substr(0, 20));
    list_add(instance, kinds_field::dynamic, 0, "k", hostile);
    std::string page = render();
    EXPECT_EQ(std::string::npos, page.find("<script>"));
    // The page may hold single quotes of its own in its script links, so the check looks for the
    // quoted x and not for any quote.
    EXPECT_EQ(std::string::npos, page.find("'x'"));
    EXPECT_NE(std::string::npos, page.find("VALUE=\"" + escaped.substr(0, 36)));
    EXPECT_NE(std::string::npos, page.find(">" + escaped + "</TEXTAREA>"));
    EXPECT_NE(std::string::npos, page.find("<OPTION VALUE=\"1\">" + escaped));
    field_set_mode(instance, kinds_field::notes, 0, MODE_OUTPUT);
    // The line break becomes <BR> while the value's own tags are escaped, so the break must be
    // added as markup and not pass through the escaping.
    field_put(instance, kinds_field::notes, 0, "<i>one</i>\ntwo");
    EXPECT_NE(std::string::npos, render().find("&lt;i&gt;one&lt;/i&gt;<BR>two"));
}

TEST_F(FormTest, PasswordsAndOutputFieldsAreNeverWrittenOrTakenWrongly) {
    open(kinds_form);
    field_put(instance, kinds_field::secret, 0, "stored-pw");
    field_put(instance, kinds_field::shown, 0, "kept");
    field_put(instance, kinds_field::flag, 0, "0");
    std::string page = render();
    // The password input is written, but without the stored value, so a page source does not
    // reveal it.
    EXPECT_EQ(std::string::npos, page.find("stored-pw"));
    EXPECT_NE(std::string::npos, page.find("<INPUT TYPE=PASSWORD NAME=\"secret\""));
    // Only `secret` is an input of this page. `shown` is output, `flag` only steers a condition,
    // `unknown` is no field, and `name_1` names an occurrence that `name` does not have.
    form_parse(instance, "shown=changed&flag=1&secret=new-pw&unknown=1&name_1=x");
    EXPECT_STREQ("kept", field_get(instance, kinds_field::shown, 0));
    EXPECT_STREQ("0", field_get(instance, kinds_field::flag, 0));
    EXPECT_STREQ("new-pw", field_get(instance, kinds_field::secret, 0));
}

TEST_F(FormTest, ValuesAreCutToTheirMaximumAndDecodedSafely) {
    open(kinds_form);
    // Three rules meet here: overlong text is cut and not refused, "%00" ends a value after
    // decoding, and "+" is a blank. The blank at the end of `notes` is then trimmed, while the one
    // in the middle stays.
    std::string submission = "name=" + std::string(10000, 'a') + "&code=ab%00cd&notes=%FF%FE+x+";
    form_parse(instance, submission);
    EXPECT_EQ(std::string(20, 'a'), field_get(instance, kinds_field::name, 0));
    EXPECT_STREQ("AB", field_get(instance, kinds_field::code, 0));  // upper, ended at the NUL
    EXPECT_STREQ("\xFF\xFE x", field_get(instance, kinds_field::notes, 0));
    // `field_put` tells whether the stored value changed. Trailing blanks and tabs are removed
    // before the comparison, so storing "b" after "b  \t" counts as no change.
    EXPECT_TRUE(field_put(instance, kinds_field::name, 0, "b  \t"));
    EXPECT_STREQ("b", field_get(instance, kinds_field::name, 0));
    EXPECT_FALSE(field_put(instance, kinds_field::name, 0, "b"));
}

TEST_F(FormTest, ChoicesOutsideTheOptionsAreRefused) {
    open(kinds_form);
    // The rows run in order on one instance. The first stores "2", and each refused value after it
    // must leave that "2" in place; "0" is accepted and stands for the choice None.
    struct Case {
        const char* text;
        const char* stored;
    } cases[] = {{"colour=2", "2"},  {"colour=3", "2"}, {"colour=-1", "2"},
                 {"colour=1x", "2"}, {"colour=0", "0"}, {"speed=2", "2"}};
    for (const Case& c : cases) {
        form_parse(instance, c.text);
        const char* value = std::string(c.text).starts_with("speed")
                                ? field_get(instance, kinds_field::speed, 0)
                                : field_get(instance, kinds_field::colour, 0);
        EXPECT_STREQ(c.stored, value) << c.text;
    }
    std::string page = render();
    EXPECT_NE(std::string::npos, page.find("<OPTION VALUE=\"0\" SELECTED>None"));
    EXPECT_NE(std::string::npos,
              page.find("<INPUT TYPE=RADIO VALUE=\"2\" NAME=\"speed\" CHECKED>Fast"));
    // Outside input mode the radio buttons are drawn as text, with a star in the chosen one.
    field_set_mode(instance, kinds_field::speed, 0, MODE_OUTPUT);
    EXPECT_NE(std::string::npos, render().find(" (&nbsp;) Slow\n (*) Fast"));
}

TEST_F(FormTest, DynamicOptionListsSelectByKey) {
    open(kinds_form);
    // Clearing first makes the numbering start at 1; `list_add` returns the position of the new
    // entry.
    list_clear(instance, kinds_field::dynamic, 0);
    EXPECT_EQ(1, list_add(instance, kinds_field::dynamic, 0, "*", "All addresses"));
    EXPECT_EQ(2, list_add(instance, kinds_field::dynamic, 0, "127.0.0.1", "Loopback"));
    list_select(instance, kinds_field::dynamic, 0, "127.0.0.1");
    EXPECT_STREQ("2", field_get(instance, kinds_field::dynamic, 0));
    EXPECT_EQ("127.0.0.1", list_selected_key(instance, kinds_field::dynamic, 0));
    EXPECT_EQ("Loopback", list_selected_text(instance, kinds_field::dynamic, 0));
    // An unknown key does not keep the old choice. The value becomes "0", which is no entry, and
    // the selected key is then empty.
    list_select(instance, kinds_field::dynamic, 0, "none");
    EXPECT_STREQ("0", field_get(instance, kinds_field::dynamic, 0));
    EXPECT_EQ("", list_selected_key(instance, kinds_field::dynamic, 0));
}

TEST_F(FormTest, ThePageBufferIsNeverOverrun) {
    open(kinds_form);
    // The full page is longer than any of these sizes, so it must fill all but the last byte,
    // which holds the NUL. With size 1 only the NUL fits and the page is empty. `render` checks
    // the terminator itself.
    for (size_t size : {1u, 2u, 50u, 300u}) {
        std::string page = render(size);
        EXPECT_EQ(size - 1, page.size());
    }
}

TEST_F(FormTest, FocusGoesToTheFieldInErrorThenTheRequestThenTheFirstInput) {
    open(kinds_form);
    // The choice of focus is made while the page is written and handed over in the `_focus`
    // symbol, so each check needs a new `render` before it.
    render();
    EXPECT_STREQ("name", symbol_value(symbols, "_focus", ""));
    instance->focus_field = kinds_field::notes;
    render();
    EXPECT_STREQ("notes", symbol_value(symbols, "_focus", ""));
    render();  // the request is used once
    EXPECT_STREQ("name", symbol_value(symbols, "_focus", ""));
    // The error mark on `when` is enough to take the focus from `name`, the first input, without
    // any request.
    field_set_mode(instance, kinds_field::when, 0, MODE_ERROR);
    render();
    EXPECT_STREQ("when", symbol_value(symbols, "_focus", ""));
}

TEST_F(FormTest, DumpListsEveryItem) {
    // The dump works from the form's definition alone, so no instance is opened, and `TearDown`
    // finds a null pointer to close.
    std::string dump = form_dump(&kinds_form);
    EXPECT_EQ(0u, dump.find("Dumping contents of form kinds\nBlock: Size:  Type:      Details:\n"));
    EXPECT_NE(std::string::npos, dump.find("numeric    x1 attr=0 size=4 max=4 sign=0 decs=0 "
                                           "fill=0 blank=0 comma=0 name=port value=\n"));
    EXPECT_NE(std::string::npos, dump.find("rlabel     data="));
    EXPECT_NE(std::string::npos, dump.find("action     type=2 event=2 show=0 height=23 width=24 "
                                           "label=/images/refresh.gif\n"));
}

// Submissions built at random from pieces that have broken form readers
// before: whatever they hold, the page written afterwards carries no markup
// of theirs, and the values stay within their fields' limits.
TEST_F(FormTest, RandomSubmissionsNeverInjectMarkup) {
    // The pieces are joined without separators, so names, broken escapes and half links run into
    // each other. The tag <zz> is one the forms do not use themselves, so finding it on a page
    // means that it came from the submission.
    static const char* const kPieces[] = {
        "name=",      "code=",
        "port=",      "notes=",
        "shown=",     "colour=",
        "speed=",     "enabled=",
        "when=",      "amount=",
        "secret=",    "flag=",
        "jsaction=",  "save=",
        "refresh.x=", "<zz>",
        "%3Czz%3E",   "\"",
        "%22",        "'",
        "&",          "%26",
        "=",          "%00",
        "%FF",        "%0D%0A",
        "~A1.0",      "~C4.0",
        "~L",         "%7EA0.0",
        "12345",      "0",
        "-1",         "99999999999999999999",
        "2024-02-30", "+",
        "%",          "%Z",
    };
    // The fixed seed makes each run build the same submissions, so a failure can be repeated. The
    // multiplication is unsigned and wraps at 32 bits by definition.
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        // Takes the higher bits, because the low bits of this kind of generator repeat after a
        // short cycle; the result lies between 0 and 32767.
        return (seed >> 16) & 0x7fff;
    };
    // One instance lives through all 3000 rounds, so values and error marks left by earlier
    // submissions are rendered along with the new ones.
    open(kinds_form);
    for (int round = 0; round < 3000; round++) {
        std::string text;
        // The remainder is 0 to 11, so a submission has 1 to 12 pieces.
        int count = 1 + next() % 12;
        for (int piece = 0; piece < count; piece++)
            text += kPieces[next() % (sizeof kPieces / sizeof kPieces[0])];
        form_parse(instance, text);
        std::string page = render();
        ASSERT_EQ(std::string::npos, page.find("<zz")) << text;
        // The upper-case form is needed too, because `code` stores its text in upper case.
        ASSERT_EQ(std::string::npos, page.find("<ZZ")) << text;
        ASSERT_LE(strlen(field_get(instance, kinds_field::name, 0)), 20u) << text;
        ASSERT_LE(strlen(field_get(instance, kinds_field::notes, 0)), 200u) << text;
    }
}

TEST_F(FormTest, InstancesAreTrackedAndFreed) {
    // Taken after the fixture has made its symbol table, so only the instance opened here can
    // change the figure. It is a local one and not the fixture's, and closing it must bring the
    // count back exactly.
    size_t before = mem_used();
    FormInstance* one = form_open(&kinds_form);
    EXPECT_GT(mem_used(), before);
    form_close(&one);
    EXPECT_EQ(nullptr, one);
    EXPECT_EQ(before, mem_used());
}

}  // namespace
