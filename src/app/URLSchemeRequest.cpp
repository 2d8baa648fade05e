/*
 * Judges a tavrine: URL by plain string work and builds the answer for its sender, without running
 * anything. check() has parse() split the text; the resulting kind either settles the answer or
 * lets check() go on to host, mode and query. Problems that do not stop a request gather in notes
 * and turn full acceptance into partial. URLSchemeHandler calls the same character test,
 * lower-casing, preset naming, seconds reading and reason texts, so a change to one of them
 * changes both judgements. Nothing is kept between calls.
 */
#include "app/URLSchemeRequest.h"

#include <array>
#include <cstdio>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace tavrine::urlscheme {

namespace {

// Compared with lower-cased input, so it has to stay in lower case itself; the same holds for the
// capture modes.
constexpr std::string_view kScheme = "tavrine";
// Counted in decoded characters, not in bytes.
constexpr size_t kQuotedCharacters = 64;
// URLSchemeHandler keeps its own lists of the modes and presets. A word changed in only one place
// makes the two judge the same URL differently.
constexpr std::array<std::string_view, 5> kCaptureModes = {"area", "fullscreen", "window", "repeat",
                                                           "delayed"};
// Written in the form presetName() produces, since that is what they are compared with.
constexpr std::array<std::string_view, 4> kPresets = {"Quick Capture", "Lecture Notes",
                                                      "Code Snippet", "Assignment"};
constexpr const char* kRequests =
    "Tavrine takes tavrine://capture, tavrine://history and tavrine://settings";

template <size_t N>
bool oneOf(const std::array<std::string_view, N>& words, std::string_view word) {
    for (std::string_view w : words)
        if (w == word) return true;
    return false;
}

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a character that isHex() has accepted; anything else falls through to the last line and
// gives a meaningless number. 'B' gives 1 + 10 = 11.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// "%41" becomes 4 * 16 + 1 = 65, the letter A. Decoding is a single pass, so "%2541" yields the
// text "%41" and not "A". A "%" without two hex digits is copied as it stands, and "+" stays a
// plus.
std::string percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// What a URL is, as far as plain parsing tells.
struct Parsed {
    // notOurs and invalid end in a refusal. unjudged marks a host that this parser cannot decide
    // about, and read is the only kind whose fields are meant to be used.
    enum class Kind { notOurs, invalid, unjudged, read };
    Kind kind = Kind::read;
    std::string host;               // lower-cased
    std::vector<std::string> path;  // decoded components, empty ones left out
    std::vector<std::pair<std::string, std::string>> query;  // decoded, in order

