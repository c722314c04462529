/*
 * Checks that secrets sealed with AES-256-GCM under a per-user key file can be opened again, and
 * that a damaged value or an unfit key file is refused. Most tests point XDG_CONFIG_HOME at a
 * temporary folder, seal through the command-line tool or ProtectToBase64, then open the result in
 * this process with DpapiDecryptBase64. The key file is the state shared by both sides, so the
 * table-driven tests remove it or its folder before a case that needs a new one. Failures are
 * provoked by editing the value, by changing the key file, or by a hook that makes one step of the
 * key write fail.
 */
#include "platform/data_protection.h"

#include "beside/beside_file.h"
#include "tests/support/scoped_env.h"
#include "tests/support/subprocess.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A file that cannot be opened reads as empty, the same as an empty file.
QByteArray ReadBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool WriteBytes(const QString &path, const QByteArray &bytes, int mode = 0600)
{
    // Removing first makes a new file, and a symlink at the path is replaced instead of written
    // through.
    QFile::remove(path);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        return false;
    f.close();
    // chmod sets the exact mode, whatever the umask left at creation.
    return ::chmod(QFile::encodeName(path).constData(), static_cast<mode_t>(mode)) == 0;
}

unsigned PermissionsOf(const QString &path)
{
    struct stat st {};
    // The failure value 0xFFFF has bits outside 07777, so it can never equal a real mode.
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFu;
}

// Writes the low byte of each UTF-16 unit first on any host: U+30C6 becomes C6 30.
QByteArray Utf16Le(const QString &text)
{
    QByteArray out;
    for (const QChar ch : text)
        out.append(static_cast<char>(ch.unicode() & 0xFF)).append(static_cast<char>(ch.unicode() >> 8));
    return out;
}

// Builds a stored value by hand (version 1, nonce, ciphertext, tag) under `key` with `entropy` as the
// associated data, to reach cases the program never produces.
QString SealByHand(const QByteArray &key, const QString &secret, const QString &entropy)
{
    const QByteArray plain = Utf16Le(secret), aad = Utf16Le(entropy);
    unsigned char nonce[12];
    RAND_bytes(nonce, sizeof nonce);
    // GCM adds no padding, so the ciphertext is exactly as long as the plaintext.
    QByteArray cipher(plain.size(), '\0');
    unsigned char tag[16];
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
                       nonce);
    // A null output buffer makes OpenSSL take these bytes as associated data: authenticated by the
    // tag but not stored. They must go in before the plaintext.
    EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char *>(aad.constData()),
                      static_cast<int>(aad.size()));
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(cipher.data()), &len,
                      reinterpret_cast<const unsigned char *>(plain.constData()), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, nullptr, &len);
    // The tag exists only once EncryptFinal has run.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    EVP_CIPHER_CTX_free(ctx);
    const QByteArray blob = QByteArray(1, '\x01') + QByteArray(reinterpret_cast<const char *>(nonce), 12) + cipher +
        QByteArray(reinterpret_cast<const char *>(tag), 16);
    return QString::fromLatin1(blob.toBase64());
}

// An exit code of -1 stands for a tool that did not start, did not finish in time or crashed.
struct ToolRun {
    int exitCode = -1;
    QByteArray out, err;
};

ToolRun RunProtectTool(const QStringList &args, const QByteArray &input)
{
    QProcess p;
    // The environment is read at the time of the call, so the tool sees the fixture's
    // XDG_CONFIG_HOME and uses the same key as this process.
    p.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    p.start(QStringLiteral(QUORVEL_PROTECT_EXE), args);
    if (!p.waitForStarted(10000))
        return {};
    p.write(input);
    // Gives the tool its end of input once the pending bytes are written; a tool that reads to the
    // end would otherwise wait until the timeout.
    p.closeWriteChannel();
    if (!p.waitForFinished(10000))
        return {};
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput(),
            p.readAllStandardError()};
}

// Every test gets a key folder of its own; the user's real key is never touched.
class DataProtectionTest : public testing::Test
{
protected:
    QString ConfigHome() const { return QString::fromStdString(dir_ / "config"); }
    QString KeyPath() const { return ConfigHome() + u"/quorvel/master.key"_qs; }

