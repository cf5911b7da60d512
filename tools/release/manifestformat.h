// Names and value layout of the manifests the updater reads.
#pragma once

#include <QString>
#include <QStringList>

namespace release {

inline const QString kClientManifest = QStringLiteral("ov3_client_macosx.ini");
inline const QString kUpdaterManifest = QStringLiteral("update_macosx.ini");
inline const QString kPackedSuffix = QStringLiteral("._lzma2_");
inline const QString kSignatureSuffix = QStringLiteral(".sig");
inline const QString kPatchKeyEnd = QStringLiteral("_patch_");
inline const QString kFieldSeparator = QStringLiteral("::");

// Sections with a meaning of their own; every other section holds files.
inline const QString kDeleteSection = QStringLiteral("delete");
inline const QString kPreInstallSection = QStringLiteral("preinstall");
inline const QString kPostInstallSection = QStringLiteral("postinstall");

// Keys of the manifest's general part, which the updater does not read.
inline const QString kVersionKey = QStringLiteral("version");
inline const QString kDisplayKey = QStringLiteral("display");

// Both manifests of a version, client first.
inline QStringList manifestNames()
{
    return {kClientManifest, kUpdaterManifest};
}

} // namespace release
