// Text recognition of screenshots against the tesseract command on the same images, in one run:
// a dense 1920x1080 screen (a dark code editor beside a light document), an 800x600 area (a dark
// title bar over two columns of a settings page) and a busy 1920x1080 picture with a caption on a
// translucent band, drawn here; then captures of real windows under openbox kept in
// bench/data/windows (made by its make-scenes: terminals light and dark side by side with their
// frames, title bars and scroll bars, a terminal whose text is a pixel from its scroll bar, a
// whole screen of two terminals over a dialog with framed text and buttons); each at the fast and
// the accurate level. Prints wall times (median of a few runs; a run of the command over a minute
// is not repeated, and one over five minutes is stopped and shown as ">300"), the ratio to the
// command, the processor time of both (all threads), and the character error rate of both against
// the true text, whatever the order of the lines; for the real windows also the error rate of the
// whole text as read, in its order, against the true text in reading order (a window's lines
// between another's count as errors). Then two recognitions of the dense screen at once on one
// engine (two enrichment jobs). The engines start once, before the timed runs; the first line says
// what starting them cost. On a busy machine compare the processor times too: the command uses one
// core, the engine up to --workers (--workers=1: one thread each).
//
// The hard pictures follow, drawn here at 1920x1080 and 3840x2160, each with two captions of known
// text on clean white bands: panels of frames inside frames (every 6 pixels, and every 3 pixels
// as a layout editor's tightest nesting draws them), a design canvas with a dot every 3
// pixels, a chart of tiny 2x5 bars every 14x8 pixels, and a busy picture of noise; for them, the
// ratio of the 4K time to the 1080p time follows the table. --only=TEXT keeps the images whose
// name holds TEXT (and skips the two jobs at once unless it is empty).
//
// For the real windows the table also gives the error in reading order of the command in its
// single-block mode (--psm 6) on a copy scaled 2x, and for ours and both commands the share of the
// true words read (wherever they were read); their means follow the table. --windows keeps only
// the real windows.
//
// --image=FILE prints the lines found in one image and what each level reads of them. With
// XOCR_SHOW set, what ours and the command read of each image goes to stderr; with XOCR_DIFF set,
// each true line beside the line matched to it where they differ, and each line read that matched
// none.
//
// --corpus=DIR adds the corpus that bench/data/corpus/make-corpus makes (captures of xterm, urxvt,
// Tk, GTK dialogs, a PDF viewer, a light browser, vim and emacs, each with its true text), read
// --jobs=N captures at once (3 unless told), each by ours at both levels and by the command plain
// and 2x in block mode. Its tuning half is shown capture by capture; its validation half only
// through figures, per program, per program and font family and over all: the mean error in
// reading order, the mean share of true words read, the lowest capture's share, and the captures
// where the plain command reads a true line that is missed. No picture of the validation half is
// named, nor what was read of it. --corpus-only skips everything else; --half=tuning|validation
// keeps one half, --kind=TEXT the captures whose program or font family holds TEXT, --sample=N
// N captures of each half spread over it. --glyph-vote reads each capture again with the glyphs of
// terminals left as the engine read them, and counts the characters that matching them changed:
// per tuning capture, and over each half, with how many of them were right before and after.
//
//   ocr_bench [--runs=N] [--workers=N] [--keep=DIR] [--scenes=DIR] [--no-baseline] [--only=TEXT]
//             [--windows] [--image=FILE] [--corpus=DIR [--corpus-only] [--half=HALF]
//             [--kind=TEXT] [--sample=N] [--jobs=N] [--glyph-vote]]
#include <sys/resource.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QMap>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "OcrMeasures.h"
#include "ScreenText.h"
#include "platform/vision/TextRecognitionEngine.h"
#include "platform/vision/TextRegionFinder.h"

using namespace tavrine;
using namespace tavrine::ocr_measures;

