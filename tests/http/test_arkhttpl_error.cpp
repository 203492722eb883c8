// Tests of error pages: the built-in, literal and "@file" pieces (a missing
// file, a '%' in a text, a CGI reason, pieces too long in all, the version
// the request named) and the status part appended to a response header
// (Content-Length always true, also when the buffer is nearly full).
#include "http/arkhttpl_error.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "config/tvconfig.h"
#include "config/tvoptions.h"
#include "kel/kelmem.h"
#include "kel/kelsymb.h"

namespace {

// Checks error pages by building the whole expected text from the built-in header and footer and
// comparing it exactly. Each test runs in its own temporary directory with a new symbol table and
// a zeroed request, then changes settings, files or request fields between calls of error_page, so
// later expectations rest on earlier steps. For error_body, the part behind the old buffer text is
// split off and its Content-Length compared with the page that follows.
const std::string kHeader = ERROR_BUILTIN_HEADER;
const std::string kFooter = ERROR_BUILTIN_FOOTER;

// Works in a fresh directory, where "@file" values are looked for.
class ErrorPageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        config_default("server:webpages");  // the built-in table lives on once built
        // Taken before the symbol table exists, since TearDown compares it after destroying that
        // table.
        memory_before = mem_used();
        char pattern[] = "/tmp/tverror-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        directory = pattern;
        ASSERT_NE(nullptr, getcwd(previous, sizeof previous));
        ASSERT_EQ(0, chdir(directory.c_str()));
        config = sym_create_table();
        memset(&request, 0, sizeof request);
        request.config = config;
        request.status = HTTP_NOT_FOUND;
        request.version = HTTP_VERSION_10;
    }
    // Leaves the directory before removing it, and destroys the table before comparing memory, so
    // a block leaked while building a page fails the test.
    void TearDown() override {
        destroy_symbol_table(config);
        ASSERT_EQ(0, chdir(previous));
        std::string command = "rm -rf '" + directory + "'";
        ASSERT_EQ(0, system(command.c_str()));
        EXPECT_EQ(memory_before, mem_used());
    }
    void set(const char* key, const std::string& value) {
        ASSERT_NE(nullptr, sym_create(config, key, value.c_str()));
    }
    // Creates or replaces a file relative to the working directory. mkdir simply fails once errors
    // exists, and the temporary stream is closed at the end of its statement, so the text is on
    // file when the next page is built.
    void write(const std::string& name, const std::string& text) {
        mkdir("errors", 0755);
        std::ofstream(name, std::ios::binary) << text;
    }

    size_t memory_before = 0;
    std::string directory;
    char previous[4096] = {};
    SymbolTable* config = nullptr;
    HttpRequest request;
};

TEST_F(ErrorPageTest, BuiltInPiecesNameTheVersionOfTheRequest) {
    EXPECT_EQ(kHeader + "\r\nHTTP/1.0 404: Not found\r\n" + kFooter, error_page(&request));
    request.version = HTTP_VERSION_11;
    EXPECT_EQ(kHeader + "\r\nHTTP/1.1 404: Not found\r\n" + kFooter, error_page(&request));
    request.version = HTTP_VERSION_NONE;
    request.status = HTTP_OVERLOADED;
    EXPECT_EQ(kHeader + "\r\nHTTP 502: Service temporarily overloaded\r\n" + kFooter,
              error_page(&request));
}

// Files written after the first page show up in the second, so a missing file is not remembered.
// Percent signs come out unchanged rather than as formats.
TEST_F(ErrorPageTest, LiteralAndFilePiecesAreUsedAsData) {
    set("server:text-404", "Sorry");
    EXPECT_EQ(kHeader + "\r\nSorry\r\n" + kFooter, error_page(&request));

    write("errors/header.htm", "<H1>%s%d</H1>");
    write("errors/text-403.htm", "No entry: 100%");
    EXPECT_EQ("<H1>%s%d</H1>\r\nSorry\r\n" + kFooter, error_page(&request));
    request.status = HTTP_FORBIDDEN;
    EXPECT_EQ("<H1>%s%d</H1>\r\nNo entry: 100%\r\n" + kFooter, error_page(&request));

    set("server:error-footer", "@my-footer.txt");
    write("my-footer.txt", "<P>bye</P>");
    request.status = HTTP_NOT_IMPLEMENTED;  // errors/text-501.htm is missing
    EXPECT_EQ("<H1>%s%d</H1>\r\nHTTP/1.0 501: Not implemented\r\n<P>bye</P>", error_page(&request));
}

