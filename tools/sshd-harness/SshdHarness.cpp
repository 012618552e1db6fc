/*
 * Runs a private sshd for tests and gives an ssh client what it needs to reach it. start makes a
 * fresh temporary directory, creates a host key and a user key with ssh-keygen, writes
 * authorized_keys, known_hosts and sshd_config there, then launches sshd in the foreground. It
 * polls sshd's port until it accepts connections. sshd's merged output collects in m_log through
 * readyRead, and stop and serverLog also drain whatever is still unread. The file accessors and
 * clientOptions name files inside the directory that start created, so they point at real files
 * only after a successful start.
 */
#include "SshdHarness.h"

#include "platform/system/UserInfo.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>

namespace {

const QString sshdProgram = QStringLiteral("/usr/sbin/sshd");

// Asks the system for a free loopback port by listening on port 0; the probe closes when it goes
// out of scope, which releases the port for sshd. Returns 0 when listening fails.
quint16 pickFreePort() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

} // namespace

SshdHarness::SshdHarness(QObject* parent)
    : QObject(parent) {}

SshdHarness::~SshdHarness() {
    stop();
}

// needed and names run in parallel so the first absent program is reported by a short name.
// findExecutable returns an empty string for a program not on the path, which fails the check like
// a file that is not executable.
bool SshdHarness::toolsAvailable(QString* missing) {
    const QStringList needed{sshdProgram, QStandardPaths::findExecutable(QStringLiteral("ssh")),
                             QStandardPaths::findExecutable(QStringLiteral("ssh-keygen"))};
    const QStringList names{sshdProgram, QStringLiteral("ssh"), QStringLiteral("ssh-keygen")};
    for (int i = 0; i < needed.size(); ++i) {
        if (needed[i].isEmpty() || !QFileInfo(needed[i]).isExecutable()) {
            if (missing)
                *missing = names[i];
            return false;
        }
    }
    return true;
}

QString SshdHarness::directory() const {
    return m_dir ? m_dir->path() : QString();
}

QString SshdHarness::userKeyFile() const {
    return QDir(directory()).filePath(QStringLiteral("user_ed25519"));
}

QString SshdHarness::knownHostsFile() const {
    return QDir(directory()).filePath(QStringLiteral("known_hosts"));
}

// Waits at most 30 seconds; a timeout, a crash or a non-zero exit all fail, with the program's
// merged output in error.
bool SshdHarness::run(const QString& program, const QStringList& args, QString* error) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        if (error)
            *error = QStringLiteral("%1 failed: %2").arg(program, QString::fromLocal8Bit(p.readAll()));
        return false;
    }
    return true;
}

bool SshdHarness::writeFile(const QString& name, const QByteArray& contents, QString* error) {
    QFile f(QDir(directory()).filePath(name));
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(contents) != contents.size()) {
        if (error)
            *error = QStringLiteral("cannot write %1").arg(f.fileName());
        return false;
    }
    return true;
}

