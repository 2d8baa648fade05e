// The enrichment of a saved screenshot: every way a job can end, with the recogniser, the
// language model and the stores faked, and what each way leaves in the history record, the
// preview phase, the status line and the log.
#include <gtest/gtest.h>

#include <QImage>
#include <QStringList>
#include <QTest>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "FakeTime.h"
#include "LogCapture.h"
#include "TestEnvironment.h"
#include "enrichment/CaptureEnrichmentCoordinator.h"
#include "enrichment/CaptureEnrichmentService.h"
#include "enrichment/OCRTextRecognizer.h"
#include "enrichment/PIIDetector.h"
#include "enrichment/SmartMetadataGenerator.h"
#include "fakes/FakeEmbeddingStoring.h"
#include "fakes/FakeHistoryPersisting.h"
#include "fakes/FakeLanguageModelSession.h"
#include "fakes/FakeTextRecognitionEngine.h"
#include "model/AppSettings.h"
#include "model/AppState.h"
#include "model/ProcessedScreenshot.h"
#include "model/ScreenshotItem.h"
#include "platform/foundation/UserDefaults.h"

namespace tavrine::test {
namespace {

using Phase = CapturePreviewPhase;
using Service = CaptureEnrichmentService;

// Holds one e-mail address, so a scan of this line alone gives exactly one finding; the plain line
// gives none. The rows of the table below rely on that difference.
const QString kEmailLine = QStringLiteral("Write to ana.lopez@example.com today");
const QString kPlainLine = QStringLiteral("Quarterly budget review");
// The language model's answer in the labelled form the generator parses. The tests expect its tags
// to come out as the list "budget", "review".
const QString kReply =
    QStringLiteral("FILENAME: budget-review\nSUMMARY: A budget review.\nTAGS: budget, review");

RecognizedLine line(const QString& text) {
    return RecognizedLine{text, QRectF(10, 10, 200, 12), 0.9f, {}};
}

// Wraps a member of the job's record so that each call is written down before it runs.
template <typename R, typename... A>
std::function<R(A...)> recorded(std::function<R(A...)> f, QStringList* calls, QString name) {
    // The name is noted when the member is called, not when its task finishes, so a call that
    // later throws is still listed. The wrapper keeps a bare pointer to the list, which therefore
    // has to outlive the job.
    return [f = std::move(f), calls, name](A... args) -> R {
        *calls << name;
        return f(std::move(args)...);
    };
}

// The order of the members matters. The service is built from work(), which copies the recogniser
// and the generator, and these are built from the engine, the session and the clock. Moving the
// service above any of them would make it read members not yet constructed.
class CaptureEnrichmentServiceTest : public ::testing::Test {
protected:
    CaptureEnrichmentServiceTest() {
        engine->lines = {};
        session->reply = kReply;
    }
    // Timers and callbacks may still be waiting when a test ends, for example after a failed
    // assertion. The clock is moved on an hour and run here, in the destructor's body, because the
    // members that such callbacks use still exist at this point.
    ~CaptureEnrichmentServiceTest() override {
        time.advance(Milliseconds(3'600'000));
        time.runPending();
    }

    // Each call gives a new id, so shots made in one test never share a record. The size reappears
    // in the expected log text "image=320x200", and the application and window names in the
    // metadata prompt.
    std::shared_ptr<ProcessedScreenshot> makeShot() {
        QImage image(320, 200, QImage::Format_RGB32);
        image.fill(Qt::white);
        CaptureContext context;
        context.sourceAppName = QStringLiteral("Spreadsheet");
        context.sourceWindowTitle = QStringLiteral("Budget 2027");
        return std::make_shared<ProcessedScreenshot>(QUuid::createUuid(), image, context);
    }

    // Runs while the fixture's own members are being initialised, as an argument of the service.
    // The recogniser and generator are copied into the lambdas as shared pointers, while the fault
    // switches are read through the fixture at each call, so a test can change them without
    // building a new service.
    Service::Work work() {
        Service::Work w;
        std::shared_ptr<const OCRTextRecognizer> r = recognizer;
        w.recognizeText = [r](QImage image) { return r->recognizeText(std::move(image)); };
        w.recognizeTextObservations = [r](QImage image) {
            return r->recognizeObservations(std::move(image));
        };
        // This lambda is itself a coroutine, so its captured pointer lives in the function object
        // and not in the coroutine's frame. The record holding the function has to stay alive
        // until the task has ended.
        w.detectPII =
            [this](QList<OCRObservation> observations) -> QCoro::Task<QList<PIIDetection>> {
            // Thrown inside the coroutine, the error is kept in the task and comes out where the
            // job awaits it, as a failure of a real detector would.
            if (detectorFails) throw std::runtime_error("detector unavailable");
            co_return PIIDetector::detect(observations);
        };
        w.embedText = [this](QString text) -> QCoro::Task<std::optional<EmbeddingVector>> {
            // Runs in the middle of the job, when the text has been recognised and the vector has
            // not yet been returned. A test uses it to change the history at just that moment.
            if (whileEmbedding) whileEmbedding();
            // An error that quotes what it was given, as a careless model might.
            if (embeddingThrows) throw std::runtime_error(text.toStdString());
            std::optional<EmbeddingVector> vector = embedding;
            co_return vector;
        };
        std::shared_ptr<const SmartMetadataGenerator> g = generator;
        w.generateMetadata = [g](QString text, std::optional<QString> app,
                                 std::optional<QString> title) {
            return g->generate(std::move(text), std::move(app), std::move(title));
        };
        return w;
    }

