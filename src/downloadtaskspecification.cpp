// Leaf task that fetches one file of the target version over HTTP into a local file.
#include "downloadtaskspecification.h"

#include "configuration.h"
#include "stalltimeout.h"

#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

// m_BytesTotal starts from expectedSize and is set back to it on every stop; it may later take the
// server's total only while it is -1.
DownloadTaskSpecification::DownloadTaskSpecification(QNetworkAccessManager *manager,
                                                     const QString &url, int version,
                                                     const QString &fileName, qint64 expectedSize,
                                                     QObject *parent, qreal weight)
    : TaskSpecification(parent, weight), m_Manager(manager), m_Url(url), m_Version(version),
      m_File(fileName), m_BytesTotal(expectedSize), m_ExpectedSize(expectedSize)
{
}

DownloadTaskSpecification::~DownloadTaskSpecification()
{
    // Disconnecting first keeps the reply's pending signals from reaching a task that is being
    // destroyed.
    dropReply();
    // A task torn down mid-transfer must not leave a partial file behind either.
    if (m_File.isOpen()) {
        m_File.close();
        m_File.remove();
    }
}

void DownloadTaskSpecification::execute()
{
    qDebug() << "Downloading" << m_Url;
    emit message(QStringLiteral("Downloading %1").arg(m_Url));
    setTaskState(TASK_RUNNING);
    startDownload();
}

void DownloadTaskSpecification::startDownload()
{
    // Unbuffered, so that a failing write shows up at the chunk that failed, not at close().
    if (!m_File.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        emit error(QStringLiteral("Unable to create file %1 for saving").arg(m_File.fileName()));
        setFailed();
        return;
    }
    const QUrl url = requestUrl();
    qDebug() << "Requesting download of" << url.toString();
    m_Reply = m_Manager->get(QNetworkRequest(url));
    if (!m_Reply) {
        m_File.close();
        m_File.remove();
        emit error(QStringLiteral("Download failed to initialize"));
        setFailed();
        return;
    }
    // A reply that is already over at creation is treated as a failed attempt.
    if (!m_Reply->isRunning()) {
        retryDownload(m_Reply->errorString());
        return;
    }
    connect(m_Reply, &QNetworkReply::downloadProgress, this,
            &DownloadTaskSpecification::onDownloadProgress);
    connect(m_Reply, &QNetworkReply::readyRead, this, &DownloadTaskSpecification::onReadyRead);
    connect(m_Reply, &QNetworkReply::finished, this, &DownloadTaskSpecification::onDownloadFinished);
    connect(m_Reply, &QNetworkReply::metaDataChanged, this,
            &DownloadTaskSpecification::onMetaDataChanged);
}

QUrl DownloadTaskSpecification::requestUrl() const
{
    // Segments are encoded one by one because percent-encoding would also turn "/" into "%2F"; for
    // example, "data/my file.pak" becomes "data/my%20file.pak".
    QStringList segments = m_Url.split('/');
    for (QString &segment : segments)
        segment = QString::fromLatin1(QUrl::toPercentEncoding(segment));
    return QUrl(updateBaseUrl() + QString::number(m_Version) + "/" + segments.join('/'),
                QUrl::TolerantMode);
}

void DownloadTaskSpecification::limitBodySize(qint64 maxBytes, bool exact)
{
    m_MaxBytes = maxBytes;
    m_ExactSize = exact;
}

void DownloadTaskSpecification::onMetaDataChanged()
{
    if (!m_Reply)
        return;
    const QVariant status = m_Reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // A null status means no HTTP code has arrived yet and is ignored; any code other than 200
    // restarts the attempt.
    if (!status.isNull() && status.toInt() != 200)
        retryDownload(QStringLiteral("%1 returned %2").arg(m_Url).arg(status.toInt()));
}

void DownloadTaskSpecification::onDownloadProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    Q_UNUSED(bytesReceived);
    // The server's total is taken only when the size was unknown (-1), so a known size is never
    // overridden.
    if (bytesTotal > 0 && m_BytesTotal == -1)
        m_BytesTotal = bytesTotal;
}

void DownloadTaskSpecification::onReadyRead()
{
    readAvailable();
}

bool DownloadTaskSpecification::readAvailable()
{
    char buffer[CHUNK_SIZE];
    while (m_Reply) {
        // Any call that reaches the reply resets the stall count that getDownloadProgress() keeps.
        m_IdleTicks = 0;
        const qint64 available = m_Reply->bytesAvailable();
        if (available <= 0)
            return true;
        const qint64 got = m_Reply->read(buffer, qMin(available, CHUNK_SIZE));
        if (got == 0)
            return true;
        if (got < 0) {
            retryDownload(m_Reply->errorString());
            return false;
        }
        // Comparing with the room left avoids adding to m_BytesReceived first; for example, with a
        // limit of 1000, 900 bytes received and a chunk of 200, the test is 200 > 100, and the
        // attempt restarts.
        if (m_MaxBytes >= 0 && got > m_MaxBytes - m_BytesReceived) {
            retryDownload(QStringLiteral("%1 is larger than %2 bytes").arg(m_Url).arg(m_MaxBytes));
            return false;
        }
        const qint64 written = m_File.write(buffer, got);
        if (written < 0) {
            retryDownload(m_File.errorString());
            return false;
        }
        // With the file unbuffered, a short write is the disk refusing this chunk.
        if (written < got) {
            retryDownload(QStringLiteral("Error writing to file %1. Should write %2 bytes but "
                                         "wrote %3 bytes")
                              .arg(m_File.fileName()).arg(got).arg(written));
            return false;
        }
        m_BytesReceived += got;
        // The progress is capped at 1.0 because the total is the expected size, which the body may
        // pass when no limit is set.
        if (m_BytesTotal > 0)
            setProgress(qMin(1.0, double(m_BytesReceived) / double(m_BytesTotal)));
    }
    return true;
}

