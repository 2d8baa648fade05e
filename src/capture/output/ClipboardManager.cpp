/*
 * Turns a screenshot into image, Markdown, citation or combined clipboard content and writes it
 * through the backend. Encoding is done first and may suspend; the write itself is one
 * uninterrupted step on the main thread: clear, add, publish, then arrange the automatic clear.
 * The backend's change count ties it together: it tells whether the clipboard still holds a given
 * capture's copy, which may then be replaced by newer pixels, and whether a pending clear still
 * applies. Each write forgets the remembered capture, so the copying methods record it again
 * afterwards.
 */
#include "capture/output/ClipboardManager.h"

#include <QLocale>
#include <QStringEncoder>
#include <QUrl>

#include "model/AppSettings.h"
#include "model/ProcessedScreenshot.h"
#include "platform/concurrency/Tasks.h"

namespace tavrine {

namespace {

// Backslash first, so the backslashes added for later characters are not doubled.
const QString& markdownEscapeSet() {
    static const QString set = QStringLiteral("\\`*_{}[]()#+-.!|<>~");
    return set;
}

QString markdownEscaped(QString text) {
    // Goes through the set in order: "my_app" becomes "my\_app", and a backslash already in the
    // text is doubled before others are added.
    for (QChar c : markdownEscapeSet()) text.replace(c, QString(QLatin1Char('\\')) + c);
    // A line break would split the snippet, so it becomes a space; "\r\n" gives two.
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    return text;
}

QString htmlEscaped(QString text) {
    // The ampersand goes first; later it would also change the entities just inserted, making
    // "&lt;" into "&amp;lt;".
    text.replace(QLatin1Char('&'), QStringLiteral("&amp;"));
    text.replace(QLatin1Char('<'), QStringLiteral("&lt;"));
    text.replace(QLatin1Char('>'), QStringLiteral("&gt;"));
    text.replace(QLatin1Char('"'), QStringLiteral("&quot;"));
    text.replace(QLatin1Char('\''), QStringLiteral("&#39;"));
    return text;
}

// Returned unescaped, since Markdown and HTML each need their own escaping; the callers apply it.
QString altText(const ProcessedScreenshot& screenshot) {
    const auto& app = screenshot.context().sourceAppName;
    return app ? QStringLiteral("Screenshot from ") + *app : QStringLiteral("Screenshot");
}

// A screenshot with a file (saved, or with its save settled) is linked by the file's full path,
// so that the link works wherever it is pasted; one without has only a name.
QString snippetFile(const ProcessedScreenshot& screenshot, const std::optional<QString>& path) {
    // An empty path counts as no file. Either branch returns percent-encoded text without bare
    // parentheses, so it can go into a Markdown link as it is.
    if (path && !path->isEmpty()) return ClipboardManager::fileURL(*path);
    QString name = screenshot.fileName();
    if (name.isEmpty()) name = QStringLiteral("screenshot.png");
    return ClipboardManager::fileReference(name);
}

// UTF-8 without lossy conversion: text that cannot be encoded exactly (a lone surrogate) gives
// nothing.
std::optional<QByteArray> utf8Exactly(const QString& text) {
    QStringEncoder encoder(QStringEncoder::Utf8);
    QByteArray bytes = encoder.encode(text);
    // The encoder puts a replacement in place of what it cannot encode and goes on, so the bytes
    // alone would not show the failure.
    if (encoder.hasError()) return std::nullopt;
    return bytes;
}

}  // namespace

// localizedDescription() reads m_case and m_what, so both must be declared before m_utf8 in the
// class; members are initialized in the order of declaration.
ClipboardManagerError::ClipboardManagerError(Case c, QString what)
    : m_case(c), m_what(std::move(what)), m_utf8(localizedDescription().toUtf8()) {}

QString ClipboardManagerError::localizedDescription() const {
    switch (m_case) {
        case Case::pasteboardWriteFailed:
            return QStringLiteral("Failed to write ") + m_what +
                   QStringLiteral(" to the clipboard.");
        case Case::htmlEncodingFailed:
            return QStringLiteral("Failed to encode HTML clipboard content.");
    }
    return QString();
}

QString markdownImageSnippet(const ProcessedScreenshot& screenshot) {
    return markdownImageSnippet(screenshot, screenshot.filePath());
}

QString markdownImageSnippet(const ProcessedScreenshot& screenshot,
                             const std::optional<QString>& filePath) {
    return QStringLiteral("![") + markdownEscaped(altText(screenshot)) + QStringLiteral("](") +
           snippetFile(screenshot, filePath) + QStringLiteral(")");
}

QString citationLine(const ProcessedScreenshot& screenshot) {
    const CaptureContext& context = screenshot.context();
    // A fixed English locale keeps the month names and AM/PM the same whatever the user's language
    // is; the time itself is shown in the local time zone.
    static const QLocale posix(QLocale::English, QLocale::UnitedStates);
    const QString date =
        posix.toString(context.timestamp.toLocalTime(), QStringLiteral("MMM d, yyyy h:mm AP"));
    // A missing part is left out together with its separator: app and window give "App -- Window",
    // one alone stands by itself, and neither gives "Unknown".
    QStringList parts;
    if (context.sourceAppName) parts << markdownEscaped(*context.sourceAppName);
    if (context.sourceWindowTitle) parts << markdownEscaped(*context.sourceWindowTitle);
    const QString source =
        parts.isEmpty() ? QStringLiteral("Unknown") : parts.join(QStringLiteral(" -- "));
    return QStringLiteral("*Source: ") + source + QStringLiteral(" (") + date +
           QStringLiteral(")*");
}

QString htmlImageSnippet(const ProcessedScreenshot& screenshot) {
    return htmlImageSnippet(screenshot, screenshot.filePath());
}

// The path is passed in so that a caller can name another file than the screenshot's own. Width
// and height are the pixel counts of the image, not a scaled display size.
QString htmlImageSnippet(const ProcessedScreenshot& screenshot,
                         const std::optional<QString>& filePath) {
    // The percent-encoded file may still hold "&" and "'": escape it like the alt text.
    return QStringLiteral("<img src=\"") + htmlEscaped(snippetFile(screenshot, filePath)) +
           QStringLiteral("\" alt=\"") + htmlEscaped(altText(screenshot)) +
           QStringLiteral("\" width=\"") + QString::number(screenshot.cgImage().width()) +
           QStringLiteral("\" height=\"") + QString::number(screenshot.cgImage().height()) +
           QStringLiteral("\" />");
}

// Encodes a bare name as a relative link: "Shot (1).png" becomes "Shot%20%281%29.png". A "/" stays
// as it is, so a relative path keeps its folders.
QString ClipboardManager::fileReference(const QString& fileName) {
    // The URL path characters beyond the always-unreserved ones, less "(" and ")".
    const QByteArray encoded = QUrl::toPercentEncoding(fileName, QByteArrayLiteral("!$&'*+,/:=@"));
    if (encoded.isEmpty()) return fileName;
    return QString::fromLatin1(encoded);
}

QString ClipboardManager::fileURL(const QString& path) {
    QString url = QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded);
    // Brackets and parentheses would end a Markdown link early.
    url.replace(QLatin1Char('('), QStringLiteral("%28"));
    url.replace(QLatin1Char(')'), QStringLiteral("%29"));
    url.replace(QLatin1Char('['), QStringLiteral("%5B"));
    url.replace(QLatin1Char(']'), QStringLiteral("%5D"));
    return url;
}

