// SPDX-License-Identifier: MIT
// The vaviradur command as a user runs it: a separate process, real HTTPS with certificate
// checks against the emulator on loopback, the CA handed over in a file.
#include "emulatoroutcome.h"
#include "faceemulator.h"
#include "support/loopbackserver.h"
#include "support/testcapture.h"
#include "support/testsecrets.h"
#include "testpki.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <numeric>

namespace {

// All three come from one set, so app id, secret id and key belong together. The same values
// configure the emulator and go to the command, which is why its signatures are accepted.
const QString kAppId = TestSecrets::Of(TestSecrets::Set::Cli).appId;
const QString kSecretId = TestSecrets::Of(TestSecrets::Set::Cli).secretId;
const QString kSecretKey = TestSecrets::Of(TestSecrets::Set::Cli).secretKey;

// Builds the URL of a test image. Its name is what a row varies to get another outcome:
// checks_data() pairs "noface" with RSLT_NO_FACE and "ratelimit" with RSLT_SERVICE_ERROR. The name
// passes through QLatin1String, so it must stay Latin-1.
QString Image(const char* name)
{
    return QStringLiteral("https://127.0.0.1/img/%1.jpg").arg(QLatin1String(name));
}

// Builds the JSON body of a legacy check. QJsonObject does the quoting, so a URL with special
// characters still gives valid JSON. Compact form holds no line break, which batch_data() relies
// on when it places a body inside one line of a batch.
QString LegacyBody(const QString& urlA, const QString& urlB)
{
    const QJsonObject body{{QStringLiteral("appid"), kAppId}, {QStringLiteral("urlA"), urlA}, {QStringLiteral("urlB"), urlB}};
    return QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact));
}

// What one run of the command left behind. The defaults describe a process that never started: not
// finished, status -1, no output. Tests check finished before they trust exitCode.
struct CliRun
{
    // True only if the process ended by itself within the time limit. A crash and a time-out both
    // leave it false, so a test that checks it catches either.
    bool finished = false;
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// A home and configuration place of the test's own, so that no run reads or writes the
// configuration of the person running the tests.
const QTemporaryDir& TestHome()
{
    // Made at the first call and deleted with its contents when the program ends. A folder that
    // could not be made is still returned; initTestCase() checks isValid() before anything is
    // written there.
    static const QTemporaryDir home;
    return home;
}

QString ConfigDir()
{
    // Must agree with CleanEnvironment(): that sets XDG_CONFIG_HOME to "config" under the same
    // home, and "vaviradur" is the folder the command looks for inside it. If one of the two paths
    // changes alone, the command no longer reads what WriteConfig() writes.
    return TestHome().filePath(QStringLiteral("config/vaviradur"));
}

// The configuration folder as its owner's alone, and a profile row's mark for a folder
// that others may write to.
const QFileDevice::Permissions kOwnerFolder = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
// No combination of mode bits is negative, so -1 cannot be taken for one. It must be tested before
// a row's value is converted to permissions, since -1 converted would switch every bit on.
constexpr int kFolderMode = -1;

// The test's environment without any credentials or configuration of the person running it.
QProcessEnvironment CleanEnvironment()
{
    // Starts from the real environment and not an empty one, so that what the process needs to
    // start, such as library search paths, is kept. Only the settings that could change a result
    // are then taken out or redirected.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // A variable left over from the person's own shell would supply a key in rows that expect
    // none. Tests that want one of these put it back into the returned copy.
    for (const char* name : {"TENCENTCLOUD_APP_ID", "TENCENTCLOUD_SECRET_ID", "TENCENTCLOUD_SECRET_KEY"})
        environment.remove(QLatin1String(name));
    environment.insert(QStringLiteral("HOME"), TestHome().filePath(QStringLiteral("home")));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), TestHome().filePath(QStringLiteral("config")));
#ifdef Q_OS_WIN
    // Windows' configuration place is a known folder; the variable moves it.
    environment.insert(QStringLiteral("VAVIRADUR_CONFIG_DIR"), ConfigDir());
#endif
    return environment;
}

// Error lines without the warning a key on the command line brings.
QByteArray WithoutKeyWarning(const QByteArray& err)
{
    // Rebuilds the text line by line, so that callers can count what remains. A warning line
    // followed by "vaviradur: no command" comes back as the second line alone, with one line
    // break. Empty lines are dropped, and a last line without a line break gains one.
    QByteArray rest;
    for (const QByteArray& line : err.split('\n')) {
        if (!line.isEmpty() && !line.startsWith("vaviradur: warning: a key given with --secret-key"))
            rest += line + '\n';
    }
    return rest;
}

// Runs the command to its end and collects what it wrote. The call blocks, so a test that must act
// while the process is running, such as interrupted(), drives a QProcess itself. The default
// environment carries no credentials; input is what the process reads on standard input.
CliRun RunCli(const QStringList& arguments, const QProcessEnvironment& environment = CleanEnvironment(),
              const QByteArray& input = QByteArray())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(VAVIRADUR_CLI_PATH), arguments);
    CliRun run;
    // A program that cannot be started gives the untouched defaults, so the caller's check of
    // finished fails there instead of on some later comparison.
    if (!process.waitForStarted(30000))
        return run;
    // QProcess buffers the input and passes it on while waiting below, so even a batch of many
    // megabytes can be handed over in one call.
    if (!input.isEmpty())
        process.write(input);
    // Needed even without input: a command that reads standard input would otherwise wait for an
    // end that never comes. The channel closes once the buffered input has been written, so
    // nothing of it is lost.
    process.closeWriteChannel();
    // While it waits, QProcess also takes the child's output into its own buffers, so a child with
    // much to say does not block on a full pipe. The exit status is asked for only after the
    // process has ended in time.
    run.finished = process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit;
    // After a time-out the process is still running and would outlive the test. The status read
    // below means nothing in that case, which finished tells the caller.
    if (!run.finished)
        process.kill();
    run.exitCode = process.exitCode();
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    // Both streams are handed on before any test has judged them, so the output of a failing run
    // is kept as well.
    TestCapture::Append(QStringLiteral("vaviradur stdout"), run.out);
    TestCapture::Append(QStringLiteral("vaviradur stderr"), run.err);
    return run;
}

// Parses output that must be exactly one JSON object. The closing line break is trimmed first and
// does not count as a second line. Two lines, no output or text that is not an object all give an
// empty object, so callers check isEmpty() to catch any of them.
QJsonObject SingleJsonLine(const QByteArray& out)
{
    const QList<QByteArray> lines = out.trimmed().split('\n');
    if (lines.size() != 1)
        return {};
    return QJsonDocument::fromJson(lines.first()).object();
}

// Parses JSON Lines, skipping empty ones. A line that is not an object stays in the list as an
// empty object instead of vanishing, so stray text on standard output makes the caller's count of
// results wrong.
QList<QJsonObject> JsonLines(const QByteArray& out)
{
    QList<QJsonObject> objects;
    for (const QByteArray& line : out.split('\n')) {
        if (!line.isEmpty())
            objects << QJsonDocument::fromJson(line).object();
    }
    return objects;
}

// Replaces the whole content of an existing file, since WriteOnly truncates. A write shorter than
// the content counts as failure. The folder must already exist.
bool WriteFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// A missing file and an empty one both read as empty. Callers therefore compare with content that
// is not empty, or demand that something was read.
QByteArray ReadFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The number that goes with each result name, kept here as the test's own expectation. Looking up
// a name that is not in the map gives 0, the same as RSLT_OK, so a new result name has to be added
// here before a row uses it.
const QMap<QString, int>& CodeOfName()
{
    static const QMap<QString, int> codes{
        {QStringLiteral("RSLT_OK"), 0},          {QStringLiteral("RSLT_FAILED"), -1},
        {QStringLiteral("RSLT_REJECTED"), -2},   {QStringLiteral("RSLT_RETRY"), -3},
        {QStringLiteral("RSLT_FACE_DETECT_FAILED"), -4}, {QStringLiteral("RSLT_NO_FACE"), -5},
        {QStringLiteral("RSLT_SERVICE_ERROR"), -6},
    };
    return codes;
}

} // namespace

// Qt Test runs the slots in the order they are declared, each once per row of its _data function,
// with initTestCase() before them all. The emulator, the folder and the configuration place are
// shared by all rows. Tests therefore clear the recorded requests before a run, and those that
// write a configuration remove it afterwards.
class tst_Cli : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void checks_data();
    void checks();
    void credentials_data();
    void credentials();
    void secretSources_data();
    void secretSources();
    void profiles_data();
    void profiles();
    void reasons_data();
    void reasons();
    void interrupted();
    void usageErrors_data();
    void usageErrors();
    void secretKeyNeverShown_data();
    void secretKeyNeverShown();
    void batch_data();
    void batch();
    void demo();
    void safeOutput_data();
    void safeOutput();
    void writeFailures_data();
    void writeFailures();
    void help_data();
    void help();
    void version();
    void emulatorCommand_data();
    void emulatorCommand();
    void emulatorCaOutRefused_data();
    void emulatorCaOutRefused();

private:
    // Hosts and CA of the emulator: what every check is given.
    QStringList Connection(bool plainLegacy = false) const;
    // Puts the key on the command line, which makes the command warn on standard error. A test
    // that counts or compares error lines after using this has to pass them through
    // WithoutKeyWarning() first.
    QStringList Credentials() const;
    // Replaces @CLOUD@, @CA@, @KEYFILE@ and @CREDS@ with the emulator's host, its CA file and
    // the key and credentials files of the current row.
    QString Fill(QString text) const;
    // Writes the configuration file and the credentials file of a row; no file for an empty text.
    bool WriteConfig(const QString& configIni, const QString& credentials, int credentialsMode) const;

    // The emulator takes its options when it is constructed, hence the lambda that fills them in
    // first. It knows this one credential, so a signature made with another key is answered with
    // AuthFailure.SignatureFailure, as credentials() and emulatorCommand() expect.
    FaceEmulator emulator{[] {
        FaceEmulator::Options options;
        options.credentials = {{kAppId, kSecretId, kSecretKey}};
        // 8 MiB is 8388608 bytes. The padded request of a little over 3 MiB in the
        // "long-lines-keep-their-numbers" row fits under it.
        options.maxBodyBytes = 8 * 1024 * 1024; // a legacy body with its images inline, as a batch line may hold
        return options;
    }()};
    // Serves a certificate for 127.0.0.2 only, from a CA of its own, on 127.0.0.1.
    std::unique_ptr<FaceEmulator> wrongHost;
    // The CA that signed the certificate of wrongHost. Given to the command, it makes the chain
    // trusted, so that the host name is the one thing left to object to.
    QString wrongHostCaPath;
    QString refusedHost; // a loopback port nothing listens on
    // Holds the certificates, key files, logs and batches of the whole run and is deleted with the
    // test object. Files that depend on a row carry the row's tag in their name, so rows do not
    // find each other's.
    QTemporaryDir dir;
    // Set by initTestCase(), which runs before the _data functions, so rows may use it directly.
    // It also serves as an existing PEM file where a usage error needs one.
    QString caPath;
    // A legacy body that names the same image twice, so a check of it scores 100. Being JSON, it
    // is also the file without a certificate in usageErrors_data().
    QString bodyPath;
};

// Prepares everything the rows share. A failed QVERIFY here makes Qt Test skip the test functions,
// so a broken setup shows up once and not as a failure of each row.
void tst_Cli::initTestCase()
{
    QVERIFY(QFile::exists(QStringLiteral(VAVIRADUR_CLI_PATH)));
    QVERIFY(dir.isValid());
    QVERIFY(TestHome().isValid());
    // WriteConfig() creates files but no folders, so the configuration folder has to be there
    // before the first row runs.
    QVERIFY(QDir().mkpath(ConfigDir()));
    QVERIFY(emulator.Start());
    caPath = dir.filePath(QStringLiteral("ca.pem"));
    QVERIFY(WriteFile(caPath, emulator.CaCertPem()));
    const TestPki::KeyPair otherCa = TestPki::MakeCa();
    TestPki::ServerCertOptions otherNames;
    otherNames.names = QStringList{QStringLiteral("127.0.0.2")};
    const TestPki::KeyPair otherCert = TestPki::MakeServerCert(otherCa, otherNames);
    FaceEmulator::Options wrongHostOptions;
    wrongHostOptions.certPem = otherCert.certPem;
    wrongHostOptions.keyPem = otherCert.keyPem;
    wrongHostOptions.credentials = {{kAppId, kSecretId, kSecretKey}};
    wrongHost = std::make_unique<FaceEmulator>(wrongHostOptions);
    QVERIFY(wrongHost->Start());
    wrongHostCaPath = dir.filePath(QStringLiteral("other-ca.pem"));
    QVERIFY(WriteFile(wrongHostCaPath, otherCa.certPem));
    {
        // Listening without a port number makes the system choose a free one. The end of the block
        // destroys the server and closes the port, so later connections to it are refused. Left
        // open, it would let a client connect and then wait for an answer.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        refusedHost = QStringLiteral("127.0.0.1:%1").arg(closed.serverPort());
    }
    bodyPath = dir.filePath(QStringLiteral("body.json"));
    QVERIFY(WriteFile(bodyPath, LegacyBody(Image("dora"), Image("dora")).toUtf8()));
}

