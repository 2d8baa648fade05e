// What follows a capture, end to end, as a user meets it: the built application under the
// private Xvfb with openbox, a tray host and gnome-keyring on a private session bus, driven by its
// shortcut, its tray menu, its URL and the pointer (xdotool), and watched through the screen, the
// clipboard (xclip), its log and its encrypted store (read with the application's own store
// classes and the same keyring). A window of this test shows an invoice with an e-mail address
// and a card number in large clear text on yellow paper; the captures are taken of it. Another
// test captures two terminals (xterm) side by side and holds the stored text against what the
// tesseract command reads in the saved file.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QClipboard>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QPainter>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QTemporaryDir>
#include <QWidget>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "TavrineProcess.h"
#include "TestEnvironment.h"
#include "TrayHost.h"
#include "capture/overlay/X11TestSupport.h"
#include "enrichment/EmbeddingStore.h"
#include "history/store/HistoryCrypto.h"
#include "history/store/HistoryStorage.h"
#include "history/store/PrivateKeyring.h"
#include "model/ScreenshotItem.h"
#include "platform/security/KeychainHelper.h"
#include "platform/security/SecretServiceKeyStore.h"
#include "platform/vision/RenderedText.h"

namespace tavrine {
namespace {

namespace x11 = test::x11;

// ---- What the test shows and looks for ----

const QStringList kInvoiceLines = {
    QStringLiteral("Invoice number 4471"),
    QStringLiteral("Amount payable 1,250.00 EUR within 30 days"),
    QStringLiteral("Contact: jane.doe@example.com"),
    QStringLiteral("Card: 4111 1111 1111 1111"),
};
const QString kEmail = QStringLiteral("jane.doe@example.com");
const QString kCard = QStringLiteral("4111 1111 1111 1111");
// Means what the invoice is about without being anywhere in its record.
const QString kSameMeaning = QStringLiteral("payment");
// Means something else altogether.
const QString kOtherMeaning = QStringLiteral("guitar");

QString withoutBlanks(QString text) {
    text.remove(QRegularExpression(QStringLiteral("\\s")));
    return text;
}

// The invoice's paper: nothing else on the screen has this colour.
const QColor kPaper(255, 221, 0);
bool isPaper(QRgb pixel) {
    return qRed(pixel) > 225 && qGreen(pixel) > 185 && qGreen(pixel) < 250 && qBlue(pixel) < 90;
}
int paperPixels(const QImage& image) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) n += isPaper(row[x]) ? 1 : 0;
    }
    return n;
}

// The personal-data dot on the Redact button.
bool isDot(QRgb pixel) {
    return qAbs(qRed(pixel) - 255) < 30 && qAbs(qGreen(pixel) - 149) < 40 && qBlue(pixel) < 70;
}
int dotPixels(const QImage& image) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) n += isDot(row[x]) ? 1 : 0;
    }
    return n;
}

// A window of this test (another application to Tavrine) holding the invoice.
class InvoiceWindow : public QWidget {
public:
    InvoiceWindow() : QWidget(nullptr, Qt::Window) {
        setWindowTitle(QStringLiteral("Invoice draft"));
        setAttribute(Qt::WA_OpaquePaintEvent);
        resize(960, 320);
        move(150, 150);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), kPaper);
        p.setRenderHint(QPainter::TextAntialiasing);
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(34);
        p.setFont(font);
        p.setPen(Qt::black);
        for (int i = 0; i < kInvoiceLines.size(); ++i)
            p.drawText(40, 72 + i * 66, kInvoiceLines[i]);
    }
};

// ---- Two terminals side by side ----

const QStringList kLeftTerminal = {
    QStringLiteral("Compile the parser"),
    QStringLiteral("Old stone bridges"),
    QStringLiteral("The river carries"),
    QStringLiteral("its load to the sea"),
};
const QStringList kRightTerminal = {
    QStringLiteral("Backups run nightly"),
    QStringLiteral("Open the settings"),
    QStringLiteral("Total due 1,284.50"),
    QStringLiteral("Version 3 is ready"),
};

// A terminal of another application showing lines of text and no cursor, black on white in a
// 12-point monospace font, its text two pixels from the window's frame as xterm draws it; stopped
// by its PID.
class Terminal : public x11::Terminal {
public:
    Terminal(const QString& title, QPoint at, const QStringList& lines, const QString& folder)
        : x11::Terminal(folder + QLatin1Char('/') + title + QStringLiteral(".txt"),
                        lines.join(QLatin1Char('\n')),
                        QStringLiteral("40x6+%1+%2").arg(at.x()).arg(at.y()), look(title)) {}

private:
    static x11::TerminalLook look(const QString& title) {
        x11::TerminalLook look;
        look.title = title;
        return look;
    }
};

// Where each line of `truth` was read among `read`: the index of the read line nearest to it, or
// -1 when none is nearer than the line is long.
std::vector<int> whereRead(const QStringList& truth, const QStringList& read) {
    std::vector<int> found;
    for (const QString& line : truth) {
        int best = -1;
        int bestDistance = int(line.size());
        for (int i = 0; i < read.size(); ++i) {
            const int distance = test::editDistance(line, read[i].simplified());
            if (distance < bestDistance) {
                best = i;
                bestDistance = distance;
            }
        }
        found.push_back(best);
    }
    return found;
}

// The non-empty lines of a text.
QStringList linesOf(const QString& text) {
    QStringList lines;
    for (const QString& line : text.split(QLatin1Char('\n')))
        if (!line.simplified().isEmpty()) lines << line.simplified();
    return lines;
}

// ---- The screen as another X client sees it ----

