/*
 * Creates password headers and gets the archive key back out of them. BuildPasswordHeader
 * enciphers the key under the password and stores a CRC16 of the plain key; the checks decipher a
 * copy and accept it when that checksum agrees. Two forms exist, one keyed with the UTF-16
 * password and one with its 8-bit text, and the length of the key string, 32 or 33 bytes, carries
 * the form from a check back into a rebuild. A control question adds a second way in: CheckAnswer
 * recovers the password itself. The question's pass phrase is process-wide state behind a mutex.
 */
#include "archive/pages/password_header.h"

#include "archive/cipher/arc_kit_util.h"
#include "archive/cipher/arc_rijndael.h"
#include "archive/cipher/arc_trace.h"
#include "archive/host/host_codepage.h"
#include "archive/host/os_error.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

std::mutex g_passPhraseMutex;
std::u16string g_questionPassPhrase = u"Wq7&Lm!zP3#rT9%kB"; // guarded by g_passPhraseMutex

// Eight digits and the terminator fill the nine chars exactly; short values are padded, so 0xBEEF
// gives 0000BEEF.
std::string Hex8(uint32_t value)
{
    char text[9];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

// Wipes a fixed buffer when it goes out of scope, whatever way that is.
template <size_t N> struct SecretBytes {
    uint8_t Bytes[N] = {};
    SecretBytes() = default;
    // Not copyable, so a secret stays in the one buffer that the destructor wipes.
    SecretBytes(const SecretBytes &) = delete;
    SecretBytes &operator=(const SecretBytes &) = delete;
    ~SecretBytes() { WipeBytes(Bytes, N); }
};

// The bound lets a field be full without a terminator: a 32-byte password in the 32-byte field
// comes back whole, while three characters followed by zeros come back as three.
std::string TextUpToZero(const uint8_t *bytes, size_t size)
{
    const auto *text = reinterpret_cast<const char *>(bytes);
    return std::string(text, strnlen(text, size));
}

// Deciphers the stored key under the UTF-16 password. Key is assigned only after the checksum
// agrees, which the callers rely on to try another form or to report failure with Key unchanged.
bool CheckCurrentForm(const TPasswordHeader &Header, const std::string &Password, std::string &Key)
{
    ArcTrace("CheckPassword: start");
    if (Password.empty()) {
        ArcTrace("CheckPassword: password empty");
        return false;
    }
    ArcTrace("CheckPassword: before decode");
    ArcTrace("Password length = " + std::to_string(Password.size()));
    ArcTrace("Header KeyCRC = " + Hex8(Header.KeyCRC));
    SecretBytes<32> key;
    // The header is const and deciphering works in place, so it runs on a copy that wipes itself
    // on every return.
    std::memcpy(key.Bytes, Header.Key, 32);
    std::u16string wide = Utf8ToUtf16(Password);
    TCipher_Rijndael::Create(wide)->DecodeBuffer(key.Bytes, key.Bytes, 32);
    // A plain string does not wipe itself; the size is in UTF-16 units and has to be turned into
    // bytes.
    WipeBytes(wide.data(), wide.size() * sizeof(char16_t));
    ArcTrace("CheckPassword: after decode");
    const uint32_t crc = CountCRC(key.Bytes, 32, 1);
    ArcTrace("CalcCRC = " + Hex8(crc));
    if (crc != Header.KeyCRC) {
        ArcTrace("CheckPassword: NG");
        return false;
    }
    Key.assign(reinterpret_cast<const char *>(key.Bytes), 32);
    ArcTrace("CheckPassword: OK");
    return true;
}

// The same test with the cipher keyed by the 8-bit text. It stays silent in the trace;
// CheckPassword reports its outcome.
bool CheckLegacyForm(const TPasswordHeader &Header, const std::string &Password, std::string &Key)
{
    if (Password.empty()) {
        return false;
    }
    // Only 32 bytes are copied in and deciphered, so the 33rd stays zero. It adds nothing to the
    // key: the extra length is what marks the form for BuildPasswordHeader.
    SecretBytes<33> key;
    std::memcpy(key.Bytes, Header.Key, 32);
    TCipher_Rijndael::CreateAnsi(Password)->DecodeBuffer(key.Bytes, key.Bytes, 32);
    if (CountCRC(key.Bytes, 32, 1) != Header.KeyCRC) {
        return false;
    }
    Key.assign(reinterpret_cast<const char *>(key.Bytes), 33);
    return true;
}

} // namespace

void SetQuestionPassPhrase(std::u16string PassPhrase)
{
    std::lock_guard lock(g_passPhraseMutex);
    g_questionPassPhrase = std::move(PassPhrase);
}

