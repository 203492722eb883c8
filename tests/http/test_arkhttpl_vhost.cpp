// Tests of arkhttpl_vhost: loading hosts from a small working directory (two
// named hosts, an address host, a missing host file), host selection, the
// client mask, alias sections, URL classification, mapping (aliases, CGI
// prefix, climbing attempts), file checks with alternatives, language
// variants and redirects, and default pages.  Every test runs in its own
// temporary working directory and checks that tracked memory comes back.
#include "http/arkhttpl_vhost.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "config/tvconfig.h"
#include "http/arkhttpl.h"
#include "kel/kelini.h"
#include "kel/kelmem.h"
#include "kernel/arklib.h"

namespace {

namespace fs = std::filesystem;

// Creates the missing parent directories first, because an ofstream does not make them; a bare
// name such as "tarvex.cfg" has no parent and skips that step. An existing file is truncated,
// which the reload tests use to replace shop.cfg. The stream is a temporary, so the text is
// flushed and closed before the function returns.
void write_file(const fs::path& path, const std::string& text) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Records what the code sends to the operator: the kernel with one queue
// that serves as the console address.
class ConsoleProbe {
  public:
    // The kernel must be up before an agent and its queue can be made, and the console address
    // must be set before the code under test reports anything. Tests therefore declare the probe
    // ahead of load(). As a local of the test body it is destroyed, and the kernel ended, before
    // TearDown compares the tracked memory.
    ConsoleProbe() {
        kernel_init();
        queue_ = create_queue(declare_agent("console-probe"), 0);
        set_console_address(queue_->qid);
    }
    ~ConsoleProbe() { kernel_term(); }
    // "EVENT text" for every message queued so far.
    std::vector<std::string> messages() const {
        std::vector<std::string> lines;
        // A null event asks for the first message, and passing the previous event asks for the one
        // after it, so the lines come out in queue order. The body is read as a C string, so this
        // suits only events that carry terminated text.
        for (Event* event = next_queued_event(queue_, nullptr); event;
             event = next_queued_event(queue_, event))
            lines.push_back(std::string(event->name) + " " +
                            std::string(reinterpret_cast<const char*>(event->body)));
        return lines;
    }

