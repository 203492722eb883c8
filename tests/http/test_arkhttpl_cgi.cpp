// Tests of what a CGI program is given and how its output file is read:
// the argument words of a query, the output file's name, private temporary
// files that never reuse an existing name, the environment's extra
// variables and what it leaves out (the Proxy field, the server's secrets),
// and output files with malformed header lines.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/tvconfig.h"
#include "http/arkhttpl_cgi.h"
#include "kel/kelmem.h"
#include "kel/kelstr.h"
#include "kel/kelsymb.h"

namespace fs = std::filesystem;

namespace {

TEST(CgiArguments, QueryWordsWithoutEquals) {
    struct Case {
        const char* query;
        std::vector<std::string> words;
    };
    // An equals sign anywhere means form data, so "a+b=c" gives no words. The split at "+" comes
    // before decoding: "%2B" is one word holding a plus, and "two%20words" stays one word. Empty
    // words are dropped, a decoded null byte ends its word, and shell characters pass through
    // unchanged.
    const Case cases[] = {
        {nullptr, {}},
        {"", {}},
        {"name=x", {}},
        {"a+b=c", {}},
        {"word1+word2", {"word1", "word2"}},
        {"single", {"single"}},
        {"a++b+", {"a", "b"}},
        {"%3Becho+%24(id)+%60id%60", {";echo", "$(id)", "`id`"}},
        {"two%20words+%22q%27", {"two words", "\"q'"}},
        {"x%0Ay", {"x\ny"}},
        {"cut%00here+next", {"cut", "next"}},
        {"%2B", {"+"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query ? c.query : "(none)");
        EXPECT_EQ(c.words, cgi_query_arguments(c.query));
    }
}

TEST(CgiNames, OutputNameAndHeaderTokens) {
    // The last letter of the extension becomes "o", and a name without one gets ".o". The dot in
    // "dir.x" belongs to the directory and must not be taken for an extension.
    EXPECT_EQ("temp/pipe0007.cgo", cgi_output_name("temp/pipe0007.cgi"));
    EXPECT_EQ("temp/pipe10000.flo", cgi_output_name("temp/pipe10000.flt"));
    EXPECT_EQ("dir.x/pipe.o", cgi_output_name("dir.x/pipe"));

    for (const char* token : {"Content-Type", "X-A1", "set-cookie", "a!#$%&'*+.^_`|~"})
        EXPECT_TRUE(is_header_token(token)) << token;
    // Spaces, colons, control characters and bytes above 127 each disqualify a name, as does
    // having no character at all.
    for (const char* bad : {"", "Bad Name", "X\rY", "X\x01Y", "a:b", "tab\there", "caf\xc3\xa9"})
        EXPECT_FALSE(is_header_token(bad)) << bad;
}

// A request whose configuration names a private temporary directory.
class CgiFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        directory = fs::temp_directory_path() / ("cgi_files_" + std::to_string(getpid()));
        fs::create_directories(directory);
        config = sym_create_table();
        sym_create(config, "server:temp-dir", directory.c_str());
        request_init(&request);
        request.config = config;
    }
    // The request goes first, since it still points to the configuration table that it does not
    // own.
    void TearDown() override {
        request_free(&request);
        destroy_symbol_table(config);
        fs::remove_all(directory);
    }
    fs::path directory;
    SymbolTable* config = nullptr;
    HttpRequest request{};
};

TEST_F(CgiFiles, TemporaryFilesArePrivateAndNeverReuseAName) {
    // Only a name is made here, and the counter advances; the test creates the file itself to
    // occupy that name.
    std::string planted = temporary_name(&request, "cgi");
    std::ofstream(planted) << "planted";
    // A whole round of the counter later the planted name comes up again.
    for (int n = 1; n < 10000; n++)
        temporary_name(&request, "cgi");
    std::string name;
    // With one call above and 9999 in the loop, the counter is back at the planted name. Creation
    // has to notice the existing file and move on to another name.
    int fd = create_temporary_file(&request, "cgi", &name);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_NE(planted, name);
    EXPECT_EQ(directory.string() + "/", name.substr(0, directory.string().size() + 1));
    std::ifstream kept(planted);
    std::string text;
    kept >> text;
    EXPECT_EQ("planted", text);
    struct stat facts {};
    ASSERT_EQ(0, stat(name.c_str(), &facts));
    // Only the owner may read or write the file, as it can hold request data.
    EXPECT_EQ(0600u, facts.st_mode & 0777);
}

