// Detached signatures: FILE.sig beside FILE, as the updater looks for them.
#pragma once

#include <QString>

#include <memory>

namespace release {

class RsaKey;

// Loads a key that can sign; a public key or an unreadable file is refused with a reason.
std::unique_ptr<RsaKey> loadPrivateKey(const QString& path, QString* error);
// Writes the signature of `file` to file + ".sig".
bool signFile(const RsaKey& key, const QString& file, QString* error);
// Checks file + ".sig" against `file`; false with a reason when it is missing or does not verify.
bool verifyFile(const RsaKey& key, const QString& file, QString* error);

} // namespace release