// The title of the window the window manager has made the active one; empty when there is none.
QString activeWindowName() {
    const quint32 active = x11::activeWindow();
    return active == 0 ? QString() : x11::windowName(active);
}

// Whether the window manager's title bar above this window's inside is drawn as the active
// window's (openbox's blue) rather than an inactive one's (grey): its colour a quarter of the way
// along, clear of the icon and the title.
bool titleBarLooksActive(const QRect& window) {
    const QImage bar =
        x11::grabRoot(QRect(window.left() + window.width() / 4, window.top() - 11, 1, 1));
    if (bar.isNull()) return false;
    const QRgb pixel = bar.pixel(0, 0);
    return qBlue(pixel) - qRed(pixel) > 40;
}

// ---- The quick-access panel, by its geometry ----
//
// The panel ("Quick Actions") is a row of 46 x 34 buttons 6 apart, then the 56 x 34 "More"
// button, inside 8 points of margin, 52 high; its right edge stays put when a button comes.

const QString kPanelTitle = QStringLiteral("Quick Actions");

std::optional<QRect> panelOnScreen() {
    return x11::viewableWindowNamed(kPanelTitle);
}
int buttonCount(const QRect& panel) {
    return (panel.width() - 2 * 8 - 56) / (46 + 6);
}
QRect buttonRect(const QRect& panel, int index) {
    return QRect(panel.left() + 8 + index * (46 + 6), panel.top() + 9, 46, 34);
}
QRect moreRect(const QRect& panel) {
    return QRect(panel.right() + 1 - 8 - 56, panel.top() + 9, 56, 34);
}
// A point on the panel, on its right margin, away from every button.
QPoint restingPoint(const QRect& panel) {
    return QPoint(panel.right() - 3, panel.center().y());
}

void movePointer(QPoint to) {
    x11::xdotool({QStringLiteral("mousemove"), QString::number(to.x()), QString::number(to.y())});
}

// ---- The store, read as the application reads it ----

QString historyPath(const TavrineProcess& app) {
    return app.root + QStringLiteral("/home/.local/share/Tavrine/history.enc");
}
QString embeddingsPath(const TavrineProcess& app) {
    return app.root + QStringLiteral("/home/.local/share/Tavrine/embeddings.enc");
}

QList<ScreenshotItem> storedHistory(const TavrineProcess& app) {
    if (!QFile::exists(historyPath(app))) return {};
    const std::optional<HistoryLoadResult> loaded =
        HistoryStorage::loadHistoryFromStorage(historyPath(app), std::nullopt, std::nullopt);
    return loaded ? loaded->items : QList<ScreenshotItem>();
}

QSet<QUuid> storedEmbeddingIDs(const TavrineProcess& app) {
    QFile file(embeddingsPath(app));
    if (!file.open(QIODevice::ReadOnly)) return {};
    const HistoryCryptoResult<QByteArray> plain =
        HistoryCrypto::decrypt(file.readAll(), HistoryCrypto::embeddingPurpose());
    if (!plain) return {};
    QString error;
    const std::optional<EmbeddingStorePayload> payload =
        EmbeddingStorePayload::decode(plain.value(), &error);
    QSet<QUuid> ids;
    if (payload)
        for (const EmbeddingEntry& entry : payload->entries) ids.insert(entry.screenshotID);
    return ids;
}

// The first record whose recognised text holds the invoice's e-mail address.
std::optional<ScreenshotItem> invoiceRecord(const QList<ScreenshotItem>& items) {
    for (const ScreenshotItem& item : items)
        if (item.ocrText && item.ocrText->contains(kEmail)) return item;
    return std::nullopt;
}

// A record whose enrichment has written everything it produces.
bool fullyEnriched(const ScreenshotItem& item) {
    return item.ocrText && item.ocrText->contains(kEmail) && item.embeddingVersion == 1 &&
           item.smartFileName && !item.smartFileName->isEmpty() && item.summary &&
           !item.summary->isEmpty() && !item.autoTags.isEmpty();
}

// Every text of a record that the history window's plain search looks into.
QStringList searchableTexts(const ScreenshotItem& item) {
    QStringList texts = {item.fileName, item.captureMode};
    for (const std::optional<QString>& text :
         {item.title, item.sourceAppName, item.sourceWindowTitle, item.ocrText, item.summary,
          item.smartFileName, item.presetName})
        if (text) texts << *text;
    return texts + item.tags + item.autoTags;
}

// Stops the keyring's daemon and bus before the process ends.
class KeyringEnvironment : public ::testing::Environment {
public:
    void TearDown() override { test::PrivateKeyring::shutdownInstance(); }
};
[[maybe_unused]] ::testing::Environment* const kKeyringEnvironment =
    ::testing::AddGlobalTestEnvironment(new KeyringEnvironment);

