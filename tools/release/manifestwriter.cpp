// The manifests are written with QSettings, so that the updater's QSettings reads back exactly
// what was meant, escapes included.
#include "manifestwriter.h"

#include <QSettings>

#include "enginecalls.h"
#include "fileio.h"
#include "manifestformat.h"
#include "releaseplan.h"
#include "rsakey.h"

namespace release {
namespace {

// Builds the 5-field form HASH::SIZE::HASH::SIZE::NAME that readFile and readPatch accept. For a
// patch line the second digest slot holds the patch's source.
QString fields(const FileDigest& server, const FileDigest& installed, const QString& name)
{
    return QStringList{server.sha512, QString::number(server.size), installed.sha512,
                       QString::number(installed.size), name}
        .join(kFieldSeparator);
}

// When `updaterOnly` is set, only files marked forUpdater are written. Each file opens its own
// group, so lines of the same section collect under one [section] heading.
void writeFiles(QSettings& ini, const ReleasePlan& plan, bool updaterOnly)
{
    for (const FilePlan& file : plan.files) {
        if (updaterOnly && !file.forUpdater)
            continue;
        ini.beginGroup(file.section);
        ini.setValue(file.key, fields(file.container, file.installed, file.name));
        for (const PatchPlan& patch : file.patches) {
            // Only patches that passed the size test are written, since the others were removed
            // from the stage.
            if (patch.kept)
                ini.setValue(patch.key, fields(patch.patch, patch.source, file.name));
        }
        ini.endGroup();
    }
}

void writeClientExtras(QSettings& ini, const ReleasePlan& plan)
{
    ini.beginGroup(kDeleteSection);
    for (auto it = plan.deletions.begin(); it != plan.deletions.end(); ++it)
        ini.setValue(it.key(), it.value() ? 2 : 1);
    ini.endGroup();
    const QMap<QString, QVariant>* commands[] = {&plan.preInstall, &plan.postInstall};
    const QString groups[] = {kPreInstallSection, kPostInstallSection};
    for (int i = 0; i < 2; ++i) {
        ini.beginGroup(groups[i]);
        for (auto it = commands[i]->begin(); it != commands[i]->end(); ++it)
            ini.setValue(it.key(), it.value());
        ini.endGroup();
    }
}

bool writeOne(const ReleasePlan& plan, const QString& name, const RsaKey& key,
              const QString& stageDir, const QString& scratchDir, QString* error)
{
    const QString path = scratchDir + '/' + name;
    {
        QSettings ini(path, QSettings::IniFormat);
        ini.setValue(kVersionKey, plan.version);
        ini.setValue(kDisplayKey, plan.display);
        writeFiles(ini, plan, name == kUpdaterManifest);
        if (name == kClientManifest)
            writeClientExtras(ini, plan);
        ini.sync();
        if (ini.status() != QSettings::NoError)
            return *error = QStringLiteral("cannot write %1").arg(path), false;
    }
    QByteArray text;
    if (!readWholeFile(path, &text, error))
        return false;
    // The signature covers the unpacked text, which is why verifiers unpack before they verify.
    // The .sig file is written before the packed copy goes to the stage.
    const QByteArray signature = key.sign(text);
    if (signature.isEmpty())
        return *error = QStringLiteral("could not sign %1").arg(name), false;
    return writeFileAtomically(stageDir + '/' + name + kSignatureSuffix, signature, error) &&
           packFile(path, stageDir + '/' + name + kPackedSuffix, error);
}

} // namespace

bool writeManifests(const ReleasePlan& plan, const RsaKey& key, const QString& stageDir,
                    const QString& scratchDir, QString* error)
{
    for (const QString& name : manifestNames()) {
        if (!writeOne(plan, name, key, stageDir, scratchDir, error))
            return false;
    }
    return true;
}

} // namespace release
