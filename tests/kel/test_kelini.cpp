// Tests of kelini: the line syntax, file entries, saving, round trips and
// change detection of configuration files.  Each test works in a fresh
// temporary directory with absolute file names and checks that it leaves the
// tracking allocator as it found it.
#include "kel/kelini.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "kel/keldate.h"
#include "kel/kelstr.h"
#include "kel/kelsymb.h"

namespace {

namespace fs = std::filesystem;

// Fixture shared by the tests below. SetUp makes the directory and then notes the tracked memory
// in use; TearDown compares against that figure before it deletes the directory. Nothing here
// frees a table, so each test has to destroy the tables it creates or the comparison fails.
class KeliniTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so this must be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/kelini-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // Tests are judged by the difference from this figure, so memory that was in use before
        // the test began does not count as a leak.
        used_ = mem_used();
    }
    void TearDown() override {
        EXPECT_EQ(mem_used(), used_) << "tracked memory left behind";
        fs::remove_all(dir_);
    }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // Replaces any file of the same name, which lets a test write one name several times. The
    // stream is a temporary, so it is flushed and closed at the end of its statement and the bytes
    // are on disk before the path is returned. Binary mode keeps CR and LF exactly as given.
    std::string write(const std::string& name, const std::string& bytes) const {
        std::ofstream(path(name), std::ios::binary) << bytes;
        return path(name);
    }

    // Returns the raw bytes, so line endings can be compared. A file that cannot be opened gives
    // an empty string rather than a failure.
    static std::string read(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Sets the file's modification time to a local date and time.
    static void set_modified(const std::string& file, time_t when) {
        // Access and modification time both get a whole second with no nanoseconds, so comparisons
        // of file times do not depend on when the test runs.
        struct timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }

    // Every "section:key" symbol of a table with its value.
    static std::map<std::string, std::string> keys_of(const SymbolTable* table) {
        std::map<std::string, std::string> keys;
        for (const Symbol* symbol = table->symbols; symbol; symbol = symbol->next)
            if (strchr(symbol->name, ':')) keys[symbol->name] = symbol->value ? symbol->value : "";
        return keys;
    }

    std::string dir_;
    size_t used_ = 0;
};

// One key line in a [Server] section; value none means no key is stored.
struct LineCase {
    const char* line;
    const char* key;
    const char* value;
};

TEST_F(KeliniTest, KeyLinesTable) {
    setenv("TVTEST_HOME", "/home/web", 1);
    // Removes a value the test process may have inherited, so that the reference to this name
    // really is undefined.
    unsetenv("TVTEST_MISSING");
    // A quoted empty value or a reference that expands to nothing still stores a key with an empty
    // value, while a bare empty value stores no key. Variable names are case-sensitive, and a
    // reference without its closing parenthesis stays as literal text. Section and key names are
    // looked up in lower case, while values keep their case.
    const LineCase cases[] = {
        {"Port = \"80\" ; the HTTP port", "server:port", "80"},
        {"a = a;b", "server:a", "a"},
        {"a = \"a;b\"", "server:a", "a;b"},
        {"a = 'say \"hi\"'", "server:a", "say \"hi\""},
        {"a = \"\"", "server:a", ""},
        {"a = ''", "server:a", ""},
        {"a = \"unclosed", "server:a", "unclosed"},
        {"Key   =   spaced value   # comment", "server:key", "spaced value"},
        {"Key=x", "server:key", "x"},
        {"   Indented = yes", "server:indented", "yes"},
        {"MiXed = KeepCase", "server:mixed", "KeepCase"},
        {"a\t=\tx", "server:a", "x"},
        {"a = x\r", "server:a", "x"},
        {"a = $(TVTEST_HOME)\\x", "server:a", "/home/web\\x"},
        {"a = $(tvtest_home)", "server:a", ""},
        {"a = <$(TVTEST_MISSING)>", "server:a", "<>"},
        {"a = cost $5 (about)", "server:a", "cost $5 (about)"},
        {"a = $(TVTEST_HOME", "server:a", "$(TVTEST_HOME"},
        {"a =", "server:a", nullptr},
        {"a =    ", "server:a", nullptr},
        {"a = ; only a comment", "server:a", nullptr},
        {"=value", "server:", nullptr},
        {"no equals sign", "server:no equals sign", nullptr},
        {"; a = b", "server:; a", nullptr},
        {"  # a = b", "server:# a", nullptr},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.line);
        std::string file = write("case.cfg", std::string("[Server]\n") + c.line + "\n");
        SymbolTable* table = load_config(nullptr, file.c_str());
        ASSERT_NE(table, nullptr);
        // When the case expects no value this result is not examined. The table size checked below
        // then proves that nothing was stored, under this name or another.
        const Symbol* symbol = lookup_symbol(table, c.key);
        if (c.value) {
            ASSERT_NE(symbol, nullptr);
            EXPECT_STREQ(symbol->value, c.value);
        }
        // The section marker and the three file entries, plus the key if any.
        EXPECT_EQ(table->size, c.value ? 5 : 4);
        destroy_symbol_table(table);
    }
    unsetenv("TVTEST_HOME");
}

