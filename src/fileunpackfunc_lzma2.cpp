// Worker side of the LZMA2 unpack task: decodes a compressed file container.
#include "fileunpackfunc_lzma2.h"

#include <deltapatch/container.h>
#include <deltapatch/streams.h>

#include <QDebug>
#include <QFile>

namespace {

// Magic, checksum and directive (five bytes each at most), the property byte and the size.
constexpr qint64 HEADER_BYTES_MAX = 4 * 5 + 1;

} // namespace

// maxBytes of -1, the default, turns the bound check off.
FileUnpackFunc_lzma2::FileUnpackFunc_lzma2(const QString &source, const QString &destination,
                                           qint64 maxBytes)
    : SlowFileOpFunc(source, destination), m_MaxBytes(maxBytes)
{
}

bool FileUnpackFunc_lzma2::run()
{
    // Checked before decoding, so a container over the bound or of another kind is never decoded.
    if (m_MaxBytes >= 0 && !isSmallPlainContainer(m_Source, m_MaxBytes))
        return false;
    return unpackFile(m_Source, m_Destination);
}

bool FileUnpackFunc_lzma2::unpackFile(const QString &src, const QString &dst)
{
    // Paths are handed to the decoder as UTF-8.
    const bool ok = deltapatch::UnpackContainer(src.toUtf8().constData(), dst.toUtf8().constData());
    qDebug() << "unpackFile" << src << dst << ok;
    return ok;
}

bool FileUnpackFunc_lzma2::isSmallPlainContainer(const QString &src, qint64 maxBytes)
{
    QFile file(src);
    if (!file.open(QIODevice::ReadOnly)) {
        emit message(QStringLiteral("Could not open file %1 for reading").arg(src));
        return false;
    }
    // The packed size comes first, from the file size, before any byte is read.
    if (file.size() > maxBytes) {
        emit message(QStringLiteral("%1 is larger than %2 bytes").arg(src).arg(maxBytes));
        return false;
    }
    // At most HEADER_BYTES_MAX bytes; a shorter file gives a shorter array, and a read that runs
    // past its end fails.
    const QByteArray head = file.read(HEADER_BYTES_MAX);
    deltapatch::ByteSource source(reinterpret_cast<const uint8_t *>(head.constData()),
                                  size_t(head.size()));
    uint32_t magic = 0, checksum = 0, directive = 0, unpacked = 0;
    uint8_t properties = 0;
    // Fields in stream order; && stops at the first failing read, leaving later fields zero. The
    // checksum is read but not compared here.
    const bool read = source.readVarint32(&magic) && source.readVarint32(&checksum) &&
                      source.readVarint32(&directive) && source.read(&properties, 1) &&
                      source.readVarint32(&unpacked);
    if (!read || magic != deltapatch::kContainerMagic || directive != deltapatch::DIRECTIVE_PLAIN) {
        emit message(QStringLiteral("%1 is not a plain compressed file").arg(src));
        return false;
    }
    // Bound on the declared unpacked size: with maxBytes 1000, a 600-byte container declaring 1500
    // unpacked bytes is refused.
    if (qint64(unpacked) > maxBytes) {
        emit message(QStringLiteral("%1 unpacks to more than %2 bytes").arg(src).arg(maxBytes));
        return false;
    }
    return true;
}
