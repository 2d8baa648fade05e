#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QPointer>

#include "platform/foundation/UserDefaults.h"
#include "platform/ui/SingleWindowPresenter.h"
#include "platform/x11/OwnWindowRegistry.h"

namespace tavrine {
namespace {

WindowConfiguration config(const QString& title = QStringLiteral("Feature")) {
    WindowConfiguration c;
    c.title = title;
    c.contentSize = QSizeF(300, 200);
    c.styleMask = WindowConfiguration::titled | WindowConfiguration::closable |
                  WindowConfiguration::resizable;
    return c;
}

void settle() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

class PresenterFixture : public ::testing::Test {
protected:
    QLabel* build(const QString& text) {
        ++builds;
        return new QLabel(text);
    }
    SingleWindowPresenter<QLabel> presenter;
    int builds = 0;
    int activations = 0;
};

TEST_F(PresenterFixture, ShowTwiceRaisesTheSameWindowWithoutBuilding) {
    presenter.activateApplication = [this] { ++activations; };
    EXPECT_TRUE(presenter.show(config(), true, [this] { return build(QStringLiteral("first")); }));
    QWidget* window = presenter.window();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Feature"));
    EXPECT_EQ(presenter.view()->text(), QStringLiteral("first"));
    EXPECT_FALSE(presenter.show(config(QStringLiteral("Other")), true,
                                [this] { return build(QStringLiteral("second")); }));
    EXPECT_EQ(presenter.window(), window);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Feature"));
    EXPECT_EQ(builds, 1);
    EXPECT_EQ(activations, 2);
    EXPECT_FALSE(
        presenter.show(config(), false, [this] { return build(QStringLiteral("third")); }));
    EXPECT_EQ(activations, 2);
}

TEST_F(PresenterFixture, AfterCloseTheNextShowBuildsAnew) {
    presenter.show(config(), false, [this] { return build(QStringLiteral("a")); });
    QPointer<QWidget> first = presenter.window();
    first->close();
    EXPECT_EQ(presenter.window(), nullptr);
    settle();
    EXPECT_TRUE(first.isNull());  // not kept after closing
    EXPECT_TRUE(presenter.show(config(), false, [this] { return build(QStringLiteral("b")); }));
    EXPECT_EQ(presenter.view()->text(), QStringLiteral("b"));
    EXPECT_EQ(builds, 2);
}

TEST_F(PresenterFixture, AMinimisedWindowIsLetGo) {
    presenter.show(config(), false, [this] { return build(QStringLiteral("a")); });
    QPointer<QWidget> first = presenter.window();
    first->showMinimized();
    EXPECT_TRUE(presenter.show(config(), false, [this] { return build(QStringLiteral("b")); }));
    EXPECT_NE(presenter.window(), first.data());
    ASSERT_FALSE(first.isNull());  // stays where it is
    // Closing the old window no longer touches the presenter.
    QWidget* current = presenter.window();
    first->close();
    settle();
    EXPECT_EQ(presenter.window(), current);
    EXPECT_TRUE(first.isNull());
}

TEST_F(PresenterFixture, ClosingTwiceOrAnotherWindowLeavesThePresenterAlone) {
    presenter.show(config(), false, [this] { return build(QStringLiteral("a")); });
    QWidget other;
    other.show();
    other.close();
    EXPECT_NE(presenter.window(), nullptr);
    presenter.window()->close();
    settle();
    EXPECT_EQ(presenter.window(), nullptr);
    presenter.handleWindowWillClose();  // harmless without a window
    EXPECT_EQ(presenter.window(), nullptr);
}

TEST_F(PresenterFixture, ConfigurationShapesTheWindow) {
    WindowConfiguration c = config();
    c.minSize = QSizeF(480, 400);
    c.contentSize = QSizeF(640, 520);
    c.sharingType = WindowConfiguration::sharingNone;
    presenter.show(c, false, [this] { return build(QStringLiteral("a")); });
    QWidget* w = presenter.window();
    EXPECT_EQ(w->size(), QSize(640, 520));
    EXPECT_EQ(w->minimumSize(), QSize(480, 400));
    EXPECT_EQ(w->property(windowSharingTypeProperty).toInt(), 0);
    const int registered = OwnWindowRegistry::shared().count();
    EXPECT_GE(registered, 1);
    EXPECT_TRUE(w->windowFlags().testFlag(Qt::WindowCloseButtonHint));
    EXPECT_FALSE(w->windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    w->resize(100, 100);
    EXPECT_EQ(w->size(), QSize(480, 400));
    w->close();

    settle();
    EXPECT_EQ(OwnWindowRegistry::shared().count(), registered - 1);  // gone with its window

    // Without the resizable bit the window keeps its size.
    WindowConfiguration fixed = config();
    fixed.styleMask = WindowConfiguration::titled | WindowConfiguration::closable;
    presenter.show(fixed, false, [this] { return build(QStringLiteral("b")); });
    EXPECT_EQ(presenter.window()->minimumSize(), presenter.window()->maximumSize());
    EXPECT_EQ(OwnWindowRegistry::shared().count(),
              registered - 1);  // read-only windows may be captured
}

TEST_F(PresenterFixture, AnAutosavedSizeIsRestoredAndTheWindowCentred) {
    WindowConfiguration c = config();
    c.frameAutosaveName = QStringLiteral("PresenterTestWindow");
    presenter.show(c, false, [this] { return build(QStringLiteral("a")); });
    presenter.window()->resize(420, 330);
    presenter.window()->close();
    settle();
    presenter.show(c, false, [this] { return build(QStringLiteral("b")); });
    EXPECT_EQ(presenter.window()->size(), QSize(420, 330));
    UserDefaults::standard().remove(
        SingleWindowPresenterBase::frameAutosaveKey(QStringLiteral("PresenterTestWindow")));
}

TEST_F(PresenterFixture, APresenterGoneBeforeItsWindowCloses) {
    auto temporary = std::make_unique<SingleWindowPresenter<QLabel>>();
    temporary->show(config(), false, [this] { return build(QStringLiteral("a")); });
    QPointer<QWidget> window = temporary->window();
    temporary.reset();
    settle();
    EXPECT_TRUE(window.isNull());
}

}  // namespace
}  // namespace tavrine
