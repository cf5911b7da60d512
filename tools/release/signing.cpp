// Detached signature files over whole files.
#include "signing.h"

#include <QByteArray>

#include "fileio.h"
#include "rsakey.h"

namespace release {

std::unique_ptr<RsaKey> loadPrivateKey(const QString& path, QString* error)
{
    std::unique_ptr<RsaKey> key = RsaKey::load(path, error);
    if (key && !key->isPrivate()) {
        *error = QStringLiteral("%1 is a public key; signing needs the private key").arg(path);
        return nullptr;
    }
    return key;
}

bool signFile(const RsaKey& key, const QString& file, QString* error)
{
    QByteArray data;
    if (!readWholeFile(file, &data, error))
        return false;
    const QByteArray signature = key.sign(data);
    if (signature.isEmpty()) {
        *error = QStringLiteral("could not sign %1").arg(file);
        return false;
    }
    return writeFileAtomically(file + ".sig", signature, error);
}

bool verifyFile(const RsaKey& key, const QString& file, QString* error)
{
    QByteArray data, signature;
    if (!readWholeFile(file, &data, error) || !readWholeFile(file + ".sig", &signature, error))
        return false;
    if (!key.verify(data, signature)) {
        *error = QStringLiteral("signature of %1 does not verify with this key").arg(file);
        return false;
    }
    return true;
}

} // namespace release
