/*
 * Takes captured screenshots through text recognition, a search for personal data, embedding and
 * metadata, and writes the results into the application state. The entry points run on the main
 * thread, pack a job with copies of what it needs and hand it to the coordinator, which decides
 * when it runs. makeDependencies bundles the work functions with write-backs that hop to the main
 * thread, so a job does not reach back into the service. A shared count of replacements per
 * screenshot lets write-backs drop results read from pixels that have since changed. Recomputing
 * embeddings from stored text runs beside that queue, one run at a time.
 */
#include "enrichment/CaptureEnrichmentService.h"

#include <QCryptographicHash>
#include <QPointer>
#include <algorithm>
#include <exception>
#include <stdexcept>

#include "enrichment/CaptureEnrichmentCoordinator.h"
#include "model/AppSettings.h"
#include "model/AppState.h"
#include "model/ProcessedScreenshot.h"
#include "model/ScreenshotItem.h"
#include "platform/concurrency/Tasks.h"
#include "platform/foundation/Clock.h"

namespace tavrine {

namespace {

// Rethrows the stored exception to get at its message. A null pointer or something not derived
// from std::exception gives "unknown error".
QString describe(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
    }
    return QStringLiteral("unknown error");
}

// One line per observation, in the order given: "Total" and "42" become "Total\n42". No
// observations give an empty string, which runSteps treats as no text.
QString joinedText(const QList<OCRObservation>& observations) {
    QStringList lines;
    lines.reserve(observations.size());
    for (const OCRObservation& observation : observations) lines << observation.text;
    return lines.join(QLatin1Char('\n'));
}

}  // namespace

CaptureEnrichmentService::CaptureEnrichmentService(
    AppState& appState, AppSettings& settings, Clock& clock,
    std::shared_ptr<CaptureEnrichmentCoordinator> coordinator, Work work)
    : m_appState(appState),
      m_settings(settings),
      m_clock(clock),
      m_coordinator(std::move(coordinator)),
      m_work(std::move(work)) {
    // Only these two are required. Without a personal-data detector a scan counts as failed;
    // without an embedder or a metadata generator that step is skipped.
    if (!m_coordinator || !m_work.recognizeText)
        throw std::invalid_argument("CaptureEnrichmentService needs a queue and a text recogniser");
    // Search by meaning turned on: the screenshots recognised while it was off get their vectors.
    m_semanticSearchSwitch =
        QObject::connect(&m_settings, &AppSettings::semanticSearchEnabledChanged, [this] {
            if (!m_settings.semanticSearchEnabled()) return;
            spawn([this](CancelToken) -> QCoro::Task<void> {
                QCoro::Task<int> recomputing = recomputeEmbeddings();
                co_await recomputing;
            });
        });
}

CaptureEnrichmentService::~CaptureEnrichmentService() {
    // The connection was made without a receiver object and its lambda holds this, so Qt would not
    // end it when the service goes. Left connected, a later change of the setting would call into
    // a destroyed service.
    QObject::disconnect(m_semanticSearchSwitch);
}

void CaptureEnrichmentService::enrich(std::shared_ptr<ProcessedScreenshot> screenshot) {
    assertMainThread("CaptureEnrichmentService::enrich");
    if (!screenshot) return;
    // The record exists before the job is queued, so that every write-back finds it.
    m_appState.addScreenshot(*screenshot);
    Dependencies dependencies = makeDependencies();
    const QUuid id = screenshot->id();
    // Pixels and id are taken out now, so the job does not hold on to the screenshot object while
    // it waits in the queue.
    const QImage image = screenshot->cgImage();
    CaptureEnrichmentCoordinator::Job job = [dependencies, id, image]() -> QCoro::Task<void> {
        QCoro::Task<void> run = runJob(dependencies, id, image);
        co_await run;
    };
    submit(id, std::move(job));
}

