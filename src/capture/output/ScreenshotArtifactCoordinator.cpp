#include "capture/output/ScreenshotArtifactCoordinator.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <coroutine>
#include <exception>
#include <vector>

#include "capture/output/FileOrganizer.h"
#include "model/AppSettings.h"
#include "model/AppState.h"
#include "model/PresetManager.h"
#include "model/ProcessedScreenshot.h"
#include "platform/concurrency/ModalDialog.h"
#include "platform/concurrency/Tasks.h"
#include "platform/concurrency/WithTimeout.h"
#include "platform/foundation/FilePrimitives.h"
#include "platform/foundation/Logger.h"
#include "platform/foundation/Paths.h"

namespace tavrine {

// One save of one screenshot while it runs: every caller that asks for the same screenshot waits
// here and gets the same location or the same error. Main thread only.
struct ScreenshotArtifactCoordinator::SaveInFlight {
    bool done = false;
    QString path;
    std::exception_ptr error;
    std::vector<std::coroutine_handle<>> waiters;

    void complete() {
        done = true;
        auto waiting = std::move(waiters);
        for (auto handle : waiting) handle.resume();
    }

    struct Awaiter {
        std::shared_ptr<SaveInFlight> save;
        bool await_ready() const { return save->done; }
        void await_suspend(std::coroutine_handle<> handle) { save->waiters.push_back(handle); }
        QString await_resume() const {
            if (save->error) std::rethrow_exception(save->error);
            return save->path;
        }
    };
    // Waits for the end, whatever it was.
    struct Settled {
        std::shared_ptr<SaveInFlight> save;
        bool await_ready() const { return save->done; }
        void await_suspend(std::coroutine_handle<> handle) { save->waiters.push_back(handle); }
        void await_resume() const {}
    };

    static bool running(const std::shared_ptr<SaveInFlight>& save) { return save && !save->done; }
};

namespace {

const Logger& artifactLogger() {
    static const Logger logger(QStringLiteral("com.tavrine.app"), QStringLiteral("Artifacts"));
    return logger;
}

// How many captures whose save was asked for are remembered.
constexpr qsizetype kSavesAskedRemembered = 256;

bool sameSubfolder(const std::optional<QString>& a, const std::optional<QString>& b) {
    return a.value_or(QString()) == b.value_or(QString());
}

// The place beside `path` for another edited image of the kind: the file's name with "-<kind>"
// (unless it has it already, numbered or not), numbered when that is taken.
QString besideFile(const QString& path, const QString& kind) {
    const QFileInfo info(path);
    const QString name = info.fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    QString stem = dot > 0 ? name.left(dot) : name;
    const QString extension = dot > 0 ? name.mid(dot) : QString();
    const QString suffix = QLatin1Char('-') + kind;
    // "shot-annotated-2" is of the "shot-annotated" sequence.
    static const QRegularExpression numbered(QStringLiteral("-[0-9]+$"));
    const QString unnumbered = QString(stem).remove(numbered);
    if (unnumbered.endsWith(suffix))
        stem = unnumbered;
    else if (!stem.endsWith(suffix))
        stem += suffix;
    return FileOrganizer::uniqueFileURL(info.absolutePath(), stem + extension);
}

// Whether a file can be made in the folder: tried, since permission bits say nothing of a
// read-only mount, a full disk or a user the bits do not stop.
bool canWriteIn(const QString& folder) {
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) return false;
    QTemporaryFile probe(folder + QStringLiteral("/.tavrine-probe-XXXXXX"));
    return probe.open();
}

struct FormatChoice {
    const char* word;
    const char* filter;
};
// The dialog's types, in this order.
constexpr FormatChoice kSaveFormats[] = {
    {"png", "PNG image (*.png)"},
    {"jpeg", "JPEG image (*.jpeg *.jpg)"},
    {"tiff", "TIFF image (*.tiff *.tif)"},
    {"heic", "HEIC image (*.heic *.heif)"},
};

}  // namespace

