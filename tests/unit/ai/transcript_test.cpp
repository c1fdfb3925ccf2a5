// Transcript lines, the context line and the exact bytes of the prompts, in a fixed time zone
// with a daylight-saving change.
#include "ai/transcript.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "ai/prompts.h"

namespace qv::ai {
namespace {

using messages::AttachmentOut;
using messages::MessageOut;

// New York: UTC-5 in winter, UTC-4 from 2024-03-10 07:00 UTC.
class SummaryTranscript : public ::testing::Test {
 protected:
  // Day headers and clock times depend on the process's time zone, so it is fixed before each
  // test; tzset makes the C library take up the change.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied into a string because setenv may invalidate the pointer getenv returned.
    old_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "America/New_York", 1);
    tzset();
  }
  void TearDown() override {
    // An unset TZ is restored as unset, since an empty value is a different setting.
    if (old_tz_) setenv("TZ", old_tz_->c_str(), 1); else unsetenv("TZ");
    tzset();
  }
  std::optional<std::string> old_tz_;
};

// Unix milliseconds of a UTC instant.
int64_t utc_ms(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  // timegm reads the fields as UTC whatever TZ says; mktime would apply the New York offset.
  // Widening to 64 bits comes before the multiplication.
  return static_cast<int64_t>(timegm(&tm)) * 1000;
}

// Without a date the message is undated, and without a sender it has no handle to look up. By
// default it is the user's own.
MessageOut msg(std::optional<std::string> text, std::optional<int64_t> date, bool from_me = true,
               std::optional<std::string> sender = std::nullopt) {
  MessageOut m;
  m.text = std::move(text);
  m.date_ms = date;
  m.is_from_me = from_me;
  m.sender = std::move(sender);
  return m;
}

// Adds one attachment per entry, in order; an empty entry is an attachment of unknown type.
MessageOut with_types(MessageOut m, std::vector<std::optional<std::string>> types) {
  for (auto& t : types) m.attachments.push_back(AttachmentOut{std::nullopt, t, std::nullopt, std::nullopt});
  return m;
}

