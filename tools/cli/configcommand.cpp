// SPDX-License-Identifier: MIT
#include "configcommand.h"

#include "checkoptions.h"
#include "resultformat.h"
#include "vavsettings.h"

#include <QCommandLineParser>
#include <QFileInfo>

namespace {

class ConfigCommand : public Command
{
public:
    // The check options, so that their effect can be seen; --log and --json change nothing here.
    QList<QCommandLineOption> Options() const override { return checkOptions.All(); }

    int Run(const QCommandLineParser& parser, const QStringList& arguments) override
    {
        if (arguments != QStringList{QStringLiteral("show")})
            return UsageError(QStringLiteral("config"), QStringLiteral("config takes one word: show"));
        CheckSettings settings;
        QString error;
        if (!ReadCheckSettings(parser, checkOptions, &settings, &error))
            return UsageError(QStringLiteral("config"), error);

        QString text;
        auto line = [&text, &settings](const char* name, const QString& value) {
            text += QStringLiteral("%1: %2 (%3)\n")
                        .arg(QLatin1String(name), EscapeControls(value),
                             EscapeControls(settings.sources.value(QLatin1String(name), QStringLiteral("built-in default"))));
        };
        text += QStringLiteral("config-file: %1%2\n")
                    .arg(EscapeControls(settings.configPath),
                         QFileInfo(settings.configPath).isFile() ? QString() : QStringLiteral(" (absent)"));
        text += QStringLiteral("profile: %1\n").arg(EscapeControls(settings.profileName));
        line("app-id", settings.appId.isEmpty() ? QStringLiteral("(none)") : settings.appId);
        line("secret-id", settings.secretId.isEmpty() ? QStringLiteral("(none)") : settings.secretId);
        // Masked whole: not even its length or last characters are shown.
        line("secret-key", settings.secretKey.isEmpty() ? QStringLiteral("(none)") : QStringLiteral("********"));
        line("cloud-host", settings.cloudHost.isEmpty() ? QStringLiteral(VAVIRADUR_DEFAULT_CLOUD_HOST) : settings.cloudHost);
        line("legacy-host", settings.legacyHost.isEmpty() ? QStringLiteral(VAVIRADUR_DEFAULT_LEGACY_HOST) : settings.legacyHost);
        line("legacy-plain-http", settings.legacyPlainHttp ? QStringLiteral("true") : QStringLiteral("false"));
        line("cloud-signature", settings.cloudSignature.isEmpty() ? QStringLiteral("TC3-HMAC-SHA256") : settings.cloudSignature);
        line("ca-file", settings.caFile.isEmpty() ? QStringLiteral("(none: the system CAs only)") : settings.caFile);
        line("timeout-ms", settings.timeoutMs > 0 ? QString::number(settings.timeoutMs) : QStringLiteral("(the library's own limit)"));
        WriteOut(text);
        return ExitStatus::Ok;
    }

private:
    CheckOptions checkOptions;
};

} // namespace

std::unique_ptr<Command> MakeConfigCommand()
{
    return std::make_unique<ConfigCommand>();
}