ScreenshotArtifactCoordinator::Dependencies ScreenshotArtifactCoordinator::Dependencies::standard(
    AppState& state, AppSettings& settings, PresetManager& presets) {
    Dependencies env;
    env.setLastScreenshot = [&state](std::shared_ptr<ProcessedScreenshot> s) {
        state.setLastScreenshot(std::move(s));
    };
    env.addScreenshot = [&state](const ProcessedScreenshot& s) { state.addScreenshot(s); };
    env.saveDirectory = [&settings] { return settings.saveDirectory(); };
    env.imageFormat = [&settings] { return settings.imageFormat(); };
    env.automaticSaveComing = [&state, &settings](const ProcessedScreenshot& s) {
        return settings.autoSaveToDisk() && state.previewPhasesByScreenshotID().value(s.id()) ==
                                                CapturePreviewPhase::enrichmentPending;
    };
    env.presetNamed = [&presets](const QString& name) { return presets.preset(name); };
    env.saveFile = [](std::shared_ptr<ProcessedScreenshot> s, QString dir,
                      std::optional<QString> sub, QString format, std::optional<QString> name) {
        return FileOrganizer::saveScreenshot(std::move(s), std::move(dir), std::move(sub),
                                             std::move(format), std::move(name));
    };
    env.overwriteImage = [](QImage image, QString path, QString format) {
        return FileOrganizer::writeImage(std::move(image), std::move(path), std::move(format));
    };
    env.promptForSaveURL = [&settings](const QString& suggestedName) {
        return ScreenshotArtifactCoordinator::runSavePanel(suggestedName, settings.saveDirectory());
    };
    return env;
}

ScreenshotArtifactCoordinator::ScreenshotArtifactCoordinator(Dependencies dependencies)
    : m_environment(std::move(dependencies)) {}

ScreenshotArtifactCoordinator::~ScreenshotArtifactCoordinator() = default;

QCoro::Task<QString> ScreenshotArtifactCoordinator::saveScreenshot(
    std::shared_ptr<ProcessedScreenshot> processed, std::optional<QString> subfolder) {
    assertMainThread("ScreenshotArtifactCoordinator::saveScreenshot");
    const QUuid id = processed->id();
    noteSaveAsked(id);
    for (;;) {
        if (!acceptsEditsOf(*processed)) throw SupersededImageError();
        if (const std::optional<QString> existing = processed->filePath()) {
            recordSave(processed, *existing);
            co_return *existing;
        }
        if (std::shared_ptr<SaveInFlight> joined = m_activeSaveTasks.value(id)) {
            SaveInFlight::Awaiter joining{joined};
            const QString path = co_await joining;
            co_return path;
        }
        // An edited image of the capture being written (a redaction) goes first; what it
        // records is checked above once it has.
        const std::shared_ptr<SaveInFlight> editing = m_derivedWrites.value(id);
        if (!SaveInFlight::running(editing)) break;
        SaveInFlight::Settled settling{editing};
        co_await settling;
    }

    const QString saveDirectory = m_environment.saveDirectory();
    const QString format = m_environment.imageFormat();
    const std::optional<QString> folder = subfolder ? subfolder : presetSubfolder(*processed);
    // Settled before the write: a snippet copied while it runs names the file it writes.
    std::optional<QString> fileName;
    if (const std::optional<PlannedSave> place =
            settlePlace(*processed, saveDirectory, folder, format))
        fileName = QFileInfo(place->path).fileName();

    // Looked up and registered with no suspension in between: a second caller always finds it.
    auto save = std::make_shared<SaveInFlight>();
    m_activeSaveTasks.insert(id, save);
    spawn([this, save, processed, saveDirectory, folder, format, fileName,
           saveFile = m_environment.saveFile](CancelToken) -> QCoro::Task<void> {
        QString path;
        std::exception_ptr failure;
        try {
            QCoro::Task<QString> saving =
                saveFile(processed, saveDirectory, folder, format, fileName);
            path = co_await std::move(saving);
        } catch (...) {
            failure = std::current_exception();
        }
        co_await resumeOnMainThread();
        m_plannedSaves.remove(processed->id());
        if (failure) {
            save->error = failure;
        } else {
            recordSave(processed, path);
            save->path = path;
        }
        save->complete();
    });

    std::exception_ptr error;
    QString path;
    try {
        SaveInFlight::Awaiter waiting{save};
        path = co_await waiting;
    } catch (...) {
        error = std::current_exception();
    }
    if (m_activeSaveTasks.value(id) == save) m_activeSaveTasks.remove(id);
    if (error) std::rethrow_exception(error);
    co_return path;
}

