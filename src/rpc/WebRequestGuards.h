#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

class QNetworkReply;
class QNetworkRequest;

// Redirects are followed only where they are safe: never from https to http, and a request that
// carries a secret (the token header, or a body such as a sign-in's password) only within its own
// origin (scheme, host and port), so that nothing is sent on to another server. A refused redirect
// aborts the reply; refusedRedirect then names where it pointed.
void followSafeRedirects(QNetworkRequest& request);
void watchRedirects(QNetworkReply* reply, bool carriesSecrets);
QUrl refusedRedirect(const QNetworkReply* reply);
bool sameOrigin(const QUrl& a, const QUrl& b);

// A URL for debug output: without user information.
QString redactedUrl(const QUrl& url);

// The time a request may take before it fails. A request the server answers at once is bounded as a
// whole, answer included, so that a server trickling its answer does not hold it either. A request
// whose work runs on the server while the user waits is bounded only until the server has it.
enum class BoundScope { WholeRequest, UntilSent };

// Aborts its reply (its parent) once the bound has passed; expired() tells that abort from others.
// The time between pause() and resume(), a question to the user about the request, does not count.
class RequestDeadline : public QObject {
    Q_OBJECT
public:
    RequestDeadline(QNetworkReply* reply, BoundScope scope, int ms);
    // The deadline of reply; null when it has none.
    static RequestDeadline* of(const QNetworkReply* reply);

    void pause();
    void resume();
    bool expired() const { return m_expired; }
    // True once the status and headers of the answer have come.
    bool answerBegun() const { return m_answerBegun; }
    int bound() const { return m_bound; }

private:
    void end();

    QTimer m_timer;
    int m_bound = 0;
    int m_remaining = 0;
    bool m_paused = false;
    bool m_ended = false;
    bool m_expired = false;
    bool m_answerBegun = false;
};
