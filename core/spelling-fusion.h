// Fusion of the two readings of one spelling-mode line: the text matcher's
// and the audio classifier's.
#pragma once

#include <string>

#include "core/spelling-matcher.h"
#include "core/spelling-model.h"

// Decides what one line finally says. `prediction` is null when there is no
// classifier, the line has no audio or the prediction failed (a prediction
// with an empty character counts as none). Editing commands
// pass through; agreement (case aside) keeps the text; the classifier
// overrides weak homonyms at >= 0.3 confidence; digits win over letters from
// either side; otherwise the classifier wins at >= 0.5, keeping the text's
// capital. Pure: reads only the matcher's weak-homonym set.
SpellingMatch fuse_default(const std::string& line_text, const SpellingMatch& match,
                           const SpellingPrediction* prediction, const SpellingMatcher& matcher);
