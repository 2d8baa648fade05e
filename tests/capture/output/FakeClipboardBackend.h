#pragma once

#include <QByteArray>
#include <QImage>
#include <QSet>
#include <QString>
#include <utility>
#include <vector>

#include "platform/system/ClipboardBackend.h"

namespace tavrine::test {

// An in-memory clipboard that records what was offered and can be told to refuse a type.
class FakeClipboardBackend final : public ClipboardBackend {
public:
    using Item = std::pair<QString, QByteArray>;

    quint64 changeCount() const override { return m_count; }
    bool ownsContents() const override { return m_owns; }
    void clearContents() override {
        contents.clear();
        image = QImage();
        m_pending.clear();
        m_pendingImage = QImage();
        ++m_count;
        m_owns = true;
        ++clears;
    }
    bool addData(const QString& mimeType, const QByteArray& data) override {
        if (refusedTypes.contains(mimeType)) return false;
        m_pending.emplace_back(mimeType, data);
        return true;
    }
    bool addImage(const QImage& img) override {
        if (refusedTypes.contains(QStringLiteral("image"))) return false;
        m_pendingImage = img;
        return true;
    }
    bool publish() override {
        if (refusePublish) return false;
        contents = m_pending;
        image = m_pendingImage;
        ++m_count;
        m_owns = true;
        ++publishes;
        return true;
    }

    // Another program takes the clipboard.
    void otherProgramCopies(const QByteArray& text) {
        contents = {{QStringLiteral("text/plain"), text}};
        image = QImage();
        ++m_count;
        m_owns = false;
    }
    // Ownership lost without a change being reported (a platform that is late to say so).
    void loseOwnershipSilently() { m_owns = false; }

    std::vector<Item> contents;
    QImage image;
    QSet<QString> refusedTypes;
    bool refusePublish = false;
    int clears = 0;
    int publishes = 0;

private:
    std::vector<Item> m_pending;
    QImage m_pendingImage;
    quint64 m_count = 0;
    bool m_owns = false;
};

}  // namespace tavrine::test
