// arkftpl - the FTP user record: log-in, roots and aliases, path mapping,
// permissions, quotas, listings and reply texts.
#include "ftp/arkftpl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "config/tvconfig.h"
#include "http/arkhttpl_auth.h"
#include "http/arkhttpl_vhost.h"
#include "kel/kelcons.h"
#include "kel/keldir.h"
#include "kel/kelini.h"
#include "kel/kelstr.h"

namespace {

// Keeps one FTP user's record through a session and turns every outcome into reply text. A log-in
// runs set_user, then check_password, then start_session; the last does not look at the password
// result, so the caller must. Client paths go through virtual_path to a clean virtual name, then
// through real_path to a disk path, while permissions_for judges the virtual name on its own. The
// command functions leave an index in user->reply, which format_reply later renders, so the two
// share the record's other fields too. Listings are built as text first and then stored in a file
// of their own.
struct ReplyRow {
    int code;
    const char* text;
};

// The reply table, by index; texts composed at run time are empty here.
constexpr ReplyRow kReplies[] = {
    {110, ""},
    {120, "Service ready in %d minutes"},
    {125, "Data connection already open; transfer starting"},
    {150, ""},
    {200, "Command okay"},
    {202, "Command not implemented"},
    {211, "System status, or system help reply"},
    {212, "Directory status"},
    {213, ""},
    {214, ""},
    {215, ""},
    {220, ""},
    {221, ""},
    {225, "Data connection open; no transfer in progress"},
    {226, "Closing data connection"},
    {227, ""},
    {230, ""},
    {250, "Requested file action okay, completed"},
    {257, ""},
    {331, ""},
    {332, "Need account for login"},
    {350, ""},
    {421, "Service not available at present"},
    {425, "Can't open data connection"},
    {426, "Connection closed; transfer aborted"},
    {450, "Requested file action not taken"},
    {451, "Requested action aborted: local error in processing"},
    {452, "Command failed - insufficient disk quota"},
    {500, ""},
    {501, "Syntax error in parameters or arguments"},
    {502, ""},
    {503, ""},
    {504, "Command not implemented for that parameter"},
    {530, ""},
    {532, "Need account for storing files"},
    {550, ""},
    {551, "Failed: page type unknown"},
    {552, "Failed: aborted"},
    {553, ""},
    {229, ""},
    {522, ""},
    {500, "PASV is for IPv4 connections: use EPSV"},
    {501, "PORT is for IPv4 connections: use EPRT"},
};
// The position of a row is its identity: the FtpReply values are indexes into this table, so
// ftp_reply_550 = 35 must land on the 36th row. A new row belongs at the end, as one put in the
// middle would shift all the later replies. Codes may repeat, for example 500 at indexes 28 and
// 41.
constexpr int kReplyCount = static_cast<int>(std::size(kReplies));

// The help text's columns, row by row ("*" marks what is not implemented).
constexpr const char* kHelpRows[7][8] = {
    {"USER", "PASV", "STOU*", "MAIL*", "ALLO*", "CWD", "PWD", "XMKD"},
    {"PASS", "TYPE", "SYST", "MSND*", "REST", "CDUP", "RMD", "XRMD"},
    {"ACCT*", "STRU", "XSYS*", "MSOM*", "RNFR", "XCWD", "SITE*", "XPWD"},
    {"REIN", "MODE", "PASV", "MSAM*", "RNTO", "LIST", "STAT*", "XCUP*"},
    {"QUIT", "RETR", "APPE", "MRSQ*", "ABOR", "MKD", "HELP", "XEXC*"},
    {"PORT", "STOR", "MLFL*", "MRCP*", "DELE", "NLST", "NOOP", "SIZE"},
    {"EPSV", "EPRT", "", "", "", "", "", ""},
};

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// bytes above 127 have where char is signed.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
}

// Looks up a key in the section of the user file that bears the user's name. Null means no table,
// no name yet or no such key, so callers put their own default in place.
const char* user_key(const FtpUser* user, const char* key) {
    if (!user->users || user->name.empty()) return nullptr;
    return config_get(user->users, user->name.c_str(), key, nullptr);
}

// Removes "." and ".." from an absolute path, never above "/"; no trailing
// "/" except for "/" itself.
std::string clean_virtual(std::string_view path) {
    // The views point into path, so nothing is copied until the result is joined. "/a/./b/../c/"
    // pushes a, pushes b, drops b, pushes c and gives "/a/c".
    std::vector<std::string_view> parts;
    size_t at = 0;
    // The bound is inclusive so that the piece after the last "/" is handled too; at then becomes
    // size + 1 and the loop ends. An empty path makes one pass with an empty part and yields "/".
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(at, end - at);
        if (part == "..") {
            // With nothing left to drop, ".." is ignored, so "/../../x" comes out as "/x". This is
            // what keeps virtual paths from climbing above the root.
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = end + 1;
    }
    std::string out;
    for (std::string_view part : parts) {
        out += '/';
        out += part;
    }
    return out.empty() ? "/" : out;
}