// Starts over for a screenshot whose pixels were redacted: invalidates what earlier jobs still
// have to write, clears what was recognised, and queues a new job if the screenshot had been
// enriched or was about to be.
void CaptureEnrichmentService::reenrichRedacted(std::shared_ptr<ProcessedScreenshot> redacted) {
    assertMainThread("CaptureEnrichmentService::reenrichRedacted");
    if (!redacted) return;
    const QUuid id = redacted->id();
    // Comes before everything else, so that a job already under way for the old pixels has its
    // write-backs dropped even when no new job is queued below. A missing entry starts at 0 and
    // becomes 1.
    ++(*m_replacements)[id];
    // Both enriched and pending are read before clearRecognizedContent, which wipes the very
    // content this loop looks for.
    bool enriched = false;
    for (const ScreenshotItem& item : m_appState.recentScreenshots()) {
        if (item.id != id) continue;
        enriched = item.ocrText.has_value() || item.smartFileName.has_value() ||
                   item.summary.has_value() || !item.autoTags.isEmpty() ||
                   item.embeddingVersion.has_value();
        break;
    }
    const bool pending = m_appState.previewPhasesByScreenshotID().value(id) ==
                         CapturePreviewPhase::enrichmentPending;
    m_appState.clearRecognizedContent(id);
    // A screenshot that was neither enriched nor waiting for it stays that way: redacting does not
    // start an enrichment nobody asked for.
    if (!enriched && !pending) return;

    m_appState.setPreviewPhase(CapturePreviewPhase::enrichmentPending, id);
    // Made after the count went up, so this job's snapshot holds the new number and its own
    // write-backs pass the check.
    Dependencies dependencies = makeDependencies();
    QPointer<AppState> state(&m_appState);
    const QImage image = redacted->cgImage();
    CaptureEnrichmentCoordinator::Job job = [dependencies, state, id,
                                             image]() -> QCoro::Task<void> {
        co_await resumeOnMainThread();
        // Cleared a second time when the job starts, as it may have waited behind the screenshot's
        // earlier job; whatever reached the record in between goes before the new results arrive.
        if (state) state->clearRecognizedContent(id);
        QCoro::Task<void> run = runJob(dependencies, id, image);
        co_await run;
    };
    submit(id, std::move(job));
}

// Enqueues from a task of its own, so the caller does not wait. The task holds the coordinator by
// shared pointer and nothing of the service, so it can finish after the service is gone.
void CaptureEnrichmentService::submit(QUuid id, std::function<QCoro::Task<void>()> job) {
    std::shared_ptr<CaptureEnrichmentCoordinator> coordinator = m_coordinator;
    spawn([coordinator, id, job = std::move(job)](CancelToken) -> QCoro::Task<void> {
        QCoro::Task<void> queued = coordinator->enqueue(id, job);
        co_await queued;
    });
}