// The backend and the scheduler are held by reference and must outlive this object.
// autoClearEnabled is asked anew whenever a clear is to be scheduled, so a changed setting takes
// effect at the next such write; an empty function means no clearing.
ClipboardManager::ClipboardManager(ClipboardBackend& backend, Scheduler& scheduler,
                                   std::function<bool()> autoClearEnabled)
    : m_backend(backend), m_scheduler(scheduler), m_autoClearEnabled(std::move(autoClearEnabled)) {}

// The pending clear captured this object. Cancelling stops it, and the flag turns away a callback
// that would still run.
ClipboardManager::~ClipboardManager() {
    *m_alive = false;
    m_pendingClearTask.cancel();
}

void ClipboardManager::writeSingle(const QString& what,
                                   const std::function<bool(ClipboardBackend&)>& add,
                                   bool keepClearTime) {
    assertMainThread("ClipboardManager write");
    // Forgotten before the contents go, so that a failed write does not leave a record of a
    // capture that is no longer there.
    m_captureCopy.reset();
    m_backend.clearContents();
    // publish() runs only after the data was added. A failure throws with the old contents already
    // cleared, and written() is not reached.
    if (!add(m_backend) || !m_backend.publish())
        throw ClipboardManagerError::pasteboardWriteFailed(what);
    written(keepClearTime);
}