    bool has(std::string_view name) const {
        for (const auto& item : query)
            if (item.first == name) return true;
        return false;
    }
    // The last value of a repeated name.
    std::optional<std::string> value(std::string_view name) const {
        // The loop runs to the end so that a later item replaces an earlier one. An absent name
        // gives nullopt, whereas "seconds=" gives an empty text; readSeconds treats the two
        // differently.
        std::optional<std::string> found;
        for (const auto& item : query)
            if (item.first == name) found = item.second;
        return found;
    }
};

// Whether the host (and port) part of an authority is one strict URL parsing takes; sets host.
bool readHostAndPort(std::string_view hostPort, std::string& host) {
    std::string_view name = hostPort;
    std::string_view port;
    // A bracketed address may hold colons, so its end is found by the bracket: in "[::1]:80" the
    // bracket closes at index 4, the name is "::1" and the rest ":80". After the bracket only a
    // port may follow.
    if (!hostPort.empty() && hostPort.front() == '[') {
        const size_t close = hostPort.find(']');
        if (close == std::string_view::npos) return false;
        name = hostPort.substr(1, close - 1);
        if (name.empty()) return false;
        for (const char c : name)
            if (!isHex(c) && c != ':' && c != '.') return false;
        const std::string_view after = hostPort.substr(close + 1);
        if (!after.empty() && after.front() != ':') return false;
        if (!after.empty()) port = after.substr(1);
    } else {
        // The first colon starts the port, so "a:1:2" leaves "1:2" as the port and fails on its
        // second colon below. An empty name passes.
        const size_t colon = hostPort.find(':');
        if (colon != std::string_view::npos) {
            name = hostPort.substr(0, colon);
            port = hostPort.substr(colon + 1);
        }
        for (const char c : name) {
            const bool alnum =
                (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            if (!alnum && c != '-' && c != '.' && c != '_') return false;
        }
    }
    long value = 0;
    for (const char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
        // Testing after each digit stops a long port before value can overflow. An empty port, as
        // in "host:", passes with 0.
        if (value > 65535) return false;
    }
    // host is written only on success; a failed call leaves the caller's text untouched.
    host = lowerAscii(name);
    return true;
}

Parsed parse(std::string_view url) {
    Parsed parsed;
    const size_t colon = url.find(':');
    // Schemes are case-insensitive: TAVRINE://capture is ours too.
    if (colon == std::string_view::npos || colon == 0 ||
        lowerAscii(url.substr(0, colon)) != kScheme) {
        parsed.kind = Parsed::Kind::notOurs;
        return parsed;
    }
    const std::string_view rest = url.substr(colon + 1);
    // From here on each "%" is known to begin a full escape, so percentDecoded leaves none
    // undecoded.
    if (!hasOnlyURLCharacters(rest)) {
        parsed.kind = Parsed::Kind::invalid;
        return parsed;
    }
    std::string_view remainder = rest;
    // For "//capture/window?x=1" the authority ends at index 9, giving "capture" and the remainder
    // "/window?x=1". Without the two slashes the host stays empty and check() answers that no
    // request is named.
    if (rest.substr(0, 2) == "//") {
        const size_t end = rest.find_first_of("/?#", 2);
        const std::string_view authority =
            rest.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
        remainder = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        // A host beyond ASCII needs the rules for international names, which are not applied here,
        // so it is neither read nor refused. This comes before the other authority tests, which
        // could only refuse it.
        for (const char c : authority)
            if (static_cast<unsigned char>(c) >= 0x80) {
                parsed.kind = Parsed::Kind::unjudged;
                return parsed;
            }
        // The last "@" ends the user part. One more before it, as in "a@b@capture", makes the URL
        // invalid; otherwise the user part is dropped.
        const size_t at = authority.rfind('@');
        std::string_view hostPort = authority;
        if (at != std::string_view::npos) {
            const std::string_view userInfo = authority.substr(0, at);
            if (userInfo.find_first_of("@[]") != std::string_view::npos) {
                parsed.kind = Parsed::Kind::invalid;
                return parsed;
            }
            hostPort = authority.substr(at + 1);
        }
        if (hostPort.find('%') != std::string_view::npos ||
            !readHostAndPort(hostPort, parsed.host)) {
            parsed.kind = Parsed::Kind::invalid;
            return parsed;
        }
    }
    // The fragment is cut off first, so that a "?" behind the "#" does not start a query.
    const size_t hash = remainder.find('#');
    if (hash != std::string_view::npos) remainder = remainder.substr(0, hash);
    const size_t question = remainder.find('?');
    const std::string_view path = remainder.substr(0, question);
    // Decoded before the split, as in URLSchemeHandler, so "a%2Fb" yields two components.
    const std::string decodedPath = percentDecoded(path);
    size_t start = 0;
    // "/window//x" yields "window" and "x", as empty stretches are skipped. With a trailing slash
    // start equals the size, find() returns npos and the loop ends.
    while (start <= decodedPath.size()) {
        const size_t slash = decodedPath.find('/', start);
        const size_t end = slash == std::string::npos ? decodedPath.size() : slash;
        if (end > start) parsed.path.push_back(decodedPath.substr(start, end - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    if (question != std::string_view::npos) {
        std::string_view query = remainder.substr(question + 1);
        while (true) {
            // Items are split before they are decoded, the reverse of the path, so "%26" and "%3D"
            // inside a value stay data. "a=1&b" gives a with "1" and b with an empty text.
            const size_t amp = query.find('&');
            const std::string_view item = query.substr(0, amp);
            const size_t equals = item.find('=');
            parsed.query.emplace_back(percentDecoded(item.substr(0, equals)),
                                      equals == std::string_view::npos
                                          ? std::string()
                                          : percentDecoded(item.substr(equals + 1)));
            if (amp == std::string_view::npos) break;
            query = query.substr(amp + 1);
        }
    }
    return parsed;
}

std::string plural(int n, const char* one, const char* many) {
    return std::to_string(n) + ' ' + (n == 1 ? one : many);
}

}  // namespace

bool hasOnlyURLCharacters(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        // Without the unsigned cast, bytes from 0x80 up could be negative and fail the test
        // against 0x20. As it is they pass, so UTF-8 text is allowed.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c <= 0x20 || c == 0x7f ||
            std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos)
            return false;
        // Rejects "%zz" as well as an escape cut off at the end, such as "%4".
        if (c == '%' && !(i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])))
            return false;
    }
    return true;
}

