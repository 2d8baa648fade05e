/*
 * Checks how an error becomes one sentence for the user, and how text becomes a hexadecimal
 * digest. Errors are matched by domain, code and wording; when no rule applies, their own trimmed
 * description is shown, or a general sentence if that is blank. Qt network errors first pass
 * through networkErrorInfo and then take the same path.
 */
#include <gtest/gtest.h>

#include <QNetworkReply>
#include <stdexcept>

#include "model/UserFacingMessage.h"
#include "platform/security/Sha256Hex.h"

using namespace tavrine;

TEST(UserFacingMessage, ChoosesTheSentence) {
    const QString connection =
        QStringLiteral("Could not connect. Check your internet connection and try again.");
    const QString clipboard = QStringLiteral("Could not copy to the clipboard. Try again.");
    const QString generic = QStringLiteral("Something went wrong. Try again.");
    struct Case {
        ErrorInfo error;
        QString expected;
    };
    // The code counts only together with its domain: -1009 elsewhere just shows its description.
    // The rows at -1206 and -1207 mark an edge between connection problems and other errors.
    // "Pasteboard" is recognised in the description or the domain, whatever its case, but
    // "ClipboardDomain" alone does not select the clipboard sentence.
    const std::vector<Case> cases = {
        {{urlErrorDomain, -1009, "offline"}, connection},
        {{"OtherDomain", -1009, "offline"}, QStringLiteral("offline")},
        {{urlErrorDomain, -1002, "  unsupported URL"}, QStringLiteral("unsupported URL")},
        {{urlErrorDomain, -1007, "too many redirects"}, QStringLiteral("too many redirects")},
        {{urlErrorDomain, -1200, "x"}, connection},
        {{urlErrorDomain, -1206, "x"}, connection},
        {{urlErrorDomain, -1207, "x"}, QStringLiteral("x")},
        {{urlErrorDomain, -2000, "x"}, connection},
        {{"", 0, "The PasteBoard refused"}, clipboard},
        {{"com.example.PASTEBOARD", 3, "nope"}, clipboard},
        {{"", 0, "Clipboard is busy"}, clipboard},
        {{"ClipboardDomain", 1, "Failed"}, QStringLiteral("Failed")},
        {{"", 0, " \n\t "}, generic},
        {{"", 0, ""}, generic},
    };
    for (const Case& c : cases)
        EXPECT_EQ(userFacingMessage(c.error), c.expected) << c.error.description.toStdString();
    EXPECT_EQ(userFacingMessage(std::runtime_error("  Disk full\n")), QStringLiteral("Disk full"));
}

TEST(UserFacingMessage, NetworkFailuresReadAsConnectionProblems) {
    const QString connection =
        QStringLiteral("Could not connect. Check your internet connection and try again.");
    for (auto e : {QNetworkReply::HostNotFoundError, QNetworkReply::TimeoutError,
                   QNetworkReply::ConnectionRefusedError, QNetworkReply::SslHandshakeFailedError,
                   QNetworkReply::TemporaryNetworkFailureError})
        EXPECT_EQ(userFacingMessage(networkErrorInfo(e, "x")), connection) << e;
    // A missing page is not a connection problem, so the description passed in survives.
    EXPECT_EQ(userFacingMessage(networkErrorInfo(QNetworkReply::ContentNotFoundError, "Not found")),
              QStringLiteral("Not found"));
}

TEST(Sha256Hex, KnownDigests) {
    EXPECT_EQ(sha256Hex(QString()),
              QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    EXPECT_EQ(sha256Hex(QStringLiteral("abc")),
              QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    // Non-ASCII text is hashed as its UTF-8 bytes.
    const QString text = QStringLiteral("Gr\u00fc\u00dfe");
    // The text has five characters but seven UTF-8 bytes, since two of its letters take two bytes
    // each. Latin-1 would give five bytes and therefore another digest.
    EXPECT_EQ(sha256Hex(text), sha256Hex(text.toUtf8()));
    EXPECT_NE(sha256Hex(text), sha256Hex(text.toLatin1()));
    // A digest has 32 bytes, written as two hexadecimal digits each.
    EXPECT_EQ(sha256Hex(text).size(), 64);
}
