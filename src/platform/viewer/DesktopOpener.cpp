#include "platform/viewer/DesktopOpener.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFile>
#include <QLoggingCategory>
#include <QStandardPaths>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>

extern char** environ;

namespace {
Q_LOGGING_CATEGORY(lcOpener, "velnor.opener")
} // namespace

DesktopOpener::DesktopOpener(const QString& program)
    : m_program(program) {}

void DesktopOpener::install() {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (program.isEmpty()) {
        return;
    }
    // Lives as long as the application; its handlers go with it.
    auto* opener = new DesktopOpener(program);
    opener->setParent(QCoreApplication::instance());
    for (const char* scheme : {"http", "https"}) {
        QDesktopServices::setUrlHandler(QLatin1String(scheme), opener, "open");
    }
}

void DesktopOpener::open(const QUrl& url) {
    launch(m_program, url);
}

bool DesktopOpener::launch(const QString& program, const QUrl& url) {
    // Everything the spawned process needs is made here, before it exists.
    const QByteArray path = QFile::encodeName(program);
    const QByteArray address = url.toEncoded();
    // A shell in between starts the opener in the background and ends: the opener, and whatever it
    // starts, then belongs to no one here, and the shell's end is all there is to wait for. The address
    // goes as an argument, never into the shell's text.
    const char* script = "\"$0\" \"$@\" &";
    char* argv[] = {const_cast<char*>("sh"),
                    const_cast<char*>("-c"),
                    const_cast<char*>(script),
                    const_cast<char*>(path.constData()),
                    const_cast<char*>(address.constData()),
                    nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // None of this process's descriptors: not its input or output, which whoever started it may read to
    // their end, and not the session's connection.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed) {
        qCWarning(lcOpener).noquote()
            << "The URL opener could not be started:" << QString::fromLocal8Bit(strerror(failed));
        return false;
    }
    // The shell ends as soon as it has started the opener; its end is collected off this thread, or on
    // it where no thread can be had.
    const auto collect = [pid] {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    };
    try {
        std::thread(collect).detach();
    } catch (const std::system_error&) {
        collect();
    }
    return true;
}
