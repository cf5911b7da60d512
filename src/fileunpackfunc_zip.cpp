// Worker side of the gzip copy task: writes the decompressed (or plain) source to the destination.
#include "fileunpackfunc_zip.h"

#include <QDebug>
#include <QFile>

#include <zlib.h>

FileUnpackFunc_Zip::FileUnpackFunc_Zip(const QString &source, const QString &destination)
    : SlowFileOpFunc(source, destination)
{
}

bool FileUnpackFunc_Zip::run()
{
    const bool ok = copyThroughGzip();
    if (!ok)
        QFile::remove(m_Destination);
    qDebug() << "unzipFile" << m_Source << m_Destination << ok;
    return ok;
}

bool FileUnpackFunc_Zip::copyThroughGzip()
{
    QFile out(m_Destination);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    gzFile in = gzopen(m_Source.toUtf8().constData(), "rb");
    if (!in)
        return false;
    gzrewind(in);
    char buffer[BUFFER_SIZE];
    bool ok = true;
    for (;;) {
        const int got = gzread(in, buffer, sizeof(buffer));
        if (got == 0)
            break;
        if (got < 0 || out.write(buffer, got) != got) {
            ok = false;
            break;
        }
    }
    // zlib reports a gzip stream that ends early only here, not through gzread()'s result, and
    // a cut-off download must not pass as the whole file.
    int status = Z_OK;
    gzerror(in, &status);
    if (status != Z_OK)
        ok = false;
    gzclose(in);
    // A failing flush of the last piece shows only here.
    out.close();
    return ok && out.error() == QFileDevice::NoError;
}
