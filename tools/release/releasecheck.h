// Checks a published version directory the way the updater will use it.
#pragma once

#include <QHash>
#include <QString>

#include "manifestreader.h"

namespace release {

class RsaKey;

struct CheckSummary {
    Manifest client, updater;
    int serverFiles = 0;
    int patchesApplied = 0; // patches whose source was at hand and gave the target
    int patchesUnapplied = 0;
};

// Both manifests unpack, their signatures verify with `key`, every line is well formed, every
// file the manifests name exists with its hash and size, every container unpacks to the
// installed hash and size, every patch whose source content is in `sources` (SHA-512 -> path)
// applies and gives its target's hash, and no other file lies in `versionDir`.
bool checkRelease(const QString& versionDir, const RsaKey& key,
                  const QHash<QString, QString>& sources, CheckSummary* summary, QString* error);

} // namespace release