// A directory path with "\" as "/", cleaned, without a final "/" (a lone
// "/" stays).
std::string clean_base(std::string_view base) {
    std::string text(base);
    for (char& c : text)
        if (c == '\\') c = '/';
    return strip_trailing_separator(clean_path(text.c_str()));
}

// Gives the argument as error replies quote it, cut to 40 characters. The result is either a
// literal or the caller's buffer, so that buffer must outlive the use of the returned pointer.
const char* cut40(const FtpUser* user, char* out, size_t size) {
    if (!user->has_argument || user->argument.empty()) return "(none)";
    snprintf(out, size, "%.40s", user->argument.c_str());
    return out;
}

// A path refused by the link policy counts as not being a directory here, just like a missing one,
// so callers answer both in the same way.
bool is_existing_directory(const FtpUser* user, std::string_view virtual_name) {
    FileInfo info{};
    return examine_virtual(user, virtual_name, &info) == PathVerdict::Found &&
           info.kind == FILE_MODE_DIRECTORY;
}

// Either reading or writing opens a directory; a right such as D or M alone does not. CWD, CDUP
// and listings share this test.
bool may_enter(int bits) {
    return (bits & (FTP_GET | FTP_PUT)) != 0;
}

// The lines of a welcome, log-in or sign-off text of key: its file's lines
// (or its one value) as continuation lines, then the final line.
std::string greeting(const FtpUser* user, int code, const char* key, const std::string& final) {
    // A value that starts with "@" names a text file; any other non-empty value is the text
    // itself. A file that can't be opened, or an empty value, leaves just the final line, so the
    // reply is complete in each case.
    std::string out;
    const char* value = user->config ? config_value(user->config, key) : config_default(key);
    char head[8];
    snprintf(head, sizeof head, "%d", code);
    if (value[0] == '@') {
        std::string file = value + 1;
        // Once logged in, the name is first tried inside the user's own tree, and the real path
        // replaces it only when a regular file is found there. Otherwise the name is opened as
        // configured, as it is before log-in.
        if (user->logged_in) {
            std::string own = real_path(user, "/" + file);
            FileInfo info{};
            if (examine_virtual(user, "/" + file, &info) == PathVerdict::Found &&
                info.kind == FILE_MODE_REGULAR)
                file = own;
        }
        if (FILE* in = fopen(file.c_str(), "r")) {
            char line[1026];
            size_t counted = 0;
            bool first = true;
            // The limit is tested before each line is read, so the line that passes 2000 is still
            // sent whole and the reading stops after it. Lines that start with "#" are skipped and
            // do not count.
            while (counted <= 2000 && fgets(line, sizeof line, in)) {
                size_t length = strcspn(line, "\r\n");
                line[length] = '\0';
                if (line[0] == '#') continue;
                // Only the first line carries the code, so that no line of
                // the text can end the reply early.
                if (first) out += std::string(head) + "-";
                // The leading blank matters: a text line such as "230 hello" goes out as " 230
                // hello" and can't be taken for the final line of the reply.
                out += " ";
                out += line;
                out += "\r\n";
                first = false;
                counted += length + 6;
            }
            fclose(in);
        }
    } else if (value[0]) {
        out += head;
        out += "- ";
        out += value;
        out += "\r\n";
    }
    out += head;
    out += ' ';
    out += final;
    out += "\r\n";
    return out;
}

// True when the user's `password` line in the user file takes its value
// from the environment ("$(NAME)"): such a value that came out empty is an
// unset secret, never an account without a password.
bool password_from_environment(const FtpUser* user) {
    // The user file is read again as raw text because the table holds only the resulting value,
    // not how it was written. If the file name is unknown or the file can't be opened, the answer
    // is false.
    const char* file = symbol_value(user->users, "filename", "");
    FILE* in = *file ? fopen(file, "r") : nullptr;
    if (!in) return false;
    char line[1024];
    bool inside = false, found = false;
    while (!found && fgets(line, sizeof line, in)) {
        // The whole line is lower-cased because user->name already is, so "[Anna]" in the file
        // matches the name "anna".
        std::string text = lower(line);
        size_t start = text.find_first_not_of(" \t");
        if (start == std::string::npos) continue;
        // Each section header switches the flag on or off, so a `password` line counts only while
        // the user's own section is being read.
        if (text[start] == '[') {
            size_t end = text.find(']', start);
            inside =
                end != std::string::npos && text.substr(start + 1, end - start - 1) == user->name;
        } else if (inside && text.compare(start, 8, "password") == 0) {
            found = text.find("$(") != std::string::npos;
        }
    }
    fclose(in);
    return found;
}

