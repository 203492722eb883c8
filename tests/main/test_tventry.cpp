// Tests of tventry: the command-line reading rules (one table of command
// lines and their outcomes, and the values each switch collects), the
// working directory, and the order and flags of the top-level agents.
#include "main/tventry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/tvconfig.h"
#include "kel/kelmem.h"

namespace {

namespace fs = std::filesystem;

EntryArguments parse(std::vector<const char*> words) {
    words.insert(words.begin(), "tvpro");
    return parse_entry_arguments(static_cast<int>(words.size()), words.data());
}

struct CommandCase {
    std::vector<const char*> words;
    EntryCommand expected;
};

TEST(TventryParse, OutcomeOfEachCommandLine) {
    using enum EntryCommand;
    const CommandCase cases[] = {
        {{}, Run},
        {{"-q", "-s", "-S", "-t", "-w", "dir"}, Run},
        {{"-h"}, Help},
        {{"-help"}, Help},  // only the character after "-" counts
        {{"-v"}, Version},
        {{"-q", "-version"}, Version},
        {{"-r"}, ArgumentMissing},
        // A value may not begin with "-": reading stops with -r still waiting.
        {{"-r", "-q"}, ArgumentMissing},
        {{"-r", "-v"}, ArgumentMissing},  // -v taken as a (refused) value
        {{"-x", "-b"}, ArgumentMissing},
        {{"webpages"}, InvalidArguments},
        {{"-r", "pages", "extra"}, InvalidArguments},
        {{"-x"}, InvalidArguments},
        {{"-"}, InvalidArguments},
        {{"-W", "dir"}, InvalidArguments},  // switches are case sensitive
        {{"-x", "-q"}, InvalidArguments},   // an unknown switch does not stop the reading
        {{"-x", "-v"}, Version},            // ... so a later -v still answers
        {{"dir", "-v"}, InvalidArguments},  // a bare argument does stop it
    };
    for (const CommandCase& c : cases) {
        std::string line;
        for (const char* word : c.words)
            line += std::string(word) + " ";
        EXPECT_EQ(c.expected, parse(c.words).command) << "command line: " << line;
    }
}

TEST(TventryParse, SwitchesCollectTheirValues) {
    EntryArguments arguments = parse({"-web", "/srv/w", "-root", "pages", "-c", "scripts", "-b",
                                      "5000", "-f", "ftpfiles", "-q", "-t", "-s"});
    ASSERT_EQ(EntryCommand::Run, arguments.command);
    const EntryOptions& options = arguments.options;
    EXPECT_EQ("/srv/w", options.working_directory.value_or("?"));
    EXPECT_EQ("pages", options.webpages.value_or("?"));
    EXPECT_EQ("scripts", options.cgi_bin.value_or("?"));
    EXPECT_EQ("5000", options.port_base.value_or("?"));
    EXPECT_EQ("ftpfiles", options.ftp_root.value_or("?"));
    EXPECT_EQ("1", options.background.value_or("?"));
    EXPECT_TRUE(options.quiet);
    EXPECT_TRUE(options.socket_trace);

    // The last of -s and -S wins; an empty value is a value.
    EntryOptions later = parse({"-s", "-S", "-r", ""}).options;
    EXPECT_EQ("0", later.background.value_or("?"));
    EXPECT_EQ("", later.webpages.value_or("?"));
    EntryOptions none = parse({}).options;
    EXPECT_FALSE(none.webpages || none.background || none.quiet || none.socket_trace);
}

class TventryAgentTable : public ::testing::Test {
  protected:
    void SetUp() override { start_used = mem_used(); }
    void TearDown() override {
        destroy_symbol_table(config);
        config_shutdown();  // look-ups built the table of defaults
        EXPECT_EQ(start_used, mem_used());
    }
    void set(const char* key, const char* value) {
        if (!config) config = sym_create_table();
        ASSERT_NE(nullptr, sym_create(config, key, value));
    }
    size_t start_used = 0;
    SymbolTable* config = nullptr;
};

TEST_F(TventryAgentTable, TopLevelAgentsAreDeclaredInOrderWhenTheirFlagIsOn) {
    static std::vector<std::string> calls;
    calls.clear();
    auto record_a = [](const EntryOptions& o) { calls.push_back("a:" + o.webpages.value_or("")); };
    auto record_b = [](const EntryOptions&) { calls.push_back("b"); };
    auto record_c = [](const EntryOptions&) { calls.push_back("c"); };
    auto record_d = [](const EntryOptions&) { calls.push_back("d"); };
    const TopLevelAgent agents[] = {
        {"off", "lrwp:enabled", record_d},              // "0" in the table
        {"on", "security:admin", record_c},             // "1x": only the first character counts
        {"default-off", "ssl-http:enabled", record_d},  // built-in "0"
        {"absent", nullptr, nullptr},                   // not built yet
        {"always-1", nullptr, record_a},
        {"default-on", "ftp:enabled", record_b},  // built-in "1"
    };
    set("lrwp:enabled", "0");
    set("security:admin", "1x");
    EntryOptions options;
    options.webpages = "pages";
    EXPECT_EQ(3, declare_top_level_agents(agents, options, config));
    EXPECT_EQ((std::vector<std::string>{"c", "a:pages", "b"}), calls);
}

TEST(TventryAgents, DeclarationOrderFlagsAndStartUpRoutines) {
    struct Expected {
        std::string name;
        std::string key;
        bool built;  // this build has the agent's start-up routine
    };
    const std::vector<Expected> expected = {
        {"tvlrwp", "lrwp:enabled", true},
        {"tvadmin", "security:admin", true},
        {"arkssl", "ssl-http:enabled", true},
        {"tverror", "", true},
        {"arkhttp", "", true},
        {"arkftpc", "", true},
    };
    auto agents = top_level_agents();
    ASSERT_EQ(expected.size(), agents.size());
    for (size_t index = 0; index < agents.size(); index++) {
        EXPECT_EQ(expected[index].name, agents[index].name);
        EXPECT_EQ(expected[index].key, agents[index].enabled_key ? agents[index].enabled_key : "");
        EXPECT_EQ(expected[index].built, agents[index].startup != nullptr) << agents[index].name;
    }
}

TEST(TventryValues, WorkingDirectory) {
    fs::path start = fs::current_path();
    fs::path base = fs::temp_directory_path() / ("tventry-" + std::to_string(getpid()));
    fs::create_directories(base / "work");
    std::ofstream(base / "plain") << "x";

    EntryOptions options;
    EXPECT_EQ(0, enter_working_directory(options));  // none given
    options.working_directory = "";
    EXPECT_EQ(0, enter_working_directory(options));  // empty: stays
    EXPECT_EQ(start, fs::current_path());
    options.working_directory = (base / "missing").string();
    EXPECT_EQ(ENOENT, enter_working_directory(options));
    options.working_directory = (base / "plain").string();
    EXPECT_EQ(ENOTDIR, enter_working_directory(options));
    EXPECT_EQ(start, fs::current_path());
    options.working_directory = (base / "work").string();
    EXPECT_EQ(0, enter_working_directory(options));
    EXPECT_EQ(fs::canonical(base / "work"), fs::current_path());

    fs::current_path(start);
    fs::remove_all(base);
}

}  // namespace
