/*
 * Decides what a path holds from its leading bytes and fills a database from it. load_image
 * switches on the answer of file_kind: ELF and PE images go to the loader passed in by the caller,
 * fixtures to load_fixture_file, and every other kind becomes a one-line message. The magic
 * numbers are tried before the text test, so a file counts as a fixture only when it is neither
 * image format, reads as text and opens with a known directive.
 */
#include "image_file.hpp"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "fixture.hpp"
#include "words.hpp"

namespace sim::app {

namespace {

// Enough of a fixture to see that it is text and to find its first directive.
constexpr size_t TEXT_PROBE = 64 * 1024;

// The size test guarantees that the four offset bytes at 0x3c exist. They are little-endian: 80 00
// 00 00 puts the signature at 0x80, which may also lie beyond the probe, hence the read from the
// stream.
bool is_pe(std::ifstream &in, const std::vector<unsigned char> &head) {
  if (head.size() < 0x40 || head[0] != 'M' || head[1] != 'Z')
    return false;
  const uint32_t pe_offset = uint32_t(head[0x3c]) | uint32_t(head[0x3d]) << 8 |
                             uint32_t(head[0x3e]) << 16 | uint32_t(head[0x3f]) << 24;
  char signature[4] = {0, 0, 0, 0};
  // A file shorter than the probe has left the stream in a failed state, in which seekg would do
  // nothing; without the reset no small PE would be recognised.
  in.clear();
  in.seekg(pe_offset);
  in.read(signature, sizeof signature);
  return in.gcount() == 4 && signature[0] == 'P' && signature[1] == 'E' && signature[2] == 0 &&
         signature[3] == 0;
}

// Printable ASCII, tabs, line ends and well-formed UTF-8; a sequence cut by
// the end of the probe (not of the file: `whole`) counts as well-formed.
bool is_text(const std::vector<unsigned char> &bytes, bool whole) {
  for (size_t i = 0; i < bytes.size();) {
    const unsigned char c = bytes[i];
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') || c == 0x7f)
        return false;
      ++i;
      continue;
    }
    // The lead byte gives the sequence length, for example 2 for c3 in c3 a9. Stray continuation
    // bytes, c0, c1 and anything above f4 give 0 and are refused.
    const size_t length = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3
                          : c >= 0xf0 && c <= 0xf4                          ? 4
                                                                            : 0;
    if (length == 0)
      return false;
    if (whole && i + length > bytes.size())
      return false;
    // Stops at the end of the probe, so a sequence cut there is judged by the bytes present.
    for (size_t k = 1; k < length && i + k < bytes.size(); ++k)
      if ((bytes[i + k] & 0xc0) != 0x80)
        return false;
    i += length;
  }
  return true;
}

// The callback answers false at once, so the first line it is given decides; if it is given none,
// known stays false.
bool starts_with_directive(const std::vector<unsigned char> &bytes) {
  bool known = false;
  for_each_line(std::string(bytes.begin(), bytes.end()),
                [&](int, const std::vector<std::string> &words) {
                  known = is_fixture_directive(words[0]);
                  return false;
                });
  return known;
}

}  // namespace

std::string unreadable_reason(const std::string &path) {
  // Cleared first and copied right after fopen, so that why belongs to this open and fclose cannot
  // change it.
  errno = 0;
  std::FILE *file = std::fopen(path.c_str(), "rb");
  const int why = errno;
  if (file != nullptr) {
    std::fclose(file);
    return "cannot be read";
  }
  if (why == EACCES || why == EPERM)
    return "permission denied";
  if (why == ENOENT)
    return "no such file";
  std::string text = why != 0 ? std::strerror(why) : "unknown error";
  // Lowered to sit inside the message, as in "cannot be read (too many open files)". The cast is
  // needed because tolower is undefined for negative char values.
  if (!text.empty())
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return "cannot be read (" + text + ")";
}

FileKind file_kind(const std::string &path) {
  std::error_code ec;
  // The error_code overloads report failure through ec instead of throwing.
  if (!std::filesystem::is_regular_file(path, ec))
    return std::filesystem::exists(path, ec) ? FileKind::not_regular : FileKind::missing;
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return FileKind::unreadable;
  std::vector<unsigned char> head(TEXT_PROBE);
  in.read(reinterpret_cast<char *>(head.data()), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  if (head.empty())
    return FileKind::empty;
  if (head.size() >= 4 && head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F')
    return FileKind::elf;
  if (is_pe(in, head))
    return FileKind::pe;
  // A completely filled probe may have more file behind it, so only a shorter one counts as whole.
  const bool whole = head.size() < TEXT_PROBE;
  return is_text(head, whole) && starts_with_directive(head) ? FileKind::text : FileKind::foreign;
}

bool load_image(const std::string &path, const std::string &shown, Database &db,
                const ElfLoader &elf_loader, std::string &error) {
  switch (file_kind(path)) {
    case FileKind::missing:
      error = shown + ": no such file";
      return false;
    case FileKind::unreadable:
      error = shown + ": " + unreadable_reason(path);
      return false;
    case FileKind::not_regular:
      error = shown + ": not a regular file";
      return false;
    case FileKind::empty:
      error = shown + ": empty file";
      return false;
    case FileKind::foreign:
      error = shown + ": not an ELF or PE image, nor a fixture";
      return false;
    case FileKind::elf:
    case FileKind::pe:
      // An empty loader means that this build cannot open images; calling it would throw.
      if (!elf_loader) {
        error = shown + ": ELF and PE images need the Linux build of vantro-sim";
        return false;
      }
      return elf_loader(path, db, error);
    case FileKind::text:
      break;
  }
  return load_fixture_file(path, shown, db, error);
}

}  // namespace sim::app