// Fractions are allowed: "1.5" gives 1572864 bytes. Null and text that does not start with a
// number give 0.
int64_t megabytes(const char* text) {
    return static_cast<int64_t>(strtod(text ? text : "0", nullptr) * 1048576.0);
}

}  // namespace

int ftp_reply_code(int index) {
    return index >= 0 && index < kReplyCount ? kReplies[index].code : 0;
}

// Case does not matter and letters add up: "gpd" gives 1 + 2 + 4 = 7. P and S set the same bit,
// and "*" sets all six.
int permission_bits(std::string_view letters) {
    int bits = 0;
    for (char c : letters) {
        switch (toupper(static_cast<unsigned char>(c))) {
            case 'G':
                bits |= FTP_GET;
                break;
            case 'P':
            case 'S':
                bits |= FTP_PUT;
                break;
            case 'D':
                bits |= FTP_DELETE;
                break;
            case 'M':
                bits |= FTP_MKDIR;
                break;
            case 'R':
                bits |= FTP_RMDIR;
                break;
            case 'U':
                bits |= FTP_UPLOAD;
                break;
            case '*':
                bits |= FTP_ALL;
                break;
            default:
                break;
        }
    }
    return bits;
}

bool set_user(FtpUser* user, std::string_view argument) {
    if (argument.empty() || !user->users) {
        user->reply = ftp_reply_501;
        return false;
    }
    // The name must be stored before the password look-up below, since user_key takes the section
    // from it.
    user->name = lower(argument.substr(0, FTP_NAME_MAX));
    // A new USER ends the earlier log-in at once. The permission cache goes as well, because it is
    // keyed by path alone and would otherwise hand the former user's rights to the new one.
    user->logged_in = false;
    user->cached = false;
    // The reply is set before the entry is looked up, so an unknown name is asked for a password
    // just like a known one and is turned down only at PASS.
    user->reply = ftp_reply_331;
    const char* entry = user_key(user, "password");
    user->password_entry = entry ? entry : "-";
    // An empty value that came from an unset environment variable is turned into "-", the entry
    // that check_password refuses for any password.
    if (user->password_entry.empty() && password_from_environment(user)) user->password_entry = "-";
    return true;
}

bool check_password(FtpUser* user, std::string_view given) {
    const std::string& entry = user->password_entry;
    bool ok = false;
    // An entry of "*" marks the anonymous user: whatever is given is kept as the e-mail address,
    // and it must contain "@" only when `ftp:email-check` starts with "1".
    if (entry == "*") {
        const char* check = user->config ? config_value(user->config, "ftp:email-check") : "0";
        ok = check[0] != '1' || given.find('@') != std::string_view::npos;
        // Past this branch, "-" and an empty given password fail without any comparison.
        if (ok) user->email = std::string(given);
    } else if (entry != "-" && !given.empty()) {
        const char* cased = user->config ? config_value(user->config, "ftp:password-case") : "1";
        // With `ftp:password-case` set to 0 only the typed password is lower-cased, not the entry,
        // so entries must then have been made from lower-case text.
        std::string text = cased[0] == '0' ? lower(given) : std::string(given);
        ok = password_matches(entry.c_str(), text.c_str());
    }
    user->reply = ok ? ftp_reply_230 : ftp_reply_530;
    return ok;
}

void start_session(FtpUser* user) {
    const char* root = user_key(user, "root");
    user->user_root = root ? root : "";
    for (char& c : user->user_root)
        if (c == '\\') c = '/';
    // An absolute `root` stands on its own; any other is taken below the host's root. With
    // ftp_root "/srv/ftp", a root of "pub" gives "/srv/ftp/pub" and an empty one gives "/srv/ftp".
    if (is_absolute_path(user->user_root.c_str()))
        user->full_root = clean_base(user->user_root);
    else
        user->full_root = clean_base(user->ftp_root + "/" + user->user_root);
    const char* aliases = user_key(user, "aliases");
    // Without an `aliases` key, the aliases are visible only to users who have no root of their
    // own.
    user->aliases = aliases ? aliases[0] == '1' : user->user_root.empty();
    user->current_directory = "/";
    user->logged_in = true;
    // The root has just changed and is part of the cached resource name, so the remembered
    // permissions are dropped.
    user->cached = false;
    const char* quotas = user_key(user, "use-quotas");
    user->use_quotas = quotas && quotas[0] == '1';
    if (user->use_quotas) {
        const char* soft = user_key(user, "soft-quota");
        const char* hard = user_key(user, "hard-quota");
        user->soft_quota = megabytes(soft ? soft : config_value(user->config, "ftp:soft-quota"));
        user->hard_quota = megabytes(hard ? hard : config_value(user->config, "ftp:hard-quota"));
        // Keeps hard_quota at or above soft_quota, so that the warning about barred uploads in
        // format_reply never appears without the general one.
        if (user->hard_quota < user->soft_quota) user->hard_quota = user->soft_quota;
        // The full root is measured once, here, and a negative result counts as 0. This needs
        // full_root, so it has to follow the root set-up above.
        int64_t size = directory_size(user->full_root.c_str(), true);
        user->usage = size > 0 ? size : 0;
    }
}

