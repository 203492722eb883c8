// kelhttp - pure functions around HTTP text: decoding, query fields, URLs,
// HTTP dates, HTML escaping and image-map geometry.
//
// Nothing here keeps state between calls except the two static result
// buffers of log_timestamp and format_http_date.  Every allocation comes
// from kelmem; a failed allocation gives none and leaves nothing behind.
#include "kel/kelhttp.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "kel/kelassert.h"

namespace {

int hex_digit(char character) {
    if (character >= '0' && character <= '9') return character - '0';
    if (character >= 'A' && character <= 'F') return character - 'A' + 10;
    if (character >= 'a' && character <= 'f') return character - 'a' + 10;
    return -1;
}

bool is_scheme_character(char character) {
    return isalnum(static_cast<unsigned char>(character)) || character == '+' || character == '-' ||
           character == '.';
}

// An owned copy of a std::string, none when out of memory.
char* owned_copy(const std::string& text) {
    return mem_strdup(text.c_str());
}

}  // namespace

long hex_value(const char** cursor, int max_digits) {
    kel_assert(cursor && *cursor);
    long value = 0;
    int digits = 0;
    const char* scan = *cursor;
    while ((max_digits == 0 || digits < max_digits) && hex_digit(*scan) >= 0) {
        // Sixteen digits or more would overflow: the value stays at the
        // largest one while the digits are still consumed.
        if (value > (LONG_MAX - hex_digit(*scan)) / 16)
            value = LONG_MAX;
        else
            value = value * 16 + hex_digit(*scan);
        scan++;
        digits++;
    }
    *cursor = scan;
    return value;
}

size_t url_decode_bytes(const char* source, char* destination, bool form) {
    kel_assert(source);
    char* out = destination ? destination : const_cast<char*>(source);
    const char* scan = source;
    size_t written = 0;
    while (*scan) {
        if (*scan == '+' && form) {
            out[written++] = ' ';
            scan++;
        } else if (*scan == '%' && scan[1] && scan[2]) {
            scan++;
            char decoded = static_cast<char>(hex_value(&scan, 2));
            if (decoded != '\r' || !form) out[written++] = decoded;
        } else {
            out[written++] = *scan++;
        }
    }
    out[written] = '\0';
    return written;
}

char* url_decode(const char* source, char* destination) {
    url_decode_bytes(source, destination, true);
    return destination ? destination : const_cast<char*>(source);
}

char* url_decode_path(const char* source, char* destination) {
    url_decode_bytes(source, destination, false);
    return destination ? destination : const_cast<char*>(source);
}

char* url_encode(const char* text) {
    kel_assert(text);
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char* scan = text; *scan; scan++) {
        unsigned char byte = static_cast<unsigned char>(*scan);
        if (isalnum(byte) || strchr("-_.~/", byte)) {
            encoded += static_cast<char>(byte);
        } else {
            encoded += '%';
            encoded += digits[byte >> 4];
            encoded += digits[byte & 15];
        }
    }
    return owned_copy(encoded);
}

char* html_escape(const char* text) {
    kel_assert(text);
    std::string escaped;
    for (const char* scan = text; *scan; scan++) {
        switch (*scan) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            default:
                escaped += *scan;
        }
    }
    return owned_copy(escaped);
}

char** query_split(const char* query) {
    kel_assert(query);
    if (*query == '&') query++;
    size_t fields = 1;
    for (const char* scan = query; *scan; scan++)
        if (*scan == '&' || *scan == ';') fields++;

    auto** list = static_cast<char**>(mem_zalloc((fields + 1) * sizeof(char*)));
    if (!list) return nullptr;
    const char* start = query;
    for (size_t index = 0; index < fields; index++) {
        size_t length = strcspn(start, "&;");
        std::string field(start, length);
        list[index] = owned_copy(field);
        if (!list[index]) {
            for (size_t freed = 0; freed < index; freed++)
                mem_free(list[freed]);
            mem_free(list);
            return nullptr;
        }
        url_decode(list[index]);
        start += length + (start[length] ? 1 : 0);
    }
    return list;
}

namespace {

// Sets name to value in table, replacing the value of an existing symbol.
bool store_field(SymbolTable* table, const char* name, const char* value) {
    Symbol* symbol = lookup_symbol(table, name);
    if (symbol) {
        set_symbol_value(symbol, value);
        return true;
    }
    return sym_create(table, name, value) != nullptr;
}

void free_list(char** list) {
    for (char** field = list; *field; field++)
        mem_free(*field);
    mem_free(list);
}

}  // namespace

SymbolTable* query_to_table(const char* query) {
    char** fields = query_split(query);
    if (!fields) return nullptr;
    SymbolTable* table = sym_create_table();
    for (char** field = fields; table && *field; field++) {
        char* equals = strchr(*field, '=');
        if (!equals) continue;
        *equals = '\0';
        if (!store_field(table, *field, equals + 1)) {
            destroy_symbol_table(table);
            table = nullptr;
        }
    }
    free_list(fields);
    return table;
}

int form_fields_to_table(SymbolTable* table, const char* query, const char* prefix) {
    kel_assert(table);
    if (!prefix) prefix = "";
    char** fields = query_split(query);
    if (!fields) return 0;
    int stored = 0;
    for (char** field = fields; *field; field++) {
        char* equals = strchr(*field, '=');
        if (!equals) continue;
        *equals = '\0';
        if (*prefix) kel_assert(strlen(prefix) + strlen(*field) <= FORM_FIELD_NAME_MAX);
        std::string name = std::string(prefix) + *field;
        if (store_field(table, name.c_str(), equals + 1)) stored++;
    }
    free_list(fields);
    return stored;
}

