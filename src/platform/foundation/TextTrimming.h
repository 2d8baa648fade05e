#pragma once

#include <QChar>
#include <QString>

namespace tavrine {

// Blanks and tabs: the space separators of every script and the tab. Line breaks (a carriage
// return included) are not blanks.
inline bool isSpaceOrTab(QChar c) {
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

// The text without blanks and tabs at either end; line breaks stay.
inline QString trimmedSpacesAndTabs(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isSpaceOrTab(text.at(begin))) ++begin;
    while (end > begin && isSpaceOrTab(text.at(end - 1))) --end;
    return text.mid(begin, end - begin);
}

}  // namespace tavrine
