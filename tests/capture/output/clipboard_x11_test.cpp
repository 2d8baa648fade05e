/*
 * Runs the clipboard manager on the real Qt backend against an X server and reads the result with
 * xclip, a separate client, so what is compared is what other programs receive. Under X11 the
 * owner of the clipboard hands over the data itself, so this process has to keep handling events
 * whenever xclip asks. Only the delay of the automatic clear is faked; the exchange with xclip
 * takes real time, and each wait for it has a limit.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QImageReader>
#include <QProcess>
#include <QTimer>

#include "CaptureTestSupport.h"
#include "FakeTime.h"
#include "TestEnvironment.h"
#include "capture/output/ClipboardManager.h"
#include "model/ProcessedScreenshot.h"

using namespace tavrine;

namespace {

struct XclipResult {
    // Stays -1 unless xclip ended normally, so a timeout, a crash or a failed start cannot be
    // mistaken for success.
    int exitCode = -1;
    QByteArray output;
};

// Runs xclip against the test's own X server while this process keeps owning the clipboard. The
// event loop runs meanwhile, so that Qt answers xclip's selection requests.
XclipResult xclip(const QStringList& arguments, const QByteArray& input = QByteArray()) {
    QProcess process;
    process.setProgram(QStringLiteral("/usr/bin/xclip"));
    process.setArguments(arguments);
    QEventLoop loop;
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    // A program that cannot be started reports an error but does not emit finished, so without
    // this connection the loop would run until the timeout.
    QObject::connect(&process, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    QTimer::singleShot(test::kEventWaitMs, &loop, &QEventLoop::quit);
    process.start();
    // A null array means no input at all. An empty one that is not null still closes the channel,
    // which xclip needs to see the end of its input.
    if (!input.isNull()) {
        process.write(input);
        process.closeWriteChannel();
    }
    loop.exec();
    // Reached with the process still running when the time limit ended the loop. It is killed and
    // waited for, so that the QProcess is not destroyed while its program runs.
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
        ADD_FAILURE() << "xclip did not finish";
        return {};
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardOutput()};
}

QByteArray readTarget(const char* target) {
    const XclipResult r =
        xclip({QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard"),
               QStringLiteral("-t"), QString::fromLatin1(target)});
    EXPECT_EQ(r.exitCode, 0) << "reading " << target;
    return r.output;
}

QStringList targets() {
    const XclipResult r =
        xclip({QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard"),
               QStringLiteral("-t"), QStringLiteral("TARGETS")});
    // A clipboard without an owner makes xclip fail, which is a normal result after a clear, so
    // this gives an empty list where readTarget would record a failure.
    if (r.exitCode != 0) return {};
    return QString::fromUtf8(r.output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

struct X11ClipboardFixture : ::testing::Test {
    test::FakeTime time;
    bool autoClear = false;
    ClipboardManager manager{QtClipboardBackend::shared(), time, [this] { return autoClear; }};
    // The app name has characters that HTML must escape and Markdown leaves alone, so one
    // screenshot shows both rules.
    std::shared_ptr<ProcessedScreenshot> screenshot = [] {
        auto s = ProcessedScreenshot::make(
            test::busyPicture(QSize(120, 80)),
            CaptureContext{CaptureMode::window, QStringLiteral("Tom & Jerry's"), std::nullopt,
                           QDateTime(QDate(2026, 3, 5), QTime(16, 7))});
        s->setFileName(QStringLiteral("shot (1).png"));
        return s;
    }();
};

}  // namespace

TEST_F(X11ClipboardFixture, EachCopyModePutsItsTargetsOnTheClipboard) {
    // On another Qt platform the manager would write to a clipboard that xclip cannot see, and the
    // checks below would mean nothing.
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    const QByteArray png = screenshot->pngData();
    const QByteArray markdown = "![Screenshot from Tom & Jerry's](shot%20%281%29.png)";
    const QByteArray citation = markdown + "\n*Source: Tom & Jerry's (Mar 5, 2026 4:07 PM)*";
    const QByteArray html =
        "<img src=\"shot%20%281%29.png\" alt=\"Screenshot from Tom &amp; Jerry&#39;s\" "
        "width=\"120\" height=\"80\" />";

    // Image mode.
    manager.copyPNG(png);
    EXPECT_TRUE(targets().contains(QStringLiteral("image/png")));
    EXPECT_FALSE(targets().contains(QStringLiteral("text/plain")));
    EXPECT_EQ(readTarget("image/png"), png);

    // Markdown mode: plain text, also under the X11 text targets.
    manager.copyMarkdown(*screenshot);
    EXPECT_TRUE(targets().contains(QStringLiteral("text/plain")));
    // The PNG of the copy before must be gone: each copy makes a new offer and adds nothing to the
    // old one.
    EXPECT_FALSE(targets().contains(QStringLiteral("image/png")));
    EXPECT_EQ(readTarget("text/plain"), markdown);
    EXPECT_EQ(readTarget("UTF8_STRING"), markdown);

    // Citation mode: one string, a single line feed between snippet and citation.
    manager.copyCitation(*screenshot);
    EXPECT_EQ(readTarget("text/plain"), citation);
    EXPECT_EQ(readTarget("UTF8_STRING"), citation);

    // Multi-format: the three representations in one offer.
    test::runToEnd(manager.copyMultiFormat(screenshot), &time);
    const QStringList offered = targets();
    for (const char* type : {"image/png", "text/plain", "text/html"})
        EXPECT_TRUE(offered.contains(QString::fromLatin1(type)))
            << type << " in " << offered.join(' ').toStdString();
    EXPECT_EQ(readTarget("image/png"), png);
    EXPECT_EQ(readTarget("text/plain"), markdown);
    EXPECT_EQ(readTarget("text/html"), html);

    // Recognised text, non-ASCII included.
    manager.copyText(QStringLiteral("Grüße — 東京"));
    EXPECT_EQ(readTarget("UTF8_STRING"), QStringLiteral("Grüße — 東京").toUtf8());

    // An image object: the platform offers it as PNG at least.
    manager.copyImage(screenshot->image());
    const QByteArray imageBytes = readTarget("image/png");
    // QBuffer takes only a pointer to a non-const array; it is opened for reading, so the bytes
    // are not changed. Qt encodes this PNG itself, hence the comparison of the decoded size and
    // not of the bytes.
    QBuffer buffer(const_cast<QByteArray*>(&imageBytes));
    buffer.open(QIODevice::ReadOnly);
    EXPECT_EQ(QImageReader(&buffer).read().size(), QSize(120, 80));
}

TEST_F(X11ClipboardFixture, AutoClearEmptiesOurClipboardButNotAnotherClients) {
    auto& backend = QtClipboardBackend::shared();
    autoClear = true;
    manager.copyMarkdown(*screenshot);
    EXPECT_TRUE(backend.ownsContents());
    time.advanceSeconds(60);
    QCoreApplication::processEvents();
    EXPECT_FALSE(targets().contains(QStringLiteral("text/plain")));
    EXPECT_NE(
        xclip({QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")})
            .exitCode,
        0);

    // Another client takes the clipboard: we see the change and no longer own it.
    manager.copyMarkdown(*screenshot);
    const quint64 before = backend.changeCount();
    QProcess other;
    // With -quiet xclip stays in the foreground as our child, and with -loops 1 it leaves after
    // serving one request. The single read at the end uses up that request, so no other read may
    // come before it.
    other.setProgram(QStringLiteral("/usr/bin/xclip"));
    other.setArguments({QStringLiteral("-i"), QStringLiteral("-selection"),
                        QStringLiteral("clipboard"), QStringLiteral("-quiet"),
                        QStringLiteral("-loops"), QStringLiteral("1")});
    other.start();
    other.write("theirs");
    // xclip reads its input to the end before it takes the clipboard, so it would wait for ever
    // without this.
    other.closeWriteChannel();
    QElapsedTimer waited;
    waited.start();
    // The loss of ownership arrives as an X event, so events are handled in short rounds until the
    // backend notices or the time limit passes.
    while (backend.ownsContents() && waited.elapsed() < test::kEventWaitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_FALSE(backend.ownsContents());
    EXPECT_NE(backend.changeCount(), before);
    time.advanceSeconds(60);  // our pending clear must leave their contents alone
    EXPECT_EQ(readTarget("UTF8_STRING"), QByteArray("theirs"));
    if (!other.waitForFinished(5000)) {
        other.kill();
        other.waitForFinished();
    }
}
