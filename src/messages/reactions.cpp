// Reaction codes and target guids.
#include "messages/reactions.h"

namespace qv::messages {
namespace {

// Indexed by the reaction code modulo 1000, so 2003 and 3003 both give "laughed". The order must
// follow the codes, and the eight entries match the ranges that reaction_of accepts.
constexpr const char* kKinds[] = {"loved",      "liked",      "disliked", "laughed",
                                  "emphasized", "questioned", "emoji",    "sticker"};
constexpr std::int64_t kEmojiIndex = 6;

}  // namespace

void write_json(json::Writer& w, const ReactionOut& reaction) {
  w.begin_object();
  w.key("kind");
  w.string(reaction.kind);
  w.key("emoji");
  w.nullable_string(reaction.emoji);
  w.key("is_removal");
  w.boolean(reaction.is_removal);
  w.key("target_message_guid");
  w.nullable_string(reaction.target_message_guid);
  w.end_object();
}

std::string target_guid(std::string_view associated_guid) {
  if (associated_guid.starts_with("p:")) {
    std::string_view rest = associated_guid.substr(2);
    std::size_t slash = rest.find('/');
    // For "p:0/G" the rest is "0/G" and the part after its first slash is G; for "p:G" there is no
    // slash and the whole rest is the guid.
    return std::string(slash == std::string_view::npos ? rest : rest.substr(slash + 1));
  }
  if (associated_guid.starts_with("bp:")) return std::string(associated_guid.substr(3));
  return std::string(associated_guid);
}

std::optional<ReactionOut> reaction_of(std::optional<std::int64_t> type,
                                       std::optional<std::string> associated_guid,
                                       std::optional<std::string> emoji) {
  if (!type) return std::nullopt;
  bool added = *type >= 2000 && *type <= 2007;
  bool removed = *type >= 3000 && *type <= 3007;
  // This check also keeps the table lookup below in bounds: 2008 would give index 8, one past the
  // last kind.
  if (!added && !removed) return std::nullopt;
  std::int64_t index = *type % 1000;
  ReactionOut reaction;
  reaction.kind = kKinds[index];
  reaction.is_removal = removed;
  // An emoji that comes with another kind is dropped, and an empty one counts as none, so the
  // field stays unset.
  if (index == kEmojiIndex && emoji && !emoji->empty()) reaction.emoji = std::move(emoji);
  if (associated_guid) reaction.target_message_guid = target_guid(*associated_guid);
  return reaction;
}

}  // namespace qv::messages
