// Throughput of the archive's page cipher (Rijndael, 32-byte key, cmCTS over 4 KiB pages) against
// OpenSSL's AES-256-CBC over the same bytes, both directions, measured in the same run on one thread.
#include "archive/cipher/arc_rijndael.h"
#include "beside/standard_descriptors.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr size_t kPage = 4096;
constexpr size_t kPages = 16384; // 64 MiB per pass
constexpr int kPasses = 5;

double Best(const std::function<void()> &pass)
{
    double best = 1e30;
    for (int i = 0; i < kPasses; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        pass();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::min(best, s);
    }
    return static_cast<double>(kPage * kPages) / best / 1e6;
}

} // namespace

int main()
{
    if (!OpenStandardDescriptors())
        return 1;
    std::vector<uint8_t> data(kPage * kPages);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 131 + 7);
    const std::string pageKey(32, '\x5A');

    // The cipher as the pages use it: one per page, made from the page key, coding in place.
    const double fresh = Best([&] {
        for (size_t p = 0; p < kPages; ++p) {
            auto cipher = TCipher_Rijndael::CreateAnsi(pageKey);
            cipher->EncodeBuffer(&data[p * kPage], &data[p * kPage], kPage);
        }
    });
    // One keyed cipher restarted for each page: the rounds and the mode alone.
    auto reused = TCipher_Rijndael::CreateAnsi(pageKey);
    const double steady = Best([&] {
        for (size_t p = 0; p < kPages; ++p) {
            reused->Done();
            reused->EncodeBuffer(&data[p * kPage], &data[p * kPage], kPage);
        }
    });

    // The keyed cipher that the pages share: nothing of it changes while it codes.
    const double restartedEncode = Best([&] {
        for (size_t p = 0; p < kPages; ++p)
            reused->EncodeRestarted(&data[p * kPage], &data[p * kPage], kPage);
    });
    std::vector<uint8_t> plain(kPage * kPages);
    // The pages' old road: a cipher made and keyed for every page.
    const double freshDecode = Best([&] {
        for (size_t p = 0; p < kPages; ++p) {
            auto cipher = TCipher_Rijndael::CreateAnsi(pageKey);
            cipher->DecodeBuffer(&data[p * kPage], &plain[p * kPage], kPage);
        }
    });
    const double restartedDecode = Best([&] {
        for (size_t p = 0; p < kPages; ++p)
            reused->DecodeRestarted(&data[p * kPage], &plain[p * kPage], kPage);
    });
    // The same on the 128-bit rounds alone, what a processor without the wide ones gets.
    double narrowDecode = 0;
    if (RijndaelWideHardwareAvailable()) {
        SetRijndaelWideHardware(false);
        narrowDecode = Best([&] {
            for (size_t p = 0; p < kPages; ++p)
                reused->DecodeRestarted(&data[p * kPage], &plain[p * kPage], kPage);
        });
        SetRijndaelWideHardware(true);
    }

    unsigned char key[32], iv[16] = {};
    for (int i = 0; i < 32; ++i)
        key[i] = static_cast<unsigned char>(i);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    std::vector<uint8_t> out(kPage + 32);
    const double openssl = Best([&] {
        for (size_t p = 0; p < kPages; ++p) {
            int len = 0;
            EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv);
            EVP_CIPHER_CTX_set_padding(ctx, 0);
            EVP_EncryptUpdate(ctx, out.data(), &len, &data[p * kPage], static_cast<int>(kPage));
        }
    });
    // Decryption keyed once, as a program that deciphers one long stream does.
    EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    const double opensslDecode = Best([&] {
        for (size_t p = 0; p < kPages; ++p) {
            int len = 0;
            EVP_DecryptUpdate(ctx, &plain[p * kPage], &len, &data[p * kPage], static_cast<int>(kPage));
        }
    });
    EVP_CIPHER_CTX_free(ctx);

    std::printf("rounds: %s\n", RijndaelHardwareEnabled() ? "AES-NI" : "portable");
    std::printf("encryption, MB/s\n");
    std::printf("  page cipher, new cipher per page:          %8.1f\n", fresh);
    std::printf("  page cipher, one keyed cipher, Done():     %8.1f\n", steady);
    std::printf("  page cipher, one keyed cipher, restarted:  %8.1f\n", restartedEncode);
    std::printf("  OpenSSL AES-256-CBC, same pages:           %8.1f\n", openssl);
    std::printf("decryption, MB/s\n");
    std::printf("  page cipher, new cipher per page:          %8.1f\n", freshDecode);
    std::printf("  page cipher, one keyed cipher, restarted:  %8.1f\n", restartedDecode);
    if (narrowDecode > 0)
        std::printf("  page cipher, restarted, 128-bit rounds:    %8.1f\n", narrowDecode);
    std::printf("  OpenSSL AES-256-CBC, same bytes:           %8.1f\n", opensslDecode);
    std::printf("ratio page cipher / OpenSSL, encryption: %.2f (new cipher per page %.2f)\n", restartedEncode / openssl,
                fresh / openssl);
    std::printf("ratio page cipher / OpenSSL, decryption: %.2f (new cipher per page %.2f)\n",
                restartedDecode / opensslDecode, freshDecode / opensslDecode);
    if (narrowDecode > 0)
        std::printf("ratio page cipher on 128-bit rounds / OpenSSL, decryption: %.2f\n", narrowDecode / opensslDecode);
    return 0;
}
