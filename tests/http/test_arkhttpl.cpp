// Tests of the request half of arkhttpl: parsing tables of request texts,
// body framing, keep-alive, Basic credentials, exact response header bytes,
// media types, filters, If-Modified-Since, absolute URLs, byte counting and
// what request_free deletes and ends.
#include "http/arkhttpl.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/tvconfig.h"
#include "config/tvoptions.h"
#include "kel/kelfile.h"
#include "kel/kelhttp.h"

using namespace std::string_literals;

namespace {

// A request bound to a small configuration table of its own, with the server
// name set as program entry sets it; the tear-down proves that request_free
// gave back every block.
class Request : public ::testing::Test {
  protected:
    // The order of the first three calls makes the final memory check work. The defaults and the
    // server name are set before the reading of mem_used, so what they allocate counts as already
    // there, while the table and the request, made after it, must be given back by the tear-down.
    void SetUp() override {
        config_value(nullptr, "server:timeout");  // builds the defaults once
        set_server_software_name(kServerSoftwarePro);
        before_ = mem_used();
        config_ = sym_create_table();
        set("server:error-header", "<H>");
        set("server:error-footer", "</H>");
        // The table is attached before request_init because that call already reads the limits
        // from it. The pointer survives request_free and request_init, so parse can run both again
        // without attaching the table anew.
        request_.config = config_;
        request_init(&request_);
    }
    // The request goes first, because request_free still looks up cgi:debug in the table that the
    // next line destroys. A test may already have freed the request itself, so request_free has to
    // bear a second call in a row.
    void TearDown() override {
        request_free(&request_);
        destroy_symbol_table(config_);
        set_server_software_name(kServerSoftwareStart);
        EXPECT_EQ(mem_used(), before_);
    }
    // Changes the entry if the key is there and creates it otherwise, so a loop can set the same
    // key for row after row. Limits such as server:keep-alive-max are read by request_init or
    // request_limits, so a new value has no effect on a request already initialised.
    void set(const char* key, const char* value) {
        Symbol* symbol = lookup_symbol(config_, key);
        if (symbol)
            set_symbol_value(symbol, value);
        else
            sym_create(config_, key, value);
    }
    // Frees and re-initialises the request, then parses text.
    bool parse(const std::string& text, long content_length = 0) {
        // Whatever the last request held is released and reset here. A test therefore sets port,
        // status, file name or process after parsing, since values set before would be lost, and
        // an attached child would be ended.
        request_free(&request_);
        request_init(&request_);
        // Set between request_init and request_parse, because the parser takes it as the upper
        // limit for the inline body. With 5 announced and abcdeXYZ in the text, only abcde is
        // kept.
        request_.content_length = content_length;
        // Only a pointer is passed, so the text ends at its first NUL byte. Tests with NUL bytes
        // inside the request call request_parse directly and give the length.
        return request_parse(&request_, text.c_str());
    }
    // Building the header is not a pure read: it fills in size and file date, may turn the status
    // into a 500 and counts error answers. Calling this twice therefore counts an error twice. The
    // returned string is a copy, so the next call may overwrite the static buffer.
    std::string header() {
        static char out[HTTP_BUFFER_SIZE];
        response_header(&request_, out);
        return out;
    }
    // A file of the given bytes, modified at the given local date and time.
    std::string make_file(const char* name, const std::string& bytes, PackedDate date,
                          PackedTime time) {
        // The file lands in the test framework's temporary directory and stays there until the
        // caller unlinks it or request_free deletes it as a temporary file.
        std::string path = ::testing::TempDir() + name;
        FILE* file = fopen(path.c_str(), "wb");
        fwrite(bytes.data(), 1, bytes.size(), file);
        // The file must be closed before its times are set, because buffered bytes written out
        // later would move the modification time to the present.
        fclose(file);
        utimbuf times{make_timer(date, time), make_timer(date, time)};
        utime(path.c_str(), &times);
        return path;
    }

    HttpRequest request_{};
    SymbolTable* config_ = nullptr;
    size_t before_ = 0;
};

// Gives a null pointer a visible text of its own, so a field that is absent differs from one that
// is empty. It also allows null values in the string sums of the trace messages, where a null
// pointer would be undefined behaviour.
const char* text_or_none(const char* text) {
    return text ? text : "(none)";
}

TEST_F(Request, StartingValuesAndLimitsComeFromTheConfiguration) {
    EXPECT_EQ(request_.status, HTTP_OK);
    EXPECT_EQ(request_.method, HTTP_GET);
    EXPECT_EQ(request_.version, HTTP_VERSION_NONE);
    EXPECT_TRUE(request_.default_page);
    // The three flags are joined by or, so the check passes only when all of them are false.
    EXPECT_FALSE(request_.send_body || request_.keep_alive || request_.no_header);
    EXPECT_EQ(request_.socket, INVALID_SOCKET);
    // The fixture's table holds nothing but the two error page texts, so 30 and the 50 below can
    // only come from the defaults behind it.
    EXPECT_EQ(request_.timeout, 30);  // built-in defaults
    EXPECT_EQ(request_.keep_alive_left, 50);
    EXPECT_EQ(request_.config, config_);

    set("server:timeout", "7");
    set("server:keep-alive-max", "3");
    // Reads the limits again without resetting the rest of the request. Until this call the
    // request keeps the 30 and 50 it was initialised with.
    request_limits(&request_);
    EXPECT_EQ(request_.timeout, 7);
    EXPECT_EQ(request_.keep_alive_left, 3);
}

// The method is matched without regard to case, but the logged line keeps it as sent. The path is
// decoded first and then tidied: %5C becomes a backslash and then a slash, and .. cannot climb
// above the root, so /x/../../etc gives /etc. A plus sign stays a plus, and the query is left
// undecoded. A path refused for %00 or a bad escape is kept as it was sent.
TEST_F(Request, RequestLinesParseToMethodVersionUrlAndQuery) {
    // Status 0 is HTTP_OK, since statuses are indexes into the status table and not the codes
    // sent. Versions are 1 for HTTP/0.9, 2 for HTTP/1.0 and 3 for HTTP/1.1; a missing or unknown
    // version after a URL counts as 2, and a line without a URL leaves 0. A null url or query
    // means the field stays null, and a null logged means the log text is not compared.
    struct Case {
        const char* text;
        bool ok;
        int status;
        int method;
        int version;
        const char* url;
        const char* query;
        const char* logged;
    } cases[] = {
        {"GET /index.htm HTTP/1.0\r\n\r\n", true, 0, HTTP_GET, 2, "/index.htm", nullptr,
         "GET /index.htm HTTP/1.0"},
        {"get / HTTP/1.1\r\nHost: a\r\n\r\n", true, 0, HTTP_GET, 3, "/", nullptr, "get / HTTP/1.1"},
        // HTTP/1.1 requires a Host field.
        {"GET / HTTP/1.1\r\n\r\n", false, HTTP_BAD_REQUEST, HTTP_GET, 3, "/", nullptr, nullptr},
        {"GET /\r\n", true, 0, HTTP_GET, 2, "/", nullptr, "GET /"},
        {"GET /x HTTP/0.9\r\n", true, 0, HTTP_GET, 1, "/x", nullptr, "GET /x HTTP/0.9"},
        {"GET /x HTTP/2.0\r\n", true, 0, HTTP_GET, 2, "/x", nullptr, "GET /x HTTP/2.0"},
        {"GET /a b.htm HTTP/1.0\r\n", true, 0, HTTP_GET, 2, "/a b.htm", nullptr,
         "GET /a%20b.htm HTTP/1.0"},
        {"HEAD /f?q=1&r HTTP/1.0\r\n", true, 0, HTTP_HEAD, 2, "/f", "q=1&r",
         "HEAD /f?q=1&r HTTP/1.0"},
        {"post /cgi-bin/x?a=%41 HTTP/1.0\r\n", true, 0, HTTP_POST, 2, "/cgi-bin/x", "a=%41",
         nullptr},
        {"DELETE /x/../../etc HTTP/1.0\r\n", true, 0, HTTP_DELETE, 2, "/etc", nullptr, nullptr},
        {"COPY /a%5Cb/./c HTTP/1.0\r\n", true, 0, HTTP_COPY, 2, "/a/b/c", nullptr, nullptr},
        {"MOVE /a+b%20c HTTP/1.0\r\n", true, 0, HTTP_MOVE, 2, "/a+b c", nullptr, nullptr},
        {"PUT\tfile.txt HTTP/1.0\r\n", true, 0, HTTP_PUT, 2, "file.txt", nullptr, nullptr},
        {"GET\r\n\r\n", true, 0, HTTP_GET, 0, nullptr, nullptr, "GET"},
        {"BREW /pot HTTP/1.0\r\n", false, HTTP_NOT_IMPLEMENTED, HTTP_GET, 0, nullptr, nullptr,
         "BREW /pot HTTP/1.0"},
        {"", false, HTTP_INTERNAL_ERROR, HTTP_GET, 0, nullptr, nullptr, ""},
        {"\r\n\r\n GET / HTTP/1.0\r\n", true, 0, HTTP_GET, 2, "/", nullptr, "GET / HTTP/1.0"},
        {" \r\n\t", false, HTTP_INTERNAL_ERROR, HTTP_GET, 0, nullptr, nullptr, ""},
        {"GET /a%00.htm HTTP/1.0\r\n", false, HTTP_BAD_REQUEST, HTTP_GET, 2, "/a%00.htm", nullptr,
         nullptr},
        {"GET /%zz HTTP/1.0\r\n", false, HTTP_BAD_REQUEST, HTTP_GET, 2, "/%zz", nullptr, nullptr},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.text);
        EXPECT_EQ(parse(test.text), test.ok);
        EXPECT_EQ(request_.status, test.status);
        EXPECT_EQ(request_.method, test.method);
        EXPECT_EQ(request_.version, test.version);
        EXPECT_STREQ(text_or_none(request_.url), text_or_none(test.url));
        EXPECT_STREQ(text_or_none(request_.query), text_or_none(test.query));
        if (test.logged) {
            EXPECT_STREQ(request_.request_line, test.logged);
        }
        // After a 500 or 501 no method was recognised, and the request merely shows its starting
        // value HTTP_GET. The method alone then says nothing about send_body, which stays false
        // for BREW. After a 400 for a bad escape the method had been read, so GET still leaves
        // send_body true.
        bool method_known =
            test.status != HTTP_INTERNAL_ERROR && test.status != HTTP_NOT_IMPLEMENTED;
        EXPECT_EQ(request_.send_body, method_known && test.method == HTTP_GET);
    }
}

