#pragma once

#include <QString>
#include <exception>

namespace tavrine {

// The three facts of an error that decide how it is shown to the user: its domain, its code and
// its description. Our own user-facing error enumerations report their description for the user.
struct ErrorInfo {
    QString domain;
    qint64 code = 0;
    QString description;
};

// The domain of connection errors; the codes below in it are connection problems.
inline const QString urlErrorDomain = QStringLiteral("NSURLErrorDomain");

// Connection codes in urlErrorDomain.
namespace urlErrorCode {
constexpr qint64 cancelled = -999;
constexpr qint64 badURL = -1000;
constexpr qint64 timedOut = -1001;
constexpr qint64 unsupportedURL = -1002;
constexpr qint64 cannotFindHost = -1003;
constexpr qint64 cannotConnectToHost = -1004;
constexpr qint64 networkConnectionLost = -1005;
constexpr qint64 dnsLookupFailed = -1006;
constexpr qint64 httpTooManyRedirects = -1007;
constexpr qint64 badServerResponse = -1011;
constexpr qint64 notConnectedToInternet = -1009;
constexpr qint64 secureConnectionFailed = -1200;
constexpr qint64 serverCertificateUntrusted = -1202;
constexpr qint64 cannotLoadFromNetwork = -2000;
}  // namespace urlErrorCode

// Maps a QNetworkReply::NetworkError value (with its error string) onto urlErrorDomain, so that
// network failures read as connection problems.
ErrorInfo networkErrorInfo(int qNetworkReplyError, const QString& description);

// One sentence for the user: connection problems and clipboard problems get fixed sentences,
// anything else its own description trimmed, or "Something went wrong. Try again." when that is
// empty. Never empty. Any thread.
QString userFacingMessage(const ErrorInfo& error);
// An exception: its what() as the description, in no domain.
QString userFacingMessage(const std::exception& error);

}  // namespace tavrine
