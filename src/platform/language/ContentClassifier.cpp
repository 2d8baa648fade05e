/*
 * Guesses what kind of content a recognised text shows from the words and shapes of its lines.
 * ContentClassifier::scores has collect() count the lines that match each group of patterns, turns
 * the counts into one score per kind and adds a bonus for the kind usual in the given application
 * category. That category can come from categoryOf, which reads program names and window titles.
 * classify then takes the highest score that reaches a minimum, and tagOf turns a kind into a
 * short word. codeLanguage stands apart from the scoring and compares pattern hits over the whole
 * text. Nothing but the compiled patterns outlives a call.
 */
#include "platform/language/ContentClassifier.h"

#include <QRegularExpression>
#include <QSet>
#include <QStringList>
#include <algorithm>
#include <initializer_list>

namespace tavrine {

namespace {

using Re = QRegularExpression;

// A kind's position in Scores. classify() casts positions back to kinds, so the enumerators have
// to run from 0 without gaps.
int index(ContentKind kind) {
    return static_cast<int>(kind);
}

// Plain substring search: the text must already be in lower case and so must the needles, and a
// needle also matches inside a longer word.
bool containsAny(const QString& lowered, std::initializer_list<const char*> needles) {
    for (const char* needle : needles)
        if (lowered.contains(QLatin1String(needle))) return true;
    return false;
}

// The name or title holds one of the words as a whole word (or, for names of several words, as
// that phrase).
bool namesAny(const QString& lowered, std::initializer_list<const char*> names) {
    // Everything but letters, digits, + and # becomes a single blank, and a blank is added at both
    // ends. "gnome-terminal" turns into " gnome terminal ", which holds " terminal ", while
    // "latest" does not hold " st ". A name listed with a hyphen or a dot could therefore never
    // match.
    static const Re separators(QStringLiteral("[^\\p{L}\\p{N}+#]+"));
    const QString padded = QLatin1Char(' ') +
                           lowered.split(separators, Qt::SkipEmptyParts).join(QLatin1Char(' ')) +
                           QLatin1Char(' ');
    for (const char* name : names)
        if (padded.contains(QLatin1Char(' ') + QLatin1String(name) + QLatin1Char(' '))) return true;
    return false;
}

// A row of a month view: three or more day numbers (1 to 31, written without a leading zero)
// and nothing else, separated by blanks, tabs or other ASCII white space. One pass over the line.
bool isDayNumberRow(const QString& line) {
    // "28 29 30 31" passes with four numbers. "07 08 09" fails on its leading zeros, "1 2" for
    // being too short and "1 2 x" on the letter.
    int numbers = 0;
    int digits = 0;
    int value = 0;
    // Closes the number being read, if there is one, and tells whether it was a valid day. With no
    // digits pending it returns true, so a run of several blanks does no harm. Two digits with a
    // value below 10 mean a leading zero.
    auto endNumber = [&] {
        if (digits == 0) return true;
        const bool day = value >= 1 && value <= 31 && (digits == 1 || value >= 10);
        digits = 0;
        value = 0;
        ++numbers;
        return day;
    };
    for (const QChar c : line) {
        const char16_t u = c.unicode();
        if (u >= u'0' && u <= u'9') {
            // Stopping at the third digit also keeps value at 99 or less, however long the line
            // is.
            if (++digits > 2) return false;
            value = value * 10 + (u - u'0');
        } else if (u == u' ' || (u >= u'\t' && u <= u'\r')) {
            if (!endNumber()) return false;
        } else {
            return false;
        }
    }
    // The last number has no blank after it, so it is closed here. The call must stand before the
    // comparison because it raises the count: in "5 6 7" the loop counts two numbers and this call
    // the third.
    return endNumber() && numbers >= 3;
}

double capped(double value, double cap) {
    return std::min(value, cap);
}

// What the lines of a text show, counted once per line.
struct LineEvidence {
    // Lines that are not blank; scores() divides by this count to get shares.
    int lines = 0;
    int codeLines = 0;
    int promptLines = 0;
    int commandLines = 0;
    int errorLines = 0;
    int strongErrorLines = 0;
    int headerLines = 0;
    int chatLines = 0;
    int proseLines = 0;
    // Lines that split into at least three cells, one or more of them starting with a number.
    int cellLines = 0;
    int moneyLines = 0;
    int receiptWordLines = 0;
    int totalLines = 0;
    int shortLabelLines = 0;
    int settingsWordLines = 0;
    int dayOrMonthLines = 0;
    int timeLines = 0;
    int dayNumberLines = 0;
    int urlLines = 0;
    int webWordLines = 0;
    int mailWordLines = 0;
    int documentWordLines = 0;
    // Lines with a formula, a cell range or a column heading, not the number of such marks.
    int spreadsheetMarks = 0;
    int calendarWordLines = 0;
};

// Tests every group of patterns on each line by itself. A group adds at most one per line, but one
// line may raise several counts: "$ git status" is a prompt line, a command line and a short label
// at once. The patterns are static, so they are compiled on the first call only.
LineEvidence collect(const QString& text) {
    static const Re codeEnd(QStringLiteral("(;|\\{|\\}|\\)\\s*:|\\):|=>|\\]\\s*;?)$"));
    // The \b after the group makes a keyword end where the word ends, so a line starting with
    // "define" does not count as "def".
    static const Re codeStart(QStringLiteral(
        "^(def|class|import|from\\s+\\S+\\s+import|#include|#define|#!|return|if\\s*\\(|"
        "for\\s*\\(|while\\s*\\(|function|const|let|var|public|private|protected|static|fn|"
        "pub\\s+fn|package|using|namespace|struct|template|elif|else|try|except|catch|func|"
        "switch|case\\s|impl|enum|interface|async|await|@\\w+|//|/\\*|\\*\\s|print\\()\\b"));
    static const Re codeOperator(
        QStringLiteral("(==|!=|=>|->|::|&&|\\|\\||\\+=|\\w\\(\\)|\\w+\\.\\w+\\()"));
    static const Re prompt(QStringLiteral(
        "^([\\w.-]+@[\\w.-]+(:\\S*)?\\s?[$#%]\\s|[\\w.-]+@[\\w.-]+:[~/]\\S*[$#]|\\$\\s+\\S|#\\s+"
        "(sudo|apt|systemctl|cd|ls)\\b|>>>\\s|PS [A-Z]:\\\\|[~/]\\S*\\s?[$#%]\\s+\\S)"));
    // The prompt in front is optional, so commands count in a script or a manual too. White space
    // must follow the command, which means that "ls" alone on a trimmed line does not count.
    static const Re command(QStringLiteral(
        "^(\\$\\s+|[\\w.-]+@[\\w.-]+:\\S*[$#]\\s*)?(sudo|cd|ls|git|apt|apt-get|make|cmake|ninja|"
        "grep|ssh|scp|docker|npm|npx|pip3?|python3?|cargo|kubectl|cat|echo|mkdir|rm|cp|mv|chmod|"
        "chown|curl|wget|systemctl|journalctl|tail|head|top|htop|ps|kill|export|source|tar|"
        "df|du|find|less|vim|nano|man)\\s"));
    static const Re error(
        QStringLiteral(
            "\\b(error|errors|exception|traceback|fatal|failed|failure|panic|panicked|segmentation "
            "fault|core dumped|stack trace|aborted|cannot|could not|couldn't|unable to|not found|"
            "denied|undefined reference|null pointer|nullpointerexception|errno|crashed|refused|"
            "invalid|unexpected)\\b"),
        Re::CaseInsensitiveOption);
    // Shapes that programs print when they fail, as opposed to words that prose also uses about
    // failures. The two error counts overlap without one containing the other: "exit code 1"
    // matches here but holds none of the words above.
    static const Re strongError(
        QStringLiteral(
            "(^\\w*(Error|Exception)\\b|^(error|fatal|panic)\\b|Traceback \\(most recent call "
            "last\\)|"
            "^\\s*at [\\w.$<>]+\\(|^\\s*File \".*\", line \\d+|panicked at|Segmentation fault|"
            "\\b[A-Z]\\w*(Error|Exception):|\\berror\\s*(:|\\[|C\\d|TS\\d)|Unhandled|Uncaught|"
            "[:\\s]error:\\s|\\bE\\d{4}\\b|exit (code|status) [1-9])"),
        Re::CaseInsensitiveOption);
    static const Re header(
        QStringLiteral("^(From|To|Cc|Bcc|Subject|Date|Reply-To|Sent|Re|Fwd):\\s"),
        Re::CaseInsensitiveOption);
    static const Re email(QStringLiteral("[\\w.+-]+@[\\w-]+\\.[\\w.-]+"));
    // In the form "Name: text" the text must begin with a letter and have a second word, so
    // "Total: 12.50 EUR" is not taken for a message.
    static const Re chatLine(QStringLiteral(
        "(^\\[\\d{1,2}:\\d{2}(\\s?[AaPp][Mm])?\\]\\s+\\S|"
        "^\\d{1,2}:\\d{2}(\\s?[AaPp][Mm])?\\s+[\\w .'-]{1,30}:\\s|^[\\p{Lu}][\\w "
        ".'-]{1,30}:\\s+\\p{L}\\S*\\s+\\S|"
        "\\s\\d{1,2}:\\d{2}(\\s?[AaPp][Mm])?$|^<[\\w.-]+>\\s|"
        "\\b(typing|reacted|replied|joined the|left the|online|sent an? (photo|attachment)|"
        "new messages?|reply in thread|edited)\\b)"));
    // Used in two ways: as a sign of prose on long lines, and to keep short sentences out of the
    // short labels.
    static const Re sentenceEnd(QStringLiteral("[.!?:;\"”)]$"));
    // A single blank stays inside a cell; a tab, two or more blanks or a vertical bar separate
    // cells.
    static const Re cellSplit(QStringLiteral("\\t|\\s{2,}|\\s*\\|\\s*"));
    static const Re numericCell(QStringLiteral("^[-+(]?[$€£¥]?\\s?\\d"));
    // An amount needs two decimals: "$12.50" counts and "$12" does not. Without a currency it must
    // also end the line, as in "Coffee 3.50", so that a decimal number in mid-sentence is no
    // price.
    static const Re money(QStringLiteral(
        "([$€£¥]\\s?\\d[\\d,]*[.,]\\d{2}\\b|\\b\\d[\\d,]*[.,]\\d{2}\\s?(EUR|USD|GBP|CHF|€|\\$|£)|"
        "\\b\\d+[.,]\\d{2}$)"));
    static const Re receiptWords(
        QStringLiteral(
            "\\b(subtotal|sub-total|tax|vat|invoice|receipt|amount due|balance due|qty|quantity|"
            "unit price|payment|paid|change due|cash|visa|mastercard|order (no|number|#)|bill to|"
            "due date|thank you for your (purchase|order|business)|item|price|discount|tip|"
            "gratuity|card ending)\\b"),
        Re::CaseInsensitiveOption);
    // "Subtotal" does not match, since "total" has to start the line or a word; it counts among
    // the receipt words instead.
    static const Re totalWord(
        QStringLiteral("^\\s*(grand\\s+)?total\\b|\\btotal (due|amount)\\b|\\b(amount|balance) "
                       "(due|payable)\\b"),
        Re::CaseInsensitiveOption);
    // Many of these are everyday words ("on", "use", "show"), which is why scores() weighs their
    // share by the share of short labels.
    static const Re settingsWords(
        QStringLiteral(
            "\\b(settings|preferences|options|enable|enabled|disable|disabled|on|off|apply|"
            "restore defaults|default|advanced|general|privacy|notifications|allow|automatically|"
            "appearance|theme|language|keyboard|shortcuts|display|sound|network|show|hide|use|"
            "toggle|configure|accessibility)\\b"),
        Re::CaseInsensitiveOption);
    static const Re dayOrMonth(
        QStringLiteral(
            "\\b(mon|tue|wed|thu|fri|sat|sun|monday|tuesday|wednesday|thursday|friday|saturday|"
            "sunday|jan|feb|mar|apr|jun|jul|aug|sep|sept|oct|nov|dec|january|february|march|april|"
            "may|june|july|august|september|october|november|december)\\b"),
        Re::CaseInsensitiveOption);
    static const Re time(
        QStringLiteral("\\b\\d{1,2}(:\\d{2})?\\s?([AaPp][Mm])\\b|\\b\\d{1,2}:\\d{2}\\b"));
    static const Re url(
        QStringLiteral("(https?://|www\\.|\\b[\\w-]+\\.(com|org|net|io|dev|co|gov|edu)\\b)"),
        Re::CaseInsensitiveOption);
    static const Re webWords(
        QStringLiteral(
            "\\b(home|about( us)?|contact( us)?|sign in|log in|sign up|register|privacy policy|"
            "terms( of (use|service))?|cookies?|subscribe|newsletter|read more|accept all|menu|"
            "search|share|follow us|copyright|all rights reserved|learn more|get started|"
            "add to cart|shop|blog|faq|download|login)\\b|©"),
        Re::CaseInsensitiveOption);
    // A greeting counts only when its line ends with a comma, and a closing only when it fills the
    // line: "Thanks," counts, "Thanks for the file" does not.
    static const Re mailWords(
        QStringLiteral("\\b(inbox|reply all|reply|forward|unsubscribe|drafts|sent items|attachment|"
                       "wrote:|cc|bcc)\\b|^(dear|hi|hello|hey)\\b.*,$|^(best|regards|kind "
                       "regards|best regards|"
                       "thanks|cheers|sincerely|many thanks)[,!.]?$"),
        Re::CaseInsensitiveOption);
    static const Re documentWords(
        QStringLiteral(
            "\\b(chapter|section|abstract|introduction|conclusion|summary|table of contents|"
            "references|appendix|page \\d+( of \\d+)?|figure \\d+)\\b"),
        Re::CaseInsensitiveOption);
    // Case matters here: formulas, ranges such as A1:B10 and the column heading A B C D are
    // matched in capitals only.
    static const Re spreadsheet(
        QStringLiteral("(=\\s?(SUM|AVERAGE|COUNT|IF|VLOOKUP|MIN|MAX)\\(|"
                       "\\b[A-Z]{1,2}\\d{1,5}:[A-Z]{1,2}\\d{1,5}\\b|^A\\s+B\\s+C\\s+D\\b)"));
    static const Re calendarWords(
        QStringLiteral(
            "\\b(all[- ]day|today|tomorrow|week|month|day|meeting|event|agenda|calendar|schedule|"
            "appointment|reminder|standup|stand-up|call|lunch|busy|free|invite|rsvp)\\b"),
        Re::CaseInsensitiveOption);
    static const Re words(QStringLiteral("\\S+"));

    LineEvidence e;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString& raw : lines) {
        // Trimming removes indentation and the carriage return of a CR LF line end, so that ^ and
        // $ in the patterns meet the first and last visible characters.
        const QString line = raw.trimmed();
        if (line.isEmpty()) continue;
        ++e.lines;
        // Only blanks separate words here, so cells divided by tabs count as one word.
        const qsizetype wordCount = line.split(QLatin1Char(' '), Qt::SkipEmptyParts).size();

        if (line.contains(codeEnd) || line.contains(codeStart) || line.contains(codeOperator))
            ++e.codeLines;
        if (line.contains(prompt)) ++e.promptLines;
        if (line.contains(command)) ++e.commandLines;
        if (line.contains(error)) ++e.errorLines;
        if (line.contains(strongError)) ++e.strongErrorLines;
        if (line.contains(header)) ++e.headerLines;
        if (line.contains(chatLine)) ++e.chatLines;
        // The length is an alternative to the closing mark because a wrapped paragraph has lines
        // that break off in mid-sentence.
        if (wordCount >= 8 && (line.contains(sentenceEnd) || line.size() >= 60)) ++e.proseLines;
        {
            // The outer bars of "| Tea | 2 |" would give empty cells; they are dropped and do not
            // count towards the three that a row needs.
            const QStringList cells = line.split(cellSplit, Qt::SkipEmptyParts);
            int numeric = 0;
            for (const QString& cell : cells)
                if (cell.trimmed().contains(numericCell)) ++numeric;
            // "Tea  2  3.40" has three cells, two of them numeric, and counts. A heading such as
            // "Name  Qty  Price" has no number and does not.
            if (cells.size() >= 3 && numeric >= 1) ++e.cellLines;
        }
        if (line.contains(money)) ++e.moneyLines;
        if (line.contains(receiptWords)) ++e.receiptWordLines;
        if (line.contains(totalWord)) ++e.totalLines;
        if (wordCount <= 6 && !line.contains(sentenceEnd)) ++e.shortLabelLines;
        if (line.contains(settingsWords)) ++e.settingsWordLines;
        if (line.contains(dayOrMonth)) ++e.dayOrMonthLines;
        if (line.contains(time)) ++e.timeLines;
        // If its numbers stand two or more blanks apart, the same row has already counted as a
        // cell line.
        if (isDayNumberRow(line)) ++e.dayNumberLines;
        // The domain in a mail address looks like a web address, so a line holding an address is
        // left to the mail count below.
        if (line.contains(url) && !line.contains(email)) ++e.urlLines;
        if (line.contains(webWords)) ++e.webWordLines;
        if (line.contains(mailWords) || line.contains(email)) ++e.mailWordLines;
        if (line.contains(documentWords)) ++e.documentWordLines;
        if (line.contains(spreadsheet)) ++e.spreadsheetMarks;
        if (line.contains(calendarWords)) ++e.calendarWordLines;
    }
    return e;
}

// The kind a program of this category usually shows. No category leads to errorMessage or receipt,
// so those two have to win on the text alone. general means that there is no expectation, and
// scores() then adds nothing.
ContentKind kindOfCategory(ApplicationCategory category) {
    switch (category) {
        case ApplicationCategory::codeEditor:
            return ContentKind::sourceCode;
        case ApplicationCategory::terminal:
            return ContentKind::terminal;
        case ApplicationCategory::browser:
            return ContentKind::webPage;
        case ApplicationCategory::mail:
            return ContentKind::email;
        case ApplicationCategory::chat:
            return ContentKind::chat;
        case ApplicationCategory::office:
            return ContentKind::document;
        case ApplicationCategory::spreadsheet:
            return ContentKind::table;
        case ApplicationCategory::settings:
            return ContentKind::settingsDialog;
        case ApplicationCategory::calendar:
            return ContentKind::calendar;
        case ApplicationCategory::unknown:
            break;
    }
    return ContentKind::general;
}

}  // namespace

