// Parsing and matching of the fault-injecting proxy's rules.
#include "faultrule.h"

#include <QHash>

namespace {

// Maps the KIND word of a rule to its enum. A word not listed here makes parse fail, so matching
// every path needs "any" written out.
const QHash<QString, FaultRule::Kind> KINDS = {
    {"manifest", FaultRule::Manifest}, {"signature", FaultRule::Signature},
    {"container", FaultRule::Container}, {"patch", FaultRule::Patch},
    {"versions", FaultRule::Versions}, {"any", FaultRule::Any}};

// name -> fault and whether it takes a number (its default when optional)
struct FaultName {
    FaultRule::Fault fault;
    // True where the fault is rejected without ":N"; false where the number may be left out and
    // defaultArg stands.
    bool needsNumber;
    qint64 defaultArg;
};
const QHash<QString, FaultName> FAULTS = {
    {"404", {FaultRule::NotFound, false, 0}},   {"500", {FaultRule::ServerError, false, 0}},
    {"stall", {FaultRule::Stall, true, 0}},     {"drip", {FaultRule::Drip, true, 0}},
    {"reset", {FaultRule::Reset, true, 0}},     {"length", {FaultRule::Length, true, 0}},
    {"corrupt", {FaultRule::Corrupt, false, -1}}};

// Sets the fault and its default argument, then reads an optional number after the first colon.
// "stall" alone fails, "corrupt" alone gives arg -1 and "length:-5" passes, since only Length
// allows a negative number. The result is error.isEmpty(), so error must be empty on entry.
bool parseFault(const QString &fault, FaultRule &rule, QString &error)
{
    const QString name = fault.section(':', 0, 0);
    // Everything after the first colon, so "length:1:2" yields "1:2", which toLongLong rejects.
    const QString number = fault.section(':', 1);
    if (!FAULTS.contains(name)) {
        error = QString("unknown fault '%1'").arg(name);
        return false;
    }
    const FaultName &f = FAULTS[name];
    rule.fault = f.fault;
    rule.arg = f.defaultArg;
    if (number.isEmpty()) {
        if (f.needsNumber)
            error = QString("fault '%1' needs a number (%1:N)").arg(name);
        return error.isEmpty();
    }
    bool ok = false;
    rule.arg = number.toLongLong(&ok);
    // Drip also rejects 0 as its rate, while "stall:0" and "reset:0" are accepted.
    if (!ok || (rule.fault != FaultRule::Length && rule.arg < 0)
        || (rule.fault == FaultRule::Drip && rule.arg == 0))
        error = QString("bad number '%1' for fault '%2'").arg(number, name);
    return error.isEmpty();
}

} // namespace

FaultRule::Kind kindOfPath(const QString &path)
{
    // Checks ".ini._lzma2_" before "._lzma2_" because manifest names also end in "._lzma2_". Thus
    // "a.ini._lzma2_" is Manifest and "b._lzma2_" is Container.
    if (path.endsWith("/ov3-client-2"))
        return FaultRule::Versions;
    if (path.endsWith(".ini._lzma2_"))
        return FaultRule::Manifest;
    if (path.endsWith(".sig"))
        return FaultRule::Signature;
    if (path.endsWith("._lzma2_"))
        return FaultRule::Container;
    if (path.endsWith("._patch_"))
        return FaultRule::Patch;
    return FaultRule::Any;
}

bool FaultRule::parse(const QString &text, FaultRule &rule, QString &error)
{
    // Resets the rule so that no field from an earlier parse carries over.
    rule = FaultRule();
    rule.text = text;
    const int eq = text.indexOf('=');
    if (eq < 0) {
        error = QString("'%1' is not KIND[@TEXT]=FAULT[:N][/TIMES]").arg(text);
        return false;
    }
    const QString target = text.left(eq);
    QString fault = text.mid(eq + 1);
    const QString kind = target.section('@', 0, 0);
    // Everything after the first '@', or empty without one. For "container@foo=reset:100/2" this
    // gives kind Container, pathPart "foo", times 2, fault Reset and arg 100.
    rule.pathPart = target.section('@', 1);
    if (!KINDS.contains(kind)) {
        error = QString("unknown kind '%1'").arg(kind);
        return false;
    }
    rule.kind = KINDS[kind];
    const int slash = fault.indexOf('/');
    if (slash >= 0) {
        bool ok = false;
        rule.times = fault.mid(slash + 1).toInt(&ok);
        if (!ok || rule.times < 1) {
            error = QString("bad count in '%1'").arg(text);
            return false;
        }
        // Cuts "/TIMES" off so parseFault sees only FAULT[:N].
        fault.truncate(slash);
    }
    return parseFault(fault, rule, error);
}

bool FaultRule::parseLines(const QStringList &lines, QList<FaultRule> &rules, QString &error)
{
    // Stops at the first bad line. Rules then holds the lines parsed before it, and error holds
    // parse's reason.
    rules.clear();
    for (const QString &raw : lines) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        FaultRule rule;
        if (!parse(line, rule, error))
            return false;
        rules.append(rule);
    }
    return true;
}

bool FaultRule::matches(const QString &path) const
{
    // Any skips the kind check, so only pathPart decides.
    if (kind != Any && kindOfPath(path) != kind)
        return false;
    return pathPart.isEmpty() || path.contains(pathPart);
}