TEST_F(Request, ExtensionPointsAtTheLastDotOfTheUrl) {
    ASSERT_TRUE(parse("GET /dir/page.v2.HTM HTTP/1.0\r\n\r\n"));
    EXPECT_STREQ(request_.extension, ".HTM");
    // Compares addresses and not texts: the extension is a pointer into the URL, here 12
    // characters in, and no copy. It must never be freed on its own, and it dangles as soon as the
    // URL is replaced.
    EXPECT_EQ(request_.extension, request_.url + strlen("/dir/page.v2"));
    ASSERT_TRUE(parse("GET /dir/ HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(request_.extension, nullptr);
}

TEST_F(Request, UrlLongerThan255DecodedCharactersIs413AndKeeps80) {
    // One slash and 254 letters make 255 characters, the longest path that is accepted. The string
    // of 256 further down is the first that is refused.
    std::string exact = "/" + std::string(254, 'a');
    EXPECT_TRUE(parse("GET " + exact + " HTTP/1.0\r\n\r\n"));
    EXPECT_STREQ(request_.url, exact.c_str());

    // Decoding counts: 100 escapes are 300 characters sent but 100 decoded.
    std::string escaped = "/";
    for (int index = 0; index < 100; index++)
        escaped += "%41";
    EXPECT_TRUE(parse("GET " + escaped + " HTTP/1.0\r\n\r\n"));

    std::string too_long = "/" + std::string(255, 'b');
    EXPECT_FALSE(parse("GET " + too_long + " HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(request_.status, HTTP_TOO_LARGE);
    // A refused URL is not dropped but cut to its first HTTP_URL_KEPT characters, so there is
    // still something to show for the request.
    EXPECT_EQ(std::string(request_.url), too_long.substr(0, HTTP_URL_KEPT));
}

TEST_F(Request, RequestLineIsCutForTheLog) {
    // The line is 2,015 characters long, 6 before the run, 2,000 in it and 9 after. It still
    // parses, because the limit of 255 applies to the path alone and the query does not count;
    // only the copy for the log is cut.
    std::string line = "GET /?" + std::string(2000, 'q') + " HTTP/1.0";
    EXPECT_TRUE(parse(line + "\r\n\r\n"));
    EXPECT_EQ(std::string(request_.request_line), line.substr(0, HTTP_REQUEST_LINE_MAX));
}

TEST_F(Request, HeaderFieldsAreStoredByLowerCaseNameLaterWinning) {
    ASSERT_TRUE(
        parse("GET / HTTP/1.0\r\n"
              "Host: www.example.com\r\n"
              "Cookie: a=1\r\n"
              "COOKIE:   b=2\r\n"
              "Referer: http://other/page?x=1&y=2\r\n"
              "no colon in this line\r\n"
              "X-Empty:\r\n"
              "\r\n"));
    EXPECT_STREQ(header_value(&request_, "Host"), "www.example.com");
    EXPECT_STREQ(header_value(&request_, "cookie"), "b=2");
    // The stored field loses everything from the question mark on, while the referer member of the
    // request keeps the text whole. Code that needs the query has to read the member.
    EXPECT_STREQ(header_value(&request_, "referer"), "http://other/page");
    EXPECT_STREQ(request_.referer, "http://other/page?x=1&y=2");
    // No such field was sent. The parser stores the request's content_length under this name, so a
    // lookup always finds a number after a successful parse like this one.
    EXPECT_STREQ(header_value(&request_, "content-length"), "0");
    EXPECT_STREQ(header_value(&request_, "x-empty"), "");
    EXPECT_STREQ(header_value(&request_, "no-such-field"), "");
    // header_value returns an empty text both for a missing field and for an empty one. Only the
    // lookup in the table can show that the line without a colon was never stored.
    EXPECT_EQ(lookup_symbol(request_.headers, "no colon in this line"), nullptr);
}

TEST_F(Request, AHeaderNearTheBufferLimitParsesWhole) {
    std::string text = "GET / HTTP/1.0\r\n";
    for (int field = 0; field < 500; field++)
        text += "X-" + std::to_string(field) + ": " + std::string(20, 'v') + "\r\n";
    // The cookie takes up exactly what is left, so the whole text comes to HTTP_REQUEST_MAX - 1
    // bytes. The request line and the 500 fields take 14,406 bytes and the cookie's frame 12, so
    // the limit must be at least 14,419; below that the unsigned subtraction would wrap around to
    // a huge length.
    std::string cookie(HTTP_REQUEST_MAX - 1 - text.size() - strlen("Cookie: \r\n\r\n"), 'c');
    text += "Cookie: " + cookie + "\r\n\r\n";
    ASSERT_EQ(text.size(), HTTP_REQUEST_MAX - 1);
    ASSERT_TRUE(parse(text));
    // The 500 numbered fields, the cookie and the content-length entry that the parser adds
    // itself.
    EXPECT_EQ(request_.headers->size, 502);  // with content-length
    EXPECT_EQ(std::string(header_value(&request_, "cookie")), cookie);
    EXPECT_STREQ(header_value(&request_, "x-499"), std::string(20, 'v').c_str());
}

TEST_F(Request, InlineBodyIsKeptAfterTheBlankLine) {
    ASSERT_TRUE(parse("POST /cgi HTTP/1.0\r\nContent-Length: 5\r\n\r\nabcdeXYZ", 5));
    ASSERT_NE(request_.post_data, nullptr);
    EXPECT_EQ(request_.post_data->size, 5u);
    // The comparison as a C string also shows that a NUL byte follows the body, although size
    // counts only the 5 bytes of the body.
    EXPECT_STREQ(reinterpret_cast<char*>(request_.post_data->data), "abcde");

    // A body shorter than announced keeps what arrived, never more.
    ASSERT_TRUE(parse("POST /cgi HTTP/1.0\r\nContent-Length: 50\r\n\r\nabc", 50));
    ASSERT_NE(request_.post_data, nullptr);
    EXPECT_EQ(request_.post_data->size, 3u);

    // A body already spooled to a file is not kept in memory.
    request_free(&request_);
    request_init(&request_);
    // The name has to be in place before parsing, since its presence is what keeps the body out of
    // memory. The request owns the copy and gives it back in request_free.
    request_.cgi_input_file = mem_strdup("/nonexistent/spool.cgi");
    request_.content_length = 5;
    ASSERT_TRUE(request_parse(&request_, "POST /cgi HTTP/1.0\r\nContent-Length: 5\r\n\r\nabcde"));
    EXPECT_EQ(request_.post_data, nullptr);
}

TEST_F(Request, ABodyWithNulBytesIsKeptWhenTheLengthIsGiven) {
    // The literal holds two NUL bytes of its own in the body and a third that the language adds at
    // the end. Taking 1 from sizeof drops only the added one, so all 4 body bytes are passed on.
    const char text[] = "POST /cgi HTTP/1.0\r\nContent-Length: 4\r\n\r\na\0b\0";
    request_.content_length = 4;
    ASSERT_TRUE(request_parse(&request_, text, sizeof text - 1));
    ASSERT_NE(request_.post_data, nullptr);
    // Both strings are built with an explicit length of 4. Without it they would end at the first
    // NUL byte and the comparison would cover only the letter a.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(request_.post_data->data), 4),
              std::string("a\0b\0", 4));
}

TEST(RequestHead, EndsAfterAVersionlessLineOrAtTheFirstEmptyLine) {
    struct Case {
        std::string text;
        RequestHead state;
        size_t end;
    };
    // Rows with NUL bytes carry the s suffix, which keeps the full length of the literal. Without
    // it the row with a NUL after GET would shrink to those three letters, which are a valid
    // beginning and not something foreign to HTTP.
    const Case cases[] = {
        {"GET / HTTP/1.0\r\n\r\n", HEAD_COMPLETE, 18},
        {"GET / HTTP/1.0\nHost: a\n\nbody", HEAD_COMPLETE, 24},
        {"GET / HTTP/1.0\r\nA: 1\n\nB: 2\r\n\r\n", HEAD_COMPLETE, 22},
        {"GET / HTTP/1.0\nA: 1\n\r\nB: 2\n\n", HEAD_COMPLETE, 22},
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET / HTTP/1.0\r\n\r\n", HEAD_COMPLETE,
         38},
        // No version: the request line is the whole request.
        {"GET /x\r\n", HEAD_COMPLETE, 8},
        {"GET /x\nHost: a\n\n", HEAD_COMPLETE, 7},
        {"GET\r\n\r\n", HEAD_COMPLETE, 5},
        {"GET /x HTTP/1.0 \r\n", HEAD_COMPLETE, 18},  // the version must end the line
        {"BREW /pot HTTP/1.0\r\nA: b\r\n", HEAD_INCOMPLETE, 0},
        {"GET / HTTP/1.0\r\nHost: a\r\n\r", HEAD_INCOMPLETE, 0},
        {"GET / HTTP/1.0\r\n\r\r\n", HEAD_INCOMPLETE, 0},  // not an empty line
        {"GET /x", HEAD_INCOMPLETE, 0},
        {"GE", HEAD_INCOMPLETE, 0},
        {"", HEAD_INCOMPLETE, 0},
        // Bytes that cannot begin a request line.
        {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"s, HEAD_NOT_HTTP, 0},
        {"\x80\x2e\x01\x03\x01", HEAD_NOT_HTTP, 0},
        {"GET\x00/ HTTP/1.0\r\n\r\n"s, HEAD_NOT_HTTP, 0},
        {"(GET) / HTTP/1.0\r\n\r\n", HEAD_NOT_HTTP, 0},
        {"G\xc3\xa9T / HTTP/1.0\r\n\r\n", HEAD_NOT_HTTP, 0},
        {"GET/ HTTP/1.0\r\n", HEAD_NOT_HTTP, 0},
        {" GET / HTTP/1.0\r\n\r\n", HEAD_NOT_HTTP, 0},  // white space is stripped before
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Starts with a value that no row expects, so the check also proves that the function
        // writes 0 when it finds no end.
        size_t end = 99;
        EXPECT_EQ(request_head_end(c.text.data(), c.text.size(), &end), c.state);
        EXPECT_EQ(end, c.end);
    }
}

// The resume position lets the search go on where it stopped instead of starting over with each
// piece. The delicate spot is a line end that is split between pieces: in the third text the bytes
// CR CR LF arrive one by one and must not be taken for an empty line, so the head ends only at
// byte 31.
TEST(RequestHead, ASearchResumedPieceByPieceEndsWhereOneSearchEnds) {
    const std::string texts[] = {
        "GET / HTTP/1.0\r\nHost: a\r\nX: 12345\r\n\r\nbody",
        "GET / HTTP/1.0\nHost: a\n\nX: 1\r\n\r\n",
        "GET / HTTP/1.0\r\nA: 1\r\n\r\r\nB: 2\n\n",
        "GET /x\r\n",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        size_t whole = 0;
        ASSERT_EQ(request_head_end(text.data(), text.size(), &whole), HEAD_COMPLETE);
        // One byte at a time, as a slow client sends it.
        size_t resume = 0;
        // Both variables live across the calls of the loop, and the resume position must start at
        // 0 for each new text. It is valid only as long as the bytes already searched stay the
        // same and new ones are added behind them.
        size_t end = 0;
        size_t length = 0;
        RequestHead state = HEAD_INCOMPLETE;
        while (state == HEAD_INCOMPLETE && length < text.size())
            state = request_head_end(text.data(), ++length, &end, &resume);
        EXPECT_EQ(state, HEAD_COMPLETE);
        EXPECT_EQ(end, whole);
        // The length tried last must equal the end found, so the head is reported with the very
        // byte that completes it. In the first text that is byte 37 of 41, before any of the body
        // has arrived.
        EXPECT_EQ(length, whole);
    }
}

TEST_F(Request, NothingAfterTheHeadIsReadAsAField) {
    // An empty host means that no Host field was stored, and a null body means that nothing was
    // kept in memory. With a content length of 0 the bytes after the head are neither body nor
    // fields, as the two rows with mixed line ends show.
    struct Case {
        const char* text;
        long content_length;
        const char* host;  // the Host field after parsing
        const char* body;  // the inline body kept, or none
    } cases[] = {
        // Bare LF line ends: the body's field-like lines stay body.
        {"POST / HTTP/1.0\nContent-Length: 17\n\nHost: evil\nx: y\n", 17, "", "Host: evil\nx: y\n"},
        {"POST / HTTP/1.0\nHost: a\nContent-Length: 4\n\nbody", 4, "a", "body"},
        // Mixed line ends: the first empty line ends the head.
        {"POST / HTTP/1.0\r\nHost: a\n\nHost: b\r\n\r\n", 0, "a", nullptr},
        {"GET / HTTP/1.0\r\nHost: a\n\r\nHost: b\n\n", 0, "a", nullptr},
        // A request line without a version has no fields at all.
        {"GET /x\r\nHost: a\r\n\r\n", 0, "", nullptr},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.text);
        ASSERT_TRUE(parse(test.text, test.content_length));
        EXPECT_STREQ(header_value(&request_, "host"), test.host);
        // The field-like line x: y stands in the body of the first row. An empty value here shows
        // that it never reached the table.
        EXPECT_STREQ(header_value(&request_, "x"), "");
        if (test.body) {
            ASSERT_NE(request_.post_data, nullptr);
            EXPECT_STREQ(reinterpret_cast<char*>(request_.post_data->data), test.body);
        } else {
            EXPECT_EQ(request_.post_data, nullptr);
        }
    }
}

TEST_F(Request, FieldValuesLoseTheWhiteSpaceAroundThem) {
    // Both spaces and tabs are stripped, on both sides of the value. A value of nothing but white
    // space is stored as an empty text and does not make the line invalid.
    ASSERT_TRUE(parse("GET / HTTP/1.0\r\nHost:\t a.example \t\r\nX-Empty: \t \r\n\r\n"));
    EXPECT_STREQ(header_value(&request_, "host"), "a.example");
    EXPECT_STREQ(header_value(&request_, "x-empty"), "");
}

TEST_F(Request, HostMustBeOneHostAndPort) {
    // Two values are written as two adjacent literals because a hex escape takes every hex digit
    // that follows it: \x01b in one piece would be one byte and not a control byte and a letter. A
    // bare ::1 is refused because an IPv6 address has to stand in brackets, where its colons
    // cannot be mistaken for the one before a port.
    struct Case {
        const char* value;
        bool valid;
    } cases[] = {
        {"", true},
        {"www.example.com", true},
        {"WWW.Example.COM.", true},
        {"a-b_c~d", true},
        {"127.0.0.1", true},
        {"127.0.0.1:8080", true},
        {"localhost:65535", true},
        {"localhost:", true},  // an empty port is allowed (RFC 3986)
        {"[::1]", true},
        {"[2001:db8::7]:80", true},
        {"[::ffff:192.0.2.1]", true},
        {"localhost:65536", false},
        {"localhost:123456", false},
        {"localhost:8o", false},
        {"localhost:-1", false},
        {"a:1:2", false},
        {":80", false},
        {"a b", false},
        {"a\"b", false},
        {"a'b", false},
        {"a<b>", false},
        {"a/b", false},
        {"a\\b", false},
        {"user@host", false},
        {"host?x", false},
        {"host#x", false},
        {"h%41st", false},
        {"a\x01"
         "b",
         false},
        {"a\x7f"
         "b",
         false},
        {"h\xc3\xa9", false},
        {"[::1", false},
        {"[::1]x", false},
        {"[::1]:99999", false},
        {"[not-an-address]", false},
        {"[]", false},
        {"::1", false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.value);
        // Each value is judged twice, by the function alone and through a whole request, so a
        // parser that forgot to ask the function would be noticed. The request uses HTTP/1.0, so
        // the empty value is not up against the demand for a Host field.
        EXPECT_EQ(valid_host_field(test.value), test.valid);
        std::string text = std::string("GET / HTTP/1.0\r\nHost: ") + test.value + "\r\n\r\n";
        EXPECT_EQ(parse(text), test.valid);
        EXPECT_EQ(request_.status, test.valid ? HTTP_OK : HTTP_BAD_REQUEST);
    }
    // Two Host lines are refused, even when they agree.
    EXPECT_FALSE(parse("GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n"));
    EXPECT_EQ(request_.status, HTTP_BAD_REQUEST);
    EXPECT_FALSE(parse("GET / HTTP/1.0\r\nHost: a\r\nhost: a\r\n\r\n"));
    EXPECT_EQ(request_.status, HTTP_BAD_REQUEST);
}

TEST_F(Request, BodyFramingIsByContentLengthOnly) {
    // The length is the number given by a valid Content-Length and 0 in the other outcomes of this
    // table. Equal repeated lengths are accepted, as with 7 and 7, but different ones are refused,
    // because two readers could then disagree on where the body ends.
    struct Case {
        const char* fields;
        RequestFraming framing;
        long length;
        int status;  // after request_parse
    } cases[] = {
        {"", FRAMING_NO_BODY, 0, HTTP_OK},
        {"Content-Length: 12\r\n", FRAMING_LENGTH, 12, HTTP_OK},
        {"content-length: 7\r\nCONTENT-LENGTH:  7 \r\n", FRAMING_LENGTH, 7, HTTP_OK},
        {"Content-Length: 7\r\nContent-Length: 8\r\n", FRAMING_BAD_LENGTH, 0, HTTP_BAD_REQUEST},
        {"Content-Length: 5, 5\r\n", FRAMING_BAD_LENGTH, 0, HTTP_BAD_REQUEST},
        {"Content-Length: +5\r\n", FRAMING_BAD_LENGTH, 0, HTTP_BAD_REQUEST},
        {"Content-Length: -1\r\n", FRAMING_BAD_LENGTH, 0, HTTP_BAD_REQUEST},
        {"Content-Length: 0x10\r\n", FRAMING_BAD_LENGTH, 0, HTTP_BAD_REQUEST},
        {"Content-Length:\r\n", FRAMING_BAD_LENGTH, 0, HTTP_BAD_REQUEST},
        {"Content-Length: 99999999999999999999\r\n", FRAMING_BAD_LENGTH, 0, HTTP_BAD_REQUEST},
        // HTTP/1.0 knows no transfer coding.
        {"Transfer-Encoding: chunked\r\n", FRAMING_UNSUPPORTED, 0, HTTP_NOT_IMPLEMENTED},
        {"Content-Length: 3\r\ntransfer-encoding: identity\r\n", FRAMING_UNSUPPORTED, 0,
         HTTP_NOT_IMPLEMENTED},
        // Field lines that readers could take apart differently.
        {"Content-Length : 5\r\n", FRAMING_BAD_FIELD, 0, HTTP_BAD_REQUEST},
        {"Content-Length\t: 5\r\n", FRAMING_BAD_FIELD, 0, HTTP_BAD_REQUEST},
        {"Transfer-Encoding : chunked\r\nContent-Length: 5\r\n", FRAMING_BAD_FIELD, 0,
         HTTP_BAD_REQUEST},
        {"Content Length: 5\r\n", FRAMING_BAD_FIELD, 0, HTTP_BAD_REQUEST},
        {": 5\r\n", FRAMING_BAD_FIELD, 0, HTTP_BAD_REQUEST},
        {"Content-Length(x): 5\r\n", FRAMING_BAD_FIELD, 0, HTTP_BAD_REQUEST},
        {"X-A: 1\r\n 2\r\n", FRAMING_BAD_FIELD, 0, HTTP_BAD_REQUEST},
        {"X-A: 1\r\n\tContent-Length: 5\r\n", FRAMING_BAD_FIELD, 0, HTTP_BAD_REQUEST},
        {" Content-Length: 5\r\n", FRAMING_BAD_FIELD, 0, HTTP_BAD_REQUEST},
        {"X-A: 1\rContent-Length: 5\r\n", FRAMING_BAD_FIELD, 0, HTTP_BAD_REQUEST},
        {"\rContent-Length: 5\r\n", FRAMING_BAD_FIELD, 0, HTTP_BAD_REQUEST},
        // A line without a colon is skipped, as before.
        {"Content-Length 5\r\n", FRAMING_NO_BODY, 0, HTTP_OK},
        {"Content-Length:\t5\t\n", FRAMING_LENGTH, 5, HTTP_OK},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.fields);
        std::string text = std::string("POST /x HTTP/1.0\r\n") + test.fields + "\r\n";
        // Starts at -1, so an expected 0 shows that the function has written the result even when
        // it refuses the request.
        long length = -1;
        // With a null request the function only classifies the text and has nowhere to record a
        // refusal. The same text then goes through the parser, which must turn the result into the
        // matching status.
        EXPECT_EQ(request_framing(nullptr, text.c_str(), text.size(), &length), test.framing);
        EXPECT_EQ(length, test.length);
        EXPECT_EQ(parse(text), test.status == HTTP_OK);
        EXPECT_EQ(request_.status, test.status);
    }
    // HTTP/1.1 decodes chunked bodies; another coding is not implemented,
    // and a coding beside a length is refused.
    const Case http11[] = {
        {"Transfer-Encoding: chunked\r\n", FRAMING_CHUNKED, 0, HTTP_OK},
        {"transfer-encoding: CHUNKED\r\n", FRAMING_CHUNKED, 0, HTTP_OK},
        {"Transfer-Encoding: gzip, chunked\r\n", FRAMING_UNSUPPORTED, 0, HTTP_NOT_IMPLEMENTED},
        {"Transfer-Encoding: identity\r\n", FRAMING_UNSUPPORTED, 0, HTTP_NOT_IMPLEMENTED},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", FRAMING_UNSUPPORTED, 0,
         HTTP_NOT_IMPLEMENTED},
        {"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", FRAMING_BAD_LENGTH, 0,
         HTTP_BAD_REQUEST},
        {"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", FRAMING_BAD_LENGTH, 0,
         HTTP_BAD_REQUEST},
    };
    for (const Case& test : http11) {
        SCOPED_TRACE(test.fields);
        // The Host field is there because HTTP/1.1 demands one. Without it each row would end in a
        // 400 and the statuses of the chunked and unsupported codings could not be told apart.
        std::string text = std::string("POST /x HTTP/1.1\r\nHost: h\r\n") + test.fields + "\r\n";
        long length = -1;
        EXPECT_EQ(request_framing(nullptr, text.c_str(), text.size(), &length), test.framing);
        EXPECT_EQ(parse(text), test.status == HTTP_OK);
        EXPECT_EQ(request_.status, test.status);
    }
    // The body is not part of the header: field-like body lines are not
    // judged, whatever line ends the head uses.
    const std::string with_body[] = {
        "POST /x HTTP/1.0\r\nContent-Length: 24\r\n\r\nTransfer-Encoding: x\r\n",
        "POST /x HTTP/1.0\nContent-Length: 24\n\nTransfer-Encoding: x\r\n",
        "POST /x HTTP/1.0\r\nContent-Length: 24\n\n Content-Length : 9\r\r\n",
        "\r\n\r\nPOST /x HTTP/1.0\nContent-Length: 24\n\nContent-Length: 9\r\n\r\n",
    };
    // Each head announces 24 bytes, and the lines after its first empty line would change or spoil
    // the framing if they were read as fields. The last text begins with empty lines, which are
    // skipped before the request line and do not end the head.
    for (const std::string& text : with_body) {
        SCOPED_TRACE(text);
        long length = 0;
        EXPECT_EQ(request_framing(nullptr, text.c_str(), text.size(), &length), FRAMING_LENGTH);
        EXPECT_EQ(length, 24);
    }
    // A request line without a version carries no fields to frame a body.
    std::string simple = "POST /x\r\nContent-Length: 5\r\n\r\nabcde";
    long length = -1;
    // The head is complete after the request line, so Content-Length belongs to what follows and
    // not to the request. The length comes back as 0 and not as 5.
    EXPECT_EQ(request_framing(nullptr, simple.c_str(), simple.size(), &length), FRAMING_NO_BODY);
    EXPECT_EQ(length, 0);
}