std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Turns the URL spelling into the stored one: "quick-capture" and "QUICK-capture" both give "Quick
// Capture". Separators are kept one for one, so "quick--capture" has two spaces and matches no
// preset.
std::string presetName(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    bool atWordStart = true;
    for (char c : value) {
        if (c == '-') c = ' ';
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            out += c;
            atWordStart = true;
            continue;
        }
        // Any character that is not a separator ends the word start, so in "3d" the digit uses it
        // up and the d stays small.
        if (atWordStart && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (!atWordStart && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        out += c;
        atWordStart = false;
    }
    return out;
}

bool isBuiltInPreset(std::string_view name) {
    return oneOf(kPresets, name);
}

// Returns the countdown to use together with how it was reached: 3 for an absent or unreadable
// value, otherwise the number brought into 1 to 10.
Seconds readSeconds(const std::optional<std::string>& value) {
    if (!value) return {3, Seconds::Reading::missing};
    std::string_view text = *value;
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Covers an empty value and a lone sign.
    if (text.empty()) return {3, Seconds::Reading::notANumber};
    long long n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return {3, Seconds::Reading::notANumber};
        const int digit = c - '0';
        // Tested before multiplying, because signed overflow is undefined. With n at
        // 922337203685477580, a digit 7 just fits and a digit 8 does not, as (max - 8) / 10 is one
        // less than n.
        if (n > (std::numeric_limits<long long>::max() - digit) / 10)
            return {3, Seconds::Reading::notANumber};  // too large to be read
        n = n * 10 + digit;
    }
    if (negative) n = -n;
    // "0" and "-5" become 1, and "12" becomes 10. The caller's note quotes this adjusted number.
    if (n < 1) return {1, Seconds::Reading::outOfRange};
    if (n > 10) return {10, Seconds::Reading::outOfRange};
    return {static_cast<int>(n), Seconds::Reading::read};
}

// Judges only what the text itself shows. The throttle, a capture already running and a missing
// area to repeat depend on the running program and are decided in URLSchemeHandler.
Verdict check(std::string_view url) {
    const Parsed parsed = parse(url);
    switch (parsed.kind) {
        case Parsed::Kind::notOurs:
            return {instance::Answer::refused(reasons::notTavrineURL(url))};
        case Parsed::Kind::invalid:
            return {instance::Answer::refused(reasons::notValidURL(url))};
        case Parsed::Kind::unjudged:
            // The false goes with the acceptance to mark it as not decided here.
            return {instance::Answer::accepted(), false};
        case Parsed::Kind::read:
            break;
    }
    if (parsed.host == "history" || parsed.host == "settings") return {};
    // Only Tavrine itself holds the launch token that copies need.
    if (parsed.host == "copy") return {instance::Answer::refused(reasons::copyNeedsToken())};
    if (parsed.host != "capture")
        return {instance::Answer::refused(reasons::unknownRequest(parsed.host))};

    const std::string mode = parsed.path.empty() ? std::string("area") : lowerAscii(parsed.path[0]);
    if (!oneOf(kCaptureModes, mode))
        return {instance::Answer::refused(reasons::unknownCaptureMode(mode))};
    std::string notes;
    // No token is compared: then= always earns the note here, even when the URL carries a token.
    if (parsed.has("then")) addNote(notes, reasons::actionsNeedToken());
    if (const auto preset = parsed.value("preset"); preset && !isBuiltInPreset(presetName(*preset)))
        addNote(notes, reasons::unknownPreset(*preset));
    // seconds= and mode= are looked at for delayed captures alone; other modes pass over them
    // without a note.
    if (mode == "delayed") {
        const auto secondsItem = parsed.value("seconds");
        const Seconds seconds = readSeconds(secondsItem);
        if (seconds.reading == Seconds::Reading::notANumber)
            addNote(notes, reasons::secondsNotANumber(*secondsItem));
        else if (seconds.reading == Seconds::Reading::outOfRange)
            addNote(notes, reasons::secondsOutOfRange(*secondsItem, seconds.seconds));
        const std::string delayMode = lowerAscii(parsed.value("mode").value_or("area"));
        if (delayMode != "area" && delayMode != "window" && delayMode != "fullscreen")
            addNote(notes, reasons::unknownDelayMode(delayMode));
    }
    if (notes.empty()) return {};
    return {instance::Answer::partlyAccepted(notes)};
}

// The text repeats the limits and defaults of readSeconds and the preset list, so a change there
// has to be made here too.
std::string_view urlList() {
    return "  tavrine://capture                 capture an area (also tavrine://capture/area)\n"
           "  tavrine://capture/fullscreen      capture a whole display\n"
           "  tavrine://capture/window          pick a window and capture it\n"
           "  tavrine://capture/repeat          capture the last area again\n"
           "  tavrine://capture/delayed         capture after a countdown:\n"
           "      ?seconds=1..10 (3 when left out) &mode=area, window or fullscreen (area)\n"
           "  tavrine://history                 open the history window\n"
           "  tavrine://settings                open the preferences\n"
           "  Every capture URL takes ?preset=quick-capture, lecture-notes, code-snippet or\n"
           "  assignment, which becomes the active preset. tavrine://copy and then= (actions\n"
           "  after a capture) are taken only from within Tavrine itself.\n";
}

