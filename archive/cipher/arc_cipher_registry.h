#pragma once

#include "archive/cipher/arc_cipher.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Registry of cipher classes: lines "name=description" with the class attached; TCipher_Rijndael is
// registered from the start with an empty description.
struct CipherListLine {
    std::string Name;
    std::string Description;
    TCipherClass Class;
};
bool RegisterCipher(TCipherClass AClass, const std::string &AName, const std::string &ADescription);
bool UnregisterCipher(TCipherClass AClass);
std::vector<CipherListLine> CipherList();
void CipherNames(std::vector<std::pair<std::string, TCipherClass>> *List);
TCipherClass GetCipherClass(std::string_view Name);
std::string GetCipherName(TCipherClass AClass);
TCipherClass DefaultCipherClass();
// nullptr restores TCipher_Rijndael.
void SetDefaultCipherClass(TCipherClass AClass);