class CaptureEnrichmentX11 : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(QFile::exists(tavrineExecutable()))
            << "build the tavrine target first: " << tavrineExecutable().toStdString();
        for (const char* tool : {"/usr/bin/openbox", "/usr/bin/trayer", "/usr/bin/xdotool",
                                 "/usr/bin/xclip", "/usr/bin/gnome-keyring-daemon"})
            ASSERT_TRUE(QFile::exists(QString::fromLatin1(tool)))
                << tool << " is missing: run scripts/install-deps";

        // The keyring first: the application started below inherits its session bus.
        keyring = &test::PrivateKeyring::instance();
        keyring->reset();
        ASSERT_TRUE(keyring->isReady()) << qPrintable(keyring->error());
        ASSERT_TRUE(keyring->startDaemon(true)) << qPrintable(keyring->error());
        KeychainHelper::setKeyStore(std::make_shared<SecretServiceKeyStore>());
        HistoryCrypto::resetForTesting();

        ASSERT_TRUE(wm.start()) << "openbox did not start";
        scene = std::make_unique<x11::Scene>(QGuiApplication::primaryScreen()->geometry());
        ASSERT_TRUE(scene->showAndWait());
        ASSERT_TRUE(trayHost.start()) << "the tray host did not come up";
        // The desktop as it is before any window of the test or of Tavrine is on it.
        x11::pumpFor(300);
        desktop = x11::grabRoot();

        invoice = std::make_unique<InvoiceWindow>();
        invoice->show();
        ASSERT_TRUE(x11::pumpUntil(
            [&] { return x11::viewableWindowNamed(invoice->windowTitle()).has_value(); }));
        // The invoice's window is the active one, as the application a user works in.
        const auto front = static_cast<quint32>(invoice->winId());
        invoice->activateWindow();
        if (!x11::pumpUntil([&] { return x11::activeWindow() == front; }, 3000))
            x11::click(invoice->mapToGlobal(invoice->rect().center()));
        ASSERT_TRUE(
            x11::pumpUntil([&] { return x11::activeWindow() == front; }, test::kEventWaitMs))
            << "the invoice's window never became active";
        x11::pumpFor(200);
    }

    void TearDown() override {
        if (app) app->stop();
        app.reset();
        invoice.reset();
        scene.reset();
        trayHost.stop();
        HistoryCrypto::resetForTesting();
        KeychainHelper::setKeyStore(nullptr);
        if (keyring) keyring->reset();
    }

    // Starts the application in a private home with these settings and waits until it is up.
    void startApp(bool autoSave, const QJsonObject& moreSettings = {}) {
        app = std::make_unique<TavrineProcess>(bundleDirectory());
        // These tests wait for the enrichment. At idle priority it would wait for as long as
        // other work keeps the machine busy, and a loaded machine would fail them.
        app->env.insert(QStringLiteral("TAVRINE_BACKGROUND_AT_NORMAL_PRIORITY"),
                        QStringLiteral("1"));
        saveFolder = app->root + QStringLiteral("/home/Pictures/Tavrine");
        QJsonObject settings{
            {QStringLiteral("hasCompletedOnboarding"), true},
            {QStringLiteral("hasSeenWelcome"), true},
            {QStringLiteral("checkForUpdatesAutomatically"), false},
            {QStringLiteral("autoSaveToDisk"), autoSave},
            {QStringLiteral("autoCopyToClipboard"), true},
            {QStringLiteral("autoDetectPII"), true},
            // The captures are compared pixel for pixel with the screen.
            {QStringLiteral("smartCropEnabled"), false},
            {QStringLiteral("saveDirectory"), saveFolder},
            // The one-time tips were seen: their windows would take the keyboard here.
            {QStringLiteral("contextualOnboardingTip.history"), true},
            {QStringLiteral("contextualOnboardingTip.edit"), true},
            {QStringLiteral("contextualOnboardingTip.share"), true},
        };
        for (auto it = moreSettings.begin(); it != moreSettings.end(); ++it)
            settings.insert(it.key(), it.value());
        ASSERT_TRUE(app->writeDefaults(settings));
        ASSERT_TRUE(app->start());
        ASSERT_TRUE(app->waitFor(QStringLiteral("Launch flow ready in"), test::kEventWaitMs))
            << appLog();
    }

    // The image files in the save folder and the folders below it.
    QStringList savedImages() const {
        QStringList files;
        QDirIterator it(saveFolder, {QStringLiteral("*.png")}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) files << it.next();
        return files;
    }

    // Nothing of the recognised text, nor what was made of it, is in the application's log.
    void expectNothingRecognisedInLog(const QStringList& madeOfIt = {}) const {
        const QString log = app->log();
        for (const QString& text :
             QStringList{kEmail, QStringLiteral("Invoice number"), QStringLiteral("payable")} +
                 madeOfIt)
            EXPECT_FALSE(!text.isEmpty() && log.contains(text, Qt::CaseInsensitive))
                << "the log holds \"" << text.toStdString() << "\"";
    }

    std::string appLog() const { return app ? app->log().toStdString() : std::string(); }

    // The invoice's page on the screen (its window's inside).
    QRect invoicePage() const { return QRect(invoice->mapToGlobal(QPoint(0, 0)), invoice->size()); }

    // An area capture as a user takes it: the shortcut, then a drag over the rectangle. Returns
    // once the capture run has shown its result.
    void captureArea(const QRect& area) {
        const QString overlay = QStringLiteral("Capture entry: overlay visible at");
        const QString finished = QStringLiteral("Capture pipeline finished in");
        const int overlays = app->count(overlay);
        const int runs = app->count(finished);
        ASSERT_EQ(x11::xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+c")}), 0);
        ASSERT_TRUE(app->waitForCount(overlay, overlays + 1, test::kEventWaitMs)) << appLog();
        x11::pumpFor(200);
        const QPoint from = area.topLeft();
        const QPoint to = area.topLeft() + QPoint(area.width(), area.height());
        movePointer(from);
        x11::pumpFor(60);
        x11::xdotool({QStringLiteral("mousedown"), QStringLiteral("1")});
        x11::pumpFor(60);
        movePointer((from + to) / 2);
        x11::pumpFor(60);
        movePointer(to);
        x11::pumpFor(150);
        x11::xdotool({QStringLiteral("mouseup"), QStringLiteral("1")});
        ASSERT_TRUE(app->waitForCount(finished, runs + 1, test::kEventWaitMs)) << appLog();
    }

    // Waits until the panel is on screen; its rectangle.
    QRect awaitPanel() {
        std::optional<QRect> panel;
        EXPECT_TRUE(x11::pumpUntil([&] { return (panel = panelOnScreen()).has_value(); },
                                   test::kEventWaitMs))
            << "the quick-access panel never showed";
        return panel.value_or(QRect());
    }

    // Opens the tray menu with a click on the icon, goes down `downs` entries with the keyboard
    // and chooses the one there, as a user does (the menu kept in a screenshot when named); the
    // icon's place.
    QRect chooseFromTrayMenu(int downs, const QString& screenshot = {}) {
        QRect icon;
        EXPECT_TRUE(x11::pumpUntil([&] { return !(icon = iconInTray(x11::grabRoot())).isNull(); },
                                   test::kEventWaitMs))
            << "no tray icon";
        const std::vector<quint32> menusBefore = x11::viewableOverrideRedirectWindows();
        x11::click(icon.center());
        EXPECT_TRUE(x11::pumpUntil([&] { return x11::newOverrideRedirectWindowSince(menusBefore); },
                                   test::kEventWaitMs))
            << "the tray menu did not open";
        x11::pumpFor(200);
        for (int i = 0; i < downs; ++i)
            x11::xdotool({QStringLiteral("key"), QStringLiteral("Down")});
        if (!screenshot.isEmpty()) {
            x11::pumpFor(200);
            x11::saveScreenshot(screenshot);
        }
        x11::xdotool({QStringLiteral("key"), QStringLiteral("Return")});
        return icon;
    }

    // Waits until a notice telling `text` is on the screen beside the tray icon, the keyboard
    // still with the window in front; its rectangle.
    std::optional<QRect> awaitNoticeBesideTray(const QString& text, const QRect& icon,
                                               quint32 front) {
        std::optional<QRect> notice;
        EXPECT_TRUE(x11::pumpUntil([&] {
            return (notice = x11::viewableWindowNamed(text)).has_value();
        })) << "nothing told \""
            << text.toStdString() << "\"; the log:\n"
            << appLog();
        if (!notice) return notice;
        // Below the icon (the tray is at the top), its right edge on the icon's (`icon` is where
        // the icon's pixels are, a little inside its window).
        EXPECT_NEAR(notice->right(), icon.right(), 8);
        EXPECT_GE(notice->top(), icon.bottom());
        EXPECT_LE(notice->top(), icon.bottom() + 40);
        x11::pumpFor(300);
        EXPECT_EQ(x11::activeWindow(), front) << "the notice took the keyboard";
        return notice;
    }

    // Polls the stored history until a record satisfies `done`; that record.
    std::optional<ScreenshotItem> awaitRecord(
        const std::function<bool(const ScreenshotItem&)>& done, int timeoutMs,
        const std::function<void()>& meanwhile = {}) {
        std::optional<ScreenshotItem> found;
        QElapsedTimer polled;
        polled.start();
        x11::pumpUntil(
            [&] {
                if (meanwhile) meanwhile();
                if (polled.elapsed() < 250) return false;
                polled.restart();
                for (const ScreenshotItem& item : storedHistory(*app))
                    if (done(item)) found = item;
                return found.has_value();
            },
            timeoutMs);
        return found;
    }

    test::PrivateKeyring* keyring = nullptr;
    x11::WindowManager wm;
    std::unique_ptr<x11::Scene> scene;
    TrayHost trayHost;
    QImage desktop;
    std::unique_ptr<InvoiceWindow> invoice;
    std::unique_ptr<TavrineProcess> app;
    QString saveFolder;
};