void tst_Cli::cleanupTestCase()
{
    wrongHost->Stop();
    emulator.Stop();
}

// With plainLegacy false, both hosts are the emulator's HTTPS address, so legacy checks run over
// TLS too. With true, legacy checks go to the plain HTTP address, which also needs the option that
// allows it. Both hosts are given whatever the command, so a check never falls back to the default
// hosts.
QStringList tst_Cli::Connection(bool plainLegacy) const
{
    QStringList arguments{QStringLiteral("--cloud-host"), emulator.CloudHost(), QStringLiteral("--ca-file"), caPath};
    if (plainLegacy)
        arguments << QStringLiteral("--legacy-host") << emulator.LegacyHost() << QStringLiteral("--legacy-plain-http");
    else
        arguments << QStringLiteral("--legacy-host") << emulator.CloudHost();
    return arguments;
}

QStringList tst_Cli::Credentials() const
{
    return {QStringLiteral("--app-id"), kAppId, QStringLiteral("--secret-id"), kSecretId, QStringLiteral("--secret-key"), kSecretKey};
}

// Each command through the library to the emulator and back: the result in both output
// forms, the exit status, and the scheme the request actually arrived with.
void tst_Cli::checks_data()
{
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<bool>("plainLegacy");
    QTest::addColumn<QString>("name");
    QTest::addColumn<double>("score");
    QTest::addColumn<int>("scheme");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<int>("exitCode");

    const QString alice = Image("alice");
    const QString bob = Image("bob");
    // The scheme travels through the table as an int, because a column type must be known to Qt's
    // meta-type system and a plain enum is not unless it is registered.
    const int tc3 = int(EmulatorScheme::Tc3);
    const int legacy = int(EmulatorScheme::Legacy);
    const QString compare = QStringLiteral("compare");
    const QString live = QStringLiteral("live");
    const QString legacyCommand = QStringLiteral("legacy");

    QTest::newRow("compare-same-image") << QStringList{compare, alice, alice} << false << "RSLT_OK" << 100.0 << tc3 << true << 0;
    // The expected score comes from calling CompareScore() with the same URLs, so the table holds
    // no copied number that could fall out of step with it.
    QTest::newRow("compare-two-people") << QStringList{compare, alice, bob} << false << "RSLT_OK" << CompareScore(alice, bob)
                                        << tc3 << true << 0;
    // The service answered, though without a score: the command reports 0.0 and exits with 3.
    // Status 4 is kept for checks that got no answer.
    QTest::newRow("compare-no-face") << QStringList{compare, alice, Image("noface")} << false << "RSLT_NO_FACE" << 0.0
                                     << tc3 << true << 3;
    // The limit of 300 ms runs out before this image is answered, so there is no reply to judge:
    // RSLT_FAILED and status 4. The request itself still has to arrive and be accepted.
    QTest::newRow("compare-time-limit") << QStringList{compare, alice, Image("slow-2000"), QStringLiteral("--timeout-ms"), QStringLiteral("300")}
                                        << false << "RSLT_FAILED" << 0.0 << tc3 << true << 4;
    QTest::newRow("compare-tc3-same-image") << QStringList{compare, QStringLiteral("--tc3"), bob, bob} << false << "RSLT_OK"
                                            << 100.0 << tc3 << true << 0;
    // The option stands after the URLs here and before them in the row above, so both positions
    // are covered.
    QTest::newRow("compare-tc3-download-error") << QStringList{compare, alice, Image("downloaderror"), QStringLiteral("--tc3")}
                                                << false << "RSLT_RETRY" << 0.0 << tc3 << true << 3;
    QTest::newRow("live") << QStringList{live, alice} << false << "RSLT_OK" << LivenessScore(alice) << tc3 << true << 0;
    QTest::newRow("live-rate-limit") << QStringList{live, Image("ratelimit")} << false << "RSLT_SERVICE_ERROR" << 0.0
                                     << tc3 << true << 3;
    QTest::newRow("legacy-body") << QStringList{legacyCommand, LegacyBody(alice, bob)} << false << "RSLT_OK"
                                 << CompareScore(alice, bob) << legacy << true << 0;
    // The file holds the same image twice, hence a score of 100 without a call to CompareScore().
    QTest::newRow("legacy-body-file") << QStringList{legacyCommand, QStringLiteral("--body-file"), bodyPath} << false
                                      << "RSLT_OK" << 100.0 << legacy << true << 0;
    // The one row that expects no TLS. The images are passed as bob, alice while the score is
    // asked for alice, bob, so the row also depends on the score being the same in either order.
    QTest::newRow("legacy-plain-http") << QStringList{legacyCommand, LegacyBody(bob, alice)} << true << "RSLT_OK"
                                       << CompareScore(alice, bob) << legacy << false << 0;
    QTest::newRow("legacy-rejected") << QStringList{legacyCommand, LegacyBody(alice, Image("internalerror"))} << false
                                     << "RSLT_REJECTED" << 0.0 << legacy << true << 3;
}

// Runs the command of a row twice, first with --json and then in text form. The recorded request
// is examined between the two, while the first run's is the only one there.
void tst_Cli::checks()
{
    QFETCH(QStringList, command);
    QFETCH(bool, plainLegacy);
    QFETCH(QString, name);
    QFETCH(double, score);
    QFETCH(int, scheme);
    QFETCH(bool, tls);
    QFETCH(int, exitCode);
    const int code = CodeOfName().value(name);

    // Without this, Requests().first() below would be the request of an earlier row.
    emulator.ClearRequests();
    const CliRun json = RunCli(command + Connection(plainLegacy) + Credentials() + QStringList{QStringLiteral("--json")});
    QVERIFY2(json.finished, json.err.constData());
    QCOMPARE(json.exitCode, exitCode);
    const QJsonObject object = SingleJsonLine(json.out);
    QVERIFY2(!object.isEmpty(), json.out.constData());
    // A missing "code" would read as 0, which is RSLT_OK. The default of -100 is no result's
    // number, so a missing member fails the comparison; the -1 for the score does the same against
    // an expected 0.0.
    QCOMPARE(object.value(QLatin1String("code")).toInt(-100), code);
    QCOMPARE(object.value(QLatin1String("name")).toString(), name);
    QCOMPARE(object.value(QLatin1String("score")).toDouble(-1), score);
    QVERIFY(object.value(QLatin1String("message")).isString());
    QVERIFY(object.value(QLatin1String("ms")).isDouble());
    // The reply's raw text, and the same reply as a JSON value; null when nothing came.
    const QJsonDocument reply = QJsonDocument::fromJson(object.value(QLatin1String("message")).toString().toUtf8());
    // Only the time limit row has this name here, and it has no reply. For the others the raw text
    // in "message" is parsed again and must equal the object in "reply".
    if (name != QLatin1String("RSLT_FAILED")) {
        QVERIFY(reply.isObject());
        QCOMPARE(object.value(QLatin1String("reply")).toObject(), reply.object());
    } else {
        // A member that is absent reads as undefined, for which isNull() is false. So "reply" has
        // to be there with an explicit null.
        QVERIFY(object.value(QLatin1String("reply")).isNull());
    }

    // After a time limit the command is gone before the emulator has answered, so the record is
    // waited for and not read at once.
    QVERIFY(emulator.WaitForRequests(1, 10000));
    const FaceEmulator::Record record = emulator.Requests().first();
    QCOMPARE(int(record.verdict.scheme), scheme);
    QCOMPARE(record.tls, tls);
    // The verdict is about the signature and not the outcome: a row that ends in "no face" or a
    // rate limit still has to be signed correctly.
    QVERIFY2(record.verdict.accepted, qPrintable(record.verdict.errorCode + record.verdict.message));

    const CliRun text = RunCli(command + Connection(plainLegacy) + Credentials());
    QVERIFY(text.finished);
    QCOMPARE(text.exitCode, exitCode);
    // The text form is one line whatever the reply held. It begins, for example, with
    // "RSLT_NO_FACE (-5)  score ".
    QCOMPARE(text.out.count('\n'), 1);
    QVERIFY2(text.out.startsWith(QStringLiteral("%1 (%2)  score ").arg(name).arg(code).toUtf8()), text.out.constData());
}

// Credentials from the environment, and options taking precedence over it.
void tst_Cli::credentials_data()
{
    // An empty text in a key column means that source is left out altogether. An empty error code
    // means the emulator had nothing against the signature.
    QTest::addColumn<QString>("environmentKey");
    QTest::addColumn<QString>("optionKey");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("errorCode");

    QTest::newRow("environment") << kSecretKey << QString() << 0 << QString();
    QTest::newRow("wrong-key-in-environment") << TestSecrets::WrongKey() << QString() << 3
                                              << QStringLiteral("AuthFailure.SignatureFailure");
    QTest::newRow("option-beats-environment") << TestSecrets::WrongKey() << kSecretKey << 0 << QString();
    // A missing key is not a usage error: the request is still sent, the service turns the
    // signature down, and the status is 3 as for a wrong key.
    QTest::newRow("no-key-anywhere") << QString() << QString() << 3 << QStringLiteral("AuthFailure.SignatureFailure");
}

// The two ids always come from the environment here, so each row is about the source of the key
// alone. The emulator's verdict shows which key did the signing.
void tst_Cli::credentials()
{
    QFETCH(QString, environmentKey);
    QFETCH(QString, optionKey);
    QFETCH(int, exitCode);
    QFETCH(QString, errorCode);

    QProcessEnvironment environment = CleanEnvironment();
    environment.insert(QStringLiteral("TENCENTCLOUD_APP_ID"), kAppId);
    environment.insert(QStringLiteral("TENCENTCLOUD_SECRET_ID"), kSecretId);
    // Left unset when empty, because a variable set to an empty text is not the same case as no
    // variable.
    if (!environmentKey.isEmpty())
        environment.insert(QStringLiteral("TENCENTCLOUD_SECRET_KEY"), environmentKey);
    QStringList arguments = QStringList{QStringLiteral("live"), Image("erin")} + Connection();
    if (!optionKey.isEmpty())
        arguments << QStringLiteral("--secret-key") << optionKey;

    emulator.ClearRequests();
    const CliRun run = RunCli(arguments, environment);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY(emulator.WaitForRequests(1, 10000));
    const FaceEmulator::Record record = emulator.Requests().first();
    // Shows that the id from the environment reached the request. In the rows that fail, it also
    // shows the key is what was wrong, not the id.
    QCOMPARE(record.verdict.secretId, kSecretId);
    QCOMPARE(record.verdict.errorCode, errorCode);
    // The wrong key is a secret too: it must not appear in the output even when the service has
    // just rejected it.
    QVERIFY(!run.out.contains(TestSecrets::WrongKey().toUtf8()) && !run.err.contains(TestSecrets::WrongKey().toUtf8()));
}

// Rows are built before any of them runs, so they carry placeholders that are filled in when their
// turn comes. The row's tag goes into the file names: in "named-profile", @CREDS@ becomes a path
// ending in "credentials-named-profile", which that row's expected output looks for.
QString tst_Cli::Fill(QString text) const
{
    // Qt Test knows the current tag only while a row is running, so this must not be called from a
    // _data function.
    const QString tag = QLatin1String(QTest::currentDataTag());
    text.replace(QLatin1String("@CLOUD@"), emulator.CloudHost());
    text.replace(QLatin1String("@CA@"), caPath);
    text.replace(QLatin1String("@KEYFILE@"), dir.filePath(QStringLiteral("key-") + tag));
    text.replace(QLatin1String("@CREDS@"), dir.filePath(QStringLiteral("credentials-") + tag));
    return text;
}

// Brings the configuration into a row's state, whatever the row before left. With an empty
// configIni and null credentials it just removes config.ini, which is how the tests clean up after
// themselves.
bool tst_Cli::WriteConfig(const QString& configIni, const QString& credentials, int credentialsMode) const
{
    const QString configPath = QDir(ConfigDir()).filePath(QStringLiteral("config.ini"));
    // Removed even when a new one follows, so the new file starts without the old one's
    // permissions, and a row without a configuration finds none.
    QFile::remove(configPath);
    // The modes are set explicitly and do not depend on the umask: the command refuses a
    // configuration file or folder that others may write to. A row that wants such a mode has to
    // set it after this call.
    if (!configIni.isEmpty()
        && (!WriteFile(configPath, Fill(configIni).toUtf8()) || !QFile::setPermissions(configPath, QFileDevice::ReadOwner | QFileDevice::WriteOwner)
            || !QFile::setPermissions(ConfigDir(), kOwnerFolder)))
        return false;
    // Null and not merely empty: a credentials text that is empty but not null would still make a
    // file. An existing credentials file is left alone, which does no harm as its name belongs to
    // one row.
    if (credentials.isNull())
        return true;
    const QString credentialsPath = Fill(QStringLiteral("@CREDS@"));
    QFile::remove(credentialsPath);
    QFile file(credentialsPath);
    // The mode comes last because it is what several rows test. Opening the file again after it
    // had lost its write permission would fail.
    return file.open(QIODevice::WriteOnly) && file.write(Fill(credentials).toUtf8()) >= 0
           && file.setPermissions(QFileDevice::Permissions(credentialsMode));
}

