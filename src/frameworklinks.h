// Repairs the links by which the client bundle's tool applications find the shared frameworks.
#pragma once

#include <QString>

class FrameworkLinks
{
public:
    // For each tool application below installDir + "SharedSupport/" (installDir is the client
    // bundle's Contents/ with trailing "/"), makes the missing relative links to the client's
    // Qt libraries, quazip and web engine resources. A link is made only where its target
    // exists (a dangling link of ours is replaced then); every other name is left alone.
    static void repair(const QString& installDir);

    // Makes the relative link linkPath -> target unless something else lies at linkPath or the
    // target does not exist from linkPath's directory. True when a link was made.
    static bool linkIfTargetExists(const QString& target, const QString& linkPath);
};