TEST_F(CaptureEnrichmentX11, ASavedCaptureIsEnrichedKeptAndFoundByMeaning) {
    ASSERT_TRUE(
        QFile::exists(bundleDirectory() + QStringLiteral("/Tavrine.app/sentence-encoder.bin")))
        << "the embedding and the search by meaning need the sentence encoder: run "
           "scripts/fetch-sentence-encoder and build again";
    ASSERT_NO_FATAL_FAILURE(startApp(true));
    const quint32 front = x11::activeWindow();
    ASSERT_EQ(front, static_cast<quint32>(invoice->winId()));

    // The invoice is captured; the panel comes up with its spinner.
    const QRect page = invoicePage().adjusted(10, 10, -10, -10);
    ASSERT_NO_FATAL_FAILURE(captureArea(page));
    QElapsedTimer shown;
    QRect panel = awaitPanel();
    shown.start();
    ASSERT_FALSE(panel.isNull());
    const QImage firstMore = x11::grabRoot(moreRect(panel));
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(panel.right() + 1 + 20, area.right() + 1) << "20 from the right of the work area";
    EXPECT_EQ(panel.bottom() + 1 + 20, area.bottom() + 1) << "20 from the bottom of the work area";
    EXPECT_EQ(panel.height(), 52);
    EXPECT_EQ(x11::activeWindow(), front) << "the panel took the focus";
    x11::saveScreenshot(QStringLiteral("enrichment-panel-pending"));

    // The pointer rests on the panel while the enrichment runs; the spinner turns until it ends.
    movePointer(restingPoint(panel));
    QImage lastMore = firstMore;
    bool spinnerTurned = false;
    QElapsedTimer sampled;
    sampled.start();
    auto watchMore = [&] {
        if (sampled.elapsed() < 60) return;
        sampled.restart();
        if (const auto now = panelOnScreen()) {
            panel = *now;
            const QImage more = x11::grabRoot(moreRect(panel));
            if (!x11::samePixels(more, lastMore)) spinnerTurned = true;
            lastMore = more;
        }
    };
    const std::optional<ScreenshotItem> enriched =
        awaitRecord(fullyEnriched, 120000, std::function<void()>(watchMore));
    ASSERT_TRUE(enriched) << "the capture's record never held its text, embedding and metadata; "
                             "the application's log:\n"
                          << appLog();

    // The spinner has gone: the "More" button stands still.
    int stillFrames = 0;
    ASSERT_TRUE(x11::pumpUntil(
        [&] {
            const QImage before = lastMore;
            x11::pumpFor(120);
            watchMore();
            stillFrames = x11::samePixels(lastMore, before) ? stillFrames + 1 : 0;
            return stillFrames >= 8;
        },
        test::kEventWaitMs))
        << "the spinner never stopped";
    EXPECT_TRUE(spinnerTurned || !x11::samePixels(firstMore, lastMore))
        << "no spinner was seen in More while the enrichment ran";

    // The card number and the e-mail address made Redact the fourth button, with its dot.
    ASSERT_TRUE(panelOnScreen()) << "the panel closed while the pointer rested on it";
    panel = *panelOnScreen();
    ASSERT_EQ(buttonCount(panel), 4);
    x11::pumpFor(100);
    EXPECT_GT(dotPixels(x11::grabRoot(buttonRect(panel, 3))), 6) << "Redact has no dot";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(dotPixels(x11::grabRoot(buttonRect(panel, i))), 0) << i;
    x11::saveScreenshot(QStringLiteral("enrichment-panel-findings"));

    // Hovered, it stays past its 6 s; the pointer gone, it closes 6 s later.
    if (shown.elapsed() < 7000) x11::pumpFor(static_cast<int>(7000 - shown.elapsed()));
    EXPECT_TRUE(panelOnScreen()) << "the panel closed while the pointer rested on it";
    movePointer(invoicePage().center());
    QElapsedTimer left;
    left.start();
    x11::pumpFor(4500);
    const bool stillUp = panelOnScreen().has_value();
    const qint64 gone = left.elapsed();
    // Only while its 6 s have not run out does the panel have to be up: a loaded machine may
    // come back to this check later than asked.
    if (gone < 5500) {
        EXPECT_TRUE(stillUp) << "the panel closed before its 6 s: up " << shown.elapsed()
                             << " ms, the pointer gone " << gone << " ms";
    }
    EXPECT_TRUE(x11::pumpUntil([] { return !panelOnScreen(); }, test::kEventWaitMs))
        << "the panel did not close after its 6 s";
    EXPECT_EQ(x11::activeWindow(), front) << "the panel took the focus";

    // "Copy Text (OCR)" from the tray menu puts the recognised text on the clipboard.
    QRect icon;
    ASSERT_TRUE(x11::pumpUntil([&] { return !(icon = iconInTray(x11::grabRoot())).isNull(); },
                               test::kEventWaitMs))
        << "no tray icon";
    const std::vector<quint32> menusBefore = x11::viewableOverrideRedirectWindows();
    x11::click(icon.center());
    ASSERT_TRUE(x11::pumpUntil([&] { return x11::newOverrideRedirectWindowSince(menusBefore); },
                               test::kEventWaitMs))
        << "the tray menu did not open";
    x11::pumpFor(200);
    // Capture Area, Capture Window, Capture Full Screen, Copy Text (OCR).
    for (int i = 0; i < 4; ++i) x11::xdotool({QStringLiteral("key"), QStringLiteral("Down")});
    x11::xdotool({QStringLiteral("key"), QStringLiteral("Return")});
    ASSERT_TRUE(app->waitFor(QStringLiteral("command=copyLastOCRText"), test::kEventWaitMs))
        << appLog();
    QString copiedText;
    EXPECT_TRUE(x11::pumpUntil(
        [&] {
            copiedText = QString::fromUtf8(x11::clipboardAs(QStringLiteral("UTF8_STRING")));
            return copiedText == *enriched->ocrText;
        },
        test::kEventWaitMs))
        << "clipboard: " << copiedText.toStdString();
    EXPECT_TRUE(copiedText.contains(kEmail));
    // The recogniser may run the card's groups of digits together.
    EXPECT_TRUE(withoutBlanks(copiedText).contains(withoutBlanks(kCard)))
        << copiedText.toStdString();
    EXPECT_TRUE(copiedText.contains(QStringLiteral("Invoice number 4471")));

    // The next capture holds none of the panel's pixels: a capture of a quiet corner brings a
    // panel up, the pointer keeps it there, and a capture over it is taken.
    ASSERT_NO_FATAL_FAILURE(captureArea(QRect(1300, 520, 200, 140)));
    panel = awaitPanel();
    ASSERT_FALSE(panel.isNull());
    movePointer(restingPoint(panel));
    ASSERT_TRUE(x11::pumpUntil([] { return panelOnScreen().has_value(); }));
    const QRect overPanel =
        panel.adjusted(-160, -90, 10, 10).intersected(QRect(QPoint(0, 0), desktop.size()));
    const int copies = app->count(QStringLiteral("Clipboard stage completed in"));
    ASSERT_TRUE(panelOnScreen()) << "the panel was gone before the next capture";
    ASSERT_NO_FATAL_FAILURE(captureArea(overPanel));
    ASSERT_TRUE(app->waitForCount(QStringLiteral("Clipboard stage completed in"), copies + 1))
        << appLog();
    QImage next;
    ASSERT_TRUE(x11::pumpUntil(
        [&] {
            return (next = x11::clipboardPng().convertToFormat(QImage::Format_RGB32)).size() ==
                   overPanel.size();
        },
        test::kEventWaitMs));
    const QImage expected = desktop.copy(overPanel);
    EXPECT_TRUE(x11::samePixels(next, expected))
        << x11::describeDifference(next, expected) << "; the application's log:\n"
        << appLog();
    if (!x11::samePixels(next, expected)) {
        next.save(x11::screenshotPath(QStringLiteral("enrichment-next-capture")));
        expected.save(x11::screenshotPath(QStringLiteral("enrichment-next-capture-expected")));
    }

    expectNothingRecognisedInLog(
        {enriched->smartFileName.value_or(QString()), enriched->summary.value_or(QString())});

    // After a restart the record holds the text, the metadata and its embedding.
    ASSERT_TRUE(app->quit()) << appLog();
    ASSERT_TRUE(app->start());
    ASSERT_TRUE(app->waitFor(QStringLiteral("Launch flow ready in"), test::kEventWaitMs))
        << appLog();
    const std::optional<ScreenshotItem> kept = invoiceRecord(storedHistory(*app));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->id, enriched->id);
    EXPECT_EQ(kept->ocrText, enriched->ocrText);
    EXPECT_TRUE(fullyEnriched(*kept));
    EXPECT_EQ(kept->embeddingVersion, 1);
    EXPECT_TRUE(storedEmbeddingIDs(*app).contains(kept->id));
    std::printf("stored: file name \"%s\", summary \"%s\", tags \"%s\"\n",
                qPrintable(kept->smartFileName.value_or(QString())),
                qPrintable(kept->summary.value_or(QString())),
                qPrintable(kept->autoTags.join(QStringLiteral(", "))));
    for (const QString& text : searchableTexts(*kept))
        ASSERT_FALSE(text.contains(kSameMeaning, Qt::CaseInsensitive))
            << "the word looked for must not be in the record: " << text.toStdString();

    // The history window finds it by a word of the same meaning, and not by another.
    invoice->hide();
    EXPECT_EQ(app->runLaterCopy(QStringLiteral("tavrine://history")), 0);
    std::optional<QRect> history;
    ASSERT_TRUE(x11::pumpUntil(
        [&] {
            return (history = x11::viewableWindowNamed(QStringLiteral("Tavrine History")))
                .has_value();
        },
        test::kEventWaitMs))
        << appLog();
    auto showsInvoice = [&] {
        history = x11::viewableWindowNamed(QStringLiteral("Tavrine History"));
        return history && paperPixels(x11::grabRoot(*history)) > 300;
    };
    ASSERT_TRUE(x11::pumpUntil(showsInvoice, test::kEventWaitMs)) << "the history shows no invoice";
    // Each query goes in at once, as a paste, so no part of a word is ever searched.
    auto search = [&](const QString& word) {
        QGuiApplication::clipboard()->setText(word);
        x11::click(QPoint(history->center().x(), history->top() + 30));
        x11::xdotool({QStringLiteral("key"), QStringLiteral("ctrl+a")});
        x11::xdotool({QStringLiteral("key"), QStringLiteral("ctrl+v")});
    };
    search(kOtherMeaning);
    EXPECT_TRUE(x11::pumpUntil([&] { return !showsInvoice(); }, test::kEventWaitMs))
        << "a word of another meaning still shows the invoice";
    x11::saveScreenshot(QStringLiteral("enrichment-history-other-meaning"));
    search(kSameMeaning);
    EXPECT_TRUE(x11::pumpUntil(showsInvoice, test::kEventWaitMs))
        << "the search by meaning did not find the invoice";
    x11::saveScreenshot(QStringLiteral("enrichment-history-same-meaning"));
    expectNothingRecognisedInLog({kSameMeaning, kOtherMeaning});
}

