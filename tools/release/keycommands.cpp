// keygen, sign and verify: thin layers over RsaKey and the file helpers.
#include "keycommands.h"

#include <QDir>
#include <QFileInfo>
#include <QTextStream>

#include "commandline.h"
#include "fileio.h"
#include "rsakey.h"
#include "signing.h"

namespace release {

// Both paths are checked before a key is generated, so an existing half of a pair stops the
// command before any work or write.
int runKeygen(const ParsedArgs& args, QString* error)
{
    const QDir dir(args.positionals[0]);
    const QString privatePath = dir.filePath(QStringLiteral("private.pem"));
    const QString publicPath = dir.filePath(QStringLiteral("public.der"));
    for (const QString& path : {privatePath, publicPath}) {
        if (QFileInfo::exists(path) || QFileInfo(path).isSymLink()) {
            *error = QStringLiteral("%1 exists already; keys are never overwritten").arg(path);
            return 1;
        }
    }
    // `mkpath` also succeeds when the directory already exists.
    if (!QDir().mkpath(dir.path())) {
        *error = QStringLiteral("cannot create directory %1").arg(dir.path());
        return 1;
    }
    const std::unique_ptr<RsaKey> key = RsaKey::generate(error);
    // The private key is written first; if writing the public key then fails, the new private key
    // stays on disk.
    if (!key || !writeFileAtomically(privatePath, key->privatePem(), error, WriteMode::NewSecret) ||
        !writeFileAtomically(publicPath, key->publicDer(), error, WriteMode::NewFile))
        return 1;
    QTextStream(stdout) << "wrote " << privatePath << " and " << publicPath << "\n";
    return 0;
}

int runSign(const ParsedArgs& args, QString* error)
{
    // Signing needs a private key, whereas verify below loads either kind through `RsaKey::load`.
    const std::unique_ptr<RsaKey> key = loadPrivateKey(args.value("--key"), error);
    if (!key)
        return 1;
    // Stops at the first file that cannot be signed; signatures already written for earlier files
    // remain.
    for (const QString& file : args.positionals) {
        if (!signFile(*key, file, error))
            return 1;
    }
    return 0;
}

int runVerify(const ParsedArgs& args, QString* error)
{
    const std::unique_ptr<RsaKey> key = RsaKey::load(args.value("--key"), error);
    if (!key)
        return 1;
    for (const QString& file : args.positionals) {
        if (!verifyFile(*key, file, error))
            return 1;
        // A line is printed only after that file's signature verifies, so the output shows how far
        // the check got before any failure.
        QTextStream(stdout) << file << ": signature valid\n";
    }
    return 0;
}

} // namespace release
