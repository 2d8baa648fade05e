#pragma once

// A "tavrine:" URL read in plain C++, without Qt: the `tavrine` command judges a URL with it before
// it hands the URL to the running copy or starts the application, and URLSchemeHandler words its
// answers with the same texts, so that a URL gets the same reason from either.

#include <optional>
#include <string>
#include <string_view>

#include "platform/system/SingleInstancePosix.h"

namespace tavrine::urlscheme {

// What check() concludes about a URL.
struct Verdict {
    instance::Answer answer;
    // False when the URL holds what only the running copy can judge (a host with characters
    // beyond ASCII, which URL parsing maps onto other names): the answer is then "accepted" and
    // says nothing.
    bool judged = true;
};

// The answer the running copy gives the URL when no capture runs and no other request came
// within the last half second, with low-profile capture off and an area captured before, for a
// caller outside it, which never holds the launch token:
// refused (nothing is done), taken in part (the reason says what is left out) or taken.
Verdict check(std::string_view url);

// Whether text holds only what a strict URL holds anywhere: no space, control character or any
// of "\"<>\\^`{|}", and "%" only before two ASCII hexadecimal digits ("%0" and a letter beyond
// ASCII is no escape, whatever a URL parser makes of it). A URL that holds anything else is "not
// a valid URL" to the command and to the running copy alike.
bool hasOnlyURLCharacters(std::string_view text);

// The grammar's pieces that the handler shares, all on ASCII only: a letter beyond ASCII is
// never taken for one of the grammar's words.
std::string lowerAscii(std::string_view text);
// "lecture-notes" -> "Lecture Notes": every "-" a space, each word capitalised.
std::string presetName(std::string_view value);
bool isBuiltInPreset(std::string_view name);
// The "seconds" of a delayed capture: an optional "+" or "-" and decimal digits, clamped to
// 1...10; 3 when missing or not such a number (too large a number included).
struct Seconds {
    enum class Reading { missing, read, outOfRange, notANumber };
    int seconds = 3;
    Reading reading = Reading::missing;
};
Seconds readSeconds(const std::optional<std::string>& value);

// The URLs Tavrine takes, one per line, as `tavrine --help` and the README list them.
std::string_view urlList();

// Caller text as answers show it: in single quotes, control characters escaped ("\n", "\x1b"),
// malformed UTF-8 replaced by U+FFFD, cut after 64 characters with "...".
std::string quoted(std::string_view text);

// Joins the notes of a request taken in part.
void addNote(std::string& notes, const std::string& note);

// The answers' reasons.
namespace reasons {
std::string notTavrineURL(std::string_view url);
std::string notValidURL(std::string_view url);
std::string unknownRequest(std::string_view host);
std::string unknownCaptureMode(std::string_view mode);
std::string windowCaptureInLowProfileMode();
std::string noAreaToRepeat();
std::string copyNeedsToken();
std::string unknownCopyFormat(std::string_view format);
std::string actionsNeedToken();
std::string unknownAction(std::string_view word);
std::string unknownPreset(std::string_view value);
std::string secondsNotANumber(std::string_view value);
std::string secondsOutOfRange(std::string_view value, int seconds);
std::string unknownDelayMode(std::string_view mode);
std::string throttled();
std::string captureRunning();
}  // namespace reasons

}  // namespace tavrine::urlscheme