TEST_F(KeliniTest, SectionsAndOrder) {
    // Covers the header forms: text after the closing bracket is ignored, a bare [] opens a
    // section with an empty name, and a missing closing bracket is accepted. The line "[] x" does
    // not open the nameless section, so the key after it still belongs to ftp. Of the two port
    // lines the later one wins.
    std::string file = write("sections.cfg",
                             "early = ignored\n"
                             "[Server] trailing text\n"
                             "port = 80\n"
                             "port = 8080\n"
                             "[]\n"
                             "bare = 1\n"
                             "[ftp\n"
                             "root = files\n"
                             "[] x\n"
                             "after = still ftp\n");
    SymbolTable* table = load_config(nullptr, file.c_str());
    ASSERT_NE(table, nullptr);
    // This is the name the key would have had in the nameless section; a key before the first
    // header must not end up there.
    EXPECT_EQ(lookup_symbol(table, ":early"), nullptr);
    EXPECT_STREQ(symbol_value(table, "server", nullptr), "");
    EXPECT_STREQ(symbol_value(table, "server:port", nullptr), "8080");
    EXPECT_STREQ(symbol_value(table, "", nullptr), "");
    EXPECT_STREQ(symbol_value(table, ":bare", nullptr), "1");
    EXPECT_STREQ(symbol_value(table, "ftp:root", nullptr), "files");
    EXPECT_STREQ(symbol_value(table, "ftp:after", nullptr), "still ftp");

    // The list is expected in ascending name order, not file order. The leading comma in the
    // expected text is the empty name of the [] section, and server:port appears once although the
    // file sets it twice.
    std::string order;
    for (const Symbol* symbol = table->symbols; symbol; symbol = symbol->next)
        order += std::string(symbol->name) + ",";
    EXPECT_EQ(order,
              ",:bare,filedate,filename,filetime,ftp,ftp:after,ftp:root,server,server:port,");
    destroy_symbol_table(table);
}

TEST_F(KeliniTest, OverlongLineIsReadAsTwoLines) {
    // The first 255 characters make one key line, the rest the next line.
    std::string first = "a=" + std::string(253, 'x');
    std::string file = write("long.cfg", "[s]\n" + first + "b=2\n");
    SymbolTable* table = load_config(nullptr, file.c_str());
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(std::string(symbol_value(table, "s:a", "")), std::string(253, 'x'));
    EXPECT_STREQ(symbol_value(table, "s:b", nullptr), "2");
    destroy_symbol_table(table);
}

TEST_F(KeliniTest, TraceLinesGoToTheTraceFile) {
    std::string trace = path("trace.log");
    std::string file = write("trace.cfg", "!   loading the test file\n[s]\n! second note\n");
    set_trace_file(trace.c_str(), "w");
    trace_on();
    destroy_symbol_table(load_config(nullptr, file.c_str()));
    trace_off();
    // Loads the same file again with tracing off, which must add nothing to the trace file.
    destroy_symbol_table(load_config(nullptr, file.c_str()));
    set_trace_file(nullptr, "w");

    std::string written = read(trace);
    // Only the text from the colon on is compared, so whatever stands before it is left open. The
    // match also shows that the blanks after the exclamation mark are dropped.
    EXPECT_NE(written.find(": loading the test file\n"), std::string::npos) << written;
    EXPECT_NE(written.find(": second note\n"), std::string::npos) << written;
    // The file has two trace lines and is loaded twice, so a trace from the second load would
    // raise the count from two to four.
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 2) << "traced while off";
}

