// Background task that decodes a downloaded compressed file container.
#pragma once

#include "slowfileopspecification.h"

class FileUnpackTaskSpecification_lzma2 : public SlowFileOpSpecification
{
    Q_OBJECT
public:
    // Fails with "Could not unpack '<source>' to '<destination>'"; on success the destination is
    // journalled as created when rollback is not null.
    FileUnpackTaskSpecification_lzma2(RollbackDataList *rollback, const QString &source,
                                      const QString &destination, QObject *parent, qreal weight);

    // From now on only a plain container of at most maxBytes, packed and unpacked, is accepted:
    // for files that are trusted only after they have been unpacked and checked.
    void acceptOnlyPlainUpTo(qint64 maxBytes) { m_MaxBytes = maxBytes; }

    ASyncFunc *createFunc() override;

private:
    qint64 m_MaxBytes = -1;
};