    // Must stay declared before xdg_, whose initialiser uses it.
    testsupport::TempDir dir_;
    testsupport::ScopedEnv xdg_{"XDG_CONFIG_HOME", dir_ / "config"};
};

TEST_F(DataProtectionTest, ToolOutputDecryptsToTheSecret)
{
    const QString secret = u"sk-テスト 123"_qs;
    const ToolRun run = RunProtectTool({}, secret.toUtf8() + "\n");
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.err.isEmpty());
    ASSERT_TRUE(run.out.endsWith('\n'));
    const QString stored = QString::fromLatin1(run.out.trimmed());
    EXPECT_FALSE(stored.contains(u"sk-"_qs));

    QString plain;
    ASSERT_TRUE(DpapiDecryptBase64(stored, plain));
    EXPECT_EQ(plain, secret);

    EXPECT_EQ(MasterKeyPath(), KeyPath());
    EXPECT_EQ(PermissionsOf(KeyPath()), 0600u);
    EXPECT_EQ(PermissionsOf(ConfigHome() + u"/quorvel"_qs), 0700u);
    EXPECT_EQ(PermissionsOf(ConfigHome()), 0700u);
    const QByteArray key = ReadBytes(KeyPath());
    EXPECT_EQ(key.size(), 32);

    // A second value uses the same key and a fresh nonce.
    const ToolRun again = RunProtectTool({}, secret.toUtf8());
    ASSERT_EQ(again.exitCode, 0);
    EXPECT_NE(again.out, run.out);
    EXPECT_EQ(ReadBytes(KeyPath()), key);
    // This run got the secret without a closing line break and the first one with it, yet both
    // open to the same text.
    ASSERT_TRUE(DpapiDecryptBase64(QString::fromLatin1(again.out.trimmed()), plain));
    EXPECT_EQ(plain, secret);
}

TEST_F(DataProtectionTest, ToolInputRules)
{
    struct Case {
        const char *name;
        QStringList args;
        QByteArray input;
        int exitCode;
        // Compared only in the rows that expect exit code 0.
        QString decrypted;
    };
    // Only the last line break is dropped: "a\nb\n" keeps its inner one, and a lone "\n" leaves
    // nothing and fails like empty input. An argument gives 2, unusable input 1.
    const Case kCases[] = {
        {"crlf_dropped", {}, "abc\r\n", 0, u"abc"_qs},
        {"inner_breaks_kept", {}, "a\nb\n", 0, u"a\nb"_qs},
        {"argument_refused", {u"sk-in-argv"_qs}, "", 2, {}},
        {"empty", {}, "", 1, {}},
        {"only_line_break", {}, "\n", 1, {}},
        {"not_utf8", {}, "\xFF\xFE\xFD", 1, {}},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = RunProtectTool(c.args, c.input);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err.toStdString();
        // A refused run must leave standard output empty, so that nothing can be mistaken for a
        // stored value, and must give its reason on standard error.
        if (c.exitCode != 0) {
            EXPECT_TRUE(run.out.isEmpty());
            EXPECT_FALSE(run.err.isEmpty());
            continue;
        }
        QString plain;
        ASSERT_TRUE(DpapiDecryptBase64(QString::fromLatin1(run.out.trimmed()), plain));
        EXPECT_EQ(plain, c.decrypted);
    }
    // Refusing the argument happens before any key is made.
    QFile::remove(KeyPath());
    // The accepted rows above had left a key here; only with it gone does its absence afterwards
    // show that the refused run made none.
    EXPECT_EQ(RunProtectTool({u"secret"_qs}, {}).exitCode, 2);
    EXPECT_FALSE(QFile::exists(KeyPath()));
}

