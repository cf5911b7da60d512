// File copy on a worker thread.
#include "filecopyfunc.h"

#include <QDebug>
#include <QFile>

FileCopyFunc::FileCopyFunc(const QString &source, const QString &destination)
    : SlowFileOpFunc(source, destination)
{
}

bool FileCopyFunc::run()
{
    qDebug() << "run" << m_Source << m_Destination;
    // Streamed by hand: QFile::copy() writes through a temporary file of its own beside the
    // destination, which a killed process would leave behind in the installation.
    QFile in(m_Source), out(m_Destination);
    if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return false;
    QByteArray buffer(kChunk, Qt::Uninitialized);
    bool ok = true;
    for (qint64 got; ok && (got = in.read(buffer.data(), kChunk)) != 0;)
        ok = got > 0 && out.write(buffer.constData(), got) == got;
    out.close();
    ok = ok && out.error() == QFileDevice::NoError;
    if (!ok)
        QFile::remove(m_Destination);
    return ok;
}