void DownloadTaskSpecification::onDownloadFinished()
{
    if (!m_Reply)
        return;
    if (m_Reply->error() != QNetworkReply::NoError) {
        retryDownload(m_Reply->errorString());
        return;
    }
    // The last bytes are drained before the checks; false means that readAvailable() already
    // restarted or failed the attempt.
    if (!readAvailable())
        return;
    if (endedEarly())
        return;
    // For example, with exact size 1000 and 999 bytes received, the attempt is retried.
    if (m_ExactSize && m_BytesReceived != m_MaxBytes) {
        retryDownload(QStringLiteral("%1 has %2 bytes instead of %3")
                          .arg(m_Url).arg(m_BytesReceived).arg(m_MaxBytes));
        return;
    }
    // The reply is dropped before the file is closed, so no late readyRead writes to a closed
    // file.
    dropReply();
    m_File.close();
    // Removed from outside between the last write and now: the data is lost, try again.
    if (!m_File.exists()) {
        retryDownload(QStringLiteral("File %1 disappeared after download").arg(m_File.fileName()));
        return;
    }
    downloadFinished();
}

void DownloadTaskSpecification::downloadFinished()
{
    qDebug() << "Download finished:" << m_Url << m_File.fileName() << m_File.isOpen()
             << m_File.exists();
    emit message(QStringLiteral("Downloading %1 finished").arg(m_Url));
    setFinished();
}

void DownloadTaskSpecification::dropReply()
{
    if (!m_Reply)
        return;
    QObject::disconnect(m_Reply, nullptr, this, nullptr);
    // deleteLater: this may run inside one of the reply's own signals.
    m_Reply->deleteLater();
    m_Reply = nullptr;
}

void DownloadTaskSpecification::stopDownload()
{
    dropReply();
    m_IdleTicks = 0;
    if (m_File.isOpen()) {
        m_File.close();
        m_File.remove();
    }
    m_LastBytes = 0;
    // stopDownload() clears every per-attempt counter, so the next attempt starts from zero
    // progress.
    m_BytesTotal = m_ExpectedSize;
    m_BytesReceived = 0;
    setProgress(0);
}

bool DownloadTaskSpecification::retryDownload(const QString &reason)
{
    stopDownload();
    emit message(reason);
    // MAX_RETRIES 4 allows five attempts in total; when m_Retries is already 4, the failure ends
    // the task.
    if (m_Retries < MAX_RETRIES) {
        ++m_Retries;
        startDownload();
        return true;
    }
    ++m_Retries;
    emit message(QStringLiteral("Unable to download %1").arg(m_Url));
    m_File.remove();
    setFailed();
    return false;
}

void DownloadTaskSpecification::getDownloadProgress(quint64 &downloadDone, quint64 &downloadTotal,
                                                    quint64 &speed, bool &downloading)
{
    downloadDone = quint64(m_BytesReceived);
    downloadTotal = m_BytesTotal < 0 ? 0 : quint64(m_BytesTotal);
    // Clamped at zero in case the received count has dropped since the previous call.
    speed = quint64(qMax<qint64>(0, m_BytesReceived - m_LastBytes));
    m_LastBytes = m_BytesReceived;
    // When not running, downloading is left as the caller set it, and no poll is counted.
    if (m_TaskState != TASK_RUNNING || !m_Reply)
        return;
    // Polls come once a second: the stallSeconds()-th poll in a row without data ends the attempt.
    if (m_IdleTicks++ < stallSeconds() - 1)
        downloading = true;
    else
        retryDownload(QStringLiteral("file %1 timed out").arg(m_Url));
}

void DownloadTaskSpecification::cancel()
{
    TaskSpecification::cancel();
    // A task that is not running keeps its state; only a running one drops its transfer.
    if (m_TaskState != TASK_RUNNING)
        return;
    stopDownload();
    setCanceled();
}

void DownloadTaskSpecification::handleOtherTaskCancelled(TaskSpecification *other)
{
    Q_UNUSED(other);
    if (m_Reply) {
        emit message(QStringLiteral("Abort downloading %1").arg(m_Url));
        stopDownload();
    }
    // The task fails even when no transfer was running.
    setFailed();
}

void DownloadTaskSpecification::reset()
{
    stopDownload();
    // Retries are cleared after the stop, so the next execute() has all its attempts again.
    m_Retries = 0;
    TaskSpecification::reset();
}

bool DownloadTaskSpecification::endedEarly()
{
    // Qt ends a reply whose connection closed at an unlucky moment as if it were complete, so
    // the body is held against the length the server announced. A compressed transfer announces
    // the compressed length, which says nothing about the bytes Qt hands over.
    const QVariant announced = m_Reply->header(QNetworkRequest::ContentLengthHeader);
    const QByteArray encoding = m_Reply->rawHeader("Content-Encoding").trimmed().toLower();
    // A missing Content-Length, or an encoding such as gzip, skips the check; otherwise, for
    // example, 700 bytes against an announced 1000 restart the attempt.
    if (!announced.isValid() || !(encoding.isEmpty() || encoding == "identity")
        || announced.toLongLong() == m_BytesReceived)
        return false;
    retryDownload(QStringLiteral("%1 ended after %2 of %3 bytes")
                      .arg(m_Url).arg(m_BytesReceived).arg(announced.toLongLong()));
    return true;
}