bool SshdHarness::start(QString* error) {
    // A second start stops the earlier sshd first, and replacing m_dir then deletes the old
    // directory with its keys.
    stop();
    QString missing;
    if (!toolsAvailable(&missing)) {
        if (error)
            *error = QStringLiteral("%1 is not installed (run scripts/setup.sh)").arg(missing);
        return false;
    }
    m_dir = std::make_unique<QTemporaryDir>();
    if (!m_dir->isValid()) {
        if (error)
            *error = QStringLiteral("cannot create a temporary directory");
        return false;
    }
    m_user = platform::loginName();
    const QDir dir(directory());
    const QString hostKey = dir.filePath(QStringLiteral("host_ed25519"));
    // The host key always has an empty passphrase so sshd can load it without a prompt; the user
    // key takes m_passphrase, where empty means none.
    if (!run(QStringLiteral("ssh-keygen"),
             {"-q", "-t", "ed25519", "-N", "", "-C", "harness-host", "-f", hostKey}, error) ||
        !run(QStringLiteral("ssh-keygen"),
             {"-q", "-t", "ed25519", "-N", m_passphrase, "-C", "harness-user", "-f", userKeyFile()}, error))
        return false;

    QFile hostPub(hostKey + QStringLiteral(".pub"));
    QFile userPub(userKeyFile() + QStringLiteral(".pub"));
    if (!hostPub.open(QIODevice::ReadOnly) || !userPub.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("ssh-keygen wrote no public keys");
        return false;
    }
    // A public-key line reads "type key comment"; its first two fields go into known_hosts, and
    // fewer than two fields makes start fail.
    const QList<QByteArray> hostFields = hostPub.readAll().trimmed().split(' ');
    if (hostFields.size() < 2 || !writeFile(QStringLiteral("authorized_keys"), userPub.readAll(), error))
        return false;

    m_port = pickFreePort();
    // The client may name the server by its address or as localhost.
    const QByteArray knownHost =
        QStringLiteral("[%1]:%2,[localhost]:%2 ").arg(host()).arg(m_port).toUtf8() + hostFields[0] + ' ' +
        hostFields[1] + '\n';
    if (!writeFile(QStringLiteral("known_hosts"), knownHost, error))
        return false;

    // StrictModes no lets sshd use key files in the temporary directory regardless of their
    // ownership and modes, and AllowUsers limits logins to the user running the tests. Only
    // public-key logins are enabled, which matches clientOptions.
    QStringList config{
        QStringLiteral("Port %1").arg(m_port),
        QStringLiteral("ListenAddress %1").arg(host()),
        QStringLiteral("HostKey %1").arg(hostKey),
        QStringLiteral("PidFile %1").arg(dir.filePath(QStringLiteral("sshd.pid"))),
        QStringLiteral("AuthorizedKeysFile %1").arg(dir.filePath(QStringLiteral("authorized_keys"))),
        QStringLiteral("AllowUsers %1").arg(m_user),
        QStringLiteral("StrictModes no"),
        QStringLiteral("UsePAM no"),
        QStringLiteral("PermitRootLogin yes"),
        QStringLiteral("PubkeyAuthentication yes"),
        QStringLiteral("PasswordAuthentication no"),
        QStringLiteral("KbdInteractiveAuthentication no"),
        QStringLiteral("AllowTcpForwarding yes"),
        QStringLiteral("PrintMotd no"),
        QStringLiteral("LogLevel VERBOSE"),
    };
    // Appended after the defaults; sshd keeps the first value it reads for most keywords, so these
    // lines mostly add settings rather than replace those above.
    config += m_extraConfig;
    if (!writeFile(QStringLiteral("sshd_config"), config.join(QLatin1Char('\n')).toUtf8() + '\n', error))
        return false;

    // sshd wants its privilege-separation directory even when it never drops privileges.
    QDir().mkpath(QStringLiteral("/run/sshd"));

    // The log starts empty on each start, so serverLog shows only this run.
    m_log.clear();
    m_sshd.setProcessChannelMode(QProcess::MergedChannels);
    connect(
        &m_sshd, &QProcess::readyRead, this, [this] { m_log += m_sshd.readAll(); }, Qt::UniqueConnection);
    // -D keeps sshd in the foreground as this QProcess, so stop can end it, and -e sends its log
    // to standard error, which the merged channel mode captures.
    m_sshd.start(sshdProgram, {"-D", "-e", "-f", dir.filePath(QStringLiteral("sshd_config"))});
    if (!m_sshd.waitForStarted(10000)) {
        if (error)
            *error = QStringLiteral("sshd did not start: %1").arg(m_sshd.errorString());
        return false;
    }

    // Ready once it accepts connections; it may also die at once on a bad config.
    QDeadlineTimer deadline(10000);
    // Each pass tries a connection for up to 200 ms, then gives up early if sshd has exited, as on
    // a bad config; the 50 ms wait also paces the loop. The whole wait is bounded at 10 seconds.
    while (!deadline.hasExpired()) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, m_port);
        if (probe.waitForConnected(200))
            return true;
        if (m_sshd.state() == QProcess::NotRunning || m_sshd.waitForFinished(50))
            break;
    }
    // Drains output not yet delivered through readyRead, so the error carries sshd's own messages.
    m_log += m_sshd.readAll();
    if (error)
        *error = QStringLiteral("sshd is not listening on port %1: %2")
                     .arg(m_port)
                     .arg(QString::fromLocal8Bit(m_log));
    stop();
    return false;
}

bool SshdHarness::isRunning() const {
    return m_sshd.state() == QProcess::Running;
}

void SshdHarness::stop() {
    // terminate asks sshd to exit, and kill follows only if it is still running after 5 seconds.
    // Output read afterwards stays in m_log, and the directory stays until the next start or
    // destruction.
    if (m_sshd.state() != QProcess::NotRunning) {
        m_sshd.terminate();
        if (!m_sshd.waitForFinished(5000)) {
            m_sshd.kill();
            m_sshd.waitForFinished(5000);
        }
    }
    if (m_sshd.isOpen())
        m_log += m_sshd.readAll();
}

// readyRead is handled only while an event loop runs, so unread output is pulled in here before
// the log is returned.
QString SshdHarness::serverLog() {
    if (m_sshd.isOpen())
        m_log += m_sshd.readAll();
    return QString::fromLocal8Bit(m_log);
}

QStringList SshdHarness::clientOptions() const {
    // -F /dev/null and IdentityAgent=none keep the user's own ssh configuration and agent out.
    // StrictHostKeyChecking=yes with only the harness known_hosts rejects any other host key, and
    // IdentitiesOnly with the one IdentityFile offers only the test key.
    return {QStringLiteral("-F"), QStringLiteral("/dev/null"),
            QStringLiteral("-o"), QStringLiteral("UserKnownHostsFile=%1").arg(knownHostsFile()),
            QStringLiteral("-o"), QStringLiteral("GlobalKnownHostsFile=/dev/null"),
            QStringLiteral("-o"), QStringLiteral("StrictHostKeyChecking=yes"),
            QStringLiteral("-o"), QStringLiteral("IdentityFile=%1").arg(userKeyFile()),
            QStringLiteral("-o"), QStringLiteral("IdentitiesOnly=yes"),
            QStringLiteral("-o"), QStringLiteral("IdentityAgent=none"),
            QStringLiteral("-o"), QStringLiteral("PreferredAuthentications=publickey"),
            QStringLiteral("-o"), QStringLiteral("ConnectTimeout=10")};
}
