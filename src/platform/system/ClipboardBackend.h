#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QObject>
#include <QString>
#include <memory>

class QMimeData;

namespace tavrine {

// The system clipboard (the CLIPBOARD selection on X11) as the program writes it: one offer at a
// time, built from one or more representations and handed to the system as a whole. Main thread
// only.
class ClipboardBackend {
public:
    virtual ~ClipboardBackend() = default;

    // Raised by every change of the clipboard's contents, ours or another program's.
    virtual quint64 changeCount() const = 0;
    // True while the clipboard holds the offer this process published last.
    virtual bool ownsContents() const = 0;
    // Empties the clipboard and starts a new, empty offer.
    virtual void clearContents() = 0;
    // Adds one representation (a MIME type and its bytes) to the offer being built. False when
    // it cannot be added.
    virtual bool addData(const QString& mimeType, const QByteArray& data) = 0;
    // Adds an image object; the system decides which representations it offers for it.
    virtual bool addImage(const QImage& image) = 0;
    // Hands the offer built since clearContents() to the system. False when the clipboard did not
    // take it.
    virtual bool publish() = 0;
};

// Over QClipboard in clipboard mode. The change count counts the clipboard's change signals, which
// Qt raises for our own writes and when another client takes the selection.
class QtClipboardBackend final : public QObject, public ClipboardBackend {
    Q_OBJECT
public:
    QtClipboardBackend();
    ~QtClipboardBackend() override;

    quint64 changeCount() const override { return m_changeCount; }
    bool ownsContents() const override;
    void clearContents() override;
    bool addData(const QString& mimeType, const QByteArray& data) override;
    bool addImage(const QImage& image) override;
    bool publish() override;

    // The process-wide backend over the application's clipboard.
    static QtClipboardBackend& shared();

private:
    quint64 m_changeCount = 0;
    std::unique_ptr<QMimeData> m_pending;
};

}  // namespace tavrine
