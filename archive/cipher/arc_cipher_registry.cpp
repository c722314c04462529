// The registry of cipher classes, with TCipher_Rijndael registered from the start and the default.
#include "archive/cipher/arc_cipher_registry.h"

#include "archive/cipher/arc_class_registry.h"
#include "archive/cipher/arc_rijndael.h"

#include <mutex>

namespace {

// The line table locks itself inside ClassRegistry; this lock guards defaultClass alone, so the
// two are never held together here.
struct CipherRegistry {
    ClassRegistry<TCipherClass> lines;
    std::mutex lock;
    TCipherClass defaultClass = nullptr;

    // The empty name makes Register derive one from the class's ClassName.
    CipherRegistry() { lines.Register(TCipher_Rijndael::Class(), "", ""); }
};

CipherRegistry &CipherTable()
{
    // Built on first use, so Rijndael is already listed before a caller can register or look up
    // anything, even during static initialisation.
    static CipherRegistry registry;
    return registry;
}

} // namespace

bool RegisterCipher(TCipherClass AClass, const std::string &AName, const std::string &ADescription)
{
    return CipherTable().lines.Register(AClass, AName, ADescription);
}

// Leaves defaultClass alone, so a class taken off the list can still be the default.
bool UnregisterCipher(TCipherClass AClass) { return CipherTable().lines.Unregister(AClass); }

std::vector<CipherListLine> CipherList()
{
    std::vector<CipherListLine> out;
    for (const auto &l : CipherTable().lines.Lines())
        out.push_back(CipherListLine{l.Name, l.Description, l.Class});
    return out;
}

// Appends to List without clearing it; a null List is ignored.
void CipherNames(std::vector<std::pair<std::string, TCipherClass>> *List)
{
    if (List == nullptr)
        return;
    for (const auto &l : CipherTable().lines.Lines())
        List->emplace_back(l.Name, l.Class);
}

// The prefix up to the first "_" is dropped, so "TCipher_Rijndael" is looked up as "Rijndael";
// nullptr when nothing matches.
TCipherClass GetCipherClass(std::string_view Name) { return CipherTable().lines.Find(Name); }

std::string GetCipherName(TCipherClass AClass) { return CipherTable().lines.NameOf(AClass); }

TCipherClass DefaultCipherClass()
{
    auto &reg = CipherTable();
    std::lock_guard guard(reg.lock);
    return reg.defaultClass != nullptr ? reg.defaultClass : TCipher_Rijndael::Class();
}

void SetDefaultCipherClass(TCipherClass AClass)
{
    auto &reg = CipherTable();
    std::lock_guard guard(reg.lock);
    reg.defaultClass = AClass;
}
