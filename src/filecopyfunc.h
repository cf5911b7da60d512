// Worker side of a file copy.
#pragma once

#include "slowfileopfunc.h"

class FileCopyFunc : public SlowFileOpFunc
{
    Q_OBJECT
public:
    FileCopyFunc(const QString &source, const QString &destination);

    // Copies source to destination; fails when the destination already exists. A failed copy
    // leaves no destination.
    bool run() override;

private:
    static const int kChunk = 1 << 20;
};
