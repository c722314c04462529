#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The password header of an encrypted archive or file: a random 32-byte archive key enciphered under the
// password, checksums that prove a password, and optionally a control question with the password
// enciphered under its answer. The data is enciphered with the key, never with the password, so that a
// password change rewrites this header alone. Stateless; any thread.

#pragma pack(push, 1)
struct TPasswordHeader {
    uint8_t Key[32];       // the archive key, enciphered with the password
    uint8_t Pass[32];      // the password (8-bit), enciphered with the answer; zero without a question
    uint32_t KeyCRC;       // CRC16 of the plain key
    uint32_t PassCRC;      // CRC16 of the plain Pass field; 0 without a question
    uint8_t Question[100]; // the question (8-bit), enciphered with the question pass phrase; zero without one
};
#pragma pack(pop)
static_assert(sizeof(TPasswordHeader) == 172);

constexpr int kMaxPasswordLength = 32;
constexpr int kMaxQuestionLength = 100;

// Whether a password fits its header: at most kMaxPasswordLength UTF-16 units, and as many bytes as 8-bit
// text where a control question keeps a copy of it. Only the first half of those units key the header (the
// format's rule, which every stored archive relies on): a password is as strong as half its length.
bool PasswordFits(std::u16string_view Password, bool WithQuestion);

// Fills Header with a new random key. Raises when the password or the question is too long for its
// field (in characters, or in bytes once stored as 8-bit text); Header is then untouched.
void CreatePasswordHeader(TPasswordHeader &Header, std::u16string_view Password, std::u16string_view Question,
                          std::u16string_view Answer);
// The same around a given archive key (32 bytes, or 33 for a key of the 8-bit form, which stays in that
// form), so that a new password, question or answer leaves the pages under that key readable.
void CreatePasswordHeaderForKey(TPasswordHeader &Header, std::u16string_view Password, std::u16string_view Question,
                                std::u16string_view Answer, const std::string &Key);
// Password is 8-bit text. On success Key holds the archive key: 32 bytes from a header written by
// CreatePasswordHeader, 33 (the last one zero) from one whose key was enciphered under the 8-bit password.
// On failure Key is empty.
bool CheckPassword(const TPasswordHeader &Header, const std::string &Password, std::string &Key);
// The same for a UTF-16 password, checked in its 8-bit form.
bool CheckPasswordCompatible(const TPasswordHeader &Header, std::u16string_view Password, std::string &Key);
// Every key whose 16-bit checksum the UTF-16 password passes, the current form's first, then the legacy
// form's. A wrong password passes one form about once in 65,536 tries, so a caller that holds data
// enciphered under the key takes the first candidate that makes sense of that data.
std::vector<std::string> PasswordKeyCandidates(const TPasswordHeader &Header, std::u16string_view Password);
// True when Answer proves the stored password; Password then holds it (8-bit). Password is set to the
// deciphered bytes in either case, and left alone for an empty answer.
bool CheckAnswer(const TPasswordHeader &Header, std::u16string_view Answer, std::string &Password);
// The control question as 8-bit text.
void DecryptQuestion(const TPasswordHeader &Header, std::string &Question);

// Size bytes from the cryptographic random source; raises when the source fails.
void GenerateRandomBuffer(void *Buffer, int32_t Size);

// Checksum types: 0 the XOR of the 32-bit little-endian words (trailing bytes not covered), 1 CRC16 from
// 0, others none (CountCRC 0, CheckCRC always true).
uint32_t CountCRC(const void *Data, int32_t Length, uint8_t Type);
bool CheckCRC(const void *Data, int32_t Length, uint8_t Type, uint32_t Value);

// The pass phrase that enciphers control questions. Stored headers depend on it; the default is the one
// every existing archive uses. Set it, if at all, before any archive work.
void SetQuestionPassPhrase(std::u16string PassPhrase);
std::u16string QuestionPassPhrase();