std::string virtual_path(const FtpUser* user, std::string_view argument) {
    if (argument.empty()) return user->current_directory;
    std::string path;
    if (argument[0] == '/') {
        path = argument.substr(0, FTP_PATH_MAX);
    } else {
        // A relative argument is joined to the current directory: "../b" in "/pub/a" becomes
        // "/pub/a/../b" and then "/pub/b". The length is cut before cleaning, so the limit applies
        // to the joined text.
        path = user->current_directory;
        if (path.empty() || path.back() != '/') path += '/';
        path += argument;
        if (path.size() > FTP_PATH_MAX) path.resize(FTP_PATH_MAX);
    }
    // Backslashes must be turned before the cleaning, because clean_virtual splits at "/" only and
    // would keep "a\..\.." as one ordinary name.
    for (char& c : path)
        if (c == '\\') c = '/';
    return clean_virtual(path);
}

std::string real_path(const FtpUser* user, std::string_view virtual_name, size_t* root_length) {
    std::string name(virtual_name);
    std::string base = user->full_root;
    std::string rest = name;
    if (user->aliases && user->config) {
        const char* tail = nullptr;
        const Symbol* alias = find_alias(user->config, name.c_str(), "ftp-alias", &tail);
        // An FTP alias wins over an HTTP one of the same path; HTTP aliases are tried only when no
        // FTP alias matched and `ftp:http-aliases` starts with "1".
        if (!alias && config_value(user->config, "ftp:http-aliases")[0] == '1')
            alias = find_alias(user->config, name.c_str(), "alias", &tail);
        if (alias) {
            // An alias replaces the user's root altogether: its value becomes the base, and only
            // what follows the alias in the path is added to it.
            base = clean_base(alias->value ? alias->value : "");
            rest = tail ? tail : "";
        }
    }
    std::string out = base;
    if (out.empty() || out.back() != '/') out += '/';
    // The length includes the "/" after the base. For the root "/srv/ftp" and the name "/pub/x" it
    // is 9, and the result is "/srv/ftp/pub/x".
    if (root_length) *root_length = out.size();
    // The base already ends in "/", so the slash that leads the rest is skipped to avoid a double
    // one.
    size_t skip = !rest.empty() && rest[0] == '/' ? 1 : 0;
    out += rest.substr(skip);
    if (out.size() > 1 && out.back() == '/' && !rest.empty()) out.pop_back();
    return out;
}

PathVerdict examine_virtual(const FtpUser* user, std::string_view virtual_name, FileInfo* info) {
    size_t root_length = 0;
    std::string real = real_path(user, virtual_name, &root_length);
    // For the virtual name "/" real_path drops the final slash, so the path "/srv/ftp" has 8
    // characters while the root length is 9. The length is brought back so that it never points
    // past the end of the path.
    if (real.size() < root_length) root_length = real.size();
    const char* allowed[] = {user->full_root.c_str()};
    const char* setting =
        user->config ? config_value(user->config, "security:follow-links") : "inside";
    return examine_path(real.c_str(), root_length, allowed, link_policy(setting), info);
}

// Looks for the user's letters in the section of the path itself, then in each enclosing one, and
// last in the user's own `access` key. With user_root "pub", the path "/docs/a" tries
// "pub/docs/a", "pub/docs", "pub" and "/". The nearest section that names the user wins outright;
// letters from outer sections are not added.
int permissions_for(FtpUser* user, std::string_view virtual_name) {
    std::string path(virtual_name);
    if (!path.empty() && path[0] == '/') path.erase(0, 1);
    std::string resource;
    if (user->user_root.empty())
        resource = path;
    else if (path.empty())
        resource = user->user_root;
    else
        resource = user->user_root + (user->user_root.back() == '/' ? "" : "/") + path;
    if (!resource.empty()) resource = clean_path(resource.c_str());
    // The key is the resource before lower-casing, so the same path in other letter case misses
    // the cache and is looked up again.
    if (user->cached && resource == user->last_resource) return user->last_permissions;
    std::string look = lower(resource);
    for (char& c : look)
        if (c == '\\') c = '/';
    if (look.size() > 1 && look.back() == '/') look.pop_back();
    const char* found = nullptr;
    // The condition only guards against a missing directory table, since it does not change in the
    // loop; the way out is the break below, on a hit or once the root has been tried.
    while (user->directories) {
        std::string section = look.empty() || look == "/" ? "/" : look;
        // Section names are looked up without a leading slash, except for the root, which is "/"
        // by itself.
        if (section.size() > 1 && section[0] == '/') section.erase(0, 1);
        found = config_get(user->directories, section.c_str(), user->name.c_str(), nullptr);
        if (found || look.empty() || look == "/") break;
        size_t cut = look.rfind('/');
        // One component is cut off per pass: "a/b" becomes "a", then "", while "/a" becomes "/".
        // Both ends stand for the root section, which is tried before giving up.
        look = cut == std::string::npos ? "" : cut == 0 ? "/" : look.substr(0, cut);
    }
    if (!found) found = user_key(user, "access");
    // When no entry is found at all the bits are 0, so nothing is permitted by default.
    int bits = permission_bits(found ? found : "");
    trace_print("- FTP access: user=%s resource=%s permissions=%s", user->name.c_str(),
                resource.c_str(), found ? found : "");
    user->last_resource = resource;
    user->last_permissions = bits;
    user->cached = true;
    return bits;
}

