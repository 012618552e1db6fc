#pragma once

#include <QCoreApplication>
#include <QString>

struct SshLaunchSettings;

// A destination as the OpenSSH client reads it from its command line: "[user@]host", where the host
// is what follows the last "@", or "ssh://[user[;params]@]host[:port][/]".
struct SshDestination {
    Q_DECLARE_TR_FUNCTIONS(SshDestination)

public:
    // Empty when the destination names none.
    QString user;
    QString host;
    // -1 when the destination names none.
    int port = -1;
    // Why ssh would refuse the destination, in the system's words; empty when it takes it. The
    // fields above still hold what could be read.
    QString error;

    static SshDestination parse(const QString& text);
};

// Why ssh is not started for `host` (the settings' host), in the system's words, ending in a line
// break; empty when it is. Whatever user or port the settings add, ssh would refuse such a host or
// take it for an option.
QString sshHostRefusal(const QString& host);

// Where ssh logs in with these settings: the settings' user wins over the destination's (ssh is
// given it with -l), and so does their port, unless it is the default port or 0, which yield to a
// port the destination names. port -1: ssh's own default.
SshDestination sshLoginOf(const SshLaunchSettings& settings);
