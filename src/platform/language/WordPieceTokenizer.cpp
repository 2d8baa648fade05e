#include "platform/language/WordPieceTokenizer.h"

#include <QChar>
#include <QList>

namespace tavrine {

namespace {

bool isWhiteSpace(char32_t c) {
    // The Unicode White_Space property.
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

bool isControl(char32_t c) {
    if (c == U'\t' || c == U'\n' || c == U'\r') return false;
    switch (QChar::category(c)) {
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Other_Surrogate:
        case QChar::Other_PrivateUse:
        case QChar::Other_NotAssigned:
            return true;
        default:
            return false;
    }
}

bool isPunctuation(char32_t c) {
    if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
        (c >= 123 && c <= 126))
        return true;
    switch (QChar::category(c)) {
        case QChar::Punctuation_Connector:
        case QChar::Punctuation_Dash:
        case QChar::Punctuation_Open:
        case QChar::Punctuation_Close:
        case QChar::Punctuation_InitialQuote:
        case QChar::Punctuation_FinalQuote:
        case QChar::Punctuation_Other:
            return true;
        default:
            return false;
    }
}

bool isCjkIdeograph(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
           (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
           (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// The decomposition is made in pieces of about this many characters.
constexpr std::size_t kNormalizationPiece = 64;
// Unicode's stream-safe text format holds at most 30 combining marks in a row.
constexpr int kMaxCombiningRun = 30;

// Whether the canonical decomposition may be cut just before c: c is a starter (combining class
// 0) whose own decomposition starts with a starter, so no mark after it moves before it.
bool startsDecompositionSegment(char32_t c) {
    if (c < 0x300) return true;
    if (QChar::combiningClass(c) != 0) return false;
    if (QChar::decompositionTag(c) != QChar::Canonical) return true;
    const QList<uint> decomposition = QChar::decomposition(c).toUcs4();
    return decomposition.isEmpty() || QChar::combiningClass(decomposition.front()) == 0;
}

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

WordPieceTokenizer::WordPieceTokenizer(std::vector<std::string> vocabulary) {
    m_ids.reserve(vocabulary.size());
    for (std::size_t i = 0; i < vocabulary.size(); ++i)
        m_ids.emplace(std::move(vocabulary[i]), static_cast<std::int32_t>(i));
    m_unknown = idOf("[UNK]");
    m_classify = idOf("[CLS]");
    m_separator = idOf("[SEP]");
}

int WordPieceTokenizer::idOf(const std::string& token) const {
    const auto found = m_ids.find(token);
    return found == m_ids.end() ? -1 : found->second;
}

std::u32string WordPieceTokenizer::normalized(const QString& text) {
    // Cleaning and the spaces around ideographs.
    std::u32string cleaned;
    cleaned.reserve(static_cast<std::size_t>(text.size()));
    for (const char32_t c : text.toUcs4()) {
        if (c == 0 || c == 0xFFFD || isControl(c)) continue;
        if (isWhiteSpace(c)) {
            cleaned += U' ';
        } else if (isCjkIdeograph(c)) {
            cleaned += U' ';
            cleaned += c;
            cleaned += U' ';
        } else {
            cleaned += c;
        }
    }
    // Accents stripped: the canonical decomposition, then the non-spacing marks dropped. The
    // decomposition reorders each run of combining marks, at a cost that grows with the square
    // of the run, so it is made piece by piece, each piece cut before a character that nothing
    // is reordered across; a run of more than kMaxCombiningRun combining marks is cut there too,
    // as Unicode's stream-safe format does.
    std::u32string stripped;
    stripped.reserve(cleaned.size());
    std::u32string piece;
    bool plain = true;  // nothing in the piece decomposes or is a mark
    auto flush = [&] {
        if (plain) {
            stripped += piece;
        } else {
            const QString decomposed =
                QString::fromUcs4(piece.data(), static_cast<qsizetype>(piece.size()))
                    .normalized(QString::NormalizationForm_D);
            for (const char32_t c : decomposed.toUcs4())
                if (QChar::category(c) != QChar::Mark_NonSpacing) stripped += c;
        }
        piece.clear();
        plain = true;
    };
    int combiningRun = 0;
    for (const char32_t c : cleaned) {
        if (startsDecompositionSegment(c)) {
            combiningRun = 0;
            if (piece.size() >= kNormalizationPiece) flush();
        } else if (++combiningRun > kMaxCombiningRun) {
            flush();
            combiningRun = 1;
        }
        // Below U+00C0 nothing decomposes and nothing is a mark.
        if (c >= 0xC0) plain = false;
        piece += c;
    }
    flush();
    const QList<uint> lower =
        QString::fromUcs4(stripped.data(), static_cast<qsizetype>(stripped.size()))
            .toLower()
            .toUcs4();
    return std::u32string(lower.begin(), lower.end());
}

std::vector<std::u32string> WordPieceTokenizer::words(const std::u32string& normalizedText) {
    std::vector<std::u32string> out;
    std::u32string word;
    auto flush = [&] {
        if (!word.empty()) out.push_back(std::move(word));
        word.clear();
    };
    for (const char32_t c : normalizedText) {
        if (isWhiteSpace(c)) {
            flush();
        } else if (isPunctuation(c)) {
            flush();
            out.emplace_back(1, c);
        } else {
            word += c;
        }
    }
    flush();
    return out;
}

void WordPieceTokenizer::appendWord(const std::u32string& word,
                                    std::vector<std::int32_t>& out) const {
    if (word.size() > static_cast<std::size_t>(kMaxWordCharacters)) {
        out.push_back(m_unknown);
        return;
    }
    const std::size_t before = out.size();
    std::size_t start = 0;
    while (start < word.size()) {
        int found = -1;
        std::size_t end = word.size();
        for (; end > start; --end) {
            std::string candidate = start > 0 ? "##" : "";
            for (std::size_t i = start; i < end; ++i) appendUtf8(candidate, word[i]);
            found = idOf(candidate);
            if (found >= 0) break;
        }
        if (found < 0) {
            out.resize(before);
            out.push_back(m_unknown);
            return;
        }
        out.push_back(found);
        start = end;
    }
}

std::vector<std::int32_t> WordPieceTokenizer::pieces(const QString& text) const {
    std::vector<std::int32_t> out;
    if (!isUsable()) return out;
    for (const std::u32string& word : words(normalized(text))) appendWord(word, out);
    return out;
}

}  // namespace tavrine
