// ExportToStream of a 64 MiB file from an encrypted archive (opened read-only and in memory, as the
// program opens its own) against OpenSSL's AES-256-CBC decryption of 64 MiB, measured in the same run.
// Both sides start from ciphertext in memory and end in a fresh TMemoryStream that makes room once, so
// each pays the same for the destination's memory; both run on one thread.

#include "archive/archive_file_system.h"
#include "archive/host/host_codepage.h"
#include "archive/streams/arc_file_stream.h"
#include "beside/standard_descriptors.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr int64_t kSize = 64 * 1024 * 1024;
constexpr int64_t kPiece = 1024 * 1024;
constexpr int kRounds = 5;

double Seconds(const std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::vector<uint8_t> Content()
{
    std::vector<uint8_t> bytes(static_cast<size_t>(kSize));
    uint32_t x = 12345;
    for (auto &b : bytes) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return bytes;
}

struct OpenSslSide {
    unsigned char key[32];
    unsigned char iv[16];
    std::vector<uint8_t> cipherText;
};

OpenSslSide Encrypt(const std::vector<uint8_t> &plain)
{
    OpenSslSide side{};
    for (int i = 0; i < 32; ++i) {
        side.key[i] = static_cast<unsigned char>(i * 7 + 1);
    }
    side.cipherText.resize(plain.size());
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, side.key, side.iv);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, side.cipherText.data(), &len, plain.data(), static_cast<int>(plain.size()));
    EVP_CIPHER_CTX_free(ctx);
    return side;
}

// What a program that holds its data as one AES-256-CBC stream does: decipher it piece by piece into
// the caller's stream.
void OpenSslDecryptInto(const OpenSslSide &side, TMemoryStream &out)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, side.key, side.iv);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::vector<uint8_t> piece(static_cast<size_t>(kPiece));
    out.ExpectWrite(kSize);
    for (int64_t at = 0; at < kSize; at += kPiece) {
        int len = 0;
        EVP_DecryptUpdate(ctx, piece.data(), &len, side.cipherText.data() + at, static_cast<int>(kPiece));
        out.WriteBuffer(piece.data(), len);
    }
    EVP_CIPHER_CTX_free(ctx);
}

} // namespace

int main()
{
    if (!OpenStandardDescriptors())
        return 1;
    char folder[] = "/tmp/quorvel-arcbench-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        return 1;
    }
    const std::string dir = folder;
    const std::string arcPath = dir + "/bench.arc";
    const std::u16string password = u"bench password";
    const std::vector<uint8_t> content = Content();
    const OpenSslSide openssl = Encrypt(content);
    {
        TArchiveFileSystem arc(Utf8ToUtf16(arcPath), kArcModeCreate, false, password, {}, {}, arcNone, 4096, 8, -1);
        TArcFileStream stream(&arc, u"\\big.bin", kArcModeCreate, {}, {}, {}, arcNone);
        stream.WriteBuffer(content.data(), kSize);
    }

    TArchiveFileSystem arc(Utf8ToUtf16(arcPath), 0, true, password, {}, {}, arcNone, 4096, 8, -1);
    bool same = true;
    const auto check = [&](TMemoryStream &out) {
        same = same && out.GetSize() == kSize && std::memcmp(content.data(), out.Memory(), content.size()) == 0;
    };
    // Best of kRounds for both sides, taken in turn. A fresh stream gets new memory from the system
    // each time (what one request pays); a kept stream is cleared and keeps its memory (the work alone).
    const auto measure = [&](bool fresh, double &openSslSeconds, double &exportSeconds) {
        openSslSeconds = exportSeconds = 1e9;
        TMemoryStream kept;
        for (int round = 0; round < kRounds; ++round) {
            for (const bool exporting : {false, true}) {
                TMemoryStream own;
                TMemoryStream &out = fresh ? own : kept;
                out.Clear();
                const auto start = std::chrono::steady_clock::now();
                if (exporting) {
                    arc.ExportToStream(u"\\big.bin", out);
                } else {
                    OpenSslDecryptInto(openssl, out);
                }
                const double s = Seconds(std::chrono::steady_clock::now() - start);
                double &best = exporting ? exportSeconds : openSslSeconds;
                best = std::min(best, s);
                check(out);
            }
        }
    };
    double keptOpenSsl = 0, keptExport = 0, freshOpenSsl = 0, freshExport = 0;
    measure(false, keptOpenSsl, keptExport);
    measure(true, freshOpenSsl, freshExport);
    std::filesystem::remove_all(dir);

    const double mb = static_cast<double>(kSize) / (1024.0 * 1024.0);
    std::printf("64 MiB, one thread each, best of %d\n", kRounds);
    std::printf("into a kept memory stream:  OpenSSL AES-256-CBC decryption %8.1f MB/s, ExportToStream %8.1f MB/s\n",
                mb / keptOpenSsl, mb / keptExport);
    std::printf("into a fresh memory stream: OpenSSL AES-256-CBC decryption %8.1f MB/s, ExportToStream %8.1f MB/s\n",
                mb / freshOpenSsl, mb / freshExport);
    std::printf("content identical: %s\n", same ? "yes" : "NO");
    std::printf("ratio export/OpenSSL, kept stream:  %6.3f\n", keptOpenSsl / keptExport);
    std::printf("ratio export/OpenSSL, fresh stream: %6.3f\n", freshOpenSsl / freshExport);
    return same ? 0 : 1;
}
