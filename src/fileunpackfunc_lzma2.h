// Worker side of the LZMA2 unpack task: decodes a compressed file container.
#pragma once

#include "slowfileopfunc.h"

class FileUnpackFunc_lzma2 : public SlowFileOpFunc
{
    Q_OBJECT
public:
    // With maxBytes >= 0 only a plain container of at most maxBytes, packed and unpacked, is
    // decoded (for files whose authenticity is checked only after unpacking).
    FileUnpackFunc_lzma2(const QString &source, const QString &destination, qint64 maxBytes = -1);

    // The result of unpackFile() on the stored paths, after the bound check when one is set.
    bool run() override;
    // Decodes the container src into dst; true on success. A partly written dst may remain.
    bool unpackFile(const QString &src, const QString &dst);
    // True when src is a plain container of at most maxBytes packed and unpacked; otherwise emits
    // a message that says why not.
    bool isSmallPlainContainer(const QString &src, qint64 maxBytes);

private:
    qint64 m_MaxBytes;
};