// Within one subject the order of the lists decides, because the first list with a match returns.
// A browser named "Google Chrome" is a browser whatever its title says, but with an empty name the
// title "Gmail - Google Chrome" gives mail.
ApplicationCategory ContentClassifier::categoryOf(const QString& applicationName,
                                                  const QString& windowTitle) {
    const QString name = applicationName.toLower();
    const QString title = windowTitle.toLower();
    // The program's name decides first; its window title only when the name says nothing.
    for (const QString& subject : {name, title}) {
        if (subject.isEmpty()) continue;
        // Phrases match blank for blank, so a program written both as one word and as two, like
        // "qtcreator" and "qt creator", needs both entries.
        if (namesAny(subject, {"code",     "vscode",   "vscodium",     "codium",    "visual studio",
                               "emacs",    "vim",      "gvim",         "neovim",    "nvim",
                               "kate",     "kdevelop", "qt creator",   "qtcreator", "clion",
                               "intellij", "idea",     "pycharm",      "webstorm",  "goland",
                               "rider",    "sublime",  "sublime text", "atom",      "geany",
                               "eclipse",  "netbeans", "zed",          "helix",     "gnome builder",
                               "builder"}))
            return ApplicationCategory::codeEditor;
        if (namesAny(subject, {"terminal", "konsole", "xterm", "gnome terminal", "alacritty",
                               "kitty", "tilix", "terminator", "urxvt", "rxvt", "wezterm", "foot",
                               "st", "guake", "yakuake", "terminology", "console", "ptyxis"}))
            return ApplicationCategory::terminal;
        if (namesAny(subject, {"thunderbird", "evolution", "geary", "kmail", "mail", "claws",
                               "mutt", "neomutt", "inbox", "outlook", "gmail"}))
            return ApplicationCategory::mail;
        if (namesAny(subject, {"slack", "discord", "telegram", "signal", "element", "teams",
                               "pidgin", "hexchat", "irc", "matrix", "whatsapp", "mattermost",
                               "rocket chat", "zulip", "messenger", "skype", "fractal", "chat"}))
            return ApplicationCategory::chat;
        // Must come before the office list: that one contains plain "libreoffice" and
        // "onlyoffice", which would claim "LibreOffice Calc" as well.
        if (namesAny(subject, {"calc", "libreoffice calc", "gnumeric", "spreadsheet", "sheets",
                               "excel", "onlyoffice spreadsheet"}))
            return ApplicationCategory::spreadsheet;
        if (namesAny(subject, {"writer",     "libreoffice writer",
                               "abiword",    "okular",
                               "evince",     "document viewer",
                               "papers",     "zathura",
                               "calibre",    "pdf",
                               "docs",       "word",
                               "onlyoffice", "libreoffice",
                               "wps",        "xreader",
                               "atril",      "foliate",
                               "typora",     "obsidian",
                               "logseq",     "notes",
                               "gedit",      "text editor",
                               "mousepad",   "pluma",
                               "xed"}))
            return ApplicationCategory::office;
        if (namesAny(subject, {"calendar", "gnome calendar", "korganizer", "merkuro", "kalendar",
                               "agenda", "thunderbird calendar"}))
            return ApplicationCategory::calendar;
        if (namesAny(subject,
                     {"settings", "system settings", "gnome control center", "control center",
                      "systemsettings", "preferences", "gnome tweaks", "tweaks", "dconf editor",
                      "configuration", "options", "control panel"}))
            return ApplicationCategory::settings;
        // Tested last, so that a title naming both a service and the browser showing it goes to
        // the service.
        if (namesAny(subject,
                     {"firefox",        "chromium",  "chrome",  "google chrome", "brave",
                      "epiphany",       "web",       "vivaldi", "opera",         "librewolf",
                      "falkon",         "konqueror", "midori",  "qutebrowser",   "edge",
                      "microsoft edge", "browser",   "floorp",  "zen",           "waterfox"}))
            return ApplicationCategory::browser;
    }
    return ApplicationCategory::unknown;
}