void ClipboardManager::written(bool keepClearTime) {
    // A replacement of the contents a clear is pending for: the clear keeps its time and now
    // clears the replacement.
    if (keepClearTime && m_pendingClearTask.isValid()) {
        // The pending timer compares with this count when it fires. If the copy was made at 7 and
        // the replacement brought the count to 9, leaving 7 here would make the timer skip the
        // clear.
        m_clearChangeCount = m_backend.changeCount();
        return;
    }
    scheduleAutoClear();
}

// The lambdas given to writeSingle() may capture by reference, because it calls them before it
// returns.
void ClipboardManager::copyImage(const QImage& image) {
    writeSingle(QStringLiteral("image"),
                [&image](ClipboardBackend& b) { return b.addImage(image); });
}

void ClipboardManager::copyText(const QString& text) {
    writeSingle(QStringLiteral("OCR text"), [&text](ClipboardBackend& b) {
        return b.addData(QString::fromLatin1(kStringType), text.toUtf8());
    });
}

// The bytes are offered under the PNG type as they are, so the caller must pass encoded PNG data.
void ClipboardManager::copyPNG(const QByteArray& data) {
    writeSingle(QStringLiteral("PNG image"), [&data](ClipboardBackend& b) {
        return b.addData(QString::fromLatin1(kPNGType), data);
    });
}

// Once a locator is set, its answer is final: when it finds no file, the screenshot's own path is
// not tried and the snippet falls back to a name.
std::optional<QString> ClipboardManager::fileOf(const ProcessedScreenshot& screenshot) const {
    if (m_fileLocator) return m_fileLocator(screenshot);
    return screenshot.filePath();
}

void ClipboardManager::copyMarkdown(const ProcessedScreenshot& screenshot) {
    const QString markdown = markdownImageSnippet(screenshot, fileOf(screenshot));
    writeSingle(QStringLiteral("Markdown text"), [&markdown](ClipboardBackend& b) {
        return b.addData(QString::fromLatin1(kStringType), markdown.toUtf8());
    });
}

void ClipboardManager::copyCitation(const ProcessedScreenshot& screenshot) {
    const QString text = markdownImageSnippet(screenshot, fileOf(screenshot)) + QLatin1Char('\n') +
                         citationLine(screenshot);
    writeSingle(QStringLiteral("citation text"), [&text](ClipboardBackend& b) {
        return b.addData(QString::fromLatin1(kStringType), text.toUtf8());
    });
}

// Cached bytes are returned without a trip to the pool. Otherwise the task holds the shared
// pointer, which keeps the screenshot alive until the encoding is done.
QCoro::Task<QByteArray> ClipboardManager::pngDataForClipboard(
    std::shared_ptr<ProcessedScreenshot> screenshot) {
    const std::optional<QByteArray> cached = screenshot->cachedPNGData();
    if (cached) co_return *cached;
    auto encode = [screenshot] { return screenshot->pngData(); };
    QCoro::Task<QByteArray> encoding = runInBackground(std::move(encode));
    const QByteArray bytes = co_await std::move(encoding);
    co_return bytes;
}

