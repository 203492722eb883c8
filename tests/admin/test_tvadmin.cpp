// Tests of the administration agent's pure parts and tables: the dialog, the
// pages' actions against the states that show them, keys, images and the
// console panel's data size.
#include "admin/tvadmin.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "admin/tvadm00.h"
#include "admin/tvadmimg.h"
#include "kel/kelmem.h"
#include "kernel/arklib.h"

namespace {

TEST(Tvadmin, DialogIsSound) {
    std::string error;
    EXPECT_TRUE(check_dialog("tvadmin", tvadmin_dialog(), &error)) << error;
}

// Every action a page offers is accepted where the page is shown, so no
// click (or forged choice of one of them) can end the agent's thread.
TEST(Tvadmin, EveryActionOfAPageIsAcceptedInItsState) {
    // The kernel must be up before the agent is declared, and the dialog must be declared before
    // `agent->dialog` is read; the end of the test undoes this in reverse, with the agent
    // destroyed before the kernel ends.
    ASSERT_EQ(0, kernel_init());
    Agent* agent = declare_agent("tvadmin-cells");
    ASSERT_NE(nullptr, agent);
    ASSERT_EQ(0, declare_dialog(agent, tvadmin_dialog()));
    const Dialog* dialog = agent->dialog;
    // Pairs a form with the name of the dialog state that shows it. Several forms may share one
    // state: tvadm04, tvadm05 and tvadm09 are all shown in Config-Value-List, so each of them is
    // checked against that same row of the action table.
    struct Page {
        const FormDefinition* form;
        const char* state;
    } pages[] = {{&tvadm01_form, "Main-Menu"},
                 {&tvadm21_form, "Console-Panel"},
                 {&tvadm22_form, "Console-Messages"},
                 {&tvadm23_form, "Console-Config"},
                 {&tvadm24_form, "Connection-List"},
                 {&tvadm02_form, "Config-List"},
                 {&tvadm03_form, "Config-Server"},
                 {&tvadm04_form, "Config-Value-List"},
                 {&tvadm05_form, "Config-Value-List"},
                 {&tvadm09_form, "Config-Value-List"},
                 {&tvadm20_form, "Config-Server-List"},
                 {&tvadm15_form, "Config-Server-List"},
                 {&tvadm11_form, "Config-Cgi-Sub-List"},
                 {&tvadm14_form, "Config-Cgi-Sub-List"},
                 {&tvadm26_form, "Config-Ftp-Sub-List"},
                 {&tvadm13_form, "Config-User-List"},
                 {&tvadm19_form, "Config-Ftp-User-List"},
                 {&tvadm06_form, "Config-Cgi"},
                 {&tvadm07_form, "Config-Security"},
                 {&tvadm08_form, "Config-Logging"},
                 {&tvadm10_form, "Config-Errors"},
                 {&tvadm12_form, "Config-Resources"},
                 {&tvadm16_form, "Config-Ftp"},
                 {&tvadm17_form, "Config-Ftp-Users"},
                 {&tvadm27_form, "Config-Ftp-User"},
                 {&tvadm18_form, "Config-Ftp-Dirs"},
                 {&tvadm25_form, "Vhost-Wizard"}};
    // Equal to the number of rows above only by chance: those rows name 23 different states,
    // because some states serve two or three forms. When a state is added this line fails, which
    // is the moment to decide whether `pages` needs a row for it.
    EXPECT_EQ(dialog->states, 27);
    for (const Page& page : pages) {
        // An unknown state name gives a negative number. The assertion stops there, because the
        // number is used below to compute an index into the action table.
        short state = dialog_state_number(agent, page.state);
        ASSERT_GE(state, 0) << page.state;
        // Starts with the events expected in every page's state whatever its buttons are, the
        // form's own default event among them. Being a set, it tests an event once even if several
        // actions of the page send it.
        std::set<int> events = {page.form->default_event, RESHOW_FORM_EVENT, DATA_ERROR_EVENT,
                                NEW_SESSION_EVENT,        RESOURCE_EVENT,    SHUTDOWN_EVENT};
        for (const FormItem& item : page.form->items)
            if (item.type == FormItemType::action) events.insert(item.event);
        for (int event : events) {
            // The action table is one flat array with a row of `events` entries per state, and 0
            // means that nothing is declared. With 50 events, state 2 and event 5 would read entry
            // 105. An event that the state itself lacks still counts as accepted when the Defaults
            // row has it.
            bool accepted = dialog->action[state * dialog->events + event] != 0 ||
                            dialog->action[dialog->defaults_state * dialog->events + event] != 0;
            EXPECT_TRUE(accepted) << page.form->name << " in " << page.state << ": "
                                  << admin_event_names[event];
        }
    }
    destroy_agent(agent);
    kernel_term();
}

// A field-map entry whose field is missing would be skipped without a word,
// and its key never shown or saved.
TEST(Tvadmin, EveryFieldMapEntryHasItsFields) {
    std::string error;
    EXPECT_TRUE(admin_field_maps_complete(&error)) << error;
}

// The logging page's format list and format string: a named format (in any
// case) shows its template, other text shows itself under "-"; a custom
// string is stored with its single quotes made double.
TEST(Tvadmin, LogFormatsShowTheirTemplatesAndStoreTheirNames) {
    // The "-" entry stands for a custom format and must stay last in the list; the other five are
    // named formats.
    EXPECT_EQ(6u, admin_log_formats().size());
    EXPECT_EQ("-", admin_log_formats().back().first);
    AdminLogFormat named = admin_log_format_shown("xclf");
    EXPECT_EQ("XCLF", named.choice);
    EXPECT_EQ(
        R"x($(client) - $(user) [$(datetime)] "$(request)" $(status) $(sent) "$(referer)" "$(agent)")x",
        named.text);
    AdminLogFormat custom = admin_log_format_shown("$(client) $(status)");
    EXPECT_EQ("-", custom.choice);
    EXPECT_EQ("$(client) $(status)", custom.text);
    // For a named choice the name itself is stored and the text beside it is ignored. Only "-"
    // stores the text, after changing its quotes.
    EXPECT_EQ("MS", admin_log_format_stored("MS", "ignored"));
    EXPECT_EQ(R"x("$(client)" "$(user)")x", admin_log_format_stored("-", "'$(client)' '$(user)'"));
}

TEST(Tvadmin, EventNamesFollowTheirNumbering) {
    // Event numbers double as indexes into `admin_event_names`, so the enumeration and the table
    // must change together. The fixed numbers below catch an event inserted in the middle, which
    // would shift every later one; the last name, at index 52, ties the end of the table to the
    // count of 53.
    EXPECT_STREQ("Aliases-Event", admin_event_names[ALIASES_EVENT]);
    EXPECT_EQ(40, SAVE_EVENT);
    EXPECT_EQ(23, HALT_EVENT);
    EXPECT_EQ(38, RESTART_EVENT);
    EXPECT_STREQ("Wsx-Event", admin_event_names[ADMIN_EVENT_COUNT - 1]);
    EXPECT_EQ(53, ADMIN_EVENT_COUNT);
}

TEST(Tvadmin, KeysAreEightHexDigitsAndMatchOnlyWhole) {
    EXPECT_EQ("00000000", admin_key_text(0, 0));
    EXPECT_EQ("BEEF0A0B", admin_key_text(0xBEEF, 0x0A0B));
    // The key has to stand at the very start of the query and be followed by its end or by "&".
    // "BEEF0A0BC" fails on the extra character, "&BEEF0A0B" on its position and "beef0a0b" on its
    // case.
    struct Case {
        const char* query;
        bool matches;
    } cases[] = {{"BEEF0A0B", true},   {"BEEF0A0B&~A40.0=1", true}, {"BEEF0A0", false},
                 {"BEEF0A0BC", false}, {"xBEEF0A0B", false},        {"", false},
                 {"&BEEF0A0B", false}, {"beef0a0b", false}};
    for (const Case& c : cases)
        EXPECT_EQ(c.matches, admin_query_has_key(c.query, "BEEF0A0B")) << c.query;
    // An empty key is a prefix of any text, so it needs a rule of its own: it matches nothing.
    EXPECT_FALSE(admin_query_has_key("anything", ""));
}

// Width and height of a GIF from its logical screen descriptor.
std::pair<int, int> gif_size(const unsigned char* gif) {
    // Both sizes are stored low byte first, so the bytes 18 00 17 00 (hexadecimal) at offset 6
    // give 24 by 23. The caller must have checked that at least 10 bytes are there.
    return {gif[6] | (gif[7] << 8), gif[8] | (gif[9] << 8)};
}

TEST(Tvadmin, ImagesAreGifsWithTheirHeaderLinesAndSizes) {
    static constexpr char kHeader[] =
        "Content-Type: image/gif\r\nLast-Modified: Tue, 15 Dec 1998 15:37:38 GMT\r\n\r\n";
    // `sizeof` counts the terminating NUL of the literal, which is not part of the stored image.
    const size_t header = sizeof kHeader - 1;
    // `stored` is the size of the whole entry, header lines included, because it is compared with
    // `image->size`; width and height come from the GIF that follows those lines.
    struct Expected {
        const char* name;
        size_t stored;
        int width, height;
    } expected[] = {{"back.gif", 238, 24, 23},     {"click.gif", 1511, 36, 36},
                    {"logo96c.gif", 4836, 96, 36}, {"left.gif", 206, 12, 23},
                    {"right.gif", 219, 22, 23},    {"lleft.gif", 252, 20, 39},
                    {"lsave.gif", 305, 40, 39},    {"next.gif", 211, 24, 23}};
    EXPECT_EQ(36u, admin_images().size());
    for (const AdminImage& image : admin_images()) {
        // 13 bytes are the 6-byte signature and the 7-byte logical screen descriptor. This has to
        // hold before the signature and the size are read below.
        ASSERT_GT(image.size, header + 13) << image.name;
        EXPECT_EQ(0, memcmp(image.data, kHeader, header)) << image.name;
        const unsigned char* gif = image.data + header;
        EXPECT_EQ(0, memcmp(gif, "GIF89a", 6)) << image.name;
        // The size in the table is kept apart from the picture, so a replaced picture needs both
        // changed.
        EXPECT_EQ(std::make_pair(image.width, image.height), gif_size(gif)) << image.name;
        EXPECT_EQ(0x3B, image.data[image.size - 1]) << image.name;  // the trailer
    }
    for (const Expected& e : expected) {
        const AdminImage* image = admin_find_image(e.name, false);
        ASSERT_NE(nullptr, image) << e.name;
        EXPECT_EQ(e.stored, image->size) << e.name;
        EXPECT_EQ(std::make_pair(e.width, e.height), gif_size(image->data + header)) << e.name;
    }
}

TEST(Tvadmin, ToolBarNamesChooseTheSmallOrLargeIcon) {
    // A leading "$" marks a name with two sizes: "$save.gif" becomes "lsave.gif" when large icons
    // are wanted and "save.gif" otherwise. Without the "$" the flag has no effect. Names are
    // compared exactly, so another case, a path or a percent escape finds nothing.
    struct Case {
        const char* name;
        bool large;
        const char* found;
    } cases[] = {{"$save.gif", true, "lsave.gif"},
                 {"$save.gif", false, "save.gif"},
                 {"save.gif", true, "save.gif"},
                 {"logo96c.gif", true, "logo96c.gif"},
                 {"nothing.gif", false, nullptr},
                 {"$nothing.gif", true, nullptr},
                 {"../save.gif", false, nullptr},
                 {"%2fsave.gif", false, nullptr},
                 {"", false, nullptr},
                 {"$", true, nullptr},
                 {"SAVE.GIF", false, nullptr}};
    for (const Case& c : cases) {
        const AdminImage* image = admin_find_image(c.name, c.large);
        if (c.found) {
            ASSERT_NE(nullptr, image) << c.name;
            EXPECT_STREQ(c.found, image->name) << c.name;
        } else {
            EXPECT_EQ(nullptr, image) << c.name;
        }
    }
}

TEST(Tvadmin, DataSizeMovesToLargerUnitsAboveTenThousand) {
    // Each step to a larger unit divides by 1024 and drops the remainder, and is taken only above
    // 10000. So 10001 Kb shows as 9 Mb, while 10000 Mb stays as it is. The last row takes two
    // steps: 10001 Mb with 1023 Kb dropped, then 9 Gb.
    struct Case {
        long kilobytes;
        const char* shown;
    } cases[] = {{0, "0 Kb"},
                 {10000, "10000 Kb"},
                 {10001, "9 Mb"},
                 {10000L * 1024, "10000 Mb"},
                 {10001L * 1024 + 1023, "9 Gb"}};
    for (const Case& c : cases)
        EXPECT_EQ(c.shown, admin_data_size(c.kilobytes)) << c.kilobytes;
}

}  // namespace