// Every way the key can come: the environment, the command line (with a warning), a key
// file or standard input, a profile's credentials file; a file others may read, a key in
// the configuration file itself and two sources at once are refused before anything is sent.
void tst_Cli::secretSources_data()
{
    // Columns a row has no use for hold an empty value, and for files the mode still has to be the
    // owner's alone, because the Windows skip in secretSources() looks at both modes.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("environmentKey");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("keyFile");
    QTest::addColumn<int>("keyFileMode");
    QTest::addColumn<QString>("configIni");
    QTest::addColumn<QString>("credentials");
    QTest::addColumn<int>("credentialsMode");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("warning");
    QTest::addColumn<QString>("error");

    const QString fileOption = QStringLiteral("--secret-key-file");
    const QString keyFile = QStringLiteral("@KEYFILE@");
    const QByteArray key = kSecretKey.toUtf8();
    // These are Qt's flag values, not octal modes: owner is 0x6000, groupReadable 0x6040 and
    // worldReadable 0x6044, which on disk become 0600, 0640 and 0644.
    const int owner = int(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const int groupReadable = owner | int(QFileDevice::ReadGroup);
    const int worldReadable = groupReadable | int(QFileDevice::ReadOther);
    const QString profile = QStringLiteral("[default]\ncredentials-file=@CREDS@\n");
    const QString goodCredentials = QStringLiteral("secret-key=") + kSecretKey + QLatin1Char('\n');
    // A null text, which stands for no environment key, no configuration, no credentials file or
    // no expected error, depending on the column.
    const QString none;

    QTest::newRow("environment") << QStringList{} << kSecretKey << QByteArray() << QByteArray() << owner << none << none << owner
                                 << 0 << false << none;
    QTest::newRow("option-warns") << QStringList{QStringLiteral("--secret-key"), kSecretKey} << none << QByteArray() << QByteArray()
                                  << owner << none << none << owner << 0 << true << none;
    // The line break at the end of the file must not become part of the key, or the signature
    // would be wrong and the status 3.
    QTest::newRow("key-file") << QStringList{fileOption, keyFile} << none << QByteArray() << key + "\n" << owner << none << none
                              << owner << 0 << false << none;
    // Three rules in one row: a carriage return before the line break is dropped, lines after the
    // first are ignored, and a key file wins over the environment, which holds a wrong key here.
    QTest::newRow("key-file-crlf-beats-environment") << QStringList{fileOption, keyFile} << TestSecrets::WrongKey()
                                                     << QByteArray() << key + "\r\nsecond line\n" << owner << none << none
                                                     << owner << 0 << false << none;
    QTest::newRow("key-from-stdin") << QStringList{fileOption, QStringLiteral("-")} << none << key + "\n" << QByteArray() << owner
                                    << none << none << owner << 0 << false << none;
    // Reading by the group is already enough for a refusal; the file holds the right key, so
    // nothing but its mode can be the cause.
    QTest::newRow("key-file-group-readable") << QStringList{fileOption, keyFile} << none << QByteArray() << key << groupReadable
                                             << none << none << owner << 2 << false << QStringLiteral("may be read by others");
    // The content is a single line break. An entirely empty array would mean that no file is
    // written at all, which is another error than a file without a key.
    QTest::newRow("key-file-empty") << QStringList{fileOption, keyFile} << none << QByteArray() << QByteArray("\n") << owner << none
                                    << none << owner << 2 << false << QStringLiteral("no secret key");
    // 4097 bytes is one more than the longest line allowed, so the row sits right at the bound.
    QTest::newRow("key-file-line-too-long") << QStringList{fileOption, keyFile} << none << QByteArray() << QByteArray(4097, 'k') + "\n"
                                            << owner << none << none << owner << 2 << false << QStringLiteral("longer than 4096 bytes");
#ifndef Q_OS_WIN
    // This device never ends and never gives a line break, so it must be refused for what it is
    // and not read to the end of its first line.
    QTest::newRow("key-file-a-device") << QStringList{fileOption, QStringLiteral("/dev/zero")} << none << QByteArray() << QByteArray()
                                       << owner << none << none << owner << 2 << false << QStringLiteral("not a regular file");
#endif
    QTest::newRow("key-and-key-file") << QStringList{fileOption, keyFile, QStringLiteral("--secret-key"), kSecretKey} << none
                                      << QByteArray() << key << owner << none << none << owner << 2 << false
                                      << QStringLiteral("exclude each other");
    // No --profile is given, so this also shows that the profile named default is used by itself.
    QTest::newRow("profile-credentials-file") << QStringList{} << none << QByteArray() << QByteArray() << owner << profile
                                              << goodCredentials << owner << 0 << false << none;
    QTest::newRow("profile-credentials-world-readable") << QStringList{} << none << QByteArray() << QByteArray() << owner << profile
                                                        << goodCredentials << worldReadable << 2 << false
                                                        << QStringLiteral("may be read by others");
    // The profile's file holds a wrong key, so success proves that the environment was preferred.
    QTest::newRow("environment-beats-profile") << QStringList{} << kSecretKey << QByteArray() << QByteArray() << owner << profile
                                               << QStringLiteral("secret-key=") + TestSecrets::WrongKey() + QLatin1Char('\n') << owner << 0 << false << none;
    // The file is readable by its owner alone, so the refusal is about where the key stands and
    // not about who can read it.
    QTest::newRow("key-in-config-file") << QStringList{} << none << QByteArray() << QByteArray() << owner
                                        << QStringLiteral("[default]\nsecret-key=") + kSecretKey << none << owner << 2 << false
                                        << QStringLiteral("belongs in the profile's credentials-file");
    // A usable key is in the environment, yet asking for a profile that does not exist is still an
    // error. Going on without it could send the check somewhere else than intended.
    QTest::newRow("named-profile-missing") << QStringList{QStringLiteral("--profile"), QStringLiteral("work")} << kSecretKey
                                           << QByteArray() << QByteArray() << owner << profile << goodCredentials << owner << 2
                                           << false << QStringLiteral("no profile [work]");
    // Hosts, CA and credentials all from the profile: the check needs nothing else.
    QTest::newRow("everything-from-profile")
        << QStringList{QStringLiteral("--profile"), QStringLiteral("lab")} << none << QByteArray() << QByteArray() << owner
        << QStringLiteral("[lab]\ncloud-host=@CLOUD@\nca-file=@CA@\napp-id=%1\ncredentials-file=@CREDS@\n").arg(kAppId)
        << QStringLiteral("secret-id=%1\nsecret-key=%2\n").arg(kSecretId, kSecretKey) << owner << 0 << false << none;
}

// Sets up the files and environment of a row, runs one live check, and then asks whether a request
// arrived. Status 2 means refused before sending; in the other rows the emulator must have
// accepted the signature, which proves the right key was read.
void tst_Cli::secretSources()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, environmentKey);
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, keyFile);
    QFETCH(int, keyFileMode);
    QFETCH(QString, configIni);
    QFETCH(QString, credentials);
    QFETCH(int, credentialsMode);
    QFETCH(int, exitCode);
    QFETCH(bool, warning);
    QFETCH(QString, error);
#ifdef Q_OS_WIN
    // Skips a row unless both modes are the owner's alone: the first test covers the key file, the
    // second demands that the credentials file has the same mode.
    if (keyFileMode != int(QFileDevice::ReadOwner | QFileDevice::WriteOwner) || credentialsMode != keyFileMode)
        QSKIP("file modes are POSIX");
#endif

    // Runs on every way out, including the return inside a failed QVERIFY. A configuration left
    // behind would supply hosts or a key to later tests, which share the folder.
    const auto removeConfig = qScopeGuard([this] { WriteConfig(QString(), QString(), 0); });
    QVERIFY(WriteConfig(configIni, credentials, credentialsMode));
    // Without content no file is made, so rows that take the key from elsewhere leave nothing at
    // that path.
    if (!keyFile.isEmpty()) {
        QFile file(Fill(QStringLiteral("@KEYFILE@")));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(keyFile) == keyFile.size());
        QVERIFY(file.setPermissions(QFileDevice::Permissions(keyFileMode)));
    }
    QProcessEnvironment environment = CleanEnvironment();
    if (!environmentKey.isEmpty())
        environment.insert(QStringLiteral("TENCENTCLOUD_SECRET_KEY"), environmentKey);
    for (QString& argument : arguments)
        argument = Fill(argument);
    // Comparing with a QByteArray compares the characters; two plain char pointers would be
    // compared by address.
    const bool fromProfile = QTest::currentDataTag() == QByteArray("everything-from-profile");
    const QStringList identity{QStringLiteral("--app-id"), kAppId, QStringLiteral("--secret-id"), kSecretId};
    emulator.ClearRequests();
    // The profile row gets neither hosts nor ids, so each of them has to come from its profile. If
    // the profile were ignored, the check could not reach the emulator.
    const CliRun run = RunCli(QStringList{QStringLiteral("live"), Image("lena")} + (fromProfile ? QStringList() : Connection() + identity)
                                  + arguments,
                              environment, input);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, exitCode);
    // Holds for every row, including the one with the warning: the command may say that a key was
    // given but not which.
    QVERIFY2(!run.err.contains(kSecretKey.toUtf8()) && !run.out.contains(kSecretKey.toUtf8()), run.err.constData());
    QCOMPARE(run.err.contains("warning: a key given with --secret-key"), warning);
    // The process has ended by now, so a count of zero can be taken at once. A wait would only
    // make sense for a request that is expected.
    if (exitCode == 2) {
        QVERIFY2(run.err.contains(error.toUtf8()), run.err.constData());
        QCOMPARE(emulator.RequestCount(), 0);
    } else {
        QVERIFY(emulator.WaitForRequests(1, 10000));
        QVERIFY(emulator.Requests().first().verdict.accepted);
    }
}