// Combines two sorts of evidence: shares of the lines, which do not depend on the length of the
// text, and counts with a cap, which let a few clear signs matter in a long text without growing
// forever. Subtractions can make a score negative.
ContentClassifier::Scores ContentClassifier::scores(const QString& text,
                                                    ApplicationCategory category) {
    const LineEvidence e = collect(text);
    Scores s{};
    // Avoids dividing by zero below. The category's bonus is left out too, so a blank text scores
    // zero for every kind.
    if (e.lines == 0) return s;
    const double n = e.lines;
    auto share = [n](int count) { return static_cast<double>(count) / n; };
    const QString lowered = text.toLower();

    // Ten lines with six of code and one of prose give 5.0 * 0.6 - 1.5 * 0.1 + 1.0 = 3.85; the
    // last term would be 1.5 without its cap.
    s[index(ContentKind::sourceCode)] =
        5.0 * share(e.codeLines) - 1.5 * share(e.proseLines) + capped(0.25 * e.codeLines, 1.0);
    s[index(ContentKind::terminal)] =
        6.0 * share(e.promptLines) + 2.0 * share(e.commandLines) + capped(0.5 * e.promptLines, 1.5);
    // One strong line is enough to count in a long log: "error: x" among twenty lines gives 0.15 +
    // 1.0 + 0.5 = 1.65.
    s[index(ContentKind::errorMessage)] = 3.0 * share(e.errorLines) +
                                          capped(1.0 * e.strongErrorLines, 3.0) +
                                          (e.strongErrorLines > 0 ? 0.5 : 0.0);
    // Counts only, no shares, so that a long message does not dilute its few header lines. Three
    // headers, two of them with an address and one of them the subject, give 3.0 + 1.4 + 0.5 =
    // 4.9.
    s[index(ContentKind::email)] = capped(1.0 * e.headerLines, 4.0) +
                                   capped(0.7 * e.mailWordLines, 2.5) +
                                   (containsAny(lowered, {"subject:", "wrote:"}) ? 0.5 : 0.0);
    // Header lines such as "Subject: Lunch on Friday" also have the form of a chat message, hence
    // the subtraction.
    s[index(ContentKind::chat)] = 4.0 * share(e.chatLines) + capped(0.2 * e.chatLines, 1.0) -
                                  1.0 * share(e.headerLines) - 2.0 * share(e.cellLines);
    // Code lowers the score only while there are fewer than two lines of prose, so a manual with
    // code samples keeps its full score. Four prose lines and three code lines out of ten give 1.4
    // + 0.5 = 1.9.
    s[index(ContentKind::document)] =
        3.5 * share(e.proseLines) + capped(0.5 * e.documentWordLines, 1.5) +
        (e.proseLines >= 2 ? 0.5 : 0.0) - 1.5 * share(e.codeLines) * (e.proseLines < 2 ? 1 : 0);
    // The priced lines of a receipt are often cell lines too. Once two lines hold receipt words,
    // the share of money lines counts against the table.
    s[index(ContentKind::table)] = 4.5 * share(e.cellLines) +
                                   capped(1.0 * e.spreadsheetMarks, 2.0) +
                                   (e.cellLines >= 3 ? 0.5 : 0.0) -
                                   1.5 * share(e.moneyLines) * (e.receiptWordLines > 1 ? 1 : 0);
    s[index(ContentKind::webPage)] =
        capped(0.8 * e.urlLines, 2.0) + capped(0.45 * e.webWordLines, 2.5);
    // Four money lines or five lines with receipt words reach their caps. The extra point for a
    // total needs an amount somewhere in the text, so the score is at most 5.0.
    s[index(ContentKind::receipt)] = capped(0.5 * e.moneyLines, 2.0) +
                                     capped(0.4 * e.receiptWordLines, 2.0) +
                                     (e.totalLines > 0 && e.moneyLines > 0 ? 1.0 : 0.0);
    // The product is large only when both shares are. Shares of 0.8 and 0.9 give 1.8, while prose
    // with settings words in half its lines and a tenth of them short gets 0.125.
    s[index(ContentKind::settingsDialog)] =
        2.5 * share(e.settingsWordLines) * share(e.shortLabelLines) +
        capped(0.2 * e.settingsWordLines, 1.0) +
        (containsAny(lowered, {"settings", "preferences"}) ? 0.5 : 0.0);
    // Chats show times and day names as well, so chat lines count against a calendar unless a row
    // of day numbers speaks for one.
    s[index(ContentKind::calendar)] =
        capped(0.35 * e.dayOrMonthLines, 2.0) + capped(0.25 * e.calendarWordLines, 1.0) +
        capped(0.15 * e.timeLines, 1.0) + capped(0.75 * e.dayNumberLines, 1.5) -
        2.0 * share(e.chatLines) * (e.dayNumberLines == 0 ? 1 : 0);
    // The bonus is added to what the text earned, so strong evidence for another kind can still
    // win.
    const ContentKind usual = kindOfCategory(category);
    if (usual != ContentKind::general) s[index(usual)] += categoryEvidence;
    return s;
}

