// velnor-sshd-harness: the tests' sshd as a program, for trying an ssh connection by hand. Starts sshd
// on a free 127.0.0.1 port for the current user and prints what the connection editor needs; runs
// until interrupted, then stops sshd and removes its keys and configuration.

#include "SshdHarness.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QRegularExpression>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

int stopPipe[2] = {-1, -1};

void requestStop(int) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = ::write(stopPipe[1], &byte, 1);
}

// One item of the editor's "SSH Options" text: in double quotes when it holds a blank or a quote.
QString optionText(QString item) {
    static const QRegularExpression needsQuotes(QStringLiteral("[\\s\"]"));
    if (!item.contains(needsQuotes))
        return item;
    item.replace(QLatin1Char('"'), QStringLiteral("\\\""));
    return QLatin1Char('"') + item + QLatin1Char('"');
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Runs sshd on 127.0.0.1 for the current user, as the tests do, and prints the Host, Port, User, "
        "Run (the test server-interface command) and SSH Options of an ssh connection to it. Runs until "
        "interrupted."));
    parser.addHelpOption();
    const QCommandLineOption passphrase(
        QStringLiteral("passphrase"),
        QStringLiteral("Protect the user key with this passphrase, so that ssh asks for it."),
        QStringLiteral("text"));
    parser.addOption(passphrase);
    parser.process(app);

    // Ctrl+C and termination end the event loop, so that sshd is stopped and the files go.
    if (::pipe2(stopPipe, O_CLOEXEC) != 0) {
        std::perror("velnor-sshd-harness: pipe");
        return 1;
    }
    QSocketNotifier stop(stopPipe[0], QSocketNotifier::Read);
    QObject::connect(&stop, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        std::signal(signal, requestStop);

    SshdHarness sshd;
    sshd.setUserKeyPassphrase(parser.value(passphrase));
    QString error;
    if (!sshd.start(&error)) {
        std::fprintf(stderr, "velnor-sshd-harness: %s\n", qPrintable(error));
        return 1;
    }
    QStringList options;
    for (const QString& option : sshd.clientOptions())
        options << optionText(option);
    const QString run =
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("velnor-test-server-interface"));
    std::printf("Host: %s\nPort: %u\nUser: %s\nRun: %s\nSSH Options: %s\n", qPrintable(sshd.host()),
                unsigned(sshd.port()), qPrintable(sshd.user()), qPrintable(run),
                qPrintable(options.join(QLatin1Char(' '))));
    std::fflush(stdout);

    const int result = app.exec();
    sshd.stop();
    return result;
}
