#include "platform/vision/TextRecognitionEngine.h"

#include <dlfcn.h>
#include <tesseract/capi.h>
#include <tesseract/version.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>
#include <QThreadPool>
#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/concurrency/ThreadPriority.h"
#include "platform/system/MemoryRelease.h"
#include "platform/vision/GreyLevels.h"
#include "platform/vision/SequentialOpenMPSections.h"
#include "platform/vision/TextPostRecognition.h"
#include "platform/vision/TextReadingOrder.h"
#include "platform/vision/TextRegionFinder.h"

namespace tavrine {

// What follows the engine's reading: the corrections by the glyphs' pixels and the choice of what
// is text (TextPostRecognition).
using text_post_recognition::correctUnitRead;
using text_post_recognition::linesOfText;
using text_post_recognition::ReadSymbol;
using text_post_recognition::standsInColumn;
using text_post_recognition::typeHeightOf;
using text_post_recognition::Unit;
using text_post_recognition::UnitRead;
using text_post_recognition::UnitSymbols;

namespace {

// Ink heights (image pixels) that lines are enlarged to before recognition. The recogniser scales
// every word to its own input height anyway; enlarging first only helps it find the glyphs and
// the gaps between words. At the fast level only tiny text is enlarged; at the accurate level
// everything below the height where the errors stop (measured on rendered screens). Small type
// (a bitmap font, an editor's 9 pixel line numbers, a terminal table's digits, a dialog's labels)
// is enlarged to about twice or three times its height, where its "0" no longer reads as "6" nor
// its ":" as "3" (measured on captures of real windows); text of a usual size enlarged as far loses
// the full stop at its end.
constexpr int kFastMinimumHeight = 16;
constexpr int kAccurateMinimumHeight = 20;
constexpr int kSmallType = 16;
constexpr int kFastSmallTypeHeight = 28;
constexpr int kAccurateSmallTypeHeight = 28;

double scaleFor(int inkHeight, TextRecognitionLevel level) {
    inkHeight = std::max(inkHeight, 1);
    const bool fast = level == TextRecognitionLevel::fast;
    const int minimum = inkHeight <= kSmallType
                            ? (fast ? kFastSmallTypeHeight : kAccurateSmallTypeHeight)
                            : (fast ? kFastMinimumHeight : kAccurateMinimumHeight);
    return std::clamp(double(minimum) / inkHeight, 1.0, 4.0);
}

// How far a grey level may stray from the background's or the ink's and still count as it (the
// colours of a terminal's text, after conversion to grey), and the share of a line's pixels that
// must be of those for its type to count as drawn without smoothing: smoothed type has a fifth or
// more of its pixels in between.
constexpr int kSameGreyLevel = 6;
constexpr double kUnsmoothedShare = 0.98;

}  // namespace

bool isDrawnWithoutSmoothing(const QImage& grey, const QRect& box, int inkColours) {
    const QRect area = box.intersected(grey.rect());
    if (area.isEmpty() || grey.format() != QImage::Format_Grayscale8) return false;
    const std::array<qint64, 256> histogram = histogramOf(grey, area);
    // The most common level is the background; the most common ones clearly apart from it, each
    // from the others, the inks.
    const int background = mostCommonLevel(histogram);
    std::vector<int> inks;
    const auto nearInk = [&inks](int level, int apart) {
        return std::any_of(inks.begin(), inks.end(),
                           [&](int ink) { return std::abs(level - ink) <= apart; });
    };
    for (int n = 0; n < inkColours; ++n) {
        int ink = -1;
        for (int v = 0; v < 256; ++v)
            if (std::abs(v - background) > 4 * kSameGreyLevel && histogram[v] > 0 &&
                !nearInk(v, 2 * kSameGreyLevel) && (ink < 0 || histogram[v] > histogram[ink]))
                ink = v;
        if (ink < 0) break;
        inks.push_back(ink);
    }
    if (inks.empty()) return false;
    qint64 ofThem = 0;
    for (int v = 0; v < 256; ++v)
        if (std::abs(v - background) <= kSameGreyLevel || nearInk(v, kSameGreyLevel))
            ofThem += histogram[v];
    return double(ofThem) >= kUnsmoothedShare * double(area.width()) * double(area.height());
}

int inkRowHeight(const QImage& grey, const QRect& box) {
    const QRect area = box.intersected(grey.rect());
    if (area.isEmpty() || grey.format() != QImage::Format_Grayscale8) return 0;
    const int background = mostCommonLevel(histogramOf(grey, area));
    std::vector<int> runs;
    int run = 0;
    for (int y = area.top(); y <= area.bottom() + 1; ++y) {
        bool ink = false;
        if (y <= area.bottom()) {
            const uchar* row = grey.constScanLine(y);
            for (int x = area.left(); x <= area.right() && !ink; ++x)
                ink = std::abs(row[x] - background) > 4 * kSameGreyLevel;
        }
        if (ink) {
            ++run;
        } else if (run > 0) {
            runs.push_back(run);
            run = 0;
        }
    }
    if (runs.empty()) return 0;
    std::nth_element(runs.begin(), runs.begin() + ptrdiff_t(runs.size() / 2), runs.end());
    return runs[runs.size() / 2];
}

double recognitionScale(int typeHeight, bool drawnWithoutSmoothing, TextRecognitionLevel level) {
    const double scale = scaleFor(typeHeight, level);
    if (!drawnWithoutSmoothing || typeHeight > kSmallType) return scale;
    // A hair below a whole factor already reads as that factor.
    return std::ceil(scale - 1e-3);
}

namespace {

// libtesseract, with leptonica and the many libraries they bring, is loaded on the first
// recognition and kept for the rest of the process: an application that has not read any text yet
// does not carry them, and one whose engines were released keeps none of their code resident. Its C
// interface, so that nothing of it is needed to link.
#define TAVRINE_TESSERACT_FUNCTIONS(X)        \
    X(TessBaseAPICreate)                      \
    X(TessBaseAPIDelete)                      \
    X(TessBaseAPIInit4)                       \
    X(TessBaseAPISetVariable)                 \
    X(TessBaseAPISetPageSegMode)              \
    X(TessBaseAPISetImage)                    \
    X(TessBaseAPISetSourceResolution)         \
    X(TessBaseAPIRecognize)                   \
    X(TessBaseAPIGetIterator)                 \
    X(TessBaseAPIClear)                       \
    X(TessBaseAPIEnd)                         \
    X(TessResultIteratorDelete)               \
    X(TessResultIteratorGetPageIteratorConst) \
    X(TessResultIteratorNext)                 \
    X(TessResultIteratorGetUTF8Text)          \
    X(TessResultIteratorConfidence)           \
    X(TessPageIteratorIsAtBeginningOf)        \
    X(TessPageIteratorBoundingBox)            \
    X(TessDeleteText)

struct TesseractLibrary {
#define TAVRINE_TESSERACT_MEMBER(name) decltype(&::name) name = nullptr;
    TAVRINE_TESSERACT_FUNCTIONS(TAVRINE_TESSERACT_MEMBER)
#undef TAVRINE_TESSERACT_MEMBER
    // The files its loading mapped: the library and those it brought.
    std::set<std::string> files;
};

static_assert(TESSERACT_MAJOR_VERSION == 5, "the library's file name names major version 5");
constexpr char kTesseractLibrary[] = "libtesseract.so.5";

// Null when the library cannot be loaded or lacks a function.
const TesseractLibrary* tesseractLibrary() {
    static TesseractLibrary library;
    static const bool loaded = [] {
        const std::set<std::string> before = mappedFiles();
        void* handle = ::dlopen(kTesseractLibrary, RTLD_NOW | RTLD_LOCAL);
        if (!handle) return false;
        for (const std::string& file : mappedFiles())
            if (!before.count(file)) library.files.insert(file);
        bool complete = true;
#define TAVRINE_TESSERACT_LOAD(name)                                            \
    library.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name)); \
    complete = complete && library.name != nullptr;
        TAVRINE_TESSERACT_FUNCTIONS(TAVRINE_TESSERACT_LOAD)
#undef TAVRINE_TESSERACT_LOAD
        return complete;
    }();
    return loaded ? &library : nullptr;
}

