#pragma once

#include <QList>
#include <QNetworkRequest>
#include <QSslError>

// A display endpoint request may carry, under this attribute, a QList<QSslError>: the certificate
// errors its TLS handshake may report and still go on (those the user accepted for that server, each
// tied to its certificate). Any other error, or the same error on another certificate, still fails.
constexpr QNetworkRequest::Attribute acceptedSslErrorsAttribute =
    static_cast<QNetworkRequest::Attribute>(QNetworkRequest::User + 1);

inline QList<QSslError> acceptedSslErrors(const QNetworkRequest& request) {
    return request.attribute(acceptedSslErrorsAttribute).value<QList<QSslError>>();
}
