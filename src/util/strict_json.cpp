/*
 * Reads JSON text in one pass, either freely with parse() or against a Schema with decode(). A
 * Decoder walks the schema and the grammar together and hands each accepted value to a Sink as it
 * is met, so no intermediate tree is built for typed parts. JsonBuilder is the Sink that turns
 * those calls back into an ordered_json. Failures travel as a false return while the error itself
 * sits in the grammar, except for struct shape errors, which wait in the Decoder until their
 * position is known. Both entry points call the grammar's end() after the value and take the error
 * from failure().
 */
#include "util/strict_json.h"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>

#include "util/debug_string.h"
#include "util/json_grammar.h"
#include "util/json_text.h"

namespace veltrin::strict_json {

using nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------------
// Schema

Schema::Schema(Kind kind, std::string name, std::vector<Field> fields, std::shared_ptr<const Schema> element)
    : kind_(kind), name_(std::move(name)), fields_(std::move(fields)), element_(std::move(element)) {}

namespace {
// One immutable schema per kind, created on first use and shared by later calls; scalars carry no
// name, fields or element, so a single object serves them all.
template <Schema::Kind K>
std::shared_ptr<const Schema> scalar_schema() {
    static const auto schema = std::make_shared<const Schema>(K, "", std::vector<Field>{}, nullptr);
    return schema;
}
}  // namespace

std::shared_ptr<const Schema> Schema::string() { return scalar_schema<Kind::String>(); }
std::shared_ptr<const Schema> Schema::u64() { return scalar_schema<Kind::U64>(); }
std::shared_ptr<const Schema> Schema::u32() { return scalar_schema<Kind::U32>(); }
std::shared_ptr<const Schema> Schema::boolean() { return scalar_schema<Kind::Bool>(); }
std::shared_ptr<const Schema> Schema::any() { return scalar_schema<Kind::Any>(); }
std::shared_ptr<const Schema> Schema::sequence(std::shared_ptr<const Schema> element) {
    // Checked here because the Decoder dereferences the element schema without testing it.
    if (!element) throw std::invalid_argument("sequence schema without element schema");
    return std::make_shared<const Schema>(Kind::Sequence, "", std::vector<Field>{}, std::move(element));
}
std::shared_ptr<const Schema> Schema::structure(std::string name, std::vector<Field> fields) {
    // struct_from_map() records the fields it has seen as bits of one 64-bit integer, so index 63
    // is the highest it can track.
    if (fields.size() > 64) throw std::invalid_argument("struct schema with more than 64 fields: " + name);
    for (const Field& field : fields) {
        if (!field.schema) throw std::invalid_argument("struct field without schema: " + field.name);
    }
    return std::make_shared<const Schema>(Kind::Struct, std::move(name), std::move(fields), nullptr);
}

// Returns fields_.size() when no field has the name, which struct_from_map() takes as the sign to
// skip the member. The first match wins if a name is listed twice.
std::size_t Schema::field_index(std::string_view name) const {
    std::size_t i = 0;
    while (i < fields_.size() && fields_[i].name != name) ++i;
    return i;
}

// Completes the "expected …" half of a mismatch message, as in "invalid type: map, expected a
// string".
std::string Schema::expected() const {
    switch (kind_) {
        case Kind::String:
            return "a string";
        case Kind::U64:
            return "u64";
        case Kind::U32:
            return "u32";
        case Kind::Bool:
            return "a boolean";
        case Kind::Any:
            return "any valid JSON value";
        case Kind::Sequence:
            return "a sequence";
        case Kind::Struct:
            return "struct " + name_;
    }
    return "";
}

namespace {

using grammar::END;
using grammar::Mode;
using grammar::Next;
using grammar::Scalar;
namespace syntax = grammar::syntax;

// The value's text in "invalid type" / "invalid value" messages.
std::string unexpected(const Scalar& found) {
    switch (found.kind) {
        case Scalar::Kind::String:
            return "string " + debug_quote(found.text);
        case Scalar::Kind::List:
            return "sequence";
        case Scalar::Kind::Map:
            return "map";
        case Scalar::Kind::Value:
            break;
    }
    // The alternatives are tried in turn, and a value holding none of them is described as null.
    // Signed and unsigned integers read alike: -3 gives "integer `-3`".
    if (const auto* b = std::get_if<bool>(&found.value)) return fmt::format("boolean `{}`", *b);
    if (const auto* u = std::get_if<std::uint64_t>(&found.value)) return fmt::format("integer `{}`", *u);
    if (const auto* i = std::get_if<std::int64_t>(&found.value)) return fmt::format("integer `{}`", *i);
    if (const auto* f = std::get_if<double>(&found.value)) {
        return fmt::format("floating point `{}`", json_text::format_float(*f));
    }
    return "null";
}

// Reads a value as its schema says, into a Sink: the type checks happen while reading, so the first error
// reported is the first met in the text. Members the schema does not name are skipped by the grammar.
class Decoder {
public:
    explicit Decoder(grammar::Grammar& g) : g_(g) {}

