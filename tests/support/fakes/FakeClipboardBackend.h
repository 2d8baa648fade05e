#pragma once

#include <QByteArray>
#include <QImage>
#include <QSet>
#include <QString>
#include <utility>
#include <vector>

#include "platform/system/ClipboardBackend.h"

namespace tavrine::test {

// An in-memory clipboard: the published offer, one representation per MIME type in the order
// added, plus the image. It can be told to refuse a type, the publish, or everything, and another
// program can take the clipboard from it.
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
        if (refuseAll || refusedTypes.contains(mimeType)) return false;
        m_pending.emplace_back(mimeType, data);
        return true;
    }
    bool addImage(const QImage& img) override {
        if (refuseAll || refusedTypes.contains(QStringLiteral("image"))) return false;
        m_pendingImage = img;
        return true;
    }
    bool publish() override {
        if (refuseAll || refusePublish) return false;
        contents = m_pending;
        image = m_pendingImage;
        ++m_count;
        m_owns = true;
        ++publishes;
        return true;
    }

    // Whether the published offer has a representation of this type.
    bool offers(const QString& mimeType) const {
        for (const auto& [type, data] : contents)
            if (type == mimeType) return true;
        return false;
    }
    // The published representation of this type (the last one added), or empty.
    QByteArray data(const QString& mimeType) const {
        for (auto it = contents.rbegin(); it != contents.rend(); ++it)
            if (it->first == mimeType) return it->second;
        return QByteArray();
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
    QSet<QString> refusedTypes;  // "image" stands for addImage
    bool refusePublish = false;
    bool refuseAll = false;  // every representation and the publish
    int clears = 0;
    int publishes = 0;

private:
    std::vector<Item> m_pending;
    QImage m_pendingImage;
    quint64 m_count = 0;
    bool m_owns = false;
};

}  // namespace tavrine::test