bool has_url_scheme(const char* text) {
    kel_assert(text);
    const char* scan = text;
    while (is_scheme_character(*scan))
        scan++;
    return scan != text && *scan == ':';
}

char* resolve_relative_url(const char* url, const char* base) {
    kel_assert(url && base);
    if (has_url_scheme(url) || *url == '/') return mem_strdup(url);
    const char* last_slash = strrchr(base, '/');
    if (!last_slash) return owned_copy(std::string("/") + url);
    return owned_copy(std::string(base, last_slash + 1) + url);
}

const char* log_timestamp() {
    static char buffer[64];
    PackedDate date = get_today();
    PackedTime time = get_time_now();
    int month = date_month(date);
    snprintf(buffer, sizeof buffer, "%02d/%s/%04d:%02d:%02d:%02d %s", date_day(date),
             month >= 1 && month <= 12 ? http_month_names[month - 1] : "?", date_year(date),
             time_hour(time), time_minute(time), time_second(time), zone_suffix());
    return buffer;
}

int month_number(const char* name) {
    kel_assert(name);
    for (int month = 0; month < 12; month++)
        if (strcmp(name, http_month_names[month]) == 0) return month + 1;
    return -1;
}

namespace {

// The fields of an HTTP date as read from the text, before conversion.
struct HttpDateFields {
    int century = 0;
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// "Sunday, 06-Nov-94 08:49:37": day-month-year with a two-digit year.
void read_dashed_date(const char* text, HttpDateFields* fields) {
    char token[64] = "";
    sscanf(text, "%63s %d:%d:%d", token, &fields->hour, &fields->minute, &fields->second);
    sscanf(token, "%2d", &fields->day);
    const char* dash = strchr(token, '-');
    char month[4] = "";
    if (dash) snprintf(month, sizeof month, "%.3s", dash + 1);
    fields->month = month_number(month);
    if (strlen(token) > 7) sscanf(token + 7, "%d", &fields->year);
    fields->century = fields->year >= 70 ? 19 : 20;
}

}  // namespace

bool parse_http_date(const char* text, PackedDate* date, PackedTime* time) {
    kel_assert(text && date && time);
    const char* space = strchr(text, ' ');
    if (!space) return false;
    const char* scan = space;
    while (*scan == ' ' || *scan == '\t')
        scan++;

    HttpDateFields fields;
    char month[64] = "";
    if (isalpha(static_cast<unsigned char>(*scan))) {
        sscanf(scan, "%63s %d %d:%d:%d %d", month, &fields.day, &fields.hour, &fields.minute,
               &fields.second, &fields.year);
        fields.month = month_number(month);
    } else if (scan[0] && scan[1] && scan[2] == '-') {
        read_dashed_date(scan, &fields);
    } else {
        sscanf(scan, "%d %63s %d %d:%d:%d", &fields.day, month, &fields.year, &fields.hour,
               &fields.minute, &fields.second);
        fields.month = month_number(month);
    }
    if (fields.year > 100) {
        fields.century = fields.year / 100;
        fields.year %= 100;
    }
    PackedDate gmt_date =
        fields.century * 1000000 + fields.year * 10000 + fields.month * 100 + fields.day;
    PackedTime gmt_time = make_time(fields.hour, fields.minute, fields.second, 0);
    gmt_to_local(gmt_date, gmt_time, date, time);
    return true;
}

const char* format_http_date(PackedDate date, PackedTime time) {
    static char buffer[64];
    PackedDate gmt_date = 0;
    PackedTime gmt_time = 0;
    local_to_gmt(date, time, &gmt_date, &gmt_time);
    int weekday = weekday_of(gmt_date);
    int month = date_month(gmt_date);
    if (weekday < 0 || weekday > 6 || month < 1 || month > 12) return "?";
    snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", http_day_names[weekday],
             date_day(gmt_date), http_month_names[month - 1], date_year(gmt_date),
             time_hour(gmt_time), time_minute(gmt_time), time_second(gmt_time));
    return buffer;
}

bool point_in_rect(ImagePoint point, const ImagePoint* corners) {
    kel_assert(corners);
    return corners[0].x <= point.x && point.x <= corners[1].x && corners[0].y <= point.y &&
           point.y <= corners[1].y;
}

bool point_in_circle(ImagePoint point, const ImagePoint* circle) {
    kel_assert(circle);
    double radius_x = circle[1].x - circle[0].x;
    double radius_y = circle[1].y - circle[0].y;
    double distance_x = point.x - circle[0].x;
    double distance_y = point.y - circle[0].y;
    return distance_x * distance_x + distance_y * distance_y <=
           radius_x * radius_x + radius_y * radius_y;
}

bool point_in_polygon(ImagePoint point, const ImagePoint* vertices, int count) {
    kel_assert(vertices || count == 0);
    int crossings = 0;
    for (int index = 0; index < count; index++) {
        const ImagePoint& here = vertices[index];
        const ImagePoint& before = vertices[index == 0 ? count - 1 : index - 1];
        if ((here.y >= point.y) == (before.y >= point.y)) continue;
        if (here.x >= point.x && before.x >= point.x) {
            crossings++;
            continue;
        }
        double crossing_x = here.x + (point.y - here.y) * (before.x - here.x) / (before.y - here.y);
        if (crossing_x >= point.x) crossings++;
    }
    return crossings % 2 == 1;
}
