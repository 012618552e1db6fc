/*
 * TestRpcInstance is a concrete RpcInstance whose transport does nothing. It reports "Test" as its
 * transport and an empty server URL. Every request method returns a null promise, and launchViewer
 * returns null. What remains to test is RpcInstance's shared bookkeeping and its reply converters.
 * The public viewerParameters map is what addViewerParameters is expected to put into each
 * converted connect reply, so a test sets it before converting.
 */
#pragma once

#include "rpc/RpcInstance.h"

// The smallest concrete server interface: no transport, every operation returns nothing. Lets the
// tests drive the shared bookkeeping and the reply converters.
class TestRpcInstance : public RpcInstance {
    Q_OBJECT
public:
    using RpcInstance::RpcInstance;

    // Put into every converted connect reply, as a transport would.
    QVariantMap viewerParameters;

    // A fixed name, so tests can tell this transport from the real ones.
    QString transportName() const override { return QStringLiteral("Test"); }
    // An empty URL: this instance belongs to no server.
    QUrl serverUrl() const override { return QUrl(); }
    // Disposal has nothing to release here.
    void dispose(QSharedPointer<RpcInstance>) override {}
    // Each request operation from here on hands back a null pointer, so a test must not call one
    // and then wait on or connect to the result.
    RpcPromise<void>* logout() override { return nullptr; }
    QWebEngineView* openWebView(const QString&, const ServiceInfo&) override { return nullptr; }
    RpcPromise<QVariantMap>* userMe() override { return nullptr; }
    RpcPromise<QList<Session>>* sessionList() override { return nullptr; }
    RpcPromise<QList<Session>>* sharedSessionList() override { return nullptr; }
    RpcPromise<QVariantMap>* sessionParams(const QString&) override { return nullptr; }
    RpcPromise<QVariantMap>* sessionParamsForms() override { return nullptr; }
    RpcPromise<QVariantMap>* setSessionParam(const QString&, const QString&, const QString&) override {
        return nullptr;
    }
    RpcPromise<QVariantMap>* setSessionParams(const QString&, const QVariantMap&) override { return nullptr; }
    RpcPromise<QImage>* screenshot(const QString&, int, int) override { return nullptr; }
    RpcPromise<QVariantMap>* serverList() override { return nullptr; }
    RpcPromise<QVariantMap>* sessionLog(const QString&, const QString&) override { return nullptr; }
    RpcPromise<ConnectInfo>* startSession(const QJsonObject&) override { return nullptr; }
    RpcPromise<QJsonObject>* startSessionRaw(const QJsonObject&) override { return nullptr; }
    RpcPromise<ConnectInfo>* connectSession(const QString&) override { return nullptr; }
    RpcPromise<QVariantMap>* exec(const QJsonObject&, bool) override { return nullptr; }
    RpcPromise<void>* disconnectSession(const QString&) override { return nullptr; }
    RpcPromise<void>* purgeSession(const QString&) override { return nullptr; }
    RpcPromise<void>* terminateSession(const QString&) override { return nullptr; }
    RpcPromise<ConnectInfo>* connectShortcut(const QString&) override { return nullptr; }
    RpcPromise<QList<Bookmark>>* bookmarkList() override { return nullptr; }
    RpcPromise<QList<Bookmark>>* editBookmark(const Bookmark&) override { return nullptr; }
    RpcPromise<QList<Bookmark>>* deleteBookmark(const QString&) override { return nullptr; }
    RpcPromise<QList<Bookmark>>* favoriteBookmark(const QString&) override { return nullptr; }
    RpcPromise<QList<Bookmark>>* unfavoriteBookmark(const QString&) override { return nullptr; }
    RpcPromise<SharingData>* loadSharing(const QString&) override { return nullptr; }
    RpcPromise<void>* shareWithUsers(const QString&, const QVector<ShareMember>&) override { return nullptr; }
    RpcPromise<void>* shareWithGroups(const QString&, const QVector<ShareMember>&) override {
        return nullptr;
    }
    RpcPromise<void>* sharePublic(const QString&, const QString&) override { return nullptr; }
    RpcPromise<ConnectInfo>* connectShare(const QString&) override { return nullptr; }
    RpcPromise<ConnectInfo>* connectShareNoLogin(const QString&, const QString&) override { return nullptr; }
    RpcPromise<ConnectInfo>* connectShareById(const QString&) override { return nullptr; }
    RpcPromise<QVariantMap>* loadShareRaw(const QString&) override { return nullptr; }
    RpcPromise<void>* saveShare(const QString&, const QJsonObject&) override { return nullptr; }
    RpcPromise<void>* removeShare(const QString&, const QJsonObject&) override { return nullptr; }
    RpcPromise<void>* updateShare(const QString&, const QJsonObject&) override { return nullptr; }
    RpcPromise<ServiceInfo>* serviceInfo() override { return nullptr; }
    // No viewer is ever launched; null is returned without looking at the arguments.
    RdpInstance* launchViewer(ConnectionContext*, const ConnectInfo&, const QString&, const QString&,
                              const QJsonArray&) override {
        return nullptr;
    }
    // The only override with real behaviour; it is the step the shared connect-reply conversion
    // calls on each reply.
    void addViewerParameters(ConnectInfo& reply) override;
};
