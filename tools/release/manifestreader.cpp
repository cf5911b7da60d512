// Group by group, key by key, as the updater's work-list compiler walks a manifest.
#include "manifestreader.h"

#include <QRegularExpression>
#include <QSettings>

#include "manifestformat.h"

namespace release {
namespace {

// Fills `digest` from the two fields and returns whether both are well formed; the fields are
// written even on failure, and the caller then drops the entry. The hash must be exactly 128 hex
// digits and is stored lower-cased. The size must parse as unsigned with no leading '+': "1024"
// passes and "+1024" fails. A value above the qint64 range turns negative in the cast and fails
// the size >= 0 test.
bool parseDigest(const QString& hash, const QString& size, FileDigest* digest)
{
    static const QRegularExpression hex(QStringLiteral("^[0-9a-fA-F]{128}$"));
    bool ok = false;
    digest->size = qint64(size.toULongLong(&ok));
    digest->sha512 = hash.toLower();
    return ok && digest->size >= 0 && !size.startsWith('+') && hex.match(hash).hasMatch();
}

// The value as the updater splits it; a value with a comma is read as a list, which no file
// or patch line may be.
QStringList fieldsOf(const QSettings& ini, const QString& key, bool* isList)
{
    // In the INI format an unquoted comma makes QSettings return a QStringList, and the flag
    // records that so the caller can reject the line.
    const QVariant value = ini.value(key);
    *isList = value.type() == QVariant::StringList;
    // Splitting "HASH::SIZE" gives two fields and a full line gives five; no other count is
    // accepted by the callers.
    return value.toString().split(kFieldSeparator);
}

void readPatch(const QSettings& ini, const QString& group, const QString& key, Manifest* manifest,
               QStringList* problems)
{
    bool isList = false;
    const QStringList f = fieldsOf(ini, key, &isList);
    // f.value(4) gives an empty target when there are fewer than five fields. The size test comes
    // before f[0]…f[3] in the condition, so a short line is reported instead of being indexed out
    // of range.
    ManifestPatch patch{group, key, {}, {}, f.value(4)};
    if (isList || f.size() != 5 || !parseDigest(f[0], f[1], &patch.patch) ||
        !parseDigest(f[2], f[3], &patch.source) || patch.target.isEmpty())
        problems->append(QStringLiteral("[%1] %2: a patch line is HASH::SIZE::SOURCEHASH::"
                                        "SOURCESIZE::TARGET")
                             .arg(group, key));
    else
        manifest->patches.append(patch);
}

void readFile(const QSettings& ini, const QString& group, const QString& key, Manifest* manifest,
              QStringList* problems)
{
    bool isList = false;
    const QStringList f = fieldsOf(ini, key, &isList);
    // twoFields comes from the field count before validation, and `installed` keeps its default
    // for a 2-field line.
    ManifestFile file{group, key, {}, {}, f.value(4), f.size() == 2};
    // The second digest is parsed only for a 5-field line; a 2-field line never touches f[2] or
    // f[3].
    const bool ok = !isList && (f.size() == 2 || f.size() == 5) &&
                    parseDigest(f[0], f[1], &file.server) &&
                    (file.twoFields || parseDigest(f[2], f[3], &file.installed));
    if (!ok)
        problems->append(QStringLiteral("[%1] %2: a file line is HASH::SIZE or HASH::SIZE::"
                                        "HASH::SIZE::NAME")
                             .arg(group, key));
    else
        manifest->files.append(file);
}

void readOther(const QSettings& ini, const QString& group, const QString& key, Manifest* manifest,
               QStringList* problems)
{
    // Accepted deletion values are 0 to 9 and 11, so 2 passes while 10 and 12 are reported. The
    // entry is inserted even when it is reported, and the problem alone makes readManifest fail.
    if (group == kDeleteSection) {
        bool ok = false;
        const int value = ini.value(key).toString().toInt(&ok);
        if (!ok || value < 0 || (value >= 10 && value != 11))
            problems->append(
                QStringLiteral("[delete] %1: not a deletion the updater carries out").arg(key));
        manifest->deletions.insert(key, value);
        return;
    }
    // A command's value is read as a list whose first item must be a non-blank OS list; like
    // deletions, the entry is kept even when reported.
    const QStringList list = ini.value(key).toStringList();
    if (list.isEmpty() || list.first().trimmed().isEmpty())
        problems->append(QStringLiteral("[%1] %2: a command needs an OS list").arg(group, key));
    (group == kPreInstallSection ? manifest->preInstall : manifest->postInstall).insert(key, list);
}

} // namespace

// Only 5-field entries can match, because a 2-field line has no installed name; with duplicate
// entries the first in `files` wins.
const ManifestFile* Manifest::fileNamed(const QString& section, const QString& name) const
{
    for (const ManifestFile& file : files) {
        if (file.section == section && file.name == name && !file.twoFields)
            return &file;
    }
    return nullptr;
}

bool readManifest(const QString& path, Manifest* manifest, QStringList* problems)
{
    QSettings ini(path, QSettings::IniFormat);
    if (ini.status() != QSettings::NoError)
        return problems->append(QStringLiteral("%1 is not an INI file").arg(path)), false;
    // Read outside any group, so these come from the general part; a missing key gives an empty
    // string.
    manifest->version = ini.value(kVersionKey).toString();
    manifest->display = ini.value(kDisplayKey).toString();
    for (const QString& group : ini.childGroups()) {
        ini.beginGroup(group);
        const bool special =
            group == kDeleteSection || group == kPreInstallSection || group == kPostInstallSection;
        for (const QString& key : ini.allKeys()) {
            // A key ending in "_patch_" is read as a patch in every section, the special ones
            // included, because this test comes before the section kind.
            if (key.endsWith(kPatchKeyEnd))
                readPatch(ini, group, key, manifest, problems);
            else if (special)
                readOther(ini, group, key, manifest, problems);
            else
                readFile(ini, group, key, manifest, problems);
        }
        ini.endGroup();
    }
    // Targets are checked only after every group is read, so a patch may come before the file it
    // targets.
    for (const ManifestPatch& patch : manifest->patches) {
        if (!manifest->fileNamed(patch.section, patch.target))
            problems->append(QStringLiteral("[%1] %2: no file of the section is installed as %3")
                                 .arg(patch.section, patch.key, patch.target));
    }
    // A `problems` list that already held entries before the call also makes this return false.
    return problems->isEmpty();
}

} // namespace release