std::optional<QString> ScreenshotArtifactCoordinator::presetSubfolder(
    const ProcessedScreenshot& processed) const {
    if (const std::optional<QString> presetName = processed.presetName())
        if (const std::optional<CapturePreset> preset = m_environment.presetNamed(*presetName))
            return preset->subfolder;
    return std::nullopt;
}

std::optional<ScreenshotArtifactCoordinator::PlannedSave>
ScreenshotArtifactCoordinator::settlePlace(const ProcessedScreenshot& processed,
                                           const QString& saveDirectory,
                                           const std::optional<QString>& subfolder,
                                           const QString& format) {
    const QUuid id = processed.id();
    if (const auto settled = m_plannedSaves.constFind(id);
        settled != m_plannedSaves.constEnd() && settled->saveDirectory == saveDirectory &&
        sameSubfolder(settled->subfolder, subfolder) && settled->format == format)
        return *settled;
    m_plannedSaves.remove(id);
    // Another capture's place, settled but not written yet, is as taken as a file.
    auto takenByAnother = [this, id](const QString& path) {
        for (auto it = m_plannedSaves.cbegin(); it != m_plannedSaves.cend(); ++it)
            if (it.key() != id && it->path == path) return true;
        return false;
    };
    PlannedSave place{saveDirectory, subfolder, format, QString()};
    try {
        place.path =
            FileOrganizer::plannedPath(processed, saveDirectory, subfolder, format, takenByAnother);
    } catch (...) {
        return std::nullopt;
    }
    m_plannedSaves.insert(id, place);
    return place;
}

std::optional<QString> ScreenshotArtifactCoordinator::fileLocation(
    const ProcessedScreenshot& processed) {
    assertMainThread("ScreenshotArtifactCoordinator::fileLocation");
    if (std::optional<QString> path = processed.filePath()) return path;
    const QUuid id = processed.id();
    if (const auto settled = m_plannedSaves.constFind(id); settled != m_plannedSaves.constEnd())
        return settled->path;
    // Only a fresh capture has its automatic save still to come: once a save was asked for, it
    // has a file, is being written (and has its place), or failed.
    if (!m_environment.automaticSaveComing || m_savesAsked.contains(id) ||
        m_activeSaveTasks.contains(id) || !acceptsEditsOf(processed) ||
        !m_environment.automaticSaveComing(processed))
        return std::nullopt;
    const std::optional<PlannedSave> place =
        settlePlace(processed, m_environment.saveDirectory(), presetSubfolder(processed),
                    m_environment.imageFormat());
    if (!place) return std::nullopt;
    return place->path;
}

void ScreenshotArtifactCoordinator::noteSaveAsked(const QUuid& id) {
    if (m_savesAsked.contains(id)) return;
    m_savesAsked.insert(id);
    m_savesAskedOrder.append(id);
    while (m_savesAskedOrder.size() > kSavesAskedRemembered)
        m_savesAsked.remove(m_savesAskedOrder.takeFirst());
}

void ScreenshotArtifactCoordinator::recordSave(
    const std::shared_ptr<ProcessedScreenshot>& processed, const QString& path) {
    processed->setFilePath(path);
    processed->setFileName(QFileInfo(path).fileName());
    m_environment.setLastScreenshot(processed);
    m_environment.addScreenshot(*processed);
}

bool ScreenshotArtifactCoordinator::acceptsEditsOf(const ProcessedScreenshot& processed) const {
    return acceptsEditsOf(processed.id(), processed.generation());
}

bool ScreenshotArtifactCoordinator::acceptsEditsOf(const QUuid& id, quint64 generation) const {
    const auto redacted = m_redactedGenerations.constFind(id);
    return redacted == m_redactedGenerations.constEnd() || generation >= *redacted;
}

QCoro::Task<void> ScreenshotArtifactCoordinator::writesSettled(QUuid id) {
    for (;;) {
        std::shared_ptr<SaveInFlight> before = m_activeSaveTasks.value(id);
        if (!SaveInFlight::running(before)) before = m_derivedWrites.value(id);
        if (!SaveInFlight::running(before)) co_return;
        SaveInFlight::Settled settling{before};
        co_await settling;
    }
}

