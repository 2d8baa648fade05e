#pragma once

#include <QImage>
#include <QList>
#include <QRect>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace tavrine {

// A failed text recognition: the engine cannot run (no model, an engine that does not start) or
// cannot read the image.
class TextRecognitionError : public std::runtime_error {
public:
    explicit TextRecognitionError(const QString& description)
        : std::runtime_error(description.toStdString()), m_description(description) {}
    const QString& localizedDescription() const { return m_description; }

private:
    QString m_description;
};

// fast: plain text at the image's own scale; accurate: small text enlarged first, with the box of
// every character.
enum class TextRecognitionLevel { fast, accurate };

// One character of a recognised line: the UTF-16 code units [start, start + length) of the line's
// text and its box in image pixels (origin top left, y downwards).
struct RecognizedCharacter {
    qsizetype start = 0;
    qsizetype length = 0;
    QRectF box;

    friend bool operator==(const RecognizedCharacter&, const RecognizedCharacter&) = default;
};

// One word of a recognised line: the UTF-16 code units [start, start + length) of the line's text,
// its box in image pixels (origin top left) and its confidence (0 to 1).
struct RecognizedWord {
    qsizetype start = 0;
    qsizetype length = 0;
    QRectF box;
    float confidence = 0.0f;

    friend bool operator==(const RecognizedWord&, const RecognizedWord&) = default;
};

// One recognised line: its words joined by single spaces, the box of its ink in image pixels
// (origin top left), its confidence (0 to 1, the mean of its words'), at the accurate level its
// characters, and its words (at both levels; lines built by hand may have none).
struct RecognizedLine {
    QString text;
    QRectF box;
    float confidence = 0.0f;
    QList<RecognizedCharacter> characters;
    QList<RecognizedWord> words;
};

// What of a recognised line is text, or nothing when it is not text but what the engine makes of
// a picture, a pattern or a widget. The words at its ends that are widgets beside the text (a check
// box read as "[", a radio button as "@": no letter or digit, read unsurely or a lone sign that
// text does not use alone) are left out. What remains is text when at least half of its characters
// are in word-shaped words (a letter or digit, not one letter repeated like "eee", not only
// strokes like "Il|") and, read unsurely (below 0.45), in words of three letters or digits or
// more; with fewer than two letters or digits, only one digit read surely (a line number) or the
// closing brackets of code are text, never one letter or sign ("x", "|"). A line of text is kept
// however unsurely it was read: a small bitmap font or a hexadecimal hash reads with little
// confidence. A line without words counts as one word. What the pixels show of a terminal's
// cells (`cells`) keeps more: a word drawn in its cells is never taken for a widget, and a line
// whose glyphs stand in cells is text however unsurely it was read.
struct LineInCells {
    // By the index of the word: its characters stand whole in a terminal's cells, an empty cell
    // from the words beside it.
    std::vector<bool> wordsDrawnInCells;
    // Most of the line's glyphs stand whole in a terminal's cells: a line read with next to no
    // confidence at all is text too.
    bool glyphsInCells = false;
};
std::optional<RecognizedLine> textOfRecognizedLine(RecognizedLine line,
                                                   const LineInCells& cells = {});

// Whether the text in `box` of a grey image is drawn without smoothing, as a terminal's bitmap
// font is: nearly every pixel is of the background's grey level or of one of the `inkColours`
// most common levels clearly apart from it and from each other.
bool isDrawnWithoutSmoothing(const QImage& grey, const QRect& box, int inkColours);

// The height of the rows of a block of type drawn without smoothing, in `box` of a grey image: the
// median of the runs of pixel rows that hold ink (a pixel clearly apart from the background, the
// most common level); 0 when none does. Rows of a terminal set close together are each one run,
// from the top of their brackets to the foot of their descenders.
int inkRowHeight(const QImage& grey, const QRect& box);

