#pragma once

#include "ProgramWindows.h"
#include "XvfbServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

// Velnor3 as a real process on the test's private X server, with its own data folders.
class Velnor3OnDisplay {
public:
    static QString program() { return QDir(QCoreApplication::applicationDirPath()).filePath("Velnor3"); }

    // Starts the X server at the first call; empty when it runs and xdotool is there, otherwise why not.
    QString start() {
        if (m_display.displayName().isEmpty()) {
            const QString failure = m_display.start();
            if (!failure.isEmpty())
                return failure;
        }
        return ProgramWindows::xdotool().isEmpty() ? QStringLiteral("xdotool is not installed; the set-up installs it")
                                                   : QString();
    }

    QString displayName() const { return m_display.displayName(); }

    // The program's environment: its data and settings in `home`, its windows on the X server.
    QProcessEnvironment environment(const QTemporaryDir& home) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_DATA_HOME", home.filePath("data"));
        env.insert("XDG_CONFIG_HOME", home.filePath("config"));
        env.insert("DISPLAY", m_display.displayName());
        env.insert("QT_QPA_PLATFORM", "xcb");
        return env;
    }

private:
    XvfbServer m_display;
};
