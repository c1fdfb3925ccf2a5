// Transcript lines and the context line. Dates are local time with the offset of each message's
// own instant, written from English tables (never strftime, which follows the process locale
// once the shell has set it).
#include "ai/transcript.h"

#include <algorithm>
#include <ctime>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/unicode.h"

namespace qv::ai {
namespace {

constexpr const char* kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool transcribed(const messages::MessageOut& m) {
  return !m.reaction && !m.was_removed && !m.is_deleted;
}

std::string speaker(const messages::MessageOut& m, const contacts::ContactMap& contacts) {
  if (m.is_from_me) return "Me";
  std::string handle = m.sender.value_or("Unknown");
  auto found = contacts.find(handle);
  return found != contacts.end() ? found->second.display_name : handle;
}

// The local calendar time of Unix milliseconds; none outside what the C library can represent.
std::optional<std::tm> local_time(int64_t ms) {
  int64_t seconds = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return std::nullopt;
  return tm;
}

// "%b %e, %Y": "Mar  7, 2024".
std::string month_day_year(const std::tm& tm) {
  return fmt::format("{} {:>2}, {}", kMonths[tm.tm_mon], tm.tm_mday,
                     static_cast<int64_t>(tm.tm_year) + 1900);
}

// "%A, %b %e, %Y": "Thursday, Mar  7, 2024".
std::string day_key(const std::tm& tm) {
  return fmt::format("{}, {}", kWeekdays[tm.tm_wday], month_day_year(tm));
}

// "%I:%M %p": "09:05 AM".
std::string clock_time(const std::tm& tm) {
  int hour = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  return fmt::format("{:02}:{:02} {}", hour, tm.tm_min, tm.tm_hour < 12 ? "AM" : "PM");
}

bool starts_with(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The placeholders of a message's attachments, each with its leading space. A 3GPP video is the
// companion of another video of the same message and is then left out.
std::string attachment_placeholders(const std::vector<messages::AttachmentOut>& attachments) {
  bool other_video = false;
  for (const auto& a : attachments) {
    if (a.mime_type && starts_with(*a.mime_type, "video/") && *a.mime_type != "video/3gpp") {
      other_video = true;
    }
  }
  std::string out;
  for (const auto& a : attachments) {
    if (!a.mime_type || a.mime_type->size() < 6) {
      out += " [attachment]";
    } else if (*a.mime_type == "video/3gpp") {
      if (!other_video) out += " [video]";
    } else if (starts_with(*a.mime_type, "image/")) {
      out += " [photo]";
    } else if (starts_with(*a.mime_type, "video/")) {
      out += " [video]";
    } else if (starts_with(*a.mime_type, "audio/")) {
      out += " [audio message]";
    } else {
      out += " [attachment]";
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> transcript_lines(const std::vector<messages::MessageOut>& messages,
                                          const contacts::ContactMap& contacts) {
  std::vector<std::string> lines;
  std::optional<std::string> current_day;
  for (const auto& m : messages) {
    if (!transcribed(m)) continue;
    std::string time;
    if (auto tm = m.date_ms ? local_time(*m.date_ms) : std::nullopt) {
      std::string key = day_key(*tm);
      if (key != current_day) {
        lines.push_back("[" + key + "]");
        current_day = std::move(key);
      }
      time = clock_time(*tm);
    }
    std::string line = fmt::format("{} ({}): {}", speaker(m, contacts), time, m.text.value_or(""));
    line += attachment_placeholders(m.attachments);
    lines.push_back(util::trim(line));
  }
  return lines;
}

std::string context_line(const std::vector<messages::MessageOut>& messages,
                         const contacts::ContactMap& contacts) {
  uint64_t count = 0;
  std::vector<std::string> participants;
  std::optional<int64_t> first, last;
  for (const auto& m : messages) {
    if (!transcribed(m)) continue;
    ++count;
    if (!m.is_from_me) {
      std::string name = speaker(m, contacts);
      if (std::find(participants.begin(), participants.end(), name) == participants.end()) {
        participants.push_back(std::move(name));
      }
    }
    if (m.date_ms) {
      if (!first || *m.date_ms < *first) first = m.date_ms;
      if (!last || *m.date_ms > *last) last = m.date_ms;
    }
  }
  std::string who = "you";
  if (participants.size() >= 5) {
    who = fmt::format("you, {}, {}, {}, and {} others", participants[0], participants[1],
                      participants[2], participants.size() - 3);
  } else if (!participants.empty()) {
    who = fmt::format("you and {}", fmt::join(participants, ", "));
  }
  std::string range;
  if (first) {
    auto text = [](int64_t ms) {
      auto tm = local_time(ms);
      return tm ? month_day_year(*tm) : std::string();
    };
    range = fmt::format(", {} \u2013 {}", text(*first), text(*last));
  }
  return fmt::format("Context: {} messages between {}{}.", count, who, range);
}

}  // namespace qv::ai
