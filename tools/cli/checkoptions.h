// SPDX-License-Identifier: MIT
#pragma once

#include <QCommandLineOption>
#include <QList>
#include <QMap>
#include <QString>

class QCommandLineParser;

// The options every check takes, and what they set in the library.
struct CheckOptions
{
    QCommandLineOption appId;
    QCommandLineOption secretId;
    QCommandLineOption secretKey;
    QCommandLineOption secretKeyFile;
    QCommandLineOption profile;
    QCommandLineOption cloudHost;
    QCommandLineOption legacyHost;
    QCommandLineOption legacyPlainHttp;
    QCommandLineOption cloudSignature;
    QCommandLineOption caFile;
    QCommandLineOption timeoutMs;
    QCommandLineOption log;
    QCommandLineOption json;

    CheckOptions();
    QList<QCommandLineOption> All() const;
};

struct CheckSettings
{
    QString appId;
    QString secretId;
    QString secretKey;
    QString cloudHost;
    QString legacyHost;
    bool legacyPlainHttp = false;
    QString cloudSignature; // empty: the library's default, TC3-HMAC-SHA256
    QString caFile;
    int timeoutMs = 0; // 0: the library's own limit
    QString logPath;
    bool log = false;
    bool json = false;

    bool keyOnCommandLine = false; // --secret-key: the session warns once it is applied
    QString profileName;
    QString configPath;
    // Where each setting came from, by its option name: "--cloud-host", "TENCENTCLOUD_APP_ID",
    // "profile default", "credentials-file", or "built-in default".
    QMap<QString, QString> sources;
};

// Each setting from its option, else the environment (TENCENTCLOUD_APP_ID,
// TENCENTCLOUD_SECRET_ID, TENCENTCLOUD_SECRET_KEY), else the profile (--profile NAME, default
// "default"), else the built-in default. False with a one-line reason for a malformed value;
// the reason never holds the key.
bool ReadCheckSettings(const QCommandLineParser& parser, const CheckOptions& options, CheckSettings* settings,
                       QString* error);
