// libFuzzer target: arbitrary bytes as a downloaded disclosure archive, extracted and converted to text
// as after a download. Whatever the archive holds, nothing may be written outside the download's folder.
#include "ai/disclosure_text.h"
#include "tests/support/fuzz_scratch.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const fuzzsupport::ScratchDir scratch("zip-fuzz");
    const std::filesystem::path root = scratch.path() / "download";
    std::filesystem::create_directories(root);
    const std::string zip = (root / "doc.zip").string();
    if (FILE *f = std::fopen(zip.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    QString error;
    ExtractZipToText(QString::fromStdString(zip), &error);

    for (const auto &entry : std::filesystem::directory_iterator(scratch.path())) {
        if (entry.path() != root)
            std::abort();
    }
    for (const auto &entry : std::filesystem::directory_iterator(root)) {
        const auto name = entry.path().filename();
        if (name != "doc.zip" && name != "work" && name != "text")
            std::abort();
    }
    std::filesystem::remove_all(root);
    return 0;
}