  private:
    EventQueue* queue_;
};

// The working directory: tarvex.cfg names three hosts (one whose file is
// missing) and the base host; each host has its own webpages.
class VhostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        config_default("server:webpages");  // the built-in table lives for the run
        home_ = fs::current_path();
        // The process id and the test name keep runs apart when several tests execute at once. The
        // same path can still be left over from a run that crashed, so it is removed before being
        // created again.
        root_ = fs::temp_directory_path() /
                ("vhost-" + std::to_string(getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
        // The configuration files and web directories are named by relative paths, so the process
        // has to stand in root_ before they are written or loaded. home_ was saved first so that
        // TearDown can go back.
        fs::current_path(root_);
        write_file("tarvex.cfg",
                   "[Server]\n    base-host=basehost.cfg\n    defaults=defaults.cfg\n"
                   "[Security]\n    filename=\"\"\n"
                   "[Virtual-Hosts]\n    shop.test=shop.cfg\n    10.9.9.9=addr.cfg\n"
                   "    missing.test=nothere.cfg\n");
        write_file("defaults.cfg", "[Server]\n    timeout=45\n");
        // The aliases overlap on purpose. /a and /a/b both fit /a/b/c, /docs is the beginning of
        // /docs2, and Alias-Extra is a section whose name begins like Alias, so a match by bare
        // prefix would pick the wrong entry. The ftp alias is written without a slash to show that
        // the slash is optional.
        write_file("basehost.cfg",
                   "[Server]\n    webpages=www\n    cgi-bin=cgi\n"
                   "[Alias]\n    /docs=manuals\n    /a=dir_a\n    /a/b=dir_ab\n"
                   "    ftp=ftproot\n"
                   "[Alias-Extra]\n    /docs2=elsewhere\n"
                   "[Cgi-Alias]\n    /scripts=scripts\n"
                   "[Wsx]\n    /app=appagent\n    /empty=\"\"\n"
                   "[Filter]\n    flt=myfilter\n");
        // A webmask that starts with @ names a file holding the mask, here shop.mask. The trailing
        // slash of shopweb/ is there to show that the loaded value keeps it.
        write_file("shop.cfg",
                   "[Server]\n    webpages=shopweb/\n    timeout=12\n"
                   "[Security]\n    webmask=@shop.mask\n");
        write_file("shop.mask", "192.168.1.*, !10.0.0.1\n");
        write_file("addr.cfg", "[Server]\n    webpages=./addrweb/../addrweb\n");
        write_file("www/index.htm", "home");
        // Only the English variant exists and there is no plain page.htm, so the page can be found
        // only through the request's accepted languages.
        write_file("www/page.htm.en", "english page");
        write_file("www/dir/file.txt", "x");
        write_file("www/dir2/default.htm", "default two");
        write_file("www/dir3/index.html", "index, long extension");
        write_file("www/Case.htm", "capital");
        // The directory name merely starts with cgi-bin, so it catches a prefix test that does not
        // stop at the end of a path segment.
        write_file("www/cgi-binaries/readme.txt", "not a program");
        // This is a directory named like a language variant. With the "language" en/../../outside
        // the variant path would be www/trap.htm.en/../../outside, which the file system resolves
        // to the real file outside. Without the directory that path would fail by itself and the
        // case would prove nothing.
        write_file("www/trap.htm.en/placeholder", "");
        write_file("outside", "above the web root");
        write_file("manuals/a.htm", "manual");
        write_file("dir_a/b/c.htm", "nested alias");
        write_file("cgi/prog.sh", "#!/bin/sh\necho hi\n");
        // prog.sh is the only file in cgi given execute permission; the CGI test expects it to be
        // taken as a program and data.txt beside it as an ordinary file.
        chmod("cgi/prog.sh", 0755);
        write_file("cgi/data.txt", "data");
        write_file("scripts/run.sh", "#!/bin/sh\n");
        // The baseline is read after the built-in configuration table exists and before the main
        // configuration is loaded, so whatever is allocated from here on has to be released by the
        // end of TearDown.
        before_ = mem_used();
        main_config = load_main_config(nullptr);
        // The directories are tracked heap strings because loading may replace them, as it does
        // when the base host supplies "www" and "cgi". A string literal could not be released that
        // way.
        defaults_.webpages = mem_strdup("webpages");
        defaults_.cgi_bin = mem_strdup("cgi-bin");
    }

    // Everything allocated since the baseline is released before the memory comparison, and a
    // request has to be freed by the test that bound it. The table is null in a test that never
    // calls load(). The global main_config is cleared so that no later test sees a freed table.
    // The process leaves root_ before the directory is deleted.
    void TearDown() override {
        destroy_virtual_hosts(table_);
        mem_strfree(&defaults_.webpages);
        mem_strfree(&defaults_.cgi_bin);
        destroy_symbol_table(main_config);
        main_config = nullptr;
        EXPECT_EQ(mem_used(), before_);
        fs::current_path(home_);
        fs::remove_all(root_);
    }

    // Needs main_config and defaults_ as SetUp leaves them, and may change the strings in
    // defaults_. Call it once per test: a second call would overwrite table_, and the first table
    // would never be destroyed, which the memory check would report.
    VirtualHostTable* load() {
        table_ = load_virtual_hosts(&defaults_, nullptr);
        return table_;
    }

    // A request bound to the named host, with the URL and optional fields.
    void bind(HttpRequest* request, const char* host, const char* url,
              std::vector<std::pair<const char*, const char*>> fields = {}) {
        *request = HttpRequest{};
        // The request was just overwritten without freeing what it held, so a request that is
        // bound again has to go through request_free first.
        request_init(request);
        request->headers = sym_create_table();
        // A null host leaves the Host field out altogether, and the tests that want the default
        // host bind this way.
        if (host) sym_create(request->headers, "host", host);
        for (const auto& [name, value] : fields)
            sym_create(request->headers, name, value);
        // The headers must be in place by now because the host is chosen from them. A failed
        // ASSERT returns from bind only, leaving the URL unset, and the calling test goes on.
        ASSERT_NE(find_virtual_host(table_, request), nullptr);
        set_url(request, url);
    }

    // The extension points into the URL string, so both must change together or it would refer to
    // freed memory. It starts at the last dot of the whole URL: "/x.flt" gives ".flt",
    // "/cgi-bin/prog.sh/extra/more" gives ".sh/extra/more", and "/dir/" gives null.
    static void set_url(HttpRequest* request, const char* url) {
        mem_strfree(&request->url);
        request->url = mem_strdup(url);
        request->extension = strrchr(request->url, '.');
    }

    fs::path home_;
    fs::path root_;
    size_t before_ = 0;
    VirtualHostDefaults defaults_{};
    VirtualHostTable* table_ = nullptr;
};

TEST_F(VhostTest, LoadsConfiguredHostsAndTheDefaultHost) {
    ConsoleProbe console;
    ASSERT_NE(load(), nullptr);
    EXPECT_FALSE(table_->fatal);
    // Comparing the whole list also proves that nothing else was reported. A host whose file is
    // missing costs one error and is left out of the table, but loading goes on and is not fatal.
    EXPECT_EQ(console.messages(),
              std::vector<std::string>{
                  "ERROR Config file 'nothere.cfg' not found - No such file or directory"});
    EXPECT_EQ(lookup_virtual_host(table_, "missing.test"), nullptr);

    VirtualHost* shop = lookup_virtual_host(table_, "shop.test");
    ASSERT_NE(shop, nullptr);
    EXPECT_STREQ(shop->webpages, "shopweb/");
    // The mask is the content of shop.mask as it stands, including the newline at its end.
    EXPECT_STREQ(shop->webmask, "192.168.1.*, !10.0.0.1\n");
    EXPECT_STREQ(config_value(shop->config, "server:hostname"), "shop.test");
    EXPECT_STREQ(config_value(shop->config, "server:timeout"), "12");
    // Hosts that are not the base host take the agent's default CGI directory.
    EXPECT_STREQ(shop->cgi_bin, "cgi-bin");

    VirtualHost* address_host = lookup_virtual_host(table_, "10.9.9.9");
    ASSERT_NE(address_host, nullptr);
    // The configured "./addrweb/../addrweb" has been reduced to its plain form: the leading "./"
    // goes, and "addrweb/.." cancels out.
    EXPECT_STREQ(address_host->webpages, "addrweb");
    EXPECT_STREQ(config_value(address_host->config, "server:hostname"), "");
    EXPECT_STREQ(config_value(address_host->config, "server:timeout"), "45");

    // The agent's built-in defaults yield to the base host's directories.
    ASSERT_NE(table_->default_host, nullptr);
    EXPECT_STREQ(table_->default_host->name, "<any>");
    EXPECT_STREQ(defaults_.webpages, "www");
    EXPECT_STREQ(defaults_.cgi_bin, "cgi");
    EXPECT_STREQ(table_->default_host->webpages, "www");
    EXPECT_STREQ(table_->default_host->webmask, "*");
}

TEST_F(VhostTest, DefaultDirectoriesGivenExplicitlyAreKept) {
    mem_strfree(&defaults_.webpages);
    defaults_.webpages = mem_strdup("/srv/pages");
    ASSERT_NE(load(), nullptr);
    EXPECT_STREQ(defaults_.webpages, "/srv/pages");
    EXPECT_STREQ(table_->default_host->webpages, "/srv/pages");
    EXPECT_STREQ(lookup_virtual_host(table_, "10.9.9.9")->webpages, "addrweb");
}

TEST_F(VhostTest, MissingPasswordFileStopsTheServer) {
    // Replaces the file written by SetUp before anything is loaded, so that shop.test names a
    // password file that does not exist.
    write_file("shop.cfg", "[Security]\n    filename=nowhere.aut\n");
    ConsoleProbe console;
    ASSERT_NE(load(), nullptr);
    // A table is returned even when the server must not start, so a caller has to look at the
    // fatal flag and not only for null.
    EXPECT_TRUE(table_->fatal);
    std::vector<std::string> messages = console.messages();
    // This has to be an ASSERT, because the lines below index up to 3 and would read past the end
    // of a shorter list.
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[1], "ERROR 'nowhere.aut' not found - No such file or directory");
    EXPECT_EQ(messages[2], "INFO For security reasons, you must define a password file");
    EXPECT_EQ(messages[3], "INFO Create a password file, or set 'security:filename=\"\"'");
}

