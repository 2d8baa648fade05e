#pragma once

// The families scripts/install-deps installs (fonts-dejavu-core), named outright for the pictures
// of text the tests draw and read back: the desktop's default families follow whatever other fonts
// the machine has (the benchmark's programs bring several monospace families), and a test must
// draw the same pixels on every machine.
#include <QFont>
#include <QString>

namespace tavrine::test {

inline QFont sansFont(int pixelSize) {
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(pixelSize);
    return font;
}

inline QFont monoFont(int pixelSize) {
    QFont font(QStringLiteral("DejaVu Sans Mono"));
    font.setStyleHint(QFont::Monospace);
    font.setPixelSize(pixelSize);
    return font;
}

}  // namespace tavrine::test