std::u16string QuestionPassPhrase()
{
    std::lock_guard lock(g_passPhraseMutex);
    // The copy is made under the lock, so a caller keeps a stable phrase even if another thread
    // sets a new one meanwhile.
    return g_questionPassPhrase;
}

uint32_t CountCRC(const void *Data, int32_t Length, uint8_t Type)
{
    if (Type == 0) {
        // The words' XOR, taken eight bytes at a time in four sums that do not wait for each other (the
        // compiler puts them in vector registers); a sum's two halves are two words, folded at the end.
        const auto *bytes = static_cast<const uint8_t *>(Data);
        uint64_t sums[4] = {};
        int32_t i = 0;
        // For a Length of 45 this loop takes bytes 0 to 31, the next one the words at 32, 36 and
        // 40, and the byte at 44 is left out. Reading through memcpy puts no alignment demand on
        // Data.
        for (; i + 32 <= Length; i += 32) {
            for (int k = 0; k < 4; ++k) {
                uint64_t eight = 0;
                std::memcpy(&eight, bytes + i + 8 * k, 8);
                sums[k] ^= eight;
            }
        }
        const uint64_t all = sums[0] ^ sums[1] ^ sums[2] ^ sums[3];
        auto sum = static_cast<uint32_t>(all ^ (all >> 32));
        for (; i + 4 <= Length; i += 4) {
            uint32_t word = 0;
            std::memcpy(&word, bytes + i, 4);
            sum ^= word;
        }
        return sum;
    }
    if (Type == 1) {
        return CRC16(0, Data, Length);
    }
    return 0;
}

bool CheckCRC(const void *Data, int32_t Length, uint8_t Type, uint32_t Value)
{
    // The type is tested first, since CountCRC gives 0 for an unknown type and comparing that with
    // Value would refuse data that carries no checksum.
    return (Type != 0 && Type != 1) || CountCRC(Data, Length, Type) == Value;
}

void GenerateRandomBuffer(void *Buffer, int32_t Size)
{
    // RAND_bytes reports success as 1 alone. Raising on anything else keeps a new header from
    // being built around the zeros its key buffer starts with. A size of zero or less leaves
    // Buffer untouched.
    if (Size > 0 && RAND_bytes(static_cast<unsigned char *>(Buffer), Size) != 1) {
        throw Exception("GenerateRandomBuffer - the random source failed.");
    }
}

bool PasswordFits(std::u16string_view Password, bool WithQuestion)
{
    if (Password.size() > kMaxPasswordLength) {
        return false;
    }
    if (!WithQuestion) {
        return true;
    }
    // Twenty characters of two UTF-8 bytes each are within the limit as UTF-16, but need 40 bytes
    // in the 32-byte Pass field, so they fit only without a question.
    std::string password8 = Utf16ToUtf8(Password);
    const bool fits = password8.size() <= kMaxPasswordLength;
    WipeString(password8);
    return fits;
}

namespace {

// Key: 32 random bytes for a new header; an existing key keeps its form (33 bytes: the 8-bit one).
void BuildPasswordHeader(TPasswordHeader &Header, std::u16string_view Password, std::u16string_view Question,
                         std::u16string_view Answer, const std::string *Key)
{
    // A question without an answer, or the reverse, counts as none: Question, Pass and PassCRC
    // then stay zero.
    const bool withQuestion = !Question.empty() && !Answer.empty();
    std::string password8 = Utf16ToUtf8(Password);
    const std::string question8 = Utf16ToUtf8(Question);
    // This check also bounds the copy into built.Pass below. password8 has to be wiped by hand
    // before each throw, as it is an ordinary string.
    if (!PasswordFits(Password, withQuestion)) {
        WipeString(password8);
        throw Exception("Password length should be shorter then " + std::to_string(kMaxPasswordLength));
    }
    // The limit holds for the stored 8-bit form too: a UTF-8 text may need more bytes than characters.
    if (Question.size() > kMaxQuestionLength || (withQuestion && question8.size() > kMaxQuestionLength)) {
        WipeString(password8);
        throw Exception("Question length should be shorter then " + std::to_string(kMaxQuestionLength));
    }
    SecretBytes<32> key;
    const bool ansiForm = Key != nullptr && Key->size() == 33;
    if (Key == nullptr) {
        GenerateRandomBuffer(key.Bytes, 32);
    } else if (Key->size() == 32 || ansiForm) {
        std::memcpy(key.Bytes, Key->data(), 32);
    } else {
        WipeString(password8);
        throw Exception("CreatePasswordHeader - the archive key has an unknown form.");
    }
    // Starting from zeros matters beyond tidiness: the unused ends of Question and Pass are
    // enciphered with the text, and those zeros are where TextUpToZero stops after deciphering.
    TPasswordHeader built{};
    // Taken from the plain key, because the checks compare it after deciphering.
    built.KeyCRC = CountCRC(key.Bytes, 32, 1);
    if (ansiForm) {
        TCipher_Rijndael::CreateAnsi(password8)->EncodeBuffer(key.Bytes, built.Key, 32);
    } else {
        TCipher_Rijndael::Create(Password)->EncodeBuffer(key.Bytes, built.Key, 32);
    }
    if (withQuestion) {
        std::memcpy(built.Question, question8.data(), question8.size());
        TCipher_Rijndael::Create(QuestionPassPhrase())
            ->EncodeBuffer(built.Question, built.Question, kMaxQuestionLength);
        std::memcpy(built.Pass, password8.data(), password8.size());
        // The checksum has to come before the next step, which enciphers Pass in place. It covers
        // all 32 bytes, zero padding included, just as CheckAnswer counts them.
        built.PassCRC = CountCRC(built.Pass, 32, 1);
        TCipher_Rijndael::Create(Answer)->EncodeBuffer(built.Pass, built.Pass, 32);
    }
    WipeString(password8);
    // Header is written only here, after everything that can raise, so a failed rebuild leaves the
    // old header usable.
    std::memcpy(&Header, &built, sizeof built);
    WipeBytes(&built, sizeof built);
}

} // namespace