// A mask file that cannot be read must refuse everyone, the loopback address included. Falling
// back to "*", which a host without a webmask setting gets, would open a host whose operator meant
// to restrict it.
TEST_F(VhostTest, MissingWebmaskFileAdmitsNobody) {
    fs::remove("shop.mask");
    ASSERT_NE(load(), nullptr);
    const char* mask = lookup_virtual_host(table_, "shop.test")->webmask;
    EXPECT_STREQ(mask, "");
    EXPECT_EQ(address_matches_mask("127.0.0.1", mask), 0);
    EXPECT_STREQ(effective_mask("@no-such.mask", "127.0.0.1"), "");
}

TEST_F(VhostTest, SelectsHostByHostFieldThenAddressThenDefault) {
    ASSERT_NE(load(), nullptr);
    struct Case {
        const char* host_field;
        const char* local_address;
        const char* expected;
        bool matched;
    };
    // The Host field is compared without regard to case, after its port and a single final dot are
    // dropped: "Shop.Test.:8080" becomes "shop.test", while "shop.test.." still ends in a dot and
    // fits nothing. When the field selects no host the local address is tried, and then the
    // default host. Naming "<any>" outright reaches the default host too, but not as a match.
    const Case cases[] = {
        {"shop.test", "127.0.0.1", "shop.test", true},
        {"Shop.Test.:8080", "127.0.0.1", "shop.test", true},
        {"SHOP.TEST.", nullptr, "shop.test", true},
        {"", "10.9.9.9", "10.9.9.9", true},
        {nullptr, "10.9.9.9", "10.9.9.9", true},
        {"unknown.test", "10.9.9.9", "10.9.9.9", true},
        {"unknown.test", "127.0.0.1", "<any>", false},
        {"missing.test", "127.0.0.1", "<any>", false},
        {"<any>", "127.0.0.1", "<any>", false},
        {"shop.test..", "127.0.0.1", "<any>", false},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected value, so a call that never writes its output
        // fails the comparison.
        bool matched = !c.matched;
        VirtualHost* host = select_virtual_host(table_, c.host_field, c.local_address, &matched);
        ASSERT_NE(host, nullptr);
        EXPECT_STREQ(host->name, c.expected) << (c.host_field ? c.host_field : "(none)");
        EXPECT_EQ(matched, c.matched) << (c.host_field ? c.host_field : "(none)");
    }
}

TEST_F(VhostTest, BindingCopiesTheHostIntoTheRequest) {
    ASSERT_NE(load(), nullptr);
    HttpRequest request;
    bind(&request, "shop.test:80", "/");
    EXPECT_EQ(request.virtual_host, lookup_virtual_host(table_, "shop.test"));
    EXPECT_EQ(request.config, request.virtual_host->config);
    EXPECT_TRUE(request.host_matched);
    EXPECT_STREQ(request.host_name, "shop.test");
    EXPECT_STREQ(request.webpages, "shopweb/");
    EXPECT_STREQ(request.cgi_bin, "cgi-bin");
    EXPECT_EQ(request.timeout, 12);
    // A second binding of the same request replaces the copies.
    sym_create(request.headers, "host", "nobody.test");
    // The Host field now names no configured host, so the default host is bound and its timeout of
    // 45 comes from defaults.cfg. The strings copied by the first binding have to be released
    // here, or the memory check in TearDown fails.
    ASSERT_NE(find_virtual_host(table_, &request), nullptr);
    EXPECT_STREQ(request.host_name, "<any>");
    EXPECT_FALSE(request.host_matched);
    EXPECT_EQ(request.timeout, 45);
    request_free(&request);
}

