// Tests of keldir: directory searches, loading and sorting lists by keys,
// exact listing lines, directory trees, and sizes and counts of trees with
// hidden entries and a symbolic-link loop.  Each test works in its own
// mkdtemp directory; tracked memory is compared before and after.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "kel/keldir.h"
#include "kel/kelfile.h"
#include "kel/kelmem.h"

namespace {

// A list or string that a test gets from the library must be freed before the test ends: TearDown
// compares mem_used() with the value SetUp took, so a leak fails the test even when its own checks
// passed.
class KeldirDisk : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/keldir-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        memory = mem_used();
    }
    void TearDown() override {
        std::filesystem::remove_all(root);
        EXPECT_EQ(mem_used(), memory);
    }
    std::string path(const std::string& name) const { return root + "/" + name; }
    void write(const std::string& name, size_t bytes) const {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file, so its size is already right when the caller goes on.
        std::ofstream(path(name), std::ios::binary) << std::string(bytes, 'x');
    }
    void make_dir(const std::string& name) const { ASSERT_EQ(mkdir(path(name).c_str(), 0755), 0); }
    // Sets access and modification time to the same whole second, so that orderings by time do not
    // depend on how fast the files were written.
    void set_mtime(const std::string& name, time_t when) const {
        timeval times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(utimes(path(name).c_str(), times), 0);
    }

    std::string root;
    size_t memory = 0;
};

// The list is a ring whose head, list->entries, carries no entry of its own: the walk stops on
// coming back to it, and an empty list gives an empty vector. The cast relies on the ring links
// standing at the start of DirNode.
std::vector<std::string> names_of(const DirList* list) {
    std::vector<std::string> names;
    for (const RingNode* node = list->entries.next; node != &list->entries; node = node->next)
        names.emplace_back(reinterpret_cast<const DirNode*>(node)->entry.file_name);
    return names;
}

// The date column as the listing must show it, from the C library.
std::string listing_date(time_t when, bool with_year) {
    tm local{};
    localtime_r(&when, &local);
    char text[64];
    // %e pads the day to two characters and the year form has an extra space, so both forms are
    // equally wide: "Mar  5  1999" and "Mar  5 14:05" are 12 characters each.
    strftime(text, sizeof text, with_year ? "%b %e  %Y" : "%b %e %H:%M", &local);
    return text;
}

// A listing entry made by hand, as the FTP server makes its alias entries.
DirEntry alias_entry(const char* name, time_t modified) {
    // Zeroes the fields not set below, such as the size. The name is borrowed and not copied, so
    // the caller's string must outlive the entry.
    DirEntry entry{};
    entry.owner = const_cast<char*>("tarvex");
    entry.group = const_cast<char*>("alias");
    entry.file_name = const_cast<char*>(name);
    // 16895 is octal 040777, which the listing test expects to see as drwxrwxrwx.
    entry.mode = 16895;
    entry.links = 1;
    entry.modified = modified;
    return entry;
}

TEST_F(KeldirDisk, SearchReadsEveryEntryButDotAndDotDot) {
    write("a.txt", 3);
    // Sets the mode explicitly, because the mode a new file gets depends on the umask of whoever
    // runs the test.
    ASSERT_EQ(chmod(path("a.txt").c_str(), 0644), 0);
    write(".hidden", 1);
    make_dir("sub");
    DirEntry entry;
    ASSERT_TRUE(open_dir(&entry, root.c_str()));
    std::set<std::string> names;
    // A successful open_dir has already filled in the first entry, so the body runs before the
    // first read_dir; a plain while loop would lose that entry.
    do {
        names.insert(entry.file_name);
        if (std::string(entry.file_name) == "a.txt") {
            EXPECT_EQ(entry.size, 3);
            EXPECT_EQ(entry.mode & (FILE_MODE_REGULAR | 0777), FILE_MODE_REGULAR | 0644);
            EXPECT_EQ(entry.attributes, 0);
            EXPECT_EQ(entry.links, 1);
            const passwd* user = getpwuid(geteuid());
            ASSERT_NE(user, nullptr);
            EXPECT_STREQ(entry.owner, user->pw_name);
        }
        if (std::string(entry.file_name) == "sub") {
            EXPECT_TRUE(entry.mode & FILE_MODE_DIRECTORY);
            EXPECT_EQ(entry.attributes, DIR_ATTR_DIRECTORY);
        }
        if (std::string(entry.file_name) == ".hidden") {
            EXPECT_EQ(entry.attributes, DIR_ATTR_HIDDEN);
        }
    } while (read_dir(&entry));
    close_dir(&entry);
    // The second close is deliberate: closing a search that is already closed must do no harm.
    close_dir(&entry);
    EXPECT_EQ(names, (std::set<std::string>{"a.txt", ".hidden", "sub"}));

    make_dir("empty");
    // Both an empty directory and a failed open return false, and errno tells them apart. Starting
    // from a non-zero errno proves that open_dir itself sets it to 0 for the empty one.
    errno = EINVAL;
    EXPECT_FALSE(open_dir(&entry, path("empty").c_str()));
    EXPECT_EQ(errno, 0);
    EXPECT_FALSE(open_dir(&entry, path("missing").c_str()));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(read_dir(&entry));
}