TEST_F(KeliniTest, FileEntries) {
    std::string file = write("dated.cfg", "[s]\nk=v\n");
    // Dates are numbers of the form year, month, day, and times are hours, minutes, seconds and
    // hundredths: 13050700 is 13:05:07.00. The entries read back below use the same form as text.
    set_modified(file, make_timer(20240314, 13050700));
    SymbolTable* table = load_config(nullptr, file.c_str());
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(std::string(symbol_value(table, "filename", "")), file);
    EXPECT_STREQ(symbol_value(table, "filedate", nullptr), "20240314");
    EXPECT_STREQ(symbol_value(table, "filetime", nullptr), "13050700");

    // A missing file leaves a given table as it was.
    std::string missing = path("missing.cfg");
    EXPECT_EQ(load_config(table, missing.c_str()), table);
    // The five are the marker of section s, its key k and the three file entries.
    EXPECT_EQ(table->size, 5);
    EXPECT_EQ(std::string(symbol_value(table, "filename", "")), file);
    destroy_symbol_table(table);

    // ... and gives a new table with only the file entries.
    table = load_config(nullptr, missing.c_str());
    ASSERT_NE(table, nullptr);
    // The name asked for is recorded even though there is no such file, and date and time are then
    // "0".
    EXPECT_EQ(table->size, 3);
    EXPECT_EQ(std::string(symbol_value(table, "filename", "")), missing);
    EXPECT_STREQ(symbol_value(table, "filedate", nullptr), "0");
    EXPECT_STREQ(symbol_value(table, "filetime", nullptr), "0");
    destroy_symbol_table(table);
}

TEST_F(KeliniTest, FoundAlongPath) {
    write("onpath.cfg", "[s]\nk=found\n");
    const char* old_path = getenv("PATH");
    // The copy is needed because the pointer from getenv may stop being valid once setenv changes
    // the variable.
    std::string saved = old_path ? old_path : "";
    // The directory that does not exist comes first, so the search has to carry on past an entry
    // that yields nothing.
    setenv("PATH", ("/nonexistent:" + dir_).c_str(), 1);
    SymbolTable* table = load_config(nullptr, "onpath.cfg");
    // PATH is restored before the first check, since a failing ASSERT leaves the test at once and
    // would pass the altered PATH on to later tests.
    setenv("PATH", saved.c_str(), 1);
    ASSERT_NE(table, nullptr);
    EXPECT_STREQ(symbol_value(table, "s:k", nullptr), "found");
    // The entry holds the name as it was asked for, not the full path at which the file was found.
    EXPECT_STREQ(symbol_value(table, "filename", nullptr), "onpath.cfg");
    destroy_symbol_table(table);
}

// A file in the working directory is found as given, whether or not the
// process has a PATH to search.
TEST_F(KeliniTest, FoundAsGivenWithoutPath) {
    write("here.cfg", "[s]\nk=here\n");
    // With a null buffer getcwd allocates the result by malloc, hence the plain free below.
    char* old_directory = getcwd(nullptr, 0);
    const char* old_path = getenv("PATH");
    std::string saved = old_path ? old_path : "";
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    unsetenv("PATH");
    // Both loads run while the directory and PATH are changed, and their results are checked only
    // after both are restored, so a failed check cannot affect other tests.
    SymbolTable* here = load_config(nullptr, "here.cfg");
    SymbolTable* missing = load_config(nullptr, "absent.cfg");
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(chdir(old_directory), 0);
    free(old_directory);
    ASSERT_NE(here, nullptr);
    EXPECT_STREQ(symbol_value(here, "s:k", nullptr), "here");
    // A date other than "0" shows that the file itself was found and its time read.
    EXPECT_STRNE(symbol_value(here, "filedate", "0"), "0");
    ASSERT_NE(missing, nullptr);
    EXPECT_STREQ(symbol_value(missing, "filedate", nullptr), "0");
    EXPECT_EQ(missing->size, 3);
    destroy_symbol_table(here);
    destroy_symbol_table(missing);
}