std::string quoted(std::string_view text) {
    std::string out = "'";
    size_t characters = 0;
    size_t i = 0;
    while (i < text.size()) {
        // Tested before the next character is read, so a text of exactly 64 characters ends the
        // loop without dots and one of 65 gets them. An escape counts as one character however
        // long it is written. The closing quote follows in either case.
        if (characters == kQuotedCharacters) {
            out += "...";
            break;
        }
        const auto decoded = instance::utf8At(text, i);
        ++characters;
        // An undecodable byte is replaced and skipped alone, so the loop always moves on and picks
        // up again at the next byte.
        if (!decoded) {
            out += "\xef\xbf\xbd";  // U+FFFD
            ++i;
            continue;
        }
        const auto [code, length] = *decoded;
        if (code == '\n') {
            out += "\\n";
        } else if (code == '\t') {
            out += "\\t";
        } else if (code == '\r') {
            // Controls below 0x80 get two hex digits, so 0x1b is written \x1b; those above get at
            // least four. Sixteen bytes hold either form with its terminator.
            out += "\\r";
        } else if (code < 0x80 && instance::isLineOrOrderControl(code)) {
            char escaped[16];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(code));
            out += escaped;
        } else if (instance::isLineOrOrderControl(code)) {
            char escaped[16];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(code));
            out += escaped;
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    out += '\'';
    return out;
}

// "a" followed by "b" gives "a; b". Callers take empty notes to mean full acceptance, so a note
// must never be empty itself.
void addNote(std::string& notes, const std::string& note) {
    if (!notes.empty()) notes += "; ";
    notes += note;
}

namespace reasons {

std::string notTavrineURL(std::string_view url) {
    return "not a Tavrine URL: " + quoted(url) +
           " (Tavrine URLs begin with tavrine://; tavrine --help lists them)";
}

std::string notValidURL(std::string_view url) {
    return "not a valid URL: " + quoted(url);
}

std::string unknownRequest(std::string_view host) {
    // Reached by URLs such as "tavrine:capture", where the word is a path and not a host, hence
    // the hint about the slashes.
    if (host.empty())
        return std::string("the URL names no request: ") + kRequests + " (with two slashes)";
    return "unknown request " + quoted(host) + ": " + kRequests;
}

std::string unknownCaptureMode(std::string_view mode) {
    return "unknown capture mode " + quoted(mode) +
           ": tavrine://capture takes area, fullscreen, window, repeat or delayed";
}

std::string windowCaptureInLowProfileMode() {
    return "window capture is unavailable in low-profile mode";
}

std::string noAreaToRepeat() {
    return "no previous area capture to repeat";
}

std::string copyNeedsToken() {
    return "tavrine://copy is taken only from within Tavrine (missing or invalid token)";
}

std::string unknownCopyFormat(std::string_view format) {
    return "unknown copy format " + quoted(format) +
           ": tavrine://copy takes image, markdown, citation or ocr";
}

std::string actionsNeedToken() {
    return "actions after the capture (then=) are taken only from within Tavrine (missing or "
           "invalid token): the capture runs without them";
}

std::string unknownAction(std::string_view word) {
    return "unknown action after the capture " + quoted(word) + " skipped";
}

// Takes the value as written in the URL, not the form presetName() made of it.
std::string unknownPreset(std::string_view value) {
    return "unknown preset " + quoted(value) +
           ": the active preset stays (presets: quick-capture, lecture-notes, code-snippet, "
           "assignment)";
}

// The 3 in the text is the fallback that readSeconds returns and has to follow it.
std::string secondsNotANumber(std::string_view value) {
    return "seconds=" + quoted(value) + " is not a whole number: counting down 3 seconds";
}

// seconds is the adjusted number: "99" reads "counting down 10 seconds", and "0" reads "1 second"
// through plural().
std::string secondsOutOfRange(std::string_view value, int seconds) {
    return "seconds=" + quoted(value) + " is outside 1 to 10: counting down " +
           plural(seconds, "second", "seconds");
}

// Names the area because dispatchCapture starts from CaptureMode::area and keeps it for an unknown
// word.
std::string unknownDelayMode(std::string_view mode) {
    return "unknown delay mode " + quoted(mode) + ": capturing an area after the countdown";
}

// The half second restates URLSchemeHandler::throttleSeconds in words.
std::string throttled() {
    return "too many requests: Tavrine takes one URL each half second; try again";
}

std::string captureRunning() {
    return "a capture is already running: finish or cancel it first";
}

}  // namespace reasons

}  // namespace tavrine::urlscheme
