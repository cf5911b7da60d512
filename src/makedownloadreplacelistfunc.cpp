// Worker of the work-list compilation: compares the product manifest with the installation and
// fills the work lists.
#include "makedownloadreplacelistfunc.h"

#include "configuration.h"
#include "filehash.h"
#include "inidownloadtaskspecification.h"
#include "manifestline.h"
#include "patchfallback.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <thread>

namespace {

// Keys ending in this are patch entries; compileGroup takes them out of each group's keys before
// anything else is compiled.
const QString PATCH_SUFFIX = QStringLiteral("_patch_");
const QString FIELD_SEPARATOR = QStringLiteral("::");
const QString DIR_PLACEHOLDER = QStringLiteral("__OV3_DIR__");
// More readers than this gain nothing on one disk.
const int MAX_HASH_THREADS = 4;

// Also true for a link whose target is missing: it is still there to be replaced or deleted.
bool pathExists(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

} // namespace

MakeDownloadReplaceListFunc::MakeDownloadReplaceListFunc(const Configuration *config,
                                                         WorkLists *lists)
    : m_Lists(lists)
    , m_ClientUpdate(config->m_ClientUpdate)
    , m_TempDir(config->m_TempDir)
    , m_InstallDir(config->m_InstallDir)
{
}

MakeDownloadReplaceListFunc::OsType MakeDownloadReplaceListFunc::osType(const QString &name)
{
    // Matched after lowering the case: "Mac" and "MAC" give OS_MAC, any other name OS_UNKNOWN.
    static const QHash<QString, OsType> types = {{"win32", OS_WIN32}, {"win64", OS_WIN64},
                                                 {"linux32", OS_LINUX32}, {"linux64", OS_LINUX64},
                                                 {"mac", OS_MAC}};
    return types.value(name.toLower(), OS_UNKNOWN);
}

bool MakeDownloadReplaceListFunc::run()
{
    // Each run starts from empty lists and an empty hash cache, and loads the patch names that
    // matchingPatch will pass over.
    m_Lists->clear();
    m_Hashes.clear();
    m_FailedPatches = PatchFallback::remembered(m_TempDir);
    const QString path =
        m_TempDir + "/" + IniDownloadTaskSpecification::manifestName(m_ClientUpdate);
    qDebug() << "prodIni" << path;
    emit message(QStringLiteral("Compiling download and replace list for %1")
                     .arg(m_ClientUpdate ? "client" : "updater"));
    QSettings ini(path, QSettings::IniFormat);
    const QStringList groups = ini.childGroups();
    // m_Total counts every key of every group, patch keys and command keys included, and is the
    // divisor of all progress reports.
    m_Total = 0;
    m_Done = 0;
    for (const QString &group : groups) {
        ini.beginGroup(group);
        m_Total += ini.allKeys().size();
        ini.endGroup();
    }
    // An unreadable manifest or one with no keys in any group ends the run with false before
    // anything is listed.
    if (m_Total == 0 || ini.status() != QSettings::NoError) {
        emit message(QStringLiteral("No files in product ini"));
        return false;
    }
    m_CopyFailed = false;
    // The first group that fails stops the run; a failed updater-file copy lets the remaining
    // groups compile but still makes the result false.
    for (const QString &group : groups)
        if (!compileGroup(ini, group))
            return false;
    return !m_CopyFailed;
}

bool MakeDownloadReplaceListFunc::compileGroup(QSettings &ini, const QString &group)
{
    ini.beginGroup(group);
    QStringList keys = ini.allKeys();
    QStringList patchKeys;
    for (const QString &key : qAsConst(keys))
        if (key.endsWith(PATCH_SUFFIX))
            patchKeys << key;
    for (const QString &key : qAsConst(patchKeys))
        keys.removeOne(key);
    PatchMap patches;
    const bool ok = readPatches(ini, group, patchKeys, &patches);
    // "delete" and the two command groups are chosen by exact name; every other group is read as
    // files, with only that group's patches. A bad patch line skips the group's own lines and
    // fails the run, while bad file or deletion lines are only warned about.
    if (ok && group == "delete")
        compileDeletions(ini, group, keys);
    else if (ok && (group == "preinstall" || group == "postinstall"))
        compileCommands(ini, group, keys);
    else if (ok)
        compileFiles(ini, group, keys, patches);
    ini.endGroup();
    return ok;
}

bool MakeDownloadReplaceListFunc::readPatches(QSettings &ini, const QString &group,
                                              const QStringList &keys, PatchMap *patches)
{
    for (const QString &key : keys) {
        PatchData patch;
        if (!manifestline::parsePatchEntry(group, key, ini.value(key).toString(), &patch)) {
            warnInvalidLine(group, key);
            return false;
        }
        // QMultiMap hands out the newest insert for a key first.
        patches->insert(patch.targetName, patch);
        qDebug() << "ADD PATCH" << patch.targetName << key << patch.sha512 << patch.size
                 << patch.sourceSha512 << patch.sourceSize;
    }
    return true;
}

void MakeDownloadReplaceListFunc::compileDeletions(QSettings &ini, const QString &group,
                                                   const QStringList &keys)
{
    for (const QString &key : keys) {
        step();
        // Unsafe paths are warned about and skipped, and paths absent from the installation are
        // skipped silently; both have already counted their progress step.
        if (!manifestline::isSafeRelativePath(key)) {
            warnInvalidLine(group, key);
            continue;
        }
        if (!pathExists(m_InstallDir + "/" + key))
            continue;
        const int value = ini.value(key).toInt();
        // Values below 10 and exactly 11 are listed, others skipped; only 2 sets the flag. E.g. 0
        // lists with false, 2 with true, 10 and 12 are skipped, 11 lists with false; a non-number
        // reads as 0.
        if (value < 10 || value == 11)
            m_Lists->deletions.append(DeleteData{key, value == 2});
    }
}

void MakeDownloadReplaceListFunc::compileCommands(QSettings &ini, const QString &group,
                                                  const QStringList &keys)
{
    for (const QString &key : keys) {
        // QSettings splits a comma-separated ini value into this list: item 0 holds the systems,
        // item 1 the arguments, item 2 may say optional; an empty value is skipped without a
        // warning.
        const QStringList value = ini.value(key).toStringList();
        qDebug() << "prepostinstall cmd" << key << "v" << value;
        if (value.isEmpty())
            continue;
        const QStringList systems = value[0].split(FIELD_SEPARATOR);
        QStringList args = value.size() >= 2 ? value[1].split(FIELD_SEPARATOR) : QStringList();
        const bool required = !(value.size() >= 3 && value[2] == "optional");
        qDebug() << "--->" << key << "os list" << systems << "args" << args << "required"
                 << required;
        for (QString &arg : args)
            arg.replace(DIR_PLACEHOLDER, m_InstallDir);
        qDebug() << "replaced args: " << args;
        QList<PrePostInstallData> &list =
            group == "preinstall" ? m_Lists->preInstall : m_Lists->postInstall;
        // One entry per OS name that maps to OS_MAC: "mac::win64" adds it once, "mac::MAC" twice,
        // a list without mac not at all. An argument "__OV3_DIR__/a.sh" has already become the
        // installation path plus "/a.sh".
        for (const QString &system : systems)
            if (osType(system) == OS_MAC)
                list.append(PrePostInstallData{key, args, required});
    }
}

void MakeDownloadReplaceListFunc::compileFiles(QSettings &ini, const QString &group,
                                               const QStringList &keys, const PatchMap &patches)
{
    struct Entry {
        QString key;
        FileData download;
        ReplaceData replacement;
    };
    QVector<Entry> entries;
    for (const QString &key : keys) {
        // All lines are parsed first so installed files can be hashed together before any entry is
        // decided; a refused line counts its progress step here, as it never reaches
        // hashInstalled.
        Entry entry{key, {}, {}};
        if (manifestline::parseFileEntry(group, key, ini.value(key).toString(), &entry.download,
                                         &entry.replacement)) {
            entries.append(entry);
        } else {
            step();
            warnInvalidLine(group, key);
        }
    }
    QStringList locals;
    for (const Entry &entry : qAsConst(entries))
        locals << installedPath(entry.replacement);
    hashInstalled(locals);
    for (const Entry &entry : qAsConst(entries))
        compileFile(entry.key, entry.download, entry.replacement, patches);
}

QString MakeDownloadReplaceListFunc::installedPath(const ReplaceData &replacement) const
{
    return m_InstallDir + "/" + replacement.installPath();
}

void MakeDownloadReplaceListFunc::hashInstalled(const QStringList &locals)
{
    // Every installed file the manifest names is read whatever its entry decides, so all are
    // read up front, side by side: reading the installation is most of a compilation's time.
    QStringList present;
    for (const QString &path : locals)
        if (!m_Hashes.contains(path) && pathExists(path))
            present << path;
    // Paths already hashed or missing count as done at once. E.g. m_Done 5 with 10 paths of which
    // 7 are present gives skipped 8; when all 7 are read, m_Done is 15.
    const int skipped = m_Done + locals.size() - present.size();
    // One reader when the core count is unknown (0), and at most four: 2 cores give 2, 16 give 4.
    const int threads = qBound(1, int(std::thread::hardware_concurrency()), MAX_HASH_THREADS);
    const QStringList hashes = sha512OfFiles(present, threads, [&](int finished) {
        m_Done = skipped + finished;
        emit progress(qreal(m_Done) / m_Total);
    });
    for (int i = 0; i < present.size(); ++i)
        m_Hashes.insert(present[i], hashes[i]);
    if (m_Done != skipped + present.size()) {
        m_Done = skipped + present.size();
        emit progress(qreal(m_Done) / m_Total);
    }
}

void MakeDownloadReplaceListFunc::compileFile(const QString &key, FileData download,
                                              ReplaceData replacement, const PatchMap &patches)
{
    const QString name = replacement.installName;
    const QString local = installedPath(replacement);
    // For an installed file a patch whose source hash matches wins; else a file already at its
    // target hash needs nothing, except that in updater mode it is copied into the temporary
    // directory. A missing file, or one matching neither, gets the whole download.
    const bool exists = pathExists(local);
    qDebug() << "CHECK PATCH" << name << exists << patches.contains(name);
    replacement.wholeSha512 = download.sha512;
    replacement.wholeSize = download.size;
    if (exists) {
        const PatchData *patch = name.isEmpty() ? nullptr : matchingPatch(local, name, patches);
        if (patch) {
            // Using a patch, the download takes the patch's name, hash and size while keeping the
            // whole file's in its whole fields; the replacement records the patch name.
            replacement.patchName = patch->name;
            download.wholeName = download.name;
            download.wholeSha512 = download.sha512;
            download.wholeSize = download.size;
            download.name = patch->name;
            download.sha512 = patch->sha512;
            download.size = patch->size;
            qDebug() << "Found patch for" << key << local;
        } else if (hashEquals(local, name.isEmpty() ? download.sha512 : replacement.sha512)) {
            if (!m_ClientUpdate)
                copyUpdaterFile(local, replacement, name.isEmpty() ? download.sha512 : replacement.sha512);
            return;
        }
    }
    queue(key, download, replacement);
}

const PatchData *MakeDownloadReplaceListFunc::matchingPatch(const QString &local,
                                                            const QString &target,
                                                            const PatchMap &patches)
{
    // Walks every patch stored for target; one named in m_FailedPatches is passed over, so it
    // falls back to another patch or to the whole file.
    for (auto it = patches.constFind(target); it != patches.constEnd() && it.key() == target;
         ++it) {
        if (m_FailedPatches.contains(it->name)) {
            qDebug() << "Skipping failed patch" << it->name;
            continue;
        }
        const bool match = hashEquals(local, it->sourceSha512);
        qDebug() << "Check Sig" << local << it->sourceSha512 << "=>" << match;
        if (match)
            return &*it;
    }
    return nullptr;
}

void MakeDownloadReplaceListFunc::queue(const QString &key, const FileData &download,
                                        const ReplaceData &replacement)
{
    // The replacement is always listed; the download is left out when the temporary directory
    // already holds that file with the expected hash.
    m_Lists->replacements.append(replacement);
    if (hashEquals(m_TempDir + "/" + download.name, download.sha512)) {
        qDebug() << "Reusing download:" << key;
        return;
    }
    m_Lists->downloads.append(download);
    qDebug() << "Queueing download:" << key;
}

void MakeDownloadReplaceListFunc::copyUpdaterFile(const QString &local,
                                                  const ReplaceData &replacement,
                                                  const QString &sha512)
{
    const QString target = m_TempDir + "/" + replacement.installPath();
    // Creates the target's folders first; QFile::copy refuses an existing target, which is why
    // that target's hash is checked after a failed copy.
    QDir().mkpath(QFileInfo(target).path());
    // A continued session finds its earlier copy in place.
    const bool ok = QFile::copy(local, target) || hashEquals(target, sha512);
    qDebug() << "Copying updater files:" << local << "to" << target << ok;
    if (!ok) {
        // The new updater would start without this file.
        emit message(QStringLiteral("Could not copy '%1' to '%2'").arg(local, target));
        m_CopyFailed = true;
    }
}

bool MakeDownloadReplaceListFunc::hashEquals(const QString &path, const QString &expected)
{
    // Results are cached per path for the whole run, so a file is read at most once; a missing or
    // unreadable file is cached as an empty string, which never matches, and digests compare
    // without regard to case.
    auto it = m_Hashes.constFind(path);
    if (it == m_Hashes.constEnd()) {
        QByteArray hex;
        QString error;
        it = m_Hashes.insert(path, pathExists(path) && sha512OfFile(path, &hex, &error)
                                       ? QString::fromLatin1(hex)
                                       : QString());
    }
    return !it->isEmpty() && it->compare(expected, Qt::CaseInsensitive) == 0;
}

void MakeDownloadReplaceListFunc::warnInvalidLine(const QString &group, const QString &key)
{
    // The details name only the section; the log keeps which line was refused.
    qDebug() << "Invalid line" << group << key;
    emit message(QStringLiteral("Warning: product ini contains invalid line in section %1")
                     .arg(group));
}

void MakeDownloadReplaceListFunc::step()
{
    // One key done: e.g. the 3rd of 120 keys reports 0.025.
    ++m_Done;
    emit progress(qreal(m_Done) / m_Total);
}
