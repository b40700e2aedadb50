// SPDX-License-Identifier: MIT
#include "configcommand.h"

#include "checkoptions.h"
#include "consoleoutput.h"
#include "vavsettings.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <QJsonObject>
#include <QJsonValue>

namespace {

// Shows the settings a check would use, without running one. Run gets them from ReadCheckSettings,
// gives each a text form and a JSON form, and prints either one JSON object or "name: value
// (source)" lines. The name of a setting is also the key under which its source is looked up, so
// it has to match the option's name.
class ConfigCommand : public Command
{
public:
    // The check options, so that their effect can be seen; --log changes nothing here.
    QList<QCommandLineOption> Options() const override { return checkOptions.All(); }

    int Run(const QCommandLineParser& parser, const QStringList& arguments) override
    {
        // The whole list is compared, so no word, a different word and an extra word after "show"
        // are all refused.
        if (arguments != QStringList{QStringLiteral("show")})
            return UsageError(QStringLiteral("config"), QStringLiteral("config takes one word: show"));
        CheckSettings settings;
        QString error;
        if (!ReadCheckSettings(parser, checkOptions, &settings, &error))
            return UsageError(QStringLiteral("config"), error);

        // Each setting as text and as a JSON value; null in JSON where the text says why there is none.
        struct Shown
        {
            // Null only between orNone() and named(), which fills it in.
            const char* name;
            QString text;
            QJsonValue json;
        };
        // An empty value becomes a reason for the reader and null for a program: without a CA file
        // the text says "(none: the system CAs only)" and the JSON value is null.
        auto orNone = [](const QString& value, const QString& none) {
            return Shown{nullptr, value.isEmpty() ? none : value, value.isEmpty() ? QJsonValue() : QJsonValue(value)};
        };
        auto named = [](const char* name, Shown shown) {
            shown.name = name;
            return shown;
        };
        const QString none = QStringLiteral("(none)");
        // An empty host means the library's default applies, so that default is shown rather than
        // "(none)".
        const QString cloudHost = settings.cloudHost.isEmpty() ? QStringLiteral(VAVIRADUR_DEFAULT_CLOUD_HOST) : settings.cloudHost;
        const QString legacyHost = settings.legacyHost.isEmpty() ? QStringLiteral(VAVIRADUR_DEFAULT_LEGACY_HOST) : settings.legacyHost;
        const QString signature = settings.cloudSignature.isEmpty() ? QStringLiteral("TC3-HMAC-SHA256") : settings.cloudSignature;
        const QString plainHttp = settings.legacyPlainHttp ? QStringLiteral("true") : QStringLiteral("false");
        // The text output keeps this order. QJsonObject sorts its keys, so the JSON output does
        // not.
        const QList<Shown> shown{
            named("app-id", orNone(settings.appId, none)),
            named("secret-id", orNone(settings.secretId, none)),
            // Masked whole: not even its length or last characters are shown.
            named("secret-key", orNone(settings.secretKey.isEmpty() ? QString() : QStringLiteral("********"), none)),
            Shown{"cloud-host", cloudHost, cloudHost},
            Shown{"legacy-host", legacyHost, legacyHost},
            Shown{"legacy-plain-http", plainHttp, settings.legacyPlainHttp},
            Shown{"cloud-signature", signature, signature},
            named("ca-file", orNone(settings.caFile, QStringLiteral("(none: the system CAs only)"))),
            settings.timeoutMs > 0 ? Shown{"timeout-ms", QString::number(settings.timeoutMs), settings.timeoutMs}
                                   : Shown{"timeout-ms", QStringLiteral("(the library's own limit)"), QJsonValue()},
        };
        // A setting without an entry in sources was given nowhere, so its default holds.
        auto source = [&settings](const char* name) {
            return settings.sources.value(QLatin1String(name), QStringLiteral("built-in default"));
        };
        // isFile() is false for a folder of that name, which then counts as absent.
        const bool configExists = QFileInfo(settings.configPath).isFile();

        if (settings.json) {
            QJsonObject values;
            for (const Shown& setting : shown)
                values.insert(QLatin1String(setting.name), QJsonObject{{QStringLiteral("value"), setting.json},
                                                                       {QStringLiteral("source"), source(setting.name)}});
            const QJsonObject object{
                {QStringLiteral("config-file"), QJsonObject{{QStringLiteral("path"), settings.configPath}, {QStringLiteral("exists"), configExists}}},
                {QStringLiteral("profile"), settings.profileName},
                {QStringLiteral("settings"), values},
            };
            // JsonLine already ends with the line break.
            WriteOut(QString::fromUtf8(JsonLine(object)));
            return ExitStatus::Ok;
        }
        // Path and mark go into one arg() call, so a percent sign followed by a digit in the path
        // is not taken for a placeholder. The JSON branch needs no EscapeControls because JsonLine
        // escapes for it.
        QString text = QStringLiteral("config-file: %1%2\n").arg(EscapeControls(settings.configPath), configExists ? QString() : QStringLiteral(" (absent)"));
        text += QStringLiteral("profile: %1\n").arg(EscapeControls(settings.profileName));
        for (const Shown& setting : shown)
            text += QStringLiteral("%1: %2 (%3)\n").arg(QLatin1String(setting.name), EscapeControls(setting.text), EscapeControls(source(setting.name)));
        WriteOut(text);
        return ExitStatus::Ok;
    }

private:
    // Serves both Options() and ReadCheckSettings, so what was parsed and what is read are the
    // same options.
    CheckOptions checkOptions;
};

} // namespace

std::unique_ptr<Command> MakeConfigCommand()
{
    return std::make_unique<ConfigCommand>();
}