    // The job's record over the real state, each member recording its calls.
    Service::Dependencies recordedDependencies() {
        // Starts from the members the service itself would use and replaces them one by one with
        // recording wrappers, so the job still acts on the real state. A member added to the
        // record has to be wrapped here too, or its calls will not appear in the compared list.
        Service::Dependencies d = service.makeDependencies();
        d.recognizeText = recorded(d.recognizeText, &calls, "recognizeText");
        d.recognizeTextObservations =
            recorded(d.recognizeTextObservations, &calls, "recognizeTextObservations");
        d.detectPII = recorded(d.detectPII, &calls, "detectPII");
        d.embedText = recorded(d.embedText, &calls, "embedText");
        d.generateMetadata = recorded(d.generateMetadata, &calls, "generateMetadata");
        d.updateOCRText = recorded(d.updateOCRText, &calls, "updateOCRText");
        d.setPIIResult = recorded(d.setPIIResult, &calls, "setPIIResult");
        d.setPreviewPhase = recorded(d.setPreviewPhase, &calls, "setPreviewPhase");
        d.piiDetectionEnabled = recorded(d.piiDetectionEnabled, &calls, "piiDetectionEnabled");
        d.semanticSearchEnabled =
            recorded(d.semanticSearchEnabled, &calls, "semanticSearchEnabled");
        d.smartMetadataEnabled = recorded(d.smartMetadataEnabled, &calls, "smartMetadataEnabled");
        d.storeEmbedding = recorded(d.storeEmbedding, &calls, "storeEmbedding");
        d.metadataContext = recorded(d.metadataContext, &calls, "metadataContext");
        d.applyMetadata = recorded(d.applyMetadata, &calls, "applyMetadata");
        d.setStatusMessage = recorded(d.setStatusMessage, &calls, "setStatusMessage");
        return d;
    }

    // Runs one job to its end, pumping the event loop and the fake clock.
    bool runJob(const QUuid& id, const QImage& image, CancelToken token) {
        // Shared between this function and the coroutine, so that a job which outlasts the wait
        // can still set it after this function has returned.
        auto done = std::make_shared<bool>(false);
        // The lambda captures nothing and takes what it needs as parameters. Parameters are moved
        // or copied into the coroutine's frame, whereas captures would be gone with the temporary
        // lambda at the end of this statement, while the job may still be suspended.
        [](Service::Dependencies d, QUuid i, QImage img, CancelToken t,
           std::shared_ptr<bool> flag) -> QCoro::Task<void> {
            QCoro::Task<void> job = Service::runJob(std::move(d), i, std::move(img), t);
            // If the job throws, the exception leaves the coroutine here and the flag stays false,
            // so the wait times out and runJob returns false.
            co_await job;
            *flag = true;
        }(recordedDependencies(), id, image, token, done);
        return QTest::qWaitFor(
            [&] {
                // Runs what is already due but does not move the clock. A job that waits for a
                // delay needs the test to advance the time itself.
                time.runPending();
                return *done;
            },
            test::kEventWaitMs);
    }

    // Returns null when the id is not in the history. The pointer leads into the history's own
    // list, so it should be fetched again after the history has changed, as the tests below do.
    const ScreenshotItem* record(const QUuid& id) const {
        for (const ScreenshotItem& item : state.recentScreenshots())
            if (item.id == id) return &item;
        return nullptr;
    }