// A link is sorted and described as what it points to, so to-dir stands among the directories. The
// broken link has no target to describe it and is placed with the files.
TEST_F(KeldirDisk, LinksAreMarkedAndDescribedByTheirTargets) {
    write("file", 4);
    make_dir("dir");
    ASSERT_EQ(symlink("nowhere", path("broken").c_str()), 0);
    ASSERT_EQ(symlink("file", path("to-file").c_str()), 0);
    ASSERT_EQ(symlink("dir", path("to-dir").c_str()), 0);
    DirList* list = load_dir_list(root.c_str(), "n");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(names_of(list),
              (std::vector<std::string>{"dir", "to-dir", "broken", "file", "to-file"}));
    struct Case {
        uint8_t attributes;
        uint16_t kind;  // regular or directory bit of the mode
    };
    // The rows follow the order of the names checked above, since the loop below steps through the
    // ring and this table together.
    const Case expected[] = {
        {DIR_ATTR_DIRECTORY, FILE_MODE_DIRECTORY},
        {DIR_ATTR_DIRECTORY | DIR_ATTR_LINK, FILE_MODE_DIRECTORY},
        {DIR_ATTR_LINK, 0},  // the link itself: neither kind
        {0, FILE_MODE_REGULAR},
        {DIR_ATTR_LINK, FILE_MODE_REGULAR},
    };
    const RingNode* ring = list->entries.next;
    for (const Case& c : expected) {
        const DirEntry& entry = reinterpret_cast<const DirNode*>(ring)->entry;
        // The read-only bit is masked out because this test makes no claim about it.
        EXPECT_EQ(entry.attributes & ~DIR_ATTR_READ_ONLY, c.attributes) << entry.file_name;
        EXPECT_EQ(entry.mode & (FILE_MODE_DIRECTORY | FILE_MODE_REGULAR), c.kind)
            << entry.file_name;
        ring = ring->next;
    }
    free_dir_list(list);
}

// Lower-case keys sort upwards and upper-case keys downwards, with later keys settling ties.
// Sizes, times and names each rank the files differently (by size noext, A, c, b; by time noext,
// b, c, A), so a key that used the wrong field would show. The unknown key "?" leaves the order to
// the name key.
TEST_F(KeldirDisk, ListsSortByKeysWithDirectoriesFirst) {
    time_t now = time(nullptr);
    write("b.txt", 30);
    write("A.htm", 10);
    write("c.gif", 20);
    write("noext", 5);
    make_dir("zdir");
    make_dir("Adir");
    set_mtime("b.txt", now - 300);
    set_mtime("A.htm", now - 100);
    set_mtime("c.gif", now - 200);
    set_mtime("noext", now - 400);
    struct {
        const char* keys;
        std::vector<std::string> order;
    } cases[] = {
        {"n", {"Adir", "zdir", "A.htm", "b.txt", "c.gif", "noext"}},
        {"N", {"zdir", "Adir", "noext", "c.gif", "b.txt", "A.htm"}},
        {"sn", {"Adir", "zdir", "noext", "A.htm", "c.gif", "b.txt"}},
        {"Sn", {"Adir", "zdir", "b.txt", "c.gif", "A.htm", "noext"}},
        {"Tn", {"Adir", "zdir", "A.htm", "c.gif", "b.txt", "noext"}},
        {"tn", {"Adir", "zdir", "noext", "b.txt", "c.gif", "A.htm"}},
        {"?n", {"Adir", "zdir", "A.htm", "b.txt", "c.gif", "noext"}},
    };
    for (const auto& c : cases) {
        DirList* list = load_dir_list(root.c_str(), c.keys);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(names_of(list), c.order) << c.keys;
        EXPECT_EQ(list->count, 6u);
        free_dir_list(list);
    }
    // Extensions decide among the files that have one; the name key then
    // places the one without.
    DirList* list = load_dir_list(root.c_str(), "xn");
    ASSERT_NE(list, nullptr);
    std::vector<std::string> files = names_of(list);
    // Directories come first under any key, so the first two names are Adir and zdir.
    files.erase(files.begin(), files.begin() + 2);
    std::vector<std::string> with_extension;
    for (const auto& name : files)
        if (name != "noext") with_extension.push_back(name);
    EXPECT_EQ(with_extension, (std::vector<std::string>{"c.gif", "A.htm", "b.txt"}));
    free_dir_list(list);
}

