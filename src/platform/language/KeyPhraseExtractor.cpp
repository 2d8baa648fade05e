/*
 * Scores the words and two-word phrases of a text by how often, how early and with what capitals
 * they are written, and returns the best, up to a limit. One pass over the lines fills two tables,
 * words and neighbouring pairs, in which a pair refers to its words by index. The words are then
 * scored, and plurals, inflections and near-synonyms are folded into the better-scored word. Pairs
 * are scored only after that, because they draw on the folded scores. A last greedy pass takes
 * candidates from the top and lets no word be used twice. Without word vectors, merging goes by
 * spelling alone.
 */
#include "platform/language/KeyPhraseExtractor.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <optional>

#include "platform/language/WordVectors.h"

namespace tavrine {

namespace {

// How many of the best words are compared with each other for merging.
constexpr int kMergeCandidates = 32;

// N is deduced from the array, so a list can grow without a count to update. Words listed twice
// collapse in the set. Entries must be lower-case, since lookups use lower-cased keys.
template <std::size_t N>
QSet<QString> wordSet(const char* const (&list)[N]) {
    QSet<QString> set;
    for (const char* w : list) set.insert(QString::fromLatin1(w));
    return set;
}

// Words in this list never enter the word table, and they also break the adjacency that phrases
// need. The set is built on the first call and only read afterwards; C++ makes that first
// initialisation thread-safe.
const QSet<QString>& stopWords() {
    static const QSet<QString> words = [] {
        const char* const list[] = {
            "a",        "about",      "above",      "after",   "again",   "against",
            "all",      "also",       "am",         "an",      "and",     "any",
            "are",      "aren't",     "as",         "at",      "be",      "because",
            "been",     "before",     "being",      "below",   "between", "both",
            "but",      "by",         "can",        "can't",   "could",   "couldn't",
            "did",      "didn't",     "do",         "does",    "doesn't", "doing",
            "don't",    "down",       "during",     "each",    "either",  "else",
            "even",     "ever",       "every",      "few",     "for",     "from",
            "further",  "get",        "gets",       "got",     "had",     "hadn't",
            "has",      "hasn't",     "have",       "haven't", "having",  "he",
            "he'd",     "he'll",      "he's",       "her",     "here",    "here's",
            "hers",     "herself",    "him",        "himself", "his",     "how",
            "how's",    "however",    "i",          "i'd",     "i'll",    "i'm",
            "i've",     "if",         "in",         "into",    "is",      "isn't",
            "it",       "it's",       "its",        "itself",  "just",    "let's",
            "like",     "may",        "me",         "might",   "more",    "most",
            "much",     "must",       "mustn't",    "my",      "myself",  "no",
            "nor",      "not",        "now",        "of",      "off",     "on",
            "once",     "one",        "only",       "or",      "other",   "ought",
            "our",      "ours",       "ourselves",  "out",     "over",    "own",
            "per",      "please",     "quite",      "rather",  "really",  "same",
            "shall",    "shan't",     "she",        "she'd",   "she'll",  "she's",
            "should",   "shouldn't",  "since",      "so",      "some",    "still",
            "such",     "than",       "that",       "that's",  "the",     "their",
            "theirs",   "them",       "themselves", "then",    "there",   "there's",
            "these",    "they",       "they'd",     "they'll", "they're", "they've",
            "this",     "those",      "though",     "through", "thus",    "to",
            "too",      "under",      "until",      "up",      "upon",    "us",
            "very",     "via",        "was",        "wasn't",  "we",      "we'd",
            "we'll",    "we're",      "we've",      "were",    "weren't", "what",
            "what's",   "when",       "when's",     "where",   "where's", "whether",
            "which",    "while",      "who",        "who's",   "whom",    "whose",
            "why",      "why's",      "will",       "with",    "within",  "without",
            "won't",    "would",      "wouldn't",   "yes",     "yet",     "you",
            "you'd",    "you'll",     "you're",     "you've",  "your",    "yours",
            "yourself", "yourselves", "etc",        "ok",      "okay",    "hi",
            "hello",    "dear",       "thanks",     "thank",   "regards", "best",
            "re",       "fwd",        "am",         "pm",      "new",     "use",
            "used",     "using",      "make",       "made",    "see",     "one",
            "two",      "three",      "first",      "last",    "next",    "back",
            "well",     "want",       "need",       "know",    "go",      "going",
            "way",      "many",       "lot",        "thing",   "things",  "something",
            "anything", "nothing",    "everything", "anyone",  "someone", "everyone",
            "nobody",   "anybody",    "somebody",   "seen",    "look",    "looking",
            "today",    "always",     "never",      "sure",    "maybe",   "able"};
        return wordSet(list);
    }();
    return words;
}

// Words of program menus and window controls: present on most screens, rarely the topic.
const QSet<QString>& chromeWords() {
    // A match here lowers the score to 0.3 of its value instead of dropping the word, so a menu
    // word written often enough can still be returned.
    static const QSet<QString> words = [] {
        const char* const list[] = {
            "file",   "edit",      "view",       "help",     "window",    "tools",   "cancel",
            "close",  "save",      "open",       "menu",     "selection", "go",      "run",
            "insert", "format",    "search",     "options",  "apply",     "submit",  "settings",
            "more",   "page",      "inbox",      "drafts",   "sent",      "archive", "starred",
            "spam",   "trash",     "junk",       "outbox",   "reply",     "forward", "all",
            "home",   "docs",      "blog",       "download", "about",     "contact", "login",
            "sign",   "subscribe", "newsletter", "privacy",  "policy",    "terms",   "cookies",
            "share",  "follow"};
        return wordSet(list);
    }();
    return words;
}

// Keywords of programming languages and shells: in source text they say nothing of the topic.
const QSet<QString>& syntaxWords() {
    // Consulted only when the caller says the text is program text; there a match leaves a tenth
    // of the score. In ordinary prose words such as "package" or "string" keep their full weight.
    static const QSet<QString> words = [] {
        const char* const list[] = {
            "import",  "from",    "def",       "class",     "return",    "if",         "elif",
            "else",    "for",     "while",     "in",        "is",        "not",        "and",
            "or",      "try",     "except",    "finally",   "with",      "as",         "lambda",
            "yield",   "pass",    "break",     "continue",  "self",      "none",       "true",
            "false",   "null",    "nullptr",   "void",      "int",       "char",       "bool",
            "float",   "double",  "long",      "short",     "unsigned",  "const",      "static",
            "public",  "private", "protected", "virtual",   "override",  "struct",     "enum",
            "union",   "typedef", "template",  "typename",  "namespace", "using",      "include",
            "define",  "auto",    "std",       "new",       "delete",    "this",       "function",
            "var",     "let",     "async",     "await",     "export",    "module",     "require",
            "fn",      "mut",     "impl",      "pub",       "use",       "crate",      "func",
            "package", "go",      "defer",     "interface", "extends",   "implements", "throws",
            "throw",   "catch",   "switch",    "case",      "default",   "print",      "println",
            "printf",  "echo",    "sudo",      "string",    "str",       "list",       "dict",
            "vector",  "main",    "args",      "argv",      "argc",      "err",        "fi",
            "then",    "do",      "done",      "esac",      "traceback", "line",       "recent",
            "call",    "stack",   "trace"};
        return wordSet(list);
    }();
    return words;
}

// Names of days and months: close in the word vectors, yet never the same thing.
bool isDayOrMonth(const QString& key) {
    // Blocks only the merging by vector similarity. The spelling rule in sameForm() still applies
    // to these names.
    static const QSet<QString> names = [] {
        const char* const list[] = {"monday",    "tuesday", "wednesday", "thursday", "friday",
                                    "saturday",  "sunday",  "january",   "february", "march",
                                    "april",     "may",     "june",      "july",     "august",
                                    "september", "october", "november",  "december"};
        return wordSet(list);
    }();
    return names.contains(key);
}

// One entry per distinct lower-case key. Its position in the table is its identity: pairs,
// mergedInto and the final selection all hold that index, so entries must not be moved or erased.
struct Word {
    QString key;          // lower-case
    QString surface;      // as first written
    QString capitalForm;  // as first written capitalised inside a sentence, or an acronym
    int count = 0;
    bool lowerSeen = false;  // written at least once with a small first letter
    int capitalised = 0;     // occurrences capitalised inside a sentence or written as an acronym
    int firstOrder = 0;      // index of the first occurrence among all words
    int firstLine = 0;
    double score = 0;
    // Index of the better-scored word that absorbed this one, or -1 while the word stands for
    // itself.
    int mergedInto = -1;
};

// Two usable words with only blanks between them, in reading order, so "data model" and "model
// data" are separate entries. The indices name the words as written, before any merging;
// canonical() maps them later.
struct Pair {
    int first = 0;
    int second = 0;
    QString surface;
    int count = 0;
    int firstOrder = 0;
    bool title = false;  // once, both capitalised, in the first three lines
};

// Keeps bare numbers out of the table: "2024" fails, "mp3" passes.
bool hasLetter(const QString& token) {
    for (QChar c : token)
        if (c.isLetter()) return true;
    return false;
}

// Only letters are tested for case, so "MP3" and "R&D" pass, and so does "24". The caller discards
// tokens without a letter through hasLetter().
bool isAcronym(const QString& token) {
    if (token.size() < 2 || token.size() > 6) return false;
    for (QChar c : token)
        if (c.isLetter() && !c.isUpper()) return false;
    return true;
}

// One word is a plural or simple inflection of the other.
bool sameForm(const QString& a, const QString& b) {
    const QString& shorter = a.size() <= b.size() ? a : b;
    const QString& longer = a.size() <= b.size() ? b : a;
    // Keys of one or two characters are never matched by spelling, so "ad" and "ads" stay apart.
    if (shorter.size() < 3) return false;
    if (longer == shorter + QLatin1String("s") || longer == shorter + QLatin1String("es"))
        return true;
    // The y is replaced, not extended: "policy" loses its last letter and gains "ies", giving
    // "policies".
    if (shorter.endsWith(QLatin1Char('y')) &&
        longer == shorter.left(shorter.size() - 1) + QLatin1String("ies"))
        return true;
    // Covers "merge" and "merged", which the "ed" rule below would miss because it would look for
    // "mergeed". Changes inside the stem are not followed: "plan" and "planning" do not match.
    if (shorter.endsWith(QLatin1Char('e')) && longer == shorter + QLatin1String("d")) return true;
    return longer == shorter + QLatin1String("ed") || longer == shorter + QLatin1String("ing");
}

// Dot product over the product of the lengths. For (1, 2) and (2, 4) the dot is 10 and the squared
// lengths are 5 and 20, so the result is 10 / sqrt(100) = 1. Vectors that are empty, differ in
// size or have zero length give 0, which also avoids a division by zero.
double cosine(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double dot = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
    }
    if (na <= 0 || nb <= 0) return 0;
    return dot / std::sqrt(na * nb);
}

}  // namespace

