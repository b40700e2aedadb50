// SPDX-License-Identifier: MIT
#pragma once

#include <QMap>
#include <QString>

// A named section of the configuration file (config.ini in the platform's configuration
// place, e.g. ~/.config/vaviradur/config.ini): hosts, legacy scheme, CA file, time limit,
// app id, secret id and a credentials file for the secret key.
struct Profile
{
    QString name;
    QString configPath; // where the configuration file is, whether it exists or not
    QMap<QString, QString> values; // key as in the file ("cloud-host", ...); paths resolved
    QString credentialsPath; // the profile's credentials file, when it names one
};

QString ConfigFilePath();

// Reads profile name. A missing file or section is an empty profile, unless the name was
// asked for explicitly; a secret key in the configuration file itself, an unknown key, or a
// credentials file that others may read is refused with a reason.
bool ReadProfile(const QString& name, bool explicitName, Profile* profile, QString* error);
