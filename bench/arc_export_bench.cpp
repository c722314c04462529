// ExportToStream of a 64 MiB file from an encrypted archive (opened read-only and in memory, as the
// program opens its own) against a plain read() of a 64 MiB file, measured in the same run.

#include "archive/arc_file_stream.h"
#include "archive/archive_file_system.h"
#include "archive/host_codepage.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr int64_t kSize = 64 * 1024 * 1024;
constexpr int kRounds = 3;

double Seconds(const std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::vector<char> Content() {
  std::vector<char> bytes(static_cast<size_t>(kSize));
  uint32_t x = 12345;
  for (auto &b : bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<char>(x >> 24);
  }
  return bytes;
}

}  // namespace

int main() {
  char folder[] = "/tmp/quorvel-arcbench-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    return 1;
  }
  const std::string dir = folder;
  const std::string plainPath = dir + "/plain.bin";
  const std::string arcPath = dir + "/bench.arc";
  const std::u16string password = u"bench password";
  const std::vector<char> content = Content();

  FILE *f = std::fopen(plainPath.c_str(), "wb");
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
  {
    TArchiveFileSystem arc(AnsiToWide(arcPath), kArcModeCreate, false, password, {}, {}, arcNone, 4096, 8, -1);
    TArcFileStream stream(&arc, u"\\big.bin", kArcModeCreate, {}, {}, {}, arcNone);
    stream.WriteBuffer(content.data(), kSize);
  }

  double bestPlain = 1e9;
  double bestExport = 1e9;
  bool same = true;
  std::vector<char> buffer(static_cast<size_t>(kSize));
  TArchiveFileSystem arc(AnsiToWide(arcPath), 0, true, password, {}, {}, arcNone, 4096, 8, -1);
  for (int round = 0; round < kRounds; ++round) {
    auto start = std::chrono::steady_clock::now();
    const int fd = ::open(plainPath.c_str(), O_RDONLY);
    int64_t got = 0;
    while (got < kSize) {
      const ssize_t n = ::read(fd, buffer.data() + got, static_cast<size_t>(kSize - got));
      if (n <= 0) {
        break;
      }
      got += n;
    }
    ::close(fd);
    bestPlain = std::min(bestPlain, Seconds(std::chrono::steady_clock::now() - start));

    start = std::chrono::steady_clock::now();
    TMemoryStream out;
    arc.ExportToStream(u"\\big.bin", out);
    bestExport = std::min(bestExport, Seconds(std::chrono::steady_clock::now() - start));
    same = same && out.GetSize() == kSize && std::memcmp(content.data(), out.Memory(), content.size()) == 0;
  }
  std::filesystem::remove_all(dir);

  const double mb = static_cast<double>(kSize) / (1024.0 * 1024.0);
  std::printf("plain read():              %8.1f MB/s\n", mb / bestPlain);
  std::printf("ExportToStream (encrypted): %8.1f MB/s\n", mb / bestExport);
  std::printf("ratio export/read:          %8.3f\n", bestPlain / bestExport);
  std::printf("content identical:          %s\n", same ? "yes" : "NO");
  return same ? 0 : 1;
}