QCoro::Task<std::shared_ptr<ProcessedScreenshot>> ScreenshotArtifactCoordinator::saveDerivedImage(
    QImage cgImage, std::shared_ptr<ProcessedScreenshot> processed, QString kind) {
    assertMainThread("ScreenshotArtifactCoordinator::saveDerivedImage");
    if (!acceptsEditsOf(*processed)) throw SupersededImageError();
    const QUuid id = processed->id();
    // A save of the capture under way (its automatic save to a slow folder): the edited image
    // goes over the file it writes, or, when it fails, where the user picks.
    for (std::shared_ptr<SaveInFlight> saving = m_activeSaveTasks.value(id);
         SaveInFlight::running(saving); saving = m_activeSaveTasks.value(id)) {
        SaveInFlight::Settled settling{saving};
        co_await settling;
    }
    if (!acceptsEditsOf(*processed)) throw SupersededImageError();
    QString destination;
    if (const std::optional<QString> existing = processed->filePath()) {
        destination = *existing;
        // The file holds an earlier annotation of the capture: this one goes beside it.
        if (kind == annotatedKind && holdsAnnotation(id, destination))
            destination = besideFile(destination, kind);
    } else {
        const QString suggested =
            suggestedDerivedFileName(*processed, kind, m_environment.imageFormat());
        QCoro::Task<std::optional<QString>> prompting = m_environment.promptForSaveURL(suggested);
        const std::optional<QString> chosen = co_await prompting;
        if (!chosen) throw CancellationError();
        destination = *chosen;
    }

    // One write at a time per capture, saves of the capture included: a redaction is never
    // overtaken by a write that started before it, and whatever comes after it is checked
    // against it.
    QCoro::Task<void> settling = writesSettled(id);
    co_await std::move(settling);
    if (!acceptsEditsOf(*processed)) throw SupersededImageError();
    auto write = std::make_shared<SaveInFlight>();
    m_derivedWrites.insert(id, write);
    std::shared_ptr<ProcessedScreenshot> derived;
    std::exception_ptr error;
    try {
        const QString format = FileOrganizer::imageFormat(destination);
        QCoro::Task<void> writing = m_environment.overwriteImage(cgImage, destination, format);
        co_await std::move(writing);
        co_await resumeOnMainThread();
        derived = processed->makeDerivedCopy(cgImage, std::nullopt, destination,
                                             QFileInfo(destination).fileName());
        // Recorded before the next write of the capture may go ahead.
        if (kind == redactedKind) m_redactedGenerations.insert(id, derived->generation());
        if (kind == annotatedKind) noteAnnotation(id, destination);
    } catch (...) {
        error = std::current_exception();
    }
    if (m_derivedWrites.value(id) == write) m_derivedWrites.remove(id);
    write->complete();
    if (error) std::rethrow_exception(error);

    m_environment.setLastScreenshot(derived);
    m_environment.addScreenshot(*derived);
    if (m_environment.imageReplaced) m_environment.imageReplaced(derived);
    co_return derived;
}

bool ScreenshotArtifactCoordinator::holdsAnnotation(const QUuid& id, const QString& path) const {
    if (m_annotatedFiles.value(id) == path) return true;
    return m_environment.holdsAnnotation && m_environment.holdsAnnotation(path);
}

void ScreenshotArtifactCoordinator::noteAnnotation(const QUuid& id, const QString& path) {
    m_annotatedFiles.insert(id, path);
    if (m_environment.annotationWritten) m_environment.annotationWritten(path);
}

