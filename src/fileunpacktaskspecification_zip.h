// Background task that copies a downloaded file through zlib's gzip reader.
#pragma once

#include "slowfileopspecification.h"

class FileUnpackTaskSpecification_zip : public SlowFileOpSpecification
{
    Q_OBJECT
public:
    // Fails with "Could not unzip '<source>' to '<destination>'", leaving no destination; on
    // success the destination is journalled as created when rollback is not null.
    FileUnpackTaskSpecification_zip(RollbackDataList *rollback, const QString &source,
                                    const QString &destination, QObject *parent, qreal weight);

    ASyncFunc *createFunc() override;
};
