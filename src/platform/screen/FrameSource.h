#pragma once

#include <QImage>
#include <QThreadPool>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

// A stream of display frames (the stand-in of a one-display capture stream) and the serial queue
// its frames are delivered on.

namespace tavrine {

// A serial queue on the global thread pool: work posted to it runs in order, one item at a time,
// never on the caller's stack. Holding a queue keeps it alive; posted work keeps it alive too.
class FrameQueue : public std::enable_shared_from_this<FrameQueue> {
public:
    static std::shared_ptr<FrameQueue> make() {
        return std::shared_ptr<FrameQueue>(new FrameQueue());
    }

    void post(std::function<void()> fn) {
        bool start = false;
        {
            std::lock_guard lock(m_mutex);
            m_items.push_back(std::move(fn));
            if (!m_running) m_running = start = true;
        }
        if (start) {
            auto self = shared_from_this();
            QThreadPool::globalInstance()->start([self] { self->drain(); });
        }
    }

private:
    FrameQueue() = default;
    void drain() {
        while (true) {
            std::function<void()> fn;
            {
                std::lock_guard lock(m_mutex);
                if (m_items.empty()) {
                    m_running = false;
                    return;
                }
                fn = std::move(m_items.front());
                m_items.pop_front();
            }
            fn();
        }
    }

    std::mutex m_mutex;
    std::deque<std::function<void()>> m_items;
    bool m_running = false;
};

// Frame status values of a stream sample.
enum class StreamFrameStatus : qint64 {
    complete = 0,
    idle = 1,
    blank = 2,
    suspended = 3,
    started = 4,
    stopped = 5,
};

enum class StreamOutputType { screen, audio, microphone };

// One sample of the stream.
struct StreamFrame {
    // The status attachment; absent when the sample carries no usable status information.
    std::optional<qint64> status;
    // The image buffer; absent when the sample has none.
    std::optional<QImage> image;
};

// Receives the stream's samples (on the queue given with it) and its stop.
class FrameOutput {
public:
    virtual ~FrameOutput() = default;
    virtual void didOutputFrame(const StreamFrame& frame, StreamOutputType type) = 0;
    // The stream stopped by itself with an error (on any thread).
    virtual void didStopWithError(std::exception_ptr error) = 0;
};

using FrameCompletion = std::function<void(std::exception_ptr)>;  // null: success

class FrameSource {
public:
    virtual ~FrameSource() = default;
    // Adds the screen output; samples are delivered on queue. Throws when it cannot be added.
    virtual void addOutput(std::weak_ptr<FrameOutput> output,
                           std::shared_ptr<FrameQueue> queue) = 0;
    // Removes the output again. Throws when that fails.
    virtual void removeOutput() = 0;
    // Starts the stream; the completion runs once, on any thread.
    virtual void startCapture(FrameCompletion completion) = 0;
    // Stops the stream; the completion runs once, on any thread.
    virtual void stopCapture(FrameCompletion completion) = 0;
};

}  // namespace tavrine