    FakeTime time;
    LogCapture logs;
    // Settings and state share this store in memory, so nothing carries over from one test to the
    // next.
    std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::shared_ptr<FakeEmbeddingStoring> store = std::make_shared<FakeEmbeddingStoring>();
    // The state gets the same embedding store object that the tests inspect through `store`, and
    // the same fake clock that drives the service.
    AppState state{*defaults,
                   makeTempFolder(QStringLiteral("data")) + QStringLiteral("/history.enc"),
                   std::make_shared<FakeHistoryPersisting>(),
                   store,
                   time,
                   time};
    AppSettings settings{*defaults, time};
    std::shared_ptr<FakeTextRecognitionEngine> engine =
        std::make_shared<FakeTextRecognitionEngine>();
    std::shared_ptr<const OCRTextRecognizer> recognizer =
        std::make_shared<const OCRTextRecognizer>(engine);
    std::shared_ptr<FakeLanguageModelSession> session =
        std::make_shared<FakeLanguageModelSession>(time);
    std::shared_ptr<const SmartMetadataGenerator> generator =
        std::make_shared<const SmartMetadataGenerator>(
            SmartMetadataGenerator::Dependencies{session, &time, false});
    bool detectorFails = false;
    // A vector of length one, since 0.36 + 0.64 = 1.
    std::optional<EmbeddingVector> embedding = EmbeddingVector{0.6, 0.8};
    bool embeddingThrows = false;
    std::function<void()> whileEmbedding;
    // Work started through the service's own enrich() uses the service's own members, not the
    // recording ones, so `calls` is filled only by jobs that go through runJob().
    Service service{state, settings, time, std::make_shared<CaptureEnrichmentCoordinator>(2),
                    work()};
    QStringList calls;
};

TEST_F(CaptureEnrichmentServiceTest, EveryExitLeavesItsPhaseStatusRecordAndCalls) {
    const QString cancelled = Service::cancelledMessage;
    const QString unscanned = Service::scanUnavailableMessage;
    // The calls of a complete embedding step and of a complete metadata step, in order. Rows that
    // go through a step add the whole list; rows that leave it early spell out the calls made up
    // to that point.
    const QStringList embed = {"semanticSearchEnabled", "embedText", "storeEmbedding"};
    const QStringList metadata = {"smartMetadataEnabled", "metadataContext", "generateMetadata",
                                  "applyMetadata"};
    // The first fields set up the fakes and settings, the rest state what must be left behind. The
    // defaults describe a job with both optional steps on and no faults, and an outcome with no
    // status, findings, embedding or name, so each row gives only what differs.
    struct Case {
        const char* name;
        bool scan;
        QList<RecognizedLine> lines;
        bool recognitionFails = false;
        bool scanFails = false;
        // The token is cancelled before the job starts. The rows show that recognition, and the
        // scan if it is on, are still called, and that the result is then dropped.
        bool cancel = false;
        bool semantic = true;
        bool smartMetadata = true;
        bool metadataNone = false;
        // Expected.
        std::optional<QString> scanFailure;  // what the error line says of the scan
        std::optional<Phase> phase;          // none: left as enrichmentPending
        QString status;
        std::optional<QString> text;
        int findings = 0;
        bool embedded = false;
        bool named = false;
        QStringList calls;
    };
    // The recognised lines are joined with a newline and stored as one text.
    const QString both = kEmailLine + QLatin1Char('\n') + kPlainLine;
    // One character over the limit, the smallest length that cannot be scanned in full. Its row
    // also holds a normal line, so the expected message counts exactly one line.
    const QString tooLong(PIIDetector::maximumLineLength + 1, QLatin1Char('a'));
    const QString detectorUnavailable = QStringLiteral("detector unavailable");
    // The scan setting is asked first and picks the recogniser call: plain text when off,
    // observations with positions when on. Without text the job goes straight to the phase and
    // does not even ask for the other settings. A failed scan does not stop the job: the status is
    // set before the text is stored, embedding and metadata follow, and the final phase is
    // piiScanFailed. A clean scan skips setPIIResult. A cancelled job stores no text; if
    // recognition failed as well, it writes no phase either.
    const Case cases[] = {
        {.name = "text, scan off",
         .scan = false,
         .lines = {line(kPlainLine)},
         .phase = Phase::enrichmentComplete,
         .text = kPlainLine,
         .embedded = true,
         .named = true,
         .calls = QStringList{"piiDetectionEnabled", "recognizeText", "updateOCRText"} + embed +
                  metadata + QStringList{"setPreviewPhase"}},
        {.name = "text with findings",
         .scan = true,
         .lines = {line(kEmailLine), line(kPlainLine)},
         .phase = Phase::enrichmentComplete,
         .text = both,
         .findings = 1,
         .embedded = true,
         .named = true,
         .calls = QStringList{"piiDetectionEnabled", "recognizeTextObservations", "detectPII",
                              "updateOCRText", "setPIIResult"} +
                  embed + metadata + QStringList{"setPreviewPhase"}},
        {.name = "text, clean scan",
         .scan = true,
         .lines = {line(kPlainLine)},
         .phase = Phase::enrichmentComplete,
         .text = kPlainLine,
         .embedded = true,
         .named = true,
         .calls = QStringList{"piiDetectionEnabled", "recognizeTextObservations", "detectPII",
                              "updateOCRText"} +
                  embed + metadata + QStringList{"setPreviewPhase"}},
        {.name = "no text, scan on",
         .scan = true,
         .lines = {},
         .phase = Phase::enrichmentComplete,
         .text = std::nullopt,
         .calls = {"piiDetectionEnabled", "recognizeTextObservations", "detectPII",
                   "setPreviewPhase"}},
        {.name = "no text, scan off",
         .scan = false,
         .lines = {},
         .phase = Phase::enrichmentComplete,
         .text = std::nullopt,
         .calls = {"piiDetectionEnabled", "recognizeText", "setPreviewPhase"}},
        {.name = "scan failure with text",
         .scan = true,
         .lines = {line(kEmailLine)},
         .scanFails = true,
         .scanFailure = detectorUnavailable,
         .phase = Phase::piiScanFailed,
         .status = unscanned,
         .text = kEmailLine,
         .embedded = true,
         .named = true,
         .calls = QStringList{"piiDetectionEnabled", "recognizeTextObservations", "detectPII",
                              "setStatusMessage", "updateOCRText"} +
                  embed + metadata + QStringList{"setPreviewPhase"}},
        {.name = "scan failure without text",
         .scan = true,
         .lines = {},
         .scanFails = true,
         .scanFailure = detectorUnavailable,
         .phase = Phase::piiScanFailed,
         .status = unscanned,
         .text = std::nullopt,
         .calls = {"piiDetectionEnabled", "recognizeTextObservations", "detectPII",
                   "setStatusMessage", "setPreviewPhase"}},
        {.name = "a line too long to scan is no clean line",
         .scan = true,
         .lines = {line(kPlainLine), line(tooLong)},
         .scanFailure = QStringLiteral("1 line of the text could not be scanned in full"),
         .phase = Phase::piiScanFailed,
         .status = unscanned,
         .text = kPlainLine + QLatin1Char('\n') + tooLong,
         .embedded = true,
         .named = true,
         .calls = QStringList{"piiDetectionEnabled", "recognizeTextObservations", "detectPII",
                              "setStatusMessage", "updateOCRText"} +
                  embed + metadata + QStringList{"setPreviewPhase"}},
        {.name = "recognition failure",
         .scan = false,
         .lines = {line(kPlainLine)},
         .recognitionFails = true,
         .phase = Phase::enrichmentFailed,
         .text = std::nullopt,
         .calls = {"piiDetectionEnabled", "recognizeText", "setPreviewPhase"}},
        {.name = "recognition failure with the scan on",
         .scan = true,
         .lines = {line(kEmailLine)},
         .recognitionFails = true,
         .phase = Phase::enrichmentFailed,
         .text = std::nullopt,
         .calls = {"piiDetectionEnabled", "recognizeTextObservations", "setPreviewPhase"}},
        {.name = "recognition failure, cancelled",
         .scan = false,
         .lines = {line(kPlainLine)},
         .recognitionFails = true,
         .cancel = true,
         .phase = std::nullopt,
         .text = std::nullopt,
         .calls = {"piiDetectionEnabled", "recognizeText"}},
        {.name = "cancelled after recognition",
         .scan = true,
         .lines = {line(kEmailLine)},
         .cancel = true,
         .phase = Phase::enrichmentFailed,
         .status = cancelled,
         .text = std::nullopt,
         .calls = {"piiDetectionEnabled", "recognizeTextObservations", "detectPII",
                   "setStatusMessage", "setPreviewPhase"}},
        {.name = "embedding off",
         .scan = false,
         .lines = {line(kPlainLine)},
         .semantic = false,
         .phase = Phase::enrichmentComplete,
         .text = kPlainLine,
         .named = true,
         .calls = QStringList{"piiDetectionEnabled", "recognizeText", "updateOCRText",
                              "semanticSearchEnabled"} +
                  metadata + QStringList{"setPreviewPhase"}},
        {.name = "metadata off",
         .scan = false,
         .lines = {line(kPlainLine)},
         .smartMetadata = false,
         .phase = Phase::enrichmentComplete,
         .text = kPlainLine,
         .embedded = true,
         .calls = QStringList{"piiDetectionEnabled", "recognizeText", "updateOCRText"} + embed +
                  QStringList{"smartMetadataEnabled", "setPreviewPhase"}},
        {.name = "metadata none",
         .scan = false,
         .lines = {line(kPlainLine)},
         .metadataNone = true,
         .phase = Phase::enrichmentComplete,
         .text = kPlainLine,
         .embedded = true,
         .calls = QStringList{"piiDetectionEnabled", "recognizeText", "updateOCRText"} + embed +
                  QStringList{"smartMetadataEnabled", "metadataContext", "generateMetadata",
                              "setPreviewPhase"}}};
    // The rows share one fixture, so whatever an earlier row left in the call list, log, status
    // line, fakes and settings is reset before the next job. Records, findings and stored vectors
    // do pile up, and are told apart by id or by a count taken beforehand.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        logs.clear();
        // Goes directly to the state, not through the recorded member, so it does not count as a
        // call. Without it the status of the previous row would still stand in rows that expect
        // none.
        state.setStatusMessage(QString());
        engine->lines = c.lines;
        engine->failure =
            c.recognitionFails ? std::optional<QString>(QStringLiteral("no model")) : std::nullopt;
        detectorFails = c.scanFails;
        session->reply = c.metadataNone ? QString() : kReply;
        settings.setAutoDetectPII(c.scan);
        settings.setSemanticSearchEnabled(c.semantic);
        settings.setSmartMetadataEnabled(c.smartMetadata);
        // Inserts from earlier rows stay in the fake, so this row's share is the difference: a row
        // that embeds adds one, the others add none.
        const std::size_t upsertsBefore = store->upserts.size();

        const auto shot = makeShot();
        // runJob() works on a record that is already in the history and does not add one, unlike
        // enrich(). The record has to exist before the job tries to write its text.
        state.addScreenshot(*shot);
        // Sets the value that a job writing no phase must leave in place. Rows with an empty
        // expected phase are compared with this one.
        state.setPreviewPhase(Phase::enrichmentPending, shot->id());
        CancelSource source;
        if (c.cancel) source.cancel();
        ASSERT_TRUE(runJob(shot->id(), shot->cgImage(), source.token()));

        // Compares the order as well as the set of calls, so a setting read too early or a step
        // run after the final phase fails here.
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(state.previewPhasesByScreenshotID().value(shot->id()),
                  c.phase.value_or(Phase::enrichmentPending));
        EXPECT_EQ(state.statusMessage(), c.status);
        const ScreenshotItem* item = record(shot->id());
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->ocrText, c.text);
        // Looking up an id without findings gives an empty result, so the same line covers rows
        // with one finding and rows with none.
        EXPECT_EQ(state.piiResultsByScreenshotID().value(shot->id()).detections.size(), c.findings);
        // The last result is kept across rows, so it is checked only where this job must have
        // replaced it.
        if (c.findings > 0) {
            ASSERT_TRUE(state.lastPIIResult().has_value());
            EXPECT_EQ(state.lastPIIResult()->screenshotID, shot->id());
            EXPECT_EQ(state.lastPIIResult()->detections.front().type, PIIType::email);
        }
        EXPECT_EQ(store->upserts.size(), upsertsBefore + (c.embedded ? 1 : 0));
        // The version is set on the record only where the store received the vector, so the two
        // checks have to agree.
        EXPECT_EQ(item->embeddingVersion,
                  c.embedded ? std::optional<qint64>(1) : std::optional<qint64>());
        if (c.embedded) {
            EXPECT_EQ(store->upserts.back().id, shot->id());
            // The hash covers the whole stored text, including the joining newline when there are
            // several lines. Rows marked as embedded also give a text, so it can be read here.
            EXPECT_EQ(store->upserts.back().textHash, Service::textHash(*c.text));
        }
        EXPECT_EQ(item->smartFileName.has_value(), c.named);
        if (c.named) {
            EXPECT_EQ(item->autoTags, QStringList({"budget", "review"}));
        }