TEST_F(VhostTest, ClientAddressAgainstTheHostMask) {
    ASSERT_NE(load(), nullptr);
    HttpRequest request;
    bind(&request, "shop.test", "/");
    EXPECT_TRUE(check_client_address(&request, "192.168.1.20", "10.0.0.9"));
    EXPECT_FALSE(check_client_address(&request, "192.168.2.20", "10.0.0.9"));
    EXPECT_FALSE(check_client_address(&request, "10.0.0.1", "10.0.0.9"));
    mem_strfree(&request.webmask);
    request.webmask = mem_strdup("local");
    EXPECT_TRUE(check_client_address(&request, "10.0.0.9", "10.0.0.9"));
    EXPECT_FALSE(check_client_address(&request, "10.0.0.8", "10.0.0.9"));
    EXPECT_TRUE(check_client_address(&request, "::1", "::1"));
    // Both are loopback addresses, yet "local" asks for the same address on both ends, so an IPv6
    // client does not equal an IPv4 server address.
    EXPECT_FALSE(check_client_address(&request, "::1", "127.0.0.1"));
    mem_strfree(&request.webmask);
    // With the mask released the request has none, and that refuses the client even though both
    // addresses are equal.
    EXPECT_FALSE(check_client_address(&request, "10.0.0.9", "10.0.0.9"));
    request_free(&request);
}