// Builds the bundle a job works with. Its snapshot of the replacement counts is taken here, so a
// bundle belongs to the pixels current at this call and must not be kept for later ones.
CaptureEnrichmentService::Dependencies CaptureEnrichmentService::makeDependencies() const {
    // A job may outlive the application's state at exit: its write-backs then do nothing.
    QPointer<AppState> state(&m_appState);
    QPointer<AppSettings> settings(&m_settings);
    // A plain pointer, unlike state and settings: the clock has to outlive the jobs.
    Clock* clock = &m_clock;
    // What a job read describes the pixels it was given: once the screenshot's file holds other
    // pixels, its write-backs are dropped. Asked on the main thread.
    const std::shared_ptr<const QHash<QUuid, quint64>> replacements = m_replacements;
    // A frozen copy to compare with the live, shared table. A job made at count 0 writes while the
    // live count is 0; after a redaction the live count is 1, 1 differs from 0, and the job's
    // results are dropped. Ids absent from both tables read as 0 and match.
    const QHash<QUuid, quint64> replacementsNow = *m_replacements;
    auto current = [replacements, replacementsNow](QUuid id) {
        return replacements->value(id) == replacementsNow.value(id);
    };
    Dependencies d;
    d.recognizeText = m_work.recognizeText;
    d.recognizeTextObservations = m_work.recognizeTextObservations;
    d.detectPII = m_work.detectPII;
    d.embedText = m_work.embedText;
    d.generateMetadata = m_work.generateMetadata;
    d.updateOCRText = [state, current](QUuid id, QString text) -> QCoro::Task<void> {
        // The hop comes first because state and the live counts may change on the main thread:
        // tested there, they still hold for the call that follows. The other write-backs keep the
        // same order.
        co_await resumeOnMainThread();
        if (!state || !current(id)) co_return;
        state->updateOCRText(id, text);
    };
    d.setPIIResult = [state, current](PIIDetectionResult result) -> QCoro::Task<void> {
        co_await resumeOnMainThread();
        if (!state || !current(result.screenshotID)) co_return;
        state->setPIIResult(result);
    };
    d.setPreviewPhase = [state, current](CapturePreviewPhase phase, QUuid id) -> QCoro::Task<void> {
        co_await resumeOnMainThread();
        if (!state || !current(id)) co_return;
        state->setPreviewPhase(phase, id);
    };
    d.piiDetectionEnabled = [settings]() -> QCoro::Task<bool> {
        co_await resumeOnMainThread();
        // Settings that are already gone read as switched off, so a job at exit skips the step.
        const bool enabled = settings && settings->autoDetectPII();
        co_return enabled;
    };
    d.semanticSearchEnabled = [settings]() -> QCoro::Task<bool> {
        co_await resumeOnMainThread();
        const bool enabled = settings && settings->semanticSearchEnabled();
        co_return enabled;
    };
    d.smartMetadataEnabled = [settings]() -> QCoro::Task<bool> {
        co_await resumeOnMainThread();
        const bool enabled = settings && settings->smartMetadataEnabled();
        co_return enabled;
    };
    d.storeEmbedding = [state, current](QUuid id, EmbeddingVector vector,
                                        QString hash) -> QCoro::Task<void> {
        co_await resumeOnMainThread();
        if (!state || !current(id)) co_return;
        // Held by shared pointer, so the store stays alive through the awaits below even if the
        // state is destroyed meanwhile.
        std::shared_ptr<EmbeddingStoring> store = state->embeddingStore();
        if (!store) co_return;
        // A screenshot that left the history while its job ran gets no entry: nothing would
        // remove it. Asked here, on the main thread, just before the insert is handed to the
        // store, so that a removal after this point reaches the store after the insert.
        const QList<ScreenshotItem>& history = state->recentScreenshots();
        if (std::none_of(history.begin(), history.end(),
                         [&](const ScreenshotItem& item) { return item.id == id; }))
            co_return;
        QCoro::Task<bool> upsert = store->upsert(id, std::move(vector), std::move(hash));
        const bool stored = co_await upsert;
        // The record claims an embedding only once the store holds its vector.
        if (!stored) co_return;
        // Writing the store out comes before the record is marked, so that a marked record has its
        // vector handed to the file first.
        QCoro::Task<void> persist = store->persist();
        co_await persist;
        co_await resumeOnMainThread();
        // Replaced meanwhile: the new job's vector takes this one's place in the store.
        if (!state || !current(id)) co_return;
        state->setEmbeddingVersion(embeddingVersion, id);
    };
    d.metadataContext = [state](QUuid id) -> QCoro::Task<MetadataContext> {
        co_await resumeOnMainThread();
        MetadataContext context;
        // With no state or no matching record the context stays empty, and metadata is generated
        // from the text alone.
        if (!state) co_return context;
        for (const ScreenshotItem& item : state->recentScreenshots()) {
            if (item.id != id) continue;
            context.applicationName = item.sourceAppName;
            context.windowTitle = item.sourceWindowTitle;
            break;
        }
        co_return context;
    };
    d.applyMetadata = [state, current](ScreenshotMetadata metadata, QUuid id) -> QCoro::Task<void> {
        co_await resumeOnMainThread();
        if (!state || !current(id)) co_return;
        state->applyMetadata(metadata, id);
    };
    d.setStatusMessage = [state](QString text) -> QCoro::Task<void> {
        co_await resumeOnMainThread();
        // The message belongs to no screenshot, so it is not checked against the replacement
        // counts.
        if (!state) co_return;
        state->setStatusMessage(text);
    };
    d.now = [clock] { return clock->now(); };
    d.steadyNow = [clock] { return clock->steadyNow(); };
    return d;
}