TEST_F(DataProtectionTest, EveryFailureGivesTheNeutralResult)
{
    const QString secret = u"pass-word"_qs;
    struct Case {
        const char *name;
        // Gets a freshly sealed value and returns the one to open; it may also change the key file
        // on the way.
        std::function<QString(const QString &stored)> prepare;
        bool ok;
    };
    // Flips one bit of the decoded value. The nine characters of the secret make 18 ciphertext
    // bytes, so the layout is version at 0, nonce at 1 to 12, ciphertext at 13 to 30 and tag at 31
    // to 46. Offset 14 thus hits the ciphertext and 1 + 12 + 18 + 3 = 34 the tag.
    const auto flipByte = [](const QString &stored, int at) {
        QByteArray blob = QByteArray::fromBase64(stored.toLatin1());
        blob[at] = static_cast<char>(blob[at] ^ 0x01);
        return QString::fromLatin1(blob.toBase64());
    };
    // The first control shows that SealByHand matches the program's format. The row
    // "other_entropy" differs from it only in the last character of the associated data, so its
    // failure comes from that and not from a badly built value.
    const Case kCases[] = {
        {"control_hand_sealed",
         [&](const QString &) { return SealByHand(ReadBytes(KeyPath()), secret, u"PinBolt_19971108_7"_qs); }, true},
        {"control_line_broken_base64", [](const QString &s) { return s.left(10) + u"\r\n"_qs + s.mid(10); }, true},
        {"empty", [](const QString &) { return QString(); }, false},
        {"not_base64", [](const QString &) { return u"@@not base64@@"_qs; }, false},
        {"plain_text_key", [](const QString &) { return u"sk-proj-abc123"_qs; }, false},
        {"plain_text_that_is_base64", [](const QString &) { return u"QUJDRA=="_qs; }, false},
        {"truncated", [](const QString &s) { return s.left(20); }, false},
        {"ciphertext_changed", [&](const QString &s) { return flipByte(s, 14); }, false},
        {"tag_changed", [&](const QString &s) { return flipByte(s, 1 + 12 + 18 + 3); }, false},
        {"version_changed", [&](const QString &s) { return flipByte(s, 0); }, false},
        {"other_entropy",
         [&](const QString &) { return SealByHand(ReadBytes(KeyPath()), secret, u"PinBolt_19971108_8"_qs); }, false},
        {"other_key",
         [&](const QString &s) {
             // The new key has the right size and mode, so only its content can make the opening
             // fail.
             QByteArray other(32, '\0');
             RAND_bytes(reinterpret_cast<unsigned char *>(other.data()), 32);
             WriteBytes(KeyPath(), other);
             return s;
         },
         false},
        {"key_missing",
         [&](const QString &s) {
             QFile::remove(KeyPath());
             return s;
         },
         false},
        {"key_open_to_group",
         [&](const QString &s) {
             ::chmod(QFile::encodeName(KeyPath()).constData(), 0640);
             return s;
         },
         false},
        {"key_open_to_others",
         [&](const QString &s) {
             ::chmod(QFile::encodeName(KeyPath()).constData(), 0604);
             return s;
         },
         false},
        {"key_wrong_size",
         [&](const QString &s) {
             // One byte too many, 33 in all, with the mode still 0600, so the size alone is wrong.
             WriteBytes(KeyPath(), ReadBytes(KeyPath()) + 'x');
             return s;
         },
         false},
        {"key_is_a_symlink",
         [&](const QString &s) {
             // The rename keeps the key's bytes and mode, so the link in its place is the only
             // difference. An old target is removed first because QFile::rename does not
             // overwrite.
             const QString real = QString::fromStdString(dir_ / "real.key");
             QFile::remove(real);
             QFile::rename(KeyPath(), real);
             QFile::link(real, KeyPath());
             return s;
         },
         false},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        // The row before may have left an unfit key, with which sealing would fail; without one,
        // ProtectToBase64 makes a new key.
        QFile::remove(KeyPath());
        QString stored, error;
        ASSERT_TRUE(ProtectToBase64(secret, stored, &error)) << error.toStdString();
        const QString value = c.prepare(stored);
        // A failed opening must leave the caller's string as it was, not cleared or partly filled.
        QString plain = u"untouched"_qs;
        EXPECT_EQ(DpapiDecryptBase64(value, plain), c.ok);
        EXPECT_EQ(plain, c.ok ? secret : u"untouched"_qs);
    }
}

TEST_F(DataProtectionTest, ProtectRefusesAKeyOthersCanRead)
{
    QString stored, error;
    ASSERT_TRUE(ProtectToBase64(u"x"_qs, stored, &error));
    const QByteArray key = ReadBytes(KeyPath());
    ASSERT_EQ(::chmod(QFile::encodeName(KeyPath()).constData(), 0644), 0);
    stored.clear();
    EXPECT_FALSE(ProtectToBase64(u"x"_qs, stored, &error));
    EXPECT_TRUE(stored.isEmpty());
    EXPECT_TRUE(error.contains(KeyPath())) << error.toStdString();
    // The refusal neither replaces the key nor tightens its mode: values sealed earlier still
    // depend on these bytes.
    EXPECT_EQ(ReadBytes(KeyPath()), key);
    EXPECT_EQ(PermissionsOf(KeyPath()), 0644u);
}

