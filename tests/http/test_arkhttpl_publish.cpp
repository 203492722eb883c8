// Tests of arkhttpl_publish: the destination of a publishing request (table
// of destinations against one URL), content fields, the Overwrite field, and
// the operations on a small web root: a replaced file keeps its mode, a body
// that cannot be stored whole leaves the old file and no private file, a
// directory reached through a link is outside the root, and the success
// header announces no body.
#include "http/arkhttpl_publish.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config/tvconfig.h"
#include "kel/kelmem.h"

namespace {

namespace fs = std::filesystem;

TEST(PublishingTarget, DestinationMustNameAFileInTheUrlsDirectory) {
    struct Case {
        const char* destination;
        uint16_t status;
        const char* target;  // when HTTP_OK
    };
    const Case cases[] = {
        {"new.htm", HTTP_OK, "/root/docs/new.htm"},
        {"/docs/new.htm", HTTP_OK, "/root/docs/new.htm"},
        {"new%20name.htm", HTTP_OK, "/root/docs/new name.htm"},
        {"/other/new.htm", HTTP_FORBIDDEN, nullptr},
        {"sub/new.htm", HTTP_FORBIDDEN, nullptr},
        {"../new.htm", HTTP_FORBIDDEN, nullptr},
        {"..", HTTP_FORBIDDEN, nullptr},
        {"%2e%2e", HTTP_FORBIDDEN, nullptr},
        {"%2E%2E%2Fnew.htm", HTTP_FORBIDDEN, nullptr},
        {"..\\new.htm", HTTP_FORBIDDEN, nullptr},
        {"sub%5cnew.htm", HTTP_FORBIDDEN, nullptr},
        {".", HTTP_FORBIDDEN, nullptr},
        {"", HTTP_FORBIDDEN, nullptr},
        {"/", HTTP_FORBIDDEN, nullptr},
        {"/docs/", HTTP_FORBIDDEN, nullptr},
        {"/docs//new.htm", HTTP_FORBIDDEN, nullptr},
        {"http://host/docs/new.htm", HTTP_FORBIDDEN, nullptr},
        {"new%00.htm", HTTP_BAD_REQUEST, nullptr},
    };
    for (const Case& c : cases) {
        std::string target = "unset";
        EXPECT_EQ(c.status, publishing_target("/docs/page.htm", "/root/docs/page.htm",
                                              c.destination, &target))
            << c.destination;
        EXPECT_EQ(c.target ? c.target : "unset", target) << c.destination;
    }
    // The target keeps the mapped directory, whatever the URL's is called.
    std::string target;
    EXPECT_EQ(HTTP_OK, publishing_target("/page.htm", "/srv/www/page.htm", "copy.htm", &target));
    EXPECT_EQ("/srv/www/copy.htm", target);
}

TEST(PublishingFields, ContentFieldsAreJudgedByName) {
    struct Case {
        const char* name;
        uint16_t status;
    };
    const Case cases[] = {
        {"content-type", HTTP_OK},
        {"content-length", HTTP_OK},
        {"content-language", HTTP_OK},
        {"content-md5", HTTP_OK},
        {"content-location", HTTP_OK},
        {"content-range", HTTP_NOT_IMPLEMENTED},
        {"content-encoding", HTTP_NOT_IMPLEMENTED},
        {"content-base", HTTP_NOT_IMPLEMENTED},
        {"content-disposition", HTTP_BAD_REQUEST},
        {"content-", HTTP_BAD_REQUEST},
        {"content-types", HTTP_BAD_REQUEST},
        {"contents", HTTP_OK},
        {"destination", HTTP_OK},
        {"range", HTTP_OK},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.status, content_field_status(c.name)) << c.name;
}

// A publishing request on a web root of its own (a fresh temporary
// directory holding docs/); the tear-down proves every block came back.
class Publish : public ::testing::Test {
  protected:
    void SetUp() override {
        config_value(nullptr, "server:timeout");  // builds the defaults once
        before_ = mem_used();
        root_ = fs::path(::testing::TempDir()) /
                ("publish-" + std::to_string(getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "docs");
        request_init(&request_);
    }
    void TearDown() override {
        request_free(&request_);
        fs::remove_all(root_);
        EXPECT_EQ(mem_used(), before_);
    }
    // Parses the request text (with its body of content_length bytes) and
    // binds it to the root: file_name is the URL's file under it.
    void make_request(const std::string& text, long content_length = 0) {
        request_free(&request_);
        request_init(&request_);
        request_.content_length = content_length;
        ASSERT_TRUE(request_parse(&request_, text.c_str()));
        request_.webpages = mem_strdup(root_.c_str());
        request_.file_name = mem_strdup((root_.string() + request_.url).c_str());
    }
    void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
    std::string read(const fs::path& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Names in docs/ (private files of an upload begin with '.').
    std::string listing() {
        std::string names;
        for (const auto& entry : fs::directory_iterator(root_ / "docs"))
            names += entry.path().filename().string() + " ";
        return names;
    }

    fs::path root_;
    HttpRequest request_{};
    size_t before_ = 0;
};

TEST_F(Publish, OverwriteIsRefusedOnlyByAnFValue) {
    struct Case {
        const char* field;
        bool allowed;
    };
    const Case cases[] = {{"", true},
                          {"Overwrite: F\r\n", false},
                          {"Overwrite: f\r\n", false},
                          {"Overwrite: \"F\"\r\n", false},
                          {"Overwrite: T\r\n", true},
                          {"Overwrite: \"\"F\r\n", true},
                          {"Overwrite: false\r\n", false}};
    for (const Case& c : cases) {
        make_request(std::string("COPY /docs/a.htm HTTP/1.0\r\n") + c.field + "\r\n");
        EXPECT_EQ(c.allowed, overwrite_allowed(&request_)) << c.field;
    }
}

TEST_F(Publish, AReplacedFileKeepsItsMode) {
    write(root_ / "docs/a.txt", "old");
    chmod((root_ / "docs/a.txt").c_str(), 0640);
    make_request("PUT /docs/a.txt HTTP/1.0\r\nContent-Length: 3\r\n\r\nnew", 3);
    EXPECT_EQ(0, update_resource(&request_));
    EXPECT_EQ(HTTP_OK, request_.status);
    EXPECT_EQ("new", read(root_ / "docs/a.txt"));
    struct stat facts {};
    ASSERT_EQ(0, stat((root_ / "docs/a.txt").c_str(), &facts));
    EXPECT_EQ(0640u, facts.st_mode & 0777);
}

TEST_F(Publish, ABodyShorterThanItsLengthLeavesTheOldFile) {
    write(root_ / "docs/a.txt", "old content");
    write(root_ / "spool.cgi", "only part");
    make_request("PUT /docs/a.txt HTTP/1.0\r\n\r\n");
    request_.cgi_input_file = mem_strdup((root_ / "spool.cgi").c_str());
    request_.content_length = 1000;
    EXPECT_EQ(-1, update_resource(&request_));
    EXPECT_EQ(HTTP_FORBIDDEN, request_.status);
    EXPECT_EQ("old content", read(root_ / "docs/a.txt"));
    EXPECT_EQ("a.txt ", listing());
}

TEST_F(Publish, ADirectoryReachedThroughALinkIsOutsideTheRoot) {
    fs::path elsewhere = root_.string() + "-elsewhere";
    fs::create_directories(elsewhere);
    fs::create_symlink(elsewhere, root_ / "docs/out");
    make_request("PUT /docs/out/new.txt HTTP/1.0\r\n\r\n");
    EXPECT_EQ(-1, update_resource(&request_));
    EXPECT_EQ(HTTP_FORBIDDEN, request_.status);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    // The same directory is inside when it is the root itself.
    mem_strfree(&request_.webpages);
    request_.webpages = mem_strdup((root_ / "docs/out").c_str());
    EXPECT_EQ(0, update_resource(&request_));
    EXPECT_EQ(HTTP_NO_CONTENT, request_.status);
    EXPECT_TRUE(fs::exists(elsewhere / "new.txt"));
    fs::remove_all(elsewhere);
}

TEST_F(Publish, TheSuccessHeaderAnnouncesNoBody) {
    write(root_ / "docs/a.txt", "a file of some length");
    make_request("DELETE /docs/a.txt HTTP/1.0\r\n\r\n");
    request_.status = HTTP_OK;
    static char out[HTTP_BUFFER_SIZE];
    response_header(&request_, out);
    std::string header = out;
    EXPECT_EQ(0u, header.find("HTTP/1.0 200 Ok\r\n")) << header;
    EXPECT_NE(std::string::npos, header.find("Content-Length: 0\r\n")) << header;
    EXPECT_EQ(std::string::npos, header.find("Last-Modified")) << header;
    EXPECT_EQ(0, request_.size);
}

}  // namespace