void change_directory(FtpUser* user) {
    // Without an argument the directory stays as it is and the command still succeeds.
    if (!user->has_argument) {
        user->reply = ftp_reply_250;
        return;
    }
    std::string target = virtual_path(user, user->argument);
    // Existence is tested before permission, so a missing directory answers 550 and one the user
    // may not enter answers 553. The current directory changes only after both tests pass.
    if (!is_existing_directory(user, target)) {
        user->reply = ftp_reply_550;
    } else if (may_enter(permissions_for(user, target))) {
        user->current_directory = target;
        user->reply = ftp_reply_250;
    } else {
        user->reply = ftp_reply_553;
    }
}

void move_up(FtpUser* user) {
    std::string target = user->current_directory;
    size_t cut = target.rfind('/');
    // Cuts the last component: "/a/b" becomes "/a", and both "/a" and "/" become "/". CDUP in the
    // root therefore stays there.
    target = cut == std::string::npos || cut == 0 ? "/" : target.substr(0, cut);
    if (may_enter(permissions_for(user, target))) {
        user->current_directory = target;
        user->reply = ftp_reply_250;
    } else {
        user->reply = ftp_reply_553;
    }
}

void make_directory(FtpUser* user) {
    if (!user->has_argument) {
        user->reply = ftp_reply_501;
        return;
    }
    std::string target = virtual_path(user, user->argument);
    // For "/new" the parent comes out empty, which is read as "/" below.
    std::string parent = target.substr(0, target.rfind('/'));
    FileInfo info{};
    // The right is that of the new directory's own path, which usually falls back to an enclosing
    // section. The parent must exist and the target must be Missing: one that is Found or Refused
    // is not created.
    if ((permissions_for(user, target) & FTP_MKDIR) == 0 || target == "/" ||
        !is_existing_directory(user, parent.empty() ? "/" : parent) ||
        examine_virtual(user, target, &info) != PathVerdict::Missing) {
        user->reply = ftp_reply_553;
        return;
    }
    user->reply = mkdir(real_path(user, target).c_str(), 0755) == 0 ? ftp_reply_250 : ftp_reply_553;
}

void remove_directory(FtpUser* user) {
    std::string target = virtual_path(user, user->has_argument ? user->argument : "");
    if (!is_existing_directory(user, target)) {
        // The virtual root can't be removed, whatever the permissions say.
        user->reply = ftp_reply_550;
    } else if ((permissions_for(user, target) & FTP_RMDIR) == 0 || target == "/") {
        user->reply = ftp_reply_553;
    } else {
        // The system's rmdir removes only empty directories, so one that still has contents also
        // ends in 553.
        user->reply = rmdir(real_path(user, target).c_str()) == 0 ? ftp_reply_250 : ftp_reply_553;
    }
}

void set_type(FtpUser* user) {
    static constexpr char kLetters[] = "AEINTCL";
    int type = 0;
    for (char c : user->argument) {
        // The bit is the letter's place in kLetters: "A" gives 1, "I" gives 4. Other characters,
        // such as blanks and digits, are ignored. strchr also finds the terminator for a zero
        // byte, which the test of *at rules out.
        const char* at = strchr(kLetters, toupper(static_cast<unsigned char>(c)));
        if (at && *at) type |= 1 << (at - kLetters);
    }
    if (!user->has_argument || type == 0) {
        user->reply = ftp_reply_501;
        return;
    }
    // On success only the type is stored; the reply index stays as the caller left it.
    user->type = type;
}

