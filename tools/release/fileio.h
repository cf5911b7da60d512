// Whole-file reads and writes with failures as one-line reasons.
#pragma once

#include <QByteArray>
#include <QString>

namespace release {

// Reads the whole file into *data; false with a reason naming the path otherwise.
bool readWholeFile(const QString& path, QByteArray* data, QString* error);

enum class WriteMode {
    Replace,   // an existing file is replaced
    NewFile,   // an existing file is refused
    NewSecret, // as NewFile, and only the owner may read the new file
};

// Writes `data` to a temporary file beside `path` and renames it into place, so that `path`
// is either untouched or complete.
bool writeFileAtomically(const QString& path, const QByteArray& data, QString* error,
                         WriteMode mode = WriteMode::Replace);

} // namespace release