std::optional<QString> ScreenshotArtifactCoordinator::keepEditedImageNow(
    const QImage& cgImage, const ProcessedScreenshot& processed, const QString& kind) {
    assertMainThread("ScreenshotArtifactCoordinator::keepEditedImageNow");
    if (cgImage.isNull()) return std::nullopt;
    if (!acceptsEditsOf(processed)) {
        artifactLogger().info(
            "An edited image made before a saved redaction of its capture is not kept");
        return std::nullopt;
    }
    // Where it may go, best first, each a path that is free now.
    QStringList places;
    std::optional<QString> file = processed.filePath();
    if (!file)
        if (const auto planned = m_plannedSaves.constFind(processed.id());
            planned != m_plannedSaves.constEnd())
            file = planned->path;
    if (file) places << besideFile(*file, kind);
    QString format = m_environment.imageFormat ? m_environment.imageFormat() : QString();
    if (format.isEmpty()) format = QStringLiteral("png");
    const QString name = suggestedDerivedFileName(processed, kind, format);
    for (const QString& folder :
         {m_environment.saveDirectory ? m_environment.saveDirectory() : QString(),
          paths::picturesDirectory(), paths::homeDirectory()}) {
        if (!folder.isEmpty() && QFileInfo(folder).isDir())
            places << FileOrganizer::uniqueFileURL(folder, name);
    }
    for (const QString& place : std::as_const(places)) {
        QByteArray data;
        try {
            data = FileOrganizer::encodeImage(cgImage, FileOrganizer::imageFormat(place));
        } catch (...) {
            continue;
        }
        // Made, never replaced: a name taken since the check is passed over.
        if (data.isEmpty() || !writeExclusiveFile(place, data)) continue;
        if (kind == annotatedKind) noteAnnotation(processed.id(), place);
        artifactLogger().info("An edited image not saved yet was kept as a file");
        return place;
    }
    artifactLogger().error("An edited image not saved yet could not be kept in any folder");
    return std::nullopt;
}

QCoro::Task<QString> ScreenshotArtifactCoordinator::saveScreenshotAs(
    std::shared_ptr<ProcessedScreenshot> processed) {
    assertMainThread("ScreenshotArtifactCoordinator::saveScreenshotAs");
    // Pixels a saved redaction has masked since are never written again.
    if (!acceptsEditsOf(*processed)) throw SupersededImageError();
    const QString format = m_environment.imageFormat();
    QString suggested = processed->fileName();
    if (suggested.isEmpty())
        suggested = FileOrganizer::fileName(processed->context(), format, std::nullopt);
    QCoro::Task<std::optional<QString>> prompting = m_environment.promptForSaveURL(suggested);
    const std::optional<QString> chosen = co_await prompting;
    if (!chosen) throw CancellationError();
    const QString destination = *chosen;
    // In line with the edited images of the capture: a redaction saved while the dialog was up,
    // or being written now, holds; one saved after this write records itself after it.
    const QUuid id = processed->id();
    QCoro::Task<void> settling = writesSettled(id);
    co_await std::move(settling);
    if (!acceptsEditsOf(*processed)) throw SupersededImageError();
    auto write = std::make_shared<SaveInFlight>();
    m_derivedWrites.insert(id, write);
    std::exception_ptr error;
    try {
        QCoro::Task<void> writing = m_environment.overwriteImage(
            processed->cgImage(), destination, FileOrganizer::imageFormat(destination));
        co_await std::move(writing);
        co_await resumeOnMainThread();
        recordSave(processed, destination);
    } catch (...) {
        error = std::current_exception();
    }
    if (m_derivedWrites.value(id) == write) m_derivedWrites.remove(id);
    write->complete();
    if (error) std::rethrow_exception(error);
    co_return destination;
}

QString ScreenshotArtifactCoordinator::suggestedDerivedFileName(
    const ProcessedScreenshot& processed, const QString& kind, const QString& format) const {
    const QString extension = FileOrganizer::fileExtension(format);
    QString base = processed.fileName();
    if (base.isEmpty()) base = FileOrganizer::fileName(processed.context(), format, std::nullopt);
    const qsizetype dot = base.lastIndexOf(QLatin1Char('.'));
    if (dot > 0) base.truncate(dot);
    return base + QLatin1Char('-') + kind + QLatin1Char('.') + extension;
}

QString ScreenshotArtifactCoordinator::withFormatExtension(const QString& path,
                                                           const QString& format) {
    static const QStringList known = {QStringLiteral("png"),  QStringLiteral("jpg"),
                                      QStringLiteral("jpeg"), QStringLiteral("tif"),
                                      QStringLiteral("tiff"), QStringLiteral("heic"),
                                      QStringLiteral("heif")};
    const QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot > 0 && known.contains(name.mid(dot + 1).toLower())) return path;
    return path + QLatin1Char('.') + FileOrganizer::fileExtension(format);
}

