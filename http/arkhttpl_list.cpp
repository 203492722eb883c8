// arkhttpl_list - directory listings and server-side image maps.
//
// The listing is written straight to its temporary file while the directory
// list (keldir, tracked) is held; the request's fields change only once the
// file is complete, so a failed listing leaves the request as it was.  Names
// and URLs are escaped where they are written (HTML in text, percent in
// links); the column padding counts the name as displayed.  Map files are
// read line by line and never kept.
#include "http/arkhttpl_list.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "config/tvconfig.h"
#include "config/tvoptions.h"
#include "http/arkhttpl_vhost.h"
#include "kel/kelassert.h"
#include "kel/keldate.h"
#include "kel/keldir.h"
#include "kel/kelfile.h"
#include "kel/kelhttp.h"
#include "kel/kelmem.h"
#include "kel/kelstr.h"
#include "kernel/arklib.h"

namespace {

// ---- Directory listings -----------------------------------------------------------------------

constexpr long kBytesShownMax = 99998;  // larger sizes are shown in Kb, then in Mb

// A tracked result of kelhttp copied into a string; false when it is none.
bool take_text(char* text, std::string* out) {
    if (!text) return false;
    out->assign(text);
    mem_free(text);
    return true;
}

// Escaped forms of a name or URL for the two places it is written.
struct Escaped {
    std::string html;  // in text
    std::string link;  // in HREF
};

bool escape(const char* text, Escaped* out) {
    return take_text(html_escape(text), &out->html) && take_text(url_encode(text), &out->link);
}

// The entries a listing shows, in the list's order.
using Shown = std::vector<const DirNode*>;

// Hidden entries are left out, and so is what the server would not serve:
// anything but a regular file or directory (FIFOs, sockets, devices, links
// that lead nowhere), and a link that the host's follow-links setting does
// not follow.  Only links cost a look at the file system here.
bool is_listed(const HttpRequest* request, const DirNode* node) {
    const DirEntry& entry = node->entry;
    if (entry.attributes & DIR_ATTR_HIDDEN) return false;
    if ((entry.mode & (FILE_MODE_DIRECTORY | FILE_MODE_REGULAR)) == 0) return false;
    if ((entry.attributes & DIR_ATTR_LINK) == 0) return true;
    std::string name = request->file_name;
    if (name.empty() || name.back() != '/') name += '/';
    name += entry.file_name;
    FileInfo info{};
    return examine_request_file(request, name.c_str(), &info) == PathVerdict::Found &&
           info.kind != 0;
}

Shown listed_entries(const HttpRequest* request, const DirList* list) {
    Shown shown;
    for (RingNode* ring = list->entries.next; ring != &list->entries; ring = ring->next) {
        const auto* node = reinterpret_cast<const DirNode*>(ring);
        if (is_listed(request, node)) shown.push_back(node);
    }
    return shown;
}

size_t name_width(const Shown& shown) {
    size_t width = LISTING_NAME_WIDTH_MIN;
    for (const DirNode* node : shown)
        width = std::max(width, strlen(node->entry.file_name));
    return width;
}

// "Directory    ", or the size in bytes, Kb or Mb in a column of 13.
std::string size_column(const DirNode* node) {
    if (node->is_directory) return "Directory    ";
    char column[32];
    long size = static_cast<long>(node->entry.size);
    if (size <= kBytesShownMax) {
        snprintf(column, sizeof column, "%5ld bytes  ", size);
    } else if (size / 1024 <= kBytesShownMax) {
        snprintf(column, sizeof column, "%5ld Kb     ", size / 1024);
    } else {
        snprintf(column, sizeof column, "%5ld Mb     ", size / 1024 / 1024);
    }
    return column;
}

// The URL up to and including the '/' before its last segment.
std::string parent_url(std::string_view url) {
    if (!url.empty() && url.back() == '/') url.remove_suffix(1);
    size_t slash = url.rfind('/');
    return std::string(slash == std::string_view::npos ? "/" : url.substr(0, slash + 1));
}

// One entry: the link, padding to the name column, the size, the date.
bool write_entry(FILE* file, const Escaped& url, const DirNode* node, size_t width) {
    const DirEntry& entry = node->entry;
    Escaped name;
    if (!escape(entry.file_name, &name)) return false;
    fprintf(file, "<A HREF=\"%s%s\">%s</A>", url.link.c_str(), name.link.c_str(),
            name.html.c_str());
    size_t shown = strlen(entry.file_name);
    fprintf(file, "%*s", static_cast<int>(width - shown), "");
    fputs(size_column(node).c_str(), file);
    fputs(format_http_date(timer_local_date(entry.modified), timer_local_time(entry.modified)),
          file);
    fputs("\r\n", file);
    return true;
}

void write_credit(FILE* file) {
    std::string credit = std::string("<P><I>Listing made by the <A HREF=\"/\">") +
                         server_software_name() + "</A> web server.</I></P>";
    write_line(file, credit.c_str());
}

// Writes the whole page; false when memory ran out or a write failed.
bool write_listing(FILE* file, const HttpRequest* request, const DirList* list) {
    Escaped url;
    if (!escape(request->url, &url)) return false;
    Shown shown = listed_entries(request, list);
    size_t width = name_width(shown);
    fprintf(file, "<HTML><BODY><H2>File list of %s directory</H2><PRE>", url.html.c_str());
    fprintf(file, "<B>Name%*sSize         Last Modified<BR><HR>", static_cast<int>(width - 4), " ");
    if (strcmp(request->url, "/") != 0) {
        Escaped parent;
        if (!escape(parent_url(request->url).c_str(), &parent)) return false;
        fprintf(file, "<A HREF=\"%s\">%s</A>\r\n\r\n", parent.link.c_str(), parent.html.c_str());
    }
    for (const DirNode* node : shown)
        if (!write_entry(file, url, node, width)) return false;
    write_line(file, "</PRE>");
    if (*config_value(request->config, "server:advertize") == '1') write_credit(file);
    write_line(file, "</BODY></HTML>");
    return fflush(file) == 0 && !ferror(file);
}

// "tmp%05ld" with the socket number.
std::string listing_stem(const HttpRequest* request) {
    char stem[32];
    snprintf(stem, sizeof stem, "tmp%05ld", static_cast<long>(request->socket));
    return stem;
}

std::string listing_path(const HttpRequest* request) {
    std::string directory = config_value(request->config, "server:temp-dir");
    if (!directory.empty() && directory.back() != '/') directory += '/';
    return directory + listing_stem(request) + ".htm";
}

// Writes the listing file; false (and no file left) when it cannot be made.
bool write_listing_file(const HttpRequest* request, const DirList* list, const std::string& path) {
    set_module_activity("prepare temporary file");
    FILE* file = open_file(path.c_str(), "w");
    if (!file) return false;
    set_module_activity("format directory listing");
    bool written = write_listing(file, request, list);
    set_module_activity("clean-up");
    bool closed = fclose(file) == 0;
    if (written && closed) return true;
    delete_file(path.c_str());
    return false;
}

// The request now names the listing file (old temporary file removed).
bool adopt_listing(HttpRequest* request, const std::string& path) {
    char* file_name = mem_strdup(path.c_str());
    char* url = mem_strdup(("/" + listing_stem(request) + ".htm").c_str());
    if (!file_name || !url) {
        mem_strfree(&file_name);
        mem_strfree(&url);
        return false;
    }
    if (request->temporary_file && request->file_name && path != request->file_name)
        delete_file(request->file_name);
    mem_strfree(&request->file_name);
    mem_strfree(&request->url);
    request->file_name = file_name;
    request->url = url;
    request->extension = strrchr(url, '.');
    request->temporary_file = true;
    return true;
}

// ---- Image maps ---------------------------------------------------------------------------------

std::vector<std::string_view> split_on_spaces(std::string_view line) {
    std::vector<std::string_view> words;
    size_t position = 0;
    while (position < line.size()) {
        while (position < line.size() && isspace(static_cast<unsigned char>(line[position])))
            position++;
        size_t start = position;
        while (position < line.size() && !isspace(static_cast<unsigned char>(line[position])))
            position++;
        if (position > start) words.push_back(line.substr(start, position - start));
    }
    return words;
}

// The pairs "x,y" from words[2] on, up to the first word without a ','.
std::vector<ImagePoint> read_points(const std::vector<std::string_view>& words) {
    std::vector<ImagePoint> points;
    for (size_t index = 2; index < words.size() && points.size() < MAP_POINTS_MAX; index++) {
        std::string word(words[index]);
        size_t comma = word.find(',');
        if (comma == std::string::npos) break;
        points.push_back(
            {strtod(word.c_str(), nullptr), strtod(word.c_str() + comma + 1, nullptr)});
    }
    return points;
}

bool point_is_near(ImagePoint click, ImagePoint point) {
    double dx = click.x - point.x;
    double dy = click.y - point.y;
    return dx * dx + dy * dy < MAP_POINT_NEAR;
}

// Whether the shape holds the click; a shape short of coordinates holds none.
bool shape_holds(const std::string& shape, const std::vector<ImagePoint>& points,
                 ImagePoint click) {
    if (shape == "rect") return points.size() >= 2 && point_in_rect(click, points.data());
    if (shape == "circle") return points.size() >= 2 && point_in_circle(click, points.data());
    if (shape == "poly")
        return points.size() >= 3 &&
               point_in_polygon(click, points.data(), static_cast<int>(points.size()));
    if (shape == "point") return !points.empty() && point_is_near(click, points[0]);
    return false;
}

// One coordinate as "%d" reads it (blanks, a sign, digits), but bounded: a
// number beyond the range of int stays at that end of the range, so a click
// far outside the image is still far outside every region.
bool read_coordinate(const char** at, int* value) {
    const char* scan = *at;
    while (isspace(static_cast<unsigned char>(*scan)))
        scan++;
    bool negative = *scan == '-';
    if (*scan == '-' || *scan == '+') scan++;
    if (!isdigit(static_cast<unsigned char>(*scan))) return false;
    long long magnitude = 0;
    for (; isdigit(static_cast<unsigned char>(*scan)); scan++)
        if (magnitude <= INT_MAX) magnitude = magnitude * 10 + (*scan - '0');
    long long number = negative ? -magnitude : magnitude;
    *value = static_cast<int>(number < INT_MIN ? INT_MIN : number > INT_MAX ? INT_MAX : number);
    *at = scan;
    return true;
}

// The click of "x,y"; a number that is missing stays 0.
ImagePoint click_of(const char* query) {
    int x = 0;
    int y = 0;
    if (query && read_coordinate(&query, &x) && *query == ',') {
        query++;
        read_coordinate(&query, &y);
    }
    return {static_cast<double>(x), static_cast<double>(y)};
}

}  // namespace