// Which source wins for each setting, as `config show` reports it: option, environment,
// profile, built-in default; the key is masked, whatever its source.
void tst_Cli::profiles_data()
{
    // Each expected line is a regular expression that names the value and, in parentheses, its
    // source. A row lists the lines it is about, so a setting added to the output later does not
    // break it.
    QTest::addColumn<QString>("configIni");
    QTest::addColumn<QString>("environmentAppId");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("lines"); // regular expressions, one per expected line
    QTest::addColumn<int>("configMode"); // extra mode bits of config.ini; kFolderMode: of its folder

    // The profile work leaves out app-id although default has one, to show that a named profile
    // inherits nothing from default. Its ca-file is a relative path, which the output must show as
    // lying under the configuration folder, and its IPv6 host checks that brackets and port
    // survive.
    const QString twoProfiles = QStringLiteral("[default]\ncloud-host=127.0.0.1:1001\napp-id=111\ntimeout-ms=900\n"
                                               "[work]\ncloud-host=[::1]:1002\nlegacy-plain-http=true\nca-file=work/ca.pem\n"
                                               "credentials-file=@CREDS@\n");
    // A credentials file exists in this row too, but no profile points to it, so the key has to be
    // reported as none.
    QTest::newRow("built-in-defaults") << QString() << QString() << QStringList{} << 0
                                       << QStringList{QStringLiteral("^config-file: .*/vaviradur/config\\.ini \\(absent\\)$"),
                                                      QStringLiteral("^profile: default$"),
                                                      QStringLiteral("^app-id: \\(none\\) \\(built-in default\\)$"),
                                                      QStringLiteral("^cloud-host: \\S+ \\(built-in default\\)$"),
                                                      QStringLiteral("^secret-key: \\(none\\) \\(built-in default\\)$"),
                                                      QStringLiteral("^legacy-plain-http: false \\(built-in default\\)$")} << 0;
    QTest::newRow("default-profile") << twoProfiles << QString() << QStringList{} << 0
                                     << QStringList{QStringLiteral("^cloud-host: 127\\.0\\.0\\.1:1001 \\(profile default\\)$"),
                                                    QStringLiteral("^app-id: 111 \\(profile default\\)$"),
                                                    QStringLiteral("^timeout-ms: 900 \\(profile default\\)$"),
                                                    QStringLiteral("^legacy-host: \\S+ \\(built-in default\\)$")} << 0;
    QTest::newRow("environment-beats-profile") << twoProfiles << QStringLiteral("222") << QStringList{} << 0
                                               << QStringList{QStringLiteral("^app-id: 222 \\(TENCENTCLOUD_APP_ID\\)$")} << 0;
    // Three sources hold an app-id: 111 in the profile, 222 in the environment and 333 as an
    // option. The option wins, and the source shown is the option's own name.
    QTest::newRow("option-beats-environment") << twoProfiles << QStringLiteral("222")
                                              << QStringList{QStringLiteral("--app-id"), QStringLiteral("333"),
                                                             QStringLiteral("--timeout-ms"), QStringLiteral("50")}
                                              << 0
                                              << QStringList{QStringLiteral("^app-id: 333 \\(--app-id\\)$"),
                                                             QStringLiteral("^timeout-ms: 50 \\(--timeout-ms\\)$")} << 0;
    // The app-id of 111 belongs to default and must not show up here. The key appears as exactly
    // eight asterisks, so not even its length can be read off.
    QTest::newRow("named-profile") << twoProfiles << QString() << QStringList{QStringLiteral("--profile"), QStringLiteral("work")} << 0
                                   << QStringList{QStringLiteral("^profile: work$"),
                                                  QStringLiteral("^cloud-host: \\[::1\\]:1002 \\(profile work\\)$"),
                                                  QStringLiteral("^legacy-plain-http: true \\(profile work\\)$"),
                                                  QStringLiteral("^ca-file: .*/vaviradur/work/ca\\.pem \\(profile work\\)$"),
                                                  QStringLiteral("^app-id: \\(none\\) \\(built-in default\\)$"),
                                                  QStringLiteral("^secret-key: \\*{8} \\(credentials-file .*credentials-named-profile\\)$")} << 0;
    // --json: the same settings and sources as one object on one line, the key as masked.
    QTest::newRow("json-built-in-defaults") << QString() << QString() << QStringList{QStringLiteral("--json")} << 0
                                            << QStringList{QStringLiteral("^\\{\"config-file\":\\{\"exists\":false,\"path\":\".*/vaviradur/config\\.ini\"\\},\"profile\":\"default\","),
                                                           QStringLiteral("\"app-id\":\\{\"source\":\"built-in default\",\"value\":null\\}"),
                                                           QStringLiteral("\"legacy-plain-http\":\\{\"source\":\"built-in default\",\"value\":false\\}"),
                                                           QStringLiteral("\"secret-key\":\\{\"source\":\"built-in default\",\"value\":null\\}"),
                                                           QStringLiteral("\"timeout-ms\":\\{\"source\":\"built-in default\",\"value\":null\\}")} << 0;
    // The value types count: 50 and true stand without quotation marks while the app-id is a
    // string. The patterns also rely on "source" coming before "value", as QJsonObject writes its
    // keys in sorted order.
    QTest::newRow("json-named-profile") << twoProfiles << QStringLiteral("222")
                                        << QStringList{QStringLiteral("--profile"), QStringLiteral("work"), QStringLiteral("--timeout-ms"), QStringLiteral("50"),
                                                       QStringLiteral("--json")}
                                        << 0
                                        << QStringList{QStringLiteral("\"exists\":true"), QStringLiteral("\"profile\":\"work\""),
                                                       QStringLiteral("\"app-id\":\\{\"source\":\"TENCENTCLOUD_APP_ID\",\"value\":\"222\"\\}"),
                                                       QStringLiteral("\"cloud-host\":\\{\"source\":\"profile work\",\"value\":\"\\[::1\\]:1002\"\\}"),
                                                       QStringLiteral("\"legacy-plain-http\":\\{\"source\":\"profile work\",\"value\":true\\}"),
                                                       QStringLiteral("\"secret-key\":\\{\"source\":\"credentials-file [^\"]*credentials-json-named-profile\",\"value\":\"\\*{8}\"\\}"),
                                                       QStringLiteral("\"timeout-ms\":\\{\"source\":\"--timeout-ms\",\"value\":50\\}")} << 0;
    QTest::newRow("malformed-timeout-in-profile") << QStringLiteral("[default]\ntimeout-ms=soon\n") << QString() << QStringList{} << 2
                                                  << QStringList{QStringLiteral("^vaviradur: timeout-ms in the profile takes a positive")} << 0;
    // An underscore in place of the hyphen. Were the unknown key skipped, the check would silently
    // go to the default host.
    QTest::newRow("unknown-key") << QStringLiteral("[default]\ncloud_host=x\n") << QString() << QStringList{} << 2
                                 << QStringList{QStringLiteral("unknown key cloud_host")} << 0;
    // Values as written: no list, comment or escape is made of , ; \ (a key holding them
    // survives); double quotes around a value are taken off.
    QTest::newRow("values-taken-as-written") << QStringLiteral("[default]\napp-id=  Ab, Cd;e\\f  \nsecret-id=\"x, \\\"y\\\"\"\n")
                                             << QString() << QStringList{} << 0
                                             << QStringList{QStringLiteral("^app-id: Ab, Cd;e\\\\f \\(profile default\\)$"),
                                                            QStringLiteral("^secret-id: x, \"y\" \\(profile default\\)$")}
                                             << 0;
    // An empty host would mean the production default: refused, naming where it came from.
    QTest::newRow("empty-cloud-host-in-profile") << QStringLiteral("[default]\ncloud-host=\n") << QString() << QStringList{} << 2
                                                 << QStringList{QStringLiteral("config\\.ini: cloud-host is empty")} << 0;
    QTest::newRow("line-not-key-value") << QStringLiteral("[default]\ncloud-host\n") << QString() << QStringList{} << 2
                                        << QStringList{QStringLiteral("config\\.ini: line 2 is neither")} << 0;
    // One extra bit on top of the owner's read and write is enough for a refusal. Unlike for the
    // key files, the concern is who can change the file, as it decides where requests go.
    QTest::newRow("config-group-writable") << QStringLiteral("[default]\ncloud-host=127.0.0.1:1001\n") << QString() << QStringList{}
                                           << 2 << QStringList{QStringLiteral("config\\.ini may be changed by others.*chmod go-w")}
                                           << int(QFileDevice::WriteGroup);
    // The file itself is private here, but whoever may write to its folder could replace it.
    QTest::newRow("config-folder-writable-by-others") << QStringLiteral("[default]\ncloud-host=127.0.0.1:1001\n") << QString()
                                                      << QStringList{} << 2
                                                      << QStringList{QStringLiteral("vaviradur may be changed by others.*chmod go-w")}
                                                      << kFolderMode;
}

// Runs `config show` for a row and looks for each expected line. No hosts are passed and the
// emulator plays no part, because the command only reports settings.
void tst_Cli::profiles()
{
    QFETCH(QString, configIni);
    QFETCH(QString, environmentAppId);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QStringList, lines);
    QFETCH(int, configMode);
#ifdef Q_OS_WIN
    if (configMode != 0)
        QSKIP("file modes are POSIX");
#endif

    // WriteConfig() with an empty text removes the file but does not touch the folder's mode, so
    // the folder is restored separately. Otherwise it would stay open to others for the rows that
    // follow.
    const auto removeConfig = qScopeGuard([this] {
        QFile::setPermissions(ConfigDir(), kOwnerFolder);
        WriteConfig(QString(), QString(), 0);
    });
    // Has to come before the modes below: it sets file and folder to the owner's alone and would
    // undo them. A real key is written for each row so that the check for it further down means
    // something.
    QVERIFY(WriteConfig(configIni, QStringLiteral("secret-key=") + kSecretKey, int(QFileDevice::ReadOwner | QFileDevice::WriteOwner)));
    const QString configPath = QDir(ConfigDir()).filePath(QStringLiteral("config.ini"));
    // Asked first, because kFolderMode is not 0 either and the second branch would turn its -1
    // into every permission bit there is.
    if (configMode == kFolderMode)
        QVERIFY(QFile::setPermissions(ConfigDir(), kOwnerFolder | QFileDevice::WriteOther | QFileDevice::ExeOther));
    else if (configMode != 0)
        QVERIFY(QFile::setPermissions(configPath, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::Permissions(configMode)));
    QProcessEnvironment environment = CleanEnvironment();
    if (!environmentAppId.isEmpty())
        environment.insert(QStringLiteral("TENCENTCLOUD_APP_ID"), environmentAppId);
    const CliRun run = RunCli(QStringList{QStringLiteral("config"), QStringLiteral("show")} + arguments, environment);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, exitCode);
    // Settings go to standard output and refusals to standard error, so the expected lines are
    // looked for in whichever of the two applies.
    const QString shown = QString::fromUtf8(exitCode == 0 ? run.out : run.err);
    // With MultilineOption, ^ and $ match at every line and not just at the ends of the whole
    // text, so one expected line can be found anywhere in the output.
    for (const QString& line : lines)
        QVERIFY2(QRegularExpression(line, QRegularExpression::MultilineOption).match(shown).hasMatch(), qPrintable(line + QLatin1Char('\n') + shown));
    QVERIFY(!run.out.contains(kSecretKey.toUtf8()));
    if (exitCode == 0 && arguments.contains(QStringLiteral("--json"))) {
        QCOMPARE(run.out.count('\n'), 1);
        QVERIFY2(QJsonDocument::fromJson(run.out).isObject(), run.out.constData());
    }
}

// Every failed check says why, in the text line ("why: ...") and in --json ("reason",
// "errorCode" when the service gave one), and the exit status tells no answer (4) from
// another answer (3).
void tst_Cli::reasons_data()
{
    // Each row names the hosts and CA it needs, as leaving one out or giving a wrong one is what
    // causes the failure. The placeholders are replaced in reasons().
    QTest::addColumn<QStringList>("arguments"); // the command and its url; hosts and CA as the row needs them
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("reason"); // a regular expression for the whole reason
    QTest::addColumn<QString>("errorCode");

    const QString live = QStringLiteral("live");
    const QString cloud = QStringLiteral("--cloud-host");
    const QString ca = QStringLiteral("--ca-file");
    // The part in parentheses is optional in the pattern, as it may or may not carry further
    // detail about the failure.
    QTest::newRow("connection-refused") << QStringList{live, Image("alice"), cloud, QStringLiteral("@REFUSED@"), ca, QStringLiteral("@CA@")}
                                        << 4 << QStringLiteral("connection refused( \\(.*\\))?") << QString();
    // The CA file is left out on purpose: the emulator's CA is not among the system's, so the
    // certificate cannot be traced to a trusted one.
    QTest::newRow("certificate-not-trusted") << QStringList{live, Image("alice"), cloud, QStringLiteral("@CLOUD@")} << 4
                                             << QStringLiteral("TLS: certificate not trusted \\(.+\\)") << QString();
    // Comes with the CA that did sign the certificate, so trust is settled and the failure has to
    // be the name.
    QTest::newRow("wrong-host-name") << QStringList{live, Image("alice"), cloud, QStringLiteral("@WRONGHOST@"), ca,
                                                    QStringLiteral("@WRONGCA@")}
                                     << 4 << QStringLiteral("TLS: wrong host name \\(.+\\)") << QString();
    QTest::newRow("time-limit") << QStringList{live, Image("slow-3000"), cloud, QStringLiteral("@CLOUD@"), ca, QStringLiteral("@CA@"),
                                               QStringLiteral("--timeout-ms"), QStringLiteral("300")}
                                << 4 << QStringLiteral("time limit of 300 ms reached") << QString();
    // Something did come back, so this is status 3 and not 4, even though nothing could be made of
    // it.
    QTest::newRow("not-json") << QStringList{live, Image("notjson"), cloud, QStringLiteral("@CLOUD@"), ca, QStringLiteral("@CA@")} << 3
                              << QStringLiteral("reply is not JSON") << QString();
    QTest::newRow("http-500") << QStringList{live, Image("http500"), cloud, QStringLiteral("@CLOUD@"), ca, QStringLiteral("@CA@")} << 3
                              << QStringLiteral("HTTP 500, reply is not JSON") << QString();
    // The dot is escaped in the pattern of the reason, but the error code in the last column is
    // compared as plain text.
    QTest::newRow("cloud-service-error") << QStringList{QStringLiteral("compare"), Image("alice"), Image("noface"), cloud,
                                                        QStringLiteral("@CLOUD@"), ca, QStringLiteral("@CA@")}
                                         << 3 << QStringLiteral("service error InvalidParameterValue\\.NoFaceInPhoto: .+")
                                         << QStringLiteral("InvalidParameterValue.NoFaceInPhoto");
    // The legacy service gives a number where the cloud service gives a word; "errorCode" carries
    // it as a string all the same.
    QTest::newRow("legacy-service-error") << QStringList{QStringLiteral("legacy"), LegacyBody(Image("alice"), Image("internalerror")),
                                                         QStringLiteral("--legacy-host"), QStringLiteral("@CLOUD@"), ca,
                                                         QStringLiteral("@CA@")}
                                          << 3 << QStringLiteral("service error 213: .+") << QStringLiteral("213");
    // A reset may show up as a closed connection or as a numbered network error, so either wording
    // is accepted.
    QTest::newRow("connection-reset") << QStringList{live, Image("reset"), cloud, QStringLiteral("@CLOUD@"), ca, QStringLiteral("@CA@")}
                                      << 4 << QStringLiteral("(connection closed before the answer|network error \\d+)( \\(.*\\))?")
                                      << QString();
    // An empty reason makes the test demand the opposite: no "reason" member and no "why:" in the
    // text.
    QTest::newRow("ok-has-no-reason") << QStringList{live, Image("alice"), cloud, QStringLiteral("@CLOUD@"), ca, QStringLiteral("@CA@")}
                                      << 0 << QString() << QString();
}

