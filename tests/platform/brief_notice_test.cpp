// The brief notice that tells the outcome of something the user asked for: where it goes, how long
// it stays, that its text is plain and read out, and that it can never take the keyboard.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QLabel>

#include "FakeTime.h"
#include "platform/ui/BriefNotice.h"
#include "platform/x11/OwnWindowRegistry.h"

namespace tavrine {
namespace {

TEST(BriefNoticePlacement, BesideAnAnchorOnTheScreen) {
    const QRect screen(0, 30, 1920, 1050);  // below a panel at the top
    const QSize size(300, 40);
    struct Case {
        const char* name;
        QRect anchor;
        QPoint expected;
    };
    const Case cases[] = {
        // A tray icon in the top panel: below it, its right edge on the icon's.
        {"icon at the top right", QRect(1880, 4, 22, 22), QPoint(1902 - 300, 26 + 6)},
        {"icon lower down", QRect(1000, 300, 22, 22), QPoint(1022 - 300, 328)},
        // No room below: above it.
        {"icon at the bottom", QRect(1500, 1056, 22, 22), QPoint(1522 - 300, 1056 - 6 - 40)},
        // Never off the screen on the left.
        {"icon at the left", QRect(10, 300, 22, 22), QPoint(0, 328)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BriefNotice::besidePosition(c.anchor, size, screen), c.expected);
    }
}

TEST(BriefNoticePlacement, OverTheBottomOfAWindow) {
    const QRect screen(0, 0, 1920, 1080);
    const QSize size(300, 40);
    EXPECT_EQ(BriefNotice::overPosition(QRect(660, 290, 600, 500), size, screen),
              QPoint(960 - 150, 790 - 56 - 40));
    // A window partly off the screen keeps the notice on it.
    EXPECT_EQ(BriefNotice::overPosition(QRect(1700, 900, 600, 500), size, screen),
              QPoint(1920 - 300, 1080 - 40));
}

TEST(BriefNoticeDuration, LongerForLongerTexts) {
    EXPECT_EQ(BriefNotice::durationFor(QStringLiteral("No PII detected")), Milliseconds(4000));
    EXPECT_EQ(BriefNotice::durationFor(QString(75, QLatin1Char('a'))), Milliseconds(6000));
    EXPECT_EQ(BriefNotice::durationFor(QString(500, QLatin1Char('a'))), Milliseconds(10000));
}

TEST(BriefNotice, ShowsPlainTextReadOutAndGoesAfterItsTime) {
    test::FakeTime time;
    OwnWindowRegistry registry;
    BriefNotice notice(time, &registry);
    EXPECT_EQ(registry.count(), 1);
    // It can never take the keyboard or the pointer.
    EXPECT_TRUE(notice.windowFlags() & Qt::WindowDoesNotAcceptFocus);
    EXPECT_TRUE(notice.windowFlags() & Qt::WindowTransparentForInput);
    EXPECT_TRUE(notice.testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_EQ(notice.focusPolicy(), Qt::NoFocus);

    // A file's name is shown as it is, never as markup.
    const QString text = QStringLiteral("No application opens <b>shot</b>.png");
    notice.showBeside(text, QRect(100, 100, 22, 22));
    EXPECT_TRUE(notice.isVisible());
    EXPECT_EQ(notice.text(), text);
    const auto* label = notice.findChild<QLabel*>();
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_EQ(label->text(), text);
    QAccessibleInterface* readOut = QAccessible::queryAccessibleInterface(&notice);
    ASSERT_NE(readOut, nullptr);
    EXPECT_EQ(readOut->text(QAccessible::Name), text);

    time.advance(Milliseconds(3000));
    EXPECT_TRUE(notice.isVisible());
    // A new outcome replaces the text and starts the time again.
    notice.showBeside(QStringLiteral("No PII detected"), QRect(100, 100, 22, 22));
    time.advance(Milliseconds(3000));
    EXPECT_TRUE(notice.isVisible());
    EXPECT_EQ(notice.text(), QStringLiteral("No PII detected"));
    time.advance(Milliseconds(1000));
    EXPECT_FALSE(notice.isVisible());
}

}  // namespace
}  // namespace tavrine