// Takes its bundle and image by value, so they live in this coroutine's frame for the whole job.
// The steps it awaits borrow the bundle by reference, which holds because this frame outlasts
// them.
QCoro::Task<void> CaptureEnrichmentService::runJob(Dependencies d, QUuid id, QImage image,
                                                   CancelToken token) {
    const std::optional<SteadyTime> startedAt =
        d.steadyNow ? std::optional<SteadyTime>(d.steadyNow()) : std::nullopt;
    // Every way out of a job writes its final phase, so that nothing waits on the screenshot for
    // ever: an error that no step expects ends it as failed. The step is logged; what the error
    // says stays private, since it may quote what the step read.
    const char* step = "settings";
    // Carries the exception out of the catch block, as a co_await is not allowed inside one and
    // recording the failed phase needs to await. runSteps and scanPII do the same.
    std::exception_ptr unexpected;
    try {
        // runSteps changes step through the pointer as it goes, so after a throw it still names
        // the step that was running.
        QCoro::Task<void> steps =
            runSteps(d, id, std::move(image), std::move(token), startedAt, &step);
        co_await steps;
    } catch (...) {
        unexpected = std::current_exception();
    }
    if (!unexpected) co_return;
    d.logger.error(QStringLiteral("Enrichment failed at its {} step: {}"),
                   {pub(QString::fromLatin1(step)), priv(describe(unexpected))});
    try {
        QCoro::Task<void> failed =
            finishJob(d, CapturePreviewPhase::enrichmentFailed, id, startedAt);
        co_await failed;
    } catch (...) {
        d.logger.error(QStringLiteral("Enrichment could not record its end: {}"),
                       {priv(describe(std::current_exception()))});
    }
}

// Does the work in a fixed order: recognise, scan, then write the text, the findings, the
// embedding and the metadata, and last the final phase. The phase goes last so that whoever waits
// for it finds the results already in the record.
QCoro::Task<void> CaptureEnrichmentService::runSteps(const Dependencies& d, QUuid id, QImage image,
                                                     CancelToken token,
                                                     std::optional<SteadyTime> startedAt,
                                                     const char** step) {
    QCoro::Task<bool> readScanSetting = d.piiDetectionEnabled();
    const bool scan = co_await readScanSetting;

    *step = "recognition";
    QString text;
    PIIScanOutcome outcome;
    std::exception_ptr recognitionError;
    try {
        // Scanning needs observations and not just text, so the setting picks the recogniser.
        // Without an observation recogniser the list stays empty, and the job ends with no text to
        // write.
        if (scan) {
            QList<OCRObservation> observations;
            if (d.recognizeTextObservations) {
                QCoro::Task<QList<OCRObservation>> recognizing = d.recognizeTextObservations(image);
                observations = co_await recognizing;
            }
            text = joinedText(observations);
            QCoro::Task<PIIScanOutcome> scanning =
                scanPII(d, std::move(observations), id, image.width(), image.height());
            outcome = co_await scanning;
        } else {
            QCoro::Task<QString> recognizing = d.recognizeText(image);
            text = co_await recognizing;
            outcome = PIIScanOutcome{PIIScanOutcome::Kind::skipped, std::nullopt};
        }
    } catch (...) {
        recognitionError = std::current_exception();
    }

    // Nothing was recognised, so there is nothing to write but the failed phase.
    if (recognitionError) {
        if (token.isCancelled()) co_return;
        d.logger.error(QStringLiteral("OCR failed: {}"), {pub(describe(recognitionError))});
        QCoro::Task<void> failed =
            finishJob(d, CapturePreviewPhase::enrichmentFailed, id, startedAt);
        co_await failed;
        co_return;
    }
    if (token.isCancelled()) {
        QCoro::Task<void> message = d.setStatusMessage(cancelledMessage);
        co_await message;
        QCoro::Task<void> failed =
            finishJob(d, CapturePreviewPhase::enrichmentFailed, id, startedAt);
        co_await failed;
        co_return;
    }

    // A picture without text is not a failure: the writes are skipped and the job still gets its
    // final phase from the scan's outcome.
    if (!text.isEmpty()) {
        *step = "text";
        QCoro::Task<void> writeText = d.updateOCRText(id, text);
        co_await writeText;
        // Findings are written after the text they were found in. A scan that found nothing
        // carries no result, and nothing is written for it.
        if (outcome.kind == PIIScanOutcome::Kind::scanned && outcome.result) {
            QCoro::Task<void> findings = d.setPIIResult(*outcome.result);
            co_await findings;
        }
        *step = "embedding";
        QCoro::Task<void> embedding = indexEmbedding(text, id, d);
        co_await embedding;
        *step = "metadata";
        QCoro::Task<void> metadata = applySmartMetadata(text, id, d);
        co_await metadata;
    }

    *step = "final phase";
    // A failed scan does not undo the rest: text, embedding and metadata are kept, and the phase
    // alone tells that the scan is missing. Scanned and skipped both count as complete.
    const CapturePreviewPhase phase = outcome.kind == PIIScanOutcome::Kind::failed
                                          ? CapturePreviewPhase::piiScanFailed
                                          : CapturePreviewPhase::enrichmentComplete;
    QCoro::Task<void> done = finishJob(d, phase, id, startedAt);
    co_await done;
}

