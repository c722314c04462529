#pragma once

#include <QString>

// Protected settings ([ChatGPT] apiKey, [Mail] Pass, [database] Password) are stored as Base64 of
//   version byte 1 | 12-byte nonce | AES-256-GCM ciphertext | 16-byte tag
// over the UTF-16LE code units of the secret, with the fixed entropy text's UTF-16LE bytes as associated
// data, under a per-user 32-byte key in MasterKeyPath(). The key file must belong to the user and be
// closed to group and others; any other key file is refused. UI thread or any thread (no shared state).

// $XDG_CONFIG_HOME/quorvel/master.key, or ~/.config/quorvel/master.key when XDG_CONFIG_HOME is unset,
// empty or relative.
QString MasterKeyPath();

// Decodes and decrypts a stored value into `plain`. False, with `plain` untouched and nothing logged, for
// anything that is not such a value under this user's key: empty, not Base64, plain text, another key,
// another entropy, changed bytes, a missing or refused key file.
bool DpapiDecryptBase64(const QString &stored, QString &plain);

// The stored form of `secret`; creates the key file (folder 0700, file 0600) on first use. False with
// `error` set when the key file cannot be made or is refused.
bool ProtectToBase64(const QString &secret, QString &stored, QString *error);
