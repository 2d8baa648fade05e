#pragma once

#include <QMutex>
#include <QStringList>
#include <vector>

#include "platform/foundation/Logger.h"

namespace tavrine::test {

// Collects every log record while it lives.
class LogCapture {
public:
    LogCapture() {
        m_id = Logger::addSink([this](const LogRecord& r) {
            QMutexLocker l(&m_mutex);
            m_records.push_back(r);
        });
    }
    ~LogCapture() { Logger::removeSink(m_id); }

    std::vector<LogRecord> records() const {
        QMutexLocker l(&m_mutex);
        return m_records;
    }
    // Full messages (private arguments in the clear) of one category, or all when empty.
    QStringList messages(const QString& category = {}) const {
        QStringList out;
        for (const auto& r : records())
            if (category.isEmpty() || r.category == category) out << r.fullMessage;
        return out;
    }
    bool contains(const QString& fragment) const {
        for (const auto& r : records())
            if (r.fullMessage.contains(fragment)) return true;
        return false;
    }
    void clear() {
        QMutexLocker l(&m_mutex);
        m_records.clear();
    }

private:
    mutable QMutex m_mutex;
    std::vector<LogRecord> m_records;
    int m_id = 0;
};

}  // namespace tavrine::test
