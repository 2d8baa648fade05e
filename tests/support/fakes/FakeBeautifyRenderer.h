#pragma once

#include <QCoroFuture>
#include <QCoroTask>
#include <QFuture>
#include <QImage>
#include <QPromise>
#include <QTest>
#include <exception>
#include <memory>
#include <vector>

#include "TestEnvironment.h"
#include "editing/BeautifyPreviewModel.h"
#include "editing/BeautifyTheme.h"

namespace tavrine::test {

// A beautify render that answers only when the test says so, in any order, with an image the
// test chooses. Each request is kept with its theme.
class FakeBeautifyRenderer {
public:
    struct Request {
        BeautifyTheme theme;
        QImage image;
        std::shared_ptr<QPromise<QImage>> promise;
        bool answered = false;
        // Set once the requester has taken the answer.
        std::shared_ptr<bool> delivered = std::make_shared<bool>(false);
    };

    BeautifyPreviewModel::Render render() {
        return [requests = m_requests](QImage image, BeautifyTheme theme) -> QCoro::Task<QImage> {
            auto promise = std::make_shared<QPromise<QImage>>();
            promise->start();
            QFuture<QImage> answer = promise->future();
            auto delivered = std::make_shared<bool>(false);
            requests->push_back(
                Request{std::move(theme), std::move(image), promise, false, delivered});
            QImage result;
            try {
                result = co_await answer;
            } catch (...) {
                *delivered = true;
                throw;
            }
            *delivered = true;
            co_return result;
        };
    }

    int count() const { return int(m_requests->size()); }
    const Request& request(int i) const { return (*m_requests)[size_t(i)]; }

    // Answers request i with the image and waits until the requester has taken it (it resumes
    // through the event loop).
    bool answer(int i, const QImage& image) {
        Request& r = (*m_requests)[size_t(i)];
        r.promise->addResult(image);
        r.promise->finish();
        r.answered = true;
        std::shared_ptr<bool> delivered = r.delivered;
        return QTest::qWaitFor([delivered] { return *delivered; }, test::kEventWaitMs);
    }
    // Fails request i with the error and waits until the requester has taken it.
    template <typename Error>
    bool fail(int i, const Error& error) {
        Request& r = (*m_requests)[size_t(i)];
        r.promise->setException(std::make_exception_ptr(error));
        r.promise->finish();
        r.answered = true;
        std::shared_ptr<bool> delivered = r.delivered;
        return QTest::qWaitFor([delivered] { return *delivered; }, test::kEventWaitMs);
    }
    // Answers every request still open, so no render outlives the test.
    bool answerAll() {
        bool all = true;
        for (int i = 0; i < count(); ++i)
            if (!request(i).answered) all = answer(i, solid(Qt::black)) && all;
        return all;
    }

    static QImage solid(const QColor& color, QSize size = QSize(4, 3)) {
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        image.fill(color);
        return image;
    }

private:
    std::shared_ptr<std::vector<Request>> m_requests = std::make_shared<std::vector<Request>>();
};

}  // namespace tavrine::test
