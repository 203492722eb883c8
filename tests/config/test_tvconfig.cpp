// Tests of tvconfig: the built-in defaults in their order, config_value's
// fall-back, loading "tarvex.cfg" with its defaults file, and the
// configuration start-up and shut-down.  Each test runs in a fresh working
// directory with PATH pointing at it alone, so no stray file is found.
#include "config/tvconfig.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kel/keldate.h"
#include "kel/kelstr.h"

namespace {

namespace fs = std::filesystem;

// Checks the configuration against a hand-written list of full keys and their defaults, then by
// writing small files and reading the values back. The fixture's SetUp moves into a new temporary
// directory, so the relative names given to write() are the ones the loader finds. TearDown shuts
// the configuration down, frees main_config if the test loaded it itself, and then requires the
// tracked memory count to equal the one SetUp noted. The global main_config is shared by the
// tests, so each fixture test must start and end with it null.
struct Expected {
    const char* key;
    const char* value;
};

// The built-in keys and defaults, in their order.
constexpr Expected kBuiltIn[] = {
    {"server:advertize", "1"},
    {"server:autostart", "0"},
    {"server:background", "0"},
    {"server:base-host", "basehost.cfg"},
    {"server:cache-defaults", "1"},
    {"server:cgi-bin", "cgi-bin"},
    {"server:cgi-url", "/cgi-bin"},
    {"server:defaults", "defaults.cfg"},
    {"server:debug", "0"},
    {"server:debug-dir", "debug"},
    {"server:default1", "index.htm"},
    {"server:default2", "default.htm"},
    {"server:dirsort", "n"},
    {"server:error-footer", "@errors/footer.htm"},
    {"server:error-header", "@errors/header.htm"},
    {"server:ipaddress", "*"},
    {"server:keep-alive", "1"},
    {"server:keep-alive-max", "50"},
    {"server:limit", "0"},
    {"server:log-dir", "logs"},
    {"server:portbase", "0"},
    {"server:priority", "1"},
    {"server:recover", "0"},
    {"server:refresh", "60"},
    {"server:text-400", "@errors/text-400.htm"},
    {"server:text-401", "@errors/text-401.htm"},
    {"server:text-402", "@errors/text-402.htm"},
    {"server:text-403", "@errors/text-403.htm"},
    {"server:text-404", "@errors/text-404.htm"},
    {"server:text-412", "@errors/text-412.htm"},
    {"server:text-413", "@errors/text-413.htm"},
    {"server:text-500", "@errors/text-500.htm"},
    {"server:text-501", "@errors/text-501.htm"},
    {"server:text-502", "@errors/text-502.htm"},
    {"server:temp-dir", "temp"},
    {"server:timeout", "30"},
    {"server:translate", "1"},
    {"server:webpages", "webpages"},
    {"wsx:tvadmin", "/admin"},
    {"cgi:debug", "0"},
    {"cgi:dirlist", "0"},
    {"cgi:enabled", "1"},
    {"cgi:environment", "1"},
    {"cgi:errlog", "cgierr.log"},
    {"cgi:form-fields", "1"},
    {"cgi:form-prefix", "FORM_"},
    {"cgi:form-query", "0"},
    {"cgi:http-fields", "1"},
    {"cgi:http-prefix", "HTTP_"},
    {"cgi:mixed-url", "1"},
    {"cgi:monitor", "200"},
    {"cgi:msdos-style", "0"},
    {"cgi:stdio", "1"},
    {"cgi:timeout", "60"},
    {"cgi:wildcard", "0"},
    {"cgi:workdir", "-"},
    {"security:dirlist", "1"},
    {"security:encrypt", "0"},
    {"security:filename", "tarvex.aut"},
    {"security:follow-links", "inside"},
    {"security:password-case", "1"},
    {"security:safepaths", "1"},
    {"security:superuser", ""},
    {"security:webmask", "*"},
    {"security:admin", "1"},
    {"security:setuid", "0"},
    {"security:setuid-user", "nobody"},
    {"security:setuid-group", "nogroup"},
    {"serverlog:cycle", "daily"},
    {"serverlog:enabled", "1"},
    {"serverlog:filename", "tarvex.log"},
    {"accesslog:cycle", "daily"},
    {"accesslog:enabled", "1"},
    {"accesslog:filename", "access.log"},
    {"accesslog:local", "1"},
    {"accesslog:extended", "1"},
    {"accesslog:format", "XCLF"},
    {"accesslog:cycle-how", "rename"},
    {"accesslog:cycle-time", "00:00"},
    {"accesslog:cycle-day", "0"},
    {"accesslog:cycle-size", "0"},
    {"accesslog:cycle-lines", "0"},
    {"accesslog:cycle-arg", "ac%yy%mm%dd.log"},
    {"accesslog:translate", "1"},
    {"errorlog:cycle", "daily"},
    {"errorlog:enabled", "1"},
    {"errorlog:filename", "errors.log"},
    {"errorlog:local", "1"},
    {"errorlog:extended", "1"},
    {"errorlog:format", "XCLF"},
    {"errorlog:cycle-how", "rename"},
    {"errorlog:cycle-time", "00:00"},
    {"errorlog:cycle-day", "0"},
    {"errorlog:cycle-size", "0"},
    {"errorlog:cycle-lines", "0"},
    {"errorlog:cycle-arg", "er%yy%mm%dd.log"},
    {"errorlog:translate", "1"},
    {"rdns:primary-server", "127.0.0.1"},
    {"rdns:secondary-server", ""},
    {"rdns:recurse-lookups", "1"},
    {"rdns:debug", "0"},
    {"console:append", "0"},
    {"console:capture", "1"},
    {"console:filename", "console.log"},
    {"console:rate", "10"},
    {"console:refresh", "0"},
    {"console:startup", "1"},
    {"console:javascript", "1"},
    {"console:large-icons", "1"},
    {"ftp:email-check", "0"},
    {"ftp:data-port", "200"},
    {"ftp:enabled", "1"},
    {"ftp:force-ip", "0"},
    {"ftp:http-aliases", "0"},
    {"ftp:ipaddress", "*"},
    {"ftp:limit", "25"},
    {"ftp:port", "21"},
    {"ftp:root", "ftproot"},
    {"ftp:signoff", "@ftpadios.txt"},
    {"ftp:timeout", "300"},
    {"ftp:user-file", "ftpusers.aut"},
    {"ftp:directory-file", "ftpdirs.aut"},
    {"ftp:soft-quota", "2.5"},
    {"ftp:hard-quota", "5"},
    {"ftp:dirsort", "n"},
    {"ftp:password-case", "1"},
    {"ftp:webmask", "*"},
    {"ftp:welcome", "@ftphello.txt"},
    {"ftp:login-text", "@ftplogin.txt"},
    {"ftplog:enabled", "1"},
    {"ftplog:filename", "access.log"},
    {"ftplog:cycle", "daily"},
    {"ftplog:local", "1"},
    {"ftperrlog:enabled", "1"},
    {"ftperrlog:filename", "errors.log"},
    {"ftperrlog:cycle", "daily"},
    {"ftperrlog:local", "1"},
    {"mime:default", "application/octet-stream"},
    {"mime:doc", "text/plain"},
    {"mime:gif", "image/gif"},
    {"mime:htm", "text/html"},
    {"mime:html", "text/html"},
    {"mime:jpg", "image/jpeg"},
    {"mime:jpeg", "image/jpeg"},
    {"mime:txt", "text/plain"},
    {"mime:avif", "image/avif"},
    {"mime:css", "text/css"},
    {"mime:js", "text/javascript"},
    {"mime:json", "application/json"},
    {"mime:mjs", "text/javascript"},
    {"mime:mp4", "video/mp4"},
    {"mime:png", "image/png"},
    {"mime:svg", "image/svg+xml"},
    {"mime:wasm", "application/wasm"},
    {"mime:webm", "video/webm"},
    {"mime:webp", "image/webp"},
    {"mime:woff", "font/woff"},
    {"mime:woff2", "font/woff2"},
    {"mime:charset", "utf-8"},
    {"win32:16bit-cgi", "1"},
    {"win32:secure", "0"},
    {"win32:service-name", "Tarvex"},
    {"win32:service-text", "Tarvex Web Server"},
    {"lrwp:enabled", "1"},
    {"lrwp:port", "81"},
    {"lrwp:webmask", "local"},
    {"ssl-http:enabled", "0"},
    {"ssl-http:config-file", "sslhttp.cfs"},
};

class TvconfigTest : public ::testing::Test {
  protected:
    // A failed ASSERT here ends SetUp and makes GoogleTest skip the test body, but TearDown still
    // runs.
    void SetUp() override {
        // mkdtemp overwrites the X characters in place with the name it chose, so the pattern has
        // to be a writable array and not a pointer to a literal.
        char pattern[] = "/tmp/tvconfig-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        old_cwd_ = fs::current_path();
        fs::current_path(dir_);
        const char* path = getenv("PATH");
        // Copied into a string because the setenv below may invalidate the pointer that getenv
        // returned; constructing a string from null is not allowed, so an unset PATH is kept as
        // empty.
        old_path_ = path ? path : "";
        setenv("PATH", dir_.c_str(), 1);
        // config_startup keeps a table that is already loaded, so one left by an earlier test
        // would hide the files this test writes.
        ASSERT_EQ(main_config, nullptr);
        used_ = mem_used();
    }
    // The order matters: shut-down comes first and leaves a table the test loaded itself alone,
    // the own_main_ branch then frees that one, and only after both can the memory count be back
    // at its starting value.
    void TearDown() override {
        // Also runs after tests that have already shut down or never started, so it relies on a
        // repeated config_shutdown being harmless.
        config_shutdown();
        if (own_main_) {
            destroy_symbol_table(main_config);
            main_config = nullptr;
        }
        EXPECT_EQ(mem_used(), used_) << "tracked memory left behind";
        setenv("PATH", old_path_.c_str(), 1);
        // Leave the temporary directory before deleting it, so that the process does not stand in
        // a removed directory when the next test asks for its current path.
        fs::current_path(old_cwd_);
        fs::remove_all(dir_);
    }