TEST_F(CaptureEnrichmentX11, WithoutAutoSaveTheSaveFromThePanelWritesTheFileAndItsText) {
    ASSERT_NO_FATAL_FAILURE(startApp(false));
    ASSERT_NO_FATAL_FAILURE(captureArea(invoicePage().adjusted(10, 10, -10, -10)));
    const QRect panel = awaitPanel();
    ASSERT_FALSE(panel.isNull());
    // Resting on the panel keeps it up past its 6 s while the checks below run.
    movePointer(restingPoint(panel));
    EXPECT_TRUE(savedImages().isEmpty()) << "a file was written without auto-save";
    EXPECT_TRUE(storedHistory(*app).isEmpty());

    // Save is the second button of an unsaved capture.
    x11::click(buttonRect(panel, 1).center());
    EXPECT_TRUE(x11::pumpUntil([] { return !panelOnScreen(); })) << "the panel stayed";
    QStringList files;
    ASSERT_TRUE(
        x11::pumpUntil([&] { return !(files = savedImages()).isEmpty(); }, test::kEventWaitMs))
        << appLog();
    ASSERT_EQ(files.size(), 1);
    const QString path = files.front();
    const QImage saved(path);
    EXPECT_FALSE(saved.isNull());
    EXPECT_GT(paperPixels(saved.convertToFormat(QImage::Format_RGB32)), saved.width());

    const std::optional<ScreenshotItem> record = awaitRecord(
        [&](const ScreenshotItem& item) {
            return QFileInfo(item.filePath) == QFileInfo(path) && item.ocrText &&
                   item.ocrText->contains(kEmail);
        },
        120000);
    ASSERT_TRUE(record) << "the saved capture's record never got its text; the log:\n" << appLog();
    EXPECT_TRUE(withoutBlanks(*record->ocrText).contains(withoutBlanks(kCard)));
    expectNothingRecognisedInLog();
}