TEST_F(KeliniTest, SecondFileOverridesSharedKeys) {
    std::string first = write("first.cfg", "[server]\ntimeout=60\nlimit=5\n");
    std::string second = write("second.cfg", "[Server]\ntimeout=90\nempty=\"\"\n[ftp]\nport=21\n");
    SymbolTable* table = load_config(nullptr, first.c_str());
    // Loading into an existing table returns that same table. Keys in both files take the later
    // value, so timeout goes from 60 to 90, while limit, which only the first file has, stays 5.
    // The file entries then describe the second file.
    ASSERT_EQ(load_config(table, second.c_str()), table);
    EXPECT_STREQ(symbol_value(table, "server:timeout", nullptr), "90");
    EXPECT_STREQ(symbol_value(table, "server:limit", nullptr), "5");
    EXPECT_STREQ(symbol_value(table, "server:empty", nullptr), "");
    EXPECT_STREQ(symbol_value(table, "ftp:port", nullptr), "21");
    EXPECT_EQ(std::string(symbol_value(table, "filename", "")), second);
    destroy_symbol_table(table);
}

TEST_F(KeliniTest, SavedBytes) {
    // The entries are added out of order on purpose, as the output has to follow the order of
    // names and not that of creation.
    SymbolTable* table = sym_create_table();
    sym_create(table, "server:root", "c:\\web");
    sym_create(table, "server:port", "80");
    sym_create(table, "server:empty", "");
    sym_create(table, "server", "");
    sym_create(table, "filename", "x.cfg");
    sym_create(table, "filedate", "20240101");
    sym_create(table, "mime:htm", "text/html");
    sym_create(table, "alias:/docs", "a=b");
    sym_create(table, ":nosection", "x");
    sym_create(table, "alias:/cgi:x", "y");
    std::string file = path("saved.cfg");
    ASSERT_EQ(save_config(table, file.c_str()), 0);
    // Names without a colon are not written as keys. The last colon separates section from key, so
    // alias:/cgi:x becomes key X in section Alias:/cgi, and that section precedes Alias because
    // "/cgi:x" sorts before "/docs". The first character of a name is capitalized if it is a
    // letter. Empty values and values with an equals sign are quoted, and lines end in CR LF.
    EXPECT_EQ(read(file),
              "#*END\r\n"
              "\r\n[]\r\n    Nosection=x\r\n"
              "\r\n[Alias:/cgi]\r\n    X=y\r\n"
              "\r\n[Alias]\r\n    /docs=\"a=b\"\r\n"
              "\r\n[Mime]\r\n    Htm=text/html\r\n"
              "\r\n[Server]\r\n    Empty=\"\"\r\n    Port=80\r\n    Root=c:\\web\r\n");
    destroy_symbol_table(table);
}

TEST_F(KeliniTest, HeaderUpToEndMarkIsKept) {
    // The third line is 306 characters long, more than the 255 that loading takes as one line, and
    // must still be copied whole. Its "x=1" must not be taken for a setting.
    std::string header =
        "# Tarvex configuration\r\n#\tedited by hand\r\n# " + std::string(300, '-') + " x=1\r\n";
    std::string file = write("header.cfg", header + "#*END\n[old]\nkey=gone\n");
    SymbolTable* table = sym_create_table();
    sym_create(table, "new:key", "value");
    ASSERT_EQ(save_config(table, file.c_str()), 0);
    // Everything after the mark is replaced by the table's content, so the old section goes. The
    // mark itself is written anew with CR LF although the file had a plain LF.
    EXPECT_EQ(read(file), header + "#*END\r\n\r\n[New]\r\n    Key=value\r\n");

    // Without the end mark nothing of the old file survives.
    write("header.cfg", "# comment\n[old]\nkey=gone\n");
    ASSERT_EQ(save_config(table, file.c_str()), 0);
    EXPECT_EQ(read(file), "#*END\r\n\r\n[New]\r\n    Key=value\r\n");
    destroy_symbol_table(table);
}

