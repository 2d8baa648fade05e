#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QImage>
#include <QList>
#include <QPointer>
#include <QString>
#include <QUuid>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "capture/pipeline/EnrichmentServicing.h"
#include "model/CapturePreviewPhase.h"
#include "model/EmbeddingStoring.h"
#include "model/OCRObservation.h"
#include "model/PIIDetectionResult.h"
#include "model/ScreenshotMetadata.h"
#include "platform/concurrency/CancelToken.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Logger.h"

namespace tavrine {

class AppSettings;
class AppState;
class CaptureEnrichmentCoordinator;
class Clock;

// Puts a saved screenshot into the history and enriches it in the background, one job per
// screenshot through the shared queue: the text is recognised (with the personal-data scan when
// the user asked for it), written into the history record, the findings recorded, an embedding
// stored for semantic search, a generated file name, summary and tags applied, and the outcome
// left as the screenshot's preview phase. The settings are read when the job reaches the step
// that needs them. Recognised text, prompts and replies never reach the log.
class CaptureEnrichmentService final : public CaptureEnrichmentServicing {
public:
    using RecognizeObservationsFunction =
        std::function<QCoro::Task<QList<OCRObservation>>(QImage image)>;
    using DetectPIIFunction =
        std::function<QCoro::Task<QList<PIIDetection>>(QList<OCRObservation> observations)>;
    using EmbedTextFunction =
        std::function<QCoro::Task<std::optional<EmbeddingVector>>(QString text)>;
    using GenerateMetadataFunction = std::function<QCoro::Task<std::optional<ScreenshotMetadata>>(
        QString text, std::optional<QString> applicationName, std::optional<QString> windowTitle)>;

    // The application name and window title a screenshot was taken in.
    struct MetadataContext {
        std::optional<QString> applicationName;
        std::optional<QString> windowTitle;
    };

    // Everything a job needs. A job holds no reference to the service or to the screenshot; every
    // write-back and settings read hops to the main thread by itself.
    struct Dependencies {
        RecognizeTextFunction recognizeText;
        RecognizeObservationsFunction recognizeTextObservations;
        DetectPIIFunction detectPII;
        EmbedTextFunction embedText;
        GenerateMetadataFunction generateMetadata;
        Logger logger{QStringLiteral("com.tavrine.app"), QStringLiteral("CaptureEnrichment")};
        std::function<QCoro::Task<void>(QUuid id, QString text)> updateOCRText;
        std::function<QCoro::Task<void>(PIIDetectionResult result)> setPIIResult;
        std::function<QCoro::Task<void>(CapturePreviewPhase phase, QUuid id)> setPreviewPhase;
        std::function<QCoro::Task<bool>()> piiDetectionEnabled;
        std::function<QCoro::Task<bool>()> semanticSearchEnabled;
        std::function<QCoro::Task<bool>()> smartMetadataEnabled;
        std::function<QCoro::Task<void>(QUuid id, EmbeddingVector vector, QString textHash)>
            storeEmbedding;
        std::function<QCoro::Task<MetadataContext>(QUuid id)> metadataContext;
        std::function<QCoro::Task<void>(ScreenshotMetadata metadata, QUuid id)> applyMetadata;
        std::function<QCoro::Task<void>(QString text)> setStatusMessage;
        // The time a scan's findings are dated with.
        std::function<QDateTime()> now;
        // Steady time, for the job's duration in its last log line.
        std::function<SteadyTime()> steadyNow;
    };

    // The result of the personal-data step of one job.
    struct PIIScanOutcome {
        enum class Kind { scanned, skipped, failed };
        Kind kind = Kind::skipped;
        // Only for scanned: nothing when the scan found nothing.
        std::optional<PIIDetectionResult> result;
    };

    // The work the jobs are bound to. recognizeText is required; the others do nothing useful
    // when empty (no observations, no findings, no embedding, no metadata).
    struct Work {
        RecognizeTextFunction recognizeText;
        RecognizeObservationsFunction recognizeTextObservations;
        DetectPIIFunction detectPII;
        EmbedTextFunction embedText;
        GenerateMetadataFunction generateMetadata;
    };

    static constexpr qint64 embeddingVersion = 1;
    static inline const QString cancelledMessage =
        QStringLiteral("Capture saved — enrichment cancelled.");
    static inline const QString scanUnavailableMessage =
        QStringLiteral("PII scan unavailable — capture stored unscanned.");

    // Throws std::invalid_argument without a queue or a text recogniser.
    CaptureEnrichmentService(AppState& appState, AppSettings& settings, Clock& clock,
                             std::shared_ptr<CaptureEnrichmentCoordinator> coordinator, Work work);
    ~CaptureEnrichmentService() override;
    CaptureEnrichmentService(const CaptureEnrichmentService&) = delete;
    CaptureEnrichmentService& operator=(const CaptureEnrichmentService&) = delete;

