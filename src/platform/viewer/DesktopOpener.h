#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

// Hands web addresses to the desktop's opener (xdg-open) and returns at once. The toolkit's own launch
// forks this process, threads and all, and waits on the calling thread until the copy has started the
// opener; a copy that blocks on a lock another thread held at the fork keeps the caller, and with it the
// session's windows, waiting for good. This one starts the opener through a spawn that runs nothing of
// this process between fork and exec, and waits for nothing.
class DesktopOpener : public QObject {
    Q_OBJECT

public:
    // Makes QDesktopServices::openUrl hand http and https addresses to the desktop's opener, when the
    // desktop has one; otherwise the toolkit's own way stays. Once, after the application is made.
    static void install();

    // Starts `program` with `url` as its one argument, detached from this process; false when it could
    // not be started.
    static bool launch(const QString& program, const QUrl& url);

public slots:
    void open(const QUrl& url);

private:
    explicit DesktopOpener(const QString& program);
    const QString m_program;
};
