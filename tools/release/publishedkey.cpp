// Verifies the newest published client manifest with the key about to sign a new one.
#include "publishedkey.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include "enginecalls.h"
#include "fileio.h"
#include "manifestformat.h"
#include "releaseinputs.h"
#include "rsakey.h"

namespace release {
namespace {

// The highest numbered directory that holds a signed, packed client manifest, or 0.
int newestPublished(const QDir& server)
{
    // A directory counts only when it holds both the packed manifest and its signature, so a
    // half-written version is passed over.
    int newest = 0;
    for (const QString& name : server.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const int version = parseVersionNumber(name);
        const QString manifest = server.filePath(name + '/' + kClientManifest);
        if (version > newest && QFileInfo::exists(manifest + kPackedSuffix) &&
            QFileInfo::exists(manifest + kSignatureSuffix))
            newest = version;
    }
    return newest;
}

} // namespace

bool matchesPublishedKey(const QString& serverDir, const RsaKey& key, QString* error)
{
    const QDir server(serverDir);
    const int newest = newestPublished(server);
    // With nothing published yet, any key may sign the first version.
    if (newest == 0)
        return true;
    const QString manifest = server.filePath(QString::number(newest) + '/' + kClientManifest);
    // The unpacked copy goes into a temporary directory that is removed when `scratch` goes out of
    // scope.
    QTemporaryDir scratch;
    QByteArray text, signature;
    const QString plain = scratch.filePath(kClientManifest);
    // Validity is tested first, so the later calls never get a path in a directory that failed to
    // be created.
    if (!scratch.isValid() || !unpackFile(manifest + kPackedSuffix, plain, error) ||
        !readWholeFile(plain, &text, error) ||
        !readWholeFile(manifest + kSignatureSuffix, &signature, error))
        return false;
    // The check runs against the unpacked text, because the writer signs the manifest before
    // packing it.
    if (!key.verify(text, signature))
        return *error = QStringLiteral("version %1 in %2 is signed with another key than --key")
                            .arg(newest)
                            .arg(serverDir),
               false;
    return true;
}

} // namespace release
