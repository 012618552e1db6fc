/*
 * Checks and answers requests of the URL service, and limits how many addresses can be on their
 * way at once. check() runs on the network thread: it pulls an address out of the payload and
 * accepts only valid http or https addresses. open() passes an accepted address to the session,
 * which sets the pace. answer() sends the processed text on success, or a Nack carrying the error
 * object. VnCcUrlPlaces is a lock-free counter of places, and it is shared by everyone who holds a
 * place.
 */
#include "viewer/engine/VnCcUrl.h"

#include "viewer/engine/VnCcSession.h"

#include <QJsonDocument>

const QString VnCcUrl::ProcessedText = QStringLiteral("The URL was received and processed.");

namespace {

// The error shape is {"name", "message"}; answer() nests it under "error".
QJsonObject error(const QString& name, const QString& message) {
    return QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("message"), message}};
}

} // namespace

VnCcUrlPlaces::Place VnCcUrlPlaces::take() {
    // With MaxQueued 4 there are 5 places: one address being opened and four waiting.
    constexpr int places = 1 + VnCcUrl::MaxQueued;
    int taken = m_taken.load();
    // When compare_exchange_weak fails it reloads `taken`, so the limit is checked again against
    // the new count; a spurious failure just loops once more.
    do {
        if (taken >= places) {
            return nullptr;
        }
    } while (!m_taken.compare_exchange_weak(taken, taken + 1));
    // Keeps the places alive for as long as the address holds one.
    return Place(this, [self = shared_from_this()](void*) { self->m_taken.fetch_sub(1); });
}

VnCcUrl::VnCcUrl(VnClientCommChannel* channel)
    : VnClientCommType(channel) {}

QJsonObject VnCcUrl::failedToOpen() {
    return error(QStringLiteral("url_failed"), QStringLiteral("Failed to open URL."));
}

QJsonObject VnCcUrl::check(const QByteArray& data, QUrl& url) {
    QString address;
    const QJsonDocument document = QJsonDocument::fromJson(data);
    // For a JSON object, "url" is used first and "href" only when "url" is missing, empty or not a
    // string. Any other payload is taken whole as the address text.
    if (document.isObject()) {
        const QJsonObject object = document.object();
        address = object.value(QStringLiteral("url")).toString();
        if (address.isEmpty()) {
            address = object.value(QStringLiteral("href")).toString();
        }
    } else {
        address = QString::fromUtf8(data);
    }
    if (address.isEmpty()) {
        return error(QStringLiteral("required"), QStringLiteral("URL is required, but missing."));
    }
    // TolerantMode accepts common slips such as unescaped spaces instead of rejecting the address.
    url = QUrl(address, QUrl::TolerantMode);
    if (!url.isValid()) {
        return error(QStringLiteral("url_invalid"), url.errorString());
    }
    // The scheme is compared in lower case, so "HTTPS:" passes, while "file:" or "mailto:" get
    // url_refused.
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        return error(QStringLiteral("url_refused"), QStringLiteral("Only http and https URLs are opened."));
    }
    // An empty object means success; callers test isEmpty() rather than a flag.
    return {};
}

void VnCcUrl::open(quint16 id, const QUrl& url, VnCcUrlPlaces::Place place) {
    VnClientCommChannel* target = channel();
    // Without a channel or session nothing is opened. The place is released as soon as the last
    // copy of it goes.
    if (VnCcSession* session = target ? target->session() : nullptr) {
        session->openUrl(target, id, url, std::move(place));
    }
}

void VnCcUrl::answer(VnClientCommChannel* channel, quint16 id, const QJsonObject& failure) {
    // Id 0 marks a request whose sender wants no answer, so failures stay silent too.
    if (id == 0 || !channel) {
        return;
    }
    if (failure.isEmpty()) {
        channel->sendResponse(id, ProcessedText.toUtf8());
    } else {
        // Indented, keys sorted, with a line break at the end.
        channel->sendNack(id, QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("error"), failure}})
                                                    .toJson(QJsonDocument::Indented)));
    }
}
