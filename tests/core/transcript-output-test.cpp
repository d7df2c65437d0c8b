// Transcript lines and the plain records rebuilt from them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/transcript-output.h"
#include "tests/core/transcriber-test-support.h"

namespace {

// Leaving text as nullopt means the line has no text at all, which the tests keep apart from an
// empty string. is_updated is set here so that tests can see the flag reach the records and later
// be cleared. Fields not set here keep the struct's defaults.
TranscriberLine make_line(uint64_t id, std::optional<std::string> text) {
  TranscriberLine line;
  line.id = id;
  line.text = std::move(text);
  line.is_updated = true;
  return line;
}

// Words carry a start and an end time, whereas speaker turns carry a start and a duration.
// Confidence is fixed at 1.0, the value the record test later expects back.
TranscriberWord word(const char* text, float start, float end) {
  TranscriberWord w;
  w.text = text;
  w.start = start;
  w.end = end;
  w.confidence = 1.0f;
  return w;
}

using transcriber_test::turn;

// googletest builds a new fixture object for each test, so ids such as 1 or 5 can be reused
// between tests without lines leaking across.
class TranscriptOutputTest : public ::testing::Test {
 protected:
  // Lists the id and merges the line, as the pipeline does.
  void add(TranscriberLine line) {
    // The lock covers both steps, so the id list and the line map change together.
    std::lock_guard<std::mutex> lock(output.mutex);
    // An id is listed only the first time it is seen. Adding the same id again therefore updates
    // the line in place and still yields one record, rather than a second record for the same
    // line.
    if (std::find(output.line_ids.begin(), output.line_ids.end(), line.id) == output.line_ids.end()) {
      output.line_ids.push_back(line.id);
    }
    output.add_or_update_line(line);
  }

  // Records exist only after a rebuild, so call this after update_transcript_from_lines or
  // mark_all_lines_as_complete, with i below line_count. EXPECT is used because the ASSERT macros
  // cannot appear in a function that returns a value.
  const transcript_line_t& record(size_t i) {
    EXPECT_LT(i, output.transcript.line_count);
    return output.transcript.lines[i];
  }