TEST_F(CgiFiles, EnvironmentExtrasProxyAndSecrets) {
    fs::path passwords = directory / "secret.aut";
    // Naming the variable in the password file is what makes it a secret: it must be missing from
    // the program's environment, while CGI_TEST_PLAIN is passed on.
    std::ofstream(passwords) << "[/area]\n    user = $(CGI_TEST_SECRET)\n";
    sym_create(config, "security:filename", passwords.c_str());
    sym_create(config, "cgi:environment", "1");
    setenv("CGI_TEST_SECRET", "hidden", 1);
    setenv("CGI_TEST_PLAIN", "shown", 1);
    request.headers = sym_create_table();
    sym_create(request.headers, "proxy", "http://attacker/");
    sym_create(request.headers, "x-proxy-ok", "kept");
    request.url = mem_strdup("/cgi-bin/x");
    // Extra names are turned into variable form, so "Cgi-Stdin" becomes CGI_STDIN, and an extra
    // takes precedence over the value the request would give.
    char** environment = cgi_environment(&request, "10.0.0.1", "127.0.0.1",
                                         {{"Cgi-Stdin", "/tmp/in"}, {"Query-String", "replaced"}});
    // Cleared before the first ASSERT, which would otherwise leave the function early and let both
    // variables reach later tests.
    unsetenv("CGI_TEST_SECRET");
    unsetenv("CGI_TEST_PLAIN");
    ASSERT_NE(nullptr, environment);
    std::vector<std::string> entries;
    for (char** entry = environment; *entry; entry++)
        entries.emplace_back(*entry);
    free_strings(environment);
    auto has = [&](const std::string& entry) {
        return std::find(entries.begin(), entries.end(), entry) != entries.end();
    };
    // The "=" keeps a longer name with the same beginning from counting as a match.
    auto named = [&](const std::string& name) {
        return std::any_of(entries.begin(), entries.end(),
                           [&](const std::string& e) { return e.starts_with(name + "="); });
    };
    EXPECT_TRUE(has("CGI_STDIN=/tmp/in"));
    EXPECT_TRUE(has("QUERY_STRING=replaced"));
    EXPECT_TRUE(has("HTTP_X_PROXY_OK=kept"));
    // Many HTTP clients take HTTP_PROXY as their outgoing proxy, so a Proxy field from the request
    // must not become that variable.
    EXPECT_FALSE(named("HTTP_PROXY"));
    EXPECT_TRUE(has("CGI_TEST_PLAIN=shown"));
    EXPECT_FALSE(named("CGI_TEST_SECRET"));
}

TEST_F(CgiFiles, OutputFilesWithMalformedHeaders) {
    struct Case {
        std::string output;
        std::string type;  // content-type found, or "(none)"
        long offset;       // where the body starts
        bool no_header;
    };
    const std::string long_line = "X-Long: " + std::string(5000, 'y') + "\n";
    // The content type line has 24 characters, and its line end and the blank line bring it to 26.
    // In the third row the two bad lines add 12 and 7, so the body starts at 45. A header broken
    // off by a line without a colon counts as body from offset 0.
    const Case cases[] = {
        {long_line + "Content-Type: text/plain\n\nbody", "text/plain",
         static_cast<long>(long_line.size()) + 26, false},
        {"Content-Type: text/plain\nno colon here\n", "(none)", 0, false},
        {"Bad Name: 1\nX\x01Y: 2\nContent-Type: text/plain\n\nbody", "text/plain", 45, false},
        {"HTTP/1.0 200 OK\r\n\r\nbody", "(none)", 0, true},
    };
    fs::path file = directory / "pipe.cgo";
    // One request serves all rows, so the second row's "(none)" also shows that the first row's
    // headers are gone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output.substr(0, 40));
        std::ofstream(file, std::ios::binary) << c.output;
        replace_string(&request.file_name, file.c_str());
        request.temporary_file = true;
        EXPECT_FALSE(reparse_output_file(&request));
        const char* type = symbol_value(request.headers, "content-type", nullptr);
        EXPECT_EQ(c.type, type ? type : "(none)");
        EXPECT_EQ(nullptr, symbol_value(request.headers, "x-long", nullptr));
        EXPECT_EQ(nullptr, symbol_value(request.headers, "bad name", nullptr));
        EXPECT_EQ(c.offset, request.offset);
        // Offset and size together always cover the whole file: the first row has offset 5035 and
        // size 4.
        EXPECT_EQ(static_cast<long>(c.output.size()) - c.offset, request.size);
        EXPECT_EQ(c.no_header, request.no_header);
    }
}

}  // namespace
