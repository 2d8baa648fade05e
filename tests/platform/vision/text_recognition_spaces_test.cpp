// Where words part in a line of text: spaces follow the ink. In a terminal's cells a space is an
// empty cell, so an address, a path or a prompt whose full stop or colon leaves a gap in the ink
// reads whole, and an underscore the engine reads as nothing is found in its cell.
#include <gtest/gtest.h>

#include <QFont>
#include <QFontInfo>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QString>
#include <QStringList>

#include "TestFonts.h"
#include "WordsRead.h"
#include "platform/vision/TextRecognitionEngine.h"

namespace tavrine {
namespace {

// One line of dark text on white, with a margin around it.
QImage drawLine(const QFont& font, const QString& text) {
    const QFontMetrics metrics(font);
    QImage image(metrics.horizontalAdvance(text) + 40, metrics.height() + 30, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(font);
    p.setPen(QColor(20, 20, 20));
    p.drawText(20, 15 + metrics.ascent(), text);
    return image;
}

class TextRecognitionSpaces : public test::RecognitionTest {};

TEST_F(TextRecognitionSpaces, FollowTheInk) {
    struct Case {
        QFont font;
        const char* text;
        const char* words;  // read in this order, whatever else is read beside them
    };
    // A terminal's 12-point DejaVu Sans Mono: 16 pixels.
    const QFont mono = test::monoFont(16);
    QFont sans9(QStringLiteral("Liberation Sans"));
    sans9.setPixelSize(9);
    ASSERT_EQ(QFontInfo(sans9).family(), sans9.family()) << "run scripts/install-deps";
    const Case cases[] = {
        // The gap after a full stop or a colon is no empty cell.
        {mono, "maria.lopez@example.org", "maria.lopez@example.org"},
        {mono, "root@vm:/tmp#", "root@vm:/tmp#"},
        {mono, "support@northwind.example.", "support@northwind.example."},
        // An underscore the engine reads as the space between two words.
        {mono, "Token: sk_4eC39HqLyjWDarjtT1zdp7dc", "Token: sk_4eC39HqLyjWDarjt*"},
        // Groups of digits in small proportional type: a space adds half a digit's width to the
        // step between them.
        {sans9, "+46 18 555 0193", "+46 18 555 0193"},
        // A proportional font's digits, all of one width, keep to a step like a terminal's
        // cells, but its space is narrower than they: no cells part its words.
        {test::sansFont(16), "Phone: (555) 401-0614", "Phone: (555) 401-0614"},
        {test::sansFont(16), "Call (555) 974-7729 or +33 1 29 38 41 07",
         "Call (555) 974-7729 or +33 1 29 38 41 07"},
        // Empty cells part words as before.
        {mono, "Contact: maria.lopez@example.org phone +49 30 1234567",
         "Contact: maria.lopez@example.org phone +49 30 1234567"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << " in " << c.font.family().toStdString() << " "
                                        << c.font.pixelSize() << " px");
        expectReadInOrder(drawLine(c.font, QString::fromUtf8(c.text)), c.words);
    }
}

}  // namespace
}  // namespace tavrine
