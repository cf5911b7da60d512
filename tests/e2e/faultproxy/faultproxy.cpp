// The fault-injecting HTTP proxy's server side: rules, control file, log and upstream fetches.
#include "faultproxy.h"

#include "faultconnection.h"

#include <QDateTime>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTextStream>

FaultProxy::FaultProxy(const QString &upstream, const QList<FaultRule> &rules,
                       const QString &controlFile, const QString &logFile, QObject *parent)
    : QObject(parent), m_UpstreamBase(upstream), m_Rules(rules), m_ControlFile(controlFile),
      m_Log(logFile)
{
    // With trailing slashes gone, fetch can append a path such as "/a" without producing a double
    // slash.
    while (m_UpstreamBase.endsWith('/'))
        m_UpstreamBase.chop(1);
    // NoProxy keeps upstream fetches from going through any system or environment proxy.
    m_Upstream.setProxy(QNetworkProxy::NoProxy);
    if (!logFile.isEmpty())
        m_Log.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered);
    connect(&m_Server, &QTcpServer::newConnection, this, &FaultProxy::onNewConnection);
}

bool FaultProxy::listen(quint16 port, QString &error)
{
    if (m_Server.listen(QHostAddress::LocalHost, port))
        return true;
    error = m_Server.errorString();
    return false;
}

void FaultProxy::onNewConnection()
{
    // Each connection is parented to the proxy and deletes itself when its work ends.
    while (QTcpSocket *socket = m_Server.nextPendingConnection())
        new FaultConnection(socket, this);
}

void FaultProxy::reloadControlFile()
{
    if (m_ControlFile.isEmpty())
        return;
    QFile file(m_ControlFile);
    // A missing or unreadable file counts as empty text and is compared and parsed like any other.
    const QByteArray text = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    // Parsing only when the text changes keeps the per-rule use counts from one request to the
    // next.
    if (m_ControlLoaded && text == m_ControlText)
        return;
    m_ControlLoaded = true;
    m_Used.clear(); // new rules count their requests from zero
    m_ControlText = text;
    QString error;
    if (!FaultRule::parseLines(QString::fromUtf8(text).split('\n'), m_Rules, error))
        log("control file: " + error + " (no faults)");
}

const FaultRule *FaultProxy::ruleFor(const QString &path)
{
    reloadControlFile();
    for (int i = 0; i < m_Rules.size(); ++i) {
        const FaultRule &rule = m_Rules[i];
        if (!rule.matches(path))
            continue;
        // A negative times means unlimited; otherwise, with times 2, the first two matching
        // requests use this rule and later ones fall through to the rules after it.
        if (rule.times >= 0 && m_Used.value(i) >= rule.times)
            continue;
        ++m_Used[i];
        return &m_Rules[i];
    }
    return nullptr;
}

QNetworkReply *FaultProxy::fetch(const QString &path)
{
    // Each call starts a new GET, and the caller connects to the reply's finished signal.
    return m_Upstream.get(QNetworkRequest(QUrl(m_UpstreamBase + path)));
}

void FaultProxy::log(const QString &line)
{
    const QString stamped =
        QDateTime::currentDateTimeUtc().toString("HH:mm:ss.zzz ") + line + "\n";
    // Without an open log file, lines go to standard error.
    if (m_Log.isOpen())
        m_Log.write(stamped.toUtf8());
    else
        QTextStream(stderr) << stamped;
}