// The recogniser's own threads (OpenMP inside its network code) would only compete with our
// workers: each worker reads one line at a time on one core. OpenMP keeps the limit on active
// parallel regions per thread, so every worker turns them off for itself before its first line,
// whether or not OMP_THREAD_LIMIT was set when the process started; and the network's many small
// "parallel sections" regions run inline, without the runtime's team for each of them.
//
// A recognition runs at the priority of whoever asks for it. The enrichment of screenshots is
// background work: its lines are read by workers at the lowest priority the system allows
// (runThisThreadAtIdlePriority), so that a capture made meanwhile (its grab, its encoding, its
// panel) always gets the processor first, while on an otherwise idle machine they still have
// every core. What the user waits for (the redaction command's scan) is read by workers of its own
// at normal priority, which never queue behind the background ones. These threads only ever
// recognise text.
void prepareWorkerThread(bool background) {
    if (background) runThisThreadAtIdlePriority();
    thread_local bool done = false;
    if (done) return;
    done = true;
    sequential_openmp_sections::enableOnThisThread();
    using SetMaxActiveLevels = void (*)(int);
    if (void* symbol = sequential_openmp_sections::runtimeSymbol("omp_set_max_active_levels"))
        reinterpret_cast<SetMaxActiveLevels>(symbol)(0);
}

