#include "config/module_store.h"
#include "config/load_profile.h"
#include "core/file_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace quor {
namespace {

namespace fs = std::filesystem;

class ModuleStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quor-modstore-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    profile_ = root_ + "/main.conf";
    dir_ = root_ + "/modules";
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  std::string read(const std::string& path) {
    std::string out;
    EXPECT_TRUE(readWholeFile(path, out)) << path;
    return out;
  }
  // Every path below root with its content, to prove an operation touched nothing.
  std::map<std::string, std::string> snapshot() {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root_)) {
      out[e.path().string()] = e.is_regular_file() ? read(e.path().string()) : "<dir>";
    }
    return out;
  }
  bool stagingLeft() {
    if (!fs::exists(dir_)) return false;
    for (auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().starts_with(".import-")) return true;
    }
    return false;
  }

  std::string root_, profile_, dir_;
};

TEST(ModuleStorePaths, FolderListNameAndSource) {
  EXPECT_EQ(modulesDirOf("/etc/quor/main.conf"), "/etc/quor/modules");
  EXPECT_EQ(modulesDirOf("main.conf"), "modules");
  EXPECT_EQ(moduleListPathOf("/etc/quor/main.conf"), "/etc/quor/main.conf.module-list");

  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"a.modules", true},        {"two words.modules", true}, {".modules", false},
      {"a.Modules", false},       {"a.modules ", false},       {" a.modules", false},
      {"d/a.modules", false},     {"d\\a.modules", false},     {"c:a.modules", false},
      {"a\n.modules", false},     {std::string("a\0.modules", 10), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidModuleName(c.name), c.valid) << c.name;

  EXPECT_EQ(moduleWebSource("#!quor-web-source= https://h/m.modules \r\n[Rule]\n"), "https://h/m.modules");
  EXPECT_EQ(moduleWebSource("#!quor-web-source=x"), "x");
  EXPECT_EQ(moduleWebSource("\n#!quor-web-source=https://h/m"), "");
  EXPECT_EQ(moduleSha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(ModuleStoreTest, ListingShowsOnlyValidRegularFilesInByteOrder) {
  std::vector<ModuleFileInfo> infos;
  std::vector<std::string> enabled;
  EXPECT_EQ(listModules(profile_, infos, enabled), "");
  EXPECT_TRUE(infos.empty());
  EXPECT_TRUE(enabled.empty());

  write(dir_ + "/b.modules", "#!name= Bee \n#!desc=first\n#!desc= second \n[Rule]\n#!name=late\n");
  write(dir_ + "/A.modules", "[Rule]\n#!name=late\n#!desc=late\nDOMAIN,x,DIRECT\n");
  const std::string sourced = "#!quor-web-source=https://h/c.modules\n[Rule]\nDOMAIN,y,DIRECT\n";
  write(dir_ + "/c.x.modules", sourced);
  write(dir_ + "/.modules", "[Rule]\n");
  write(dir_ + "/trailing.modules ", "[Rule]\n");
  fs::create_directories(dir_ + "/folder.modules");
  fs::create_symlink(dir_ + "/b.modules", dir_ + "/link.modules");

  ASSERT_EQ(listModules(profile_, infos, enabled), "");
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_EQ(infos[0].file, "A.modules");
  EXPECT_EQ(infos[0].name, "A");
  EXPECT_EQ(infos[0].desc, "");
  EXPECT_EQ(infos[0].sha256, "");
  EXPECT_EQ(infos[1].file, "b.modules");
  EXPECT_EQ(infos[1].name, "Bee");
  EXPECT_EQ(infos[1].desc, "second");
  EXPECT_EQ(infos[2].file, "c.x.modules");
  EXPECT_EQ(infos[2].name, "c.x");
  EXPECT_EQ(infos[2].source, "https://h/c.modules");
  EXPECT_EQ(infos[2].sha256, moduleSha256Hex(sourced));

  // A file where the folder should be cannot be listed.
  fs::remove_all(dir_);
  write(dir_, "not a folder");
  std::vector<std::string> paths;
  EXPECT_TRUE(listModuleFiles(profile_, paths).starts_with("cannot list modules: " + dir_ + " ("));
}

TEST_F(ModuleStoreTest, ModuleListReadAndWrite) {
  std::vector<std::string> names;
  EXPECT_EQ(readModuleList(profile_, names), "");
  EXPECT_TRUE(names.empty());

  const std::string list = moduleListPathOf(profile_);
  write(list, "\xEF\xBB\xBF" "a.modules\r\n\r\n  b c.modules \r\nlast.modules");
  EXPECT_EQ(readModuleList(profile_, names), "");
  EXPECT_EQ(names, (std::vector<std::string>{"a.modules", "b c.modules", "last.modules"}));

  write(list, "a.modules\n\nb.modules\na.modules\nc.modules\n");
  names.clear();
  EXPECT_EQ(readModuleList(profile_, names), list + ":4 invalid or duplicate module filename: a.modules");
  EXPECT_EQ(names, (std::vector<std::string>{"a.modules", "b.modules"}));

  EXPECT_EQ(saveModuleList(profile_, {"x.modules", "y.modules"}), "");
  EXPECT_EQ(read(list), "x.modules\ny.modules\n");
  EXPECT_EQ(saveModuleList(profile_, {}), "");
  EXPECT_TRUE(fs::exists(list));
  EXPECT_EQ(read(list), "");
  for (auto& e : fs::directory_iterator(root_)) {
    EXPECT_EQ(e.path().string().find(".tmp-"), std::string::npos) << e.path();
  }

  // A folder or a FIFO in the list's place is refused unread: a FIFO would
  // hold the reader until a writer came.
  fs::remove(list);
  fs::create_directories(list);
  EXPECT_EQ(readModuleList(profile_, names), "module list is not a regular file, not read: " + list);
  fs::remove(list);
  ASSERT_EQ(::mkfifo(list.c_str(), 0600), 0);
  EXPECT_EQ(readModuleList(profile_, names), "module list is not a regular file, not read: " + list);
  std::string bytes;
  EXPECT_FALSE(readWholeFile(list, bytes));
}

// What a preview passes also installs and loads: the source line an install
// adds counts toward the size the loader reads.
TEST_F(ModuleStoreTest, ModuleSizeLimitCountsTheSourceLine) {
  const std::string source = "https://h/big";
  std::string content = "[Rule]\nDOMAIN,a.com,DIRECT\n#";
  content.resize(kMaxModuleBytes - 10, 'x');
  content += "\n";
  EXPECT_EQ(previewModule(content, source), "Module exceeds the download size limit");
  EXPECT_EQ(installModule(profile_, "big.modules", content, source, "", {}), "Module exceeds the download size limit");
  EXPECT_FALSE(fs::exists(dir_ + "/big.modules"));
  // Without a source line the same text fits, and loads.
  EXPECT_EQ(previewModule(content), "");
  write(profile_, "[Rule]\nFINAL,DIRECT\n");
  ASSERT_EQ(installModule(profile_, "big.modules", content, "", "", {}), "");
  ASSERT_EQ(saveModuleList(profile_, {"big.modules"}), "");
  ModuleProfile p;
  loadProfile(p, profile_);
  EXPECT_EQ(p.message, "");
}

TEST_F(ModuleStoreTest, InstallRefusesBadInput) {
  const std::string ok = "[Rule]\nDOMAIN,a.com,DIRECT\n";
  struct Case {
    std::string profile, name, content, source, expected;
  } cases[] = {
      {"", "a.modules", ok, "", "Invalid module filename or empty content"},
      {profile_, "a.txt", ok, "", "Invalid module filename or empty content"},
      {profile_, ".hidden.modules", ok, "", "Invalid module filename or empty content"},
      {profile_, "a.modules", "", "", "Invalid module filename or empty content"},
      {profile_, "a.modules", "#!quor-web-source=https://x\n" + ok, "", "Reserved module metadata"},
      {profile_, "a.modules", ok, "HTTPS://h/a", "Invalid module source"},
      {profile_, "a.modules", ok, "ftp://h/a", "Invalid module source"},
      {profile_, "a.modules", ok, "https://h/a\nb", "Invalid module source"},
      {profile_, "a.modules", ok, "https://h/" + std::string(8193 - 10, 'x'), "Invalid module source"},
      {profile_, "a.modules", "[Proxy]\nx = ss\n", "", dir_ + "/a.modules:1 unsupported module section [Proxy]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(installModule(c.profile, c.name, c.content, c.source, "", {}), c.expected) << c.name << " " << c.source.size();
  }
  EXPECT_FALSE(fs::exists(dir_ + "/a.modules"));

  std::string longest = "https://h/" + std::string(8192 - 10, 'x');
  EXPECT_EQ(installModule(profile_, "a.modules", ok, longest, "", {}), "");
  EXPECT_EQ(read(dir_ + "/a.modules"), "#!quor-web-source=" + longest + "\n" + ok);

  // A symbolic link in the module folder's place is not used.
  fs::remove_all(dir_);
  fs::create_directories(root_ + "/elsewhere");
  fs::create_directory_symlink(root_ + "/elsewhere", dir_);
  EXPECT_EQ(installModule(profile_, "b.modules", ok, "", "", {}), "Cannot open module directory");
}

TEST_F(ModuleStoreTest, NewInstallNeverReplacesAnExistingFile) {
  EXPECT_EQ(installModule(profile_, "m.modules", "[Rule]\nDOMAIN,a.com,DIRECT\n", "", "", {}), "");
  EXPECT_EQ(read(dir_ + "/m.modules"), "[Rule]\nDOMAIN,a.com,DIRECT\n");
  EXPECT_EQ(installModule(profile_, "m.modules", "[Rule]\nDOMAIN,b.com,DIRECT\n", "", "", {}),
            "Cannot install module: File exists");
  EXPECT_EQ(read(dir_ + "/m.modules"), "[Rule]\nDOMAIN,a.com,DIRECT\n");
  EXPECT_FALSE(stagingLeft());
}

TEST_F(ModuleStoreTest, ConcurrentInstallsOfOneModuleNeverClobber) {
  constexpr int kThreads = 8;
  std::vector<std::string> contents, results(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    contents.push_back("[Rule]\nDOMAIN,host" + std::to_string(i) + ".com,DIRECT\n" + std::string(100000, '#') + "\n");
  }
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      results[i] = installModule(profile_, "same.modules", contents[i], "https://h/same", "", {});
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  int winner = -1;
  for (int i = 0; i < kThreads; ++i) {
    if (results[i].empty()) {
      EXPECT_EQ(winner, -1) << "two installs both reported success";
      winner = i;
    } else {
      EXPECT_TRUE(results[i] == "Cannot install module: File exists" || results[i] == "Cannot stage module")
          << results[i];
    }
  }
  ASSERT_NE(winner, -1);
  const std::string stored = read(dir_ + "/same.modules");
  EXPECT_EQ(stored, "#!quor-web-source=https://h/same\n" + contents[winner]);
  EXPECT_FALSE(stagingLeft());

  // Replacements that all saw the same file: only one may win, the others
  // must learn that the file changed instead of silently overwriting it.
  const std::string sha = moduleSha256Hex(stored);
  std::vector<std::string> next;
  for (int i = 0; i < kThreads; ++i) next.push_back("[Rule]\nDOMAIN,next" + std::to_string(i) + ".com,DIRECT\n");
  go = false;
  threads.clear();
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      results[i] = installModule(profile_, "same.modules", next[i], "https://h/same", sha, {});
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  winner = -1;
  for (int i = 0; i < kThreads; ++i) {
    if (results[i].empty()) {
      EXPECT_EQ(winner, -1) << "two replacements of one state both reported success";
      winner = i;
    } else {
      EXPECT_TRUE(results[i] == "Module changed; refresh and retry" || results[i] == "Cannot stage module")
          << results[i];
    }
  }
  ASSERT_NE(winner, -1);
  EXPECT_EQ(read(dir_ + "/same.modules"), "#!quor-web-source=https://h/same\n" + next[winner]);
  EXPECT_FALSE(stagingLeft());
}

TEST_F(ModuleStoreTest, ReplacementPreconditionFailureLeavesStoreUntouched) {
  const std::string content = "[Rule]\nDOMAIN,a.com,DIRECT\n";
  ASSERT_EQ(installModule(profile_, "web.modules", content, "https://h/web", "", {}), "");
  ASSERT_EQ(installModule(profile_, "local.modules", content, "", "", {}), "");
  const std::string stored = read(dir_ + "/web.modules");
  const std::string sha = moduleSha256Hex(stored);
  const std::string other = "[Rule]\nDOMAIN,b.com,DIRECT\n";
  auto before = snapshot();

  struct Case {
    std::string name, source, sha;
  } cases[] = {
      {"web.modules", "https://h/web", std::string(64, '0')},  // stale digest
      {"web.modules", "https://h/other", sha},                 // other source
      {"web.modules", "", sha},                                // no source given
      {"local.modules", "https://h/web", moduleSha256Hex(content)},  // never downloaded
      {"missing.modules", "https://h/web", sha},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(installModule(profile_, c.name, other, c.source, c.sha, {}), "Module changed; refresh and retry")
        << c.name << " " << c.source;
  }
  EXPECT_EQ(snapshot(), before);

  // Unchanged content succeeds without writing anything.
  struct stat st1{}, st2{};
  ::stat((dir_ + "/web.modules").c_str(), &st1);
  EXPECT_EQ(installModule(profile_, "web.modules", content, "https://h/web", sha, {}), "");
  ::stat((dir_ + "/web.modules").c_str(), &st2);
  EXPECT_EQ(st1.st_ino, st2.st_ino);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(ModuleStoreTest, ReplacementRunsCheckAndRollsBack) {
  const std::string v1 = "[Rule]\nDOMAIN,a.com,DIRECT\n";
  const std::string v2 = "[Rule]\nDOMAIN,b.com,DIRECT\n";
  ASSERT_EQ(installModule(profile_, "web.modules", v1, "https://h/web", "", {}), "");
  const std::string target = dir_ + "/web.modules";
  std::string sha = moduleSha256Hex(read(target));

  std::string seenDuringCheck;
  auto refuse = [&] {
    seenDuringCheck = read(target);
    return std::string("profile no longer loads");
  };
  EXPECT_EQ(installModule(profile_, "web.modules", v2, "https://h/web", sha, refuse), "profile no longer loads");
  EXPECT_EQ(seenDuringCheck, "#!quor-web-source=https://h/web\n" + v2);
  EXPECT_EQ(read(target), "#!quor-web-source=https://h/web\n" + v1);
  EXPECT_FALSE(stagingLeft());

  bool called = false;
  EXPECT_EQ(installModule(profile_, "web.modules", v2, "https://h/web", sha,
                          [&] { called = true; return std::string(); }),
            "");
  EXPECT_TRUE(called);
  EXPECT_EQ(read(target), "#!quor-web-source=https://h/web\n" + v2);
  EXPECT_FALSE(stagingLeft());

  // When the rollback itself fails, the message says where the original is
  // and the staging folder stays.
  sha = moduleSha256Hex(read(target));
  std::string original;
  auto breakRollback = [&] {
    for (auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().starts_with(".import-")) original = (e.path() / "original").string();
    }
    fs::rename(original, original + ".moved");
    return std::string("refused");
  };
  std::string message = installModule(profile_, "web.modules", v1, "https://h/web", sha, breakRollback);
  EXPECT_EQ(message, "refused; original retained in " + original);
  EXPECT_TRUE(stagingLeft());
}

TEST(ModulePreview, SizeLimitEntriesAndErrors) {
  const size_t limit = 8u * 1024 * 1024;
  std::string comments(limit, '#');
  EXPECT_EQ(previewModule(comments), "No supported module entries");  // checked, not refused
  comments.push_back('#');
  EXPECT_EQ(previewModule(comments), "Module exceeds the download size limit");
  EXPECT_EQ(previewModule("#!name=x\n; nothing\n[Rule]\n"), "No supported module entries");
  EXPECT_EQ(previewModule("[Rule]\nDOMAIN,a.com,DIRECT\n"), "");
  EXPECT_EQ(previewModule("[Rule]\nFINAL,DIRECT\n"), "download.modules:2 [Rule] FINAL belongs in the main profile");
}

}  // namespace
}  // namespace quor