    // Peeks at the first character to choose a path. Any, sequences and structs are handled in the
    // first switch; scalars, and containers whose opening character does not fit, fall through to
    // a scalar read whose result is either accepted or named in the mismatch error.
    bool typed(const Schema& schema, Sink& sink) {
        const int peeked = g_.whitespace();
        if (peeked == END) return g_.peek_error(syntax::EOF_WHILE_PARSING_VALUE);
        switch (schema.kind()) {
            case Schema::Kind::Any: {
                ordered_json any;
                if (!g_.value(any)) return false;
                sink.any(std::move(any));
                return true;
            }
            case Schema::Kind::Sequence:
                if (peeked != '[') break;
                if (!g_.open()) return false;
                sink.begin_sequence();
                // Elements reach the sink between begin_sequence() and end_sequence(); on a
                // failure the end call is never made, so a sink can be left with an open sequence.
                if (!g_.elements(']', [&](std::string_view) { return typed(*schema.element(), sink); }))
                    return false;
                sink.end_sequence();
                return g_.close();
            case Schema::Kind::Struct:
                // Both forms are accepted: an object matched by key, or an array matched by
                // position.
                if (peeked == '{' || peeked == '[') return typed_struct(schema, peeked == '{', sink);
                break;
            default:
                break;
        }
        Scalar found;
        if (!g_.scalar<Mode::Read>(peeked, found)) return false;
        switch (schema.kind()) {
            case Schema::Kind::String:
                if (found.kind != Scalar::Kind::String) break;
                sink.string(found.text);
                return true;
            case Schema::Kind::Bool:
                if (const auto* b = std::get_if<bool>(&found.value)) {
                    sink.boolean(*b);
                    return true;
                }
                break;
            case Schema::Kind::U64:
            case Schema::Kind::U32: {
                const auto* u = std::get_if<std::uint64_t>(&found.value);
                // A signed alternative is treated as a negative number, which has the right type
                // but the wrong range. So -1 for u64, or 4294967296 for u32, is an "invalid
                // value", while 1.5 is an "invalid type".
                const bool negative = std::holds_alternative<std::int64_t>(found.value);
                if (u == nullptr && !negative) break;
                // The sign is tested first because u is null for a negative number and must not be
                // dereferenced.
                if (negative ||
                    (schema.kind() == Schema::Kind::U32 && *u > std::numeric_limits<std::uint32_t>::max())) {
                    return mismatch(found, schema, "invalid value");
                }
                sink.number(*u);
                return true;
            }
            default:
                break;
        }
        return mismatch(found, schema);
    }

private:
    // A record, from a map (`map`) or from a list holding its fields in order.
    bool typed_struct(const Schema& schema, bool map, Sink& sink) {
        if (!g_.open()) return false;
        sink.begin_struct(schema);
        if (map ? struct_from_map(schema, sink) : struct_from_seq(schema, sink)) {
            if (!struct_end(map)) return false;
            sink.end_struct();
            return g_.close();
        }
        // Without a pending message the error has already been recorded by the grammar or by
        // mismatch(), with its own position, and must not be overwritten.
        if (!pending_) return false;
        // A typed check's error is positioned once the closing bracket has been looked for (and taken), as
        // a streaming decoder does; that look's own complaints are dropped.
        std::string message = std::move(*pending_);
        // Cleared before returning so that an enclosing struct, which fails in turn, does not take
        // this message for its own and position it again.
        pending_.reset();
        if (struct_end(map)) g_.eat_char();
        return g_.fail_at(std::move(message), g_.position(), JsonError::Kind::Data);
    }

