// Recognised text through the personal-data detector: one line per line feed. Whatever the lines
// hold, a line is left unscanned only when it is longer than the detector takes, every finding is
// masked, boxed inside the image and carries its line's confidence, and the scan takes little
// time: a line that makes a pattern slow fails the check on unscanned lines (its matcher meets
// its step bound), and work that grows too fast for the input fails the processor-time limit.
#include "FuzzSupport.h"
#include "enrichment/PIIDetector.h"

using namespace tavrine;

namespace {

float confidenceOf(qsizetype line) {
    return static_cast<float>(line % 10) / 10.0f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::ensureApplication();
    const QStringList texts = QString::fromUtf8(fuzz::bytes(data, size)).split(QLatin1Char('\n'));
    const double height = 1.0 / static_cast<double>(texts.size());
    QList<PIIDetectorObservation> lines;
    for (qsizetype i = 0; i < texts.size(); ++i) {
        const QRectF box(0.0, static_cast<double>(i) * height, 1.0, height);
        // Every other line tells the boxes of its ranges, reaching outside the image at will.
        TextRangeBoxFunction ranges;
        if (i % 2 == 1)
            ranges = [box](qsizetype start, qsizetype length) -> std::optional<QRectF> {
                if (length % 3 == 0) return std::nullopt;
                return QRectF(static_cast<double>(start) / 100.0 - 0.5, box.y(),
                              static_cast<double>(length) / 50.0, box.height());
            };
        lines.append({texts[i], box, confidenceOf(i), ranges});
    }

    const fuzz::ProcessorTimeLimit limit(2.0);
    const PIIDetector::Scan scan = PIIDetector::scan(lines);
    limit.check("the scan");
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const bool tooLong = lines[i].text.size() > PIIDetector::maximumLineLength;
        FUZZ_CHECK(scan.unscannedLines.contains(i) == tooLong);
    }
    for (const PIIDetection& finding : scan.detections) {
        FUZZ_CHECK(finding.text.contains(QLatin1String("***")));
        const QRectF& b = finding.boundingBox;
        FUZZ_CHECK(b.x() >= 0.0 && b.y() >= 0.0 && b.width() >= 0.0 && b.height() >= 0.0);
        FUZZ_CHECK(b.x() + b.width() <= 1.0 + 1e-9 && b.y() + b.height() <= 1.0 + 1e-9);
        // Its box stays on its line, which was scanned and gave its confidence.
        const qsizetype line = qRound64(b.y() / height);
        FUZZ_CHECK(line >= 0 && line < lines.size() && !scan.unscannedLines.contains(line));
        FUZZ_CHECK(finding.confidence == confidenceOf(line));
    }

    // detect gives the same findings, or says how many lines it could not scan.
    try {
        const QList<PIIDetection> detected = PIIDetector::detect(lines);
        FUZZ_CHECK(scan.isComplete());
        FUZZ_CHECK(detected.size() == scan.detections.size());
    } catch (const PIIScanIncomplete& incomplete) {
        FUZZ_CHECK(incomplete.unscannedLines() == scan.unscannedLines.size());
    }

    // The checks and masks on whole lines, as a direct caller may use them.
    for (const QString& text : texts) {
        if (text.size() > PIIDetector::maximumLineLength) continue;
        for (PIIType type : allPIITypes()) {
            (void)PIIDetector::validate(text, type);
            FUZZ_CHECK(PIIDetector::mask(text, type).contains(QLatin1String("***")));
        }
    }
    return 0;
}
