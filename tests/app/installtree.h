// A client installation made on disk for tests, and a snapshot of every entry of a tree.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

struct TreeFile
{
    QString path;       // relative to the tree's root
    QByteArray content; // for a link: its target
    int mode = 0644;
    bool link = false;
};

// Nested directories, executables with their modes, a read-only file, a symbolic link and
// non-ASCII names.
QList<TreeFile> sampleInstallation();
// Writes files below root (directories as needed); false when any of them could not be made.
bool writeTree(const QString &root, const QList<TreeFile> &files);
// One line per entry below root, hidden ones included, sorted: path, kind, permission bits and
// content (or link target). Two equal snapshots mean equal trees, byte for byte and mode for mode.
QStringList snapshot(const QString &root);
QByteArray readAll(const QString &path);

// Makes the disk look full to this process: writes beyond bytes fail (root ignores read-only
// directories, so this is how tests run out of space). Lifted again on destruction.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(quint64 bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    quint64 m_OldSoft;
};
