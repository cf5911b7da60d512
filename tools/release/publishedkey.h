// Keeps a server tree signed with one key.
#pragma once

#include <QString>

namespace release {

class RsaKey;

// True when no version below `serverDir` is published yet, or when the newest published
// version's client manifest verifies with `key`; otherwise false with a reason: the updaters
// in the field hold the key that signed the earlier versions.
bool matchesPublishedKey(const QString& serverDir, const RsaKey& key, QString* error);

} // namespace release
