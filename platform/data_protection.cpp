/*
 * Encrypts secrets for storage as Base64 text and turns them back, under a random key kept in a
 * file of the current user. Both directions locate the file through MasterKeyPath and check it in
 * ReadMasterKey; only ProtectToBase64 goes on to create one, and then reads it back instead of
 * using the bytes it generated. Seal and Open must agree on one byte layout and on the associated
 * data from EntropyBytes. The key is not cached between calls, so a replaced key file takes effect
 * on the next one.
 */
#include "platform/data_protection.h"

#include "beside/beside_file.h"
#include "beside/file_io.h"
#include "platform/atomic_file.h"
#include "platform/text_helpers.h"
#include "platform/unique_fd.h"

#include <QByteArray>
#include <QFile>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The version byte and these sizes fix the stored layout: a blob is 1 + 12 + 16 = 29 bytes longer
// than its plaintext, and changing one of them makes Open fail on values already stored.
constexpr unsigned char kVersion = 1;
constexpr int kKeySize = 32;
constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;

// The entropy text every protected value is bound to; changing it orphans every stored value.
constexpr char16_t kEntropy[] = u"PinBolt_19971108_7";

// Wipes itself on destruction, so key bytes do not linger in freed memory.
struct MasterKey {
    std::array<unsigned char, kKeySize> bytes{};
    ~MasterKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// data() detaches a shared buffer, so the wipe reaches the real bytes only while this object is
// their sole owner.
struct CleansedBytes {
    QByteArray data;
    ~CleansedBytes()
    {
        if (!data.isEmpty())
            OPENSSL_cleanse(data.data(), static_cast<size_t>(data.size()));
    }
};

// Low byte first whatever the machine's byte order, so u'A' (0x0041) gives 41 00. The view stops
// at the terminator, which is therefore not part of the associated data.
QByteArray EntropyBytes()
{
    QByteArray out;
    for (const char16_t u : std::u16string_view(kEntropy))
        out.append(static_cast<char>(u & 0xFF)).append(static_cast<char>(u >> 8));
    return out;
}

QString HomeFolder()
{
    if (const char *home = std::getenv("HOME"); home && *home)
        return QFile::decodeName(home);
    if (const passwd *pw = ::getpwuid(::geteuid()); pw && pw->pw_dir)
        return QFile::decodeName(pw->pw_dir);
    return QString();
}

// Missing is the one state that lets ProtectToBase64 make a new key. Refused covers a file that
// fails a check and every open error but ENOENT, so an unreadable key is never taken for an absent
// one.
enum class KeyState { Loaded, Missing, Refused };

KeyState ReadMasterKey(const QString &path, MasterKey &key, QString *why)
{
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. The checks
    // below use the open descriptor, so they concern the same file that is then read.
    const UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT)
            return KeyState::Missing;
        if (why)
            *why = path + QStringLiteral(": ") + ErrnoText(errno);
        return KeyState::Refused;
    }
    struct stat st {};
    KeyState state = KeyState::Loaded;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        if (why)
            *why = path + QStringLiteral(" is not a regular file of this user");
        state = KeyState::Refused;
    } else if ((st.st_mode & 077) != 0) {
        // 0600 & 077 is 0 and passes; 0640 & 077 is 040 and ends here.
        if (why)
            *why = path + QStringLiteral(" is open to group or others (chmod 600 it)");
        state = KeyState::Refused;
    } else if (st.st_size != kKeySize || ReadFull(fd.get(), key.bytes.data(), kKeySize) != kKeySize) {
        // The size must be exact: a 33-byte file is refused although 32 bytes could be read from
        // it.
        if (why)
            *why = path + QStringLiteral(" does not hold a 32-byte key");
        state = KeyState::Refused;
    }
    return state;
}

