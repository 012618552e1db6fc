#include "signin/SshDestination.h"

#include "signin/SshLaunchSettings.h"

#include <cctype>

namespace {

constexpr quint16 defaultPort = 22;

// The user part of an address: "+" stands for a blank and "%xx" for the byte xx. False when a "%" is
// not followed by two hexadecimal digits.
bool decodeUser(const QString& text, QString* user) {
    const QByteArray raw = text.toUtf8();
    QByteArray bytes;
    for (int i = 0; i < raw.size(); ++i) {
        const char c = raw.at(i);
        if (c == '%') {
            // Two bytes must follow "%": for "a%4" (size 3, i = 1) the test 3 >= 3 refuses it.
            if (i + 2 >= raw.size() || !isxdigit(uchar(raw.at(i + 1))) || !isxdigit(uchar(raw.at(i + 2))))
                return false;
            // Decoding into bytes first lets "%C3%A9" become one character when the whole result
            // is read as UTF-8 below.
            bytes += QByteArray::fromHex(raw.mid(i + 1, 2));
            i += 2;
        } else {
            bytes += c == '+' ? ' ' : c;
        }
    }
    *user = QString::fromUtf8(bytes);
    return true;
}

// A host name as ssh takes it in an address: letters, digits, ".", "-" and "_", beginning with a
// letter or a digit, without two dots in a row. A trailing dot is dropped.
bool validDomain(QString* host) {
    // Only an ASCII letter or digit may come first, so a leading dot or "-" is refused here.
    if (host->isEmpty() || !(host->at(0).isLetterOrNumber() && host->at(0).unicode() < 128))
        return false;
    QChar last;
    for (const QChar c : qAsConst(*host)) {
        const bool plain = c.unicode() < 128 && (c.isLetterOrNumber() || c == QLatin1Char('.') ||
                                                 c == QLatin1Char('-') || c == QLatin1Char('_'));
        // `last` starts as a null QChar, so only a real ".." pair is refused.
        if (!plain || (c == QLatin1Char('.') && last == QLatin1Char('.')))
            return false;
        last = c;
    }
    // The trailing dot is dropped only after the checks, so "host." passes as "host".
    if (host->endsWith(QLatin1Char('.')))
        host->chop(1);
    return true;
}

SshDestination parseAddress(const QString& text) {
    SshDestination d;
    QString rest = text.mid(6);
    const int at = rest.indexOf(QLatin1Char('@'));
    if (at >= 0) {
        // Connection parameters after ";" are not read.
        const QString userInfo = rest.left(at).section(QLatin1Char(';'), 0, 0);
        if (userInfo.isEmpty())
            d.error = SshDestination::tr("the user before \"@\" is empty");
        else if (!decodeUser(userInfo, &d.user))
            d.error =
                SshDestination::tr("the user holds a \"%\" that is not followed by two hexadecimal digits");
        rest = rest.mid(at + 1);
    }
    // The host ends at ":" or "/"; a host in brackets at the closing bracket.
    int end = 0;
    if (rest.startsWith(QLatin1Char('['))) {
        end = rest.indexOf(QLatin1Char(']'));
        // Past the "]", or -1 when there is none.
        end = end < 0 ? -1 : end + 1;
        // "[h]x" is refused like an unclosed bracket, because only ":", "/" or the end may follow
        // "]".
        if (end > 0 && end < rest.size() && rest.at(end) != QLatin1Char(':') &&
            rest.at(end) != QLatin1Char('/'))
            end = -1;
    } else {
        while (end < rest.size() && rest.at(end) != QLatin1Char(':') && rest.at(end) != QLatin1Char('/'))
            ++end;
    }
    if (end < 0) {
        d.host = rest;
        if (d.error.isEmpty())
            d.error = SshDestination::tr("the host in brackets is not closed");
        return d;
    }
    d.host = rest.left(end);
    if (d.host.startsWith(QLatin1Char('[')) && d.host.endsWith(QLatin1Char(']')))
        d.host = d.host.mid(1, d.host.size() - 2);
    const QChar delimiter = end < rest.size() ? rest.at(end) : QChar();
    QString after = end < rest.size() ? rest.mid(end + 1) : QString();
    if (d.host.isEmpty()) {
        if (d.error.isEmpty())
            d.error = SshDestination::tr("it names no host");
    } else if (!validDomain(&d.host) && d.error.isEmpty()) {
        d.error = SshDestination::tr(
            "ssh takes only letters, digits, \".\", \"-\" and \"_\" for the host in this form");
    }
    // A bare ":" with nothing after it leaves the port at -1. The first-digit test refuses "+22",
    // which toInt would accept.
    if (delimiter == QLatin1Char(':') && !after.isEmpty()) {
        const int slash = after.indexOf(QLatin1Char('/'));
        const QString port = slash < 0 ? after : after.left(slash);
        after = slash < 0 ? QString() : after.mid(slash + 1);
        bool ok = false;
        const int value = port.toInt(&ok);
        if (ok && value >= 1 && value <= 65535 && port.at(0).isDigit())
            d.port = value;
        else if (d.error.isEmpty())
            d.error = SshDestination::tr("the port is not a number from 1 to 65535");
    }
    if (!after.isEmpty() && d.error.isEmpty())
        d.error = SshDestination::tr("ssh takes no path after the host");
    return d;
}

} // namespace

SshDestination SshDestination::parse(const QString& text) {
    // Only the lower-case scheme makes an address: ssh reads anything else as [user@]host.
    if (text.startsWith(QLatin1String("ssh://")))
        return parseAddress(text);
    SshDestination d;
    // With no "@", at is -1, so the host is the whole text.
    const int at = text.lastIndexOf(QLatin1Char('@'));
    d.host = text.mid(at + 1);
    if (at >= 0) {
        d.user = text.left(at);
        if (d.user.isEmpty())
            d.error = SshDestination::tr("the user before \"@\" is empty");
    }
    if (d.host.isEmpty() && d.error.isEmpty())
        d.error = SshDestination::tr("it names no host");
    return d;
}

QString sshHostRefusal(const QString& host) {
    // This is checked before parsing, because ssh would read such a host as an option.
    if (host.startsWith(QLatin1Char('-')))
        return SshDestination::tr("The host name \"%1\" is not valid: it must not begin with \"-\".\n").arg(host);
    const SshDestination destination = SshDestination::parse(host);
    if (!destination.error.isEmpty())
        return SshDestination::tr("The host name \"%1\" is not valid: %2.\n").arg(host, destination.error);
    return {};
}

SshDestination sshLoginOf(const SshLaunchSettings& settings) {
    SshDestination login = SshDestination::parse(settings.host);
    if (!settings.user.isEmpty())
        login.user = settings.user;
    if (settings.port != 0 && (settings.port != defaultPort || login.port < 0))
        login.port = settings.port;
    return login;
}
