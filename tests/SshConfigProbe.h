#pragma once

#include "signin/SshProcess.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

// "-G" makes the real ssh client print the configuration it resolved from its arguments and exit
// without connecting: where the ssh process of these settings would log in.
inline SshLaunchSettings printingConfig(SshLaunchSettings settings) {
    settings.sshOptions = QStringList{QStringLiteral("-G")};
    return settings;
}

// ssh -G output as lower-case key -> value; empty when ssh did not end in time.
inline QMap<QString, QString> resolvedConfig(SshProcess& p) {
    QMap<QString, QString> config;
    if (!p.waitForFinished(10000))
        return config;
    for (const QByteArray& line : p.readAllStandardOutput().split('\n')) {
        const int space = line.indexOf(' ');
        if (space > 0)
            config.insert(QString::fromUtf8(line.left(space)).toLower(),
                          QString::fromUtf8(line.mid(space + 1)));
    }
    return config;
}
