#pragma once

#include <QImage>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/screen/FrameSource.h"

namespace tavrine::test {

// A stream that plays a script when started: its start completion, then the frames, then an
// optional stop by the service, each on the operation's queue. The script and what happened are
// in `Shared`, which outlives the source.
class FakeFrameSource final : public FrameSource {
public:
    struct Shared {
        std::vector<StreamFrame> frames;
        std::exception_ptr addOutputError;
        std::exception_ptr removeOutputError;
        std::exception_ptr startError;
        std::exception_ptr stopBySystem;  // delivered after the frames
        bool holdStop = false;            // keep the stop completion until the test releases it

        int addOutputs = 0;
        int removeOutputs = 0;
        int starts = 0;
        int stops = 0;
        FrameCompletion pendingStop;
        std::weak_ptr<FrameOutput> output;
        std::shared_ptr<FrameQueue> queue;

        void releaseStop() {
            if (auto c = std::move(pendingStop)) c(nullptr);
        }
        // Delivers one more frame now, as a late sample would arrive.
        void deliverLate(const StreamFrame& frame) {
            auto out = output;
            queue->post([out, frame] {
                if (auto o = out.lock()) o->didOutputFrame(frame, StreamOutputType::screen);
            });
        }
    };

    explicit FakeFrameSource(std::shared_ptr<Shared> shared) : m(std::move(shared)) {}

    void addOutput(std::weak_ptr<FrameOutput> output, std::shared_ptr<FrameQueue> queue) override {
        ++m->addOutputs;
        if (m->addOutputError) std::rethrow_exception(m->addOutputError);
        m->output = std::move(output);
        m->queue = std::move(queue);
    }
    void removeOutput() override {
        ++m->removeOutputs;
        if (m->removeOutputError) std::rethrow_exception(m->removeOutputError);
    }
    void startCapture(FrameCompletion completion) override {
        ++m->starts;
        auto s = m;
        m->queue->post([s, completion] {
            completion(s->startError);
            if (s->startError) return;
            for (const auto& f : s->frames)
                if (auto o = s->output.lock()) o->didOutputFrame(f, StreamOutputType::screen);
            if (s->stopBySystem)
                if (auto o = s->output.lock()) o->didStopWithError(s->stopBySystem);
        });
    }
    void stopCapture(FrameCompletion completion) override {
        ++m->stops;
        if (m->holdStop)
            m->pendingStop = std::move(completion);
        else
            completion(nullptr);
    }

private:
    std::shared_ptr<Shared> m;
};

inline StreamFrame frameWith(std::optional<qint64> status, std::optional<QImage> image) {
    StreamFrame f;
    f.status = status;
    f.image = std::move(image);
    return f;
}

}  // namespace tavrine::test