ContentKind ContentClassifier::classify(const QString& text, ApplicationCategory category) {
    const Scores s = scores(text, category);
    int best = index(ContentKind::general);
    // The comparison below is strict. The small margin lets through a score that equals the
    // minimum, or that rounding left a hair below it.
    double bestScore = minimumEvidence - 1e-9;
    // In the order of the kinds: the first of equal scores wins.
    for (int i = 0; i < kContentKindCount; ++i) {
        // general is the answer when nothing reaches the minimum, never a competitor; scores()
        // leaves its entry at zero.
        if (i == index(ContentKind::general)) continue;
        if (s[static_cast<std::size_t>(i)] > bestScore) {
            best = i;
            bestScore = s[static_cast<std::size_t>(i)];
        }
    }
    return static_cast<ContentKind>(best);
}

// general has no tag and gives a null string, for which isEmpty() is true.
QString ContentClassifier::tagOf(ContentKind kind) {
    switch (kind) {
        case ContentKind::sourceCode:
            return QStringLiteral("code");
        case ContentKind::terminal:
            return QStringLiteral("terminal");
        case ContentKind::errorMessage:
            return QStringLiteral("error");
        case ContentKind::email:
            return QStringLiteral("email");
        case ContentKind::chat:
            return QStringLiteral("chat");
        case ContentKind::document:
            return QStringLiteral("document");
        case ContentKind::table:
            return QStringLiteral("table");
        case ContentKind::webPage:
            return QStringLiteral("web");
        case ContentKind::receipt:
            return QStringLiteral("receipt");
        case ContentKind::settingsDialog:
            return QStringLiteral("settings");
        case ContentKind::calendar:
            return QStringLiteral("calendar");
        case ContentKind::general:
            break;
    }
    return {};
}

