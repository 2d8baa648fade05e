#pragma once

#include <QCoroTask>
#include <QHash>
#include <QImage>
#include <QList>
#include <QSet>
#include <QString>
#include <QUuid>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "model/CapturePreset.h"

namespace tavrine {

class AppSettings;
class AppState;
class PresetManager;

class ProcessedScreenshot;

// An edited image made from pixels that a redaction of the screenshot has masked since: saving it
// would bring back what the redaction took away, so it is not saved.
class SupersededImageError : public std::runtime_error {
public:
    SupersededImageError()
        : std::runtime_error(
              "The screenshot was redacted after this window opened; open it again.") {}
};

// The one place that turns a processed screenshot into a file and records that file in the
// application state: saving a capture (once, however many callers ask at the same time) and
// saving an edited image of a capture (over its file, or where the user picks in a save dialog).
// Main thread only; the encoding and writing happen on the thread pool in FileOrganizer.
class ScreenshotArtifactCoordinator {
public:
    // Writes a new file for the capture; fileName: the name to take when it is free (the place
    // settled before the write, which a copied snippet may already name), else the generated one.
    using SaveFile = std::function<QCoro::Task<QString>(
        std::shared_ptr<ProcessedScreenshot>, QString saveDirectory,
        std::optional<QString> subfolder, QString format, std::optional<QString> fileName)>;
    using OverwriteImage = std::function<QCoro::Task<void>(QImage, QString path, QString format)>;
    // Asks the user for a location, given the suggested file name; nothing when cancelled.
    using PromptForSaveURL =
        std::function<QCoro::Task<std::optional<QString>>(const QString& suggestedName)>;

    // What the coordinator reads and writes outside itself. standard() binds the given
    // application state, settings and preset manager, FileOrganizer and the save dialog.
    struct Dependencies {
        std::function<void(std::shared_ptr<ProcessedScreenshot>)> setLastScreenshot;
        std::function<void(const ProcessedScreenshot&)> addScreenshot;
        std::function<QString()> saveDirectory;
        std::function<QString()> imageFormat;
        // Whether the capture's automatic save is still to come: the capture run, which copies a
        // capture before it saves it, has marked it so (empty: never). standard() reads the
        // setting and the capture's preview phase, which the run sets to enrichmentPending
        // before it copies a capture it will save.
        std::function<bool(const ProcessedScreenshot&)> automaticSaveComing;
        std::function<std::optional<CapturePreset>(const QString& name)> presetNamed;
        SaveFile saveFile;
        OverwriteImage overwriteImage;
        PromptForSaveURL promptForSaveURL;
        // An edited image has replaced the screenshot's file: what was read from the old pixels
        // (text, findings, embedding, generated name, summary, tags) no longer describes it and
        // is read again from the new ones. Given the screenshot as saved. standard() leaves it
        // empty; the composition root binds the enrichment service.
        std::function<void(std::shared_ptr<ProcessedScreenshot>)> imageReplaced;
        // Whether the file at a path holds an annotation written there earlier, by this run or
        // an earlier one, and the note that one now does: a later annotation goes beside it
        // rather than over it. Empty: only this run's annotations are known. The composition
        // root keeps them in an AnnotatedFilesRecord.
        std::function<bool(const QString& path)> holdsAnnotation;
        std::function<void(const QString& path)> annotationWritten;

        static Dependencies standard(AppState& state, AppSettings& settings,
                                     PresetManager& presets);
    };

    explicit ScreenshotArtifactCoordinator(Dependencies dependencies);
    ~ScreenshotArtifactCoordinator();

    // The location of the capture's file, writing it when it has none. A save already under way
    // for the same screenshot is joined: its location or its error is every caller's. subfolder:
    // the preset's (automatic save), or nothing to use the subfolder of the screenshot's preset.
    // A version of the capture older than its last saved redaction throws SupersededImageError
    // and changes nothing: it is neither written nor made the last screenshot. A write of an
    // edited image of the capture under way is waited for first, so that a redaction it saves
    // holds; the file's place is settled before the write starts (see fileLocation).
    QCoro::Task<QString> saveScreenshot(std::shared_ptr<ProcessedScreenshot> processed,
                                        std::optional<QString> subfolder = std::nullopt);
    // Saves an edited image of the capture (kind: "annotated", "beautified", "redacted") over the
    // capture's file, or, when it has none, where the user picks; returns the screenshot object of
    // the written file (same id), and hands it to imageReplaced. A save of the capture under way
    // is waited for first: the edited image replaces the file it writes (or, when it fails, goes
    // where the user picks), and a save never records the capture's older pixels over it. An
    // annotation never replaces a file that holds an earlier annotation of the capture: it is
    // written beside it, under the file's name with "-annotated" (and a number when that is
    // taken), so that each annotation saved stays on disk. A cancelled dialog throws
    // CancellationError and changes nothing. An image made from a version of the capture older
    // than its last saved redaction throws SupersededImageError and changes nothing, so a window
    // opened before the redaction never writes the unmasked pixels back. Edited images of one
    // capture are written one after the other, in the order their saves reach the write.
    QCoro::Task<std::shared_ptr<ProcessedScreenshot>> saveDerivedImage(
        QImage cgImage, std::shared_ptr<ProcessedScreenshot> processed, QString kind);
    // Writes an edited image of the capture at once, without a dialog and without the event loop,
    // for an ending that cannot wait (the session ends with an editor's marks not saved): beside
    // the capture's file (or the place its save under way writes) under its name with "-<kind>"
    // and a free number, never over a file; for a capture without one, in the save folder under
    // the name the save dialog would propose, made free; failing that in the Pictures folder, then
    // the home folder. The path written, or nothing when nothing could be written or the image
    // was made from pixels a saved redaction has masked since. Nothing is recorded in the history.
    std::optional<QString> keepEditedImageNow(const QImage& cgImage,
                                              const ProcessedScreenshot& processed,
                                              const QString& kind);
    // Asks the user where to save the capture itself (its name proposed: its file name, or its
    // generated name in the current format), writes it there in the format of the chosen
    // extension and records the save; returns the path. A cancelled dialog throws
    // CancellationError and changes nothing. A version of the capture older than its last saved
    // redaction throws SupersededImageError (before the dialog, or after it when the redaction
    // was saved meanwhile) and changes nothing; the write takes its turn among the capture's
    // edited images.
    QCoro::Task<QString> saveScreenshotAs(std::shared_ptr<ProcessedScreenshot> processed);
    // Stores the location in the screenshot, makes it the last screenshot and enters it into the
    // history.
    void recordSave(const std::shared_ptr<ProcessedScreenshot>& processed, const QString& path);
    // Where the capture's file is, or will be: its file; else where the save under way writes
    // it; else, for a capture whose automatic save is still to come (it is copied before it is
    // saved), the place that save will take, settled now and kept for it. Nothing for a capture
    // that is not saved and has no save coming (automatic saving off, or its save failed).
    std::optional<QString> fileLocation(const ProcessedScreenshot& processed);
    // The name proposed in the save dialog: the capture's file name (or its generated name)
    // without extension, "-", the kind, "." and the format's extension.
    QString suggestedDerivedFileName(const ProcessedScreenshot& processed, const QString& kind,
                                     const QString& format) const;

