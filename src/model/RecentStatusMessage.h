#pragma once

#include <QDateTime>
#include <QString>
#include <QUuid>

namespace tavrine {

// One entry of the recent status texts: a new UUID, the trimmed text (never empty) and its time.
struct RecentStatusMessage {
    QUuid id;
    QString message;
    QDateTime timestamp;

    friend bool operator==(const RecentStatusMessage&, const RecentStatusMessage&) = default;
};

}  // namespace tavrine
