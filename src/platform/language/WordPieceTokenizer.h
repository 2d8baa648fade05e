#pragma once

#include <QString>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace tavrine {

// The BERT tokenizer of an uncased WordPiece vocabulary, as the sentence encoder was trained with.
//
// Normalisation: characters U+0000, U+FFFD and the other control, format, private-use and
// unassigned characters are dropped (tab, line feed and carriage return count as white space);
// every white-space character becomes a space; each CJK ideograph gets a space on either side;
// accents are stripped (canonical decomposition, then the non-spacing marks dropped; a run of more
// than 30 combining marks is decomposed 30 at a time, so that its cost stays linear); the text is
// lower-cased. Pre-tokenisation: split at white space, and every punctuation character (ASCII
// punctuation and the Unicode punctuation categories) is a word of its own. WordPiece: each word
// is cut greedily into the longest pieces the vocabulary has, from the left, the pieces after the
// first looked up with "##" in front; a word of more than 100 characters, or one that cannot be
// cut so, is the one token [UNK].
class WordPieceTokenizer {
public:
    static constexpr int kMaxWordCharacters = 100;

    // The vocabulary in id order. A vocabulary without [UNK], [CLS] and [SEP] is not usable.
    explicit WordPieceTokenizer(std::vector<std::string> vocabulary);

    bool isUsable() const { return m_unknown >= 0 && m_classify >= 0 && m_separator >= 0; }
    int unknownId() const { return m_unknown; }
    int classifyId() const { return m_classify; }
    int separatorId() const { return m_separator; }
    std::size_t vocabularySize() const { return m_ids.size(); }

    // The word pieces of a text, without [CLS] and [SEP].
    std::vector<std::int32_t> pieces(const QString& text) const;

    // The steps above, for tests: the normalised text, and its words before WordPiece.
    static std::u32string normalized(const QString& text);
    static std::vector<std::u32string> words(const std::u32string& normalizedText);

private:
    int idOf(const std::string& token) const;
    void appendWord(const std::u32string& word, std::vector<std::int32_t>& out) const;

    std::unordered_map<std::string, std::int32_t> m_ids;
    int m_unknown = -1;
    int m_classify = -1;
    int m_separator = -1;
};

}  // namespace tavrine