        // A failure that arrives after cancellation is left out: that row expects no phase and
        // makes no demand on this log line.
        if (c.recognitionFails && !c.cancel) {
            EXPECT_TRUE(logs.contains(QStringLiteral("OCR failed: no model")));
        }
        if (c.scanFailure) {
            EXPECT_TRUE(logs.contains(QStringLiteral("PII scan failed: ") + *c.scanFailure +
                                      QStringLiteral(" image=320x200")));
        }
        // An end that writes the final phase says so, with the phase and the job's duration;
        // one that writes none says nothing.
        const QString ended = QStringLiteral("Enrichment ended: phase=");
        if (c.phase) {
            // Only the word before the duration is checked, since the figure itself is not what
            // this test pins down.
            EXPECT_TRUE(logs.contains(ended + c.phase->rawValue() + QStringLiteral(" in ")));
        } else {
            EXPECT_FALSE(logs.contains(ended));
        }
        // Nothing recognised, asked or answered reaches the log.
        for (const LogRecord& r : logs.records()) {
            for (const QString& secret : {kEmailLine, kPlainLine, QStringLiteral("ana.lopez"),
                                          kReply, QStringLiteral("budget-review")})
                EXPECT_FALSE(r.fullMessage.contains(secret)) << qPrintable(r.fullMessage);
        }
    }
}

