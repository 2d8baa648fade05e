#pragma once

// Made-up text for the screens the benchmarks draw: sentences of a benchmark's own words and
// lines of code of its own shapes, the same for the same seed on every run.
#include <QFontMetrics>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>

namespace tavrine::bench {

// Words of `vocabulary` drawn at random (one in nine with a comma after it), as many as fit in
// `maxWidth` pixels of `metrics`.
inline QString sentence(QRandomGenerator& random, const QStringList& vocabulary, int maxWidth,
                        const QFontMetrics& metrics) {
    QString text;
    for (;;) {
        QString word = vocabulary[int(random.bounded(vocabulary.size()))];
        if (random.bounded(9) == 0) word += QStringLiteral(",");
        const QString candidate = text.isEmpty() ? word : text + QLatin1Char(' ') + word;
        if (metrics.horizontalAdvance(candidate) > maxWidth) break;
        text = candidate;
    }
    return text;
}

// One of `shapes` drawn at random, its "%1" one of `names` drawn at random, its "%2" (where it has
// one) a number made of `index`.
inline QString codeLine(QRandomGenerator& random, int index, const QStringList& shapes,
                        const QStringList& names) {
    QString text = shapes[int(random.bounded(shapes.size()))];
    text = text.arg(names[int(random.bounded(names.size()))]);
    if (text.contains(QStringLiteral("%2"))) text = text.arg(index * 7 % 97);
    return text;
}

}  // namespace tavrine::bench