// Two terminals side by side, captured as an area with their frames and title bars, once with
// each of them the active window (its title bar drawn as such; which one the window manager
// activates first depends on which maps last): the stored text holds the left one's lines, then
// the right one's, each block in its order, and is read at least as well as the tesseract command
// reads the saved file.
TEST_F(CaptureEnrichmentX11,
       TwoTerminalsSideBySideAreStoredOneAfterTheOtherAndReadAsWellAsByTheCommand) {
    for (const char* tool : {"/usr/bin/xterm", "/usr/bin/tesseract"})
        ASSERT_TRUE(QFile::exists(QString::fromLatin1(tool)))
            << tool << " is missing: run scripts/install-deps";
    ASSERT_NO_FATAL_FAILURE(startApp(true));
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const Terminal left(QStringLiteral("notes"), QPoint(150, 560), kLeftTerminal, folder.path());
    const Terminal right(QStringLiteral("tasks"), QPoint(640, 560), kRightTerminal, folder.path());
    std::optional<QRect> leftWindow;
    std::optional<QRect> rightWindow;
    // Both windows are up and their text drawn: some of each is black.
    ASSERT_TRUE(x11::pumpUntil(
        [&] {
            leftWindow = x11::viewableWindowNamed(QStringLiteral("notes"));
            rightWindow = x11::viewableWindowNamed(QStringLiteral("tasks"));
            return leftWindow && rightWindow &&
                   x11::darkPixels(x11::grabRoot(*leftWindow), 64) > 200 &&
                   x11::darkPixels(x11::grabRoot(*rightWindow), 64) > 200;
        },
        test::kEventWaitMs))
        << "the terminals did not show their text";

    // The area takes in both windows with their frames and title bars.
    const QRect area = leftWindow->united(*rightWindow).adjusted(-12, -32, 12, 12);
    // The title of each window, the lines of each, and what either reads in the desktop around
    // them, which counts as wrong.
    const QStringList truth = QStringList{QStringLiteral("notes")} + kLeftTerminal +
                              QStringList{QStringLiteral("tasks")} + kRightTerminal;
    QSet<QUuid> earlier;
    for (const QString& active : {QStringLiteral("notes"), QStringLiteral("tasks")}) {
        SCOPED_TRACE("active: " + active.toStdString());
        // The window manager makes the window active and draws the frames anew: the active one's
        // title bar blue, the other's grey; then the area stands still.
        x11::xdotool({QStringLiteral("search"), QStringLiteral("--name"),
                      QStringLiteral("^%1$").arg(active), QStringLiteral("windowactivate")});
        ASSERT_TRUE(
            x11::pumpUntil([&] { return activeWindowName() == active; }, test::kEventWaitMs))
            << "the window never became active; active: " << activeWindowName().toStdString();
        const bool leftActive = active == QStringLiteral("notes");
        ASSERT_TRUE(x11::pumpUntil(
            [&] {
                return titleBarLooksActive(*leftWindow) == leftActive &&
                       titleBarLooksActive(*rightWindow) == !leftActive;
            },
            test::kEventWaitMs))
            << "the title bars were never drawn for the active window";
        QImage before = x11::grabRoot(area);
        int stillFrames = 0;
        ASSERT_TRUE(x11::pumpUntil(
            [&] {
                x11::pumpFor(100);
                const QImage now = x11::grabRoot(area);
                stillFrames = x11::samePixels(now, before) ? stillFrames + 1 : 0;
                before = now;
                return stillFrames >= 5;
            },
            test::kEventWaitMs))
            << "the terminals never stood still";

        ASSERT_NO_FATAL_FAILURE(captureArea(area));
        x11::saveScreenshot(QStringLiteral("enrichment-terminals-side-by-side-") + active);
        const std::optional<ScreenshotItem> record = awaitRecord(
            [&](const ScreenshotItem& item) {
                return item.ocrText.has_value() && !earlier.contains(item.id);
            },
            120000);
        ASSERT_TRUE(record) << "the capture's record never got its text; the log:\n" << appLog();
        earlier.insert(record->id);
        ASSERT_TRUE(QFile::exists(record->filePath)) << record->filePath.toStdString();
        const QString kept =
            x11::screenshotPath(QStringLiteral("enrichment-terminals-capture-") + active);
        QFile::remove(kept);
        QFile::copy(record->filePath, kept);

        // The tesseract command on the saved file, on one thread.
        QProcess command;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("OMP_THREAD_LIMIT"), QStringLiteral("1"));
        command.setProcessEnvironment(environment);
        command.start(
            QStringLiteral("/usr/bin/tesseract"),
            {record->filePath, QStringLiteral("-"), QStringLiteral("-l"), QStringLiteral("eng")});
        ASSERT_TRUE(command.waitForFinished(120000));
        ASSERT_EQ(command.exitCode(), 0) << command.readAllStandardError().constData();
        const QStringList theirs = linesOf(QString::fromUtf8(command.readAllStandardOutput()));
        const QStringList ours = linesOf(*record->ocrText);

        // Two blocks: the left terminal's four lines one after the other, then the right one's.
        const std::vector<int> leftAt = whereRead(kLeftTerminal, ours);
        const std::vector<int> rightAt = whereRead(kRightTerminal, ours);
        const std::string stored = ours.join(QStringLiteral(" | ")).toStdString();
        for (size_t i = 0; i < 4; ++i) {
            ASSERT_GE(leftAt[i], 0) << kLeftTerminal[int(i)].toStdString() << " in " << stored;
            ASSERT_GE(rightAt[i], 0) << kRightTerminal[int(i)].toStdString() << " in " << stored;
        }
        for (size_t i = 1; i < 4; ++i) {
            EXPECT_EQ(leftAt[i], leftAt[i - 1] + 1) << stored;
            EXPECT_EQ(rightAt[i], rightAt[i - 1] + 1) << stored;
        }
        EXPECT_LT(leftAt[3], rightAt[0]) << stored;
        // Each of them read as it stands: no frame's edge taken for a letter.
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(ours[leftAt[i]], kLeftTerminal[int(i)]) << stored;
            EXPECT_EQ(ours[rightAt[i]], kRightTerminal[int(i)]) << stored;
        }

        // As accurate as the command: the error rate against all the text of the windows,
        // whatever the order.
        QStringList ourMistakes;
        QStringList theirMistakes;
        const double ourRate = test::characterErrorRate(truth, ours, &ourMistakes);
        const double theirRate = test::characterErrorRate(truth, theirs, &theirMistakes);
        std::printf("%s active: error rate: stored %.2f%%, tesseract command %.2f%%\n",
                    qPrintable(active), ourRate * 100, theirRate * 100);
        EXPECT_LE(ourRate, theirRate)
            << "stored: " << ourMistakes.join(QStringLiteral("; ")).toStdString()
            << "\ncommand: " << theirMistakes.join(QStringLiteral("; ")).toStdString();
    }
    expectNothingRecognisedInLog(kLeftTerminal + kRightTerminal);
}

