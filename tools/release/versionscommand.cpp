// Builds the Versions message from CHANNEL=NUMBER:DISPLAY arguments.
#include "versionscommand.h"

#include <QSet>
#include <QTextStream>

#include <string>

#include "UpdateMessage.pb.h"
#include "commandline.h"
#include "fileio.h"

namespace release {
namespace {

// The channels the updater asks for; any other name would never be read.
const QStringList kChannels = {"stable", "beta", "alpha"};

bool parsePositiveInt32(const QString& text, int32_t* value)
{
    bool ok = false;
    const qlonglong number = text.toLongLong(&ok);
    if (!ok || number <= 0 || number > INT32_MAX || text.startsWith('+'))
        return false;
    *value = int32_t(number);
    return true;
}

bool addChannel(const QString& arg, QSet<QString>* seen, com::orvane::update::Versions* versions,
                QString* error)
{
    // The colon is searched for only after the equals sign, so the display text may itself contain
    // colons: "beta=42:4.2 RC" gives name "beta", number 42, display "4.2 RC".
    const int equals = arg.indexOf('=');
    const int colon = arg.indexOf(':', equals + 1);
    const QString name = arg.left(equals);
    int32_t number = 0;
    // When there is no equals sign, equals is -1 and the check fails here. The size test rejects
    // an empty display such as "beta=42:".
    if (equals < 0 || colon < 0 || colon + 1 >= arg.size() ||
        !parsePositiveInt32(arg.mid(equals + 1, colon - equals - 1), &number)) {
        *error =
            QStringLiteral("'%1' is not CHANNEL=NUMBER:DISPLAY with a positive NUMBER").arg(arg);
        return false;
    }
    if (!kChannels.contains(name)) {
        *error = QStringLiteral("unknown channel '%1' (the updater reads %2)")
                     .arg(name, kChannels.join(", "));
        return false;
    }
    // Rejecting a repeat before anything is added means each channel appears at most once in the
    // message.
    if (seen->contains(name)) {
        *error = QStringLiteral("channel %1 given twice").arg(name);
        return false;
    }
    seen->insert(name);
    com::orvane::update::Channel* channel = versions->add_channels();
    channel->set_name(name.toStdString());
    channel->set_version_number(number);
    channel->set_version_string(arg.mid(colon + 1).toStdString());
    return true;
}

} // namespace

int runVersions(const ParsedArgs& args, QString* error)
{
    com::orvane::update::Versions versions;
    int32_t license = 0;
    // An absent flag leaves the id at 0. "0" is accepted separately because parsePositiveInt32
    // rejects zero.
    if (args.flag("--license") && !parsePositiveInt32(args.value("--license"), &license) &&
        args.value("--license") != QLatin1String("0")) {
        *error = QStringLiteral("--license needs a number from 0 to 2147483647");
        // Bad arguments return 2, while encoding or write failures return 1.
        return 2;
    }
    versions.set_licenseagreementid(license);
    QSet<QString> seen;
    // Channels are added in argument order, and the first bad argument stops the run before any
    // file is written.
    for (const QString& arg : args.positionals) {
        if (!addChannel(arg, &seen, &versions, error))
            return 2;
    }
    std::string bytes;
    if (!versions.SerializeToString(&bytes))
        return *error = QStringLiteral("could not encode the answer"), 1;
    const QString out = args.value("--out");
    if (!writeFileAtomically(out, QByteArray(bytes.data(), int(bytes.size())), error))
        return 1;
    QTextStream(stdout) << "wrote " << out << " (" << bytes.size() << " bytes, "
                        << versions.channels_size() << " channels)\n";
    return 0;
}

} // namespace release
