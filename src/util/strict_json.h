#pragma once

// Strict JSON reading with the error texts and positions that the system's messages use (util/json_error.h).
// The grammar itself is in util/json_grammar.h; this is what the program reads with it, three ways:
//  - parse(): build any JSON value as nlohmann::ordered_json (duplicate keys: the last value wins, in the
//    position of the first).
//  - decode(): reading guided by a Schema, the way a typed record is read. The type checks happen while
//    reading, so the first error reported is the one met first in the text, exactly as a streaming typed
//    decoder reports it. The values go to a Sink, straight into the caller's record, or into an
//    ordered_json holding only what the schema asks for.
//  - skipping: the members of a record that its schema does not name are checked for syntax only.
//
// Every input is accepted: arbitrary bytes never crash the reader, nesting deeper than 128 is an error.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_error.h"

namespace veltrin::strict_json {

// Any JSON value; only JSON white space (space, tab, line feed, carriage return) may follow it.
Parsed<nlohmann::ordered_json> parse(std::string_view text);

class Schema;

// How a struct field behaves when its key is missing or null.
enum class Presence {
    // Missing: "missing field `name`". Null: a type error (unless the type is any()).
    Required,
    // An optional value: missing or null leaves the field out of the result.
    Optional,
    // A field with a default that the caller applies: missing leaves it out; null is a type error.
    Defaulted,
};

struct Field {
    std::string name;
    std::shared_ptr<const Schema> schema;
    Presence presence = Presence::Required;
};

// The expected shape of a value. Build once (e.g. a function-local static) and reuse; immutable and
// safe to share between threads.
class Schema {
public:
    enum class Kind { String, U64, U32, Bool, Any, Sequence, Struct };

    static std::shared_ptr<const Schema> string();
    static std::shared_ptr<const Schema> u64();
    static std::shared_ptr<const Schema> u32();
    static std::shared_ptr<const Schema> boolean();
    // Any JSON value, kept as read.
    static std::shared_ptr<const Schema> any();
    // A JSON array whose elements all follow `element` ("expected a sequence").
    static std::shared_ptr<const Schema> sequence(std::shared_ptr<const Schema> element);
    // A record named `name` ("expected struct ConfigFile"), of at most 64 fields. It reads from an object
    // (unknown keys are skipped, a known key given twice is "duplicate field `k`") or from an array holding
    // the fields in declared order. In the array form only Defaulted fields may be missing at the end; a
    // missing Required or Optional one is "invalid length {field index}, expected struct X with {n}
    // elements".
    static std::shared_ptr<const Schema> structure(std::string name, std::vector<Field> fields);

    Kind kind() const { return kind_; }
    const std::string& name() const { return name_; }
    const std::vector<Field>& fields() const { return fields_; }
    // The index of the field called `name`, or fields().size() when there is none.
    std::size_t field_index(std::string_view name) const;
    const std::shared_ptr<const Schema>& element() const { return element_; }
    // "a string", "u64", "u32", "a boolean", "a sequence", "struct ConfigFile".
    std::string expected() const;

    // Use the factories above.
    Schema(Kind kind, std::string name, std::vector<Field> fields, std::shared_ptr<const Schema> element);

private:
    Kind kind_;
    std::string name_;
    std::vector<Field> fields_;
    std::shared_ptr<const Schema> element_;
};

// Receives what decode() reads, in reading order; only called while the text still reads well, and
// what it has received is meaningless once decode() fails. A struct's fields arrive in the order of the
// text; a field that is missing, or an Optional one given as null, is not announced at all. Every call
// does nothing unless overridden: a sink takes only what it needs.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void begin_struct(const Schema& /*schema*/) {}
    // The next value is field `index` of the innermost struct.
    virtual void field(std::size_t /*index*/) {}
    virtual void end_struct() {}
    virtual void begin_sequence() {}
    virtual void end_sequence() {}
    // Valid UTF-8; the view lasts only for the call.
    virtual void string(std::string_view /*value*/) {}
    // U64 and U32 values (range already checked).
    virtual void number(std::uint64_t /*value*/) {}
    virtual void boolean(bool /*value*/) {}
    // Any values.
    virtual void any(nlohmann::ordered_json&& /*value*/) {}
};

// Whether the bytes of strings are checked as UTF-8 ("invalid unicode code point"). Trusted is for text
// that is valid UTF-8 as a whole already (the output of a lossy decoder): no string of it can fail.
enum class Utf8 { Check, Trusted };

// Reads `text` as one value of `schema` into `sink`; only JSON white space may follow it.
Parsed<void> decode(std::string_view text, const Schema& schema, Sink& sink, Utf8 utf8 = Utf8::Check);

// decode() into a value. Result shapes: String -> string; U64/U32 -> unsigned number; Bool -> boolean;
// Any -> the value; Sequence -> array; Struct -> an object with the fields present in the input, in
// declared order (Optional fields that were null and fields that were missing are left out).
Parsed<nlohmann::ordered_json> decode(std::string_view text, const Schema& schema);

}  // namespace veltrin::strict_json
