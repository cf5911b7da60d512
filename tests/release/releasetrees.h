// Build trees of two client versions made from the fixture programs, a release built from
// them, and the updater's view of its manifests.
#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "releasetestenv.h"

namespace releasetest {

// Contents directories of version 100 ("old"), 90 ("older") and 110 ("new") below `root`:
// an ELF library and a Mach-O program at two versions, texts, a nested directory, a file and
// a directory that vanish, empty files and non-ASCII names.
void makeBuildTrees(const QString& root);

// The arguments of a build of 110 from the trees of makeBuildTrees, signed with `key`.
QStringList buildArgs(const QString& root, const QString& key, const QString& out);

// Unpacks NAME._lzma2_ of a version directory into `plain`; true on success.
bool unpackManifest(const QString& versionDir, const QString& name, const QString& plain);

QString sha512Of(const QByteArray& data);

// The value of a manifest line split into its fields, as the updater splits it.
QStringList fields(QSettings& ini, const QString& section, const QString& key);

// One release built for the whole suite; tests that change something build their own.
class ReleaseBuildTest : public ReleaseTest {
protected:
    // Makes a key, the build trees and release 110 in server/, and unpacks both manifests
    // beside them.
    static void SetUpTestSuite();
    static void TearDownTestSuite() { delete s_Dir; }

    static QString root() { return s_Dir->path(); }
    static QString key() { return root() + "/key/private.pem"; }
    static QString version() { return root() + "/server/110"; }
    static QString server(const QString& section, const QString& key)
    {
        return version() + '/' + section + '/' + key;
    }

    static QTemporaryDir* s_Dir;
    static QString s_BuildOutput;
};

} // namespace releasetest
