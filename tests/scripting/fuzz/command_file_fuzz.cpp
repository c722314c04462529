// libFuzzer target: arbitrary bytes as cmd.txt, read and turned into the command list as the program
// does at start. Every step must be one of the kinds the runner knows, and only pauses carry a value.
#include "scripting/command_file.h"
#include "tests/support/fuzz_scratch.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const fuzzsupport::ScratchDir scratch("cmd-fuzz");
    const QString path = QString::fromStdString(scratch.Write("cmd.txt", data, size));
    QStringList lines;
    try {
        lines = ReadUtf8Lines(path);
    } catch (const std::runtime_error &) {
        return 0;
    }
    for (const int defaultSleep : {0, 250}) {
        for (const TCommandItem &item : ParseCommandLines(lines, defaultSleep)) {
            const bool known =
                item.Kind == CmdUrl || item.Kind == CmdSleep || item.Kind == CmdInclude || item.Kind == CmdJS;
            if (!known || (item.Kind != CmdSleep && item.Value != 0) || (item.Kind == CmdSleep && !item.Text.isEmpty()))
                std::abort();
        }
    }
    return 0;
}