// Whether the calling thread does background work: a thread of the pool of idle priority, or one
// that runs at idle priority.
bool callerIsBackground() {
    return idlePriorityPool().contains(QThread::currentThread()) || runsAtIdlePriority();
}

struct EngineDeleter {
    void operator()(TessBaseAPI* api) const {
        if (!api) return;
        const TesseractLibrary* tess = tesseractLibrary();
        tess->TessBaseAPIEnd(api);
        tess->TessBaseAPIDelete(api);
    }
};
using Engine = std::unique_ptr<TessBaseAPI, EngineDeleter>;

struct IteratorDeleter {
    void operator()(TessResultIterator* it) const {
        if (it) tesseractLibrary()->TessResultIteratorDelete(it);
    }
};

struct TextDeleter {
    void operator()(char* text) const {
        if (text) tesseractLibrary()->TessDeleteText(text);
    }
};

// Whether a line may be read together with others as a block of rows: not found over clutter, not
// cut by the image's top or bottom edge, not a mark alone at the start of its row (read by its
// shape, on its own).
bool blockable(const TextRegion& region, int imageHeight) {
    return !region.overClutter && !region.rowMark && region.box.top() > 0 &&
           region.box.bottom() < imageHeight - 1;
}

// A run of ink rows lower than this is a rule or a speck, not a row of type: the line's own type
// height is taken then.
constexpr int kLowestInkRow = 5;

// How far a unit is enlarged. Small type drawn without smoothing is scaled by the height of its
// rows of ink: a terminal's rows set close together are found as one taller line, whose type
// height says little of its glyphs (a 6x10 font's and a 6x13 font's read alike there).
double scaleOf(const QImage& grey, const TextRegion& region, TextRecognitionLevel level) {
    const int typeHeight = typeHeightOf(region);
    // Type in one colour only. Measured: lines in several colours (a prompt in green and blue
    // before black commands) enlarged by a whole factor read no better over the tuning captures
    // and a scratch corpus of 304 xterm captures, and the validation half's emacs Inconsolata
    // read worse.
    if (typeHeight > kSmallType || !isDrawnWithoutSmoothing(grey, region.box, 1))
        return recognitionScale(typeHeight, false, level);
    const int rows = inkRowHeight(grey, region.box);
    const bool measured = rows >= kLowestInkRow && rows <= kSmallType;
    return recognitionScale(measured ? rows : typeHeight, true, level);
}

// The units read: runs of lines of one block (stacked on one background, of one type size and
// polarity) read as one block of rows, at most kBlockLines each so that a window's text is read
// by several workers at once; and the lines that stand alone.
constexpr size_t kBlockLines = 12;