bool listing_allowed(const HttpRequest* request, bool is_cgi_url) {
    kel_assert(request != nullptr);
    const char* key = is_cgi_url ? "cgi:dirlist" : "security:dirlist";
    return *config_value(request->config, key) == '1';
}

bool make_directory_listing(HttpRequest* request) {
    kel_assert(request != nullptr && request->file_name != nullptr && request->url != nullptr);
    set_module_activity("load directory listing");
    DirList* list =
        load_dir_list(request->file_name, config_value(request->config, "server:dirsort"));
    if (!list) return false;
    std::string path = listing_path(request);
    bool made = write_listing_file(request, list, path);
    free_dir_list(list);
    if (made && !adopt_listing(request, path)) {
        delete_file(path.c_str());
        made = false;
    }
    return made;
}

char* map_lookup(const char* map_file_name, const char* query) {
    kel_assert(map_file_name != nullptr);
    FILE* file = open_file(map_file_name, "r");
    if (!file) return nullptr;
    ImagePoint click = click_of(query);
    std::vector<char> line(MAP_LINE_MAX + 1);
    std::string fallback;
    std::string found;
    bool hit = false;
    while (!hit && read_line_max(file, line.data(), line.size())) {
        std::vector<std::string_view> words = split_on_spaces(line.data());
        if (words.size() < 2 || words[0].front() == '#') continue;
        std::string shape = lower_copy(words[0]);
        if (shape == "default") {
            fallback = words[1];
        } else if (shape_holds(shape, read_points(words), click)) {
            found = words[1];
            hit = true;
        }
    }
    close_file(file);
    if (hit) return mem_strdup(found.c_str());
    return fallback.empty() ? nullptr : mem_strdup(fallback.c_str());
}