TEST_F(Request, ANulByteInsideTheHeaderIsRefused) {
    const char text[] = "GET /a HTTP/1.0\r\nHost: x\0y\r\n\r\n";
    long length = 0;
    // Here the request is passed along, so the function records the 400 in it besides returning
    // the kind of fault.
    EXPECT_EQ(request_framing(&request_, text, sizeof text - 1, &length), FRAMING_NUL_IN_HEADER);
    EXPECT_EQ(request_.status, HTTP_BAD_REQUEST);
    EXPECT_FALSE(request_parse(&request_, text, sizeof text - 1));
    EXPECT_EQ(request_.status, HTTP_BAD_REQUEST);

    const char in_line[] = "GET /a\0/b HTTP/1.0\r\n\r\n";
    // The status is already 400 from the calls above. Only on a fresh request does the check below
    // prove that request_parse sets it by itself.
    request_free(&request_);
    request_init(&request_);
    EXPECT_FALSE(request_parse(&request_, in_line, sizeof in_line - 1));
    EXPECT_EQ(request_.status, HTTP_BAD_REQUEST);
}

TEST_F(Request, KeepAliveNeedsTheSettingTheTokenAndRequestsLeft) {
    struct Case {
        const char* setting;
        const char* connection;
        const char* left;
        bool granted;
    } cases[] = {
        {"1", "Keep-Alive", "50", true},   {"1", "keep-alive", "50", true},
        {"1", "KEEP-ALIVE, x", "2", true}, {"1", "close", "50", false},
        {"1", nullptr, "50", false},       {"0", "Keep-Alive", "50", false},
        {"1", "Keep-Alive", "1", false},   {"1", "Keep", "50", false},
    };
    // Three conditions must hold together: the setting is 1, the Connection value holds the whole
    // token in whatever case, and more than one request is left. With 1 left the current request
    // is the last one, so the connection is not kept, while 2 is enough. Both settings are made
    // before parsing, because parse initialises the request again.
    for (const Case& test : cases) {
        SCOPED_TRACE(std::string(test.setting) + " " + text_or_none(test.connection) + " " +
                     test.left);
        set("server:keep-alive", test.setting);
        set("server:keep-alive-max", test.left);
        std::string text = "GET / HTTP/1.0\r\n";
        if (test.connection) text += std::string("Connection: ") + test.connection + "\r\n";
        ASSERT_TRUE(parse(text + "\r\n"));
        EXPECT_EQ(request_.keep_alive, test.granted);
    }
}