// Follows the context from the capture into the history record, and from there through the
// metadata step into the prompt sent to the language model.
TEST_F(CaptureEnrichmentServiceTest, TheMetadataRequestCarriesTheRecordsContext) {
    engine->lines = {line(kPlainLine)};
    settings.setSmartMetadataEnabled(true);
    const auto shot = makeShot();
    state.addScreenshot(*shot);
    ASSERT_TRUE(runJob(shot->id(), shot->cgImage(), {}));
    ASSERT_EQ(session->prompts.size(), 1);
    EXPECT_TRUE(
        session->prompts.front().contains(QStringLiteral("from Spreadsheet, window: Budget 2027")));
    EXPECT_TRUE(session->prompts.front().contains(kPlainLine));
}

// Covers the queued way in: enrich() adds the record itself and returns before recognition starts,
// so a test can still change the settings in between.
TEST_F(CaptureEnrichmentServiceTest, EnrichEntersTheHistoryAndReadsSettingsWhenTheJobRuns) {
    engine->lines = {line(kEmailLine)};
    settings.setAutoDetectPII(false);
    settings.setSemanticSearchEnabled(true);
    settings.setSmartMetadataEnabled(false);
    const auto shot = makeShot();
    state.setPreviewPhase(Phase::enrichmentPending, shot->id());

    service.enrich(shot);
    // The record is there at once, before any enrichment has run.
    ASSERT_NE(record(shot->id()), nullptr);
    EXPECT_FALSE(record(shot->id())->ocrText.has_value());
    EXPECT_TRUE(engine->calls().isEmpty());
    // A setting turned on while the job waits counts.
    settings.setAutoDetectPII(true);

    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            time.runPending();
            return state.previewPhasesByScreenshotID().value(shot->id()) ==
                   Phase::enrichmentComplete;
        },
        test::kEventWaitMs));
    EXPECT_EQ(record(shot->id())->ocrText, kEmailLine);
    // One capture means one pass of recognition, even though the scan was switched on after
    // queuing.
    ASSERT_EQ(engine->calls().size(), 1);
    EXPECT_EQ(engine->calls().front().level, TextRecognitionLevel::accurate);
    EXPECT_EQ(state.piiResultsByScreenshotID().value(shot->id()).detections.size(), 1);
    // The embedding's write ends the job's last asynchronous step before the phase.
    EXPECT_EQ(record(shot->id())->embeddingVersion, std::optional<qint64>(1));
    // One stored vector leads to one write of the store.
    EXPECT_EQ(store->persists, 1);
}