// Works from the outermost level inwards, since mkdir makes one level at a time. For "/a/b" the
// prefixes are "/a" at i = 2 and "/a/b" at i = 4; starting at 1 skips the root. A level that
// exists keeps its mode.
bool MakeFolders(const QString &folder, QString *why)
{
    // Each missing level is made 0700: the key's folder, and ~/.config when it does not exist yet.
    const QByteArray path = QFile::encodeName(folder);
    for (qsizetype i = 1; i <= path.size(); ++i) {
        if (i != path.size() && path[i] != '/')
            continue;
        const QByteArray level = path.left(i);
        if (::mkdir(level.constData(), 0700) != 0 && errno != EEXIST) {
            if (why)
                *why = QFile::decodeName(level) + QStringLiteral(": ") + ErrnoText(errno);
            return false;
        }
    }
    return true;
}

// Writes a new random key beside its place, flushes it and links it in, never over a key: two first runs
// at once end with one key that both use. A key the disk did not confirm fails as any file not written.
bool CreateMasterKey(const QString &path, QString *why)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    if (!MakeFolders(path.left(slash), why))
        return false;
    MasterKey key;
    if (RAND_bytes(key.bytes.data(), kKeySize) != 1) {
        if (why)
            *why = QStringLiteral("no random bytes for a new key");
        return false;
    }
    BesideFile file;
    int err = file.Open(QFile::encodeName(path).toStdString(), BesideFile::Kind::Unnamed, 0600);
    if (err == 0)
        WriteFull(file.Handle(), key.bytes.data(), kKeySize, &err);
    if (err == 0)
        err = file.Seal(0600);
    if (err == 0)
        err = file.Commit(false);
    // Another first run linked its key in meanwhile: that one is read.
    if (err == EEXIST && !file.Committed())
        err = 0;
    if (err != 0 && why)
        *why = path + QStringLiteral(": ") + (file.Committed() ? NotConfirmed(err) : ErrnoText(err));
    return err == 0;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char *Bytes(const QByteArray &a) { return reinterpret_cast<const unsigned char *>(a.constData()); }

// Leaves blob alone on failure. A 5-character secret arrives as 10 bytes and gives 1 + 12 + 10 +
// 16 = 39, with the ciphertext at offset 13 and the tag at 23.
bool Seal(const MasterKey &key, const QByteArray &plain, QByteArray &blob)
{
    // GCM must not use the same nonce twice under one key, so each call draws a new one.
    std::array<unsigned char, kNonceSize> nonce{};
    if (RAND_bytes(nonce.data(), kNonceSize) != 1)
        return false;
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    const QByteArray aad = EntropyBytes();
    QByteArray out(1 + kNonceSize + plain.size() + kTagSize, '\0');
    auto *p = reinterpret_cast<unsigned char *>(out.data());
    p[0] = kVersion;
    std::memcpy(p + 1, nonce.data(), kNonceSize);
    int len = 0, total = 0;
    // The cipher is chosen before key and nonce are given because the nonce length has to be set
    // in between. The update with a null output feeds the associated data and must precede the
    // plaintext.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, Bytes(aad), static_cast<int>(aad.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), p + 1 + kNonceSize, &len, Bytes(plain), static_cast<int>(plain.size())) != 1)
        return false;
    total = len;
    if (EVP_EncryptFinal_ex(ctx.get(), p + 1 + kNonceSize + total, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, p + 1 + kNonceSize + plain.size()) != 1)
        return false;
    blob = out;
    return true;
}