TEST_F(Request, BasicCredentialsAreDecodedAndLowerCased) {
    // The decoded text is split at its first colon, so User:PaSs:x gives the password PaSs:x. The
    // user name is always lower-cased, the password only when password-case is 0. The scheme word
    // itself must be spelled Basic exactly. Credentials that cannot be used leave both fields
    // null, but the request still parses.
    struct Case {
        const char* authorization;
        const char* password_case;
        const char* user;
        const char* password;
    } cases[] = {
        {"Basic dXNlcjpwYXNz", "1", "user", "pass"},        // user:pass
        {"Basic VXNlcjpQYVNzOng=", "1", "user", "PaSs:x"},  // User:PaSs:x
        {"Basic VXNlcjpQYVNzOng=", "0", "user", "pass:x"},
        {"Basic bm9jb2xvbg==", "1", nullptr, nullptr},  // nocolon
        {"Basic !!!!****", "1", nullptr, nullptr},
        {"Basic ", "1", nullptr, nullptr},
        {"basic dXNlcjpwYXNz", "1", nullptr, nullptr},
        {"Digest dXNlcjpwYXNz", "1", nullptr, nullptr},
        {"Basic OnNlY3JldA==", "1", "", "secret"},  // :secret
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.authorization);
        set("security:password-case", test.password_case);
        ASSERT_TRUE(parse(std::string("GET / HTTP/1.0\r\nAuthorization: ") + test.authorization +
                          "\r\n\r\n"));
        EXPECT_STREQ(text_or_none(request_.user), text_or_none(test.user));
        EXPECT_STREQ(text_or_none(request_.password), text_or_none(test.password));
    }
    // Only the first 1,000 characters are decoded, whatever follows.
    std::string huge = "Basic " + std::string(996, 'Q') + "dXNlcjpwYXNz" + std::string(5000, '=');
    ASSERT_TRUE(parse("GET / HTTP/1.0\r\nAuthorization: " + huge + "\r\n\r\n"));
    EXPECT_EQ(request_.user, nullptr);
}