// The embedding step can fail in the model, at the insert or at the write. In each case the text
// already stored must stay, and the record must not claim an embedding.
TEST_F(CaptureEnrichmentServiceTest, AnErrorAfterRecognitionEndsTheJobAsFailed) {
    settings.setSemanticSearchEnabled(true);
    settings.setSmartMetadataEnabled(true);
    engine->lines = {line(kPlainLine)};
    const struct {
        const char* name;
        bool embeddingThrows = false;
        bool upsertThrows = false;
        bool persistThrows = false;
    } cases[] = {
        {.name = "the embedding model", .embeddingThrows = true},
        {.name = "the store's insert", .upsertThrows = true},
        {.name = "the store's write", .persistThrows = true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        // All three switches are set in each round, which also turns off the fault of the round
        // before.
        embeddingThrows = c.embeddingThrows;
        store->upsertThrows = c.upsertThrows;
        store->persistThrows = c.persistThrows;
        const auto shot = makeShot();
        state.setPreviewPhase(Phase::enrichmentPending, shot->id());

        // Through the queue, as every capture goes.
        service.enrich(shot);
        // Waits for any phase other than pending, so a job that ends wrongly reaches the
        // comparison below and shows its phase instead of running into the time limit.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                time.runPending();
                return state.previewPhasesByScreenshotID().value(shot->id()) !=
                       Phase::enrichmentPending;
            },
            test::kEventWaitMs));
        EXPECT_EQ(state.previewPhasesByScreenshotID().value(shot->id()), Phase::enrichmentFailed);
        EXPECT_EQ(record(shot->id())->ocrText, kPlainLine);
        // In the third round the insert succeeds and only the write fails; the version must still
        // be absent, because it is set after both.
        EXPECT_FALSE(record(shot->id())->embeddingVersion.has_value());
        EXPECT_TRUE(logs.contains(QStringLiteral("Enrichment failed at its embedding step: ")));
        EXPECT_TRUE(logs.contains(QStringLiteral("Enrichment ended: phase=enrichmentFailed")));
        // What the error says stays private: here it quotes the recognised text.
        for (const LogRecord& r : logs.records())
            EXPECT_FALSE(r.message.contains(kPlainLine)) << qPrintable(r.message);
    }
}

TEST_F(CaptureEnrichmentServiceTest, TheRecordClaimsAnEmbeddingOnlyOnceTheStoreHoldsIt) {
    settings.setSemanticSearchEnabled(true);
    settings.setSmartMetadataEnabled(false);
    engine->lines = {line(kPlainLine)};

    // The store refuses the vector.
    store->refuses = true;
    auto shot = makeShot();
    state.addScreenshot(*shot);
    ASSERT_TRUE(runJob(shot->id(), shot->cgImage(), {}));
    // Shows that the job did reach the storing step, so the missing version below comes from the
    // refusal and not from a step that was skipped.
    EXPECT_TRUE(calls.contains(QStringLiteral("storeEmbedding")));
    EXPECT_FALSE(record(shot->id())->embeddingVersion.has_value());
    // A refused vector changes nothing in the store, so no write may follow.
    EXPECT_EQ(store->persists, 0);
    store->refuses = false;

    // The screenshot leaves the history while its text is being embedded: no entry is stored
    // for it, which nothing would ever remove.
    shot = makeShot();
    state.addScreenshot(*shot);
    // The id is captured by value because `shot` is given another screenshot later in this test.
    // The deletion happens inside the embedding call, before storeEmbedding gets its turn.
    whileEmbedding = [this, id = shot->id()] { state.deleteScreenshot(id); };
    ASSERT_TRUE(runJob(shot->id(), shot->cgImage(), {}));
    whileEmbedding = nullptr;
    EXPECT_EQ(record(shot->id()), nullptr);
    // Covers both parts so far: neither the refused vector nor the one for the deleted screenshot
    // may be in the list.
    EXPECT_TRUE(store->upserts.empty());
    // The loss of the record is not an error: the job still runs to its end and reports
    // completion.
    EXPECT_EQ(state.previewPhasesByScreenshotID().value(shot->id()), Phase::enrichmentComplete);

    // There is no store at all.
    AppState storeless{*defaults,
                       makeTempFolder(QStringLiteral("data")) + QStringLiteral("/history.enc"),
                       std::make_shared<FakeHistoryPersisting>(),
                       nullptr,
                       time,
                       time};
    Service withoutStore{storeless, settings, time,
                         std::make_shared<CaptureEnrichmentCoordinator>(2), work()};
    shot = makeShot();
    storeless.addScreenshot(*shot);
    auto done = std::make_shared<bool>(false);
    // Calls the storing member alone instead of a whole job. If it threw because there is no
    // store, the flag would stay false and the wait below would fail, so this also checks that it
    // ends quietly.
    [](Service::Dependencies d, QUuid id, std::shared_ptr<bool> flag) -> QCoro::Task<void> {
        QCoro::Task<void> storing =
            d.storeEmbedding(id, EmbeddingVector{1, 0}, QStringLiteral("h"));
        co_await storing;
        *flag = true;
    }(withoutStore.makeDependencies(), shot->id(), done);
    ASSERT_TRUE(QTest::qWaitFor([&] { return *done; }, test::kEventWaitMs));
    EXPECT_FALSE(storeless.recentScreenshots().front().embeddingVersion.has_value());
}

// ---- A screenshot whose file now holds a masked image ----

const QString kCardLine = QStringLiteral("Card 4111 1111 1111 1111 due");
// The card line without its number. It has no finding and differs in text and hash, so each stored
// value can be traced to the pixels it was read from.
const QString kMaskedLine = QStringLiteral("Card due");

