// Reading single lines of the product manifest into work-list records, refusing what is unsafe.
#include "manifestline.h"

#include <QStringList>

#include <limits>

namespace manifestline {

namespace {

// Marks the two fields of an entry, so neither a key nor a section can hold "::" and still parse.
const QString FIELD_SEPARATOR = QStringLiteral("::");

// Writes *size even when it then returns false. An empty text passes the digit loop but fails in
// toULongLong(), so it is refused too.
bool parseSize(const QString &text, quint64 *size)
{
    bool ok = false;
    // Only digits: toULongLong() would also take a sign, blanks and other bases.
    for (const QChar c : text)
        if (c < '0' || c > '9')
            return false;
    *size = text.toULongLong(&ok, 10);
    // The bound keeps every size within qint64. "18446744073709551615" parses as a quint64 but
    // lies above 2^63 - 1, so it is refused.
    return ok && *size <= quint64(std::numeric_limits<qint64>::max());
}

} // namespace

bool isSafeRelativePath(const QString &path)
{
    if (path.isEmpty() || path.contains('\\'))
        return false;
    // A leading, trailing or doubled "/" yields an empty segment: "/etc" splits into "" and "etc",
    // and "a//b" into "a", "" and "b".
    const QStringList segments = path.split('/');
    for (const QString &segment : segments)
        if (segment.isEmpty() || segment == "." || segment == "..")
            return false;
    return true;
}

bool isSha512(const QString &text)
{
    if (text.size() != 128)
        return false;
    for (const QChar c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

bool parseFileEntry(const QString &section, const QString &key, const QString &value,
                    FileData *download, ReplaceData *replacement)
{
    // With "H::10", f has two fields. With "H::10::::::", it has five, the last three empty.
    const QStringList f = value.split(FIELD_SEPARATOR);
    if ((f.size() != 2 && f.size() != 5) || !isSafeRelativePath(section) ||
        !isSafeRelativePath(key) || !isSha512(f[0]) || !parseSize(f[1], &download->size))
        return false;
    // The download is filled before fields 2 to 4 are checked, so after a false return both
    // records may be partly written.
    download->section = section;
    download->name = key;
    download->sha512 = f[0];
    *replacement = ReplaceData();
    replacement->section = section;
    replacement->name = key;
    // A file installed as downloaded is checked, once installed, against the download's hash.
    replacement->sha512 = f[0];
    replacement->size = download->size;
    if (f.size() == 2)
        return true;
    // Three empty trailing fields mean the same as the two-field form: the file is installed as
    // downloaded.
    if (f[2].isEmpty() && f[3].isEmpty() && f[4].isEmpty())
        return true;
    // From here on the installed file has its own hash, size and name. S2 must be digits even when
    // H2 and N are empty.
    replacement->sha512 = f[2];
    replacement->size = 0;
    replacement->installName = f[4];
    if (!parseSize(f[3], &replacement->size))
        return false;
    // Without an installed name, H2 may be left empty.
    if (f[4].isEmpty())
        return f[2].isEmpty() || isSha512(f[2]);
    return isSha512(f[2]) && isSafeRelativePath(f[4]);
}

bool parsePatchEntry(const QString &section, const QString &key, const QString &value,
                     PatchData *patch)
{
    // All five fields are required, and the record is filled before the checks run.
    const QStringList f = value.split(FIELD_SEPARATOR);
    if (f.size() != 5 || !isSafeRelativePath(section) || !isSafeRelativePath(key))
        return false;
    patch->section = section;
    patch->name = key;
    patch->sha512 = f[0];
    patch->sourceSha512 = f[2];
    patch->targetName = f[4];
    // The checks stop at the first failure, so a later size field may stay unset when this returns
    // false.
    return isSha512(f[0]) && parseSize(f[1], &patch->size) && isSha512(f[2]) &&
           parseSize(f[3], &patch->sourceSize) && isSafeRelativePath(f[4]);
}

} // namespace manifestline