namespace {

struct Page {
    QImage image;
    QStringList lines;  // the drawn text, one entry per drawn line
    // Whether `lines` are in reading order, so that the order of what is read can be measured.
    bool inReadingOrder = false;
    QString file;  // where a page kept in the repository is
};

const QStringList& vocabulary() {
    static const QStringList words =
        QStringLiteral(
            "the quick brown fox jumps over lazy dog screenshot history capture window display "
            "settings preview enrichment recognition engine worker thread pool region line text "
            "image pixel scale invert dark light theme editor dialog column page number value "
            "result error return function class struct public private static const auto void int "
            "double string list vector map option level accurate fast search store embedding "
            "invoice receipt meeting calendar project release version build test bench report "
            "Monday April Berlin London Paris Tavrine Linux Qt 2024 42 17 3.14 100% v1.2.3")
            .split(QLatin1Char(' '));
    return words;
}

QString sentence(QRandomGenerator& random, int maxWidth, const QFontMetrics& metrics) {
    return tavrine::bench::sentence(random, vocabulary(), maxWidth, metrics);
}

QString codeLine(QRandomGenerator& random, int index) {
    static const QStringList shapes{
        QStringLiteral("auto %1 = engine.recognize(image, level);"),
        QStringLiteral("if (%1.isEmpty()) return {};"),
        QStringLiteral("for (const auto& %1 : lines) total += %1.size();"),
        QStringLiteral("QString %1 = QStringLiteral(\"value %2\");"),
        QStringLiteral("std::vector<int> %1(%2, 0);"),
        QStringLiteral("return %1 * 2 + offset[%2];"),
        QStringLiteral("// %1 keeps the pool busy while %2 jobs wait"),
        QStringLiteral("m_%1 = std::make_unique<Worker>(%2);"),
    };
    static const QStringList names{QStringLiteral("region"), QStringLiteral("line"),
                                   QStringLiteral("result"), QStringLiteral("count"),
                                   QStringLiteral("buffer"), QStringLiteral("scale")};
    return tavrine::bench::codeLine(random, index, shapes, names);
}

// A dense screen: a title bar, a dark code editor on the left, a light document on the right.
Page denseScreen() {
    Page page;
    QImage image(1920, 1080, QImage::Format_RGB32);
    image.fill(QColor(236, 236, 236));
    QPainter p(&image);
    p.setRenderHint(QPainter::TextAntialiasing);
    QRandomGenerator random(7);

    QFont ui(QStringLiteral("DejaVu Sans"));
    ui.setPixelSize(13);
    p.setFont(ui);
    p.setPen(QColor(40, 40, 40));
    const QString title = QStringLiteral("main.cpp - Project Tavrine - Editor");
    p.drawText(20, 20, title);
    page.lines << title;

    // Code editor, dark theme.
    const QRect editor(0, 32, 960, 1020);
    p.fillRect(editor, QColor(30, 31, 34));
    QFont mono(QStringLiteral("DejaVu Sans Mono"));
    mono.setPixelSize(14);
    p.setFont(mono);
    const QFontMetrics monoMetrics(mono);
    for (int i = 0, y = editor.top() + 22; y < editor.bottom() - 6; ++i, y += 18) {
        const QString number = QString::number(i + 1);
        p.setPen(QColor(110, 112, 118));
        p.drawText(16 + monoMetrics.horizontalAdvance(QStringLiteral("000")) -
                       monoMetrics.horizontalAdvance(number),
                   y, number);
        const QString code = codeLine(random, i);
        p.setPen(QColor(214, 214, 214));
        p.drawText(96 + 4 * monoMetrics.horizontalAdvance(QLatin1Char(' ')) * (i % 3), y, code);
        // A line number and its code are one row, read as one line.
        page.lines << number + QLatin1Char(' ') + code;
    }

    // Document, light theme.
    const QRect document(960, 32, 960, 1020);
    p.fillRect(document, Qt::white);
    QFont serif(QStringLiteral("DejaVu Sans"));
    serif.setPixelSize(15);
    p.setFont(serif);
    p.setPen(QColor(20, 20, 20));
    const QFontMetrics metrics(serif);
    for (int y = document.top() + 30; y < document.bottom() - 6; y += 21) {
        const QString text = sentence(random, document.width() - 80, metrics);
        p.drawText(document.left() + 40, y, text);
        page.lines << text;
    }

    p.setFont(ui);
    p.fillRect(0, 1052, 1920, 28, QColor(0, 90, 160));
    p.setPen(Qt::white);
    const QString status = QStringLiteral("Ln 42, Col 17   UTF-8   C++   Spaces: 4");
    p.drawText(12, 1071, status);
    page.lines << status;
    p.end();
    page.image = image;
    return page;
}

// The hard pictures: what is not text fills the screen, with two captions of known text on clean
// white bands (one across the whole width, as subtitles are, one a label's box around its text).
enum class Hard { frames, tightFrames, dots, bars, noise };

const char* hardName(Hard kind) {
    switch (kind) {
        case Hard::frames:
            return "frames";
        case Hard::tightFrames:
            return "frames3";
        case Hard::dots:
            return "dots";
        case Hard::bars:
            return "bars";
        case Hard::noise:
            return "noise";
    }
    return "";
}

Page hardPicture(Hard kind, QSize size) {
    Page page;
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::white);
    QRandomGenerator random(23);
    const int w = size.width();
    const int h = size.height();
    if (kind == Hard::noise) {
        // A busy picture: every pixel its own grey.
        for (int y = 0; y < h; ++y) {
            auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = 0; x < w; ++x) {
                const int v = int(random.bounded(256));
                row[x] = qRgb(v, v, v);
            }
        }
    } else if (kind == Hard::dots) {
        // A design canvas: a dot every 3 pixels.
        for (int y = 1; y < h; y += 3) {
            auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = 1; x < w; x += 3) row[x] = qRgb(150, 150, 160);
        }
    }
    QPainter p(&image);
    if (kind == Hard::frames || kind == Hard::tightFrames) {
        // Panels of nested frames, as a layout editor shows them: every 6 (or 3) pixels a frame
        // inside the last.
        const int spacing = kind == Hard::frames ? 6 : 3;
        p.setPen(QColor(70, 70, 80));
        p.setBrush(Qt::NoBrush);
        for (int top = 0; top + 120 <= h; top += 120)
            for (int left = 0; left + 160 <= w; left += 160)
                for (int inset = 2; inset < 56; inset += spacing)
                    p.drawRect(left + inset, top + inset, 159 - 2 * inset, 119 - 2 * inset);
    } else if (kind == Hard::bars) {
        // A chart of tiny bars: 2x5 pixels every 14x8.
        for (int y = 0; y + 5 <= h; y += 8)
            for (int x = 0; x + 2 <= w; x += 14) p.fillRect(x, y, 2, 5, QColor(40, 90, 170));
    }
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(26);
    p.setFont(font);
    const QFontMetrics metrics(font);
    const QString across = QStringLiteral("Quarterly revenue by region, figures of March 2024");
    const QString label = QStringLiteral("Response time of the search service in ms");
    const int bandTop = h * 3 / 10;
    p.fillRect(0, bandTop, w, 56, Qt::white);
    p.setPen(QColor(25, 25, 25));
    p.drawText(60, bandTop + 38, across);
    const QRect box(w / 3, h * 7 / 10, metrics.horizontalAdvance(label) + 32, 52);
    p.fillRect(box, Qt::white);
    p.drawText(box.left() + 16, box.top() + 36, label);
    p.end();
    page.image = image;
    page.lines << across << label;
    return page;
}

// The character error rate of a reading (TextDistance.h); with XOCR_DIFF set, each true line
// beside the line matched to it where they differ, and each line read that matched none.
double characterErrorRate(const QStringList& drawn, const QStringList& recognised) {
    QStringList mismatches;
    const double rate = test::characterErrorRate(drawn, recognised, &mismatches);
    if (qEnvironmentVariableIsSet("XOCR_DIFF"))
        for (const QString& mismatch : mismatches)
            std::fprintf(stderr, "%s\n", qPrintable(mismatch));
    return rate;
}