// Prepares every representation before the clipboard is touched, so a failure here leaves the
// present contents in place.
QCoro::Task<ClipboardManager::MultiFormatOffer> ClipboardManager::multiFormatOffer(
    std::shared_ptr<ProcessedScreenshot> screenshot) {
    // Found now, on the main thread: the snippets are built on the pool.
    const std::optional<QString> file = fileOf(*screenshot);
    QCoro::Task<QByteArray> encoding = pngDataForClipboard(screenshot);
    const QByteArray png = co_await std::move(encoding);

    struct Texts {
        QString markdown;
        std::optional<QByteArray> html;
    };
    auto build = [screenshot, file] {
        return Texts{markdownImageSnippet(*screenshot, file),
                     utf8Exactly(htmlImageSnippet(*screenshot, file))};
    };
    QCoro::Task<Texts> building = runInBackground(std::move(build));
    const Texts texts = co_await std::move(building);
    // Reached when the HTML holds a lone surrogate, for example in the app name used as alt text.
    // The whole offer is given up rather than offered without HTML.
    if (!texts.html) throw ClipboardManagerError::htmlEncodingFailed();
    co_return MultiFormatOffer{png, texts.markdown.toUtf8(), *texts.html};
}

// Adds PNG, Markdown and HTML in that order and publishes them together. If the PNG is refused,
// nothing is published and the clipboard stays cleared.
void ClipboardManager::writeMultiFormat(const MultiFormatOffer& offer, bool keepClearTime) {
    assertMainThread("ClipboardManager::copyMultiFormat");
    m_captureCopy.reset();
    m_backend.clearContents();
    // One offer; a representation that cannot be added stops the sequence, and what was added
    // before it is still offered.
    std::optional<QString> failed;
    bool anyAdded = false;
    if (!m_backend.addData(QString::fromLatin1(kPNGType), offer.png)) {
        failed = QStringLiteral("PNG image");
    } else {
        anyAdded = true;
        if (!m_backend.addData(QString::fromLatin1(kStringType), offer.markdown))
            failed = QStringLiteral("Markdown text");
        else if (!m_backend.addData(QString::fromLatin1(kHTMLType), offer.html))
            failed = QStringLiteral("HTML content");
    }
    // Nothing reached the clipboard when the offer itself is refused: the first write failed.
    if (anyAdded && !m_backend.publish())
        throw ClipboardManagerError::pasteboardWriteFailed(QStringLiteral("PNG image"));
    // Thrown after publishing: when HTML is refused, the PNG and the Markdown are already on offer
    // and the caller still learns which part is missing.
    if (failed) throw ClipboardManagerError::pasteboardWriteFailed(*failed);
    written(keepClearTime);
}

QCoro::Task<void> ClipboardManager::copyMultiFormat(
    std::shared_ptr<ProcessedScreenshot> screenshot) {
    QCoro::Task<MultiFormatOffer> preparing = multiFormatOffer(std::move(screenshot));
    const MultiFormatOffer offer = co_await std::move(preparing);
    writeMultiFormat(offer);
}

// Waits for the encoding before it writes, so the old contents stay until the new ones are ready.
// An exception from any step goes to the caller and leaves no capture recorded by this call.
QCoro::Task<void> ClipboardManager::copyScreenshot(std::shared_ptr<ProcessedScreenshot> screenshot,
                                                   CopyMode mode) {
    switch (mode) {
        case CopyMode::image: {
            QCoro::Task<QByteArray> encoding = pngDataForClipboard(screenshot);
            const QByteArray png = co_await std::move(encoding);
            copyPNG(png);
            break;
        }
        case CopyMode::markdown:
            copyMarkdown(*screenshot);
            break;
        case CopyMode::citation:
            copyCitation(*screenshot);
            break;
        case CopyMode::multiFormat: {
            QCoro::Task<void> copying = copyMultiFormat(screenshot);
            co_await std::move(copying);
            break;
        }
    }
    // Must follow the write: writing resets the record, and the count has to be the one after
    // publishing for holdsCopyOf() to match it.
    m_captureCopy = CaptureCopy{screenshot->id(), mode, m_backend.changeCount()};
}

