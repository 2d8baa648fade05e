// The measures of the recognition benchmark (ocr_bench), kept apart so that tests check them: how
// far a reading is from the true text of a picture, in reading order and word by word, and which
// true lines it read.
#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <vector>

#include "TextDistance.h"

namespace tavrine::ocr_measures {

inline QString normalized(const QString& text) {
    return text.simplified();
}

using test::editDistance;

// Character error rate of the text as read, in its order: the non-empty lines joined by line
// feeds against the true lines joined alike.
inline double orderedErrorRate(const QStringList& truth, const QStringList& recognised) {
    auto joined = [](const QStringList& lines) {
        QStringList kept;
        for (const QString& line : lines)
            if (!normalized(line).isEmpty()) kept << normalized(line);
        return kept.join(QLatin1Char('\n'));
    };
    const QString expected = joined(truth);
    return expected.isEmpty()
               ? 0.0
               : double(editDistance(expected, joined(recognised))) / double(expected.size());
}

// The share of the true words (runs of non-spaces) that were read, each read word counting for
// one true word at most, wherever it was read.
inline double wordsFound(const QStringList& truth, const QStringList& recognised) {
    QMap<QString, int> read;
    for (const QString& line : recognised)
        for (const QString& word : line.split(QLatin1Char(' '), Qt::SkipEmptyParts))
            ++read[word.trimmed()];
    int total = 0;
    int found = 0;
    for (const QString& line : truth)
        for (const QString& word : normalized(line).split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            ++total;
            if (read.value(word) > 0) {
                --read[word];
                ++found;
            }
        }
    return total > 0 ? double(found) / total : 1.0;
}

// Whether the true line was read: some read line holds it with at most a quarter of its
// characters wrong (the read line may run on before and after it, so that a line read joined to
// its neighbour still counts).
inline bool lineRead(const QString& line, const QStringList& read) {
    const qsizetype allowed = line.size() / 4;
    std::vector<int> column(size_t(line.size()) + 1);
    std::vector<int> next(column.size());
    for (const QString& text : read) {
        if (text.size() + allowed < line.size()) continue;
        for (size_t i = 0; i < column.size(); ++i) column[i] = int(i);
        int best = column.back();
        for (const QChar c : text) {
            next[0] = 0;
            for (size_t i = 1; i < column.size(); ++i)
                next[i] = std::min({column[i] + 1, next[i - 1] + 1,
                                    column[i - 1] + (line[qsizetype(i - 1)] == c ? 0 : 1)});
            std::swap(column, next);
            best = std::min(best, column.back());
        }
        if (best <= allowed) return true;
    }
    return false;
}

// How many true lines `other` read that `reading` missed (both one flag a true line).
inline int linesLost(const std::vector<bool>& reading, const std::vector<bool>& other) {
    int lost = 0;
    for (size_t i = 0; i < other.size() && i < reading.size(); ++i)
        if (other[i] && !reading[i]) ++lost;
    return lost;
}

// For each character of `a`, the character of `b` it stands for in a least-cost alignment of the
// two (equal or substituted), or -1 where it was left out of `b`.
inline std::vector<qsizetype> aligned(const QString& a, const QString& b) {
    const size_t rows = size_t(a.size()) + 1;
    const size_t columns = size_t(b.size()) + 1;
    std::vector<int> cost(rows * columns);
    for (size_t i = 0; i < rows; ++i) cost[i * columns] = int(i);
    for (size_t j = 0; j < columns; ++j) cost[j] = int(j);
    for (size_t i = 1; i < rows; ++i)
        for (size_t j = 1; j < columns; ++j)
            cost[i * columns + j] =
                std::min({cost[(i - 1) * columns + j] + 1, cost[i * columns + j - 1] + 1,
                          cost[(i - 1) * columns + j - 1] +
                              (a[qsizetype(i - 1)] == b[qsizetype(j - 1)] ? 0 : 1)});
    std::vector<qsizetype> to(size_t(a.size()), -1);
    size_t i = rows - 1;
    size_t j = columns - 1;
    while (i > 0 && j > 0) {
        const int here = cost[i * columns + j];
        if (here == cost[(i - 1) * columns + j - 1] +
                        (a[qsizetype(i - 1)] == b[qsizetype(j - 1)] ? 0 : 1)) {
            to[i - 1] = qsizetype(j - 1);
            --i;
            --j;
        } else if (here == cost[(i - 1) * columns + j] + 1) {
            --i;
        } else {
            --j;
        }
    }
    return to;
}

// What a correction stage changed of a reading: how many characters it changed, and of those how
// many were right before it (they stood for the same character of the nearest true line) and how
// many are right after it.
struct Changes {
    int changed = 0;
    int rightBefore = 0;
    int rightAfter = 0;
};

// The changes from `before` to `after` (the same lines read without and with the stage, line for
// line; where a line's count differs, each line of `after` is taken with the nearest of
// `before`), judged against the true lines.
inline Changes changesOf(const QStringList& truth, const QStringList& before,
                         const QStringList& after) {
    Changes changes;
    const auto nearest = [](const QString& line, const QStringList& among) -> qsizetype {
        qsizetype best = -1;
        int bestDistance = 0;
        for (qsizetype k = 0; k < among.size(); ++k) {
            const int distance = editDistance(line, among[k]);
            if (best < 0 || distance < bestDistance) {
                best = k;
                bestDistance = distance;
            }
        }
        return best;
    };
    for (qsizetype k = 0; k < after.size(); ++k) {
        const QString now = normalized(after[k]);
        const qsizetype paired = before.size() == after.size() ? k : nearest(now, before);
        if (paired < 0) continue;
        const QString was = normalized(before[paired]);
        if (now == was) continue;
        const qsizetype line = nearest(was, truth);
        const QString right = line >= 0 ? normalized(truth[line]) : QString();
        const std::vector<qsizetype> toNow = aligned(was, now);
        const std::vector<qsizetype> wasToTruth = aligned(was, right);
        const std::vector<qsizetype> nowToTruth = aligned(now, right);
        for (size_t p = 0; p < toNow.size(); ++p) {
            const qsizetype q = toNow[p];
            if (q < 0 || now[q] == was[qsizetype(p)]) continue;
            ++changes.changed;
            if (wasToTruth[p] >= 0 && right[wasToTruth[p]] == was[qsizetype(p)])
                ++changes.rightBefore;
            if (nowToTruth[size_t(q)] >= 0 && right[nowToTruth[size_t(q)]] == now[q])
                ++changes.rightAfter;
        }
    }
    return changes;
}

}  // namespace tavrine::ocr_measures
