// The dispatcher's names of streams.
#include "qv-speech/dispatcher.h"

#include <gtest/gtest.h>

#include "tests/qv-speech/speech-test-support.h"

namespace {

using qv_speech::json;

TEST(KeyText, NamesStreamsByTheTextOfTheirId) {
  EXPECT_EQ(qv_speech::keyText(7), "7");
  EXPECT_EQ(qv_speech::keyText("7"), "7");
  EXPECT_EQ(qv_speech::keyText(7.0), "7");
  EXPECT_EQ(qv_speech::keyText(7.5), "7.5");
  EXPECT_EQ(qv_speech::keyText(-3), "-3");
  EXPECT_EQ(qv_speech::keyText(nullptr), "<null>");
  EXPECT_EQ(qv_speech::keyText(true), "1");
  EXPECT_EQ(qv_speech::keyText(json{{"b", 1}, {"a", "x"}}), R"({"a":"x","b":1})");
}

}  // namespace
