/*
 * Gives the cipher tests a shared way to write bytes as hex, make repeatable data and get a
 * reference AES block from OpenSSL. Bytes and Hex are inverses for whole upper-case bytes without
 * spaces. Everything is inline, so several test files can include it without duplicate
 * definitions.
 */
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Hex <-> bytes for the vector tables of the kit's tests.
inline std::string Bytes(std::string_view hex)
{
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return c - 'A' + 10;
    };
    std::string out;
    // -1 means no half byte is waiting. "2F" stores 2, then appends 0x2F; a single digit left at
    // the end is dropped.
    int high = -1;
    for (char c : hex) {
        if (c == ' ')
            continue;
        if (high < 0) {
            high = nibble(c);
        } else {
            out += static_cast<char>((high << 4) | nibble(c));
            high = -1;
        }
    }
    return out;
}

inline std::string Hex(std::string_view bytes)
{
    static const char *digits = "0123456789ABCDEF";
    std::string out;
    // Unsigned, or bytes from 0x80 up could give a negative index.
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

inline std::string Hex(const void *p, size_t n) { return Hex(std::string_view(static_cast<const char *>(p), n)); }

// Deterministic filler bytes for round trips.
inline std::string Filler(size_t n, uint32_t seed = 1)
{
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        // Takes bits 16 to 23, as the low bits of such a generator repeat quickly. Seed 1 becomes
        // 0x41C67EA6 and yields C6.
        out[i] = static_cast<char>(seed >> 16);
    }
    return out;
}

// One AES block from OpenSSL (16- or 24-byte key): the outside reference for the kit's rounds.
inline std::string AesEcbBlock(const std::string &key, const std::string &block)
{
    // Any size other than 16 is taken as 24, so the key must hold that many bytes.
    const EVP_CIPHER *type = key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_192_ecb();
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    std::string out(32, '\0');
    int len = 0;
    EVP_EncryptInit_ex(ctx, type, nullptr, reinterpret_cast<const unsigned char *>(key.data()), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &len,
                      reinterpret_cast<const unsigned char *>(block.data()), 16);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(16);
    return out;
}