// Auto-save off, as it is by default: "Copy Text (OCR)" from the tray reads the capture that was
// never saved and puts its text on the clipboard, and says so beside the tray icon, leaving the
// keyboard where it was.
TEST_F(CaptureEnrichmentX11, CopyTextOfACaptureNeverSavedReadsItAndSaysSoBesideTheTray) {
    ASSERT_NO_FATAL_FAILURE(startApp(false));
    const auto front = static_cast<quint32>(invoice->winId());
    ASSERT_NO_FATAL_FAILURE(captureArea(invoicePage().adjusted(10, 10, -10, -10)));
    ASSERT_FALSE(awaitPanel().isNull());
    movePointer(QPoint(700, 900));
    EXPECT_TRUE(x11::pumpUntil([] { return !panelOnScreen(); })) << "the panel stayed";

    // Capture Area, Capture Window, Capture Full Screen, Copy Text (OCR).
    const QRect icon = chooseFromTrayMenu(4);
    ASSERT_TRUE(app->waitFor(QStringLiteral("command=copyLastOCRText"), test::kEventWaitMs))
        << appLog();
    QString copiedText;
    EXPECT_TRUE(x11::pumpUntil([&] {
        copiedText = QString::fromUtf8(x11::clipboardAs(QStringLiteral("UTF8_STRING")));
        return copiedText.contains(kEmail);
    })) << "clipboard: "
        << copiedText.toStdString() << "; the log:\n"
        << appLog();
    EXPECT_TRUE(copiedText.contains(QStringLiteral("Invoice number 4471")));
    awaitNoticeBesideTray(QStringLiteral("Copied OCR text"), icon, front);
    x11::saveScreenshot(QStringLiteral("enrichment-copy-text-notice"));
    EXPECT_TRUE(savedImages().isEmpty()) << "a file was written without auto-save";
    EXPECT_TRUE(storedHistory(*app).isEmpty());
    expectNothingRecognisedInLog();
}

