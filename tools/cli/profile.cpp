// SPDX-License-Identifier: MIT
#include "profile.h"

#include "secretkey.h"
#include "resultformat.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace {

const char* const kProfileKeys[] = {"cloud-host", "legacy-host", "legacy-plain-http", "cloud-signature", "ca-file",
                                    "timeout-ms", "app-id", "secret-id", "credentials-file"};
const char* const kCredentialKeys[] = {"app-id", "secret-id", "secret-key"};

// "~/" is the home directory; a relative path is relative to the file that names it.
QString ResolvePath(const QString& path, const QString& baseFile)
{
    if (path.startsWith(QLatin1String("~/")))
        return QDir::home().filePath(path.mid(2));
    return QFileInfo(baseFile).dir().filePath(path);
}

QString Text(const QVariant& value)
{
    // QSettings reads "a,b" as a list.
    return value.type() == QVariant::StringList ? value.toStringList().join(QLatin1Char(',')) : value.toString();
}

bool ReadKeys(QSettings& settings, const char* const* keys, size_t count, const QString& file,
              QMap<QString, QString>* values, QString* error)
{
    for (const QString& key : settings.childKeys()) {
        bool known = false;
        for (size_t i = 0; i < count; ++i)
            known = known || key == QLatin1String(keys[i]);
        if (!known) {
            *error = key == QLatin1String("secret-key")
                         ? QStringLiteral("%1 holds a secret-key; it belongs in the profile's credentials-file (mode 0600)").arg(file)
                         : QStringLiteral("%1: unknown key %2").arg(file, EscapeControls(key));
            return false;
        }
        values->insert(key, Text(settings.value(key)));
    }
    return true;
}

} // namespace

// VAVIRADUR_CONFIG_DIR moves the configuration place on every platform; Windows' own
// place is a known folder that no other variable moves.
QString ConfigFilePath()
{
    const QString dir = qEnvironmentVariable("VAVIRADUR_CONFIG_DIR");
    return QDir(dir.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) : dir)
        .filePath(QStringLiteral("config.ini"));
}

bool ReadProfile(const QString& name, bool explicitName, Profile* profile, QString* error)
{
    profile->name = name;
    profile->configPath = ConfigFilePath();
    if (!QFileInfo(profile->configPath).isFile()) {
        if (!explicitName)
            return true;
        *error = QStringLiteral("no profile %1: there is no %2").arg(name, profile->configPath);
        return false;
    }
    QSettings settings(profile->configPath, QSettings::IniFormat);
    if (settings.status() != QSettings::NoError) {
        *error = QStringLiteral("cannot read %1").arg(profile->configPath);
        return false;
    }
    if (!settings.childGroups().contains(name)) {
        if (!explicitName)
            return true;
        *error = QStringLiteral("no profile [%1] in %2").arg(name, profile->configPath);
        return false;
    }
    settings.beginGroup(name);
    QMap<QString, QString> values;
    if (!ReadKeys(settings, kProfileKeys, std::size(kProfileKeys), profile->configPath, &values, error))
        return false;
    if (values.contains(QStringLiteral("ca-file")))
        values[QStringLiteral("ca-file")] = ResolvePath(values.value(QStringLiteral("ca-file")), profile->configPath);
    if (values.contains(QStringLiteral("credentials-file"))) {
        profile->credentialsPath = ResolvePath(values.take(QStringLiteral("credentials-file")), profile->configPath);
        if (!QFileInfo(profile->credentialsPath).isFile()) {
            *error = QStringLiteral("cannot read the credentials-file %1").arg(profile->credentialsPath);
            return false;
        }
        if (!IsPrivateFile(profile->credentialsPath, error))
            return false;
        QSettings credentials(profile->credentialsPath, QSettings::IniFormat);
        QMap<QString, QString> secrets;
        if (credentials.status() != QSettings::NoError
            || !ReadKeys(credentials, kCredentialKeys, std::size(kCredentialKeys), profile->credentialsPath, &secrets, error)) {
            if (error->isEmpty())
                *error = QStringLiteral("cannot read the credentials-file %1").arg(profile->credentialsPath);
            return false;
        }
        HideInErrors({secrets.value(QStringLiteral("secret-key"))});
        for (auto it = secrets.cbegin(); it != secrets.cend(); ++it)
            values.insert(it.key(), it.value());
    }
    profile->values = values;
    return true;
}