void tst_Cli::reasons()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, reason);
    QFETCH(QString, errorCode);

    // Fill() knows the placeholders shared with other tests; the three that belong to this one are
    // replaced here.
    for (QString& argument : arguments) {
        argument = Fill(argument);
        argument.replace(QLatin1String("@REFUSED@"), refusedHost);
        argument.replace(QLatin1String("@WRONGHOST@"), wrongHost->CloudHost());
        argument.replace(QLatin1String("@WRONGCA@"), wrongHostCaPath);
    }
    // The key goes in on standard input, so both runs below need it passed as input. Without it
    // they would report a bad signature in place of the failure a row is about.
    const QStringList identity{QStringLiteral("--app-id"), kAppId, QStringLiteral("--secret-id"), kSecretId,
                               QStringLiteral("--secret-key-file"), QStringLiteral("-")};
    const QByteArray key = kSecretKey.toUtf8() + '\n';

    const CliRun json = RunCli(arguments + identity + QStringList{QStringLiteral("--json")}, CleanEnvironment(), key);
    QVERIFY(json.finished);
    QCOMPARE(json.exitCode, exitCode);
    const QJsonObject object = SingleJsonLine(json.out);
    QVERIFY2(!object.isEmpty(), json.out.constData());
    if (reason.isEmpty()) {
        QVERIFY(!object.contains(QLatin1String("reason")));
    } else {
        const QString given = object.value(QLatin1String("reason")).toString();
        // anchoredPattern() makes the expression cover the whole text. A plain match would accept
        // "HTTP 500, reply is not JSON" for the pattern "reply is not JSON".
        QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(reason)).match(given).hasMatch(), qPrintable(given));
    }
    QCOMPARE(object.value(QLatin1String("errorCode")).toString(), errorCode);
    // A missing member and an empty one both read as an empty text on the line above, so presence
    // is checked separately: no code means no member.
    QCOMPARE(object.contains(QLatin1String("errorCode")), !errorCode.isEmpty());

    const CliRun text = RunCli(arguments + identity, CleanEnvironment(), key);
    QVERIFY(text.finished);
    QCOMPARE(text.exitCode, exitCode);
    if (!reason.isEmpty()) {
        // Two spaces separate the parts of a text line. The capture is lazy and stops at the two
        // spaces before the closing part, which is either "(no reply)" or the reply's text. From "
        // why: time limit of 300 ms reached  (no reply)" it takes "time limit of 300 ms reached".
        const QRegularExpression why(QStringLiteral("  why: (.*?)  (\\(no reply\\)|\\S.*)\\n$"));
        const QRegularExpressionMatch match = why.match(QString::fromUtf8(text.out));
        QVERIFY2(match.hasMatch(), text.out.constData());
        // Matched against the row, not against the --json run's text: a transport's own
        // message may carry the time the attempt took, which differs from run to run.
        QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(reason)).match(match.captured(1)).hasMatch(),
                 qPrintable(match.captured(1)));
    } else {
        QVERIFY(!text.out.contains("why:"));
    }
}

// A check stopped while it waits for its answer ends with status 130 and says so.
void tst_Cli::interrupted()
{
#ifdef Q_OS_WIN
    QSKIP("SIGTERM is POSIX");
#else
    // RunCli() returns only after the process has ended, so this test handles the process itself
    // to signal it midway.
    QProcess process;
    process.setProcessEnvironment(CleanEnvironment());
    emulator.ClearRequests();
    // The limit of 30 seconds is longer than the 20 seconds allowed for each wait below, so that
    // the process is ended by the signal and not by running out of time.
    process.start(QStringLiteral(VAVIRADUR_CLI_PATH), QStringList{QStringLiteral("live"), Image("hang"), QStringLiteral("--timeout-ms"),
                                                                  QStringLiteral("30000")}
                                                          + Connection() + QStringList{QStringLiteral("--app-id"), kAppId,
                                                                                       QStringLiteral("--secret-id"), kSecretId});
    QVERIFY(process.waitForStarted(30000));
    // The signal may only be sent once the request has arrived. Sent earlier, it could hit the
    // process while it is still starting, and the test would not be about a check in progress.
    QVERIFY(emulator.WaitForRequests(1, 20000));
    process.terminate();
    QVERIFY(process.waitForFinished(20000));
    // A process killed by the signal would count as crashed. A normal exit shows that it caught
    // the signal and ended by itself.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 130);
    QVERIFY(process.readAllStandardError().contains("vaviradur: interrupted\n"));
    // An interrupted check has no result, so nothing that a script could take for one may be
    // printed.
    QCOMPARE(process.readAllStandardOutput(), QByteArray());
#endif
}

// Each refusal is exit status 2 with one line on standard error, no check is made, and
// the key given on the same command line is not repeated, wherever it stands.
void tst_Cli::usageErrors_data()
{
    // Rows put the key in different places, because an error message tends to repeat the argument
    // it objects to. Where the key itself is the faulty argument, the message has to do without
    // it.
    QTest::addColumn<QStringList>("arguments");

    const QString key = QStringLiteral("--secret-key");
    const QString url = Image("alice");
    QTest::newRow("no-command") << QStringList{key, kSecretKey};
    QTest::newRow("unknown-command") << QStringList{QStringLiteral("selfie"), url, key, kSecretKey};
    // The whole command is the key, so a message that quoted the unknown command would give it
    // away.
    QTest::newRow("key-as-command") << QStringList{kSecretKey};
    QTest::newRow("unknown-option") << QStringList{QStringLiteral("live"), url, key, kSecretKey, QStringLiteral("--bogus")};
    // Here the key is part of the option's own text, so leaving out just the values of options
    // would not hide it.
    QTest::newRow("key-glued-to-unknown-option")
        << QStringList{QStringLiteral("live"), url, QStringLiteral("--secret-key-x=") + kSecretKey};
    // A single dash, so this is not the known option and the key after it is not recognised as its
    // value.
    QTest::newRow("key-as-single-dash-option") << QStringList{QStringLiteral("live"), url, QStringLiteral("-secret-key"), kSecretKey};
    QTest::newRow("compare-one-url") << QStringList{QStringLiteral("compare"), url, key, kSecretKey};
    // One URL too many, and that one is the key: extra arguments may be reported but not quoted.
    QTest::newRow("key-as-extra-argument") << QStringList{QStringLiteral("compare"), url, url, kSecretKey};
    QTest::newRow("live-two-urls") << QStringList{QStringLiteral("live"), url, url, key, kSecretKey};
    QTest::newRow("legacy-no-body") << QStringList{QStringLiteral("legacy"), key, kSecretKey};
    QTest::newRow("legacy-body-and-file") << QStringList{QStringLiteral("legacy"), QStringLiteral("{}"),
                                                         QStringLiteral("--body-file"), bodyPath, key, kSecretKey};
    QTest::newRow("legacy-missing-body-file") << QStringList{QStringLiteral("legacy"), QStringLiteral("--body-file"),
                                                             dir.filePath(QStringLiteral("absent.json")), key, kSecretKey};
    QTest::newRow("tc3-outside-compare") << QStringList{QStringLiteral("live"), url, QStringLiteral("--tc3"), key, kSecretKey};
    QTest::newRow("timeout-not-a-number") << QStringList{QStringLiteral("live"), url, QStringLiteral("--timeout-ms"),
                                                         QStringLiteral("soon"), key, kSecretKey};
    QTest::newRow("timeout-zero") << QStringList{QStringLiteral("live"), url, QStringLiteral("--timeout-ms"), QStringLiteral("0")};
    // Ports end at 65535, so 99999 must be turned down while the options are read and not when
    // connecting.
    QTest::newRow("malformed-cloud-host") << QStringList{QStringLiteral("live"), url, QStringLiteral("--cloud-host"),
                                                         QStringLiteral("127.0.0.1:99999"), key, kSecretKey};
#ifndef Q_OS_WIN
    // Endless: read up to a bound, never to its end.
    QTest::newRow("ca-file-endless") << QStringList{QStringLiteral("live"), url, QStringLiteral("--ca-file"), QStringLiteral("/dev/zero"), key, kSecretKey};
    QTest::newRow("body-file-endless") << QStringList{QStringLiteral("legacy"), QStringLiteral("--body-file"), QStringLiteral("/dev/zero"), key, kSecretKey};
    // The key file exists and is readable, so the endless certificate is what has to be noticed.
    QTest::newRow("emulator-cert-endless") << QStringList{QStringLiteral("emulator"), QStringLiteral("--cert"), QStringLiteral("/dev/zero"),
                                                          QStringLiteral("--key"), caPath};
    QTest::newRow("emulator-key-endless") << QStringList{QStringLiteral("emulator"), QStringLiteral("--cert"), caPath,
                                                         QStringLiteral("--key"), QStringLiteral("/dev/zero")};
#endif
    QTest::newRow("missing-ca-file") << QStringList{QStringLiteral("live"), url, QStringLiteral("--ca-file"),
                                                    dir.filePath(QStringLiteral("absent.pem")), key, kSecretKey};
    // The file can be read but holds JSON. Accepting it would leave the check without the CA the
    // user asked for.
    QTest::newRow("ca-file-without-certificate") << QStringList{QStringLiteral("live"), url, QStringLiteral("--ca-file"),
                                                                bodyPath, key, kSecretKey};
    QTest::newRow("missing-batch-file") << QStringList{QStringLiteral("batch"), dir.filePath(QStringLiteral("absent.jsonl")),
                                                       key, kSecretKey};
    // An empty host (an unset variable) would mean the production default.
    QTest::newRow("empty-cloud-host") << QStringList{QStringLiteral("live"), url, QStringLiteral("--cloud-host"), QString(), key, kSecretKey};
    QTest::newRow("empty-ca-file") << QStringList{QStringLiteral("live"), url, QStringLiteral("--ca-file"), QString(), key, kSecretKey};
    // A batch that would run, were its options taken.
    const QString batchFile = dir.filePath(QStringLiteral("usage.jsonl"));
    // Written while the rows are built, which works because initTestCase() has run by then. With a
    // batch that is valid, the options in the next three rows are the only possible reason for a
    // refusal.
    WriteFile(batchFile, QStringLiteral("{\"check\":\"live\",\"url\":\"%1\"}\n").arg(url).toUtf8());
    QTest::newRow("rate-below-lower-bound") << QStringList{QStringLiteral("batch"), batchFile, QStringLiteral("--rate"), QStringLiteral("1e-9")};
    QTest::newRow("give-up-after-zero") << QStringList{QStringLiteral("batch"), batchFile, QStringLiteral("--give-up-after"), QStringLiteral("0")};
    // The option says which earlier results to repeat, and without --resume there are none to
    // choose from.
    QTest::newRow("rerun-failed-without-resume") << QStringList{QStringLiteral("batch"), batchFile, QStringLiteral("--rerun-failed")};
    // The option has to be the last argument to be without a value, which is why usageErrors()
    // puts its own options in front.
    QTest::newRow("missing-option-value") << QStringList{QStringLiteral("live"), url, QStringLiteral("--timeout-ms")};
    QTest::newRow("emulator-bad-port") << QStringList{QStringLiteral("emulator"), QStringLiteral("--https-port"),
                                                      QStringLiteral("70000"), key, kSecretKey};
    QTest::newRow("emulator-deadline-zero") << QStringList{QStringLiteral("emulator"), QStringLiteral("--request-deadline-ms"),
                                                           QStringLiteral("0")};
    QTest::newRow("emulator-records-not-a-number") << QStringList{QStringLiteral("emulator"), QStringLiteral("--max-records"),
                                                                  QStringLiteral("many")};
    // An empty one must not leave the emulator to make a certificate of its own instead.
    const QString emptyPem = dir.filePath(QStringLiteral("empty.pem"));
    // Passed as the certificate together with a key path, so that both options are given and the
    // file's emptiness is the remaining fault.
    WriteFile(emptyPem, QByteArray());
    QTest::newRow("emulator-cert-empty") << QStringList{QStringLiteral("emulator"), QStringLiteral("--cert"), emptyPem,
                                                        QStringLiteral("--key"), caPath};
    // A certificate is of no use to a server without its private key, so the two options have to
    // come together.
    QTest::newRow("emulator-cert-without-key") << QStringList{QStringLiteral("emulator"), QStringLiteral("--cert"), caPath,
                                                              key, kSecretKey};
    QTest::newRow("help-unknown-command") << QStringList{QStringLiteral("help"), QStringLiteral("selfie")};
    QTest::newRow("option-of-another-command") << QStringList{QStringLiteral("compare"), url, url, QStringLiteral("--body-file"),
                                                              bodyPath, key, kSecretKey};
    // With a certificate of the user's own the emulator makes no CA, so there would be nothing to
    // write to the file.
    QTest::newRow("emulator-ca-out-with-cert") << QStringList{QStringLiteral("emulator"), QStringLiteral("--cert"), caPath,
                                                              QStringLiteral("--key"), caPath, QStringLiteral("--ca-out"),
                                                              dir.filePath(QStringLiteral("unused-ca.pem"))};
    // The demo runs against its own emulator. Ignoring the host would let the user believe that
    // the given one had been tried.
    QTest::newRow("demo-with-hosts") << QStringList{QStringLiteral("demo"), QStringLiteral("--cloud-host"),
                                                    QStringLiteral("127.0.0.1:1"), key, kSecretKey};
}

