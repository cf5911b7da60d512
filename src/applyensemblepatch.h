// The application's entry to the patch engine: applies one ensemble patch and logs its status.
#pragma once

// Applies the patch file to the old file and writes the new file (NUL-terminated UTF-8 paths).
// True only on success; the new file is written only then. Logs the engine's status, and for the
// common failures a line saying what it means.
bool ApplyEnsemblePatch(const char *oldPath, const char *patchPath, const char *newPath);
