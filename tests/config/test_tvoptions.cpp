// Tests of tvoptions: completing the start-up options from the
// configuration (command line over configuration over built-in defaults),
// the port base and background flag, the server software name and the
// options in force.
#include "config/tvoptions.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "config/tvconfig.h"
#include "kel/kelmem.h"

namespace {

// Fills in start-up options from a symbol table and checks which source wins, then tests the small
// functions that turn option texts into a port base and a background flag. An option without a
// value counts as not given, and complete_entry_options fills only those, first from the table and
// then from the built-in defaults. The fixture owns the table and checks that tracked memory
// returns to its starting count. The value tests need no table, but the last one changes
// process-wide settings and puts them back.
class TvoptionsConfig : public ::testing::Test {
  protected:
    void SetUp() override { start_used = mem_used(); }
    void TearDown() override {
        destroy_symbol_table(config);
        config_shutdown();  // look-ups built the table of defaults
        EXPECT_EQ(start_used, mem_used());
    }
    // The table is made with the first key, so a test that sets none leaves config null.
    void set(const char* key, const char* value) {
        if (!config) config = sym_create_table();
        ASSERT_NE(nullptr, sym_create(config, key, value));
    }
    size_t start_used = 0;
    SymbolTable* config = nullptr;
};

TEST_F(TvoptionsConfig, CommandLineOverridesConfigurationOverridesDefaults) {
    set("server:webpages", "cfgpages");
    set("server:cgi-bin", "cfgcgi");
    set("server:background", "1");
    set("ftp:root", "");   // set empty in a file: stays empty
    EntryOptions options;  // as "-r mine -S" leaves them
    options.webpages = "mine";
    // Background is given as "0", which is a value, so the "1" in the table must not replace it.
    options.background = "0";
    complete_entry_options(options, config);
    EXPECT_EQ("mine", *options.webpages);
    EXPECT_EQ("cfgcgi", *options.cgi_bin);
    EXPECT_EQ("0", *options.background);
    EXPECT_EQ("", *options.ftp_root);
    EXPECT_EQ("0", *options.port_base);  // built-in default
    // Filling in the default "0" must not make the port base look as if the command line had given
    // it.
    EXPECT_FALSE(options.port_base_given);
    EXPECT_FALSE(entry_background(options));
}

TEST_F(TvoptionsConfig, DefaultsWithoutConfigurationAndPortBaseGiven) {
    EntryOptions options;  // as "-b 8000" leaves them
    options.port_base = "8000";
    complete_entry_options(options, nullptr);
    EXPECT_EQ("webpages", *options.webpages);
    EXPECT_EQ("cgi-bin", *options.cgi_bin);
    EXPECT_EQ("ftproot", *options.ftp_root);
    EXPECT_EQ("0", *options.background);
    EXPECT_TRUE(options.port_base_given);
    EXPECT_EQ(8000, entry_port_base(options));
}

TEST(TvoptionsValues, PortBaseIsTheLeadingInteger) {
    // Text after the digits is ignored and text without leading digits gives 0. Values beyond the
    // range of int are held at its limits: 99999999999 is above 2147483647 and gives INT_MAX.
    const std::pair<const char*, int> cases[] = {
        {"5000", 5000},
        {"-5", -5},
        {"12abc", 12},
        {"abc", 0},
        {"", 0},
        {"99999999999", INT_MAX},
        {"-99999999999", INT_MIN},
    };
    for (const auto& [text, value] : cases) {
        EntryOptions options;
        options.port_base = text;
        EXPECT_EQ(value, entry_port_base(options)) << text;
    }
    EXPECT_EQ(0, entry_port_base(EntryOptions{}));
}

TEST(TvoptionsValues, BackgroundTestsTheFirstCharacter) {
    // Leading blanks are not skipped, so " 1" is off, while "1 (yes)" is on whatever follows the
    // 1.
    const std::pair<const char*, bool> cases[] = {
        {"1", true}, {"1 (yes)", true}, {"0", false}, {"", false}, {"yes", false}, {" 1", false},
    };
    for (const auto& [text, on] : cases) {
        EntryOptions options;
        options.background = text;
        EXPECT_EQ(on, entry_background(options)) << text;
    }
    EXPECT_FALSE(entry_background(EntryOptions{}));
}

TEST(TvoptionsValues, ServerSoftwareNameAndOptionsInForce) {
    EXPECT_STREQ("Tarvex", server_software_name());
    set_server_software_name(kServerSoftwarePro);
    EXPECT_STREQ("Tarvex/Pro", server_software_name());
    // The name outlives this test, so the starting one is put back for tests that run later in the
    // same process.
    set_server_software_name(kServerSoftwareStart);

    EntryOptions options;
    options.ftp_root = "ftpfiles";
    options.port_base_given = true;
    set_entry_options(options);
    EXPECT_EQ("ftpfiles", entry_options().ftp_root.value_or("?"));
    EXPECT_TRUE(entry_options().port_base_given);
    set_entry_options(EntryOptions{});
}

}  // namespace
