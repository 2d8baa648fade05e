// The framing of the single-instance socket: whatever arrives, a message is at most
// maxMessageBytes bytes before its line ends, and anything longer is refused.
#include "FuzzSupport.h"
#include "platform/system/SingleInstance.h"

using namespace tavrine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray received = fuzz::bytes(data, size);
    // As the running copy reads it: at most maxMessageBytes + 2 bytes at a time, in any split.
    for (qsizetype split = 0; split <= received.size();
         split += std::max<qsizetype>(1, received.size() / 4)) {
        const QByteArray part = received.left(split);
        const auto frame = SingleInstance::parseFrame(part);
        const qsizetype newline = part.indexOf('\n');
        using Status = SingleInstance::Frame::Status;
        switch (frame.status) {
            case Status::complete:
                FUZZ_CHECK(newline >= 0 && newline <= SingleInstance::maxMessageBytes);
                FUZZ_CHECK(frame.message == QString::fromUtf8(part.left(newline)));
                break;
            case Status::incomplete:
                FUZZ_CHECK(newline < 0 && part.size() <= SingleInstance::maxMessageBytes);
                break;
            case Status::refused:
                FUZZ_CHECK(newline > SingleInstance::maxMessageBytes ||
                           (newline < 0 && part.size() > SingleInstance::maxMessageBytes));
                break;
        }
    }
    return 0;
}
