// Tests of arkhttpl_auth: password comparison (plain text and crypt(3)
// hashes), option keys, protected-area look-up by path and parents, the
// access check with right, wrong, missing and invalid credentials, area
// masks, client certificates, the superuser and the administration rule,
// loading password files, and the switch of the process identity (in child
// processes, since the tests may run as root).
#include "http/arkhttpl_auth.h"

#include <crypt.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/tvconfig.h"
#include "http/arkhttpl.h"
#include "kel/kelini.h"
#include "kel/kelmem.h"
#include "kernel/arklib.h"

namespace {

namespace fs = std::filesystem;

// Builds a real crypt(3) hash for the tests. The prefix picks the method, count 0 asks for that
// method's default cost, and the null random bytes make the library draw its own. The salt
// therefore differs on every run, so a hash can be checked only by hashing the password again, not
// against a fixed string.
std::string hash_of(const char* password, const char* prefix) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    EXPECT_NE(crypt_gensalt_rn(prefix, 0, nullptr, 0, salt, sizeof salt), nullptr);
    // crypt_r needs its work area zeroed before first use. The pointer it returns leads into this
    // local, so the text has to be copied into the returned string before the function ends.
    crypt_data work{};
    const char* hashed = crypt_r(password, salt, &work);
    EXPECT_NE(hashed, nullptr);
    return hashed ? hashed : "";
}