void set_extended_data_port(FtpUser* user, const SockAddress& client) {
    // "<d>1<d>h1.h2.h3.h4<d>port<d>", "<d>2<d>IPv6 address<d>port<d>"
    const std::string& text = user->argument;
    std::vector<std::string> fields;
    // Four characters is the least that can hold all the delimiters, as in "||||".
    if (user->has_argument && text.size() >= 4) {
        char delimiter = text[0];
        size_t at = 1;
        for (size_t end; (end = text.find(delimiter, at)) != std::string::npos; at = end + 1)
            fields.push_back(text.substr(at, end - at));
        if (at != text.size()) fields.clear();  // something after the last delimiter
    }
    if (fields.size() != 3) {
        user->reply = ftp_reply_501;
        return;
    }
    if (fields[0] != "1" && fields[0] != "2") {
        user->reply = ftp_reply_501;
        return;
    }
    // The data connection is of the control connection's family.
    int family = fields[0] == "1" ? AF_INET : AF_INET6;
    // Checked before the address is parsed, so a client using the wrong protocol gets 522 with the
    // one to use instead of a plain syntax error.
    if (family != sock_address_family(client)) {
        user->reply = ftp_reply_522;
        return;
    }
    SockAddress address{};
    char* end = nullptr;
    // strtoul would accept leading blanks and signs, so the first character must be a digit. If it
    // is not, end stays null and the test below rejects the port.
    const char* port_text = fields[2].c_str();
    unsigned long port =
        isdigit(static_cast<unsigned char>(port_text[0])) ? strtoul(port_text, &end, 10) : 0;
    bool bracketed = fields[1].find('[') != std::string::npos;
    if (bracketed || !sock_address_parse(fields[1].c_str(), &address) ||
        sock_address_family(address) != family || !end || *end != '\0' || port == 0 ||
        port > 65535 || !sock_address_same(address, client)) {
        user->reply = ftp_reply_501;
        return;
    }
    // The address comes from the control connection, which the given one has just been found to
    // match; the port is kept apart in data_port. The record is changed only here, so a rejected
    // command leaves the former data address in place.
    user->data_address = client;
    user->data_port = static_cast<uint16_t>(port);
    user->passive = false;
}

void set_data_port(FtpUser* user, const SockAddress& client) {
    sockaddr_in ipv4{};
    if (!sock_address_ipv4(client, &ipv4)) {
        user->reply = ftp_reply_501_use_eprt;
        return;
    }
    unsigned long numbers[6];
    const char* at = user->argument.c_str();
    bool ok = user->has_argument;
    // Reads six numbers of one to three digits, each at most 255, with a comma after the first
    // five. Any error clears ok, which ends the loop before at is read again.
    for (int i = 0; ok && i < 6; i++) {
        if (!isdigit(static_cast<unsigned char>(*at))) {
            ok = false;
            break;
        }
        char* end = nullptr;
        numbers[i] = strtoul(at, &end, 10);
        ok = numbers[i] <= 255 && end - at <= 3;
        at = end;
        if (i < 5) {
            if (*at != ',') ok = false;
            at++;
        }
    }
    if (ok && *at != '\0') ok = false;
    uint32_t address = 0;
    if (ok) {
        address = static_cast<uint32_t>(numbers[0] << 24 | numbers[1] << 16 | numbers[2] << 8 |
                                        numbers[3]);
        // The four numbers are joined in host order, so the client's address needs ntohl before
        // the comparison. A port of 0 is refused by requiring one of the last two numbers to be
        // non-zero.
        ok = address == ntohl(ipv4.sin_addr.s_addr) && (numbers[4] | numbers[5]) != 0;
    }
    if (!ok) {
        user->reply = ftp_reply_501;
        return;
    }
    user->data_address = client;
    // The port comes high byte first: "10,0,0,5,19,137" gives 19 * 256 + 137 = 5001.
    user->data_port = static_cast<uint16_t>(numbers[4] << 8 | numbers[5]);
    user->passive = false;
}

