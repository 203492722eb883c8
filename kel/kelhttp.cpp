// kelhttp - pure functions around HTTP text: decoding, query fields, URLs,
// HTTP dates, HTML escaping and image-map geometry.
//
// Nothing here keeps state between calls except the static result buffers
// of the date formatters, which double as one-entry caches: log_timestamp
// keeps the text of the current second, format_http_date its last answer
// (the zone is read once per run, so a cached text stays right).  Dates are
// converted with localtime_r and gmtime_r, which need no system call once
// the zone is known.  Every allocation comes from kelmem; a failed
// allocation gives none and leaves nothing behind.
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
    // Formatted once per second: every request of that second shares it.
    static char buffer[64];
    static time_t formatted = -1;
    time_t now = time(nullptr);
    if (now == formatted) return buffer;
    struct tm fields {};
    if (localtime_r(&now, &fields) == nullptr) {
        snprintf(buffer, sizeof buffer, "01/Jan/1970:00:00:00 +0000");
    } else {
        long east = fields.tm_gmtoff;
        long minutes = (east < 0 ? -east : east) / 60;
        snprintf(buffer, sizeof buffer, "%02d/%s/%04d:%02d:%02d:%02d %c%02ld%02ld", fields.tm_mday,
                 http_month_names[fields.tm_mon], fields.tm_year + 1900, fields.tm_hour,
                 fields.tm_min, fields.tm_sec, east >= 0 ? '+' : '-', minutes / 60 % 100,
                 minutes % 60);
    }
    formatted = now;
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

// 1..12 for a word of exactly "Jan".."Dec", else -1.
int month_of(const char* word, size_t length) {
    if (length != 3) return -1;
    for (int month = 0; month < 12; month++)
        if (strncmp(word, http_month_names[month], 3) == 0) return month + 1;
    return -1;
}

// Reads the text of a date field by field.  Every number is bounded by its
// count of digits before it is built, so no value a client sends can
// overflow; a field that is missing, signed or too long fails the read.
struct DateReader {
    const char* at;

    void skip_blanks() {
        while (*at == ' ' || *at == '\t')
            at++;
    }
    // One to max_digits decimal digits, after blanks.
    bool number(int max_digits, int* value) {
        skip_blanks();
        int digits = 0;
        int result = 0;
        while (isdigit(static_cast<unsigned char>(*at))) {
            if (digits == max_digits) return false;
            result = result * 10 + (*at - '0');
            at++;
            digits++;
        }
        *value = result;
        return digits > 0;
    }
    bool literal(char expected) {
        if (*at != expected) return false;
        at++;
        return true;
    }
    // A word up to the next blank, as a month name ("Nov", exact case).
    bool month(int* value) {
        skip_blanks();
        size_t length = strcspn(at, " \t");
        *value = month_of(at, length);
        at += length;
        return *value > 0;
    }
    // "hh:mm:ss".
    bool clock(HttpDateFields* fields) {
        return number(2, &fields->hour) && literal(':') && number(2, &fields->minute) &&
               literal(':') && number(2, &fields->second);
    }
};

// "Sunday, 06-Nov-94 08:49:37": the day is the token's first two
// characters, the month the three after the first '-', the year the digits
// from the eighth character (two of them; four are split below like the
// other forms).
bool read_dashed_date(DateReader* reader, HttpDateFields* fields) {
    const char* token = reader->at;
    size_t length = strcspn(token, " \t");
    if (length < 8 || !isdigit(static_cast<unsigned char>(token[0])) ||
        !isdigit(static_cast<unsigned char>(token[1])))
        return false;
    fields->day = (token[0] - '0') * 10 + (token[1] - '0');
    fields->month = month_of(token + 3, 3);
    DateReader year{token + 7};
    if (fields->month < 1 || !isdigit(static_cast<unsigned char>(token[7])) ||
        !year.number(4, &fields->year))
        return false;
    fields->century = fields->year >= 70 ? 19 : 20;
    reader->at = token + length;
    return reader->clock(fields);
}

bool is_valid(const HttpDateFields& fields) {
    int full_year = fields.century * 100 + fields.year;
    if (fields.month < 1 || fields.month > 12 || fields.day < 1) return false;
    if (fields.day > days_in_month[fields.month - 1]) return false;
    if (fields.month == 2 && fields.day == 29 && !is_leap_year(full_year)) return false;
    return fields.hour <= 23 && fields.minute <= 59 && fields.second <= 59;
}

}  // namespace

bool parse_http_date(const char* text, PackedDate* date, PackedTime* time) {
    kel_assert(text && date && time);
    const char* space = strchr(text, ' ');
    if (!space) return false;
    DateReader reader{space};
    reader.skip_blanks();

    HttpDateFields fields;
    bool read = false;
    const char* scan = reader.at;
    if (isalpha(static_cast<unsigned char>(*scan))) {
        // asctime without the weekday: "Nov  6 08:49:37 1994".
        read = reader.month(&fields.month) && reader.number(2, &fields.day) &&
               reader.clock(&fields) && reader.number(4, &fields.year);
    } else if (scan[0] && scan[1] && scan[2] == '-') {
        read = read_dashed_date(&reader, &fields);
    } else {
        // "06 Nov 1994 08:49:37".
        read = reader.number(2, &fields.day) && reader.month(&fields.month) &&
               reader.number(4, &fields.year) && reader.clock(&fields);
    }
    if (fields.year > 100) {
        fields.century = fields.year / 100;
        fields.year %= 100;
    }
    // A date that is not one is ignored by the caller, as if absent.
    if (!read || !is_valid(fields)) return false;
    PackedDate gmt_date =
        fields.century * 1000000 + fields.year * 10000 + fields.month * 100 + fields.day;
    PackedTime gmt_time = make_time(fields.hour, fields.minute, fields.second, 0);
    gmt_to_local(gmt_date, gmt_time, date, time);
    return true;
}

const char* format_http_timer(time_t timer) {
    static char buffer[64];
    struct tm fields {};
    if (gmtime_r(&timer, &fields) == nullptr || fields.tm_year > 9999 - 1900 ||
        fields.tm_year < -1900)
        return "?";
    snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT",
             http_day_names[fields.tm_wday], fields.tm_mday, http_month_names[fields.tm_mon],
             fields.tm_year + 1900, fields.tm_hour, fields.tm_min, fields.tm_sec);
    return buffer;
}

const char* format_http_date(PackedDate date, PackedTime time) {
    // The last answer is kept: a hot file is asked for with the same date
    // again and again.
    static PackedDate last_date = 0;
    static PackedTime last_time = 0;
    static char buffer[64] = "?";
    if (date == last_date && time == last_time) return buffer;
    int month = date_month(date);
    int day = date_day(date);
    const char* text = "?";
    if (month >= 1 && month <= 12 && day >= 1 && day <= 31 && date > 0) {
        time_t timer = make_timer(date, time);
        if (timer != 0) text = format_http_timer(timer);
    }
    snprintf(buffer, sizeof buffer, "%s", text);
    last_date = date;
    last_time = time;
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