TEST_F(Request, FileHeaderCarriesTypeLengthAndModificationTime) {
    std::string file = make_file("page.htm", "hello", 20240229, 13054200);
    ASSERT_TRUE(parse("GET /page.htm HTTP/1.0\r\n\r\n"));
    // Parsing leaves the file name to be set, so the test names the file itself. The request takes
    // over the copy and frees it in the tear-down, but it does not delete the file, which is not
    // marked temporary.
    request_.file_name = mem_strdup(file.c_str());
    const std::string expected_date = format_http_date(20240229, 13054200);
    EXPECT_EQ(header(),
              "HTTP/1.0 200 Ok\r\n"
              "Server: Tarvex/Pro\r\n"
              "Content-Type: text/html\r\n"
              "Content-Length: 5\r\n"
              "Last-Modified: " +
                  expected_date + "\r\n\r\n");
    // These three members were not set by the test. Building the header reads them from the file
    // and leaves them in the request for later use.
    EXPECT_EQ(request_.size, 5);
    EXPECT_EQ(request_.file_date, 20240229);
    EXPECT_EQ(request_.file_time, 13054200);

    // These values are set directly and bypass the negotiation in the parser. The header writes
    // the number of requests left as it stands, so 9 appears as max=9.
    request_.keep_alive = true;
    request_.keep_alive_left = 9;
    request_.timeout = 30;
    set("mime:htm", "text/x-test");
    EXPECT_EQ(header(),
              "HTTP/1.0 200 Ok\r\n"
              "Server: Tarvex/Pro\r\n"
              "Content-Type: text/x-test\r\n"
              "Content-Length: 5\r\n"
              "Last-Modified: " +
                  expected_date +
                  "\r\n"
                  "Connection: Keep-Alive\r\n"
                  "Keep-Alive: timeout=30, max=9\r\n\r\n");
    unlink(file.c_str());
}