TEST_F(KeliniTest, SaveThenLoadGivesTheSameKeys) {
    // These values are easily damaged by a round trip: comment characters, equals signs, either
    // kind of quote, leading blanks, a value of just two quote characters, and the empty value.
    std::string source = write("source.cfg",
                               "[Server]\n"
                               "root = c:\\web\n"
                               "text = 'a;b # c'\n"
                               "equation = \"x=y\"\n"
                               "quoted = 'say \"hi\"; bye'\n"
                               "apostrophe = \"it's\"\n"
                               "lead = \"  spaced\"\n"
                               "pair = '\"\"'\n"
                               "empty = \"\"\n"
                               "[Alias]\n"
                               "/cgi-bin = /usr/lib/cgi\n"
                               "[]\n"
                               "loose = 1\n");
    SymbolTable* table = load_config(nullptr, source.c_str());
    ASSERT_NE(table, nullptr);
    std::string saved = path("saved.cfg");
    ASSERT_EQ(save_config(table, saved.c_str()), 0);
    SymbolTable* again = load_config(nullptr, saved.c_str());
    ASSERT_NE(again, nullptr);
    // The two tables come from files with different names, so the comparison has to use keys_of,
    // which leaves out the file entries.
    EXPECT_EQ(keys_of(again), keys_of(table));
    // Eight keys in Server and one each in Alias and the nameless section. Without this count the
    // comparison above would also pass if the first load had lost keys.
    EXPECT_EQ(keys_of(table).size(), 10u);
    destroy_symbol_table(again);
    destroy_symbol_table(table);
}

TEST_F(KeliniTest, SaveFailureLeavesNothingBehind) {
    SymbolTable* table = sym_create_table();
    sym_create(table, "s:k", "v");
    // The parent directory does not exist, and saving is expected to fail rather than create it.
    std::string target = path("no-such-dir/out.cfg");
    EXPECT_EQ(save_config(table, target.c_str()), -1);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(save_config(table, dir_.c_str()), -1);  // a directory cannot be written
    destroy_symbol_table(table);
}

TEST_F(KeliniTest, ChangeDetectionAndReload) {
    std::string file = write("watched.cfg", "[s]\nk=old\n");
    time_t base = make_timer(20240314, 12000000);
    // Sets the time explicitly, because the clock time left by the write would make the
    // comparisons below depend on the day of the run.
    set_modified(file, base);
    SymbolTable* table = load_config(nullptr, file.c_str());
    ASSERT_NE(table, nullptr);
    EXPECT_FALSE(config_changed(table));
    EXPECT_FALSE(reload_config_if_changed(table));

    set_modified(file, base - 60);  // moved back: not newer
    EXPECT_FALSE(config_changed(table));

    write("watched.cfg", "[s]\nk=new\n");
    // One second later is enough to count as newer. Times carry hundredths, so the stored filetime
    // goes from 12000000 to 12000100.
    set_modified(file, base + 1);
    EXPECT_TRUE(config_changed(table));
    EXPECT_TRUE(reload_config_if_changed(table));
    EXPECT_STREQ(symbol_value(table, "s:k", nullptr), "new");
    EXPECT_STREQ(symbol_value(table, "filetime", nullptr), "12000100");
    // The reload also refreshed the stored date and time, so the same file no longer counts as
    // changed.
    EXPECT_FALSE(config_changed(table));

    // A new day with an earlier time of day is still later.
    set_modified(file, make_timer(20240315, 1000000));
    EXPECT_TRUE(config_changed(table));

    // A file that has disappeared does not count as changed, and the table keeps the values last
    // read.
    fs::remove(file);
    EXPECT_FALSE(config_changed(table));
    EXPECT_FALSE(reload_config_if_changed(table));
    EXPECT_STREQ(symbol_value(table, "s:k", nullptr), "new");
    destroy_symbol_table(table);

    SymbolTable* unnamed = sym_create_table();
    // A table without file entries has nothing to compare with and reports no change.
    EXPECT_FALSE(config_changed(unnamed));
    destroy_symbol_table(unnamed);
}