std::string listing_text(FtpUser* user, bool long_form) {
    std::string argument = user->has_argument ? user->argument : "";
    std::string pattern;
    // Leading options are split off at the first blank: "-la *.txt" switches to the long form and
    // leaves the pattern "*.txt". Options other than "l" have no effect.
    if (!argument.empty() && argument[0] == '-') {
        size_t blank = argument.find(' ');
        std::string options = argument.substr(0, blank);
        if (options.find('l') != std::string::npos) long_form = true;
        pattern = blank == std::string::npos ? "" : argument.substr(blank + 1);
    } else {
        pattern = argument;
    }
    std::string directory = user->current_directory;
    // An argument that names a directory lists that directory whole; any other is a wildcard for
    // the names in the current directory.
    if (!pattern.empty() && is_existing_directory(user, virtual_path(user, pattern))) {
        directory = virtual_path(user, pattern);
        pattern.clear();
    }
    int bits = permissions_for(user, directory);
    trace_print("- FTP list: directory=%s permissions=%d", directory.c_str(), bits);
    std::string out;
    // A user who may not enter gets an empty listing rather than an error, so make_listing still
    // succeeds with an empty file.
    if (!may_enter(bits)) return out;
    DirList* list = create_dir_list();
    if (!list) return out;
    size_t root_length = 0;
    std::string real = real_path(user, directory, &root_length);
    DirEntry entry{};
    if (is_existing_directory(user, directory) && open_dir(&entry, real.c_str())) {
        do {
            // In a do-while loop, continue goes on to the condition, so a skipped entry still
            // moves to the next one through read_dir.
            if (entry.attributes & DIR_ATTR_HIDDEN) continue;
            if (!pattern.empty() && !wildcard_match(entry.file_name, pattern.c_str())) continue;
            // A link is shown only if the link policy lets the user reach its target, so the
            // listing does not offer names that other commands would refuse.
            if (entry.attributes & DIR_ATTR_LINK) {
                std::string child = directory == "/" ? "/" : directory + "/";
                FileInfo info{};
                if (examine_virtual(user, child + entry.file_name, &info) != PathVerdict::Found ||
                    info.kind == 0)
                    continue;
            }
            add_dir_entry(list, &entry);
        } while (read_dir(&entry));
        close_dir(&entry);
    }
    // Aliases have no entry on disk, so they are added by hand to the listing of the virtual root.
    if (directory == "/" && user->aliases && user->config) {
        struct Aliases {
            DirList* list;
            const std::string* pattern;
            bool http;
        } aliases{list, &pattern, config_value(user->config, "ftp:http-aliases")[0] == '1'};
        // The lambda captures nothing and can thus serve as a plain callback; the list, pattern
        // and setting reach it through extra.
        auto add = [](Symbol* symbol, void* extra) {
            auto* in = static_cast<Aliases*>(extra);
            const char* name = symbol_name(symbol);
            const char* rest = nullptr;
            if (strncmp(name, "ftp-alias:", 10) == 0)
                rest = name + 10;
            else if (in->http && strncmp(name, "alias:", 6) == 0)
                rest = name + 6;
            if (!rest) return true;
            while (*rest == '/')
                rest++;
            // Only aliases directly below the root are shown: "ftp-alias:/docs" is listed as
            // "docs", while "ftp-alias:/docs/old" is passed over.
            if (!*rest || strchr(rest, '/')) return true;
            if (!in->pattern->empty() && !wildcard_match(rest, in->pattern->c_str())) return true;
            DirEntry alias{};
            alias.file_name = const_cast<char*>(rest);
            alias.owner = const_cast<char*>("tarvex");
            alias.group = const_cast<char*>("alias");
            alias.mode = FILE_MODE_DIRECTORY | 0777;
            alias.links = 1;
            alias.modified = time(nullptr);
            alias.attributes = DIR_ATTR_DIRECTORY;
            add_dir_entry(in->list, &alias);
            return true;
        };
        for_each_symbol(const_cast<SymbolTable*>(user->config), add, &aliases);
    }
    sort_dir_list(list, config_value(user->config, "ftp:dirsort"));
    // The entries form a ring with list->entries as its head, so coming back to the head is the
    // end and an empty list gives no pass. The cast relies on the ring link standing at the start
    // of DirNode.
    for (RingNode* ring = list->entries.next; ring != &list->entries; ring = ring->next) {
        const auto* node = reinterpret_cast<const DirNode*>(ring);
        out += long_form ? format_dir_line(&node->entry, false) : node->entry.file_name;
        out += "\r\n";
    }
    free_dir_list(list);
    return out;
}