QCoro::Task<void> CaptureEnrichmentService::finishJob(const Dependencies& d,
                                                      CapturePreviewPhase phase, QUuid id,
                                                      std::optional<SteadyTime> startedAt) {
    // The phase is written before the time is taken, so the logged duration includes that write.
    // Without a start time or a steady clock it is logged as 0.
    QCoro::Task<void> write = d.setPreviewPhase(phase, id);
    co_await write;
    const double ms =
        startedAt && d.steadyNow
            ? std::chrono::duration<double, std::milli>(d.steadyNow() - *startedAt).count()
            : 0.0;
    d.logger.debug(QStringLiteral("Enrichment ended: phase={} in {} ms"),
                   {pub(phase.rawValue()), qRound64(ms)});
}

// Turns each ending of the detector into an outcome and lets no detector error through, so a
// failed scan does not cost the job its text. Width and height serve the log line alone.
QCoro::Task<CaptureEnrichmentService::PIIScanOutcome> CaptureEnrichmentService::scanPII(
    const Dependencies& d, QList<OCRObservation> observations, QUuid id, int width, int height) {
    std::exception_ptr scanError;
    QList<PIIDetection> detections;
    try {
        // Thrown into the surrounding catch, so that a missing detector is logged and reported
        // like one that failed.
        if (!d.detectPII) throw std::runtime_error("no personal-data detector");
        QCoro::Task<QList<PIIDetection>> detecting = d.detectPII(std::move(observations));
        detections = co_await detecting;
    } catch (...) {
        scanError = std::current_exception();
    }
    if (scanError) {
        d.logger.error(
            QStringLiteral("PII scan failed: {} image={}"),
            {pub(describe(scanError)), pub(QStringLiteral("%1x%2").arg(width).arg(height))});
        QCoro::Task<void> message = d.setStatusMessage(scanUnavailableMessage);
        co_await message;
        co_return PIIScanOutcome{PIIScanOutcome::Kind::failed, std::nullopt};
    }
    // Scanned without a result means the detector ran and found nothing, which is different from
    // failed.
    if (detections.isEmpty()) co_return PIIScanOutcome{PIIScanOutcome::Kind::scanned, std::nullopt};
    PIIDetectionResult result;
    result.detections = std::move(detections);
    result.screenshotID = id;
    result.timestamp = d.now ? d.now() : QDateTime::currentDateTimeUtc();
    co_return PIIScanOutcome{PIIScanOutcome::Kind::scanned, std::move(result)};
}

QCoro::Task<void> CaptureEnrichmentService::indexEmbedding(QString text, QUuid id,
                                                           const Dependencies& d) {
    QCoro::Task<bool> readSetting = d.semanticSearchEnabled();
    const bool enabled = co_await readSetting;
    // The setting is read when the job gets here, not when it was queued, so switching search off
    // also stops jobs still on their way.
    if (!enabled || text.isEmpty() || !d.embedText) co_return;
    QCoro::Task<std::optional<EmbeddingVector>> embedding = d.embedText(text);
    std::optional<EmbeddingVector> vector = co_await embedding;
    // No vector for this text is a normal ending: the record simply claims no embedding.
    if (!vector) co_return;
    // The hash is taken from the same text the vector was computed from, so the two stored
    // together match.
    QCoro::Task<void> store = d.storeEmbedding(id, std::move(*vector), textHash(text));
    co_await store;
}