std::vector<Unit> readingUnits(const QImage& grey, const std::vector<TextRegion>& regions) {
    std::vector<TextReadingOrder::Line> lines;
    lines.reserve(regions.size());
    for (const TextRegion& region : regions)
        lines.push_back({region.box, region.background, typeHeightOf(region)});
    std::vector<Unit> units;
    for (const TextBlock& block : TextReadingOrder::blocks(lines)) {
        const auto lineUnit = [&](size_t i) {
            units.push_back({regions[i], false,
                             regions.size() > 1 && regions[i].cells.empty() &&
                                 !standsInColumn(regions[i], regions)});
        };
        std::vector<size_t> run;
        const auto flush = [&] {
            if (run.size() == 1) lineUnit(run.front());
            if (run.size() >= 2) {
                TextRegion unit = regions[run.front()];
                unit.cells.clear();
                unit.neighbours.clear();
                unit.ink.clear();
                std::vector<int> heights;
                for (size_t i : run) {
                    const TextRegion& line = regions[i];
                    unit.box |= line.box;
                    if (line.cells.empty())
                        unit.cells.push_back(line.box);
                    else
                        unit.cells.insert(unit.cells.end(), line.cells.begin(), line.cells.end());
                    unit.ink.insert(unit.ink.end(), line.ink.begin(), line.ink.end());
                    heights.push_back(typeHeightOf(line));
                }
                std::nth_element(heights.begin(), heights.begin() + ptrdiff_t(heights.size() / 2),
                                 heights.end());
                unit.textHeight = heights[heights.size() / 2];
                units.push_back({std::move(unit), true, false});
            }
            run.clear();
        };
        for (size_t i : block.lines) {
            const TextRegion& line = regions[i];
            if (!blockable(line, grey.height())) {
                flush();
                lineUnit(i);
                continue;
            }
            if (!run.empty()) {
                const TextRegion& first = regions[run.front()];
                const QRect& above = regions[run.back()].box;
                const int a = typeHeightOf(first);
                const int b = typeHeightOf(line);
                // Rows of a block share columns: single marks side by side down a slope (the
                // ticks of a clock's face) are no rows.
                const bool sideBySide =
                    line.ink.size() <= 1 && regions[run.back()].ink.size() <= 1 &&
                    (line.box.left() > above.right() || line.box.right() < above.left());
                if (line.lightOnDark != first.lightOnDark ||
                    4 * std::max(a, b) > 5 * std::min(a, b) || run.size() >= kBlockLines ||
                    sideBySide)
                    flush();
            }
            run.push_back(i);
        }
        flush();
    }
    return units;
}

}  // namespace

class TesseractTextRecognitionEngine::Pool {
public:
    explicit Pool(Options options) : m_options(std::move(options)) {
        m_workers = m_options.workers > 0 ? m_options.workers
                                          : std::clamp(QThread::idealThreadCount(), 1, 4);
        // Idle workers end after a while, and their stacks go with them.
        for (QThreadPool* threads : {&m_background, &m_foreground}) {
            threads->setMaxThreadCount(m_workers);
            threads->setExpiryTimeout(30000);
        }
        static const QRegularExpression languageName(QStringLiteral("^[a-z_]{2,16}$"));
        const QString file = m_options.language + QStringLiteral(".traineddata");
        if (!languageName.match(m_options.language).hasMatch()) {
            m_failure = QStringLiteral(
                            "Text recognition is unavailable: \"%1\" is not a language "
                            "name.")
                            .arg(m_options.language);
            return;
        }
        const QStringList directories = m_options.modelDirectory.isEmpty()
                                            ? modelSearchPath()
                                            : QStringList{m_options.modelDirectory};
        if (std::optional<QString> found = findModelDirectory(m_options.language, directories)) {
            m_modelDirectory = *found;
        } else {
            m_failure = QStringLiteral(
                            "Text recognition is unavailable: the language model "
                            "\"%1\" was not found in %2 (Debian package "
                            "tesseract-ocr-%3).")
                            .arg(file, directories.join(QStringLiteral(", ")), m_options.language);
        }
    }

    bool isAvailable() const {
        std::lock_guard lock(m_mutex);
        return m_failure.isEmpty();
    }
    QString failure() const {
        std::lock_guard lock(m_mutex);
        return m_failure;
    }
    int workers() const { return m_workers; }

