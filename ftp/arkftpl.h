// arkftpl - what an FTP connection knows about its user.
//
// The per-connection user record: who logged in and how the password is
// checked, the part of the disk the user sees (root, FTP aliases shown as
// directories), the permission letters that apply where (the nearest
// enclosing section of the directory file that names the user, with a
// one-entry cache), the quotas, directory listings written to a listing
// file, and the text of every numbered reply.  Virtual paths never climb
// above "/", so a real path always lies below the user's root or an alias's
// directory; symbolic links below it are judged by `security:follow-links`.
// The record is owned by the control connection; the tables it points to
// belong to the FTP host.  One operating-system thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kel/kelfile.h"
#include "kel/kelsock.h"
#include "kel/kelsymb.h"

// Permission bits of the letters G, P/S, D, M, R, U.
inline constexpr int FTP_GET = 1;
inline constexpr int FTP_PUT = 2;
inline constexpr int FTP_DELETE = 4;
inline constexpr int FTP_MKDIR = 8;
inline constexpr int FTP_RMDIR = 16;
inline constexpr int FTP_UPLOAD = 32;
inline constexpr int FTP_ALL = 63;

// Representation-type bits of the TYPE letters A E I N T C L.
inline constexpr int FTP_TYPE_ASCII = 1;

// Longest virtual path and user name kept.
inline constexpr size_t FTP_PATH_MAX = 1024;
inline constexpr size_t FTP_NAME_MAX = 50;

// Indexes of the reply table.
enum FtpReply : int {
    ftp_reply_150 = 3,
    ftp_reply_200 = 4,
    ftp_reply_213 = 8,
    ftp_reply_214 = 9,
    ftp_reply_215 = 10,
    ftp_reply_220 = 11,
    ftp_reply_221 = 12,
    ftp_reply_226 = 14,
    ftp_reply_227 = 15,
    ftp_reply_230 = 16,
    ftp_reply_250 = 17,
    ftp_reply_257 = 18,
    ftp_reply_331 = 19,
    ftp_reply_350 = 21,
    ftp_reply_421 = 22,
    ftp_reply_425 = 23,
    ftp_reply_426 = 24,
    ftp_reply_450 = 25,
    ftp_reply_451 = 26,
    ftp_reply_452 = 27,
    ftp_reply_500 = 28,
    ftp_reply_501 = 29,
    ftp_reply_502 = 30,
    ftp_reply_503 = 31,
    ftp_reply_504 = 32,
    ftp_reply_530 = 33,
    ftp_reply_550 = 35,
    ftp_reply_553 = 38,
    // Extended passive and port commands (EPSV, EPRT).
    ftp_reply_229 = 39,
    ftp_reply_522 = 40,
    // PASV and PORT on an IPv6 connection (their replies and arguments carry
    // IPv4 addresses only).
    ftp_reply_500_use_epsv = 41,
    ftp_reply_501_use_eprt = 42,
};

// The code of a reply index (0 for an index out of the table).
int ftp_reply_code(int index);

struct FtpUser {
    const SymbolTable* users = nullptr;        // the host's user file
    const SymbolTable* directories = nullptr;  // the host's directory file
    const SymbolTable* config = nullptr;       // the host's configuration
    std::string ftp_root;                      // the host's FTP root (real)
    std::string name;                          // lower case, at most 50 characters
    std::string password_entry;                // the user's `password` value
    std::string email;                         // the anonymous user's password
    std::string user_root;                     // the user's `root` value
    std::string full_root;                     // the real directory "/" maps to
    std::string current_directory = "/";       // virtual
    std::string last_resource;                 // cache of the last permission look-up
    int last_permissions = 0;
    bool cached = false;
    std::string current_file;  // real path of the current command's file
    std::string argument;      // the command's argument
    bool has_argument = false;
    std::string command;  // command word, up to 4 characters
    bool aliases = false;
    bool logged_in = false;
    bool passive = false;
    bool use_quotas = false;
    bool temporary_file = false;  // current_file is this connection's listing
    int type = 0;                 // representation-type bits
    int reply = 0;                // reply index
    uint16_t data_port = 0;
    int64_t usage = 0, soft_quota = 0, hard_quota = 0;
    int64_t file_size = 0;
    int64_t restart = 0;
    bool ipv6 = false;             // the control connection is IPv6
    uint32_t passive_address = 0;  // the address a 227 names (host order; IPv4 only)
    SockAddress data_address{};    // PORT/EPRT: the address to connect to (port: data_port)
};

// Permission bits of a text of letters (other characters add nothing).
int permission_bits(std::string_view letters);

// USER: keeps the name (cut to 50, lower-cased) and its password entry ("-"
// when absent).  False (reply 501) without argument or user table.
bool set_user(FtpUser* user, std::string_view argument);
// PASS: checks the given password against the entry; sets reply 230 or 530.
bool check_password(FtpUser* user, std::string_view given);
// Log-in: roots, aliases, current directory "/", quotas and usage.
void start_session(FtpUser* user);

// The absolute, cleaned virtual path of an argument (the current directory
// when empty); never above "/".
std::string virtual_path(const FtpUser* user, std::string_view argument);
// The real path of a virtual path (through FTP aliases when visible).
// *root_length (when given) receives the length of the real base, below
// which every component belongs to the client.
std::string real_path(const FtpUser* user, std::string_view virtual_name,
                      size_t* root_length = nullptr);
// Examines the real path of a virtual path under the follow-links policy:
// Found with *info, Missing or Refused.
PathVerdict examine_virtual(const FtpUser* user, std::string_view virtual_name, FileInfo* info);
// Permission bits of a virtual path (cached for the last path asked).
int permissions_for(FtpUser* user, std::string_view virtual_name);

// CWD, CDUP, MKD, RMD: set the reply index.
void change_directory(FtpUser* user);
void move_up(FtpUser* user);
void make_directory(FtpUser* user);
void remove_directory(FtpUser* user);
// TYPE: 501 without a known letter.  PORT: six numbers; the address must be
// `client` (the control connection's), else 501; an IPv6 client is told to
// use EPRT (501).
void set_type(FtpUser* user);
void set_data_port(FtpUser* user, const SockAddress& client);
// EPRT: "|1|a.b.c.d|port|" or "|2|ipv6-address|port|" (any delimiter in place
// of "|"); the network protocol must be the control connection's (1 IPv4,
// 2 IPv6), else 522; the address must be `client`, else 501.
void set_extended_data_port(FtpUser* user, const SockAddress& client);

// LIST (long) and NLST: writes the listing of the argument into a new file
// "ls%06d.ftp" in directory and makes it the current file.  False when the
// file cannot be written.
bool make_listing(FtpUser* user, bool long_form, const char* directory);
// The lines of a listing, each ended by CR LF (what make_listing writes).
std::string listing_text(FtpUser* user, bool long_form);

// The reply of the current reply index, every line ended by CR LF.  banner
// is the product banner, system the SYST text.
std::string format_reply(const FtpUser* user, const char* banner);