    // Reads members in any order and marks each known one in a bit set: the field at index 2 sets
    // bit 4. Unknown keys are skipped even when repeated, while a repeated known key fails before
    // its second value is read.
    bool struct_from_map(const Schema& schema, Sink& sink) {
        const auto& fields = schema.fields();
        std::uint64_t seen = 0;
        const bool read = g_.elements('}', [&](std::string_view key) {
            const std::size_t i = schema.field_index(key);
            if (i == fields.size()) return g_.colon() && g_.skip();
            const std::uint64_t bit = std::uint64_t{1} << i;
            if ((seen & bit) != 0) return custom(fmt::format("duplicate field `{}`", key));
            seen |= bit;
            return g_.colon() && typed_field(fields[i], i, sink);
        });
        if (!read) return false;
        // Runs after the whole object has been read, so an error inside a member is reported ahead
        // of a missing one. Of several missing fields, the first in schema order is named.
        // Optional and defaulted fields that are absent cause no call to the sink.
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if ((seen & (std::uint64_t{1} << i)) == 0 && fields[i].presence == Presence::Required) {
                return custom(fmt::format("missing field `{}`", fields[i].name));
            }
        }
        return true;
    }

    // Matches elements to fields by position. With two required fields and a defaulted third, two
    // elements suffice, but one gives "invalid length 1" with 3 elements expected. When a
    // defaulted field is absent the loop still goes on, so the fields after it are held to their
    // own presence.
    bool struct_from_seq(const Schema& schema, Sink& sink) {
        const auto& fields = schema.fields();
        bool first = true;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const Next step = g_.next<Mode::Read>(']', first);
            if (step == Next::Failed) return false;
            if (step == Next::Item) {
                if (!typed_field(fields[i], i, sink)) return false;
                continue;
            }
            // Only fields with a default may be left out at the end; an optional value still needs its
            // element (null), as in the typed decoders this mirrors.
            if (fields[i].presence != Presence::Defaulted) {
                const std::size_t n = fields.size();
                return custom(fmt::format("invalid length {}, expected struct {} with {} element{}", i,
                                          schema.name(), n, n == 1 ? "" : "s"));
            }
        }
        return true;
    }

    // The closing bracket of a record whose fields have all been read, left unread; a record in list form
    // may be followed by more elements.
    bool struct_end(bool map) {
        const int c = g_.whitespace();
        if (c == (map ? '}' : ']')) return true;
        if (c == END)
            return g_.peek_error(map ? syntax::EOF_WHILE_PARSING_OBJECT : syntax::EOF_WHILE_PARSING_LIST);
        if (c != ',') return g_.peek_error(syntax::TRAILING_CHARACTERS);
        if (map) return g_.peek_error(syntax::TRAILING_COMMA);
        // The comma has to be consumed to see what follows: for a two-field record, "[1,2,]" is
        // reported as a trailing comma and "[1,2,3]" as trailing characters.
        g_.eat_char();
        return g_.peek_error(g_.whitespace() == ']' ? syntax::TRAILING_COMMA : syntax::TRAILING_CHARACTERS);
    }

    // A field's value, after its key and colon (map form) or as the next element (list form).
    bool typed_field(const Field& field, std::size_t index, Sink& sink) {
        // A null for an optional field is consumed without telling the sink, so it ends up the
        // same as an absent one. For other fields null goes through typed(), which rejects it
        // unless the schema accepts any value.
        if (field.presence == Presence::Optional && g_.whitespace() == 'n') {
            g_.eat_char();
            return g_.ident("ull");
        }
        // Must come before the value, since the sink's value calls do not say which field they
        // belong to.
        sink.field(index);
        return typed(*field.schema, sink);
    }

    // A shape error inside a struct, positioned by typed_struct() once it has looked for the closing
    // bracket, as a streaming decoder does.
    bool custom(std::string message) {
        pending_ = std::move(message);
        return false;
    }
    // Unlike custom(), records its error at once, at the place the reader has reached after the
    // offending value.
    bool mismatch(const Scalar& found, const Schema& schema, std::string_view what = "invalid type") {
        return g_.fail_at(fmt::format("{}: {}, expected {}", what, unexpected(found), schema.expected()),
                          g_.position(), JsonError::Kind::Data);
    }

