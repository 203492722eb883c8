// Tests of arkftpl: log-in rules, path mapping that never leaves the root,
// the nearest-section permission rule, quotas, listings with aliases and
// links, and reply texts (help, greetings cut at 2,000 characters, quota
// warnings as continuation lines).
#include "ftp/arkftpl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "config/tvconfig.h"
#include "kel/kelini.h"
#include "kel/kelmem.h"

namespace {

// The temporary stream is destroyed at the end of the statement, so the bytes are on disk and the
// file closed before the caller reads it back. Binary mode keeps sizes exact, and an existing file
// is replaced, which the welcome test uses to rewrite main.cfg.
void write_file(const std::string& name, const std::string& text) {
    std::ofstream(name, std::ios::binary) << text;
}

// Gives each test a fresh tree on disk and three tables parsed from files in it. FtpUser objects
// hold plain pointers to these tables; they are locals of the test bodies, so they are gone before
// TearDown destroys the tables.
class FtpUserTest : public ::testing::Test {
  protected:
    void SetUp() override {
        config_default("ftp:root");
        // Must be a writable array: mkdtemp overwrites the X characters in place.
        char pattern[] = "/tmp/ftpl-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir = pattern;
        root = dir + "/root";
        // Parents come before children because mkdir makes one level at a time; the empty entry
        // makes the root itself.
        for (const char* sub : {"", "/pub", "/pub/sub", "/incoming", "/home", "/home/joe"})
            ASSERT_EQ(0, mkdir((root + sub).c_str(), 0755));
        // A sibling of the root, so it can be reached only through the symbolic link in pub or
        // through the /docs alias.
        ASSERT_EQ(0, mkdir((dir + "/outside").c_str(), 0755));
        write_file(dir + "/outside/secret", "secret");
        write_file(root + "/pub/readme.txt", "hello\n");
        // These 3,000 bytes and the 6 of readme.txt are the usage that the quota test expects.
        write_file(root + "/pub/sub/data.bin", std::string(3000, 'x'));
        ASSERT_EQ(0, symlink((dir + "/outside").c_str(), (root + "/pub/escape").c_str()));
        // One section for each log-in rule under test. The hard quota of joe is below his soft one
        // on purpose, the root of boxed is relative to the FTP root, and the last section relies
        // on its variable having no value in the environment.
        write_file(dir + "/users.aut",
                   "[anonymous]\n password = *\n access = G\n"
                   "[joe]\n password = secret\n access = GPD\n use-quotas = 1\n"
                   " soft-quota = 2\n hard-quota = 1\n"
                   "[boxed]\n password = box\n root = home/joe\n access = GPDMR\n"
                   "[open]\n password = \"\"\n access = G\n"
                   "[nopass]\n access = G\n"
                   "[unset]\n password = $(TVTEST_FTP_UNSET_SECRET)\n access = GP\n");
        // Each section names a single user, so that the others must fall through to a higher
        // section or to their own access letters.
        write_file(dir + "/dirs.aut", "[pub]\n joe = G\n[incoming]\n anonymous = u\n");
        write_file(dir + "/main.cfg", "[ftp-alias]\n /docs = " + dir + "/outside\n");
        users = load_config(nullptr, (dir + "/users.aut").c_str());
        directories = load_config(nullptr, (dir + "/dirs.aut").c_str());
        config = load_config(nullptr, (dir + "/main.cfg").c_str());
        ASSERT_TRUE(users && directories && config);
    }
    // Frees whatever the three pointers hold at the end, so a test that replaces a table must
    // destroy the old one itself and store the new one here.
    void TearDown() override {
        destroy_symbol_table(users);
        destroy_symbol_table(directories);
        destroy_symbol_table(config);
        ASSERT_EQ(0, system(("rm -rf '" + dir + "'").c_str()));
    }
    // Starts a session without a password check: the tables and root must be set first, because
    // set_user and start_session work from them. The check is an EXPECT since a fatal ASSERT
    // cannot be used in a function that returns a value.
    FtpUser login(const char* name) {
        FtpUser user;
        user.users = users;
        user.directories = directories;
        user.config = config;
        user.ftp_root = root;
        EXPECT_TRUE(set_user(&user, name));
        start_session(&user);
        return user;
    }
    std::string dir, root;
    SymbolTable *users = nullptr, *directories = nullptr, *config = nullptr;
};

// User names match in any case, passwords only exactly. An entry of "-" stands for no usable
// password and refuses whatever is typed, while "*" takes any text.
TEST_F(FtpUserTest, PasswordEntriesDecideTheLogIn) {
    struct Case {
        const char* user;
        const char* password;
        const char* entry;
        bool ok;
    } cases[] = {
        {"Joe", "secret", "secret", true},
        {"joe", "Secret", "secret", false},
        {"joe", "", "secret", false},
        {"anonymous", "me@x", "*", true},
        {"nopass", "anything", "-", false},
        {"stranger", "x", "-", false},
        {"open", "", "", false},    // empty entry: logged in at USER, never by PASS
        {"unset", "", "-", false},  // an unset secret is no empty password
    };
    for (const Case& c : cases) {
        FtpUser user;
        user.users = users;
        user.config = config;
        // Succeeds even for "stranger", who has no section: an unknown name is refused only later,
        // by check_password.
        ASSERT_TRUE(set_user(&user, c.user));
        EXPECT_EQ(c.entry, user.password_entry) << c.user;
        EXPECT_EQ(c.ok, check_password(&user, c.password)) << c.user << " " << c.password;
        EXPECT_EQ(c.ok ? ftp_reply_230 : ftp_reply_530, user.reply);
    }
    FtpUser none;
    EXPECT_FALSE(set_user(&none, "joe"));  // no user file
    EXPECT_EQ(ftp_reply_501, none.reply);
}

// Paths are resolved as text against the current directory. From /pub, "../../.." drops pub and
// then stays at "/", since extra ".." steps are ignored. A backslash separates like a slash, and
// percent codes are not decoded, so "%2e%2e" is an ordinary name.
TEST_F(FtpUserTest, VirtualPathsNeverClimbAboveTheRoot) {
    FtpUser user = login("anonymous");
    user.current_directory = "/pub";
    struct Case {
        const char* argument;
        const char* path;
    } cases[] = {
        {"", "/pub"},
        {"../../..", "/"},
        {"sub/", "/pub/sub"},
        {"/incoming", "/incoming"},
        {"..\\..\\etc", "/etc"},
        {"./a/./b/../c", "/pub/a/c"},
        {"//x//y", "/x/y"},
        {"%2e%2e", "/pub/%2e%2e"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.path, virtual_path(&user, c.argument)) << c.argument;
    // The mapping does not need the file to exist: there is no etc under this root.
    EXPECT_EQ(root + "/etc", real_path(&user, "/etc"));
    EXPECT_EQ(dir + "/outside/secret", real_path(&user, "/docs/secret"));  // an alias
    // A user with a root of his own gets no aliases, so the same /docs/secret becomes a plain path
    // below home/joe instead of leading outside.
    FtpUser boxed = login("boxed");
    EXPECT_EQ(root + "/home/joe", boxed.full_root);
    EXPECT_FALSE(boxed.aliases);
    EXPECT_EQ(root + "/home/joe/docs/secret", real_path(&boxed, "/docs/secret"));
}

TEST_F(FtpUserTest, LinksOutOfTheTreeAreNotFollowed) {
    FtpUser user = login("anonymous");
    FileInfo info{};
    // The file behind the link does exist, so the verdict comes from where the link leads and not
    // from a missing file.
    EXPECT_EQ(PathVerdict::Refused, examine_virtual(&user, "/pub/escape/secret", &info));
    user.argument = "/pub/escape";
    user.has_argument = true;
    change_directory(&user);
    // The same code as for a directory that does not exist.
    EXPECT_EQ(ftp_reply_550, user.reply);
    EXPECT_EQ(PathVerdict::Found, examine_virtual(&user, "/pub/readme.txt", &info));
}

// The search climbs from the path towards the root and stops at the first section that names the
// user. For joe, /pub/sub has no section, but pub gives him G, which replaces his GPD rather than
// adding to it. The incoming section names only anonymous, so joe keeps GPD there.
TEST_F(FtpUserTest, NearestSectionNamingTheUserApplies) {
    FtpUser joe = login("joe");
    FtpUser anonymous = login("anonymous");
    FtpUser boxed = login("boxed");
    struct Case {
        FtpUser* user;
        const char* path;
        int bits;
    } cases[] = {
        {&joe, "/pub/sub", FTP_GET},                          // section pub names joe
        {&joe, "/incoming", FTP_GET | FTP_PUT | FTP_DELETE},  // pub does not cover it
        {&joe, "/", FTP_GET | FTP_PUT | FTP_DELETE},
        {&anonymous, "/incoming/new.txt", FTP_UPLOAD},
        {&anonymous, "/pub", FTP_GET},
        {&boxed, "/x", FTP_GET | FTP_PUT | FTP_DELETE | FTP_MKDIR | FTP_RMDIR},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.bits, permissions_for(c.user, c.path)) << c.path;
        // Asked again at once, so that a remembered answer must equal the computed one.
        EXPECT_EQ(c.bits, permissions_for(c.user, c.path)) << c.path << " (cached)";
    }
    // Letters count in either case, S gives the same bit as P, and unknown letters give none.
    EXPECT_EQ(permission_bits("gp"), permission_bits("GS"));
    EXPECT_EQ(FTP_ALL, permission_bits("*"));
    EXPECT_EQ(0, permission_bits("xyz"));
}

TEST_F(FtpUserTest, DirectoryCommands) {
    FtpUser user = login("anonymous");
    // Keeps a missing argument (null) apart from an empty one, as the commands read has_argument.
    // It captures user by reference and the current directory carries over, so the order of the
    // calls below matters.
    auto run = [&](void (*command)(FtpUser*), const char* argument) {
        user.argument = argument ? argument : "";
        user.has_argument = argument != nullptr;
        command(&user);
        return ftp_reply_code(user.reply);
    };
    // Without an argument the command goes to the top directory.
    EXPECT_EQ(250, run(change_directory, nullptr));
    EXPECT_EQ("/", user.current_directory);
    EXPECT_EQ(250, run(change_directory, "pub/sub"));
    EXPECT_EQ(250, run(move_up, nullptr));
    EXPECT_EQ("/pub", user.current_directory);
    EXPECT_EQ(250, run(change_directory, "../../.."));
    EXPECT_EQ("/", user.current_directory);
    EXPECT_EQ(550, run(change_directory, "missing"));
    // The directory exists, so the answer is 553 for lack of permission, not 550 as for a missing
    // one.
    EXPECT_EQ(553, run(change_directory, "incoming"));  // U does not let one in
    EXPECT_EQ(553, run(make_directory, "pub/new"));
    // This user may not make directories at all, yet gets 501: the missing argument is noticed
    // before the permission.
    EXPECT_EQ(501, run(make_directory, nullptr));
    FtpUser boxed = login("boxed");
    // Assigning to the captured object makes the following commands run as boxed, who holds the M
    // and R letters.
    user = boxed;
    EXPECT_EQ(250, run(make_directory, "made"));
    EXPECT_TRUE(is_directory((root + "/home/joe/made").c_str()));
    // Making what already exists answers 553, while removing what is gone answers 550.
    EXPECT_EQ(553, run(make_directory, "made"));
    EXPECT_EQ(250, run(remove_directory, "made"));
    EXPECT_EQ(550, run(remove_directory, "made"));
}

// "A N" gives 9, which is 1 for A plus 8 for the N, and so stays distinct from plain "A".
TEST_F(FtpUserTest, TypeAndPortArguments) {
    FtpUser user = login("anonymous");
    struct Case {
        const char* argument;
        int type;  // 0: refused
    } types[] = {{"A", 1}, {"i", 4}, {"A N", 9}, {"Q", 0}, {"", 0}};
    for (const Case& c : types) {
        // An impossible value, so a type left over from the case before cannot pass for a new one.
        user.type = -1;
        user.reply = ftp_reply_200;
        user.argument = c.argument;
        user.has_argument = *c.argument != '\0';
        set_type(&user);
        EXPECT_EQ(c.type ? 200 : 501, ftp_reply_code(user.reply)) << c.argument;
        if (c.type) {
            EXPECT_EQ(c.type, user.type);
        }
    }
    SockAddress client{};
    ASSERT_TRUE(sock_address_parse("127.0.0.1", &client));
    struct Port {
        const char* argument;
        bool ok;
    } ports[] = {
        {"127,0,0,1,4,1", true}, {"127,0,0,2,4,1", false},   {"10,0,0,1,4,1", false},
        {"127,0,0,1,4", false},  {"127,0,0,1,256,1", false}, {"127,0,0,1,4,1,9", false},
        {"a,b,c,d,e,f", false},  {"127,0,0,1,-4,1", false},  {"127,0,0,1,0,0", false},
    };
    for (const Port& p : ports) {
        user.reply = ftp_reply_200;
        user.data_port = 0;
        user.argument = p.argument;
        user.has_argument = true;
        set_data_port(&user, client);
        EXPECT_EQ(p.ok ? 200 : 501, ftp_reply_code(user.reply)) << p.argument;
        if (p.ok) {
            EXPECT_EQ(1025, user.data_port);
        }
    }
}

TEST_F(FtpUserTest, QuotasAndTheirWarnings) {
    FtpUser joe = login("joe");
    // The file gives quotas in units of 1,048,576 bytes.
    EXPECT_EQ(2 * 1048576, joe.soft_quota);  // hard quota raised to the soft one
    EXPECT_EQ(2 * 1048576, joe.hard_quota);
    // Only the two files inside the root count; the 6 bytes behind the link in pub do not.
    EXPECT_EQ(6 + 3000, joe.usage);
    // Above both limits, so both warning lines appear. They carry "257-" because in FTP a hyphen
    // after the code announces more lines, and the line with a space ends the reply.
    joe.usage = 3 * 1048576;
    joe.reply = ftp_reply_257;
    EXPECT_EQ(
        "257-***  Warning - FTP disk quota exceeded  ***\r\n"
        "257-***   Uploads are no longer permitted   ***\r\n"
        "257 \"/\" is the current directory\r\n",
        format_reply(&joe, "Tarvex/Pro"));
}

TEST_F(FtpUserTest, ListingsShowAliasesAndHideWhatIsOutOfReach) {
    FtpUser user = login("anonymous");
    std::string names = listing_text(&user, false);
    // The root holds no docs directory; the name comes from the alias alone and is sorted in with
    // the real ones.
    EXPECT_EQ("docs\r\nhome\r\nincoming\r\npub\r\n", names) << "aliases listed as directories";
    std::string full = listing_text(&user, true);
    EXPECT_NE(std::string::npos, full.find("tarvex   alias"));
    user.argument = "pub";
    user.has_argument = true;
    // Directories come before files, hence sub ahead of readme.txt.
    EXPECT_EQ("sub\r\nreadme.txt\r\n", listing_text(&user, false));  // the link is left out
    // The options in the argument ask for the long form even though the call passes false, and
    // what follows them is a pattern matched in the current directory.
    user.argument = "-la *.txt";
    user.current_directory = "/pub";
    std::string pattern = listing_text(&user, false);
    EXPECT_EQ(0u, pattern.find("-rw"));
    EXPECT_NE(std::string::npos, pattern.find("readme.txt\r\n"));
    EXPECT_EQ(std::string::npos, pattern.find("sub"));
    // Writes the same text to a file in the given directory and marks it as temporary. No transfer
    // runs here to remove it, so the test does.
    ASSERT_TRUE(make_listing(&user, false, dir.c_str()));
    EXPECT_TRUE(user.temporary_file);
    EXPECT_EQ(static_cast<int64_t>(pattern.size()), file_size(user.current_file.c_str()));
    unlink(user.current_file.c_str());
}

// A missing argument is shown as "(none)", and a long unknown command is echoed only in part. The
// 331 text depends on the user being anonymous.
TEST_F(FtpUserTest, ReplyTexts) {
    FtpUser user = login("anonymous");
    struct Case {
        int reply;
        const char* argument;
        const char* text;
    } cases[] = {
        {ftp_reply_550, "x", "550 x: No such file or directory\r\n"},
        {ftp_reply_553, nullptr, "553 (none): Permission denied\r\n"},
        {ftp_reply_500, "yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy",
         "500 'yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy' is not a valid command\r\n"},
        {ftp_reply_215, nullptr, "215 UNIX Type: L8\r\n"},
        {ftp_reply_150, nullptr, "150 Preparing to transfer binary file\r\n"},
        {ftp_reply_331, nullptr, "331 Anonymous access ok: give e-mail address as password\r\n"},
    };
    for (const Case& c : cases) {
        user.reply = c.reply;
        user.argument = c.argument ? c.argument : "";
        user.has_argument = c.argument != nullptr;
        EXPECT_EQ(c.text, format_reply(&user, "Tarvex/Pro"));
    }
    user.reply = ftp_reply_214;
    std::string help = format_reply(&user, "Tarvex/Pro");
    EXPECT_EQ(0u, help.find("214-The following commands are recognized"));
    // Names stand eight to a row; the last, shorter row ends without padding, and the closing line
    // has a space after the code.
    EXPECT_NE(std::string::npos, help.find("\r\n    PORT    STOR    MLFL*   MRCP*   DELE    "
                                           "NLST    NOOP    SIZE    \r\n"
                                           "    EPSV    EPRT\r\n214 Tarvex/Pro\r\n"));
}

// EPRT takes the control connection's own network protocol and address
// (written any way); PORT and the other protocol are refused with the reply
// that names what to use.
TEST_F(FtpUserTest, ExtendedPortFollowsTheConnectionsFamily) {
    FtpUser user = login("anonymous");
    SockAddress ipv4{}, ipv6{};
    ASSERT_TRUE(sock_address_parse("127.0.0.1", &ipv4));
    ASSERT_TRUE(sock_address_parse("::1", &ipv6));
    // The first character of the argument is the delimiter, so "!" serves as well as "|".
    // Addresses are compared after parsing, so the long form of ::1 is accepted, but mapped IPv4,
    // brackets and a zone are not. Protocol 1 over IPv6 is known but wrong and gets 522; protocol
    // 3 is unknown and gets 501.
    struct Case {
        bool over_ipv6;
        const char* command;
        const char* argument;
        const char* reply;  // the whole reply line; "200" for accepted
    } cases[] = {
        {true, "EPRT", "|2|::1|5000|", "200"},
        {true, "EPRT", "!2!0:0:0:0:0:0:0:1!5000!", "200"},
        {true, "EPRT", "|2|::2|5000|", "501 Syntax error in parameters or arguments"},
        {true, "EPRT", "|2|::ffff:127.0.0.1|5000|", "501 Syntax error in parameters or arguments"},
        {true, "EPRT", "|2|[::1]|5000|", "501 Syntax error in parameters or arguments"},
        {true, "EPRT", "|2|fe80::1%lo|5000|", "501 Syntax error in parameters or arguments"},
        {true, "EPRT", "|2|::1|0|", "501 Syntax error in parameters or arguments"},
        {true, "EPRT", "|3|::1|5000|", "501 Syntax error in parameters or arguments"},
        {true, "EPRT", "|1|127.0.0.1|5000|", "522 Network protocol not supported, use (2)"},
        {true, "PORT", "127,0,0,1,4,1", "501 PORT is for IPv4 connections: use EPRT"},
        {false, "EPRT", "|2|::1|5000|", "522 Network protocol not supported, use (1)"},
        {false, "EPRT", "|1|127.0.0.1|5000|", "200"},
    };
    for (const Case& c : cases) {
        user.ipv6 = c.over_ipv6;
        user.reply = ftp_reply_200;
        // Cleared for each case, so the port checked below must come from this argument.
        user.data_port = 0;
        user.command = c.command;
        user.argument = c.argument;
        user.has_argument = true;
        const SockAddress& client = c.over_ipv6 ? ipv6 : ipv4;
        if (std::string(c.command) == "PORT")
            set_data_port(&user, client);
        else
            set_extended_data_port(&user, client);
        std::string reply = format_reply(&user, "Tarvex/Pro");
        // Compares only the start of the reply, which lets "200" stand for any accepted text.
        EXPECT_EQ(0u, reply.find(c.reply)) << c.argument << ": " << reply;
        if (std::string(c.reply) == "200") {
            EXPECT_EQ(5000, user.data_port);
            EXPECT_TRUE(sock_address_same(client, user.data_address));
        }
    }
}

TEST_F(FtpUserTest, WelcomeFileIsCutAfterTwoThousandCharacters) {
    // The "#" line must not be sent: the reply is expected to begin with the "a" line.
    std::string text = "# a comment line\n";
    // Each line repeats another letter, so the checks below can tell the first line from the
    // second.
    for (int i = 0; i < 40; i++)
        text += std::string(60, static_cast<char>('a' + i % 26)) + "\n";
    write_file(dir + "/hello.txt", text);
    write_file(dir + "/main.cfg", "[ftp]\n welcome = @" + dir + "/hello.txt\n");
    // The old table is destroyed before its pointer is overwritten, and the user is made only
    // after the reload, so nothing keeps the old address.
    destroy_symbol_table(config);
    config = load_config(nullptr, (dir + "/main.cfg").c_str());
    // No user is set, as the greeting goes out before anyone has logged in.
    FtpUser user;
    user.config = config;
    user.reply = ftp_reply_220;
    std::string reply = format_reply(&user, "Tarvex/Pro");
    // 66 characters counted per line: the 31st line passes 2,000.
    size_t lines = 0;
    for (size_t at = reply.find("\r\n"); at != std::string::npos; at = reply.find("\r\n", at + 1))
        lines++;
    // Thirty lines count 30 * 66 = 1,980, still within the limit; the next brings 2,046 and is the
    // last one sent. The extra 1 is the closing line.
    EXPECT_EQ(31u + 1, lines);
    EXPECT_EQ(0u, reply.find("220- aaaa"));
    // Only the first line carries "220-"; the following ones start with a space.
    EXPECT_NE(std::string::npos, reply.find("\r\n bbbb"));
    // The closing line is 16 characters long with its CR LF, so this places it at the very end of
    // the reply.
    EXPECT_EQ(reply.size() - 16, reply.rfind("220 Tarvex/Pro\r\n"));
}

}  // namespace