TEST(AuthPasswords, PlainAndHashedComparison) {
    std::string sha512 = hash_of("Wonder1", "$6$");
    std::string sha256 = hash_of("Wonder1", "$5$");
    std::string yescrypt = hash_of("Wonder1", "$y$");
    struct Case {
        const char* stored;
        const char* given;
        bool matches;
    };
    // Equal text is not enough for a match: "-", "*SSL" and a hash compared with its own text are
    // equal pairs that must fail, so neither a marker nor a hash read from the file works as a
    // password. A value starting "$6$" is treated as a hash even when malformed, while
    // "$1$abc$def" is compared as plain text.
    const Case cases[] = {
        {"plainpw", "plainpw", true},
        {"plainpw", "PlainPW", false},
        {"plainpw", "plainpw2", false},
        {"plainpw", "", false},
        {"", "", false},
        {nullptr, "x", false},
        {"x", nullptr, false},
        {"-", "-", false},
        {"*SSL", "*SSL", false},
        {"secret", "*SSL", false},
        {sha512.c_str(), "Wonder1", true},
        {sha512.c_str(), "wonder1", false},
        {sha512.c_str(), sha512.c_str(), false},
        {sha256.c_str(), "Wonder1", true},
        {sha256.c_str(), "Wonder2", false},
        {yescrypt.c_str(), "Wonder1", true},
        {yescrypt.c_str(), "", false},
        // Other "$" values are plain text, so existing files keep working.
        {"$1$abc$def", "$1$abc$def", true},
        {"$6$broken", "$6$broken", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(password_matches(c.stored, c.given), c.matches)
            << (c.stored ? c.stored : "(none)") << " / " << (c.given ? c.given : "(none)");
}

TEST(AuthPasswords, OptionKeys) {
    // "Realm" is in the list because keys are compared without regard to case.
    for (const char* key :
         {"realm", "webmask", "http-update", "all", "http-put", "http-delete", "Realm"})
        EXPECT_TRUE(is_option_key(key)) << key;
    // Only whole keys count: "realms" merely begins with an option key and "update" is merely the
    // tail of one.
    for (const char* key : {"alice", "realms", "", "update"})
        EXPECT_FALSE(is_option_key(key)) << key;
    EXPECT_FALSE(is_option_key(nullptr));
}

// A working directory with a password file of several areas.
class AuthTest : public ::testing::Test {
  protected:
    void SetUp() override {
        config_default("server:webpages");  // the built-in table lives for the run
        // Saved before the directory change below, since TearDown has to leave root_ before
        // deleting it.
        home_ = fs::current_path();
        // Process id and test name together keep parallel runs apart; the removal that follows
        // clears what an aborted run with the same id may have left.
        root_ = fs::temp_directory_path() /
                ("auth-" + std::to_string(getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
        // The tests use bare file names such as "tarvex.aut" and "area.mask", which resolve only
        // while root_ is the working directory.
        fs::current_path(root_);
        // The /admin section refers to both variables as $(NAME). The second is removed in case
        // the caller's environment has it, because the ghost entry depends on its being undefined.
        setenv("TVTEST_ADMIN_PASSWORD", "adm1n", 1);
        unsetenv("TVTEST_UNSET_PASSWORD");
        // Users and options share one key space within a section, so "realm" stands beside
        // "alice". The stream is a temporary that closes at the end of this statement, which puts
        // the whole file on disk before it is loaded.
        std::ofstream("tarvex.aut") << "[/private]\n"
                                       "    realm=Private Zone\n"
                                       "    alice="
                                    << hash_of("Wonder1", "$6$")
                                    << "\n"
                                       "    bob=plainpw\n"
                                       "    carol=-\n"
                                       "    dave=\"\"\n"
                                       "[docs]\n"
                                       "    all=*\n"
                                       "    webmask=10.0.0.*\n"
                                       "[/pub/upload]\n"
                                       "    http-update=1\n"
                                       "    erin=up\n"
                                       "[/admin]\n"
                                       "    root=$(TVTEST_ADMIN_PASSWORD)\n"
                                       "    ghost=$(TVTEST_UNSET_PASSWORD)\n"
                                       "[/ssl]\n"
                                       "    client.example=*SSL\n"
                                       "    frank=*SSL\n"
                                       "[/local]\n"
                                       "    webmask=local\n"
                                       "    all=*\n"
                                       "[/masked]\n"
                                       "    webmask=@area.mask\n"
                                       "    all=*\n";
        // The /masked section names this file with "@", so its mask comes from here and not from
        // the password file.
        std::ofstream("area.mask") << "192.168.*\n";
        // Taken after config_default, whose table stays allocated, and before the first table that
        // TearDown destroys. Moving it either way would make the comparison there fail.
        before_ = mem_used();
        // Starts as true so that the check below proves the load cleared it.
        bool fatal = true;
        passwords_ = load_passwords("tarvex.aut", &fatal);
        EXPECT_FALSE(fatal);
        config_ = sym_create_table();
    }

    // Both tables go before the memory comparison, so a difference means that the test or the code
    // under test kept something. A test that builds its own requests or tables must free them in
    // its body.
    void TearDown() override {
        destroy_symbol_table(passwords_);
        destroy_symbol_table(config_);
        EXPECT_EQ(mem_used(), before_);
        fs::current_path(home_);
        fs::remove_all(root_);
    }

    // A request for url with optional Basic credentials.
    void make_request(HttpRequest* request, const char* url, const char* user = nullptr,
                      const char* password = nullptr) {
        *request = HttpRequest{};
        // The configuration is the test's own table and may hold a superuser password, which
        // is_superuser looks up through the request.
        request->config = config_;
        request_init(request);
        // The strings are allocated copies because the request owns them until request_free. A
        // user or password that is not given stays null, which differs from an empty one: the
        // first means that no credentials were sent.
        request->url = mem_strdup(url);
        if (user) request->user = mem_strdup(user);
        if (password) request->password = mem_strdup(password);
    }

    // Working directory of the test program, restored in TearDown.
    fs::path home_;
    fs::path root_;
    // Value of mem_used before the password file was loaded; TearDown expects exactly this again.
    size_t before_ = 0;
    SymbolTable* passwords_ = nullptr;
    // Empty at the start of each test; tests add settings such as security:superuser to it.
    SymbolTable* config_ = nullptr;
};

TEST_F(AuthTest, ProtectedAreaByLongestPath) {
    struct Case {
        const char* path;
        const char* area;  // none: not protected
    };
    // The look-up drops path components from the end until a section fits, so
    // "/private/sub/deeper/x" ends at "/private". Components must match whole, which leaves
    // "/privateer.htm" open. Case is ignored, and a section written without a leading slash, such
    // as "docs", covers "/docs/guide/x.htm".
    const Case cases[] = {
        {"/private", "/private"},
        {"/private/a.htm", "/private"},
        {"/Private/A.htm", "/private"},
        {"/private/sub/deeper/x", "/private"},
        {"/privateer.htm", nullptr},
        {"/docs/guide/x.htm", "docs"},
        {"/pub/upload/file", "/pub/upload"},
        {"/pub/other", nullptr},
        {"/index.htm", nullptr},
        {"/filename", nullptr},  // the table's own file entries are no areas
        {"/", nullptr},
    };
    HttpRequest request;
    make_request(&request, "/");
    for (const Case& c : cases) {
        // The look-up writes the area's name over the path it is given, so it needs a writable
        // copy. Afterwards the string object still has its old length, which is why the result is
        // read through c_str() up to the null byte.
        std::string path = c.path;
        bool found = find_protected_area(&request, passwords_, path.data());
        EXPECT_EQ(found, c.area != nullptr) << c.path;
        if (c.area) {
            EXPECT_STREQ(path.c_str(), c.area) << c.path;
        }
    }
    request_free(&request);
}

TEST_F(AuthTest, RootSectionCoversEveryPath) {
    SymbolTable* table = sym_create_table();
    // Adding the symbol directly has the effect of a "[/]" section: it is the last parent tried
    // for any path, so it catches what no deeper section covers.
    sym_create(table, "/", "");
    HttpRequest request;
    make_request(&request, "/");
    std::string path = "/any/where.htm";
    EXPECT_TRUE(find_protected_area(&request, table, path.data()));
    EXPECT_STREQ(path.c_str(), "/");
    request_free(&request);
    destroy_symbol_table(table);
}

TEST_F(AuthTest, CredentialsAgainstAreas) {
    struct Case {
        const char* url;
        const char* user;
        const char* password;
        const char* peer;
        Access access;
        // Where a section has no realm option its own name serves, as with "docs" and
        // "/pub/upload". It is set for admitted and refused requests alike, and stays null only
        // for an open path.
        const char* realm;  // none: not set
        bool update;
    };
    const Case cases[] = {
        {"/index.htm", nullptr, nullptr, "10.1.1.1", Access::Open, nullptr, false},
        {"/private/a.htm", nullptr, nullptr, "10.1.1.1", Access::Unauthorized, "Private Zone",
         false},
        {"/private/a.htm", "alice", "Wonder1", "10.1.1.1", Access::Admitted, "Private Zone", false},
        {"/private/a.htm", "alice", "wonder1", "10.1.1.1", Access::Unauthorized, "Private Zone",
         false},
        {"/private/a.htm", "alice", nullptr, "10.1.1.1", Access::Unauthorized, "Private Zone",
         false},
        {"/private/a.htm", "bob", "plainpw", "10.1.1.1", Access::Admitted, "Private Zone", false},
        {"/private/a.htm", "bob", "*SSL", "10.1.1.1", Access::Unauthorized, "Private Zone", false},
        {"/private/a.htm", "carol", "-", "10.1.1.1", Access::Unauthorized, "Private Zone", false},
        {"/private/a.htm", "dave", "", "10.1.1.1", Access::Unauthorized, "Private Zone", false},
        {"/private/a.htm", "realm", "Private Zone", "10.1.1.1", Access::Unauthorized,
         "Private Zone", false},
        {"/private/a.htm", "nobody", "plainpw", "10.1.1.1", Access::Unauthorized, "Private Zone",
         false},
        {"/private/a.htm", "", "plainpw", "10.1.1.1", Access::Unauthorized, "Private Zone", false},
        {"/docs/x.htm", nullptr, nullptr, "10.0.0.5", Access::Admitted, "docs", false},
        {"/docs/x.htm", nullptr, nullptr, "10.1.0.5", Access::Unauthorized, "docs", false},
        {"/pub/upload/f", "erin", "up", "10.1.1.1", Access::Admitted, "/pub/upload", true},
        {"/pub/upload/f", "erin", "down", "10.1.1.1", Access::Unauthorized, "/pub/upload", true},
        {"/local/x", nullptr, nullptr, "10.9.9.9", Access::Admitted, "/local", false},
        {"/local/x", nullptr, nullptr, "10.9.9.8", Access::Unauthorized, "/local", false},
        {"/masked/x", nullptr, nullptr, "192.168.4.4", Access::Admitted, "/masked", false},
        {"/masked/x", nullptr, nullptr, "10.0.0.5", Access::Unauthorized, "/masked", false},
        // A client certificate name sent as a password opens nothing.
        {"/ssl/x", "frank", "*SSL", "10.1.1.1", Access::Unauthorized, "/ssl", false},
    };
    for (const Case& c : cases) {
        HttpRequest request;
        make_request(&request, c.url, c.user, c.password);
        AccessClient client{c.peer, "10.9.9.9", false, nullptr};
        // Starts as the opposite of the expected value, so the check passes only if the call
        // writes the flag, even for open and refused requests.
        bool update = !c.update;
        EXPECT_EQ(check_if_protected(&request, passwords_, client, &update), c.access)
            << c.url << " " << (c.user ? c.user : "-");
        EXPECT_EQ(update, c.update) << c.url;
        if (c.realm) {
            EXPECT_STREQ(request.realm, c.realm) << c.url;
        } else {
            EXPECT_EQ(request.realm, nullptr) << c.url;
        }
        request_free(&request);
    }
}

TEST_F(AuthTest, ClientCertificates) {
    struct Case {
        bool is_ssl;
        const char* subject;
        const char* user;
        const char* password;
        Access access;
    };
    // The user and password columns are null throughout, so only the certificate can admit. The
    // file's "client.example" matches "Client.Example" regardless of case, and the right subject
    // without SSL is refused.
    const Case cases[] = {
        {true, "Client.Example", nullptr, nullptr, Access::Admitted},
        {true, "other.example", nullptr, nullptr, Access::Unauthorized},
        {false, "client.example", nullptr, nullptr, Access::Unauthorized},
        {true, "", nullptr, nullptr, Access::Unauthorized},
        // A subject that is an option key counts as no certificate.
        {true, "realm", nullptr, nullptr, Access::Unauthorized},
    };
    for (const Case& c : cases) {
        HttpRequest request;
        make_request(&request, "/ssl/page.htm", c.user, c.password);
        AccessClient client{"10.1.1.1", "10.9.9.9", c.is_ssl, c.subject};
        // The update flag is optional; callers that do not need it pass null.
        EXPECT_EQ(check_if_protected(&request, passwords_, client, nullptr), c.access) << c.subject;
        request_free(&request);
    }
}

TEST_F(AuthTest, SuperuserOpensEveryArea) {
    // The superuser's password may be stored as a hash, like any password in the file; the
    // administration test below uses plain text.
    sym_create(config_, "security:superuser", hash_of("Master", "$y$").c_str());
    AccessClient client{"10.1.1.1", "10.9.9.9", false, nullptr};
    // Only the password decides. "alice" has a different password of her own in this area, and an
    // empty user name is accepted too.
    for (const char* user : {"anyone", "alice", ""}) {
        HttpRequest request;
        make_request(&request, "/private/a.htm", user, "Master");
        EXPECT_TRUE(is_superuser(&request));
        std::string path = request.url;
        // For the superuser the look-up reports no area at all, yet the full check answers
        // Admitted and not Open, so callers can still tell the path is protected.
        EXPECT_FALSE(find_protected_area(&request, passwords_, path.data()));
        EXPECT_EQ(check_if_protected(&request, passwords_, client, nullptr), Access::Admitted);
        request_free(&request);
    }
    HttpRequest request;
    // One letter in the wrong case makes this an ordinary request from a user the area does not
    // know, hence Unauthorized.
    make_request(&request, "/private/a.htm", "anyone", "master");
    EXPECT_FALSE(is_superuser(&request));
    EXPECT_EQ(check_if_protected(&request, passwords_, client, nullptr), Access::Unauthorized);
    request_free(&request);
}

TEST_F(AuthTest, AdministrationOnlyThroughItsArea) {
    AccessClient client{"10.1.1.1", "10.9.9.9", false, nullptr};
    struct Case {
        const char* user;
        const char* password;
        Access access;
    };
    const Case cases[] = {
        {"root", "adm1n", Access::Admitted},
        {"root", "wrong", Access::Unauthorized},
        {nullptr, nullptr, Access::Unauthorized},
        // A password setting that names no environment value is empty: never a match.
        {"ghost", "", Access::Unauthorized},
    };
    for (const Case& c : cases) {
        HttpRequest request;
        make_request(&request, "/admin/console", c.user, c.password);
        // The agent name marks a request as administration. Here the /admin section covers the
        // path, so the usual credential rules decide.
        request.wsx_agent = mem_strdup("tvadmin");
        EXPECT_EQ(check_if_protected(&request, passwords_, client, nullptr), c.access)
            << (c.user ? c.user : "-");
        request_free(&request);
    }

    // Without an area that covers it, the administration is refused, even to
    // the superuser and even when served under another path.
    SymbolTable* open_file = sym_create_table();
    sym_create(config_, "security:superuser", "Master");
    // "/control" lies outside /admin, which shows that the refusal follows the agent and not the
    // path.
    for (const char* url : {"/admin/console", "/control"}) {
        HttpRequest request;
        make_request(&request, url, "root", "Master");
        request.wsx_agent = mem_strdup("tvadmin");
        EXPECT_EQ(check_if_protected(&request, open_file, client, nullptr), Access::Forbidden)
            << url;
        // No table at all is treated like a table without a covering area.
        EXPECT_EQ(check_if_protected(&request, nullptr, client, nullptr), Access::Forbidden);
        // Freed before the next assignment; otherwise the first copy would be lost and TearDown
        // would find the memory count too high.
        mem_strfree(&request.wsx_agent);
        request.wsx_agent = mem_strdup("otheragent");
        // Same request and same tables with another agent: the path is merely open, so the agent
        // name alone caused the refusal above.
        EXPECT_EQ(check_if_protected(&request, open_file, client, nullptr), Access::Open);
        request_free(&request);
    }
    destroy_symbol_table(open_file);
}

// Records what the code sends to the operator.
class ConsoleProbe {
  public:
    // The queue can exist only once the kernel is up, and its id then becomes the console address,
    // so operator messages arrive here from this point on.
    ConsoleProbe() {
        kernel_init();
        queue_ = create_queue(declare_agent("console-probe"), 0);
        set_console_address(queue_->qid);
    }
    // A probe is local to a test body, so the kernel is shut down before TearDown compares the
    // memory count.
    ~ConsoleProbe() { kernel_term(); }
    // Walks the queue from its head: null asks for the first event, and passing an event asks for
    // the one after it. The body is read as text up to its null byte, giving lines such as "ERROR
    // 'absent.aut' not found ...".
    std::vector<std::string> messages() const {
        std::vector<std::string> lines;
        for (Event* event = next_queued_event(queue_, nullptr); event;
             event = next_queued_event(queue_, event))
            lines.push_back(std::string(event->name) + " " +
                            std::string(reinterpret_cast<const char*>(event->body)));
        return lines;
    }

  private:
    EventQueue* queue_;
};

TEST_F(AuthTest, LoadingPasswordFiles) {
    bool fatal = true;
    SymbolTable* empty = load_passwords("", &fatal);
    ASSERT_NE(empty, nullptr);
    EXPECT_FALSE(fatal);
    EXPECT_EQ(empty->size, 0);
    destroy_symbol_table(empty);

    EXPECT_STREQ(symbol_value(passwords_, "/private:bob", nullptr), "plainpw");
    EXPECT_STREQ(symbol_value(passwords_, "/admin:root", nullptr), "adm1n");

    // Created only now, so the queue holds nothing but the messages of the failing load below.
    ConsoleProbe console;
    // A missing file still yields a table that the caller must destroy. Failure shows only in the
    // flag, which the earlier load had left false.
    SymbolTable* missing = load_passwords("absent.aut", &fatal);
    ASSERT_NE(missing, nullptr);
    EXPECT_TRUE(fatal);
    EXPECT_EQ(
        console.messages(),
        (std::vector<std::string>{"ERROR 'absent.aut' not found - No such file or directory",
                                  "INFO For security reasons, you must define a password file",
                                  "INFO Create a password file, or set 'security:filename=\"\"'"}));
    destroy_symbol_table(missing);
}

TEST_F(AuthTest, ReloadsAChangedPasswordFile) {
    // An untouched file is not read again.
    EXPECT_FALSE(reload_passwords_if_changed(passwords_));
    std::ofstream("tarvex.aut") << "[/private]\n    bob=newpw\n";
    // The rewrite may fall within the same timestamp step as the first load. Moving the time five
    // seconds ahead makes the change visible without a wait.
    fs::last_write_time("tarvex.aut", fs::last_write_time("tarvex.aut") + std::chrono::seconds(5));
    EXPECT_TRUE(reload_passwords_if_changed(passwords_));
    EXPECT_STREQ(symbol_value(passwords_, "/private:bob", nullptr), "newpw");
    // The reload replaces the contents of the same table: sections gone from the file are gone
    // here, and the pointer stays valid for TearDown.
    EXPECT_EQ(lookup_symbol(passwords_, "docs"), nullptr);
}

// A name that cannot be resolved, or a null one, gives 1 and leaves the test process as it was; -1
// means that no switch was asked for.
TEST(AuthIdentity, UnknownUserOrGroup) {
    EXPECT_EQ(set_process_identity("no-such-user-tarvex", "root"), 1);
    EXPECT_EQ(set_process_identity("root", "no-such-group-tarvex"), 1);
    EXPECT_EQ(set_process_identity(nullptr, "root"), 1);
    SymbolTable* config = sym_create_table();
    EXPECT_EQ(switch_process_identity(config), -1);  // `security:setuid` is off by default
    destroy_symbol_table(config);
}

// The switch itself runs in a child process: it cannot be undone.
TEST(AuthIdentityDeathTest, SwitchesGroupThenUser) {
    // In this style the child starts the test program afresh instead of continuing from a bare
    // fork, which is more reliable when threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (geteuid() != 0) GTEST_SKIP() << "switching needs root";
    // The exit code packs three results. A clean switch gives 0 * 100, the matching ids add 10,
    // and the refused switch back returns 2, so 12 is expected. The ids assume that "nobody" and
    // "nogroup" are both 65534 on this system.
    EXPECT_EXIT(
        {
            int result = set_process_identity("nobody", "nogroup");
            bool switched = geteuid() == 65534 && getegid() == 65534 && getuid() == 65534;
            // An unprivileged process cannot switch back.
            int again = set_process_identity("root", "root");
            _exit(result * 100 + (switched ? 10 : 0) + again);
        },
        ::testing::ExitedWithCode(12), "");
}

}  // namespace
