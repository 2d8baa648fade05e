#pragma once

#include <QImage>
#include <QList>
#include <QMutex>
#include <QThread>
#include <optional>
#include <utility>

#include "LoweredBackgroundWork.h"
#include "platform/concurrency/ThreadPriority.h"
#include "platform/vision/TextRecognitionEngine.h"

namespace tavrine::test {

// A text recognition engine that answers prepared lines, or fails, and remembers each call's
// image, level and thread, and whether that thread ran at idle priority.
class FakeTextRecognitionEngine final : public TextRecognitionEngine {
public:
    QList<RecognizedLine> lines;
    std::optional<QString> failure;

    QList<RecognizedLine> recognize(const QImage& image,
                                    TextRecognitionLevel level) const override {
        {
            QMutexLocker lock(&m_mutex);
            m_calls.append(
                {image, level, QThread::currentThread(), LoweredBackgroundWork::onLoweredThread()});
        }
        if (failure) throw TextRecognitionError(*failure);
        return lines;
    }

    struct Call {
        QImage image;
        TextRecognitionLevel level;
        QThread* thread;
        bool idlePriority = false;
    };
    QList<Call> calls() const {
        QMutexLocker lock(&m_mutex);
        return m_calls;
    }

private:
    mutable QMutex m_mutex;
    mutable QList<Call> m_calls;
};

}  // namespace tavrine::test
