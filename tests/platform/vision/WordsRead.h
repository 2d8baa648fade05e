#pragma once

// What a recognition read of an image, line by line and word by word, and whether the words a
// test expects are among them in their order; the engine and the levels the tests read with.
#include <gtest/gtest.h>

#include <QImage>
#include <QList>
#include <QString>
#include <QStringList>

#include "platform/vision/TextRecognitionEngine.h"

namespace tavrine::test {

// The options of the engine a test reads with: two workers.
inline TesseractTextRecognitionEngine::Options engineOptions() {
    TesseractTextRecognitionEngine::Options options;
    options.workers = 2;
    return options;
}

// The base of a suite whose tests read with an engine of their own, which must be available.
class RecognitionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_engine.isAvailable()) << m_engine.unavailableReason().toStdString();
    }

    // Expects the words of `words` (parted by spaces; see inOrder) read of `image` in their
    // order at both levels, whatever else is read beside them.
    void expectReadInOrder(const QImage& image, const char* words) const;

    const TesseractTextRecognitionEngine m_engine{engineOptions()};
};

// Both levels, the order the tests read at.
inline constexpr TextRecognitionLevel kLevels[] = {TextRecognitionLevel::fast,
                                                   TextRecognitionLevel::accurate};

inline const char* levelName(TextRecognitionLevel level) {
    return level == TextRecognitionLevel::fast ? "fast" : "accurate";
}

// The text of each line read, as the engine gave it.
inline QStringList textsOf(const QList<RecognizedLine>& lines) {
    QStringList texts;
    for (const RecognizedLine& line : lines) texts << line.text;
    return texts;
}

struct WordsRead {
    QStringList lines;  // each with its runs of white space made one space
    QStringList words;  // of all lines, in their order
};

inline WordsRead wordsRead(const TextRecognitionEngine& engine, const QImage& image,
                           TextRecognitionLevel level) {
    WordsRead read;
    for (const RecognizedLine& line : engine.recognize(image, level))
        read.lines << line.text.simplified();
    read.words = read.lines.join(QLatin1Char(' ')).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    return read;
}

// Whether `words` occur in `read` in their order, whatever else stands between them; a word
// ending in "*" stands for any word it begins (where the engine may read a glyph of a key
// differently: "1" as "l").
inline bool inOrder(const QStringList& words, const QStringList& read) {
    qsizetype at = 0;
    for (const QString& word : words) {
        const auto matches = [&word](const QString& got) {
            return word.endsWith(QLatin1Char('*')) ? got.startsWith(word.chopped(1)) : got == word;
        };
        while (at < read.size() && !matches(read[at])) ++at;
        if (at == read.size()) return false;
        ++at;
    }
    return true;
}

inline void RecognitionTest::expectReadInOrder(const QImage& image, const char* words) const {
    for (TextRecognitionLevel level : kLevels) {
        SCOPED_TRACE(levelName(level));
        const WordsRead read = wordsRead(m_engine, image, level);
        EXPECT_TRUE(inOrder(QString::fromUtf8(words).split(QLatin1Char(' ')), read.words))
            << "read: " << read.lines.join(QStringLiteral(" | ")).toStdString();
    }
}

}  // namespace tavrine::test