void tst_Cli::usageErrors()
{
    QFETCH(QStringList, arguments);

    // Every check is pointed at the emulator, so a command wrongly accepted shows up as a
    // request there instead of reaching the default hosts.
    const bool check = !arguments.isEmpty() && arguments.first() != QLatin1String("emulator")
                       && arguments.first() != QLatin1String("demo");
    // Cleared so that the count at the end is about this run alone.
    emulator.ClearRequests();
    // The connection options go in front so that the end of the row's own arguments stays the end
    // of the command line; "missing-option-value" depends on that. The emulator and demo rows get
    // none, since such options would be an error of their own there.
    const CliRun run = RunCli(check ? Connection() + arguments : arguments);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 2);
    // Standard output stays empty, so a script that reads results never takes a refusal for one.
    QCOMPARE(run.out, QByteArray());
    // The warning is no part of the refusal and would make two lines of one. The search for the
    // key below uses the unfiltered text, as the warning must not show it either.
    const QByteArray err = WithoutKeyWarning(run.err);
    QVERIFY2(err.startsWith("vaviradur: "), run.err.constData());
    QCOMPARE(err.count('\n'), 1);
    QVERIFY2(!run.err.contains(kSecretKey.toUtf8()), run.err.constData());
    QCOMPARE(emulator.RequestCount(), 0);
}

// The key reaches neither output stream nor the log file, on success, on service errors,
// on a time limit and in a batch, while the log shows the checks did run.
void tst_Cli::secretKeyNeverShown_data()
{
    // The rows end in different ways on purpose: success, a reply without a face, one that is not
    // JSON, and no reply. Each takes its own route to the output and the log.
    QTest::addColumn<QStringList>("command");

    const QString alice = Image("alice");
    QTest::newRow("compare") << QStringList{QStringLiteral("compare"), alice, Image("frank")};
    QTest::newRow("compare-tc3-no-face") << QStringList{QStringLiteral("compare"), QStringLiteral("--tc3"), alice, Image("noface")};
    QTest::newRow("live-not-json") << QStringList{QStringLiteral("live"), Image("notjson")};
    QTest::newRow("legacy-json") << QStringList{QStringLiteral("legacy"), LegacyBody(alice, alice), QStringLiteral("--json")};
    QTest::newRow("live-time-limit") << QStringList{QStringLiteral("live"), Image("slow-2000"), QStringLiteral("--timeout-ms"),
                                                    QStringLiteral("300")};
    QTest::newRow("batch") << QStringList{QStringLiteral("batch"), QStringLiteral("-")};
}

void tst_Cli::secretKeyNeverShown()
{
    QFETCH(QStringList, command);

    // One log per row, so that the lines found in it were written by this run.
    const QString logPath = dir.filePath(QStringLiteral("%1.log").arg(QLatin1String(QTest::currentDataTag())));
    // Handed to every row, though only the batch command reads it. The first line is a check that
    // succeeds and the second one that runs into the rate limit, so both kinds are logged.
    const QByteArray batchInput = QStringLiteral("{\"check\":\"compare\",\"urlA\":\"%1\",\"urlB\":\"%1\"}\n"
                                                 "{\"check\":\"live\",\"url\":\"%2\"}\n")
                                      .arg(Image("gina"), Image("ratelimit"))
                                      .toUtf8();
    QProcessEnvironment environment = CleanEnvironment();
    // Credentials() below passes the key as an option as well, so it is present in two places that
    // could leak.
    environment.insert(QStringLiteral("TENCENTCLOUD_SECRET_KEY"), kSecretKey);
    const CliRun run = RunCli(command + Connection() + Credentials() + QStringList{QStringLiteral("--log"), logPath},
                              environment, batchInput);
    QVERIFY(run.finished);
    // The status depends on the row, so any finished check will do. Status 1 or 2 would mean that
    // the command failed or was refused, and then little would have been logged.
    QVERIFY(run.exitCode == 0 || run.exitCode == 3 || run.exitCode == 4);
    const QByteArray log = ReadFile(logPath);
    // An empty log holds no key either, so without this check the last comparison could pass for
    // no reason.
    QVERIFY2(!log.isEmpty(), "the library wrote no log line");
    const QByteArray key = kSecretKey.toUtf8();
    QVERIFY2(!run.out.contains(key), run.out.constData());
    QVERIFY2(!run.err.contains(key), run.err.constData());
    QVERIFY2(!log.contains(key), log.constData());
}

// JSON Lines in, results in input order (the first check is the slowest, so finishing
// order differs), bad lines reported by number and skipped, and a closing summary.
void tst_Cli::batch_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<bool>("fromStdin");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QList<int>>("lines");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QList<int>>("attempts");
    QTest::addColumn<QList<int>>("badLines");

    const QString alice = Image("alice");
    const QString slow = Image("hank-slow-400");
    const QString legacyBody = LegacyBody(alice, Image("ivy"));
    // Written out, the lines are: 1 compare, 2 no JSON, 3 live, 4 empty, 5 unknown check, 6
    // legacy, 7 compare-tc3, 8 no urlB, 9 rate limit, 10 an array, 11 compare. An empty line is
    // skipped without a report but still counts. The arguments go in with a single arg() call, so
    // a percent sign in one of them is not taken for a placeholder.
    const QByteArray mixed = QStringLiteral(
                                 "{\"check\":\"compare\",\"urlA\":\"%1\",\"urlB\":\"%1\"}\n"
                                 "this is not json\n"
                                 "{\"check\":\"live\",\"url\":\"%2\"}\n"
                                 "\n"
                                 "{\"check\":\"selfie\",\"url\":\"%2\"}\n"
                                 "{\"check\":\"legacy\",\"body\":%3}\n"
                                 "{\"check\":\"compare-tc3\",\"urlA\":\"%2\",\"urlB\":\"%4\"}\n"
                                 "{\"check\":\"compare\",\"urlA\":\"%2\"}\n"
                                 "{\"check\":\"live\",\"url\":\"%5\"}\n"
                                 "[\"check\",\"live\"]\n"
                                 "{\"check\":\"compare\",\"urlA\":\"%2\",\"urlB\":\"%2\"}\n")
                                 .arg(slow, alice, legacyBody, Image("noface"), Image("ratelimit"))
                                 .toUtf8();
    QTest::newRow("mixed-with-bad-lines")
        << mixed << false << 3 << QList<int>{1, 3, 6, 7, 9, 11}
        << QStringList{"RSLT_OK", "RSLT_OK", "RSLT_OK", "RSLT_NO_FACE", "RSLT_SERVICE_ERROR", "RSLT_OK"}
        << QList<int>{1, 1, 1, 1, 2, 1} << QList<int>{2, 5, 8, 10};

    // The body is given here as a string with its quotation marks escaped, while the rows above
    // give it as an object; both forms must work. The last line has no line break at its end and
    // must still be run.
    const QByteArray allOk = QStringLiteral("{\"check\":\"live\",\"url\":\"%1\"}\n"
                                            "{\"check\":\"legacy\",\"body\":\"%2\"}\n"
                                            "{\"check\":\"compare-tc3\",\"urlA\":\"%1\",\"urlB\":\"%1\"}")
                                 .arg(alice, QString(legacyBody).replace(QLatin1Char('"'), QLatin1String("\\\"")))
                                 .toUtf8();
    // A line far longer than the read pieces is one line with its own number, whether it
    // is refused or sent (a request as long as an image inline); a line past the longest
    // the library could take, or a request longer than it takes, is refused whole. The
    // lines after them keep their numbers.
    const int longestLine = 6 * 8 * 1024 * 1024 + 1024 * 1024;
    const QByteArray live = QStringLiteral("{\"check\":\"live\",\"url\":\"%1\"}\n").arg(alice).toUtf8();
    const QByteArray longLines = live + QByteArray(3 * 1024 * 1024, 'x') + '\n' + "{\"check\":\"compare-tc3\",\"urlA\":\"" + alice.toUtf8() + "\",\"urlB\":\""
                                 + alice.toUtf8() + "?pad=" + QByteArray(3 * 1024 * 1024, 'A') + "\"}\n"
                                 + "{\"check\":\"live\",\"url\":\"" + QByteArray(longestLine, 'y') + "\"}\n"
                                 + "{\"check\":\"live\",\"url\":\"" + QByteArray(9 * 1024 * 1024, 'z') + "\"}\n" + live;
    // A long line cut into pieces would shift the number of the last check from 6 to something
    // higher, or add bad lines of its own.
    QTest::newRow("long-lines-keep-their-numbers") << longLines << false << 3 << QList<int>{1, 3, 6}
                                                   << QStringList{"RSLT_OK", "RSLT_OK", "RSLT_OK"} << QList<int>{1, 1, 1}
                                                   << QList<int>{2, 4, 5};
    QTest::newRow("all-ok-from-stdin") << allOk << true << 0 << QList<int>{1, 2, 3}
                                       << QStringList{"RSLT_OK", "RSLT_OK", "RSLT_OK"} << QList<int>{1, 1, 1} << QList<int>{};
}

// Runs a row's batch, then checks the results on standard output against the expected lines, and
// the reports and summary on standard error.
void tst_Cli::batch()
{
    QFETCH(QByteArray, input);
    QFETCH(bool, fromStdin);
    QFETCH(int, exitCode);
    QFETCH(QList<int>, lines);
    QFETCH(QStringList, names);
    QFETCH(QList<int>, attempts);
    QFETCH(QList<int>, badLines);

    const QString path = dir.filePath(QStringLiteral("batch.jsonl"));
    QVERIFY(WriteFile(path, input));
    // One retry means at most two attempts per check. The wait between them is cut to 10 ms so
    // that the rate limit row does not slow the test down.
    const QStringList arguments = QStringList{QStringLiteral("batch"), fromStdin ? QStringLiteral("-") : path,
                                              QStringLiteral("--retries"), QStringLiteral("1"), QStringLiteral("--backoff-ms"),
                                              QStringLiteral("10")}
                                  + Connection() + Credentials();
    emulator.ClearRequests();
    const CliRun run = RunCli(arguments, CleanEnvironment(), fromStdin ? input : QByteArray());
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, exitCode);
    // One request per attempt: no piece of a refused line ran as a check of its own.
    QCOMPARE(emulator.RequestCount(), int(std::accumulate(attempts.begin(), attempts.end(), 0)));

    // Results come in completion order; each names its line.
    QList<QJsonObject> results = JsonLines(run.out);
    // Sorting by line number makes the order of completion irrelevant, so that entry i can be
    // compared with entry i of the row's lists.
    std::sort(results.begin(), results.end(), [](const QJsonObject& a, const QJsonObject& b) {
        return a.value(QLatin1String("line")).toInt() < b.value(QLatin1String("line")).toInt();
    });
    // Guards the loop below: with a surplus result, at(i) would read past the end of the row's
    // lists.
    QCOMPARE(results.size(), lines.size());
    for (int i = 0; i < results.size(); ++i) {
        QCOMPARE(results.at(i).value(QLatin1String("line")).toInt(), lines.at(i));
        QCOMPARE(results.at(i).value(QLatin1String("name")).toString(), names.at(i));
        QCOMPARE(results.at(i).value(QLatin1String("code")).toInt(-100), CodeOfName().value(names.at(i)));
        QCOMPARE(results.at(i).value(QLatin1String("attempts")).toInt(), attempts.at(i));
        // These members must be present in every result, a failed one included, so that a reader
        // of the output need not ask first.
        for (const char* member : {"score", "message", "ms", "hash"})
            QVERIFY2(results.at(i).contains(QLatin1String(member)), member);
    }

    const QString err = QString::fromUtf8(run.err);
    // A progress bar redraws itself with carriage returns. Standard error is a pipe here, where
    // they would end up in a log file.
    QVERIFY2(!err.contains(QLatin1Char('\r')), "a progress bar on a stream that is not a terminal");
    QRegularExpression badLine(QStringLiteral("^vaviradur: batch line (\\d+): .*skipped$"), QRegularExpression::MultilineOption);
    QList<int> reported;
    // Collects the numbers in the order they were reported. They are not sorted, so the comparison
    // also demands that bad lines are reported in the order of the input.
    for (auto matches = badLine.globalMatch(err); matches.hasNext();)
        reported << matches.next().captured(1).toInt();
    QCOMPARE(reported, badLines);

    const QRegularExpression summary(QStringLiteral("^summary: (\\d+) checks.*; latency median (\\d+) ms, p95 (\\d+) ms$"),
                                     QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = summary.match(err);
    QVERIFY2(match.hasMatch(), qPrintable(err));
    // Counts checks and not attempts: in the first row this is 6, although 7 requests were made.
    // Bad lines are not included.
    QCOMPARE(match.captured(1).toInt(), lines.size());
    QVERIFY(match.captured(2).toInt() <= match.captured(3).toInt());
    // Going through a set visits each name once. In the first row RSLT_OK occurs four times, so
    // the summary has to contain "RSLT_OK 4".
    for (const QString& name : QSet<QString>(names.begin(), names.end()))
        QVERIFY2(match.captured(0).contains(QStringLiteral("%1 %2").arg(name).arg(names.count(name))), qPrintable(name));
    if (!badLines.isEmpty())
        QVERIFY(match.captured(0).contains(QStringLiteral("%1 bad lines skipped").arg(badLines.size())));
}