// A matching id is not enough: a copy recorded at count 12 no longer holds once another write has
// made it 13. Ownership is asked as well, in case another program has taken the clipboard.
bool ClipboardManager::holdsCopyOf(const QUuid& screenshotID) const {
    return m_captureCopy && m_captureCopy->screenshotID == screenshotID &&
           m_backend.changeCount() == m_captureCopy->changeCount && m_backend.ownsContents();
}

// Puts new pixels in place of an earlier copy of the same capture, matched by id. Returns false,
// with the clipboard untouched, when that copy is gone or was text alone.
QCoro::Task<bool> ClipboardManager::replaceScreenshotCopy(
    std::shared_ptr<ProcessedScreenshot> screenshot) {
    const QUuid id = screenshot->id();
    if (!holdsCopyOf(id)) co_return false;
    // Copied out before the waits below, during which another write may reset m_captureCopy.
    const CopyMode mode = m_captureCopy->mode;
    // Text alone shows no pixels; it names the file, which holds what the file holds.
    if (mode != CopyMode::image && mode != CopyMode::multiFormat) co_return false;
    std::optional<MultiFormatOffer> offer;
    QByteArray png;
    if (mode == CopyMode::multiFormat) {
        QCoro::Task<MultiFormatOffer> preparing = multiFormatOffer(screenshot);
        offer = co_await std::move(preparing);
    } else {
        QCoro::Task<QByteArray> encoding = pngDataForClipboard(screenshot);
        png = co_await std::move(encoding);
    }
    // Whatever was copied while the image was encoded stays.
    if (!holdsCopyOf(id)) co_return false;
    // Passing true keeps a running clear at its original time, so replacing the image does not
    // make it stay on the clipboard longer.
    if (offer)
        writeMultiFormat(*offer, true);
    else
        writeSingle(
            QStringLiteral("PNG image"),
            [&png](ClipboardBackend& b) { return b.addData(QString::fromLatin1(kPNGType), png); },
            true);
    // The write above has reset the record and changed the count; without a new record a second
    // replacement would be turned down.
    m_captureCopy = CaptureCopy{id, mode, m_backend.changeCount()};
    co_return true;
}

void ClipboardManager::scheduleAutoClear() {
    // The old timer goes first, even when clearing is now switched off, so that at most one clear
    // is pending. The empty handle keeps written() from taking the cancelled timer for a pending
    // one.
    m_pendingClearTask.cancel();
    m_pendingClearTask = TimerHandle();
    if (!m_autoClearEnabled || !m_autoClearEnabled()) return;
    // Read after the write, so that it stands for exactly the contents this clear is meant for.
    m_clearChangeCount = m_backend.changeCount();
    std::weak_ptr<bool> alive = m_alive;
    m_pendingClearTask = m_scheduler.schedule(kAutoClearDelay, [this, alive] {
        // Checked before any member is touched, because this object may already be gone.
        if (alive.expired() || !*alive.lock()) return;
        // The timer has fired, so it no longer counts as pending, whether or not the contents are
        // cleared below.
        m_pendingClearTask = TimerHandle();
        // Contents written since, by us or anyone else, are never cleared (but for a replacement
        // of the contents it was set for).
        if (m_backend.changeCount() == m_clearChangeCount && m_backend.ownsContents()) {
            m_captureCopy.reset();
            m_backend.clearContents();
        }
    });
}

}  // namespace tavrine
