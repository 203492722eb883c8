// kelexdr - encoding and decoding of event bodies (see kelexdr.h).
//
// The encoder walks the format once, either only adding up lengths or writing
// into a buffer whose capacity it may check.  The decoder walks the format
// twice: a first pass proves that the body holds every field, a second one
// stores them, allocating missing buffers in one transaction that is
// committed at the end or rolled back on failure.
#include "kel/kelexdr.h"

#include <cstring>
#include <vector>

#include "kel/kelassert.h"

namespace {

// Width in bytes of a fixed-size field code, or 0 for s, M, H and codes that
// are not fields.
constexpr size_t fixed_width(char code) {
    switch (code) {
        case 'c':
        case 'b':
            return 1;
        case 'd':
        case 'w':
        case 'B':
        case 'm':
            return 2;
        case 'l':
        case 'q':
        case 'h':
            return 4;
        case 'Q':
            return 8;
        default:
            return 0;
    }
}

constexpr bool is_field(char code) {
    return fixed_width(code) > 0 || code == 's' || code == 'M' || code == 'H';
}

size_t field_count(const char* format) {
    size_t count = 0;
    for (const char* code = format; *code; code++)
        count += is_field(*code);
    return count;
}

// Where the encoder writes: nowhere (sizing), a plain buffer, or a
// descriptor whose capacity is checked before each field.
struct Writer {
    unsigned char* data;
    size_t capacity;  // checked only when bounded
    bool bounded;
    size_t length;

    void put(const void* bytes, size_t count) {
        if (bounded) kel_assert(count <= capacity - length);
        if (data && count > 0) memcpy(data + length, bytes, count);
        length += count;
    }
    void put_number(uint64_t value, size_t width) {
        unsigned char bytes[8];
        for (size_t i = 0; i < width; i++)
            bytes[i] = static_cast<unsigned char>(value >> (8 * (width - 1 - i)));
        put(bytes, width);
    }
};

void encode(Writer& writer, const char* format, const ExdrValue* values, size_t count) {
    kel_assert(format != nullptr);
    kel_assert(count == 0 || values != nullptr);
    kel_assert(count == field_count(format));
    size_t next = 0;
    uint64_t block_size = 0;
    for (const char* code = format; *code; code++) {
        if (!is_field(*code)) continue;
        const ExdrValue& value = values[next++];
        if (size_t width = fixed_width(*code)) {
            kel_assert(value.kind == ExdrValue::Kind::number);
            if (*code == 'm') {
                // The size field holds 16 bits only: a larger block could
                // not be read back.
                kel_assert(value.number <= 0xFFFF);
                block_size = value.number;
            } else if (*code == 'h') {
                kel_assert(value.number <= 0xFFFFFFFFu);
                block_size = value.number;
            }
            writer.put_number(value.number, width);
        } else if (*code == 's') {
            kel_assert(value.kind == ExdrValue::Kind::pointer);
            const char* text = static_cast<const char*>(value.pointer);
            if (text)
                writer.put(text, strlen(text) + 1);
            else
                writer.put("", 1);
        } else {
            kel_assert(value.kind == ExdrValue::Kind::pointer);
            kel_assert(value.pointer != nullptr || block_size == 0);
            writer.put(value.pointer, static_cast<size_t>(block_size));
        }
    }
}

// Reads fields off a body without ever passing its end.
struct Reader {
    const unsigned char* data;
    size_t size;
    size_t position;

