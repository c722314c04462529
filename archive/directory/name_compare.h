#pragma once

#include <cstdint>
#include <string>

// Comparison of the archive's 8-bit file and folder names: case-insensitive, in the order of the user's
// locale of single bytes. Four 256-byte tables are built once per process and only read afterwards, so
// every function here may run on any thread. Names are UTF-8 in this port: the tables fold ASCII letters
// only and leave every byte of a multi-byte sequence alone. No name ever equals a name it is a proper
// prefix of, blanks included.

// The locale functions the tables are built from (archive/host/host_codepage.h gives the host's).
struct NameLocale {
    uint32_t LocaleId;
    // kCompareLess, kCompareEqual or kCompareGreater; flags kCompareIgnoreCase or 0.
    int (*Compare)(uint32_t locale, uint32_t flags, const char *s1, int len1, const char *s2, int len2);
    uint32_t (*Upper)(char *text, uint32_t length);
    uint32_t (*Lower)(char *text, uint32_t length);
    bool (*OemToAnsi)(const char *source, char *dest, uint32_t length);
    bool (*AnsiToOem)(const char *source, char *dest, uint32_t length);
};

struct NameTableSet {
    NameLocale Locale;
    uint8_t Rank[256];    // rank mode: place of each byte; otherwise the OEM-to-ANSI map
    uint8_t Inverse[256]; // rank mode: byte of each place; otherwise the ANSI-to-OEM map
    uint8_t Upper[256];   // rank mode: on places; otherwise on bytes
    uint8_t Lower[256];
    bool RankMode; // Rank is a permutation of 0..255
};

// The host's locale functions under the host's user locale.
NameLocale HostNameLocale();
// Builds the tables for a locale; the Turkish locale (0x041F) takes the fixed tables of code page 1254.
NameTableSet BuildNameTables(const NameLocale &Locale);
// The process-wide tables, built from HostNameLocale() on first use.
const NameTableSet &NameTables();

// The comparisons on given tables (the Q_ functions below use NameTables()). Negative when P1 sorts
// first, 0 when equal, positive otherwise; a null pointer counts as an empty string.
int AnsiPCompStr(const NameTableSet &Tables, const char *P1, const char *P2);
int AnsiPCompText(const NameTableSet &Tables, const char *P1, const char *P2);

int Q_PCompStr(const char *P1, const char *P2);
int Q_PCompText(const char *P1, const char *P2);
char *Q_PStrToAnsi(char *P);
char *Q_PStrToOem(char *P);
// Locale order; both strings are left as they were.
int Q_AnsiPCompStr(const char *P1, const char *P2);
int Q_AnsiPCompText(const char *P1, const char *P2);
// A key under which Q_AnsiPCompText finds names equal: two names compare equal exactly when their keys
// are the same. False, with no key, where the order has none (its tables are not a permutation).
bool TextEqualityKey(const char *Name, std::string &Key);
// A key whose bytes, compared as unsigned bytes (a proper prefix first), give the order of AnsiPCompText
// on Tables: two bytes per character and two for the end. False, with no key, where the order has none.
bool TextOrderKey(const NameTableSet &Tables, const char *Name, std::string &Key);
// Compare no further than MaxL characters; MaxL 0 gives 0.
int Q_CompStrL(const std::string &S1, const std::string &S2, int MaxL);
int Q_CompTextL(const std::string &S1, const std::string &S2, int MaxL);
int Q_AnsiCompStrL(const char *P1, const char *P2, int MaxL);
int Q_AnsiCompTextL(const char *P1, const char *P2, int MaxL);
