// Tests of kelfile: path cleaning (climbing attempts, repeated and trailing
// separators, backslashes), resolving, extensions, wildcards, legal paths,
// the three find_file modes, opening and line reading limits, file facts,
// whole-file reads, copies, line-end conversion, temporary names and log
// cycling by name.  Each file-system test works in its own mkdtemp directory
// and restores the working directory it started in.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kel/kelfile.h"
#include "kel/kelmem.h"

namespace {

// Gives each test an empty directory of its own, with helpers that take names relative to it.
// Tests that need relative paths call enter() to move there.
class KelfileDisk : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the pattern must be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/kelfile-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        char here[4096];
        ASSERT_NE(getcwd(here, sizeof here), nullptr);
        // Saved before a test can call enter(), so that TearDown knows where to go back to.
        start = here;
    }
    void TearDown() override {
        // Leave the directory before deleting it. Otherwise the process would stand in a removed
        // directory and getcwd in the next SetUp would fail.
        EXPECT_EQ(chdir(start.c_str()), 0);
        // Removes symbolic links themselves without following them, so links to /dev/zero or to
        // other directories do no harm here.
        std::filesystem::remove_all(root);
    }
    std::string path(const std::string& name) const { return root + "/" + name; }
    // Creates or replaces the file. The temporary stream closes at the end of the statement, so
    // the bytes are in the file when the next call looks at it. Binary mode keeps line ends and
    // control characters as given.
    void write(const std::string& name, const std::string& bytes) const {
        std::ofstream(path(name), std::ios::binary) << bytes;
    }
    // Returns the bytes unchanged. A file that cannot be opened also gives "", so tests that care
    // about the difference ask file_exists as well.
    std::string read(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The parent has to exist already. A failed ASSERT leaves just this helper; the calling test
    // goes on.
    void make_dir(const std::string& name) const { ASSERT_EQ(mkdir(path(name).c_str(), 0755), 0); }
    // Sets access and modification time alike, in whole seconds, so that tests of age need not
    // wait.
    void set_mtime(const std::string& name, time_t when) const {
        timeval times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(utimes(path(name).c_str(), times), 0);
    }
    void enter() const { ASSERT_EQ(chdir(root.c_str()), 0); }

    std::string root;
    std::string start;
};

// The local date of a timer as YYMMDD text, computed with the C library.
std::string yymmdd(time_t when) {
    tm local{};
    localtime_r(&when, &local);
    char text[40];
    // tm_year counts from 1900 and tm_mon from 0. A local date of 9 September 2001 has 101 and 8
    // there and becomes "010909".
    snprintf(text, sizeof text, "%02d%02d%02d", local.tm_year % 100, local.tm_mon + 1,
             local.tm_mday);
    return text;
}

// The parts of a path between its "/" characters (both ends included).
std::vector<std::string> split(const std::string& path) {
    // Starts with one empty part, so "/a/" gives "", "a", "" and the empty string gives a single
    // empty part.
    std::vector<std::string> parts(1);
    for (char c : path) {
        if (c == '/')
            parts.emplace_back();
        else
            parts.back() += c;
    }
    return parts;
}

// --- Paths ------------------------------------------------------------------------