TEST_F(VhostTest, AliasSectionsMatchWholeSegmentsShortestFirst) {
    ASSERT_NE(load(), nullptr);
    const SymbolTable* config = table_->default_host->config;
    struct Case {
        const char* url;
        const char* section;
        const char* entry;  // none: no match
        const char* rest;
    };
    // An alias must end where a segment ends: /docs fits "/docs" and "/docs/a.htm" but not
    // "/docsx/a.htm". Case is ignored, and the leading slash may be absent from the URL or from
    // the alias. For "/a/b/c" the shorter /a wins over /a/b and leaves "/b/c". The rest keeps its
    // slash, so it can be appended directly to the alias directory.
    const Case cases[] = {
        {"/docs/a.htm", "alias", "alias:/docs", "/a.htm"},
        {"/DOCS/a.htm", "alias", "alias:/docs", "/a.htm"},
        {"/docs", "alias", "alias:/docs", ""},
        {"docs/x", "alias", "alias:/docs", "/x"},
        {"/docsx/a.htm", "alias", nullptr, nullptr},
        {"/a/b/c", "alias", "alias:/a", "/b/c"},
        {"/ftp/file", "alias", "alias:ftp", "/file"},
        {"/docs2/x", "alias", nullptr, nullptr},  // only in section alias-extra
        {"/docs2/x", "alias-extra", "alias-extra:/docs2", "/x"},
        {"/scripts/run.sh", "cgi-alias", "cgi-alias:/scripts", "/run.sh"},
        {"/docs/a.htm", "nosuchsection", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        const char* rest = nullptr;
        const Symbol* entry = find_alias(config, c.url, c.section, &rest);
        if (!c.entry) {
            EXPECT_EQ(entry, nullptr) << c.url;
            continue;
        }
        ASSERT_NE(entry, nullptr) << c.url;
        EXPECT_STREQ(entry->name, c.entry) << c.url;
        EXPECT_STREQ(rest, c.rest) << c.url;
    }
}

TEST_F(VhostTest, MapsUrlsIntoTheirRootsAndNeverAbove) {
    ASSERT_NE(load(), nullptr);
    const SymbolTable* config = table_->default_host->config;
    struct Case {
        const char* url;
        const char* file;
    };
    // An alias replaces the matched prefix, so "/docs/a.htm" becomes "manuals" plus "/a.htm".
    // Steps upwards are absorbed at the root that was chosen: "/docs/../../etc/passwd" stays in
    // manuals as "manuals/etc/passwd". Backslashes separate segments too, and "/a\..\..\outside"
    // lands in www, not in the directory of alias /a. A bare "/cgi-bin" with nothing after it
    // belongs to the web root, and a URL under an extension alias is returned unchanged.
    const Case cases[] = {
        {"/index.htm", "www/index.htm"},
        {"/", "www/"},
        {"/dir/", "www/dir/"},
        {"/docs/a.htm", "manuals/a.htm"},
        {"/a/b/c.htm", "dir_a/b/c.htm"},
        {"/cgi-bin/prog.sh/extra", "cgi/prog.sh/extra"},
        {"/cgi-bin", "www/cgi-bin"},
        {"/cgi-binx/y", "www/cgi-binx/y"},
        {"/scripts/run.sh", "scripts/run.sh"},
        {"/app/x", "/app/x"},
        {"/empty/x", "www/empty/x"},
        {"/../etc/passwd", "www/etc/passwd"},
        {"/docs/../../etc/passwd", "manuals/etc/passwd"},
        {"/a\\..\\..\\outside", "www/outside"},
        {"/cgi-bin/../../outside", "cgi/outside"},
    };
    for (const Case& c : cases) {
        // The mapped name is a fresh tracked string that the caller owns and must free.
        char* file = map_url_to_file(config, "www", "cgi", c.url, "/cgi-bin");
        ASSERT_NE(file, nullptr);
        EXPECT_STREQ(file, c.file) << c.url;
        mem_free(file);
    }
    // The root is normalised as well, so joining "./www/" and "/index.htm" leaves neither the "./"
    // nor a doubled slash.
    char* file = map_url_to_file(config, "./www/", "cgi", "/index.htm", "/cgi-bin");
    EXPECT_STREQ(file, "www/index.htm");
    mem_free(file);
}

TEST_F(VhostTest, ClassifiesUrls) {
    ASSERT_NE(load(), nullptr);
    // This table holds aliases installed at run time, apart from the [Wsx] section of the host's
    // configuration; classification consults both, which is why "/app/run/more" still reaches
    // appagent.
    SymbolTable* wsx = sym_create_table();
    ASSERT_TRUE(install_wsx_alias(wsx, nullptr, ".php", "phpagent"));
    ASSERT_TRUE(install_wsx_alias(wsx, "shop.test", "/shopapp", "shopagent"));
    ASSERT_TRUE(install_wsx_alias(wsx, "", "/everywhere", "anyagent"));
    struct Case {
        const char* host;
        const char* url;
        int type;
        int kind;
        const char* agent;      // wsx_agent, or none
        const char* path_info;  // for extensions
    };
    // For a path alias the path_info is what follows the alias, "/run/more" for "/app/run/more".
    // For an extension alias such as .php it is the whole URL, and the extension is compared
    // without regard to case. An alias installed for shop.test is invisible to the default host,
    // so "/shopapp/x" is plain there. A URL without a leading slash is not found.
    const Case cases[] = {
        {nullptr, "/index.htm", URL_TYPE_HTML, URL_PLAIN, nullptr, nullptr},
        {nullptr, "/maps/site.map", URL_TYPE_IMAGE_MAP, URL_PLAIN, nullptr, nullptr},
        {nullptr, "/x.flt", URL_TYPE_FILTER, URL_FILTER, nullptr, nullptr},
        {nullptr, "/cgi-bin/prog.sh", URL_TYPE_CGI, URL_CGI, nullptr, nullptr},
        {nullptr, "/scripts/run.sh", URL_TYPE_CGI, URL_CGI, nullptr, nullptr},
        {nullptr, "/cgi-binaries/readme.txt", URL_TYPE_HTML, URL_PLAIN, nullptr, nullptr},
        {nullptr, "/x/cgi-bin/y", URL_TYPE_HTML, URL_PLAIN, nullptr, nullptr},
        {nullptr, "/app/run/more", URL_TYPE_EXTENSION, URL_EXTENSION, "appagent", "/run/more"},
        {nullptr, "/empty/x", URL_TYPE_HTML, URL_PLAIN, nullptr, nullptr},
        {nullptr, "/shop/page.PHP", URL_TYPE_EXTENSION, URL_EXTENSION, "phpagent",
         "/shop/page.PHP"},
        {nullptr, "/shopapp/x", URL_TYPE_HTML, URL_PLAIN, nullptr, nullptr},
        {nullptr, "/everywhere/x", URL_TYPE_EXTENSION, URL_EXTENSION, "anyagent", "/x"},
        {"shop.test", "/shopapp/x", URL_TYPE_EXTENSION, URL_EXTENSION, "shopagent", "/x"},
        // A matched host still reaches the aliases installed for every host.
        {"shop.test", "/everywhere", URL_TYPE_EXTENSION, URL_EXTENSION, "anyagent", ""},
        {"shop.test", "/a.php", URL_TYPE_EXTENSION, URL_EXTENSION, "phpagent", "/a.php"},
        {nullptr, "relative.htm", URL_TYPE_NOT_FOUND, URL_PLAIN, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        HttpRequest request;
        bind(&request, c.host, c.url);
        EXPECT_EQ(classify_url(&request, wsx), c.type) << c.url;
        EXPECT_EQ(request.url_kind, c.kind) << c.url;
        if (c.agent) {
            EXPECT_STREQ(request.wsx_agent, c.agent) << c.url;
            EXPECT_STREQ(request.path_info, c.path_info) << c.url;
            EXPECT_STREQ(request.file_name, c.url) << c.url;
        } else {
            EXPECT_EQ(request.wsx_agent, nullptr) << c.url;
        }
        request_free(&request);
    }
    destroy_symbol_table(wsx);
}

TEST_F(VhostTest, CgiSwitchesChangeClassification) {
    ASSERT_NE(load(), nullptr);
    SymbolTable* config = table_->default_host->config;
    HttpRequest request;
    bind(&request, nullptr, "/x/cgi-bin/y");
    // Changes the live configuration that the bound request points to, so the next classification
    // sees it without a new binding. With the wildcard on, cgi-bin counts anywhere in the path,
    // and "/x/cgi-bin/y" turns from a plain URL into a CGI one.
    sym_create(config, "cgi:wildcard", "1");
    EXPECT_EQ(classify_url(&request, nullptr), URL_TYPE_CGI);
    sym_create(config, "cgi:enabled", "0");
    set_url(&request, "/cgi-bin/prog.sh");
    EXPECT_EQ(classify_url(&request, nullptr), URL_TYPE_NOT_FOUND);
    // The kind still says CGI although the type is not found, so a caller must act on the returned
    // type before the kind.
    EXPECT_EQ(request.url_kind, URL_CGI);
    request_free(&request);
}

TEST_F(VhostTest, WsxAliasesInstallAndCancel) {
    SymbolTable* wsx = sym_create_table();
    ASSERT_TRUE(install_wsx_alias(wsx, "Shop.Test", "/App/X", "one"));
    // Host and path are folded to lower case and the leading slash is dropped, so both calls name
    // the entry "shop.test:app/x" and the second replaces the agent. That leaves two symbols: a
    // marker for the host, and this one entry.
    ASSERT_TRUE(install_wsx_alias(wsx, "shop.test", "app/x", "two"));
    EXPECT_STREQ(symbol_value(wsx, "shop.test:app/x", nullptr), "two");
    EXPECT_STREQ(symbol_value(wsx, "shop.test", nullptr), "");
    EXPECT_EQ(wsx->size, 2);
    EXPECT_STREQ(wsx->symbols->name, "shop.test");  // the marker leads its entries
    cancel_wsx_alias(wsx, "shop.test", "/app/x");
    EXPECT_EQ(lookup_symbol(wsx, "shop.test:app/x"), nullptr);
    // Cancelling an alias that is already gone must do no harm.
    cancel_wsx_alias(wsx, "shop.test", "/app/x");
    destroy_symbol_table(wsx);
}

TEST_F(VhostTest, ChecksFilesDirectoriesAndPrograms) {
    ASSERT_NE(load(), nullptr);
    struct Case {
        const char* url;
        const char* language;  // Accept-Language, or none
        int result;
        int status;
        const char* file;
    };
    // "/index.html" falls back to index.htm when only the short extension exists. Languages are
    // tried as listed: "de, en;q=0.5" finds no page.htm.de and settles on page.htm.en. Names keep
    // their case, so this table needs a case-sensitive file system. When nothing is found,
    // file_name still holds the mapped name.
    const Case cases[] = {
        {"/index.htm", nullptr, FILE_CHECK_FILE, HTTP_OK, "www/index.htm"},
        {"/index.html", nullptr, FILE_CHECK_FILE, HTTP_OK, "www/index.htm"},
        {"/page.htm", "de, en;q=0.5", FILE_CHECK_FILE, HTTP_OK, "www/page.htm.en"},
        {"/page.htm", nullptr, FILE_CHECK_NOT_FOUND, HTTP_NOT_FOUND, "www/page.htm"},
        {"/case.htm", nullptr, FILE_CHECK_NOT_FOUND, HTTP_NOT_FOUND, "www/case.htm"},
        {"/Case.htm", nullptr, FILE_CHECK_FILE, HTTP_OK, "www/Case.htm"},
        {"/dir/", nullptr, FILE_CHECK_DIRECTORY, HTTP_OK, "www/dir/"},
        {"/docs/a.htm", nullptr, FILE_CHECK_FILE, HTTP_OK, "manuals/a.htm"},
        {"/../outside", nullptr, FILE_CHECK_NOT_FOUND, HTTP_NOT_FOUND, "www/outside"},
        // A "language" that climbs out of the directory is no language.
        {"/trap.htm", "en/../../outside", FILE_CHECK_NOT_FOUND, HTTP_NOT_FOUND, "www/trap.htm"},
    };
    for (const Case& c : cases) {
        HttpRequest request;
        if (c.language)
            bind(&request, nullptr, c.url, {{"accept-language", c.language}});
        else
            bind(&request, nullptr, c.url);
        EXPECT_EQ(check_file_or_directory(&request), c.result) << c.url;
        EXPECT_EQ(request.status, c.status) << c.url;
        EXPECT_STREQ(request.file_name, c.file) << c.url;
        request_free(&request);
    }
}

// Files that are not regular files, and links judged by follow-links: the
// setting is the host's, the roots are the mapped root (here the alias
// directory for /docs), the web root and the CGI directory.
TEST_F(VhostTest, FileKindsAndLinksDecideBeforeAnyOpen) {
    ASSERT_NE(load(), nullptr);
    // Opening a FIFO for reading waits for a writer, so a check that opened the file to learn its
    // kind could hang the server.
    ASSERT_EQ(mkfifo("www/fifo", 0644), 0);
    // A relative link target is resolved from the directory that holds the link, so "../outside"
    // in www and in cgi both lead to the file beside those directories.
    const std::pair<const char*, const char*> links[] = {
        {"index.htm", "www/link-in"},
        {"../outside", "www/link-out"},
        {"..", "www/dir-out"},
        {"/dev/zero", "www/zero"},
        {"../manuals/a.htm", "www/to-docs"},
        {"../www/index.htm", "manuals/to-www"},
        {"../cgi/prog.sh", "www/to-cgi"},
        {"../outside", "cgi/out.sh"},
    };
    for (const auto& [target, name] : links)
        ASSERT_EQ(symlink(target, name), 0) << name;
    struct Case {
        const char* url;
        const char* policy;
        int result;
        int status;
    };
    // /zero shows the order of the checks: under "inside" the link is refused with 403 because it
    // leaves the roots, while under "all" it is followed and the device behind it is not found
    // because it is no regular file. /dir-out/outside is refused for a link in the middle of the
    // path, not only at its end.
    const Case cases[] = {
        {"/fifo", "all", FILE_CHECK_NOT_FOUND, HTTP_NOT_FOUND},
        {"/zero", "all", FILE_CHECK_NOT_FOUND, HTTP_NOT_FOUND},
        {"/zero", "inside", FILE_CHECK_ERROR, HTTP_FORBIDDEN},
        {"/link-in", "inside", FILE_CHECK_FILE, HTTP_OK},
        {"/link-out", "inside", FILE_CHECK_ERROR, HTTP_FORBIDDEN},
        {"/link-out", "all", FILE_CHECK_FILE, HTTP_OK},
        {"/link-out", "owner", FILE_CHECK_FILE, HTTP_OK},  // the same owner here
        {"/dir-out/outside", "inside", FILE_CHECK_ERROR, HTTP_FORBIDDEN},
        {"/dir-out/", "inside", FILE_CHECK_ERROR, HTTP_FORBIDDEN},
        {"/dir-out/", "all", FILE_CHECK_DIRECTORY, HTTP_OK},
        {"/to-docs", "inside", FILE_CHECK_ERROR, HTTP_FORBIDDEN},  // not this URL's alias
        {"/to-cgi", "inside", FILE_CHECK_FILE, HTTP_OK},
        {"/docs/to-www", "inside", FILE_CHECK_FILE, HTTP_OK},
        {"/cgi-bin/out.sh", "inside", FILE_CHECK_ERROR, HTTP_FORBIDDEN},
        {"/cgi-bin/out.sh", "all", FILE_CHECK_FILE, HTTP_OK},  // a resources file (mixed-url)
        {"/missing", "inside", FILE_CHECK_NOT_FOUND, HTTP_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SymbolTable* config = table_->default_host->config;
        // The setting stays in the host's configuration from one case to the next, so it is
        // created for the first case and only changed after that.
        Symbol* setting = lookup_symbol(config, "security:follow-links");
        if (setting)
            set_symbol_value(setting, c.policy);
        else
            ASSERT_NE(sym_create(config, "security:follow-links", c.policy), nullptr);
        HttpRequest request;
        bind(&request, nullptr, c.url);
        // Classification is not run here, so the kind it would set for a CGI URL is set by hand.
        if (strncmp(c.url, "/cgi-bin/", 9) == 0) request.url_kind = URL_CGI;
        EXPECT_EQ(check_file_or_directory(&request), c.result) << c.url << " " << c.policy;
        EXPECT_EQ(request.status, c.status) << c.url << " " << c.policy;
        // The facts of the check are what the response header reads; a
        // refused file has none.
        FileInfo info{};
        bool known = known_file_facts(request.file_name, &info);
        // For a 404 the facts are deliberately left open, since a FIFO exists but is not served
        // while /missing does not exist at all.
        if (c.status != HTTP_NOT_FOUND) {
            EXPECT_EQ(known, c.status == HTTP_OK) << c.url << " " << c.policy;
        }
        request_free(&request);
    }
}

TEST_F(VhostTest, DirectoryWithoutSlashIsRedirected) {
    ASSERT_NE(load(), nullptr);
    HttpRequest request;
    bind(&request, "www.example.test", "/dir");
    request.port = 8080;
    // The redirect is reported as an error result, and only the status of 302 tells it from a
    // refusal. The URL is replaced by an absolute one built from the Host field, although no
    // configured host has that name, and from the request's port.
    EXPECT_EQ(check_file_or_directory(&request), FILE_CHECK_ERROR);
    EXPECT_EQ(request.status, HTTP_FOUND);
    EXPECT_STREQ(request.url, "http://www.example.test:8080/dir/");
    EXPECT_EQ(request.url_kind, URL_PLAIN);
    request_free(&request);
}

TEST_F(VhostTest, CgiUrlsSplitScriptAndPathInfo) {
    ASSERT_NE(load(), nullptr);
    HttpRequest request;
    bind(&request, nullptr, "/cgi-bin/prog.sh/extra/more");
    request.url_kind = URL_CGI;
    // The URL maps to cgi/prog.sh/extra/more, and the part that names an existing file becomes the
    // script. The remainder, "/extra/more", is the path_info, and script_name is the URL without
    // it.
    EXPECT_EQ(check_file_or_directory(&request), FILE_CHECK_PROGRAM);
    EXPECT_STREQ(request.file_name, "cgi/prog.sh");
    EXPECT_STREQ(request.path_info, "/extra/more");
    EXPECT_STREQ(request.script_name, "/cgi-bin/prog.sh");
    EXPECT_STREQ(request.script_path, "cgi");
    EXPECT_NE(request.file_date, 0);

    // A resources file under the CGI prefix is served as a file.
    set_url(&request, "/cgi-bin/data.txt");
    // The same request is used again, and a check may turn the kind into plain, as it does here,
    // so the kind must be set before each check.
    request.url_kind = URL_CGI;
    EXPECT_EQ(check_file_or_directory(&request), FILE_CHECK_FILE);
    EXPECT_EQ(request.url_kind, URL_PLAIN);
    // The "/extra/more" left by the previous check must not survive into this one.
    EXPECT_STREQ(request.path_info, "");

    set_url(&request, "/cgi-bin/absent.sh");
    request.url_kind = URL_CGI;
    EXPECT_EQ(check_file_or_directory(&request), FILE_CHECK_NOT_FOUND);
    request_free(&request);
}

TEST_F(VhostTest, FilterUrlsNameTheFilterProgram) {
    ASSERT_NE(load(), nullptr);
    HttpRequest request;
    bind(&request, nullptr, "/dir/file.flt");
    // Must run first, because resolving the file depends on the kind it sets. The extension flt is
    // looked up in the [Filter] section and gives myfilter, while script_path is the directory of
    // the requested document. The document itself does not exist and resolving does not need it.
    ASSERT_EQ(classify_url(&request, nullptr), URL_TYPE_FILTER);
    ASSERT_TRUE(resolve_file(&request));
    EXPECT_STREQ(request.script_name, "myfilter");
    EXPECT_STREQ(request.script_path, "www/dir");
    EXPECT_STREQ(request.path_info, "");
    request_free(&request);
}

TEST_F(VhostTest, DefaultPages) {
    ASSERT_NE(load(), nullptr);
    struct Case {
        const char* url;
        bool found;
        const char* page_url;
        const char* file;
    };
    const Case cases[] = {
        {"/dir2/", true, "/dir2/default.htm", "www/dir2/default.htm"},
        {"/dir3/", true, "/dir3/index.html", "www/dir3/index.html"},
        {"/dir/", false, "/dir/", "www/dir/"},
    };
    for (const Case& c : cases) {
        HttpRequest request;
        bind(&request, nullptr, c.url);
        // The check comes first because it maps the URL to the directory in which default pages
        // are then looked for.
        ASSERT_EQ(check_file_or_directory(&request), FILE_CHECK_DIRECTORY) << c.url;
        EXPECT_EQ(find_default_page(&request), c.found) << c.url;
        EXPECT_EQ(request.default_page, c.found) << c.url;
        EXPECT_STREQ(request.url, c.page_url) << c.url;
        EXPECT_STREQ(request.file_name, c.file) << c.url;
        if (c.found) {
            // The URL string was replaced by the page's, so the extension has to be set again; a
            // pointer into the old string would be stale.
            EXPECT_STREQ(request.extension, strrchr(c.page_url, '.'));
        }
        request_free(&request);
    }
}

TEST_F(VhostTest, ReloadsAHostWhoseFileChanged) {
    ASSERT_NE(load(), nullptr);
    VirtualHost* shop = lookup_virtual_host(table_, "shop.test");
    SymbolTable* config = shop->config;
    // Nothing has changed on disk yet, so the host is left alone and the call reports false.
    EXPECT_FALSE(reload_virtual_host(shop, &defaults_));
    write_file("shop.cfg", "[Server]\n    webpages=newweb\n");
    // Move the file's time forward so that the change is seen at once.
    fs::last_write_time("shop.cfg", fs::last_write_time("shop.cfg") + std::chrono::seconds(5));
    EXPECT_TRUE(reload_virtual_host(shop, &defaults_));
    EXPECT_EQ(shop->config, config);  // refilled in place: borrowed pointers stay valid
    EXPECT_STREQ(shop->webpages, "newweb");
    // The new file has no webmask, so the value returns to the default; the old mask must not
    // linger from the first load.
    EXPECT_STREQ(shop->webmask, "*");
    // The host name is put in by the loader and is not in the file, so a reload has to add it
    // again.
    EXPECT_STREQ(config_value(shop->config, "server:hostname"), "shop.test");
}

// Extension agents get the host's configuration packed once per load: the
// same block while nothing changed, a fresh one after a reload.
TEST_F(VhostTest, PackedConfigurationFollowsAReload) {
    ASSERT_NE(load(), nullptr);
    VirtualHost* shop = lookup_virtual_host(table_, "shop.test");
    // Unpacks the block into a table of its own, as an agent would, and copies the value into a
    // std::string because the looked-up pointer belongs to the table destroyed just below.
    auto packed_value = [&](const char* key) {
        SymbolTable* unpacked = import_symbols_packed(packed_host_config(shop), __FILE__, __LINE__);
        std::string value = unpacked ? config_value(unpacked, key) : "(none)";
        destroy_symbol_table(unpacked);
        return value;
    };
    const Descriptor* first = packed_host_config(shop);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(packed_host_config(shop), first);
    EXPECT_EQ(packed_value("server:hostname"), "shop.test");
    std::string before = packed_value("server:webpages");
    write_file("shop.cfg", "[Server]\n    webpages=newweb\n");
    fs::last_write_time("shop.cfg", fs::last_write_time("shop.cfg") + std::chrono::seconds(5));
    ASSERT_TRUE(reload_virtual_host(shop, &defaults_));
    // Guards against a hollow pass by showing that the value differed before the reload. The new
    // block's address is not compared with the first, since an allocator may hand out the same
    // address again; the unpacked values are the proof.
    EXPECT_NE(before, "newweb");
    EXPECT_EQ(packed_value("server:webpages"), "newweb");
    EXPECT_EQ(packed_value("server:hostname"), "shop.test");
}

}  // namespace
