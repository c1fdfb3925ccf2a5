// Reactions (tapbacks): messages of their own whose associated_message_type names a kind and
// whose associated_message_guid names the message reacted to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace qv::messages {

struct ReactionOut {
  std::string kind;
  std::optional<std::string> emoji;  // only for the kind "emoji"
  bool is_removal = false;
  std::optional<std::string> target_message_guid;
};

void write_json(json::Writer& w, const ReactionOut& reaction);

// The reaction codes: 2000-2007 add one, 3000-3007 take it back.
inline constexpr const char* kReactionCodesSql =
    "(2000,2001,2002,2003,2004,2005,2006,2007,3000,3001,3002,3003,3004,3005,3006,3007)";

// The reaction of a message from its associated type, guid and emoji columns; none for any other
// type (1000, 2008, NULL, ...).
std::optional<ReactionOut> reaction_of(std::optional<std::int64_t> type,
                                       std::optional<std::string> associated_guid,
                                       std::optional<std::string> emoji);

// The target guid inside an associated guid: "p:0/G", "p:G" and "bp:G" all give G; anything
// else is the guid unchanged.
std::string target_guid(std::string_view associated_guid);

}  // namespace qv::messages
