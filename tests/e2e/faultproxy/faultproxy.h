// The fault-injecting HTTP proxy: takes plain GET requests, fetches the answer from the upstream
// server and hands it on, spoiled as the first matching rule says.
#pragma once

#include "faultrule.h"

#include <QFile>
#include <QHash>
#include <QNetworkAccessManager>
#include <QTcpServer>

class FaultProxy : public QObject
{
    Q_OBJECT
public:
    // upstream: scheme, host and port every request path is appended to. With a control file,
    // its rules replace the fixed ones, read afresh for every request (missing file: no rules).
    FaultProxy(const QString &upstream, const QList<FaultRule> &rules, const QString &controlFile,
               const QString &logFile, QObject *parent = nullptr);

    // Listens on 127.0.0.1 (port 0: a free one); false with a reason on failure.
    bool listen(quint16 port, QString &error);
    quint16 port() const { return m_Server.serverPort(); }

    // The rule that spoils this request (counted as used), or null when it passes unchanged.
    const FaultRule *ruleFor(const QString &path);
    QNetworkReply *fetch(const QString &path);
    void log(const QString &line);

private slots:
    void onNewConnection();

private:
    void reloadControlFile();

    QTcpServer m_Server;
    QNetworkAccessManager m_Upstream;
    QString m_UpstreamBase;
    QList<FaultRule> m_Rules;
    QString m_ControlFile;
    QByteArray m_ControlText;
    bool m_ControlLoaded = false;
    QHash<int, int> m_Used; // rule index -> requests spoiled so far
    QFile m_Log;
};
