// Tests of arkhttpl_list: the exact listing page of a fixture directory (an
// escaped crafted name, hidden entries, the aligned name column, sizes in
// bytes, Kb and Mb, the parent link), the request after a listing and after a
// failed one, image-map shapes against a table of clicks, and the redirect of
// a map request with absolute, relative and missing regions.
#include "http/arkhttpl_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/tvconfig.h"
#include "kel/kelfile.h"
#include "kel/kelmem.h"
#include "kel/kelsymb.h"

namespace {

// 2001-09-09 01:46:40 GMT: every fixture file carries this modification time.
constexpr time_t kFixtureTime = 1000000000;
// kFixtureTime as a listing prints it, in GMT, so the expected pages do not depend on the
// machine's time zone.
constexpr const char* kFixtureDate = "Sun, 09 Sep 2001 01:46:40 GMT";

// Gives an empty string for a file that cannot be opened, so a missing page shows up as a failed
// comparison.
std::string read_file(const std::string& name) {
    std::ifstream stream(name, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

// Common ground of the listing and map tests. Strings put into the request must come from
// mem_strdup, because TearDown and the helpers release them with mem_strfree.
class HttpFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        config_default("server:webpages");  // the built-in table lives on once built
        memory_before = mem_used();
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
        char pattern[] = "/tmp/httplist-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        root = pattern;
        config = sym_create_table();
        ASSERT_NE(nullptr, config);
        memset(&request, 0, sizeof request);
        request.config = config;
        // The default port of http, which the redirect tests expect to be left out of absolute
        // URLs.
        request.port = 80;
    }
    // Frees the strings that a test or the called code left in the request, then the table, and
    // only then compares memory, so a leak in a tested function fails the test that called it.
    void TearDown() override {
        for (char** text : {&request.url, &request.query, &request.file_name, &request.webpages,
                            &request.cgi_bin})
            mem_strfree(text);
        destroy_symbol_table(config);
        std::string command = "rm -rf '" + root + "'";
        ASSERT_EQ(0, system(command.c_str()));
        EXPECT_EQ(memory_before, mem_used());
    }

    void set(const char* key, const std::string& value) {
        ASSERT_NE(nullptr, sym_create(config, key, value.c_str()));
    }
    // A file of `size` bytes (sparse) with the fixture time.
    void make_file(const std::string& name, off_t size) {
        std::string path = root + "/" + name;
        FILE* file = fopen(path.c_str(), "wb");
        ASSERT_NE(nullptr, file) << path;
        // Extends the empty file without writing data, so even the 200 Mb fixture takes hardly any
        // disk space.
        ASSERT_EQ(0, ftruncate(fileno(file), size));
        fclose(file);
        // Comes last, because changing the size also sets the modification time.
        stamp(name);
    }
    void make_text(const std::string& name, const std::string& text) {
        std::ofstream(root + "/" + name, std::ios::binary) << text;
    }
    // Creating an entry inside later renews the directory's time, so one whose date is compared
    // must stay empty, as dir/sub does.
    void make_directory(const std::string& name) {
        ASSERT_EQ(0, mkdir((root + "/" + name).c_str(), 0755));
        stamp(name);
    }
    void stamp(const std::string& name) {
        timeval times[2] = {{kFixtureTime, 0}, {kFixtureTime, 0}};
        ASSERT_EQ(0, utimes((root + "/" + name).c_str(), times));
    }
    void set_request(const char* url, const std::string& file_name) {
        mem_strfree(&request.url);
        mem_strfree(&request.file_name);
        request.url = mem_strdup(url);
        request.file_name = mem_strdup(file_name.c_str());
    }

    size_t memory_before = 0;
    std::string root;
    SymbolTable* config = nullptr;
    HttpRequest request;
};

// ---- Directory listings -------------------------------------------------------------------------

class ListingTest : public HttpFilesTest {
  protected:
    // The base runs first, as it makes root and config. The credit line is switched off so that
    // pages can be compared exactly.
    void SetUp() override {
        HttpFilesTest::SetUp();
        make_directory("temp");
        make_directory("dir");
        set("server:temp-dir", root + "/temp");
        set("server:advertize", "0");
        // The listing file is named after this number: 7 gives tmp00007.htm.
        request.socket = 7;
    }
    // Lists the directory and returns the page; the listing file goes away.
    std::string listing(const char* url, const std::string& directory) {
        set_request(url, root + "/" + directory);
        EXPECT_TRUE(make_directory_listing(&request));
        // After a success file_name names the page that was written, no longer the directory.
        std::string page = read_file(request.file_name);
        EXPECT_EQ(0, delete_file(request.file_name));
        request.temporary_file = false;
        return page;
    }
};

// Directories come before files and the hidden name is absent. The name column is as wide as the
// longest name, 27 characters, so sub is followed by 24 spaces; the escaped name counts as the 10
// characters a reader sees and gets 17. 150000 bytes are 146.48 Kb and print as 146 Kb.
TEST_F(ListingTest, PageOfAFixtureDirectoryIsExact) {
    make_directory("dir/sub");
    make_file("dir/a.htm", 10);
    make_file("dir/a_rather_long_file_name.txt", 7);
    make_file("dir/big.bin", 150000);
    make_file("dir/huge.bin", 200L * 1024 * 1024);
    // Holds characters that are escaped in two ways: as percent codes in the link and as entities
    // in the visible text.
    make_file("dir/x<&\" y.htm", 0);
    make_file("dir/.hidden", 3);
    std::string date = std::string(kFixtureDate) + "\r\n";
    std::string expected =
        "<HTML><BODY><H2>File list of /dir/ directory</H2><PRE>"
        "<B>Name" +
        std::string(23, ' ') +
        "Size         Last Modified<BR><HR>"
        "<A HREF=\"/\">/</A>\r\n\r\n"
        "<A HREF=\"/dir/sub\">sub</A>" +
        std::string(24, ' ') + "Directory    " + date + "<A HREF=\"/dir/a.htm\">a.htm</A>" +
        std::string(22, ' ') + "   10 bytes  " + date +
        "<A HREF=\"/dir/a_rather_long_file_name.txt\">a_rather_long_file_name.txt</A>"
        "    7 bytes  " +
        date + "<A HREF=\"/dir/big.bin\">big.bin</A>" + std::string(20, ' ') + "  146 Kb     " +
        date + "<A HREF=\"/dir/huge.bin\">huge.bin</A>" + std::string(19, ' ') + "  200 Mb     " +
        date + "<A HREF=\"/dir/x%3C%26%22%20y.htm\">x&lt;&amp;&quot; y.htm</A>" +
        std::string(17, ' ') + "    0 bytes  " + date + "</PRE>\r\n</BODY></HTML>\r\n";
    EXPECT_EQ(expected, listing("/dir/", "dir"));
}

// A listing shows what the server would serve: links the host's
// follow-links setting hides, FIFOs and links that lead nowhere are left out.
TEST_F(ListingTest, LeavesOutWhatWouldNotBeServed) {
    make_directory("web");
    make_directory("web/dir");
    // The web root is web, not root, so secret.txt and root itself lie outside it.
    request.webpages = mem_strdup((root + "/web").c_str());
    make_file("web/dir/file.txt", 1);
    make_file("secret.txt", 1);
    make_directory("web/dir/sub");
    ASSERT_EQ(0, mkfifo((root + "/web/dir/fifo").c_str(), 0644));
    // Target, then link name. A relative target is followed from the link's own directory, so two
    // steps up from web/dir reach root; symlink also accepts a target that does not exist.
    const std::pair<const char*, const char*> links[] = {
        {"file.txt", "web/dir/in-link"},
        {"sub", "web/dir/sub-link"},
        {"../../secret.txt", "web/dir/out-link"},
        {"../..", "web/dir/out-dir"},
        {"nowhere", "web/dir/broken"},
    };
    for (const auto& [target, name] : links)
        ASSERT_EQ(0, symlink(target, (root + "/" + name).c_str())) << name;
    struct Case {
        const char* policy;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {"inside", {"sub", "sub-link", "file.txt", "in-link"}},
        {"all", {"out-dir", "sub", "sub-link", "file.txt", "in-link", "out-link"}},
    };
    set("server:dirsort", "n");
    for (const Case& c : cases) {
        // Changed in place when already present, so the second policy replaces the first.
        Symbol* setting = lookup_symbol(config, "security:follow-links");
        if (setting)
            set_symbol_value(setting, c.policy);
        else
            set("security:follow-links", c.policy);
        std::string page = listing("/dir/", "web/dir");
        std::vector<std::string> shown;
        // Collects the text between the end of each opening link tag and its closing tag. Names
        // are escaped in the page, so a file name cannot imitate the characters searched for.
        for (size_t at = page.find("\">"); at != std::string::npos; at = page.find("\">", at + 1)) {
            size_t end = page.find("</A>", at);
            shown.push_back(page.substr(at + 2, end - at - 2));
        }
        shown.erase(shown.begin());  // the parent link
        EXPECT_EQ(c.shown, shown) << c.policy;
    }
}

// A unit is kept up to 99998 and given up from 99999: 99999 bytes become 97 Kb and 99999 Kb become
// 97 Mb. Fractions are dropped, so 1023 bytes above 99998 Kb still print as 99998 Kb.
TEST_F(ListingTest, SizeColumnChangesUnitAtItsLimits) {
    struct Case {
        const char* name;
        off_t size;
        const char* column;
    };
    const Case cases[] = {
        {"b99998", 99998, "99998 bytes  "},
        {"b99999", 99999, "   97 Kb     "},
        {"k99998", 99998L * 1024 + 1023, "99998 Kb     "},
        {"k99999", 99999L * 1024, "   97 Mb     "},
    };
    for (const Case& entry : cases)
        make_file(std::string("dir/") + entry.name, entry.size);
    std::string page = listing("/dir/", "dir");
    for (const Case& entry : cases) {
        // With short names the name column is 20 wide: a name of 6 characters gets 14 spaces.
        std::string line = std::string(">") + entry.name + "</A>" +
                           std::string(20 - strlen(entry.name), ' ') + entry.column + kFixtureDate;
        EXPECT_NE(std::string::npos, page.find(line)) << entry.name << "\n" << page;
    }
}

// The parent comes from the URL, not from the listed directory: /a/b/ links to /a/ although dir/b
// is read. The root has no parent, so nothing stands between the rule and the end of the list.
TEST_F(ListingTest, ParentLinkAndRootListing) {
    make_directory("dir/b");
    EXPECT_NE(std::string::npos,
              listing("/a/b/", "dir/b").find("<HR><A HREF=\"/a/\">/a/</A>\r\n\r\n</PRE>"));
    std::string root_page = listing("/", "dir/b");
    EXPECT_NE(std::string::npos, root_page.find("Last Modified<BR><HR></PRE>\r\n"));
}

// Here the quote is in the URL; unescaped, it would end the link's attribute early.
TEST_F(ListingTest, DirectoryNamesInTheUrlAreEscapedToo) {
    make_directory("dir/q\"d");
    make_file("dir/q\"d/f", 1);
    std::string page = listing("/q\"d/", "dir/q\"d");
    EXPECT_NE(std::string::npos, page.find("File list of /q&quot;d/ directory"));
    EXPECT_NE(std::string::npos, page.find("<A HREF=\"/q%22d/f\">f</A>"));
}

TEST_F(ListingTest, CreditLineWhenAdvertized) {
    set("server:advertize", "1");
    std::string page = listing("/dir/", "dir");
    size_t pre = page.find("</PRE>\r\n<P><I>");
    ASSERT_NE(std::string::npos, pre) << page;
    EXPECT_NE(std::string::npos, page.find("Tarvex", pre));
    EXPECT_EQ(page.size() - strlen("</I></P>\r\n</BODY></HTML>\r\n"),
              page.find("</I></P>\r\n</BODY></HTML>\r\n"));
}

TEST_F(ListingTest, RequestNamesTheListingFile) {
    set_request("/dir/", root + "/dir");
    ASSERT_TRUE(make_directory_listing(&request));
    EXPECT_STREQ("/tmp00007.htm", request.url);
    EXPECT_EQ(root + "/temp/tmp00007.htm", request.file_name);
    ASSERT_NE(nullptr, request.extension);
    EXPECT_STREQ(".htm", request.extension);
    // Compares pointers, not text: extension points into url, behind the 9 characters of
    // /tmp00007, so it is not a string to free on its own.
    EXPECT_EQ(request.url + 9, request.extension);
    EXPECT_TRUE(request.temporary_file);
    EXPECT_TRUE(file_exists(request.file_name));
    EXPECT_EQ(0, delete_file(request.file_name));
}

TEST_F(ListingTest, FailureLeavesTheRequestAndNoFile) {
    set_request("/gone/", root + "/gone");
    EXPECT_FALSE(make_directory_listing(&request));
    EXPECT_STREQ("/gone/", request.url);
    EXPECT_FALSE(request.temporary_file);

    // The directory can be read this time, but the page has nowhere to go, since no-temp is not
    // created; the request must still name the directory afterwards.
    sym_create(config, "server:temp-dir", (root + "/no-temp").c_str());
    set_request("/dir/", root + "/dir");
    EXPECT_FALSE(make_directory_listing(&request));
    EXPECT_EQ(root + "/dir", request.file_name);
    EXPECT_FALSE(request.temporary_file);
}

// The second argument picks the switch. Once both values are swapped the answers swap too, so
// neither kind of URL follows the other's setting.
TEST_F(ListingTest, SwitchesFollowTheUrlKind) {
    EXPECT_TRUE(listing_allowed(&request, false));  // security:dirlist "1"
    EXPECT_FALSE(listing_allowed(&request, true));  // cgi:dirlist "0"
    set("cgi:dirlist", "1");
    set("security:dirlist", "0");
    EXPECT_FALSE(listing_allowed(&request, false));
    EXPECT_TRUE(listing_allowed(&request, true));
}

// ---- Image maps
// -----------------------------------------------------------------------------------

class ImageMapTest : public HttpFilesTest {
  protected:
    // Copies the answer before freeing it, as the caller of map_lookup owns the result; null
    // becomes (none).
    std::string lookup(const std::string& map, const char* query) {
        char* url = map_lookup((root + "/" + map).c_str(), query);
        std::string result = url ? url : "(none)";
        mem_free(url);
        return result;
    }
};

// The first matching shape in file order wins, so 10,20 gives /rect.htm although the second
// rectangle holds it too; corners belong to the shape. Defaults apply only when no shape matches,
// and the last one counts. An unknown shape, a missing corner or a coordinate that is no number
// makes a line match nothing here. A circle is given by its centre and a point on its rim: 105,105
// is 7.07 from 100,100, inside the radius of 10. A point takes a click 2.83 away but not 3.61.
TEST_F(ImageMapTest, ShapesAgainstClicks) {
    make_text("nav.map",
              "# navigation\n"
              "\n"
              "RECT /rect.htm 0,0 50,50\n"
              "rect /second.htm 0,0 60,60\n"
              "circle /circle.htm 100,100 110,100\n"
              "poly /poly.htm 200,200 300,200 250,300\n"
              "point /point.htm 400,400\n"
              "circle /frac.htm 700.5,700.5 702.5,700.5\n"
              "poly /stop.htm 500,500 600,500 x 550,600\n"
              "default /first-default.htm\n"
              "bogus /bogus.htm 0,0 1000,1000\n"
              "rect\n"
              "rect /short.htm 900,900\n"
              "default /home.htm\n");
    struct Case {
        const char* query;
        const char* url;
    };
    // No query, or one without a number, finds the region that holds the origin.
    const Case cases[] = {
        {"10,20", "/rect.htm"},    {"50,50", "/rect.htm"},     {"0,0", "/rect.htm"},
        {nullptr, "/rect.htm"},    {"abc", "/rect.htm"},       {"55,55", "/second.htm"},
        {"61", "/home.htm"},       {"105,105", "/circle.htm"}, {"250,250", "/poly.htm"},
        {"402,402", "/point.htm"}, {"403,402", "/home.htm"},   {"701,701", "/frac.htm"},
        {"550,520", "/home.htm"},  {"900,900", "/home.htm"},   {"999,999", "/home.htm"},
    };
    for (const Case& entry : cases)
        EXPECT_EQ(entry.url, lookup("nav.map", entry.query))
            << (entry.query ? entry.query : "(no query)");
}

// A click beyond the range of int stays at that end of the range: it never
// wraps round onto the origin, and the sanitizer build sees no overflow.
TEST_F(ImageMapTest, HugeClicksStayAtTheEdgeOfTheRange) {
    make_text("far.map",
              "rect /origin.htm 0,0 10,10\n"
              "rect /far.htm 2147483000,2147483000 2147483647,2147483647\n"
              "rect /near-far.htm 2147483000,0 2147483647,10\n"
              "rect /negative.htm -2147483648,-2147483648 -2147483000,-2147483000\n"
              "default /home.htm\n");
    struct Case {
        const char* query;
        const char* url;
    };
    // 4294967296 is 2 to the 32nd and would become 0 in 32 bits, hitting /origin.htm; held at
    // 2147483647 it falls into /far.htm. Each coordinate is held on its own: 2147483648,5 lands in
    // /near-far.htm.
    const Case cases[] = {
        {"99999999999999999999,99999999999999999999", "/far.htm"},
        {"4294967296,4294967296", "/far.htm"},
        {"2147483648,5", "/near-far.htm"},
        {"-99999999999999999999,-4294967296", "/negative.htm"},
        {"+5, 5", "/origin.htm"},
        {"5,abc", "/origin.htm"},
        {"5,-3", "/home.htm"},
        {"-,5", "/origin.htm"},
    };
    for (const Case& entry : cases)
        EXPECT_EQ(entry.url, lookup("far.map", entry.query)) << entry.query;
}

// A default line answers without any shape and without a click. A miss in a map that has none
// gives null, and so does a map file that does not exist.
TEST_F(ImageMapTest, DefaultOnlyMissingFileAndNoRegion) {
    make_text("home.map", "default /home.htm\n");
    make_text("none.map", "rect /a.htm 0,0 5,5\n");
    EXPECT_EQ("/home.htm", lookup("home.map", "12,34"));
    EXPECT_EQ("/home.htm", lookup("home.map", nullptr));
    EXPECT_EQ("(none)", lookup("none.map", "6,6"));
    EXPECT_EQ("(none)", lookup("missing.map", "1,1"));
}

// Uses root as the web root, so /maps/nav.map is maps/nav.map below it. That map has no default
// line, so a click outside its three rectangles is a miss.
class MapRedirectTest : public HttpFilesTest {
  protected:
    void SetUp() override {
        HttpFilesTest::SetUp();
        make_directory("maps");
        make_text("maps/nav.map",
                  "rect /a.htm 0,0 50,50\n"
                  "rect b.htm 60,0 100,50\n"
                  "rect http://other.test/x 200,0 210,10\n");
        set("server:hostname", "www.test");
        request.webpages = mem_strdup(root.c_str());
        request.cgi_bin = mem_strdup((root + "/cgi-bin").c_str());
    }
    // A success replaces the URL, so the map's own is put back before each call. file_name is not
    // set: redirect_from_map works out the file from the URL.
    bool redirect(const char* query) {
        for (char** text : {&request.url, &request.query, &request.file_name})
            mem_strfree(text);
        request.url = mem_strdup("/maps/nav.map");
        if (query) request.query = mem_strdup(query);
        return redirect_from_map(&request);
    }
};

// A target starting with a slash gets the host in front, a relative one also the map's directory
// /maps/, and a full URL passes unchanged.
TEST_F(MapRedirectTest, HitGivesTheAbsoluteUrl) {
    struct Case {
        const char* query;
        const char* url;
    };
    const Case cases[] = {
        {"10,20", "http://www.test/a.htm"},
        {"70,10", "http://www.test/maps/b.htm"},
        {"205,5", "http://other.test/x"},
    };
    for (const Case& entry : cases) {
        ASSERT_TRUE(redirect(entry.query)) << entry.query;
        EXPECT_EQ(HTTP_FOUND, request.status);
        EXPECT_STREQ(entry.url, request.url);
        // The click and the file belonged to the map, so neither may stay beside the new URL.
        EXPECT_EQ(nullptr, request.query);
        EXPECT_EQ(nullptr, request.file_name);
    }
}

TEST_F(MapRedirectTest, MissIsNotFound) {
    EXPECT_FALSE(redirect("500,500"));
    EXPECT_EQ(HTTP_NOT_FOUND, request.status);
    EXPECT_STREQ("/maps/nav.map", request.url);
}

// A map file is judged before it is opened: a FIFO is never read, a link out
// of the web root is forbidden unless links are followed everywhere.
TEST_F(MapRedirectTest, MapFilesThatAreNotServedAreNeverRead) {
    // The map lies beside root, under the random part of root's name, so that runs at the same
    // time do not collide.
    make_text("../outside-" + root.substr(root.rfind('/') + 1) + ".map", "default /a.htm\n");
    std::string outside = root + "/../outside-" + root.substr(root.rfind('/') + 1) + ".map";
    ASSERT_EQ(0, symlink(outside.c_str(), (root + "/maps/out.map").c_str()));
    // Opening a FIFO for reading blocks while it has no writer, so a map opened without a check
    // would hang the test here.
    ASSERT_EQ(0, mkfifo((root + "/maps/fifo.map").c_str(), 0644));
    struct Case {
        const char* url;
        const char* policy;
        int status;
    };
    const Case cases[] = {
        {"/maps/fifo.map", "all", HTTP_NOT_FOUND},
        {"/maps/out.map", "inside", HTTP_FORBIDDEN},
        {"/maps/out.map", "all", HTTP_FOUND},
    };
    for (const Case& c : cases) {
        Symbol* setting = lookup_symbol(config, "security:follow-links");
        if (setting)
            set_symbol_value(setting, c.policy);
        else
            set("security:follow-links", c.policy);
        for (char** text : {&request.url, &request.query, &request.file_name})
            mem_strfree(text);
        // No query is given; out.map answers with its default line once it may be read.
        request.url = mem_strdup(c.url);
        EXPECT_EQ(c.status == HTTP_FOUND, redirect_from_map(&request)) << c.url << " " << c.policy;
        EXPECT_EQ(c.status, request.status) << c.url << " " << c.policy;
    }
    // It lies outside root, so the removal in TearDown does not reach it.
    EXPECT_EQ(0, unlink(outside.c_str()));
}

}  // namespace
