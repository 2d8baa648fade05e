#pragma once

#include <QCoroTask>
#include <QString>
#include <functional>
#include <memory>

#include "model/CapturePreset.h"
#include "model/ContextualOnboardingTip.h"
#include "platform/foundation/Clock.h"

namespace tavrine {

class AppState;
class ProcessedScreenshot;

// The copy and save commands of the last capture (menu, shortcuts, URLs): the last screenshot of
// the state copied as an image, as Markdown or with its citation, or saved; the newest history
// item's recognised text copied. Every outcome ends in the status line. The copy and the save are
// the capture pipeline's own operations. Main thread.
class LastCaptureCommands {
public:
    struct Dependencies {
        AppState& state;
        Clock& clock;
        // The pipeline's copy of a screenshot in a copy mode; throws on failure.
        std::function<QCoro::Task<void>(std::shared_ptr<ProcessedScreenshot>, CopyMode)> copy;
        // The pipeline's save into the save folder; throws on failure.
        std::function<QCoro::Task<QString>(std::shared_ptr<ProcessedScreenshot>)> save;
        // Writes text to the clipboard; throws on failure.
        std::function<void(const QString&)> copyText;
        std::function<void(ContextualOnboardingTip)> showTip;
    };

    // How long a history item without text counts as still being read.
    static constexpr double ocrGraceSeconds = 10.0;

    explicit LastCaptureCommands(Dependencies dependencies);
    ~LastCaptureCommands();
    LastCaptureCommands(const LastCaptureCommands&) = delete;
    LastCaptureCommands& operator=(const LastCaptureCommands&) = delete;

    void copyLastImage();
    void copyLastAsMarkdown();
    void copyLastWithCitation();
    void copyLastOCRText();
    void saveLastCapture();

private:
    void startCopy(std::shared_ptr<ProcessedScreenshot> screenshot, CopyMode mode, bool shareTip,
                   QString successMessage);

    Dependencies m_deps;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace tavrine