    void releaseEngines() {
        std::vector<Engine> idle;
        {
            std::lock_guard lock(m_mutex);
            idle.swap(m_idle[0]);
            std::move(m_idle[1].begin(), m_idle[1].end(), std::back_inserter(idle));
            m_idle[1].clear();
        }
        // Ended outside the lock: each end frees its model.
        if (idle.empty()) return;
        idle.clear();
        // Engines ran, so the library is loaded: its code, and that of the libraries it brought,
        // leaves this process until the next recognition calls into it.
        if (const TesseractLibrary* tess = tesseractLibrary()) releaseCodePagesOf(tess->files);
    }

    int idleEngines() const {
        std::lock_guard lock(m_mutex);
        return int(m_idle[0].size() + m_idle[1].size());
    }

    QList<RecognizedLine> recognize(const QImage& image, TextRecognitionLevel level) {
        if (const QString reason = failure(); !reason.isEmpty()) throw TextRecognitionError(reason);
        if (!tesseractLibrary())
            throw TextRecognitionError(
                QStringLiteral("Text recognition is unavailable: %1 could not be loaded (Debian "
                               "package libtesseract5).")
                    .arg(QLatin1String(kTesseractLibrary)));
        if (image.isNull() || image.width() <= 0 || image.height() <= 0)
            throw TextRecognitionError(QStringLiteral("The image cannot be read."));
        const QImage grey = TextRegionFinder::grey(image);
        if (grey.isNull()) throw TextRecognitionError(QStringLiteral("The image cannot be read."));
        const std::vector<TextRegion> found = TextRegionFinder::findLines(grey);
        const std::vector<Unit> units = readingUnits(grey, found);
        std::vector<UnitRead> results(units.size());
        // Larger lines first, so the last jobs to start are short ones.
        std::vector<size_t> order(units.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&units](size_t a, size_t b) {
            const QRect& p = units[a].region.box;
            const QRect& q = units[b].region.box;
            return p.width() * p.height() > q.width() * q.height();
        });

        std::mutex doneMutex;
        std::condition_variable doneSignal;
        size_t remaining = units.size();
        std::exception_ptr error;
        const bool background = callerIsBackground();
        QThreadPool& threads = background ? m_background : m_foreground;
        for (size_t index : order) {
            threads.start([&, index] {
                std::exception_ptr failure;
                prepareWorkerThread(background);
                try {
                    results[index] = readUnit(grey, units[index], level, background);
                } catch (...) {
                    failure = std::current_exception();
                }
                std::lock_guard lock(doneMutex);
                if (failure && !error) error = failure;
                if (--remaining == 0) doneSignal.notify_all();
            });
        }
        {
            // From here on the caller only waits. A thread of Qt's global pool, where background
            // tasks run, lends its place to other tasks meanwhile, so that a capture's work never
            // queues behind a recognition that is only being waited for.
            // The global pool is gone once the application is closing down: a reading still
            // running on the idle pool then ends as usual.
            QThreadPool* const shared = QThreadPool::globalInstance();
            const bool lent = shared != nullptr && shared->contains(QThread::currentThread());
            if (lent) shared->releaseThread();
            {
                std::unique_lock lock(doneMutex);
                doneSignal.wait(lock, [&] { return remaining == 0; });
            }
            if (lent) shared->reserveThread();
        }
        if (error) std::rethrow_exception(error);
        return linesOfText(grey, units, results, found.size(), level, m_options.matchGlyphs);
    }

