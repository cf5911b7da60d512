// Worker side of the gzip copy task: writes the decompressed (or plain) source to the destination.
#pragma once

#include "slowfileopfunc.h"

class FileUnpackFunc_Zip : public SlowFileOpFunc
{
    Q_OBJECT
public:
    FileUnpackFunc_Zip(const QString &source, const QString &destination);

    // Copies the source through zlib's gzip reader, so a file that is not gzip is copied as it
    // is. True on success; on failure the destination is removed.
    bool run() override;

    static constexpr int BUFFER_SIZE = 16384;

private:
    bool copyThroughGzip();
};
