// SPDX-License-Identifier: MIT
#include "checkoptions.h"

#include "profile.h"
#include "secretkey.h"

#include <QCommandLineParser>

// The long name of an option does double duty: ReadCheckSettings() also uses it as the key in the
// profile and in the map of sources, so renaming an option renames its profile setting. Options
// with a value name as third argument take a value; legacy-plain-http, log's neighbour json and
// the like, which have none, are plain flags.
CheckOptions::CheckOptions()
    : appId(QStringLiteral("app-id"), QStringLiteral("Application id (default: $TENCENTCLOUD_APP_ID)."), QStringLiteral("ID"))
    , secretId(QStringLiteral("secret-id"), QStringLiteral("Secret id (default: $TENCENTCLOUD_SECRET_ID)."), QStringLiteral("ID"))
    , secretKey(QStringLiteral("secret-key"),
                QStringLiteral("Secret key (default: $TENCENTCLOUD_SECRET_KEY); never printed, but other users see "
                               "it in the process list: prefer --secret-key-file."),
                QStringLiteral("KEY"))
    , secretKeyFile(QStringLiteral("secret-key-file"),
                    QStringLiteral("Read the secret key from the first line of FILE (- for standard input); "
                                   "a file others may read is refused."),
                    QStringLiteral("FILE"))
    , profile(QStringLiteral("profile"),
              QStringLiteral("Settings from section [NAME] of the configuration file (default: default)."),
              QStringLiteral("NAME"))
    , cloudHost(QStringLiteral("cloud-host"), QStringLiteral("Cloud face API host."), QStringLiteral("HOST[:PORT]"))
    , legacyHost(QStringLiteral("legacy-host"), QStringLiteral("Legacy comparison endpoint host."), QStringLiteral("HOST[:PORT]"))
    , legacyPlainHttp(QStringLiteral("legacy-plain-http"), QStringLiteral("Send legacy requests over plain HTTP (for a gateway)."))
    , cloudSignature(QStringLiteral("cloud-signature"),
                     QStringLiteral("How compare and live checks are signed: TC3-HMAC-SHA256 (default) or HmacSHA256, "
                                    "the parameter signature, for a gateway that still takes it."),
                     QStringLiteral("METHOD"))
    , caFile(QStringLiteral("ca-file"), QStringLiteral("Also trust the CA certificates in this PEM file."), QStringLiteral("PEM"))
    , timeoutMs(QStringLiteral("timeout-ms"), QStringLiteral("Time limit of one request."), QStringLiteral("N"))
    , log(QStringLiteral("log"), QStringLiteral("Append the library's log lines to FILE."), QStringLiteral("FILE"))
    , json(QStringLiteral("json"), QStringLiteral("One JSON object per check: code, name, score, message, reply, ms; reason and errorCode when it failed."))
{
}

QList<QCommandLineOption> CheckOptions::All() const
{
    // The list a command hands to its parser. A new option has to be added here as well as to the
    // constructor, or the parser does not know it.
    return {appId, secretId, secretKey, secretKeyFile, profile, cloudHost, legacyHost, legacyPlainHttp, cloudSignature, caFile, timeoutMs, log, json};
}