QCoro::Task<void> CaptureEnrichmentService::applySmartMetadata(QString text, QUuid id,
                                                               const Dependencies& d) {
    QCoro::Task<bool> readSetting = d.smartMetadataEnabled();
    const bool enabled = co_await readSetting;
    if (!enabled || text.isEmpty() || !d.generateMetadata) co_return;
    // The application name and window title come from the history record at this moment, as the
    // job itself carries only the image and the id.
    QCoro::Task<MetadataContext> readContext = d.metadataContext(id);
    MetadataContext context = co_await readContext;
    QCoro::Task<std::optional<ScreenshotMetadata>> generating =
        d.generateMetadata(text, context.applicationName, context.windowTitle);
    std::optional<ScreenshotMetadata> metadata = co_await generating;
    if (!metadata) co_return;
    QCoro::Task<void> apply = d.applyMetadata(*metadata, id);
    co_await apply;
}

// Hands copies and shared pointers to the coroutine, so a recompute under way does not depend on
// the service staying alive.
QCoro::Task<int> CaptureEnrichmentService::recomputeEmbeddings() {
    assertMainThread("CaptureEnrichmentService::recomputeEmbeddings");
    return recomputeWhileAsked(makeDependencies(), QPointer<AppState>(&m_appState), m_replacements,
                               m_recomputing);
}

QCoro::Task<int> CaptureEnrichmentService::recomputeWhileAsked(
    Dependencies d, QPointer<AppState> state,
    std::shared_ptr<const QHash<QUuid, quint64>> replacements,
    std::shared_ptr<RecomputeState> recomputing) {
    // One recompute at a time: a second ask (search by meaning turned off and on again while
    // the launch's recompute runs) has the running one look again once it ends.
    if (recomputing->running) {
        recomputing->askedAgain = true;
        // The 0 is this call's own count; what the running recompute stores goes to whoever
        // started that one.
        co_return 0;
    }
    recomputing->running = true;
    int stored = 0;
    do {
        // Cleared before the pass, so an ask that arrives during it is seen at the end. Three asks
        // during one pass lead to one more pass, not three.
        recomputing->askedAgain = false;
        QCoro::Task<int> pass = recompute(d, state, replacements);
        // A failed pass is logged and the loop goes on to its end. If the exception left this
        // function, running would stay true and later asks would all be turned away.
        try {
            stored += co_await pass;
        } catch (...) {
            d.logger.error(QStringLiteral("Computing embeddings again failed: {}"),
                           {priv(describe(std::current_exception()))});
        }
        // The pass may end on another thread. On the main thread the flags need no lock, and no
        // ask can slip in between the last test of askedAgain and the clearing of running.
        co_await resumeOnMainThread();
    } while (recomputing->askedAgain);
    recomputing->running = false;
    co_return stored;
}

