#pragma once

#include <QString>

class QUrl;
class RdpInstance;
class RpcInstance;

// The process's open viewers by server and session id: session ids are unique only within one
// server. Several viewers may share a server and id; GUI thread only. A viewer leaves when it
// finishes or is destroyed.
void registerViewer(const QString& server, const QString& id, RdpInstance* instance);
// The viewer registered last under the server and id, or null.
RdpInstance* findViewer(const QString& server, const QString& id);
// Removes every entry of that server, id and instance; returns how many.
int unregisterViewer(const QString& server, const QString& id, RdpInstance* instance);

// The server of an address, the same for every connection to it: scheme, host, port (the scheme's
// default when none is given) and path, without a trailing slash, query or fragment. Not the user:
// a guest link names none, and a session belongs to its server whoever signed in.
QString viewerServerOfUrl(const QUrl& url);
// The server a connection's interface talks to (RpcInstance::serverUrl); empty without one.
QString viewerServerOf(const RpcInstance* rpc);
