// The walk of a corpus: images told by their first bytes, links followed only
// to files inside the tree, one order, and shards that partition it.
#include "corpus_walk.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace {

namespace fs = std::filesystem;
using sim::survey::walk_corpus;

void write_bytes(const fs::path &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// An MZ header whose e_lfanew points at `signature`.
std::string mz_file(const std::string &signature) {
  std::string bytes(0x80, '\0');
  bytes[0] = 'M';
  bytes[1] = 'Z';
  bytes[0x3c] = 0x40;
  bytes.replace(0x40, signature.size(), signature);
  return bytes;
}

class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corpus_walk_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base = pattern;
    tree = base / "tree";
    fs::create_directories(tree / "sub" / "deeper");
    fs::create_directories(base / "outside");
    write_bytes(tree / "a.so", std::string("\x7f"
                                           "ELF\x02\x01\x01",
                                           7));
    write_bytes(tree / "sub" / "b.dll", mz_file(std::string("PE\0\0", 4)));
    write_bytes(tree / "sub" / "deeper" / "c", std::string("\x7f"
                                                           "ELF",
                                                           4));
    write_bytes(tree / "dos.exe", mz_file("NE"));
    write_bytes(tree / "notes.txt", "text\n");
    write_bytes(tree / "empty", "");
    write_bytes(base / "outside" / "d.so", std::string("\x7f"
                                                       "ELF",
                                                       4));
    fs::create_symlink("a.so", tree / "a.so.1");                    // inside: followed
    fs::create_symlink(base / "outside" / "d.so", tree / "d.so");   // outside: not
    fs::create_symlink("missing", tree / "dangling");               // nowhere: not
    fs::create_directory_symlink(tree / "sub", tree / "sub-link");  // a folder: not
    fs::create_directory_symlink(base / "outside", tree / "out");   // a folder out: not
  }
  void TearDown() override { fs::remove_all(base); }

  fs::path base, tree;
};

TEST_F(WalkTest, ImagesByTheirFirstBytesAndLinksOnlyInsideTheTree) {
  const sim::survey::Corpus corpus = walk_corpus({tree.string()});
  std::vector<std::string> paths, formats;
  for (const auto &f : corpus.images) {
    paths.push_back(fs::path(f.path).lexically_relative(tree).string());
    formats.push_back(f.format);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"a.so", "a.so.1", "sub/b.dll", "sub/deeper/c"}));
  EXPECT_EQ(formats, (std::vector<std::string>{"ELF", "ELF", "PE", "ELF"}));
  EXPECT_EQ(corpus.files, 7u);  // the four images, dos.exe, notes.txt and empty
  EXPECT_EQ(corpus.not_images, 3u);
  EXPECT_EQ(corpus.links_out, 3u);  // d.so, dangling and out
  EXPECT_TRUE(corpus.missing.empty());
  EXPECT_EQ(corpus.images[0].size, 7u);
}

TEST_F(WalkTest, PathsGivenTwiceOrInsideEachOtherAreWalkedOnce) {
  const sim::survey::Corpus corpus = walk_corpus(
      {tree.string(), (tree / "sub").string(), (tree / "a.so").string(), (base / "none").string()});
  EXPECT_EQ(corpus.images.size(), 4u);
  EXPECT_EQ(corpus.missing, std::vector<std::string>{(base / "none").string()});
}

TEST_F(WalkTest, ALinkGivenByTheUserIsFollowed) {
  const sim::survey::Corpus corpus = walk_corpus({(tree / "d.so").string()});
  ASSERT_EQ(corpus.images.size(), 1u);
  EXPECT_EQ(corpus.images[0].path, (tree / "d.so").string());
}

TEST(Shards, EveryPathInExactlyOneShardTheSameEachTime) {
  constexpr size_t SHARDS = 4;
  std::vector<size_t> sizes(SHARDS);
  for (int i = 0; i < 1000; ++i) {
    const std::string path = "/usr/lib/lib" + std::to_string(i) + ".so";
    const size_t shard = sim::survey::shard_of(path, SHARDS);
    ASSERT_LT(shard, SHARDS);
    EXPECT_EQ(shard, sim::survey::shard_of(path, SHARDS));
    ++sizes[shard];
  }
  for (size_t n : sizes)
    EXPECT_GT(n, 150u) << "a shard far below a quarter";
  // Fixed by the hash's definition, not by this build: a shard database made
  // on another machine holds the same files.
  EXPECT_EQ(sim::survey::shard_of("", 7), 0xcbf29ce484222325ull % 7);
  EXPECT_EQ(sim::survey::shard_of("/any/path", 1), 0u);
}

}  // namespace
