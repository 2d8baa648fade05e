// The save dialog of edited images on a private X server with openbox: a name typed without its
// extension where that file exists brings up the question about the very file, over the dialog;
// declining keeps the dialog open and the file as it was.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <optional>

#include "TestEnvironment.h"
#include "capture/output/ScreenshotArtifactCoordinator.h"
#include "capture/overlay/X11TestSupport.h"
#include "platform/concurrency/Tasks.h"

using namespace tavrine;
using namespace tavrine::test;
using namespace tavrine::test::x11;

namespace {

template <typename T>
T* visibleTopLevel() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* found = qobject_cast<T*>(w); found && found->isVisible()) return found;
    return nullptr;
}

TEST(SavePanelX11, ATypedNameWithoutItsExtensionIsAskedAboutBeforeItIsReplaced) {
    WindowManager wm;
    ASSERT_TRUE(wm.start()) << "openbox did not start";
    const QString folder = makeTempFolder(QStringLiteral("panel"));
    {
        QFile existing(folder + QStringLiteral("/invoice.png"));
        ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
        existing.write("kept");
    }
    std::optional<QString> chosen;
    bool done = false;
    spawn([&](CancelToken) -> QCoro::Task<void> {
        QCoro::Task<std::optional<QString>> running =
            ScreenshotArtifactCoordinator::runSavePanel(QStringLiteral("shot-annotated.png"));
        chosen = co_await std::move(running);
        done = true;
    });
    ASSERT_TRUE(
        pumpUntil([] { return visibleTopLevel<QFileDialog>() != nullptr; }, test::kEventWaitMs));
    QFileDialog* dialog = visibleTopLevel<QFileDialog>();
    dialog->setDirectory(folder);
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(name, nullptr);
    name->setText(QStringLiteral("invoice"));
    pumpFor(500);

    // The question comes once the dialog has returned the name: it is looked at and answered
    // from a timer.
    QString question;
    QTimer answer;
    answer.setInterval(50);
    int seenFor = 0;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        QMessageBox* box = visibleTopLevel<QMessageBox>();
        if (!box || ++seenFor < 10) return;  // half a second on screen before the picture
        question = box->text();
        saveScreenshot(QStringLiteral("save-panel-replace-question"));
        box->button(QMessageBox::No)->click();
        answer.stop();
    });
    answer.start();
    QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
    ASSERT_TRUE(pumpUntil([&] { return !question.isEmpty(); }, test::kEventWaitMs));
    EXPECT_TRUE(question.contains(QStringLiteral("invoice.png"))) << question.toStdString();
    // Declined: the dialog is still there; closing it cancels, the file is as it was.
    ASSERT_TRUE(
        pumpUntil([&] { return visibleTopLevel<QFileDialog>() == dialog; }, test::kEventWaitMs));
    dialog->reject();
    ASSERT_TRUE(pumpUntil([&] { return done; }, test::kEventWaitMs));
    EXPECT_FALSE(chosen.has_value());
    QFile kept(folder + QStringLiteral("/invoice.png"));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("kept"));
}

}  // namespace