// error_page resets cgi_reason, so a second call with the same request gives the plain 500 page.
TEST_F(ErrorPageTest, CgiReasonIsAddedOnceBeforeTheFooter) {
    request.status = HTTP_INTERNAL_ERROR;
    request.cgi_reason = CGI_REASON_NOT_FOUND;
    EXPECT_EQ(kHeader + "\r\nHTTP/1.0 500: Internal error\r\n" +
                  "<BR>Cannot create CGI process - program not found" + kFooter,
              error_page(&request));
    EXPECT_EQ(CGI_REASON_NONE, request.cgi_reason);
    EXPECT_EQ(kHeader + "\r\nHTTP/1.0 500: Internal error\r\n" + kFooter, error_page(&request));
}

TEST_F(ErrorPageTest, PiecesTooLongInAllAreAllBuiltIn) {
    set("server:text-404", "Sorry");
    // Even the short text Sorry gives way to the built-in one when the pieces together are too
    // long.
    write("errors/footer.htm", std::string(40000, 'f'));
    EXPECT_EQ(kHeader + "\r\nHTTP/1.0 404: Not found\r\n" + kFooter, error_page(&request));
    // Header, the 5 letters of Sorry and this footer add up to exactly ERROR_PIECES_MAX, which is
    // still accepted; the two line ends between the pieces do not count.
    write("errors/footer.htm", std::string(ERROR_PIECES_MAX - 5 - kHeader.size(), 'f'));
    EXPECT_EQ(kHeader + "\r\nSorry\r\n" + std::string(ERROR_PIECES_MAX - 5 - kHeader.size(), 'f'),
              error_page(&request));
}

// The status part error_body appended to out: its length line and page.
struct StatusPart {
    std::string lines;
    std::string page;
};

// start is the length of the text before the call. Without an empty line the page comes back
// empty.
StatusPart split_part(const char* out, size_t start) {
    std::string part(out + start);
    size_t end = part.find("\r\n\r\n");
    if (end == std::string::npos) return {part, ""};
    return {part.substr(0, end + 4), part.substr(end + 4)};
}

TEST_F(ErrorPageTest, StatusPartFollowsTheHeader) {
    std::vector<char> out(HTTP_BUFFER_SIZE);
    strcpy(out.data(), "HTTP/1.0 404 Not found\r\n");
    request.cgi_reason = CGI_REASON_ERROR_STATUS;
    error_body(&request, out.data());
    // The reason line belongs to the page, so it counts in Content-Length.
    std::string page = kHeader + "\r\nHTTP/1.0 404: Not found\r\n<BR>CGI process ended with an " +
                       "error status" + kFooter;
    EXPECT_EQ(std::string("HTTP/1.0 404 Not found\r\nServer: ") + server_software_name() +
                  "\r\nContent-Length: " + std::to_string(page.size()) +
                  "\r\nContent-Type: text/html\r\n\r\n" + page,
              out.data());
    EXPECT_EQ(CGI_REASON_NONE, request.cgi_reason);
}

TEST_F(ErrorPageTest, FullBufferKeepsTheLengthTrue) {
    set("server:text-404", std::string(20000, 't'));
    std::vector<char> out(HTTP_BUFFER_SIZE);
    size_t used = 20000;
    memset(out.data(), 'h', used);
    out[used] = '\0';
    error_body(&request, out.data());
    StatusPart part = split_part(out.data(), used);
    EXPECT_EQ(kHeader + "\r\nHTTP/1.0 404: Not found\r\n" + kFooter, part.page);
    EXPECT_NE(std::string::npos,
              part.lines.find("Content-Length: " + std::to_string(part.page.size()) + "\r\n"));

    // Leaves room for 100 characters and the terminating zero.
    used = HTTP_BUFFER_SIZE - 1 - 100;
    memset(out.data(), 'h', used);
    out[used] = '\0';
    error_body(&request, out.data());
    part = split_part(out.data(), used);
    EXPECT_EQ(HTTP_BUFFER_SIZE - 1, strlen(out.data()));
    // An empty page would also be found at position 0 and pass the next check.
    ASSERT_FALSE(part.page.empty());
    // Position 0 means that the cut page is a beginning of the built-in one; the length line must
    // give the cut size, not the full one.
    EXPECT_EQ(0u, (kHeader + "\r\nHTTP/1.0 404: Not found\r\n" + kFooter).find(part.page));
    EXPECT_NE(std::string::npos,
              part.lines.find("Content-Length: " + std::to_string(part.page.size()) + "\r\n"));
}

}  // namespace