TEST_F(Request, ProgramOutputHeaderWritesTheStoredFieldsNewestFirst) {
    request_.url_kind = URL_CGI;
    // No request was parsed here, so the table is made by hand. It belongs to the request from now
    // on and is destroyed by request_free.
    request_.headers = sym_create_table();
    sym_create(request_.headers, "x-first", "1");
    // This length, 999, must not reach the client. The header leaves the stored field out and
    // writes the request's own size, 42, so that exactly one Content-Length appears.
    sym_create(request_.headers, "content-length", "999");
    sym_create(request_.headers, "set-cookie", "a=b");
    request_.size = 42;
    EXPECT_EQ(header(),
              "HTTP/1.0 200 Ok\r\n"
              "Content-Type: text/html\r\n"
              "Set-Cookie: a=b\r\n"
              "X-First: 1\r\n"
              "Server: Tarvex/Pro\r\n"
              "Content-Length: 42\r\n\r\n");

    // The program's own status text replaces both the code and the words of the first line, even
    // for 299, which is not taken from the request's status. The rule is checked for URL_EXTENSION
    // too, so it is not tied to URL_CGI.
    request_.cgi_status = mem_strdup("299 Custom");
    request_.url_kind = URL_EXTENSION;
    std::string with_status = header();
    EXPECT_EQ(with_status.substr(0, with_status.find("\r\n")), "HTTP/1.0 299 Custom");
}

TEST_F(Request, RedirectHeaderNamesTheAbsoluteLocation) {
    set("server:hostname", "www.example.com");
    // The configured host name wins over the Host field in the Location, although the field itself
    // is still written out among the stored ones. The port comes from the request, since the
    // configured name has none.
    ASSERT_TRUE(parse("GET /dir HTTP/1.0\r\nHost: ignored:8080\r\n\r\n"));
    request_.port = 8080;
    // The old text is released before the pointer is overwritten, or the tear-down would find a
    // lost block. If the old path had a dot, the extension would now point into freed memory; /dir
    // has none, so it is null.
    mem_strfree(&request_.url);
    request_.url = mem_strdup("/dir/");
    request_.status = HTTP_FOUND;
    EXPECT_EQ(header(),
              "HTTP/1.0 302 Found\r\n"
              "Content-Type: text/html\r\n"
              "Host: ignored:8080\r\n"
              "Server: Tarvex/Pro\r\n"
              "Location: http://www.example.com:8080/dir/\r\n"
              "Content-Length: 0\r\n\r\n");
}

TEST_F(Request, HeaderValuesCannotBeSplitByADecodedLineEnd) {
    set("server:hostname", "h");
    // Parsing decodes %0D%0A into a real line end inside the path. Written out raw, it would start
    // a header line of the sender's choosing, so each place that writes the path has to encode it
    // again.
    ASSERT_TRUE(parse("GET /a%0D%0ASet-Cookie:%20x=1 HTTP/1.0\r\n\r\n"));
    request_.port = 80;
    request_.status = HTTP_FOUND;
    std::string redirect = header();
    EXPECT_NE(redirect.find("Location: http://h/a%0D%0ASet-Cookie:%20x=1\r\n"), std::string::npos)
        << redirect;
    EXPECT_EQ(redirect.find("\r\nSet-Cookie"), std::string::npos);

    request_.status = HTTP_UNAUTHORIZED;
    std::string challenge = header();
    // Without a realm the path serves as one. In the quoted string the line end is escaped but the
    // blank stays as it is, unlike in the Location above, where it becomes %20.
    EXPECT_NE(challenge.find("WWW-Authenticate: Basic realm=\"/a%0D%0ASet-Cookie: x=1\"\r\n"),
              std::string::npos)
        << challenge;
    // A quote or backslash in the realm cannot end its quoted string.
    request_.realm = mem_strdup("a\"b\\c");
    challenge = header();
    EXPECT_NE(challenge.find("WWW-Authenticate: Basic realm=\"a\\\"b\\\\c\"\r\n"),
              std::string::npos)
        << challenge;
}

// The Location is built from the Host field and a decoded path: whatever
// the path holds, no control byte, blank or quote is written raw, and
// escapes that are already there stay as they are.
TEST_F(Request, LocationEscapesWhatNoUrlHoldsRaw) {
    set("server:hostname", "");
    // A percent sign is left alone only if two hex digits follow it. So %41 stays, while %zz
    // becomes %25zz and a final %4 becomes %254. Bytes above 127 are escaped one by one with
    // upper-case digits, so the two bytes of an accented letter give %C3%A9.
    struct Case {
        const char* host;
        const char* url;
        const char* location;
    } cases[] = {
        {"site.test", "/a b/", "http://site.test/a%20b/"},
        {"site.test", "/\"q'/", "http://site.test/%22q%27/"},
        {"site.test", "/%41%zz%4", "http://site.test/%41%25zz%254"},
        {"site.test", "/\x01\x7f\xc3\xa9\t", "http://site.test/%01%7F%C3%A9%09"},
        {"site.test", "/<x>{|}^`\\", "http://site.test/%3Cx%3E%7B%7C%7D%5E%60%5C"},
        {"site.test", "/ok-._~!$&()*+,;=:@?x=1#f", "http://site.test/ok-._~!$&()*+,;=:@?x=1#f"},
    };
    // A Host that could carry such bytes into the Location never gets that far.
    EXPECT_FALSE(parse("GET / HTTP/1.0\r\nHost: evil\"host x\x0b\r\n\r\n"));
    for (const Case& test : cases) {
        SCOPED_TRACE(test.location);
        ASSERT_TRUE(parse(std::string("GET / HTTP/1.0\r\nHost: ") + test.host + "\r\n\r\n"));
        request_.port = 80;
        mem_strfree(&request_.url);
        // The path is put in after parsing, so it reaches the header exactly as the row spells it.
        // Sent in a request line, the escapes in it would have been decoded or refused first.
        request_.url = mem_strdup(test.url);
        request_.status = HTTP_FOUND;
        std::string redirect = header();
        EXPECT_NE(redirect.find(std::string("\r\nLocation: ") + test.location + "\r\n"),
                  std::string::npos)
            << redirect;
    }
}

// A header that would not fit the connection's buffer is never sent cut: the
// answer becomes a complete 500 with nothing after it, and a temporary file
// that was to follow is deleted.
TEST_F(Request, HeaderTooLongForTheBufferIsAComplete500) {
    set("server:hostname", "");
    long errors = server_statistics.error_responses;
    // The name passes as a valid host and fits the buffer once. A redirect writes it twice, in the
    // Host line and in the Location, and both together exceed the buffer.
    const std::string long_host(HTTP_BUFFER_SIZE - 100, 'h');
    ASSERT_TRUE(parse("GET /dir HTTP/1.0\r\nHost: " + long_host + "\r\n\r\n"));
    request_.keep_alive = true;
    request_.status = HTTP_FOUND;
    std::string refused = header();
    EXPECT_EQ(refused.substr(0, refused.find("\r\n")), "HTTP/1.0 500 Internal error");
    size_t end = refused.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    std::string length_field = "Content-Length: ";
    size_t length_at = refused.find(length_field);
    ASSERT_LT(length_at, end);
    // What follows the four bytes of the empty line is the error page, and its size must equal the
    // announced Content-Length. A shortened page or bytes left over from the redirect would show
    // up as a difference.
    EXPECT_EQ(std::to_string(refused.size() - end - 4),
              refused.substr(length_at + length_field.size(),
                             refused.find("\r\n", length_at) - length_at - length_field.size()));
    EXPECT_EQ(request_.status, HTTP_INTERNAL_ERROR);
    // Keep-alive was switched on above and must be off after the failure, and the answer counts as
    // an error although the request began as a redirect.
    EXPECT_FALSE(request_.keep_alive);
    EXPECT_EQ(server_statistics.error_responses, errors + 1);

    // A program's reply whose header lines alone are too long.
    std::string output = make_file("reply.tmp", "body", 20240101, 0);
    ASSERT_TRUE(parse("GET /cgi HTTP/1.0\r\n\r\n"));
    request_.url_kind = URL_CGI;
    request_.file_name = mem_strdup(output.c_str());
    request_.temporary_file = true;
    request_.cgi_status = mem_strdup("200 Fine");
    // The table made by the parser has to be destroyed before the pointer is replaced. Otherwise
    // its blocks would be lost and the memory check in the tear-down would fail.
    destroy_symbol_table(request_.headers);
    request_.headers = sym_create_table();
    sym_create(request_.headers, "x-big", std::string(HTTP_BUFFER_SIZE, 'x').c_str());
    refused = header();
    EXPECT_EQ(refused.substr(0, refused.find("\r\n")), "HTTP/1.0 500 Internal error");
    // Stored names are lower case and are capitalised when written, so the search is for the form
    // that would appear in the answer.
    EXPECT_EQ(refused.find("X-Big"), std::string::npos);
    // The name and the size are cleared together with the deletion, so the sending side finds no
    // file to append to the error page.
    EXPECT_EQ(request_.file_name, nullptr);
    EXPECT_EQ(request_.size, 0);
    EXPECT_NE(access(output.c_str(), F_OK), 0) << "the reply file is left behind";

    // Just below the limit the redirect is written whole.
    const std::string location = "http://" + std::string(HTTP_BUFFER_SIZE - 200, 'h') + "/dir/";
    ASSERT_TRUE(parse("GET /dir HTTP/1.0\r\n\r\n"));
    destroy_symbol_table(request_.headers);
    request_.headers = sym_create_table();
    mem_strfree(&request_.url);
    request_.url = mem_strdup(location.c_str());
    request_.status = HTTP_FOUND;
    std::string whole = header();
    EXPECT_EQ(whole.substr(0, whole.find("\r\n")), "HTTP/1.0 302 Found");
    EXPECT_NE(whole.find("\r\nLocation: " + location + "\r\n"), std::string::npos);
    EXPECT_EQ(whole.substr(whole.size() - 4), "\r\n\r\n");
}

