// The "tavrine:" URL grammar, through the handler's one entry (its parsing is not separate from
// it), with fakes around it, beside the command's own reading of it; and the escaping that every
// URL gets before it reaches a log line.
#include "FuzzSupport.h"
#include "app/URLSchemeHandler.h"
#include "app/URLSchemeRequest.h"
#include "platform/foundation/Logger.h"
#include "platform/foundation/NotificationCenter.h"

using namespace tavrine;

namespace {

// No character of an escaped text may end a line or change the reading order of one.
bool isLineOrOrderControl(char16_t u) {
    return u < 0x20 || u == 0x7f || (u >= 0x80 && u < 0xa0) || u == 0x2028 || u == 0x2029 ||
           u == 0x061c || u == 0x200e || u == 0x200f || (u >= 0x202a && u <= 0x202e) ||
           (u >= 0x2066 && u <= 0x2069);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::ensureApplication();
    const QString text = QString::fromUtf8(fuzz::bytes(data, size));

    for (const QChar c : Logger::escaped(text)) FUZZ_CHECK(!isLineOrOrderControl(c.unicode()));

    fuzz::SteppingClock clock;
    fuzz::StillScheduler scheduler;
    NotificationCenter notifications;
    int dispatched = 0;
    URLSchemeHandler::Dependencies env;
    env.dispatch = [&dispatched](const AppCommand&) { ++dispatched; };
    env.isCapturing = [] { return false; };
    env.currentCaptureRequestID = [] { return std::optional<QUuid>(QUuid::createUuid()); };
    env.setActivePreset = [](const QString&) {};
    env.makeToken = [] { return QStringLiteral("00000000-0000-4000-8000-000000000000"); };
    env.clock = &clock;
    env.scheduler = &scheduler;
    env.notifications = &notifications;
    URLSchemeHandler handler(std::move(env));
    const instance::Answer answer = handler.handle(text);
    // One URL starts at most one command.
    FUZZ_CHECK(dispatched <= 1);
    // The `tavrine` command, reading the URL without Qt, comes to the same verdict wherever it
    // passes one; the answer is one bounded line.
    const urlscheme::Verdict verdict = urlscheme::check(text.toStdString());
    FUZZ_CHECK(!verdict.judged || verdict.answer.kind == answer.kind);
    FUZZ_CHECK(instance::encodeAnswer(answer).size() <= size_t(instance::kMaxAnswerBytes));
    // The same URL with the launch token, so the token-guarded paths run too.
    handler.handle(text + QStringLiteral("&token=00000000-0000-4000-8000-000000000000"));
    return 0;
}