bool Open(const MasterKey &key, const QByteArray &blob, QByteArray &plain)
{
    if (blob.size() < 1 + kNonceSize + kTagSize || static_cast<unsigned char>(blob[0]) != kVersion)
        return false;
    const auto *p = Bytes(blob);
    const int cipherLen = static_cast<int>(blob.size()) - 1 - kNonceSize - kTagSize;
    QByteArray tag = blob.right(kTagSize);
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    const QByteArray aad = EntropyBytes();
    QByteArray out(cipherLen, '\0');
    int len = 0;
    // The final step compares the tag, so a wrong key, other associated data or a changed byte
    // shows up only there; what was written to out is unverified until then.
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), p + 1) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, Bytes(aad), static_cast<int>(aad.size())) == 1 &&
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &len, p + 1 + kNonceSize,
                          cipherLen) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(out.data()) + len, &len) == 1;
    if (!ok) {
        OPENSSL_cleanse(out.data(), static_cast<size_t>(out.size()));
        return false;
    }
    plain = out;
    return true;
}

// Standard Base64; line breaks and blanks between the characters are allowed, anything else is not.
bool DecodeBase64(const QString &text, QByteArray &out)
{
    QByteArray compact;
    compact.reserve(text.size());
    for (const QChar ch : text) {
        const char16_t u = ch.unicode();
        if (u == u' ' || u == u'\t' || u == u'\r' || u == u'\n')
            continue;
        // The cast below keeps only the low byte, so U+0141 would otherwise pass as 'A' (0x41).
        if (u > 0x7F)
            return false;
        compact.append(static_cast<char>(u));
    }
    if (compact.isEmpty())
        return false;
    auto result =
        QByteArray::fromBase64Encoding(compact, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return false;
    out = std::move(*result);
    return true;
}

QByteArray Utf16LeBytes(const QString &text)
{
    QByteArray out;
    out.reserve(text.size() * 2);
    for (const QChar ch : text)
        out.append(static_cast<char>(ch.unicode() & 0xFF)).append(static_cast<char>(ch.unicode() >> 8));
    return out;
}

} // namespace

QString MasterKeyPath()
{
    QString base;
    if (const char *xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
        base = QFile::decodeName(xdg);
    else
        base = HomeFolder() + QStringLiteral("/.config");
    while (base.size() > 1 && base.endsWith(u'/'))
        base.chop(1);
    return base + QStringLiteral("/quorvel/master.key");
}

bool DpapiDecryptBase64(const QString &stored, QString &plain)
{
    QByteArray blob;
    if (!DecodeBase64(stored, blob))
        return false;
    MasterKey key;
    // A missing key is not created here: a new one could not open a value sealed earlier.
    if (ReadMasterKey(MasterKeyPath(), key, nullptr) != KeyState::Loaded)
        return false;
    CleansedBytes bytes;
    if (!Open(key, blob, bytes.data))
        return false;
    QString text;
    text.reserve(bytes.data.size() / 2);
    // Bytes AC 20 give 0x20AC. The unsigned casts keep 0xAC from turning negative and setting the
    // high bits; an odd last byte is ignored.
    for (qsizetype i = 0; i + 1 < bytes.data.size(); i += 2) {
        const auto lo = static_cast<unsigned char>(bytes.data[i]), hi = static_cast<unsigned char>(bytes.data[i + 1]);
        text.append(QChar(static_cast<char16_t>(lo | hi << 8)));
    }
    plain = text;
    return true;
}

bool ProtectToBase64(const QString &secret, QString &stored, QString *error)
{
    const QString path = MasterKeyPath();
    MasterKey key;
    KeyState state = ReadMasterKey(path, key, error);
    if (state == KeyState::Missing) {
        if (!CreateMasterKey(path, error))
            return false;
        state = ReadMasterKey(path, key, error);
    }
    if (state != KeyState::Loaded) {
        // ReadMasterKey gives no text for Missing, so a key that is gone again right after its
        // creation gets one here.
        if (error && error->isEmpty())
            *error = path + QStringLiteral(": no key");
        return false;
    }
    CleansedBytes plain{Utf16LeBytes(secret)};
    QByteArray blob;
    if (!Seal(key, plain.data, blob)) {
        if (error)
            *error = QStringLiteral("encryption failed");
        return false;
    }
    stored = QString::fromLatin1(blob.toBase64());
    return true;
}