TEST_F(Request, StatusesWithoutBodyEndWithAnEmptyTextHtmlPart) {
    // The loop walks the indexes of the status table, not the codes, and relies on these statuses
    // lying next to each other. The redirect is left out because it adds a Location.
    for (uint16_t status = HTTP_CREATED; status <= HTTP_NOT_MODIFIED; status++) {
        if (status == HTTP_FOUND) continue;
        request_.status = status;
        const HttpStatus& entry = http_status_table[status];
        EXPECT_EQ(header(), "HTTP/1.0 " + std::to_string(entry.code) + " " + entry.text +
                                "\r\nServer: Tarvex/Pro\r\nContent-Length: 0\r\n"
                                "Content-Type: text/html\r\n\r\n");
    }
    request_.status = HTTP_NOT_MODIFIED;
    request_.keep_alive = true;
    request_.keep_alive_left = 4;
    request_.timeout = 15;
    // The keep-alive lines come before Server here, while in the answer for a file they come last.
    // The expected texts are compared whole, so a change in the order of the fields fails the
    // test.
    EXPECT_EQ(header(),
              "HTTP/1.0 304 Not modified\r\n"
              "Connection: Keep-Alive\r\n"
              "Keep-Alive: timeout=15, max=4\r\n"
              "Server: Tarvex/Pro\r\n"
              "Content-Length: 0\r\n"
              "Content-Type: text/html\r\n\r\n");
}

TEST_F(Request, ErrorStatusesCarryTheirPageAndAreCounted) {
    set("server:text-404", "Sorry");
    request_.status = HTTP_NOT_FOUND;
    long errors = server_statistics.error_responses;
    // The page is the configured text between header and footer, each joined with a line end: 3 +
    // 2 + 5 + 2 + 4 gives 16 bytes. The page stands in the same buffer as the header, directly
    // after the empty line.
    const std::string page = "<H>\r\nSorry\r\n</H>";
    EXPECT_EQ(header(), "HTTP/1.0 404 Not found\r\nServer: Tarvex/Pro\r\nContent-Length: " +
                            std::to_string(page.size()) + "\r\nContent-Type: text/html\r\n\r\n" +
                            page);
    EXPECT_EQ(server_statistics.error_responses, errors + 1);

    set("server:text-401", "Who?");
    request_.status = HTTP_UNAUTHORIZED;
    request_.realm = mem_strdup("Members");
    const std::string challenge_page = "<H>\r\nWho?\r\n</H>";
    EXPECT_EQ(header(),
              "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"Members\"\r\n"
              "Server: Tarvex/Pro\r\nContent-Length: " +
                  std::to_string(challenge_page.size()) + "\r\nContent-Type: text/html\r\n\r\n" +
                  challenge_page);
    EXPECT_EQ(server_statistics.error_responses, errors + 2);

    request_.status = HTTP_OK;
    // Called only for its effect on the counter, which must stay where the two error answers left
    // it.
    header();
    EXPECT_EQ(server_statistics.error_responses, errors + 2);
}

TEST_F(Request, NoHeaderGivesAnEmptyText) {
    // The flag suppresses the whole output, including the error page that a 404 would carry, and
    // such an answer is not counted as an error either.
    request_.no_header = true;
    request_.status = HTTP_NOT_FOUND;
    long errors = server_statistics.error_responses;
    EXPECT_EQ(header(), "");
    EXPECT_EQ(server_statistics.error_responses, errors);
}

