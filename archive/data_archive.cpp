/*
 * Opens the executable's archive with fixed settings and forms its password text.
 */
#include "archive/data_archive.h"

#include "archive/host/host_codepage.h"

TArchiveFileSystem *g_DataArchive = nullptr;

std::u16string DataArchivePasswordText(int64_t Value) { return WideDecimal(Value); }

std::unique_ptr<TArchiveFileSystem> OpenDataArchive(const std::u16string &ExePath, const std::u16string &Password)
{
    // The caller becomes sole owner; g_DataArchive is not set here.
    return std::make_unique<TArchiveFileSystem>(ExePath, 0, true, Password, std::u16string{}, std::u16string{}, arcNone,
                                                4096, 8, -1);
}