// The master key is written beside its place and linked in once flushed: a step of that write that
// fails leaves no key (and nothing else) in its folder, and the next protection makes one; a folder the
// disk did not confirm leaves the key in place but fails as a file not written, and that key is used.
TEST_F(DataProtectionTest, AKeyWriteThatFailsPutsNoKeyInPlace)
{
    // The hook below captures nothing, so the step to fail and the count reach it through statics.
    static BesideStep g_step;
    static int g_passes;
    struct Case {
        const char *name;
        BesideStep step;
        int passes; // steps of that kind let through before the one that fails
        bool keyInPlace;
        const char *error;
    };
    // The two Sync rows differ only in the count: 0 fails the first flush, that of the key file,
    // while 1 lets it through and fails the second, that of the folder.
    const Case cases[] = {
        {"making_the_file", BesideStep::Create, 0, false, "No space left on device"},
        {"flushing_the_key", BesideStep::Sync, 0, false, "No space left on device"},
        {"linking_it_in", BesideStep::Rename, 0, false, "No space left on device"},
        {"flushing_the_folder", BesideStep::Sync, 1, true,
         "put in place, but the disk did not confirm it: No space left on device"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has to start without a key, or no key write would take place.
        QDir(ConfigHome()).removeRecursively();
        g_step = c.step;
        g_passes = c.passes;
        // The count goes down only for the matching step. With 1, the first Sync sees 1 and
        // passes, the second sees 0 and gets ENOSPC, and later ones see negative numbers and pass.
        SetBesideStepHook([](BesideStep step) { return step == g_step && g_passes-- == 0 ? ENOSPC : 0; });
        QString stored, error;
        const bool protectedNow = ProtectToBase64(u"sk-secret"_qs, stored, &error);
        // Taken out before the checks, so that the second protection below runs without forced
        // failures.
        SetBesideStepHook(nullptr);
        EXPECT_FALSE(protectedNow);
        EXPECT_TRUE(error.contains(QString::fromUtf8(c.error))) << error.toStdString();
        // Hidden entries are listed too, so a leftover temporary file shows even if its name
        // starts with a dot.
        const QStringList left =
            QDir(ConfigHome() + u"/quorvel"_qs).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        EXPECT_EQ(left, c.keyInPlace ? QStringList{u"master.key"_qs} : QStringList{});
        // Empty in the rows that leave no key; compared below only where one stayed in place.
        const QByteArray key = ReadBytes(KeyPath());
        ASSERT_TRUE(ProtectToBase64(u"sk-secret"_qs, stored, &error)) << error.toStdString();
        if (c.keyInPlace) {
            EXPECT_EQ(ReadBytes(KeyPath()), key) << "the key in place was replaced";
        }
        QString plain;
        EXPECT_TRUE(DpapiDecryptBase64(stored, plain));
        EXPECT_EQ(plain, u"sk-secret"_qs);
    }
}

TEST(MasterKeyPath, FollowsXdgConfigHomeThenHome)
{
    testsupport::TempDir dir;
    testsupport::ScopedEnv home("HOME", dir.path());
    testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    struct Case {
        const char *name;
        std::optional<std::string> xdgValue;
        std::string want;
    };
    // An unset, empty or relative XDG_CONFIG_HOME falls back to .config under HOME, and a trailing
    // slash does not double the separator.
    const Case kCases[] = {
        {"absolute_xdg", "/srv/cfg", "/srv/cfg/quorvel/master.key"},
        {"trailing_slash", "/srv/cfg/", "/srv/cfg/quorvel/master.key"},
        {"unset", std::nullopt, dir.path() + "/.config/quorvel/master.key"},
        {"empty", "", dir.path() + "/.config/quorvel/master.key"},
        {"relative_ignored", "cfg", dir.path() + "/.config/quorvel/master.key"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        // A nullopt here unsets the variable, which is a different case from setting it to an
        // empty string.
        xdg.Set(c.xdgValue);
        EXPECT_EQ(MasterKeyPath().toStdString(), c.want);
    }
}

} // namespace
