#include "corpus_walk.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace sim::survey {

namespace fs = std::filesystem;

namespace {

bool inside(const fs::path &path, const std::vector<fs::path> &roots) {
  for (const fs::path &root : roots) {
    const auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    if (r == root.end())
      return true;
  }
  return false;
}

// Adds path (a regular file, or a link already checked) to the corpus.
void add_file(const fs::path &path, Corpus &corpus) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    ++corpus.unreadable;
    return;
  }
  ++corpus.files;
  if (::access(path.c_str(), R_OK) != 0) {
    ++corpus.unreadable;
    return;
  }
  const char *format = st.st_size > 0 ? image_format(path.string()) : nullptr;
  if (format == nullptr) {
    ++corpus.not_images;
    return;
  }
  CorpusFile file;
  file.path = path.string();
  file.size = static_cast<uint64_t>(st.st_size);
  file.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  file.format = format;
  corpus.images.push_back(std::move(file));
}

void add_entry(const fs::directory_entry &entry, const std::vector<fs::path> &roots,
               Corpus &corpus) {
  std::error_code error;
  if (entry.is_symlink(error)) {
    const fs::path target = fs::canonical(entry.path(), error);
    if (error || !inside(target, roots)) {
      ++corpus.links_out;
      return;
    }
    if (fs::is_regular_file(target, error))
      add_file(entry.path(), corpus);
    return;
  }
  if (entry.is_regular_file(error))
    add_file(entry.path(), corpus);
}

}  // namespace

const char *image_format(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char head[64] = {};
  in.read(reinterpret_cast<char *>(head), sizeof head);
  const std::streamsize got = in.gcount();
  if (got >= 4 && std::memcmp(head,
                              "\x7f"
                              "ELF",
                              4) == 0)
    return "ELF";
  if (got < 64 || head[0] != 'M' || head[1] != 'Z')
    return nullptr;
  // An MZ file is a PE image only with the header that e_lfanew points at.
  const uint32_t pe_offset =
      head[0x3c] | head[0x3d] << 8 | head[0x3e] << 16 | static_cast<uint32_t>(head[0x3f]) << 24;
  char signature[4] = {};
  in.clear();
  in.seekg(pe_offset);
  in.read(signature, sizeof signature);
  return in.gcount() == 4 && std::memcmp(signature, "PE\0\0", 4) == 0 ? "PE" : nullptr;
}

size_t shard_of(const std::string &path, size_t count) {
  // FNV-1a: fixed by its definition, unlike std::hash.
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : path) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return static_cast<size_t>(h % count);
}

Corpus walk_corpus(const std::vector<std::string> &given) {
  Corpus corpus;
  std::vector<fs::path> roots, canonical_roots;
  for (const std::string &g : given) {
    std::error_code error;
    const fs::path root = fs::absolute(g, error).lexically_normal();
    const fs::path canonical = fs::canonical(root, error);
    if (error) {
      corpus.missing.push_back(g);
      continue;
    }
    roots.push_back(root);
    canonical_roots.push_back(canonical);
  }
  for (const fs::path &root : roots) {
    std::error_code error;
    // A path given is followed even as a link: the user named it.
    if (!fs::is_directory(root, error)) {
      add_file(root, corpus);
      continue;
    }
    // The iterator follows no directory link and keeps no stack of the
    // caller's: a deep tree costs it memory, not this thread's stack.
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
    if (error) {
      ++corpus.unreadable;
      continue;
    }
    for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
      if (error) {
        ++corpus.unreadable;
        error.clear();
        continue;
      }
      add_entry(*it, canonical_roots, corpus);
    }
  }
  std::sort(corpus.images.begin(), corpus.images.end(),
            [](const CorpusFile &a, const CorpusFile &b) { return a.path < b.path; });
  // Two paths given that hold the same file: once.
  corpus.images.erase(
      std::unique(corpus.images.begin(), corpus.images.end(),
                  [](const CorpusFile &a, const CorpusFile &b) { return a.path == b.path; }),
      corpus.images.end());
  return corpus;
}

}  // namespace sim::survey