private:
    // An engine of its own for the running job: an idle one of its priority, or a new one when
    // every such engine is busy (never more than there are workers of that priority).
    Engine checkout(bool background) {
        {
            std::lock_guard lock(m_mutex);
            if (!m_failure.isEmpty()) throw TextRecognitionError(m_failure);
            std::vector<Engine>& idle = m_idle[background ? 1 : 0];
            if (!idle.empty()) {
                Engine engine = std::move(idle.back());
                idle.pop_back();
                return engine;
            }
        }
        const TesseractLibrary& tess = *tesseractLibrary();
        Engine engine(tess.TessBaseAPICreate());
        // No dictionaries: the text is read as it stands, without language correction.
        char zero[] = "0";
        char* const off = zero;
        char* names[] = {
            const_cast<char*>("load_system_dawg"),  const_cast<char*>("load_freq_dawg"),
            const_cast<char*>("load_punc_dawg"),    const_cast<char*>("load_number_dawg"),
            const_cast<char*>("load_unambig_dawg"), const_cast<char*>("load_bigram_dawg")};
        char* values[std::size(names)];
        std::fill(std::begin(values), std::end(values), off);
        const QByteArray directory = QFile::encodeName(m_modelDirectory);
        const QByteArray language = m_options.language.toUtf8();
        if (!engine ||
            tess.TessBaseAPIInit4(engine.get(), directory.constData(), language.constData(),
                                  tesseract::OEM_LSTM_ONLY, nullptr, 0, names, values,
                                  std::size(names), false) != 0) {
            std::lock_guard lock(m_mutex);
            m_failure = QStringLiteral(
                            "Text recognition is unavailable: the language model in "
                            "%1 could not be loaded.")
                            .arg(m_modelDirectory);
            throw TextRecognitionError(m_failure);
        }
        // Dark lines are inverted before they get here; the engine's own second pass over
        // inverted words only costs time.
        tess.TessBaseAPISetVariable(engine.get(), "tessedit_do_invert", "0");
        tess.TessBaseAPISetVariable(engine.get(), "debug_file", "/dev/null");
        return engine;
    }

    void checkin(Engine engine, bool background) {
        std::lock_guard lock(m_mutex);
        m_idle[background ? 1 : 0].push_back(std::move(engine));
    }

    // What the engine reads of one unit, corrected by the glyphs' marks where it can be; on the
    // unit's worker.
    UnitRead readUnit(const QImage& grey, const Unit& unit, TextRecognitionLevel level,
                      bool background) {
        const TextRegion& region = unit.region;
        UnitRead unitRead;
        unitRead.prepared = TextRegionFinder::prepare(grey, region, scaleOf(grey, region, level));
        const TextRegionFinder::Prepared& prepared = unitRead.prepared;
        const TesseractLibrary& tess = *tesseractLibrary();
        Engine engine = checkout(background);
        struct Return {
            Pool* pool;
            Engine* engine;
            bool background;
            ~Return() {
                tesseractLibrary()->TessBaseAPIClear(engine->get());
                pool->checkin(std::move(*engine), background);
            }
        } giveBack{this, &engine, background};

        TessBaseAPI* const api = engine.get();
        // One line; or a block of rows: the lines of a block, or rows of small type set close
        // together found as one taller line, which the engine parts again.
        const bool rows = unit.block || (region.textHeight > 0 &&
                                         4 * region.box.height() > 5 * region.textHeight);
        tess.TessBaseAPISetPageSegMode(
            api, rows ? tesseract::PSM_SINGLE_BLOCK : tesseract::PSM_SINGLE_LINE);
        tess.TessBaseAPISetImage(api, prepared.image.constBits(), prepared.image.width(),
                                 prepared.image.height(), 1, int(prepared.image.bytesPerLine()));
        tess.TessBaseAPISetSourceResolution(api, int(96 * prepared.scale));
        if (tess.TessBaseAPIRecognize(api, nullptr) != 0)
            throw TextRecognitionError(QStringLiteral("Text recognition failed on the image."));
        const std::unique_ptr<TessResultIterator, IteratorDeleter> it(
            tess.TessBaseAPIGetIterator(api));
        if (!it) return unitRead;
        const TessPageIterator* const page = tess.TessResultIteratorGetPageIteratorConst(it.get());
        using tesseract::RIL_SYMBOL;
        using tesseract::RIL_TEXTLINE;
        using tesseract::RIL_WORD;
        int left = 0, top = 0, right = 0, bottom = 0;
        UnitSymbols readLines;
        std::vector<ReadSymbol> symbols;
        do {
            // No text where the iterator stands on nothing (an empty line or word).
            const std::unique_ptr<char, TextDeleter> text(
                tess.TessResultIteratorGetUTF8Text(it.get(), RIL_SYMBOL));
            if (!text) continue;
            if (tess.TessPageIteratorIsAtBeginningOf(page, RIL_TEXTLINE)) {
                if (!symbols.empty()) readLines.push_back(std::move(symbols));
                symbols.clear();
            }
            ReadSymbol symbol;
            symbol.text = QString::fromUtf8(text.get());
            if (tess.TessPageIteratorBoundingBox(page, RIL_SYMBOL, &left, &top, &right, &bottom) &&
                right > left && bottom > top)
                symbol.box = QRect(QPoint(left, top), QPoint(right - 1, bottom - 1));
            symbol.startsWord = tess.TessPageIteratorIsAtBeginningOf(page, RIL_WORD);
            if (symbol.startsWord) {
                if (tess.TessPageIteratorBoundingBox(page, RIL_WORD, &left, &top, &right,
                                                     &bottom) &&
                    right > left && bottom > top)
                    symbol.wordBox = QRect(QPoint(left, top), QPoint(right - 1, bottom - 1));
                symbol.wordConfidence = std::clamp(
                    tess.TessResultIteratorConfidence(it.get(), RIL_WORD) / 100.0f, 0.0f, 1.0f);
            }
            symbols.push_back(std::move(symbol));
        } while (tess.TessResultIteratorNext(it.get(), RIL_SYMBOL));
        if (!symbols.empty()) readLines.push_back(std::move(symbols));
        unitRead.symbols = std::move(readLines);
        correctUnitRead(unitRead, grey, region);
        return unitRead;
    }

    Options m_options;
    int m_workers = 1;
    QString m_modelDirectory;
    mutable std::mutex m_mutex;
    QString m_failure;
    // The engines not in use: those of the workers of normal priority, those of the background
    // ones. Each keeps its own, so that what the user waits for finds a started engine while
    // the enrichment has every one of its own busy.
    std::vector<Engine> m_idle[2];
    // Declared last: destroyed first, so running jobs end before the engines go. The workers of
    // background recognitions (idle priority) and those of the rest (normal priority): a thread
    // cannot raise its priority again.
    QThreadPool m_background;
    QThreadPool m_foreground;
};