    grammar::Grammar& g_;
    // Set by custom() and emptied by the typed_struct() call that encloses it, so it holds a
    // message only while that struct is failing.
    std::optional<std::string> pending_;
};

// Assembles decode()'s values into the ordered_json result.
class JsonBuilder final : public Sink {
public:
    // Moves the result out, so call it once, after a decode that succeeded.
    ordered_json take() { return std::move(result_); }

    // Opens a frame with one empty slot per field; a slot still empty at the end means the field
    // was absent or null. The schema is kept by pointer and must outlive the frame.
    void begin_struct(const Schema& schema) override {
        frames_.push_back({&schema, std::vector<std::optional<ordered_json>>(schema.fields().size()), 0, {}});
    }
    // Applies to the innermost open record. Nested containers have removed their own frames by the
    // time the next field of this one is announced.
    void field(std::size_t index) override { frames_.back().field = index; }
    void end_struct() override {
        Frame frame = std::move(frames_.back());
        // The frame is removed before place() runs, so the finished record goes to its parent
        // rather than into itself.
        frames_.pop_back();
        ordered_json record = ordered_json::object();
        // Slots are visited in schema order, so the members come out in that order whatever the
        // text had: with fields a and b, {"b":1,"a":2} becomes {"a":2,"b":1}. Empty slots leave no
        // key.
        for (std::size_t i = 0; i < frame.values.size(); ++i) {
            if (frame.values[i]) record[frame.record->fields()[i].name] = std::move(*frame.values[i]);
        }
        place(std::move(record));
    }
    void begin_sequence() override { frames_.push_back({nullptr, {}, 0, ordered_json::array()}); }
    void end_sequence() override {
        ordered_json list = std::move(frames_.back().list);
        frames_.pop_back();
        place(std::move(list));
    }
    void string(std::string_view value) override { place(std::string(value)); }
    void number(std::uint64_t value) override { place(value); }
    void boolean(bool value) override { place(value); }
    void any(ordered_json&& value) override { place(std::move(value)); }

private:
    // One container still being filled. A record uses values and field, a sequence uses list, and
    // the record pointer tells which of the two it is.
    struct Frame {
        const Schema* record;  // nullptr for a sequence
        std::vector<std::optional<ordered_json>> values;
        std::size_t field;
        ordered_json list;
    };

    // Delivers a finished value to where it belongs: the result when no container is open,
    // otherwise the current field's slot or the end of the innermost list.
    void place(ordered_json&& value) {
        if (frames_.empty()) {
            result_ = std::move(value);
        } else if (Frame& frame = frames_.back(); frame.record != nullptr) {
            frame.values[frame.field] = std::move(value);
        } else {
            frame.list.push_back(std::move(value));
        }
    }

    std::vector<Frame> frames_;
    ordered_json result_;
};

}  // namespace

// Reads without a schema, always with the grammar's UTF-8 check switched on; decode() leaves that
// choice to its caller.
Parsed<ordered_json> parse(std::string_view text) {
    grammar::Grammar g(text, true);
    ordered_json value;
    if (!g.value(value) || !g.end()) return tl::unexpected(g.failure());
    return value;
}

// The sink receives values while the text is still being read, so on an error it may already hold
// part of a document, even a complete value if only end() failed. Callers should use what it
// gathered only after success.
Parsed<void> decode(std::string_view text, const Schema& schema, Sink& sink, Utf8 utf8) {
    grammar::Grammar g(text, utf8 == Utf8::Check);
    if (!Decoder(g).typed(schema, sink) || !g.end()) return tl::unexpected(g.failure());
    return {};
}

Parsed<ordered_json> decode(std::string_view text, const Schema& schema) {
    JsonBuilder builder;
    auto decoded = decode(text, schema, builder);
    // The builder is dropped here with whatever it had collected, so a caller gets a complete
    // value or an error.
    if (!decoded) return tl::unexpected(std::move(decoded.error()));
    return builder.take();
}

}  // namespace veltrin::strict_json