TEST_F(Request, MediaTypesAndFiltersByExtension) {
    // The extension is accepted with or without its dot and in whatever case. A null pointer, as a
    // URL without a dot gives, falls back to the general type.
    EXPECT_STREQ(mime_type(&request_, ".HTM"), "text/html");
    EXPECT_STREQ(mime_type(&request_, "gif"), "image/gif");
    EXPECT_STREQ(mime_type(&request_, ".xyz"), "application/octet-stream");
    EXPECT_STREQ(mime_type(&request_, nullptr), "application/octet-stream");
    set("mime:default", "application/octet-stream");
    set("mime:xyz", "text/x-xyz");
    EXPECT_STREQ(mime_type(&request_, ".xyz"), "text/x-xyz");
    EXPECT_STREQ(mime_type(&request_, ".abc"), "application/octet-stream");

    ASSERT_TRUE(parse("GET /a.PHP HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(filter_for(&request_), nullptr);
    set("filter:php", "php-cgi");
    EXPECT_STREQ(filter_for(&request_), "php-cgi");
    set("filter:.php", "dotted");
    // Both keys exist at this point, and the one written with a dot wins over the one without.
    EXPECT_STREQ(filter_for(&request_), "dotted");
    ASSERT_TRUE(parse("GET /noext HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(filter_for(&request_), nullptr);
}

TEST_F(Request, IfModifiedSinceGives304UnlessTheFileIsNewer) {
    std::string file = make_file("ims.htm", "x", 20230510, 10203000);
    const std::string file_moment = format_http_date(20230510, 10203000);
    // A 304 is given when the date sent is equal to or later than the file's time. A default page
    // is exempt while cache-defaults is 0, and HEAD is never answered with 304.
    struct Case {
        std::string since;
        bool default_page;
        const char* cache_defaults;
        const char* method;
        bool not_modified;
    } cases[] = {
        {file_moment, false, "1", "GET", true},
        {format_http_date(20230510, 10202900), false, "1", "GET", false},
        {format_http_date(20230511, 0), false, "1", "GET", true},
        {format_http_date(20230509, 23595900), false, "1", "GET", false},
        {file_moment, true, "0", "GET", false},
        {file_moment, true, "1", "GET", true},
        {file_moment, false, "1", "HEAD", false},
        {"", false, "1", "GET", false},
        // Not a date: the field is ignored and the file sent, even where the
        // numbers, taken as they stand, would lie after the file's time.
        {"Sun, 06 Nov 99999 08:49:37 GMT", false, "1", "GET", false},
        {"Sun, 06 Nov 2147483647 08:49:37 GMT", false, "1", "GET", false},
        {"Thu, 31 Feb 2030 00:00:00 GMT", false, "1", "GET", false},
        {"Thu, 07 Feb 2030 25:00:00 GMT", false, "1", "GET", false},
        {"Thu, 07 Feb 2030", false, "1", "GET", false},
        {"tomorrow", false, "1", "GET", false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.since + " " + test.method);
        set("server:cache-defaults", test.cache_defaults);
        std::string text = std::string(test.method) + " /ims.htm HTTP/1.0\r\n";
        if (!test.since.empty()) text += "If-Modified-Since: " + test.since + "\r\n";
        ASSERT_TRUE(parse(text + "\r\n"));
        request_.file_name = mem_strdup(file.c_str());
        // Set after parsing because request_init turns the flag on, so rows that expect false
        // would otherwise be run as default pages.
        request_.default_page = test.default_page;
        // Remembered beforehand because a 304 clears the flag. For HEAD it is false from the
        // start, so the check below compares with the earlier value and not simply with true.
        bool sending = request_.send_body;
        check_if_modified(&request_);
        EXPECT_EQ(request_.status, test.not_modified ? HTTP_NOT_MODIFIED : HTTP_OK);
        EXPECT_EQ(request_.send_body, sending && !test.not_modified);
    }
    unlink(file.c_str());
}

TEST_F(Request, AbsoluteUrlsNameTheHostAndAPortAbove80) {
    // The configured name comes first, then the Host field, and a port already in either is kept,
    // so h:99 stays even on port 8080. The colons inside IPv6 brackets are not taken for a port. A
    // path without a leading slash gets one. A path that is already a full URL is copied as it is,
    // and its suffix is dropped.
    struct Case {
        const char* hostname;
        const char* host_field;
        int port;
        const char* path;
        const char* suffix;
        const char* url;
    } cases[] = {
        {"www.example.com", "", 80, "/a", nullptr, "http://www.example.com/a"},
        {"www.example.com", "", 8080, "a", "/", "http://www.example.com:8080/a/"},
        {"", "site.test:8080", 8080, "/x", nullptr, "http://site.test:8080/x"},
        {"", "site.test", 80, "/x", "?q", "http://site.test/x?q"},
        {"h:99", "", 8080, "/x", nullptr, "http://h:99/x"},
        {"", "[::1]:8080", 8080, "/x", nullptr, "http://[::1]:8080/x"},
        {"", "[2001:db8::7]", 80, "/x", nullptr, "http://[2001:db8::7]/x"},
        {"", "", 80, "ftp://elsewhere/f", "/", "ftp://elsewhere/f"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.url);
        set("server:hostname", test.hostname);
        std::string text = "GET / HTTP/1.0\r\n";
        if (*test.host_field) text += std::string("Host: ") + test.host_field + "\r\n";
        ASSERT_TRUE(parse(text + "\r\n"));
        request_.port = test.port;
        char out[HTTP_BUFFER_SIZE];
        absolute_url(&request_, out, test.path, test.suffix);
        EXPECT_STREQ(out, test.url);
    }
    // Without a host name or Host field, the machine's name is used.
    set("server:hostname", "");
    ASSERT_TRUE(parse("GET / HTTP/1.0\r\n\r\n"));
    char out[HTTP_BUFFER_SIZE];
    absolute_url(&request_, out, "/", nullptr);
    EXPECT_EQ(std::string(out), std::string("http://") + local_host_name() + "/");
    // Without translation, the server's address on the connection.
    set("server:translate", "0");
    // Nothing but the setting has changed since the call above, so the lookup in the table takes
    // place at each call and not once per request.
    absolute_url(&request_, out, "/", nullptr);
    EXPECT_EQ(std::string(out), std::string("http://") + local_address_text(request_.socket) + "/");
    // An IPv6 address stands in brackets, before the port.
    request_.local_address = "::1";
    request_.port = 8080;
    absolute_url(&request_, out, "/", nullptr);
    EXPECT_STREQ(out, "http://[::1]:8080/");
    // The address stored in the request is used in place of one asked from the socket. Without
    // colons it is written without brackets, and the port follows in the same way.
    request_.local_address = "192.168.1.20";
    absolute_url(&request_, out, "/", nullptr);
    EXPECT_STREQ(out, "http://192.168.1.20:8080/");
}

TEST_F(Request, FreeDeletesTemporaryFilesAsCgiDebugSays) {
    // The two files follow different rules. With cgi:debug on, the input file is kept whatever the
    // kind of URL, but the output is kept only for URL_CGI. With it off, both are deleted.
    struct Case {
        int url_kind;
        const char* debug;
        bool file_deleted;
        bool input_deleted;
    } cases[] = {
        {URL_PLAIN, "0", true, true},
        {URL_PLAIN, "1", true, false},
        {URL_CGI, "0", true, true},
        {URL_CGI, "1", false, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(std::to_string(test.url_kind) + " " + test.debug);
        set("cgi:debug", test.debug);
        std::string output = make_file("pipe0001", "out", 20240101, 0);
        std::string input = make_file("in0001.cgi", "in", 20240101, 0);
        request_.url_kind = test.url_kind;
        request_.file_name = mem_strdup(output.c_str());
        request_.temporary_file = true;
        request_.cgi_input_file = mem_strdup(input.c_str());
        request_free(&request_);
        // The existence is read before the clean-up below, which removes what debugging has left.
        // Where the file is already gone, unlink merely fails and changes nothing.
        EXPECT_EQ(!file_exists(output.c_str()), test.file_deleted);
        EXPECT_EQ(!file_exists(input.c_str()), test.input_deleted);
        EXPECT_FALSE(request_.temporary_file);
        EXPECT_EQ(request_.file_name, nullptr);
        unlink(output.c_str());
        unlink(input.c_str());
        // The next row fills in the fields directly and does not go through parse, so the freed
        // request must be made usable again here.
        request_init(&request_);
    }
    // A file that is not temporary stays.
    std::string kept = make_file("kept.htm", "x", 20240101, 0);
    request_.file_name = mem_strdup(kept.c_str());
    request_free(&request_);
    EXPECT_TRUE(file_exists(kept.c_str()));
    unlink(kept.c_str());
}

TEST_F(Request, FreeEndsARunningChildAndReleasesEveryText) {
    ChildProcess* child = process_create("/bin/sleep 30", nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, false);
    ASSERT_NE(child, nullptr);
    // Noted now, because request_free clears the process pointer and the number is needed
    // afterwards to look for the child.
    pid_t pid = child->handle;
    ASSERT_TRUE(
        parse("GET /a?b HTTP/1.0\r\nReferer: r\r\nAuthorization: Basic dXNlcjpwYXNz\r\n\r\n"));
    // Attached only after parsing. The parse helper frees the request first and would end the
    // child before the call under test.
    request_.process = child;
    // An array closed by a null pointer, with each text allocated on its own. The request takes
    // over the array and the texts, and a block that request_free missed would show in the memory
    // check of the tear-down.
    char* environment[] = {mem_strdup("A=1"), nullptr};
    request_.environment = static_cast<char**>(mem_alloc(sizeof environment));
    memcpy(request_.environment, environment, sizeof environment);
    request_free(&request_);
    EXPECT_EQ(request_.process, nullptr);
    // Told to end at once; the group is reaped by the next pass that
    // finishes dying groups.
    for (int i = 0; i < 3000 && process_end_dying(false) > 0; i++)
        usleep(10000);
    // Signal 0 sends nothing and only asks whether the process exists. A child that has ended but
    // was not reaped would still answer 0, so -1 proves both steps.
    EXPECT_EQ(kill(pid, 0), -1);  // ended and reaped
    EXPECT_EQ(request_.headers, nullptr);
    EXPECT_EQ(request_.url, nullptr);
    EXPECT_EQ(request_.extension, nullptr);
    request_init(&request_);
}

TEST(RequestBytes, WholeKilobytesAreCountedAndTheRemainderKept) {
    // The statistics are global to the process, so they are put back at the end. The other tests
    // compare differences and would not notice a new start, but they must not lose what was
    // counted.
    ServerStatistics saved = server_statistics;
    server_statistics = ServerStatistics{};
    count_bytes_sent(1000);
    EXPECT_EQ(server_statistics.kilobytes_sent, 0);
    count_bytes_sent(100);
    EXPECT_EQ(server_statistics.kilobytes_sent, 1);
    EXPECT_EQ(server_statistics.bytes_remainder, 76);
    // The 76 bytes left over are added first: 76 + 4,072 = 4,148, which is 4 whole kilobytes and
    // 52 bytes. The total rises from 1 to 5, and no byte is lost to rounding.
    count_bytes_sent(3 * 1024 + 1000);
    EXPECT_EQ(server_statistics.kilobytes_sent, 5);
    EXPECT_EQ(server_statistics.bytes_remainder, 52);
    server_statistics = saved;
}

TEST(RequestTables, StatusIndexesMatchTheirCodes) {
    EXPECT_EQ(http_status_index(200), HTTP_OK);
    EXPECT_EQ(http_status_index(304), HTTP_NOT_MODIFIED);
    EXPECT_EQ(http_status_index(413), HTTP_TOO_LARGE);
    EXPECT_EQ(http_status_index(502), HTTP_OVERLOADED);
    // An unknown code gives -1, which is no valid index, so a caller has to test for it before
    // reading the status table.
    EXPECT_EQ(http_status_index(999), -1);
    EXPECT_STREQ(http_status_table[HTTP_OVERLOADED].text, "Service temporarily overloaded");
}

}  // namespace
