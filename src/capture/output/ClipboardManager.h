#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QImage>
#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "platform/foundation/Scheduler.h"
#include "platform/system/ClipboardBackend.h"

namespace tavrine {

class ProcessedScreenshot;

// A clipboard write failed. Both descriptions contain the word "clipboard", by which the
// user-facing error text recognises clipboard problems.
class ClipboardManagerError : public std::exception {
public:
    enum class Case { pasteboardWriteFailed, htmlEncodingFailed };

    // what: "image", "OCR text", "PNG image", "Markdown text", "citation text" or "HTML content".
    static ClipboardManagerError pasteboardWriteFailed(QString what) {
        return ClipboardManagerError(Case::pasteboardWriteFailed, std::move(what));
    }
    static ClipboardManagerError htmlEncodingFailed() {
        return ClipboardManagerError(Case::htmlEncodingFailed, QString());
    }

    Case errorCase() const { return m_case; }
    const QString& whatWasWritten() const { return m_what; }
    QString localizedDescription() const;
    const char* what() const noexcept override { return m_utf8.constData(); }
    bool operator==(const ClipboardManagerError& o) const {
        return m_case == o.m_case && m_what == o.m_what;
    }

private:
    ClipboardManagerError(Case c, QString what);
    Case m_case;
    QString m_what;
    QByteArray m_utf8;
};

// The three text snippets of a screenshot. Any thread; they read the file name under the
// screenshot's lock.
// "![" alt "](" file ")": alt is "Screenshot from <app>" (or "Screenshot"), Markdown-escaped with
// line breaks turned into spaces; file is the file:// URL of the screenshot's file (filePath:
// where it is or will be saved; by default its saved file), else its file name (or
// "screenshot.png"), percent-encoded.
QString markdownImageSnippet(const ProcessedScreenshot& screenshot);
QString markdownImageSnippet(const ProcessedScreenshot& screenshot,
                             const std::optional<QString>& filePath);
// "*Source: <app> -- <title> (<date>)*", each part escaped like the alt text; "Unknown" without
// parts; the date like "Mar 5, 2026 4:07 PM" in the local time zone.
QString citationLine(const ProcessedScreenshot& screenshot);
// <img src="file" alt="alt" width="w" height="h" />, alt and src HTML-escaped, the size in pixels;
// the file as in the Markdown snippet.
QString htmlImageSnippet(const ProcessedScreenshot& screenshot);
QString htmlImageSnippet(const ProcessedScreenshot& screenshot,
                         const std::optional<QString>& filePath);

// The only writer of the system clipboard: a screenshot as PNG bytes, as a Markdown image
// snippet, as Markdown with a citation line, or as PNG, Markdown and HTML in one offer; an image
// object; plain text. After every successful write it schedules the clipboard to be cleared 60 s
// later when the user asked for that, and only when the clipboard still holds that write.
// Main thread only.
class ClipboardManager {
public:
    static constexpr const char* kPNGType = "image/png";
    static constexpr const char* kStringType = "text/plain";
    static constexpr const char* kHTMLType = "text/html";
    static constexpr Milliseconds kAutoClearDelay{60'000};

    // Where a screenshot's file is, or will be once the save under way or still to come has
    // written it; nothing when it has none and none is coming. Main thread.
    using FileLocator = std::function<std::optional<QString>(const ProcessedScreenshot&)>;

    // autoClearEnabled is read after every successful write.
    ClipboardManager(ClipboardBackend& backend, Scheduler& scheduler,
                     std::function<bool()> autoClearEnabled);
    ~ClipboardManager();

    // How the snippets find the screenshot's file: a copy made before the save names the file the
    // save writes. Without one (or empty), the screenshot's saved file.
    void setFileLocator(FileLocator locator) { m_fileLocator = std::move(locator); }

    // Single writes: clear the clipboard, write one representation, then schedule the auto-clear.
    // Throw pasteboardWriteFailed with their word; the clipboard then stays cleared.
    void copyImage(const QImage& image);
    void copyText(const QString& text);
    void copyPNG(const QByteArray& data);
    void copyMarkdown(const ProcessedScreenshot& screenshot);
    void copyCitation(const ProcessedScreenshot& screenshot);
    // PNG, Markdown and HTML in one offer. The PNG bytes come from the screenshot's cache or are
    // encoded on the thread pool; an encoding error reaches the caller and nothing is written.
    QCoro::Task<void> copyMultiFormat(std::shared_ptr<ProcessedScreenshot> screenshot);

    // The screenshot's PNG bytes: the cached ones, else encoded once on the thread pool.
    static QCoro::Task<QByteArray> pngDataForClipboard(
        std::shared_ptr<ProcessedScreenshot> screenshot);
    // Percent-encodes a file name for the snippets: everything outside the URL path characters,
    // and "(" and ")", so a name cannot end a Markdown link early.
    static QString fileReference(const QString& fileName);
    // The file:// URL of an absolute path for the snippets, percent-encoded as a whole (spaces,
    // other scripts, "%", brackets and parentheses included).
    static QString fileURL(const QString& path);

    // Cancels the pending clear; when the setting is on, schedules a new one for the contents
    // written just now.
    void scheduleAutoClear();
    bool hasPendingClear() const { return m_pendingClearTask.isValid(); }

private:
    void writeSingle(const QString& what, const std::function<bool(ClipboardBackend&)>& add);
    std::optional<QString> fileOf(const ProcessedScreenshot& screenshot) const;

    ClipboardBackend& m_backend;
    Scheduler& m_scheduler;
    std::function<bool()> m_autoClearEnabled;
    FileLocator m_fileLocator;
    TimerHandle m_pendingClearTask;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace tavrine