// Counts the hits of each language's pattern in the whole text and takes the language with the
// most. It does not check that the text is code at all.
std::optional<QString> ContentClassifier::codeLanguage(const QString& text) {
    struct Marks {
        const char* language;
        QRegularExpression pattern;
    };
    // The order settles ties, as an equal count does not replace an earlier language. The
    // multiline option makes ^ and $ work at every line, since the text is not split here. A small
    // C program with <stdio.h>, main and printf scores three for "c" and none for "c++", whose
    // include pattern allows no dot.
    static const std::array<Marks, 9> languages = {{
        {"python", Re(QStringLiteral("^\\s*(def \\w+\\(.*\\):|import \\w+$|from [\\w.]+ import |"
                                     "elif |print\\(|self\\.|if __name__)"),
                      Re::MultilineOption)},
        {"c++", Re(QStringLiteral("(#include\\s*<\\w+>|std::|template\\s*<|\\bnullptr\\b|"
                                  "\\bauto\\s+\\w+\\s*=|::\\w+\\()"))},
        {"rust", Re(QStringLiteral("(\\bfn \\w+\\(|\\blet mut\\b|\\bimpl\\b|println!|->\\s*Result<|"
                                   "\\bpub fn\\b|&mut\\b)"))},
        {"go", Re(QStringLiteral("(^package \\w+$|\\bfunc \\w*\\(|:=|fmt\\.Print)"),
                  Re::MultilineOption)},
        {"java", Re(QStringLiteral("(public (static )?(class|void)|System\\.out\\.|"
                                   "@Override|import java\\.)"))},
        {"javascript", Re(QStringLiteral("(\\bconst \\w+ = |\\blet \\w+ = |=>|console\\.log|"
                                         "require\\(|module\\.exports|\\bfunction\\s*\\w*\\()"))},
        {"c", Re(QStringLiteral("(#include\\s*<\\w+\\.h>|\\bprintf\\(|\\bmalloc\\(|int main\\()"))},
        {"shell", Re(QStringLiteral("(^#!/bin/(ba|z)?sh|^\\s*fi$|^\\s*done$|\\$\\{\\w+\\}|"
                                    "^\\s*echo )"),
                     Re::MultilineOption)},
        {"sql",
         Re(QStringLiteral("\\b(SELECT .+ FROM|INSERT INTO|CREATE TABLE|UPDATE \\w+ SET)\\b"))},
    }};
    const char* best = nullptr;
    int bestHits = 0;
    for (const Marks& marks : languages) {
        int hits = 0;
        auto it = marks.pattern.globalMatch(text);
        // Bounds the work on long texts. Languages that both reach 50 are tied, and the earlier
        // one wins.
        while (it.hasNext() && hits < 50) {
            it.next();
            ++hits;
        }
        if (hits > bestHits) {
            best = marks.language;
            bestHits = hits;
        }
    }
    // A single hit, such as one "=>", proves little. This return also covers the case of no hit,
    // so best is not null below.
    if (bestHits < 2) return std::nullopt;
    return QString::fromLatin1(best);
}

}  // namespace tavrine