TEST_F(KeliniTest, AllocationFailuresLeakNothing) {
    setenv("TVTEST_HOME", "/home/web", 1);
    std::string file = write("fail.cfg", "[s]\na=1\nb=$(TVTEST_HOME)\n[t]\nc=3\n");
    // Each round lets the simulated failure come later in the load, so different steps are
    // interrupted. The leak check is the one in TearDown: it covers all rounds together and does
    // not tell which of them leaked.
    for (long count = 0; count < 40; count++) {
        mem_fail_after(count);
        SymbolTable* table = load_config(nullptr, file.c_str());
        // Turns the simulated failure off before the checks, whatever the load returned.
        mem_fail_after(-1);
        if (count == 0) {
            EXPECT_EQ(table, nullptr);
        }
        destroy_symbol_table(table);
    }
    unsetenv("TVTEST_HOME");
}

// The first line that would be skipped as meaningless, for a restart that
// must refuse a broken file; the shipped working directory has none.
TEST_F(KeliniTest, ConfigProblemFindsTheFirstMeaninglessLine) {
    struct Case {
        const char* bytes;
        int line;
        const char* text;
    };
    const Case cases[] = {
        {"; comment\n# more\n\n! trace\n[s]\n  key = value\nempty =\n", 0, ""},
        {"[s]\nkey = 1\nthis is not a setting\nother = 2\nalso bad\n", 3, "this is not a setting"},
        {"key = 1\n[s]\n", 1, "key = 1"},
        {"[s]\n= value\n", 2, "= value"},
        {"[unclosed\nkey = 1\n", 0, ""},
        {"[s]\r\nkey=1\r\n  stray  \r\n", 3, "stray"},
    };
    for (const Case& test : cases) {
        std::string file = write("problem.cfg", test.bytes);
        ConfigProblem problem = config_problem(file.c_str());
        EXPECT_EQ(problem.line, test.line) << test.bytes;
        EXPECT_EQ(problem.text, test.text) << test.bytes;
    }
    // A missing file gives the same answer as a file in order, so a caller cannot tell the two
    // apart by the line number.
    EXPECT_EQ(config_problem(path("missing.cfg").c_str()).line, 0);
    const char* source = getenv("TARVEX_SOURCE");
    // The files in the source tree are checked only when the environment names that tree;
    // otherwise the test ends here and passes.
    if (!source) return;
    for (const auto& entry : fs::directory_iterator(std::string(source) + "/workdir")) {
        std::string name = entry.path().string();
        if (entry.path().extension() != ".cfg" && entry.path().extension() != ".aut") continue;
        ConfigProblem problem = config_problem(name.c_str());
        EXPECT_EQ(problem.line, 0) << name << ": " << problem.text;
    }
}

TEST_F(KeliniTest, ConfigGet) {
    std::string file = write("get.cfg", "[Server]\nPort=80\n");
    SymbolTable* table = load_config(nullptr, file.c_str());
    ASSERT_NE(table, nullptr);
    EXPECT_STREQ(config_get(table, "Server", "PORT", "none"), "80");
    // A null or empty key asks for the section itself, whose stored value is the empty string.
    // That is how a present section differs from an absent one, which returns the default.
    EXPECT_STREQ(config_get(table, "SERVER", nullptr, "none"), "");
    EXPECT_STREQ(config_get(table, "server", "", "none"), "");
    EXPECT_STREQ(config_get(table, "server", "timeout", "30"), "30");
    EXPECT_STREQ(config_get(table, "ftp", nullptr, "none"), "none");
    destroy_symbol_table(table);
}

// --- update_config_file: saving that keeps what a person wrote ---------------------

constexpr const char kCommented[] =
    "# Hand-written settings: keep this comment\r\n"
    "\r\n"
    "[Server]\r\n"
    "    ; the pages people see\r\n"
    "    Webpages=webpages      # relative to the working directory\r\n"
    "    Default1 = index.html\r\n"
    "    Password=$(KELINI_TEST_SECRET)\r\n"
    "\r\n"
    "[Alias]\r\n"
    "    /docs=\"/usr/share/doc\"\r\n"
    "    /old=/var/old\r\n"
    "\r\n"
    "# trailing note\r\n";