// How far a line whose type is `typeHeight` pixels high is enlarged before recognition. Small type
// drawn without smoothing is enlarged by a whole factor, so that every pixel of its strokes grows
// alike: at a fraction, its one-pixel strokes come out one or two pixels wide and its ":" reads
// as "3", its "." as ",".
double recognitionScale(int typeHeight, bool drawnWithoutSmoothing, TextRecognitionLevel level);

// Recognises the lines of text in an image. Synchronous and blocking: callers run it off the main
// thread. Safe to call from several threads at once. Throws TextRecognitionError when the engine
// cannot run; an image without text gives an empty list.
class TextRecognitionEngine {
public:
    virtual ~TextRecognitionEngine() = default;
    virtual QList<RecognizedLine> recognize(const QImage& image,
                                            TextRecognitionLevel level) const = 0;
};

// Text recognition with tesseract's LSTM model: the text lines of the image are found once
// (TextRegionFinder), dark ones inverted, small ones enlarged. The lines stacked in one block (a
// column, a window's text, a table's rows: TextReadingOrder) of one type size and polarity are
// read together as a block of rows, a dozen rows at most each, only their ink kept; the other
// lines each as one line. The blocks and lines are read on a pool of worker threads, each with its
// own engine that is started on first use and kept. Lines come back in reading order: a column,
// a window or a panel after the other, each top to bottom. Language correction is off. Only what
// reads as text is kept (textOfRecognizedLine); inside the clutter of a busy picture, or cut by
// the image's top or bottom edge (the halves of glyphs a capture cut off), a line must also be
// read surely; and a line alone among others, neither in a row nor in a block, must hold a word
// of two letters or digits (read surely if it holds no longer one): a lone letter or a short
// value there is an icon or a speck of a picture.
// The workers never use the engine's own OpenMP threads, whatever OMP_THREAD_LIMIT says. A
// recognition asked for by background work (a thread of idlePriorityPool, or one at idle
// priority: the enrichment of screenshots) is read by workers at the lowest priority the system
// allows (SCHED_IDLE, niceness 19); any other (what the user waits for: the redaction command's
// scan) by workers of its own at normal priority, never queued behind the background ones. Idle
// workers end after 30 s.
class TesseractTextRecognitionEngine final : public TextRecognitionEngine {
public:
    struct Options {
        // The folder holding "<language>.traineddata"; empty: the first of modelSearchPath()
        // that holds it.
        QString modelDirectory;
        QString language = QStringLiteral("eng");
        // Worker threads of each priority (and engines); 0: the number of cores, at most 4.
        int workers = 0;
        // Whether a terminal's glyph read differently here and there in one window takes its
        // most common reading; off, every glyph keeps the engine's own (to measure what that
        // changes).
        bool matchGlyphs = true;
    };

    explicit TesseractTextRecognitionEngine(Options options);
    TesseractTextRecognitionEngine() : TesseractTextRecognitionEngine(Options{}) {}
    ~TesseractTextRecognitionEngine() override;
    TesseractTextRecognitionEngine(const TesseractTextRecognitionEngine&) = delete;
    TesseractTextRecognitionEngine& operator=(const TesseractTextRecognitionEngine&) = delete;

    QList<RecognizedLine> recognize(const QImage& image, TextRecognitionLevel level) const override;

    // False when the model was not found or an engine failed to start; the reason says why.
    bool isAvailable() const;
    QString unavailableReason() const;
    int workerCount() const;

    // Ends the engines no recognition is using, and with them their models, which are most of
    // what recognition holds in memory, and drops the resident code of the recognition library
    // and of the libraries it brought; the next recognition starts engines again. Any thread.
    void releaseEngines() const;
    // The engines started and not in use.
    int startedEngines() const;

    // Where the model is looked for: $TESSDATA_PREFIX (the folder itself and its "tessdata"),
    // then the folders of the distribution's tesseract packages.
    static QStringList modelSearchPath();
    // The first folder of `directories` holding "<language>.traineddata".
    static std::optional<QString> findModelDirectory(const QString& language,
                                                     const QStringList& directories);

private:
    class Pool;
    std::unique_ptr<Pool> m_pool;
};

}  // namespace tavrine
