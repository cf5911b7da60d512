// Background task that writes a new file from an installed file and a downloaded patch.
#pragma once

#include "slowfileopspecification.h"

class FileTaskSpecification_patch : public SlowFileOpSpecification
{
    Q_OBJECT
public:
    // Fails with "Could not patch '<source>' to '<destination>'"; on success the destination is
    // journalled as created when rollback is not null.
    FileTaskSpecification_patch(RollbackDataList *rollback, const QString &source,
                                const QString &patch, const QString &destination,
                                QObject *parent, qreal weight);

    ASyncFunc *createFunc() override;
};
