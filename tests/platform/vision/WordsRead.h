#pragma once

// What a recognition read of an image, line by line and word by word, and whether the words a
// test expects are among them in their order.
#include <QImage>
#include <QString>
#include <QStringList>

#include "platform/vision/TextRecognitionEngine.h"

namespace tavrine::test {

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

// Whether `words` occur in `read` in their order, whatever else stands between them.
inline bool inOrder(const QStringList& words, const QStringList& read) {
    qsizetype at = 0;
    for (const QString& word : words) {
        while (at < read.size() && read[at] != word) ++at;
        if (at == read.size()) return false;
        ++at;
    }
    return true;
}

}  // namespace tavrine::test
