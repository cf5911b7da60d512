// One row per command: its grammar, its help text and its handler.
#include "commandtable.h"

#include "buildcommand.h"
#include "checkcommand.h"
#include "inspectcommand.h"
#include "keycommands.h"
#include "versionscommand.h"

namespace release {
namespace {

// Entries fill CommandSpec in order: name, positionals, options, summary, details, handler. Each
// option fills OptionSpec as name, valueName, required, repeatable, help. keygen takes no options,
// only the target directory.
CommandSpec keygenCommand()
{
    return {"keygen",
            {"DIR"},
            {},
            "make a signing key pair",
            "Writes a new RSA key pair of the form the updater checks: DIR/private.pem (PKCS#1,\n"
            "readable by its owner only; keep it secret) and DIR/public.der (the 140-byte\n"
            "PKCS#1 public key to build into the updater with -DOV3_PUBLIC_KEY=DIR/public.der).\n"
            "An existing key is never overwritten.",
            runKeygen};
}

CommandSpec signCommand()
{
    // "FILE..." makes sign variadic, so at least one file is needed; --key is required and may be
    // given once only.
    return {"sign",
            {"FILE..."},
            {{"--key", "PRIVATE", true, false, "private key (PEM or DER, PKCS#1 or PKCS#8)"}},
            "sign files",
            "Writes FILE.sig beside each FILE: the raw RSASSA-PSS signature (SHA-1, 8-byte\n"
            "salt) that the updater checks. Signing the same file twice gives the same bytes.",
            runSign};
}

CommandSpec verifyCommand()
{
    // Same grammar as sign, but the key may be public or private, and the handler loads it
    // accordingly.
    return {"verify",
            {"FILE..."},
            {{"--key", "KEY", true, false, "public key (public.der) or the private key"}},
            "check signatures",
            "Checks FILE.sig against each FILE as the updater does; fails at the first\n"
            "signature that is missing or does not verify.",
            runVerify};
}

CommandSpec versionsCommand()
{
    // The positional is variadic, so one or more channel entries are needed; --license is optional
    // and single.
    return {"versions",
            {"CHANNEL=NUMBER:DISPLAY..."},
            {{"--out", "FILE", true, false, "where to write the answer"},
             {"--license", "N", false, false, "license agreement id of the answer (default 0)"}},
            "write the version service's answer",
            "Writes the answer of the version service (a serialized Versions message) that\n"
            "names the version each channel offers, e.g. stable=1234:3.1.4 beta=1240:3.1.5-beta.\n"
            "CHANNEL is stable, beta or alpha; NUMBER is the version directory on the update\n"
            "server; DISPLAY is what users see. Serve FILE as a static file at /ov3-client-2.",
            runVersions};
}

CommandSpec buildCommand()
{
    // build has no positionals, so any bare argument is refused as unexpected. --old is its only
    // repeatable option, and --skip-links is a flag because its value name is empty.
    return {"build",
            {},
            {{"--key", "PRIVATE", true, false, "private key that signs the manifests"},
             {"--version", "NUMBER", true, false, "version number (the directory on the server)"},
             {"--display", "TEXT", true, false, "version as users see it, e.g. 3.1.5"},
             {"--new", "CONTENTS", true, false, "Contents directory of the new client bundle"},
             {"--old", "NUMBER=CONTENTS", false, true, "an installed version to patch from"},
             {"--release", "FILE", false, false, "release description (see docs/releasing.md)"},
             {"--skip-links", "", false, false, "leave symbolic links in the bundles out"},
             {"--out", "SERVERDIR", true, false, "the update server's tree"}},
            "make a signed release from build trees",
            "Writes SERVERDIR/NUMBER: a container of every file of --new, a patch from each\n"
            "distinct old version of a file where it is at most 7/8 of the container, the\n"
            "client manifest ov3_client_macosx.ini and the updater manifest update_macosx.ini,\n"
            "packed and signed. Everything is made in a hidden directory beside the target\n"
            "and renamed into place only after it has passed the checks of 'check'.\n"
            "Files below SharedSupport/ go to the section common_client, the others to\n"
            "client unless the release description says otherwise; files an old version has\n"
            "and the new one lacks are deleted. Building the same inputs twice gives the\n"
            "same bytes.",
            runBuild};
}

CommandSpec checkCommand()
{
    // --installed is repeatable, giving one download report per installation; one version
    // directory is required.
    return {"check",
            {"SERVERDIR/NUMBER"},
            {{"--key", "KEY", true, false, "public key (public.der) or the private key"},
             {"--installed", "CONTENTS", false, true,
              "an installation: report what it would download"}},
            "verify a published release",
            "Verifies a version directory as the updater will use it: both manifest\n"
            "signatures, every manifest line, every file's hash and size, every container\n"
            "unpacking to its installed hash, and nothing else in the directory. Patches\n"
            "are applied to the installed files given with --installed whose hash they\n"
            "name; for each installation the files it would download are listed.",
            runCheck};
}

CommandSpec inspectCommand()
{
    // inspect takes exactly one manifest and no options besides help.
    return {"inspect", {"MANIFEST"}, {}, "summarise a manifest",
            "Prints a manifest (packed as NAME._lzma2_ or plain) by section: each file with\n"
            "its installed and server size and the patches that lead to it, then deletions\n"
            "and commands, and last every line the updater would skip or misread.",
            runInspect};
}

} // namespace

// The handle points into this table. `ParsedArgs::command` and `findCommand` results point into it
// too, which stays valid because the static is built once and never changes.
const std::vector<CommandSpec>& commandTable()
{
    // The order here is the order of the tool's command list in `toolHelp`.
    static const std::vector<CommandSpec> table = {keygenCommand(), signCommand(),
                                                   verifyCommand(), versionsCommand(),
                                                   buildCommand(),  checkCommand(),
                                                   inspectCommand()};
    return table;
}

} // namespace release
