/*
 * Implements the redirect checks, URL redaction and per-reply deadline declared in the header. For
 * the redirect checks, followSafeRedirects must be set on the request before it is sent and
 * watchRedirects attached to its reply. Under the user-verified policy, Qt follows a redirect only
 * when redirectAllowed is emitted, so the watcher decides each hop. RequestDeadline lives as a
 * child of its reply; it ends when the reply finishes, or for UntilSent once the upload completes
 * or headers arrive.
 */
#include "rpc/WebRequestGuards.h"

#include <QNetworkReply>
#include <QNetworkRequest>

namespace {

// The dynamic property on a reply that holds the target of a refused redirect.
const char refusedRedirectProperty[] = "velnorRefusedRedirect";

} // namespace

bool sameOrigin(const QUrl& a, const QUrl& b) {
    const int defaultA = a.scheme() == QLatin1String("https") ? 443 : 80;
    const int defaultB = b.scheme() == QLatin1String("https") ? 443 : 80;
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
           a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && a.port(defaultA) == b.port(defaultB);
}

void followSafeRedirects(QNetworkRequest& request) {
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::UserVerifiedRedirectPolicy);
}

void watchRedirects(QNetworkReply* reply, bool carriesSecrets) {
    QObject::connect(reply, &QNetworkReply::redirected, reply, [reply, carriesSecrets](const QUrl& to) {
        const QUrl from = reply->request().url();
        // to may be relative, so it is resolved against the request's URL before being compared.
        const QUrl target = from.resolved(to);
        const bool downgrade =
            from.scheme() == QLatin1String("https") && target.scheme() != QLatin1String("https");
        // A downgrade is refused even for requests without secrets. For example, http to https on
        // another host passes without secrets but is refused with them.
        if (!downgrade && (!carriesSecrets || sameOrigin(from, target))) {
            emit reply->redirectAllowed();
            return;
        }
        // The property is set before abort, so anything reacting to the abort can already read the
        // target.
        reply->setProperty(refusedRedirectProperty, target);
        reply->abort();
    });
}

QUrl refusedRedirect(const QNetworkReply* reply) {
    // Gives an empty URL when no redirect was refused.
    return reply->property(refusedRedirectProperty).toUrl();
}

QString redactedUrl(const QUrl& url) {
    return url.toString(QUrl::RemoveUserInfo);
}

// The reply is the parent, so the deadline is deleted with its reply.
RequestDeadline::RequestDeadline(QNetworkReply* reply, BoundScope scope, int ms)
    : QObject(reply)
    , m_bound(ms) {
    m_timer.setSingleShot(true);
    // m_ended is set as well, so later pause or resume calls do nothing.
    connect(&m_timer, &QTimer::timeout, this, [this, reply] {
        m_expired = true;
        m_ended = true;
        reply->abort();
    });
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, scope] {
        // Set in both scopes; only UntilSent ends the bound when headers arrive.
        m_answerBegun = true;
        if (scope == BoundScope::UntilSent)
            end();
    });
    if (scope == BoundScope::UntilSent) {
        connect(reply, &QNetworkReply::uploadProgress, this, [this](qint64 sent, qint64 total) {
            // An upload of unknown size (total 0 or less) does not end the bound here; the headers
            // arriving do.
            if (total > 0 && sent >= total)
                end();
        });
    }
    connect(reply, &QNetworkReply::finished, this, &RequestDeadline::end);
    m_timer.start(ms);
}

RequestDeadline* RequestDeadline::of(const QNetworkReply* reply) {
    // Finds the first direct child of that type, so a reply should carry only one deadline.
    return reply->findChild<RequestDeadline*>(QString(), Qt::FindDirectChildrenOnly);
}

void RequestDeadline::pause() {
    if (m_ended || m_paused)
        return;
    // remainingTime is -1 for an inactive timer, so it is clamped to 0, and resume then fires at
    // once. For example, a 30000 ms bound paused after 12000 ms resumes with 18000 ms.
    m_remaining = qMax(0, m_timer.remainingTime());
    m_timer.stop();
    m_paused = true;
}

void RequestDeadline::resume() {
    if (m_ended || !m_paused)
        return;
    m_paused = false;
    m_timer.start(m_remaining);
}

// Calling it again does no harm; after it, pause and resume return without acting.
void RequestDeadline::end() {
    m_ended = true;
    m_timer.stop();
}