// What the user asked for that ends in nothing shows where they look: the redaction of a capture
// without personal data, and a window capture asked for in low-profile mode, which the tray then
// no longer offers.
TEST_F(CaptureEnrichmentX11, OutcomesThatShowNothingElseAreToldBesideTheTray) {
    ASSERT_NO_FATAL_FAILURE(startApp(false, {{QStringLiteral("lowProfileCaptureEnabled"), true}}));
    const auto front = static_cast<quint32>(invoice->winId());
    QRect icon;
    ASSERT_TRUE(x11::pumpUntil([&] { return !(icon = iconInTray(x11::grabRoot())).isNull(); },
                               test::kEventWaitMs));

    // A capture of a quiet corner of the desktop, then Redact from the panel's More menu.
    ASSERT_NO_FATAL_FAILURE(captureArea(QRect(1300, 560, 300, 200)));
    const QRect panel = awaitPanel();
    ASSERT_FALSE(panel.isNull());
    // The pointer goes to the panel at once, as a user's reaching for More does: an unhovered
    // panel closes 6 s after it shows, and on a loaded machine the click could come later.
    movePointer(restingPoint(panel));
    ASSERT_TRUE(panelOnScreen()) << "the panel closed before the pointer reached it";
    const std::vector<quint32> menusBefore = x11::viewableOverrideRedirectWindows();
    x11::click(moreRect(panel).center());
    ASSERT_TRUE(x11::pumpUntil([&] { return x11::newOverrideRedirectWindowSince(menusBefore); },
                               test::kEventWaitMs))
        << "the More menu did not open";
    x11::pumpFor(200);
    // Pin, Beautify, Redact.
    for (int i = 0; i < 3; ++i) x11::xdotool({QStringLiteral("key"), QStringLiteral("Down")});
    x11::xdotool({QStringLiteral("key"), QStringLiteral("Return")});
    ASSERT_TRUE(app->waitFor(QStringLiteral("command=redactLastCapture"), test::kEventWaitMs))
        << appLog();
    movePointer(QPoint(700, 900));
    awaitNoticeBesideTray(QStringLiteral("No PII detected"), icon, front);

    // The window capture's shortcut in low-profile mode.
    ASSERT_EQ(x11::xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+w")}), 0);
    awaitNoticeBesideTray(QStringLiteral("Window capture unavailable in low-profile mode"), icon,
                          front);
    x11::saveScreenshot(QStringLiteral("enrichment-low-profile-notice"));

    // The tray offers Capture Window greyed: the keyboard passes over it to Capture Full Screen.
    const int fullscreens = app->count(QStringLiteral("command=captureFullscreen"));
    chooseFromTrayMenu(2, QStringLiteral("enrichment-low-profile-menu"));
    EXPECT_TRUE(app->waitForCount(QStringLiteral("command=captureFullscreen"), fullscreens + 1))
        << appLog();
    EXPECT_EQ(app->count(QStringLiteral("command=captureWindow")), 1) << appLog();
}

}  // namespace
}  // namespace tavrine
