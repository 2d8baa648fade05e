// Numbers, dates and shortcuts read back from the settings file, which anyone can edit by hand:
// a value out of range is ignored like a value of the wrong type, never converted.
#include <gtest/gtest.h>

#include <QFile>

#include "TestEnvironment.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/x11/ShortcutKeys.h"

using namespace tavrine;

namespace {

// Feeds hand-written JSON to the settings readers and checks which typed getters give a value.
// Numbers go through decode and setValues in memory, dates go through a real file written by
// loaded, and shortcuts go straight to Shortcut::fromJson. In each table std::nullopt marks a
// value that must be ignored, and the JSON text is printed with a failure to show which row broke.
UserDefaults loaded(const QByteArray& json) {
    const QString path = test::makeTempFolder() + "/defaults.json";
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(json);
    // Closing flushes QFile's buffer. Without it the constructor below could find the file empty
    // or cut short.
    f.close();
    return UserDefaults(path);
}

}  // namespace

TEST(UserDefaultsNumbers, WholeNumbersBeyondTheIntegerRangeStayFloatingPoint) {
    struct Case {
        const char* json;
        std::optional<qint64> integer;
        std::optional<double> number;
    };
    // -8999999999999999 is smaller in size than 2^53, so a double holds it exactly and both
    // getters must agree. 9223372036854775807 would fit qint64, but as a double it rounds up to
    // 2^63, one past the range, so only the floating-point reading is left.
    const Case cases[] = {
        {R"({"n":42})", 42, 42.0},
        {R"({"n":-8999999999999999})", -8999999999999999LL, -8999999999999999.0},
        {R"({"n":2.5})", std::nullopt, 2.5},
        {R"({"n":9223372036854775807})", std::nullopt, 9223372036854775807.0},
        {R"({"n":88888888888888888888})", std::nullopt, 88888888888888888888.0},
        {R"({"n":-88888888888888888888})", std::nullopt, -88888888888888888888.0},
        {R"({"n":1e300})", std::nullopt, 1e300},
    };
    for (const Case& c : cases) {
        const QVariantMap values = UserDefaults::decode(c.json);
        UserDefaults d;
        d.setValues(values);
        EXPECT_EQ(d.integerValue("n"), c.integer) << c.json;
        EXPECT_EQ(d.doubleValue("n"), c.number) << c.json;
    }
    // Inside a list, as the fuzzer found it.
    const QVariantMap nested = UserDefaults::decode(R"({"":[88888888888888888888]})");
    ASSERT_EQ(nested.value("").toList().size(), 1);
    EXPECT_EQ(nested.value("").toList().first().typeId(), QMetaType::Double);
}

TEST(UserDefaultsDates, DatesOutsideYearsOneToNineThousandNineHundredNinetyNineAreNotDates) {
    struct Case {
        const char* json;
        std::optional<QDateTime> date;
    };
    // The limits are tested on both sides: 253402300799 is the last second of year 9999 and
    // 253402300800 is refused, -62135596800 is the first second of year 1 and one less is refused.
    // The fraction .25 must survive as 250 ms.
    const Case cases[] = {
        {R"({"a":{"$date":1700000000.25}})",
         QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC).addMSecs(250)},
        {R"({"a":{"$date":-62135596800}})", QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC)},
        {R"({"a":{"$date":253402300799}})",
         QDateTime(QDate(9999, 12, 31), QTime(23, 59, 59), Qt::UTC)},
        {R"({"a":{"$date":253402300800}})", std::nullopt},
        {R"({"a":{"$date":-62135596801}})", std::nullopt},
        {R"({"a":{"$date":1e16}})", std::nullopt},
        {R"({"a":{"$date":-1e16}})", std::nullopt},
        {R"({"a":{"$date":1e308}})", std::nullopt},
        {R"({"a":{"$date":"1700000000"}})", std::nullopt},
    };
    for (const Case& c : cases) {
        UserDefaults d = loaded(c.json);
        EXPECT_EQ(d.date("a"), c.date) << c.json;
        // A rejected date stays what it literally is, a dictionary, like any wrong-typed "$date".
        EXPECT_EQ(d.dictionary("a").has_value(), !c.date.has_value()) << c.json;
    }
}

TEST(ShortcutKeys, StoredKeyCodesOutsideTheIntegerRangeAreRejected) {
    struct Case {
        const char* json;
        std::optional<Shortcut> shortcut;
    };
    // 2147483647 passes and 2147483648 fails. One bad field rejects the whole shortcut: with
    // modifiers of 1e300 the valid key code 8 is not returned either.
    const Case cases[] = {
        {R"({"carbonKeyCode":8,"carbonModifiers":6144})", Shortcut{8, 6144}},
        {R"({"carbonKeyCode":2147483647,"carbonModifiers":0})", Shortcut{2147483647, 0}},
        {R"({"carbonKeyCode":-2147483647,"carbonModifiers":0})", Shortcut{-2147483647, 0}},
        {R"({"carbonKeyCode":3e9,"carbonModifiers":0})", std::nullopt},
        {R"({"carbonKeyCode":-3e9,"carbonModifiers":0})", std::nullopt},
        {R"({"carbonKeyCode":8,"carbonModifiers":1e300})", std::nullopt},
        {R"({"carbonKeyCode":2147483648,"carbonModifiers":0})", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(Shortcut::fromJson(c.json), c.shortcut) << c.json;
}