QString ScreenshotArtifactCoordinator::replaceQuestion(const QString& path) {
    return QStringLiteral("\u201c%1\u201d already exists.\nDo you want to replace it?")
        .arg(QFileInfo(path).fileName());
}

QString ScreenshotArtifactCoordinator::dialogStartFolder(const QString& saveDirectory) {
    if (canWriteIn(saveDirectory)) return QFileInfo(saveDirectory).absoluteFilePath();
    const QString pictures = paths::picturesDirectory();
    if (canWriteIn(pictures)) return pictures;
    return paths::homeDirectory();
}

QCoro::Task<std::optional<QString>> ScreenshotArtifactCoordinator::runSavePanel(
    QString suggestedName, QString saveDirectory) {
    // Tried off the main thread: the save folder may be a slow or stuck share.
    auto findStart = [saveDirectory] { return dialogStartFolder(saveDirectory); };
    QCoro::Task<QString> finding = runInBackground(std::move(findStart));
    const QString startFolder = co_await finding;
    QPointer<QFileDialog> dialog = new QFileDialog();
    dialog->setWindowTitle(saveDialogTitle);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    // The replace question is ours, about the file that will be written.
    dialog->setOption(QFileDialog::DontConfirmOverwrite, true);
    dialog->setDirectory(startFolder);
    QStringList filters;
    for (const FormatChoice& choice : kSaveFormats) filters << QString::fromLatin1(choice.filter);
    dialog->setNameFilters(filters);
    // A name typed without an extension gets the chosen type's before the dialog checks whether
    // the file exists, so that it asks about the file that will be written.
    auto formatOf = [](const QString& filter) {
        for (const FormatChoice& choice : kSaveFormats)
            if (filter == QLatin1String(choice.filter)) return QString::fromLatin1(choice.word);
        return QStringLiteral("png");
    };
    QObject::connect(
        dialog, &QFileDialog::filterSelected, dialog, [dialog, formatOf](const QString& filter) {
            if (dialog) dialog->setDefaultSuffix(FileOrganizer::fileExtension(formatOf(filter)));
        });
    const QString suggestedFormat = FileOrganizer::imageFormat(suggestedName);
    QString selectedFilter = filters.first();
    for (const FormatChoice& choice : kSaveFormats)
        if (suggestedFormat == QLatin1String(choice.word))
            selectedFilter = QString::fromLatin1(choice.filter);
    dialog->selectNameFilter(selectedFilter);
    dialog->setDefaultSuffix(FileOrganizer::fileExtension(formatOf(selectedFilter)));
    dialog->selectFile(suggestedName);

    std::optional<QString> chosen;
    for (;;) {
        QCoro::Task<int> showing = showModal(dialog);
        const int result = co_await showing;
        if (!dialog) co_return std::nullopt;
        const QStringList files = dialog->selectedFiles();
        if (result != QDialog::Accepted || files.isEmpty() || files.first().isEmpty()) break;
        const QString path =
            withFormatExtension(files.first(), formatOf(dialog->selectedNameFilter()));
        // Whatever the dialog checked (a native one: the name as typed, "shot", before Qt adds
        // the type's extension; or a name with a dot of its own, "invoice.v2"), the file that
        // will be written is asked about here.
        if (!QFileInfo::exists(path)) {
            chosen = path;
            break;
        }
        QPointer<QMessageBox> question =
            new QMessageBox(QMessageBox::Warning, dialog->windowTitle(), replaceQuestion(path),
                            QMessageBox::Yes | QMessageBox::No);
        question->setTextFormat(Qt::PlainText);
        question->setDefaultButton(QMessageBox::No);
        QCoro::Task<int> asking = showModal(question);
        const int answer = co_await asking;
        const bool replace = answer == QMessageBox::Yes;
        if (question) question->deleteLater();
        if (!dialog) co_return std::nullopt;
        if (replace) {
            chosen = path;
            break;
        }
        // Back to the dialog, on the name that was refused.
        dialog->selectFile(QFileInfo(path).fileName());
    }
    dialog->deleteLater();
    co_return chosen;
}

}  // namespace tavrine