class RedactedReenrichmentTest : public CaptureEnrichmentServiceTest {
protected:
    // With the scan and both optional steps on, the first enrichment leaves text, findings, an
    // embedding and metadata behind, so there is something to clear in each place.
    RedactedReenrichmentTest() {
        settings.setAutoDetectPII(true);
        settings.setSemanticSearchEnabled(true);
        settings.setSmartMetadataEnabled(true);
    }
    // Returns at once if the phase already has the wanted value. To wait for a new job, the phase
    // must first have gone back to pending, which enriching again does before it returns.
    bool phaseBecomes(const QUuid& id, Phase phase) {
        return QTest::qWaitFor(
            [&] {
                time.runPending();
                return state.previewPhasesByScreenshotID().value(id) == phase;
            },
            test::kEventWaitMs);
    }
    // The capture enriched from its unmasked pixels, as after an automatic save.
    std::shared_ptr<ProcessedScreenshot> enrichedShot() {
        engine->lines = {line(kCardLine)};
        auto shot = makeShot();
        state.setPreviewPhase(Phase::enrichmentPending, shot->id());
        service.enrich(shot);
        // The function returns a value, and the ASSERT macros work only in functions returning
        // void, so failures are noted here and the test goes on.
        EXPECT_TRUE(phaseBecomes(shot->id(), Phase::enrichmentComplete));
        EXPECT_EQ(record(shot->id())->ocrText, kCardLine);
        EXPECT_EQ(state.piiResultsByScreenshotID().value(shot->id()).detections.size(), 1);
        return shot;
    }
    // The saved masked copy, entered into the history as the derived save does.
    std::shared_ptr<ProcessedScreenshot> maskedCopy(const ProcessedScreenshot& shot) {
        // A separate copy is painted over, so the original shot keeps its unmasked pixels and the
        // two images can be told apart later.
        QImage masked = shot.cgImage().copy();
        masked.fill(Qt::darkGray);
        // The derived copy has to keep the id of the original: the tests go on looking up the
        // record, phase and findings under shot->id().
        auto copy = shot.makeDerivedCopy(masked, std::nullopt, QStringLiteral("/p/shot.png"),
                                         QStringLiteral("shot.png"));
        state.addScreenshot(*copy);
        return copy;
    }
};

TEST_F(RedactedReenrichmentTest, NothingReadFromTheUnmaskedPixelsSurvives) {
    const auto shot = enrichedShot();
    // Makes sure the first enrichment really left a summary and an embedding; otherwise their
    // absence later would prove nothing.
    ASSERT_TRUE(record(shot->id())->summary.has_value());
    ASSERT_EQ(record(shot->id())->embeddingVersion, std::optional<qint64>(1));
    const auto masked = maskedCopy(*shot);
    engine->lines = {line(kMaskedLine)};
    const auto removalsBefore = store->removals.size();

    service.reenrichRedacted(masked);
    // At once: no text, name, summary, tags, embedding or findings of the unmasked image.
    const ScreenshotItem* item = record(shot->id());
    EXPECT_FALSE(item->ocrText);
    EXPECT_FALSE(item->smartFileName);
    EXPECT_FALSE(item->summary);
    EXPECT_TRUE(item->autoTags.isEmpty());
    EXPECT_FALSE(item->embeddingVersion);
    // Asks for the entry itself and not for an empty list of findings: the result of the unmasked
    // image must be removed, not merely emptied.
    EXPECT_FALSE(state.piiResultsByScreenshotID().contains(shot->id()));
    EXPECT_GT(store->removals.size(), removalsBefore);
    EXPECT_EQ(state.previewPhasesByScreenshotID().value(shot->id()), Phase::enrichmentPending);

    // Then everything again, from the masked pixels.
    ASSERT_TRUE(phaseBecomes(shot->id(), Phase::enrichmentComplete));
    ASSERT_EQ(engine->calls().size(), 2);
    EXPECT_EQ(engine->calls().back().image, masked->cgImage());
    // Fetched again because the second job has changed the history since the pointer was taken.
    item = record(shot->id());
    EXPECT_EQ(item->ocrText, kMaskedLine);
    // The version is 1 again after the second pass; it does not count how often a screenshot was
    // embedded.
    EXPECT_EQ(item->embeddingVersion, std::optional<qint64>(1));
    EXPECT_EQ(store->upserts.back().textHash, Service::textHash(kMaskedLine));
    EXPECT_TRUE(item->summary.has_value());
    EXPECT_TRUE(session->prompts.back().contains(kMaskedLine));
    // The masked line alone would not rule out old text being sent along, so the prompt is also
    // searched for the start of the card number.
    EXPECT_FALSE(session->prompts.back().contains(QStringLiteral("4111")));
    EXPECT_FALSE(state.piiResultsByScreenshotID().contains(shot->id()));
}

// With no text in the masked image, the second job has nothing to write over the old values. They
// can be gone only because they were cleared beforehand.
TEST_F(RedactedReenrichmentTest, AMaskedImageWithoutTextKeepsNoText) {
    const auto shot = enrichedShot();
    const auto masked = maskedCopy(*shot);
    engine->lines = {};
    service.reenrichRedacted(masked);
    ASSERT_TRUE(phaseBecomes(shot->id(), Phase::enrichmentComplete));
    EXPECT_FALSE(record(shot->id())->ocrText);
    EXPECT_FALSE(record(shot->id())->summary);
}

