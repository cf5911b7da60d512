// One client connection of the fault-injecting proxy.
#include "faultconnection.h"

#include "faultproxy.h"

#include <QNetworkReply>
#include <QTcpSocket>

#include <sys/socket.h>

namespace {

// The head may arrive in several pieces; if no blank line has come within this many bytes, the
// request is refused with 400 instead of being buffered without end.
const int MAX_REQUEST_HEAD = 64 * 1024;
// Drip sends one piece per tick, and onDripTick takes the rule's arg as bytes per second, so with
// arg 50 each 100 ms tick sends 5 bytes.
const int DRIP_INTERVAL_MS = 100;

// Statuses not listed here, such as the 400 for an overlong head or an upstream code passed
// through, get the generic word "Status".
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    default: return "Status";
    }
}

} // namespace

// With the socket reparented, deleting the connection also deletes its socket, and the connection
// itself is a child of the proxy.
FaultConnection::FaultConnection(QTcpSocket *socket, FaultProxy *proxy)
    : QObject(proxy), m_Socket(socket), m_Proxy(proxy)
{
    socket->setParent(this);
    connect(socket, &QTcpSocket::readyRead, this, &FaultConnection::onReadyRead);
    // A client that gives up (a stalled or dripping answer) ends the connection's work.
    connect(socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
    connect(&m_Drip, &QTimer::timeout, this, &FaultConnection::onDripTick);
}

void FaultConnection::onReadyRead()
{
    if (m_Reply || !m_Path.isEmpty())
        return; // one request per connection; anything after it is ignored
    m_Request += m_Socket->readAll();
    const int end = m_Request.indexOf("\r\n\r\n");
    if (end < 0) {
        if (m_Request.size() > MAX_REQUEST_HEAD)
            answer(400, "request head too long\n");
        return;
    }
    // The request line is the text before the first CRLF and must split on single spaces into
    // exactly three words; "GET /a b HTTP/1.1" gives four and is answered with 405.
    const QList<QByteArray> words = m_Request.left(m_Request.indexOf("\r\n")).split(' ');
    if (words.size() != 3 || words[0] != "GET") {
        // A non-empty path makes later readyRead calls return at once, so no second answer is
        // sent.
        m_Path = "?";
        answer(405, "only GET is served\n");
        return;
    }
    m_Path = QString::fromLatin1(words[1]);
    // The rule is copied because ruleFor hands out a pointer into the proxy's list, and a
    // control-file reload can replace that list.
    if (const FaultRule *rule = m_Proxy->ruleFor(m_Path)) {
        m_Rule = *rule;
        m_HasRule = true;
    }
    // The upstream fetch starts whether or not a rule matched; a rule only changes what goes back
    // to the client.
    m_Reply = m_Proxy->fetch(m_Path);
    connect(m_Reply, &QNetworkReply::finished, this, &FaultConnection::onUpstreamFinished);
}

void FaultConnection::onUpstreamFinished()
{
    const QVariant statusAttribute = m_Reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QByteArray body = m_Reply->readAll();
    // deleteLater keeps the reply alive until control returns to the event loop, so errorString
    // below can still be read.
    m_Reply->deleteLater();
    // A missing status means no HTTP response came at all; an upstream 404 or 500 still has a
    // status and is passed or spoiled like any other.
    if (statusAttribute.isNull()) {
        m_Proxy->log(QString("GET %1 upstream failed: %2").arg(m_Path, m_Reply->errorString()));
        answer(502, "upstream failed\n");
        return;
    }
    const int status = statusAttribute.toInt();
    if (!m_HasRule) {
        m_Proxy->log(QString("GET %1 %2 %3 bytes passed").arg(m_Path).arg(status).arg(body.size()));
        answer(status, body);
        return;
    }
    m_Proxy->log(QString("GET %1 %2 %3 bytes spoiled by %4")
                     .arg(m_Path).arg(status).arg(body.size()).arg(m_Rule.text));
    sendSpoiled(m_Rule, status, body);
}

// The body is taken by value so that Corrupt can flip a byte in its own copy; NotFound and
// ServerError discard it.
void FaultConnection::sendSpoiled(const FaultRule &rule, int status, QByteArray body)
{
    switch (rule.fault) {
    case FaultRule::NotFound:
        return answer(404, "not found (fault)\n");
    case FaultRule::ServerError:
        return answer(500, "server error (fault)\n");
    case FaultRule::Stall:
        // The head promises the whole body; after the first bytes nothing more comes.
        sendHead(status, body.size());
        // arg is the number of bytes sent before the stall, and the socket stays open until the
        // client disconnects.
        m_Socket->write(body.left(rule.arg));
        return;
    case FaultRule::Drip:
        sendHead(status, body.size());
        m_Pending = body;
        m_Drip.start(DRIP_INTERVAL_MS);
        // Calling the tick at once sends the first piece now rather than after the first interval.
        return onDripTick();
    case FaultRule::Reset:
        sendHead(status, body.size());
        m_Socket->write(body.left(rule.arg));
        m_Socket->flush();
        // Let the bytes reach the client before the reset throws away what is unsent.
        QTimer::singleShot(200, this, &FaultConnection::resetConnection);
        return;
    case FaultRule::Length:
        // The announced length differs from the real body by arg, floored at 0; a 10-byte body
        // with arg -3 announces 7 but all 10 bytes are written.
        sendHead(status, qMax<qint64>(0, body.size() + rule.arg));
        m_Socket->write(body);
        return closeWhenWritten();
    case FaultRule::Corrupt: {
        if (!body.isEmpty()) {
            // A negative arg picks the middle byte, otherwise arg is capped at the last byte, so
            // arg 9 on a 4-byte body flips byte 3; XOR with 0xff changes every bit.
            const qint64 at = rule.arg < 0 ? body.size() / 2 : qMin<qint64>(rule.arg, body.size() - 1);
            body[int(at)] = char(body[int(at)] ^ 0xff);
        }
        return answer(status, body);
    }
    }
}

void FaultConnection::onDripTick()
{
    // arg 5 gives 0 here and so 1 byte per tick, while arg 2500 gives 250.
    const qint64 piece = qMax<qint64>(1, m_Rule.arg * DRIP_INTERVAL_MS / 1000);
    m_Socket->write(m_Pending.left(int(piece)));
    m_Pending.remove(0, int(qMin<qint64>(piece, m_Pending.size())));
    if (m_Pending.isEmpty()) {
        m_Drip.stop();
        closeWhenWritten();
    }
}

void FaultConnection::answer(int status, const QByteArray &body)
{
    sendHead(status, body.size());
    m_Socket->write(body);
    closeWhenWritten();
}

void FaultConnection::sendHead(int status, qint64 contentLength)
{
    m_Socket->write("HTTP/1.1 " + QByteArray::number(status) + " " + reasonPhrase(status)
                    + "\r\nContent-Type: application/octet-stream\r\nContent-Length: "
                    + QByteArray::number(contentLength) + "\r\nConnection: close\r\n\r\n");
}

void FaultConnection::closeWhenWritten()
{
    // disconnectFromHost() sends what is buffered first, then closes.
    m_Socket->disconnectFromHost();
}

void FaultConnection::resetConnection()
{
    // A zero linger time makes close() send a reset instead of an orderly end.
    struct linger hard = {1, 0};
    // This must come before abort, which closes the descriptor.
    setsockopt(int(m_Socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    m_Socket->abort();
    deleteLater();
}
