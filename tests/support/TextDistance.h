#pragma once

// How far a recognition's text is from the text drawn: the edit distance of two strings, and the
// character error rate of the lines read against the lines drawn whatever their order. Shared by
// the recognition tests and the recognition benchmark, so that both judge a reading alike.
#include <QString>
#include <QStringList>
#include <algorithm>
#include <cstdlib>
#include <vector>

namespace tavrine::test {

// The least number of characters to insert, delete or replace to make `a` into `b`.
inline int editDistance(const QString& a, const QString& b) {
    std::vector<int> row(size_t(b.size()) + 1);
    for (qsizetype j = 0; j <= b.size(); ++j) row[size_t(j)] = int(j);
    for (qsizetype i = 1; i <= a.size(); ++i) {
        int diagonal = row[0];
        row[0] = int(i);
        for (qsizetype j = 1; j <= b.size(); ++j) {
            const int above = row[size_t(j)];
            row[size_t(j)] = std::min(
                {above + 1, row[size_t(j - 1)] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[size_t(b.size())];
}

// Character error rate whatever the order of the lines: each drawn line is compared with the
// unused recognised line nearest to it (runs of spaces count as one, empty lines not at all);
// recognised lines left over count as inserted text. Each line not read as drawn goes into
// `mismatches` ("drawn -> read", "(extra) read") when given.
inline double characterErrorRate(const QStringList& drawn, const QStringList& recognised,
                                 QStringList* mismatches = nullptr) {
    QStringList got;
    for (const QString& line : recognised)
        if (!line.simplified().isEmpty()) got << line.simplified();
    std::vector<bool> used(size_t(got.size()), false);
    long long errors = 0;
    long long total = 0;
    for (const QString& raw : drawn) {
        const QString line = raw.simplified();
        if (line.isEmpty()) continue;
        total += line.size();
        int best = -1;
        int bestDistance = int(line.size());
        for (qsizetype j = 0; j < got.size(); ++j) {
            if (used[size_t(j)]) continue;
            // The distance is at least the difference of the lengths.
            if (std::abs(got[j].size() - line.size()) >= bestDistance) continue;
            const int distance = editDistance(line, got[j]);
            if (distance < bestDistance) {
                bestDistance = distance;
                best = int(j);
            }
        }
        if (best >= 0) used[size_t(best)] = true;
        if (bestDistance > 0 && mismatches)
            mismatches->append(line + QStringLiteral(" -> ") + (best >= 0 ? got[best] : QString()));
        errors += bestDistance;
    }
    for (qsizetype j = 0; j < got.size(); ++j) {
        if (used[size_t(j)]) continue;
        errors += got[j].size();
        if (mismatches) mismatches->append(QStringLiteral("(extra) ") + got[j]);
    }
    return total > 0 ? double(errors) / double(total) : 0.0;
}

}  // namespace tavrine::test