TEST_F(SummaryTranscript, LinesHeadersSpeakersAndPlaceholders) {
  contacts::ContactMap contacts{{"+15550001", {1, "Alice"}}};
  int64_t morning = utc_ms(2024, 3, 7, 14, 5);  // 09:05 AM local
  std::vector<MessageOut> list = {
      with_types(msg(std::nullopt, morning), {"image/jpeg"}),
      msg("hi\nthere ", std::nullopt, false, "+15550001"),
      msg("later", morning + 3600'000, false, "+15559999"),
      msg(std::nullopt, morning + 7200'000, false),
      with_types(msg("clips", utc_ms(2024, 3, 8, 4, 30)),  // 11:30 PM on the 7th
                 {"video/3gpp", "video/quicktime", "audio/x-m4a", "application/pdf",
                  std::nullopt, "Image/png", "video"}),
      with_types(msg("lone", utc_ms(2024, 3, 8, 5, 0)), {"video/3gpp"}),  // 12:00 AM on the 8th
      msg("noon", utc_ms(2024, 3, 10, 16, 0)),  // after the change: 12:00 PM EDT
  };
  // A header appears when the local day changes, so 04:30 UTC on the 8th still belongs to the 7th.
  // The undated message has empty parentheses and no header. Without text, the placeholder's own
  // space follows the one after the colon. The seven attachments of "clips" give six placeholders:
  // its two video types share one, yet video/3gpp alone still shows. "Image/png" and a bare
  // "video" count as plain attachments, so matching is case-sensitive and needs the slash.
  std::vector<std::string> expected = {
      "[Thursday, Mar  7, 2024]",
      "Me (09:05 AM):  [photo]",
      "Alice (): hi\nthere",
      "+15559999 (10:05 AM): later",
      "Unknown (11:05 AM):",
      "Me (11:30 PM): clips [video] [audio message] [attachment] [attachment] [attachment] [attachment]",
      "[Friday, Mar  8, 2024]",
      "Me (12:00 AM): lone [video]",
      "[Sunday, Mar 10, 2024]",
      "Me (12:00 PM): noon",
  };
  EXPECT_EQ(transcript_lines(list, contacts), expected);
}

TEST_F(SummaryTranscript, LeavesOutReactionsRemovedAndDeleted) {
  MessageOut reaction = msg("Loved", 1000);
  // An engaged optional is enough to mark a reaction, even with default contents.
  reaction.reaction = messages::ReactionOut{};
  MessageOut removed = msg(std::nullopt, 2000);
  removed.was_removed = true;
  MessageOut deleted = msg("gone", 3000);
  deleted.is_deleted = true;
  std::vector<MessageOut> list = {reaction, removed, deleted};
  EXPECT_TRUE(transcript_lines(list, {}).empty());
  // All three messages are dated, yet no range appears: what is left out of the count is left out
  // of the dates too.
  EXPECT_EQ(context_line(list, {}), "Context: 0 messages between you.");
}

TEST_F(SummaryTranscript, ContextLineParticipantsAndRange) {
  // Two handles with one name, to show that participants are counted by name.
  contacts::ContactMap contacts{{"a1", {1, "A"}}, {"a2", {1, "A"}}};
  int64_t day = utc_ms(2024, 3, 12, 15, 0);
  auto from = [&](const char* h, std::optional<int64_t> d) { return msg("x", d, false, h); };
  struct Case {
    std::vector<MessageOut> list;
    std::string line;
  };
  // An undated message counts towards the total and the participants but not the range. In the
  // last case six messages come from five names, as "b" writes twice: three are listed and the
  // other two become "2 others". Days are padded to two places, as in "Apr  2".
  std::vector<Case> cases = {
      {{msg("x", day)}, "Context: 1 messages between you, Mar 12, 2024 \u2013 Mar 12, 2024."},
      {{msg("x", std::nullopt)}, "Context: 1 messages between you."},
      {{from("a1", day), from("a2", day), from("b", std::nullopt), msg("x", utc_ms(2024, 4, 2, 15, 0))},
       "Context: 4 messages between you and A, b, Mar 12, 2024 \u2013 Apr  2, 2024."},
      {{from("a1", day), from("b", day), from("c", day), from("d", day), from("e", day),
        from("b", day)},
       "Context: 6 messages between you, A, b, c, and 2 others, Mar 12, 2024 \u2013 Mar 12, 2024."},
  };
  for (const auto& c : cases) EXPECT_EQ(context_line(c.list, contacts), c.line);
}

TEST(Prompts, ExactSizesAndCharacters) {
  // Sizes are in bytes, so each dash or bullet counts as three. Any edit to a prompt that changes
  // its length must update its number here.
  EXPECT_EQ(kSystemPrompt.size(), 490u);
  EXPECT_EQ(kBriefSuffix.size(), 324u);
  EXPECT_EQ(kBriefLongSuffix.size(), 415u);
  EXPECT_EQ(kNotesSuffix.size(), 202u);
  EXPECT_EQ(kPartSeparator, "\n\n---\n\n");
  EXPECT_NE(kBriefSuffix.find("with \"\xE2\x80\xA2  \" \xE2\x80\x94 one per"), std::string_view::npos);
  EXPECT_NE(kSystemPrompt.find("specifics \xE2\x80\x94 who, what, when \xE2\x80\x94 over"),
            std::string_view::npos);
  // The first placeholder takes the context line and the second the transcript lines.
  EXPECT_EQ(kSinglePassPrompt, "{}\nSummarize this conversation at a high level.\n\nTranscript:\n{}");
  EXPECT_TRUE(kNotesSuffix.starts_with("\n\nReply ONLY with bullet lines starting with \"- \", one"));
}

}  // namespace
}  // namespace qv::ai
