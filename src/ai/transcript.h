// The plain-text transcript of a conversation that summaries are made from, and the one-line
// description of the conversation that heads every summarising request.
#pragma once

#include <string>
#include <vector>

#include "contacts/directory.h"
#include "messages/message_list.h"

namespace qv::ai {

// Day headers ("[Thursday, Mar  7, 2024]") and message lines ("Me (09:05 AM): hi [photo]") in
// the given order, local time. Reactions, unsent and deleted messages are left out; a message
// without a date gets empty parentheses and no header. Pure; never fails.
std::vector<std::string> transcript_lines(const std::vector<messages::MessageOut>& messages,
                                          const contacts::ContactMap& contacts);

// "Context: {n} messages between {who}{, first – last}." over the transcribed messages. Pure;
// never fails.
std::string context_line(const std::vector<messages::MessageOut>& messages,
                         const contacts::ContactMap& contacts);

}  // namespace qv::ai
