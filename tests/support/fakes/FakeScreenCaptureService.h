#pragma once

#include <QCoroTask>
#include <QImage>
#include <QRect>
#include <QRectF>
#include <QScreen>
#include <QSize>
#include <QString>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/screen/FrameSource.h"
#include "platform/screen/ScreenCaptureService.h"
#include "platform/x11/X11DisplayGeometry.h"

namespace tavrine::test {

// An image of solid blocks whose colours depend on the block position: every crop is recognisable.
inline QImage patternImage(QSize size, int block = 16) {
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x)
            line[x] = qRgb((x / block * 37) & 0xff, (y / block * 53) & 0xff,
                           ((x / block + y / block) * 29) & 0xff);
    }
    return image;
}

// A screen-capture service whose screens, content and grabs the test sets. Over another service
// (`forwardingTo`, the real one say), it answers with that one's screens, content, grabs and
// streams instead, still recording the grabs and still failing them with `grabError`.
class FakeScreenCaptureService final : public ScreenCaptureService {
public:
    std::vector<CaptureScreen> screenList;
    std::map<quint32, QRectF> bounds;
    quint32 mainID = 1;
    bool sessionUsable = true;

    ShareableContent content;
    std::exception_ptr contentError;
    std::function<void()> duringContentQuery;  // e.g. let time pass while the query runs
    int contentQueries = 0;

    // Grabs: an image of the requested size filled by the pattern, unless a hook says otherwise.
    std::function<QImage(const QRectF&)> unfiltered;
    std::function<QImage(const ContentFilter&, const StreamConfiguration&)> filtered;
    std::exception_ptr grabError;  // thrown by every grab when set
    std::vector<QRectF> unfilteredRects;
    std::vector<std::pair<ContentFilter, StreamConfiguration>> filteredRequests;
    std::function<std::unique_ptr<FrameSource>(const ContentFilter&, const StreamConfiguration&)>
        frameSources;

    std::shared_ptr<ScreenCaptureService> forwardTo;

    // One 1920x1080 display at the origin with id 1.
    static std::shared_ptr<FakeScreenCaptureService> singleDisplay() {
        auto s = std::make_shared<FakeScreenCaptureService>();
        s->addDisplay(1, QRectF(0, 0, 1920, 1080), 1.0, QStringLiteral("A"));
        return s;
    }
    // Everything that is not set here is answered by `service`.
    static std::shared_ptr<FakeScreenCaptureService> forwardingTo(
        std::shared_ptr<ScreenCaptureService> service) {
        auto s = std::make_shared<FakeScreenCaptureService>();
        s->forwardTo = std::move(service);
        return s;
    }

    void addDisplay(quint32 id, QRectF frame, double scale, QString name) {
        CaptureScreen c;
        c.name = std::move(name);
        c.displayID = id;
        c.frame = frame;
        c.backingScaleFactor = scale;
        screenList.push_back(c);
        bounds[id] = frame;
        const QRect native(frame.topLeft().toPoint(),
                           QSize(int(frame.width() * scale), int(frame.height() * scale)));
        content.displays.push_back(ShareableDisplay{id, frame, scale, native});
    }

    // Grabs asked for, filtered or not.
    int grabs() const { return int(unfilteredRects.size() + filteredRequests.size()); }

    std::vector<CaptureScreen> screens() const override {
        return forwardTo ? forwardTo->screens() : screenList;
    }
    std::optional<CaptureScreen> mainScreen() const override {
        if (forwardTo) return forwardTo->mainScreen();
        if (screenList.empty()) return std::nullopt;
        return screenList.front();
    }
    QRectF displayBounds(quint32 id) const override {
        if (forwardTo) return forwardTo->displayBounds(id);
        auto it = bounds.find(id);
        return it == bounds.end() ? QRectF() : it->second;
    }
    quint32 mainDisplayID() const override {
        return forwardTo ? forwardTo->mainDisplayID() : mainID;
    }
    bool isSessionUsable() override {
        return forwardTo ? forwardTo->isSessionUsable() : sessionUsable;
    }
    void reconnect() override {
        if (forwardTo) forwardTo->reconnect();
    }
    // The screen of the same name when the test set one up, else the Qt screen as it is.
    CaptureScreen captureScreen(QScreen* screen) const override {
        if (forwardTo) return forwardTo->captureScreen(screen);
        for (const CaptureScreen& c : screenList)
            if (screen && c.name == screen->name()) return c;
        CaptureScreen c;
        if (screen) {
            c.name = screen->name();
            c.frame = screen->geometry();
            c.backingScaleFactor = screen->devicePixelRatio();
        }
        return c;
    }

    QCoro::Task<ShareableContent> shareableContent() override {
        ++contentQueries;
        if (duringContentQuery) duringContentQuery();
        if (contentError) std::rethrow_exception(contentError);
        if (forwardTo) {
            QCoro::Task<ShareableContent> query = forwardTo->shareableContent();
            ShareableContent answer = co_await std::move(query);
            co_return answer;
        }
        ShareableContent copy = content;
        co_return copy;
    }
    QCoro::Task<QImage> captureImage(ContentFilter filter,
                                     StreamConfiguration configuration) override {
        filteredRequests.emplace_back(filter, configuration);
        if (grabError) std::rethrow_exception(grabError);
        if (filtered) co_return filtered(filter, configuration);
        if (forwardTo) {
            QCoro::Task<QImage> grab = forwardTo->captureImage(std::move(filter), configuration);
            QImage image = co_await std::move(grab);
            co_return image;
        }
        co_return patternImage(QSize(int(configuration.width), int(configuration.height)));
    }
    QCoro::Task<QImage> captureImage(QRectF displayRect) override {
        unfilteredRects.push_back(displayRect);
        if (grabError) std::rethrow_exception(grabError);
        if (unfiltered) co_return unfiltered(displayRect);
        if (forwardTo) {
            QCoro::Task<QImage> grab = forwardTo->captureImage(displayRect);
            QImage image = co_await std::move(grab);
            co_return image;
        }
        co_return patternImage(displayRect.size().toSize());
    }
    std::unique_ptr<FrameSource> makeFrameSource(ContentFilter filter,
                                                 StreamConfiguration configuration) override {
        if (frameSources) return frameSources(filter, configuration);
        if (forwardTo) return forwardTo->makeFrameSource(std::move(filter), configuration);
        return nullptr;
    }
    QRect rootPixelRect(const QRectF& displayRect) const override {
        if (forwardTo) return forwardTo->rootPixelRect(displayRect);
        std::vector<DisplayMapping> mappings;
        for (const auto& d : content.displays)
            mappings.push_back({d.displayID, d.frame, d.nativeGeometry, d.scale});
        return x11geometry::toRootPixels(displayRect, mappings);
    }
};

}  // namespace tavrine::test
