// Stands in for a browser started with --remote-debugging-pipe, for answers a real browser does not give
// on demand: it reads NUL-ended commands from descriptor 3 and answers each with the next line of the
// file named first on its command line (written to descriptor 4, NUL-ended); an empty line takes its
// command without answering it, and a line "!" takes it and ends the stand-in, closing its pipe. When
// the lines run out, the next command makes it end. An "@" in a line becomes the id of the command it
// answers. The browser's own switches that follow are ignored.
//
//   pipe_browser_standin <answers file> [browser switches...]
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

bool ReadCommand(std::string *command)
{
    command->clear();
    char c;
    for (;;) {
        const ssize_t n = ::read(3, &c, 1);
        if (n <= 0)
            return false;
        if (c == '\0')
            return true;
        command->push_back(c);
    }
}

bool WriteAll(const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(4, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The answer with "@" replaced by the command's id.
std::string AnswerTo(const std::string &command, std::string answer)
{
    const size_t at = answer.find('@');
    const size_t id = command.find("\"id\":");
    if (at == std::string::npos || id == std::string::npos)
        return answer;
    const size_t start = id + 5;
    const size_t end = command.find_first_not_of("0123456789", start);
    return answer.replace(at, 1, command.substr(start, end - start));
}

} // namespace

// In the AddressSanitizer build the stand-in ends without the leak check: the check stops the process
// to scan it, after it has read its last command and before its pipe closes, and the program takes a
// stopped browser for one that cannot answer (a real browser is never stopped as it closes its pipe).
extern "C" const char *__asan_default_options();
extern "C" const char *__asan_default_options() { return "detect_leaks=0"; }

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    std::vector<std::string> answers;
    std::ifstream in(argv[1]);
    for (std::string line; std::getline(in, line);)
        answers.push_back(line);
    std::string command;
    for (const std::string &answer : answers) {
        if (!ReadCommand(&command))
            return 1;
        if (answer == "!")
            return 0;
        if (!answer.empty() && !WriteAll(AnswerTo(command, answer) + '\0'))
            return 1;
    }
    ReadCommand(&command);
    return 0;
}
