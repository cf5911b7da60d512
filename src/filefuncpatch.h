// Worker side of a patch task: applies a downloaded patch to an installed file.
#pragma once

#include "slowfileopfunc.h"

class FileFuncPatch : public SlowFileOpFunc
{
    Q_OBJECT
public:
    FileFuncPatch(const QString &source, const QString &patch, const QString &destination);

    // The result of patchFile() on the stored paths.
    bool run() override;
    // Writes dst from src and patch; true on success. dst is left unwritten on failure.
    bool patchFile(const QString &src, const QString &patch, const QString &dst);
};
