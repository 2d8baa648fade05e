#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QImage>
#include <QString>
#include <QUuid>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "model/CapturePreset.h"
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
//
// It remembers which capture it put on the clipboard (copyScreenshot) for as long as the
// clipboard holds that very offer, so that an edit that must not leave the old pixels behind (a
// redaction) can put its image there in their place (replaceScreenshotCopy).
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

    // A capture in the form the user chose for it (PNG bytes, Markdown, citation or the three in
    // one offer), remembered as the clipboard's capture until anything else is written there.
    QCoro::Task<void> copyScreenshot(std::shared_ptr<ProcessedScreenshot> screenshot,
                                     CopyMode mode);
    // When the clipboard still holds the copy of this capture (the same id) that copyScreenshot
    // made, or that a replacement made since, and the copy shows its pixels (PNG bytes, alone or
    // with Markdown and HTML): writes `screenshot`, an edited version of the capture, in its place
    // in the same representations, the snippets naming its file. The pending clear keeps its
    // time. True when it wrote; false when the clipboard holds anything else (a later copy,
    // another program's, nothing) or only text. Encoding errors and write failures are thrown as
    // by the copies (a failed write leaves the clipboard cleared, never holding the old copy).
    QCoro::Task<bool> replaceScreenshotCopy(std::shared_ptr<ProcessedScreenshot> screenshot);
    // Whether the clipboard still holds the copyScreenshot copy of the capture with this id.
    bool holdsCopyOf(const QUuid& screenshotID) const;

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
    // The representations of one multi-format offer.
    struct MultiFormatOffer {
        QByteArray png;
        QByteArray markdown;
        QByteArray html;
    };
    // The capture the clipboard holds, as copyScreenshot wrote it.
    struct CaptureCopy {
        QUuid screenshotID;
        CopyMode mode = CopyMode::image;
        quint64 changeCount = 0;
    };

    QCoro::Task<MultiFormatOffer> multiFormatOffer(std::shared_ptr<ProcessedScreenshot> screenshot);
    // keepClearTime: a replacement of what the clipboard held, whose pending clear keeps its time.
    void writeSingle(const QString& what, const std::function<bool(ClipboardBackend&)>& add,
                     bool keepClearTime = false);
    void writeMultiFormat(const MultiFormatOffer& offer, bool keepClearTime = false);
    void written(bool keepClearTime);
    std::optional<QString> fileOf(const ProcessedScreenshot& screenshot) const;

    ClipboardBackend& m_backend;
    Scheduler& m_scheduler;
    std::function<bool()> m_autoClearEnabled;
    FileLocator m_fileLocator;
    TimerHandle m_pendingClearTask;
    // The change count of the contents the pending clear clears.
    quint64 m_clearChangeCount = 0;
    std::optional<CaptureCopy> m_captureCopy;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace tavrine
