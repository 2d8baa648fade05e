/*
 * Turns a format and its arguments into two texts, one redacted and one in full, then gives the
 * redacted one to Qt's logging and both to the registered sinks. Qt categories and sinks sit in
 * one process-wide registry behind one mutex. That mutex is held for lookups and changes but not
 * while a sink runs, so a sink may itself log or remove sinks.
 */
#include "platform/foundation/Logger.h"

#include <QHash>
#include <QLoggingCategory>
#include <QMutex>
#include <map>
#include <memory>

namespace tavrine {

namespace {

struct Registry {
    QMutex mutex;
    std::map<QByteArray, std::unique_ptr<QLoggingCategory>> categories;
    std::map<int, Logger::Sink> sinks;
    int nextSink = 1;
};

Registry& registry() {
    static Registry r;
    return r;
}

// Entries are never erased and map nodes do not move, so the returned reference stays valid after
// the lock is released.
QLoggingCategory& categoryFor(const QByteArray& name) {
    Registry& r = registry();
    QMutexLocker lock(&r.mutex);
    auto it = r.categories.find(name);
    if (it == r.categories.end()) {
        // QLoggingCategory keeps the pointer to its name, which lives in the map's key.
        auto inserted = r.categories.emplace(name, nullptr);
        inserted.first->second =
            std::make_unique<QLoggingCategory>(inserted.first->first.constData());
        return *inserted.first->second;
    }
    return *it->second;
}

// The marks, embeddings, overrides and isolates that change the display order of the text
// around them: a URL holding one could make a log line read differently from what it says.
bool isBidiControl(char16_t u) {
    return u == 0x061c || u == 0x200e || u == 0x200f || (u >= 0x202a && u <= 0x202e) ||
           (u >= 0x2066 && u <= 0x2069);
}

bool privateEnabled() {
    // Read once: changing the variable later has no effect, and only the exact value "1" counts.
    static const bool enabled = qEnvironmentVariable("TAVRINE_LOG_PRIVATE") == QLatin1String("1");
    return enabled;
}

}  // namespace

// The category name is built from the members, since the parameters have been moved from by then;
// this relies on m_qtCategoryName being declared last.
Logger::Logger(QString subsystem, QString category)
    : m_subsystem(std::move(subsystem)),
      m_category(std::move(category)),
      m_qtCategoryName((m_subsystem + QLatin1Char('.') + m_category).toUtf8()) {}

QString Logger::escaped(const QString& text, int maxLength) {
    QString out;
    out.reserve(std::min<qsizetype>(text.size(), maxLength) + 8);
    // Counts characters taken from the input, not those written: with maxLength 2, an "a", a
    // newline and a "b" give a\n… because the escaped newline counts as one.
    int count = 0;
    for (const QChar c : text) {
        if (count >= maxLength) {
            out += QStringLiteral("…");
            break;
        }
        const char16_t u = c.unicode();
        if (u == '\n')
            out += QStringLiteral("\\n");
        else if (u == '\r')
            out += QStringLiteral("\\r");
        else if (u == '\t')
            out += QStringLiteral("\\t");
        else if (u < 0x20 || u == 0x7f || (u >= 0x80 && u < 0xa0) || u == 0x2028 || u == 0x2029 ||
                 isBidiControl(u))
            out += QStringLiteral("\\x%1").arg(static_cast<int>(u), u < 0x100 ? 2 : 4, 16,
                                               QLatin1Char('0'));
        else
            out += c;
        ++count;
    }
    return out;
}

void Logger::log(LogLevel level, const QString& format, std::initializer_list<LogArg> args) const {
    QString emitted;
    QString full;
    const bool showPrivate = privateEnabled();
    auto arg = args.begin();
    qsizetype i = 0;
    while (i < format.size()) {
        // A "{}" with no argument left is printed as it stands, and surplus arguments are ignored.
        // Argument text is never scanned again, so a "{}" inside one is not filled in.
        if (format[i] == QLatin1Char('{') && i + 1 < format.size() &&
            format[i + 1] == QLatin1Char('}') && arg != args.end()) {
            const QString text = escaped(arg->text);
            full += text;
            emitted += (arg->isPrivate && !showPrivate) ? QStringLiteral("<private>") : text;
            ++arg;
            i += 2;
            continue;
        }
        full += format[i];
        emitted += format[i];
        ++i;
    }

    QLoggingCategory& cat = categoryFor(m_qtCategoryName);
    // The text is passed through "%s", so a percent sign in it is not taken for a format
    // directive.
    switch (level) {
        case LogLevel::Debug:
            if (cat.isDebugEnabled())
                QMessageLogger(nullptr, 0, nullptr, cat.categoryName())
                    .debug("%s", qUtf8Printable(emitted));
            break;
        case LogLevel::Info:
            if (cat.isInfoEnabled())
                QMessageLogger(nullptr, 0, nullptr, cat.categoryName())
                    .info("%s", qUtf8Printable(emitted));
            break;
        case LogLevel::Error:
            if (cat.isCriticalEnabled())
                QMessageLogger(nullptr, 0, nullptr, cat.categoryName())
                    .critical("%s", qUtf8Printable(emitted));
            break;
    }

    // The sinks are copied under the lock and called without it, because QMutex is not recursive
    // and a sink that logs would block on itself. A sink removed meanwhile by another thread may
    // therefore still get this record.
    std::vector<Sink> sinks;
    {
        Registry& r = registry();
        QMutexLocker lock(&r.mutex);
        for (auto& [id, s] : r.sinks) sinks.push_back(s);
    }
    if (sinks.empty()) return;
    const LogRecord record{m_subsystem, m_category, level, emitted, full};
    for (auto& s : sinks) s(record);
}

const char* Logger::defaultFilterRules() {
    return "*.debug=false\n*.info=false";
}

void Logger::applyDefaultFilterRules() {
    QLoggingCategory::setFilterRules(QString::fromLatin1(defaultFilterRules()));
}

int Logger::addSink(Sink sink) {
    Registry& r = registry();
    QMutexLocker lock(&r.mutex);
    // Ids count up and are not reused, so removing with an old id cannot hit a newer sink.
    const int id = r.nextSink++;
    r.sinks.emplace(id, std::move(sink));
    return id;
}

void Logger::removeSink(int id) {
    Registry& r = registry();
    QMutexLocker lock(&r.mutex);
    r.sinks.erase(id);
}

}  // namespace tavrine
