// SHA-512 of a whole file, streamed, as the lower-case hexadecimal text the manifest holds.
#pragma once

#include <QByteArray>
#include <QString>

// Reads the file in pieces of chunkSize bytes. On success stores the hash in hexHash and returns
// true; otherwise stores in error "Could not open file <path> for reading" or "could not read
// file <path> correctly" and returns false.
bool sha512OfFile(const QString &path, QByteArray *hexHash, QString *error,
                  qint64 chunkSize = 256 * 1024);