    // Replaces a file of the same name, which lets a test change its configuration half-way. The
    // temporary stream is closed at the end of the statement, so the text is complete on disk
    // before a loader opens it.
    static void write(const std::string& name, const std::string& text) {
        std::ofstream(name, std::ios::binary) << text;
    }

    std::string dir_;
    fs::path old_cwd_;
    std::string old_path_;
    size_t used_ = 0;
    bool own_main_ = false;  // the test loaded main_config itself
};

TEST_F(TvconfigTest, RowsAreTheBuiltInKeysInOrder) {
    std::string section;
    size_t index = 0;
    for (const ConfigDefault& row : config_default_rows()) {
        // A row without a value opens a section, and its name already ends in the colon. The
        // following rows are prefixed with it: section "server:" and row "advertize" give
        // "server:advertize", the first key expected.
        if (!row.value) {
            section = row.name;
            continue;
        }
        // Stops the test before a surplus row could index past the end of kBuiltIn; too few rows
        // are caught by the count after the loop.
        ASSERT_LT(index, std::size(kBuiltIn));
        EXPECT_EQ(section + row.name, kBuiltIn[index].key) << "row " << index;
        EXPECT_STREQ(row.value, kBuiltIn[index].value) << kBuiltIn[index].key;
        index++;
    }
    EXPECT_EQ(index, std::size(kBuiltIn));
}

TEST_F(TvconfigTest, WithoutFilesEveryKeyReadsItsDefault) {
    config_startup();
    ASSERT_NE(main_config, nullptr);
    // Each key is read through the loaded table and again with no table at all, and both must
    // reach the built-in default. The look-ups must not store what they find, as the table's size
    // is checked after them.
    for (const Expected& entry : kBuiltIn) {
        EXPECT_STREQ(config_value(main_config, entry.key), entry.value) << entry.key;
        EXPECT_STREQ(config_value(nullptr, entry.key), entry.value) << entry.key;
    }
    EXPECT_STREQ(config_value(main_config, "server:webpages"), "webpages");
    EXPECT_STREQ(config_value(main_config, "ftp:port"), "21");
    // An unknown key, and a section name without a key, read as an empty string and not as null,
    // so a caller can use the result without a test.
    EXPECT_STREQ(config_value(main_config, "server:no-such-key"), "");
    EXPECT_STREQ(config_value(main_config, "server"), "");
    // Only the file entries of the missing main file are in the table.
    EXPECT_EQ(main_config->size, 3);
    EXPECT_STREQ(symbol_value(main_config, "filename", nullptr), "tarvex.cfg");
}

TEST_F(TvconfigTest, DefaultsFileOverridesMainFile) {
    // The sections are written with a capital here but looked up in lower case below. The quoted
    // empty webpages value counts as set, so it must read as empty and not fall back to
    // "webpages".
    write("tarvex.cfg",
          "[Server]\ntimeout=60\nlimit=4\ndefaults=site.cfg\nwebpages=\"\"\n[Ftp]\nport=2121\n");
    write("site.cfg", "[server]\ntimeout=90\n[mime]\nsvg=image/svg+xml\n");
    write("defaults.cfg", "[server]\nlimit=99\n");  // not named, so not read
    main_config = load_main_config(nullptr);
    // Set before the ASSERT that follows, because a failed ASSERT leaves the test at once and
    // TearDown needs the flag to free the table.
    own_main_ = true;
    ASSERT_NE(main_config, nullptr);
    // timeout is in both files, 60 in the main one and 90 in site.cfg, and the defaults file wins.
    // limit is only in the main file and stays 4, while keep-alive is in neither and comes from
    // the built-in list.
    EXPECT_STREQ(config_value(main_config, "server:timeout"), "90");
    EXPECT_STREQ(config_value(main_config, "server:limit"), "4");
    EXPECT_STREQ(config_value(main_config, "ftp:port"), "2121");
    EXPECT_STREQ(config_value(main_config, "mime:svg"), "image/svg+xml");
    EXPECT_STREQ(config_value(main_config, "server:webpages"), "");
    EXPECT_STREQ(config_value(main_config, "server:keep-alive"), "1");
    // Both files record their name under this key, and the defaults file is the one that remains,
    // as with timeout above.
    EXPECT_STREQ(symbol_value(main_config, "filename", nullptr), "site.cfg");
}

TEST_F(TvconfigTest, DefaultsFileByItsBuiltInName) {
    // The main file has no "defaults" entry, so the name of the second file comes from the
    // built-in value "defaults.cfg", and its limit=7 takes the place of the built-in 0.
    write("tarvex.cfg", "[server]\ntimeout=60\n");
    write("defaults.cfg", "[server]\nlimit=7\n");
    main_config = load_main_config(nullptr);
    own_main_ = true;
    ASSERT_NE(main_config, nullptr);
    EXPECT_STREQ(config_value(main_config, "server:timeout"), "60");
    EXPECT_STREQ(config_value(main_config, "server:limit"), "7");

    // Without a defaults file the main file alone describes the table.
    fs::remove("defaults.cfg");
    // A separate table, loaded while main_config still holds the first one. TearDown knows only
    // main_config, so this one must be destroyed by the test itself.
    SymbolTable* alone = load_main_config(nullptr);
    ASSERT_NE(alone, nullptr);
    EXPECT_STREQ(symbol_value(alone, "filename", nullptr), "tarvex.cfg");
    EXPECT_STREQ(config_value(alone, "server:limit"), "0");
    destroy_symbol_table(alone);
}

TEST_F(TvconfigTest, StartupOpensTraceAndChoosesCapture) {
    fs::create_directory("dbg");
    fs::create_directory("logs");
    write("tarvex.cfg",
          "[server]\ndebug=1\ndebug-dir=dbg\nlog-dir=logs\n"
          "[console]\ncapture=1\nappend=1\nfilename=cons.log\n");
    // The date is taken on both sides of the start-up, so the range checks hold even if midnight
    // passes in between.
    PackedDate before = get_today();
    config_startup();
    PackedDate after = get_today();
    ASSERT_NE(main_config, nullptr);
    ASSERT_NE(wsx_alias_table(), nullptr);
    EXPECT_EQ(wsx_alias_table()->size, 0);
    EXPECT_GE(server_start_date(), before);
    EXPECT_LE(server_start_date(), after);

    // The path is log-dir, a slash and the console file name: "logs" and "cons.log" give
    // "logs/cons.log". The mode is "a" because append=1.
    ConsoleCapture capture = console_capture_setting();
    ASSERT_NE(capture.file, nullptr);
    EXPECT_STREQ(capture.file, "logs/cons.log");
    EXPECT_STREQ(capture.mode, "a");

    EXPECT_TRUE(trace_enabled());
    trace_print("traced at start-up");
    config_shutdown();
    EXPECT_FALSE(trace_enabled());
    EXPECT_EQ(main_config, nullptr) << "loaded by start-up, freed by shut-down";
    EXPECT_EQ(wsx_alias_table(), nullptr);
    EXPECT_EQ(console_capture_setting().file, nullptr);

    // Read only after shut-down has ended the trace. The message must be in the first line, and it
    // is searched for so that whatever stands before the colon may vary.
    std::ifstream trace("dbg/debug.log");
    std::string line;
    ASSERT_TRUE(std::getline(trace, line));
    EXPECT_NE(line.find(": traced at start-up"), std::string::npos) << line;
}

TEST_F(TvconfigTest, CaptureSettings) {
    struct Case {
        const char* console;
        const char* file;  // none: capture off
        const char* mode;
    };
    // Without a logs directory the path starts with "./" instead. Capture is off both for
    // capture=0 and for an empty file name, and the mode still follows append alone, so it is "w"
    // even where there is no file.
    const Case cases[] = {
        {"", "./console.log", "w"},  // built-in defaults; no logs directory here
        {"capture=0\n", nullptr, "w"},
        {"append=1\n", "./console.log", "a"},
        {"filename=\"\"\n", nullptr, "w"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.console);
        write("tarvex.cfg", std::string("[console]\n") + c.console);
        config_startup();
        ConsoleCapture capture = console_capture_setting();
        if (c.file)
            EXPECT_STREQ(capture.file, c.file);
        else
            EXPECT_EQ(capture.file, nullptr);
        EXPECT_STREQ(capture.mode, c.mode);
        EXPECT_FALSE(trace_enabled());
        // Needed within the loop: without it the next config_startup would keep the present table
        // and never read the rewritten file.
        config_shutdown();
    }
}

TEST_F(TvconfigTest, StartupKeepsTheTableOfProgramEntry) {
    write("tarvex.cfg", "[server]\ntimeout=45\n");
    main_config = load_main_config(nullptr);
    own_main_ = true;
    SymbolTable* loaded = main_config;
    // The file now says 10 while the loaded table says 45, so a start-up that read the file again
    // would show in the value checked below.
    write("tarvex.cfg", "[server]\ntimeout=10\n");
    config_startup();
    config_startup();  // a second call changes nothing
    EXPECT_EQ(main_config, loaded);
    EXPECT_STREQ(config_value(main_config, "server:timeout"), "45");
    config_shutdown();
    EXPECT_EQ(main_config, loaded) << "not freed: program entry owns it";
    config_shutdown();  // safe when not started
}

TEST(TvconfigDeathTest, SectionRowWithoutColon) {
    // In this style the child process runs the test binary afresh instead of carrying on from a
    // bare fork, which is more reliable if other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The null value marks "server" as a section row, but its name lacks the closing colon. Joined
    // to the next row it would give "serverport", so building the table must abort.
    const ConfigDefault rows[] = {{"server", nullptr}, {"port", "80"}};
    EXPECT_DEATH(build_config_defaults(rows), "Assertion failed!");
}

}  // namespace
