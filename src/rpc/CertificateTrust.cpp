/*
 * Decides from one connection's recorded choices whether a list of TLS errors is accepted, refused
 * or still a question. accept pins each error that carries a certificate unless that certificate
 * was refused; refuse records the certificate and drops every pinned error on it, so a refusal
 * outlasts an earlier acceptance. pinnedDigests reduces the pinned errors to distinct certificate
 * digests, and the attach functions keep a shared read-only trust on a widget as a dynamic
 * property.
 */
#include "rpc/CertificateTrust.h"

#include <QCryptographicHash>
#include <QObject>
#include <QSslCertificate>
#include <QVariant>

#include <algorithm>

namespace {

const char attachedTrustProperty[] = "velnorCertificateTrust";

} // namespace

bool CertificateTrust::accepts(const QList<QSslError>& errors) const {
    if (m_acceptAll)
        return true;
    if (errors.isEmpty())
        return false;
    // An error without a certificate is never pinned by accept, so one such error makes the whole
    // list unaccepted.
    for (const QSslError& e : errors) {
        // QSslError compares the error and its certificate.
        if (e.certificate().isNull() || !m_accepted.contains(e))
            return false;
    }
    return true;
}

void CertificateTrust::accept(const QList<QSslError>& errors) {
    for (const QSslError& e : errors) {
        if (!e.certificate().isNull() && !m_accepted.contains(e) && !m_refused.contains(e.certificate()))
            m_accepted.append(e);
    }
}

void CertificateTrust::refuse(const QList<QSslError>& errors) {
    for (const QSslError& e : errors) {
        const QSslCertificate certificate = e.certificate();
        if (certificate.isNull() || m_refused.contains(certificate))
            continue;
        m_refused.append(certificate);
        // Erase-remove drops every pinned error on this certificate: two errors pinned on it both
        // go.
        m_accepted.erase(std::remove_if(m_accepted.begin(), m_accepted.end(),
                                        [&certificate](const QSslError& accepted) {
                                            return accepted.certificate() == certificate;
                                        }),
                         m_accepted.end());
    }
}

bool CertificateTrust::refuses(const QList<QSslError>& errors) const {
    if (m_acceptAll)
        return false;
    for (const QSslError& e : errors) {
        if (!e.certificate().isNull() && m_refused.contains(e.certificate()))
            return true;
    }
    return false;
}

QList<QByteArray> CertificateTrust::pinnedDigests() const {
    QList<QByteArray> digests;
    // Two errors pinned on one certificate give one digest.
    for (const QSslError& e : m_accepted) {
        const QByteArray d = e.certificate().digest(QCryptographicHash::Sha256);
        if (!digests.contains(d))
            digests.append(d);
    }
    return digests;
}

void attachCertificateTrust(QObject* widget, const QSharedPointer<const CertificateTrust>& trust) {
    // A null trust clears the property, so attachedCertificateTrust then returns a null pointer.
    widget->setProperty(attachedTrustProperty, trust ? QVariant::fromValue(trust) : QVariant());
}

QSharedPointer<const CertificateTrust> attachedCertificateTrust(const QObject* widget) {
    return widget->property(attachedTrustProperty).value<QSharedPointer<const CertificateTrust>>();
}