TesseractTextRecognitionEngine::TesseractTextRecognitionEngine(Options options)
    : m_pool(std::make_unique<Pool>(std::move(options))) {}

TesseractTextRecognitionEngine::~TesseractTextRecognitionEngine() = default;

QList<RecognizedLine> TesseractTextRecognitionEngine::recognize(const QImage& image,
                                                                TextRecognitionLevel level) const {
    return m_pool->recognize(image, level);
}

bool TesseractTextRecognitionEngine::isAvailable() const {
    return m_pool->isAvailable();
}

QString TesseractTextRecognitionEngine::unavailableReason() const {
    return m_pool->failure();
}

int TesseractTextRecognitionEngine::workerCount() const {
    return m_pool->workers();
}

void TesseractTextRecognitionEngine::releaseEngines() const {
    m_pool->releaseEngines();
}

int TesseractTextRecognitionEngine::startedEngines() const {
    return m_pool->idleEngines();
}

QStringList TesseractTextRecognitionEngine::modelSearchPath() {
    QStringList directories;
    const QString prefix = qEnvironmentVariable("TESSDATA_PREFIX");
    if (!prefix.isEmpty()) {
        directories << QDir::cleanPath(prefix)
                    << QDir::cleanPath(prefix + QStringLiteral("/tessdata"));
    }
    directories << QStringLiteral("/usr/share/tesseract-ocr/5/tessdata")
                << QStringLiteral("/usr/share/tesseract-ocr/4.00/tessdata")
                << QStringLiteral("/usr/share/tessdata")
                << QStringLiteral("/usr/local/share/tessdata");
    return directories;
}

std::optional<QString> TesseractTextRecognitionEngine::findModelDirectory(
    const QString& language, const QStringList& directories) {
    for (const QString& directory : directories) {
        const QFileInfo model(QDir(directory), language + QStringLiteral(".traineddata"));
        if (model.isFile() && model.isReadable() && model.size() > 0)
            return QDir::cleanPath(directory);
    }
    return std::nullopt;
}

}  // namespace tavrine
