// One row per command: its grammar, its help text and its handler.
#include "commandtable.h"

#include "keycommands.h"
#include "versionscommand.h"

namespace release {
namespace {

CommandSpec keygenCommand()
{
    return {"keygen", {"DIR"}, {}, "make a signing key pair",
            "Writes a new RSA key pair of the form the updater checks: DIR/private.pem (PKCS#1,\n"
            "readable by its owner only; keep it secret) and DIR/public.der (the 140-byte\n"
            "PKCS#1 public key to build into the updater with -DOV3_PUBLIC_KEY=DIR/public.der).\n"
            "An existing key is never overwritten.",
            runKeygen};
}

CommandSpec signCommand()
{
    return {"sign", {"FILE..."},
            {{"--key", "PRIVATE", true, false, "private key (PEM or DER, PKCS#1 or PKCS#8)"}},
            "sign files",
            "Writes FILE.sig beside each FILE: the raw RSASSA-PSS signature (SHA-1, 8-byte\n"
            "salt) that the updater checks. Signing the same file twice gives the same bytes.",
            runSign};
}

CommandSpec verifyCommand()
{
    return {"verify", {"FILE..."},
            {{"--key", "KEY", true, false, "public key (public.der) or the private key"}},
            "check signatures",
            "Checks FILE.sig against each FILE as the updater does; fails at the first\n"
            "signature that is missing or does not verify.",
            runVerify};
}

CommandSpec versionsCommand()
{
    return {"versions", {"CHANNEL=NUMBER:DISPLAY..."},
            {{"--out", "FILE", true, false, "where to write the answer"},
             {"--license", "N", false, false, "license agreement id of the answer (default 0)"}},
            "write the version service's answer",
            "Writes the answer of the version service (a serialized Versions message) that\n"
            "names the version each channel offers, e.g. stable=1234:3.1.4 beta=1240:3.1.5-beta.\n"
            "CHANNEL is stable, beta or alpha; NUMBER is the version directory on the update\n"
            "server; DISPLAY is what users see. Serve FILE as a static file at /ov3-client-2.",
            runVersions};
}

} // namespace

const std::vector<CommandSpec>& commandTable()
{
    static const std::vector<CommandSpec> table = {keygenCommand(), signCommand(),
                                                   verifyCommand(), versionsCommand()};
    return table;
}

} // namespace release