bool redirect_from_map(HttpRequest* request) {
    kel_assert(request != nullptr && request->url != nullptr);
    request->status = HTTP_NOT_FOUND;
    // The map file is judged like any served file before it is opened.
    PathVerdict verdict = PathVerdict::Missing;
    FileInfo info{};
    if (!resolve_file(request, &verdict, &info) || !request->file_name) return false;
    if (verdict == PathVerdict::Refused) request->status = HTTP_FORBIDDEN;
    if (verdict != PathVerdict::Found || info.kind != FILE_MODE_REGULAR) return false;
    char* target = map_lookup(request->file_name, request->query);
    if (!target) return false;
    char* completed = resolve_relative_url(target, request->url);
    mem_free(target);
    if (!completed) return false;
    std::vector<char> absolute(HTTP_BUFFER_SIZE);
    absolute_url(request, absolute.data(), completed, nullptr);
    mem_free(completed);
    char* url = mem_strdup(absolute.data());
    if (!url) return false;
    mem_strfree(&request->url);
    mem_strfree(&request->query);
    mem_strfree(&request->file_name);
    request->url = url;
    request->extension = strrchr(url, '.');
    request->status = HTTP_FOUND;
    return true;
}

bool compress_listing(HttpRequest* request) {
    kel_assert(request != nullptr);
    if (!speaks_http11(request) || !request->temporary_file || !request->file_name ||
        request->stored_gzip || !accepts_gzip(request))
        return false;
    FileInfo info{};
    if (!file_info(request->file_name, &info) || info.size < LISTING_GZIP_MIN) return false;
    Descriptor* text = read_whole_file(request->file_name, static_cast<size_t>(info.size));
    if (!text) return false;
    std::string packed_name = std::string(request->file_name) + ".gz";
    z_stream stream{};
    // 15 window bits plus 16: the gzip wrapper that Content-Encoding names.
    bool packed = deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    std::string output;
    if (packed) {
        output.resize(deflateBound(&stream, static_cast<uLong>(text->size)));
        stream.next_in = text->data;
        stream.avail_in =
            static_cast<uInt>(text->size - 1);  // without the NUL read_whole_file adds
        stream.next_out = reinterpret_cast<Bytef*>(output.data());
        stream.avail_out = static_cast<uInt>(output.size());
        packed = deflate(&stream, Z_FINISH) == Z_STREAM_END;
        output.resize(stream.total_out);
        deflateEnd(&stream);
    }
    mem_free(text);
    if (!packed) return false;
    unlink(packed_name.c_str());
    int fd = open(packed_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool written = write(fd, output.data(), output.size()) == static_cast<ssize_t>(output.size());
    if (close(fd) != 0 || !written) {
        delete_file(packed_name.c_str());
        return false;
    }
    char* name = mem_strdup(packed_name.c_str());
    if (!name) {
        delete_file(packed_name.c_str());
        return false;
    }
    delete_file(request->file_name);
    mem_strfree(&request->file_name);
    request->file_name = name;
    request->stored_gzip = true;
    request->size = 0;
    forget_file_facts();
    return true;
}
