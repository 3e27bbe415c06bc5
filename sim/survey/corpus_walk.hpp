// The files of a corpus: every regular file under the paths given, in one
// order (by path), each told an image or not by its first bytes. A symbolic
// link is followed only to a file inside one of the paths (a library's
// version link), never to a directory (whose files are walked where they are)
// and never out of the tree.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim::survey {

struct CorpusFile {
  std::string path;  // absolute, as walked (a link keeps its own name)
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  const char *format = "";  // "ELF" or "PE"
};

struct Corpus {
  std::vector<CorpusFile> images;  // ascending by path
  size_t files = 0;                // regular files walked, images among them
  size_t not_images = 0;
  size_t links_out = 0;              // links to outside the tree, or dangling
  size_t unreadable = 0;             // files and folders that could not be read
  std::vector<std::string> missing;  // paths given that do not exist
};

Corpus walk_corpus(const std::vector<std::string> &roots);

// "ELF" or "PE" for a file that starts as one, else null.
const char *image_format(const std::string &path);

// Which of `count` shards a path falls in, from 0: the same on every machine
// and in every run, and a file's shard does not move when others come or go.
size_t shard_of(const std::string &path, size_t count);

}  // namespace sim::survey
