// The per-file password headers kept in directory elements: checks, recovery by the control answer,
// and the header itself.
#include "archive/directory/directory_manager.h"

#include "archive/cipher/arc_kit_util.h"
#include "archive/host/host_codepage.h"

// A negative number from FindByName counts as a failed check, while an element without encryption
// accepts any password, even an empty one. CheckPassword also fills a key, which the verdict does
// not need; it is wiped with the UTF-8 copy before returning.
bool TDIRManager::IsPasswordValid(std::u16string_view FileName, const std::u16string &Password) const
{
    const int32_t itemNo = FindByName(FileName);
    if (itemNo < 0) {
        return false;
    }
    const TDirectoryElement &e = FDIR.Item(itemNo);
    if (e.EncMethod == 0) {
        return true;
    }
    std::string password8 = Utf16ToUtf8(Password);
    std::string key;
    const bool ok = CheckPassword(e.PasswordHeader, password8, key);
    WipeString(password8);
    WipeString(key);
    return ok;
}

bool TDIRManager::RestorePasswordByControlAnswer(std::u16string_view FileName, const std::u16string &Answer,
                                                 std::u16string &Password) const
{
    const int32_t itemNo = FindByName(FileName);
    if (itemNo < 0) {
        return false;
    }
    const TDirectoryElement &e = FDIR.Item(itemNo);
    // Nothing to recover without encryption: the result is true and Password keeps what the caller
    // had in it.
    if (e.EncMethod == 0) {
        return true;
    }
    std::string password8;
    const bool ok = CheckAnswer(e.PasswordHeader, Answer, password8);
    // Password is assigned whatever CheckAnswer says, so a caller goes by the result and not by
    // the text.
    Password = Utf8ToUtf16(password8);
    WipeString(password8);
    return ok;
}

// An empty result stands for a missing element as well as for one without encryption.
std::u16string TDIRManager::GetControlQuestion(std::u16string_view FileName) const
{
    const int32_t itemNo = FindByName(FileName);
    if (itemNo < 0 || FDIR.Item(itemNo).EncMethod == 0) {
        return {};
    }
    std::string question;
    DecryptQuestion(FDIR.Item(itemNo).PasswordHeader, question);
    return Utf8ToUtf16(question);
}

bool TDIRManager::GetPasswordHeader(std::u16string_view FileName, TPasswordHeader &passHeader) const
{
    const int32_t itemNo = FindByName(FileName);
    if (itemNo < 0) {
        return false;
    }
    passHeader = FDIR.Item(itemNo).PasswordHeader;
    return true;
}

void TDIRManager::SetPasswordHeader(std::u16string_view FileName, const TPasswordHeader &passHeader)
{
    const int32_t itemNo = FindByName(FileName);
    if (itemNo < 0) {
        return;
    }
    // WriteItem takes a whole element, so the header is changed in a copy; EncMethod and the other
    // fields go back as they were.
    TDirectoryElement e = FDIR.Item(itemNo);
    e.PasswordHeader = passHeader;
    WriteItem(itemNo, e);
}

bool TDIRManager::IsFileEncrypted(std::u16string_view FileName) const
{
    const int32_t itemNo = FindByName(FileName);
    return itemNo >= 0 && FDIR.Item(itemNo).EncMethod != 0;
}