TEST_F(RedactedReenrichmentTest, ARunningJobWritesNothingOnceThePixelsAreReplaced) {
    // The first job is still asking the language model when the masked image is saved.
    session->delay = Milliseconds(1'000);
    engine->lines = {line(kCardLine)};
    const auto shot = makeShot();
    state.setPreviewPhase(Phase::enrichmentPending, shot->id());
    service.enrich(shot);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            time.runPending();
            return session->prompts.size() == 1;
        },
        test::kEventWaitMs));
    // Confirms the overlap this test needs: text from the unmasked pixels is in the record while
    // the first job is still running.
    EXPECT_EQ(record(shot->id())->ocrText, kCardLine);

    const auto masked = maskedCopy(*shot);
    engine->lines = {line(kMaskedLine)};
    service.reenrichRedacted(masked);
    EXPECT_FALSE(record(shot->id())->ocrText);
    // The first job has already stored a vector for the card line. Only entries from this index on
    // are held to the masked text.
    const std::size_t upsertsBefore = store->upserts.size();

    // The first job ends, the second starts over from the mask. From here on, at no moment does
    // the history say anything read from the unmasked pixels: no findings, no summary or
    // embedding ahead of the masked text, no phase claiming the end.
    QStringList stale;
    auto look = [&] {
        const ScreenshotItem* item = record(shot->id());
        if (!item) return;
        // The masked text marks the point from which the second job's results may appear. If the
        // late answer of the first job were applied, a summary would show up while the text is
        // still empty, and would be noted as stale.
        const bool maskedTextIn = item->ocrText == kMaskedLine;
        if (item->ocrText && !maskedTextIn) stale << QStringLiteral("text");
        // Needs no such condition: the masked line has nothing to find, so any finding comes from
        // the card line.
        if (!state.piiResultsByScreenshotID().value(shot->id()).detections.isEmpty())
            stale << QStringLiteral("findings");
        if (!maskedTextIn && (item->summary || item->embeddingVersion))
            stale << QStringLiteral("summary or embedding");
        if (!maskedTextIn &&
            state.previewPhasesByScreenshotID().value(shot->id()) != Phase::enrichmentPending)
            stale << QStringLiteral("phase");
    };
    // Looking at each change signal also catches a wrong value that is overwritten a moment later,
    // which a check after the end would miss. The signals are connected only once the old values
    // have been cleared.
    QObject::connect(&state, &AppState::recentScreenshotsChanged, look);
    QObject::connect(&state, &AppState::previewPhasesByScreenshotIDChanged, look);
    QObject::connect(&state, &AppState::piiResultsByScreenshotIDChanged, look);

    // Exactly the delay of the first request, so its answer falls due while the checks are
    // connected.
    time.advance(Milliseconds(1'000));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            time.runPending();
            // The second request is delayed by a second too. At 100 ms a round, ten rounds after
            // it is made are enough to bring its answer.
            time.advance(Milliseconds(100));
            // Counts two answers and not just two prompts, so the late answer of the first job has
            // certainly been given before the results are judged.
            return session->prompts.size() == 2 && session->answered == 2 &&
                   state.previewPhasesByScreenshotID().value(shot->id()) ==
                       Phase::enrichmentComplete;
        },
        test::kEventWaitMs));
    EXPECT_TRUE(stale.isEmpty()) << stale.join(QStringLiteral(", ")).toStdString();
    for (std::size_t i = upsertsBefore; i < store->upserts.size(); ++i)
        EXPECT_EQ(store->upserts[i].textHash, Service::textHash(kMaskedLine));
    EXPECT_EQ(record(shot->id())->ocrText, kMaskedLine);
    EXPECT_TRUE(session->prompts.back().contains(kMaskedLine));
    EXPECT_EQ(store->upserts.back().textHash, Service::textHash(kMaskedLine));
}

// A record that holds no recognised text shows that enrichment never ran for it, and replacing its
// pixels must not start it.
TEST_F(RedactedReenrichmentTest, AScreenshotThatWasNeverEnrichedIsNotEnrichedNow) {
    const auto shot = makeShot();
    state.addScreenshot(*shot);
    state.setPreviewPhase(Phase::enrichmentComplete, shot->id());
    const auto masked = maskedCopy(*shot);
    service.reenrichRedacted(masked);
    // There is no event to wait for when nothing should happen, and the phase is complete from the
    // start. The clock and the event loop are therefore run on once, to give a wrongly queued job
    // the chance to show itself.
    time.advance(Milliseconds(1'000));
    QCoreApplication::processEvents();
    time.runPending();
    EXPECT_TRUE(engine->calls().isEmpty());
    EXPECT_EQ(state.previewPhasesByScreenshotID().value(shot->id()), Phase::enrichmentComplete);
}

// The full digest has 64 hexadecimal digits, so the first half has 32, which stands for 16 bytes.
// The expected value is the start of the well-known digest of "abc".
TEST(CaptureEnrichmentTextHash, IsTheFirstHalfOfTheSha256DigestInLowerCaseHex) {
    EXPECT_EQ(CaptureEnrichmentService::textHash(QStringLiteral("abc")),
              QStringLiteral("ba7816bf8f01cfea414140de5dae2223"));
    // A null string is hashed like any other text and gives the same length, not an empty result.
    EXPECT_EQ(CaptureEnrichmentService::textHash(QString()).size(), 32);
}

}  // namespace
}  // namespace tavrine::test