void CreatePasswordHeader(TPasswordHeader &Header, std::u16string_view Password, std::u16string_view Question,
                          std::u16string_view Answer)
{
    BuildPasswordHeader(Header, Password, Question, Answer, nullptr);
}

void CreatePasswordHeaderForKey(TPasswordHeader &Header, std::u16string_view Password, std::u16string_view Question,
                                std::u16string_view Answer, const std::string &Key)
{
    BuildPasswordHeader(Header, Password, Question, Answer, &Key);
}

bool CheckPassword(const TPasswordHeader &Header, const std::string &Password, std::string &Key)
{
    Key.clear();
    ArcTrace("CheckPassword wrapper: start");
    // The current form goes first, so a header whose checksum happens to agree under both forms
    // yields the 32-byte key.
    if (CheckCurrentForm(Header, Password, Key)) {
        ArcTrace("CheckPassword wrapper: current OK");
        return true;
    }
    ArcTrace("CheckPassword wrapper: current NG, try legacy");
    if (CheckLegacyForm(Header, Password, Key)) {
        ArcTrace("CheckPassword wrapper: legacy OK");
        return true;
    }
    ArcTrace("CheckPassword wrapper: all NG");
    return false;
}

bool CheckPasswordCompatible(const TPasswordHeader &Header, std::u16string_view Password, std::string &Key)
{
    Key.clear();
    std::string password8 = Utf16ToUtf8(Password);
    const bool ok = CheckPassword(Header, password8, Key);
    WipeString(password8);
    ArcTrace(ok ? "CheckPasswordCompatible: current ansi OK" : "CheckPasswordCompatible: all NG");
    return ok;
}

// Unlike CheckPassword this does not stop at the first match, since a 16-bit checksum can agree by
// chance. The two candidates can never be equal, as their lengths differ.
std::vector<std::string> PasswordKeyCandidates(const TPasswordHeader &Header, std::u16string_view Password)
{
    std::vector<std::string> keys;
    std::string password8 = Utf16ToUtf8(Password);
    std::string key;
    if (CheckCurrentForm(Header, password8, key)) {
        keys.push_back(key);
    }
    if (CheckLegacyForm(Header, password8, key)) {
        keys.push_back(key);
    }
    WipeString(key);
    WipeString(password8);
    return keys;
}

bool CheckAnswer(const TPasswordHeader &Header, std::u16string_view Answer, std::string &Password)
{
    if (Answer.empty()) {
        return false;
    }
    SecretBytes<32> pass;
    TCipher_Rijndael::Create(Answer)->DecodeBuffer(Header.Pass, pass.Bytes, 32);
    Password = TextUpToZero(pass.Bytes, 32);
    // The verdict comes after Password has been filled, so a caller must look at the result before
    // using the text.
    return CountCRC(pass.Bytes, 32, 1) == Header.PassCRC;
}

void DecryptQuestion(const TPasswordHeader &Header, std::string &Question)
{
    uint8_t question[kMaxQuestionLength];
    // The question has no checksum of its own: under a different pass phrase this gives other
    // bytes and no error.
    TCipher_Rijndael::Create(QuestionPassPhrase())->DecodeBuffer(Header.Question, question, kMaxQuestionLength);
    Question = TextUpToZero(question, kMaxQuestionLength);
}
