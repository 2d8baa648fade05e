#include "platform/system/ClipboardBackend.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace tavrine {

namespace {
QClipboard* systemClipboard() {
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance())
               ? QGuiApplication::clipboard()
               : nullptr;
}
}  // namespace

QtClipboardBackend::QtClipboardBackend() {
    if (QClipboard* clipboard = systemClipboard()) {
        connect(clipboard, &QClipboard::changed, this, [this](QClipboard::Mode mode) {
            if (mode == QClipboard::Clipboard) ++m_changeCount;
        });
    }
}

QtClipboardBackend::~QtClipboardBackend() = default;

QtClipboardBackend& QtClipboardBackend::shared() {
    static QtClipboardBackend* backend = new QtClipboardBackend();  // lives until the process ends
    return *backend;
}

bool QtClipboardBackend::ownsContents() const {
    QClipboard* clipboard = systemClipboard();
    if (!clipboard) return false;
    // Only the X11 clipboard knows an owner; elsewhere (the offscreen platform) the contents stay
    // inside this process, so holding any is owning them.
    if (QGuiApplication::platformName() == QLatin1String("xcb")) return clipboard->ownsClipboard();
    const QMimeData* data = clipboard->mimeData(QClipboard::Clipboard);
    return data && !data->formats().isEmpty();
}

void QtClipboardBackend::clearContents() {
    m_pending = std::make_unique<QMimeData>();
    if (QClipboard* clipboard = systemClipboard()) {
        const quint64 before = m_changeCount;
        clipboard->clear(QClipboard::Clipboard);
        // Count our own change even on platforms that report it late or not at all.
        if (m_changeCount == before) ++m_changeCount;
    }
}

bool QtClipboardBackend::addData(const QString& mimeType, const QByteArray& data) {
    if (!m_pending || mimeType.isEmpty()) return false;
    m_pending->setData(mimeType, data);
    return true;
}

bool QtClipboardBackend::addImage(const QImage& image) {
    if (!m_pending || image.isNull()) return false;
    m_pending->setImageData(image);
    return true;
}

bool QtClipboardBackend::publish() {
    QClipboard* clipboard = systemClipboard();
    if (!m_pending || !clipboard) return false;
    const quint64 before = m_changeCount;
    clipboard->setMimeData(m_pending.release(), QClipboard::Clipboard);  // takes ownership
    if (m_changeCount == before) ++m_changeCount;
    return ownsContents();
}

}  // namespace tavrine