  TranscriptStreamOutput output;
};

TEST_F(TranscriptOutputTest, EmptyOutputHasNoLines) {
  output.update_transcript_from_lines();
  EXPECT_EQ(output.transcript.line_count, 0u);
}

TEST_F(TranscriptOutputTest, NullAndEmptyTextStayDistinct) {
  add(make_line(7, std::nullopt));
  add(make_line(8, std::string()));
  output.update_transcript_from_lines();
  ASSERT_EQ(output.transcript.line_count, 2u);

  EXPECT_EQ(record(0).text, nullptr);
  EXPECT_EQ(record(0).is_new, 1);
  // Going from no line to a line with no text is not a text change, although the line is new. The
  // empty string below does count as a change.
  EXPECT_EQ(record(0).has_text_changed, 0);

  ASSERT_NE(record(1).text, nullptr);
  EXPECT_STREQ(record(1).text, "");
  EXPECT_EQ(record(1).is_new, 1);
  EXPECT_EQ(record(1).has_text_changed, 1);
}

TEST_F(TranscriptOutputTest, LineWithoutAudioWordsOrSpeakersGivesNullPointers) {
  add(make_line(1, std::string("hello")));
  output.update_transcript_from_lines();
  const transcript_line_t& r = record(0);
  // An empty container must come out as a null pointer with a zero count, so a reader can test
  // either one.
  EXPECT_EQ(r.audio_data, nullptr);
  EXPECT_EQ(r.audio_data_count, 0u);
  EXPECT_EQ(r.words, nullptr);
  EXPECT_EQ(r.word_count, 0u);
  EXPECT_EQ(r.speakers, nullptr);
  EXPECT_EQ(r.speaker_count, 0u);
}

TEST_F(TranscriptOutputTest, RecordsCarryEveryFieldAndPointIntoTheLine) {
  TranscriberLine line = make_line(42, std::string("the cat"));
  line.audio_data = {0.25f, -0.5f, 0.75f};
  line.start_time = 1.5f;
  line.duration = 2.25f;
  line.is_complete = true;
  line.last_transcription_latency_ms = 17;
  line.words = {word("the", 1.5f, 1.8f), word("cat", 1.9f, 2.4f)};
  add(line);
  output.update_transcript_from_lines();

  const transcript_line_t& r = record(0);
  const TranscriberLine& stored = output.line_map.at(42);
  // EXPECT_EQ on char pointers compares addresses, not characters. This proves that the record
  // borrows the string held in line_map, so the record depends on the stored line staying in
  // place. The audio check below works the same way.
  EXPECT_EQ(r.text, stored.text->c_str());
  EXPECT_EQ(r.audio_data, stored.audio_data.data());
  EXPECT_EQ(r.audio_data_count, 3u);
  EXPECT_FLOAT_EQ(r.start_time, 1.5f);
  EXPECT_FLOAT_EQ(r.duration, 2.25f);
  EXPECT_EQ(r.id, 42u);
  EXPECT_EQ(r.is_complete, 1);
  EXPECT_EQ(r.is_updated, 1);
  EXPECT_EQ(r.last_transcription_latency_ms, 17u);
  ASSERT_EQ(r.word_count, 2u);
  EXPECT_STREQ(r.words[1].text, "cat");
  EXPECT_FLOAT_EQ(r.words[1].start, 1.9f);
  EXPECT_FLOAT_EQ(r.words[1].end, 2.4f);
  EXPECT_FLOAT_EQ(r.words[1].confidence, 1.0f);
}

TEST_F(TranscriptOutputTest, RecordsFollowIdListOrderNotIdOrder) {
  // The ids are deliberately out of order: sorting by id would give second, third, first.
  add(make_line(30, std::string("first")));
  add(make_line(10, std::string("second")));
  add(make_line(20, std::string("third")));
  output.update_transcript_from_lines();
  ASSERT_EQ(output.transcript.line_count, 3u);
  EXPECT_STREQ(record(0).text, "first");
  EXPECT_STREQ(record(1).text, "second");
  EXPECT_STREQ(record(2).text, "third");
}

TEST_F(TranscriptOutputTest, ReAddingSameTextClearsNewAndChangedAndKeepsSpeakers) {
  add(make_line(5, std::string("hello")));
  {
    std::lock_guard<std::mutex> lock(output.mutex);
    TranscriberLine& stored = output.line_map.at(5);
    // The speakers are written straight into the stored line, because a merge into an existing id
    // does not take speakers from the incoming line.
    stored.speakers = {turn(0.0f, 1.0f, 99, 0)};
    stored.has_speaker_changes = true;
  }
  // This line has no speakers of its own, so whatever is found afterwards must have survived the
  // merge.
  add(make_line(5, std::string("hello")));
  const TranscriberLine& stored = output.line_map.at(5);
  EXPECT_FALSE(stored.is_new);
  EXPECT_FALSE(stored.has_text_changed);
  ASSERT_EQ(stored.speakers.size(), 1u);
  EXPECT_EQ(stored.speakers[0].speaker_id, 99u);
  EXPECT_TRUE(stored.has_speaker_changes);
}

TEST_F(TranscriptOutputTest, UpdateTakesEverythingButTheSpeakersFromTheNewLine) {
  TranscriberLine first = make_line(5, std::string("hello"));
  first.audio_data = {0.5f, 0.5f};
  first.words = {word("hello", 0.0f, 1.0f)};
  // Speakers that arrive with the first add of an id are stored; this turn with id 99 is the one
  // expected at the end.
  first.speakers = {turn(0.0f, 1.0f, 99)};
  add(first);

  TranscriberLine second = make_line(5, std::string("hello there"));
  second.audio_data = {0.25f, 0.25f, 0.25f};
  second.start_time = 2.0f;
  second.duration = 1.5f;
  second.is_complete = true;
  second.last_transcription_latency_ms = 9;
  second.words = {word("hello", 2.0f, 2.5f), word("there", 2.5f, 3.0f)};
  second.speakers = {turn(0.0f, 1.0f, 7), turn(1.0f, 1.0f, 8)};  // not taken over
  add(second);
  output.update_transcript_from_lines();

  ASSERT_EQ(output.transcript.line_count, 1u);
  const transcript_line_t& r = record(0);
  EXPECT_STREQ(r.text, "hello there");
  EXPECT_EQ(r.has_text_changed, 1);
  EXPECT_EQ(r.is_new, 0);
  EXPECT_EQ(r.audio_data_count, 3u);
  EXPECT_FLOAT_EQ(r.start_time, 2.0f);
  EXPECT_FLOAT_EQ(r.duration, 1.5f);
  EXPECT_EQ(r.is_complete, 1);
  EXPECT_EQ(r.last_transcription_latency_ms, 9u);
  ASSERT_EQ(r.word_count, 2u);
  EXPECT_STREQ(r.words[1].text, "there");
  // One span with id 99 shows that the old speakers were kept; taking over or appending the new
  // ones would give two or three spans.
  ASSERT_EQ(r.speaker_count, 1u);
  EXPECT_EQ(r.speakers[0].speaker_id, 99u);
}

struct TextChangeCase {
  std::optional<std::string> before;
  std::optional<std::string> after;
  bool changed;
};

// The fixture base supplies add and output, and WithParamInterface supplies GetParam.
class TextChangeTest : public TranscriptOutputTest, public ::testing::WithParamInterface<TextChangeCase> {};

TEST_P(TextChangeTest, ChangeFlagComparesPresenceAndBytes) {
  // The first add only sets up the stored text; the flag checked below comes from the second add,
  // which compares against it.
  add(make_line(3, GetParam().before));
  add(make_line(3, GetParam().after));
  EXPECT_EQ(output.line_map.at(3).has_text_changed, GetParam().changed);
  EXPECT_FALSE(output.line_map.at(3).is_new);
}

// Absent and empty text differ in both directions. "ab" to "abc" changes the length, while "abc"
// to "abd" keeps the length and changes only the last byte, so comparing sizes or a prefix would
// not be enough.
INSTANTIATE_TEST_SUITE_P(Cases, TextChangeTest,
                         ::testing::Values(TextChangeCase{std::nullopt, std::nullopt, false},
                                           TextChangeCase{std::nullopt, std::string(""), true},
                                           TextChangeCase{std::string(""), std::nullopt, true},
                                           TextChangeCase{std::string("ab"), std::string("abc"), true},
                                           TextChangeCase{std::string("abc"), std::string("abd"), true},
                                           TextChangeCase{std::string("abc"), std::string("abc"), false}));

TEST_F(TranscriptOutputTest, ClearUpdateFlagsKeepsCompletenessOnLinesAndRecords) {
  TranscriberLine line = make_line(1, std::string("x"));
  line.is_complete = true;
  line.has_speaker_changes = true;
  add(line);
  // The rebuild comes before the clearing so that records with set flags already exist when
  // clear_update_flags runs.
  output.update_transcript_from_lines();
  output.clear_update_flags();

  const TranscriberLine& stored = output.line_map.at(1);
  EXPECT_TRUE(stored.is_complete);
  EXPECT_FALSE(stored.is_updated || stored.is_new || stored.has_text_changed || stored.has_speaker_changes);
  // The records handed out earlier see the cleared flags without a rebuild.
  const transcript_line_t& r = record(0);
  EXPECT_EQ(r.is_complete, 1);
  EXPECT_EQ(r.is_updated + r.is_new + r.has_text_changed + r.has_speaker_changes, 0);
}

TEST_F(TranscriptOutputTest, MarkAllCompleteMarksOnlyOpenLinesAndRebuilds) {
  TranscriberLine open_line = make_line(1, std::string("open"));
  TranscriberLine done_line = make_line(2, std::string("done"));
  done_line.is_complete = true;
  add(open_line);
  add(done_line);
  // make_line sets is_updated, so it is cleared first. A 1 seen later can then come only from
  // mark_all_lines_as_complete.
  output.clear_update_flags();
  EXPECT_EQ(output.transcript.line_count, 0u);  // not rebuilt yet

  output.mark_all_lines_as_complete();
  ASSERT_EQ(output.transcript.line_count, 2u);
  EXPECT_EQ(record(0).is_complete, 1);
  EXPECT_EQ(record(0).is_updated, 1);
  EXPECT_EQ(record(1).is_complete, 1);
  // The line that was already complete is not reported as updated again.
  EXPECT_EQ(record(1).is_updated, 0);
}

TEST_F(TranscriptOutputTest, TranscriptAddressIsStableAcrossRebuilds) {
  // A caller may hold this pointer across rebuilds. Only the address of the struct is checked, not
  // that of the lines array inside it.
  transcript_t* address = &output.transcript;
  add(make_line(1, std::string("a")));
  output.update_transcript_from_lines();
  add(make_line(2, std::string("b")));
  output.update_transcript_from_lines();
  EXPECT_EQ(address, &output.transcript);
  EXPECT_EQ(output.transcript.line_count, 2u);
  EXPECT_STREQ(output.transcript.lines[1].text, "b");
}

// Covered text of speaker turns: words are located left to right in the text.
struct RangeCase {
  // Used as the test name suffix, so it must be unique and made of letters, digits or underscores.
  const char* name;
  std::string text;
  std::vector<TranscriberWord> words;
  SpeakerTurn turn;
  // Byte offsets into text, with end one past the last covered byte. A pair of 0 and 0 means that
  // the turn covers nothing.
  uint64_t begin;
  uint64_t end;
};

class SpeakerRangeTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(SpeakerRangeTest, CoveredBytes) {
  const RangeCase& c = GetParam();
  TranscriptStreamOutput output;
  TranscriberLine line = make_line(1, c.text);
  line.words = c.words;
  // Set before the line is first added, since speakers are taken from a line only then.
  line.speakers = {c.turn};
  {
    std::lock_guard<std::mutex> lock(output.mutex);
    output.line_ids.push_back(1);
    output.add_or_update_line(line);
  }
  output.update_transcript_from_lines();
  // A turn that covers no text still produces a span, so the count is 1 in every case.
  ASSERT_EQ(output.transcript.lines[0].speaker_count, 1u);
  const speaker_span_t& span = output.transcript.lines[0].speakers[0];
  EXPECT_EQ(span.text_begin, c.begin);
  EXPECT_EQ(span.text_end, c.end);
  EXPECT_FLOAT_EQ(span.start, c.turn.start);
  EXPECT_FLOAT_EQ(span.duration, c.turn.duration);
  EXPECT_EQ(span.speaker_id, c.turn.speaker_id);
  EXPECT_EQ(span.speaker_index, c.turn.speaker_index);
}

// Back-to-back words of one second each, at bytes 0 to 3, 4 to 7 and 8 to 11 of "the cat the". The
// repeated word shows whether the search moves on past earlier matches.
const std::vector<TranscriberWord> kTheCatThe = {word("the", 0.0f, 1.0f), word("cat", 1.0f, 2.0f),
                                                 word("the", 2.0f, 3.0f)};

// A turn covers from the first overlapped word to the last: start 0.5 with duration 2.0 ends at
// 2.5, meets all three words and gives 0 to 11. Start 2.5 meets only the second "the", found at 8
// because the search resumes after "cat". In "cat the", "the" matches at 4 to 7, so "cat" is no
// longer found after it and its turn covers nothing. In the empty word case the turn ends at 1.0,
// exactly where "b" starts, and touching is not overlapping.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpeakerRangeTest,
    ::testing::Values(
        RangeCase{"FirstWord", "the cat the", kTheCatThe, turn(0.0f, 0.5f, 1), 0, 3},
        RangeCase{"SecondWord", "the cat the", kTheCatThe, turn(1.2f, 0.5f, 1), 4, 7},
        RangeCase{"RepeatedWordFoundAfterPrevious", "the cat the", kTheCatThe, turn(2.5f, 1.0f, 1), 8, 11},
        RangeCase{"SpansSeveralWords", "the cat the", kTheCatThe, turn(0.5f, 2.0f, 1, 3), 0, 11},
        RangeCase{"TouchingEdgesDoNotOverlap", "the cat the", kTheCatThe, turn(1.0f, 0.0f, 1), 0, 0},
        RangeCase{"OverlapsNoWord", "the cat the", kTheCatThe, turn(5.0f, 1.0f, 1), 0, 0},
        RangeCase{"NoWords", "the cat the", {}, turn(0.0f, 3.0f, 1), 0, 0},
        RangeCase{"WordNotFoundAfterPreviousMatch",
                  "cat the",
                  {word("the", 0.0f, 1.0f), word("cat", 1.0f, 2.0f)},
                  turn(1.0f, 1.0f, 1),
                  0,
                  0},
        RangeCase{"EmptyWordIsNeverCovered",
                  "a b",
                  {word("", 0.0f, 1.0f), word("b", 1.0f, 2.0f)},
                  turn(0.0f, 1.0f, 1),
                  0,
                  0},
        RangeCase{"EmptyText", "", kTheCatThe, turn(0.0f, 3.0f, 1), 0, 0}),
    [](const ::testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

}  // namespace
