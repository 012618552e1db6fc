#pragma once

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QSharedPointer>
#include <QSslCertificate>
#include <QSslError>

class QObject;

// Which untrusted server certificates one connection accepts: all of them (the connection is set to
// ignore certificate errors), or exactly the errors the user accepted, each tied to its certificate.
// A different certificate, or another error on the same one, is not accepted and must be asked about,
// unless the user refused that certificate: a refused certificate is neither accepted nor asked about
// again.
class CertificateTrust {
public:
    explicit CertificateTrust(bool acceptAll = false)
        : m_acceptAll(acceptAll) {}

    bool acceptsAll() const { return m_acceptAll; }
    // True when some untrusted certificate is accepted: all of them, or one the user accepted.
    bool acceptsAny() const { return m_acceptAll || !m_accepted.isEmpty(); }
    // True when every error is accepted; an empty list is not a question and is not accepted.
    bool accepts(const QList<QSslError>& errors) const;
    // Pins the errors' certificates with these errors. Errors without a certificate are not kept.
    void accept(const QList<QSslError>& errors);
    // The user refused the errors' certificates: whatever was accepted of them is dropped.
    void refuse(const QList<QSslError>& errors);
    // True when one of the errors is on a refused certificate; never when all are accepted.
    bool refuses(const QList<QSslError>& errors) const;

    QList<QSslError> acceptedErrors() const { return m_accepted; }
    // SHA-256 digests of the accepted certificates.
    QList<QByteArray> pinnedDigests() const;

private:
    bool m_acceptAll = false;
    QList<QSslError> m_accepted;
    QList<QSslCertificate> m_refused;
};

Q_DECLARE_METATYPE(QSharedPointer<const CertificateTrust>)

// The certificate decisions of the connection a widget stands for (a session page, the failure page
// that takes its place), so that the connection made again in that place (Reconnect) keeps what the
// user accepted there.
void attachCertificateTrust(QObject* widget, const QSharedPointer<const CertificateTrust>& trust);
QSharedPointer<const CertificateTrust> attachedCertificateTrust(const QObject* widget);