    bool has(size_t count) const { return count <= size - position; }
    uint64_t number(size_t width) {
        uint64_t value = 0;
        for (size_t i = 0; i < width; i++)
            value = (value << 8) | data[position + i];
        position += width;
        return value;
    }
    // Length of the string at the current position including its NUL, or 0
    // when the body ends before the NUL.  An empty rest (the body may be
    // none with size 0) is not searched: memchr wants a real pointer.
    size_t text_length() const {
        if (position >= size) return 0;
        const void* nul = memchr(data + position, 0, size - position);
        return nul ? static_cast<const unsigned char*>(nul) - (data + position) + 1 : 0;
    }
};

bool target_fits(char code, ExdrTarget::Kind kind) {
    using Kind = ExdrTarget::Kind;
    if (kind == Kind::skip) return true;
    switch (fixed_width(code)) {
        case 1:
            return kind == Kind::byte;
        case 2:
            return kind == Kind::word;
        case 4:
            return kind == Kind::dword;
        case 8:
            return kind == Kind::qword;
        default:
            return code == 's' ? kind == Kind::text : kind == Kind::text || kind == Kind::block;
    }
}

void store_number(const ExdrTarget& target, uint64_t value) {
    switch (target.kind) {
        case ExdrTarget::Kind::byte:
            *static_cast<uint8_t*>(target.address) = static_cast<uint8_t>(value);
            break;
        case ExdrTarget::Kind::word:
            *static_cast<uint16_t*>(target.address) = static_cast<uint16_t>(value);
            break;
        case ExdrTarget::Kind::dword:
            *static_cast<uint32_t*>(target.address) = static_cast<uint32_t>(value);
            break;
        case ExdrTarget::Kind::qword:
            *static_cast<uint64_t*>(target.address) = value;
            break;
        default:
            break;
    }
}

// Decoding state of the storing pass: the scope of this call's allocations
// and the targets that received one, to be reset if the scope is undone.
struct Scope {
    Transaction* transaction = nullptr;
    std::vector<void**> assigned;

    bool copy_out(const ExdrTarget& target, const unsigned char* bytes, size_t count) {
        void** slot = static_cast<void**>(target.address);
        if (*slot == nullptr) {
            if (!transaction) transaction = mem_begin();
            void* buffer = transaction ? mem_alloc_in(transaction, count) : nullptr;
            if (!buffer) return false;
            assigned.push_back(slot);
            *slot = buffer;
        }
        memcpy(*slot, bytes, count);
        return true;
    }
    void undo() {
        if (transaction) mem_rollback(transaction);
        for (void** slot : assigned)
            *slot = nullptr;
    }
    void finish() {
        if (transaction) mem_commit(transaction);
    }
};

// One walk over the format.  Without a scope it only checks that the body
// holds every field; with one it stores them.  Returns false on a short body
// (checking pass) or a failed allocation (storing pass).
bool decode(Reader& reader, const char* format, const ExdrTarget* targets, Scope* scope) {
    size_t next = 0;
    size_t block_size = 0;
    for (const char* code = format; *code; code++) {
        if (!is_field(*code)) continue;
        const ExdrTarget& target = targets[next++];
        kel_assert(target_fits(*code, target.kind));
        size_t length = fixed_width(*code);
        if (length > 0) {
            if (!reader.has(length)) return false;
            uint64_t value = reader.number(length);
            if (*code == 'm' || *code == 'h') block_size = static_cast<size_t>(value);
            if (scope) store_number(target, value);
            continue;
        }
        length = *code == 's' ? reader.text_length() : block_size;
        if (*code == 's' && length == 0) return false;
        if (!reader.has(length)) return false;
        if (scope && length > 0 && target.kind != ExdrTarget::Kind::skip &&
            !scope->copy_out(target, reader.data + reader.position, length))
            return false;
        reader.position += length;
    }
    return true;
}

}  // namespace

size_t exdr_put_values(unsigned char* buffer, const char* format, const ExdrValue* values,
                       size_t count) {
    Writer writer{buffer, 0, false, 0};
    encode(writer, format, values, count);
    return writer.length;
}

size_t exdr_put_descr_values(Descriptor* descriptor, const char* format, const ExdrValue* values,
                             size_t count) {
    kel_assert(descriptor != nullptr);
    Writer writer{descriptor->data, descriptor->size, true, 0};
    encode(writer, format, values, count);
    return writer.length;
}

int exdr_get_targets(const void* body, size_t size, const char* format, const ExdrTarget* targets,
                     size_t count) {
    kel_assert(format != nullptr);
    kel_assert(count == 0 || targets != nullptr);
    kel_assert(body != nullptr || size == 0);
    kel_assert(count == field_count(format));
    const auto* bytes = static_cast<const unsigned char*>(body);
    Reader checker{bytes, size, 0};
    if (!decode(checker, format, targets, nullptr)) return -1;
    Reader reader{bytes, size, 0};
    Scope scope;
    if (!decode(reader, format, targets, &scope)) {
        scope.undo();
        return -1;
    }
    scope.finish();
    return 0;
}

void exdr_free_all(void* const* pointers, size_t count) {
    kel_assert(count == 0 || pointers != nullptr);
    for (size_t i = 0; i < count; i++)
        mem_free(pointers[i]);
}
