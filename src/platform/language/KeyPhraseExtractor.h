#pragma once

#include <QString>
#include <vector>

namespace tavrine {

class WordVectors;

// A phrase of one or two words that stands for what a text is about.
struct KeyPhrase {
    // As written in the text: capitalised when it mostly is inside sentences or never appears
    // otherwise, else in small letters.
    QString text;
    double score = 0;

    friend bool operator==(const KeyPhrase&, const KeyPhrase&) = default;
};

// Picks the key phrases of a text from the text's own statistics. Words are runs of letters,
// marks and digits (with inner hyphens, apostrophes, dots and underscores); e-mail addresses,
// web addresses, file paths and words without a letter are never taken, nor the common English
// words that carry no topic ("the", "which", ...).
//
// A word scores its frequency, times a position weight that favours the first lines (titles and
// headings: 1 + 1 / (1 + line)), times 1.5 when it is written capitalised inside a sentence (not in
// a line of capitalised labels) or as an acronym at least half of the time, times 0.3 for the words
// of program menus and web-site navigation ("file", "edit", "inbox", "home", ...) and 0.5 for words
// of two characters. Two words that follow each other at least twice (or once, capitalised, in the
// first three lines) form a phrase, which scores 0.8 x (the two words' scores) x (how often they go
// together / how often the more frequent goes alone). Words that are forms of one another ("error",
// "errors") or near-synonyms by the word vectors (cosine of at least synonymThreshold; names of
// days and months aside) are merged into the better-scoring one, which takes the other's score. The
// best phrases are taken in order, skipping any that shares a word with one already taken; ties go
// to the phrase written first. Deterministic and thread-safe.
class KeyPhraseExtractor {
public:
    static constexpr double synonymThreshold = 0.8;

    // vectors may be null or unavailable: words are then merged by their forms only.
    explicit KeyPhraseExtractor(const WordVectors* vectors) : m_vectors(vectors) {}

    // programText: the text is program source, a terminal or an error report, whose language
    // keywords and stack-trace words ("def", "return", "sudo", "traceback", ...) then count a
    // tenth.
    std::vector<KeyPhrase> extract(const QString& text, int limit, bool programText = false) const;

    // Whether a word is one of the common words that are never key phrases (lower-case).
    static bool isStopWord(const QString& lowered);

private:
    const WordVectors* m_vectors;
};

}  // namespace tavrine