// The demo brings its own emulator, CA and credentials; its table must show what the
// emulator's outcome table predicts for each case.
void tst_Cli::demo()
{
    // No hosts, CA or credentials are passed, and the environment has none, so the demo has to
    // bring what it needs.
    const CliRun run = RunCli({QStringLiteral("demo")});
    QVERIFY2(run.finished, run.err.constData());
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.err, QByteArray());
    const QString out = QString::fromUtf8(run.out);

    // Each description is a part of the text in the table, so "no answer within" matches whatever
    // time limit follows. The order of the rows is not checked.
    const struct
    {
        const char* check;
        const char* description;
        const char* name;
    } expected[] = {
        {"compare", "same image twice", "RSLT_OK"},
        {"compare", "no face in image B", "RSLT_NO_FACE"},
        {"compare", "image download error", "RSLT_RETRY"},
        {"compare", "rate limit", "RSLT_SERVICE_ERROR"},
        {"compare", "signature expired", "RSLT_SERVICE_ERROR"},
        {"compare", "reply is not JSON", "RSLT_FAILED"},
        {"compare-tc3", "same image twice", "RSLT_OK"},
        {"compare-tc3", "face detection failed", "RSLT_FACE_DETECT_FAILED"},
        {"compare-tc3", "connection reset", "RSLT_FAILED"},
        {"live", "live face", "RSLT_OK"},
        {"live", "no face", "RSLT_NO_FACE"},
        {"live", "back end timed out", "RSLT_RETRY"},
        {"live", "no answer within", "RSLT_FAILED"},
        {"legacy", "same image twice", "RSLT_OK"},
        {"legacy", "face detection failed", "RSLT_FACE_DETECT_FAILED"},
        {"legacy", "rate limit", "RSLT_RETRY"},
        {"legacy", "internal error", "RSLT_REJECTED"},
    };
    // After the check's name the pattern demands a space, so "compare" does not match a line of
    // "compare-tc3". Then come the description, the result, a number that may have a decimal
    // point, a whole number and a closing "yes".
    for (const auto& row : expected) {
        const QRegularExpression line(QStringLiteral("^%1 +[^\\n]*%2[^\\n]* %3 +[0-9.]+ +[0-9]+ +yes$")
                                          .arg(QRegularExpression::escape(QLatin1String(row.check)),
                                               QRegularExpression::escape(QLatin1String(row.description)),
                                               QLatin1String(row.name)),
                                      QRegularExpression::MultilineOption);
        QVERIFY2(line.match(out).hasMatch(), qPrintable(QStringLiteral("%1 / %2 / %3 in\n%4")
                                                            .arg(QLatin1String(row.check), QLatin1String(row.description),
                                                                 QLatin1String(row.name), out)));
    }
    // The loop sees only the rows listed above. This covers the whole table, so a case added to
    // the demo later cannot go wrong unnoticed.
    QVERIFY(!out.contains(QLatin1String(" NO: ")));
    QVERIFY(!run.out.contains(FaceEmulator::DefaultCredential().secretKey.toUtf8()));
}

// Whatever bytes a reply holds, a text line shows them escaped: no control character,
// line separator or bidirectional control reaches the terminal. --json keeps the raw
// text in "message" and the parsed reply in "reply".
void tst_Cli::safeOutput_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("shown"); // a part of the escaped text line
    QTest::addColumn<bool>("jsonReply");

    QTest::newRow("terminal-escapes-in-502")
        << 502 << QByteArray("\x1b]0;retitled\x07RSLT_OK (0)  score 99.5\r\n\x1b[2J\x7f\xc2\x9b" "31m\xe2\x80\xae" "dlrow\xe2\x80\xa8\xe2\x80\x8f\n")
        << QStringLiteral("\\x1b]0;retitled\\x07RSLT_OK (0)  score 99.5\\r\\n\\x1b[2J\\x7f\\x9b31m\\u202edlrow\\u2028\\u200f\\n") << false;
    QTest::newRow("json-reply") << 200 << QByteArray("{\"code\":0,\"message\":\"OK\\u001b[2J\",\"data\":{\"similarity\":88.5}}")
                                << QStringLiteral("\"message\":\"OK\\u001b[2J\"") << true;
    // Escaped in the reply's text, so that "reply" holds the characters themselves.
    QTest::newRow("json-reply-with-c1-and-bidi")
        << 200 << QByteArray("{\"code\":0,\"message\":\"OK\\u009b2J\\u202e\\u2028\\u2066\",\"data\":{\"similarity\":88.5}}")
        << QStringLiteral("\"message\":\"OK\\u009b2J") << true;
}

namespace {

// Whether text holds a character that a terminal acts on or reorders by: a control,
// a line separator or a bidirectional control.
bool HasTerminalControl(const QString& text, bool allowLineBreaks)
{
    // Goes through UTF-16 units, which is enough because each character asked for below fits in
    // one unit. A surrogate pair matches none of the ranges.
    for (const QChar c : text) {
        const ushort u = c.unicode();
        // Output in JSON Lines form ends its lines with a line break, so those callers allow it.
        // For a single text line the caller removes the last one and allows none.
        if (allowLineBreaks && c == QLatin1Char('\n'))
            continue;
        // The first two ranges are the control characters, with delete and the 8-bit ones such as
        // U+009B. Then come the line and paragraph separators, and the marks that change the
        // direction of text. A tab counts as a control character too.
        if (u < 0x20 || (u >= 0x7f && u <= 0x9f) || u == 0x2028 || u == 0x2029 || (u >= 0x202a && u <= 0x202e)
            || (u >= 0x2066 && u <= 0x2069) || u == 0x200e || u == 0x200f || u == 0x061c)
            return true;
    }
    return false;
}

} // namespace

// Sends the same fixed reply to the text form, to --json and to a batch. The first must show it
// escaped; the other two must give back the very same bytes once their JSON has been parsed.
void tst_Cli::safeOutput()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, shown);
    QFETCH(bool, jsonReply);

    // A bare server in place of the emulator, because the reply has to consist of exactly the
    // row's bytes, which no signed check would bring about.
    LoopbackServer gateway;
    QVERIFY(gateway.Start());
    gateway.SetReply(status, body, jsonReply ? "application/json" : "text/plain");
    const QStringList arguments = QStringList{QStringLiteral("legacy"), LegacyBody(Image("alice"), Image("bob")),
                                              QStringLiteral("--legacy-host"), gateway.HostPort(),
                                              QStringLiteral("--legacy-plain-http")}
                                  + Credentials();

    const CliRun text = RunCli(arguments);
    QVERIFY(text.finished);
    // One line break, and that at the very end: together with the next check this shows that line
    // breaks inside the reply were escaped and did not start a line of their own.
    QCOMPARE(text.out.count('\n'), 1);
    QVERIFY(text.out.endsWith('\n'));
    // The line break just checked is cut off, so that the search for control characters can refuse
    // every one.
    const QString line = QString::fromUtf8(text.out.chopped(1));
    QVERIFY2(!HasTerminalControl(line, false), qPrintable(line));
    QVERIFY2(line.contains(shown), qPrintable(line));

    const CliRun json = RunCli(arguments + QStringList{QStringLiteral("--json")});
    QVERIFY(json.finished);
    QCOMPARE(json.exitCode, text.exitCode);
    // --json and the batch write them as \u escapes: the same JSON values, nothing raw.
    const QByteArray batchLine = QJsonDocument(QJsonObject{{"check", "legacy"}, {"body", LegacyBody(Image("alice"), Image("bob"))}})
                                     .toJson(QJsonDocument::Compact);
    // No retries, so a reply such as the 502 is handled once and the batch prints a single result,
    // as SingleJsonLine() requires below.
    const CliRun batch = RunCli(QStringList{QStringLiteral("batch"), QStringLiteral("-"), QStringLiteral("--retries"), QStringLiteral("0"),
                                            QStringLiteral("--legacy-host"), gateway.HostPort(), QStringLiteral("--legacy-plain-http")}
                                    + Credentials(),
                                CleanEnvironment(), batchLine + '\n');
    QVERIFY(batch.finished);
    for (const QByteArray& out : {json.out, batch.out}) {
        // Looks at the output before it is parsed, since that is what a terminal would get. After
        // parsing, the control characters are back in the strings, as they should be.
        QVERIFY2(!HasTerminalControl(QString::fromUtf8(out), true), out.constData());
        const QJsonObject object = SingleJsonLine(out);
        // Escaping must lose nothing. The rows' bodies are valid UTF-8, so going through a QString
        // and back gives the same bytes.
        QCOMPARE(object.value(QLatin1String("message")).toString().toUtf8(), body);
        if (jsonReply)
            QCOMPARE(object.value(QLatin1String("reply")).toObject(), QJsonDocument::fromJson(body).object());
        else
            QVERIFY(object.value(QLatin1String("reply")).isNull());
    }
}

// A write that fails, to standard output or to the log, ends the run with status 1 and
// a line on standard error, whatever the check returned.
void tst_Cli::writeFailures_data()
{
    // The device /dev/full accepts being opened and fails each write as if the disk were full, so
    // the error comes up only when the command prints or logs.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("stdoutFull");
    QTest::addColumn<QString>("message");

    const QStringList live{QStringLiteral("live"), Image("alice")};
    QTest::newRow("result-to-full-disk") << live << true << QStringLiteral("cannot write to standard output: ");
    QTest::newRow("help-to-full-disk") << QStringList{QStringLiteral("help"), QStringLiteral("live")} << true
                                       << QStringLiteral("cannot write to standard output: ");
    // Standard output works here, so the check's result can still be printed. The status has to be
    // 1 all the same, because the log the user asked for is incomplete.
    QTest::newRow("log-to-full-disk") << live + QStringList{QStringLiteral("--log"), QStringLiteral("/dev/full")} << false
                                      << QStringLiteral("cannot write to the --log file");
}

void tst_Cli::writeFailures()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, stdoutFull);
    QFETCH(QString, message);
    // Not every system has this device; without it the write would not fail and the row would
    // prove nothing.
    if (!QFile::exists(QStringLiteral("/dev/full")))
        QSKIP("needs /dev/full");

    QProcess process;
    process.setProcessEnvironment(CleanEnvironment());
    // Has to be set before the start. RunCli() always collects standard output through a pipe, so
    // this test starts the process itself.
    if (stdoutFull)
        process.setStandardOutputFile(QStringLiteral("/dev/full"));
    // The help command makes no check, so it is run with the row's arguments alone and no hosts or
    // credentials are added.
    const bool check = arguments.first() != QLatin1String("help");
    process.start(QStringLiteral(VAVIRADUR_CLI_PATH), check ? arguments + Connection() + Credentials() : arguments);
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 1);
    const QByteArray rawErr = process.readAllStandardError();
    TestCapture::Append(QStringLiteral("vaviradur stderr"), rawErr);
    const QByteArray err = WithoutKeyWarning(rawErr);
    QVERIFY2(err.startsWith("vaviradur: " + message.toUtf8()), err.constData());
}

