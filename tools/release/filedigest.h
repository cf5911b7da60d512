// SHA-512 and size of a file, as the updater compares them.
#pragma once

#include <QString>

namespace release {

struct FileDigest {
    QString sha512; // lower-case hexadecimal
    qint64 size = -1;
};

// Reads the file once; false with a reason when it cannot be read completely.
bool digestFile(const QString& path, FileDigest* digest, QString* error);

} // namespace release