    // Main thread. Enters the screenshot into the history, then queues its job; returns before
    // any enrichment has run.
    void enrich(std::shared_ptr<ProcessedScreenshot> screenshot) override;

    // Main thread. A masked version of the screenshot has replaced its file: everything read
    // from the unmasked pixels is forgotten at once, a job of the screenshot still running writes
    // nothing more (its pixels are no longer the file's), and, when the screenshot had been or was
    // being enriched, it is enriched again from the masked image.
    void reenrichRedacted(std::shared_ptr<ProcessedScreenshot> redacted);

    // How many vectors a recompute hands the store between two writes of its file.
    static constexpr int recomputeBatch = 16;

    // Main thread. Computes, one at a time in the background, the vectors the embedding store
    // lacks for the history's screenshots with recognised text: those the store's file held of
    // an earlier model, and those never embedded (recognised while search by meaning was off, or
    // while the encoder could not be read). Each comes from the screenshot's recognised text (all
    // that an enrichment embeds) through the enrichment's own embedding, at its priority, and is
    // stored unless the record's text or pixels changed meanwhile. The store file is written
    // every recomputeBatch vectors and at the end, under the current model: an end half-way (the
    // application quits) loses at most the vectors since the last write, and the next start
    // computes what is still missing. Nothing while semantic search is off or the store has not
    // read its file. Runs at launch, once the store has read its file, and whenever search by
    // meaning is turned on; asked while it runs, it runs once more after. Holds neither the
    // service nor the state; gives the number of vectors stored.
    QCoro::Task<int> recomputeEmbeddings();

    // Main thread. The write-backs of the dependencies made here do nothing for a screenshot
    // whose pixels are replaced after they were made.
    Dependencies makeDependencies() const;

    const std::shared_ptr<CaptureEnrichmentCoordinator>& coordinator() const {
        return m_coordinator;
    }

    // One screenshot's enrichment. Never fails. A cancelled token ends it early, as a cancelled
    // job leaves things (nothing in this application cancels a running job). Any other end
    // writes a final phase, enrichmentFailed when a step throws what it should not (logged with
    // the step's name at error level), and logs it at debug level with the job's duration:
    // "Enrichment ended: phase=<phase> in <ms> ms" (nothing of the screenshot's content).
    static QCoro::Task<void> runJob(Dependencies dependencies, QUuid id, QImage image,
                                    CancelToken token = {});
    static QCoro::Task<PIIScanOutcome> scanPII(const Dependencies& dependencies,
                                               QList<OCRObservation> observations, QUuid id,
                                               int width, int height);
    static QCoro::Task<void> indexEmbedding(QString text, QUuid id,
                                            const Dependencies& dependencies);
    static QCoro::Task<void> applySmartMetadata(QString text, QUuid id,
                                                const Dependencies& dependencies);
    // The first 16 bytes of the SHA-256 digest of the text's UTF-8 bytes, as 32 lower-case
    // hexadecimal digits.
    static QString textHash(const QString& text);

private:
    // The steps of runJob; `step` names the one under way.
    static QCoro::Task<void> runSteps(const Dependencies& dependencies, QUuid id, QImage image,
                                      CancelToken token, std::optional<SteadyTime> startedAt,
                                      const char** step);
    static QCoro::Task<void> finishJob(const Dependencies& dependencies, CapturePreviewPhase phase,
                                       QUuid id, std::optional<SteadyTime> startedAt);
    // Whether a recompute runs, and whether it was asked for again meanwhile. Main thread.
    struct RecomputeState {
        bool running = false;
        bool askedAgain = false;
    };
    static QCoro::Task<int> recomputeWhileAsked(
        Dependencies dependencies, QPointer<AppState> state,
        std::shared_ptr<const QHash<QUuid, quint64>> replacements,
        std::shared_ptr<RecomputeState> recomputing);
    static QCoro::Task<int> recompute(Dependencies dependencies, QPointer<AppState> state,
                                      std::shared_ptr<const QHash<QUuid, quint64>> replacements);
    // Hands the screenshot's job to the queue without waiting for it.
    void submit(QUuid id, std::function<QCoro::Task<void>()> job);

    AppState& m_appState;
    AppSettings& m_settings;
    Clock& m_clock;
    std::shared_ptr<CaptureEnrichmentCoordinator> m_coordinator;
    Work m_work;
    // How many times each screenshot's pixels were replaced since launch. Main thread only; the
    // write-backs of running jobs hold it too.
    std::shared_ptr<QHash<QUuid, quint64>> m_replacements =
        std::make_shared<QHash<QUuid, quint64>>();
    std::shared_ptr<RecomputeState> m_recomputing = std::make_shared<RecomputeState>();
    QMetaObject::Connection m_semanticSearchSwitch;
};

}  // namespace tavrine