// An exact lookup: the caller must pass the word already in lower case.
bool KeyPhraseExtractor::isStopWord(const QString& lowered) {
    return stopWords().contains(lowered);
}

std::vector<KeyPhrase> KeyPhraseExtractor::extract(const QString& text, int limit,
                                                   bool programText) const {
    // Matches mail addresses, URLs, names starting with www, and file paths, so that their parts
    // are not counted as words. A slash path needs a second slash: "/usr/bin" is removed, while
    // "input/output" stays and is read as two words.
    static const QRegularExpression addresses(
        QStringLiteral("([\\w.+-]+@[\\w-]+(\\.[\\w-]+)+|\\b[a-z][a-z0-9+.-]*://\\S+|\\bwww\\.\\S+|"
                       "(~|\\.{1,2})?/[\\w.@%+-]+(/[\\w.@%+-]*)+|\\b[a-z]:\\\\\\S+)"),
        QRegularExpression::CaseInsensitiveOption);
    // A token begins and ends with a letter, mark or digit, and may hold apostrophes, dots,
    // hyphens and underscores inside. "e-mail" is thus one token, while the full stop after "end."
    // stays outside and can signal a new sentence.
    static const QRegularExpression token(QStringLiteral(
        "[\\p{L}\\p{M}\\p{N}](?:[\\p{L}\\p{M}\\p{N}_'’.\\-]*[\\p{L}\\p{M}\\p{N}])?"));
    if (limit <= 0) return {};

    std::vector<Word> words;
    QHash<QString, int> wordIndex;
    std::vector<Pair> pairs;
    QHash<QPair<int, int>, int> pairIndex;

    QString cleaned = text;
    // The bar is not a blank, so the words on either side of a removed address do not become
    // neighbours and form no phrase.
    cleaned.replace(addresses, QStringLiteral(" | "));
    const QStringList lines = cleaned.split(QLatin1Char('\n'));
    int order = 0;
    int lineNumber = 0;
    for (const QString& line : lines) {
        // Blank lines do not advance lineNumber, so the bonus for early lines and the title rule
        // count only lines with content.
        if (line.trimmed().isEmpty()) continue;
        // In a line whose words are nearly all capitalised (a title, a list of labels), capitals
        // say nothing of the single word.
        int wordsInLine = 0;
        int capitalsInLine = 0;
        for (auto scan = token.globalMatch(line); scan.hasNext();) {
            const QString t = scan.next().captured();
            if (!t.front().isLetter()) continue;
            ++wordsInLine;
            if (t.front().isUpper()) ++capitalsInLine;
        }
        // True from 60 percent capitals up, in a line of at least two words. Three of five reach
        // it (15 >= 15), two of four do not (10 < 12). Tokens that begin with a digit count on
        // neither side.
        const bool titleCase = wordsInLine >= 2 && capitalsInLine * 5 >= wordsInLine * 3;
        int previousWord = -1;  // the word just before, when nothing but blanks lies between
        bool previousTitle = false;
        qsizetype previousEnd = 0;
        // Each line opens a new sentence, so a capital on its first token is no evidence of a
        // name.
        bool sentenceStart = true;
        auto it = token.globalMatch(line);
        while (it.hasNext()) {
            const QRegularExpressionMatch m = it.next();
            const QString between = line.mid(previousEnd, m.capturedStart() - previousEnd);
            previousEnd = m.capturedEnd();
            const bool joined = !between.trimmed().isEmpty() ? false : previousWord >= 0;
            const QString gap = between.trimmed();
            // Only the last mark before the token decides, and a colon or semicolon counts like a
            // full stop.
            if (!gap.isEmpty() && QStringLiteral(".!?:;").contains(gap.back()))
                sentenceStart = true;

            QString surface = m.captured();
            // The possessive ending goes before the key is made, so "Anna's" and "Anna" share one
            // entry.
            if (surface.endsWith(QLatin1String("'s")) || surface.endsWith(QStringLiteral("’s")))
                surface.chop(2);
            const QString key = surface.toLower();
            const bool usable =
                key.size() >= 2 && key.size() <= 40 && hasLetter(key) && !isStopWord(key);
            // An acronym counts wherever it stands, even first in a sentence or in a title line.
            // Other words count only where the capital is not explained by their position.
            const bool capital =
                isAcronym(surface) || (surface.front().isUpper() && !sentenceStart && !titleCase);
            const bool startsCapital = surface.front().isUpper();
            // Cleared before the usable test, so a stop word uses up the sentence start: in "The
            // Danube", the second word counts as capitalised inside a sentence.
            sentenceStart = false;
            if (!usable) {
                // Phrases must not reach across a skipped token: "state of affairs" yields no
                // pair.
                previousWord = -1;
                continue;
            }
            int w = wordIndex.value(key, -1);
            if (w < 0) {
                w = static_cast<int>(words.size());
                wordIndex.insert(key, w);
                Word fresh;
                fresh.key = key;
                fresh.surface = surface;
                fresh.firstOrder = order;
                fresh.firstLine = lineNumber;
                words.push_back(fresh);
            }
            // Taken after the possible push_back, which may reallocate the vector and would leave
            // an earlier reference dangling.
            Word& word = words[static_cast<std::size_t>(w)];
            ++word.count;
            if (!startsCapital) word.lowerSeen = true;
            if (capital) {
                ++word.capitalised;
                if (word.capitalForm.isEmpty()) word.capitalForm = surface;
            }
            // A word repeated directly after itself makes no phrase.
            if (joined && previousWord >= 0 && previousWord != w) {
                const QPair<int, int> keyPair(previousWord, w);
                int p = pairIndex.value(keyPair, -1);
                if (p < 0) {
                    p = static_cast<int>(pairs.size());
                    pairIndex.insert(keyPair, p);
                    Pair fresh;
                    fresh.first = previousWord;
                    fresh.second = w;
                    fresh.surface = words[static_cast<std::size_t>(previousWord)].surface +
                                    QLatin1Char(' ') + surface;
                    // The index of the phrase's first word. order counts usable words only, and
                    // joined guarantees that the word before was one, so it lies exactly one back.
                    fresh.firstOrder = order - 1;
                    // Decided by the first occurrence alone. It lets a heading's phrase become a
                    // candidate although it is written only once.
                    fresh.title = previousTitle && startsCapital && lineNumber < 3;
                    pairs.push_back(fresh);
                }
                ++pairs[static_cast<std::size_t>(p)].count;
            }
            previousWord = w;
            previousTitle = startsCapital;
            ++order;
        }
        ++lineNumber;
    }

    for (Word& w : words) {
        double score = w.count * (1.0 + 1.0 / (1.0 + w.firstLine));
        // Applies when at least half of the occurrences count as capitalised, as names and
        // acronyms do.
        if (w.capitalised * 2 >= w.count) score *= 1.5;
        if (chromeWords().contains(w.key)) score *= 0.3;
        if (programText && syntaxWords().contains(w.key)) score *= 0.1;
        if (w.key.size() == 2) score *= 0.5;
        w.score = score;
    }

    // Merge forms and near-synonyms among the best words, best first.
    std::vector<int> ranked(words.size());
    for (std::size_t i = 0; i < ranked.size(); ++i) ranked[i] = static_cast<int>(i);
    // No two words share a firstOrder, so ties are fully resolved and the unstable std::sort still
    // gives the same order on every run.
    auto better = [&words](int a, int b) {
        const Word& x = words[static_cast<std::size_t>(a)];
        const Word& y = words[static_cast<std::size_t>(b)];
        if (x.score != y.score) return x.score > y.score;
        return x.firstOrder < y.firstOrder;
    };
    std::sort(ranked.begin(), ranked.end(), better);
    // Bounds the merging to 32 x 31 / 2 = 496 comparisons however long the text is. Words ranked
    // lower are not merged but remain candidates.
    const std::size_t compared = std::min<std::size_t>(ranked.size(), kMergeCandidates);
    // Parallel to the first entries of ranked. An entry without a vector is empty, and that word
    // can then be merged by spelling only.
    std::vector<std::optional<std::vector<double>>> vectors(compared);
    const bool useVectors = m_vectors && m_vectors->isAvailable();
    if (useVectors)
        for (std::size_t i = 0; i < compared; ++i)
            vectors[i] = m_vectors->vector(words[static_cast<std::size_t>(ranked[i])].key);
    // The better-scored word absorbs the later one. A word that has absorbed others has already
    // passed its turn to be absorbed, since only later ranks are merged, so the mergedInto links
    // cannot form a cycle.
    for (std::size_t i = 0; i < compared; ++i) {
        Word& keep = words[static_cast<std::size_t>(ranked[i])];
        if (keep.mergedInto >= 0) continue;
        for (std::size_t j = i + 1; j < compared; ++j) {
            Word& other = words[static_cast<std::size_t>(ranked[j])];
            if (other.mergedInto >= 0) continue;
            const bool alike =
                sameForm(keep.key, other.key) ||
                (vectors[i] && vectors[j] && !isDayOrMonth(keep.key) && !isDayOrMonth(other.key) &&
                 cosine(*vectors[i], *vectors[j]) >= synonymThreshold);
            if (!alike) continue;
            other.mergedInto = ranked[i];
            // Only the score moves over. The counts stay with each word, and the phrase scoring
            // below relies on them. ranked is not sorted again; the candidates get their own sort.
            keep.score += other.score;
        }
    }
    auto canonical = [&words](int w) {
        while (words[static_cast<std::size_t>(w)].mergedInto >= 0)
            w = words[static_cast<std::size_t>(w)].mergedInto;
        return w;
    };

    struct Candidate {
        QString text;
        double score;
        int firstOrder;
        int a;
        int b;  // -1 for one word
    };
    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const Word& w = words[i];
        if (w.mergedInto >= 0) continue;
        // A word mostly written with telling capitals is shown that way. Otherwise one
        // small-letter occurrence is enough for lower case: "Budget" opening a sentence and
        // "budget" later give "budget". A word seen only with unexplained capitals keeps its first
        // spelling.
        const QString shown = (w.capitalised * 2 >= w.count && !w.capitalForm.isEmpty())
                                  ? w.capitalForm
                              : w.lowerSeen ? w.key
                                            : w.surface;
        candidates.push_back({shown, w.score, w.firstOrder, static_cast<int>(i), -1});
    }
    for (const Pair& p : pairs) {
        if (p.count < 2 && !p.title) continue;
        const int a = canonical(p.first);
        const int b = canonical(p.second);
        // Both halves were merged into the same word, as with "test tests", so the phrase adds
        // nothing to the single word.
        if (a == b) continue;
        const Word& x = words[static_cast<std::size_t>(p.first)];
        const Word& y = words[static_cast<std::size_t>(p.second)];
        // The share of the more frequent word's occurrences that fall in this phrase, at most 1.
        // It uses the counts of the words as written, not of the words they were merged into.
        const double together =
            static_cast<double>(p.count) / static_cast<double>(std::max(x.count, y.count));
        // With word scores 6 and 5 and a share of 0.75 the phrase gets 0.8 x 11 x 0.75 = 6.6 and
        // beats both words. Even at a share of 1 it beats the stronger word only if the weaker one
        // has more than a quarter of its score.
        const double score =
            0.8 *
            (words[static_cast<std::size_t>(a)].score + words[static_cast<std::size_t>(b)].score) *
            together;
        // The text stays as written, while a and b are the merged words, so the selection below
        // also sees overlaps between synonyms.
        candidates.push_back({p.surface, score, p.firstOrder, a, b});
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& x, const Candidate& y) {
                         if (x.score != y.score) return x.score > y.score;
                         if (x.firstOrder != y.firstOrder) return x.firstOrder < y.firstOrder;
                         return x.b < y.b;  // the single word before the phrase it starts
                     });

    std::vector<KeyPhrase> chosen;
    // Indices of merged words already used by a chosen entry. Once "project budget" is in, both
    // "budget" and "budget review" are passed over, so fewer than limit entries may come back.
    QSet<int> taken;
    for (const Candidate& c : candidates) {
        if (static_cast<int>(chosen.size()) >= limit) break;
        if (taken.contains(c.a) || (c.b >= 0 && taken.contains(c.b))) continue;
        taken.insert(c.a);
        if (c.b >= 0) taken.insert(c.b);
        chosen.push_back({c.text, c.score});
    }
    return chosen;
}

}  // namespace tavrine