bool make_listing(FtpUser* user, bool long_form, const char* directory) {
    static unsigned counter = 0;
    // The text is complete before the file is created, so the listing file can't appear in its own
    // listing.
    std::string text = listing_text(user, long_form);
    for (int attempt = 0; attempt < 1000; attempt++) {
        char name[64];
        snprintf(name, sizeof name, "ls%06u.ftp", ++counter % 1000000);
        std::string path = std::string(directory && *directory ? directory : ".") + "/" + name;
        // O_EXCL makes creation fail if the name exists, so a file already there is never
        // overwritten; the next number is tried, up to 1000 times. Any other error ends the
        // attempt at once.
        int file = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (file < 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        // A short write counts as a failure as well, and the partial file is removed so that it is
        // never sent.
        bool ok = write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(file);
        if (!ok) {
            unlink(path.c_str());
            return false;
        }
        user->current_file = path;
        user->file_size = static_cast<int64_t>(text.size());
        // Marks current_file as a listing made here, to tell it apart from a file of the user's.
        user->temporary_file = true;
        return true;
    }
    return false;
}

std::string format_reply(const FtpUser* user, const char* banner) {
    // An index outside the table is answered as 451, so there is always a row to read.
    int index = user->reply >= 0 && user->reply < kReplyCount ? user->reply : ftp_reply_451;
    int code = kReplies[index].code;
    char line[2048];
    char cut[48];
    // A case either points text at a one-line message or fills out with a whole reply. An out left
    // empty gets the code and text after the switch; the default case uses the table's text as it
    // is.
    std::string out;
    const char* text = kReplies[index].text;
    switch (index) {
        case ftp_reply_150:
            snprintf(line, sizeof line, "Preparing to transfer %s file",
                     user->type == FTP_TYPE_ASCII ? "ASCII" : "binary");
            text = line;
            break;
        case ftp_reply_213:
            snprintf(line, sizeof line, "%lld", static_cast<long long>(user->file_size));
            text = line;
            break;
        case ftp_reply_214: {
            out = "214-The following commands are recognized (* =>'s unimplemented).\r\n";
            for (const auto& row : kHelpRows) {
                snprintf(line, sizeof line, "    %-8s%-8s%-8s%-8s%-8s%-8s%-8s%-8s", row[0], row[1],
                         row[2], row[3], row[4], row[5], row[6], row[7]);
                std::string text = line;
                if (!*row[7]) text.erase(text.find_last_not_of(' ') + 1);  // a short last row
                out += text + "\r\n";
            }
            // The help returns directly and so skips the quota warnings.
            return out + "214 " + banner + "\r\n";
        }
        case ftp_reply_215:
            text = "UNIX Type: L8";
            break;
        case ftp_reply_220:
            out = greeting(user, code, "ftp:welcome", banner);
            break;
        case ftp_reply_221:
            out = greeting(user, code, "ftp:signoff", "User " + user->name + " signed-off");
            break;
        case ftp_reply_227:
            snprintf(line, sizeof line, "Entering Passive Mode (%u,%u,%u,%u,%u,%u)",
                     user->passive_address >> 24, (user->passive_address >> 16) & 255,
                     (user->passive_address >> 8) & 255, user->passive_address & 255,
                     user->data_port >> 8, user->data_port & 255);
            text = line;
            break;
        case ftp_reply_229:
            snprintf(line, sizeof line, "Entering Extended Passive Mode (|||%u|)",
                     static_cast<unsigned>(user->data_port));
            text = line;
            break;
        case ftp_reply_522:
            // The one network protocol a data connection may use here.
            text = user->ipv6 ? "Network protocol not supported, use (2)"
                              : "Network protocol not supported, use (1)";
            break;
        case ftp_reply_230:
            out = greeting(user, code, "ftp:login-text", "User " + user->name + " logged-in");
            break;
        case ftp_reply_257:
            snprintf(line, sizeof line, "\"%s\" is the current directory",
                     user->current_directory.c_str());
            text = line;
            break;
        case ftp_reply_331:
            if (user->password_entry == "*")
                text = "Anonymous access ok: give e-mail address as password";
            else
                snprintf(line, sizeof line, "Password required for user %s", user->name.c_str()),
                    text = line;
            break;
        case ftp_reply_350:
            snprintf(line, sizeof line, "Restarting from %lld",
                     static_cast<long long>(user->restart));
            text = line;
            break;
        case ftp_reply_500:
            snprintf(line, sizeof line, "'%s' is not a valid command",
                     cut40(user, cut, sizeof cut));
            text = line;
            break;
        case ftp_reply_502:
            snprintf(line, sizeof line, "'%s' not implemented", user->command.c_str());
            text = line;
            break;
        case ftp_reply_503:
            // Before log-in the hint to start with USER replaces the name of the command, as the
            // missing log-in is then the reason for the refusal.
            if (user->logged_in)
                snprintf(line, sizeof line, "'%s' not valid at this time", user->command.c_str());
            else
                snprintf(line, sizeof line, "Log-in with 'USER' first");
            text = line;
            break;
        case ftp_reply_530:
            snprintf(line, sizeof line, "User %s cannot login", user->name.c_str());
            text = line;
            break;
        case ftp_reply_550:
            snprintf(line, sizeof line, "%s: No such file or directory",
                     cut40(user, cut, sizeof cut));
            text = line;
            break;
        case ftp_reply_553:
            snprintf(line, sizeof line, "%s: Permission denied", cut40(user, cut, sizeof cut));
            text = line;
            break;
        default:
            break;
    }
    if (out.empty()) out = std::to_string(code) + " " + text + "\r\n";
    bool warns = index == ftp_reply_150 || index == ftp_reply_221 || index == ftp_reply_230 ||
                 index == ftp_reply_257;
    if (warns && user->use_quotas && user->usage > user->soft_quota) {
        // Warnings go before the final line, so that the reply stays one reply.
        std::string warning =
            std::to_string(code) + "-***  Warning - FTP disk quota exceeded  ***\r\n";
        if (user->usage > user->hard_quota)
            warning += std::to_string(code) + "-***   Uploads are no longer permitted   ***\r\n";
        // The search starts before the closing CR LF and so finds the end of the line before the
        // last. A reply of one line has none, and the warning then goes to the very start.
        size_t final_line = out.rfind("\r\n", out.size() - 3);
        size_t at = final_line == std::string::npos ? 0 : final_line + 2;
        out.insert(at, warning);
    }
    return out;
}
