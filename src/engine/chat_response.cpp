/*
 * Decodes a chat answer against a fixed schema and keeps the text of its first choice.
 * strict_json::decode reports what it reads to ChatResponseSink, which tells records apart by the
 * address of their schema node. decode_chat_response then uses the sink's flags to clear the
 * fields that this input did not supply. One schema covers both whole messages and deltas.
 */
#include "engine/chat_response.h"

#include <array>
#include <memory>

namespace veltrin {
namespace {

using strict_json::Presence;
using strict_json::Schema;

// Declaration order matters: members are initialised from top to bottom, and choice uses message
// and delta, as response uses choice.
struct ChatResponseSchema {
    std::shared_ptr<const Schema> message =
        Schema::structure("Message", {{"content", Schema::string(), Presence::Required}});
    std::shared_ptr<const Schema> delta =
        Schema::structure("Delta", {{"content", Schema::string(), Presence::Optional}});
    std::shared_ptr<const Schema> choice = Schema::structure(
        "Choice", {{"message", message, Presence::Optional}, {"delta", delta, Presence::Optional}});
    std::shared_ptr<const Schema> response =
        Schema::structure("ChatResponse", {{"choices", Schema::sequence(choice), Presence::Required}});
};

const ChatResponseSchema& schema() {
    // One shared instance, because the sink compares node addresses: the decoder has to work on
    // the very objects that the sink asks for.
    static const ChatResponseSchema schema;
    return schema;
}

// Keeps the strings of the first choice; the schema has no other strings and nests at most three
// records deep (ChatResponse > Choice > Message or Delta).
class ChatResponseSink final : public strict_json::Sink {
public:
    explicit ChatResponseSink(ChatResponse& out) : out_(out) {}

    void begin_struct(const Schema& record) override {
        open_[depth_++] = &record;
        if (&record == schema().choice.get()) ++choices_;
    }
    void end_struct() override { --depth_; }
    void string(std::string_view value) override {
        // The count rises when a choice opens, so it is 1 from the first choice until the second
        // begins; strings of later choices are skipped.
        if (choices_ != 1) return;
        // The innermost open record owns the string. The schema has no string outside a record, so
        // depth_ is at least 1 here.
        const Schema* record = open_[depth_ - 1];
        if (record == schema().message.get()) {
            assign(out_.message_content, value);
            message_seen_ = true;
        } else if (record == schema().delta.get()) {
            assign(out_.delta_content, value);
            delta_content_seen_ = true;
        }
    }

    bool has_choice() const { return choices_ > 0; }
    bool has_message() const { return message_seen_; }
    bool has_delta_content() const { return delta_content_seen_; }

private:
    static void assign(std::optional<std::string>& field, std::string_view value) {
        if (field) {
            field->assign(value);
        } else {
            field.emplace(value);
        }
    }

    ChatResponse& out_;
    std::array<const Schema*, 3> open_{};
    std::size_t depth_ = 0;
    std::size_t choices_ = 0;
    bool message_seen_ = false;
    bool delta_content_seen_ = false;
};

}  // namespace

strict_json::Parsed<void> decode_chat_response(std::string_view text, ChatResponse& out,
                                               strict_json::Utf8 utf8) {
    ChatResponseSink sink(out);
    auto decoded = strict_json::decode(text, *schema().response, sink, utf8);
    // This and the resets below also run after a failed decode, so `out` can then hold text
    // delivered before the error; check the result before using it.
    out.has_choice = sink.has_choice();
    // Strings are overwritten in place and only dropped here, so that a reader decoding chunk after
    // chunk into one record keeps their memory.
    if (!sink.has_message()) out.message_content.reset();
    if (!sink.has_delta_content()) out.delta_content.reset();
    return decoded;
}

}  // namespace veltrin