// Each command's help shows its own usage line and options, however it is asked for,
// and none of another command's; the global help lists the commands.
void tst_Cli::help_data()
{
    // Rows come in groups that ask for the same help in different ways and share their expected
    // texts, so the answers cannot drift apart.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("usage");
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QStringList>("absent");

    const QString compareUsage = QStringLiteral("Usage: vaviradur compare [options] URL_A URL_B\n");
    const QStringList compareOwn{QStringLiteral("--tc3"), QStringLiteral("--cloud-host <HOST[:PORT]>")};
    // Options of other commands. Their absence shows that the text is put together for the one
    // command and is not the full list under another title.
    const QStringList notCompare{QStringLiteral("--body-file"), QStringLiteral("--ca-out"), QStringLiteral("--version")};
    QTest::newRow("help-compare") << QStringList{QStringLiteral("help"), QStringLiteral("compare")} << compareUsage
                                  << compareOwn << notCompare;
    QTest::newRow("compare-help") << QStringList{QStringLiteral("compare"), QStringLiteral("--help")} << compareUsage
                                  << compareOwn << notCompare;
    QTest::newRow("help-before-command") << QStringList{QStringLiteral("-h"), QStringLiteral("compare")} << compareUsage
                                         << compareOwn << notCompare;
    QTest::newRow("legacy-help") << QStringList{QStringLiteral("legacy"), QStringLiteral("-h")}
                                 << QStringLiteral("Usage: vaviradur legacy [options] BODY | --body-file FILE\n")
                                 << QStringList{QStringLiteral("--body-file <FILE>"), QStringLiteral("--secret-key")}
                                 << QStringList{QStringLiteral("--tc3"), QStringLiteral("--scenario")};
    QTest::newRow("emulator-help") << QStringList{QStringLiteral("emulator"), QStringLiteral("--help")}
                                   << QStringLiteral("Usage: vaviradur emulator [options]\n")
                                   << QStringList{QStringLiteral("--ca-out <FILE>"), QStringLiteral("--scenario <WORDS>"),
                                                  QStringLiteral("--https-port <PORT>")}
                                   << QStringList{QStringLiteral("--cloud-host"), QStringLiteral("--json")};
    QTest::newRow("batch-help") << QStringList{QStringLiteral("help"), QStringLiteral("batch")}
                                << QStringLiteral("Usage: vaviradur batch [options] FILE|-\n")
                                << QStringList{QStringLiteral("The default form: each result is one JSON object"), QStringLiteral("--rate <R>")}
                                << QStringList{QStringLiteral("score, message, reply")};
    QTest::newRow("demo-help") << QStringList{QStringLiteral("help"), QStringLiteral("demo")}
                               << QStringLiteral("Usage: vaviradur demo [options]\n")
                               << QStringList{QStringLiteral("--json"), QStringLiteral("--log <FILE>")}
                               << QStringList{QStringLiteral("--secret-key"), QStringLiteral("--cloud-host")};
    // The leading line break and two spaces tie a command to the start of its own line, so that a
    // mention of the word elsewhere in the text does not count.
    QTest::newRow("global") << QStringList{QStringLiteral("--help")}
                            << QStringLiteral("Usage: vaviradur COMMAND [options] [arguments]\n")
                            << QStringList{QStringLiteral("\n  compare "), QStringLiteral("\n  batch "), QStringLiteral("\n  emulator "),
                                           QStringLiteral("--version"), QStringLiteral("\n  4    no answer")}
                            << QStringList{QStringLiteral("--tc3"), QStringLiteral("--body-file")};
    QTest::newRow("help-alone") << QStringList{QStringLiteral("help")}
                                << QStringLiteral("Usage: vaviradur COMMAND [options] [arguments]\n")
                                << QStringList{QStringLiteral("\n  legacy ")} << QStringList{QStringLiteral("--ca-out")};
}

void tst_Cli::help()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, usage);
    QFETCH(QStringList, present);
    QFETCH(QStringList, absent);

    const CliRun run = RunCli(arguments);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.err, QByteArray());
    const QString out = QString::fromUtf8(run.out);
    // The usage line has to come first, so nothing may be printed ahead of it. The texts that
    // follow may stand anywhere.
    QVERIFY2(out.startsWith(usage), qPrintable(out));
    for (const QString& text : present)
        QVERIFY2(out.contains(text), qPrintable(text));
    for (const QString& text : absent)
        QVERIFY2(!out.contains(text), qPrintable(text));
}

void tst_Cli::version()
{
    const CliRun run = RunCli({QStringLiteral("--version")});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    const QString out = QString::fromUtf8(run.out);
    // Without MultilineOption the ^ matches at the very beginning alone, so the program's own
    // version must be the first line.
    QVERIFY2(QRegularExpression(QStringLiteral("^vaviradur \\d+\\.\\d+\\.\\d+\\n")).match(out).hasMatch(), qPrintable(out));
    // These lines may come in any order. The pattern for OpenSSL has no $ because its version text
    // goes on after the numbers, and the one for libcurl depends on which transport the build was
    // configured with.
    for (const char* line : {"^library \\d+\\.\\d+\\.\\d+$", "^Qt 5\\.\\d+\\.\\d+ \\(built with 5\\.\\d+\\.\\d+\\)$",
                             "^OpenSSL \\d+\\.\\d+\\.\\d+",
                             qstrcmp(VAVIRADUR_TRANSPORT, "curl") == 0 ? "^libcurl \\d+\\.\\d+\\.\\d+$" : "^libcurl: not used"}) {
        const QRegularExpression expression(QLatin1String(line), QRegularExpression::MultilineOption);
        QVERIFY2(expression.match(out).hasMatch(), line);
    }
}

// Both names of the one emulator front-end serve the checks of a second vaviradur process
// until SIGTERM, print the same banner, and remove the CA file they wrote at stop.
void tst_Cli::emulatorCommand_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("caOut");
    QTest::addColumn<bool>("keyFile");

    QTest::newRow("vaviradur-emulator-command") << QStringLiteral(VAVIRADUR_CLI_PATH) << QStringList{QStringLiteral("emulator")}
                                                << false << false;
    // The separate program is the emulator by itself, so it takes the same options without the
    // command word in front.
    QTest::newRow("vaviradur-emulator-program") << QStringLiteral(VAVIRADUR_EMULATOR_PATH) << QStringList{} << false << false;
    QTest::newRow("ca-out") << QStringLiteral(VAVIRADUR_EMULATOR_PATH) << QStringList{} << true << false;
    QTest::newRow("key-from-file") << QStringLiteral(VAVIRADUR_CLI_PATH) << QStringList{QStringLiteral("emulator")} << false << true;
}

void tst_Cli::emulatorCommand()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(bool, caOut);
    QFETCH(bool, keyFile);

    // Another secret than kSecretKey, although the ids are the same. That leaves kSecretKey as a
    // wrong key for the last check below.
    const QString key = TestSecrets::Of(TestSecrets::Set::EmulatorSecond).secretKey;
    const QString caOutPath = dir.filePath(QStringLiteral("ca-out-%1.pem").arg(QLatin1String(QTest::currentDataTag())));
    arguments << QStringLiteral("--app-id") << kAppId << QStringLiteral("--secret-id") << kSecretId;
    if (keyFile) {
        const QString keyPath = dir.filePath(QStringLiteral("emulator-key"));
        QVERIFY(WriteFile(keyPath, key.toUtf8() + '\n'));
        // The default mode of a new file may let others read it, and a key file like that is
        // refused.
        QVERIFY(QFile::setPermissions(keyPath, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        arguments << QStringLiteral("--secret-key-file") << keyPath;
    } else {
        arguments << QStringLiteral("--secret-key") << key;
    }
    if (caOut)
        arguments << QStringLiteral("--ca-out") << caOutPath;
    QProcess server;
    server.setProcessEnvironment(CleanEnvironment());
    server.start(program, arguments);
    QVERIFY(server.waitForStarted(30000));
    // A failed QVERIFY returns at once, and without this the server would still be running. Being
    // declared after the process, the guard acts before the process object is destroyed. After a
    // normal stop it finds nothing to do.
    const auto stopOnFailure = qScopeGuard([&server] {
        if (server.state() != QProcess::NotRunning) {
            server.kill();
            server.waitForFinished(30000);
        }
    });
    QByteArray banner;
    // The banner may arrive in several pieces, so reading goes on until its closing words are in.
    // If the server ends or stays silent for 30 seconds, the loop stops and the check below prints
    // what it wrote to standard error.
    while (!banner.contains("running;") && server.waitForReadyRead(30000))
        banner += server.readAllStandardOutput();
    QVERIFY2(banner.contains("running;"), server.readAllStandardError().constData());

    QMap<QString, QString> fields;
    for (const QByteArray& line : banner.split('\n')) {
        const int colon = line.indexOf(": ");
        if (colon > 0)
            fields.insert(QString::fromUtf8(line.left(colon)), QString::fromUtf8(line.mid(colon + 2)));
    }
    const QString caFile = fields.value(QStringLiteral("ca-file"));
    QVERIFY(QFile::exists(caFile));
    if (caOut)
        QCOMPARE(caFile, caOutPath);
    // The host lines are meant for copying into another command, so they have to agree with the
    // ports printed next to them. Legacy requests go to the plain HTTP port.
    const QString cloudHost = QStringLiteral("127.0.0.1:") + fields.value(QStringLiteral("https-port"));
    const QString plainHost = QStringLiteral("127.0.0.1:") + fields.value(QStringLiteral("http-port"));
    QCOMPARE(fields.value(QStringLiteral("cloud-host")), cloudHost);
    QCOMPARE(fields.value(QStringLiteral("legacy-host")), plainHost);
    QCOMPARE(fields.value(QStringLiteral("app-id")), kAppId);
    // Built from what the banner printed, as a user would do it; that the checks below succeed
    // shows the printed values are usable.
    const QStringList client{QStringLiteral("--ca-file"), caFile, QStringLiteral("--cloud-host"), cloudHost,
                             QStringLiteral("--app-id"), kAppId, QStringLiteral("--secret-id"), kSecretId};

    const CliRun compare = RunCli(QStringList{QStringLiteral("compare"), Image("jay"), Image("jay"), QStringLiteral("--secret-key"), key} + client);
    QCOMPARE(compare.exitCode, 0);
    const CliRun legacy = RunCli(QStringList{QStringLiteral("legacy"), LegacyBody(Image("jay"), Image("kim")),
                                             QStringLiteral("--legacy-host"), plainHost, QStringLiteral("--legacy-plain-http"),
                                             QStringLiteral("--secret-key"), key} + client);
    QCOMPARE(legacy.exitCode, 0);
    // The right id with a key the server was not given. Status 3 shows that it does verify
    // signatures, which the two successes before cannot show.
    const CliRun wrongKey = RunCli(QStringList{QStringLiteral("live"), Image("jay"), QStringLiteral("--secret-key"), kSecretKey} + client);
    QCOMPARE(wrongKey.exitCode, 3);

    server.terminate();
    QVERIFY(server.waitForFinished(30000));
    // The signal has to lead to an orderly end with status 0. The CA file can only be removed if
    // the server gets to run its own shutdown.
    QCOMPARE(server.exitStatus(), QProcess::NormalExit);
    QCOMPARE(server.exitCode(), 0);
    QVERIFY(!QFile::exists(caFile));
    // The banner has been read already, so what is left must be the closing word alone; requests
    // served in between may not add to standard output.
    const QByteArray rest = server.readAllStandardOutput();
    QCOMPARE(rest, QByteArray("stopped\n"));
    // Covers both streams from start to stop, so the server may not show its key in the banner,
    // while serving or at the end.
    const QByteArray everything = banner + rest + server.readAllStandardError();
    TestCapture::Append(QStringLiteral("vaviradur emulator output"), everything);
    QVERIFY2(!everything.contains(key.toUtf8()), everything.constData());
}

// --ca-out makes a new file: it neither overwrites a file nor writes through a symlink,
// dangling or not, and what was there is left as it was.
void tst_Cli::emulatorCaOutRefused_data()
{
    QTest::addColumn<QString>("existing"); // a file at the target of the link, or at the path itself
    QTest::addColumn<bool>("link");

    // An empty name stands for a target that does not exist, which together with link gives the
    // dangling symlink.
    QTest::newRow("existing-file") << QStringLiteral("someone-elses.pem") << false;
    QTest::newRow("symlink-to-file") << QStringLiteral("link-target.pem") << true;
    QTest::newRow("dangling-symlink") << QString() << true;
}

// Uses a folder of its own for each row, so that the path is free or taken exactly as the row
// says.
void tst_Cli::emulatorCaOutRefused()
{
    QFETCH(QString, existing);
    QFETCH(bool, link);

    QTemporaryDir caDir;
    QVERIFY(caDir.isValid());
    const QByteArray content("not to be touched\n");
    // For the dangling link the target gets a name but no file, so that a write through the link
    // would create it and be noticed.
    const QString target = caDir.filePath(existing.isEmpty() ? QStringLiteral("absent.pem") : existing);
    if (!existing.isEmpty())
        QVERIFY(WriteFile(target, content));
    const QString caOut = link ? caDir.filePath(QStringLiteral("ca.pem")) : target;
    // QFile::link() takes the existing file first and the name of the new link second. Reversed,
    // the link would be made at the target's path.
    if (link)
        QVERIFY(QFile::link(target, caOut));

    // An emulator that did start would serve until stopped, so RunCli() would time out and
    // finished would be false.
    const CliRun run = RunCli({QStringLiteral("emulator"), QStringLiteral("--ca-out"), caOut});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.startsWith("vaviradur: emulator: ") && run.err.count('\n') == 1, run.err.constData());
    QVERIFY(!run.out.contains("running;"));
    // Looking at the target and not at the link shows whether something was written through it: a
    // missing target must still be missing, an existing one must have its old content.
    if (existing.isEmpty())
        QVERIFY(!QFile::exists(target));
    else
        QCOMPARE(ReadFile(target), content);
}

// The guiless form creates a QCoreApplication, so the tests run without a display. The moc file
// has to be included after the class because the Q_OBJECT class is defined in this source file and
// not in a header.
QTEST_GUILESS_MAIN(tst_Cli)
#include "tst_cli.moc"