QCoro::Task<int> CaptureEnrichmentService::recompute(
    Dependencies d, QPointer<AppState> state,
    std::shared_ptr<const QHash<QUuid, quint64>> replacements) {
    if (!state || !d.embedText || !d.semanticSearchEnabled) co_return 0;
    std::shared_ptr<EmbeddingStoring> store = state->embeddingStore();
    if (!store) co_return 0;
    QCoro::Task<bool> readSetting = d.semanticSearchEnabled();
    if (!co_await readSetting) co_return 0;
    QCoro::Task<std::optional<EmbeddingCoverage>> reading = store->coverage();
    const std::optional<EmbeddingCoverage> coverage = co_await reading;
    // Without knowing what the store covers, nothing is computed, as the missing vectors cannot be
    // told from those already there.
    if (!coverage) co_return 0;

    // The awaits above may have left the main thread, and the state may have gone meanwhile, so
    // both are settled before the history is read.
    co_await resumeOnMainThread();
    if (!state) co_return 0;
    QList<QUuid> ids;
    // Every record with text and no vector of the current model, whether or not it had one.
    for (const ScreenshotItem& item : state->recentScreenshots()) {
        if (!item.ocrText || item.ocrText->isEmpty() || coverage->current.contains(item.id))
            continue;
        ids << item.id;
    }
    if (ids.isEmpty()) {
        // Vectors of an earlier model that no text can replace: the file goes under the current
        // model without them.
        if (!coverage->outdated.isEmpty()) {
            QCoro::Task<void> persist = store->persist();
            co_await persist;
        }
        co_return 0;
    }
    d.logger.info(QStringLiteral("Computing {} embeddings again from the history's text"),
                  {static_cast<qint64>(ids.size())});

    // Looks the text up afresh each time, since the history can change during the awaits. A
    // deleted record and one without text both give nullopt.
    auto textOf = [&state](const QUuid& id) -> std::optional<QString> {
        for (const ScreenshotItem& item : state->recentScreenshots())
            if (item.id == id) return item.ocrText;
        return std::nullopt;
    };
    int stored = 0;
    int unwritten = 0;
    for (const QUuid& id : ids) {
        co_await resumeOnMainThread();
        if (!state) break;
        // Asked again for each screenshot, so switching the search off stops the run early.
        // Leaving by break still reaches the final persist below, which keeps the vectors computed
        // so far.
        QCoro::Task<bool> stillEnabled = d.semanticSearchEnabled();
        if (!co_await stillEnabled) break;
        if (!state) break;
        const std::optional<QString> text = textOf(id);
        if (!text || text->isEmpty()) continue;
        // Remembered before the embedding is computed and compared after it: a redaction in
        // between raises the count and shows the vector to be out of date, even if the text reads
        // the same.
        const quint64 pixels = replacements->value(id);

        QCoro::Task<std::optional<EmbeddingVector>> embedding = d.embedText(*text);
        std::optional<EmbeddingVector> vector = co_await embedding;
        co_await resumeOnMainThread();
        if (!state) break;
        if (!vector) continue;
        // Redacted, re-enriched or deleted meanwhile: the vector no longer describes the record.
        // Asked on the main thread just before the insert is handed to the store, so that a
        // removal after this point reaches the store after the insert.
        if (textOf(id) != text || replacements->value(id) != pixels) continue;
        QCoro::Task<bool> upsert = store->upsert(id, std::move(*vector), textHash(*text));
        // A vector the store did not take is not counted, and its record is not marked.
        if (!co_await upsert) continue;
        ++stored;
        co_await resumeOnMainThread();
        // The record claims the embedding, as after an enrichment, once the store holds it.
        if (state && replacements->value(id) == pixels) {
            const QList<ScreenshotItem>& history = state->recentScreenshots();
            // Leaves a record alone that already carries the current version, as happens when the
            // store lost a vector but the record did not.
            const bool claimed = std::any_of(history.begin(), history.end(), [&](const auto& item) {
                return item.id == id && item.embeddingVersion == embeddingVersion;
            });
            if (!claimed) state->setEmbeddingVersion(embeddingVersion, id);
        }
        // Writes the store out after each full batch, so that a long run that is cut short loses
        // at most the vectors since the last write.
        if (++unwritten == recomputeBatch) {
            unwritten = 0;
            QCoro::Task<void> persist = store->persist();
            co_await persist;
        }
    }
    // Writes the last, partly filled batch. If the run ended exactly on a full batch, unwritten is
    // 0 and the file is already up to date. With nothing stored at all it is still written, which
    // brings a file of an earlier model under the current one.
    if (unwritten > 0 || stored == 0) {
        QCoro::Task<void> persist = store->persist();
        co_await persist;
    }
    d.logger.info(QStringLiteral("Computed {} embeddings again"), {static_cast<qint64>(stored)});
    co_return stored;
}

// SHA-256 gives 32 bytes; the first 16 are kept, which makes 32 hexadecimal characters. Texts are
// hashed as UTF-8, so equal texts give equal hashes. Changing the length or the encoding would
// make new hashes differ from those already stored.
QString CaptureEnrichmentService::textHash(const QString& text) {
    const QByteArray digest = QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.left(16).toHex());
}

}  // namespace tavrine
