#include "archive/host_codepage.h"
#include "tests/archive/arc_engine_test_util.h"
#include "tests/support/scoped_env.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <random>

extern char **environ;

namespace {

namespace fs = std::filesystem;

// Runs a tool with its standard output in a file and its standard input from another; the exit code.
int RunTool(const std::vector<std::string> &argv, const std::string &outFile, const std::string &inFile = "/dev/null") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, inFile.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char *> args;
  for (const auto &a : argv) {
    args.push_back(const_cast<char *>(a.c_str()));
  }
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    return -1;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Tree {
  std::map<std::string, std::vector<char>> files;  // relative path -> content
};

Tree MakeTree(const std::string &root) {
  Tree t;
  t.files["readme.txt"] = Pattern(100, 1);
  t.files["empty.dat"] = {};
  t.files["nested/deeper/big.bin"] = Pattern(6 * 1024 * 1024 + 123, 2);  // several map pages at 1000 bytes
  t.files["nested/page.bin"] = Pattern(4064, 3);
  t.files["日本語/ファイル名.txt"] = Pattern(777, 4);
  for (const auto &[path, bytes] : t.files) {
    fs::create_directories(fs::path(root + "/" + path).parent_path());
    WriteWholeFile(root + "/" + path, bytes);
  }
  fs::create_directories(root + "/empty folder");
  return t;
}

TEST(ArcTools, RoundTripsThroughArcpackAndArccat) {
  TempFolder dir;
  const Tree tree = MakeTree(dir.Native("src"));
  const auto own = Pattern(12345, 9);
  WriteWholeFile(dir.Native("own.bin"), own);
  testsupport::ScopedEnv archivePw("QV_TEST_ARC_PW", "packer secret");
  testsupport::ScopedEnv filePw("QV_TEST_FILE_PW", "ファイル鍵");
  struct Case {
    const char *name;
    int pageSize;
    bool password;
  };
  const Case cases[] = {{"4096_plain", 4096, false},
                        {"4096_password", 4096, true},
                        {"1000_plain", 1000, false},
                        {"1000_password", 1000, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string arc = dir.Native(std::string(c.name) + ".arc");
    std::vector<std::string> pw;
    if (c.password) {
      pw = {"--password", "env:QV_TEST_ARC_PW"};
    }
    auto cmd = [&](std::vector<std::string> args) {
      args.insert(args.end(), pw.begin(), pw.end());
      return args;
    };
    ASSERT_EQ(RunTool(cmd({ARCPACK_PATH, "create", arc, dir.Native("src"), "--page-size", std::to_string(c.pageSize)}),
                      dir.Native("out")),
              0);
    ASSERT_EQ(RunTool(cmd({ARCPACK_PATH, "add", arc, dir.Native("own.bin"), "locked/own.bin", "--file-password",
                           "env:QV_TEST_FILE_PW"}),
                      dir.Native("out")),
              0);
    for (const auto &[path, bytes] : tree.files) {
      SCOPED_TRACE(path);
      ASSERT_EQ(RunTool(cmd({ARCCAT_PATH, arc, path}), dir.Native("out")), 0);
      EXPECT_TRUE(ReadWholeFile(dir.Native("out")) == bytes);
    }
    ASSERT_EQ(RunTool(cmd({ARCCAT_PATH, arc, "locked/own.bin", "--file-password", "env:QV_TEST_FILE_PW"}),
                      dir.Native("out")),
              0);
    EXPECT_TRUE(ReadWholeFile(dir.Native("out")) == own);
    EXPECT_NE(RunTool(cmd({ARCCAT_PATH, arc, "locked/own.bin"}), dir.Native("out")), 0) << "its own password";

    ASSERT_EQ(RunTool(cmd({ARCPACK_PATH, "list", arc}), dir.Native("list")), 0);
    const auto list = ReadWholeFile(dir.Native("list"));
    const std::string listed(list.begin(), list.end());
    EXPECT_NE(listed.find("\\日本語\\ファイル名.txt"), std::string::npos) << listed;
    EXPECT_NE(listed.find("<DIR>\t\t\\empty folder"), std::string::npos) << listed;
    EXPECT_NE(listed.find("12345\t*\t\\locked\\own.bin"), std::string::npos) << listed;

    ASSERT_EQ(RunTool(cmd({ARCPACK_PATH, "extract", arc, "nested/deeper/big.bin", dir.Native("x.bin")}),
                      dir.Native("out")),
              0);
    EXPECT_TRUE(ReadWholeFile(dir.Native("x.bin")) == tree.files.at("nested/deeper/big.bin"));

    ASSERT_EQ(RunTool(cmd({ARCPACK_PATH, "delete", arc, "nested/deeper/big.bin"}), dir.Native("out")), 0);
    EXPECT_NE(RunTool(cmd({ARCCAT_PATH, arc, "nested/deeper/big.bin"}), dir.Native("out")), 0);
    ASSERT_EQ(RunTool(cmd({ARCCAT_PATH, arc, "nested/page.bin"}), dir.Native("out")), 0);
    EXPECT_TRUE(ReadWholeFile(dir.Native("out")) == tree.files.at("nested/page.bin"));

    // Behind an executable, the archive is found and read in memory; the program still runs.
    fs::copy_file("/bin/true", dir.Native("stub"), fs::copy_options::overwrite_existing);
    fs::remove(dir.Native("program"));
    ASSERT_EQ(RunTool({ARCPACK_PATH, "append", arc, dir.Native("stub"), dir.Native("program")}, dir.Native("out")), 0);
    ASSERT_EQ(RunTool(cmd({ARCCAT_PATH, dir.Native("program"), "日本語/ファイル名.txt"}), dir.Native("out")), 0);
    EXPECT_TRUE(ReadWholeFile(dir.Native("out")) == tree.files.at("日本語/ファイル名.txt"));
    EXPECT_EQ(RunTool({dir.Native("program")}, dir.Native("out")), 0);
  }
}

TEST(ArcTools, PasswordsNeverFromArgumentsAndFromStdin) {
  TempFolder dir;
  const Tree tree = MakeTree(dir.Native("src"));
  WriteWholeFile(dir.Native("pw.txt"), {'s', '3', '\n'});
  ASSERT_EQ(RunTool({ARCPACK_PATH, "create", dir.Native("a.arc"), dir.Native("src"), "--password", "file:" + dir.Native("pw.txt")},
                    dir.Native("out")),
            0);
  ASSERT_EQ(RunTool({ARCCAT_PATH, dir.Native("a.arc"), "readme.txt", "--password", "stdin"}, dir.Native("out"),
                    dir.Native("pw.txt")),
            0);
  EXPECT_TRUE(ReadWholeFile(dir.Native("out")) == tree.files.at("readme.txt"));
  // A bare password on the command line is no source.
  EXPECT_NE(RunTool({ARCCAT_PATH, dir.Native("a.arc"), "readme.txt", "--password", "s3"}, dir.Native("out")), 0);
}

// A random run of file operations on the archive, checked against a model in memory, then reopened.
TEST(ArcModel, RandomOperationsMatchTheModel) {
  struct Case {
    const char *name;
    int pageSize;
    const char16_t *password;
    unsigned seed;
  };
  const Case cases[] = {{"4096_plain", 4096, u"", 1}, {"1000_password", 1000, u"model pw", 2}, {"4096_password", 4096, u"x", 3}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    std::map<std::u16string, std::vector<char>> model;
    std::mt19937 rng(c.seed);
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    auto anyName = [&] {
      auto it = model.begin();
      std::advance(it, static_cast<long>(pick(model.size())));
      return it->first;
    };
    {
      auto arc = NewArchive(dir, "r.arc", c.password, c.pageSize);
      ASSERT_TRUE(arc->ForceDirectories(u"\\d1\\d2"));
      int counter = 0;
      for (int step = 0; step < 400; ++step) {
        const size_t op = model.empty() ? 0 : pick(6);
        if (op == 0 || model.size() < 3) {
          const std::u16string name =
              (pick(2) == 0 ? u"\\d1\\d2\\f" : u"\\f") + WideDecimal(counter++) + (pick(2) ? u"" : u"名");
          const auto bytes = Pattern(pick(3) == 0 ? 0 : pick(30000), static_cast<unsigned>(step));
          PutFile(*arc, name, bytes, pick(4) == 0 ? u"own" : u"");
          model[name] = bytes;
        } else if (op == 1 || op == 2) {
          const std::u16string name = anyName();
          auto &bytes = model[name];
          const int64_t at = static_cast<int64_t>(pick(bytes.size() + 5000));
          const auto chunk = Pattern(pick(12000) + 1, static_cast<unsigned>(step + 100));
          const int32_t h = arc->FileOpen(name, 2, arc->IsFileEncrypted(name) ? u"own" : u"");
          ASSERT_GE(h, 0);
          ASSERT_EQ(arc->FileSeek(h, at, 0), at);
          ASSERT_EQ(arc->FileWrite(h, chunk.data(), static_cast<int32_t>(chunk.size())),
                    static_cast<int32_t>(chunk.size()));
          arc->FileClose(h);
          if (static_cast<size_t>(at) + chunk.size() > bytes.size()) {
            bytes.resize(static_cast<size_t>(at) + chunk.size(), 0);
          }
          std::copy(chunk.begin(), chunk.end(), bytes.begin() + at);
        } else if (op == 3) {
          const std::u16string name = anyName();
          auto &bytes = model[name];
          const size_t size = pick(bytes.size() + 20000);
          const int32_t h = arc->FileOpen(name, 2, arc->IsFileEncrypted(name) ? u"own" : u"");
          ASSERT_EQ(arc->FileSetSize(h, static_cast<int64_t>(size)), static_cast<int64_t>(size));
          arc->FileClose(h);
          bytes.resize(size, 0);
        } else if (op == 4) {
          const std::u16string from = anyName();
          const std::u16string to = u"\\d1\\r" + WideDecimal(counter++);
          ASSERT_TRUE(arc->RenameFile(from, to));
          model[to] = model[from];
          model.erase(from);
        } else {
          const std::u16string name = anyName();
          ASSERT_TRUE(arc->DeleteFile(name));
          model.erase(name);
        }
        if (step % 50 == 49) {
          for (const auto &[name, bytes] : model) {
            SCOPED_TRACE(WideToAnsi(name));
            if (!arc->IsFileEncrypted(name)) {
              ASSERT_TRUE(GetFile(*arc, name) == bytes) << "step " << step;
            }
          }
        }
      }
    }
    auto arc = OpenArchive(dir, "r.arc", c.password, 0, true);
    arc->OnPassword = [](TArchiveFileSystem *, const std::u16string &, std::u16string &pw, bool &skip) {
      pw = u"own";
      skip = false;
    };
    for (const auto &[name, bytes] : model) {
      SCOPED_TRACE(WideToAnsi(name));
      ASSERT_TRUE(GetFile(*arc, name) == bytes);
    }
    size_t listed = 0;
    for (const std::u16string folder : {u"\\", u"\\d1", u"\\d1\\d2"}) {
      TSearchRec rec;
      for (int32_t r = arc->FindFirst(folder + u"\\*.*", 0, rec); r == 0; r = arc->FindNext(rec)) {
        ++listed;
      }
      arc->FindClose(rec);
    }
    EXPECT_EQ(listed, model.size());
  }
}

}  // namespace