TEST_F(KeliniTest, UpdateKeepsCommentsOrderAndUnchangedLines) {
    // Has to be set before the load, because the table then holds the expanded text while the file
    // holds only the reference. The update must keep that line although the two texts differ, and
    // the variable stays set until both updates are done.
    setenv("KELINI_TEST_SECRET", "s3cret", 1);
    std::string file = write("commented.cfg", kCommented);
    SymbolTable* table = load_config(nullptr, file.c_str());
    ASSERT_NE(table, nullptr);
    EXPECT_STREQ(config_get(table, "server", "password", ""), "s3cret");

    // Unchanged: the file stays byte for byte, the reference stays a reference.
    ASSERT_EQ(update_config_file(table, file.c_str()), 0);
    EXPECT_EQ(read(file), kCommented);

    // One value changed, one key removed, one key and one section added.
    sym_assume(table, "server:webpages", "site");
    delete_symbol(table, lookup_symbol(table, "alias:/old"));
    sym_assume(table, "alias:/new", "/srv/new");
    sym_assume(table, "mime:xyz", "application/x-xyz");
    ASSERT_EQ(update_config_file(table, file.c_str()), 0);
    // The changed line keeps its indent, the case of its key and its comment, but the blanks
    // before the comment shrink to one. The new key follows the last key of its section, ahead of
    // the blank line and the trailing note, and the new section goes to the end of the file.
    EXPECT_EQ(read(file),
              "# Hand-written settings: keep this comment\r\n"
              "\r\n"
              "[Server]\r\n"
              "    ; the pages people see\r\n"
              "    Webpages=site # relative to the working directory\r\n"
              "    Default1 = index.html\r\n"
              "    Password=$(KELINI_TEST_SECRET)\r\n"
              "\r\n"
              "[Alias]\r\n"
              "    /docs=\"/usr/share/doc\"\r\n"
              "    /new=/srv/new\r\n"
              "\r\n"
              "# trailing note\r\n"
              "\r\n"
              "[Mime]\r\n"
              "    Xyz=application/x-xyz\r\n");
    destroy_symbol_table(table);
    unsetenv("KELINI_TEST_SECRET");

    // A section whose entry and keys are all gone loses its header; its
    // comments stay.  Plain LF files stay LF.
    std::string plain = write("plain.cfg", "[a]\nx=1\n# about b\n[b]\ny=2\n");
    table = load_config(nullptr, plain.c_str());
    delete_symbol(table, lookup_symbol(table, "b:y"));
    delete_symbol(table, lookup_symbol(table, "b"));
    ASSERT_EQ(update_config_file(table, plain.c_str()), 0);
    EXPECT_EQ(read(plain), "[a]\nx=1\n# about b\n");
    destroy_symbol_table(table);
}

