// One client connection of the fault-injecting proxy: reads a GET request, fetches the answer
// upstream and sends it on as the matching rule spoils it. Deletes itself when done.
#pragma once

#include "faultrule.h"

#include <QObject>
#include <QTimer>

class FaultProxy;
class QNetworkReply;
class QTcpSocket;

class FaultConnection : public QObject
{
    Q_OBJECT
public:
    FaultConnection(QTcpSocket *socket, FaultProxy *proxy);

private slots:
    void onReadyRead();
    void onUpstreamFinished();
    void onDripTick();

private:
    void answer(int status, const QByteArray &body);
    void sendHead(int status, qint64 contentLength);
    void sendSpoiled(const FaultRule &rule, int status, QByteArray body);
    void resetConnection();
    void closeWhenWritten();

    QTcpSocket *m_Socket;
    FaultProxy *m_Proxy;
    QByteArray m_Request;
    QString m_Path;
    FaultRule m_Rule;
    bool m_HasRule = false;
    QNetworkReply *m_Reply = nullptr;
    QByteArray m_Pending; // what a drip has still to send
    QTimer m_Drip;
};