TEST(KelfilePath, CleanPathTable) {
    // A component of dots climbs one level less than it has dots: in "/a/b/c/.../d" the three dots
    // take away c and b. Climbing past the start is dropped without an error, for relative paths
    // too, so "../x" becomes "x". Names that merely contain dots, such as "..b" and ".profile",
    // are left alone.
    struct {
        const char* in;
        // Separators come out as single "/" characters. One at the end stays, and a final ".."
        // leaves the parent with its separator, as in "/a/". A relative path that cancels itself
        // out gives "" and not "/".
        const char* out;
    } cases[] = {
        {"/a/b/../c", "/a/c"},
        {"/a/./b", "/a/b"},
        {"/../x", "/x"},
        {"/a/b/c/.../d", "/a/d"},
        {"/a/b/../../../x", "/x"},
        {"/..../x", "/x"},
        {"../x", "x"},
        {"a/../../b", "b"},
        {"../../etc/passwd", "etc/passwd"},
        {"..\\..\\etc\\passwd", "etc/passwd"},
        {"/web\\docs\\..\\img", "/web/img"},
        {"/a//b", "/a/b"},
        {"//x", "/x"},
        {".//x", "x"},
        {"..//..//x", "x"},
        {"/a/b/", "/a/b/"},
        {"/a/b//", "/a/b/"},
        {"/a/b/..", "/a/"},
        {"/a/b/.", "/a/b/"},
        {"a/..", ""},
        {"/a/.profile", "/a/.profile"},
        {"/a/..b/c", "/a/..b/c"},
        {"/a/b../c", "/a/b../c"},
        {"/a/b.", "/a/b."},
        {"/", "/"},
        {"", ""},
        {".", ""},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(clean_path(c.in), c.out) << c.in;
}

// Every path of up to five tokens: the result never holds a dot-only or empty
// component, and is absolute exactly when the input starts with a separator.
TEST(KelfilePath, CleanPathNeverClimbsOrChangesItsKind) {
    const std::vector<std::string> tokens = {"a", ".", "..", "...", "/", "\\", ".x"};
    std::vector<std::string> paths = {""};
    // Each round lengthens every path so far by each of the 7 tokens and adds the results, so the
    // list grows eightfold: 1, 8, 64 and so on to 32768 entries, repeats included.
    for (int length = 0; length < 5; length++) {
        std::vector<std::string> longer;
        for (const auto& p : paths)
            for (const auto& t : tokens)
                longer.push_back(p + t);
        paths.insert(paths.end(), longer.begin(), longer.end());
    }
    for (const auto& in : paths) {
        std::string out = clean_path(in.c_str());
        // Either kind of separator at the start makes the input absolute.
        bool absolute = !in.empty() && (in[0] == '/' || in[0] == '\\');
        EXPECT_EQ(!out.empty() && out[0] == '/', absolute) << in;
        std::vector<std::string> parts = split(out);
        for (size_t k = 0; k < parts.size(); k++) {
            // An empty part is legitimate in two places: before the leading separator of an
            // absolute path, and at the end, after a trailing separator or when the whole result
            // is empty. Elsewhere it would mean a doubled separator.
            if (parts[k].empty())
                EXPECT_TRUE((k == 0 && absolute) || k + 1 == parts.size()) << in << " -> " << out;
            else
                EXPECT_NE(parts[k].find_first_not_of('.'), std::string::npos)
                    << in << " -> " << out;
        }
    }
}

TEST(KelfilePath, CleanPathTakesLongPathsAndItsOwnResult) {
    // Longer than the usual Linux path limit of 4096 bytes, although the cleaned result has two
    // characters. The input must not be cut before the climb is worked out.
    std::string longer = "/" + std::string(5000, 'a') + "/../b";
    EXPECT_STREQ(clean_path(longer.c_str()), "/b");
    const char* first = clean_path("/x/./y");
    // The input is the result of the call before, so the function has to cope with reading from
    // what it handed out itself. The first pointer is not used after this.
    EXPECT_STREQ(clean_path(first), "/x/y");
}

TEST(KelfilePath, ResolvePathTable) {
    // The two parts are joined, cleaned and closed with a "/". A relative part that starts with a
    // separator replaces the base. Where nothing remains, as for "a" with "..", the result is
    // "./", so a file name can be appended without landing in the root directory.
    struct {
        const char* base;
        const char* relative;
        const char* out;
    } cases[] = {
        {"/web", "docs/../img", "/web/img/"},
        {"/web/", "img", "/web/img/"},
        {"/web", "img/", "/web/img/"},
        {"/web", "/tmp", "/tmp/"},
        {"/web", "\\tmp", "/tmp/"},
        {"/web", "", "/web/"},
        {"/web", "../../x", "/x/"},
        {"", "a", "a/"},
        {"a", "..", "./"},
        {"", "", "./"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(resolve_path(c.base, c.relative), c.out) << c.base << " + " << c.relative;
}

TEST(KelfilePath, SeparatorAndPartTables) {
    // A single trailing separator is removed, so "a//" keeps one, and the root "/" is left whole.
    // The stripped path and the directory come back with "/" for "\". A name without a separator
    // has the directory "".
    struct {
        const char* in;
        const char* stripped;
        const char* directory;
        const char* name;
    } cases[] = {
        {"/a/b", "/a/b", "/a", "b"},  {"/a/b/", "/a/b", "/a/b", ""},
        {"a\\b\\", "a/b", "a/b", ""}, {"a\\b\\c.txt", "a/b/c.txt", "a/b", "c.txt"},
        {"/x", "/x", "/", "x"},       {"/", "/", "/", ""},
        {"x", "x", "", "x"},          {"a//", "a/", "a/", ""},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(strip_trailing_separator(c.in), c.stripped) << c.in;
        EXPECT_STREQ(directory_part(c.in), c.directory) << c.in;
        // file_name_part takes a writable string, so it gets a copy. The copy lives until the
        // comparison is done, in case the result points into it.
        std::string copy = c.in;
        EXPECT_STREQ(file_name_part(copy.data()), c.name) << c.in;
    }
    EXPECT_TRUE(is_absolute_path("/etc"));
    EXPECT_TRUE(is_absolute_path("\\etc"));
    EXPECT_FALSE(is_absolute_path("etc/x"));
    // A drive letter does not make a path absolute here; just a leading separator does.
    EXPECT_FALSE(is_absolute_path("c:/x"));
    EXPECT_FALSE(is_absolute_path(""));
}

TEST(KelfilePath, ExtensionTable) {
    // The default extension is added when the name has none, the fixed one replaces what is there.
    // The dot in the extension argument is optional. A dot counts if it stands after the last
    // separator of either kind, so "dir.d/page" has no extension. An empty fixed extension removes
    // the old one.
    struct {
        const char* name;
        const char* extension;
        const char* with_default;
        const char* with_fixed;
    } cases[] = {
        {"a.b\\c", "txt", "a.b\\c.txt", "a.b\\c.txt"},
        {"page.htm", ".html", "page.htm", "page.html"},
        {"page.htm", "html", "page.htm", "page.html"},
        {"readme", ".txt", "readme.txt", "readme.txt"},
        {"dir.d/page", "htm", "dir.d/page.htm", "dir.d/page.htm"},
        {"a.tar.gz", "zip", "a.tar.gz", "a.tar.zip"},
        {"name.old", "", "name.old", "name"},
    };
    // Both functions write here in turn. Each result is compared before the next call overwrites
    // it.
    char out[64];
    for (const auto& c : cases) {
        EXPECT_STREQ(default_extension(out, sizeof out, c.name, c.extension), c.with_default)
            << c.name;
        EXPECT_STREQ(fixed_extension(out, sizeof out, c.name, c.extension), c.with_fixed) << c.name;
    }
    // One extension goes at a time, so "c.d.e" becomes "c.d". A lone dot at the end counts as an
    // extension too.
    struct {
        const char* in;
        const char* out;
    } strips[] = {{"a.b/c.d.e", "a.b/c.d"}, {"a.b/c", "a.b/c"}, {"a.b\\c", "a.b\\c"}, {"x.", "x"}};
    for (const auto& s : strips) {
        std::string copy = s.in;
        EXPECT_STREQ(strip_extension(copy.data()), s.out) << s.in;
    }
}

TEST(KelfilePathDeathTest, ExtensionResultThatDoesNotFitIsAnAssertion) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // "abcdef.txt" needs 10 characters and a terminator, 11 bytes in all. A result that does not
    // fit stops the program instead of being cut.
    char out[8];
    EXPECT_DEATH(default_extension(out, sizeof out, "abcdef", "txt"), "Assertion failed!");
    EXPECT_DEATH(clean_path(nullptr), "Assertion failed!");
}

TEST(KelfilePath, WildcardTable) {
    // Letter case matters, "?" needs exactly one character and "*" may stand for none. For "aXbYb"
    // and "a*b" the first b is not the end of the name, so the matcher has to go back and let the
    // star take more. An empty pattern does not match "abc".
    struct {
        const char* name;
        const char* pattern;
        bool match;
    } cases[] = {
        {"a.txt", "*.txt", true},  {"a.b.txt", "*.txt", true}, {"a.TXT", "*.txt", false},
        {"abc", "a?c", true},      {"ac", "a?c", false},       {"abc", "*", true},
        {"", "*", true},           {"", "?", false},           {"abc", "abc*", true},
        {"abcd", "a*c", false},    {"aXbYb", "a*b", true},     {"abc", "**c", true},
        {"readme", "r*e*e", true}, {"readme", "r*x", false},   {"abc", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wildcard_match(c.name, c.pattern), c.match) << c.name << " ~ " << c.pattern;
}

TEST_F(KelfileDisk, LegalPathsNameEveryComponentExactly) {
    make_dir("Sub");
    write("Sub/File.txt", "x");
    // The target is relative to the directory that holds the link, so it leads to Sub beside it.
    ASSERT_EQ(symlink("Sub", path("Link").c_str()), 0);
    // Every component must exist under exactly the given spelling. Components of "." and ".." are
    // refused even where they would lead to a real file. Doubled and trailing separators are
    // tolerated, also after a file name, and links are followed.
    struct {
        std::string path;
        bool legal;
    } cases[] = {
        {path("Sub/File.txt"), true},
        {path("Sub/file.txt"), false},
        {path("sub/File.txt"), false},
        {path("Sub/"), true},
        {path("Sub//File.txt"), true},
        {path("Sub/Missing"), false},
        {path("Sub/../Sub/File.txt"), false},
        {path("./Sub"), false},
        {root + "\\Sub\\File.txt", true},
        {path("Sub/./File.txt"), false},
        {path("Sub/File.txt/"), true},
        {path("Sub/File.txt/x"), false},
        {path("Link/File.txt"), true},
        {path("Link/FILE.TXT"), false},
        {path("Sub/.."), false},
        {"/", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_legal_path(c.path.c_str()), c.legal) << c.path;
    enter();
    EXPECT_TRUE(is_legal_path("Sub/File.txt"));
    EXPECT_FALSE(is_legal_path("SUB/File.txt"));
}

// --- Search ------------------------------------------------------------------------

TEST_F(KelfileDisk, FindFileWriteAndPlaceModes) {
    // The expected results are relative, so the test has to stand in its own directory.
    enter();
    // In this mode the dot in the extension decides. ".log" replaces the extension of
    // "access.txt", while "log" without a dot is added just to a name that has none.
    EXPECT_STREQ(find_file('w', nullptr, "access", ".log"), "access.log");
    EXPECT_STREQ(find_file('w', nullptr, "access.txt", "log"), "access.txt");
    EXPECT_STREQ(find_file('w', nullptr, "access.txt", ".log"), "access.log");
    // The directory does not exist yet, so the file is placed in the current one. The same call
    // gives "logs/access.log" once the directory has been made.
    EXPECT_STREQ(find_file('s', "logs", "access.log", nullptr), "./access.log");
    make_dir("logs");
    EXPECT_STREQ(find_file('s', "logs", "access.log", nullptr), "logs/access.log");
    EXPECT_STREQ(find_file('s', "logs/", "access", "log"), "logs/access.log");
    // An absolute name is taken as it is and the directory is ignored.
    EXPECT_STREQ(find_file('s', "logs", "/var/x.log", nullptr), "/var/x.log");
    EXPECT_STREQ(find_file('s', nullptr, "access.log", nullptr), "./access.log");
}

TEST_F(KelfileDisk, FindFileReadModeSearchesTheListInOrder) {
    make_dir("d1");
    make_dir("d2");
    write("d2/tv.cfg", "x");
    write("here.cfg", "x");
    enter();
    // d1 exists but does not hold tv.cfg, so a hit in d2 proves that the search goes on past an
    // entry without the file.
    ASSERT_EQ(setenv("KELFILE_TEST_PATH", "d1:d2", 1), 0);
    EXPECT_STREQ(find_file('r', "KELFILE_TEST_PATH", "tv", "cfg"), "d2/tv.cfg");
    // The name as given wins when the search path is a variable ...
    EXPECT_EQ(std::string(find_file('r', "KELFILE_TEST_PATH", "here.cfg", nullptr)),
              root + "/here.cfg");
    // With no search path at all the name as given is still looked up, and the answer is a full
    // path.
    EXPECT_EQ(std::string(find_file('r', nullptr, "here.cfg", nullptr)), root + "/here.cfg");
    // ... but a literal list is searched alone; ";" also separates.
    EXPECT_EQ(find_file('r', "d1;d2", "here.cfg", nullptr), nullptr);
    EXPECT_STREQ(find_file('r', "d1;d2", "tv.cfg", nullptr), "d2/tv.cfg");
    // Cleared first, so that ENOENT below must come from this search and not from an earlier call.
    errno = 0;
    EXPECT_EQ(find_file('r', "KELFILE_TEST_PATH", "none.cfg", nullptr), nullptr);
    EXPECT_EQ(errno, ENOENT);
    FILE* found = locate_and_open("KELFILE_TEST_PATH", "tv.cfg", nullptr);
    ASSERT_NE(found, nullptr);
    close_file(found);
    // The environment belongs to the whole process, so the variable is removed before other tests
    // run.
    unsetenv("KELFILE_TEST_PATH");
}

TEST_F(KelfileDisk, ProgramsAreExecutableFilesOrScripts) {
    // The literal is split because a hex escape takes in all hex digits that follow, and the E of
    // ELF is one.
    write("tool",
          "\x7f"
          "ELF");
    write("script.pl", "#!/usr/bin/perl\n");
    write("rexx.cmd", "/*! rexx */\n");
    write("plain.txt", "text");
    // Just "tool" gets the execute bit. The two scripts must be accepted without it.
    chmod(path("tool").c_str(), 0755);
    EXPECT_TRUE(is_executable(path("tool").c_str()));
    EXPECT_TRUE(is_executable(path("script.pl").c_str()));
    EXPECT_TRUE(is_executable(path("rexx.cmd").c_str()));
    EXPECT_FALSE(is_executable(path("plain.txt").c_str()));
    // A directory normally has execute bits as well, but it is not a program.
    EXPECT_FALSE(is_executable(root.c_str()));
    EXPECT_STREQ(program_file_name(path("tool").c_str()), path("tool").c_str());
    EXPECT_EQ(program_file_name(path("plain.txt").c_str()), nullptr);

    const char* old_path = getenv("PATH");
    // Copied into a string, because setenv below may make the pointer from getenv invalid.
    std::string saved = old_path ? old_path : "";
    // The first entry does not exist and has to be passed over without ending the search.
    ASSERT_EQ(setenv("PATH", ("/nonexistent:" + root).c_str(), 1), 0);
    EXPECT_TRUE(is_program_on_path("tool"));
    EXPECT_FALSE(is_program_on_path("plain.txt"));
    EXPECT_FALSE(is_program_on_path("missing"));
    setenv("PATH", saved.c_str(), 1);
    // With PATH restored, a name that already carries its directory is accepted without being
    // found through the list.
    EXPECT_TRUE(is_program_on_path(path("tool").c_str()));
}

// --- Opening and lines --------------------------------------------------------------

TEST_F(KelfileDisk, OpenFileModes) {
    // Opening for append removes an end-of-text mark (0x1A) from the end of the file. New text
    // would otherwise stand behind the mark, where read_line no longer sees it.
    write("mark.txt", "ab\x1A");
    FILE* stream = open_file(path("mark.txt").c_str(), "a");
    ASSERT_NE(stream, nullptr);
    fputs("cd", stream);
    close_file(stream);
    EXPECT_EQ(read("mark.txt"), "abcd");

    // One mark is removed per opening, so the second stays. The file changes even though nothing
    // is written to it.
    write("two.txt", "ab\x1A\x1A");
    close_file(open_file(path("two.txt").c_str(), "a"));
    EXPECT_EQ(read("two.txt"), "ab\x1A");

    close_file(open_file(path("new.txt").c_str(), "a"));
    EXPECT_EQ(file_size(path("new.txt").c_str()), 0);

    write("old.txt", "old content");
    close_file(open_file(path("old.txt").c_str(), "w"));
    EXPECT_EQ(read("old.txt"), "");

    errno = 0;
    // The file exists, so the refusal is about the mode string. It is reported as EINVAL.
    EXPECT_EQ(open_file(path("old.txt").c_str(), "rw"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(open_file(path("missing").c_str(), "r"), nullptr);
    // No name is reserved on this system.
    for (const char* name : {"con.txt", "aux", "console.log", "nul"}) {
        FILE* opened = open_file(path(name).c_str(), "w");
        EXPECT_NE(opened, nullptr) << name;
        close_file(opened);
    }
}

TEST_F(KelfileDisk, ReadLineTable) {
    // The longest line that read_line delivers in one piece. Longer ones continue in the next
    // call.
    const std::string x255(255, 'x');
    // Tabs fill up to the next multiple of 8, so "a" and a tab make 8 columns. A line of 300 is
    // delivered as 255 and 45. A line of exactly 255 does not leave an empty one behind. A tab at
    // column 250 would reach 256, so it is cut to 5 blanks and the "z" starts the next line.
    struct {
        const char* what;
        std::string bytes;
        std::vector<std::string> lines;
    } cases[] = {
        {"crlf", "one\r\ntwo\n", {"one", "two"}},
        {"no final lf", "last", {"last"}},
        {"empty lines", "\n\n", {"", ""}},
        {"tab", "a\tb", {"a       b"}},
        {"tab at column 8", "12345678\tx", {"12345678        x"}},
        {"long line is cut", std::string(300, 'x') + "\n", {x255, std::string(45, 'x')}},
        {"exactly 255", x255 + "\ny", {x255, "y"}},
        {"255 then crlf", x255 + "\r\ny\r\n", {x255, "y"}},
        {"tab at the limit", std::string(250, 'x') + "\tz", {std::string(250, 'x') + "     ", "z"}},
        {"ctrl-z ends the text",
         "ab\x1A"
         "cd\nef\n",
         {"ab"}},
        {"ctrl-z first",
         "\x1A"
         "more\n",
         {}},
        {"empty file", "", {}},
    };
    for (const auto& c : cases) {
        write("lines.txt", c.bytes);
        FILE* stream = open_file(path("lines.txt").c_str(), "r");
        ASSERT_NE(stream, nullptr);
        char buffer[READ_LINE_SIZE];
        std::vector<std::string> got;
        // The limit of 10 ends the loop if read_line should never report the end; no case has more
        // than two lines.
        while (got.size() < 10 && read_line(stream, buffer))
            got.emplace_back(buffer);
        EXPECT_EQ(got, c.lines) << c.what;
        // The end must be lasting. After a Ctrl-Z there are still bytes in the file, and another
        // call must not deliver them.
        EXPECT_FALSE(read_line(stream, buffer)) << c.what;
        close_file(stream);
    }
}

TEST_F(KelfileDisk, ReadLineMaxUsesTheCallersSize) {
    write("lines.txt", "abcdef\n\tx\n");
    FILE* stream = open_file(path("lines.txt").c_str(), "r");
    ASSERT_NE(stream, nullptr);
    // Room for 3 characters and the terminator. "abcdef" comes in two pieces, and the tab gives 3
    // of its 8 blanks, with the rest dropped and not carried into the next line.
    char buffer[4];
    std::vector<std::string> got;
    while (read_line_max(stream, buffer, sizeof buffer))
        got.emplace_back(buffer);
    close_file(stream);
    EXPECT_EQ(got, (std::vector<std::string>{"abc", "def", "   ", "x"}));
}

TEST_F(KelfileDisk, WriteLineEndsInCrLf) {
    FILE* stream = open_file(path("out.txt").c_str(), "w");
    ASSERT_NE(stream, nullptr);
    // The caller passes the text without a line end. An empty string still writes the two bytes CR
    // and LF.
    write_line(stream, "[Server]");
    write_line(stream, "");
    close_file(stream);
    EXPECT_EQ(read("out.txt"), "[Server]\r\n\r\n");
}

// --- File facts ---------------------------------------------------------------------

TEST_F(KelfileDisk, FileFacts) {
    make_dir("dir");
    write("file.txt", "one\ntwo\nthree");
    write("run.sh", "#!/bin/sh\n");
    // A directory does not get the executable flag, although its permission bits allow searching
    // it.
    EXPECT_EQ(file_mode(path("dir").c_str()),
              FILE_MODE_DIRECTORY | FILE_MODE_READABLE | FILE_MODE_WRITABLE);
    EXPECT_EQ(file_mode(path("file.txt").c_str()),
              FILE_MODE_REGULAR | FILE_MODE_READABLE | FILE_MODE_WRITABLE);
    // The script was written without an execute bit, so the flag comes from what the file is and
    // not from its mode.
    EXPECT_EQ(file_mode(path("run.sh").c_str()),
              FILE_MODE_REGULAR | FILE_MODE_READABLE | FILE_MODE_WRITABLE | FILE_MODE_EXECUTABLE);
    EXPECT_EQ(file_mode(path("missing").c_str()), 0);
    EXPECT_TRUE(file_exists(path("file.txt").c_str()));
    EXPECT_TRUE(file_exists(path("dir").c_str()));
    EXPECT_FALSE(file_exists(path("missing").c_str()));
    // Neither a directory nor a regular file: it exists by its permissions.
    EXPECT_EQ(file_mode("/dev/null"), FILE_MODE_READABLE | FILE_MODE_WRITABLE);
    EXPECT_TRUE(file_exists("/dev/null"));
    EXPECT_FALSE(is_writable(path("missing").c_str()));

    EXPECT_TRUE(is_directory(path("dir/").c_str()));
    EXPECT_TRUE(is_directory((root + "\\dir\\").c_str()));
    EXPECT_FALSE(is_directory(path("file.txt").c_str()));
    // A trailing separator is fine after a directory but makes a regular file unreadable, as two
    // lines below.
    EXPECT_TRUE(is_readable(path("dir/").c_str()));
    EXPECT_TRUE(is_readable(path("file.txt").c_str()));
    EXPECT_FALSE(is_readable(path("file.txt/").c_str()));
    EXPECT_TRUE(is_writable(path("file.txt").c_str()));
    // Root may write whatever the mode says, so the check makes sense just for an ordinary user.
    if (geteuid() != 0) {
        chmod(path("file.txt").c_str(), 0444);
        EXPECT_FALSE(is_writable(path("file.txt").c_str()));
        chmod(path("file.txt").c_str(), 0644);
    }

    // 3 + 1 + 3 + 1 + 5 bytes, line feeds included.
    EXPECT_EQ(file_size(path("file.txt").c_str()), 13);
    EXPECT_EQ(file_size(path("missing").c_str()), -1);
    // Line feeds are counted, so the last line, "three", does not count because nothing ends it.
    EXPECT_EQ(count_lines(path("file.txt").c_str()), 2);
    EXPECT_EQ(count_lines(path("missing").c_str()), 0);

    set_mtime("file.txt", 1000000000);  // 9 September 2001, 01:46:40 UTC
    EXPECT_EQ(file_modified_time(path("file.txt").c_str()), 1000000000);
    EXPECT_EQ(file_modified_time(path("missing").c_str()), 0);
    // Date and time are derived from the same timer through the local zone, so the comparisons
    // below hold in whatever zone the test runs.
    PackedDate date = timer_local_date(1000000000);
    PackedTime time = timer_local_time(1000000000);
    // The date decides first and the time matters when the dates are equal. An earlier time on the
    // same date counts as changed, the same moment does not, and a later date does not even with
    // time 0.
    EXPECT_TRUE(file_changed(path("file.txt").c_str(), date, time - 100));
    EXPECT_TRUE(file_changed(path("file.txt").c_str(), date - 1, 23595900));
    EXPECT_FALSE(file_changed(path("file.txt").c_str(), date, time));
    EXPECT_FALSE(file_changed(path("file.txt").c_str(), date + 1, 0));
    // A missing file counts as unchanged, even against the lowest date and time.
    EXPECT_FALSE(file_changed(path("missing").c_str(), 0, 0));

    FileInfo info{};
    ASSERT_TRUE(file_info(path("file.txt").c_str(), &info));
    EXPECT_EQ(info.kind, FILE_MODE_REGULAR);
    EXPECT_EQ(info.size, 13);
    EXPECT_EQ(info.modified, 1000000000);
    ASSERT_TRUE(file_info((root + "\\dir").c_str(), &info));
    EXPECT_EQ(info.kind, FILE_MODE_DIRECTORY);
    // A device exists but is neither a regular file nor a directory, so the call succeeds with
    // kind 0. Callers must test the kind as well as the result.
    ASSERT_TRUE(file_info("/dev/null", &info));
    EXPECT_EQ(info.kind, 0);
    EXPECT_FALSE(file_info(path("missing").c_str(), &info));
    EXPECT_FALSE(file_info(path("file.txt/").c_str(), &info));
}

// --- Files served to clients --------------------------------------------------------

TEST_F(KelfileDisk, ReadingOpensNothingButRegularFilesAndNeverWaits) {
    write("file.txt", "text");
    make_dir("dir");
    // Opening a FIFO for reading normally waits until somebody opens it for writing, which nobody
    // does here. A plain open would hang the test.
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    // The device behind this link delivers bytes without end, so a whole-file read would not
    // finish. The check must look at what the link leads to.
    ASSERT_EQ(symlink("/dev/zero", path("zero").c_str()), 0);
    struct Case {
        const char* name;
        int error;  // 0: opened
    };
    // A directory has its own error, EISDIR. The FIFO and the device are refused with EPERM,
    // although the permissions would let them be read.
    const Case cases[] = {
        {"file.txt", 0}, {"dir", EISDIR}, {"fifo", EPERM}, {"zero", EPERM}, {"missing", ENOENT},
    };
    for (const Case& c : cases) {
        // Reset for each row, so that an error left by the row before cannot satisfy the check.
        errno = 0;
        FILE* stream = open_file(path(c.name).c_str(), "r");
        EXPECT_EQ(stream != nullptr, c.error == 0) << c.name;
        if (c.error) {
            EXPECT_EQ(errno, c.error) << c.name;
        }
        // In the refused rows the stream is null, and so are the contents below. Both release
        // functions have to accept that.
        close_file(stream);
        Descriptor* contents = read_whole_file(path(c.name).c_str(), 0);
        EXPECT_EQ(contents != nullptr, c.error == 0) << c.name;
        mem_free(contents);
    }
    // Writing to a FIFO that nobody reads fails at once instead of waiting.
    errno = 0;
    // ENXIO is what the system reports when a FIFO without a reader is opened for writing in
    // non-blocking mode.
    EXPECT_EQ(open_file(path("fifo").c_str(), "w"), nullptr);
    EXPECT_EQ(errno, ENXIO);
    EXPECT_FALSE(is_executable(path("fifo").c_str()));
}

TEST(KelfileServed, LinkPolicyNames) {
    // Case does not matter, but the whole word must match: "alll" is not taken for "all". Whatever
    // is not recognised, empty or null gives Inside, so a misspelt setting does not open the way
    // to links that leave the root.
    const std::pair<const char*, LinkPolicy> cases[] = {
        {"all", LinkPolicy::All},     {"ALL", LinkPolicy::All},       {"owner", LinkPolicy::Owner},
        {"Owner", LinkPolicy::Owner}, {"inside", LinkPolicy::Inside}, {"", LinkPolicy::Inside},
        {"alll", LinkPolicy::Inside}, {nullptr, LinkPolicy::Inside},
    };
    for (const auto& [text, policy] : cases)
        EXPECT_EQ(link_policy(text), policy) << (text ? text : "(none)");
}

// A web root with links that stay inside it, leave it, lead into a second
// allowed directory, to a device, nowhere, or round in a loop; a FIFO; and
// a link to the root itself, which is the administrator's and never judged.
class ExaminePath : public KelfileDisk {
  protected:
    void SetUp() override {
        // The base class creates the directory that every helper below builds its paths on, so it
        // has to run first.
        KelfileDisk::SetUp();
        make_dir("web");
        make_dir("web/dir");
        make_dir("other");
        make_dir("alias");
        // Ten bytes; the test of kept verdicts relies on this size to notice a later change.
        write("web/file.txt", "0123456789");
        write("web/dir/inner.txt", "inner");
        write("other/secret.txt", "secret");
        write("alias/a.txt", "alias");
        ASSERT_EQ(mkfifo(path("web/fifo").c_str(), 0644), 0);
        // Relative targets are resolved from the directory that holds the link, here web, and not
        // from the working directory.
        link("file.txt", "web/in-link");
        link("dir", "web/dir-link");
        link("../other/secret.txt", "web/out-link");
        link(path("other"), "web/out-dir");
        link("../alias/a.txt", "web/alias-link");
        link("/dev/zero", "web/zero");
        link("nothing-here", "web/dangling");
        link("loop", "web/loop");
        // Reached as web/dir-link/chain this passes three links in a row: dir-link, chain and
        // in-link. All of them stay inside web.
        link("../in-link", "web/dir/chain");  // a link to a link
        link("web", "webroot");
    }
    // Takes the target first and the name second, as symlink does. The target is stored as given,
    // so it may be relative or lead nowhere.
    void link(const std::string& target, const std::string& name) const {
        ASSERT_EQ(symlink(target.c_str(), path(name).c_str()), 0) << name;
    }
};

TEST_F(ExaminePath, VerdictsByPolicy) {
    // Must outlive the array below, which holds a pointer into this string.
    const std::string alias = path("alias");
    const char* none[] = {nullptr};
    const char* with_alias[] = {alias.c_str()};
    constexpr auto F = PathVerdict::Found;
    constexpr auto M = PathVerdict::Missing;
    constexpr auto R = PathVerdict::Refused;
    struct Case {
        const char* name;
        bool alias_allowed;
        PathVerdict inside, all;
        uint16_t kind;  // when found
    };
    // Under Inside a link may lead within the root or into an allowed directory, which is why
    // alias-link appears twice with different verdicts. A dangling link and a loop are Missing and
    // not Refused. Components of "." and ".." are refused under both policies, even where the path
    // would stay inside.
    const Case cases[] = {
        {"web/file.txt", false, F, F, FILE_MODE_REGULAR},
        {"web/dir/", false, F, F, FILE_MODE_DIRECTORY},
        {"web", false, F, F, FILE_MODE_DIRECTORY},  // nothing below the root
        {"web/file.txt/", false, M, M, 0},
        {"web/fifo", false, F, F, 0},
        {"web/in-link", false, F, F, FILE_MODE_REGULAR},
        {"web/dir-link/inner.txt", false, F, F, FILE_MODE_REGULAR},
        {"web/dir-link/chain", false, F, F, FILE_MODE_REGULAR},
        {"web/out-link", false, R, F, FILE_MODE_REGULAR},
        {"web/out-dir/secret.txt", false, R, F, FILE_MODE_REGULAR},
        {"web/out-dir/", false, R, F, FILE_MODE_DIRECTORY},
        {"web/alias-link", false, R, F, FILE_MODE_REGULAR},
        {"web/alias-link", true, F, F, FILE_MODE_REGULAR},
        {"web/zero", false, R, F, 0},
        {"web/dangling", false, M, M, 0},
        {"web/loop", false, M, M, 0},
        {"web/missing/x", false, M, M, 0},
        {"web/dir/../../other/secret.txt", false, R, R, 0},
        {"web/./file.txt", false, R, R, 0},
    };
    // The length covers the root without a separator after it. What follows that many characters
    // is the part to be judged.
    const size_t root_length = path("web").size();
    for (const Case& c : cases) {
        for (LinkPolicy policy : {LinkPolicy::Inside, LinkPolicy::All}) {
            PathVerdict expected = policy == LinkPolicy::All ? c.all : c.inside;
            FileInfo info{};
            PathVerdict verdict = examine_path(path(c.name).c_str(), root_length,
                                               c.alias_allowed ? with_alias : none, policy, &info);
            EXPECT_EQ(verdict, expected) << c.name << " policy " << static_cast<int>(policy);
            if (verdict == PathVerdict::Refused) {
                // A refusal also leaves an ordinary system error behind, so callers can report it
                // like a failed open.
                EXPECT_EQ(errno, EACCES) << c.name;
            }
            // The kind is compared just for a found path; the other verdicts promise nothing about
            // it.
            if (verdict == PathVerdict::Found && expected == PathVerdict::Found) {
                EXPECT_EQ(info.kind, c.kind) << c.name;
            }
        }
    }
    FileInfo info{};
    ASSERT_EQ(examine_path(path("web/dir-link/inner.txt").c_str(), root_length, none,
                           LinkPolicy::Inside, &info),
              PathVerdict::Found);
    // The size belongs to the file at the end of the path, "inner" with 5 bytes, and not to the
    // link on the way.
    EXPECT_EQ(info.size, 5);
}

TEST_F(ExaminePath, OnlyLinksBelowTheRootAreJudged) {
    const char* none[] = {nullptr};
    const std::string through_link = path("webroot/file.txt");
    // The root here is itself a link to web. Its length includes the link, so the link is not
    // judged.
    const size_t link_root = path("webroot").size();
    FileInfo info{};
    // The root reached through a link of its own.
    EXPECT_EQ(examine_path(through_link.c_str(), link_root, none, LinkPolicy::Inside, &info),
              PathVerdict::Found);
    // Without a root every component is judged, the root's link too.
    EXPECT_EQ(examine_path(through_link.c_str(), 0, none, LinkPolicy::Inside, &info),
              PathVerdict::Refused);
    // A root that ends inside a component counts as no root.
    EXPECT_EQ(examine_path(through_link.c_str(), link_root - 2, none, LinkPolicy::Inside, &info),
              PathVerdict::Refused);
    // Relative names and a "\" separator work as absolute ones do.
    enter();
    // 3 is the length of "web", the root as written in the path.
    EXPECT_EQ(examine_path("web\\in-link", 3, none, LinkPolicy::Inside, &info), PathVerdict::Found);
    EXPECT_EQ(examine_path("web/out-link", 3, none, LinkPolicy::Inside, &info),
              PathVerdict::Refused);
}

TEST_F(ExaminePath, OwnerPolicyComparesLinkAndTarget) {
    const char* none[] = {nullptr};
    const size_t root_length = path("web").size();
    FileInfo info{};
    // Our own link to our own file outside the root.
    EXPECT_EQ(
        examine_path(path("web/out-link").c_str(), root_length, none, LinkPolicy::Owner, &info),
        PathVerdict::Found);
    // A link without a target has no second owner to compare with, so the verdict is Missing.
    EXPECT_EQ(
        examine_path(path("web/dangling").c_str(), root_length, none, LinkPolicy::Owner, &info),
        PathVerdict::Missing);
    // The part above works for an ordinary user. Changing the owner of a file does not.
    if (geteuid() != 0) GTEST_SKIP() << "giving a link another owner needs root";
    // lchown changes the link itself and not the file it leads to. Link and target then have
    // different owners, which is what the policy must notice.
    ASSERT_EQ(lchown(path("web/out-link").c_str(), 12345, 12345), 0);
    ASSERT_EQ(lchown(path("web/out-dir").c_str(), 12345, 12345), 0);
    EXPECT_EQ(
        examine_path(path("web/out-link").c_str(), root_length, none, LinkPolicy::Owner, &info),
        PathVerdict::Refused);
    // Every link along the path counts, not only the last.
    EXPECT_EQ(examine_path(path("web/out-dir/secret.txt").c_str(), root_length, none,
                           LinkPolicy::Owner, &info),
              PathVerdict::Refused);
    // The same link with the foreign owner passes here, because All does not compare owners.
    EXPECT_EQ(examine_path(path("web/out-link").c_str(), root_length, none, LinkPolicy::All, &info),
              PathVerdict::Found);
}

// A kept verdict answers without looking again only within the second it was
// made: a change of the file is seen within a second, Missing is never kept,
// the policy and the root are part of the key, and forgetting is immediate.
TEST_F(ExaminePath, KeptVerdictsFollowChangesWithinASecond) {
    const char* none[] = {nullptr};
    const size_t root_length = path("web").size();
    const std::string file = path("web/file.txt");
    // Starts with nothing kept, so the first answer below comes from a real look at the file.
    forget_examined_paths();
    FileInfo info{};
    ASSERT_EQ(examine_path_kept(file.c_str(), root_length, none, LinkPolicy::Inside, &info),
              PathVerdict::Found);
    EXPECT_EQ(info.size, 10);
    EXPECT_EQ(info.kind, FILE_MODE_REGULAR);

    // The same path under another policy or root is judged on its own.
    EXPECT_EQ(
        examine_path_kept(path("web/out-link").c_str(), root_length, none, LinkPolicy::All, &info),
        PathVerdict::Found);
    // The call before found this very path under All. Were the policy not part of the key, that
    // kept verdict would be returned here.
    EXPECT_EQ(examine_path_kept(path("web/out-link").c_str(), root_length, none, LinkPolicy::Inside,
                                &info),
              PathVerdict::Refused);
    // Found, because the link webroot lies within the root. The next call asks for the same path
    // with root length 0 and must be refused, so the length has to be part of the key.
    EXPECT_EQ(examine_path_kept(path("webroot/file.txt").c_str(), path("webroot").size(), none,
                                LinkPolicy::Inside, &info),
              PathVerdict::Found);
    EXPECT_EQ(
        examine_path_kept(path("webroot/file.txt").c_str(), 0, none, LinkPolicy::Inside, &info),
        PathVerdict::Refused);

    // A grown file is reported with its new size once its second has passed.
    write("web/file.txt", "0123456789abcdef");
    bool seen = false;
    // Up to 400 tries with 10 ms between them allow about 4 seconds, well over the one second a
    // verdict may be kept. The loop ends as soon as the new size of 16 appears.
    for (int tries = 0; tries < 400 && !seen; tries++) {
        // Until then the old size is acceptable, but a verdict other than Found is not, since the
        // file is there all the time.
        ASSERT_EQ(examine_path_kept(file.c_str(), root_length, none, LinkPolicy::Inside, &info),
                  PathVerdict::Found);
        seen = info.size == 16;
        if (!seen) usleep(10000);
    }
    EXPECT_TRUE(seen) << "the change was never seen";

    // A removed file is missing within a second; a new one is found at once.
    ASSERT_EQ(unlink(file.c_str()), 0);
    bool gone = false;
    for (int tries = 0; tries < 400 && !gone; tries++) {
        // The kept Found may still be returned for a moment after the removal, so this polls as
        // well.
        gone = examine_path_kept(file.c_str(), root_length, none, LinkPolicy::Inside, &info) ==
               PathVerdict::Missing;
        if (!gone) usleep(10000);
    }
    EXPECT_TRUE(gone) << "the removal was never seen";
    write("web/file.txt", "abc");
    // No polling here: the last verdict was Missing, which is not kept, so the new file must be
    // found by the first call.
    ASSERT_EQ(examine_path_kept(file.c_str(), root_length, none, LinkPolicy::Inside, &info),
              PathVerdict::Found);
    EXPECT_EQ(info.size, 3);

    // Forgetting makes the next examination look again at once.
    write("web/file.txt", "abcd");
    forget_examined_paths();
    // The verdict with size 3 was made a moment ago and could still be returned. After forgetting,
    // the first call has to report 4.
    ASSERT_EQ(examine_path_kept(file.c_str(), root_length, none, LinkPolicy::Inside, &info),
              PathVerdict::Found);
    EXPECT_EQ(info.size, 4);
}

// --- File content -------------------------------------------------------------------

TEST_F(KelfileDisk, ReadWholeFile) {
    size_t before = mem_used();
    write("empty", "");
    write("text", "abcdef");
    // An empty file is no failure. It gives a block of 1 byte with the terminating zero, which
    // tells it apart from the null returned for an unreadable file.
    Descriptor* block = read_whole_file(path("empty").c_str(), 65535);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->size, 1u);
    EXPECT_EQ(block->data[0], '\0');
    mem_free(block);

    // Limit 0 means the whole file. The size of the block counts the added terminator, so 6 bytes
    // give 7.
    block = read_whole_file(path("text").c_str(), 0);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->size, 7u);
    EXPECT_STREQ(reinterpret_cast<char*>(block->data), "abcdef");
    mem_free(block);

    // The limit applies to the bytes read and the terminator comes on top: 3 + 1.
    block = read_whole_file(path("text").c_str(), 3);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->size, 4u);
    EXPECT_STREQ(reinterpret_cast<char*>(block->data), "abc");
    mem_free(block);

    EXPECT_EQ(read_whole_file(path("missing").c_str(), 0), nullptr);
    EXPECT_EQ(read_whole_file(root.c_str(), 0), nullptr);  // a directory cannot be read
    // Makes the very first allocation fail. The result is null as for a missing file, and the
    // count below shows that nothing was left behind.
    mem_fail_after(0);
    EXPECT_EQ(read_whole_file(path("text").c_str(), 0), nullptr);
    mem_fail_after(-1);
    EXPECT_EQ(mem_used(), before);
}

TEST_F(KelfileDisk, CopyAppendRenameDelete) {
    std::string big;
    // Steps of 7 run through all 256 byte values before repeating, so the content includes zero
    // bytes, line ends and 0x1A. A copy that treated it as text would change it.
    for (int i = 0; i < 100000; i++)
        big += static_cast<char>(i * 7);
    write("big.bin", big);
    EXPECT_EQ(copy_file(path("copy.bin").c_str(), path("big.bin").c_str(), 'b'), 0);
    EXPECT_EQ(read("copy.bin"), big);
    write("taken", "keep");
    // Under 't' an existing target is not overwritten. The result is 1, distinct from the -1 of a
    // real failure, and the old content stays.
    EXPECT_EQ(copy_file(path("taken").c_str(), path("big.bin").c_str(), 't'), 1);
    EXPECT_EQ(read("taken"), "keep");
    EXPECT_EQ(copy_file(path("x").c_str(), path("missing").c_str(), 'b'), -1);
    EXPECT_EQ(copy_file(path("no/dir/x").c_str(), path("big.bin").c_str(), 'b'), -1);

    // The mark at the end of the target is dropped before the new bytes are added, as with
    // open_file in mode "a".
    write("log", "one\x1A");
    write("more", "two");
    EXPECT_EQ(append_file(path("log").c_str(), path("more").c_str()), 0);
    EXPECT_EQ(read("log"), "onetwo");
    EXPECT_EQ(append_file(path("log").c_str(), path("missing").c_str()), -1);

    make_dir("sub");
    // The new name may use "\" as separator and lie in another directory.
    EXPECT_EQ(rename_file(path("more").c_str(), (root + "\\sub\\moved").c_str()), 0);
    EXPECT_EQ(read("sub/moved"), "two");
    EXPECT_FALSE(file_exists(path("more").c_str()));
    EXPECT_EQ(rename_file(path("missing").c_str(), path("x").c_str()), -1);

    EXPECT_EQ(delete_file(path("sub/moved").c_str()), 0);
    EXPECT_FALSE(file_exists(path("sub/moved").c_str()));
    errno = 0;
    EXPECT_EQ(delete_file(path("sub/moved").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(KelfileText, ConvertLineEndsTable) {
    // Carriage returns and 0x1A are dropped from the input and each line feed is written in the
    // wanted form. A line that already ends in CR LF is therefore not doubled. Input ends at the
    // given length or at a zero byte, whichever comes first, so "ab", zero, "cd" gives "ab".
    struct {
        std::string text;
        size_t length;
        bool crlf;
        std::string out;
    } cases[] = {
        {"a\r\nb\n", 5, true, "a\r\nb\r\n"},
        {"a\r\nb\n", 5, false, "a\nb\n"},
        {"x\x1Ay\r", 4, true, "xy"},
        {"abcdef", 3, false, "abc"},
        {std::string("ab\0cd", 5), 5, false, "ab"},
        {"\n\n", 2, true, "\r\n\r\n"},
        {"", 0, true, ""},
    };
    for (const auto& c : cases) {
        // In the worst case, nothing but line feeds, the output is twice as long as the input. 32
        // bytes are ample for these rows.
        char out[32];
        size_t length = convert_line_ends(out, c.text.data(), c.length, c.crlf);
        // Built from the returned length, so a wrong length fails even when the characters are
        // right.
        EXPECT_EQ(std::string(out, length), c.out) << c.text;
    }
}

TEST_F(KelfileDisk, UniqueTempNameSkipsTakenNames) {
    // The name is the counter as eight upper-case hex digits. The counter is left one past the
    // number used, so the next call does not offer the same name again.
    unsigned long counter = 0x1A;
    EXPECT_EQ(std::string(unique_temp_name(root.c_str(), &counter, "tmp")), path("0000001A.tmp"));
    EXPECT_EQ(counter, 0x1Bu);
    write("0000001B.tmp", "");
    write("0000001C.tmp", "");
    // Numbers 1B and 1C are taken, so 1D is used and the counter ends at 1E. The separator already
    // at the end of the directory is not doubled.
    EXPECT_EQ(std::string(unique_temp_name((root + "/").c_str(), &counter, "tmp")),
              path("0000001D.tmp"));
    EXPECT_EQ(counter, 0x1Eu);
    enter();
    counter = 0xABCDEF;
    // Without a directory the bare name is returned, relative to the working directory. The next
    // call continues at ABCDF0, and a null extension leaves out the dot as well.
    EXPECT_STREQ(unique_temp_name(nullptr, &counter, "htm"), "00ABCDEF.htm");
    EXPECT_STREQ(unique_temp_name("", &counter, nullptr), "00ABCDF0");
}

// --- Cycling ------------------------------------------------------------------------

TEST_F(KelfileDisk, CycleNeededByPeriod) {
    time_t now = time(nullptr);
    // A file that does not exist has nothing to cycle, whatever the period.
    EXPECT_FALSE(cycle_needed(path("missing.log").c_str(), CYCLE_ALWAYS));
    write("now.log", "x");
    write("day.log", "x");
    write("year.log", "x");
    set_mtime("day.log", now - 86400);
    set_mtime("year.log", now - 365 * 86400);  // most likely the same month, another year
    // The age is judged by the modification time, except for CYCLE_ALWAYS, where a file written
    // just now qualifies. A value that is no known period, such as 9, means no cycling. The
    // year-old file shows that equal months of different years must count as different.
    struct {
        const char* name;
        int how;
        bool needed;
    } cases[] = {
        {"now.log", CYCLE_ALWAYS, true},
        {"now.log", CYCLE_HOURLY, false},
        {"now.log", CYCLE_DAILY, false},
        {"now.log", CYCLE_WEEKLY, false},
        {"now.log", CYCLE_MONTHLY, false},
        {"now.log", 9, false},
        {"day.log", CYCLE_HOURLY, true},
        {"day.log", CYCLE_DAILY, true},
        {"day.log", 9, false},
        {"year.log", CYCLE_WEEKLY, true},
        {"year.log", CYCLE_MONTHLY, true},
        {"year.log", CYCLE_DAILY, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cycle_needed(path(c.name).c_str(), c.how), c.needed) << c.name << " " << c.how;
}

TEST_F(KelfileDisk, CycleFileMovesToDatedNames) {
    time_t now = time(nullptr);
    write("errors.log", "today");
    // The file is from today, so the daily cycle is not due. That counts as success and the file
    // stays where it is.
    EXPECT_TRUE(cycle_file(path("errors.log").c_str(), CYCLE_DAILY));
    EXPECT_EQ(read("errors.log"), "today");

    time_t yesterday = now - 86400;
    set_mtime("errors.log", yesterday);
    EXPECT_TRUE(cycle_file(path("errors.log").c_str(), CYCLE_DAILY));
    EXPECT_FALSE(file_exists(path("errors.log").c_str()));
    // The new name takes the first two characters of the old one, the date of the file's last
    // change and the old extension. The date is the file's and not the day of cycling: yesterday
    // here.
    EXPECT_EQ(read("er" + yymmdd(yesterday) + ".log"), "today");

    std::string today = yymmdd(now);
    // Two cycles on one day want the same name. The first gets the dated name with ".log"; the
    // second finds it taken and gets ".000" as its extension, so the older log is not overwritten.
    write("errors.log", "first");
    EXPECT_TRUE(cycle_file(path("errors.log").c_str(), CYCLE_ALWAYS));
    write("errors.log", "second");
    EXPECT_TRUE(cycle_file(path("errors.log").c_str(), CYCLE_ALWAYS));
    EXPECT_EQ(read("er" + today + ".log"), "first");
    EXPECT_EQ(read("er" + today + ".000"), "second");

    // Without an extension the dated name has none either, and a number is added when that name is
    // taken.
    write("trace", "no extension");
    EXPECT_TRUE(cycle_file(path("trace").c_str(), CYCLE_ALWAYS));
    EXPECT_EQ(read("tr" + today), "no extension");
    write("trace", "again");
    EXPECT_TRUE(cycle_file(path("trace").c_str(), CYCLE_ALWAYS));
    EXPECT_EQ(read("tr" + today + ".000"), "again");

    // A name shorter than two characters is used whole and not padded.
    write("a.log", "short");
    EXPECT_TRUE(cycle_file(path("a.log").c_str(), CYCLE_ALWAYS));
    EXPECT_EQ(read("a" + today + ".log"), "short");
    // Nothing to move is a success, unlike the case where no free name is left.
    EXPECT_TRUE(cycle_file(path("missing.log").c_str(), CYCLE_ALWAYS));
}

TEST_F(KelfileDisk, CycleFileFailsWhenEveryNameIsTaken) {
    std::string today = yymmdd(time(nullptr));
    write("ac" + today + ".log", "");
    // Together with the ".log" name above, the numbers 000 to 999 occupy all 1001 names that may
    // be tried for this day.
    for (int i = 0; i < 1000; i++) {
        char extension[8];
        snprintf(extension, sizeof extension, ".%03d", i);
        write("ac" + today + extension, "");
    }
    write("access.log", "kept");
    // With no free name the call reports failure and leaves the log in place, so neither it nor an
    // older log is lost.
    EXPECT_FALSE(cycle_file(path("access.log").c_str(), CYCLE_ALWAYS));
    EXPECT_EQ(read("access.log"), "kept");
}

}  // namespace
