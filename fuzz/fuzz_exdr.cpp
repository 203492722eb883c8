// fuzz_exdr - the decoder of event bodies.
//
// The input's first byte gives the number of fields, the next ones pick
// their codes (fixed-size numbers, texts, sized blocks, and a character that
// is no field); the rest is the body.  The body is decoded twice: into
// targets that skip some fields, then into a target for every field.
// Checked beyond crashes (the sanitizer catches any read past the body): a
// failed decode leaves every target none and no memory behind, and encoding
// what was decoded gives back exactly the bytes the fields took from the body.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "kel/kelexdr.h"
#include "kel/kelmem.h"

namespace {

// Codes as the format may use them; a block always follows its size field.
constexpr const char* kTokens[] = {"c", "b", "d", "w", "B", "l", "q", "s", "mM", "hH", "x"};
constexpr size_t kTokenCount = sizeof kTokens / sizeof kTokens[0];
constexpr size_t kFieldsMax = 24;

// One decoded field: a number in `number`, a text or block in `pointer`.
struct Field {
    char code;
    uint8_t byte = 0;
    uint16_t word = 0;
    uint32_t dword = 0;
    void* pointer = nullptr;
};

ExdrTarget target_of(Field& field, bool skip) {
    if (skip) return nullptr;
    switch (field.code) {
        case 'c':
        case 'b':
            return &field.byte;
        case 'd':
        case 'w':
        case 'B':
        case 'm':
            return &field.word;
        case 'l':
        case 'q':
        case 'h':
            return &field.dword;
        case 's':
            return reinterpret_cast<char**>(&field.pointer);
        default:
            return &field.pointer;
    }
}

ExdrValue value_of(const Field& field) {
    switch (field.code) {
        case 'c':
        case 'b':
            return field.byte;
        case 'd':
        case 'w':
        case 'B':
        case 'm':
            return field.word;
        case 'l':
        case 'q':
        case 'h':
            return field.dword;
        default:
            return static_cast<const void*>(field.pointer);
    }
}

// Decodes body into fields (skip mask per field); returns exdr_get's result.
int decode(const uint8_t* body, size_t size, const std::string& format, std::vector<Field>& fields,
           uint32_t skip_mask) {
    std::vector<ExdrTarget> targets;
    for (size_t i = 0; i < fields.size(); i++)
        targets.push_back(target_of(fields[i], i < 32 && (skip_mask >> i) & 1));
    return exdr_get_targets(size ? body : nullptr, size, format.c_str(), targets.data(),
                            targets.size());
}

void free_fields(std::vector<Field>& fields) {
    for (Field& field : fields)
        if (field.pointer) mem_free(field.pointer);
}

void check_failed_decode(const std::vector<Field>& fields) {
    for (const Field& field : fields)
        fuzz::require(field.pointer == nullptr, "a failed decode left a target set");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    fuzz::MemoryBalance balance;
    uint32_t skip_mask;
    memcpy(&skip_mask, data, sizeof skip_mask);
    size_t count = data[4] % (kFieldsMax + 1);
    size_t used = 5;
    std::string format;
    std::vector<Field> fields;
    for (size_t i = 0; i < count && used < size; i++, used++) {
        const char* token = kTokens[data[used] % kTokenCount];
        format += token;
        for (const char* code = token; *code; code++)
            if (*code != 'x') fields.push_back(Field{*code});
    }
    // The body is a copy of exactly its own size, so that a read past it is seen.
    std::vector<uint8_t> body(data + used, data + size);

    std::vector<Field> partial = fields;
    if (decode(body.data(), body.size(), format, partial, skip_mask) != 0)
        check_failed_decode(partial);
    free_fields(partial);

    if (decode(body.data(), body.size(), format, fields, 0) != 0) {
        check_failed_decode(fields);
        return 0;
    }
    std::vector<ExdrValue> values;
    for (const Field& field : fields)
        values.push_back(value_of(field));
    size_t encoded_size = exdr_put_values(nullptr, format.c_str(), values.data(), values.size());
    fuzz::require(encoded_size <= body.size(), "the fields took more bytes than the body holds");
    std::vector<uint8_t> encoded(encoded_size + 1);
    exdr_put_values(encoded.data(), format.c_str(), values.data(), values.size());
    fuzz::require(encoded_size == 0 || memcmp(encoded.data(), body.data(), encoded_size) == 0,
                  "encoding the decoded fields does not give the body back");
    free_fields(fields);
    return 0;
}
