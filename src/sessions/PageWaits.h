#pragma once

#include <QFrame>
#include <QList>
#include <QPointer>
#include <QStringList>

#include <functional>

class QPushButton;
class RpcPromiseBase;

// The page's requests that wait for the server's work without a bound (a start, a connect, a command
// run in the foreground): one line each at the foot of the page, with Cancel. A wait ends when its
// request settles, when the user cancels it, or when the page ends them all (closed, signed out).
// Ending a wait deletes its promise, which ends the request: an HTTPS reply is aborted, an ssh answer
// that comes later finds nobody and is dropped.
class PageWaits : public QFrame {
    Q_OBJECT
public:
    explicit PageWaits(QWidget* parent = nullptr);
    ~PageWaits() override;

    // Shows text while promise waits. ended runs once when the wait is ended without an answer
    // (cancelled, or ended with the page); not when the request settles.
    void add(RpcPromiseBase* promise, const QString& text, std::function<void()> ended = {});
    // Ends every wait at once.
    void endAll();

    int count() const { return m_waits.size(); }
    QStringList texts() const;

signals:
    // A wait was cancelled by the user; text is what its line said.
    void cancelled(QString method);

private:
    struct Wait {
        // key: the promise's address, which names the wait also while the promise is being destroyed.
        const QObject* key = nullptr;
        QPointer<RpcPromiseBase> promise;
        QWidget* line = nullptr;
        std::function<void()> ended;
    };

    void end(int index, bool byUser);
    int indexOf(const QObject* key) const;
    void forget(int index);

    QList<Wait> m_waits;
};
