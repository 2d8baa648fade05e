#pragma once

#include <QString>
#include <functional>
#include <initializer_list>
#include <type_traits>

namespace tavrine {

// One argument of a log line. Numbers and booleans are public by default, text is private by
// default (printed as "<private>" unless TAVRINE_LOG_PRIVATE=1); pub() and priv() say it outright.
// Control characters and the controls of bidirectional text in any argument are escaped so that
// no argument can forge a line or reorder how it reads.
struct LogArg {
    QString text;
    bool isPrivate = true;

    LogArg(const QString& s) : text(s), isPrivate(true) {}
    LogArg(const char* s) : text(QString::fromUtf8(s)), isPrivate(true) {}
    LogArg(bool b) : text(b ? QStringLiteral("true") : QStringLiteral("false")), isPrivate(false) {}
    template <typename T,
              std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    LogArg(T v) : text(QString::number(v)), isPrivate(false) {}
    template <typename T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
    LogArg(T v) : text(QString::number(static_cast<double>(v), 'f', 6)), isPrivate(false) {}
    LogArg(QString s, bool priv) : text(std::move(s)), isPrivate(priv) {}
};

inline LogArg pub(const LogArg& a) {
    return LogArg(a.text, false);
}
inline LogArg priv(const LogArg& a) {
    return LogArg(a.text, true);
}

enum class LogLevel { Debug, Info, Error };

struct LogRecord {
    QString subsystem;
    QString category;
    LogLevel level;
    QString message;      // as emitted: private arguments redacted unless enabled
    QString fullMessage;  // every argument in the clear; only test sinks see it
};

// The logging facade: Logger("com.tavrine.app", "Launch") logs to the Qt category
// "com.tavrine.app.Launch". Formats use "{}" for each argument, in order.
class Logger {
public:
    Logger(QString subsystem, QString category);

    void debug(const QString& format, std::initializer_list<LogArg> args = {}) const {
        log(LogLevel::Debug, format, args);
    }
    void info(const QString& format, std::initializer_list<LogArg> args = {}) const {
        log(LogLevel::Info, format, args);
    }
    void error(const QString& format, std::initializer_list<LogArg> args = {}) const {
        log(LogLevel::Error, format, args);
    }
    void log(LogLevel level, const QString& format, std::initializer_list<LogArg> args) const;

    const QString& subsystem() const { return m_subsystem; }
    const QString& category() const { return m_category; }

    // Escapes control characters (newline as \n, others as \xNN, bidirectional marks, overrides
    // and isolates as \x200e, \x202e and so on) and cuts to maxLength characters
    // (with "…" appended when cut). Used for every argument; callers may use it on their own text.
    static QString escaped(const QString& text, int maxLength = 4096);

    // What a normal run shows: warnings and errors only. Debug and info lines stay off unless
    // QT_LOGGING_RULES turns them on (for example "com.tavrine.*.debug=true"), which Qt reads
    // when the application object is made and ranks above these rules. Call before that.
    static void applyDefaultFilterRules();
    static const char* defaultFilterRules();

    // Sinks receive every record at every level, whatever the Qt category filter says.
    using Sink = std::function<void(const LogRecord&)>;
    static int addSink(Sink sink);
    static void removeSink(int id);

private:
    QString m_subsystem;
    QString m_category;
    QByteArray m_qtCategoryName;
};

}  // namespace tavrine
