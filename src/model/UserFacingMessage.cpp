/*
 * Turns errors into a sentence for the user. networkErrorInfo translates Qt network errors into
 * codes of one URL error domain, and userFacingMessage picks a fixed text for connection or
 * clipboard trouble, or else shows the error's own description.
 */
#include "model/UserFacingMessage.h"

#include <QNetworkReply>

namespace tavrine {

namespace {

// The range includes both ends: -1200 and -1206 match, -1207 does not.
bool isConnectionCode(qint64 code) {
    switch (code) {
        case -1001:
        case -1003:
        case -1004:
        case -1005:
        case -1006:
        case -1009:
        case -2000:
            return true;
        default:
            return code >= -1206 && code <= -1200;
    }
}

}  // namespace

// Proxy errors share the code of their direct counterpart. Any value not listed, NoError included,
// becomes badServerResponse, so call this only for a reply that failed.
ErrorInfo networkErrorInfo(int qNetworkReplyError, const QString& description) {
    qint64 code = 0;
    switch (static_cast<QNetworkReply::NetworkError>(qNetworkReplyError)) {
        case QNetworkReply::ConnectionRefusedError:
        case QNetworkReply::ProxyConnectionRefusedError:
            code = urlErrorCode::cannotConnectToHost;
            break;
        case QNetworkReply::RemoteHostClosedError:
        case QNetworkReply::ProxyConnectionClosedError:
            code = urlErrorCode::networkConnectionLost;
            break;
        case QNetworkReply::HostNotFoundError:
        case QNetworkReply::ProxyNotFoundError:
            code = urlErrorCode::cannotFindHost;
            break;
        case QNetworkReply::TimeoutError:
        case QNetworkReply::ProxyTimeoutError:
            code = urlErrorCode::timedOut;
            break;
        case QNetworkReply::OperationCanceledError:
            code = urlErrorCode::cancelled;
            break;
        case QNetworkReply::SslHandshakeFailedError:
            code = urlErrorCode::secureConnectionFailed;
            break;
        case QNetworkReply::TemporaryNetworkFailureError:
        case QNetworkReply::NetworkSessionFailedError:
            code = urlErrorCode::notConnectedToInternet;
            break;
        case QNetworkReply::UnknownNetworkError:
            code = urlErrorCode::cannotLoadFromNetwork;
            break;
        case QNetworkReply::ProtocolUnknownError:
            code = urlErrorCode::unsupportedURL;
            break;
        case QNetworkReply::TooManyRedirectsError:
            code = urlErrorCode::httpTooManyRedirects;
            break;
        default:
            code = urlErrorCode::badServerResponse;
            break;
    }
    return ErrorInfo{urlErrorDomain, code, description};
}

QString userFacingMessage(const ErrorInfo& error) {
    // The domain must match too, since the same number can mean something else elsewhere. This
    // test comes first, so a connection error whose description mentions the clipboard still gets
    // the connection text.
    if (error.domain == urlErrorDomain && isConnectionCode(error.code))
        return QStringLiteral("Could not connect. Check your internet connection and try again.");
    if (error.domain.contains(QLatin1String("pasteboard"), Qt::CaseInsensitive) ||
        error.description.contains(QLatin1String("pasteboard"), Qt::CaseInsensitive) ||
        error.description.contains(QLatin1String("clipboard"), Qt::CaseInsensitive))
        return QStringLiteral("Could not copy to the clipboard. Try again.");
    // A description of only whitespace counts as empty and gets the general text; "  Disk full "
    // is shown as "Disk full".
    const QString trimmed = error.description.trimmed();
    if (trimmed.isEmpty()) return QStringLiteral("Something went wrong. Try again.");
    return trimmed;
}

// An exception brings no domain or code, so what() decides the wording. Code 0 is not a connection
// code, which rules out the connection text here.
QString userFacingMessage(const std::exception& error) {
    return userFacingMessage(ErrorInfo{QString(), 0, QString::fromUtf8(error.what())});
}

}  // namespace tavrine