TEST_F(KeldirDisk, LoadFailsCleanly) {
    EXPECT_EQ(load_dir_list(path("missing").c_str(), "n"), nullptr);
    write("a", 1);
    write("b", 1);
    write("c", 1);
    // Moves the simulated allocation failure one step later on each pass. A load may return null
    // or the complete list of three, but not a shortened one, and TearDown notices anything a
    // failed load left allocated.
    for (long fail = 0; fail < 20; fail++) {
        mem_fail_after(fail);
        DirList* list = load_dir_list(root.c_str(), "n");
        // Switches the simulated failure off before anything else runs, so that it cannot hit
        // later allocations.
        mem_fail_after(-1);
        if (list) {
            EXPECT_EQ(list->count, 3u);
            free_dir_list(list);
        }
    }
    free_dir_list(nullptr);
}

TEST(KeldirLine, ListingLinesAreExact) {
    // The two ages lie on either side of the point where a listing changes from clock time to
    // year: 200 days must show the year, 150 days the time. Neither is close to the limit, so the
    // result does not depend on the day of the run.
    time_t old = time(nullptr) - 200L * 86400;
    time_t recent = time(nullptr) - 150L * 86400;
    DirEntry alias = alias_entry("pub", old);
    EXPECT_EQ(std::string(format_dir_line(&alias, false)),
              "drwxrwxrwx   1 tarvex   alias           0 " + listing_date(old, true) + " pub");
    EXPECT_EQ(std::string(format_dir_line(&alias, true)),
              "drwxrwxrwx   1 tarvex   alias           0 " + listing_date(old, true) + " pub/");

    // The newline must come out as \012, or one entry would take two lines. The long owner is cut
    // to eight characters and the short group padded to eight, which keeps the columns aligned;
    // the execute bits earn the closing "*".
    DirEntry file = alias_entry("run\nme", recent);
    file.mode = FILE_MODE_REGULAR | 0750;
    file.size = 123456789;
    file.links = 12;
    file.owner = const_cast<char*>("averylongowner");
    file.group = const_cast<char*>("g");
    EXPECT_EQ(std::string(format_dir_line(&file, true)),
              "-rwxr-x---  12 averylon g        123456789 " + listing_date(recent, false) +
                  " run\\012me*");
    // Without an execute bit no mark follows the name, although marks are asked for. The control
    // characters become three-digit octal (0x1f is 037) while the space stays as it is.
    file.mode = FILE_MODE_REGULAR | 0604;
    file.file_name = const_cast<char*>("\x01\x1f ok");
    EXPECT_EQ(std::string(format_dir_line(&file, true)),
              "-rw----r--  12 averylon g        123456789 " + listing_date(recent, false) +
                  " \\001\\037 ok");
}

TEST_F(KeldirDisk, ListingLineOfARealEntry) {
    write("data.bin", 42);
    ASSERT_EQ(chmod(path("data.bin").c_str(), 0644), 0);
    // One hour old, so the line must show the clock time and not the year.
    time_t when = time(nullptr) - 3600;
    set_mtime("data.bin", when);
    struct stat info;
    ASSERT_EQ(stat(path("data.bin").c_str(), &info), 0);
    const passwd* user = getpwuid(info.st_uid);
    const group* owners = getgrgid(info.st_gid);
    ASSERT_TRUE(user && owners);
    char expected[256];
    // Built from what stat reports, so the test holds for any user and group. %-8.8s both pads and
    // cuts to eight characters, as the listing does.
    snprintf(expected, sizeof expected, "-rw-r--r--   1 %-8.8s %-8.8s       42 %s data.bin",
             user->pw_name, owners->gr_name, listing_date(when, false).c_str());
    DirEntry entry;
    // data.bin is the sole entry in the directory, so the one that open_dir delivers is the one
    // wanted.
    ASSERT_TRUE(open_dir(&entry, root.c_str()));
    EXPECT_STREQ(format_dir_line(&entry, true), expected);
    close_dir(&entry);
}