// Fills settings step by step and stops at the first mistake, with the reason in *error. On false
// settings may be half filled and is not to be used. Built-in defaults are whatever settings holds
// on entry, since a setting found nowhere is left untouched.
bool ReadCheckSettings(const QCommandLineParser& parser, const CheckOptions& options, CheckSettings* settings,
                       QString* error)
{
    settings->profileName = parser.isSet(options.profile) ? parser.value(options.profile) : QStringLiteral("default");
    Profile profile;
    // ReadProfile() is also told whether the profile was named by the user or is only the fallback
    // name.
    if (!ReadProfile(settings->profileName, parser.isSet(options.profile), &profile, error))
        return false;
    settings->configPath = profile.configPath;

    // An empty host or file (say --cloud-host "$GW" with GW unset) is a mistake, not a wish
    // for the default: the default host is the production service.
    for (const QCommandLineOption* option : {&options.cloudHost, &options.legacyHost, &options.caFile}) {
        if (parser.isSet(*option) && parser.value(*option).isEmpty()) {
            *error = QStringLiteral("--%1 is empty; give it a value, or leave it out for the profile's or the built-in one")
                         .arg(option->names().constFirst());
            return false;
        }
    }

    // Option, environment, profile, built-in default: the first that has the setting.
    auto pick = [&](const QCommandLineOption& option, const char* variable, QString* value) {
        // The first name of the option is the key for both the profile lookup and the recorded
        // source.
        const QString name = option.names().constFirst();
        QString source = QStringLiteral("built-in default");
        // An option that is set wins even when its value is empty, whereas an empty environment
        // variable counts as unset and lets the profile through. A null variable means the setting
        // has no environment variable.
        if (parser.isSet(option)) {
            *value = parser.value(option);
            source = QStringLiteral("--") + name;
        } else if (variable && !qEnvironmentVariableIsEmpty(variable)) {
            *value = qEnvironmentVariable(variable);
            source = QLatin1String(variable);
        } else if (profile.values.contains(name)) {
            *value = profile.values.value(name);
            source = QStringLiteral("profile ") + profile.name;
        }
        // The source is recorded in every case, the default included, and also returned, so that a
        // caller can word its error after the place the value came from.
        settings->sources.insert(name, source);
        return source;
    };
    pick(options.appId, "TENCENTCLOUD_APP_ID", &settings->appId);
    pick(options.secretId, "TENCENTCLOUD_SECRET_ID", &settings->secretId);
    pick(options.cloudHost, nullptr, &settings->cloudHost);
    pick(options.legacyHost, nullptr, &settings->legacyHost);
    pick(options.caFile, nullptr, &settings->caFile);
    const QString signatureSource = pick(options.cloudSignature, nullptr, &settings->cloudSignature);
    // Only a value somebody gave is checked, and it must match one of the two names exactly,
    // including case. The message then names the option or the profile, whichever supplied it.
    if (settings->sources.value(QStringLiteral("cloud-signature")) != QLatin1String("built-in default")
        && settings->cloudSignature != QLatin1String("TC3-HMAC-SHA256") && settings->cloudSignature != QLatin1String("HmacSHA256")) {
        *error = QStringLiteral("%1 takes TC3-HMAC-SHA256 or HmacSHA256")
                     .arg(signatureSource.startsWith(QLatin1String("--")) ? QStringLiteral("--cloud-signature")
                                                                           : QStringLiteral("cloud-signature in the profile"));
        return false;
    }

    // Tested before either is read, so a refused combination does not open the key file or consume
    // standard input.
    if (parser.isSet(options.secretKey) && parser.isSet(options.secretKeyFile)) {
        *error = QStringLiteral("--secret-key and --secret-key-file exclude each other");
        return false;
    }
    // A key file bypasses pick(), so it wins over the environment and the profile without looking
    // at them, and its source has to be recorded by hand.
    if (parser.isSet(options.secretKeyFile)) {
        if (!ReadSecretKeyFile(parser.value(options.secretKeyFile), &settings->secretKey, error))
            return false;
        settings->sources.insert(QStringLiteral("secret-key"), QStringLiteral("--secret-key-file"));
    } else if (pick(options.secretKey, "TENCENTCLOUD_SECRET_KEY", &settings->secretKey) == QLatin1String("--secret-key")) {
        // Set only when the key itself was an argument; a key from a file, the environment or the
        // profile leaves the flag as it was.
        settings->keyOnCommandLine = true;
    } else if (settings->sources.value(QStringLiteral("secret-key")).startsWith(QLatin1String("profile "))) {
        // pick() has just recorded "profile NAME"; for the key this is replaced by the path of the
        // credentials file, which tells the user more exactly where it came from.
        settings->sources.insert(QStringLiteral("secret-key"), QStringLiteral("credentials-file ") + profile.credentialsPath);
    }

    QString plainHttp;
    // The option is a flag without a value, so pick() would read an empty text from the parser,
    // and the empty text means false below. A set flag is therefore turned into "true" here.
    if (parser.isSet(options.legacyPlainHttp))
        plainHttp = QStringLiteral("true");
    else
        pick(options.legacyPlainHttp, nullptr, &plainHttp);
    // When the flag is set pick() has not run, and the source is still missing from the map;
    // otherwise the entry pick() made is written back unchanged.
    settings->sources.insert(QStringLiteral("legacy-plain-http"),
                             parser.isSet(options.legacyPlainHttp) ? QStringLiteral("--legacy-plain-http")
                                                                   : settings->sources.value(QStringLiteral("legacy-plain-http")));
    // Spaces around the word and its case do not matter: " True " becomes "true". An empty text,
    // as when no source has the setting, means HTTPS stays on; any other word is an error rather
    // than a silent false.
    const QString plain = plainHttp.trimmed().toLower();
    if (!plain.isEmpty() && plain != QLatin1String("true") && plain != QLatin1String("false")) {
        *error = QStringLiteral("legacy-plain-http in the profile is true or false");
        return false;
    }
    settings->legacyPlainHttp = plain == QLatin1String("true");

    QString timeout;
    // The number is picked as text first, because the default in settings must survive when no
    // source has a limit: the text is then empty and the conversion is skipped.
    const QString timeoutSource = pick(options.timeoutMs, nullptr, &timeout);
    if (!timeout.isEmpty()) {
        bool ok = false;
        settings->timeoutMs = timeout.toInt(&ok);
        // toInt() clears ok for "5s" as well as for a number too large for an int; 0 and negative
        // numbers convert but are refused by the second test.
        if (!ok || settings->timeoutMs <= 0) {
            *error = QStringLiteral("%1 takes a positive number of milliseconds")
                         .arg(timeoutSource.startsWith(QLatin1String("--")) ? QStringLiteral("--timeout-ms")
                                                                             : QStringLiteral("timeout-ms in the profile"));
            return false;
        }
    }

    // Whether a log is wanted is kept apart from its path, since the path is empty both without
    // --log and with an empty file name. Only the second is an error.
    settings->log = parser.isSet(options.log);
    settings->logPath = parser.value(options.log);
    settings->json = parser.isSet(options.json);
    if (settings->log && settings->logPath.isEmpty()) {
        *error = QStringLiteral("--log needs a file name");
        return false;
    }
    return true;
}