    bool hasActiveSave(const QUuid& id) const { return m_activeSaveTasks.contains(id); }
    // Whether an edited image made from this version of its capture may still be saved: false
    // once a redaction made from it or from a later version has been saved.
    bool acceptsEditsOf(const ProcessedScreenshot& processed) const;
    // The same for the version of the capture with this id and generation, for a window that
    // keeps only the pixels it shows.
    bool acceptsEditsOf(const QUuid& id, quint64 generation) const;

    static inline const QString redactedKind = QStringLiteral("redacted");
    static inline const QString annotatedKind = QStringLiteral("annotated");

    // The save dialog of the shared instance, titled saveDialogTitle: PNG, JPEG, TIFF and HEIC,
    // the name preset, opened in dialogStartFolder(saveDirectory); modal without a nested event
    // loop. Before it hands back a file that exists, the user has agreed to replace that very file
    // (the name with the chosen type's extension added), in a question of our own: the dialog is
    // not asked to confirm anything, since a native one checks the name as typed, before Qt adds
    // the extension.
    static QCoro::Task<std::optional<QString>> runSavePanel(QString suggestedName,
                                                            QString saveDirectory = QString());
    static inline const QString saveDialogTitle = QStringLiteral("Save Screenshot");
    // Where a file dialog about screenshots opens: the save folder when a file can be made in it
    // (a save that failed there may well be saved elsewhere), else the user's Pictures folder when
    // one can be made there, else the home folder; never the process's working folder. Blocking:
    // it tries to make a file.
    static QString dialogStartFolder(const QString& saveDirectory);
    // The chosen path, with the chosen format's extension appended when its own extension is not
    // one of the image extensions the program reads back ("png", "jpg", "jpeg", "tif", "tiff",
    // "heic", "heif", any letter case).
    static QString withFormatExtension(const QString& path, const QString& format);
    // The question asked before a file the save dialog chose exists: "“<name>” already exists."
    // and, on a line of its own, "Do you want to replace it?"
    static QString replaceQuestion(const QString& path);

private:
    struct SaveInFlight;
    // Where a save of a capture writes, settled before its write.
    struct PlannedSave {
        QString saveDirectory;
        std::optional<QString> subfolder;
        QString format;
        QString path;
    };

    // The subfolder of the screenshot's preset, if it has one that still exists.
    std::optional<QString> presetSubfolder(const ProcessedScreenshot& processed) const;
    // The place of a save with these settings: the one settled for it when the settings match,
    // else a new one (kept until the save ends); nothing when none can be settled (the save then
    // fails on its own).
    std::optional<PlannedSave> settlePlace(const ProcessedScreenshot& processed,
                                           const QString& saveDirectory,
                                           const std::optional<QString>& subfolder,
                                           const QString& format);
    void noteSaveAsked(const QUuid& id);
    // Whether the file at path holds an earlier annotation of a capture; the note that it does.
    bool holdsAnnotation(const QUuid& id, const QString& path) const;
    void noteAnnotation(const QUuid& id, const QString& path);
    // Until no write of the capture with this id runs, its saves and its edited images alike:
    // a write that waits for it is never overtaken by one that started before.
    QCoro::Task<void> writesSettled(QUuid id);

    Dependencies m_environment;
    QHash<QUuid, std::shared_ptr<SaveInFlight>> m_activeSaveTasks;
    // The write of an edited image of each capture while it runs.
    QHash<QUuid, std::shared_ptr<SaveInFlight>> m_derivedWrites;
    // The generation of each capture's last saved redaction.
    QHash<QUuid, quint64> m_redactedGenerations;
    // The place of each capture's save under way, or of its automatic save still to come.
    QHash<QUuid, PlannedSave> m_plannedSaves;
    // The captures whose save has been asked for, the newest few hundred (oldest first).
    QSet<QUuid> m_savesAsked;
    QList<QUuid> m_savesAskedOrder;
    // The file each capture's last annotation was written to.
    QHash<QUuid, QString> m_annotatedFiles;
};

}  // namespace tavrine