TEST_F(KeldirDisk, AddedEntriesAreCopies) {
    DirList* list = create_dir_list();
    ASSERT_NE(list, nullptr);
    char name[] = "first";
    DirEntry entry = alias_entry(name, 0);
    ASSERT_NE(add_dir_entry(list, &entry), nullptr);
    // Changing the caller's buffer after the add shows that the list holds its own copy of the
    // name.
    name[0] = 'X';
    EXPECT_EQ(names_of(list), (std::vector<std::string>{"first"}));
    EXPECT_EQ(list->count, 1u);
    free_dir_list(list);
}

TEST_F(KeldirDisk, DirectoryTrees) {
    EXPECT_EQ(make_directory_tree(path("a/b/c").c_str()), 0);
    EXPECT_TRUE(is_directory(path("a/b/c").c_str()));
    // A tree that already exists counts as success, also with a trailing slash; the next call
    // shows that backslashes separate directories too.
    EXPECT_EQ(make_directory_tree(path("a/b/c/").c_str()), 0);
    EXPECT_EQ(make_directory_tree((root + "\\a\\x").c_str()), 0);
    EXPECT_TRUE(is_directory(path("a/x").c_str()));
    write("a/file", 1);
    EXPECT_EQ(make_directory_tree(path("a/file/d").c_str()), -1);

    EXPECT_EQ(delete_directory(path("a/file").c_str()), -1);
    EXPECT_EQ(errno, ENOTDIR);
    // Deletion is not recursive: a/b still holds c, so it is refused, while the empty a/b/c can
    // go.
    EXPECT_EQ(delete_directory(path("a/b").c_str()), -1);
    EXPECT_EQ(delete_directory(path("a/b/c").c_str()), 0);
    EXPECT_FALSE(file_exists(path("a/b/c").c_str()));
    EXPECT_EQ(delete_directory(path("missing").c_str()), -1);
}

TEST_F(KeldirDisk, CurrentDirectory) {
    char* start = current_directory();
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(set_current_directory(""), 0);
    EXPECT_EQ(set_current_directory(root.c_str()), 0);
    char* here = current_directory();
    ASSERT_NE(here, nullptr);
    // The root is made canonical because the system reports the working directory with symbolic
    // links resolved, and /tmp may itself be a link.
    EXPECT_EQ(std::filesystem::path(here), std::filesystem::canonical(root));
    EXPECT_EQ(set_current_directory(path("missing").c_str()), -1);
    // The working directory belongs to the whole process, so it is put back before TearDown
    // removes the directory the test moved into.
    EXPECT_EQ(set_current_directory(start), 0);
    mem_free(here);
    mem_free(start);
}

TEST_F(KeldirDisk, SizesAndCountsSkipHiddenEntries) {
    write("f1", 10);
    write(".hidden", 100);
    make_dir("sub");
    write("sub/f2", 20);
    write("sub/f3", 30);
    write("sub/.h", 5);
    make_dir(".hdir");
    write(".hdir/f", 7);
    make_dir("sub/deeper");
    write("sub/deeper/f4", 40);
    // Without recursion the size is that of f1 alone, yet the count below includes the directory
    // sub as well.
    EXPECT_EQ(directory_size(root.c_str(), false), 10);
    EXPECT_EQ(directory_file_count(root.c_str(), false), 2);  // f1, sub
    // 10 + 20 + 30 + 40 from f1 to f4. Hidden files add nothing, and neither does .hdir/f, whose
    // own name is not hidden but whose directory is. The recursive count below leaves out the
    // directories themselves.
    EXPECT_EQ(directory_size(root.c_str(), true), 100);
    EXPECT_EQ(directory_file_count(root.c_str(), true), 4);  // f1, f2, f3, f4

    // A link back up is counted but never entered.
    ASSERT_EQ(symlink("..", path("sub/loop").c_str()), 0);
    // Following the link would lead from sub back to the root and round again without end. The
    // size stays at 100 and the count rises by one, for the link itself.
    EXPECT_EQ(directory_size(root.c_str(), true), 100);
    EXPECT_EQ(directory_file_count(root.c_str(), true), 5);
    EXPECT_EQ(directory_size(path("missing").c_str(), true), 0);
    EXPECT_EQ(directory_file_count(path("missing").c_str(), true), 0);
}

}  // namespace
