// SPDX-License-Identifier: MIT
#include "profile.h"

#include "consoleoutput.h"
#include "filecompat.h"
#include "secretkey.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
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

using IniSections = QMap<QString, QMap<QString, QString>>;

// Far more than any configuration; a larger file is not one.
constexpr qint64 kMaxIniBytes = 1 << 20;

// A value wrapped in double quotes loses them; inside, \" and \\ stand for " and \.
QString Unquoted(const QString& value)
{
    if (value.size() < 2 || !value.startsWith(QLatin1Char('"')) || !value.endsWith(QLatin1Char('"')))
        return value;
    QString text;
    for (int i = 1; i < value.size() - 1; ++i) {
        if (value.at(i) == QLatin1Char('\\') && i + 2 < value.size() && (value.at(i + 1) == QLatin1Char('"') || value.at(i + 1) == QLatin1Char('\\')))
            ++i;
        text += value.at(i);
    }
    return text;
}

// "[section]" and "key=value" lines, ";" and "#" lines are comments; keys before the first
// section are in "General". A value is the rest of its line without the blanks around it,
// taken as written: a key may hold , ; \ and quotes, which Qt's INI reader would change.
bool ReadIni(const QString& path, IniSections* sections, QString* error)
{
    const QString shown = EscapeControls(path);
    if (FileCompat::KindOfPath(path) != FileCompat::Kind::Regular) {
        *error = QStringLiteral("%1 is not a regular file").arg(shown);
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1").arg(shown);
        return false;
    }
    const QByteArray bytes = file.read(kMaxIniBytes + 1);
    if (bytes.size() > kMaxIniBytes || file.error() != QFileDevice::NoError) {
        *error = QStringLiteral("cannot read %1: not a configuration file of up to %2 bytes").arg(shown).arg(kMaxIniBytes);
        return false;
    }
    const QString text = QString::fromUtf8(bytes);
    if (bytes.contains('\0') || text.toUtf8() != bytes) {
        *error = QStringLiteral("cannot read %1: it is not UTF-8 text").arg(shown);
        return false;
    }
    QString section = QStringLiteral("General");
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        const QString line = lines.at(i).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            section = line.mid(1, line.size() - 2).trimmed();
            (*sections)[section];
            continue;
        }
        const int equals = line.indexOf(QLatin1Char('='));
        if (equals <= 0) {
            *error = QStringLiteral("cannot read %1: line %2 is neither [section] nor key=value").arg(shown).arg(i + 1);
            return false;
        }
        (*sections)[section].insert(line.left(equals).trimmed(), Unquoted(line.mid(equals + 1).trimmed()));
    }
    return true;
}

// Settings that name a host or a file: empty is no setting of either, and would not mean
// the default.
bool MustNotBeEmpty(const QString& key)
{
    return key == QLatin1String("cloud-host") || key == QLatin1String("legacy-host") || key == QLatin1String("ca-file")
           || key == QLatin1String("credentials-file");
}

bool ReadKeys(const QMap<QString, QString>& section, const char* const* keys, size_t count, const QString& file,
              QMap<QString, QString>* values, QString* error)
{
    for (auto it = section.cbegin(); it != section.cend(); ++it) {
        const QString& key = it.key();
        bool known = false;
        for (size_t i = 0; i < count; ++i)
            known = known || key == QLatin1String(keys[i]);
        if (!known) {
            *error = key == QLatin1String("secret-key")
                         ? QStringLiteral("%1 holds a secret-key; it belongs in the profile's credentials-file (mode 0600)").arg(file)
                         : QStringLiteral("%1: unknown key %2").arg(file, EscapeControls(key));
            return false;
        }
        if (it.value().isEmpty() && MustNotBeEmpty(key)) {
            *error = QStringLiteral("%1: %2 is empty; give it a value or remove the line for the default").arg(file, key);
            return false;
        }
        values->insert(key, it.value());
    }
    return true;
}

// The configuration chooses where signed requests go and which CAs vouch for them: a file
// or folder that others may change is not trusted, as the credentials file is not.
bool IsOwnersAlone(const QString& path, QString* error)
{
    for (const QString& place : {path, QFileInfo(path).absolutePath()}) {
        if (FileCompat::WritableByOthers(place)) {
            *error = QStringLiteral("%1 may be changed by others than its owner, and it chooses where signed requests go; "
                                    "make it writable by its owner alone (chmod go-w %1)")
                         .arg(EscapeControls(place));
            return false;
        }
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
    if (!QFileInfo::exists(profile->configPath)) { // a folder or a pipe there is refused below
        if (!explicitName)
            return true;
        *error = QStringLiteral("no profile %1: there is no %2").arg(name, profile->configPath);
        return false;
    }
    IniSections settings;
    if (!IsOwnersAlone(profile->configPath, error) || !ReadIni(profile->configPath, &settings, error))
        return false;
    if (!settings.contains(name)) {
        if (!explicitName)
            return true;
        *error = QStringLiteral("no profile [%1] in %2").arg(name, profile->configPath);
        return false;
    }
    QMap<QString, QString> values;
    if (!ReadKeys(settings.value(name), kProfileKeys, std::size(kProfileKeys), profile->configPath, &values, error))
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
        IniSections credentials;
        QMap<QString, QString> secrets;
        if (!ReadIni(profile->credentialsPath, &credentials, error)
            || !ReadKeys(credentials.value(QStringLiteral("General")), kCredentialKeys, std::size(kCredentialKeys), profile->credentialsPath, &secrets, error)) {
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
