#pragma once

#include <QByteArray>
#include <QString>
#include <exception>

namespace tavrine {

// An encoder produced no bytes.
class ImageProcessingError : public std::exception {
public:
    enum class Case { encodingFailed };

    // format: the encoder's lower-case file-type word: "png", "tiff", "jpeg" or "heic".
    static ImageProcessingError encodingFailed(QString format) {
        return ImageProcessingError(Case::encodingFailed, std::move(format));
    }

    Case errorCase() const { return m_case; }
    const QString& format() const { return m_format; }
    // "Failed to encode image as " followed by the format word.
    QString localizedDescription() const {
        return QStringLiteral("Failed to encode image as ") + m_format;
    }
    const char* what() const noexcept override { return m_what.constData(); }
    bool operator==(const ImageProcessingError& o) const {
        return m_case == o.m_case && m_format == o.m_format;
    }

private:
    ImageProcessingError(Case c, QString format)
        : m_case(c), m_format(std::move(format)), m_what(localizedDescription().toUtf8()) {}
    Case m_case;
    QString m_format;
    QByteArray m_what;
};

}  // namespace tavrine