// Every value the check accepts reads back as it was written; every one it
// refuses leaves the file as it was.
TEST_F(KeliniTest, UpdateRoundTripsOrRefuses) {
    struct Case {
        const char* name;
        std::string value;
        bool storable;
    };
    // New keys are indented by four blanks, so "Long=" and 250 x's would make 259 characters, more
    // than the 255 read as one line, while "Fits=" and 200 x's make 209. A value with both kinds
    // of quote is storable as long as it can stand bare; single-start cannot, because its
    // semicolon would begin a comment.
    const Case cases[] = {
        {"server:plain", "value", true},
        {"server:both-quotes", "it's a \"quote\"", true},
        {"server:quoted-start", "\"starts with a quote", true},
        {"server:single-start", "'single' and \"double\" ; x", false},
        {"server:specials", "a;b#c=d", true},
        {"server:leading", "   leading blanks", true},
        {"server:empty", "", true},
        {"server:empty-quotes", "\"\"", true},
        {"server:colon:in:key", "x", true},
        {"alias:/a:[b", "bracket after the last colon", true},
        {"server:trailing", "trailing blanks  ", false},
        {"server:newline", "two\nlines", false},
        {"server:cr", "cr\rhere", false},
        {"server:tab", "a\tb", false},
        {"server:reference", "$(HOME)", false},
        {"server:long", std::string(250, 'x'), false},
        {"server:fits", std::string(200, 'x'), true},
        {"server:[x", "bracket first", false},
        {"server:#x", "comment first", false},
        {"server:a=b", "equals in key", false},
        {"server:Upper", "capitals", false},
        {"sec]tion:x", "bracket in section", false},
        {"nosection", "x", false},
    };
    const std::string before = "# keep\n[server]\nkept=1\n";
    for (const Case& test : cases) {
        std::string file = write("trip.cfg", before);
        SymbolTable* table = load_config(nullptr, file.c_str());
        sym_assume(table, test.name, test.value.c_str());
        // The check returns null for an entry that can be stored. It is called on its own here,
        // and the update below must come to the same verdict.
        EXPECT_EQ(config_entry_problem(test.name, test.value) == nullptr, test.storable)
            << test.name;
        std::string problem;
        int result = update_config_file(table, file.c_str(), &problem);
        // Destroyed before the results are checked, so that the ASSERT further down cannot leave
        // the test with the table still allocated.
        destroy_symbol_table(table);
        if (!test.storable) {
            // The check refuses a name without a colon, but a table regularly holds such names,
            // filename among them, so the update is not required to fail on one.
            if (std::string_view(test.name).find(':') == std::string_view::npos) continue;
            // A refused entry gives -2, distinct from the -1 of a failed write, and the message
            // has to name the entry.
            EXPECT_EQ(result, -2) << test.name;
            EXPECT_NE(problem.find(test.name), std::string::npos) << problem;
            EXPECT_EQ(read(file), before) << test.name;
            continue;
        }
        ASSERT_EQ(result, 0) << test.name << ": " << problem;
        SymbolTable* again = load_config(nullptr, file.c_str());
        // The default text tells a key that was lost from one that came back empty.
        EXPECT_STREQ(symbol_value(again, test.name, "(missing)"), test.value.c_str()) << test.name;
        EXPECT_STREQ(symbol_value(again, "server:kept", ""), "1");
        destroy_symbol_table(again);
        // Searching backwards from position 0 can match only at the very start, so this tests that
        // the file still begins with its comment.
        EXPECT_EQ(read(file).rfind("# keep\n", 0), 0u);
    }
}

// A directory that refuses the write leaves the old file whole and no
// temporary file behind; a new file gets the mode asked for.
TEST_F(KeliniTest, UpdateIsAllOrNothing) {
    std::string file = write("ro.cfg", "[a]\nx=1\n");
    SymbolTable* table = load_config(nullptr, file.c_str());
    sym_assume(table, "a:x", "2");
    if (geteuid() != 0) {  // root writes into read-only directories
        // Only the directory loses its write permission. The file itself stays writable, so an
        // update that wrote straight into it would succeed here and fail the test.
        ASSERT_EQ(chmod(dir_.c_str(), 0555), 0);
        // An EXPECT and not an ASSERT, so that the next line still restores the permission, which
        // later updates and the removal of the directory need.
        EXPECT_EQ(update_config_file(table, file.c_str()), -1);
        ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
        EXPECT_EQ(read(file), "[a]\nx=1\n");
    }
    EXPECT_EQ(update_config_file(table, (dir_ + "/no/such/dir.cfg").c_str()), -1);
    // Updating an existing file must carry its permissions over to the new content, here without a
    // mode being passed.
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    ASSERT_EQ(update_config_file(table, file.c_str()), 0);
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    std::string fresh = path("fresh.aut");
    ASSERT_EQ(update_config_file(table, fresh.c_str(), nullptr, 0600), 0);
    ASSERT_EQ(stat(fresh.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // A new file starts directly with the section header, without the end mark that save_config
    // writes, and uses CR LF.
    EXPECT_EQ(read(fresh), "[A]\r\n    X=2\r\n");
    destroy_symbol_table(table);
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_))
        files++;
    // Just ro.cfg and fresh.aut may remain; a temporary file left by a successful or failed update
    // would raise the count.
    EXPECT_EQ(files, 2u);
}

}  // namespace
