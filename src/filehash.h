// SHA-512 of a whole file, streamed, as the lower-case hexadecimal text the manifest holds.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

// Reads the file in pieces of chunkSize bytes. On success stores the hash in hexHash and returns
// true; otherwise stores in error "Could not open file <path> for reading" or "could not read
// file <path> correctly" and returns false.
bool sha512OfFile(const QString &path, QByteArray *hexHash, QString *error,
                  qint64 chunkSize = 256 * 1024);

// Hashes every file of paths on up to `threads` threads, the caller's among them. Entry i of the
// result is the lower-case hexadecimal hash of paths[i], or empty when that file could not be
// read (missing, a directory, a dangling link). After each file the caller's thread finishes,
// onProgress (if set) is called on that thread with the number of files finished so far.
QStringList sha512OfFiles(const QStringList &paths, int threads,
                          const std::function<void(int)> &onProgress = {});