QStringList textsOf(const QList<RecognizedLine>& lines) {
    QStringList texts;
    for (const RecognizedLine& line : lines) texts << line.text;
    return texts;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

struct Measured {
    // Whether the command ran out of time (kCommandLimitSeconds): its times are the limit, its
    // error unknown.
    bool outOfTime = false;
    double seconds = 0.0;
    double cpuSeconds = 0.0;  // user + system time of all threads (or of the command)
    double cer = 0.0;
    double orderedCer = 0.0;
    double wordsFound = 0.0;  // the share of the true words that were read
};

double cpuSeconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The captures of real windows in `folder`: each "<name>.png" beside "<name>.txt", its true text
// one line a line in reading order.
std::vector<Page> windowScenes(const QString& folder) {
    std::vector<Page> pages;
    for (const QString& name :
         QDir(folder).entryList({QStringLiteral("*.png")}, QDir::Files, QDir::Name)) {
        Page page;
        page.file = folder + QLatin1Char('/') + name;
        page.image = QImage(page.file);
        QFile text(page.file.chopped(4) + QStringLiteral(".txt"));
        if (page.image.isNull() || !text.open(QIODevice::ReadOnly | QIODevice::Text)) continue;
        page.lines = QString::fromUtf8(text.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        page.inReadingOrder = true;
        pages.push_back(std::move(page));
    }
    return pages;
}

// The longest the command may take on one image, and how long a run may take and still be repeated:
// on panels of frames nested 3 pixels apart it takes minutes at 1080p, and longer at 4K.
constexpr int kCommandLimitSeconds = 300;
constexpr double kRepeatedCommandSeconds = 60.0;

// How the command is run: on the image as it is, or in its single-block mode (--psm 6) on a copy
// scaled 2x (smooth), which reads small type and tables row by row far better.
enum class CommandMode { plain, block2x };

Measured runCommand(QString imagePath, const Page& page, int runs,
                    CommandMode mode = CommandMode::plain) {
    QStringList extra;
    if (mode == CommandMode::block2x) {
        const QString scaled =
            QDir::tempPath() +
            QStringLiteral("/ocr_bench-%1-2x.png").arg(QFileInfo(imagePath).completeBaseName());
        page.image.scaled(page.image.size() * 2, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
            .save(scaled);
        imagePath = scaled;

        extra << QStringLiteral("--psm") << QStringLiteral("6");
    }
    std::vector<double> times;
    std::vector<double> cpu;
    QString output;
    for (int i = 0; i < runs; ++i) {
        const double cpuBefore = cpuSeconds(RUSAGE_CHILDREN);
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("OMP_THREAD_LIMIT"), QStringLiteral("1"));
        process.setProcessEnvironment(environment);
        QElapsedTimer timer;
        timer.start();
        process.start(QStringLiteral("/usr/bin/tesseract"),
                      QStringList{imagePath, QStringLiteral("-"), QStringLiteral("-l"),
                                  QStringLiteral("eng")} +
                          extra);
        if (!process.waitForFinished(kCommandLimitSeconds * 1000) &&
            process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
            Measured measured;
            measured.outOfTime = true;
            measured.seconds = measured.cpuSeconds = kCommandLimitSeconds;
            return measured;
        }
        if (process.exitCode() != 0) {
            std::fprintf(stderr, "tesseract command failed: %s\n",
                         process.readAllStandardError().constData());
            return {};
        }
        times.push_back(timer.nsecsElapsed() / 1e9);
        cpu.push_back(cpuSeconds(RUSAGE_CHILDREN) - cpuBefore);
        output = QString::fromUtf8(process.readAllStandardOutput());
        if (times.back() > kRepeatedCommandSeconds) break;
    }
    const QStringList read = output.split(QLatin1Char('\n'));
    if (qEnvironmentVariableIsSet("XOCR_SHOW"))
        std::fprintf(stderr, "--- command%s:\n%s\n",
                     mode == CommandMode::block2x ? " 2x psm 6" : "", qPrintable(output));
    return {false,
            median(times),
            median(cpu),
            characterErrorRate(page.lines, read),
            orderedErrorRate(page.lines, read),
            wordsFound(page.lines, read)};
}

Measured runOurs(const TesseractTextRecognitionEngine& engine, const Page& page,
                 TextRecognitionLevel level, int runs) {
    std::vector<double> times;
    std::vector<double> cpu;
    QList<RecognizedLine> lines;
    for (int i = 0; i < runs; ++i) {
        const double cpuBefore = cpuSeconds(RUSAGE_SELF);
        QElapsedTimer timer;
        timer.start();
        lines = engine.recognize(page.image, level);
        times.push_back(timer.nsecsElapsed() / 1e9);
        cpu.push_back(cpuSeconds(RUSAGE_SELF) - cpuBefore);
    }
    if (qEnvironmentVariableIsSet("XOCR_SHOW"))
        std::fprintf(stderr, "--- ours (%s):\n%s\n",
                     level == TextRecognitionLevel::fast ? "fast" : "accurate",
                     qPrintable(textsOf(lines).join(QLatin1Char('\n'))));
    return {false,
            median(times),
            median(cpu),
            characterErrorRate(page.lines, textsOf(lines)),
            orderedErrorRate(page.lines, textsOf(lines)),
            wordsFound(page.lines, textsOf(lines))};
}

// The corpus (bench/data/corpus/make-corpus): captures of real programs, each with its true text,
// split once into a tuning half, shown capture by capture, and a validation half, shown only
// through its figures (no picture of it is named, nor what was read of it).
struct CorpusCapture {
    QString name;
    QString half;     // "tuning" or "validation"
    QString program;  // xterm, urxvt, tk, zenity, mupdf, dillo, vim, emacs
    QString family;   // the font family
    QString size;
};

// What one reader made of one capture.
struct Reading {
    bool failed = false;
    double ordered = 1.0;         // the error in reading order
    double words = 0.0;           // the share of the true words read
    std::vector<bool> linesRead;  // per true line: whether it was read (lineRead)
};

Reading readingOf(const QStringList& truth, const QStringList& read) {
    QStringList lines;
    for (const QString& line : read)
        if (!normalized(line).isEmpty()) lines << normalized(line);
    Reading reading;
    reading.ordered = orderedErrorRate(truth, lines);
    reading.words = wordsFound(truth, lines);
    for (const QString& line : truth)
        reading.linesRead.push_back(lineRead(normalized(line), lines));
    return reading;
}

// The corpus's captures named in its corpus.tsv, of the halves and kinds asked for.
std::vector<CorpusCapture> corpusCaptures(const QString& folder, const QString& half,
                                          const QString& kind) {
    std::vector<CorpusCapture> captures;
    QFile list(folder + QStringLiteral("/corpus.tsv"));
    if (!list.open(QIODevice::ReadOnly | QIODevice::Text)) return captures;
    const QStringList rows = QString::fromUtf8(list.readAll()).split(QLatin1Char('\n'));
    for (qsizetype i = 1; i < rows.size(); ++i) {
        const QStringList fields = rows[i].split(QLatin1Char('\t'));
        if (fields.size() < 5) continue;
        CorpusCapture capture{fields[0], fields[1], fields[2], fields[3], fields[4]};
        if (!half.isEmpty() && capture.half != half) continue;
        if (!kind.isEmpty() && !capture.program.contains(kind, Qt::CaseInsensitive) &&
            !capture.family.contains(kind, Qt::CaseInsensitive))
            continue;
        captures.push_back(capture);
    }
    return captures;
}

// N captures of the list, spread evenly over it (it is ordered by program).
std::vector<CorpusCapture> sampled(const std::vector<CorpusCapture>& captures, int count) {
    if (count <= 0 || size_t(count) >= captures.size()) return captures;
    std::vector<CorpusCapture> kept;
    for (int i = 0; i < count; ++i)
        kept.push_back(captures[size_t(i) * captures.size() / size_t(count)]);
    return kept;
}

// What the command reads of an image file; nothing when it failed.
std::optional<QStringList> commandReading(const QString& path, const QStringList& extra) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("OMP_THREAD_LIMIT"), QStringLiteral("1"));
    process.setProcessEnvironment(environment);
    process.start(
        QStringLiteral("/usr/bin/tesseract"),
        QStringList{path, QStringLiteral("-"), QStringLiteral("-l"), QStringLiteral("eng")} +
            extra);
    if (!process.waitForFinished(kCommandLimitSeconds * 1000)) {
        process.kill();
        process.waitForFinished();
        return std::nullopt;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(process.readAllStandardOutput()).split(QLatin1Char('\n'));
}

// The four readings of a capture: ours at each level, the command plain and in block mode on a
// copy scaled 2x.
struct CorpusResult {
    bool unreadable = false;
    QStringList truth;  // the true lines, normalized
    Reading fast, accurate, command, block;
    // What matching a terminal's glyphs changed at each level (with --glyph-vote).
    ocr_measures::Changes fastVote, accurateVote;
};

CorpusResult measureCapture(const TesseractTextRecognitionEngine& engine,
                            const TesseractTextRecognitionEngine* unmatched, const QString& folder,
                            const CorpusCapture& capture, const QString& scratch, size_t index,
                            bool withCommand) {
    CorpusResult result;
    const QString path = folder + QLatin1Char('/') + capture.half + QLatin1Char('/') +
                         capture.name + QStringLiteral(".png");
    const QImage image(path);
    QFile text(path.chopped(4) + QStringLiteral(".txt"));
    if (image.isNull() || !text.open(QIODevice::ReadOnly | QIODevice::Text)) {
        result.unreadable = true;
        return result;
    }
    QStringList truth;
    for (const QString& line : QString::fromUtf8(text.readAll()).split(QLatin1Char('\n')))
        if (!normalized(line).isEmpty()) truth << normalized(line);
    result.truth = truth;
    const bool show =
        capture.half == QStringLiteral("tuning") && qEnvironmentVariableIsSet("XOCR_SHOW");
    for (TextRecognitionLevel level :
         {TextRecognitionLevel::fast, TextRecognitionLevel::accurate}) {
        Reading& reading = level == TextRecognitionLevel::fast ? result.fast : result.accurate;
        try {
            const QStringList read = textsOf(engine.recognize(image, level));
            reading = readingOf(truth, read);
            if (unmatched) {
                ocr_measures::Changes& changes =
                    level == TextRecognitionLevel::fast ? result.fastVote : result.accurateVote;
                try {
                    changes = ocr_measures::changesOf(
                        truth, textsOf(unmatched->recognize(image, level)), read);
                } catch (const TextRecognitionError&) {
                    // Nothing to compare with: no change is counted.
                }
            }
            if (show)
                std::fprintf(stderr, "--- %s, ours (%s):\n%s\n", qPrintable(capture.name),
                             level == TextRecognitionLevel::fast ? "fast" : "accurate",
                             qPrintable(read.join(QLatin1Char('\n'))));
        } catch (const TextRecognitionError&) {
            reading.failed = true;
            reading.linesRead.assign(size_t(truth.size()), false);
        }
    }
    if (!withCommand) return result;
    const QString scaled = scratch + QStringLiteral("/%1-2x.png").arg(index);
    image.scaled(image.size() * 2, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).save(scaled);
    for (Reading* reading : {&result.command, &result.block}) {
        const std::optional<QStringList> read =
            reading == &result.command
                ? commandReading(path, {})
                : commandReading(scaled, {QStringLiteral("--psm"), QStringLiteral("6")});
        if (read) {
            *reading = readingOf(truth, *read);
        } else {
            reading->failed = true;
            reading->linesRead.assign(size_t(truth.size()), false);
        }
    }
    QFile::remove(scaled);
    return result;
}

// How many true lines the plain command read that `reading` missed.
int linesLost(const Reading& reading, const Reading& command) {
    return ocr_measures::linesLost(reading.linesRead, command.linesRead);
}

// The figures of one reader over a set of captures.
struct Figures {
    int count = 0;
    int failed = 0;
    double ordered = 0.0;
    double words = 0.0;
    double lowest = 1.0;
    int lost = 0;       // captures where the plain command read a true line this reader missed
    int lostLines = 0;  // and how many such lines
    void add(const Reading& reading, const Reading& command) {
        ++count;
        if (reading.failed) ++failed;
        ordered += std::min(reading.ordered, 1.0);
        words += reading.words;
        lowest = std::min(lowest, reading.words);
        const int missed = linesLost(reading, command);
        if (missed > 0) ++lost;
        lostLines += missed;
    }
};

struct KindFigures {
    Figures fast, accurate, command, block;
    // Without the command (--no-baseline) its columns stay empty and nothing is lost.
    void add(const CorpusResult& result, bool withCommand) {
        fast.add(result.fast, result.command);
        accurate.add(result.accurate, result.command);
        if (!withCommand) return;
        command.add(result.command, result.command);
        block.add(result.block, result.command);
    }
};

QByteArray figuresText(const Figures& f, bool withLost) {
    if (f.count == 0) return QByteArray("-").leftJustified(withLost ? 31 : 21);
    QByteArray text = QByteArray::number(f.ordered * 100 / f.count, 'f', 2).rightJustified(6) +
                      "% " + QByteArray::number(f.words * 100 / f.count, 'f', 1).rightJustified(5) +
                      "% " + QByteArray::number(f.lowest * 100, 'f', 1).rightJustified(5) + "%";
    if (withLost)
        text += " " + QByteArray::number(f.lost).rightJustified(3) + " " +
                QByteArray("(" + QByteArray::number(f.lostLines) + ")").leftJustified(5);
    if (f.failed > 0) text += " " + QByteArray::number(f.failed) + " failed";
    return text;
}

void printKindHeader() {
    std::printf("%-34s %4s | %-31s | %-31s | %-21s | %-31s\n", "kind", "n", "ours fast",
                "ours accurate", "the command", "the command 2x --psm 6");
    std::printf(
        "%-34s %4s | %7s %6s %6s %4s %-5s | %7s %6s %6s %4s %-5s | %7s %6s %6s | %7s %6s "
        "%6s %4s %-5s\n",
        "", "", "ord", "words", "low", "lost", "lines", "ord", "words", "low", "lost", "lines",
        "ord", "words", "low", "ord", "words", "low", "lost", "lines");
}

void printKind(const QString& kind, const KindFigures& f, bool withCommand) {
    std::printf("%-34s %4d | %s | %s | %s | %s\n", qPrintable(kind), f.fast.count,
                figuresText(f.fast, withCommand).constData(),
                figuresText(f.accurate, withCommand).constData(),
                figuresText(f.command, false).constData(), figuresText(f.block, true).constData());
}

// Reads the corpus with `jobs` captures at once and prints its figures: the tuning half capture
// by capture, then for each half the figures per program, per program and font family, and over
// all.
void runCorpus(const TesseractTextRecognitionEngine& engine,
               const TesseractTextRecognitionEngine* unmatched, const QString& folder,
               std::vector<CorpusCapture> captures, int jobs, bool withCommand) {
    if (captures.empty()) {
        std::fprintf(stderr,
                     "ocr_bench: no captures in the corpus %s (bench/data/corpus/make-corpus "
                     "makes it)\n",
                     qPrintable(folder));
        return;
    }
    QTemporaryDir scratch;
    std::vector<CorpusResult> results(captures.size());
    std::atomic<size_t> next{0};
    std::atomic<size_t> done{0};
    QElapsedTimer timer;
    timer.start();
    std::vector<std::thread> threads;
    for (int j = 0; j < std::max(1, jobs); ++j)
        threads.emplace_back([&] {
            for (size_t i = next++; i < captures.size(); i = next++) {
                results[i] = measureCapture(engine, unmatched, folder, captures[i], scratch.path(),
                                            i, withCommand);
                const size_t finished = ++done;
                if (finished % 50 == 0)
                    std::fprintf(stderr, "ocr_bench: %zu of %zu captures read\n", finished,
                                 captures.size());
            }
        });
    for (std::thread& thread : threads) thread.join();
    std::printf("\ncorpus %s: %zu capture(s) read in %.0f s, %d at once\n", qPrintable(folder),
                captures.size(), timer.nsecsElapsed() / 1e9, std::max(1, jobs));
    std::printf(
        "ord: mean error in reading order; words: mean share of the true words read; low: the "
        "lowest capture's share; lost: captures where the plain command reads a true line this "
        "misses (lines: how many such lines)\n");

    bool tuningShown = false;
    for (size_t i = 0; i < captures.size(); ++i) {
        if (captures[i].half != QStringLiteral("tuning")) continue;
        if (!tuningShown) {
            std::printf("\ntuning half, capture by capture\n");
            std::printf("%-44s | %-15s | %-15s | %-15s | %-15s\n", "capture", "fast: ord words",
                        "accurate", "the command", "2x --psm 6");
            tuningShown = true;
        }
        const CorpusResult& r = results[i];
        if (r.unreadable) {
            std::printf("%-44s cannot be read\n", qPrintable(captures[i].name));
            continue;
        }
        const auto pair = [withCommand](const Reading& reading, bool command) -> QByteArray {
            if (command && !withCommand) return QByteArray("-").leftJustified(15);
            if (reading.failed) return QByteArray("failed").leftJustified(15);
            return QByteArray::number(reading.ordered * 100, 'f', 2).rightJustified(7) + "% " +
                   QByteArray::number(reading.words * 100, 'f', 1).rightJustified(5) + "%";
        };
        const int lostFast = linesLost(r.fast, r.command);
        const int lostAccurate = linesLost(r.accurate, r.command);
        QString notes;
        if (lostFast + lostAccurate > 0)
            notes += QStringLiteral("  lost %1 fast, %2 accurate").arg(lostFast).arg(lostAccurate);
        if (r.fastVote.changed + r.accurateVote.changed > 0)
            notes += QStringLiteral("  vote changed %1 fast (%2 right before), %3 accurate (%4)")
                         .arg(r.fastVote.changed)
                         .arg(r.fastVote.rightBefore)
                         .arg(r.accurateVote.changed)
                         .arg(r.accurateVote.rightBefore);
        std::printf("%-44s | %s | %s | %s | %s%s\n", qPrintable(captures[i].name),
                    pair(r.fast, false).constData(), pair(r.accurate, false).constData(),
                    pair(r.command, true).constData(), pair(r.block, true).constData(),
                    qPrintable(notes));
        // With XOCR_LOST set, the true lines the command read and a level missed.
        if (lostFast + lostAccurate > 0 && qEnvironmentVariableIsSet("XOCR_LOST"))
            for (qsizetype line = 0; line < r.truth.size(); ++line) {
                const size_t at = size_t(line);
                if (at >= r.command.linesRead.size() || !r.command.linesRead[at]) continue;
                const bool fastMissed = at < r.fast.linesRead.size() && !r.fast.linesRead[at];
                const bool accurateMissed =
                    at < r.accurate.linesRead.size() && !r.accurate.linesRead[at];
                if (fastMissed || accurateMissed)
                    std::printf("    lost%s%s: %s\n", fastMissed ? " fast" : "",
                                accurateMissed ? " accurate" : "", qPrintable(r.truth[line]));
            }
    }

    for (const QString& half : {QStringLiteral("tuning"), QStringLiteral("validation")}) {
        QMap<QString, KindFigures> programs;
        QMap<QString, KindFigures> families;
        KindFigures all;
        ocr_measures::Changes fastVote, accurateVote;
        int votedCaptures = 0;
        int unreadable = 0;
        for (size_t i = 0; i < captures.size(); ++i) {
            if (captures[i].half != half) continue;
            if (results[i].unreadable) {
                ++unreadable;
                continue;
            }
            programs[captures[i].program].add(results[i], withCommand);
            families[captures[i].program + QStringLiteral(": ") + captures[i].family].add(
                results[i], withCommand);
            all.add(results[i], withCommand);
            for (auto [sum, one] : {std::pair{&fastVote, &results[i].fastVote},
                                    std::pair{&accurateVote, &results[i].accurateVote}}) {
                sum->changed += one->changed;
                sum->rightBefore += one->rightBefore;
                sum->rightAfter += one->rightAfter;
            }
            if (results[i].fastVote.rightBefore + results[i].accurateVote.rightBefore > 0)
                ++votedCaptures;
        }
        if (all.fast.count == 0 && unreadable == 0) continue;
        std::printf("\n%s half: %d capture(s)%s\n", qPrintable(half), all.fast.count,
                    withCommand ? "" : ", without the command (lost: -)");
        if (unreadable > 0) std::printf("%d capture(s) of this half cannot be read\n", unreadable);
        printKindHeader();
        for (auto it = programs.cbegin(); it != programs.cend(); ++it)
            printKind(it.key(), *it, withCommand);
        for (auto it = families.cbegin(); it != families.cend(); ++it)
            printKind(QStringLiteral("  ") + it.key(), *it, withCommand);
        printKind(QStringLiteral("all"), all, withCommand);
        if (unmatched)
            std::printf(
                "glyph vote: changed %d characters fast (%d right before, %d right after), %d "
                "accurate (%d right before, %d right after); %d capture(s) with a right reading "
                "changed\n",
                fastVote.changed, fastVote.rightBefore, fastVote.rightAfter, accurateVote.changed,
                accurateVote.rightBefore, accurateVote.rightAfter, votedCaptures);
    }
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Each line as it is measured, also into a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QGuiApplication app(argc, argv);
    int runs = 3;
    int workers = 4;
    QString keep;
    QString scenes = QStringLiteral(TAVRINE_SOURCE_DIR "/bench/data/windows");
    bool withCommand = true;
    QString only;
    bool windowsOnly = false;
    QString image;
    QString corpus;
    bool corpusOnly = false;
    QString half;
    QString kind;
    int sample = 0;
    int jobs = 3;
    bool glyphVote = false;
    for (int i = 1; i < argc; ++i) {
        const QString argument = QString::fromLocal8Bit(argv[i]);
        if (argument.startsWith(QStringLiteral("--runs=")))
            runs = std::max(1, argument.mid(7).toInt());
        else if (argument.startsWith(QStringLiteral("--workers=")))
            workers = std::max(1, argument.mid(10).toInt());
        else if (argument == QStringLiteral("--no-baseline"))
            withCommand = false;
        else if (argument.startsWith(QStringLiteral("--keep=")))
            keep = argument.mid(7);
        else if (argument.startsWith(QStringLiteral("--scenes=")))
            scenes = argument.mid(9);
        else if (argument.startsWith(QStringLiteral("--only=")))
            only = argument.mid(7);
        else if (argument == QStringLiteral("--windows"))
            windowsOnly = true;
        else if (argument.startsWith(QStringLiteral("--image=")))
            image = argument.mid(8);
        else if (argument.startsWith(QStringLiteral("--corpus=")))
            corpus = argument.mid(9);
        else if (argument == QStringLiteral("--corpus-only"))
            corpusOnly = true;
        else if (argument.startsWith(QStringLiteral("--half=")))
            half = argument.mid(7);
        else if (argument.startsWith(QStringLiteral("--kind=")))
            kind = argument.mid(7);
        else if (argument.startsWith(QStringLiteral("--sample=")))
            sample = std::max(0, argument.mid(9).toInt());
        else if (argument.startsWith(QStringLiteral("--jobs=")))
            jobs = std::max(1, argument.mid(7).toInt());
        else if (argument == QStringLiteral("--glyph-vote"))
            glyphVote = true;
    }
    if (!half.isEmpty() && half != QStringLiteral("tuning") &&
        half != QStringLiteral("validation")) {
        std::fprintf(stderr, "ocr_bench: --half is tuning or validation\n");
        return 2;
    }
    if (corpusOnly && corpus.isEmpty()) {
        std::fprintf(stderr, "ocr_bench: --corpus-only needs --corpus=DIR\n");
        return 2;
    }
    // The corpus's captures: each half sampled alike.
    std::vector<CorpusCapture> corpusList;
    if (!corpus.isEmpty()) {
        for (const QString& which : {QStringLiteral("tuning"), QStringLiteral("validation")}) {
            if (!half.isEmpty() && half != which) continue;
            const std::vector<CorpusCapture> some =
                sampled(corpusCaptures(corpus, which, kind), sample);
            corpusList.insert(corpusList.end(), some.begin(), some.end());
        }
        std::sort(corpusList.begin(), corpusList.end(),
                  [](const CorpusCapture& a, const CorpusCapture& b) { return a.name < b.name; });
    }
    if (!image.isEmpty()) {
        // One image: the lines found in it and what each level reads.
        const QImage picture(image);
        if (picture.isNull()) {
            std::fprintf(stderr, "ocr_bench: %s cannot be read\n", qPrintable(image));
            return 1;
        }
        for (const TextRegion& region :
             TextRegionFinder::findLines(TextRegionFinder::grey(picture)))
            std::printf("line at %d,%d %dx%d, %zu cells, type %d px%s%s\n", region.box.x(),
                        region.box.y(), region.box.width(), region.box.height(),
                        region.cells.size(), region.textHeight,
                        region.lightOnDark ? ", light on dark" : "",
                        region.overClutter ? ", over clutter" : "");
        TesseractTextRecognitionEngine::Options options;
        options.workers = workers;
        const TesseractTextRecognitionEngine engine(options);
        for (TextRecognitionLevel level :
             {TextRecognitionLevel::fast, TextRecognitionLevel::accurate}) {
            std::printf("%s:\n", level == TextRecognitionLevel::fast ? "fast" : "accurate");
            for (const RecognizedLine& line : engine.recognize(picture, level))
                std::printf("  %.2f  %s\n", line.confidence, qPrintable(line.text));
        }
        return 0;
    }
    if (!QFile::exists(QStringLiteral("/usr/bin/tesseract"))) {
        std::fprintf(stderr, "ocr_bench: /usr/bin/tesseract (package tesseract-ocr) is missing\n");
        return 1;
    }

    const Page dense = denseScreen();
    // An 800x600 area: a dark title bar over two columns of a settings page.
    Page area;
    {
        QImage image(800, 600, QImage::Format_RGB32);
        image.fill(Qt::white);
        QPainter p(&image);
        QRandomGenerator random(11);
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(13);
        p.setFont(font);
        const QFontMetrics metrics(font);
        p.fillRect(0, 0, 800, 30, QColor(45, 45, 48));
        p.setPen(QColor(230, 230, 230));
        const QString title = QStringLiteral("Settings - Recognition and Search");
        p.drawText(12, 20, title);
        area.lines << title;
        p.setPen(QColor(30, 30, 30));
        for (int y = 56; y < 590; y += 18) {
            const QString left = sentence(random, 340, metrics);
            const QString right = sentence(random, 340, metrics);
            p.drawText(20, y, left);
            p.drawText(420, y, right);
            area.lines << left << right;
        }
        p.end();
        area.image = image;
    }

    // A busy picture: a photo-like field of soft shapes and speckles with a caption, where most
    // of the pixels are not text.
    Page picture;
    {
        QImage image(1920, 1080, QImage::Format_RGB32);
        QPainter p(&image);
        QLinearGradient sky(0, 0, 0, 1080);
        sky.setColorAt(0, QColor(90, 140, 200));
        sky.setColorAt(1, QColor(230, 190, 140));
        p.fillRect(image.rect(), sky);
        QRandomGenerator random(5);
        p.setPen(Qt::NoPen);
        for (int i = 0; i < 3000; ++i) {
            p.setBrush(QColor::fromHsv(int(random.bounded(360)), 120 + int(random.bounded(120)),
                                       80 + int(random.bounded(170))));
            const int r = 2 + int(random.bounded(i < 200 ? 60 : 6));
            p.drawEllipse(QPoint(int(random.bounded(1920)), int(random.bounded(1080))), r, r);
        }
        p.setBrush(Qt::NoBrush);
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(22);
        p.setFont(font);
        p.fillRect(0, 980, 1920, 100, QColor(0, 0, 0, 160));
        p.setPen(Qt::white);
        const QString caption =
            QStringLiteral("Harbour at dusk, taken on 14 March 2024 near Bergen");
        p.drawText(40, 1040, caption);
        picture.lines << caption;
        p.end();
        picture.image = image;
    }

    QTemporaryDir temporary;
    const QString folder = keep.isEmpty() ? temporary.path() : keep;
    QDir().mkpath(folder);
    const QString densePath = folder + QStringLiteral("/dense-1920x1080.png");
    const QString areaPath = folder + QStringLiteral("/area-800x600.png");
    const QString picturePath = folder + QStringLiteral("/picture-1920x1080.png");
    picture.image.save(picturePath);
    dense.image.save(densePath);
    area.image.save(areaPath);

    TesseractTextRecognitionEngine::Options options;
    options.workers = workers;
    TesseractTextRecognitionEngine engine(options);
    std::unique_ptr<TesseractTextRecognitionEngine> unmatched;
    if (glyphVote) {
        TesseractTextRecognitionEngine::Options plain = options;
        plain.matchGlyphs = false;
        unmatched = std::make_unique<TesseractTextRecognitionEngine>(plain);
    }
    if (!engine.isAvailable()) {
        std::fprintf(stderr, "ocr_bench: %s\n", qPrintable(engine.unavailableReason()));
        return 1;
    }
    // The engines start once and are kept: the first recognition pays for starting them.
    QElapsedTimer coldTimer;
    coldTimer.start();
    (void)engine.recognize(area.image, TextRecognitionLevel::fast);
    const double cold = coldTimer.nsecsElapsed() / 1e9;

    if (corpusOnly) {
        runCorpus(engine, unmatched.get(), corpus, corpusList, jobs, withCommand);
        return 0;
    }
    std::printf(
        "text recognition, %d worker thread(s), median of %d run(s); baseline: "
        "OMP_THREAD_LIMIT=1 tesseract IMAGE - -l eng\n",
        engine.workerCount(), runs);
    std::printf("first recognition (engines starting): %.3f s\n", cold);
    std::printf("%-22s %-9s %8s %8s %8s %8s %8s %9s %9s %9s %9s %9s %7s %7s %7s\n", "image",
                "level", "ours s", "cmd s", "speed-up", "ours cpu", "cmd cpu", "ours CER",
                "cmd CER", "ours ord", "cmd ord", "2x6 ord", "ours w", "cmd w", "2x6 w");
    struct Case {
        QString name;
        const Page* page;
        QString path;
    };
    std::vector<Case> cases = {{QStringLiteral("dense 1920x1080"), &dense, densePath},
                               {QStringLiteral("area 800x600"), &area, areaPath},
                               {QStringLiteral("picture 1920x1080"), &picture, picturePath}};
    const std::vector<Page> windows = windowScenes(scenes);
    if (windows.empty())
        std::fprintf(stderr, "ocr_bench: no scenes of real windows in %s\n", qPrintable(scenes));
    for (const Page& page : windows)
        cases.push_back({QFileInfo(page.file).completeBaseName(), &page, page.file});
    std::vector<Page> hard;
    hard.reserve(10);
    for (Hard kind : {Hard::frames, Hard::tightFrames, Hard::dots, Hard::bars, Hard::noise}) {
        for (const QSize size : {QSize(1920, 1080), QSize(3840, 2160)}) {
            const QString name = QStringLiteral("%1 %2x%3")
                                     .arg(QLatin1String(hardName(kind)))
                                     .arg(size.width())
                                     .arg(size.height());
            if (!only.isEmpty() && !name.contains(only)) continue;
            hard.push_back(hardPicture(kind, size));
            const QString path = folder + QLatin1Char('/') + QString(name).replace(' ', '-') +
                                 QStringLiteral(".png");
            hard.back().image.save(path);
            cases.push_back({name, &hard.back(), path});
        }
    }
    if (!only.isEmpty())
        cases.erase(std::remove_if(cases.begin(), cases.end(),
                                   [&only](const Case& c) { return !c.name.contains(only); }),
                    cases.end());
    if (windowsOnly)
        cases.erase(std::remove_if(cases.begin(), cases.end(),
                                   [](const Case& c) { return !c.page->inReadingOrder; }),
                    cases.end());
    QMap<QString, double> fastSeconds;
    // The means over the real windows: ours at each level, the command plain and in block mode on a
    // copy scaled 2x.
    struct Mean {
        double ordered = 0.0;
        double words = 0.0;
        int count = 0;
        void add(const Measured& m) {
            ordered += m.orderedCer;
            words += m.wordsFound;
            ++count;
        }
    };
    Mean meanFast, meanAccurate, meanCommand, meanBlock;
    for (const Case& c : cases) {
        const Measured command = withCommand ? runCommand(c.path, *c.page, runs) : Measured{};
        const Measured block = withCommand && c.page->inReadingOrder
                                   ? runCommand(c.path, *c.page, runs, CommandMode::block2x)
                                   : Measured{};
        if (c.page->inReadingOrder) {
            meanCommand.add(command);
            meanBlock.add(block);
        }
        for (TextRecognitionLevel level :
             {TextRecognitionLevel::fast, TextRecognitionLevel::accurate}) {
            const Measured ours = runOurs(engine, *c.page, level, runs);
            // A command out of time: more than the limit, with no error rate.
            const QByteArray more = command.outOfTime ? ">" : "";
            const QByteArray commandSeconds = more + QByteArray::number(command.seconds, 'f', 3);
            const QByteArray commandCpu = more + QByteArray::number(command.cpuSeconds, 'f', 3);
            const QByteArray speedUp =
                more + QByteArray::number(command.seconds / std::max(ours.seconds, 1e-9), 'f', 1) +
                "x";
            const QByteArray commandCer =
                command.outOfTime ? QByteArray("-")
                                  : QByteArray(QByteArray::number(command.cer * 100, 'f', 2) + "%");
            std::printf("%-22s %-9s %8.3f %8s %8s %8.3f %8s %8.2f%% %9s", qPrintable(c.name),
                        level == TextRecognitionLevel::fast ? "fast" : "accurate", ours.seconds,
                        commandSeconds.constData(), speedUp.constData(), ours.cpuSeconds,
                        commandCpu.constData(), ours.cer * 100, commandCer.constData());
            if (c.page->inReadingOrder) {
                std::printf(" %8.2f%% %8.2f%% %8.2f%% %6.1f%% %6.1f%% %6.1f%%\n",
                            ours.orderedCer * 100, command.orderedCer * 100, block.orderedCer * 100,
                            ours.wordsFound * 100, command.wordsFound * 100,
                            block.wordsFound * 100);
                (level == TextRecognitionLevel::fast ? meanFast : meanAccurate).add(ours);
            } else {
                std::printf(" %9s %9s\n", "-", "-");
            }
            if (level == TextRecognitionLevel::fast) fastSeconds[c.name] = ours.seconds;
        }
    }
    if (meanFast.count > 0) {
        const auto show = [](const char* what, const Mean& mean) {
            std::printf(
                "mean of %d real windows, %-22s ordered error %6.2f%%, words found %6.1f%%\n",
                mean.count, what, mean.ordered * 100 / mean.count, mean.words * 100 / mean.count);
        };
        show("ours (fast)", meanFast);
        show("ours (accurate)", meanAccurate);
        if (withCommand) {
            show("the command", meanCommand);
            show("the command 2x --psm 6", meanBlock);
        }
    }
    // How the hard pictures' cost grows with the screen: 4x the pixels should cost at most about
    // 4-5x the time, for the whole recognition and for the line finder alone (processor time).
    for (Hard kind : {Hard::frames, Hard::tightFrames, Hard::dots, Hard::bars, Hard::noise}) {
        const QString small = QStringLiteral("%1 1920x1080").arg(QLatin1String(hardName(kind)));
        const QString large = QStringLiteral("%1 3840x2160").arg(QLatin1String(hardName(kind)));
        if (!fastSeconds.contains(small) || !fastSeconds.contains(large)) continue;
        double finder[2] = {0.0, 0.0};
        size_t lines[2] = {0, 0};
        for (int i = 0; i < 2; ++i) {
            const Page page = hardPicture(kind, i == 0 ? QSize(1920, 1080) : QSize(3840, 2160));
            const QImage grey = TextRegionFinder::grey(page.image);
            std::vector<double> cpu;
            for (int run = 0; run < runs; ++run) {
                const double before = cpuSeconds(RUSAGE_SELF);
                lines[i] = TextRegionFinder::findLines(grey).size();
                cpu.push_back(cpuSeconds(RUSAGE_SELF) - before);
            }
            finder[i] = median(cpu);
        }
        std::printf(
            "%-7s 4K / 1080p: recognition (fast) %.1fx (%.3f s -> %.3f s); line finder alone "
            "%.1fx (%.3f s -> %.3f s cpu, %zu -> %zu lines)\n",
            hardName(kind), fastSeconds[large] / std::max(fastSeconds[small], 1e-9),
            fastSeconds[small], fastSeconds[large], finder[1] / std::max(finder[0], 1e-9),
            finder[0], finder[1], lines[0], lines[1]);
    }
    if (!corpus.isEmpty())
        runCorpus(engine, unmatched.get(), corpus, corpusList, jobs, withCommand);
    if (!only.isEmpty() || windowsOnly) return 0;

    // Two enrichment jobs at once, each recognising the dense screen, sharing the engine.
    for (TextRecognitionLevel level :
         {TextRecognitionLevel::fast, TextRecognitionLevel::accurate}) {
        std::vector<double> times;
        std::vector<double> cpu;
        for (int run = 0; run < runs; ++run) {
            const double cpuBefore = cpuSeconds(RUSAGE_SELF);
            QElapsedTimer timer;
            timer.start();
            std::thread first([&] { (void)engine.recognize(dense.image, level); });
            std::thread second([&] { (void)engine.recognize(dense.image, level); });
            first.join();
            second.join();
            times.push_back(timer.nsecsElapsed() / 1e9);
            cpu.push_back(cpuSeconds(RUSAGE_SELF) - cpuBefore);
        }
        std::printf(
            "two jobs at once, dense 1920x1080, %-8s: %.3f s for both (goal <= 2 s), processor "
            "time %.3f s\n",
            level == TextRecognitionLevel::fast ? "fast" : "accurate", median(times), median(cpu));
    }
    return 0;
}
